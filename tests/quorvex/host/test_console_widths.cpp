// The console at a terminal counts the columns the terminal shows: a line typed with wide
// characters (CJK, emoji) or combining marks (an accent typed as its own code point, as text
// pasted from many applications is) beside a long quote list, and across a change of the
// window's width, leaves no frozen row of the list on screen or in the scroll-back and erases
// nothing of what came before. A line taller than the window is not drawn again by the
// refresh. A tab is counted to the stop readline draws it at, from the start of its screen row.
// Started from a shell in a C locale or a missing one, the console keeps every answer on screen
// with emoji sequences typed and across width changes. At a dumb terminal and at xterm-256color
// (and screen-256color for the locales), over the screen model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/console_pty.hpp"
#include "support/screen.hpp"

namespace {

using testsupport::ConsoleScreen;
using testsupport::oneLiveList;
using testsupport::Screen;
using testsupport::termName;

class ConsoleWidths : public ConsoleScreen {
 protected:
  // The console's character type is the terminal's: UTF-8.
  void startUtf8() { start({{"LANG", "C.UTF-8"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}}); }
};

INSTANTIATE_TEST_SUITE_P(Terms, ConsoleWidths, ::testing::Values("dumb", "xterm-256color"), termName);

// Text as people type it, whose columns are not its characters.
struct Kind {
  const char* name;
  std::string unit;     // one character as typed (its code points)
  std::size_t columns;  // the columns it takes
};
const Kind kCjk{"CJK", "\xe6\xa0\xaa", 2};                    // 株
const Kind kEmoji{"emoji", "\xf0\x9f\x9a\x80", 2};           // 🚀
const Kind kAccent{"decomposed accent", "e\xcc\x81", 1};     // e and U+0301
const Kind kKinds[] = {kCjk, kEmoji, kAccent};

std::string times(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// 22 quotes in a window of 80 x 23: the list is cut to the rows the line being typed leaves. A
// line of two rows on screen that counts one character by character (wide characters), or of one
// row that counts two (combining marks), is cut for exactly: the list and the line fill the
// window, the list from its first row, and no refresh scrolls a row of it into the scroll-back.
TEST_P(ConsoleWidths, ALongListLeavesTheRowsTheLineTakesOnScreen) {
  rows_ = 23;
  cols_ = 80;
  startUtf8();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT AMZN GOOGL META NVDA TSLA AMD NFLX INTC JPM BAC XOM KO DIS WMT SPY QQQ IWM DIA GLD TLT",
                    "'added': ['AAPL'"))
      << shown();
  const bool dumb = std::string(GetParam()) == "dumb";
  for (const auto& [kind, middle] : std::vector<std::pair<Kind, std::size_t>>{{kCjk, 11}, {kEmoji, 10}, {kAccent, 10}}) {
    SCOPED_TRACE(kind.name);
    // "> " and 62 characters of ASCII, and the characters of the kind: two rows at 80 columns for
    // the wide ones (86 and 84 columns), one for the accents (74).
    const std::string typed = "whenrule AAPL last > 190: alert AAPL " + times(kind.unit, middle) + " buy AAPL 100 LMT @ 189.5";
    const std::size_t lineRows = dumb ? 1 : (2 + 62 + middle * kind.columns) / 80 + 1;
    type(typed);
    // The line's last row: "189.5", or fewer of its characters where the line wraps.
    auto atLine = [](const Screen& s) { return s.cursorRow().ends_with("9.5"); };
    ASSERT_TRUE(expectScreen(atLine)) << shown();
    for (int refresh = 0; refresh < 2; ++refresh) {
      ASSERT_TRUE(expect("\033[J")) << shown();
      ASSERT_TRUE(expectScreen(atLine)) << shown();
    }
    const Screen s = screen();
    const auto rows = s.rows();
    EXPECT_TRUE(rows.front().starts_with(":0   AAPL")) << s.text();
    EXPECT_EQ(s.cursorRowIndex(), 22u) << s.text();
    EXPECT_TRUE(rows[22 - lineRows].starts_with(":") || rows[22 - lineRows].starts_with("... ")) << s.text();
    EXPECT_EQ(s.rowsStartingWith(":0 ", true), 1u) << s.text();
    type("\x15");  // the line cleared
    ASSERT_TRUE(expectScreen([](const Screen& s) { return s.cursorRow() == ">"; })) << shown();
  }
}

// Five quotes in a window of 160 x 45, a line of 100 wide characters or accents being typed: the
// window narrowed to 60 columns and widened back rewraps the line's rows and the list's, and the
// list and the prompt are drawn again whole. No frozen row of the list stays, and nothing of the
// command before (its line and its answer) is erased.
TEST_P(ConsoleWidths, AWidthChangeErasesTheRowsTheLineTookAndNoMore) {
  rows_ = 45;
  cols_ = 160;
  startUtf8();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("meta all", "'total_commands': ")) << shown();  // a full screen, as a trader's is
  ASSERT_TRUE(enter("add AAPL MSFT SPY QQQ NVDA", "'added': ['AAPL', 'MSFT', 'SPY', 'QQQ', 'NVDA']")) << shown();
  ASSERT_TRUE(enter("math + 1 1", "'result': 2.0")) << shown();
  const std::vector<std::string> fiveQuotes = {":0   AAPL", ":1   MSFT", ":2   SPY", ":3   QQQ", ":4   NVDA"};
  const std::string promptStart = std::string(GetParam()) == "dumb" ? "" : "> info ";
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    type("info " + times(kind.unit, 100));
    const std::string tail = times(kind.unit, 3);
    auto redrawn = [&](const Screen& s) {
      const auto rows = s.rows();
      return s.cursorRow().ends_with(tail) && s.cursorRowIndex() > 0 &&
             std::any_of(rows.begin(), rows.end(), [](const std::string& r) { return r.starts_with(":4   NVDA"); });
    };
    ASSERT_TRUE(expectScreen(redrawn)) << shown();
    for (const std::size_t cols : {60, 160}) {
      SCOPED_TRACE(std::to_string(cols) + " columns");
      resize(45, cols);
      ASSERT_TRUE(expect("\033[J")) << shown();  // the console's redraw
      ASSERT_TRUE(expectScreen(redrawn)) << shown();
      EXPECT_TRUE(oneLiveList(screen(), fiveQuotes, promptStart));
    }
    const auto all = screen().scrollBackAndRows();
    EXPECT_EQ(std::count(all.begin(), all.end(), "> math + 1 1"), 1) << screen().text();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& r) { return r.find("'result': 2.0") != std::string::npos; }), 1)
        << screen().text();
    type("\x15");  // the line cleared
    ASSERT_TRUE(expectScreen([](const Screen& s) { return s.cursorRow() == ">"; })) << shown();
  }
}

// A paste of one line of 10,000 characters (wide ones and accents among them) without a line end,
// 63 rows at 160 columns in a window of 45: the list is dropped, and while the line does not fit
// the refresh draws nothing, so no row goes to the scroll-back every second.
TEST_P(ConsoleWidths, ALineTallerThanTheWindowIsNotDrawnAgainByTheRefresh) {
  rows_ = 45;
  cols_ = 160;
  startUtf8();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT SPY", "'added'")) << shown();
  // 2,500 times "a", a wide character and an accent: 10,000 characters, and as many columns.
  const std::string unit = "a" + kCjk.unit + kAccent.unit;
  type("\033[200~" + times(unit, 2'500) + "\033[201~");
  const std::string tail = times(unit, 3);
  ASSERT_TRUE(expectScreen([&](const Screen& s) { return s.cursorRow().ends_with(tail); })) << shown();
  // The line editor's own drawing of the paste ends first (slow under the sanitizers): what comes
  // in the next 5 s is read before the scroll-back is counted, so that only what comes after
  // (a refresh that drew the line again) is judged.
  readFor(5'000);
  seen_.clear();
  const std::size_t before = screen().scrollBackRows();
  // Nothing more comes: a refresh that drew the line again would copy its first rows into the
  // scroll-back within the bound.
  EXPECT_FALSE(expectScreen([&](const Screen& s) { return s.scrollBackRows() > before; })) << screen().text();
  const Screen s = screen();
  EXPECT_TRUE(s.cursorRow().ends_with(tail)) << s.text();
  if (std::string(GetParam()) != "dumb") {
    EXPECT_EQ(s.rowsStartingWith(":0 "), 0u) << s.text();  // the list was dropped
  }
  // The line goes on being edited: cleared, the prompt and the list come back.
  type("\x15");
  ASSERT_TRUE(expectScreen([](const Screen& s) { return s.cursorRow() == ">" && s.rowsStartingWith(":2   SPY") > 0; }))
      << shown();
  EXPECT_TRUE(oneLiveList(screen(), {":0   AAPL", ":1   MSFT", ":2   SPY"}, ">"));
}

// ---- Tabs

// A tab in the line being typed takes the columns up to the next stop of eight counted from the
// start of its screen row, as readline draws it: 22 quotes, and a line whose tab comes at the
// start of a row (at a width that is not a multiple of eight), or right after a wide character
// that did not fit at the end of the row before. The list is cut to the rows the line takes, and
// no refresh scrolls a row of it into the scroll-back.
TEST_P(ConsoleWidths, ATabIsCountedToTheStopReadlineDrawsItAt) {
  const struct {
    const char* what;
    std::size_t cols;
    std::string typed;
    std::string tail;  // the line's last row, where the cursor is
  } cases[] = {
      // "> alert AAPL " and 87 x fill the first row; the tab takes 8 columns of the second, which
      // the y fill: "z" is on the third row.
      {"a tab at the start of a row of 100", 100, "alert AAPL " + std::string(87, 'x') + "\t" + std::string(92, 'y') + "z",
       "z"},
      {"a tab at the start of a row of 90", 90, "alert AAPL " + std::string(77, 'x') + "\t" + std::string(82, 'y') + "z", "z"},
      // 79 columns, the wide character on the next row (a blank left at the end of the first),
      // six x and the tab at that row's column 8: eight blanks, and the y fill the row.
      {"a tab after a wide character pushed to the next row", 80,
       "alert AAPL " + std::string(66, 'x') + kCjk.unit + std::string(6, 'x') + "\t" + std::string(64, 'y') + "zz", "zz"},
  };
  rows_ = 24;
  cols_ = 100;
  startUtf8();
  ASSERT_TRUE(expect("> ")) << shown();
  ASSERT_TRUE(enter("add AAPL MSFT AMZN GOOGL META NVDA TSLA AMD NFLX INTC JPM BAC XOM KO DIS WMT SPY QQQ IWM DIA GLD TLT",
                    "'added': ['AAPL'"))
      << shown();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cols != cols_) {
      resize(24, c.cols);
      cols_ = c.cols;
      ASSERT_TRUE(expect("\033[J")) << shown();
      ASSERT_TRUE(expectPrompt()) << shown();
    }
    type("\033[200~" + c.typed + "\033[201~");  // pasted: a tab typed would complete
    auto atLine = [&](const Screen& s) { return s.cursorRow().ends_with(c.tail); };
    ASSERT_TRUE(expectScreen(atLine)) << shown();
    for (int refresh = 0; refresh < 3; ++refresh) {
      ASSERT_TRUE(expect("\033[J")) << shown();
      ASSERT_TRUE(expectScreen(atLine)) << shown();
    }
    const Screen s = screen();
    EXPECT_EQ(s.rowsStartingWith(":0 ", true), 1u) << s.text();
    if (std::string(GetParam()) != "dumb") {  // there the line takes one row: the list fits whole
      EXPECT_TRUE(s.rows().front().starts_with(":0   AAPL")) << s.text();
      EXPECT_EQ(s.cursorRowIndex(), 23u) << s.text();
    }
    type("\x15");  // the line cleared
    ASSERT_TRUE(expectScreen([](const Screen& s) { return s.cursorRow() == ">"; })) << shown();
  }
}

// ---- Locales, emoji sequences and width changes, started from a shell

// The console started as users start it, at the terminals they have: a dumb one, xterm's, and
// screen's (tmux's own), where readline moves the cursor up a row by a reverse index.
class ConsoleLocales : public ConsoleWidths {};

INSTANTIATE_TEST_SUITE_P(Terms, ConsoleLocales, ::testing::Values("dumb", "xterm-256color", "screen-256color"), termName);

// How many rows, the scroll-back's too, hold `text`.
std::size_t rowsHolding(const Screen& s, const std::string& text) {
  const auto all = s.scrollBackAndRows();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; }));
}

// The console typed at an interactive shell in a C locale (LANG=C; LC_ALL naming a locale the
// machine lacks) and in a UTF-8 one, five quotes and three answers above it, and a line typed and
// not entered that holds accents, the euro sign, CJK and emoji sequences (joined ones, a skin
// tone, a flag), in a window of 90. Over refreshes, Ctrl-U and
// the line typed again, and a change of width 90 -> 60 -> 90, every answer stays on screen once,
// and one live list of five rows stays right above the prompt. Then a line with a tab across
// 132 -> 160 -> 132: the answers stay.
TEST_P(ConsoleLocales, NoAnswerIsErasedWhateverTheLocaleTheLineOrTheWidth) {
  if (!std::filesystem::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash to run the console under";
  const struct {
    const char* what;
    const char* env;  // before the console's command line at the shell
  } locales[] = {
      {"LANG=C", "env -u LC_ALL -u LC_CTYPE LANG=C"},
      {"LC_ALL naming a locale the machine lacks", "env -u LC_CTYPE -u LANG LC_ALL=xx_YY.UTF-8"},
      {"LANG=C.UTF-8", "env -u LC_ALL -u LC_CTYPE LANG=C.UTF-8"},
  };
  // 2 + 87 columns at a terminal that joins the woman and the laptop, two more counted character
  // by character (as readline counts): 91, a second row at 90. It ends in the only "q".
  const std::string line = "alert AAPL R\xc3\xbc" "cksprache mit M\xc3\xbcller: \xc3\xbc" "ber 190 \xe2\x82\xac pr\xc3\xbc" "fen "
                           "\xe6\xa0\xaa\xe5\xbc\x8f "                                  // 株式
                           "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"               // 👩‍💻
                           "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb "              // 👩‍💻
                           "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd "                          // 👍🏽
                           "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa "                          // 🇩🇪
                           "xxxxxxxxxxxxx zq";
  const std::vector<std::string> fiveQuotes = {":0   AAPL", ":1   MSFT", ":2   SPY", ":3   QQQ", ":4   NVDA"};
  const std::string promptStart = std::string(GetParam()) == "dumb" ? "" : "> alert AAPL";
  int run = 0;
  for (const auto& locale : locales) {
    SCOPED_TRACE(locale.what);
    rows_ = 45;
    cols_ = 90;
    startShell();
    ASSERT_TRUE(expect("$ ")) << shown();
    type(std::string(locale.env) + " " + consoleCommand("data-" + std::to_string(++run)) + "\r");
    ASSERT_TRUE(expect("> ")) << shown();
    ASSERT_TRUE(enter("add AAPL MSFT SPY QQQ NVDA", "'added': ['AAPL', 'MSFT', 'SPY', 'QQQ', 'NVDA']")) << shown();
    ASSERT_TRUE(enter("math + 1 1", "'result': 2.0")) << shown();
    ASSERT_TRUE(enter("math + 2 2", "'result': 4.0")) << shown();
    ASSERT_TRUE(enter("math + 3 3", "'result': 6.0")) << shown();
    const auto everyAnswerOnce = [&](const std::string& prompt) -> ::testing::AssertionResult {
      const Screen s = screen();
      for (const char* answer : {"'result': 2.0", "'result': 4.0", "'result': 6.0", "> math + 3 3"})
        if (rowsHolding(s, answer) != 1) return ::testing::AssertionFailure() << answer << " is not there once\n" << s.text();
      return oneLiveList(s, fiveQuotes, prompt);
    };
    auto atLine = [](const Screen& s) { return s.cursorRow().ends_with("q"); };
    // Typed, and drawn again by the refresh.
    type(line);
    ASSERT_TRUE(expectScreen(atLine)) << shown();
    for (int refresh = 0; refresh < 2; ++refresh) {
      ASSERT_TRUE(expect("\033[J")) << shown();
      ASSERT_TRUE(expectScreen(atLine)) << shown();
    }
    EXPECT_TRUE(everyAnswerOnce(promptStart));
    // Cleared (readline moves the cursor to the line's start by its own count) and typed again.
    type("\x15");
    ASSERT_TRUE(expectPrompt()) << shown();
    ASSERT_TRUE(expect("\033[J")) << shown();
    ASSERT_TRUE(expectPrompt()) << shown();
    EXPECT_TRUE(everyAnswerOnce(">"));
    type(line);
    ASSERT_TRUE(expectScreen(atLine)) << shown();
    for (const std::size_t cols : {60, 90}) {
      SCOPED_TRACE(std::to_string(cols) + " columns");
      resize(45, cols);
      ASSERT_TRUE(expect("\033[J")) << shown();  // the console's redraw
      ASSERT_TRUE(expectScreen(atLine)) << shown();
      if (cols == 60) {  // and a refresh at the new width
        ASSERT_TRUE(expect("\033[J")) << shown();
        ASSERT_TRUE(expectScreen(atLine)) << shown();
      }
      EXPECT_TRUE(everyAnswerOnce(promptStart));
    }
    // A tab that crosses the end of a row of 132, across a change to 160 and back.
    type("\x15");
    ASSERT_TRUE(expectPrompt()) << shown();
    resize(45, 132);
    ASSERT_TRUE(expect("\033[J")) << shown();
    ASSERT_TRUE(expectPrompt()) << shown();
    type("\033[200~alert AAPL " + std::string(117, 'x') + "\t" + std::string(30, 'y') + " zq\033[201~");  // a tab typed would complete
    ASSERT_TRUE(expectScreen(atLine)) << shown();
    for (const std::size_t cols : {160, 132}) {
      SCOPED_TRACE(std::to_string(cols) + " columns, a tab");
      resize(45, cols);
      ASSERT_TRUE(expect("\033[J")) << shown();
      ASSERT_TRUE(expectScreen(atLine)) << shown();
      EXPECT_TRUE(everyAnswerOnce(promptStart));
    }
    type("\x15\x04");
    ASSERT_TRUE(expect("$ ")) << shown();
    type("exit\r");
    EXPECT_EQ(exitStatus(), 0) << shown();
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace
