// How the console program leaves, for every way it is asked to: the end of its -c lines, of piped
// input or of the terminal's input (Ctrl-D), Ctrl-C without a prompt, SIGTERM, SIGHUP, a terminal
// closed under it, and Ctrl-\. Every way but Ctrl-\ leaves in order: the running line is stopped,
// the runs still going (a scale-in, whose working order is cancelled, and a depth a rule's firing
// runs) are stopped and counted with the active rules that end with the console, the terminal's
// mode is put back, and the exit status says how it ended: a signal that asked (Ctrl-C without a
// prompt too) ends the program by that signal once it has left, which a shell shows as 128 + the
// signal. Ctrl-\ ends at once, as it asks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hobkit/signals.hpp"
#include "support/common.hpp"
#include "support/program_run.hpp"
#include "support/running_console.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::occurrences;
using testsupport::slurp;

// Where the console reads its lines from: -c lines, piped input, a terminal, or a shell at a
// terminal where it is typed.
using Input = testsupport::ConsoleInput;

// How it is asked to end.
enum class End {
  endOfInput,      // the last -c line ran, piped input ended, Ctrl-D at the terminal's prompt
  ctrlC,           // SIGINT without a prompt
  sigterm,         // kill PID, a process supervisor
  sighup,          // kill -HUP PID
  closedTerminal,  // the terminal window closed: its master side goes
  ctrlBackslash,   // SIGQUIT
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

// A shell between the terminal and the console (bash -i, the console typed at it) changes which
// signals come: a window that closes sends the console two SIGHUPs within a moment (the kernel's as
// the shell goes, and the shell's to its jobs), the second while the first one's leave is under
// way. Those rows run a few rounds, as the two may come in either order and close together.
TEST_F(ConsoleLeaving, EveryWayToEndLeavesTheSameWayButCtrlBackslash) {
  // Ended under a shell whose terminal was closed: the console is no child of the test's and
  // its status is not seen; the leave it made is.
  constexpr int kStatusUnseen = -1;
  const struct Way {
    const char* name;
    Input input;
    End end;
    int status;      // the exit status
    bool leaves;     // the orderly leave runs
    int rounds = 1;  // how many times it is run
  } ways[] = {
      {"-c lines, the last one done", Input::none, End::endOfInput, 0, true},
      {"-c lines, Ctrl-C", Input::none, End::ctrlC, 130, true},
      {"-c lines, SIGTERM", Input::none, End::sigterm, 128 + SIGTERM, true},
      {"-c lines, SIGHUP", Input::none, End::sighup, 128 + SIGHUP, true},
      {"-c lines, Ctrl-\\", Input::none, End::ctrlBackslash, 128 + SIGQUIT, false},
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
      {"shell at a terminal, SIGHUP", Input::shell, End::sighup, 128 + SIGHUP, true, 2},
      {"shell at a terminal, closed", Input::shell, End::closedTerminal, kStatusUnseen, true, 5},
  };
  int n = 0;
  for (const Way& way : ways) {
    for (int round = 1; round <= way.rounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", way.name, round));
      const fs::path dir = dir_.path() / std::to_string(++n);
      fs::create_directories(dir);
      const bool atTerminal = way.input == Input::terminal || way.input == Input::shell;
      // At the end of its input no line runs: the depth is a rule's firing then.
      const bool depthRuns = way.end != End::endOfInput;
      std::vector<std::string> lines = sessionLines(depthRuns);
      std::vector<std::string> args;
      if (way.input == Input::none) {
        for (const auto& line : lines) args.insert(args.end(), {"-c", line});
        // The firing starts on the loop after the rule's line: a short depth gives it the turn.
        if (!depthRuns) args.insert(args.end(), {"-c", "depth AAPL 2"});
      }
      testsupport::RunningConsole console(testsupport::consoleStart(way.input, args), dir);
      ASSERT_TRUE(console.started());
      ASSERT_TRUE(console.consoleStarted()) << console.output();
      if (way.input == Input::none) {
        ASSERT_TRUE(console.waitFor("Scale-in: BUY 100 at 150.00")) << console.output();
        ASSERT_TRUE(console.waitFor("AAPL :: 1 of 60 ::")) << console.output();
      } else {
        if (atTerminal) {
          ASSERT_TRUE(console.waitFor("> ")) << console.output();
        }
        for (const auto& line : lines) {
          console.send(line + (atTerminal ? "\r" : "\n"));
          ASSERT_TRUE(console.waitFor(doneMark(line))) << line << "\n" << console.output();
        }
        // Ctrl-D goes to the prompt, which comes back once the rule's line is done.
        if (atTerminal && !depthRuns) {
          ASSERT_TRUE(console.waitFor("> ")) << console.output();
        }
      }

      switch (way.end) {
        case End::endOfInput:
          if (way.input == Input::piped) console.closeInput();
          if (atTerminal) console.send("\x04");
          break;
        case End::ctrlC: console.signal(SIGINT); break;
        case End::sigterm: console.signal(SIGTERM); break;
        case End::sighup: console.signal(SIGHUP); break;
        case End::closedTerminal: console.closeInput(); break;
        case End::ctrlBackslash:
          if (atTerminal) {
            console.send("\x1c");
          } else {
            console.signal(SIGQUIT);
          }
          break;
      }
      const int status = console.finish();
      const std::string out = console.output();
      EXPECT_EQ(status, way.status) << out;
      // A way a signal asked ends by that signal, not by an exit with 128 + it: Ctrl-C's too,
      // so that a shell running the console stops as for any program Ctrl-C ended. (At a shell
      // the shell says the status.)
      if (way.input != Input::shell && way.status > 128) {
        EXPECT_TRUE(console.endedBy(way.status - 128)) << way.status << "\n" << out;
      }
      // No way of ending is a failed write: a terminal that went away is the end of the terminal.
      EXPECT_EQ(out.find("cannot write"), std::string::npos) << out;

      const std::string leaveLine = fmt::format(
          "Leaving: stopped {} still going; 1 active rule ends with the console", depthRuns ? "1 run" : "2 runs");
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
      // The terminal, where it is still there and the console had it last (a shell's prompt takes
      // it in a mode of its own), is back in the mode the console found it in.
      if (const int tty = console.terminal(); tty >= 0 && way.input == Input::terminal) {
        termios after{};
        ASSERT_EQ(::tcgetattr(tty, &after), 0);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << out;
      }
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
      {{"add AAPL", "whenrule AAPL last > 999: buy AAPL 100 MKT", "whenrule AAPL bid < 1 and ask < 1: gadd 決算発表の前に確認する AAPL 📈"},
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
  for (const Input input : {Input::none, Input::piped}) {
    SCOPED_TRACE(input == Input::none ? "-c lines" : "piped input");
    const fs::path dir = dir_.path() / (input == Input::none ? "lines" : "piped");
    fs::create_directories(dir);
    std::vector<std::string> lines = sessionLines(/*depthRuns=*/false);
    std::vector<std::string> args;
    if (input == Input::none) {
      for (const auto& line : lines) args.insert(args.end(), {"-c", line});
      args.insert(args.end(), {"-c", "depth AAPL 2", "-c", "reconnect bye", "-c", "math + 2 2"});
    }
    testsupport::RunningConsole console(testsupport::consoleStart(input, args), dir);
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

// Where the console's output is held as it is asked to leave.
enum class Held {
  ctrlS,               // Ctrl-S at the terminal (output stopped) while the prompt waits
  terminalUnread,      // a terminal whose master side is never read, filled by a line that prints a lot
  nonBlockingUnread,   // the same, left non-blocking by another program
  pipeUnread,          // -c lines whose standard output is a pipe (a FIFO) nobody reads
};

// Whether the console's main thread sits in a write (bounded wait; the signal comes either way).
bool untilWriting(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    syscall >> number;
    if (number == "1") return true;  // write
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SIGTERM (or SIGHUP) while the console's output is held, as a terminal stopped with Ctrl-S or a
// reader that reads nothing holds it: a write waits the leave's write bound at most and is then
// dropped, so the leave runs all the same. The scale-in's order is cancelled, the leave line is
// on standard error (a file), the terminal is back in its mode, and the console ends by the
// signal. A SIGHUP during the leave changes nothing: it is the same request again, or ignored
// under `nohup`, where it stays ignored.
TEST_F(ConsoleLeaving, TheLeaveRunsWhileOutputIsHeld) {
  const struct {
    const char* name;
    Held held;
    int sig;                  // the signal that asks to leave
    bool hangUpDuringLeave;   // a SIGHUP follows once the leave is under way
    bool ignoreHangUp;        // started as `nohup` starts it
  } cases[] = {
      {"Ctrl-S at the prompt, SIGTERM", Held::ctrlS, SIGTERM, false, false},
      {"Ctrl-S at the prompt, SIGHUP", Held::ctrlS, SIGHUP, false, false},
      {"a terminal never read, SIGTERM", Held::terminalUnread, SIGTERM, false, false},
      {"a non-blocking terminal never read, SIGTERM", Held::nonBlockingUnread, SIGTERM, false, false},
      {"-c lines into a pipe nobody reads, SIGTERM", Held::pipeUnread, SIGTERM, false, false},
      {"-c lines into a pipe nobody reads, SIGTERM, then SIGHUP", Held::pipeUnread, SIGTERM, true, false},
      {"as nohup starts it, SIGTERM, then SIGHUP", Held::pipeUnread, SIGTERM, true, true},
      {"Ctrl-S at the prompt, SIGHUP, then SIGHUP", Held::ctrlS, SIGHUP, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_.path() / std::to_string(++n);
    fs::create_directories(dir);
    const std::vector<std::string> lines = {"add AAPL", "scale AAPL 100 LMT @ 150"};
    // Far more output than a terminal or a pipe holds unread.
    const std::string printsALot = "expand meta {all,all,all,all,all,all,all,all}";
    testsupport::ConsoleStart how = testsupport::consoleStart(Input::terminal);
    how.nonBlocking = c.held == Held::nonBlockingUnread;
    how.ignoreHangUp = c.ignoreHangUp;
    if (c.held == Held::pipeUnread) {
      how.input = Input::none;
      for (const auto& line : lines) how.args.insert(how.args.end(), {"-c", line});
      how.args.insert(how.args.end(), {"-c", printsALot});
    }
    testsupport::RunningConsole console(how, dir);
    ASSERT_TRUE(console.started());
    if (c.held == Held::pipeUnread) {
      ASSERT_TRUE(console.waitFor("Scale-in: BUY 100 at 150.00")) << console.output();
    } else {
      ASSERT_TRUE(console.waitFor("> ")) << console.output();
      for (const auto& line : lines) {
        console.send(line + "\r");
        ASSERT_TRUE(console.waitFor(doneMark(line))) << line << "\n" << console.output();
        ASSERT_TRUE(console.waitFor("> ")) << console.output();
      }
      if (c.held == Held::ctrlS) {
        // The keys still come in; what the console writes waits for Ctrl-Q.
        console.send("\x13" + printsALot + "\r");
      } else {
        console.send(printsALot + "\r");
      }
    }
    // From here on nothing is read until the console has ended.
    if (c.held == Held::ctrlS) {
      untilWriting(console.pid());
    } else {
      ASSERT_TRUE(untilFull(c.held == Held::pipeUnread ? console.outputPipe() : console.terminal()));
    }
    console.signal(c.sig);
    if (c.hangUpDuringLeave) {
      // Once the first signal's handler has run (SIGTERM is back to its default action then).
      for (int i = 0; i < 200 && testsupport::catchesSignal(console.pid(), SIGTERM); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_FALSE(testsupport::catchesSignal(console.pid(), SIGTERM));
      console.signal(SIGHUP);
    }
    EXPECT_EQ(console.endedUnread(), 128 + c.sig) << console.errors();
    const std::string errors = console.errors();
    EXPECT_TRUE(std::regex_search(errors, std::regex(R"(\[AAPL\] Scale-in stopped: order \d+ cancelled)"))) << errors;
    // The scale-in is a run still going that the leave stops, said in the leave's line; unless
    // its next step came to the broker's door between the asking and the leave, which held the
    // step back and so may have ended the run itself (its order cancelled all the same).
    const bool heldAtTheDoor = std::regex_search(
        errors, std::regex(R"(\[AAPL\] Stopped: order \d+ not changed, the console is leaving)"));
    if (heldAtTheDoor) {
      EXPECT_LE(occurrences(errors, "Leaving: stopped 1 run still going\n"), 1u) << errors;
    } else {
      EXPECT_EQ(occurrences(errors, "Leaving: stopped 1 run still going\n"), 1u) << errors;
    }
    if (const int tty = console.terminal(); tty >= 0) {
      termios after{};
      ASSERT_EQ(::tcgetattr(tty, &after), 0);
      EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << errors;
    }
  }
}

// A second SIGTERM or Ctrl-C while the console leaves ends it at once, whichever signal asked for
// the leave: here the leave is held by a write to a terminal that takes nothing more, for the
// leave's write bound, and the second signal comes well within it, before any leave line.
TEST_F(ConsoleLeaving, ASecondSigtermOrCtrlCDuringTheLeaveEndsAtOnce) {
  const struct {
    int first, second;
  } cases[] = {{SIGTERM, SIGTERM}, {SIGTERM, SIGINT}, {SIGHUP, SIGTERM}, {SIGHUP, SIGINT}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}", ::strsignal(c.first), ::strsignal(c.second)));
    const fs::path dir = dir_.path() / std::to_string(++n);
    fs::create_directories(dir);
    testsupport::RunningConsole console(testsupport::consoleStart(Input::terminal), dir);
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.waitFor("> ")) << console.output();
    console.send("add AAPL\r");
    ASSERT_TRUE(console.waitFor("'added'")) << console.output();
    console.send("expand meta {all,all,all,all,all,all,all,all}\r");
    ASSERT_TRUE(untilFull(console.terminal()));
    ASSERT_TRUE(testsupport::catchesSignal(console.pid(), SIGTERM));
    console.signal(c.first);
    // The first one is taken once its handler has given SIGTERM back its default action.
    for (int i = 0; i < 200 && testsupport::catchesSignal(console.pid(), SIGTERM); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(testsupport::catchesSignal(console.pid(), SIGTERM));
    console.signal(c.second);
    EXPECT_EQ(console.endedUnread(), 128 + c.second);
    EXPECT_EQ(console.errors().find("Leaving:"), std::string::npos) << console.errors();
  }
}

}  // namespace

namespace {

// Where the next line would come from after the line whose write is held.
enum class Next {
  cLine,       // the next -c line
  pipedLine,   // the next line of piped input
  expandLine,  // the next line an `expand` starts
  ruleAction,  // a rule's next action
};

// Which of the console's writers is held, and how.
enum class Writer {
  answersUnread,      // standard output a pipe nobody reads, ever; standard error a file
  logReadAfterAsked,  // standard output and error one pipe, read only once the leave is asked,
                      // and then slowly at first: for longer than the leave's write bound
};

// Who asks to leave.
enum class Asker {
  sigterm,    // kill -TERM PID
  sighup,     // kill -HUP PID
  ctrlC,      // SIGINT, without a prompt
  bashGroup,  // SIGTERM to the process group of `bash -c 'quorvex ...; exit $?'`
  dashGroup,  // SIGHUP to the process group of `dash -c 'quorvex ...; exit $?'`
};

// Far more than a pipe holds: answers of a line (on standard output), or log lines of a line (on
// standard error) before it starts any line of its own.
const std::string kPrintsALot = "expand meta {all,all,all,all,all,all,all,all}";
// More than a pipe of a page holds: a line that prints its answer and has ended once it is out
// (as a `depth`'s last table), and a line that says what is wrong with it and has ended.
const std::string kPrintsAPage = "meta all";
const std::string kSaysAPage = std::string(20000, 'x');
std::string logsALot() {
  std::string alternatives;
  for (int i = 1; i <= 6000; ++i) alternatives += (i > 1 ? "," : "") + std::to_string(i);
  return "expand math + {" + alternatives + "} 0";
}

// The line that must not start: it places an order (which would stay working after the leave).
const std::string kPlacesAnOrder = "buy MSFT 10 LMT @ 300";

}  // namespace

// Once a leave is asked, no further line starts, also when the signal lands while a command waits
// in a write that a pipe nobody reads holds: the write is dropped a moment later and the command
// goes on to its next wait, but nothing it would start next starts (the next -c or piped line, an
// `expand`'s next line, a rule's next action), so `buy MSFT` places no order. The scale-in's order
// is cancelled as the console leaves, what the leave dropped on purpose is not said as a failed
// write, and the console ends by the signal. Where everything written is read once the leave is
// asked, the held write goes out and the command goes on: no further line starts either; that
// reader reads slowly, so that what the leave writes takes longer to go out than the leave's write
// bound, and it gets every line all the same (the scale-in's cancel among them).
TEST_F(ConsoleLeaving, NoLineStartsOnceALeaveIsAskedDuringAHeldWrite) {
  const struct {
    const char* name;
    Next next;
    Writer writer;
    Asker asker;
  } cases[] = {
      {"-c lines, answers unread, SIGTERM", Next::cLine, Writer::answersUnread, Asker::sigterm},
      {"-c lines, answers unread, SIGHUP", Next::cLine, Writer::answersUnread, Asker::sighup},
      {"-c lines, answers unread, bash -c, SIGTERM", Next::cLine, Writer::answersUnread, Asker::bashGroup},
      {"-c lines, answers unread, dash -c, SIGHUP", Next::cLine, Writer::answersUnread, Asker::dashGroup},
      {"-c lines, log read after, SIGTERM", Next::cLine, Writer::logReadAfterAsked, Asker::sigterm},
      {"-c lines, log read after, dash -c, SIGHUP", Next::cLine, Writer::logReadAfterAsked, Asker::dashGroup},
      {"piped lines, answers unread, SIGTERM", Next::pipedLine, Writer::answersUnread, Asker::sigterm},
      {"piped lines, answers unread, bash -c, SIGTERM", Next::pipedLine, Writer::answersUnread, Asker::bashGroup},
      {"piped lines, log read after, SIGHUP", Next::pipedLine, Writer::logReadAfterAsked, Asker::sighup},
      {"expand, answers unread, SIGTERM", Next::expandLine, Writer::answersUnread, Asker::sigterm},
      {"expand, answers unread, dash -c, SIGHUP", Next::expandLine, Writer::answersUnread, Asker::dashGroup},
      {"expand, log read after, SIGHUP", Next::expandLine, Writer::logReadAfterAsked, Asker::sighup},
      {"rule, answers unread, SIGTERM", Next::ruleAction, Writer::answersUnread, Asker::sigterm},
      {"rule, answers unread, bash -c, SIGTERM", Next::ruleAction, Writer::answersUnread, Asker::bashGroup},
      {"rule, log read after, SIGTERM", Next::ruleAction, Writer::logReadAfterAsked, Asker::sigterm},
      // Ctrl-C without a prompt is noted the moment it comes, as SIGTERM is.
      {"-c lines, answers unread, Ctrl-C", Next::cLine, Writer::answersUnread, Asker::ctrlC},
      {"-c lines, log read after, Ctrl-C", Next::cLine, Writer::logReadAfterAsked, Asker::ctrlC},
      {"piped lines, answers unread, Ctrl-C", Next::pipedLine, Writer::answersUnread, Asker::ctrlC},
      {"expand, answers unread, Ctrl-C", Next::expandLine, Writer::answersUnread, Asker::ctrlC},
      {"rule, log read after, Ctrl-C", Next::ruleAction, Writer::logReadAfterAsked, Asker::ctrlC},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_.path() / std::to_string(++n);
    fs::create_directories(dir);
    const bool answers = c.writer == Writer::answersUnread;
    // A line held in its last write ends once the write is dropped: no wait of its own lets the
    // loop turn to the leave before the next line would start. The expand's and the rule's lines
    // start the next line from within.
    const bool withinOneLine = c.next == Next::expandLine || c.next == Next::ruleAction;
    const std::string held = answers ? kPrintsAPage : withinOneLine ? logsALot() : kSaysAPage;

    std::vector<std::string> lines = {"add AAPL", "scale AAPL 100 LMT @ 150"};
    switch (c.next) {
      case Next::cLine:
      case Next::pipedLine:
        lines.insert(lines.end(), {held, kPlacesAnOrder, "math + 5 5"});
        break;
      case Next::expandLine:
        // Each of the outer expand's lines is an expand of its own: the held one first, the order
        // after it.
        lines.push_back("expand expand \"{" + (answers ? held : held.substr(std::string("expand ").size())) + "," +
                        kPlacesAnOrder + "}\"");
        break;
      case Next::ruleAction:
        // The rule fires at the next market step, while the depth runs.
        lines.push_back("whenrule AAPL last > 0: " + held + "; " + kPlacesAnOrder);
        lines.push_back("depth AAPL 60");
        break;
    }

    const bool piped = c.next == Next::pipedLine;
    testsupport::ConsoleStart how = testsupport::consoleStart(piped ? Input::piped : Input::none);
    if (!piped)
      for (const auto& line : lines) how.args.insert(how.args.end(), {"-c", line});
    how.errorsToFile = answers;
    how.outputPipeBytes = 4096;
    if (c.asker == Asker::bashGroup) how.shellBetween = "/bin/bash";
    if (c.asker == Asker::dashGroup) how.shellBetween = "/bin/dash";
    if (!how.shellBetween.empty() && !fs::exists(how.shellBetween)) {
      ADD_FAILURE() << how.shellBetween << " is not installed";
      continue;
    }
    testsupport::RunningConsole console(how, dir);
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.consoleStarted());
    if (piped) {
      std::string text;
      for (const auto& line : lines) text += line + "\n";
      console.send(text);
    }
    if (answers) {
      ASSERT_TRUE(console.waitFor("Scale-in: BUY 100 at 150.00")) << console.output();
      ASSERT_TRUE(untilFull(console.outputPipe()));
    } else {
      // Nothing is read before the leave is asked.
      ASSERT_TRUE(untilFull(console.outputPipe()));
    }
    ASSERT_TRUE(untilWriting(console.pid())) << console.errors();

    const int sig = c.asker == Asker::ctrlC                                    ? SIGINT
                    : c.asker == Asker::sighup || c.asker == Asker::dashGroup ? SIGHUP
                                                                              : SIGTERM;
    if (how.shellBetween.empty()) {
      console.signal(sig);
    } else {
      console.signalGroup(sig);
    }
    // Half a page of the pipe every 300 ms for the first two seconds: longer than the leave's write
    // bound, while the held line and the leave's lines go out; a pause longer than the 100-ms slices
    // in which the leave's writes go on, so that some slices take nothing, as a slow reader leaves
    // them, which must not count as an output that takes nothing.
    const int status = answers ? console.endedUnread()
                               : console.finishSlowly(2048, std::chrono::milliseconds(300), std::chrono::milliseconds(2000));
    // With a shell between, the signal ended the shell too: its status says the signal as well.
    // Ctrl-C's is an end by SIGINT too (130).
    EXPECT_EQ(status, 128 + sig) << console.output();
    EXPECT_TRUE(console.endedBy(sig)) << console.output();

    const std::string said = answers ? console.errors() : console.out();
    EXPECT_TRUE(std::regex_search(said, std::regex(R"(\[AAPL\] Scale-in stopped: order \d+ cancelled)"))) << said;
    // The line after the held one never started: it was not even stopped, nor did it expand.
    EXPECT_EQ(said.find("[MSFT]"), std::string::npos) << said;
    EXPECT_EQ(said.find("Stopped: " + kPlacesAnOrder), std::string::npos) << said;
    EXPECT_EQ(said.find("Expanding request into commands: " + kPlacesAnOrder), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot write"), std::string::npos) << said;
    EXPECT_EQ(said.find("[+ 5 5]"), std::string::npos) << said;
  }
}

// Log lines wait on a held standard error no longer than answers do once a leave is asked: here
// standard error is the held output itself (one pipe with standard output that nobody reads, or
// the terminal of `-c` lines in a window stopped with Ctrl-S), and the leave stops many
// scale-ins, each of which logs its cancel. Each line is dropped at once past the leave's write
// bound, so the leave ends well within the bound of its runs' stop (were each to wait for the
// next interrupt of the held write, the runs' stop alone would take its full 10 s and leave
// orders working).
TEST_F(ConsoleLeaving, LogLinesOfALeaveWaitNoLongerThanAnswersOnAHeldOutput) {
  std::string prices;
  for (int cents = 15000; cents > 14800; --cents)
    prices += fmt::format("{}{}.{:02}", prices.empty() ? "" : ",", cents / 100, cents % 100);
  // Ctrl-C's held write is bounded as SIGTERM's is (SIGHUP's goes the way SIGTERM's does).
  for (const int sig : {SIGTERM, SIGINT})
  for (const Input input : {Input::none, Input::terminal}) {
    const bool atTerminal = input == Input::terminal;
    SCOPED_TRACE(fmt::format("{}, {}", atTerminal ? "a terminal stopped with Ctrl-S" : "a pipe nobody reads",
                             ::strsignal(sig)));
    const fs::path dir = dir_.path() / fmt::format("{}-{}", atTerminal ? "terminal" : "pipe", sig);
    fs::create_directories(dir);
    testsupport::ConsoleStart how = testsupport::consoleStart(
        input, {"-c", "add AAPL", "-c", "expand scale AAPL 1 LMT @ {" + prices + "}", "-c",
                atTerminal ? "depth AAPL 60" : kPrintsALot, "-c", kPlacesAnOrder});
    how.errorsToFile = false;
    testsupport::RunningConsole console(how, dir);
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.waitFor("Scale-in: BUY 1 at 148.01")) << console.output();
    if (atTerminal) {
      ASSERT_TRUE(console.waitFor("AAPL :: 1 of 60 ::")) << console.output();
      console.send("\x13");  // the depth's next snapshot waits for Ctrl-Q
    } else {
      ASSERT_TRUE(untilFull(console.outputPipe()));
    }
    ASSERT_TRUE(untilWriting(console.pid()));
    // The leave's wait, below the stop's own bound (Host::kStopBound, 10 s): a leave held to it
    // is seen.
    console.setBound(std::chrono::seconds(9));
    if (atTerminal && sig == SIGINT) {
      console.send("\x03");  // typed: the terminal sends SIGINT, its output still stopped
    } else {
      console.signal(sig);
    }
    EXPECT_EQ(console.endedUnread(), 128 + sig);
    EXPECT_TRUE(console.endedBy(sig));
  }
}

// A console started with signals blocked (a parent that blocks signals while it forks passes its
// mask on) unblocks every signal it handles as it starts: SIGTERM and SIGHUP leave as they do
// otherwise, the scale-in's order cancelled, Ctrl-C ends -c lines by SIGINT and Ctrl-\ at once.
TEST_F(ConsoleLeaving, SignalsBlockedByWhoStartedItAreUnblocked) {
  const std::vector<int> handled = {SIGINT, SIGWINCH, SIGTSTP, SIGCONT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE, SIGXFSZ};
  const struct {
    int sig;
    bool allBlocked;  // every signal the console handles blocked, else only `sig`
    bool leaves;
  } cases[] = {
      {SIGTERM, false, true}, {SIGTERM, true, true},  {SIGHUP, false, true},
      {SIGHUP, true, true},   {SIGINT, true, true},   {SIGQUIT, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {} blocked", ::strsignal(c.sig), c.allBlocked ? "every handled signal" : "it alone"));
    const fs::path dir = dir_.path() / std::to_string(++n);
    fs::create_directories(dir);
    testsupport::ConsoleStart how = testsupport::consoleStart(
        Input::none, {"-c", "add AAPL", "-c", "scale AAPL 100 LMT @ 150", "-c", "depth AAPL 60"});
    how.blocked = c.allBlocked ? handled : std::vector<int>{c.sig};
    testsupport::RunningConsole console(how, dir);
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.waitFor("AAPL :: 1 of 60 ::")) << console.output();
    // None of the signals it handles is blocked any more.
    std::ifstream status("/proc/" + std::to_string(console.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      for (const int sig : handled)
        EXPECT_EQ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1, 0u) << ::strsignal(sig);
    }
    console.signal(c.sig);
    EXPECT_EQ(console.finish(), 128 + c.sig) << console.output();
    EXPECT_TRUE(console.endedBy(c.sig)) << console.output();
    const std::string out = console.output();
    EXPECT_EQ(c.leaves, std::regex_search(out, std::regex(R"(\[AAPL\] Scale-in stopped: order \d+ cancelled)"))) << out;
  }
}

namespace {

// Fills the pipe that is standard output of process `pid` (and its standard error, the same
// pipe), empty as it is, with filler the console never writes, through a description of the pipe
// of the test's own, so that `room` bytes more go in and then the console's next write waits: a
// pipe takes a write into the free end of its last page only when the whole write fits there, and
// each page of filler is one write. False when the pipe cannot be opened or filled so.
bool fillOutputPipe(pid_t pid, std::size_t room = 0) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t kPage = 4096;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  bool filled = capacity >= static_cast<int>(kPage) && room < kPage;
  const std::string page(kPage, '~');
  for (std::size_t pages = filled ? static_cast<std::size_t>(capacity) / kPage : 0; pages > 0 && filled; --pages) {
    const std::size_t size = pages == 1 ? kPage - room : kPage;
    filled = ::write(fd, page.data(), size) == static_cast<ssize_t>(size);
  }
  ::close(fd);
  return filled;
}

// The bytes of a log line on a pipe: "16:15:10.514 info    MESSAGE" and its line feed.
std::size_t infoLineBytes(const std::string& message) { return std::string("16:15:10.514 info    ").size() + message.size() + 1; }

}  // namespace

// A line already running sends no order once a leave is asked, however it is asked: the orders
// held in a write as the signal comes (the line's "goes out as" log line, on a pipe nobody reads
// until the leave is asked) reach the broker's door after it and are held back there, said as
// stopped. The scale-in's order is cancelled as the console leaves.
TEST_F(ConsoleLeaving, ALineRunningSendsNoOrderOnceALeaveIsAsked) {
  // What the line logs before its first order's "goes out as" line, which is held.
  const std::string expanded = "buy {MSFT,AMZN,GOOGL,META} 1 LMT @ 100.001";
  const std::size_t expandSays =
      infoLineBytes("Expanding request into commands: " + expanded) +
      infoLineBytes("Running commands (4): ['buy MSFT 1 LMT @ 100.001', 'buy AMZN 1 LMT @ 100.001', "
                    "'buy GOOGL 1 LMT @ 100.001', 'buy META 1 LMT @ 100.001']");
  const struct {
    const char* name;
    std::string line;
    std::size_t saysFirst;
  } senders[] = {
      {"a lone buy", "buy MSFT 10 LMT @ 300.001", 0},
      {"an expand of buys", "expand " + expanded, expandSays},
  };
  int n = 0;
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    for (const auto& sender : senders) {
      SCOPED_TRACE(fmt::format("{}, {}", sender.name, ::strsignal(sig)));
      const fs::path dir = dir_.path() / std::to_string(++n);
      fs::create_directories(dir);
      testsupport::ConsoleStart how = testsupport::consoleStart(Input::piped);
      how.errorsToFile = false;
      how.outputPipeBytes = 8192;
      testsupport::RunningConsole console(how, dir);
      ASSERT_TRUE(console.started());
      console.send("add AAPL MSFT AMZN GOOGL META\nscale AAPL 100 LMT @ 150\nmath + 1 1\n");
      ASSERT_TRUE(console.waitFor("Scale-in: BUY 100 at 150.00")) << console.output();
      // The last thing written before the line: the pipe is empty once it is read.
      ASSERT_TRUE(console.waitFor("'result': 2.0, 'success': True}")) << console.output();
      ASSERT_TRUE(fillOutputPipe(console.pid(), sender.saysFirst));
      console.send(sender.line + "\n");
      ASSERT_TRUE(untilWriting(console.pid())) << console.output();
      console.signal(sig);
      // Read at once: the held write goes out, and the line goes on to its order.
      EXPECT_EQ(console.finish(), 128 + sig) << console.output();
      EXPECT_TRUE(console.endedBy(sig)) << console.output();
      const std::string out = console.output();
      EXPECT_EQ(out.find("Placed order"), std::string::npos) << out;
      EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[(MSFT|AMZN|GOOGL|META)\] Stopped: BUY 10? not sent, the console is leaving)")))
          << out;
      EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[AAPL\] Scale-in stopped: order \d+ cancelled)"))) << out;
    }
  }
}

// `reconnect bye` that a rule's firing runs asks the same leave as the line typed: no further
// line starts (the rule's next action, the next -c or piped line), the running line is stopped,
// and the console leaves at once in every mode, also while it waits for the next line or at its
// prompt.
TEST_F(ConsoleLeaving, ReconnectByeFromARuleLeavesAtOnce) {
  const std::string rule = "whenrule AAPL last > 0: reconnect bye; math + 40 2";
  for (const Input input : {Input::none, Input::piped, Input::terminal}) {
    SCOPED_TRACE(input == Input::none ? "-c lines" : input == Input::piped ? "piped input" : "terminal");
    const fs::path dir = dir_.path() / fmt::format("rule-{}", static_cast<int>(input));
    fs::create_directories(dir);
    std::vector<std::string> args;
    if (input == Input::none) args = {"-c", "add AAPL", "-c", rule, "-c", "depth AAPL 60", "-c", "math + 1 1"};
    testsupport::RunningConsole console(testsupport::consoleStart(input, args), dir);
    ASSERT_TRUE(console.started());
    const char* enter = input == Input::terminal ? "\r" : "\n";
    if (input != Input::none) {
      if (input == Input::terminal) {
        ASSERT_TRUE(console.waitFor("> ")) << console.output();
      }
      console.send(std::string("add AAPL") + enter);
      ASSERT_TRUE(console.waitFor("'added'")) << console.output();
      // The rule fires at the next market step, while the console waits for a line.
      console.send(rule + enter);
    }
    const int status = console.finish();
    const std::string out = console.output();
    // -c lines: the depth the leave stopped counts as a line that did not run to its end.
    EXPECT_EQ(status, input == Input::none ? 1 : 0) << out;
    EXPECT_NE(out.find("Leaving the console: it is shutting down"), std::string::npos) << out;
    EXPECT_EQ(out.find("[+ 40 2]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[+ 1 1]"), std::string::npos) << out;
  }
}

// A signal whoever started the console ignored stays ignored, in every mode: a shell without job
// control starts `quorvex ... &` with SIGINT and SIGQUIT ignored, so that the Ctrl-C meant for the
// foreground job (`tail -f`) leaves the console alone; `nohup` ignores SIGHUP. The rows are every
// signal the console handles, each sent while the console waits for its next line (at the prompt,
// half of it typed): the console goes on (the line typed is not cleared, the next line runs) and
// ends at the end of its input.
TEST_F(ConsoleLeaving, SignalsIgnoredByWhoStartedItStayIgnored) {
  int n = 0;
  for (const Input input : {Input::piped, Input::terminal}) {
    for (const int sig : hobkit::signals::kHandled) {
      SCOPED_TRACE(fmt::format("{}, {}", input == Input::piped ? "piped input" : "terminal", ::strsignal(sig)));
      const fs::path dir = dir_.path() / std::to_string(++n);
      fs::create_directories(dir);
      testsupport::ConsoleStart how = testsupport::consoleStart(input);
      how.ignored = {sig};
      testsupport::RunningConsole console(how, dir);
      ASSERT_TRUE(console.started());
      const bool atTerminal = input == Input::terminal;
      const char* enter = atTerminal ? "\r" : "\n";
      if (atTerminal) {
        ASSERT_TRUE(console.waitFor("> ")) << console.output();
      }
      console.send(std::string("add AAPL") + enter);
      ASSERT_TRUE(console.waitFor("'added'")) << console.output();
      if (atTerminal) {
        // Half a line typed: a Ctrl-C the prompt took would clear it.
        console.send("math + 40");
        ASSERT_TRUE(console.waitFor("math + 40")) << console.output();
      }
      console.signal(sig);
      console.send(atTerminal ? std::string(" 2\r") : std::string("math + 40 2\n"));
      ASSERT_TRUE(console.waitFor("[+ 40 2]")) << console.output();
      if (atTerminal) {
        // Ctrl-D once the prompt stands again: typed while the line still runs, the terminal's
        // own end-of-file would take it before the line editor reads again.
        ASSERT_TRUE(console.waitFor("'result': 42.0")) << console.output();
        ASSERT_TRUE(console.waitFor("> ")) << console.output();
        console.send("\x04");
      } else {
        console.closeInput();
      }
      EXPECT_EQ(console.finish(), 0) << console.output();
      const std::string out = console.output();
      EXPECT_EQ(out.find("Stopped:"), std::string::npos) << out;
    }
  }
}
