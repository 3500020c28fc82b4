// The tests' model of a terminal's screen, which every terminal case of the console judges it by,
// against what a real terminal draws: each byte stream below went into a tmux 3.3 pane of 6 rows
// by 20 columns (its output post-processing off, so that a line feed is only a line feed), the
// pane resized where a case says so and fed the rest, and the expected rows, the scroll-back's
// size and the cursor are what tmux showed (capture-pane -p -S -, display -p
// '#{history_size} #{cursor_y} #{cursor_x}'). The cursor's column is the width while a wrap is
// pending after the last column, as tmux counts it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/screen.hpp"

namespace {

using testsupport::Screen;

// Checks the screen model against a table of byte streams. Each case goes into a fresh screen of 6
// rows by 20 columns, which may then be resized and fed more bytes, and its rows, scroll-back size
// and cursor are compared with the recorded ones. The same table serves a second test, which feeds
// the streams without a resize one byte at a time and compares the result with a screen fed in one
// piece. The last test covers what a stream sends without drawing it: title strings and report
// requests.
struct Size {
  // The row count alone decides whether a resize happens, so a case that changes just the width
  // must still give the height, as {6, 10} does.
  std::size_t rows = 0, cols = 0;  // 0: no change
};

struct DrawCase {
  const char* what;
  // Made from a string literal, so it stays valid for the whole program but ends at the first NUL
  // byte; a stream with a NUL inside would need an explicit length.
  std::string_view bytes;
  Size resize;             // the window's change after the bytes
  std::string_view after;  // bytes after the change
  // Scroll-back rows come first, then the screen's, in one list. Blank rows at the top or in the
  // middle count and must be written as "".
  std::vector<std::string> rows;  // the scroll-back and the screen, trailing blank rows dropped
  // Both cursor values count from 0, and the row counts from the top of the screen, not of the
  // scroll-back. Eight one-character lines on 6 rows give a scroll-back of 2 and a cursor at row
  // 5, column 1.
  std::size_t scrollBack, cursorRow, cursorColumn;
};

// Where a digit follows ESC the literal is split, as in "\x1b" "7", because a hex escape would
// take the 7 as one more of its digits. Rewrapping joins rows that wrapped and cuts them anew, but
// keeps line ends: 26 letters at width 10 become rows of 10, 10 and 6, and "12345" stays on its
// own. A wide character is never cut in two, so a width of 7 holds three of them and leaves a
// column blank.
const std::vector<DrawCase> kDrawn = {
    {"a row wraps at the margin",
     "abcdefghijklmnopqrstuvwxyz", {}, "",
     {"abcdefghijklmnopqrst", "uvwxyz"},
     0, 1, 6},
    {"the pending wrap: CR LF after the last column adds no row",
     "abcdefghijklmnopqrst\r\nnext", {}, "",
     {"abcdefghijklmnopqrst", "next"},
     0, 1, 4},
    {"the pending wrap: CR goes back to the same row",
     "abcdefghijklmnopqrst\rX", {}, "",
     {"Xbcdefghijklmnopqrst"},
     0, 0, 1},
    {"the pending wrap: BS onto the last column",
     "abcdefghijklmnopqrst\bY", {}, "",
     {"abcdefghijklmnopqrsY"},
     0, 0, 20},
    {"the pending wrap: a cursor left from the margin",
     "abcdefghijklmnopqrst\x1b[1DY", {}, "",
     {"abcdefghijklmnopqrsY"},
     0, 0, 20},
    {"the pending wrap: erase to the end erases nothing",
     "abcdefghijklmnopqrst\x1b[KY", {}, "",
     {"abcdefghijklmnopqrst", "Y"},
     0, 1, 1},
    {"the pending wrap: the next character wraps",
     "abcdefghijklmnopqrstZ", {}, "",
     {"abcdefghijklmnopqrst", "Z"},
     0, 1, 1},
    {"BS goes back over a wrap",
     "abcdefghijklmnopqrstuv\r\bZ", {}, "",
     {"abcdefghijklmnopqrsZ", "uv"},
     0, 0, 20},
    {"a reverse index (ESC M) goes up a row, keeping the column",
     "ab\r\ncd\x1bMX", {}, "",
     {"abX", "cd"},
     0, 0, 3},
    {"a reverse index keeps a pending wrap: the next character wraps",
     "a\r\nabcdefghijklmnopqrst\x1bMZ", {}, "",
     {"a", "Zbcdefghijklmnopqrst"},
     0, 1, 1},
    {"a reverse index at the top row moves the rows down",
     "ab\x1bMX", {}, "",
     {"  X", "ab"},
     0, 0, 3},
    {"LF keeps the column",
     "ab\ncd\r\nef", {}, "",
     {"ab", "  cd", "ef"},
     0, 2, 2},
    {"rows scroll into the scroll-back",
     "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8", {}, "",
     {"1", "2", "3", "4", "5", "6", "7", "8"},
     2, 5, 1},
    {"K 0",
     "abcdefgh\r\x1b[3C\x1b[K", {}, "",
     {"abc"},
     0, 0, 3},
    {"K 1",
     "abcdefgh\r\x1b[3C\x1b[1K", {}, "",
     {"    efgh"},
     0, 0, 3},
    {"K 2",
     "abcdefgh\r\x1b[3C\x1b[2Kx", {}, "",
     {"   x"},
     0, 0, 4},
    {"J 0",
     "aaaa\r\nbbbb\r\ncccc\r\ndddd\x1b[2;3H\x1b[J", {}, "",
     {"aaaa", "bb"},
     0, 1, 2},
    {"J 1",
     "aaaa\r\nbbbb\r\ncccc\r\ndddd\x1b[2;3H\x1b[1J", {}, "",
     {"", "   b", "cccc", "dddd"},
     0, 1, 2},
    {"J 2 keeps the screen in the scroll-back",
     "aaaa\r\nbbbb\r\ncccc\x1b[2J", {}, "",
     {"aaaa", "bbbb", "cccc"},
     3, 2, 4},
    {"J 0 from the top keeps the screen in the scroll-back",
     "aaaa\r\nbbbb\r\ncccc\x1b[H\x1b[J", {}, "",
     {"aaaa", "bbbb", "cccc"},
     3, 0, 0},
    {"J 3 drops the scroll-back",
     "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\x1b[3J", {}, "",
     {"3", "4", "5", "6", "7", "8"},
     0, 5, 1},
    {"cursor moves, clamped at the edges",
     "\x1b[3;5Hx\x1b[2Ay\x1b[3Bz\x1b[10D<\x1b[30C>\x1b[1;1Hh\x1b[6Gg\x1b[5dd\x1b[9;99fF", {}, "",
     {"h    g", "", "    x", "<     z            >", "      d", "                   F"},
     0, 5, 20},
    {"save and restore the cursor",
     "ab\x1b" "7\r\ncd\x1b" "8ef", {}, "",
     {"abef", "cd"},
     0, 0, 4},
    {"insert, delete and erase characters",
     "abcdefghij\r\x1b[2C\x1b[3@XY\x1b[5C\x1b[2P\r\x1b[1C\x1b[2X", {}, "",
     {"a  Y cdefij"},
     0, 0, 1},
    {"inserted blanks push characters off the margin",
     "abcdefghijklmnopqrs\r\x1b[3@", {}, "",
     {"   abcdefghijklmnopq"},
     0, 0, 0},
    {"OSC strings are kept, not drawn",
     "a\x1b]2;title\ab\x1b]0;x\x1b\\c", {}, "",
     {"abc"},
     0, 0, 3},
    {"tabs",
     "a\tb\tc", {}, "",
     {"a       b       c"},
     0, 0, 17},
    {"wide characters take two columns",
     "a株b😀c", {}, "",
     {"a株b😀c"},
     0, 0, 7},
    {"a wide character at the last column wraps, leaving it blank",
     "abcdefghijklmnopqrs株x", {}, "",
     {"abcdefghijklmnopqrs", "株x"},
     0, 1, 3},
    {"a wide character fills the row",
     "abcdefghijklmnopqr株x", {}, "",
     {"abcdefghijklmnopqr株", "x"},
     0, 1, 1},
    {"a wide character at a column moved to",
     "abcdefghijklmnopqrs\x1b[2D株", {}, "",
     {"abcdefghijklmnopq株"},
     0, 0, 19},
    {"a character over half of a wide one blanks the other half",
     "ab株cd\r\x1b[3Cz\r\nab株cd\r\x1b[2Cz", {}, "",
     {"ab zcd", "abz cd"},
     0, 1, 3},
    {"inserted blanks before a wide character",
     "ab株cd\r\x1b[2C\x1b[@", {}, "",
     {"ab 株cd"},
     0, 0, 2},
    {"combining marks join the character before",
     "e\u0301té n\u0303", {}, "",
     {"e\u0301té n\u0303"},
     0, 0, 5},
    {"a combining mark at the first column is dropped",
     "\u0301ab", {}, "",
     {"ab"},
     0, 0, 2},
    {"a combining mark at the pending wrap joins the last column",
     "abcdefghijklmnopqrst\u0301x", {}, "",
     {"abcdefghijklmnopqrst\u0301", "x"},
     0, 1, 1},
    {"a combining mark after a wide character",
     "株\u0301x", {}, "",
     {"株\u0301x"},
     0, 0, 3},
    {"a joiner joins two emoji in one cell",
     "👨\u200d👩x", {}, "",
     {"👨\u200d👩x"},
     0, 0, 3},
    {"a joiner after a narrow character is dropped",
     "a\u200dbc", {}, "",
     {"abc"},
     0, 0, 3},
    {"emoji with variation selectors",
     "❤\ufe0fx✔\ufe0fy", {}, "",
     {"❤\ufe0fx✔\ufe0fy"},
     0, 0, 4},
    {"a row of emoji",
     "😀😀😀😀😀😀😀😀😀😀😀", {}, "",
     {"😀😀😀😀😀😀😀😀😀😀", "😀"},
     0, 1, 2},
    {"rewrap narrower",
     "abcdefghijklmnopqrstuvwxyz\r\n12345", {6, 10}, "",
     {"abcdefghij", "klmnopqrst", "uvwxyz", "12345"},
     1, 2, 5},
    {"rewrap wider",
     "abcdefghijklmnopqrstuvwxyz\r\n12345", {6, 30}, "",
     {"abcdefghijklmnopqrstuvwxyz", "12345"},
     0, 1, 5},
    {"rewrap then write",
     "abcdefghijklmnopqrstuvwxyz", {6, 10}, "XY",
     {"abcdefghij", "klmnopqrst", "uvwxyzXY"},
     1, 1, 8},
    {"rewrap wide characters narrower",
     "株株株株株株株株株株x\r\nnext", {6, 7}, "",
     {"株株株", "株株株", "株株株", "株x", "next"},
     2, 2, 4},
    {"rewrap wide characters wider, the blank column goes",
     "abcdefghijklmnopqrs株株\r\nnext", {6, 30}, "",
     {"abcdefghijklmnopqrs株株", "next"},
     0, 1, 4},
    {"rewrap text and wide characters",
     "abc株株株de株\r\nnext", {6, 9}, "",
     {"abc株株株", "de株", "next"},
     1, 1, 4},
    {"rewrap the cursor's line of wide characters",
     "\r\n\r\n\r\n\r\n\r\n株株株株株株ab", {6, 5}, "Q",
     {"", "", "", "", "", "株株", "株株", "株株a", "bQ"},
     3, 5, 2},
    {"rewrap combining marks",
     "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", {6, 5}, "",
     {"e\u0301e\u0301e\u0301e\u0301e\u0301", "e\u0301e\u0301e\u0301e\u0301e\u0301", "e\u0301e\u0301"},
     2, 0, 2},
    {"fewer rows",
     "1\r\n2\r\n3\r\n4\r\n5", {3, 20}, "",
     {"1", "2", "3", "4", "5"},
     2, 2, 1},
};

// Drops blank rows from the end only, so the table need not list the unused part of a screen,
// while the blank first row of the "J 1" case is still compared. A screen with nothing on it gives
// an empty list.
std::vector<std::string> drawnRows(const Screen& s) {
  auto rows = s.scrollBackAndRows();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

TEST(ScreenModel, DrawsWhatTmuxDraws) {
  for (const auto& c : kDrawn) {
    // Names the case in any failure below, which would otherwise point only at the shared line of
    // the loop.
    SCOPED_TRACE(c.what);
    Screen s(6, 20);
    s.feed(c.bytes);
    // The resize has to come between the two feeds: in "rewrap then write" the XY must land after
    // "uvwxyz" on the rewrapped row, at columns 6 and 7, leaving the cursor at 8.
    if (c.resize.rows > 0) s.resize(c.resize.rows, c.resize.cols);
    s.feed(c.after);
    EXPECT_EQ(drawnRows(s), c.rows) << s.text();
    // Checked apart from the rows, since the joined list does not show where the scroll-back ends:
    // after "J 2" the three rows read the same as before, but all of them have left the screen.
    EXPECT_EQ(s.scrollBackRows(), c.scrollBack) << s.text();
    EXPECT_EQ(s.cursorRowIndex(), c.cursorRow) << s.text();
    // A value of 20 is one past the last column, 19, and tells a pending wrap from a cursor that
    // merely stands on that column.
    EXPECT_EQ(s.cursorColumn(), c.cursorColumn) << s.text();
  }
}

// Output comes in pieces that may end inside a sequence or a character: fed a byte at a time,
// every stream draws the same.
TEST(ScreenModel, OutputCutAnywhereDrawsTheSame) {
  for (const auto& c : kDrawn) {
    // Only the bytes before a resize are fed here, so the resize cases are left to the test above.
    if (c.resize.rows > 0) continue;
    SCOPED_TRACE(c.what);
    Screen whole(6, 20), bytes(6, 20);
    whole.feed(c.bytes);
    // Cuts inside escape sequences and inside UTF-8 characters alike: an emoji of four bytes
    // arrives in four calls, so the screen must carry an unfinished one from call to call.
    for (const char b : c.bytes) bytes.feed(std::string_view(&b, 1));
    // Compares the full lists, trailing blank rows included, because both sides come from the
    // model and neither was trimmed by hand.
    EXPECT_EQ(bytes.scrollBackAndRows(), whole.scrollBackAndRows()) << bytes.text();
    EXPECT_EQ(bytes.cursorColumn(), whole.cursorColumn()) << bytes.text();
  }
}

// The titles and other strings a terminal is sent are kept apart, and report requests counted.
TEST(ScreenModel, KeepsOscStringsAndCountsReportRequests) {
  // Octal escapes end after three digits, so the "b" after \007 stays a letter; written as \x07 it
  // would be read as part of the number. The two strings end differently, one with BEL and one
  // with ESC and a backslash, and both endings must be recognised.
  Screen s("a\033]2;title\007b\033]52;c;eA==\033\\c\033[6nd", 6, 20);
  // Kept in the order sent, without the introducer or the ending, and with the payload left
  // encoded.
  EXPECT_EQ(s.oscs(), (std::vector<std::string>{"2;title", "52;c;eA=="}));
  // ESC [6n asks the terminal for its cursor position; it is counted and draws nothing.
  EXPECT_EQ(s.reportRequests(), 1u);
  // The four letters stood between the sequences, so any byte of a sequence drawn by mistake would
  // show up among them.
  EXPECT_EQ(s.cursorRow(), "abcd");
}

}  // namespace
