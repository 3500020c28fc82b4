#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>

#include "hobkit/file_name.hpp"
#include "hobkit/text.hpp"
#include "support/made_locales.hpp"
#include "support/scoped_env.hpp"

namespace {

using hobkit::text::readIsoDate;

// The one check of words that become file names: controls of C0, DEL and C1 (as UTF-8), a
// separator and ".." are named; letters of any script, combining marks and emoji pass, and a
// stray byte that is no character is no control.
TEST(FileNameWords, ControlsSeparatorsAndDotDotAreNamedOtherCharactersPass) {
  struct Case {
    std::string word;
    std::string fault;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"SPY", "", "SPY"},
      {"日本🚀E\u0301", "", "日本🚀E\u0301"},
      {"A\xff" "B", "", "A\xff" "B"},
      {"A.B", "", "A.B"},
      {"", "is empty", ""},
      {"A\nB", "holds the control character U+000A", "A\\x0aB"},
      {"A\tB", "holds the control character U+0009", "A\\x09B"},
      {std::string("A\0B", 3), "holds the control character U+0000", "A\\x00B"},
      {"A\x1b[2J", "holds the control character U+001B", "A\\x1b[2J"},
      {"A\x7f", "holds the control character U+007F", "A\\x7f"},
      {"A\u0085B", "holds the control character U+0085", "A\\u0085B"},
      {"A/B", "holds '/'", "A/B"},
      {"A\\B", "holds '\\'", "A\\B"},
      {"..", "holds '..'", ".."},
      {"A..B", "holds '..'", "A..B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hobkit::shownFileName(c.word));
    EXPECT_EQ(hobkit::fileNameFault(c.word), c.fault);
    EXPECT_EQ(hobkit::shownFileName(c.word), c.shown);
  }
}

TEST(TextIsoDate, ReadsOnlyADayOfTheCalendarWrittenYYYYMMDD) {
  using namespace date::literals;
  EXPECT_EQ(readIsoDate("2025-10-29"), date::sys_days(2025_y / 10 / 29));
  EXPECT_EQ(readIsoDate("2024-02-29"), date::sys_days(2024_y / 2 / 29));  // a leap day
  EXPECT_EQ(readIsoDate("0001-01-01"), date::sys_days(1_y / 1 / 1));
  EXPECT_EQ(readIsoDate("9999-12-31"), date::sys_days(9999_y / 12 / 31));
  for (const char* bad : {"", "2025-02-29", "2025-02-30", "2025-13-01", "2025-00-10", "2025-01-00", "0000-01-01",
                          "2025-1-01", "25-01-01", "20250101", "2025/01/01", "2025-01-01T00:00", "2025-01-01 ",
                          " 2025-01-01", "+202-01-01", "-202-01-01", "2025-0x-01", "２０２５-01-01"}) {
    EXPECT_EQ(readIsoDate(bad), std::nullopt) << bad;
  }
}

TEST(TextCase, PrefixesAndDigitsAreASCII) {
  EXPECT_TRUE(hobkit::text::startsWithNoCase("FORM 10-K", "form"));
  EXPECT_TRUE(hobkit::text::startsWithNoCase("abc", ""));
  EXPECT_FALSE(hobkit::text::startsWithNoCase("ab", "abc"));
  EXPECT_FALSE(hobkit::text::startsWithNoCase("Äb", "äb"));  // letters beyond ASCII keep their case
  EXPECT_TRUE(hobkit::text::allDigits("0123"));
  EXPECT_FALSE(hobkit::text::allDigits(""));
  EXPECT_FALSE(hobkit::text::allDigits("12a"));
  EXPECT_EQ(hobkit::text::withoutBlanks("SPY   240419C00520000"), "SPY240419C00520000");
}

// Each text once at its first place; distinctUpper counts texts the same upper-cased as one and
// keeps the first spelling (the upper case is upper's: é and É are one, ß and SS are one).
TEST(TextDistinct, KeepsTheFirstOfEachTextOrOfEachUpperCase) {
  using V = std::vector<std::string>;
  EXPECT_EQ(hobkit::text::distinct({"A", "B", "a", "A", "C"}), (V{"A", "B", "a", "C"}));
  EXPECT_EQ(hobkit::text::distinctUpper({"aapl", "MSFT", "AAPL", "Aapl", "msft", "é", "É", "ß", "SS", ""}),
            (V{"aapl", "MSFT", "é", "ß", ""}));
  EXPECT_EQ(hobkit::text::distinctUpper({}), V{});
}

// The columns of text on a terminal, the same under any locale of the process (the C one
// included): wide characters two, combining marks and joiners none, a wide character joined to
// the wide one before it by a zero-width joiner none (terminals that join the sequence draw it as
// one cell), a byte that is not UTF-8 one; and the start of a text that fits a width, a wide
// character that would cross it left out, marks kept with their character.
TEST(TextColumns, CountsWhatATerminalShowsUnderAnyLocale) {
  const std::string was = std::setlocale(LC_CTYPE, nullptr);
  for (const char* locale : {"C.UTF-8", "C", "POSIX"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
    struct Case {
      const char* text;
      std::size_t columns;
    };
    const Case cases[] = {
        {"", 0},
        {"AAPL", 4},
        {"\xe6\xa0\xaa\xe5\xbc\x8f", 4},           // 株式
        {"\xf0\x9f\x9a\x80x", 3},                    // 🚀x
        {"e\xcc\x81" "e\xcc\x81", 2},                    // é é, each e and U+0301
        {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 4},  // 👍 and a skin tone
        {"a\xe2\x80\x8d" "b", 2},                        // a, a zero-width joiner, b
        {"\xff\xfe" "ab", 4},                             // bytes that are not UTF-8
        {"\x1b", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(hobkit::text::columns(c.text), c.columns) << c.text;

    const std::string cjk = "ab\xe6\xa0\xaa\xe5\xbc\x8f";  // ab株式: 6 columns
    EXPECT_EQ(hobkit::text::bytesOfColumns(cjk, 6), cjk.size());
    EXPECT_EQ(hobkit::text::bytesOfColumns(cjk, 5), 5u);  // 式 would cross the limit
    EXPECT_EQ(hobkit::text::bytesOfColumns(cjk, 3), 2u);
    EXPECT_EQ(hobkit::text::bytesOfColumns(cjk, 0), 0u);
    const std::string accents = "e\xcc\x81" "e\xcc\x81";
    EXPECT_EQ(hobkit::text::bytesOfColumns(accents, 1), 3u);  // the mark stays with its e

    struct Cut {
      std::string what, text;
      std::size_t columns;
      std::size_t bytesInThree;  // bytes of the longest start that takes at most three columns
    };
    for (const Cut& c : std::vector<Cut>{
             {"empty", "", 0, 0},
             {"ASCII", "abcd", 4, 3},
             {"precomposed accents", "\u00e9t\u00e9s", 4, 5},
             {"decomposed accents", "e\u0301te\u0301s", 4, 7},
             {"CJK", "\u682a\u5f0f", 4, 3},
             {"CJK after a letter", "a\u682a\u5f0f", 5, 4},
             {"emoji", "\U0001F600x", 3, 5},
             {"emoji joined to an emoji", "\U0001F468\u200d\U0001F469", 2, 11},
             {"a joined sequence and a letter", "\U0001F469\u200d\U0001F4BBx", 3, 12},
             {"a joiner after a letter", "a\u200d\U0001F469", 3, 8},
             {"emoji with a variation selector", "\u2764\ufe0fab", 3, 8},
             {"a control character", "a\x1b[b", 3, 4},
             {"bytes that are not UTF-8", "\xff\xfe" "ab", 4, 3},
         }) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(hobkit::text::columns(c.text), c.columns);
      EXPECT_EQ(hobkit::text::bytesOfColumns(c.text, 3), c.bytesInThree);
      const auto each = hobkit::text::columnsEach(c.text);
      std::size_t sum = 0;
      for (const auto w : each) sum += w;
      EXPECT_EQ(sum, c.columns);
    }
  }
  std::setlocale(LC_CTYPE, was.c_str());
}

// The character type set at start: the environment's, UTF-8 where that names the C or POSIX
// locale or one the machine lacks, whichever of LC_ALL, LC_CTYPE and LANG names it; and the
// environment then names it too, for the line editor, which reads it again.
TEST(TextColumns, TheCharacterTypeSetAtStartIsUtf8WhereTheEnvironmentGivesNone) {
  const std::string was = std::setlocale(LC_CTYPE, nullptr);
  using Env = std::optional<std::string>;
  struct Case {
    const char* what;
    Env lcAll, lcCtype, lang;
  };
  const Case cases[] = {
      {"LANG=C", std::nullopt, std::nullopt, "C"},
      {"LANG=POSIX", std::nullopt, std::nullopt, "POSIX"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt},
      {"a locale the machine lacks", std::nullopt, std::nullopt, "xx_XX.UTF-8"},
      {"LC_ALL=C over a UTF-8 LANG", "C", std::nullopt, "C.UTF-8"},
      {"LC_CTYPE lacking", std::nullopt, "xx_XX.ISO-8859-1", std::nullopt},
      {"LANG=C.UTF-8", std::nullopt, std::nullopt, "C.UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScopedEnv all{"LC_ALL", c.lcAll}, ctype{"LC_CTYPE", c.lcCtype}, lang{"LANG", c.lang};
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    const std::string set = hobkit::text::setCharacterType();
    EXPECT_EQ(set, std::setlocale(LC_CTYPE, nullptr));
    EXPECT_GT(MB_CUR_MAX, 1u) << set;
    // The line editor sets it again from the environment at each prompt: it stays UTF-8.
    std::setlocale(LC_CTYPE, "");
    EXPECT_GT(MB_CUR_MAX, 1u) << std::setlocale(LC_CTYPE, nullptr);
  }
  std::setlocale(LC_CTYPE, was.c_str());
}

// The ASCII set reads the program's own words alike under every locale of the process: each byte
// is classed and cased as the C locale does it for ASCII, and a byte beyond ASCII is no letter,
// digit or blank and keeps its case. Under a Turkish locale the C library lower-cases no I and
// upper-cases no i; under its single-byte form it takes bytes of UTF-8 text for letters.
TEST(TextAscii, ReadsTheProgramsWordsAlikeUnderEveryLocale) {
  const testsupport::ScopedEnv locpath{"LOCPATH", testsupport::madeLocales().string()};
  // The locales made are what they claim: Turkish case rules, by an explicit std::locale.
  EXPECT_EQ(std::use_facet<std::ctype<char>>(std::locale("tr_TR.UTF-8")).tolower('I'), 'I');
  EXPECT_TRUE(std::use_facet<std::ctype<char>>(std::locale("tr_TR.ISO-8859-9")).is(std::ctype_base::alpha, '\xe7'));
  const auto& classic = std::use_facet<std::ctype<char>>(std::locale::classic());
  const std::string was = std::setlocale(LC_CTYPE, nullptr);
  std::vector<std::string> locales = {"C", "C.UTF-8"};
  for (const std::string& made : testsupport::madeLocaleNames()) locales.push_back(made);
  for (const std::string& name : locales) {
    SCOPED_TRACE(name);
    ASSERT_NE(std::setlocale(LC_CTYPE, name.c_str()), nullptr);
    using namespace hobkit::text;
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      SCOPED_TRACE(b);
      EXPECT_EQ(isAsciiAlpha(c), classic.is(std::ctype_base::alpha, c));
      EXPECT_EQ(isAsciiDigit(c), classic.is(std::ctype_base::digit, c));
      EXPECT_EQ(isAsciiAlnum(c), classic.is(std::ctype_base::alnum, c));
      EXPECT_EQ(isAsciiSpace(c), classic.is(std::ctype_base::space, c));
      EXPECT_EQ(isAsciiUpper(c), classic.is(std::ctype_base::upper, c));
      EXPECT_EQ(isAsciiLower(c), classic.is(std::ctype_base::lower, c));
      EXPECT_EQ(isAsciiXDigit(c), classic.is(std::ctype_base::xdigit, c));
      EXPECT_EQ(toLowerAscii(c), classic.tolower(c));
      EXPECT_EQ(toUpperAscii(c), classic.toupper(c));
    }
    // The words that read wrong under a Turkish locale through the C library.
    EXPECT_EQ(lower("DETAIL"), "detail");
    EXPECT_EQ(lower("Italic WARNING INFO"), "italic warning info");
    EXPECT_EQ(lower("CONSOLIDATED STATEMENTS OF INCOME"), "consolidated statements of income");
    EXPECT_EQ(lower("\xc4\xb0I\xc3\x87"), "\xc4\xb0i\xc3\x87");  // İIÇ: bytes beyond ASCII kept
    EXPECT_EQ(upper("msft info iwm"), "MSFT INFO IWM");
    EXPECT_EQ(upper("\xc3\xa7i"), "\xc3\x87I");  // çi: ÇI, as Unicode has it, whatever the locale
    EXPECT_TRUE(startsWithNoCase("INFINITY", "inf"));
    EXPECT_TRUE(startsWithNoCase("info", "INF"));
    EXPECT_TRUE(equalsNoCase("Content-Length", "CONTENT-LENGTH"));
    EXPECT_TRUE(equalsNoCase("nan", "NaN"));
    EXPECT_FALSE(equalsNoCase("\xc4\xb0", "\xc4\xb1"));  // İ and ı differ in their second byte
    EXPECT_FALSE(equalsNoCase("inf", "infinity"));
    EXPECT_TRUE(allDigits("0123456789"));
    EXPECT_FALSE(allDigits("12\xd9\xa3"));  // an Arabic-Indic digit is no ASCII digit
  }
  std::setlocale(LC_CTYPE, was.c_str());
}

}  // namespace
