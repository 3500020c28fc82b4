#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>

#include "hobkit/text.hpp"

namespace {

using hobkit::text::readIsoDate;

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

// The columns of text on a terminal under a UTF-8 character type: wide characters two, combining
// marks and joiners none, a byte that is not UTF-8 one; and the start of a text that fits a width,
// a wide character that would cross it left out, marks kept with their character.
TEST(TextColumns, CountsWhatATerminalShowsUnderAUtf8Locale) {
  const std::string was = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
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
  std::setlocale(LC_CTYPE, was.c_str());
}

}  // namespace
