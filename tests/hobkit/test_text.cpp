#include <gtest/gtest.h>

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

}  // namespace
