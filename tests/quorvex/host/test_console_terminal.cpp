// The console at a terminal (a pseudo-terminal): a command's questions are numbered menus read
// at their own prompt; Ctrl-C or an empty answer leaves them without stopping the command, and
// the console's prompt comes back.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// A bound far above what a passing step needs; it only keeps a broken console from hanging.
constexpr int kBoundMs = 10'000;

class ConsoleTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program_)) GTEST_SKIP() << "the quorvex program is not built: " << program_;
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const std::string data = (dir_.path() / "data").string();
      ::setenv("TERM", "dumb", 1);
      ::execl(program_.c_str(), "quorvex", "--data-dir", data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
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

}  // namespace
