// The console program as a whole process: -c lines, piped input, options and a bad cache file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/file_name.hpp"
#include "hobkit/value.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"
#include "support/cache_files.hpp"
#include "support/common.hpp"
#include "support/http_server.hpp"
#include "support/program_run.hpp"
#include "support/running_console.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

using testsupport::occurrences;
using testsupport::slurp;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// How a console process is started besides its arguments.
struct Launch {
  std::optional<rlim_t> fileSizeLimit;  // bytes any file of the process may grow to
  bool unprivileged = false;            // as nobody when the test runs as root
};

// The descriptor through which an unprivileged console is started: nobody may not be able to
// reach the program by its path (a checkout in a directory only its owner can enter), so the
// program is opened before the privileges are dropped and run as /proc/self/fd/N.
constexpr int kProgramFd = 9;

// Whether `how` drops the privileges of this (root) process.
bool dropsPrivileges(const Launch& how) { return how.unprivileged && ::geteuid() == 0; }

// Starts `cmd` with /bin/sh as `how` says; the child's process id (-1 when it cannot start).
// `program` is opened as kProgramFd for a command that drops privileges. A start that changes
// nothing of the child before it becomes the shell is spawned (testsupport::spawnProgram), the
// others forked: posix_spawn sets no limit and drops no privilege.
pid_t startShell(const std::string& cmd, const Launch& how, const fs::path& program) {
  if (!how.fileSizeLimit && !dropsPrivileges(how)) return testsupport::spawnProgram("/bin/sh", {"sh", "-c", cmd}, {});
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (how.fileSizeLimit) {
      struct rlimit r {*how.fileSizeLimit, *how.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(126);
    }
    if (dropsPrivileges(how)) {
      const int fd = ::open(program.c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, kProgramFd) < 0) ::_exit(126);
      if (!testsupport::dropRoot()) ::_exit(126);
    }
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Runs `cmd` as startShell does; its exit status (128 + the signal that ended it), -2 when it was
// still running at the bound and killed.
int runShell(const std::string& cmd, const Launch& how, const fs::path& program) {
  const pid_t pid = startShell(cmd, how, program);
  if (pid < 0) return -1;
  return testsupport::exitOrKill(pid, std::chrono::minutes(2));
}

class ConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program_)) GTEST_SKIP() << "the quorvex program is not built: " << program_;
  }

  RunOutcome quorvex(const std::vector<std::string>& args, const std::string& input = "", const Launch& how = {}) {
    fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    std::ofstream(in) << input;
    fs::remove(out);  // made again by the one who runs the program
    fs::remove(err);
    const std::string shown = dropsPrivileges(how) ? fmt::format("/proc/self/fd/{}", kProgramFd) : program_.string();
    const int status = runShell(command(shown, args, in, out, err), how, program_);
    return {status, slurp(out), slurp(err)};
  }

  // The shell command that starts `program` (by exec, so the shell's process becomes the
  // console's) on the test's data directory, in the test's scratch directory: what a command
  // writes in its working directory stays there.
  std::string command(const std::string& program, const std::vector<std::string>& args, const fs::path& in,
                      const fs::path& out, const fs::path& err) const {
    std::string cmd = quoted(program) + " --data-dir " + quoted((dir_ / "data").string());
    for (const auto& a : args) cmd += " " + quoted(a);
    return fmt::format("cd {} && exec {} < {} > {} 2> {}", quoted(dir_.path().string()), cmd, quoted(in.string()),
                       quoted(out.string()), quoted(err.string()));
  }

  testsupport::ScratchDir dir_;
  fs::path program_ = fs::path(QUORVEX_BIN_DIR) / "quorvex";
};

}  // namespace

TEST_F(ConsoleProgram, LinesRunInOrderAndAnErrorDoesNotStopTheRest) {
  auto r = quorvex({"-c", "meta first", "-c", "nosuch AAPL", "-c", "meta \"second one\""});
  EXPECT_EQ(r.status, 1);
  auto first = r.out.find("{'mode': 'first'");
  auto second = r.out.find("{'mode': 'second one'");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_NE(r.err.find("Unknown command: nosuch"), std::string::npos) << r.err;

  // An exception inside a command is one line on the screen, and the next line still runs.
  r = quorvex({"-c", "expand", "-c", "unset a b", "-c", "meta after"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[expand] Command failed: expand: no command to run\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[unset] unexpected words: b (usage: unset key)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'mode': 'after'"), std::string::npos) << r.out;

  r = quorvex({"-c", "meta"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Command System Overview"), std::string::npos);
}

// A line that an alias runs and that cannot start (fast is not there, or refuses the words
// ":1" and ":2*") fails the alias line, so the exit status; the failure is reported once.
TEST_F(ConsoleProgram, AnAliasWhoseLineCannotRunFailsItsConsoleLine) {
  auto r = quorvex({"-c", "alias buy-spx"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find("'action': 'execute'"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("[alias] Command failed"), std::string::npos) << r.err;
  std::istringstream lines(r.err);
  int reports = 0;
  for (std::string l; std::getline(lines, l);)
    reports += l.find("fast") != std::string::npos && l.find("Running:") == std::string::npos;
  EXPECT_EQ(reports, 1) << r.err;

  EXPECT_EQ(quorvex({"-c", "alias"}).status, 0);
}

// Words that a command refuses itself (a bar size or lookback daylevels does not take, alert
// without its data or with a bar length that is not a number) fail the line like words the
// dispatcher refuses: exit status 1, after the one error line.
TEST_F(ConsoleProgram, WordsACommandRefusesFailTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"daylevels AAPL 7 \"2 days\"", "Unknown bar size '2 days'; the bar sizes are: 1 secs,"},
      {"daylevels AAPL 9223372036854775807",
       "[daylevels] back: '9223372036854775807' rejected: the lookback is a whole number of days from 1 to 36500 "
       "(100 years)"},
      {"alert AAPL off", "[alert] missing argument 'data' (usage: alert symbol setup *data)"},
      {"alert AAPL off bar x", "[alert] data: 'x' rejected: not a whole number"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    auto r = quorvex({"-c", line});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto at = r.err.find(message);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << r.err;  // reported once
    EXPECT_EQ(r.err.find("Command failed"), std::string::npos) << r.err;
  }
  auto r = quorvex({"-c", "alert AAPL off bar"});  // nothing to switch yet, and no error
  EXPECT_EQ(r.status, 0) << r.err;
}

// The README's first example: the statistics block is logged once and its table printed once.
TEST_F(ConsoleProgram, MetaStatsAndAllShowEachPartOnce) {
  auto r = quorvex({"-c", "meta stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occurrences(r.err, "COMMAND SYSTEM STATISTICS"), 1u) << r.err;
  EXPECT_EQ(occurrences(r.out, "Commands per Category"), 1u) << r.out;
  EXPECT_NE(r.out.find("'total_commands': "), std::string::npos) << r.out;

  r = quorvex({"-c", "meta all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occurrences(r.err, "COMMAND SYSTEM STATISTICS"), 1u) << r.err;
  for (const char* title : {"Commands per Category", "Command System Detailed View", "Commands by Source File"})
    EXPECT_EQ(occurrences(r.out, title), 1u) << title << "\n" << r.out;
}

// Right after "add SPY" its quote has had no tick (every price NaN): delx warns that there is
// no spot price and totals 0, as for a symbol not quoted at all, and prints no "nan" figure.
TEST_F(ConsoleProgram, ExposureRightAfterAddWarnsThatThereIsNoSpotPrice) {
  testsupport::ScopedEnv token{"TRADIER_TOKEN", std::nullopt};  // the simulated open interest
  testsupport::ScopedEnv url{"QUORVEX_TRADIER_URL", std::nullopt};
  for (const std::string word : {"delx", "gamx"}) {
    SCOPED_TRACE(word);
    fs::remove_all(dir_ / "data");  // a fresh state: no quotes restored from the last run
    auto r = quorvex({"--empty-account", "-c", "add SPY", "-c", word + " SPY 12-18 money"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[" + word + "] No spot price for SPY: SPY has no last, bid or ask price; every exposure is 0"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("nan"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'" + word + "': 0"), std::string::npos) << r.out;
  }
}

// With -c nobody can be asked: cancel and modify without order ids say so, not that a user left,
// and the lines fail.
TEST_F(ConsoleProgram, PromptCommandsWithoutAPromptSayNothingCanBeAsked) {
  auto r = quorvex({"-c", "cancel", "-c", "modify"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Nothing can be asked here (the console has no prompt), so no order is cancelled"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Nothing can be asked here (the console has no prompt), so no order is modified"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("canceled"), std::string::npos) << r.err;
  EXPECT_EQ(occurrences(r.err, "Nothing can be asked here"), 2u) << r.err;
}

TEST_F(ConsoleProgram, PipedInputRunsLineByLineUntilItsEnd) {
  auto r = quorvex({}, "meta one\n\n   \nmeta two");  // the last line has no line feed
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("'mode': 'one'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'mode': 'two'"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "data"));
}

// "exit" and "quit", what people type first to leave, are no commands: the line fails as any
// unknown word does (exit status 1, the lines after it still run, -c or piped), and its error says
// the way out. Only those two words get it, in any case and with blanks around them; a word that
// merely begins with one does not.
TEST_F(ConsoleProgram, ExitAndQuitAreUnknownCommandsWhoseErrorSaysTheWayOut) {
  const std::string wayOut = " (Ctrl-D leaves the console)";
  const struct {
    std::string line;
    std::string error;  // the log line after its time and level
  } cases[] = {
      {"exit", "Unknown command: exit" + wayOut},
      {"quit", "Unknown command: quit" + wayOut},
      {"EXIT", "Unknown command: EXIT" + wayOut},
      {"  Quit  ", "Unknown command: Quit" + wayOut},
      {"exit now", "Unknown command: exit" + wayOut},
      {"exits", "Unknown command: exits"},
      {"quitter", "Unknown command: quitter"},
      {"exit!", "Unknown command: exit!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.line + "'");
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(piped ? "piped" : "-c");
      const auto r = piped ? quorvex({}, c.line + "\nmeta after\n") : quorvex({"-c", c.line, "-c", "meta after"});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(r.err.ends_with(" error   " + c.error + "\n")) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.out.find("'mode': 'after'"), std::string::npos) << r.out;
    }
  }
  // Neither is a command word anywhere: not listed by meta, not a word a rule's action may name.
  const auto r = quorvex({"-c", "meta all", "-c", "whenrule AAPL last > 1: exit"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string word : {"'exit'", "'quit'"}) EXPECT_EQ(r.out.find(word), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[whenrule] Unknown command: exit"), std::string::npos) << r.err;
}

// A line with bytes that are no UTF-8 fails with one report, whether it comes with -c or piped;
// nothing is stored, and the lines around it run. Control characters that a line puts into a log
// line are shown escaped: they cannot retitle, clear or colour the user's terminal.
TEST_F(ConsoleProgram, ALineThatIsNotUtf8FailsAndControlBytesAreEscapedInTheLog) {
  const std::string report = "Line is not valid UTF-8 (byte 0xFF at column 12)";
  auto r = quorvex({"-c", "tintset bg:\xff", "-c", "meta after"});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto at = r.err.find(report);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(report, at + 1), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'mode': 'after'"), std::string::npos) << r.out;

  r = quorvex({}, "meta one\ntintset \xfe\x1b[2J\nmeta two\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Line is not valid UTF-8 (byte 0xFE at column 9)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'mode': 'one'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'mode': 'two'"), std::string::npos) << r.out;
  {
    quorvex::host::Cache cache(dir_ / "data" / "cache.sqlite");
    EXPECT_TRUE(cache.get({"colors", "client-0"}).is_null());
  }

  r = quorvex({"-c", "nosuch\x1b]0;owned\x07\x1b[2J"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Unknown command: nosuch\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find_first_of("\x1b\x07\r"), std::string::npos) << r.err;
}

// Ctrl-C (SIGINT) at a run without a prompt stops the running line and ends the run: no further
// line runs and, once the console has left, the program ends by SIGINT (a shell shows 130),
// whether the lines come with -c or piped, and whether a
// line runs or the next one is awaited. `depth` ends quietly when stopped: the console names
// the line all the same.
TEST_F(ConsoleProgram, CtrlCEndsARunWithoutAPromptBySigint) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;    // piped lines
    std::string started;  // standard output once the line to stop runs
    std::string stopped;  // the line Ctrl-C stops, if one runs
  } cases[] = {
      {"-c lines", {"-c", "depth AAPL 30", "-c", "meta after"}, "", "AAPL :: 1 of 30", "depth AAPL 30"},
      {"piped lines", {}, "depth AAPL 30\nmeta after\n", "AAPL :: 1 of 30", "depth AAPL 30"},
      {"piped, waiting for the next line", {}, "meta first\n", "'mode': 'first'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RunningConsole run(testsupport::consoleStart(testsupport::ConsoleInput::piped, c.args), dir_.path());
    ASSERT_TRUE(run.started());
    run.send(c.input);
    if (!c.stopped.empty()) run.closeInput();
    ASSERT_TRUE(run.waitForOutput(c.started)) << run.output();
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 130) << run.errors();
    EXPECT_TRUE(run.endedBy(SIGINT)) << run.errors();
    EXPECT_EQ(run.out().find("'mode': 'after'"), std::string::npos) << run.out();
    if (!c.stopped.empty()) {
      EXPECT_NE(run.errors().find("Stopped: " + c.stopped), std::string::npos) << run.errors();
    }
  }
}

// Nobody can answer a question under -c or piped input: the command is told so with a warning
// and gets no answers, and the lines after it run.
TEST_F(ConsoleProgram, ACommandThatAsksWithoutAPromptGetsNoAnswers) {
  for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-c", "cancel", "-c", "meta after"}, ""}, {{}, "cancel\nmeta after\n"}}) {
    auto r = quorvex(args, input);
    EXPECT_NE(r.err.find("Nothing can be asked here (the console has no prompt), so no order is cancelled"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("'mode': 'after'"), std::string::npos) << r.out;
  }
}

TEST_F(ConsoleProgram, OptionsAndHelp) {
  auto r = quorvex({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--data-dir"), std::string::npos);
  EXPECT_NE(r.out.find("--client-id"), std::string::npos);
  // A refused command line is one line that names the fault and points at --help.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--bogus"}, "quorvex: unknown option '--bogus' (try --help)\n"},
      {{"stray"}, "quorvex: unexpected argument 'stray' (try --help)\n"},
      {{"-c"}, "quorvex: -c needs a command line (try --help)\n"},
      {{"--client-id", "x"}, "quorvex: --client-id x: a client id is a whole number from 0 to 2147483647 (try --help)\n"},
      {{"--client-id", "-5"}, "quorvex: --client-id -5: a client id is a whole number from 0 to 2147483647 (try --help)\n"},
      {{"--client-id=2147483648"},
       "quorvex: --client-id 2147483648: a client id is a whole number from 0 to 2147483647 (try --help)\n"},
      {{"--help", "extra"}, "quorvex: unexpected argument 'extra' (try --help)\n"},
      {{"--skip-module", "nosuch"},
       "quorvex: --skip-module nosuch: no such module; the modules are quorvex.cmds.quotes.fundamental (try --help)\n"},
      {{"-c", "meta x", "--skip-module=quorvex.cmds.quotes"},
       "quorvex: --skip-module quorvex.cmds.quotes: no such module; the modules are quorvex.cmds.quotes.fundamental "
       "(try --help)\n"},
  };
  for (const auto& [args, message] : refused) {
    r = quorvex(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(quorvex({"--client-id=12", "-c", "meta x"}).status, 0);
}

// A write to standard output that fails (a full disk) fails the run with one line on standard
// error; a reader that stopped early (a pipe whose reading end is closed) is no failure, and the
// lines run to their end all the same.
TEST_F(ConsoleProgram, AnswersThatCannotBeWrittenFailTheRunButAReaderThatStoppedDoesNot) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string lost = "quorvex: cannot write to standard output: No space left on device\n";
  const struct {
    std::vector<std::string> args;
    bool full;  // standard output on /dev/full, else a pipe nobody reads any more
    int status;
    std::string err;  // what standard error ends with
  } cases[] = {
      {{"-c", "meta stats"}, true, 1, lost},
      {{"-c", "meta first", "-c", "meta second"}, true, 1, lost},
      {{"--help"}, true, 1, lost},
      {{"-c", "meta all", "-c", "meta after"}, false, 0, ""},
      {{"--help"}, false, 0, ""},
      {{"-c", "meta all", "-c", "nosuch"}, false, 1, "Unknown command: nosuch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), c.full ? "> /dev/full" : "| (closed)"));
    const fs::path err = dir_ / "stderr";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
      int out = -1;
      if (c.full) {
        out = ::open("/dev/full", O_WRONLY);
      } else {
        int p[2];
        if (::pipe(p) != 0) ::_exit(126);
        ::close(p[0]);
        out = p[1];
      }
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || errFd < 0 || in < 0) ::_exit(126);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(errFd, STDERR_FILENO);
      std::vector<std::string> all = {"quorvex", "--data-dir", (dir_ / "data").string()};
      all.insert(all.end(), c.args.begin(), c.args.end());
      testsupport::execProgram(program_, std::move(all));
      ::_exit(127);
    }
    const int status = testsupport::exitOrKill(pid, std::chrono::seconds(60));
    ASSERT_NE(status, -2) << "still running at the bound";
    const std::string text = slurp(err);
    EXPECT_EQ(status, c.status) << text;
    EXPECT_TRUE(text.ends_with(c.err)) << text;
    EXPECT_EQ(occurrences(text, "cannot write to standard output"), c.full ? 1u : 0u) << text;
  }
}

TEST_F(ConsoleProgram, ACacheFileThatIsNotADatabaseStopsStartWithItsNameAndStaysUntouched) {
  fs::create_directories(dir_ / "data");
  // Whatever the file is called in the data directory, find it by letting the console make it.
  ASSERT_EQ(quorvex({"-c", "meta x"}).status, 0);
  fs::path cache;
  for (const auto& e : fs::directory_iterator(dir_ / "data"))
    if (e.path().extension() == ".sqlite" || e.path().extension() == ".db") cache = e.path();
  ASSERT_FALSE(cache.empty());
  for (const auto& e : fs::directory_iterator(dir_ / "data"))
    if (e.path() != cache && e.path().string().starts_with(cache.string())) fs::remove(e.path());  // -wal, -shm
  const std::string junk = "this is not a database, but a user's notes\n";
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << junk;
  auto r = quorvex({"-c", "meta"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(cache.string()), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Command System Overview"), std::string::npos);
  EXPECT_EQ(slurp(cache), junk);
}

// Another program's database where the cache belongs stops the start with one line naming
// the file and what it holds, and stays byte for byte as it was, nothing made beside it; an
// empty file and a file of the console's own shape are taken as the cache.
TEST_F(ConsoleProgram, AnotherProgramsDatabaseAtTheCachePathIsRefusedAndLeftAsItWas) {
  for (const auto& c : testsupport::cacheFileCases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    fs::create_directories(dir_ / "data");
    const auto file = dir_ / "data" / "cache.sqlite";
    c.make(file);
    const std::string before = slurp(file);
    auto r = quorvex({"-c", "gadd g AAPL"});
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("{'added': ['AAPL'], 'failed': []}"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find("cache file " + file.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(testsupport::filesIn(dir_ / "data"), std::vector<std::string>{"cache.sqlite"});
  }
}

// Group entries that cannot be read, written into a real cache file beside readable groups: cut
// short, another version's forms (JSON text, a CBOR-tagged set) and bad bytes. glist lists the
// readable groups and names each unreadable one with how to clear it, failing the line; gadd and
// gsave replace an unreadable entry (only by symbols the broker knows), gdelete deletes it; the commands that read one group
// (grestore, gremove, gclean, gloadsnapshot) fail naming it and how to clear it, and leave it.
TEST_F(ConsoleProgram, AnUnreadableGroupHidesNoOtherAndCanBeReplacedOrDeleted) {
  auto r = quorvex({"-c", "add AAPL", "-c", "gadd g1 AAPL", "-c", "gadd g5 MSFT", "-c", "gadd g6 MSFT", "-c",
                    "gadd g7 MSFT", "-c", "gadd g8 MSFT", "-c", "gadd g9 SPY"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto data = dir_ / "data", damaged = dir_ / "damaged";
  auto damage = [&](const std::string& name, const std::string& value) {
    testsupport::sqliteRun(data / "cache.sqlite",
                           fmt::format("UPDATE cache SET v = {} WHERE k1 = 'quotes' AND k2 = '{}'", value, name));
  };
  damage("g5", "substr(v, 1, length(v) - 1)");                    // cut short
  damage("g6", "CAST('{\"$set\": [\"MSFT\"]}' AS BLOB)");        // another version's JSON text
  damage("g7", "x'ff00aa'");                                       // bad bytes
  damage("g8", "x'd9010282644d534654644e564441'");                 // another version's tagged set
  damage("client-0", "x'd9010282644d534654644e564441'");           // this console's snapshot
  fs::copy(data, damaged, fs::copy_options::recursive);

  const std::string clear7 = "[g7] Cannot be read (", hint7 = "gdelete g7 deletes it, gsave g7 SYMBOLS replaces it";
  struct Row {
    std::string line;
    int status;
    std::vector<std::string> said;  // in the log
    std::string after;              // a glist line run next
    int afterStatus;
    std::string afterShows;
  };
  const Row rows[] = {
      {"glist", 1, {"[g5] Cannot be read (", "[g6] Cannot be read (", clear7, hint7, "[g8] Cannot be read ("}, "", 0, ""},
      {"gadd g7 NVDA", 0, {"[g7] The stored group could not be read ("}, "glist g7", 0,
       "{'g7': {'symbols': ['NVDA'], 'live': []}}"},
      {"gadd g8 NVDA", 0, {"[g8] The stored group could not be read ("}, "glist g8", 0,
       "{'g8': {'symbols': ['NVDA'], 'live': []}}"},
      {"gsave g5 QQQ", 0, {}, "glist g5", 0, "{'g5': {'symbols': ['QQQ'], 'live': []}}"},
      // symbols of which the broker knows none replace nothing: the entry stays as it was
      {"gsave g5 IBMX", 1, {"[g5] No symbol the broker knows among IBMX; the group is left as it was"}, "glist g5", 1,
       "{'groups': {}}"},
      {"gadd g7 IBMX", 1, {"[g7] The stored group could not be read (", "no symbol the broker knows among IBMX, so it is left as it was"},
       "glist g7", 1, "{'groups': {}}"},
      {"gsave g6 QQQ", 0, {}, "glist g6", 0, "{'g6': {'symbols': ['QQQ'], 'live': []}}"},
      {"gdelete g7 g8", 0, {}, "glist", 1, "'g1': {'symbols': ['AAPL'], 'live': []}, 'g9'"},
      {"grestore g7", 1, {clear7, hint7}, "glist g7", 1, "{'groups': {}}"},
      {"gremove g8 MSFT", 1, {"[g8] Cannot be read (", "gdelete g8 deletes it"}, "glist g8", 1, "{'groups': {}}"},
      {"gclean g5", 1, {"[g5] Cannot be read (", "gdelete g5 deletes it"}, "glist g5", 1, "{'groups': {}}"},
      {"gloadsnapshot", 1, {"[client-0] Cannot be read (", "gdelete client-0 deletes it"}, "", 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    fs::remove_all(data);
    fs::copy(damaged, data, fs::copy_options::recursive);
    r = quorvex({"-c", row.line});
    EXPECT_EQ(r.status, row.status) << r.err;
    for (const auto& said : row.said) EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    EXPECT_EQ(r.err.find("gsave client-0"), std::string::npos) << r.err;
    if (row.line == "glist") {
      EXPECT_NE(r.out.find("{'result': {'groups': {'g1': {'symbols': ['AAPL'], 'live': []}, "
                           "'g9': {'symbols': ['SPY'], 'live': []}}}}"),
                std::string::npos)
          << r.out;
    }
    if (row.after.empty()) continue;
    auto after = quorvex({"-c", row.after});
    EXPECT_EQ(after.status, row.afterStatus) << after.err;
    EXPECT_NE(after.out.find(row.afterShows), std::string::npos) << after.out;
  }
}

TEST_F(ConsoleProgram, TheQuoteListAndGroupsComeBackAfterARestart) {
  auto r = quorvex({"-c", "add AAPL MSFT", "-c", "gadd tech QQQ"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The next start reloads this client's snapshot: both quotes are live again and can be removed.
  // Rows are numbered as they were.
  r = quorvex({"-c", "rm :1 :0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Restored 2 quotes from snapshot"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'removed': ['MSFT', 'AAPL'], 'failed': []"), std::string::npos) << r.out;
  // The group outlives both runs; another client starts without client 0's quotes.
  r = quorvex({"--client-id", "4", "-c", "glist tech"});
  EXPECT_NE(r.out.find("{'tech': {'symbols': ['QQQ'], 'live': []}}"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Restored"), std::string::npos) << r.err;
}

// Two consoles on one data directory, each piping many gadd lines on one group at once: every
// member that a line reports added is stored. Between two new members the first console adds
// its first member again a few times and the second removes a member that is not there (gremove
// too writes back what it read), so that the two run side by side for a while whichever starts
// first, and a new member lost is not added again later.
TEST_F(ConsoleProgram, TwoConsolesAddingToOneGroupAtOnceLoseNoMember) {
  constexpr std::size_t kMembers = 100, kLines = 4 * kMembers;
  // The members: options of SPY that the console's broker lists, calls for the first console and
  // puts for the second, of an expiration a few out (well clear of today's), 100 strikes each.
  auto chain = quorvex({"-c", "chain SPY"});
  ASSERT_EQ(chain.status, 0) << chain.err;
  std::replace(chain.out.begin(), chain.out.end(), '\'', '"');
  const hobkit::Value expirations = hobkit::Value::parse(chain.out).at("SPY");
  std::vector<std::string> dates;
  for (const auto& item : expirations.items()) dates.push_back(item.key());
  std::sort(dates.begin(), dates.end());
  ASSERT_GT(dates.size(), 5u);
  const hobkit::Value& strikes = expirations.at(dates[5]);
  ASSERT_GE(strikes.size(), kMembers);
  std::vector<std::string> all;
  std::string cmd = "(";
  for (const char* right : {"C", "P"}) {
    const std::size_t c = all.size() / kMembers;
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < kMembers; ++i)
      symbols.push_back(quorvex::host::compactOptionSymbol("SPY", dates[5], right, strikes[i].get<double>()));
    std::string input;
    for (std::size_t i = 0; i < kLines; ++i)
      input += i % 4 == 0 ? "gadd shared " + symbols[i / 4] + "\n"
                          : (c == 0 ? "gadd shared " + symbols[0] + "\n" : std::string("gremove shared NOSUCH\n"));
    all.insert(all.end(), symbols.begin(), symbols.end());
    const std::string n = std::to_string(c + 1);
    std::ofstream(dir_ / ("in" + n)) << input;
    cmd += command(program_.string(), {"--client-id", n}, dir_ / ("in" + n), dir_ / ("out" + n), dir_ / ("err" + n)) + " & ";
  }
  cmd += "wait)";
  ASSERT_EQ(runShell(cmd, {}, program_), 0);
  for (const char* n : {"1", "2"}) {
    std::string out = slurp(dir_ / (std::string("out") + n));
    std::size_t added = 0;
    for (auto at = out.find("'added': ['"); at != std::string::npos; at = out.find("'added': ['", at + 1)) ++added;
    EXPECT_EQ(added, n == std::string("1") ? kLines : kMembers) << slurp(dir_ / (std::string("err") + n));
  }
  auto r = quorvex({"-c", "glist shared"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t missing = 0;
  for (const auto& s : all) missing += r.out.find("'" + s + "'") == std::string::npos;
  EXPECT_EQ(missing, 0u) << r.out;
}

// Under a file-size limit the cache's writes fail once its log file reaches the limit: each
// failing line says so in one line, and the console goes on with the next (no death by signal).
TEST_F(ConsoleProgram, AFileSizeLimitFailsTheWriteAndTheConsoleGoesOn) {
  std::string input;
  for (int i = 0; i < 80; ++i) input += fmt::format("gsave g{} AAPL MSFT NVDA\n", i);
  input += "glist g0\nmeta after\n";
  auto r = quorvex({}, input, {.fileSizeLimit = 256 * 1024});
  EXPECT_EQ(r.status, 1) << r.err;  // lines failed
  std::istringstream lines(r.err);
  int failed = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("limit") == std::string::npos) continue;
    ++failed;
    EXPECT_NE(l.find("[gsave] Command failed: cache file " + (dir_ / "data" / "cache.sqlite").string() +
                     ": cannot write entry (quotes, g"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("the file-size limit of this process is reached"), std::string::npos) << l;
  }
  EXPECT_GT(failed, 0) << r.err;
  EXPECT_NE(r.out.find("'g0': {'symbols': ['AAPL', 'MSFT', 'NVDA']"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'mode': 'after'"), std::string::npos) << r.out;
}

// A data directory that cannot be written, or no room at start: the console names the cause and
// the path, leaves the cache as it was and makes nothing beside it.
TEST_F(ConsoleProgram, AStartThatCannotWriteTheCacheNamesTheCause) {
  ASSERT_EQ(quorvex({"-c", "gsave tech AAPL"}).status, 0);
  const fs::path data = dir_ / "data", cache = data / "cache.sqlite";
  auto listing = [&] { return testsupport::filesIn(data); };
  const auto before = listing();
  const std::string bytes = slurp(cache);

  // Read-only: the console runs as a user other than the directory's owner.
  const auto rx = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::replace);  // its output files
  fs::permissions(data, rx, fs::perm_options::replace);
  fs::permissions(cache, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                  fs::perm_options::replace);
  auto r = quorvex({"-c", "glist"}, "", {.fileSizeLimit = std::nullopt, .unprivileged = true});
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("data directory " + data.string() + " cannot be written (Permission denied)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("not a valid database"), std::string::npos) << r.err;
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(slurp(cache), bytes);

  // No room: the index file beside the cache cannot grow.
  r = quorvex({"-c", "glist"}, "", {.fileSizeLimit = 16 * 1024});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cache file " + cache.string() + ": cannot read it: the file-size limit"), std::string::npos)
      << r.err;
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(slurp(cache), bytes);
  EXPECT_EQ(quorvex({"-c", "glist tech"}).status, 0);
}

namespace {
// A Yahoo Finance that takes every request and never answers, where the program looks for it.
struct SilentYahoo {
  SilentYahoo() {
    server.otherwise([](const testsupport::HttpServer::Request&) {
      testsupport::HttpServer::Reply r;
      r.stall = true;
      return r;
    });
  }
  testsupport::HttpServer server;
  testsupport::ScopedEnv query{"QUORVEX_YAHOO_URL", server.base()};
  testsupport::ScopedEnv cookie{"QUORVEX_YAHOO_COOKIE_URL", server.base()};
  testsupport::ScopedEnv proxy{"HTTPS_PROXY", std::nullopt};
};
}  // namespace

// Ctrl-C (SIGINT) while `earnings` waits on a Yahoo Finance that never answers: the line stops at
// once, long before the client's time-outs (10 s to connect, 30 s for each wait, 60 s in all),
// and the program leaves in order (the stop said) and then ends by SIGINT, never aborted.
TEST_F(ConsoleProgram, SigintStopsALineThatWaitsOnASilentService) {
  SilentYahoo yahoo;
  const fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
  std::ofstream(in).flush();
  const pid_t pid = startShell(command(program_.string(), {"-c", "earnings AAPL"}, in, out, err), {}, program_);
  ASSERT_GT(pid, 0);

  // The bounds below only keep a broken build from hanging the suite.
  using namespace std::chrono_literals;
  for (int i = 0; i < 1000 && yahoo.server.requestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  const bool asked = yahoo.server.requestCount() > 0;
  ::kill(pid, SIGINT);
  // The raw status: an end by a signal is told apart from an exit.
  std::optional<int> raw;
  for (int i = 0; i < 500 && !raw; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) raw = st;
    else std::this_thread::sleep_for(10ms);
  }
  if (!raw) testsupport::exitOrKill(pid, 0ms);
  ASSERT_TRUE(asked) << "the request never reached the server";
  ASSERT_TRUE(raw) << "the program did not stop within seconds of Ctrl-C";
  const std::string errors = slurp(err);
  ASSERT_TRUE(WIFSIGNALED(*raw)) << "exited with " << WEXITSTATUS(*raw) << "\n" << errors;
  EXPECT_EQ(WTERMSIG(*raw), SIGINT) << errors;
  EXPECT_NE((errors + slurp(out)).find("Stopped: earnings AAPL"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("request failed"), std::string::npos) << errors;
}

// A line that fails beside lines it leaves going (`expand`, when one of its lines failed) fails the
// run with status 1, and whatever still runs as the console leaves is stopped cleanly, never a
// crash on the way out, whether the lines come with -c or piped: a depth in its warm-up (its
// subscription open), the depth of a nested expand, a scale-in waiting on its order, a reporter
// task, and an earnings request waiting on a Yahoo Finance that never answers (stopped at once,
// long before the client's time-outs).
TEST_F(ConsoleProgram, RunsLeftGoingAreStoppedCleanlyAsTheConsoleLeaves) {
  SilentYahoo yahoo;
  const struct {
    const char* line;
    bool stillRunning;  // certainly still running as the console leaves (a one-snapshot depth may end first)
  } cases[] = {
      {"expand depth AAPL {0,1}", false},
      {"expand {depth,nosuch} AAPL 1", false},
      {"expand {expand,nosuch} depth AAPL 5", true},
      {"expand {scale,nosuch} AAPL 100 LMT @ 1", true},
      {"expand {reporter,nosuch} AAPL", true},
      {"expand {earnings,nosuch} AAPL", true},
  };
  for (const auto& c : cases) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(std::string(c.line) + (piped ? " (piped)" : " (-c)"));
      const auto started = std::chrono::steady_clock::now();
      const RunOutcome r = piped ? quorvex({}, std::string(c.line) + "\n") : quorvex({"-c", c.line});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("Exception in multi-command execution?"), std::string::npos) << r.err;
      if (c.stillRunning) {
        EXPECT_NE(r.err.find("Leaving: stopped "), std::string::npos) << r.err;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << r.err;
    }
  }
}

namespace {
// The lines of `err` at error level.
std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);)
    if (l.find(" error ") != std::string::npos) out.push_back(l);
  return out;
}
}  // namespace

// Every file the console writes whole is replaced whole or not at all: a write that fails (the
// process's file-size limit, met as a full disk is, or a folder in the file's place) leaves the
// old file byte for byte and nothing beside it, says why in one line with the system's words,
// and fails the run. (range's list is too small to pass the limit the cache needs to start; its
// file-size case is in test_range.cpp.)
TEST_F(ConsoleProgram, AFileWrittenWholeIsReplacedWholeOrNotAtAll) {
  const fs::path strikes = dir_ / "strikes-SPY.txt";
  const fs::path table = dir_ / "data" / "bardb" / "SPY.60.table.json";
  struct Case {
    std::string name;
    std::string line;
    fs::path file;
    bool folder;  // a folder in the file's place, else an old file and a file-size limit
    std::string says;
  };
  const Case cases[] = {
      {"strikes, a folder", "range SPY 1e300", strikes, true,
       "[SPY] Cannot write strikes to strikes-SPY.txt: Is a directory"},
      {"bar table, a folder", "daylevels SPY 5 \"1 min\"", table, true,
       "[daylevels] Command failed: cannot replace " + table.string() + ": Is a directory"},
      {"bar table, the file-size limit", "daylevels SPY 5 \"1 min\"", table, false,
       "[daylevels] Command failed: cannot write " + table.string() + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c.file);
    fs::create_directories(c.file.parent_path());
    const std::string old = "SPY240412P00500000\nSPY2404";  // what an earlier run left
    if (c.folder) {
      fs::create_directory(c.file);
      std::ofstream(c.file / "kept") << old;
    } else {
      std::ofstream(c.file, std::ios::binary) << old;
    }
    // Standard output to /dev/null: the printed table is not held to the limit.
    const fs::path err = dir_ / "stderr";
    std::ofstream{err};
    fs::create_directories(dir_ / "data");
    const auto before = testsupport::filesIn(c.file.parent_path());
    const std::string cmd = command(program_.string(), {"-c", c.line}, "/dev/null", "/dev/null", err);
    const Launch how{.fileSizeLimit = c.folder ? std::nullopt : std::optional<rlim_t>(256 * 1024),
                     .unprivileged = false};
    EXPECT_EQ(runShell(cmd, how, program_), 1);
    const std::string said = slurp(err);
    ASSERT_EQ(errorLines(said).size(), 1u) << said;
    EXPECT_NE(errorLines(said)[0].find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("standard output"), std::string::npos) << said;
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(c.file));
      EXPECT_EQ(slurp(c.file / "kept"), old);
    } else {
      EXPECT_EQ(slurp(c.file), old);
    }
    EXPECT_EQ(testsupport::filesIn(c.file.parent_path()), before);  // no temporary file left beside it
  }
}

// A line whose answer holds nothing writes nothing over what an earlier line wrote: it fails
// (exit status 1) saying why, and the file or group the earlier line wrote is kept. The rows are
// every command whose source writes a file whole (hobkit's atomic writer, a table file) or stores
// a cache entry; a command that does so with neither a row nor a reason fails the test, so one
// added later is held to it too.
TEST_F(ConsoleProgram, AnAnswerThatHoldsNothingReplacesNoFile) {
  struct Case {
    std::string source;               // the command's file under src/quorvex/cmds
    std::vector<std::string> before;  // the lines that write the file or group first
    std::string line;                 // the line whose answer holds nothing
    std::string says;                 // in its error line
    fs::path file;                    // the file kept byte for byte; empty: the group "tech" holds AAPL
  };
  const Case cases[] = {
      {"quotes/range.cpp", {"range SPY 10"}, "range SPY 0.001",
       "No strike of the ", dir_ / "strikes-SPY.txt"},
      {"quote_mgmt/gsave.cpp", {"gsave tech AAPL"}, "gsave tech XYZZY",
       "[tech] No symbol the broker knows among XYZZY; the group is left as it was", {}},
      {"quote_mgmt/gadd.cpp", {"gsave tech AAPL"}, "gadd tech XYZZY", "", {}},
      {"quote_mgmt/gremove.cpp", {"gsave tech AAPL"}, "gremove tech MSFT", "No matching symbols found?", {}},
  };
  // Writers whose output is no answer that can hold nothing, and why.
  const std::map<std::string, std::string> apart = {
      {"quote_mgmt/gsnapshot.cpp", "stores the live quote list as it stands; an empty list is one the user made"},
      {"quote_mgmt/tintset.cpp", "stores the style typed (checked word by word), no answer"},
      {"utilities/daylevels.cpp", "an empty history fails before the table is written (test_daylevels)"},
  };
  const fs::path cmds = fs::path(QUORVEX_SOURCE_DIR) / "src" / "quorvex" / "cmds";
  std::set<std::string> writers;
  for (const auto& e : fs::recursive_directory_iterator(cmds)) {
    if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
    const std::string text = slurp(e.path());
    for (const char* call : {"writeFileAtomically(", "writeTableSchema(", "cache->set(", "cache->update("})
      if (text.find(call) != std::string::npos) writers.insert(fs::relative(e.path(), cmds).generic_string());
  }
  std::set<std::string> covered;
  for (const Case& c : cases) covered.insert(c.source);
  for (const auto& [source, why] : apart) covered.insert(source);
  EXPECT_EQ(writers, covered) << "a command that writes a file or a cache entry has no row here";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(dir_ / "data");
    fs::remove(dir_ / "strikes-SPY.txt");
    std::vector<std::string> args;
    for (const std::string& line : c.before) {
      args.push_back("-c");
      args.push_back(line);
    }
    const RunOutcome made = quorvex(args);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string old = c.file.empty() ? std::string() : slurp(c.file);
    if (!c.file.empty()) {
      ASSERT_FALSE(old.empty());
    }
    const RunOutcome r = quorvex({"-c", c.line});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (!c.says.empty()) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    if (!c.file.empty()) {
      EXPECT_EQ(slurp(c.file), old);
    } else {
      const RunOutcome listed = quorvex({"-c", "glist tech"});
      EXPECT_NE(listed.out.find("'tech'"), std::string::npos) << listed.out << listed.err;
      EXPECT_NE(listed.out.find("AAPL"), std::string::npos) << listed.out << listed.err;
    }
  }
}

// A word that becomes (part of) a file name is refused, before anything runs, when it holds a
// control character, a separator or "..": one line naming what it holds, no file anywhere, the
// run failed. Letters of any script and emoji are names like any other.
TEST_F(ConsoleProgram, AWordThatBecomesAFileNameHoldsNoControlCharacterOrSeparator) {
  struct Word {
    std::string name;
    std::string line;  // "{}" is the word
    bool slashIsKept;  // the word's "/" is written as "," in the file's name (a future's "/ES")
  };
  const Word words[] = {
      {"range's rename word", "range SPY 2 \"{}\"", false},
      {"range's symbol, the root without a rename word", "range \"{}\" 2", false},
      {"daylevels' symbol", "daylevels \"{}\"", true},
  };
  struct Bad {
    std::string text;
    std::string fault;
  };
  const Bad bads[] = {
      {"\n", "holds the control character U+000A"}, {"\t", "holds the control character U+0009"},
      {"\x1b", "holds the control character U+001B"}, {"\x7f", "holds the control character U+007F"},
      {"/", "holds '/'"},                            {"..", "holds '..'"},
  };
  auto everything = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.path().parent_path() != dir_.path() || !e.path().filename().string().starts_with("std"))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(quorvex({"-c", "meta"}).status, 0);  // the data directory is made
  for (const Word& w : words) {
    for (const Bad& b : bads) {
      const std::string word = "A" + b.text + "B";
      SCOPED_TRACE(w.name + ": " + hobkit::shownFileName(word));
      const auto before = everything();
      auto r = quorvex({"-c", fmt::format(fmt::runtime(w.line), word)});
      EXPECT_EQ(r.status, 1) << r.err;
      const auto errors = errorLines(r.err);
      ASSERT_EQ(errors.size(), 1u) << r.err;
      if (b.text == "/" && w.slashIsKept) {
        EXPECT_EQ(errors[0].find("file"), std::string::npos) << errors[0];  // "A,B" is a name; no such symbol
      } else {
        EXPECT_NE(errors[0].find(b.fault), std::string::npos) << errors[0];
        if (b.text.size() == 1 && b.text[0] != '/') {  // the word shown on its one line, its character escaped
          EXPECT_NE(errors[0].find(fmt::format("A\\x{:02x}B", static_cast<unsigned char>(b.text[0]))),
                    std::string::npos)
              << errors[0];
        }
      }
      EXPECT_EQ(everything(), before);
    }
  }

  // Wide characters, a combining mark and an emoji: the file is written under them.
  auto r = quorvex({"-c", "range SPY 2 \"日本🚀e\u0301\""});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string list = slurp(dir_ / "strikes-日本🚀E\u0301.txt");
  EXPECT_FALSE(list.empty());
  std::istringstream lines(list);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(l.starts_with("日本🚀E\u0301")) << l;
  r = quorvex({"-c", "daylevels \"日本🚀\""});
  EXPECT_EQ(r.err.find("cannot name a bar table file"), std::string::npos) << r.err;  // not found, not refused
}
