#include "support/screen.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <tuple>

#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"

namespace testsupport {

namespace {

constexpr char32_t kJoiner = U'\u200d';

}  // namespace

int Screen::columns(char32_t cp) {
  // The locale only for this call, on this thread: the process's own stays as it is.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return 1;
  const locale_t before = ::uselocale(utf8);
  const int width = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(before);
  return width < 0 ? 1 : width;
}

Screen::Screen(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), lines_(rows) {}

Screen::Screen(std::string_view output, std::size_t rows, std::size_t cols) : Screen(rows, cols) { feed(output); }

void Screen::feed(std::string_view output) {
  held_ += output;
  std::size_t i = 0;
  while (i < held_.size()) {
    const auto c = static_cast<unsigned char>(held_[i]);
    if (c == 0x1b) {
      const std::size_t used = escape(i);
      if (used == 0) break;
      i += used;
    } else if (held_.compare(i, 2, "\xc2\x9b") == 0) {
      // CSI in one character, U+009B. tmux passes over it in UTF-8; terminals that take C1
      // controls act on it, and so does the model, so that a console that sent it raw shows.
      std::size_t end = i + 2;
      while (end < held_.size() && (held_[end] < '@' || held_[end] > '~')) ++end;
      if (end == held_.size()) break;
      csi(held_.substr(i + 2, end - i - 2), held_[end]);
      i = end + 1;
    } else if (c < 0x20 || c == 0x7f) {
      control(static_cast<char>(c));
      ++i;
    } else {
      const std::size_t length = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      if (i + length > held_.size()) break;
      char32_t cp = length == 1 ? c : c & (0x3f >> (length - 1));
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(held_[i + k]) & 0x3f);
      put(cp);
      i += length;
    }
  }
  held_.erase(0, i);
}

void Screen::resize(std::size_t rows, std::size_t cols) {
  if (cols != cols_) reflow(cols);
  if (rows < rows_) {
    // Blank rows below the cursor go first; what is still too much goes to the scroll-back.
    std::size_t drop = rows_ - rows;
    while (drop > 0 && row_ + 1 < rows_ && lines_.back().cells.empty()) {
      lines_.pop_back();
      --rows_;
      --drop;
    }
    const std::size_t up = std::min(drop, row_);
    top_ += up;
    row_ -= up;
    lines_.resize(top_ + rows);
  } else if (rows > rows_) {
    // Rows come back from the scroll-back first, then blank ones below.
    const std::size_t back = std::min(top_, rows - rows_);
    top_ -= back;
    row_ += back;
    lines_.resize(top_ + rows);
  }
  rows_ = rows;
}

std::vector<std::string> Screen::rows() const {
  std::vector<std::string> out;
  for (std::size_t r = top_; r < lines_.size(); ++r) out.push_back(shown(lines_[r]));
  return out;
}

std::vector<std::string> Screen::scrollBackAndRows() const {
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(shown(line));
  return out;
}

std::size_t Screen::rowsStartingWith(const std::string& start, bool withScrollBack) const {
  auto all = withScrollBack ? scrollBackAndRows() : rows();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.starts_with(start); }));
}

std::string Screen::cursorRow() const { return shown(lines_[top_ + row_]); }

std::string Screen::text() const {
  std::string out;
  for (const auto& r : scrollBackAndRows()) out += r + "\n";
  return out + "(" + std::to_string(top_) + " rows in the scroll-back; the cursor at row " + std::to_string(row_) +
         ", column " + std::to_string(col_) + " of " + std::to_string(rows_) + " x " + std::to_string(cols_) + ")\n";
}

std::string Screen::shown(const Line& line) {
  std::string out;
  for (const Cell& cell : line.cells) {
    if (cell.wideRight) continue;
    if (cell.chars.empty()) out += ' ';
    for (const char32_t cp : cell.chars) hobkit::pytext::appendUtf8(out, cp);
  }
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

std::size_t Screen::column() const { return std::min(col_, cols_ - 1); }

bool Screen::wideLeft(const Line& line, std::size_t c) {
  return c + 1 < line.cells.size() && line.cells[c + 1].wideRight;
}

void Screen::keepWhole(Line& line, std::size_t c) {
  if (c == 0 || c >= line.cells.size() || !line.cells[c].wideRight) return;
  line.cells[c - 1] = Cell{};
  line.cells[c] = Cell{};
}

void Screen::put(char32_t cp) {
  const int width = columns(cp);
  if (cp == kJoiner) {
    // tmux joins what follows a joiner to a wide character (an emoji sequence) and drops a joiner
    // after anything else.
    const std::size_t c = std::min(col_, cols_);
    if (c > 0 && c - 1 < here().cells.size()) {
      const std::size_t at = here().cells[c - 1].wideRight ? c - 2 : c - 1;
      if (wideLeft(here(), at)) {
        here().cells[at].chars.push_back(cp);
        afterJoiner_ = true;
      }
    }
    return;
  }
  if (width == 0 || afterJoiner_) {
    afterJoiner_ = false;
    join(cp);
    return;
  }
  const auto w = static_cast<std::size_t>(std::min(width, 2));
  if (col_ + w > cols_) {  // the wrap pending from the last character, or a wide one that does not fit
    here().wrapped = true;
    here().wrappedEarly = col_ < cols_;
    col_ = 0;
    lineFeed();
  }
  Line& line = here();
  keepWhole(line, col_);
  keepWhole(line, col_ + w);
  if (line.cells.size() < col_ + w) line.cells.resize(col_ + w);
  line.cells[col_] = Cell{std::u32string(1, cp), false};
  if (w == 2) line.cells[col_ + 1] = Cell{U"", true};
  col_ += w;
}

// A mark of no width joins the character left of the cursor; at the first column there is none.
void Screen::join(char32_t cp) {
  const std::size_t c = std::min(col_, cols_);
  if (c == 0) return;
  Line& line = here();
  if (line.cells.size() < c) line.cells.resize(c);
  Cell& cell = line.cells[c - 1].wideRight && c >= 2 ? line.cells[c - 2] : line.cells[c - 1];
  if (cell.chars.empty()) cell.chars = U" ";
  cell.chars.push_back(cp);
}

void Screen::lineFeed() {
  if (row_ + 1 < rows_) {
    ++row_;
  } else {
    lines_.emplace_back();
    ++top_;
  }
}

void Screen::control(char c) {
  if (c == '\r') {
    col_ = 0;
  } else if (c == '\n') {
    col_ = column();
    lineFeed();
  } else if (c == '\b') {
    if (col_ > 0) {
      --col_;  // from a pending wrap, onto the last column
    } else if (row_ > 0 && lines_[top_ + row_ - 1].wrapped) {
      // tmux goes back over a wrap, to the last column of the row before.
      --row_;
      col_ = cols_ - 1;
    }
  } else if (c == '\t') {
    col_ = std::min(cols_ - 1, (column() / 8 + 1) * 8);
  }
}

// The escape sequence at held_[at]: the bytes it takes, 0 when it is not complete yet.
std::size_t Screen::escape(std::size_t at) {
  if (at + 1 >= held_.size()) return 0;
  const char kind = held_[at + 1];
  if (kind == '[') {
    std::size_t end = at + 2;
    while (end < held_.size() && (held_[end] < '@' || held_[end] > '~')) ++end;
    if (end == held_.size()) return 0;
    csi(held_.substr(at + 2, end - at - 2), held_[end]);
    return end - at + 1;
  }
  if (kind == ']') {  // a title or another string, to BEL or ESC backslash: kept, not drawn
    for (std::size_t end = at + 2; end < held_.size(); ++end) {
      const bool bel = held_[end] == '\a';
      if (bel || (held_[end] == '\033' && end + 1 < held_.size() && held_[end + 1] == '\\')) {
        oscs_.push_back(held_.substr(at + 2, end - at - 2));
        return end - at + (bel ? 1 : 2);
      }
    }
    return 0;
  }
  if (kind == '(' || kind == ')' || kind == '#') return at + 2 < held_.size() ? 3 : 0;
  if (kind == 'M') {  // reverse index (screen's cursor up): the column and a pending wrap kept
    if (row_ > 0) {
      --row_;
    } else {  // at the top the rows move down, the last one goes
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(top_), Line{});
      lines_.pop_back();
    }
  } else if (kind == '7') {
    saved_ = {row_, col_};
  } else if (kind == '8') {
    std::tie(row_, col_) = saved_;
  }
  return 2;
}

void Screen::csi(const std::string& params, char op) {
  if (op == 'n') ++reports_;  // a report asked for (the cursor's place, the terminal's state)
  if (!params.empty() && !hobkit::text::isAsciiDigit(params[0]) && params[0] != ';') return;  // private modes
  std::vector<std::size_t> p;
  std::stringstream in(params);
  for (std::string part; std::getline(in, part, ';');) p.push_back(part.empty() ? 0 : std::stoul(part));
  auto arg = [&](std::size_t i, std::size_t otherwise) { return i < p.size() && p[i] > 0 ? p[i] : otherwise; };
  const std::size_t n = arg(0, 1);
  const std::size_t mode = p.empty() ? 0 : p[0];
  switch (op) {
    case 'A': row_ -= std::min(n, row_); col_ = column(); break;
    case 'B': row_ = std::min(rows_ - 1, row_ + n); col_ = column(); break;
    case 'C': col_ = std::min(cols_ - 1, column() + n); break;
    case 'D': col_ -= std::min(n, col_); break;  // from a pending wrap, counted from the margin
    case 'G': col_ = std::min(cols_, n) - 1; break;
    case 'd': row_ = std::min(rows_, n) - 1; break;
    case 'H':
    case 'f':
      row_ = std::min(rows_, arg(0, 1)) - 1;
      col_ = std::min(cols_, arg(1, 1)) - 1;
      break;
    case 'K': eraseInLine(mode); break;
    case 'J':
      if ((mode == 0 && row_ == 0 && col_ == 0) || mode == 2) {
        // The whole screen: what it showed goes to the scroll-back first, as tmux (its
        // scroll-on-clear) and other terminals keep it.
        std::size_t used = rows_;
        while (used > 0 && lines_[top_ + used - 1].cells.empty()) --used;
        for (std::size_t r = 0; r < used; ++r) lines_.emplace_back();
        top_ += used;
      } else if (mode == 0) {
        eraseInLine(0);
        for (std::size_t r = top_ + row_ + 1; r < lines_.size(); ++r) lines_[r] = Line{};
      } else if (mode == 1) {
        for (std::size_t r = top_; r < top_ + row_; ++r) lines_[r] = Line{};
        eraseInLine(1);
      } else if (mode == 3) {
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(top_));
        top_ = 0;
      }
      break;
    case '@': {  // blanks inserted at the cursor, the rest shifted right
      Line& line = here();
      if (col_ < cols_ && line.cells.size() > col_) {
        keepWhole(line, col_);
        line.cells.insert(line.cells.begin() + static_cast<std::ptrdiff_t>(col_), std::min(n, cols_ - col_), Cell{});
        if (line.cells.size() > cols_) {
          if (line.cells[cols_].wideRight) line.cells[cols_ - 1] = Cell{};  // a wide character cut by the margin
          line.cells.resize(cols_);
        }
      }
      break;
    }
    case 'P': {  // characters deleted at the cursor, the rest shifted left
      Line& line = here();
      if (col_ < cols_ && line.cells.size() > col_) {
        const std::size_t gone = std::min(n, line.cells.size() - col_);
        keepWhole(line, col_);
        keepWhole(line, col_ + gone);
        line.cells.erase(line.cells.begin() + static_cast<std::ptrdiff_t>(col_),
                         line.cells.begin() + static_cast<std::ptrdiff_t>(col_ + gone));
      }
      break;
    }
    case 'X': {  // characters blanked from the cursor on
      Line& line = here();
      if (col_ < cols_) {
        const std::size_t end = std::min(line.cells.size(), col_ + n);
        keepWhole(line, col_);
        keepWhole(line, end);
        for (std::size_t c = col_; c < end; ++c) line.cells[c] = Cell{};
      }
      break;
    }
    default: break;  // colours and the rest
  }
}

void Screen::eraseInLine(std::size_t mode) {
  Line& line = here();
  if (mode == 0) {
    // From the cursor to the end; at a pending wrap tmux erases nothing and the wrap stays pending.
    if (col_ >= cols_) return;
    keepWhole(line, col_);
    line.cells.resize(std::min(line.cells.size(), col_));
    line.wrapped = line.wrappedEarly = false;
  } else if (mode == 1) {
    const std::size_t last = column();
    keepWhole(line, last + 1);
    for (std::size_t c = 0; c <= last && c < line.cells.size(); ++c) line.cells[c] = Cell{};
  } else if (mode == 2) {
    line = Line{};
  }
}

// Rewraps every line, the scroll-back's too, at `cols` columns; a wide character that does not fit
// at the end of a row goes to the next. The cursor keeps its place in its line, and the screen
// shows the last rows.
void Screen::reflow(std::size_t cols) {
  std::vector<std::vector<Cell>> joined;
  std::size_t cursorLine = 0, cursorAt = 0;
  for (std::size_t r = 0; r < lines_.size(); ++r) {
    if (r == 0 || !lines_[r - 1].wrapped) joined.emplace_back();
    if (r == top_ + row_) {
      cursorLine = joined.size() - 1;
      cursorAt = joined.back().size() + col_;
    }
    std::vector<Cell> cells = lines_[r].cells;
    // A row that wrapped at the margin takes all its columns; one that wrapped early, the ones written.
    if (lines_[r].wrapped && !lines_[r].wrappedEarly && cells.size() < cols_) cells.resize(cols_);
    joined.back().insert(joined.back().end(), cells.begin(), cells.end());
  }
  std::vector<Line> out;
  std::size_t cursorRow = 0, cursorCol = 0;
  for (std::size_t l = 0; l < joined.size(); ++l) {
    const std::vector<Cell>& cells = joined[l];
    std::vector<std::pair<std::size_t, std::size_t>> at(cells.size());  // each cell's row and column
    out.emplace_back();
    for (std::size_t i = 0; i < cells.size();) {
      const std::size_t w = i + 1 < cells.size() && cells[i + 1].wideRight ? 2 : 1;
      if (out.back().cells.size() + w > cols) {
        out.back().wrapped = true;
        out.back().wrappedEarly = out.back().cells.size() < cols;
        out.emplace_back();
      }
      for (std::size_t k = 0; k < w; ++k) {
        at[i + k] = {out.size() - 1, out.back().cells.size()};
        out.back().cells.push_back(cells[i + k]);
      }
      i += w;
    }
    if (l == cursorLine) {
      if (cursorAt < cells.size()) {
        std::tie(cursorRow, cursorCol) = at[cursorAt];
      } else {  // right after the last character (a pending wrap when it ends a row), or in blanks past it
        cursorRow = out.size() - 1;
        cursorCol = out.back().cells.size() + (cursorAt - cells.size());
        if (cursorCol > cols) cursorCol = cols - 1;
      }
    }
  }
  if (out.size() < rows_) out.resize(rows_);
  top_ = std::min(out.size() - rows_, cursorRow);
  out.resize(top_ + rows_);
  lines_ = std::move(out);
  row_ = cursorRow - top_;
  col_ = cursorCol;
  cols_ = cols;
}

}  // namespace testsupport
