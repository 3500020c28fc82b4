#include "quorvex/host/terminal_output.hpp"

#include <readline/readline.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hobkit/signals.hpp"
#include "hobkit/startup.hpp"
#include "hobkit/text.hpp"

namespace quorvex::host::terminal {

namespace {

// The error of the first write to standard output that failed, 0 while every one went out. After
// it nothing more is written there: a reader that stopped early (EPIPE) wants no more, and other
// output cannot be shown.
int g_outputError = 0;
// The last byte that went out to standard output: a line end there means the cursor is at the
// start of a row (readline may have written one as it let go of the terminal).
char g_lastOut = '\n';
// Whether the failure of a write to standard output was said on standard error, and who is told
// of it (the console, which then ends the run).
bool g_failureSaid = false;
// Whether the first failed write ended the output without a failure to tell (see writeOut).
bool g_outputEnded = false;
std::function<void()> g_onOutputFailure;

// The end of what readline wrote last when it may be the start of a zero-width joiner cut by the
// end of stdio's buffer: held until the rest of it comes, or other output goes.
std::string g_joinerStart;

// Whether `fd`, whose write failed with EIO, is a terminal that went away (hung up: its window
// closed). A hung-up terminal answers no terminal request any more, so it is known by its kind
// of file; EIO of a disk file is a failure of the disk.
bool terminalGone(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

std::size_t width() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 100;
}

std::size_t height() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

void writeOut(std::string_view text) {
  if (g_outputError != 0 || text.empty()) return;
  g_outputError = hobkit::signals::writeAll(STDOUT_FILENO, text);
  g_lastOut = text.back();
  if (g_outputError == 0) return;
  // A reader that went away wants no more (EPIPE), what a leave drops once its writes are overdue
  // is dropped on purpose, and a terminal that went away (EIO: its window closed, SIGHUP on its
  // way) has ended: none of them is a failure to tell. The console is told all the same, so that
  // no further line runs for output nobody sees.
  g_outputEnded = g_outputError == EPIPE || hobkit::signals::droppedByLeave(g_outputError) ||
                  (g_outputError == EIO && terminalGone(STDOUT_FILENO));
  if (g_outputEnded) {
    if (g_outputError != EPIPE && g_onOutputFailure) g_onOutputFailure();
    return;
  }
  reportOutputFailure(g_outputError);
}

void reportOutputFailure(int error) {
  if (g_failureSaid) return;
  g_failureSaid = true;
  std::fflush(stderr);
  hobkit::signals::writeAll(STDERR_FILENO, "quorvex: cannot write to standard output: " +
                              hobkit::startup::writeFailure(STDOUT_FILENO, error) + "\n");
  if (g_onOutputFailure) g_onOutputFailure();
}

void onOutputFailure(std::function<void()> fn) { g_onOutputFailure = std::move(fn); }

void show(int fd, std::string_view text) {
  if (rl_outstream) std::fflush(rl_outstream);
  if (!g_joinerStart.empty()) writeOut(std::exchange(g_joinerStart, std::string()));
  std::fflush(stdout);
  std::fflush(stderr);
  if (fd == STDOUT_FILENO) {
    writeOut(text);
  } else {
    hobkit::signals::writeAll(fd, text);
  }
}

void endRow() {
  show(STDOUT_FILENO, "");
  if (g_lastOut != '\n') show(STDOUT_FILENO, "\n");
}

// readline's drawing goes out without zero-width joiners: readline counts an emoji sequence
// (woman, joiner, laptop) as the columns of its parts, and a terminal that joins the sequence
// shows it narrower, so that readline's moves of the cursor (up to the line's first row, at each
// key) would land on rows above the line. Shown unjoined, the line takes the columns readline
// counts on every terminal; the line itself keeps its joiners.
FILE* screenStream() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char* data, std::size_t size) -> ssize_t {
    static constexpr std::string_view kJoiner = "\xe2\x80\x8d";  // U+200D in UTF-8
    std::string text = std::exchange(g_joinerStart, std::string()).append(data, size);
    for (std::size_t cut = std::min<std::size_t>(kJoiner.size() - 1, text.size()); cut > 0; --cut) {
      if (kJoiner.starts_with(std::string_view(text).substr(text.size() - cut))) {
        g_joinerStart = text.substr(text.size() - cut);
        text.erase(text.size() - cut);
        break;
      }
    }
    writeOut(hobkit::text::withoutJoiners(text));
    return static_cast<ssize_t>(size);
  };
  return ::fopencookie(nullptr, "w", io);
}

int outputError() { return g_outputEnded ? 0 : g_outputError; }

}  // namespace quorvex::host::terminal
