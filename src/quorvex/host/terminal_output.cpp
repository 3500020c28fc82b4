#include "quorvex/host/terminal_output.hpp"

#include <readline/readline.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "hobkit/text.hpp"

namespace quorvex::host::terminal {

namespace {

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

void show(int fd, const hobkit::writer::Shown& shown) {
  if (rl_outstream) std::fflush(rl_outstream);
  if (!g_joinerStart.empty()) hobkit::writer::drawnByEditor(std::exchange(g_joinerStart, std::string()));
  if (fd == STDOUT_FILENO) {
    hobkit::writer::toOutput(shown);
  } else {
    hobkit::writer::toError(shown);
  }
}

void endRow() {
  show(STDOUT_FILENO, "");
  if (!hobkit::writer::atLineStart()) show(STDOUT_FILENO, "\n");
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
    hobkit::writer::drawnByEditor(hobkit::text::withoutJoiners(text));
    return static_cast<ssize_t>(size);
  };
  return ::fopencookie(nullptr, "w", io);
}

}  // namespace quorvex::host::terminal
