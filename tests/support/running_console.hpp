#pragma once
// A console process that a test talks to while it runs, started as a user starts it: with -c lines
// (standard input empty), on piped input, at a pseudo-terminal, or typed at an interactive shell
// (bash --norc -i) at a pseudo-terminal, so that the signals a shell adds (a window that closes
// sends the console the kernel's SIGHUP and the shell's) come too. Every wait is bounded; a process
// still running at the end is killed. Also the bounded wait for any child process.
//
//   testsupport::RunningConsole console(testsupport::consoleStart(testsupport::ConsoleInput::piped), dir);
//   console.send("add AAPL\n");
//   ASSERT_TRUE(console.waitFor("'added'")) << console.output();
//   console.closeInput();
//   EXPECT_EQ(console.finish(), 0) << console.output();
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/program_run.hpp"

namespace testsupport {

// The bounds of the waits below: far above what a passing step needs; they only keep a broken
// console from hanging the tests.
inline constexpr auto kConsoleBound = std::chrono::seconds(20);

// A child's wait status (as waitpid gives it) once it has ended; nothing at `bound`, when the child
// is still running (it is left so), or when it is no child of this process.
std::optional<int> waitStatusWithin(pid_t pid, std::chrono::milliseconds bound = kConsoleBound);

// A child's exit status once it has ended (128 + the signal that ended it); nothing at `bound`,
// when the child is still running (it is left so).
std::optional<int> exitWithin(pid_t pid, std::chrono::milliseconds bound = kConsoleBound);

// The same, and a child still running at `bound` is killed: -2 then.
int exitOrKill(pid_t pid, std::chrono::milliseconds bound = kConsoleBound);

// Where the console reads its lines from.
enum class ConsoleInput {
  none,      // standard input empty: -c lines
  piped,     // a pipe the test writes to
  terminal,  // a pseudo-terminal of 40 x 120, TERM=dumb, the console its session's leader
  shell,     // the same terminal with bash --norc -i on it, where the console is typed as a command
};

struct ConsoleStart {
  ConsoleInput input = ConsoleInput::none;
  std::vector<std::string> args;  // after --data-dir
  // The data directory; `dir`/data when empty.
  std::filesystem::path data;
  // Standard error goes to a file (errors()), so that what the console says as it leaves can be
  // read after its terminal or output is gone; otherwise to standard output's pipe or terminal.
  bool errorsToFile = true;
  // Standard output comes non-blocking, as another program that shares it may leave it.
  bool nonBlocking = false;
  // On pipes: what standard output's pipe holds unread, when not 0 (at least a page): a small pipe
  // is held by a line that prints less than the default holds.
  int outputPipeBytes = 0;
  // SIGHUP ignored, as `nohup` starts the console.
  bool ignoreHangUp = false;
  // Signals ignored as the console starts, as a shell without job control starts `cmd &` (SIGINT
  // and SIGQUIT ignored).
  std::vector<int> ignored;
  // Signals blocked as the console starts, as a parent that blocks signals while it forks (some
  // supervisors and language runtimes do) passes its mask on.
  std::vector<int> blocked;
  // On pipes: a shell between the test and the console (/bin/bash, /bin/dash), as a supervisor
  // starts a service whose command is a shell line: `SHELL -c 'quorvex ARGS; exit $?'`, so that the
  // shell stays and waits for it, the shell the leader of a process group of its own.
  // consoleStarted() finds the console among the shell's children; signalGroup() signals both.
  std::filesystem::path shellBetween;
  // No outside service: the test's own QUORVEX_* variables, HOME, tokens and proxy are dropped;
  // HOME and QUORVEX_DATA_DIR name `dir` and the data directory, every outside service points at
  // a closed loopback port and the market-data key is set, so the console reaches no network.
  // Otherwise the console has the test's environment (which a test may set for it).
  bool noOutsideService = false;
  // Variables set (a value) or taken out (none) on top of the above.
  ProgramEnv env;
  // The bound of each of RunningConsole's waits for this console.
  std::chrono::milliseconds bound = kConsoleBound;
};

// The console reading from `input`, with `args` after --data-dir, the rest as ConsoleStart has it.
inline ConsoleStart consoleStart(ConsoleInput input, std::vector<std::string> args = {}) {
  ConsoleStart how;
  how.input = input;
  how.args = std::move(args);
  return how;
}

class RunningConsole {
 public:
  // Starts the console (or the shell, which then starts it) in the working directory `dir`.
  RunningConsole(const ConsoleStart& how, const std::filesystem::path& dir);
  ~RunningConsole();
  RunningConsole(const RunningConsole&) = delete;
  RunningConsole& operator=(const RunningConsole&) = delete;

  bool started() const { return pid_ > 0; }
  // The bound of the waits from now on (ConsoleStart::bound until then).
  void setBound(std::chrono::milliseconds bound) { bound_ = bound; }
  // The console's process id (at a shell, once consoleStarted saw it).
  pid_t pid() const { return consolePid_; }
  // The terminal's master side; -1 without one.
  int terminal() const { return terminal_ ? fd_ : -1; }
  // The reading end of standard output's pipe; -1 at a terminal.
  int outputPipe() const { return terminal_ ? -1 : fd_; }

  // At a shell: types the console's command line and waits (bounded) until the console is the
  // terminal's foreground process; with a shell between on pipes, waits (bounded) until the shell
  // has started it; false at the bound.
  bool consoleStarted();

  // Keys typed at the terminal, or text written to the piped input. Writing to a console that has
  // gone fails the test; its SIGPIPE does not end the test program.
  void send(const std::string& text);
  // Writes `text` as the console takes it while reading standard output (or the screen), so that
  // more than a pipe holds goes in without blocking, until all of it is in and `marker` has come
  // after what earlier waits took; false at the bound or when the output ends first.
  bool sendUntil(const std::string& text, const std::string& marker);
  void signal(int sig);
  // `sig` to the whole process group of a shell between (the shell and the console).
  void signalGroup(int sig);
  // Ends the piped input, or closes the terminal under the console (its master side goes, as when
  // the window closes).
  void closeInput();

  // Reads until `text` has come (on standard output, the screen or standard error's file) after
  // what earlier waits took; false at the bound.
  bool waitFor(const std::string& text);
  // Reads standard output (or the screen) alone until `text` has come; false at the bound or its end.
  bool waitForOutput(const std::string& text);

  // The console's exit status once it has ended, what it wrote read to the end: 128 + the signal
  // that ended it; -2 when it is still running at the bound. At a shell the shell says it (the
  // terminal must still be there); once the terminal is closed under it the console is no child
  // of the test's: -1 once it has gone. With a shell between on pipes: the shell's status, once
  // the console has gone too.
  int finish();
  // The same, read slowly for the first `during`: at most `bytes` at a time, `pause` after each
  // read (a reader that takes everything, but more slowly than it is written).
  int finishSlowly(std::size_t bytes, std::chrono::milliseconds pause, std::chrono::milliseconds during);
  // The same, reading nothing of what it writes meanwhile (its output stays held).
  int endedUnread();
  // How the child (the console, or the shell between) ended, as waitpid gave it, once finish()
  // or endedUnread() saw it end: a status of 130 is an exit with 130 or an end by SIGINT, which a
  // shell that runs it tells apart (it goes on after the first, it stops after the second).
  std::optional<int> waitStatus() const { return waitStatus_; }
  // Whether that wait status says the child ended by `sig`.
  bool endedBy(int sig) const;

  // Whether standard output (or the screen) has ended: the console closed it or left.
  bool outputEnded() const { return outEnded_; }

  // What standard output (or the screen) showed, and standard error's file (and its path, for
  // reading a large one piece by piece).
  const std::string& out() const { return out_; }
  std::string errors() const;
  const std::filesystem::path& errorsFile() const { return errFile_; }
  // Both, for a failure message.
  std::string output() const;

 private:
  int ended(bool reading);
  bool readSome(int waitMs);

  // How much one read takes, the pause after it, and until when (finishSlowly).
  std::size_t readBytes_ = 65536;
  std::chrono::milliseconds readPause_{0};
  std::chrono::steady_clock::time_point slowUntil_{};
  bool terminal_ = false;
  bool shell_ = false;
  bool shellBetween_ = false;
  std::chrono::milliseconds bound_;
  std::filesystem::path errFile_;
  std::string commandLine_;  // what is typed at the shell
  pid_t pid_ = -1;           // the child: the console, or the shell
  pid_t consolePid_ = -1;
  int fd_ = -1;  // the terminal's master side, or the pipe of standard output
  int in_ = -1;  // the piped input
  std::string out_;
  std::size_t outFrom_ = 0, errFrom_ = 0, outOnlyFrom_ = 0;
  bool outEnded_ = false;
  std::optional<int> waitStatus_;
};

// Whether process `pid` catches `signal` (a handler is installed), from /proc.
bool catchesSignal(pid_t pid, int signal);

}  // namespace testsupport
