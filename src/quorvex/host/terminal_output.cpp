#include "quorvex/host/terminal_output.hpp"

#include <readline/readline.h>
#include <poll.h>
#include <sys/ioctl.h>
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
std::function<void()> g_onOutputFailure;

// The end of what readline wrote last when it may be the start of a zero-width joiner cut by the
// end of stdio's buffer: held until the rest of it comes, or other output goes.
std::string g_joinerStart;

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

namespace {

// Waits until `fd` takes more; false once the writes of a leave that SIGTERM or SIGHUP asked for
// are overdue. The wait is cut in slices so that a leave that begins meanwhile is seen.
bool waitForRoom(int fd) {
  for (;;) {
    if (hobkit::signals::leaveWritesOverdue()) return false;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, 100) != 0) return true;  // room, or a signal: try again
  }
}

// Whether `fd` takes something now (or has an error to tell).
bool takesNow(int fd) {
  pollfd room{fd, POLLOUT, 0};
  return ::poll(&room, 1, 0) > 0;
}

}  // namespace

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // Once the leave's writes are overdue, only what the output takes at once goes out; a write
    // that blocks even so is interrupted within 100 ms.
    if (hobkit::signals::leaveWritesOverdue() && !takesNow(fd)) return EAGAIN;
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitForRoom(fd)) return EAGAIN;
    } else if (n < 0 && errno == EINTR) {
      continue;  // a signal; the leave's bound is looked at above
    } else {
      return n < 0 ? errno : EIO;  // the output is gone (closed, full disk): nothing more can be shown
    }
  }
  return 0;
}

void writeOut(std::string_view text) {
  if (g_outputError != 0 || text.empty()) return;
  g_outputError = writeAll(STDOUT_FILENO, text);
  g_lastOut = text.back();
  // A reader that went away wants no more, and what a leave drops once its writes are overdue is
  // dropped on purpose: neither is a failure to tell.
  const bool dropped = g_outputError == EAGAIN && hobkit::signals::leaveWritesOverdue();
  if (g_outputError != 0 && g_outputError != EPIPE && !dropped) reportOutputFailure(g_outputError);
}

void reportOutputFailure(int error) {
  if (g_failureSaid) return;
  g_failureSaid = true;
  std::fflush(stderr);
  writeAll(STDERR_FILENO, "quorvex: cannot write to standard output: " +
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
    writeAll(fd, text);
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

int outputError() { return g_outputError; }

}  // namespace quorvex::host::terminal
