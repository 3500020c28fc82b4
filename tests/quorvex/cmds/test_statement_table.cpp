// Reading statement tables: amounts, row texts, per-share rows and share counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "quorvex/cmds/quotes/statement_table.hpp"

namespace {

using hobkit::Value;
using hobkit::frame::Frame;
namespace st = quorvex::cmds::quotes::statement_table;

// A cell reads as a finite number, a boolean or plain decimal text with surrounding blanks and an
// exponent allowed. Anything else gives an empty optional rather than 0, so a caller can tell an
// unreadable cell from a real zero.
TEST(StatementTable, AmountsReadNumbersAndDecimalTextOnly) {
  struct Case {
    Value cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {Value(2500000), 2500000.0},
      {Value(-1.5), -1.5},
      {Value(true), 1.0},
      {Value(" 6.13 "), 6.13},
      {Value("1e3"), 1000.0},
      {Value("1,234"), std::nullopt},  // thousands separators do not read
      {Value("(5)"), std::nullopt},
      {Value("n/a"), std::nullopt},
      {Value("nan"), std::nullopt},
      {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Value(nullptr), std::nullopt},
      {Value::array({1}), std::nullopt},
  };
  // NaN must come back as nullopt: a NaN inside the optional would compare unequal even to itself.
  for (const Case& c : cases) EXPECT_EQ(st::readAmount(c.cell), c.want) << c.cell.dump();
  // Infinity does read, unlike NaN, so code that sums or divides amounts can still meet a value
  // that is not finite.
  EXPECT_TRUE(std::isinf(*st::readAmount(Value("inf"))));
}

TEST(StatementTable, RowTextsAndPeriodColumns) {
  // The second row holds nulls under columns that exist; the frame named bare below lacks the
  // columns altogether. Both must give empty text.
  Frame t = Frame::fromRecords(Value::array(
      {{{"label", "Net income,\nattributable to parent"}, {"concept", "us-gaap:NetIncomeLoss"}, {"level", 1}, {"2025-03-29 (Q2)", 5}},
       {{"label", nullptr}, {"concept", nullptr}, {"level", 2}, {"2025-03-29 (Q2)", nullptr}}}));
  // The comma is dropped and the line break becomes one space, so a caption wrapped in the filing
  // matches the same words on one line.
  EXPECT_EQ(st::labelText(t, 0), "net income attributable to parent");
  // A concept is lower-cased but keeps its prefix and colon.
  EXPECT_EQ(st::conceptText(t, 0), "us-gaap:netincomeloss");
  EXPECT_EQ(st::labelText(t, 1), "");
  const std::string_view meta[] = {"label", "concept", "level"};
  // Period columns are what remains once the names the caller lists are taken out; a null in the
  // second row does not drop the column.
  EXPECT_EQ(st::periodColumns(t, meta), std::vector<std::string>{"2025-03-29 (Q2)"});
  EXPECT_TRUE(st::cellOf(t, 0, "missing").is_null());

  Frame bare = Frame::fromRecords(Value::array({{{"x", 1}}}));
  EXPECT_EQ(st::labelText(bare, 0), "");
  EXPECT_EQ(st::conceptText(bare, 0), "");
}

// Labels and concepts are passed in already folded, in the form labelText and conceptText return.
// With an empty concept the caption alone decides, and no row here is both per share and a share
// count.
TEST(StatementTable, PerShareRowsAndShareCounts) {
  struct Case {
    const char* label;
    const char* conceptText;
    bool perShare;
    bool shareCount;
  };
  const Case cases[] = {
      {"diluted (in dollars per share)", "us-gaap:earningspersharediluted", true, false},
      {"diluted earnings per share", "", true, false},
      {"diluted (in shares)", "us-gaap:weightedaveragenumberofdilutedsharesoutstanding", false, true},
      {"weighted average shares (basic)", "", false, true},
      {"shares outstanding", "dei:entitycommonstocksharesoutstanding", false, true},
      {"common stock shares issued", "us-gaap:commonstocksharesissued", false, true},
      // Money whose caption speaks of shares is money.
      {"common stock and additional paid-in capital 50400000 shares authorized", "us-gaap:commonstocksincludingadditionalpaidincapital", false, false},
      {"repurchases of common stock", "us-gaap:paymentsforrepurchaseofcommonstock", false, false},
      {"net sales", "us-gaap:revenuefromcontractwithcustomerexcludingassessedtax", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(st::isPerShare(c.label, c.conceptText), c.perShare) << c.label;
    EXPECT_EQ(st::isShareCount(c.label, c.conceptText), c.shareCount) << c.label;
  }
}

TEST(StatementTable, AmountsByTheUnitThenByTheCaption) {
  using st::Amounts;
  // Unit matching is case-sensitive, so "usd" is Other while "USD" is Money, and a slash alone
  // does not make a per-share unit: "USD/bbl" is Other. Only the empty unit gives nullopt, which
  // sends amountsOf on to the caption.
  const std::pair<const char*, std::optional<Amounts>> units[] = {
      {"USD", Amounts::Money},          {"EUR", Amounts::Money},     {"USD/shares", Amounts::PerShare},
      {"JPY/shares", Amounts::PerShare}, {"shares", Amounts::Shares}, {"pure", Amounts::Other},
      {"USD/bbl", Amounts::Other},      {"Vendor", Amounts::Other},  {"usd", Amounts::Other},
      {"", std::nullopt},
  };
  for (const auto& [unit, want] : units) EXPECT_EQ(st::amountsOfUnit(unit), want) << unit;

  const Frame t = Frame::fromRecords(Value::array({
      {{"label", "Cash dividends declared per common share"}, {"concept", "us-gaap:CommonStockDividendsPerShareDeclared"}, {"unit", "USD/shares"}},
      {{"label", "Cash dividends declared per common share"}, {"concept", "us-gaap:CommonStockDividendsPerShareDeclared"}, {"unit", nullptr}},
      {{"label", "Diluted (in dollars per share)"}, {"concept", "x"}, {"unit", "USD"}},
      {{"label", "Diluted (in dollars per share)"}, {"concept", "x"}, {"unit", std::numeric_limits<double>::quiet_NaN()}},
      {{"label", "Basic (in shares)"}, {"concept", "x"}, {"unit", ""}},
  }));
  EXPECT_EQ(st::amountsOf(t, 0), Amounts::PerShare);
  EXPECT_EQ(st::amountsOf(t, 1), Amounts::Money);  // no unit: the caption, which does not tell
  EXPECT_EQ(st::amountsOf(t, 2), Amounts::Money);  // the unit before the caption
  // A NaN unit counts as no unit, just as null and empty text do, so the caption's "in dollars per
  // share" decides.
  EXPECT_EQ(st::amountsOf(t, 3), Amounts::PerShare);
  EXPECT_EQ(st::amountsOf(t, 4), Amounts::Shares);
  const Frame noUnit = Frame::fromRecords(Value::array({{{"label", "Sales"}}}));
  // Without a unit or concept column the row still gets an answer, and Money is the fallback.
  EXPECT_EQ(st::amountsOf(noUnit, 0), Amounts::Money);
}

// Curly quotes become their ASCII forms, so a search for "shareholders'" finds either spelling.
// The quotes are kept while the comma is still dropped.
TEST(StatementTable, LabelTextFoldsTypographicQuotes) {
  const Frame t = Frame::fromRecords(Value::array({
      {{"label", "Total shareholders\u2019 equity"}},
      {{"label", "\u201COther\u201D items, \u2018net\u2019"}},
  }));
  EXPECT_EQ(st::labelText(t, 0), "total shareholders' equity");
  EXPECT_EQ(st::labelText(t, 1), "\"other\" items 'net'");
}

}  // namespace
