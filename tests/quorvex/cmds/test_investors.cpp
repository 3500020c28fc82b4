// investors: the cell cleaners, the limit word, both formatters, the CIK resolution, and the
// command end to end over a stand-in EDGAR client (and over a real 13F-HR submission when the
// reference is present).
#include "quorvex/cmds/quotes/investors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "support/edgar_reference.hpp"
#include "support/edgar_standin.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;
using quorvex::cmds::quotes::IOpInvestors;
using testsupport::keysOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testsupport::kNaN;
using testsupport::kInf;
// The largest limit there is. A digit string too long for 64 bits comes back as this value, and
// the portfolio tests also pass it directly, so the formatter must cope with a limit far above the
// row count without overflowing.
constexpr long long kMaxLong = std::numeric_limits<long long>::max();

// A typed empty name for the formatter calls: with no name given, the manager falls back to the
// report's filer name.
const std::optional<std::string> kNoName;

// ---------------------------------------------------------------- tables and reports

template <std::size_t N>
Frame tableOf(const std::array<std::string_view, N>& columns, const std::vector<Value>& rows) {
  // The column constants hold string views while the frame takes strings, so they are copied here.
  // With no rows the result still has its columns, which is what the empty-table tests need.
  Frame t(std::vector<std::string>(columns.begin(), columns.end()));
  for (const Value& r : rows) t.addRow(r);
  return t;
}

// Value and shares are taken as Value, not as numbers, so that a test can put null, text, a
// fraction or an infinity in the cell. An empty putCall makes a plain share line.
Value holding(std::string issuer, std::string cusip, Value value, Value shares, std::string putCall = "") {
  return Value({{"Issuer", issuer}, {"Cusip", cusip}, {"Value", value}, {"SharesPrnAmount", shares},
                {"PutCall", putCall}});
}

// One comparison row: status and value, the other columns plain numbers.
Value change(Value status, std::string issuer, long long value = 100) {
  // The numbers agree with each other: 100 against 80 is +20 or 25 percent, and 10 against 8
  // shares is +2 or 25 percent. The status is a Value so that null and not-a-number can stand in
  // it.
  return Value({{"Issuer", issuer},      {"Cusip", issuer + "-CUSIP"}, {"Value", value},
                {"Shares", 10},          {"PrevValue", 80},            {"PrevShares", 8},
                {"ShareChange", 2},      {"ShareChangePct", 25.0},     {"ValueChange", 20},
                {"ValueChangePct", 25.0}, {"Status", status}});
}

// A report of `rows` holdings "Issuer 1" ... with values 1000, 2000 ... and shares 10, 20 ...;
// the total is their sum.
std::shared_ptr<edgar::ThirteenF> reportOf(std::string accession, int rows, std::string period) {
  auto r = std::make_shared<edgar::ThirteenF>();
  r->accessionNumber = std::move(accession);
  r->form = "13F-HR";
  r->filerName = "Berkshire Hathaway Inc";
  r->reportPeriod = std::move(period);
  std::vector<Value> cells;
  long long total = 0;
  // Numbering from 1 gives two reports the same issuers, CUSIPs, values and shares for the rows
  // they have in common. A report of 25 rows set against one of 22 therefore differs only by rows
  // 23 to 25. Ten rows total 55,000, and no rows leave an empty table with a total of 0.
  for (int i = 1; i <= rows; ++i) {
    cells.push_back(holding("Issuer " + std::to_string(i), "C" + std::to_string(i), 1000LL * i, 10LL * i));
    total += 1000LL * i;
  }
  r->holdings = tableOf(edgar::kHoldingColumns, cells);
  r->entryTotal = rows;
  r->totalValue = total;
  return r;
}

// The CIK carries its leading zeros, so an expected "1067983" shows that they were stripped. The
// name is in capitals while the filer name in reportOf is in mixed case, so an expected manager
// tells which of the two was used.
edgar::Company berkshire() {
  edgar::Company c;
  c.cik = "0001067983";
  c.name = "BERKSHIRE HATHAWAY INC";
  c.tickers = {"BRK-A", "BRK-B"};
  return c;
}

// Keeps the order of the records, because the grouping test checks order as well as membership.
std::vector<std::string> issuersOf(const Value& records) {
  std::vector<std::string> out;
  for (const Value& r : records) out.push_back(r["issuer"].get<std::string>());
  return out;
}

// ---------------------------------------------------------------- cleaners and the limit word

TEST(InvestorsCleaners, TextCleaner) {
  // Null and not-a-number become empty text, but an infinity is written out. Text passes through
  // untrimmed, true is spelled "True", and a negative zero keeps its sign.
  const std::pair<Value, std::string> cases[] = {
      {nullptr, ""}, {5, "5"},       {1.5, "1.5"},     {kNaN, ""},   {kInf, "inf"},
      {true, "True"}, {" a b ", " a b "}, {"", ""},    {-0.0, "-0.0"},
  };
  for (const auto& [cell, text] : cases) {
    SCOPED_TRACE(cell.dump());
    EXPECT_EQ(IOpInvestors::_safe_str(cell), text);
  }
}

// Numbers are cut toward zero, so 12.7 gives 12 and -12.7 gives -12. Text must be a whole integer
// once trimmed: " 42 " counts, while "12.5" and "1,234" give 0 and are not read up to the odd
// character. Numbers outside the signed 64-bit range also give 0, and the largest value inside it
// is kept exactly.
TEST(InvestorsCleaners, WholeNumberCleaner) {
  const std::pair<Value, long long> cases[] = {
      {nullptr, 0},       {42, 42},          {-7, -7},          {12.7, 12},       {-12.7, -12},
      {" 42 ", 42},       {"\t-42\n", -42},  {"+7", 7},         {"12.5", 0},      {"1,234", 0},
      {"", 0},            {"abc", 0},        {kNaN, 0},         {true, 1},        {false, 0},
      {Value::array({1}), 0}, {Value::object(), 0},
      {"99999999999999999999", 0},  // past 64 bits
      {18446744073709551615ULL, 0}, {1e20, 0},
      {9223372036854775807LL, 9223372036854775807LL},
  };
  for (const auto& [cell, n] : cases) {
    SCOPED_TRACE(cell.dump());
    EXPECT_EQ(IOpInvestors::_safe_int(cell), n);
  }
  // An infinity is not absorbed: it leaves the formatter as a failure.
  for (double x : {kInf, -kInf}) {
    // Caught by hand so that the message can be compared too: the command passes this text on as
    // its error answer. An exception of another type is not caught here and fails the test.
    try {
      IOpInvestors::_safe_int(x);
      ADD_FAILURE() << "no failure for " << x;
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), "cannot convert float infinity to integer");
    }
  }
}

TEST(InvestorsCleaners, FloatCleaner) {
  const std::pair<Value, double> cases[] = {
      {nullptr, 0.0}, {7, 7.0},        {-2.5, -2.5},    {" 3.5 ", 3.5}, {"1e3", 1000.0}, {"abc", 0.0},
      {"", 0.0},      {"1,5", 0.0},    {"INF", kInf},   {"-Infinity", -kInf}, {kInf, kInf},  {true, 1.0},
      {Value::object(), 0.0},          {18446744073709551615ULL, 18446744073709551615.0},
  };
  for (const auto& [cell, x] : cases) {
    SCOPED_TRACE(cell.dump());
    EXPECT_EQ(IOpInvestors::_safe_float(cell), x);
  }
  // Not-a-number never equals itself, so these cells cannot join the equality table above and are
  // tested with isnan.
  for (const Value& nan : {Value(kNaN), Value("nan"), Value(" NaN ")}) EXPECT_TRUE(std::isnan(IOpInvestors::_safe_float(nan))) << nan;
}

TEST(InvestorsCleaners, LimitWord) {
  // Only a word made wholly of digits counts; a sign, a blank, a point or a letter gives the
  // default of 20. Zero is a real answer and stays 0, which the portfolio formatter takes as no
  // limit.
  const std::pair<const char*, long long> cases[] = {
      {"", 20},   {"5", 5},      {"05", 5},    {"0", 0},   {"000", 0}, {"1000000", 1000000},
      {"-5", 20}, {"+5", 20},    {"5.0", 20},  {"five", 20}, {" 5", 20}, {"5x", 20},
      {"99999999999999999999", kMaxLong},  // no upper bound: keeps every row
  };
  for (const auto& [word, n] : cases) {
    SCOPED_TRACE(std::string("'") + word + "'");
    EXPECT_EQ(IOpInvestors::_parse_limit(word), n);
  }
}

// ---------------------------------------------------------------- the holdings snapshot

TEST(InvestorsPortfolio, LimitKeepsTheFirstRowsInTableOrder) {
  const auto report = reportOf("a", 10, "2024-12-31");
  // Zero and negative limits keep all ten rows. The limits 9, 10 and 11 sit on either side of the
  // table's size, where a slip by one would show.
  const std::pair<long long, std::size_t> cases[] = {{0, 10}, {-3, 10}, {1, 1}, {5, 5}, {9, 9}, {10, 10},
                                                     {11, 10}, {kMaxLong, 10}};
  for (const auto& [limit, count] : cases) {
    SCOPED_TRACE(limit);
    Value r = IOpInvestors::_format_portfolio(berkshire(), kNoName, *report, limit);
    EXPECT_EQ(r["count"], count);
    // An assertion that stops the test here, because the checks below index the last kept row and
    // would read outside a shorter list.
    ASSERT_EQ(r["holdings"].size(), count);
    EXPECT_EQ(r["holdings"][0]["issuer"], "Issuer 1");
    EXPECT_EQ(r["holdings"][count - 1]["issuer"], "Issuer " + std::to_string(count));
    EXPECT_EQ(r["total_holdings"], 10);  // the report's own count, whatever is kept
    EXPECT_EQ(r["total_value"], 55000);
  }
}

TEST(InvestorsPortfolio, RecordsAndHeader) {
  // Three rows against a total of 200, chosen so that the shares are easy to check: 25 is 12.5
  // percent and 12 is 6 percent.
  edgar::ThirteenF report;
  report.filerName = "Filer LP";
  report.reportPeriod = "2024-12-31";
  report.entryTotal = 3;
  report.totalValue = 200;
  // A share line and an option line of one issuer stay two records; nothing is sorted.
  report.holdings = tableOf(edgar::kHoldingColumns, {holding("ACME CORP", "000000AA1", 25, 100),
                                                     holding("ACME CORP", "000000AA1", 12.9, "1,000", "Put"),
                                                     holding("ZETA", "000000ZZ9", nullptr, nullptr)});
  Value r = IOpInvestors::_format_portfolio(berkshire(), kNoName, report);
  // The keys are compared in sequence, so this fixes the order of the output fields as well as
  // their names.
  EXPECT_THAT(keysOf(r),
              ElementsAre("manager", "cik", "report_period", "total_holdings", "total_value", "count", "holdings"));
  EXPECT_EQ(r["manager"], "Filer LP");
  EXPECT_EQ(r["cik"], "1067983");
  EXPECT_EQ(r["report_period"], "2024-12-31");
  EXPECT_EQ(r["count"], 3);

  const Value& first = r["holdings"][0];
  EXPECT_THAT(keysOf(first), ElementsAre("issuer", "ticker", "cusip", "value", "shares", "pct_portfolio", "put_call"));
  EXPECT_EQ(first, Value({{"issuer", "ACME CORP"}, {"ticker", ""}, {"cusip", "000000AA1"}, {"value", 25},
                          {"shares", 100.0}, {"pct_portfolio", 12.5}, {"put_call", ""}}));
  // The kind of number is checked apart from its amount: values are whole numbers and share counts
  // are floating point, even for a whole count.
  EXPECT_TRUE(first["value"].is_number_integer());
  EXPECT_TRUE(first["shares"].is_number_float());  // 100 comes out as 100.0
  // The percentage uses the cleaned value: 12.9 counts as 12.
  const Value& option = r["holdings"][1];
  EXPECT_EQ(option["value"], 12);
  // From 12.9 uncleaned the share would be 6.45 percent. Cleaning first keeps the percentage in
  // step with the value shown beside it.
  EXPECT_DOUBLE_EQ(option["pct_portfolio"].get<double>(), 6.0);
  // The text "1,000" is not a number to the float cleaner, so the count is 0.0 while the row
  // itself is kept.
  EXPECT_EQ(option["shares"], 0.0);
  EXPECT_EQ(option["put_call"], "Put");
  EXPECT_EQ(r["holdings"][2], Value({{"issuer", "ZETA"}, {"ticker", ""}, {"cusip", "000000ZZ9"}, {"value", 0},
                                     {"shares", 0.0}, {"pct_portfolio", 0.0}, {"put_call", ""}}));
}

TEST(InvestorsPortfolio, PercentOfTheTotal) {
  struct Case {
    // Optional, so that an absent total and a total of 0 are separate cases. Both must avoid the
    // division.
    std::optional<std::int64_t> total;
    long long value;
    Value pct;
  };
  // Percentages are rounded to two decimals: 1 of 3 gives 33.33, 2 of 3 gives 66.67, and 1 of
  // 8,000 is 0.0125 percent, shown as 0.01.
  const Case cases[] = {
      {200, 25, 12.5},  {3, 1, 33.33},   {3, 2, 66.67},  {8000, 1, 0.01},   {40000, 1, 0.0},  // 0.0025 to 0.0
      {std::nullopt, 25, 0}, {0, 25, 0},  // no total: the whole number 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    edgar::ThirteenF report;
    report.totalValue = c.total;
    // The rest of the portfolio in a second holding, so that the holdings sum to the total.
    report.holdings = tableOf(edgar::kHoldingColumns,
                              {holding("X", "X", c.value, 1), holding("Y", "Y", c.total.value_or(0) - c.value, 1)});
    Value r = IOpInvestors::_format_portfolio(berkshire(), kNoName, report);
    EXPECT_EQ(r["holdings"][0]["pct_portfolio"], c.pct);
    // Tells a whole 0, given when there is no total to divide by, from a computed 0.0, such as the
    // one for 1 of 40,000.
    EXPECT_EQ(r["holdings"][0]["pct_portfolio"].is_number_integer(), c.pct.is_number_integer());
    // An absent total is reported as 0. In the cases without a positive total the second holding
    // is -25, so the holdings still sum to 0.
    EXPECT_EQ(r["total_value"], c.total.value_or(0));
  }
}

TEST(InvestorsPortfolio, ManagerCikAndMissingParts) {
  edgar::ThirteenF report;
  report.holdings = tableOf(edgar::kHoldingColumns, {holding("X", "X", 1, 1)});
  struct Case {
    std::optional<std::string> name;
    std::string filer;
    std::string manager;
  };
  // The order of preference: a name that is given and not empty, then the report's filer name,
  // then empty text. An empty name counts as no name, which matters because a ticker can resolve
  // to a company without one.
  const Case cases[] = {{"BERKSHIRE", "Filer LP", "BERKSHIRE"},
                        {"", "Filer LP", "Filer LP"},
                        {std::nullopt, "Filer LP", "Filer LP"},
                        {std::nullopt, "", ""}};
  for (const Case& c : cases) {
    report.filerName = c.filer;
    EXPECT_EQ(IOpInvestors::_format_portfolio(berkshire(), c.name, report)["manager"], c.manager) << c.filer;
  }
  // An absent period, count and total; a CIK of zeros.
  edgar::Company zero;
  // Stripping the leading zeros must leave one digit, so ten zeros become "0" and not an empty
  // CIK.
  zero.cik = "0000000000";
  Value r = IOpInvestors::_format_portfolio(zero, kNoName, report);
  EXPECT_EQ(r["cik"], "0");
  EXPECT_EQ(r["report_period"], "");
  EXPECT_EQ(r["total_holdings"], 0);
  EXPECT_EQ(r["total_value"], 0);
  // A holdings table without some columns reads their cells as absent.
  report.holdings = Frame({"Issuer", "Value"});
  // The report still has no total, so the share is the whole number 0 although the value is 7.
  report.holdings.addRow(Value({{"Issuer", "ONLY"}, {"Value", 7}}));
  EXPECT_EQ(IOpInvestors::_format_portfolio(berkshire(), kNoName, report)["holdings"][0],
            Value({{"issuer", "ONLY"}, {"ticker", ""}, {"cusip", ""}, {"value", 7}, {"shares", 0.0},
                   {"pct_portfolio", 0}, {"put_call", ""}}));
}

TEST(InvestorsPortfolio, EmptyTableAndInfiniteValue) {
  edgar::ThirteenF report;
  report.holdings = tableOf(edgar::kHoldingColumns, {});
  // A table without rows gives a mapping with the error alone, with no header fields around it.
  EXPECT_EQ(IOpInvestors::_format_portfolio(berkshire(), kNoName, report),
            Value({{"error", "No holdings data in 13F filing"}}));
  // An infinite value in a kept row fails the whole snapshot; one past the limit is not read.
  report.holdings = tableOf(edgar::kHoldingColumns, {holding("A", "A", 1, 1), holding("B", "B", kInf, 1)});
  EXPECT_THROW(IOpInvestors::_format_portfolio(berkshire(), kNoName, report), std::overflow_error);
  // With a limit of 1 the second row is never converted, so its infinity cannot throw. Cleaning
  // the whole table before applying the limit would break this.
  EXPECT_EQ(IOpInvestors::_format_portfolio(berkshire(), kNoName, report, 1)["count"], 1);
}

// ---------------------------------------------------------------- the changes summary

edgar::HoldingsComparison comparisonOf(std::vector<Value> rows, std::shared_ptr<const edgar::ThirteenF> previous) {
  // Fills the table by hand instead of calling compareHoldings, so the tests can use statuses and
  // cells of their own choosing. A null previous report is allowed and means that no previous
  // period is reported.
  edgar::HoldingsComparison c;
  c.table = tableOf(edgar::kComparisonColumns, rows);
  c.previous = std::move(previous);
  return c;
}

TEST(InvestorsChanges, RowsGroupedByStatusInOrderOfFirstOccurrence) {
  edgar::ThirteenF report;
  report.filerName = "Filer LP";
  report.reportPeriod = "2024-12-31";
  auto previous = std::make_shared<edgar::ThirteenF>();
  previous->reportPeriod = "2024-09-30";
  // Letter case is ignored in a status but blanks are not: "increased" and "Decreased" find their
  // groups, while " INCREASED " does not. That one, "NEW", empty text, null and not-a-number all
  // fall into the unchanged group.
  const auto comparison =
      comparisonOf({change("UNCHANGED", "A"), change("increased", "B"), change("DECREASED", "C"),
                    change(" INCREASED ", "D"), change("NEW", "E"), change("", "F"), change(nullptr, "G"),
                    change("Decreased", "H"), change(kNaN, "I")},
                   previous);
  Value r = IOpInvestors::_format_changes(berkshire(), std::string("BERKSHIRE"), report, comparison);
  // The groups come in the order in which rows A, B and C first open them, and decreased rows
  // appear under the key "reduced". The previous period follows after the groups.
  EXPECT_THAT(keysOf(r), ElementsAre("manager", "cik", "report_period", "unchanged", "increased", "reduced",
                                     "previous_period"));
  EXPECT_EQ(r["manager"], "BERKSHIRE");
  EXPECT_EQ(r["cik"], "1067983");
  EXPECT_EQ(r["report_period"], "2024-12-31");
  EXPECT_EQ(r["previous_period"], "2024-09-30");
  EXPECT_EQ(r["unchanged"]["count"], 6);
  // Six of the nine rows land here, still in table order, though rows of other groups stand
  // between them.
  EXPECT_THAT(issuersOf(r["unchanged"]["items"]), ElementsAre("A", "D", "E", "F", "G", "I"));
  EXPECT_EQ(r["increased"]["count"], 1);
  EXPECT_THAT(issuersOf(r["increased"]["items"]), ElementsAre("B"));
  EXPECT_EQ(r["reduced"]["count"], 2);
  EXPECT_THAT(issuersOf(r["reduced"]["items"]), ElementsAre("C", "H"));
  EXPECT_THAT(keysOf(r["reduced"]), ElementsAre("count", "items"));
}

TEST(InvestorsChanges, ChangeRecordCleansAndRounds) {
  edgar::ThirteenF report;
  // Each cell tries another path through the cleaners: 12.7 is cut to 12, the text "80" and the
  // padded " 8.5 " are read as numbers, null gives 0.0, and "1,234" gives 0.
  Value row = Value({{"Issuer", "ACME"},       {"Cusip", "000000AA1"},    {"Value", 12.7},
                     {"Shares", 100},          {"PrevValue", "80"},       {"PrevShares", " 8.5 "},
                     {"ShareChange", nullptr}, {"ShareChangePct", 0.125}, {"ValueChange", "1,234"},
                     {"ValueChangePct", 2.675}, {"Status", "INCREASED"}});
  const auto comparison = comparisonOf({row}, nullptr);
  Value r = IOpInvestors::_format_changes(berkshire(), kNoName, report, comparison);
  // Groups without rows are left out rather than given with a count of 0. Without a previous
  // report the previous_period key is missing too.
  EXPECT_THAT(keysOf(r), ElementsAre("manager", "cik", "report_period", "increased"));  // no previous report
  const Value& record = r["increased"]["items"][0];
  EXPECT_THAT(keysOf(record), ElementsAre("issuer", "ticker", "cusip", "value", "shares", "prev_value", "prev_shares",
                                          "share_change", "share_change_pct", "value_change", "value_change_pct"));
  EXPECT_EQ(record, Value({{"issuer", "ACME"},
                           {"ticker", ""},
                           {"cusip", "000000AA1"},
                           {"value", 12},
                           {"shares", 100.0},
                           {"prev_value", 80},
                           {"prev_shares", 8.5},
                           {"share_change", 0.0},
                           {"share_change_pct", 0.12},  // a tie goes to the even digit
                           {"value_change", 0},
                           {"value_change_pct", 2.67}}));  // 2.675 is stored just below
  EXPECT_TRUE(record["shares"].is_number_float());
  EXPECT_TRUE(record["value"].is_number_integer());

  // 0.375 rounds up to the even digit; a not-a-number percentage stays not-a-number.
  row["ShareChangePct"] = 0.375;
  row["ValueChangePct"] = kNaN;
  Value again = IOpInvestors::_format_changes(berkshire(), kNoName, report, comparisonOf({row}, nullptr));
  EXPECT_EQ(again["increased"]["items"][0]["share_change_pct"], 0.38);
  // Rounding must pass not-a-number through; it is neither an error nor replaced by 0.
  EXPECT_TRUE(std::isnan(again["increased"]["items"][0]["value_change_pct"].get<double>()));
}

TEST(InvestorsChanges, ErrorsMissingStatusAndPreviousPeriod) {
  edgar::ThirteenF report;
  // No comparison at all and a comparison with an empty table are told apart by their messages,
  // each given as the only field of the answer.
  EXPECT_EQ(IOpInvestors::_format_changes(berkshire(), kNoName, report, std::nullopt),
            Value({{"error", "Previous quarter holdings unavailable for comparison"}}));
  EXPECT_EQ(IOpInvestors::_format_changes(berkshire(), kNoName, report, comparisonOf({}, nullptr)),
            Value({{"error", "No comparison data available"}}));

  // No "Status" column: every row is unchanged. A previous report without a period gives "".
  edgar::HoldingsComparison bare;
  bare.table = Frame({"Issuer", "Value"});
  bare.table.addRow(Value({{"Issuer", "A"}, {"Value", 1}}));
  bare.table.addRow(Value({{"Issuer", "B"}, {"Value", 2}}));
  // A previous report that exists but has no period still adds the key, with empty text. Only a
  // null pointer leaves it out.
  bare.previous = std::make_shared<edgar::ThirteenF>();
  Value r = IOpInvestors::_format_changes(berkshire(), kNoName, report, bare);
  EXPECT_THAT(keysOf(r), ElementsAre("manager", "cik", "report_period", "unchanged", "previous_period"));
  EXPECT_EQ(r["unchanged"]["count"], 2);
  EXPECT_EQ(r["previous_period"], "");

  // An infinite whole-number cell fails the summary.
  Value broken = change("INCREASED", "A");
  // The value change goes through the whole-number cleaner, which throws on an infinity of either
  // sign, so one such cell costs the whole summary and not just its row.
  broken["ValueChange"] = -kInf;
  EXPECT_THROW(IOpInvestors::_format_changes(berkshire(), kNoName, report, comparisonOf({broken}, nullptr)),
               std::overflow_error);
}

// ---------------------------------------------------------------- the command

constexpr const char* kLatest = "0000950123-25-000002";
// This filing is added ahead of the latest 13F-HR and its report has a single row. If the command
// took amendments, the counts of 25 expected below would turn into 1.
constexpr const char* kAmendment = "0000950123-25-000009";
// The answer to a missing argument and to a blank one alike.
constexpr const char* kInvestorsUsage = "CIK or ticker is required. Usage: investors <cik_or_ticker>";

class InvestorsTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    // The factory is set outside this object and the lambda holds a pointer to it, so it must not
    // outlive the fixture; TearDown sees to that.
    quorvex::cmds::quotes::setEdgarFactory([this](const quorvex::cmds::IOp&) {
      ++clients;
      return fake;
    });
    // The two lookups use separate maps: by ticker in capitals, and by CIK without leading zeros.
    // A ticker run needs both entries.
    fake->companies["BRK-B"] = berkshire();
    fake->byCik["1067983"] = berkshire();
    // A newer amendment, which the command leaves out, then the latest 13F-HR.
    fake->addFiling(kAmendment, "13F-HR/A");
    fake->addFiling(kLatest, "13F-HR");
    fake->addFiling("0000950123-24-000001", "13F-HR");
    // 25 rows are more than the default limit of 20, so "top" without a number can be told from no
    // mode at all. The previous quarter's 22 rows leave three positions that are new.
    latest = reportOf(kLatest, 25, "2024-12-31");
    fake->thirteenFs[kLatest] = latest;
    fake->thirteenFs[kAmendment] = reportOf(kAmendment, 1, "2024-12-31");
    previous = reportOf("0000950123-24-000001", 22, "2024-09-30");
    // The previous report is found under the accession number of the later one, not under its own.
    fake->previousOf[kLatest] = previous;
  }
  // An empty factory removes the lambda that points at this fixture before the fixture is
  // destroyed.
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  template <typename T>
  T wait(boost::asio::awaitable<T> work) {
    // An awaitable can be moved but not copied, so it is handed on with a move. This template
    // serves results other than a Value, such as the resolved pair, and lets exceptions through to
    // the test.
    return th->wait(std::move(work));
  }
  // A run() awaited straight: its answer, also when it fails.
  hobkit::Value wait(boost::asio::awaitable<hobkit::Value> work) {
    // For a Value this plain function is chosen over the template, so a command that fails gives
    // an error answer that can be compared instead of an exception.
    return testsupport::answerOf([&] { return th->wait(std::move(work)); });
  }
  std::vector<std::string> errors() const { return log.messages(Level::error); }
  // What the changes mode must give for the latest report and the previous one.
  Value expectedChanges(const std::optional<std::string>& name) const {
    return IOpInvestors::_format_changes(berkshire(), name, *latest, edgar::compareHoldings(*latest, previous));
  }

  std::shared_ptr<testsupport::StandInEdgar> fake = std::make_shared<testsupport::StandInEdgar>();
  std::shared_ptr<edgar::ThirteenF> latest;
  std::shared_ptr<edgar::ThirteenF> previous;
  int clients = 0;
};

TEST_F(InvestorsTest, RegisteredUnderBothWordsWithItsArguments) {
  // Both words must lead to the same help line, so the short form cannot drift away from the long
  // one.
  auto table = quorvex::cmds::CMD_TABLE();
  for (const char* word : {"investors", "inv"}) {
    ASSERT_TRUE(table.at("quotes").contains(word)) << word;
    EXPECT_EQ(quorvex::cmds::firstHelpLine(table.at("quotes").at(word)->help),
              "SEC 13F institutional investor portfolio.");
  }
  IOpInvestors op;
  std::vector<std::string> names, descs;
  // The order matters as much as the names: in a line such as "investors 1067983 top 5" the words
  // fill these arguments by position.
  for (const auto& a : op.argmap()) {
    names.push_back(a.name());
    descs.push_back(a.description());
  }
  EXPECT_THAT(names, ElementsAre("symbol_or_cik", "action", "limit_val"));
  EXPECT_THAT(descs, ElementsAre("CIK number or ticker (e.g., 1067983 or BRK-B)", "'changes' for QoQ or 'top' for top N",
                                 "Number of positions (for 'top' action)"));
}

TEST_F(InvestorsTest, ResolvesCikNumbersAndTickers) {
  using Resolved = std::pair<std::optional<std::string>, std::optional<std::string>>;
  edgar::Company nameless;
  // A company without a name resolves to an empty name, not to an absent one. The formatter treats
  // both as missing, but the pair returned here keeps them apart.
  nameless.cik = "0000000042";
  fake->companies["ANON"] = nameless;
  edgar::Company zero;
  // The same zeros take two paths: from a looked-up company they shrink to "0", while "000" typed
  // by the user stays "000".
  zero.cik = "0000000000";
  fake->companies["ZERO"] = zero;
  struct Case {
    const char* raw;
    Resolved resolved;
    std::vector<std::string> looked;  // tickers asked of the client
  };
  const Case cases[] = {
      {"0001067983", {"1067983", std::nullopt}, {}},
      {" 1067983 ", {"1067983", std::nullopt}, {}},
      {"000", {"000", std::nullopt}, {}},  // zeros only keep their zeros
      {"brk-b", {"1067983", "BERKSHIRE HATHAWAY INC"}, {"BRK-B"}},
      {" Brk-B ", {"1067983", "BERKSHIRE HATHAWAY INC"}, {"BRK-B"}},
      {"anon", {"42", ""}, {"ANON"}},
      {"zero", {"0", ""}, {"ZERO"}},
      {"brk.b", {std::nullopt, std::nullopt}, {"BRK.B"}},  // no separator is converted
      {"12a", {std::nullopt, std::nullopt}, {"12A"}},
      {"", {std::nullopt, std::nullopt}, {}},
      {"   ", {std::nullopt, std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.raw + "'");
    // Cleared for each case, so the list shows only this word's lookups: none for digits or
    // blanks, and one in capitals for anything else.
    fake->looked.clear();
    IOpInvestors op;
    EXPECT_EQ(wait(op._resolve_cik(c.raw)), c.resolved);
    EXPECT_EQ(fake->looked, c.looked);
  }
  // Resolving a word never fetches the company by CIK; that lookup belongs to the run itself, also
  // when the word was a number.
  EXPECT_TRUE(fake->lookedByCik.empty());
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(InvestorsTest, ACikNumberCostsOneLookupAndATickerTwo) {
  for (const char* line : {"investors 0001067983", "investors 1067983"}) {
    SCOPED_TRACE(line);
    // Both spellings must cost exactly one lookup, under the stripped number, so the earlier
    // line's entry is removed first.
    fake->lookedByCik.clear();
    Value r = run(line);
    EXPECT_EQ(r["cik"], "1067983");
    EXPECT_EQ(r["manager"], "Berkshire Hathaway Inc");  // no name from a ticker: the filer's
    EXPECT_THAT(fake->lookedByCik, ElementsAre("1067983"));
  }
  EXPECT_TRUE(fake->looked.empty());

  fake->lookedByCik.clear();
  Value r = run("inv brk-B");
  EXPECT_EQ(r["manager"], "BERKSHIRE HATHAWAY INC");
  EXPECT_EQ(r["cik"], "1067983");
  EXPECT_THAT(fake->looked, ElementsAre("BRK-B"));
  // The ticker lookup gives only the CIK and the name; the company is then fetched by its number
  // as for typed digits. That is the second lookup.
  EXPECT_THAT(fake->lookedByCik, ElementsAre("1067983"));
  // The latest 13F-HR, amendments left out, from the recent filings only.
  ASSERT_FALSE(fake->queries.empty());
  for (const edgar::FilingQuery& q : fake->queries) {
    EXPECT_EQ(q.form, "13F-HR");
    EXPECT_FALSE(q.amendments);
    EXPECT_FALSE(q.fullHistory);
  }
  // The last document read is the report itself: the plain snapshot does not go on to fetch the
  // previous quarter.
  EXPECT_EQ(fake->docsRead.back(), std::string("13f:") + kLatest);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(InvestorsTest, ModeWordsAndLimits) {
  struct Case {
    const char* line;
    std::size_t count;  // holdings shown; 0 for the changes summary
  };
  // No mode shows all 25 rows, "top" alone shows 20, and "top 0" shows all again. A count above
  // 25, even one past 64 bits, is not an error. Letter case in the mode word makes no difference.
  const Case cases[] = {
      {"investors 1067983", 25},          {"investors 1067983 top", 20},     {"investors 1067983 top 5", 5},
      {"investors 1067983 TOP 5", 5},     {"investors 1067983 Top 0", 25},   {"investors 1067983 top 25", 25},
      {"investors 1067983 top 100", 25},  {"investors 1067983 top 99999999999999999999", 25},
      {"inv 1067983 changes", 0},         {"inv 1067983 Changes", 0},
  };
  Value changes = expectedChanges(std::nullopt);
  // Positions 23 to 25 are new this quarter; the others held the same shares.
  ASSERT_THAT(keysOf(changes), ElementsAre("manager", "cik", "report_period", "unchanged", "increased",
                                           "previous_period"));
  // The three positions missing from the previous 22 are counted as increased, although they have
  // no earlier shares to grow from.
  EXPECT_EQ(changes["increased"]["count"], 3);
  EXPECT_EQ(changes["previous_period"], "2024-09-30");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Value r = run(c.line);
    if (c.count == 0) {
      // Compared as text, so key order and the way numbers are written must match as well as the
      // amounts.
      EXPECT_EQ(r.dump(), changes.dump());
      EXPECT_EQ(fake->docsRead.back(), std::string("prev:") + kLatest);
    } else {
      EXPECT_EQ(r["count"], c.count);
      // The issuers are numbered in table order, so the last one's number equals the count only if
      // the first rows were kept.
      EXPECT_EQ(r["holdings"].back()["issuer"], "Issuer " + std::to_string(c.count));
      EXPECT_EQ(r["total_holdings"], 25);
    }
  }
  // Blanks around the mode word are dropped.
  IOpInvestors op;
  // The fields are set directly because a command line would be split at its blanks and the
  // padding lost.
  op.symbol_or_cik = "1067983";
  op.action = "  top ";
  // The limit parser alone would turn " 5" into its default of 20. The count of 5 shows that the
  // run trims the word before parsing it.
  op.limit_val = " 5";
  EXPECT_EQ(wait(op.run())["count"], 5);
  IOpInvestors padded;
  padded.symbol_or_cik = " brk-b ";
  padded.action = "\tchanges ";
  EXPECT_EQ(wait(padded.run()).dump(), expectedChanges("BERKSHIRE HATHAWAY INC").dump());
  EXPECT_THAT(log.messages(hobkit::log::Level::error), IsEmpty());

  // A word that names no mode or no count is refused naming it, and no filing is asked for.
  const char* refused[] = {"investors 1067983 top five", "investors 1067983 top -5", "investors 1067983 top 5.5",
                           "investors 1067983 5",        "investors 1067983 bottom 5", "inv 1067983 CHANGES 5"};
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    // Earlier runs have already left queries in the list, so the check compares its size before
    // and after instead of expecting it empty.
    const std::size_t asked = fake->queries.size();
    const Value r = run(line);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_THAT(r["error"].get<std::string>(), ::testing::HasSubstr("Usage: investors CIK_OR_TICKER"));
    EXPECT_EQ(fake->queries.size(), asked);
  }
}

TEST_F(InvestorsTest, InputAndLookupErrorsLogNothing) {
  struct Case {
    const char* line;
    std::string error;
  };
  const Case cases[] = {
      {"investors", kInvestorsUsage},
      {"investors nope", "Could not resolve CIK from: nope"},
      {"inv NoPe top 5", "Could not resolve CIK from: NoPe"},
      {"investors 000", "Failed to get company for CIK 000: No company found for CIK '0'"},
      {"investors 0000000077", "Failed to get company for CIK 77: No company found for CIK '77'"},
      {"investors 99999999999999999999",
       "Failed to get company for CIK 99999999999999999999: CIK '99999999999999999999' is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Sets a wrong identity first, so that finding the right one afterwards proves that this run
    // set it.
    edgar::setIdentity("someone else");
    const int before = clients;
    log.clear();
    EXPECT_EQ(run(c.line), Value({{"error", c.error}}));
    // The log prefix is the word as typed, "inv" or "investors", while the answer carries the
    // message without a prefix.
    const std::string word = std::string(c.line).substr(0, std::string(c.line).find(' '));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[" + word + "] " + c.error});
    log.clear();
    EXPECT_EQ(edgar::identity(), edgar::kIdentity);  // set even when the input is refused
    EXPECT_EQ(clients, before + 1);
  }
  // Only two of the six lines get as far as a lookup. "000" is looked up as "0", though its
  // message still names it as typed, and the number of twenty digits is rejected before any
  // request is recorded.
  EXPECT_THAT(fake->lookedByCik, ElementsAre("0", "77"));
  EXPECT_TRUE(fake->queries.empty());

  // Blank input, and a ticker that is not found: the input as typed, trimmed, in the error.
  IOpInvestors blank;
  // Run directly, because a command line could not carry an argument made only of blanks.
  blank.symbol_or_cik = " \t ";
  EXPECT_EQ(wait(blank.run()), Value({{"error", kInvestorsUsage}}));
  IOpInvestors padded;
  padded.symbol_or_cik = "  NoPe  ";
  EXPECT_EQ(wait(padded.run()), Value({{"error", "Could not resolve CIK from: NoPe"}}));

  // A manager without a 13F-HR (only an amendment) is told by its CIK without leading zeros.
  edgar::Company small;
  small.cik = "0000000042";
  fake->byCik["42"] = small;
  // Removes the filings from SetUp, so that the amendment added next is the only one and must not
  // be taken as a substitute.
  fake->all.clear();
  fake->addFiling("0000000042-25-000001", "13F-HR/A");
  EXPECT_EQ(run("investors 0000000042"), Value({{"error", "No 13F filings found for CIK 42"}}));
  // One entry only: the two operations run directly above returned their errors without logging
  // them. The prefixed entry comes with running a whole command line.
  EXPECT_THAT(log.messages(), ElementsAre("[investors] No 13F filings found for CIK 42"));
}

TEST_F(InvestorsTest, LoadFailuresAreLoggedWithTheCik) {
  struct Case {
    std::function<void()> arrange;
    std::string failure;
  };
  // The load can fail at four points: listing the filings, reading the document, finding no report
  // for it, and getting a null report. All four must end in the same form of answer.
  const Case cases[] = {
      {[&] { fake->failingLists.insert("13F-HR"); }, "submissions unreachable"},
      {[&] { fake->failingDocs.insert(kLatest); }, std::string("document of ") + kLatest + " unreachable"},
      {[&] { fake->thirteenFs.erase(kLatest); }, std::string("no 13F report in ") + kLatest},
      {[&] { fake->thirteenFs[kLatest] = nullptr; }, std::string("no 13F report in filing ") + kLatest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    c.arrange();
    log.clear();
    EXPECT_EQ(run("investors brk-b top 5"), Value({{"error", "Failed to load 13F data: " + c.failure}}));
    // The log names the CIK even though the line gave a ticker, while the answer leaves it out.
    EXPECT_THAT(errors(), ElementsAre("[investors] Failed to load 13F for CIK 1067983: " + c.failure));
    fake->failingLists.clear();
    fake->failingDocs.clear();
    fake->thirteenFs[kLatest] = latest;
  }
}

TEST_F(InvestorsTest, FormattingFailuresAndTheFormattersOwnErrors) {
  // The formatters' own error mappings pass unchanged, logged once as the line's error.
  fake->previousOf.clear();
  EXPECT_EQ(run("investors 1067983 changes"),
            Value({{"error", "Previous quarter holdings unavailable for comparison"}}));
  auto empty = reportOf(kLatest, 0, "2024-12-31");
  fake->thirteenFs[kLatest] = empty;
  EXPECT_EQ(run("investors 1067983"), Value({{"error", "No holdings data in 13F filing"}}));
  EXPECT_THAT(log.messages(), ElementsAre("[investors] Previous quarter holdings unavailable for comparison",
                                          "[investors] No holdings data in 13F filing"));
  log.clear();

  // A failure inside: the message alone, logged.
  auto broken = reportOf(kLatest, 2, "2024-12-31");
  // Rows count from 0, so this is the second holding: a limit of 2 reads it and a limit of 1 does
  // not.
  broken->holdings.at(1, "Value") = kInf;
  fake->thirteenFs[kLatest] = broken;
  EXPECT_EQ(run("investors 1067983 top 2"), Value({{"error", "cannot convert float infinity to integer"}}));
  EXPECT_EQ(run("investors 1067983 top 1")["count"], 1);  // the broken row is not kept
  // The previous quarter's report failing: its report names an accession of its own.
  auto renamed = reportOf("elsewhere", 3, "2024-12-31");
  fake->thirteenFs[kLatest] = renamed;
  // The filing is still read under its usual accession, so the report loads. The previous quarter
  // is asked for under the accession inside the report, so only that step fails.
  fake->failingDocs.insert("elsewhere");
  EXPECT_EQ(run("investors 1067983 changes"), Value({{"error", "document of elsewhere unreachable"}}));
  EXPECT_EQ(run("investors 1067983")["count"], 3);  // the snapshot asks nothing more
  // The log adds "Error formatting data" before the message, which the answers above do not have.
  EXPECT_THAT(errors(), ElementsAre("[investors] Error formatting data: cannot convert float infinity to integer",
                                    "[investors] Error formatting data: document of elsewhere unreachable"));
}

TEST_F(InvestorsTest, ACancellationPassesEveryGuard) {
  // One case for each awaited step: the ticker lookup, the list of filings, the latest report and
  // the previous quarter's report.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"inv brk-b", [&] { fake->cancelCompany = true; }},
      {"inv 1067983", [&] { fake->cancellingLists.insert("13F-HR"); }},
      {"inv 1067983", [&] { fake->cancellingDocs.insert(kLatest); }},
      {"inv 1067983 changes",
       [&] {
         fake->thirteenFs[kLatest] = reportOf("elsewhere", 3, "2024-12-31");
         fake->cancellingDocs.insert("elsewhere");
       }},
  };
  for (const auto& [line, arrange] : cases) {
    SCOPED_TRACE(line);
    arrange();
    // A cancellation must leave the run as an exception. Turned into an error answer, it would
    // look like an ordinary failure and the caller could not tell that the work was stopped.
    EXPECT_THROW(run(line), boost::system::system_error);
    // Every switch is reset after each case, so that the next one is cancelled at its own step and
    // not at an earlier one.
    fake->cancelCompany = false;
    fake->cancellingLists.clear();
    fake->cancellingDocs.clear();
  }
  // The resolution's own guard lets it pass too.
  fake->cancelCompany = true;
  IOpInvestors op;
  EXPECT_THROW(wait(op._resolve_cik("brk-b")), boost::system::system_error);
  // A cancellation is not logged either, neither by the runs above nor by the resolution called on
  // its own.
  EXPECT_THAT(log.messages(), IsEmpty());
}

// ---------------------------------------------------------------- 13F-HR documents read

// A submission under tests/fixtures/edgar/documents, read by the 13F-HR reader, as the latest
// filing's report.
std::shared_ptr<const edgar::ThirteenF> documentReport(const std::string& name) {
  return std::make_shared<edgar::ThirteenF>(edgar::parseThirteenF(testsupport::fixtureText("edgar/documents/" + name)));
}

// Kept as Values in table order, so they can be matched directly against plain numbers.
std::vector<Value> pctsOf(const Value& result) {
  std::vector<Value> out;
  for (const Value& h : result["holdings"]) out.push_back(h["pct_portfolio"]);
  return out;
}

TEST_F(InvestorsTest, ACoverTotalThatIsNoFigureOfTheHoldingsGivesSharesOfTheirSum) {
  // A cover total of 111 over holdings of 7.45 billion dollars (5, 2 and 0.45 billion).
  fake->thirteenFs[kLatest] = documentReport("13f-cover-total-disagrees.txt");
  const std::string warning =
      "[investors] The cover's total value 111 disagrees with the holdings' sum 7450000000: portfolio shares are of "
      "the sum";
  Value r = run("investors 1067983");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["total_value"], 111);  // the cover's, as filed
  // Shares of the sum: 5 of 7.45 is 67.11 percent, 2 is 26.85 and 0.45 is 6.04. Against the
  // cover's 111 they would run to billions of percent.
  EXPECT_THAT(pctsOf(r), ElementsAre(67.11, 26.85, 6.04));
  EXPECT_THAT(log.messages(Level::warning), ElementsAre(warning));
  // The top positions' shares are of every holding's sum, not of the ones shown.
  r = run("investors 1067983 top 1");
  // Dividing by the shown rows alone would give 100 percent here.
  EXPECT_THAT(pctsOf(r), ElementsAre(67.11));
  // The log is not cleared between the two runs, so the second entry shows that the warning comes
  // again with each run.
  EXPECT_EQ(log.messages(Level::warning).size(), 2u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(InvestorsTest, TheCoverTotalStaysTheBaseUntilAThousandfoldAndMore) {
  // Holdings of 1,000 and 3,000 dollars under covers near and far from their sum of 4,000.
  struct Case {
    std::int64_t total;
    std::vector<Value> pcts;
    bool warned;
  };
  // The base moves from the cover to the sum only when the two are very far apart. 5,000,000 is
  // exactly 1,250 times 4,000 and is still accepted, 4 more is not, and a cover of 3 is over 1,300
  // times too small. With the cover of 2,000 the shares add up to 200 percent, and that is left as
  // it is.
  const Case cases[] = {
      {4'000, {25.0, 75.0}, false},
      {2'000, {50.0, 150.0}, false},             // apart, but less than a thousandfold
      {5'000'000, {0.02, 0.06}, false},          // 1,250 times the sum: a unit's thousandfold, still the cover
      {5'000'004, {25.0, 75.0}, true},           // beyond it: the sum
      {3, {25.0, 75.0}, true},                   // the other way round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    auto report = std::make_shared<edgar::ThirteenF>();
    report->totalValue = c.total;
    report->holdings = tableOf(edgar::kHoldingColumns, {holding("A", "A", 1'000, 10), holding("B", "B", 3'000, 30)});
    fake->thirteenFs[kLatest] = report;
    log.clear();
    const Value r = run("investors 1067983");
    EXPECT_EQ(pctsOf(r), c.pcts);
    // Whatever base the shares use, the reported total stays the cover's.
    EXPECT_EQ(r["total_value"], c.total);
    EXPECT_EQ(log.messages(Level::warning).size(), c.warned ? 1u : 0u);
  }
}

TEST_F(InvestorsTest, ANumberPast64BitsIsAMissingCellInAKeptRow) {
  // 150,000 and 20,000 dollars around a holding whose value (10^20) and shares (1e20) are past
  // 64 bits; the cover total is the other two's sum.
  fake->thirteenFs[kLatest] = documentReport("13f-oversized-cells.txt");
  const Value r = run("investors 1067983");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["total_value"], 170000);
  EXPECT_EQ(r["holdings"][1], Value({{"issuer", "ODD HOLDINGS INC"}, {"ticker", ""}, {"cusip", "000000OD1"},
                                     {"value", 0}, {"shares", 0.0}, {"pct_portfolio", 0.0}, {"put_call", ""}}));
  EXPECT_EQ(r["holdings"][0]["value"], 150000);
  EXPECT_EQ(r["holdings"][0]["shares"], 1000.0);
  // 150,000 of 170,000 is 88.235 percent, rounded to 88.24, and 20,000 is 11.76.
  EXPECT_EQ(r["holdings"][0]["pct_portfolio"], 88.24);
  EXPECT_EQ(r["holdings"][2]["pct_portfolio"], 11.76);
  // The oversized value counts as 0, so the sum still equals the cover's 170,000 and no warning
  // about the total is due.
  EXPECT_TRUE(log.messages().empty());
}

// ---------------------------------------------------------------- a real filing

// LTS One Management's 13F-HR for the quarter ended 2023-09-30: 14 holdings, 454,926,000 dollars.
TEST_F(InvestorsTest, RealSubmissionGivesItsFourteenHoldings) {
  const auto file = testsupport::referenceData("sec-13f") /
                    "13F-HR-0001894188-23-000007-LTS-One-Management.txt";
  const std::string text = testsupport::slurp(file);
  // The reference file is optional: empty text means that it could not be read, and the test is
  // then skipped rather than failed.
  if (text.empty()) GTEST_SKIP() << testsupport::referenceAbsent(file);
  auto report = std::make_shared<edgar::ThirteenF>(edgar::parseThirteenF(text));
  fake->thirteenFs[kLatest] = report;
  // Filed under the accession number inside the document, not under kLatest, because the previous
  // quarter is looked up by the report's own number.
  fake->previousOf[report->accessionNumber] = report;  // the same quarter twice: nothing changed

  Value r = run("investors 1067983");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["manager"], "LTS One Management LP");
  EXPECT_EQ(r["report_period"], "2023-09-30");
  EXPECT_EQ(r["total_holdings"], 14);
  EXPECT_EQ(r["total_value"], 454926000);
  EXPECT_EQ(r["count"], 14);
  EXPECT_EQ(r["holdings"][0], Value({{"issuer", "AMAZON COM INC"}, {"ticker", ""}, {"cusip", "023135106"},
                                     {"value", 17479000}, {"shares", 137500.0}, {"pct_portfolio", 3.84},
                                     {"put_call", ""}}));
  // Adds up the cleaned values as a check separate from the cover's total. Both must come to
  // 454,926,000, so no cell was dropped or cut on the way.
  long long sum = 0;
  for (const Value& h : r["holdings"]) sum += h["value"].get<long long>();
  EXPECT_EQ(sum, 454926000);

  Value changes = run("investors 1067983 changes");
  // With one report on both sides, no increased or reduced group may appear at all. The assertion
  // also guards the loop below, which reads the unchanged group.
  ASSERT_THAT(keysOf(changes), ElementsAre("manager", "cik", "report_period", "unchanged", "previous_period"))
      << changes.dump();
  EXPECT_EQ(changes["previous_period"], "2023-09-30");
  for (const Value& item : changes["unchanged"]["items"]) EXPECT_EQ(item["share_change"], 0.0) << item["issuer"];
  EXPECT_TRUE(errors().empty());
}

}  // namespace
