// The console at a terminal (a pseudo-terminal): a command's questions are numbered menus read
// at their own prompt; Ctrl-C or an empty answer leaves them without stopping the command, and
// the console's prompt comes back. Long output reaches a slow terminal whole, completion lists
// and the quote list share the screen, one quote list is on screen and in the scroll-back
// whatever the keys and the window do, a paste of several lines runs them one by one (answering
// open questions first, never driving the terminal), the terminal's mode comes back after a stop,
// colour only at a terminal that draws it and without NO_COLOR, the line that runs is the line
// as typed or pasted, "exit" and "quit" say the way out, and a standard descriptor closed at start
// stays taken. The cases that draw the screen run at a dumb terminal and at xterm-256color, over
// a model of the screen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <thread>
#include <utility>
#include <vector>

#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "support/console_pty.hpp"
#include "support/http_server.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/screen.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::ConsoleScreen;
using testsupport::ConsoleTerminal;
using testsupport::oneLiveList;
using testsupport::Screen;
using testsupport::termName;

// A bound far above what a passing step needs; it only keeps a broken console from hanging.
constexpr int kBoundMs = 10'000;

constexpr int kRows = 40, kCols = 120;

// The screen at rest at the prompt with a row of the quote list that begins with `row` (the list
// is drawn once the prompt is, above it).
auto listShows(const std::string& row) {
  return [row](const Screen& s) { return s.cursorRow() == ">" && s.rowsStartingWith(row) > 0; };
}

// The flags of descriptor `fd` of process `pid` (its open file description's), from /proc.
std::optional<long> descriptorFlags(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
  return std::nullopt;
}

// Standard output of `program` run with `args` on the data directory `data`, in the directory
// that holds `data` (as the console at the terminal runs: `meta` names source files relative to
// the working directory).
std::string outputOf(const fs::path& program, const fs::path& data, const std::string& args) {
  std::string out;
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

INSTANTIATE_TEST_SUITE_P(Terms, ConsoleScreen, ::testing::Values("dumb", "xterm-256color"), termName);

TEST_P(ConsoleScreen, QuestionsAreMenusThatCtrlCOrAnEmptyAnswerLeaves) {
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
  EXPECT_EQ(output().find("Stopped: cancel"), std::string::npos) << "Ctrl-C at a question does not stop the line";

  // An empty answer leaves too; the prompt keeps working afterwards.
  type("cancel\r");
  ASSERT_TRUE(expect("? ")) << shown();
  type("\r");
  ASSERT_TRUE(expect("Cancel canceled by user cancelling")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("meta after", "'mode': 'after'")) << shown();
  type("\x04");  // end of input ends the console
  EXPECT_EQ(exitStatus(), 0) << shown();
}

// Long output reaches a terminal that reads slowly, every byte of it: the console's wait for
// keys leaves the terminal's descriptors (shared by standard input, output and error) blocking,
// and its writes wait on a terminal that another program made non-blocking.
TEST_P(ConsoleScreen, LongOutputReachesASlowTerminalWhole) {
  const std::string expected = outputOf(program_, dir_.path() / "other", "-c 'meta all'");
  std::vector<std::string> lines;
  std::istringstream in(expected);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  ASSERT_GT(expected.size(), 20'000u);  // far more than the terminal holds unread

  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "a terminal left non-blocking" : "a blocking terminal");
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
      const auto where = output().find(l, at);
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
TEST_P(ConsoleScreen, CompletionCandidatesStayAndOneQuoteListIsLive) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL", "'added': ['AAPL']")) << shown();
  type("g\t\t");
  ASSERT_TRUE(expect("gsnapshot")) << shown();
  // A refresh of the quote list after the candidates, and the prompt it draws again.
  ASSERT_TRUE(expect("\033[J")) << shown();
  ASSERT_TRUE(expect("> g")) << shown();
  const Screen screen(output());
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
TEST_P(ConsoleScreen, OneQuoteListIsOnScreenTheLiveOneAboveThePrompt) {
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
    ASSERT_TRUE(enter(l.line, l.answer)) << shown();
  }
  type("mat");
  ASSERT_TRUE(expect("mat")) << shown();
  type("\x03");
  ASSERT_TRUE(expect("^C")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  // A refresh, and the prompt it draws again.
  ASSERT_TRUE(expect("\033[J")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();

  const Screen screen(output());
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
  EXPECT_EQ(Screen(output()).rowsStartingWith(":0   AAPL", true), 0u) << Screen(output()).text();
}

// ---- One live quote list, whatever the keys and the window do

const std::vector<std::string> kFiveQuotes = {":0   AAPL", ":1   MSFT", ":2   SPY", ":3   QQQ", ":4   NVDA"};

// A change of the window's width (a pane split, a tiling window manager) makes the terminal
// rewrap the rows of the list and of the line being typed: the list and the prompt are drawn
// again whole, wherever the rewrapped rows went, narrower and wider, also after two changes in a
// row that come before the console answers the first. (The screen is full, as a trader's is: a
// terminal that rewraps keeps the cursor's row, and on a screen with room below the cursor the
// rows that grew would go to the scroll-back, out of the console's reach.)
TEST_P(ConsoleScreen, TheListIsDrawnAgainWholeWhenTheWindowsWidthChanges) {
  rows_ = 45;
  cols_ = 160;
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("meta all", "'total_commands': ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT SPY QQQ NVDA", "'added': ['AAPL', 'MSFT', 'SPY', 'QQQ', 'NVDA']")) << shown();
  ASSERT_TRUE(enter("math + 1 1", "'result': 2.0")) << shown();
  // A line being typed that takes one row at 160 columns and two at 50 (at a dumb terminal
  // readline scrolls it sideways in one row).
  const std::string typed = "meta " + std::string(60, 'x');
  type(typed);
  const std::string promptStart = term_ == "dumb" ? "" : "> meta xxx";
  auto redrawn = [&](const Screen& s) {
    const auto rows = s.rows();
    return s.cursorRow().ends_with("xxxxx") && s.cursorRowIndex() > 0 &&
           std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with(":4   NVDA"); });
  };
  ASSERT_TRUE(expectScreen(redrawn)) << shown();

  for (const std::size_t cols : {50, 160}) {
    SCOPED_TRACE(std::to_string(cols) + " columns");
    resize(45, cols);
    ASSERT_TRUE(expect("\033[J")) << shown();  // the console's redraw
    ASSERT_TRUE(expectScreen(redrawn)) << shown();
    EXPECT_TRUE(oneLiveList(screen(), kFiveQuotes, promptStart));
  }
  {
    SCOPED_TRACE("50, then 70 columns at once");
    resize(45, 50);
    resize(45, 70);
    ASSERT_TRUE(expect("\033[J")) << shown();
    ASSERT_TRUE(expect("\033[J")) << shown();  // a refresh after the redraw, at the latest
    ASSERT_TRUE(expectScreen(redrawn)) << shown();
    EXPECT_TRUE(oneLiveList(screen(), kFiveQuotes, promptStart));
  }
  // The line goes on at the new width, and the next prompt draws the list below its output.
  type("\x15meta narrow\r");
  ASSERT_TRUE(expect("'mode': 'narrow'")) << shown();
  ASSERT_TRUE(expectScreen([](const Screen& s) {
    return s.cursorRow() == ">" && s.cursorRowIndex() > 0 && s.rows()[s.cursorRowIndex() - 1].starts_with(":4   NVDA");
  })) << shown();
  EXPECT_TRUE(oneLiveList(screen(), kFiveQuotes, ">"));
  const auto all = screen().scrollBackAndRows();
  EXPECT_EQ(std::count(all.begin(), all.end(), "> meta narrow"), 1) << screen().text();
  EXPECT_EQ(std::count(all.begin(), all.end(), "> math + 1 1"), 1) << screen().text();
}

// Every key that accepts the line takes the list away before the line scrolls up, those bound in
// the user's inputrc among them: Return, Ctrl-J, Ctrl-O (the line, then the next one from the
// history), M-# (the line as a comment), and a key the inputrc binds to accept-line. Ctrl-L takes
// it away before the screen is cleared (into the scroll-back, where terminals keep it) and draws
// it again at the top.
TEST_P(ConsoleScreen, EveryKeyThatAcceptsTheLineOrClearsTheScreenTakesTheListAway) {
  const fs::path inputrc = dir_.path() / "inputrc";
  std::ofstream(inputrc) << "\"\\C-t\": accept-line\n";
  start({{"INPUTRC", inputrc.string()}});
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT SPY QQQ NVDA", "'added'")) << shown();
  ASSERT_TRUE(enter("math + 1 1", "'result': 2.0")) << shown();
  auto atPrompt = [](const std::string& line) {
    return [line](const Screen& s) { return s.cursorRow() == line && s.cursorRowIndex() > 0; };
  };

  type("\x10\x10\x0f");  // Ctrl-P twice, Ctrl-O: the add again, then the math line comes up
  ASSERT_TRUE(expect("'added'")) << shown();
  ASSERT_TRUE(expectScreen(atPrompt("> math + 1 1"))) << shown();
  type("\n");  // Ctrl-J
  ASSERT_TRUE(expect("'result': 2.0")) << shown();
  ASSERT_TRUE(expectScreen(atPrompt(">"))) << shown();
  type("meta tee\x14");  // Ctrl-T, bound in the inputrc
  ASSERT_TRUE(expect("'mode': 'tee'")) << shown();
  ASSERT_TRUE(expectScreen(atPrompt(">"))) << shown();
  type("meta comment\033#");  // M-#
  ASSERT_TRUE(expect("Unknown command: #meta")) << shown();
  ASSERT_TRUE(expectScreen(atPrompt(">"))) << shown();
  type("meta cl\x0c");  // Ctrl-L
  ASSERT_TRUE(expect("\033[J")) << shown();  // the list taken away
  // The screen cleared, and the list drawn again by a refresh above the line being typed.
  ASSERT_TRUE(expectScreen([&](const Screen& s) {
    return atPrompt("> meta cl")(s) && s.rowsStartingWith(kFiveQuotes.back()) > 0;
  })) << shown();
  EXPECT_TRUE(oneLiveList(screen(), kFiveQuotes, "> meta cl"));
  type("\x15");  // Ctrl-U
  ASSERT_TRUE(expectScreen(atPrompt(">"))) << shown();

  const Screen s = screen();
  EXPECT_TRUE(oneLiveList(s, kFiveQuotes, ">"));
  const auto all = s.scrollBackAndRows();
  for (const auto& [line, times] : std::vector<std::pair<std::string, int>>{
           {"> add AAPL MSFT SPY QQQ NVDA", 2}, {"> math + 1 1", 2}, {"> meta tee", 1}, {"> #meta comment", 1}})
    EXPECT_EQ(std::count(all.begin(), all.end(), line), times) << line << "\n" << s.text();
}

// End of input (Ctrl-D at an empty line) takes the list away and leaves the prompt's row, with the
// cursor right below it, also where readline writes a line end of its own as it turns bracketed
// paste off; at a question it leaves the questions the same way, without a blank row.
TEST_P(ConsoleScreen, EndOfInputLeavesThePromptAndNoList) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT SPY", "'added'")) << shown();
  type("cancel\r");
  ASSERT_TRUE(expect("Orders to Cancel: nothing to choose")) << shown();
  ASSERT_TRUE(expect("? ")) << shown();
  type("\x04");
  ASSERT_TRUE(expect("Cancel canceled by user")) << shown();
  ASSERT_TRUE(expect("> ")) << shown();
  {
    const auto all = screen().scrollBackAndRows();
    const auto question = std::find_if(all.begin(), all.end(), [](const std::string& r) { return r.starts_with("?"); });
    ASSERT_NE(question, all.end()) << screen().text();
    ASSERT_NE(question + 1, all.end()) << screen().text();
    EXPECT_NE(question[1], "") << "a blank row after the question\n" << screen().text();
  }
  type("\x04");
  readToEnd();
  EXPECT_EQ(exitStatus(), 0) << shown();
  const Screen s = screen();
  EXPECT_EQ(s.rowsStartingWith(":0   AAPL", true), 0u) << s.text();
  ASSERT_GT(s.cursorRowIndex(), 0u) << s.text();
  EXPECT_EQ(s.rows()[s.cursorRowIndex() - 1], ">") << s.text();
  EXPECT_EQ(s.cursorRow(), "") << s.text();
}

// SIGTERM at the prompt ends the console as the signal asks, once the prompt has let go of the
// terminal: no list is left, the line being typed stays with the cursor below it, and the
// terminal is back in the mode the console found it in.
TEST_P(ConsoleScreen, SigtermLeavesNoListAndTheTerminalsMode) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT SPY", "'added'")) << shown();
  ASSERT_TRUE(expectScreen(listShows(":2   SPY"))) << shown();
  type("meta half");
  ASSERT_TRUE(expect("half")) << shown();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  readToEnd();
  EXPECT_EQ(exitStatus(), -1) << shown();
  EXPECT_TRUE(WIFSIGNALED(status_) && WTERMSIG(status_) == SIGTERM) << status_;
  const Screen s = screen();
  EXPECT_EQ(s.rowsStartingWith(":0   AAPL", true), 0u) << s.text();
  ASSERT_GT(s.cursorRowIndex(), 0u) << s.text();
  EXPECT_EQ(s.rows()[s.cursorRowIndex() - 1], "> meta half") << s.text();
  termios after{};
  ASSERT_EQ(::tcgetattr(fd_, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "the terminal stays in readline's mode";
}

// Ctrl-Z under a shell with job control: the list goes before the console stops, so the line
// being typed is right above the shell's "Stopped"; after `fg` the list and the prompt, with the
// line as it was, are drawn once below what the shell printed. Ctrl-D leaves no list behind in
// the shell's scroll-back.
TEST_P(ConsoleScreen, CtrlZAndFgUnderAShellLeaveOneList) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash to run the console under";
  startShell();
  ASSERT_TRUE(expect("$ ")) << shown();
  type(consoleCommand() + "\r");
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT SPY", "'added'")) << shown();
  ASSERT_TRUE(expectScreen(listShows(":2   SPY"))) << shown();
  type("meta par");
  ASSERT_TRUE(expect("par")) << shown();
  type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(expect("Stopped")) << shown();
  ASSERT_TRUE(expect("$ ")) << shown();
  // The prompt with the line, right below the list (the prompt alone comes first, the list then).
  auto belowTheList = [](const std::string& line) {
    return [line](const Screen& s) {
      return s.cursorRow() == line && s.cursorRowIndex() > 3 && s.rows()[s.cursorRowIndex() - 1].starts_with(":2   SPY");
    };
  };
  type("fg\r");
  ASSERT_TRUE(expectScreen(belowTheList("> meta par"))) << shown();
  const std::vector<std::string> list = {":0   AAPL", ":1   MSFT", ":2   SPY"};
  EXPECT_TRUE(oneLiveList(screen(), list, "> meta par"));
  {
    const auto all = screen().scrollBackAndRows();
    const auto stopped = std::find(all.begin(), all.end(), "> meta par");
    ASSERT_NE(stopped, all.end()) << screen().text();
    ASSERT_NE(stopped + 1, all.end()) << screen().text();
    EXPECT_TRUE(stopped[1].starts_with("[1]+  Stopped")) << screen().text();
  }
  type("tial\r");
  ASSERT_TRUE(expect("'mode': 'partial'")) << shown();
  ASSERT_TRUE(expectScreen(belowTheList(">"))) << shown();
  EXPECT_TRUE(oneLiveList(screen(), list, ">"));

  type("\x04");
  ASSERT_TRUE(expect("$ ")) << shown();
  EXPECT_EQ(screen().rowsStartingWith(":0   AAPL", true), 0u) << screen().text();
  EXPECT_EQ(screen().cursorRow(), "$") << screen().text();
  type("exit\r");
  EXPECT_EQ(exitStatus(), 0) << shown();
}

// A line that wraps over several rows under a list longer than the window: the list is cut to
// the rows the line leaves, so that the list and the line fit and no refresh scrolls a row of
// the list into the scroll-back, also when the line grows by rows between two refreshes.
TEST_P(ConsoleScreen, ALongListLeavesRoomForALineOfSeveralRows) {
  rows_ = 24;
  cols_ = 80;
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT AMZN GOOGL META NVDA TSLA AMD NFLX INTC JPM BAC XOM KO DIS WMT SPY QQQ IWM DIA GLD TLT",
                    "'added': ['AAPL'"))
      << shown();
  auto atLine = [](const Screen& s) { return s.cursorRow().ends_with("yyyyy"); };
  type("meta " + std::string(70, 'y'));  // one row
  ASSERT_TRUE(expectScreen(atLine)) << shown();
  ASSERT_TRUE(expect("\033[J")) << shown();
  ASSERT_TRUE(expectScreen(atLine)) << shown();
  type(std::string(170, 'y'));  // 245 characters: four rows with the prompt
  ASSERT_TRUE(expectScreen(atLine)) << shown();
  for (int refresh = 0; refresh < 2; ++refresh) {
    ASSERT_TRUE(expect("\033[J")) << shown();
    ASSERT_TRUE(expectScreen(atLine)) << shown();
  }
  const Screen s = screen();
  // The rows of the list on screen, up to the line that sums up the others.
  std::vector<std::string> list;
  for (const auto& row : s.rows()) {
    if (row.starts_with(":") || row.starts_with("... ")) list.push_back(row.substr(0, 11));  // ":10  JPM   "
  }
  ASSERT_FALSE(list.empty()) << s.text();
  EXPECT_EQ(list.front(), ":0   AAPL  ") << s.text();
  EXPECT_TRUE(oneLiveList(s, list, term_ == "dumb" ? "" : "> meta yyy"));
  EXPECT_EQ(s.rowsStartingWith(":0 ", true), 1u) << s.text();
}

// A change of the window's size while a command prints draws nothing: no prompt shows up in the
// command's output.
TEST_P(ConsoleScreen, AResizeWhileACommandPrintsDrawsNothing) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  type("depth AAPL 3\r");
  ASSERT_TRUE(expect("AAPL :: 1 of 3")) << shown();
  resize(kRows, 100);
  ASSERT_TRUE(expect("AAPL :: 2 of 3")) << shown();
  resize(kRows, kCols);
  resize(kRows, 110);
  ASSERT_TRUE(expect("'depth': [")) << shown();
  ASSERT_TRUE(expectScreen([](const Screen& s) { return s.cursorRow() == ">"; })) << shown();
  const auto all = screen().scrollBackAndRows();
  std::vector<std::string> prompts;
  std::copy_if(all.begin(), all.end(), std::back_inserter(prompts), [](const std::string& r) { return r.starts_with(">"); });
  EXPECT_EQ(prompts, (std::vector<std::string>{"> depth AAPL 3", ">"})) << screen().text();
}

// A paste of several lines (bracketed, as terminals send it) runs them one after the other, each
// shown and kept in the history as if typed: what was typed before the paste begins the first, a
// blank line is passed over, and the line the paste ends in stays at the prompt to be finished.
// Nothing of one line becomes a word of another. Ctrl-C while a pasted line runs drops the rest.
TEST_P(ConsoleScreen, APasteOfSeveralLinesRunsThemOneAfterTheOther) {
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
  ASSERT_TRUE(expectPrompt()) << shown();
  EXPECT_EQ(output().find("Unknown"), std::string::npos) << shown();
  EXPECT_EQ(output().find("error"), std::string::npos) << shown();

  const Screen screen(output());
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
  ASSERT_TRUE(enter("meta after", "'mode': 'after'")) << shown();
  ASSERT_TRUE(expectScreen(listShows(":0   AAPL"))) << shown();
  EXPECT_EQ(output().find("'mode': 'never'"), std::string::npos) << shown();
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
TEST_P(ConsoleScreen, TheLineEditorsModeComesBackAfterAStopAndASearch) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL", "'added': ['AAPL']")) << shown();
  ASSERT_TRUE(expectScreen(listShows(":0   AAPL"))) << shown();  // the list is drawn after the prompt, above it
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
  // The console draws the list and the prompt when it goes on, and the overdue refresh draws
  // them again at once: wait for the screen at rest, with the list below the shell's lines.
  const auto listBelowTheShell = [](const Screen& s) {
    const auto rows = s.rows();
    const auto shell = std::find(rows.begin(), rows.end(), "quorvex again");
    return std::count_if(shell, rows.end(), [](const std::string& r) { return r.starts_with(":0   AAPL"); });
  };
  ASSERT_TRUE(expectScreen([&](const Screen& s) { return s.cursorRow() == ">" && listBelowTheShell(s) > 0; }))
      << shown();
  EXPECT_TRUE(lineEditing()) << "the terminal stays in the shell's mode after the console goes on";
  {
    const Screen s = screen();
    const auto rows = s.rows();
    ASSERT_NE(std::find(rows.begin(), rows.end(), "quorvex again"), rows.end()) << s.text();
    EXPECT_EQ(listBelowTheShell(s), 1) << s.text();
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
  ASSERT_TRUE(enter("meta back", "'mode': 'back'")) << shown();
}

// Colour: the quote list in the tint that tintset chose and log lines with coloured level names,
// at a terminal that draws colour, unless NO_COLOR is set to something. A terminal that draws
// none (TERM dumb, empty or unset) gets no colour code anywhere: not in log lines, the quote list,
// the prompt or a table. The same rule for -c lines, which log through the logger's own lines.
TEST_F(ConsoleTerminal, ColourOnlyAtATerminalThatDrawsItAndUnlessNoColorIsSet) {
  const std::regex colour("\033\\[[0-9;]*m");
  const struct {
    std::optional<std::string> term;
    std::optional<std::string> noColor;
    bool coloured;
  } cases[] = {
      {"xterm-256color", std::nullopt, true}, {"xterm-256color", "", true}, {"xterm-256color", "1", false},
      {"screen", std::nullopt, true},         {"dumb", std::nullopt, false}, {"dumb", "", false},
      {std::nullopt, std::nullopt, false},    {"", std::nullopt, false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE((c.term ? "TERM=" + *c.term : "no TERM") + (c.noColor ? ", NO_COLOR=" + *c.noColor : ""));
    start({{"TERM", c.term}, {"NO_COLOR", c.noColor}}, "data" + std::to_string(++run));
    ASSERT_TRUE(expect("> ")) << shown();
    ASSERT_TRUE(enter("tintset bg:ansiblue", "")) << shown();
    ASSERT_TRUE(enter("add AAPL", "'added': ['AAPL']")) << shown();
    ASSERT_TRUE(enter("nosuch", "Unknown command: nosuch")) << shown();
    ASSERT_TRUE(enter("positions", "")) << shown();
    EXPECT_EQ(output().find("\033[44m:0   AAPL") != std::string::npos, c.coloured) << shown();
    EXPECT_EQ(output().find("\033[31merror") != std::string::npos, c.coloured) << shown();
    if (!c.coloured) {
      EXPECT_FALSE(std::regex_search(output(), colour)) << shown();
    }
    type("\x04");
    EXPECT_EQ(exitStatus(), 0) << shown();
    ::close(fd_);
    fd_ = -1;

    start({{"TERM", c.term}, {"NO_COLOR", c.noColor}}, "data" + std::to_string(++run), false, {"-c", "nosuch"});
    ASSERT_TRUE(expect("Unknown command: nosuch")) << shown();
    EXPECT_EQ(exitStatus(), 1) << shown();
    readToEnd();
    EXPECT_EQ(std::regex_search(output(), colour), c.coloured) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

// In a window of 50 or 60 columns the quote rows drop padding, then whole columns, rather than
// being cut: every figure on screen is whole (a price with its two decimals, a change with its
// per cent sign), each row fits in the window, and the last price stays.
TEST_P(ConsoleScreen, TheQuoteRowsOfANarrowWindowShowNoFigureCut) {
  const std::regex figure(R"(-|-?[0-9]{1,3}(,[0-9]{3})*\.[0-9]{2}|[+-][0-9]+\.[0-9]{2}%|:[0-9]+)");
  const std::regex priced(R"(^:[0-9] .* last +[0-9])");
  for (const std::size_t cols : {50, 60}) {
    SCOPED_TRACE(std::to_string(cols) + " columns");
    cols_ = cols;
    start({}, "data" + std::to_string(cols));
    ASSERT_TRUE(expect("> ")) << shown();
    ASSERT_TRUE(enter("add AAPL MSFT SPY QQQ NVDA", "'added'")) << shown();
    // At rest, once every quote has its last price.
    ASSERT_TRUE(expectScreen([&](const Screen& s) {
      const auto rows = s.rows();
      return s.cursorRow() == ">" && std::count_if(rows.begin(), rows.end(), [&](const std::string& r) {
                                       return std::regex_search(r, priced);
                                     }) == 5;
    })) << shown();
    const Screen s = screen();
    std::size_t quoteRows = 0;
    for (const auto& row : s.rows()) {
      if (!row.starts_with(":")) continue;
      ++quoteRows;
      EXPECT_LT(hobkit::text::columns(row), cols) << row;
      std::istringstream words(row);
      for (std::string word; words >> word;)
        if (word.find_first_of("0123456789") != std::string::npos) {
          EXPECT_TRUE(std::regex_match(word, figure)) << "'" << word << "' is cut in " << row << "\n" << s.text();
        }
    }
    EXPECT_EQ(quoteRows, 5u) << s.text();
    type("\x04");
    EXPECT_EQ(exitStatus(), 0) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

// A word that is text is quoted as typed in the error line on screen, whatever its script: CJK,
// emoji and decomposed accents show as the user typed them, not as escaped bytes.
TEST_P(ConsoleScreen, AnErrorShowsAWordThatIsTextAsTyped) {
  start();
  ASSERT_TRUE(expect("> ")) << shown();
  for (const std::string word : {"\u00e9\u682a", "\U0001F600\U0001F4C8", "e\u0301te\u0301"}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(enter("math + 1 1 " + word, "calculation error")) << shown();
    const Screen s = screen();
    EXPECT_EQ(s.rowsStartingWith("{'command': '+ 1 1 " + word + "', 'error': \"unknown token '" + word + "'\"", true),
              1u)
        << s.text();
    const auto rows = s.scrollBackAndRows();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [&](const std::string& r) {
                              return r.find("calculation error: unknown token '" + word + "'!") != std::string::npos;
                            }),
              1)
        << s.text();
  }
  type("\x04");
  EXPECT_EQ(exitStatus(), 0) << shown();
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
// the prompt with its control characters written out as the log writes them ("\x1b"), and so is
// the line a paste leaves at the prompt (its last, without a line end, or its only one), and a
// pasted line brought back from the history (Up, Ctrl-P, Ctrl-R, a word of it yanked). No window
// title, clear screen, clipboard write or report request reaches the terminal.
// Sequences that would drive the terminal, as pasted and as the prompt draws them written out.
struct PastedSequence {
  const char* what;
  std::string sent;
  std::string shown;
};
const PastedSequence kPastedSequences[] = {
    {"window title", "\033]2;PWNED\a", R"(\x1b]2;PWNED\x07)"},
    {"clear screen", "\033[2J", R"(\x1b[2J)"},
    {"clipboard write", "\033]52;c;cHduZWQ=\033\\", R"(\x1b]52;c;cHduZWQ=\x1b\)"},
    {"cursor position report", "\033[6n", R"(\x1b[6n)"},
    {"one-character CSI", "\xc2\x9b" "2J", R"(\u009b2J)"},
};

TEST_F(ConsoleTerminal, PastedLinesAreEchoedWithTheirControlCharactersWrittenOut) {
  const auto& sequences = kPastedSequences;
  for (const char* term : {kRealTerm, "dumb"}) {
    SCOPED_TRACE(term);
    start({{"TERM", term}}, std::string("data-") + term);
    ASSERT_TRUE(expect("> ")) << shown();
    ASSERT_TRUE(enter("meta before", "'mode': 'before'")) << shown();
    for (const auto& s : sequences) {
      SCOPED_TRACE(s.what);
      // The sequence in the first line of a paste, in a later one, and in the last line, left
      // at the prompt without its line end.
      type("\033[200~math + 8 " + s.sent + " 8\rmath + 9 " + s.sent + " 9\rmeta " + s.sent + "\033[201~");
      ASSERT_TRUE(expect("calculation error")) << shown();
      ASSERT_TRUE(expect("calculation error")) << shown();
      ASSERT_TRUE(expectPrompt("> meta " + s.shown)) << shown();
      type("\x15");  // the line cleared
      ASSERT_TRUE(expectPrompt()) << shown();
      // And in a paste of one line, left at the prompt, after a word typed.
      type("meta \033[200~" + s.sent + " x\033[201~");
      ASSERT_TRUE(expectPrompt("> meta " + s.shown + " x")) << shown();
      type("\x15");
      ASSERT_TRUE(expectPrompt()) << shown();
      EXPECT_EQ(output().find(s.sent), std::string::npos) << "sent to the terminal raw\n" << shown();
    }
    // The pasted lines ran and are in the history as they ran: each way of bringing one (or a
    // word of one) back into the line shows it with its control characters written out.
    const struct {
      const char* what;
      std::string keys;
      std::string shown;  // the end of the cursor's row
      std::string leave;  // the keys that go back to the empty line
    } recalls[] = {
        {"Up", "\033[A", "> math + 9 \\u009b2J 9", "\033>"},  // back to the empty line (M->)
        {"Ctrl-P twice", "\x10\x10", "> math + 8 \\u009b2J 8", "\033>"},
        {"Ctrl-R", "\x12+ 8", "`+ 8': math + 8 \\u009b2J 8", "\x07\x15"},
        {"the last line's fourth word (M-3 M-.)", "\0333\033.", "> \\u009b2J", "\x15"},
    };
    for (const auto& r : recalls) {
      SCOPED_TRACE(r.what);
      type(r.keys);
      ASSERT_TRUE(expectScreen([&](const Screen& s) { return s.cursorRow().ends_with(r.shown); })) << shown();
      type(r.leave);
      ASSERT_TRUE(expectPrompt()) << shown();
    }
    EXPECT_EQ(output().find("\xc2\x9b"), std::string::npos) << "a C1 control sent to the terminal raw\n" << shown();
    ASSERT_TRUE(enter("meta after", "'mode': 'after'")) << shown();

    const Screen screen(output());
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

// Every text the prompt draws from what was pasted is written out as the line is: the line, the
// search string of an incremental search (Ctrl-R), which readline draws in the prompt's place
// ("(reverse-i-search)`...': "), and a non-incremental search's (M-p), with each sequence pasted
// into each, at the start of the search and after a word that matches a line. No window title,
// screen clear, clipboard write or report request reaches the terminal, and no C1 control goes
// out raw.
TEST_F(ConsoleTerminal, EveryTextThePromptDrawsFromAPasteIsWrittenOut) {
  const struct {
    const char* what;
    std::string keys;     // what starts it
    std::string before;   // what the prompt shows before the pasted text
    std::string leave;    // the keys that go back to the empty line
  } ways[] = {
      {"the line", "", "> ", "\x15"},
      // No line of the history holds the paste: readline's prompt says "(failed reverse-i-search)`".
      {"Ctrl-R's search string", "\x12", "reverse-i-search)`", "\x07"},
      {"Ctrl-R's search string after a word", "\x12met", "reverse-i-search)`met", "\x07"},
      {"M-p's search string", "\033p", ":", "\x07\x15"},
  };
  start({{"TERM", kRealTerm}});
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("meta before", "'mode': 'before'")) << shown();
  for (const auto& w : ways) {
    for (const auto& s : kPastedSequences) {
      SCOPED_TRACE(std::string(w.what) + ", " + s.what);
      type(w.keys + "\033[200~" + s.sent + "\033[201~");
      ASSERT_TRUE(expectScreen([&](const Screen& screen) {
        return screen.cursorRow().find(w.before + s.shown) != std::string::npos;
      })) << shown();
      type(w.leave);
      ASSERT_TRUE(expectPrompt()) << shown();
    }
  }
  ASSERT_TRUE(enter("meta after", "'mode': 'after'")) << shown();
  for (const auto& s : kPastedSequences) EXPECT_EQ(output().find(s.sent), std::string::npos) << s.what << "\n" << shown();
  EXPECT_EQ(output().find("\xc2\x9b"), std::string::npos) << "a C1 control sent to the terminal raw\n" << shown();
  const Screen screen(output());
  EXPECT_EQ(screen.oscs(), std::vector<std::string>{}) << screen.text();
  EXPECT_EQ(screen.reportRequests(), 0u) << screen.text();
  EXPECT_EQ(screen.rowsStartingWith("{'mode': 'before'", true), 1u) << "the screen was cleared\n" << screen.text();
  ASSERT_TRUE(expectPrompt()) << shown();
  type("\x04");
  EXPECT_EQ(exitStatus(), 0) << shown();
}

// The line that runs is the line as typed or pasted, control characters and all; only what is
// drawn is written out. For a C0 control (ESC) and a C1 one (U+009B), however the line came to the
// prompt: typed (the C0 one after Ctrl-V), a paste left at the prompt without its line end and then
// entered, a paste with its line end, a later line of a paste, and a line brought back from the
// history by Up and by Ctrl-R. `math` answers with the line it received, in Python's form: the
// control as "\x1b" or "\x9b", where the six characters "\u009b" would show as "\\u009b". The
// history keeps the lines as they ran.
TEST_F(ConsoleTerminal, TheLineThatRunsIsTheLineAsTypedOrPastedControlCharactersAndAll) {
  const struct {
    const char* what;
    std::string control;
    std::string typed;  // the keys that type it at the prompt
    std::string shown;  // as the line is drawn
    std::string inAnswer;  // as math's answer writes it
  } controls[] = {
      {"C0", "\x1b", "\x16\x1b", R"(\x1b)", R"(\x1b)"},
      {"C1", "\xc2\x9b", "\xc2\x9b", R"(\u009b)", R"(\x9b)"},
  };
  for (const char* term : {kRealTerm, "dumb"}) {
    for (const auto& c : controls) {
      SCOPED_TRACE(std::string(term) + ", " + c.what);
      const std::string data = std::string("data-") + term + "-" + c.what;
      start({{"TERM", term}}, data);
      ASSERT_TRUE(expect("> ")) << shown();
      const auto line = [&](int n) { return "math + 1 " + std::to_string(n) + " " + c.control; };
      const auto drawn = [&](int n) { return "> math + 1 " + std::to_string(n) + " " + c.shown; };
      const struct {
        const char* way;
        std::string keys;  // up to the line at the prompt, drawn, before Return ("" when they run it)
        std::string enter;
        int runs;  // which line
      } ways[] = {
          {"typed", "math + 1 1 " + c.typed, "\r", 1},
          {"a paste without its line end, then Return", "\033[200~" + line(2) + "\033[201~", "\r", 2},
          {"a paste with its line end", "\033[200~" + line(3) + "\r\033[201~", "", 3},
          {"a later line of a paste", "\033[200~meta first\r" + line(4) + "\r\033[201~", "", 4},
          {"Up", "\033[A", "\r", 4},
          {"Ctrl-R", "\x12+ 1 2", "\r", 2},
      };
      for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        type(w.keys);
        if (!w.enter.empty()) {
          ASSERT_TRUE(expectScreen([&](const Screen& s) { return s.cursorRow().ends_with(drawn(w.runs).substr(2)); }))
              << shown();
          type(w.enter);
        }
        ASSERT_TRUE(expect("{'command': '+ 1 " + std::to_string(w.runs) + " " + c.inAnswer + "'")) << shown();
        ASSERT_TRUE(expectPrompt()) << shown();
        const Screen screen(output());
        const auto rows = screen.scrollBackAndRows();
        EXPECT_NE(std::find(rows.begin(), rows.end(), drawn(w.runs)), rows.end()) << screen.text();
      }
      EXPECT_EQ(output().find("\xc2\x9b"), std::string::npos) << "a C1 control sent to the terminal raw\n" << shown();
      type("\x04");
      EXPECT_EQ(exitStatus(), 0) << shown();
      ::close(fd_);
      fd_ = -1;
      EXPECT_EQ(linesOf(dir_.path() / data / "history"),
                (std::vector<std::string>{line(1), line(2), line(3), "meta first", line(4), line(2)}));
    }
  }
}

// "exit" and "quit" at the prompt are no commands and leave nothing: the error says the way out,
// Tab completes neither, and the prompt goes on until Ctrl-D.
TEST_F(ConsoleTerminal, ExitOrQuitAtThePromptSaysTheWayOut) {
  start({{"TERM", kRealTerm}});
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("exit", "Unknown command: exit (Ctrl-D leaves the console)")) << shown();
  ASSERT_TRUE(enter("  QUIT ", "Unknown command: QUIT (Ctrl-D leaves the console)")) << shown();
  // Tab after their first letters completes nothing: the line runs as typed.
  for (const std::string word : {"exi", "qui"}) {
    type(word + "\t");
    ASSERT_TRUE(expectPrompt("> " + word)) << shown();
    type("\r");
    ASSERT_TRUE(expect("Unknown command: " + word + "\r\n")) << shown();
    ASSERT_TRUE(expectPrompt()) << shown();
  }
  ASSERT_TRUE(enter("meta after", "'mode': 'after'")) << shown();
  type("\x04");
  EXPECT_EQ(exitStatus(), 0) << shown();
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
    start({{"TERM", term}}, std::string("data-") + term);
    ASSERT_TRUE(expect("> ")) << shown();
    for (const auto& [line, answer] : {std::pair<std::string, std::string>{"add AAPL MSFT", "'failed': []"},
                                       {"buy AAPL 100 LMT @ 150", "'orderId': 7"},
                                       {"buy MSFT 10 LMT @ 300", "'orderId': 8"}}) {
      ASSERT_TRUE(enter(line, answer)) << shown();
    }
    for (const auto& d : dialogues) {
      SCOPED_TRACE(d.typed + " | " + d.paste);
      const auto before = Screen(output()).scrollBackAndRows();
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
      ASSERT_TRUE(expectPrompt()) << shown();
      // Each echo is a new row of this dialogue.
      const auto rows = Screen(output()).scrollBackAndRows();
      for (const auto& echo : d.echoes)
        EXPECT_GT(std::count(rows.begin(), rows.end(), echo), std::count(before.begin(), before.end(), echo))
            << echo << "\n" << Screen(output()).text();
    }
    EXPECT_EQ(output().find("Unknown command"), std::string::npos) << shown();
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
    clearOutput();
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
    EXPECT_EQ(output().find("Invalid argument"), std::string::npos) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

// A style of several words typed without its double quotes is refused with the line as it would
// have been typed; double-quoted, it is taken and the quote list is drawn in it.
TEST_F(ConsoleTerminal, AStyleOfSeveralWordsUnquotedIsRefusedShowingItDoubleQuoted) {
  start({{"TERM", kRealTerm}});
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL", "'added': ['AAPL']")) << shown();
  ASSERT_TRUE(enter("tintset fg:ansired bold",
                    R"(unexpected words: bold (usage: tintset style; a style with blanks is double-quoted: )"
                    R"(tintset "fg:ansired bold"))"))
      << shown();
  ASSERT_TRUE(enter("tintset \"fg:ansired bold\"", "\033[31;1m:0   AAPL")) << shown();
  type("\x04");
  EXPECT_EQ(exitStatus(), 0) << shown();
}

}  // namespace

// Answers that cannot be written (`quorvex > /dev/full`, `quorvex >&-`) end the run at the first
// failed write, whatever the input: lines typed at a terminal (which then run as piped input),
// -c lines, piped lines. That write is said once, at once, on standard error, no further line
// runs (its "Unknown command" would show there), and the run exits 1.
TEST_P(ConsoleScreen, AnAnswerThatCannotBeWrittenEndsTheRunAtTheFirstFailedWrite) {
  {
    std::ofstream lines(dir_.path() / "lines.txt");
    lines << "math + 1 1\nnosuch\n";
  }
  const std::string pipedLines = (dir_.path() / "lines.txt").string();
  enum class Input { terminal, commandLine, piped };
  const struct {
    bool closed;  // standard output closed at start, else on a full disk
    std::string why;
  } outputs[] = {{false, "No space left on device"}, {true, "it is closed"}};
  const struct {
    Input input;
    const char* name;
  } inputs[] = {{Input::terminal, "typed at a terminal"}, {Input::commandLine, "-c"}, {Input::piped, "piped"}};
  int run = 0;
  for (const auto& out : outputs) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(in.name) + (out.closed ? ", standard output closed" : ", standard output /dev/full"));
      inChild_ = [&out, &in, &pipedLines] {
        if (out.closed) {
          ::close(STDOUT_FILENO);
        } else {
          const int full = ::open("/dev/full", O_WRONLY);
          ::dup2(full, STDOUT_FILENO);
          ::close(full);
        }
        if (in.input == Input::piped) {
          const int lines = ::open(pipedLines.c_str(), O_RDONLY);
          ::dup2(lines, STDIN_FILENO);
          ::close(lines);
        }
      };
      std::vector<std::string> args;
      if (in.input == Input::commandLine) args = {"-c", "math + 1 1", "-c", "nosuch"};
      start({}, "data" + std::to_string(++run), false, args);
      if (in.input == Input::terminal) type("math + 1 1\nnosuch\n");  // both lines at once, no end of input
      const std::string says = "quorvex: cannot write to standard output: " + out.why;
      ASSERT_TRUE(expect(says)) << shown();
      readToEnd();
      EXPECT_EQ(exitStatus(), 1) << shown();
      std::size_t times = 0;
      for (std::size_t at = 0; (at = output().find(says, at)) != std::string::npos; at += says.size()) ++times;
      EXPECT_EQ(times, 1u) << shown();
      EXPECT_EQ(output().find("Unknown command"), std::string::npos) << shown();
      EXPECT_EQ(output().find("Stopped"), std::string::npos) << shown();
      ::close(fd_);
      fd_ = -1;
    }
  }
}

// Every log line at the prompt goes to standard error, whichever thread logs it: the event loop
// (an unknown command's error) or a worker of run_blocking's pool (the earnings reader's warning
// for a quarter it cannot read, logged while it reads Yahoo Finance's answer on a loopback
// server). None reaches standard output, the terminal that shows the prompt. Colour codes only
// where standard error is a terminal (one that draws colour) and NO_COLOR is unset; none in a file.
TEST_F(ConsoleTerminal, EveryLogLineGoesToStandardErrorColouredOnlyAtATerminal) {
  using Reply = testsupport::HttpServer::Reply;
  testsupport::HttpServer yahoo;
  Reply cookie = Reply::text("");
  cookie.headers.emplace_back("Set-Cookie", "A3=d=session; Path=/");
  yahoo.on("/", cookie);
  yahoo.on("/v1/test/getcrumb", Reply::text("crumb-1"));
  yahoo.on("/v10/finance/quoteSummary/AAPL", [](const testsupport::HttpServer::Request& r) {
    if (r.param("modules") == "earningsHistory")
      return Reply::json(R"({"quoteSummary":{"result":[{"earningsHistory":{"history":[
          {"epsActual":{"raw":1.53},"epsEstimate":{"raw":1.49},"quarter":{"raw":1711843200}},
          {"epsActual":{"raw":"n/a"},"epsEstimate":{"raw":1.0},"quarter":{"raw":1727654400}}]}}],"error":null}})");
    return Reply::json(R"({"quoteSummary":{"result":[{"calendarEvents":{"earnings":{
      "earningsDate":[1746010740],"earningsAverage":1.6}}}],"error":null}})");
  });
  const std::regex colour("\033\\[[0-9;]*m");
  const struct {
    const char* who;
    std::string line;  // what the screen shows
    std::string said;  // the log line it gives
    std::string coloured;
  } loggers[] = {
      {"the event loop", "nosuch", "Unknown command: nosuch", "\033[31merror"},
      {"a pool worker", "earnings AAPL", "[earnings] Skipped earnings-history row 2024-09-30", "\033[33mwarning"},
  };
  int run = 0;
  for (const bool errToTerminal : {true, false}) {
    for (const std::optional<std::string>& noColor : {std::optional<std::string>(), std::optional<std::string>("1")}) {
      SCOPED_TRACE(std::string(errToTerminal ? "standard error another terminal" : "standard error a file") +
                   (noColor ? ", NO_COLOR=1" : ""));
      const fs::path errFile = dir_.path() / ("err" + std::to_string(++run) + ".txt");
      int errMaster = -1, errSlave = -1;
      if (errToTerminal) {
        ASSERT_EQ(::openpty(&errMaster, &errSlave, nullptr, nullptr, nullptr), 0);
      }
      inChild_ = [&] {
        const int err = errToTerminal ? errSlave : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        if (errToTerminal) ::close(errMaster);
        ::close(err);
      };
      start({{"TERM", kRealTerm}, {"NO_COLOR", noColor}, {"QUORVEX_YAHOO_URL", yahoo.base()},
             {"QUORVEX_YAHOO_COOKIE_URL", yahoo.base()}, {"HTTPS_PROXY", std::nullopt}},
            "data" + std::to_string(run));
      if (errToTerminal) ::close(errSlave);
      std::string err;
      const auto readErr = [&] {
        if (!errToTerminal) return;
        char buf[4096];
        for (pollfd p{errMaster, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
          const ssize_t n = ::read(errMaster, buf, sizeof buf);
          if (n <= 0) break;
          err.append(buf, static_cast<std::size_t>(n));
        }
      };
      ASSERT_TRUE(expect("> ")) << shown();
      for (const auto& l : loggers) {
        ASSERT_TRUE(enter(l.line, "")) << l.who << "\n" << shown();
        readErr();
      }
      type("\x04");
      EXPECT_EQ(exitStatus(), 0) << shown();
      readErr();
      if (errToTerminal) {
        ::close(errMaster);
      } else {
        std::ifstream in(errFile);
        err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      for (const auto& l : loggers) {
        SCOPED_TRACE(l.who);
        EXPECT_NE(err.find(l.said), std::string::npos) << err;
        EXPECT_EQ(err.find(l.said), err.rfind(l.said)) << err;
        EXPECT_EQ(output().find(l.said), std::string::npos) << shown();
        EXPECT_EQ(err.find(l.coloured) != std::string::npos, errToTerminal && !noColor) << err;
      }
      if (!errToTerminal || noColor) {
        EXPECT_FALSE(std::regex_search(err, colour)) << err;
      }
      ::close(fd_);
      fd_ = -1;
    }
  }
}
