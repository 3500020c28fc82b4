#include "quorvex/host/live_block.hpp"

#include <readline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "quorvex/host/terminal_output.hpp"

namespace quorvex::host {

namespace {

// Columns that `text` takes on screen: its characters, less the escape sequences (colours) in it.
std::size_t screenColumns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (text[i] < '@' || text[i] > '~')) ++i;  // up to the final byte
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++columns;  // not a UTF-8 continuation byte
    }
  }
  return columns;
}

// Columns that readline takes to show `text` at the prompt when it starts at column `column`:
// control characters as ^X, a tab up to the next stop of eight, a byte of eight bits as \ooo
// unless readline writes such bytes as they are (a locale of several bytes a character, or
// output-meta).
std::size_t lineColumns(std::string_view text, std::size_t column) {
  const char* meta = rl_variable_value("output-meta");
  const bool multibyte = MB_CUR_MAX > 1;
  const bool raw = multibyte || (meta && std::strcmp(meta, "on") == 0);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      column = (column / 8 + 1) * 8;
    } else if (c < 0x20 || c == 0x7f) {
      column += 2;
    } else if (c < 0x80) {
      column += 1;
    } else if (!raw) {
      column += 4;
    } else if (!multibyte || (c & 0xC0) != 0x80) {
      column += 1;
    }
  }
  return column;
}

// Columns of the prompt readline shows now (its own, or an incremental search's), less the
// parts marked as taking none.
std::size_t promptColumns() {
  std::string_view prompt = rl_display_prompt ? rl_display_prompt : "";
  std::string shown;
  for (bool hidden = false; !prompt.empty(); prompt.remove_prefix(1)) {
    if (prompt.front() == RL_PROMPT_START_IGNORE) {
      hidden = true;
    } else if (prompt.front() == RL_PROMPT_END_IGNORE) {
      hidden = false;
    } else if (!hidden) {
      shown += prompt.front();
    }
  }
  return screenColumns(shown);
}

// Whether readline shows a long line in one row, scrolled sideways, instead of wrapping it: when
// asked to, and on a terminal whose cursor cannot move up (a dumb one).
bool sidewaysScrolling() {
  const char* mode = rl_variable_value("horizontal-scroll-mode");
  if (mode && std::strcmp(mode, "on") == 0) return true;
  const char* term = rl_terminal_name ? rl_terminal_name : std::getenv("TERM");
  return !term || !*term || std::strcmp(term, "dumb") == 0;
}

// Rows that the prompt and the line being typed take on screen now.
std::size_t promptRows() {
  int rows = 0, cols = 0;
  rl_get_screen_size(&rows, &cols);
  if (cols <= 0 || sidewaysScrolling()) return 1;
  const std::size_t columns = lineColumns(std::string_view(rl_line_buffer, static_cast<std::size_t>(rl_end)), promptColumns());
  return columns / static_cast<std::size_t>(cols) + 1;
}

}  // namespace

void LiveBlock::redraw(std::string_view text) {
  drawing_ = true;
  erase();
  terminal::show(STDOUT_FILENO, text);
  draw();
  rl_forced_update_display();
  drawing_ = false;
}

void LiveBlock::drop() {
  if (listRows_.empty() && drawnWidth_ == terminal::width()) return;
  drawing_ = true;
  erase();
  rl_forced_update_display();
  drawing_ = false;
}

void LiveBlock::forget() {
  listRows_.clear();
  drawnWidth_ = 0;
}

void LiveBlock::forgetList() {
  listRows_.clear();
  drawnWidth_ = terminal::width();
}

bool LiveBlock::overflows() const {
  return !listRows_.empty() && listRows_.size() + promptRows() > terminal::height();
}

// Takes the quote list and the prompt's line off the screen: the cursor goes to the row where
// the list begins and everything from there down is erased; readline then draws its line from
// there. When the window's width changed since they were drawn, the terminal has rewrapped
// their rows (a row wider than the window now takes several), so the rows are counted at the
// new width instead of readline's count of its own rows, which is the old width's.
void LiveBlock::erase() {
  const std::size_t width = terminal::width();
  std::size_t up = 0;     // rows from the cursor up to the list's first row
  std::size_t below = 0;  // rows of the block below that first row
  if (drawnWidth_ == 0 || width == drawnWidth_) {
    rl_clear_visible_line();  // the cursor ends at the start of the prompt's first row, cleared
    up = below = listRows_.size();
  } else {
    // The cursor's place in the prompt's line, which the terminal rewrapped as one line.
    const auto columns = [](int upTo) {
      return lineColumns(std::string_view(rl_line_buffer, static_cast<std::size_t>(upTo)), promptColumns());
    };
    std::size_t at = columns(rl_point), end = columns(rl_end);
    if (sidewaysScrolling()) {
      at = std::min(at, drawnWidth_ - 1);
      end = std::min(end, drawnWidth_ - 1);
    }
    const std::size_t lastRow = (std::max<std::size_t>(end, 1) - 1) / width;
    const std::size_t cursorRow = std::min(at / width, lastRow);  // at the end of a full row: on it
    up = cursorRow;
    for (const std::size_t taken : listRows_) up += std::max<std::size_t>(1, (taken + width - 1) / width);
    below = up + lastRow - cursorRow;
    rl_reset_screen_size();  // readline wraps its line at the new width from now on
  }
  // The first row is erased on its own and the rows below it from the next one: an erase from
  // the screen's first row and column would be one of the whole screen, which some terminals
  // (tmux) keep in the scroll-back.
  std::string out = "\r";
  if (up > 0) out += fmt::format("\033[{}A", up);
  out += "\033[2K";
  if (below > 0) out += "\033[B\033[J\033[A";
  terminal::show(STDOUT_FILENO, out);
  listRows_.clear();
  drawnWidth_ = width;
  rl_on_new_line();
}

// Draws the list, cut to the room the window leaves above the prompt's line: the list and the
// prompt's line must fit on the screen, or every redraw would scroll the list's first rows into
// the scroll-back. Rows past the room are summed up in one line (":N" still names them).
void LiveBlock::draw() {
  drawnWidth_ = terminal::width();
  auto rows = rows_(drawnWidth_ - 1);
  if (!rows) {
    listRows_.clear();
    return;
  }
  auto& lines = *rows;
  const std::size_t height = terminal::height();
  const std::size_t promptTakes = promptRows();
  const std::size_t room = height > promptTakes ? height - promptTakes : 0;
  if (lines.size() > room) {
    const std::size_t shown = room > 0 ? room - 1 : 0;
    const std::size_t hidden = lines.size() - shown;
    lines.resize(shown);
    if (room > 0)
      lines.push_back(fmt::format("... {} more rows, :{} to :{}", hidden, lines.size(), lines.size() + hidden - 1));
  }
  std::string out;
  for (const auto& l : lines) {
    out += l + "\033[K\n";
    listRows_.push_back(screenColumns(l));
  }
  terminal::show(STDOUT_FILENO, out);
}

}  // namespace quorvex::host
