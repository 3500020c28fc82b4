/*
 * Runs a program at a pseudo-terminal, gathers the bytes it writes and lets a test wait for text
 * or for a state of the screen. The waits share readSome, which appends each read to two buffers:
 * seen_, which expect searches and cuts, and all_, which stays whole and feeds the screen model.
 * Nothing is read in the background, so the output and the screen move on only while a test waits
 * or resizes. A start comes first, since it sets pid_ and fd_; exitStatus collects the process,
 * and TearDown kills one that is still there.
 */
#include "support/console_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "support/running_console.hpp"

namespace fs = std::filesystem;

namespace testsupport {

void ConsoleTerminal::SetUp() {
  if (!fs::exists(program_)) GTEST_SKIP() << "the quorvex program is not built: " << program_;
}

void ConsoleTerminal::TearDown() {
  // exitStatus sets pid_ to -1 once it has collected the process, so no signal goes to a number
  // the kernel may have reused. SIGKILL also ends a stopped process.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitStatusWithin(pid_);
  }
  if (fd_ >= 0) ::close(fd_);
}

void ConsoleTerminal::start(const ProgramEnv& env, const std::string& data, bool nonBlocking,
                            const std::vector<std::string>& args) {
  std::vector<std::string> words = {"quorvex", "--data-dir", (dir_.path() / data).string()};
  words.insert(words.end(), args.begin(), args.end());
  startProgram(program_, std::move(words), env, nonBlocking);
}

void ConsoleTerminal::startShell() {
  // The user's history, key bindings and prompt command are kept out, so they cannot change what
  // the shell prints.
  startProgram("/bin/bash", {"bash", "--norc", "--noprofile", "-i"},
               {{"PS1", "$ "}, {"PROMPT_COMMAND", std::nullopt}, {"HISTFILE", "/dev/null"},
                {"HOME", dir_.path().string()}, {"INPUTRC", "/dev/null"}});
}

std::string ConsoleTerminal::consoleCommand(const std::string& data) const {
  return "'" + program_.string() + "' --data-dir '" + (dir_.path() / data).string() + "'";
}

void ConsoleTerminal::startProgram(const fs::path& program, std::vector<std::string> words, const ProgramEnv& env,
                                   bool nonBlocking) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows_);
  ws.ws_col = static_cast<unsigned short>(cols_);
  // Set before clearOutput, which builds the new screen model from these two sizes.
  startRows_ = rows_;
  startCols_ = cols_;
  clearOutput();
  // The child gets the terminal as its standard descriptors with the size already set; the parent
  // keeps the other end in fd_.
  pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    // In the scratch directory, where what a command writes in its working directory stays.
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    ::setenv("TERM", term_.c_str(), 1);
    ::unsetenv("NO_COLOR");
    // Applied after the defaults above, so a test's own TERM or NO_COLOR wins.
    applyEnv(env);
    // The flag belongs to the open terminal, which the three standard descriptors share, so input
    // and errors become non-blocking too. inChild_ runs later, so a file it redirects to does not
    // get the flag.
    if (nonBlocking) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    if (inChild_) inChild_();
    execProgram(program, std::move(words));
    ::_exit(127);
  }
}

void ConsoleTerminal::resize(std::size_t rows, std::size_t cols) {
  while (readSome(0) == Read::some) {
  }
  seen_.clear();  // what came before the change
  // Noted before the size changes, so whatever the program draws in response lies after this
  // offset.
  resizes_.push_back({all_.size(), rows, cols});
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ASSERT_EQ(::ioctl(fd_, TIOCSWINSZ, &ws), 0);
}

void ConsoleTerminal::clearOutput() {
  seen_.clear();
  all_.clear();
  resizes_.clear();
  screen_ = Screen(startRows_, startCols_);
  fed_ = resized_ = 0;
}

const Screen& ConsoleTerminal::screen() const {
  // With 200 of 500 bytes fed and a resize noted at 300, bytes 200 to 299 are drawn at the old
  // size, the model is resized, and 300 to 499 follow at the new one.
  for (; resized_ < resizes_.size(); ++resized_) {
    const Resize& r = resizes_[resized_];
    screen_.feed(std::string_view(all_).substr(fed_, r.at - fed_));
    screen_.resize(r.rows, r.cols);
    fed_ = r.at;
  }
  screen_.feed(std::string_view(all_).substr(fed_));
  fed_ = all_.size();
  return screen_;
}

ConsoleTerminal::Read ConsoleTerminal::readSome(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return Read::nothing;
  char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // Once the program's side is closed, Linux fails the read with an error instead of returning 0,
  // so both count as closed.
  if (n <= 0) return Read::closed;
  seen_.append(buf, static_cast<std::size_t>(n));
  all_.append(buf, static_cast<std::size_t>(n));
  return Read::some;
}

bool ConsoleTerminal::expectPrompt(const std::string& line) {
  return expectScreen([&line](const Screen& s) { return s.cursorRow() == line && s.cursorRowIndex() > 0; });
}

namespace {

// The rows, the scroll-back's too, that show `row`, the cursor's own row left out.
std::size_t rowsShowing(const Screen& s, const std::string& row) {
  const auto all = s.scrollBackAndRows();
  // Rows are numbered from the oldest scrolled-back one: with 5 of those and the cursor on screen
  // row 3, its index is 8.
  const std::size_t cursor = s.scrollBackRows() + s.cursorRowIndex();
  std::size_t n = 0;
  for (std::size_t r = 0; r < all.size(); ++r)
    if (r != cursor && all[r] == row) ++n;
  return n;
}

}  // namespace

bool ConsoleTerminal::enter(const std::string& line, const std::string& answer) {
  // At the prompt at rest, with nothing typed; what came before the keys is no answer to them.
  if (!expectScreen([](const Screen& s) { return s.cursorRow() == ">"; })) return false;
  while (readSome(0) == Read::some) {
  }
  seen_.clear();
  // The line's own row once it is accepted: the prompt and the line, when they fit in one row
  // (a longer one wraps at a real terminal and scrolls sideways at a dumb one).
  std::string echo = std::string("> ") + line;
  echo.erase(echo.find_last_not_of(' ') + 1);
  // A copy, because screen() returns the one model that later reads change.
  const Screen before = screen();
  const bool oneRow = echo.size() < before.width();
  // Counted, not just looked for, since the same line may have been entered before: 2 rows now
  // mean at least 3 afterwards.
  const std::size_t echoes = rowsShowing(before, echo);
  type(line + "\r");
  if (!answer.empty() && !expect(answer)) return false;
  // A prompt drawn after the answer, at rest, below the line's row.
  return expectScreen([&](const Screen& s) {
    // expect has cut seen_ just past the answer, so a "> " found here was drawn after it.
    return seen_.find("> ") != std::string::npos && s.cursorRow() == ">" &&
           (!oneRow || rowsShowing(s, echo) > echoes);
  });
}

bool ConsoleTerminal::expect(const std::string& text) {
  for (int waited = 0; waited < kBoundMs;) {
    if (auto at = seen_.find(text); at != std::string::npos) {
      // What follows the match stays, so the next expect can find text that arrived in the same
      // read.
      seen_.erase(0, at + text.size());
      return true;
    }
    switch (readSome(100)) {
      // Only silent waits count towards the bound: 100 of them at 100 ms each reach it.
      case Read::nothing: waited += 100; break;
      case Read::closed: return false;
      case Read::some: break;
    }
  }
  return false;
}

void ConsoleTerminal::readToEnd() {
  for (int waited = 0; waited < kBoundMs;) {
    switch (readSome(100)) {
      case Read::nothing: waited += 100; break;
      case Read::closed: return;
      case Read::some: break;
    }
  }
}

void ConsoleTerminal::readFor(int ms) {
  // Measured by the clock, since readSome returns early whenever output is there; the last wait
  // may overrun by up to 100 ms.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
       std::chrono::steady_clock::now() < until;) {
    if (readSome(100) == Read::closed) return;
  }
}

void ConsoleTerminal::type(const std::string& keys) {
  ASSERT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

bool ConsoleTerminal::stopped() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an end; a process that ended instead gives
    // false.
    if (::waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_) return WIFSTOPPED(status);
    ::usleep(10'000);
  }
  return false;
}

// Once the console closes its terminal, poll answers at once (hang-up) while the process may
// still be exiting (a sanitizer build checks for leaks first), so the bound is measured, not
// counted in polls.
int ConsoleTerminal::exitStatus() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      // -1 stands for an end by a signal; status_ keeps which one.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    // Output is read and dropped so that a full terminal cannot block the exiting process; it
    // reaches neither seen_ nor all_. The sleep keeps a closed terminal, where poll returns at
    // once, from spinning the loop.
    if (::poll(&p, 1, 50) > 0 && ::read(fd_, buf, sizeof buf) <= 0) ::usleep(50'000);
  }
  return -2;
}

std::string ConsoleTerminal::shown() const {
  std::string out = all_ + "\n--- console process " + std::to_string(pid_) + "\n";
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("State:", 0) == 0 || line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd:", 0) == 0 ||
        line.rfind("Threads:", 0) == 0)
      out += line + "\n";
  for (const char* file : {"/wchan", "/syscall"}) {
    std::ifstream in(proc + file);
    std::stringstream text;
    text << in.rdbuf();
    out += std::string(file + 1) + ": " + text.str() + "\n";
  }
  return out;
}

std::string termName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  // Test names may hold only letters, digits and underscores: "xterm-256color" becomes
  // "xterm_256color".
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

::testing::AssertionResult oneLiveList(const Screen& screen, const std::vector<std::string>& list,
                                       const std::string& prompt) {
  const auto all = screen.scrollBackAndRows();
  for (const auto& row : list) {
    // Only the start of a row is compared, so `list` can leave out figures that change. It must
    // not be empty, as list[0] is read below.
    const auto n = std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(row); });
    if (n != 1) return ::testing::AssertionFailure() << "'" << row << "' shows " << n << " times\n" << screen.text();
  }
  const auto rows = screen.rows();
  const auto first = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.starts_with(list[0]); });
  if (first == rows.end()) return ::testing::AssertionFailure() << "the list is not on screen\n" << screen.text();
  const auto at = static_cast<std::size_t>(first - rows.begin());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (at + i >= rows.size() || !rows[at + i].starts_with(list[i]))
      return ::testing::AssertionFailure() << "row " << at + i << " is not '" << list[i] << "'\n" << screen.text();
  // A list of 3 rows starting at row 2 fills rows 2 to 4, so the prompt belongs on row 5. The
  // cursor may be lower, where a long typed line has wrapped.
  const std::size_t promptRow = at + list.size();
  if (promptRow >= rows.size() || !rows[promptRow].starts_with(prompt) || screen.cursorRowIndex() < promptRow)
    return ::testing::AssertionFailure() << "the prompt's line ('" << prompt << "') is not right below the list\n"
                                         << screen.text();
  for (std::size_t r = screen.cursorRowIndex() + 1; r < rows.size(); ++r)
    if (!rows[r].empty()) return ::testing::AssertionFailure() << "row " << r << " below the prompt\n" << screen.text();
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
