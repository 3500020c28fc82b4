#include "quorvex/host/live_block.hpp"

#include <readline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/settings.hpp"
#include "hobkit/text.hpp"
#include "quorvex/host/terminal_output.hpp"

// readline's own count of the cursor's column on screen (not in its public header).
extern "C" int _rl_last_c_pos;
// And of the cursor's row in the line's rows (0: the prompt's first row).
extern "C" int _rl_last_v_pos;
// And of the last row of the line it drew.
extern "C" int _rl_vis_botlin;

namespace quorvex::host {

namespace {

// What a text takes on screen, one entry a character shown: the columns of each (1 or 2; a
// combining mark takes none and has no entry of its own).
using Cells = std::vector<std::uint8_t>;

// Appends the characters of `text` as the terminal shows them, less its escape sequences
// (colours) and the parts of a prompt marked as taking no room.
void appendShown(Cells& cells, std::string_view text) {
  std::string shown;
  bool hidden = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == RL_PROMPT_START_IGNORE) {
      hidden = true;
    } else if (text[i] == RL_PROMPT_END_IGNORE) {
      hidden = false;
    } else if (hidden) {
    } else if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (text[i] < '@' || text[i] > '~')) ++i;  // up to the final byte
    } else {
      shown += text[i];
    }
  }
  for (const std::size_t w : hobkit::text::columnsEach(shown))
    if (w > 0) cells.push_back(static_cast<std::uint8_t>(w));
}

std::size_t total(const Cells& cells) {
  std::size_t sum = 0;
  for (const auto w : cells) sum += w;
  return sum;
}

// The cells of the prompt and of the line being typed as readline writes them in rows of `width`
// columns. A character that does not fit in what is left of a row goes to the next one, and
// readline fills the columns it leaves with blanks, which the terminal then holds as characters
// of the line.
class DrawnLine {
 public:
  explicit DrawnLine(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}

  // A character of `w` columns.
  void add(std::size_t w) {
    if (column_ + w > width_ && column_ > 0) {
      cells_.insert(cells_.end(), width_ - column_, 1);
      column_ = 0;
    }
    cells_.push_back(static_cast<std::uint8_t>(w));
    column_ += w;
    if (column_ >= width_) column_ = 0;
  }
  // A tab: blanks up to the next stop of eight, counted from the start of the screen row it is
  // on, as readline draws it (a stop past the row's end goes on in the next row).
  void addTab() {
    for (std::size_t n = 8 - column_ % 8; n > 0; --n) add(1);
  }
  Cells take() { return std::move(cells_); }

 private:
  std::size_t width_;
  std::size_t column_ = 0;  // in the row being filled
  Cells cells_;
};

// Appends `text` as readline shows it at the prompt after what is drawn before it: control
// characters as ^X, a tab up to the next stop, a byte of eight bits as \ooo unless readline
// writes such bytes as they are (a locale of several bytes a character, or output-meta). In a
// locale of several bytes a character each character takes the columns hobkit::text::columns
// gives it, those of an emoji sequence each its own: readline's drawing reaches the terminal
// without the zero-width joiners (terminal::screenStream), as readline counts it.
void appendLine(DrawnLine& drawn, std::string_view text) {
  const char* meta = rl_variable_value("output-meta");
  const bool multibyte = MB_CUR_MAX > 1;
  const bool raw = multibyte || (meta && std::strcmp(meta, "on") == 0);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      drawn.addTab();
    } else if (c < 0x20 || c == 0x7f) {
      drawn.add(1);
      drawn.add(1);
    } else if (c < 0x80) {
      drawn.add(1);
    } else if (!raw) {
      for (int n = 0; n < 4; ++n) drawn.add(1);
    } else if (multibyte) {
      // The run of characters up to the next ASCII byte, counted as a whole for its sequences.
      std::size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      for (const std::size_t w : hobkit::text::columnsEach(hobkit::text::withoutJoiners(text.substr(i, end - i))))
        if (w > 0) drawn.add(w);
      i = end;
      continue;
    } else {
      drawn.add(1);
    }
    ++i;
  }
}

// The prompt readline shows now (its own, or an incremental search's) and the first `upTo`
// bytes of the line being typed, as they are drawn (shownLine) in rows of `width` columns.
Cells promptAndLine(int upTo, std::size_t width) {
  Cells prompt;
  appendShown(prompt, hobkit::text::withoutJoiners(shownPrompt()));
  DrawnLine drawn(width);
  for (const auto w : prompt) drawn.add(w);
  const auto bytes = static_cast<std::size_t>(std::clamp(upTo, 0, std::max(rl_end, 0)));
  appendLine(drawn, shownLine(std::string_view(rl_line_buffer, bytes)));
  return drawn.take();
}

// Where cells laid out by the terminal in rows of `width` columns end: the row of the last one
// (0 when there is none) and the column after it, which is `width` when it fills its row. A wide
// character that does not fit in what is left of a row goes to the next one.
struct Place {
  std::size_t row = 0;
  std::size_t column = 0;
};
Place layout(const Cells& cells, std::size_t width) {
  Place at;
  for (const auto w : cells) {
    if (at.column + w > width && at.column > 0) {
      ++at.row;
      at.column = 0;
    }
    at.column += w;
  }
  return at;
}

// Whether readline shows a long line in one row, scrolled sideways, instead of wrapping it: when
// asked to, and on a terminal whose cursor cannot move up (a dumb one).
bool sidewaysScrolling() {
  const char* mode = rl_variable_value("horizontal-scroll-mode");
  if (mode && std::strcmp(mode, "on") == 0) return true;
  const std::string term = rl_terminal_name ? rl_terminal_name : hobkit::settings::text("TERM");
  return term.empty() || term == "dumb";
}

// Rows that the prompt and the line being typed take on screen now: when the line ends at the
// end of a row, readline puts the cursor on the next.
std::size_t promptRows() {
  int rows = 0, cols = 0;
  rl_get_screen_size(&rows, &cols);
  if (cols <= 0 || sidewaysScrolling()) return 1;
  const auto width = static_cast<std::size_t>(cols);
  return total(promptAndLine(rl_end, width)) / width + 1;
}

// Rows that a list row of `cells` takes in a window of `width` columns.
std::size_t rowsOf(const Cells& cells, std::size_t width) { return layout(cells, width).row + 1; }

}  // namespace

std::string shownLine(std::string_view line) { return hobkit::log::printable(std::string(line)); }

std::string shownPrompt() { return shownLine(rl_display_prompt ? rl_display_prompt : ""); }

void LiveBlock::redraw(const hobkit::writer::Shown& text, int fd) {
  // A line taller than the window has its first rows out of reach: readline would draw it again
  // from the top row, and every refresh would copy rows into the scroll-back. While it does not
  // fit (there is no room for a list then) a refresh draws nothing; a width change, or a list
  // still to take away, is drawn.
  if (text.empty() && listRows_.empty() && drawnWidth_ == terminal::width() && promptRows() > terminal::height())
    return;
  drawing_ = true;
  erase();
  terminal::show(fd, text);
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
  const bool sameWidth = drawnWidth_ == 0 || width == drawnWidth_;
  if (sameWidth && sidewaysScrolling()) {
    rl_clear_visible_line();  // the cursor ends at the start of the prompt's one row, cleared
    up = below = listRows_.size();
  } else if (sameWidth) {
    // The rows of the prompt's line as the terminal shows them, and the cursor's among them: on
    // the row after a full one when it is at the end of the line, as readline puts it. Should
    // the two counts still differ, the cursor is no lower than readline's own count of its row
    // says: the rows above the line are never taken for the line's.
    const std::size_t before = total(promptAndLine(rl_point, width));
    const std::size_t all = total(promptAndLine(rl_end, width));
    // The rows below the cursor are those that both counts have (readline's has none of a line
    // typed in but not drawn yet): an erase below the last row would move the cursor up.
    const auto readlineRow = static_cast<std::size_t>(std::max(_rl_last_v_pos, 0));
    const auto readlineLastRow = static_cast<std::size_t>(std::max(_rl_vis_botlin, 0));
    const std::size_t cursorRow = std::min(before / width, readlineRow);
    const std::size_t rowsBelow = std::min(all / width > cursorRow ? all / width - cursorRow : 0,
                                           readlineLastRow > readlineRow ? readlineLastRow - readlineRow : 0);
    up = cursorRow + listRows_.size();
    below = up + rowsBelow;
  } else {
    // The cursor's place in the prompt's line, which the terminal rewrapped as one line.
    std::size_t lastRow = 0, cursorRow = 0;
    if (sidewaysScrolling()) {
      // One row, of at most the old width less one: the part of the line around the cursor that
      // readline shows, up to the cursor when it is at the end of the line. readline keeps the
      // cursor's column (its own count, in the columns of the characters shown).
      const std::size_t cursor = std::min<std::size_t>(static_cast<std::size_t>(std::max(_rl_last_c_pos, 0)), drawnWidth_ - 1);
      const std::size_t shown = rl_point == rl_end ? cursor : drawnWidth_ - 1;
      lastRow = (std::max<std::size_t>(shown, 1) - 1) / width;
      cursorRow = std::min(cursor / width, lastRow);
    } else {
      // The line as readline wrote it at the old width (with the blanks it left before wide
      // characters), laid out at the new one.
      const auto drawn = [this](int upTo) { return promptAndLine(upTo, drawnWidth_); };
      const Place at = layout(drawn(rl_point), width), end = layout(drawn(rl_end), width);
      lastRow = end.row;
      // At the end of a full row the cursor waits on it.
      cursorRow = std::min(at.column >= width ? at.row + 1 : at.row, lastRow);
    }
    up = cursorRow;
    for (const Cells& row : listRows_) up += rowsOf(row, width);
    below = up + lastRow - cursorRow;
    rl_reset_screen_size();  // readline wraps its line at the new width from now on
  }
  // The first row is erased on its own and the rows below it from the next one: an erase from
  // the screen's first row and column would be one of the whole screen, which some terminals
  // (tmux) keep in the scroll-back.
  using hobkit::writer::Control;
  hobkit::writer::Shown out = Control::rowStart();
  out += Control::up(up);
  out += Control::eraseRow();
  if (below > 0) {
    out += Control::down();
    out += Control::eraseBelow();
    out += Control::up(1);
  }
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
  hobkit::writer::Shown out;
  for (const auto& l : lines) {
    out += l;
    out += hobkit::writer::Control::eraseRowEnd();
    out += "\n";
    Cells cells;
    appendShown(cells, l.text());
    listRows_.push_back(std::move(cells));
  }
  terminal::show(STDOUT_FILENO, out);
}

}  // namespace quorvex::host
