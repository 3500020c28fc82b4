// How the console program leaves, for every way it is asked to: the end of its -c lines, of piped
// input or of the terminal's input (Ctrl-D), Ctrl-C without a prompt, SIGTERM, SIGHUP, a terminal
// closed under it, and Ctrl-\. Every way but Ctrl-\ leaves in order: the running line is stopped,
// the runs still going (a scale-in, whose working order is cancelled, and a depth a rule's firing
// runs) are stopped and counted with the active rules that end with the console, the terminal's
// mode is put back, and the exit status says how it ended (128 + the signal when one ended it).
// Ctrl-\ ends at once, as it asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/common.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::occurrences;
using testsupport::slurp;

// A bound far above what a passing step needs; it only keeps a broken console from hanging.
constexpr auto kBound = std::chrono::seconds(20);

// Where the console reads its lines from.
enum class Input { lines, piped, terminal };

// How it is asked to end.
enum class End {
  endOfInput,      // the last -c line ran, piped input ended, Ctrl-D at the terminal's prompt
  ctrlC,           // SIGINT without a prompt
  sigterm,         // kill PID, a process supervisor
  sighup,          // kill -HUP PID
  closedTerminal,  // the terminal window closed: its master side goes
  ctrlBackslash,   // SIGQUIT
};

// A console process the test talks to while it runs. -c lines and piped input: standard output
// and error go to one pipe the test reads. At a terminal (a pseudo-terminal of 40 x 120, TERM=dumb):
// standard error goes to a file unless `errorsOnTerminal`, so that what the console says as it
// leaves can be read after the terminal is gone. Every wait is bounded; a process still running
// at the end is killed.
class RunningConsole {
 public:
  RunningConsole(Input input, const fs::path& dir, const std::vector<std::string>& args, bool errorsOnTerminal = false,
                 bool nonBlocking = false)
      : input_(input), errFile_(dir / "stderr") {
    std::vector<std::string> argv = {"quorvex", "--data-dir", (dir / "data").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
    // No core file from Ctrl-\ in the scratch directory.
    const auto noCore = [] {
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
    };
    if (input == Input::terminal) {
      winsize ws{};
      ws.ws_row = 40;
      ws.ws_col = 120;
      pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        noCore();
        ::setenv("TERM", "dumb", 1);
        ::unsetenv("NO_COLOR");
        if (!errorsOnTerminal) {
          const int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
          ::close(err);
        }
        if (nonBlocking) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
        testsupport::execProgram(program, std::move(argv));
        ::_exit(127);
      }
      return;
    }
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (input == Input::piped) {
        ::dup2(in[0], STDIN_FILENO);
      } else {
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, STDIN_FILENO);
        ::close(none);
      }
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      noCore();
      testsupport::execProgram(program, std::move(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    fd_ = out[0];
  }
  ~RunningConsole() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (fd_ >= 0) ::close(fd_);
  }
  RunningConsole(const RunningConsole&) = delete;
  RunningConsole& operator=(const RunningConsole&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int terminal() const { return input_ == Input::terminal ? fd_ : -1; }

  // Keys typed at the terminal, or text written to the piped input.
  void send(const std::string& text) {
    const int to = input_ == Input::terminal ? fd_ : in_;
    ASSERT_EQ(::write(to, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void signal(int sig) { ASSERT_EQ(::kill(pid_, sig), 0); }
  // Ends the piped input, or closes the terminal under the console (its master side).
  void closeInput() {
    int& fd = input_ == Input::terminal ? fd_ : in_;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads until `text` has come (on the screen or among the lines on standard error) after what
  // earlier waits took; false at the bound.
  bool waitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      if (take(out_, outFrom_, text)) return true;
      if (input_ == Input::terminal) {
        errors_ = slurp(errFile_);
        if (take(errors_, errFrom_, text)) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      readSome(100);
    }
  }

  // The exit status once the process has ended, what it wrote read to the end: 128 + the signal
  // that ended it; -2 when it is still running at the bound.
  int finish() { return ended(true); }
  // The same, reading nothing of what it writes meanwhile.
  int endedUnread() { return ended(false); }

  // Everything it wrote: at a terminal, the screen's bytes, then standard error's file.
  std::string output() const { return out_ + (input_ == Input::terminal ? "\n--- standard error\n" + errors_ : ""); }

 private:
  int ended(bool reading) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      if (reading) {
        readSome(50);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (readSome(0)) {
        }
        if (input_ == Input::terminal) errors_ = slurp(errFile_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -2;
  }

  static bool take(const std::string& text, std::size_t& from, const std::string& what) {
    const auto at = text.find(what, from);
    if (at == std::string::npos) return false;
    from = at + what.size();
    return true;
  }

  // Reads what is there within `waitMs`; false when nothing came.
  bool readSome(int waitMs) {
    if (fd_ < 0) {
      if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      return false;
    }
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  Input input_;
  fs::path errFile_;
  pid_t pid_ = -1;
  int fd_ = -1;  // the terminal's master side, or the pipe of standard output and error
  int in_ = -1;  // the piped input
  std::string out_, errors_;
  std::size_t outFrom_ = 0, errFrom_ = 0;
};

class ConsoleLeaving : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(QUORVEX_BIN_DIR) / "quorvex")) GTEST_SKIP() << "the quorvex program is not built";
  }
  testsupport::ScratchDir dir_;
};

// The lines a session runs before it is asked to end: a quote, a scale-in whose buy limit stays
// under the market (its order works until something ends it), a rule that never fires and a
// depth of a minute. Where the console is asked to end while a line runs, the depth is that line;
// where it ends at the end of its input, a rule's firing runs it, and it is left going.
std::vector<std::string> sessionLines(bool depthRuns) {
  std::vector<std::string> lines = {"add AAPL", "scale AAPL 100 LMT @ 150",
                                    "whenrule AAPL last > 999: buy AAPL 100 MKT"};
  if (depthRuns) {
    lines.push_back("depth AAPL 60");
  } else {
    lines.push_back("whenrule AAPL last > 0: depth AAPL 60");
  }
  return lines;
}

// What each line shows once it has done what the session needs of it.
std::string doneMark(const std::string& line) {
  if (line.starts_with("add")) return "'added'";
  if (line.starts_with("scale")) return "Scale-in: BUY 100 at 150.00";
  if (line.starts_with("whenrule AAPL last > 999")) return "Parsed: #1";
  return "AAPL :: 1 of 60 ::";  // the depth's first snapshot
}

TEST_F(ConsoleLeaving, EveryWayToEndLeavesTheSameWayButCtrlBackslash) {
  const struct Way {
    const char* name;
    Input input;
    End end;
    int status;   // the exit status
    bool leaves;  // the orderly leave runs
  } ways[] = {
      {"-c lines, the last one done", Input::lines, End::endOfInput, 0, true},
      {"-c lines, Ctrl-C", Input::lines, End::ctrlC, 130, true},
      {"-c lines, SIGTERM", Input::lines, End::sigterm, 128 + SIGTERM, true},
      {"-c lines, SIGHUP", Input::lines, End::sighup, 128 + SIGHUP, true},
      {"-c lines, Ctrl-\\", Input::lines, End::ctrlBackslash, 128 + SIGQUIT, false},
      {"piped input, its end", Input::piped, End::endOfInput, 0, true},
      {"piped input, Ctrl-C", Input::piped, End::ctrlC, 130, true},
      {"piped input, SIGTERM", Input::piped, End::sigterm, 128 + SIGTERM, true},
      {"piped input, SIGHUP", Input::piped, End::sighup, 128 + SIGHUP, true},
      {"piped input, Ctrl-\\", Input::piped, End::ctrlBackslash, 128 + SIGQUIT, false},
      {"terminal, Ctrl-D", Input::terminal, End::endOfInput, 0, true},
      {"terminal, SIGTERM", Input::terminal, End::sigterm, 128 + SIGTERM, true},
      {"terminal, SIGHUP", Input::terminal, End::sighup, 128 + SIGHUP, true},
      {"terminal, closed", Input::terminal, End::closedTerminal, 128 + SIGHUP, true},
      {"terminal, Ctrl-\\", Input::terminal, End::ctrlBackslash, 128 + SIGQUIT, false},
  };
  int n = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const fs::path dir = dir_.path() / std::to_string(++n);
    fs::create_directories(dir);
    // At the end of its input no line runs: the depth is a rule's firing then.
    const bool depthRuns = way.end != End::endOfInput;
    std::vector<std::string> lines = sessionLines(depthRuns);
    std::vector<std::string> args;
    if (way.input == Input::lines) {
      for (const auto& line : lines) args.insert(args.end(), {"-c", line});
      // The firing starts on the loop after the rule's line: a short depth gives it the turn.
      if (!depthRuns) args.insert(args.end(), {"-c", "depth AAPL 2"});
    }
    RunningConsole console(way.input, dir, args);
    ASSERT_TRUE(console.started());
    if (way.input == Input::lines) {
      ASSERT_TRUE(console.waitFor("Scale-in: BUY 100 at 150.00")) << console.output();
      ASSERT_TRUE(console.waitFor("AAPL :: 1 of 60 ::")) << console.output();
    } else {
      if (way.input == Input::terminal) {
        ASSERT_TRUE(console.waitFor("> ")) << console.output();
      }
      for (const auto& line : lines) {
        console.send(line + (way.input == Input::terminal ? "\r" : "\n"));
        ASSERT_TRUE(console.waitFor(doneMark(line))) << line << "\n" << console.output();
      }
      // Ctrl-D goes to the prompt, which comes back once the rule's line is done.
      if (way.input == Input::terminal && !depthRuns) {
        ASSERT_TRUE(console.waitFor("> ")) << console.output();
      }
    }

    switch (way.end) {
      case End::endOfInput:
        if (way.input == Input::piped) console.closeInput();
        if (way.input == Input::terminal) console.send("\x04");
        break;
      case End::ctrlC: console.signal(SIGINT); break;
      case End::sigterm: console.signal(SIGTERM); break;
      case End::sighup: console.signal(SIGHUP); break;
      case End::closedTerminal: console.closeInput(); break;
      case End::ctrlBackslash:
        if (way.input == Input::terminal) {
          console.send("\x1c");
        } else {
          console.signal(SIGQUIT);
        }
        break;
    }
    const int status = console.finish();
    const std::string out = console.output();
    EXPECT_EQ(status, way.status) << out;

    const std::string leaveLine = fmt::format("Leaving: stopped {} still going; 1 active rule ends with the console",
                                              depthRuns ? "1 run" : "2 runs");
    if (way.leaves) {
      EXPECT_EQ(occurrences(out, leaveLine), 1u) << out;
      EXPECT_EQ(occurrences(out, "[AAPL] Scale-in stopped: order "), 1u) << out;
      EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[AAPL\] Scale-in stopped: order \d+ cancelled)"))) << out;
      // The depth was stopped, whether it was the line running or a firing left going.
      EXPECT_NE(out.find(depthRuns ? "Stopped: depth AAPL 60" : "Stopped during sleep!"), std::string::npos) << out;
      EXPECT_EQ(out.find("AAPL :: 60 of 60"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("Leaving:"), std::string::npos) << out;
      EXPECT_EQ(out.find("Scale-in stopped"), std::string::npos) << out;
    }
    // The terminal, where it is still there, is back in the mode the console found it in.
    if (const int tty = console.terminal(); tty >= 0) {
      termios after{};
      ASSERT_EQ(::tcgetattr(tty, &after), 0);
      EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << out;
    }
  }
}

// The leave line counts the active rules that end with the console beside the runs it stops, and
// keeps its words when there are no rules; a rule that fired once (and so is no longer active),
// or rules that whenclear stopped, end with nothing said.
TEST_F(ConsoleLeaving, TheLeaveLineCountsTheActiveRulesThatEndWithIt) {
  const struct {
    std::vector<std::string> lines;
    std::optional<std::string> said;  // the leave line, to the end of its row; none when nothing is said
  } cases[] = {
      {{"add AAPL", "scale AAPL 100 LMT @ 150"}, "Leaving: stopped 1 run still going\n"},
      {{"add AAPL", "whenrule AAPL last > 999: buy AAPL 100 MKT"},
       "Leaving: 1 active rule ends with the console\n"},
      {{"add AAPL", "whenrule AAPL last > 999: buy AAPL 100 MKT", "whenrule AAPL bid < 1 and ask < 1: alert AAPL 決算発表の前に確認する 📈"},
       "Leaving: 2 active rules end with the console\n"},
      {{"add AAPL", "scale AAPL 100 LMT @ 150", "whenrule AAPL last > 999: buy AAPL 100 MKT",
        "whenrule AAPL last > 998: buy AAPL 100 MKT"},
       "Leaving: stopped 1 run still going; 2 active rules end with the console\n"},
      {{"add AAPL", "whenrule AAPL last > 0: math + 1 1", "depth AAPL 2"}, std::nullopt},
      {{"add AAPL", "whenrule AAPL last > 999: buy AAPL 100 MKT", "whenclear"}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const fs::path dir = dir_.path() / std::to_string(++n);
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(piped ? "piped" : "-c");
      const fs::path program = fs::path(QUORVEX_BIN_DIR) / "quorvex";
      const fs::path data = dir / (piped ? "piped" : "lines");
      testsupport::ProgramRun r;
      if (piped) {
        // A shell feeds the lines from a file.
        fs::create_directories(dir);
        const fs::path in = dir / "input";
        std::ofstream file(in);
        for (const auto& line : c.lines) file << line << "\n";
        file.close();
        const std::string command =
            "exec '" + program.string() + "' --data-dir '" + data.string() + "' < '" + in.string() + "'";
        r = testsupport::runProgram("/bin/sh", {"-c", command}, dir / "piped-run");
      } else {
        std::vector<std::string> args = {"--data-dir", data.string()};
        for (const auto& line : c.lines) args.insert(args.end(), {"-c", line});
        r = testsupport::runProgram(program, args, dir / "lines-run");
      }
      EXPECT_EQ(r.status, 0) << r.err;
      if (c.said) {
        EXPECT_EQ(occurrences(r.err, *c.said), 1u) << r.err;
      } else {
        EXPECT_EQ(r.err.find("Leaving:"), std::string::npos) << r.err;
      }
    }
  }
}

// `reconnect bye` drops the connection for good and the console leaves after that line, with -c
// lines and with piped input: the depth a firing left going is stopped and the active rule counted,
// while the scale-in's order, which can no longer reach the broker, is never said to be cancelled.
TEST_F(ConsoleLeaving, ReconnectByeLeavesWithTheConnectionDown) {
  for (const Input input : {Input::lines, Input::piped}) {
    SCOPED_TRACE(input == Input::lines ? "-c lines" : "piped input");
    const fs::path dir = dir_.path() / (input == Input::lines ? "lines" : "piped");
    fs::create_directories(dir);
    std::vector<std::string> lines = sessionLines(/*depthRuns=*/false);
    std::vector<std::string> args;
    if (input == Input::lines) {
      for (const auto& line : lines) args.insert(args.end(), {"-c", line});
      args.insert(args.end(), {"-c", "depth AAPL 2", "-c", "reconnect bye", "-c", "math + 2 2"});
    }
    RunningConsole console(input, dir, args);
    ASSERT_TRUE(console.started());
    if (input == Input::piped) {
      for (const auto& line : lines) {
        console.send(line + "\n");
        ASSERT_TRUE(console.waitFor(doneMark(line))) << line << "\n" << console.output();
      }
      console.send("reconnect bye\nmath + 2 2\n");
    }
    EXPECT_EQ(console.finish(), 0) << console.output();
    const std::string out = console.output();
    EXPECT_NE(out.find("AAPL :: 1 of 60 ::"), std::string::npos) << out;
    EXPECT_NE(out.find("Leaving the console: it is shutting down"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Leaving: stopped [12] runs? still going; 1 active rule ends with the console\n)")))
        << out;
    EXPECT_NE(out.find("Stopped during sleep!"), std::string::npos) << out;
    EXPECT_FALSE(std::regex_search(out, std::regex(R"(Scale-in stopped: order \d+ cancelled)"))) << out;
    EXPECT_EQ(out.find("[+ 2 2]"), std::string::npos) << out;
  }
}

// Waits (bounded) until the terminal `tty` is full: what is unread there has stopped growing.
bool untilFull(int tty) {
  int unread = -1;
  for (int steady = 0, i = 0; steady < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = 0;
    if (::ioctl(tty, FIONREAD, &now) != 0) return false;
    steady = now > 0 && now == unread ? steady + 1 : 0;
    unread = now;
  }
  return unread > 0;
}

// SIGTERM while the console waits on a terminal that takes nothing more (left non-blocking by
// another program, and never read): the leave does not wait on it without bound, and the console
// ends by the signal.
TEST_F(ConsoleLeaving, SigtermEndsAConsoleBlockedOnATerminalThatReadsNothing) {
  RunningConsole console(Input::terminal, dir_.path(), {}, /*errorsOnTerminal=*/true, /*nonBlocking=*/true);
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(console.waitFor("> ")) << console.output();
  console.send("add AAPL\r");
  ASSERT_TRUE(console.waitFor("'added'")) << console.output();
  ASSERT_TRUE(console.waitFor("> ")) << console.output();
  // Far more output than the terminal holds unread; from here on nothing is read until it ends.
  console.send("expand meta {all,all,all,all,all,all,all,all}\r");
  const int tty = console.terminal();
  ASSERT_TRUE(untilFull(tty));
  console.signal(SIGTERM);
  // Nothing is read until the console has ended.
  EXPECT_EQ(console.endedUnread(), 128 + SIGTERM) << "the console still waits on the terminal";
}

// Whether process `pid` catches `signal` (its handler is installed), from /proc.
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
  return false;
}

// A second SIGTERM while the console leaves ends it at once: here the leave is held by a write
// to a terminal that stays blocking and takes nothing more, which only the leave's own bound
// (far past this test's) would end otherwise.
TEST_F(ConsoleLeaving, ASecondSigtermDuringTheLeaveEndsAtOnce) {
  RunningConsole console(Input::terminal, dir_.path(), {}, /*errorsOnTerminal=*/true);
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(console.waitFor("> ")) << console.output();
  console.send("expand meta {all,all,all,all,all,all,all,all}\r");
  const int tty = console.terminal();
  ASSERT_TRUE(untilFull(tty));
  ASSERT_TRUE(catches(console.pid(), SIGTERM));
  console.signal(SIGTERM);
  // The first one is taken once its handler has given SIGTERM back its default action.
  for (int i = 0; i < 200 && catches(console.pid(), SIGTERM); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(catches(console.pid(), SIGTERM));
  console.signal(SIGTERM);
  EXPECT_EQ(console.endedUnread(), 128 + SIGTERM);
}

}  // namespace
