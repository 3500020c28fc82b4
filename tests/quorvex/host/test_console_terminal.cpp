// The console at a terminal (a pseudo-terminal): a command's questions are numbered menus read
// at their own prompt; Ctrl-C or an empty answer leaves them without stopping the command, and
// the console's prompt comes back. Long output reaches a slow terminal whole, completion lists
// and the quote list share the screen, one quote list is on screen, a paste of several lines runs
// them one by one (answering open questions first, never driving the terminal), the terminal's
// mode comes back after a stop, NO_COLOR turns colour off, and a standard descriptor closed at
// start stays taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A bound far above what a passing step needs; it only keeps a broken console from hanging.
constexpr int kBoundMs = 10'000;

constexpr int kRows = 40, kCols = 120;

// What a terminal of kRows x kCols shows after `output`: enough of a terminal for the console's
// own sequences (cursor up, erase below, erase to the end of the line) and readline's on a dumb
// terminal (carriage return, backspace); other sequences are passed over. Rows past the bottom
// scroll away, into the scroll-back.
class Screen {
 public:
  explicit Screen(const std::string& output) : rows_(kRows, std::string()) {
    for (std::size_t i = 0; i < output.size(); ++i) {
      const char c = output[i];
      // CSI: ESC [, or the one-character form U+009B that terminals take in UTF-8.
      const std::size_t csi = c == '\033' && i + 1 < output.size() && output[i + 1] == '[' ? 2
                              : output.compare(i, 2, "\xc2\x9b") == 0                     ? 2
                                                                                         : 0;
      if (csi > 0) {
        std::size_t end = i + csi;
        while (end < output.size() && !std::isalpha(static_cast<unsigned char>(output[end]))) ++end;
        if (end == output.size()) break;
        control(output.substr(i + csi, end - i - csi), output[end]);
        i = end;
      } else if (c == '\033' && i + 1 < output.size() && output[i + 1] == ']') {
        // OSC (a window title, a clipboard write, ...), up to BEL or ESC \: kept, not drawn.
        std::size_t end = i + 2;
        while (end < output.size() && output[end] != '\a' && output.compare(end, 2, "\033\\") != 0) ++end;
        oscs_.push_back(output.substr(i + 2, end - i - 2));
        i = end < output.size() && output[end] == '\033' ? end + 1 : end;
      } else if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        down();
      } else if (c == '\b') {
        if (col_ > 0) --col_;
      } else if (static_cast<unsigned char>(c) >= ' ') {
        if (col_ >= kCols) {
          col_ = 0;
          down();
        }
        std::string& row = rows_[row_];
        if (row.size() <= col_) row.resize(col_ + 1, ' ');
        row[col_++] = c;
      }
    }
  }
  // The rows on screen, trailing blanks dropped.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::string r : rows_) {
      r.erase(r.find_last_not_of(' ') + 1);
      out.push_back(r);
    }
    return out;
  }
  // The rows that scrolled away, then those on screen.
  std::vector<std::string> scrollBackAndRows() const {
    std::vector<std::string> out = gone_;
    for (auto& r : out) r.erase(r.find_last_not_of(' ') + 1);
    for (auto& r : rows()) out.push_back(r);
    return out;
  }
  std::size_t rowsStartingWith(const std::string& start, bool withScrollBack = false) const {
    auto all = withScrollBack ? scrollBackAndRows() : rows();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(start); }));
  }
  // The operating system commands the terminal was sent (ESC ] ... BEL), and the reports it was
  // asked for (ESC [ 6 n and the like), which it would answer as if typed.
  const std::vector<std::string>& oscs() const { return oscs_; }
  std::size_t reportRequests() const { return reports_; }
  std::size_t cursorRowIndex() const { return row_; }
  std::string cursorRow() const { return rows()[row_]; }
  std::string text() const {
    std::string out;
    for (const auto& r : rows()) out += r + "\n";
    return out;
  }

 private:
  void down() {
    if (++row_ == kRows) {
      gone_.push_back(rows_.front());
      rows_.erase(rows_.begin());
      rows_.emplace_back();
      row_ = kRows - 1;
    }
  }
  void control(const std::string& params, char op) {
    const std::size_t n = params.empty() || !std::isdigit(static_cast<unsigned char>(params[0])) ? 1 : std::stoul(params);
    if (op == 'A') {
      row_ = row_ >= n ? row_ - n : 0;
    } else if (op == 'J' && params == "2") {  // the whole screen
      for (auto& r : rows_) r.clear();
    } else if (op == 'J') {
      rows_[row_].resize(std::min(rows_[row_].size(), col_));
      for (std::size_t r = row_ + 1; r < rows_.size(); ++r) rows_[r].clear();
    } else if (op == 'n') {
      ++reports_;
    } else if (op == 'C') {
      col_ = std::min<std::size_t>(col_ + n, kCols - 1);
    } else if (op == 'D') {
      col_ = col_ >= n ? col_ - n : 0;
    } else if (op == 'K') {
      rows_[row_].resize(std::min(rows_[row_].size(), col_));
    }
  }

  std::vector<std::string> rows_, gone_, oscs_;
  std::size_t row_ = 0, col_ = 0;
  std::size_t reports_ = 0;
};

// The flags of descriptor `fd` of process `pid` (its open file description's), from /proc.
std::optional<long> descriptorFlags(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
  return std::nullopt;
}

// Standard output of `program` run with `args` on the data directory `data`.
// What `args` print under -c, run in `data`'s folder as the console at the terminal runs in its
// scratch folder: `meta` names the commands' source files it can see from its working directory.
std::string outputOf(const fs::path& program, const fs::path& data, const std::string& args) {
  std::string out;
  fs::create_directories(data);
  FILE* p = ::popen(("cd '" + data.parent_path().string() + "' && '" + program.string() + "' --data-dir '" +
                     data.string() + "' " + args + " 2>/dev/null")
                        .c_str(),
                    "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ConsoleTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program_)) GTEST_SKIP() << "the quorvex program is not built: " << program_;
  }

  // Starts the console at a new pseudo-terminal with TERM=dumb and the environment `env` (an
  // absent value unsets the variable), on the data directory `data` in the scratch directory.
  // `nonBlocking`: the terminal comes non-blocking, as another program that shares it may leave it.
  void start(const testsupport::ProgramEnv& env = {},
             const std::string& data = "data", bool nonBlocking = false, const std::vector<std::string>& args = {}) {
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kCols;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string dataDir = (dir_.path() / data).string();
      // In the scratch directory, where what a command writes in its working directory stays.
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      ::setenv("TERM", "dumb", 1);
      ::unsetenv("NO_COLOR");
      testsupport::applyEnv(env);
      if (nonBlocking) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
      std::vector<std::string> words = {"quorvex", "--data-dir", dataDir};
      words.insert(words.end(), args.begin(), args.end());
      testsupport::execProgram(program_, std::move(words));
      ::_exit(127);
    }
  }

  // Waits (bounded) until the console has stopped; false at the bound.
  bool stopped() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_) return WIFSTOPPED(status);
      ::usleep(10'000);
    }
    return false;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until `text` has appeared in what came since the last expect; false at the bound.
  bool expect(const std::string& text) {
    for (int waited = 0; waited < kBoundMs;) {
      if (auto at = seen_.find(text); at != std::string::npos) {
        seen_.erase(0, at + text.size());
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
      all_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  // Reads what the console shows until it closes the terminal (bounded).
  void readToEnd() {
    for (int waited = 0; waited < kBoundMs;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      all_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void type(const std::string& keys) { ASSERT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // The console's exit status, -2 when it has not exited within the bound. Once the console
  // closes its terminal, poll answers at once (hang-up) while the process may still be exiting
  // (a sanitizer build checks for leaks first), so the bound is measured, not counted in polls.
  int exitStatus() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      char buf[4096];
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(fd_, buf, sizeof buf) <= 0) ::usleep(50'000);
    }
    return -2;
  }

  // What the terminal showed, and what the console process was doing when a step failed: its
  // state, where it sleeps, and its pending, blocked and caught signals.
  std::string shown() const {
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

  testsupport::ScratchDir dir_;
  fs::path program_ = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string seen_, all_;
};

TEST_F(ConsoleTerminal, QuestionsAreMenusThatCtrlCOrAnEmptyAnswerLeaves) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();

  // No order of this console: the question has nothing to choose; "-" answers none.
  type("cancel\r");
  ASSERT_TRUE(expect("Orders to Cancel: nothing to choose")) << shown();
  ASSERT_TRUE(expect("? ")) << shown();
  type("7\r");
  ASSERT_TRUE(expect("There is nothing to choose: - answers none")) << shown();
  type("-\r");
  ASSERT_TRUE(expect("No match for orders cancel!")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();

  // Ctrl-C at the question leaves it; the command goes on and says the user left.
  type("cancel\r");
  ASSERT_TRUE(expect("? ")) << shown();
  type("\x03");
  ASSERT_TRUE(expect("Cancel canceled by user cancelling")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  EXPECT_EQ(all_.find("Stopped: cancel"), std::string::npos) << "Ctrl-C at a question does not stop the line";

  // An empty answer leaves too; the prompt keeps working afterwards.
  type("cancel\r");
  ASSERT_TRUE(expect("? ")) << shown();
  type("\r");
  ASSERT_TRUE(expect("Cancel canceled by user cancelling")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  type("meta after\r");
  ASSERT_TRUE(expect("'mode': 'after'")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  type("\x04");  // end of input ends the console
  EXPECT_EQ(exitStatus(), 0) << shown();
}

// Long output reaches a terminal that reads slowly, every byte of it: the console's wait for
// keys leaves the terminal's descriptors (shared by standard input, output and error) blocking,
// and its writes wait on a terminal that another program made non-blocking.
TEST_F(ConsoleTerminal, LongOutputReachesASlowTerminalWhole) {
  const std::string expected = outputOf(program_, dir_.path() / "other", "-c 'meta all'");
  std::vector<std::string> lines;
  std::istringstream in(expected);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  ASSERT_GT(expected.size(), 20'000u);  // far more than the terminal holds unread

  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "a terminal left non-blocking" : "a blocking terminal");
    all_.clear();
    seen_.clear();
    start({}, nonBlocking ? "data2" : "data", nonBlocking);
    ASSERT_TRUE(expect("> ")) << shown();
    for (int fd : {0, 1, 2}) {
      auto flags = descriptorFlags(pid_, fd);
      ASSERT_TRUE(flags) << fd;
      EXPECT_EQ((*flags & O_NONBLOCK) != 0, nonBlocking) << "descriptor " << fd << " while the prompt waits";
    }
    type("meta all\r");
    // Read nothing for a while: the terminal's buffer fills and the console's writes must wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(expect("'total_commands': ")) << shown();
    ASSERT_TRUE(expect("> ")) << shown();
    // Every line of the output came, in order (log lines may sit between the writes).
    std::size_t at = 0, found = 0;
    for (const auto& l : lines) {
      const auto where = all_.find(l, at);
      if (where == std::string::npos) continue;
      at = where + l.size();
      ++found;
    }
    EXPECT_EQ(found, lines.size()) << "lines missing at the terminal";
    type("\x04");
    EXPECT_EQ(exitStatus(), 0) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

// Lines read from a terminal whose output goes elsewhere (quorvex > file) run as piped input;
// the terminal, whose open file description the shell shares, is left blocking.
TEST(ConsoleTerminalInput, APipedRunFromATerminalLeavesItBlocking) {
  const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  if (!fs::exists(program)) GTEST_SKIP() << "the quorvex program is not built: " << program;
  testsupport::ScratchDir dir;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string data = (dir.path() / "data").string();
    ::execl(program.c_str(), "quorvex", "--data-dir", data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string keys = "meta x\n\x04";  // a line, then end of input
  ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
  while (std::chrono::steady_clock::now() < until && ::waitpid(pid, &status, WNOHANG) != pid) {
    char buf[256];
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) (void)::read(master, buf, sizeof buf);  // the terminal's echo
  }
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(::fcntl(slave, F_GETFL) & O_NONBLOCK, 0) << "the terminal was left non-blocking";
  ::close(master);
  ::close(slave);
}

// Tab Tab lists the candidates; the quote list's refresh leaves them on screen and redraws the
// one quote list it drew, so no frozen copy of it stays behind.
TEST_F(ConsoleTerminal, CompletionCandidatesStayAndOneQuoteListIsLive) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  type("add AAPL\r");
  ASSERT_TRUE(expect("'added': ['AAPL']")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  type("g\t\t");
  ASSERT_TRUE(expect("gsnapshot")) << shown();
  // A refresh of the quote list after the candidates, and the prompt it draws again.
  ASSERT_TRUE(expect("\033[J")) << shown();
  ASSERT_TRUE(expect("> g")) << shown();
  const Screen screen(all_);
  EXPECT_EQ(screen.rowsStartingWith(":0   AAPL"), 1u) << screen.text();
  EXPECT_EQ(screen.rowsStartingWith("gadd "), 1u) << screen.text();
  EXPECT_EQ(screen.rowsStartingWith("gamx "), 1u) << screen.text();
  EXPECT_EQ(screen.cursorRow(), "> g") << screen.text();
  // The line goes on from there: Tab completes the rest of a single candidate.
  type("sn\t");
  ASSERT_TRUE(expect("gsnapshot ")) << shown();
}

// The one quote list on screen is the live one, right above the prompt: a line accepted at the
// prompt takes the list away, the line and its output scroll up from where it was, and the next
// prompt draws the list again below them. No frozen copy stays behind, on screen or in the
// scroll-back, after ordinary lines, an empty line or a line abandoned with Ctrl-C; end of input
// takes the list away.
TEST_F(ConsoleTerminal, OneQuoteListIsOnScreenTheLiveOneAboveThePrompt) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  const struct {
    std::string line;
    std::string answer;  // what the line prints last
  } lines[] = {
      {"add AAPL MSFT SPY QQQ NVDA", "'added': ['AAPL', 'MSFT', 'SPY', 'QQQ', 'NVDA']"},
      {"math + 1 1", "'result': 2.0"},
      {"cash", "'available_funds'"},
      {"", ""},
      {"meta last", "'mode': 'last'"},
  };
  for (const auto& l : lines) {
    type(l.line + "\r");
    ASSERT_TRUE(expect(l.answer)) << shown();
    ASSERT_TRUE(expect("> ")) << shown();
  }
  type("mat");
  ASSERT_TRUE(expect("mat")) << shown();
  type("\x03");
  ASSERT_TRUE(expect("^C")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  // A refresh, and the prompt it draws again.
  ASSERT_TRUE(expect("\033[J")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();

  const Screen screen(all_);
  const auto rows = screen.scrollBackAndRows();
  const std::vector<std::string> list = {":0   AAPL", ":1   MSFT", ":2   SPY", ":3   QQQ", ":4   NVDA"};
  for (const auto& row : list) EXPECT_EQ(screen.rowsStartingWith(row, true), 1u) << row << "\n" << screen.text();
  // The list sits right above the prompt, below every line typed and its output.
  const std::size_t cursor = screen.cursorRowIndex();
  ASSERT_GE(cursor, list.size()) << screen.text();
  EXPECT_EQ(screen.cursorRow(), ">") << screen.text();
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_TRUE(screen.rows()[cursor - list.size() + i].starts_with(list[i])) << screen.text();
  for (const char* typed : {"> add AAPL MSFT SPY QQQ NVDA", "> math + 1 1", "> cash", "> meta last", "> mat^C"})
    EXPECT_EQ(std::count(rows.begin(), rows.end(), typed), 1) << typed << "\n" << screen.text();

  type("\x04");
  readToEnd();
  EXPECT_EQ(exitStatus(), 0) << shown();
  EXPECT_EQ(Screen(all_).rowsStartingWith(":0   AAPL", true), 0u) << Screen(all_).text();
}

// A paste of several lines (bracketed, as terminals send it) runs them one after the other, each
// shown and kept in the history as if typed: what was typed before the paste begins the first, a
// blank line is passed over, and the line the paste ends in stays at the prompt to be finished.
// Nothing of one line becomes a word of another. Ctrl-C while a pasted line runs drops the rest.
TEST_F(ConsoleTerminal, APasteOfSeveralLinesRunsThemOneAfterTheOther) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  type("add AAPL ");
  type("\033[200~MSFT /ES\rmeta second\n\rmath + 1 1\rmeta thi\033[201~");
  ASSERT_TRUE(expect("'added': ['AAPL', 'MSFT', '/ES")) << shown();
  ASSERT_TRUE(expect("'mode': 'second'")) << shown();
  ASSERT_TRUE(expect("'result': 2.0")) << shown();
  ASSERT_TRUE(expect("> meta thi")) << shown();
  type("rd\r");
  ASSERT_TRUE(expect("'mode': 'third'")) << shown();
  ASSERT_TRUE(expect(":0   AAPL")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  EXPECT_EQ(all_.find("Unknown"), std::string::npos) << shown();
  EXPECT_EQ(all_.find("error"), std::string::npos) << shown();

  const Screen screen(all_);
  const auto rows = screen.scrollBackAndRows();
  auto at = rows.begin();
  for (const char* typed : {"> add AAPL MSFT /ES", "> meta second", "> math + 1 1", "> meta third"}) {
    EXPECT_EQ(std::count(rows.begin(), rows.end(), typed), 1) << typed << "\n" << screen.text();
    at = std::find(at, rows.end(), typed);
    EXPECT_NE(at, rows.end()) << typed << " is not below the line before it\n" << screen.text();
  }
  EXPECT_EQ(screen.rowsStartingWith(":0   AAPL", true), 1u) << screen.text();

  // Ctrl-C while the first line of a paste runs: the line stops, the rest of the paste is dropped.
  type("\033[200~depth AAPL 30\rmeta never\r\033[201~");
  ASSERT_TRUE(expect("AAPL :: 1 of 30")) << shown();
  type("\x03");
  ASSERT_TRUE(expect("'depth': [")) << shown();  // what it read before it stopped
  ASSERT_TRUE(expect("> ")) << shown();
  type("meta after\r");
  ASSERT_TRUE(expect("'mode': 'after'")) << shown();
  ASSERT_TRUE(expect(":0   AAPL")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  EXPECT_EQ(all_.find("'mode': 'never'"), std::string::npos) << shown();
  type("\x04");
  EXPECT_EQ(exitStatus(), 0) << shown();

  std::ifstream history(dir_.path() / "data" / "history");
  std::vector<std::string> kept;
  for (std::string line; std::getline(history, line);) kept.push_back(line);
  EXPECT_EQ(kept, (std::vector<std::string>{"add AAPL MSFT /ES", "meta second", "math + 1 1", "meta third",
                                            "depth AAPL 30", "meta after"}));
}

// After a stop (Ctrl-Z) and a continue, readline's terminal mode is back (the shell had put
// its own in place), Tab completes, and the quote list is drawn anew below what the shell
// printed, which stays; an incremental search left with Ctrl-G gives the prompt back, also
// when the quote list was refreshed during the search.
TEST_F(ConsoleTerminal, TheLineEditorsModeComesBackAfterAStopAndASearch) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  type("add AAPL\r");
  ASSERT_TRUE(expect("'added': ['AAPL']")) << shown();
  ASSERT_TRUE(expect(":0   AAPL")) << shown();  // the list is drawn after the prompt, above it
  ASSERT_TRUE(expect("> ")) << shown();
  auto lineEditing = [&] {
    termios t{};
    return ::tcgetattr(fd_, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
  };
  ASSERT_TRUE(lineEditing());

  // SIGSTOP: a stop the process group of a forkpty child cannot ignore (a terminal's SIGTSTP to
  // a group without a job-control shell is discarded).
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  ASSERT_TRUE(stopped()) << shown();
  // What a job-control shell does meanwhile: it takes the terminal back in its own mode and
  // prints its lines. The stop lasts past a refresh of the quote list, which is due at once
  // when the console goes on.
  termios cooked{};
  ASSERT_EQ(::tcgetattr(fd_, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::tcsetattr(fd_, TCSANOW, &cooked), 0);
  {
    const int slave = ::open(::ptsname(fd_), O_WRONLY | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const std::string shell = "\r\n[1]+  Stopped   quorvex\r\n$ fg\r\nquorvex again\r\n";
    EXPECT_EQ(::write(slave, shell.data(), shell.size()), static_cast<ssize_t>(shell.size()));
    ::close(slave);
  }
  ASSERT_TRUE(expect("quorvex again")) << shown();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(::kill(pid_, SIGCONT), 0);
  ASSERT_TRUE(expect("> ")) << shown();
  EXPECT_TRUE(lineEditing()) << "the terminal stays in the shell's mode after the console goes on";
  {
    const auto rows = Screen(all_).rows();
    const auto shell = std::find(rows.begin(), rows.end(), "quorvex again");
    ASSERT_NE(shell, rows.end()) << Screen(all_).text();
    EXPECT_EQ(std::count_if(shell, rows.end(), [](const std::string& r) { return r.starts_with(":0   AAPL"); }), 1)
        << Screen(all_).text();
  }
  type("gli\t");
  ASSERT_TRUE(expect("glist ")) << shown();
  type("\x15");  // Ctrl-U: the line is empty again

  type("\x12");  // Ctrl-R
  ASSERT_TRUE(expect("(reverse-i-search)")) << shown();
  ASSERT_TRUE(expect("\033[J")) << shown();  // a refresh during the search
  ASSERT_TRUE(expect("(reverse-i-search)")) << shown();
  type("\x07");  // Ctrl-G
  ASSERT_TRUE(expect("> ")) << shown();
  type("meta back\r");
  ASSERT_TRUE(expect("'mode': 'back'")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
}

// Colour: the quote list in the tint that tintset chose and log lines with coloured level
// names, unless NO_COLOR is set to something.
TEST_F(ConsoleTerminal, NoColorTurnsTheTintAndTheLevelColoursOff) {
  const std::regex colour("\033\\[[0-9;]*m");
  const struct {
    std::optional<std::string> noColor;
    bool coloured;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noColor ? "NO_COLOR=" + *c.noColor : "no NO_COLOR");
    all_.clear();
    seen_.clear();
    start({{"NO_COLOR", c.noColor}}, "data" + std::to_string(++run));
    ASSERT_TRUE(expect("> ")) << shown();
    type("tintset bg:ansiblue\r");
    ASSERT_TRUE(expect("> ")) << shown();
    type("add AAPL\r");
    ASSERT_TRUE(expect("'added': ['AAPL']")) << shown();
    ASSERT_TRUE(expect("> ")) << shown();
    type("nosuch\r");
    ASSERT_TRUE(expect("Unknown command: nosuch")) << shown();
    ASSERT_TRUE(expect("> ")) << shown();
    EXPECT_EQ(all_.find("\033[44m:0   AAPL") != std::string::npos, c.coloured) << shown();
    EXPECT_EQ(all_.find("\033[31merror") != std::string::npos, c.coloured) << shown();
    if (!c.coloured) {
      EXPECT_FALSE(std::regex_search(all_, colour)) << shown();
    }
    type("\x04");
    EXPECT_EQ(exitStatus(), 0) << shown();
    ::close(fd_);
    fd_ = -1;

    // -c lines at a terminal log through the logger's own lines, coloured on a terminal that
    // shows colour: the same rule.
    all_.clear();
    seen_.clear();
    start({{"NO_COLOR", c.noColor}, {"TERM", "xterm"}}, "data" + std::to_string(++run), false, {"-c", "nosuch"});
    ASSERT_TRUE(expect("Unknown command: nosuch")) << shown();
    EXPECT_EQ(exitStatus(), 1) << shown();
    EXPECT_EQ(std::regex_search(all_, colour), c.coloured) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- Pasted text, questions answered from a paste, closed standard descriptors ----------------
//
// Run at a real terminal's TERM, where readline's bracketed-paste mode is on (a paste comes as
// ESC[200~ ... ESC[201~ either way), and at a dumb one where that is cheap.

constexpr const char* kRealTerm = "xterm-256color";

// The lines of `file`, in order.
std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A paste cannot drive the terminal: every pasted line, the first as the others, is echoed after
// the prompt with its control characters written out as the log writes them ("\x1b"). No window
// title, clear screen, clipboard write or report request reaches the terminal.
TEST_F(ConsoleTerminal, PastedLinesAreEchoedWithTheirControlCharactersWrittenOut) {
  const struct {
    const char* what;
    std::string sent;
    std::string shown;
  } sequences[] = {
      {"window title", "\033]2;PWNED\a", R"(\x1b]2;PWNED\x07)"},
      {"clear screen", "\033[2J", R"(\x1b[2J)"},
      {"clipboard write", "\033]52;c;cHduZWQ=\033\\", R"(\x1b]52;c;cHduZWQ=\x1b\)"},
      {"cursor position report", "\033[6n", R"(\x1b[6n)"},
      {"one-character CSI", "\xc2\x9b" "2J", R"(\u009b2J)"},
  };
  for (const char* term : {kRealTerm, "dumb"}) {
    SCOPED_TRACE(term);
    all_.clear();
    seen_.clear();
    start({{"TERM", term}}, std::string("data-") + term);
    ASSERT_TRUE(expect("> ")) << shown();
    type("meta before\r");
    ASSERT_TRUE(expect("'mode': 'before'")) << shown();
    ASSERT_TRUE(expect("> ")) << shown();
    for (const auto& s : sequences) {
      SCOPED_TRACE(s.what);
      // The sequence in the first line of a paste and in a later one.
      type("\033[200~math + 8 " + s.sent + " 8\rmath + 9 " + s.sent + " 9\r\033[201~");
      ASSERT_TRUE(expect("calculation error")) << shown();
      ASSERT_TRUE(expect("calculation error")) << shown();
      ASSERT_TRUE(expect("> ")) << shown();
      EXPECT_EQ(all_.find(s.sent), std::string::npos) << "sent to the terminal raw\n" << shown();
    }
    type("meta after\r");
    ASSERT_TRUE(expect("'mode': 'after'")) << shown();
    ASSERT_TRUE(expect("> ")) << shown();

    const Screen screen(all_);
    const auto rows = screen.scrollBackAndRows();
    EXPECT_EQ(screen.oscs(), std::vector<std::string>{}) << screen.text();
    EXPECT_EQ(screen.reportRequests(), 0u) << screen.text();
    EXPECT_EQ(screen.rowsStartingWith("{'mode': 'before'", true), 1u) << "the screen was cleared\n" << screen.text();
    for (const auto& s : sequences)
      for (const std::string& echo : {"> math + 8 " + s.shown + " 8", "> math + 9 " + s.shown + " 9"})
        EXPECT_EQ(std::count(rows.begin(), rows.end(), echo), 1) << echo << "\n" << screen.text();
    type("\x04");
    EXPECT_EQ(exitStatus(), 0) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

// While a command asks questions, the lines of a paste answer them in order (a blank line is an
// empty answer), each echoed after its prompt; only the lines left after the questions run as
// commands, and no answer enters the history. This holds for a paste at a question and for
// questions asked by a line of the paste itself, for every command that asks (modify's order and
// its three values, cancel's menu), through an invalid answer and its retry, an empty answer that
// leaves, and a last line without its line end, which is typed at the next question's prompt.
TEST_F(ConsoleTerminal, APasteAtAQuestionAnswersTheQuestionsInOrder) {
  const struct {
    std::string typed;  // entered before the paste ("" for none), then the paste comes at its question
    std::string paste;
    std::string typedAfter;  // keys typed after the paste
    std::vector<std::string> answers;  // what the console prints, in this order
    std::vector<std::string> echoes;   // rows on screen: the answers as echoed after their prompts
  } dialogues[] = {
      // Order 0 (AAPL's), its limit 155; stop and quantity stay.
      {"modify", "0\r155\r\r\r", "", {"'lmtPrice': 155.0", "Updated:"},
       {"? 0", "New Limit Price: 155", "New Stop Price:", "New Quantity:"}},
      // The paste's own line asks; the line after the answers runs as a command.
      {"", "modify\r1\r\r\r12\rmeta after\r", "", {"'totalQuantity': 12.0", "Updated:", "'mode': 'after'"},
       {"> modify", "? 1", "New Quantity: 12", "> meta after"}},
      // An invalid answer, then a valid one (MSFT's order): the rest runs as a command.
      {"cancel", "9\r1\rmeta left\r", "",
       {"9 is not among the choices: type a number from 0 to 1", "Matched order to cancel", "'mode': 'left'"},
       {"? 9", "? 1", "> meta left"}},
      // A last line without its line end is typed at the next question: 16, then 0 typed.
      {"modify", "0\r16", "0\r\r\r", {"'lmtPrice': 160.0", "Updated:"}, {"New Limit Price: 160"}},
      // An empty answer leaves the questions; the line after it runs as a command.
      {"cancel", "\rmeta gone\r", "", {"Cancel canceled by user cancelling", "'mode': 'gone'"}, {"> meta gone"}},
  };
  for (const char* term : {kRealTerm, "dumb"}) {
    SCOPED_TRACE(term);
    all_.clear();
    seen_.clear();
    start({{"TERM", term}}, std::string("data-") + term);
    ASSERT_TRUE(expect("> ")) << shown();
    for (const auto& [line, answer] : {std::pair<std::string, std::string>{"add AAPL MSFT", "'failed': []"},
                                       {"buy AAPL 100 LMT @ 150", "'orderId': 7"},
                                       {"buy MSFT 10 LMT @ 300", "'orderId': 8"}}) {
      type(line + "\r");
      ASSERT_TRUE(expect(answer)) << shown();
      ASSERT_TRUE(expect("> ")) << shown();
    }
    for (const auto& d : dialogues) {
      SCOPED_TRACE(d.typed + " | " + d.paste);
      const auto before = Screen(all_).scrollBackAndRows();
      if (!d.typed.empty()) {
        type(d.typed + "\r");
        ASSERT_TRUE(expect("? ")) << shown();
      }
      type("\033[200~" + d.paste + "\033[201~");
      if (!d.typedAfter.empty()) {
        ASSERT_TRUE(expect("New Limit Price: ")) << shown();
        ASSERT_TRUE(expect("16")) << shown();
        type(d.typedAfter);
      }
      for (const auto& answer : d.answers) ASSERT_TRUE(expect(answer)) << shown();
      ASSERT_TRUE(expect("> ")) << shown();
      // Each echo is a new row of this dialogue.
      const auto rows = Screen(all_).scrollBackAndRows();
      for (const auto& echo : d.echoes)
        EXPECT_GT(std::count(rows.begin(), rows.end(), echo), std::count(before.begin(), before.end(), echo))
            << echo << "\n" << Screen(all_).text();
    }
    EXPECT_EQ(all_.find("Unknown command"), std::string::npos) << shown();
    type("\x04");
    EXPECT_EQ(exitStatus(), 0) << shown();
    ::close(fd_);
    fd_ = -1;
    // Commands only: the lines typed and the pasted lines that ran, none of the answers (a line
    // the same as the one before it is kept once).
    EXPECT_EQ(linesOf(dir_.path() / (std::string("data-") + term) / "history"),
              (std::vector<std::string>{"add AAPL MSFT", "buy AAPL 100 LMT @ 150", "buy MSFT 10 LMT @ 300", "modify",
                                        "meta after", "cancel", "meta left", "modify", "cancel", "meta gone"}));
  }
}

// A standard descriptor closed when the console starts stays taken (on /dev/null) so that
// nothing the console opens becomes it: answers never go into the event loop's descriptors or
// the cache, a run whose answers cannot be written fails saying standard output is closed, and
// input that is closed is no empty input.
TEST_F(ConsoleTerminal, AClosedStandardDescriptorStaysTakenAndReadsAndWritesOnItFail) {
  const struct {
    int closed;
    std::vector<std::string> args;
    std::string typed;  // at the prompt, when there is one
    int status;
    std::string shown;  // what the terminal shows (standard error, or the prompt's screen)
  } cases[] = {
      {STDOUT_FILENO, {"-c", "math + 1 1"}, "", 1, "quorvex: cannot write to standard output: it is closed"},
      {STDOUT_FILENO, {"--help"}, "", 1, "quorvex: cannot write to standard output: it is closed"},
      {STDIN_FILENO, {}, "", 1, "Cannot read standard input: it is closed"},
      {STDIN_FILENO, {"-c", "math + 1 1"}, "", 0, "'result': 2.0"},
      {STDERR_FILENO, {}, "math + 1 1\r", 0, "'result': 2.0"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.closed) + ">&- " + (c.args.empty() ? "" : c.args.back()));
    all_.clear();
    seen_.clear();
    const std::string data = "data" + std::to_string(++run);
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kCols;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
      ::setenv("TERM", kRealTerm, 1);
      ::close(c.closed);
      std::vector<std::string> words = {"quorvex", "--data-dir", (dir_.path() / data).string()};
      words.insert(words.end(), c.args.begin(), c.args.end());
      testsupport::execProgram(program_, std::move(words));
      ::_exit(127);
    }
    if (!c.typed.empty()) {
      ASSERT_TRUE(expect("> ")) << shown();
      // Held on /dev/null, not taken by anything the console opened.
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid_) / "fd" / std::to_string(c.closed), ec),
                "/dev/null");
      type(c.typed);
      ASSERT_TRUE(expect(c.shown)) << shown();
      ASSERT_TRUE(expect("> ")) << shown();
      type("\x04");
    } else {
      ASSERT_TRUE(expect(c.shown)) << shown();
    }
    EXPECT_EQ(exitStatus(), c.status) << shown();
    EXPECT_EQ(all_.find("Invalid argument"), std::string::npos) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

// A style of several words typed without its double quotes is refused with the line as it would
// have been typed; double-quoted, it is taken and the quote list is drawn in it.
TEST_F(ConsoleTerminal, AStyleOfSeveralWordsUnquotedIsRefusedShowingItDoubleQuoted) {
  start({{"TERM", kRealTerm}});
  ASSERT_TRUE(expect("> ")) << shown();
  type("add AAPL\r");
  ASSERT_TRUE(expect("'added': ['AAPL']")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  type("tintset fg:ansired bold\r");
  ASSERT_TRUE(expect(R"(unexpected words: bold (usage: tintset style; a style with blanks is double-quoted: )"
                     R"(tintset "fg:ansired bold"))"))
      << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  type("tintset \"fg:ansired bold\"\r");
  ASSERT_TRUE(expect("\033[31;1m:0   AAPL")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  type("\x04");
  EXPECT_EQ(exitStatus(), 0) << shown();
}

}  // namespace
