#pragma once
// The console program at a pseudo-terminal, driven as a user at a terminal drives it: keys typed,
// the window resized, and what the terminal shows read back through the screen model.
//
//   TEST_F(ConsoleTerminal, Something) {
//     start();
//     ASSERT_TRUE(expect("> ")) << shown();
//     ASSERT_TRUE(enter("math + 1 1", "'result': 2.0")) << shown();
//     EXPECT_EQ(screen().cursorRow(), ">");
//   }
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"
#include "support/screen.hpp"

namespace testsupport {

class ConsoleTerminal : public ::testing::Test {
 protected:
  // A bound far above what a passing step needs; it only keeps a broken console from hanging.
  static constexpr int kBoundMs = 10'000;
  static constexpr std::size_t kRows = Screen::kRows, kCols = Screen::kCols;

  void SetUp() override;
  void TearDown() override;

  // Starts the console at a new pseudo-terminal of `rows_` x `cols_` with TERM=`term_` and the
  // environment `env` (an absent value unsets the variable), on the data directory `data` in the
  // scratch directory. `nonBlocking`: the terminal comes non-blocking, as another program that
  // shares it may leave it.
  void start(const ProgramEnv& env = {}, const std::string& data = "data", bool nonBlocking = false,
             const std::vector<std::string>& args = {});
  // Starts an interactive bash (no start files, "$ " as its prompt) at a new pseudo-terminal, as
  // `start` starts the console: a shell with job control around the console.
  void startShell();
  // The command line that starts the console on the data directory `data`, for the shell.
  std::string consoleCommand(const std::string& data = "data") const;
  void startProgram(const std::filesystem::path& program, std::vector<std::string> words, const ProgramEnv& env = {},
                    bool nonBlocking = false);

  // The window becomes `rows` x `cols`, as when the user resizes it: the terminal's size changes
  // and the kernel sends SIGWINCH to the program in front. What came before it is read first, so
  // that the screen model rewraps it at the point where the terminal would.
  void resize(std::size_t rows, std::size_t cols);

  // What the terminal shows now: everything read so far, with the window's changes where they came.
  // The model is kept and fed only what came since the last call: the waits below look at the
  // screen after every read, and drawing the whole output again each time made a long session's
  // test spend seconds of CPU (minutes under the sanitizers) on the model alone.
  const Screen& screen() const;

  // Reads until the screen shows what `shows` looks for; false at the bound. What was read
  // counts as seen: a later expect looks at what comes after.
  template <typename Shows>
  bool expectScreen(Shows shows) {
    for (int waited = 0; waited < kBoundMs;) {
      if (shows(screen())) {
        seen_.clear();
        return true;
      }
      switch (readSome(100)) {
        case Read::nothing: waited += 100; break;
        case Read::closed: return shows(screen());
        case Read::some: break;
      }
    }
    return false;
  }

  // Reads until the cursor's row shows the prompt with `line` (trailing blanks dropped): the
  // screen at rest. The quote list is refreshed every second, each time erased and then drawn
  // with the prompt below it, so what was read just after a prompt may end between the two.
  bool expectPrompt(const std::string& line = ">");

  // One line at the prompt: types `line` and its Return, waits for `answer` (the text the line
  // prints last; "" for none) in what comes after the keys, and then for the prompt at rest, a
  // new one: drawn after the answer, with the line's own row (the prompt and the line) above it.
  // The quote list's refresh draws the prompt again every second, so a prompt from before the
  // line would otherwise satisfy the wait. False at the bound.
  bool enter(const std::string& line, const std::string& answer);

  // Reads until `text` has appeared in what came since the last expect; false at the bound.
  bool expect(const std::string& text);
  // Reads what the console shows until it closes the terminal (bounded).
  void readToEnd();
  // Reads what comes for `ms` milliseconds, counted as seen.
  void readFor(int ms);
  void type(const std::string& keys);
  // Waits (bounded) until the console has stopped; false at the bound.
  bool stopped();
  // The console's exit status, -2 when it has not exited within the bound.
  int exitStatus();
  // What the terminal showed, and what the console process was doing when a step failed: its
  // state, where it sleeps, and its pending, blocked and caught signals.
  std::string shown() const;

  ScratchDir dir_;
  std::filesystem::path program_ = std::filesystem::path(QUORVEX_BIN_DIR) / "quorvex";
  std::string term_ = "dumb";
  // Runs in the started program's process just before it becomes the program: redirections of
  // its standard descriptors away from the terminal (`quorvex > /dev/full`, `quorvex 2> file`).
  std::function<void()> inChild_;
  std::size_t rows_ = kRows, cols_ = kCols;  // the window a start opens
  pid_t pid_ = -1;
  int status_ = 0;  // how the process ended, as waitpid says, once exitStatus saw it end
  int fd_ = -1;
  std::string seen_;  // what came since the last expect

  // Everything the terminal was sent since the program started, or since clearOutput.
  const std::string& output() const { return all_; }
  // Forgets what was read: output(), the screen and what expect looks at start again from what
  // comes next. Every start does this; a test that starts a terminal of its own calls it first.
  void clearOutput();

 private:
  enum class Read { nothing, some, closed };
  // Waits up to `ms` for output and reads what there is into seen_ and all_.
  Read readSome(int ms);

  struct Resize {
    std::size_t at;  // where in all_ it came
    std::size_t rows, cols;
  };
  std::vector<Resize> resizes_;
  std::size_t startRows_ = kRows, startCols_ = kCols;
  std::string all_;
  // The screen as far as all_ was fed to it, and how many of resizes_ it has taken.
  mutable Screen screen_{kRows, kCols};
  mutable std::size_t fed_ = 0, resized_ = 0;
};

// The cases that draw the screen run at a dumb terminal and at a real one, where readline wraps
// long lines, moves the cursor up and turns bracketed paste on and off around each prompt:
//   INSTANTIATE_TEST_SUITE_P(Terms, ConsoleScreen, ::testing::Values("dumb", "xterm-256color"), termName);
class ConsoleScreen : public ConsoleTerminal, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ConsoleTerminal::SetUp();
    term_ = GetParam();
  }
};

std::string termName(const ::testing::TestParamInfo<const char*>& info);

// Whether the quote list whose rows start with `list` shows once, counting the scroll-back, with
// its rows one after the other right above the prompt's line, which begins with `prompt` and
// holds the cursor: no frozen copy of a row stays anywhere.
::testing::AssertionResult oneLiveList(const Screen& screen, const std::vector<std::string>& list,
                                       const std::string& prompt);

}  // namespace testsupport
