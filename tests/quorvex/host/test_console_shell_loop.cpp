// The console in a shell loop at a terminal, as a user runs it once per symbol: Ctrl-C while the
// first run waits (the terminal sends SIGINT to the whole foreground process group: the shell and
// the console) ends that run in order and then the console by SIGINT, so the shell stops the loop
// as it does for any program Ctrl-C ended: the next run, which would place its order, never
// starts. A shell goes on after a child that exits normally, whatever its status, 130 included.
// Started with SIGINT ignored (`trap '' INT`), the console leaves Ctrl-C alone and the loop runs
// to its end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/common.hpp"
#include "support/console_pty.hpp"

namespace fs = std::filesystem;

namespace {

class ConsoleShellLoop : public testsupport::ConsoleTerminal {};

TEST_F(ConsoleShellLoop, CtrlCEndsTheConsoleBySigintAndTheLoopWithIt) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  enum class Lines { cLines, piped };
  enum class Sent { typed, toTheGroup };
  const struct {
    const char* name;
    Lines lines;
    Sent sent;
    bool ignored;  // the shell starts the console with SIGINT ignored
    const char* account;
  } cases[] = {
      {"-c lines, Ctrl-C typed", Lines::cLines, Sent::typed, false, "--empty-account"},
      {"-c lines, SIGINT to the process group", Lines::cLines, Sent::toTheGroup, false, ""},
      {"piped lines, Ctrl-C typed", Lines::piped, Sent::typed, false, ""},
      {"piped lines, SIGINT to the process group", Lines::piped, Sent::toTheGroup, false, "--empty-account"},
      {"-c lines, SIGINT ignored, Ctrl-C typed", Lines::cLines, Sent::typed, true, "--empty-account"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A terminal of its own for each case.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ++n;
    // Where the run waits when Ctrl-C comes: the depth's snapshots, a second apart; a short one
    // where nothing stops it.
    const int snapshots = c.ignored ? 2 : 30;
    const std::string console =
        fmt::format("'{}' --data-dir \"{}-$s\" {}", program_.string(), (dir_.path() / fmt::format("d{}", n)).string(),
                    c.account);
    const std::string run =
        c.lines == Lines::cLines
            ? fmt::format("{} -c \"buy $s 1 LMT @ 100\" -c \"depth $s {}\"", console, snapshots)
            : fmt::format("printf 'buy %s 1 LMT @ 100\\ndepth %s {}\\n' \"$s\" \"$s\" | {}", snapshots, console);
    const std::string script = fmt::format("{}for s in AAPL MSFT; do {}; echo \"== $s: status $?\"; done; echo loop ended",
                                           c.ignored ? "trap '' INT; " : "", run);
    startProgram("/bin/bash", {"bash", "--norc", "--noprofile", "-c", script});
    ASSERT_TRUE(expect("[AAPL] Placed order")) << shown();
    ASSERT_TRUE(expect("AAPL :: 1 of ")) << shown();
    if (c.sent == Sent::typed) {
      type("\x03");
    } else {
      // The shell, the session's leader, leads the terminal's foreground process group.
      ASSERT_EQ(::kill(-pid_, SIGINT), 0);
    }
    readToEnd();
    const int status = exitStatus();
    const std::string screen = output();
    if (c.ignored) {
      EXPECT_EQ(status, 0) << screen;
      EXPECT_NE(screen.find("== AAPL: status 0"), std::string::npos) << screen;
      EXPECT_NE(screen.find("[MSFT] Placed order"), std::string::npos) << screen;
      EXPECT_NE(screen.find("loop ended"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("Stopped:"), std::string::npos) << screen;
      continue;
    }
    // The shell ended by SIGINT too, at the run that Ctrl-C ended: nothing after it ran.
    EXPECT_TRUE(WIFSIGNALED(status_) && WTERMSIG(status_) == SIGINT) << status << "\n" << screen;
    EXPECT_EQ(screen.find("[MSFT]"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("== AAPL"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("loop ended"), std::string::npos) << screen;
    // The run left in order: the depth stopped, named as the line Ctrl-C stopped.
    EXPECT_NE(screen.find(fmt::format("Stopped: depth AAPL {}", snapshots)), std::string::npos) << screen;
  }
}

// An interactive shell at the terminal: Ctrl-C ends the console it ran from its prompt (a job of
// its own in the foreground), the shell drops the rest of that command line (`; echo` never
// runs, as after any program Ctrl-C ended), and `$?` at its next prompt is 130.
TEST_F(ConsoleShellLoop, AnInteractiveShellShows130) {
  startShell();
  ASSERT_TRUE(expect("$ ")) << shown();
  type(consoleCommand() + " -c 'add AAPL' -c 'depth AAPL 30'; echo went\"\"on\r");
  ASSERT_TRUE(expect("AAPL :: 1 of 30")) << shown();
  type("\x03");
  ASSERT_TRUE(expect("Stopped: depth AAPL 30")) << shown();
  ASSERT_TRUE(expect("$ ")) << shown();
  type("echo \"st\"\"atus=$?\"\r");
  ASSERT_TRUE(expect("status=130")) << shown();
  EXPECT_EQ(output().find("wenton"), std::string::npos) << shown();
  type("exit\r");
  readToEnd();
  EXPECT_EQ(exitStatus(), 0) << shown();
}

}  // namespace
