#pragma once
// What a terminal shows after the output it was sent, drawn as tmux draws it: a grid of rows and
// columns with a cursor that wraps at the right margin (at the next character after the last
// column), the scroll-back that rows scrolled off the top go to, and the sequences the console and
// readline send (cursor moves, erasing, inserting and deleting characters); colours, modes and
// titles are kept apart, not drawn.
//
// Each character takes the columns a terminal gives it: wide ones (CJK, most emoji) two, one that
// does not fit in the last column goes to the next row and leaves that column blank; combining
// marks none, joining the character before them. Erasing the whole screen keeps what it showed in
// the scroll-back. A change of the window's size is what terminals that reflow (tmux and most
// others) do with it: the rows a line wrapped over are joined and cut again at the new width, and
// the screen shows the last rows of the whole.
//
//   testsupport::Screen s("abc\r\n\xe6\xa0\xaax", 6, 20);
//   s.rows();  // {"abc", "株x", "", "", "", ""}
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class Screen {
 public:
  static constexpr std::size_t kRows = 40, kCols = 120;

  Screen(std::size_t rows, std::size_t cols);
  explicit Screen(std::string_view output, std::size_t rows = kRows, std::size_t cols = kCols);

  // Shows `output` (a sequence or character cut at its end is finished by the next feed).
  void feed(std::string_view output);
  // The window becomes `rows` x `cols`.
  void resize(std::size_t rows, std::size_t cols);

  // The rows on screen, trailing blanks dropped.
  std::vector<std::string> rows() const;
  // The rows that scrolled away, then those on screen.
  std::vector<std::string> scrollBackAndRows() const;
  std::size_t rowsStartingWith(const std::string& start, bool withScrollBack = false) const;
  // The operating system commands the terminal was sent (ESC ] ... BEL), and the reports it was
  // asked for (ESC [ 6 n and the like), which it would answer as if typed.
  const std::vector<std::string>& oscs() const { return oscs_; }
  std::size_t reportRequests() const { return reports_; }
  std::size_t cursorRowIndex() const { return row_; }
  // The cursor's column; the width itself while a wrap is pending after the last column.
  std::size_t cursorColumn() const { return col_; }
  std::size_t scrollBackRows() const { return top_; }
  std::size_t width() const { return cols_; }
  std::string cursorRow() const;
  // Every row, the scroll-back's too, and where the cursor is: for a failing test's message.
  std::string text() const;

  // The columns a terminal gives the character `cp`: the C library's width under a UTF-8 locale
  // (2 for wide characters, 0 for combining marks), 1 for what it calls unprintable.
  static int columns(char32_t cp);

 private:
  struct Cell {
    std::u32string chars;     // a character and the marks joined to it; empty: blank
    bool wideRight = false;   // the right half of the wide character in the cell before
  };
  struct Line {
    std::vector<Cell> cells;  // what was written, up to the last character not erased
    bool wrapped = false;     // the text goes on in the next row
    bool wrappedEarly = false;  // wrapped before its last column, where a wide character did not fit
  };

  static std::string shown(const Line& line);
  Line& here() { return lines_[top_ + row_]; }
  // The cursor's column, the last one while a wrap is pending.
  std::size_t column() const;
  static bool wideLeft(const Line& line, std::size_t c);
  // Blanks a wide character that `c` would cut in two (one half in c - 1, the other in c).
  static void keepWhole(Line& line, std::size_t c);

  void put(char32_t cp);
  void join(char32_t cp);
  void lineFeed();
  void control(char c);
  std::size_t escape(std::size_t at);
  void csi(const std::string& params, char op);
  void eraseInLine(std::size_t mode);
  void reflow(std::size_t cols);

  std::size_t rows_, cols_;
  std::vector<Line> lines_;  // the scroll-back, then the rows on screen
  std::size_t top_ = 0;      // lines_[top_] is the first row on screen
  std::size_t row_ = 0, col_ = 0;  // col_ == cols_: at the right margin, the wrap pending
  std::pair<std::size_t, std::size_t> saved_{0, 0};
  bool afterJoiner_ = false;  // a zero width joiner joined the last wide character: the next one joins it too
  std::string held_;  // the start of a sequence or character still to come
  std::vector<std::string> oscs_;
  std::size_t reports_ = 0;
};

}  // namespace testsupport
