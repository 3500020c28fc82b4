// The company-facts reader: fiscal calendar, period values, derived fourth quarters, statement
// tables and bad documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hobkit/frame.hpp"
#include "hobkit/text.hpp"
#include "hobkit/value.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/fiscal_calendar.hpp"
#include "support/common.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
namespace detail = quorvex::services::edgar::facts_detail;
using edgar::StatementKind;
using hobkit::Value;
using hobkit::frame::Frame;

// ---- building documents

struct F {
  // The tests fill these fields by position, so {"2024-01-01", "2024-03-31", 100} is a span with
  // the default filing date and no frame. Moving a field would change what those lists mean.
  std::string start;  // empty: an instant
  std::string end;
  Value val;
  // Facts that give no date of their own all share this one, so the filing date decides between
  // two facts only where a test sets it.
  std::string filed = "2025-01-01";
  std::string frame = {};  // empty: none
};

// One concept with its facts in one unit. The name needs its colon: document() takes the taxonomy
// before it and the concept after it, and a name without one would be used whole for both.
struct ConceptFacts {
  std::string name;  // "us-gaap:Revenues"
  std::string unit;
  std::vector<F> facts;
};

// Builds the JSON text that the reader parses. Two entries with the same name and different units
// end up side by side under that concept, while a second entry with the same name and unit
// replaces the facts of the first.
std::string document(const std::vector<ConceptFacts>& concepts) {
  Value doc = {{"cik", 1234}, {"entityName", "Example Corp"}, {"facts", Value::object()}};
  // The dei concept goes into each document built here, so the reader meets a second taxonomy
  // beside us-gaap even in the simplest test.
  doc["facts"]["dei"]["EntityCommonStockSharesOutstanding"] = {
      {"label", "Shares"}, {"units", {{"shares", {{{"end", "2025-01-01"}, {"val", 5}}}}}}};
  for (const auto& c : concepts) {
    auto colon = c.name.find(':');
    auto& concept_ = doc["facts"][c.name.substr(0, colon)][c.name.substr(colon + 1)];
    concept_["label"] = c.name;
    concept_["description"] = "A concept.";
    Value list = Value::array();
    for (const auto& f : c.facts) {
      Value fact = Value::object();
      // An instant has no start key at all, as opposed to an empty one. The balance sheet tests
      // depend on this difference.
      if (!f.start.empty()) fact["start"] = f.start;
      fact["end"] = f.end;
      fact["val"] = f.val;
      fact["accn"] = "0000001234-25-000001";
      // The fiscal year and period fields are the same for every fact, whatever its dates.
      // Expectations such as "Q3 2024" therefore hold only if the reader names periods by their
      // dates and not by these two fields.
      fact["fy"] = 2025;
      fact["fp"] = "Q1";
      fact["form"] = "10-Q";
      fact["filed"] = f.filed;
      if (!f.frame.empty()) fact["frame"] = f.frame;
      list.push_back(fact);
    }
    concept_["units"][c.unit] = list;
  }
  return doc.dump();
}

// A calendar-year company: the quarters of 2024 (three or four of them) and the year.
std::vector<F> calendarYear(Value q1, Value q2, Value q3, std::optional<Value> q4, Value year) {
  // The order is part of the contract: the first three quarters are at 0 to 2, the year is at 3,
  // and a reported fourth quarter comes last. Tests below erase the second quarter or the year by
  // its index.
  std::vector<F> facts = {{"2024-01-01", "2024-03-31", q1},
                          {"2024-04-01", "2024-06-30", q2},
                          {"2024-07-01", "2024-09-30", q3},
                          {"2024-01-01", "2024-12-31", year}};
  if (q4) facts.push_back({"2024-10-01", "2024-12-31", *q4});
  return facts;
}

// ---- reading tables

std::vector<std::string> factsPeriodColumns(const Frame& table) {
  // The fixed metadata columns come first and the period columns follow, so the periods are what
  // remains after skipping kFactsColumns. The table must have at least that many columns, or the
  // start of the range would lie past its end.
  const auto& cols = table.columns();
  return {cols.begin() + std::ptrdiff_t(edgar::kFactsColumns.size()), cols.end()};
}

// Gives the first row with this label, or table.size() when there is none. Tests that hand the
// result straight to at() count on the label being there.
std::size_t factsRowOf(const Frame& table, const std::string& label) {
  for (std::size_t r = 0; r < table.size(); ++r)
    if (table.at(r, "label") == label) return r;
  return table.size();
}

// A failed lookup gives a text instead of throwing, so it shows up in the message of the failed
// comparison. It also keeps null checks honest: cell(...).is_null() holds only when both the row
// and the column exist and the value itself is null.
Value cell(const Frame& table, const std::string& label, const std::string& column) {
  auto r = factsRowOf(table, label);
  if (r == table.size()) return "no row";
  if (!table.hasColumn(column)) return "no column";
  return table.at(r, column);
}

using testsupport::labels;

// Parses a document and takes one statement from it. By default that is the quarterly table with
// all its periods, for a year ending on December 31. A missing statement throws and so fails the
// test, which is why tests that expect none call parseCompanyFacts themselves.
Frame statement(const std::string& json, StatementKind kind, int periods = 0, bool annual = false,
                std::string_view fiscalYearEnd = "1231") {
  auto facts = edgar::parseCompanyFacts(json, fiscalYearEnd);
  auto table = facts->statement(kind, periods, annual);
  if (!table) throw std::runtime_error("no table");
  return *table;
}

// ---- fiscal calendar

TEST(EdgarFiscalCalendar, NamesYearAndQuarterByTheEndDate) {
  // A quarter of nullopt means that the date ends no fiscal quarter; the fiscal year is still
  // expected to be named.
  struct Case {
    const char* fye;
    const char* end;
    int year;
    std::optional<int> quarter;
  };
  // Real period ends drift around the nominal day. For "0926" the fourth quarters below end from
  // two days before it (2022-09-24) to four days after it (2023-09-30), so an exact match on the
  // day would fail. By contrast, 2025-02-10 lies about midway between the quarter ends of late
  // December and late March and matches neither.
  const Case cases[] = {
      // 52-53-week years ending near the last Saturday of September
      {"0926", "2025-09-27", 2025, 4},
      {"0926", "2024-09-28", 2024, 4},
      {"0926", "2023-09-30", 2023, 4},
      {"0926", "2022-09-24", 2022, 4},
      {"0926", "2024-12-28", 2025, 1},
      {"0926", "2025-03-29", 2025, 2},
      {"0926", "2025-06-28", 2025, 3},
      // a year ending about the end of January, named by the year in which it ends
      {"0130", "2026-01-31", 2026, 4},
      {"0130", "2025-02-01", 2025, 4},
      {"0130", "2024-02-03", 2024, 4},
      {"0130", "2025-05-03", 2026, 1},
      {"0130", "2025-11-01", 2026, 3},
      // calendar years, and one that ends a day into the next calendar year
      {"1231", "2025-03-31", 2025, 1},
      {"1231", "2025-12-31", 2025, 4},
      {"1231", "2022-01-01", 2021, 4},
      {"0630", "2025-06-30", 2025, 4},
      {"0630", "2025-09-30", 2026, 1},
      // not the end of a fiscal quarter
      {"0926", "2025-02-10", 2025, std::nullopt},
      {"1231", "2025-05-15", 2025, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fye) + " " + c.end);
    auto calendar = detail::FiscalCalendar::fromText(c.fye);
    // These two checks must stop the test, because the lines after them dereference the results.
    ASSERT_TRUE(calendar);
    auto end = detail::parseDay(c.end);
    ASSERT_TRUE(end);
    EXPECT_EQ(calendar->fiscalYear(*end), c.year);
    EXPECT_EQ(calendar->fiscalQuarter(*end), c.quarter);
  }
}

// The refused texts cover wrong lengths, letters, a month of 0 or 13, and days that their month
// never has, such as "0230" and "0931".
TEST(EdgarFiscalCalendar, ReadsOnlyRealMonthDays) {
  for (const char* bad : {"", "926", "09260", "1326", "0001", "0230", "0931", "ab12", "09-2"})
    EXPECT_FALSE(detail::FiscalCalendar::fromText(bad)) << bad;
  // February 29 is accepted since it exists in leap years. In an ordinary year the nominal end
  // falls back to the last day of the month, here 2025-02-28.
  auto leap = detail::FiscalCalendar::fromText("0229");
  ASSERT_TRUE(leap);
  EXPECT_EQ(leap->nominalEnd(2025), *detail::parseDay("2025-02-28"));
  // Dates must have the full yyyy-mm-dd form and exist in the calendar. Text after the day, as in
  // "2025-02-01T00", makes the whole date invalid and is not cut off.
  for (const char* bad : {"2025-02-30", "2025-2-01", "20250201", "2025-02-01T00", "abcd-ef-gh"})
    EXPECT_FALSE(detail::parseDay(bad)) << bad;
}

// ---- income statement

TEST(EdgarFacts, QuarterlyIncomeDerivesTheFourthQuarterFromTheYear) {
  // No concept here reports a fourth quarter. Subtraction makes sense for the first two, but for
  // share counts it would give 100 - 300 = -200, and earnings per share do not add up over
  // quarters, so those two must stay empty.
  auto json = document({
      {"us-gaap:Revenues", "USD", calendarYear(100, 110, 120, std::nullopt, 500)},
      {"us-gaap:NetIncomeLoss", "USD", calendarYear(10.5, 11, 12, std::nullopt, 50)},
      {"us-gaap:EarningsPerShareDiluted", "USD/shares", calendarYear(0.1, 0.11, 0.12, std::nullopt, 0.5)},
      {"us-gaap:WeightedAverageNumberOfDilutedSharesOutstanding", "shares",
       calendarYear(100, 100, 100, std::nullopt, 100)},
  });
  auto table = statement(json, StatementKind::Income);
  EXPECT_EQ(factsPeriodColumns(table), (std::vector<std::string>{"Q4 2024 (derived)", "Q3 2024", "Q2 2024", "Q1 2024"}));
  EXPECT_EQ(cell(table, "Revenue", "Q4 2024 (derived)"), Value(170));  // 500 - 100 - 110 - 120, exact
  // Whole-number inputs must give a whole number, not 170.0. Net income mixes fractions and
  // integers and comes out as a double: 50 - 10.5 - 11 - 12 = 16.5.
  EXPECT_TRUE(cell(table, "Revenue", "Q4 2024 (derived)").is_number_integer());
  EXPECT_DOUBLE_EQ(cell(table, "Net Income", "Q4 2024 (derived)").get<double>(), 16.5);
  EXPECT_EQ(cell(table, "Revenue", "Q1 2024"), Value(100));
  // per-share amounts and share counts are never derived
  EXPECT_TRUE(cell(table, "Diluted Earnings Per Share", "Q4 2024 (derived)").is_null());
  EXPECT_TRUE(cell(table, "Weighted Average Shares (Diluted)", "Q4 2024 (derived)").is_null());
  EXPECT_EQ(cell(table, "Diluted Earnings Per Share", "Q3 2024"), Value(0.12));

  // metadata
  EXPECT_EQ(std::vector<std::string>(table.columns().begin(), table.columns().begin() + edgar::kFactsColumns.size()),
            std::vector<std::string>(edgar::kFactsColumns.begin(), edgar::kFactsColumns.end()));
  // "Per Share" is no concept in the document. The heading comes from the layout and is shown
  // because lines below it have values.
  EXPECT_EQ(labels(table), (std::vector<std::string>{"Revenue", "Net Income", "Per Share", "Diluted Earnings Per Share",
                                                     "Weighted Average Shares (Diluted)"}));
  auto r = factsRowOf(table, "Net Income");
  EXPECT_EQ(table.at(r, "depth"), Value(0));
  EXPECT_EQ(table.at(r, "is_total"), Value(true));
  EXPECT_EQ(table.at(r, "is_abstract"), Value(false));
  // A line that stands under no heading is its own section. On the balance sheet, "Total Current
  // Assets" has depth 1 and carries its heading "Assets" instead.
  EXPECT_EQ(table.at(r, "section"), Value("Net Income"));
  EXPECT_EQ(table.at(r, "confidence"), Value(1.0));
  // Each line's unit, as the facts of its concepts are kept; none for a heading.
  EXPECT_EQ(table.at(r, "unit"), Value("USD"));
  EXPECT_EQ(table.at(factsRowOf(table, "Diluted Earnings Per Share"), "unit"), Value("USD/shares"));
  EXPECT_EQ(table.at(factsRowOf(table, "Weighted Average Shares (Diluted)"), "unit"), Value("shares"));
  auto heading = factsRowOf(table, "Per Share");
  EXPECT_TRUE(table.at(heading, "unit").is_null());
  EXPECT_EQ(table.at(heading, "is_abstract"), Value(true));
  EXPECT_EQ(table.at(heading, "depth"), Value(0));
  EXPECT_TRUE(table.at(heading, "Q1 2024").is_null());
  EXPECT_EQ(table.at(factsRowOf(table, "Diluted Earnings Per Share"), "depth"), Value(1));
  // The row labels of the frame are plain numbers from 0; the captions are in the "label" column.
  EXPECT_EQ(table.labels().front(), Value(0));
}

TEST(EdgarFacts, FourthQuarterIsReportedOrDerivedOnlyFromAllThreeQuarters) {
  // reported three-month fourth quarter: used as it is, and nothing is derived
  auto reported = statement(document({{"us-gaap:Revenues", "USD", calendarYear(100, 110, 120, 175, 500)}}),
                            StatementKind::Income);
  // Derivation would give 500 - 330 = 170, while the reported value is 175, so the check below
  // tells which of the two was used.
  EXPECT_EQ(factsPeriodColumns(reported), (std::vector<std::string>{"Q4 2024", "Q3 2024", "Q2 2024", "Q1 2024"}));
  EXPECT_EQ(cell(reported, "Revenue", "Q4 2024"), Value(175));

  // one line reported, another derived: the column says derived, the reported value stays
  auto mixed = statement(document({{"us-gaap:Revenues", "USD", calendarYear(100, 110, 120, 175, 500)},
                                   {"us-gaap:NetIncomeLoss", "USD", calendarYear(1, 2, 3, std::nullopt, 10)}}),
                         StatementKind::Income);
  // All lines share one column per period, so a single derived cell is enough to mark the whole
  // column as derived.
  EXPECT_EQ(factsPeriodColumns(mixed).front(), "Q4 2024 (derived)");
  EXPECT_EQ(cell(mixed, "Revenue", "Q4 2024 (derived)"), Value(175));
  EXPECT_EQ(cell(mixed, "Net Income", "Q4 2024 (derived)"), Value(4));

  // a quarter missing: no fourth quarter
  auto facts = calendarYear(100, 110, 120, std::nullopt, 500);
  // Index 1 is the second quarter. If the rest were subtracted anyway, 500 - 100 - 120 = 280 would
  // count the second quarter's revenue in the fourth.
  facts.erase(facts.begin() + 1);
  auto missing = statement(document({{"us-gaap:Revenues", "USD", facts}}), StatementKind::Income);
  EXPECT_EQ(factsPeriodColumns(missing), (std::vector<std::string>{"Q3 2024", "Q1 2024"}));

  // quarters without the year: nothing to derive from
  facts = calendarYear(100, 110, 120, std::nullopt, 500);
  // Index 3 is the full year.
  facts.erase(facts.begin() + 3);
  auto noYear = statement(document({{"us-gaap:Revenues", "USD", facts}}), StatementKind::Income);
  EXPECT_EQ(factsPeriodColumns(noYear), (std::vector<std::string>{"Q3 2024", "Q2 2024", "Q1 2024"}));

  // the year's spans that are no quarter (six and nine months) are not quarters
  facts = calendarYear(100, 110, 120, std::nullopt, 500);
  // The six-month span ends on the same day as the second quarter and the nine-month span on the
  // same day as the third. The end date alone cannot tell them apart, so the length of the span
  // has to count as well.
  facts.push_back({"2024-01-01", "2024-06-30", 210});
  facts.push_back({"2024-01-01", "2024-09-30", 330});
  auto ytd = statement(document({{"us-gaap:Revenues", "USD", facts}}), StatementKind::Income);
  // The four columns are the three reported quarters and the derived fourth; the longer spans
  // neither add a column nor replace a value.
  EXPECT_EQ(factsPeriodColumns(ytd).size(), 4u);
  EXPECT_EQ(cell(ytd, "Revenue", "Q2 2024"), Value(110));
}

TEST(EdgarFacts, RepeatedPeriodTakesTheLatestFiledThenTheFramedOne) {
  struct Case {
    const char* name;
    std::vector<F> facts;
    Value expected;
  };
  // Each rule is tried with the two facts in both orders, so that a reader which just keeps the
  // first or the last one fails. In the first pair of cases the older fact has the frame and still
  // loses: the filing date ranks above the frame.
  const Case cases[] = {
      {"restatement filed later wins, whatever the order",
       {{"2024-01-01", "2024-03-31", 200, "2025-05-01"}, {"2024-01-01", "2024-03-31", 100, "2024-05-01", "CY2024Q1"}},
       200},
      {"restatement filed later wins, listed last",
       {{"2024-01-01", "2024-03-31", 100, "2024-05-01", "CY2024Q1"}, {"2024-01-01", "2024-03-31", 200, "2025-05-01"}},
       200},
      {"same day: the one with a frame",
       {{"2024-01-01", "2024-03-31", 300, "2024-05-01", "CY2024Q1"}, {"2024-01-01", "2024-03-31", 100, "2024-05-01"}},
       300},
      {"same day: the one with a frame, listed last",
       {{"2024-01-01", "2024-03-31", 100, "2024-05-01"}, {"2024-01-01", "2024-03-31", 300, "2024-05-01", "CY2024Q1"}},
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = statement(document({{"us-gaap:Revenues", "USD", c.facts}}), StatementKind::Income);
    // Two facts for the same span make one column, not two.
    EXPECT_EQ(factsPeriodColumns(table), std::vector<std::string>{"Q1 2024"});
    EXPECT_EQ(cell(table, "Revenue", "Q1 2024"), c.expected);
  }
}

TEST(EdgarFacts, NonCalendarFiscalYearAndYearEndTakenFromTheFacts) {
  // a year ending about the end of January (fiscal 2026 runs 2025-02-02 .. 2026-01-31)
  std::vector<F> revenue = {{"2025-02-02", "2025-05-03", 1000},  {"2025-05-04", "2025-08-02", 1100},
                            {"2025-08-03", "2025-11-01", 1200},  {"2025-02-02", "2026-01-31", 4600},
                            {"2024-02-04", "2025-02-01", 4000},  {"2026-02-01", "2026-05-02", 1300}};
  auto json = document({{"us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax", "USD", revenue}});
  // With an empty year end the reader has to find it in the facts. The two annual spans end on
  // 2026-01-31 and 2025-02-01, and both runs must give the same columns.
  for (std::string_view fye : {"0130", ""}) {
    SCOPED_TRACE(std::string("fiscal year end '") + std::string(fye) + "'");
    auto quarters = statement(json, StatementKind::Income, 0, false, fye);
    // The facts are listed out of date order, yet the columns run from newest to oldest. Fiscal
    // 2025 has only its annual figure, so it adds no quarter, derived or otherwise.
    EXPECT_EQ(factsPeriodColumns(quarters),
              (std::vector<std::string>{"Q1 2027", "Q4 2026 (derived)", "Q3 2026", "Q2 2026", "Q1 2026"}));
    // 4600 - 1000 - 1100 - 1200 = 1300. The first quarter of 2027 holds the same number, so the
    // column names checked above are what keeps the two apart.
    EXPECT_EQ(cell(quarters, "Revenue", "Q4 2026 (derived)"), Value(1300));
    auto years = statement(json, StatementKind::Income, 0, true, fye);
    // The year that ends on 2025-02-01 is FY 2025, although most of its days lie in 2024.
    EXPECT_EQ(factsPeriodColumns(years), (std::vector<std::string>{"FY 2026", "FY 2025"}));
    EXPECT_EQ(cell(years, "Revenue", "FY 2025"), Value(4000));
  }
  // a malformed year end is read as none
  EXPECT_EQ(factsPeriodColumns(statement(json, StatementKind::Income, 1, true, "13xx")), std::vector<std::string>{"FY 2026"});
}

TEST(EdgarFacts, LinesTakeTheirConceptsInOrderOfPreference) {
  // Concepts are merged period by period, not chosen once for the whole line. The second quarter
  // is in both revenue concepts and takes 210 from the preferred one; the first quarter is only in
  // the older one and takes 195.
  auto json = document({
      // the preferred concept holds the recent quarters, an older name the earlier ones
      {"us-gaap:Revenues", "USD", {{"2024-04-01", "2024-06-30", 210}, {"2024-07-01", "2024-09-30", 220}}},
      {"us-gaap:SalesRevenueNet", "USD", {{"2024-01-01", "2024-03-31", 195}, {"2024-04-01", "2024-06-30", 999}}},
      {"us-gaap:CostOfGoodsAndServicesSold", "USD", {{"2024-07-01", "2024-09-30", 120}}},
      {"us-gaap:OperatingIncomeLoss", "USD", {{"2024-07-01", "2024-09-30", 40}}},
  });
  auto table = statement(json, StatementKind::Income);
  EXPECT_EQ(cell(table, "Revenue", "Q2 2024"), Value(210));  // the preferred concept, not 999
  EXPECT_EQ(cell(table, "Revenue", "Q1 2024"), Value(195));
  // Revenue drops below 1.0 because one of its shown periods comes from a fallback concept. Cost
  // of Revenue does so because its only value comes from a concept that is not its first choice.
  EXPECT_LT(table.at(factsRowOf(table, "Revenue"), "confidence").get<double>(), 1.0);
  EXPECT_LT(table.at(factsRowOf(table, "Cost of Revenue"), "confidence").get<double>(), 1.0);
  EXPECT_EQ(table.at(factsRowOf(table, "Operating Income"), "confidence"), Value(1.0));
  // with only the newest period shown, revenue comes from its first concept alone
  auto newest = statement(json, StatementKind::Income, 1);
  EXPECT_EQ(factsPeriodColumns(newest), std::vector<std::string>{"Q3 2024"});
  EXPECT_EQ(newest.at(factsRowOf(newest, "Revenue"), "confidence"), Value(1.0));
  // lines without values are left out, and so is a heading with nothing under it
  EXPECT_EQ(labels(table), (std::vector<std::string>{"Revenue", "Cost of Revenue", "Operating Income"}));
}

TEST(EdgarFacts, PeriodsCountsTheNewestColumnsThatHoldAValue) {
  std::vector<F> revenue;
  for (int year = 2021; year <= 2024; ++year) {
    auto y = std::to_string(year);
    // Only the first four characters, the year, are replaced in each date, so the same calendar
    // year is repeated for 2021 to 2024. Four years with four reported quarters each give 16
    // columns, none of them derived.
    for (auto& f : calendarYear(1, 2, 3, 4, 10)) {
      f.start.replace(0, 4, y);
      f.end.replace(0, 4, y);
      revenue.push_back(f);
    }
  }
  auto json = document({{"us-gaap:Revenues", "USD", revenue}});
  // Zero, a negative count and a count larger than what is there all mean every column.
  EXPECT_EQ(factsPeriodColumns(statement(json, StatementKind::Income, 0)).size(), 16u);
  EXPECT_EQ(factsPeriodColumns(statement(json, StatementKind::Income, -3)).size(), 16u);
  EXPECT_EQ(factsPeriodColumns(statement(json, StatementKind::Income, 99)).size(), 16u);
  EXPECT_EQ(factsPeriodColumns(statement(json, StatementKind::Income, 5)),
            (std::vector<std::string>{"Q4 2024", "Q3 2024", "Q2 2024", "Q1 2024", "Q4 2023"}));
  // In annual mode the count is in years, not quarters.
  EXPECT_EQ(factsPeriodColumns(statement(json, StatementKind::Income, 2, true)),
            (std::vector<std::string>{"FY 2024", "FY 2023"}));
}

// ---- balance sheet

TEST(EdgarFacts, BalanceSheetTakesInstantsAtFiscalQuarterEnds) {
  auto json = document({
      {"us-gaap:Assets",
       "USD",
       {{"", "2024-09-28", 365, "2024-11-01"},
        {"", "2024-12-28", 344, "2025-01-31"},
        {"", "2025-03-29", 331, "2025-05-02"},
        {"", "2025-02-14", 999, "2025-05-02"}}},  // not a quarter end
      {"us-gaap:AssetsCurrent", "USD", {{"", "2025-03-29", 118}}},
      {"us-gaap:StockholdersEquity", "USD", {{"", "2025-03-29", 66}, {"", "2024-09-28", 56}}},
      {"us-gaap:Revenues", "USD", {{"2024-12-29", "2025-03-29", 95}}},  // a span, not on the balance sheet
  });
  auto quarters = statement(json, StatementKind::Balance, 0, false, "0926");
  // With a year ending near September 26, the instant of 2024-09-28 closes Q4 2024, and those of
  // December and March open fiscal 2025 as Q1 and Q2. The value 999 of mid-February gets no
  // column, and the revenue span leaves no trace.
  EXPECT_EQ(factsPeriodColumns(quarters), (std::vector<std::string>{"Q2 2025", "Q1 2025", "Q4 2024"}));
  EXPECT_EQ(cell(quarters, "Total Assets", "Q2 2025"), Value(331));
  // The "Assets" heading is shown because Total Current Assets below it has a value.
  EXPECT_EQ(labels(quarters), (std::vector<std::string>{"Assets", "Total Current Assets", "Total Assets", "Total Equity"}));
  auto r = factsRowOf(quarters, "Total Current Assets");
  EXPECT_EQ(quarters.at(r, "depth"), Value(1));
  EXPECT_EQ(quarters.at(r, "section"), Value("Assets"));
  EXPECT_EQ(quarters.at(factsRowOf(quarters, "Total Assets"), "depth"), Value(0));

  auto years = statement(json, StatementKind::Balance, 0, true, "0926");
  // The annual table keeps only instants at the fiscal year end, which leaves 2024-09-28.
  EXPECT_EQ(factsPeriodColumns(years), std::vector<std::string>{"FY 2024"});
  // Current assets are known only for March, so in the annual table that line is empty and goes,
  // and its heading goes with it.
  EXPECT_EQ(labels(years), (std::vector<std::string>{"Total Assets", "Total Equity"}));
  EXPECT_EQ(cell(years, "Total Equity", "FY 2024"), Value(56));
}

// A statement without any usable value is an empty result, neither an error nor a table without
// rows. That is why these checks ask the parsed facts directly.
TEST(EdgarFacts, AbsentStatements) {
  auto facts = edgar::parseCompanyFacts(
      document({{"us-gaap:Revenues", "USD", calendarYear(1, 2, 3, 4, 10)},
                {"us-gaap:Assets", "USD", {{"", "2024-12-31", 5}}},
                // concepts and units the layout does not read
                {"us-gaap:SomethingElse", "USD", {{"2024-01-01", "2024-03-31", 7}}},
                {"us-gaap:Liabilities", "EUR", {{"", "2024-12-31", 9}}}}),
      "1231");
  EXPECT_FALSE(facts->statement(StatementKind::CashFlow, 4, false));
  ASSERT_TRUE(facts->statement(StatementKind::Balance, 0, false));
  // The liabilities are given in EUR only, a unit the layout does not read, so their line is
  // missing even though the concept is known.
  EXPECT_EQ(labels(*facts->statement(StatementKind::Balance, 0, false)), (std::vector<std::string>{"Total Assets"}));

  // An empty facts object is a valid document with nothing to show, while a document without the
  // facts key is refused further down.
  auto empty = edgar::parseCompanyFacts(R"({"cik": 1, "facts": {}})", "1231");
  for (auto kind : {StatementKind::Income, StatementKind::Balance, StatementKind::CashFlow})
    EXPECT_FALSE(empty->statement(kind, 4, false));
  // A lone annual figure gives no quarterly table, since a fourth quarter needs the other three,
  // but it is enough for the annual one.
  auto onlyYears = edgar::parseCompanyFacts(
      document({{"us-gaap:Revenues", "USD", {{"2024-01-01", "2024-12-31", 10}}}}), "1231");
  EXPECT_FALSE(onlyYears->statement(StatementKind::Income, 4, false));
  EXPECT_TRUE(onlyYears->statement(StatementKind::Income, 4, true));
}

TEST(EdgarFacts, BadDocumentsAreRefused) {
  auto good = document({{"us-gaap:Revenues", "USD", calendarYear(1, 2, 3, 4, 10)}});
  // The cases go from broken text to valid JSON of the wrong shape, one level deeper each time:
  // top level, facts, taxonomy, units, list of facts and single fact.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"one brace short", good.substr(0, good.size() - 1)},
      {"not JSON", "<html>Too Many Requests</html>"},
      {"trailing garbage", good + "x"},
      {"a list", "[1, 2]"},
      {"a number", "42"},
      {"no facts", R"({"cik": 1, "entityName": "X"})"},
      {"facts a list", R"({"facts": []})"},
      {"facts a text", R"({"facts": "none"})"},
      {"taxonomy a list", R"({"facts": {"us-gaap": []}})"},
      {"units a list", R"({"facts": {"us-gaap": {"Revenues": {"units": []}}}})"},
      {"unit a mapping", R"({"facts": {"us-gaap": {"Revenues": {"units": {"USD": {}}}}}})"},
      {"fact a number", R"({"facts": {"us-gaap": {"Revenues": {"units": {"USD": [5]}}}}})"},
  };
  for (const auto& [name, json] : cases) {
    SCOPED_TRACE(name);
    try {
      edgar::parseCompanyFacts(json, "1231");
      // This is reached only when nothing was thrown; it records the failure and lets the other
      // cases run. An exception of another type is not caught here and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const edgar::BadDocument& e) {
      EXPECT_NE(std::string(e.what()).find("company facts"), std::string::npos) << e.what();
    }
  }
  // unread parts may hold anything; a fact without a number or an end date is passed over
  auto odd = edgar::parseCompanyFacts(
      R"({"facts": {"dei": [1, {"x": null}], "srt": 5, "us-gaap": {"Other": [true],
          "Revenues": {"label": null, "units": {"pure": 3, "USD": [
            {"start": "2024-01-01", "end": "2024-03-31", "val": "12"},
            {"start": "2024-01-01", "val": 13},
            {"start": "2024-01-01", "end": "2024-03-31", "val": 14, "extra": {"a": [1]}}]}},
          "Assets": {"units": {"USD": [{"start": "someday", "end": "2024-03-31", "val": 1}]}}}}})",
      "1231");
  auto table = odd->statement(StatementKind::Income, 0, false);
  ASSERT_TRUE(table);
  // Of the three USD facts, the first has its number as a text and the second has no end date, so
  // only 14 is left. The "pure" unit has the wrong shape too, but it is not read and so does no
  // harm.
  EXPECT_EQ(cell(*table, "Revenue", "Q1 2024"), Value(14));
  EXPECT_FALSE(odd->statement(StatementKind::Balance, 0, false));  // a span with a bad start is no instant
}

// ---- a whole hand-made document: every line of both layouts, fiscal year ending June 30

std::string factsFixture(const std::string& name) {
  // A file that cannot be opened gives an empty text and no error, so the caller has to check for
  // that before parsing.
  std::ifstream in(std::string(QUORVEX_FIXTURES_DIR) + "/edgar/facts/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first row whose caption, lower-cased and without commas, holds `keyword` (and none of
// `except`): how the commands find their lines.
std::string firstLabelWith(const Frame& table, const std::string& keyword, std::vector<std::string> except = {}) {
  // The keyword is compared as given, so it must be lower-case and free of commas itself. It may
  // match anywhere in the caption, which means that row order decides between several matches; an
  // empty text means that none was found.
  for (const auto& label : labels(table)) {
    std::string text;
    for (char c : label)
      if (c != ',') text += char(hobkit::text::toLowerAscii(c));
    if (text.find(keyword) == std::string::npos) continue;
    if (std::any_of(except.begin(), except.end(), [&](const std::string& e) { return text.find(e) != std::string::npos; }))
      continue;
    return label;
  }
  return "";
}

TEST(EdgarFacts, WholeLayoutFromAHandMadeDocument) {
  auto json = factsFixture("widgets-fy0630.json");
  ASSERT_FALSE(json.empty());
  auto facts = edgar::parseCompanyFacts(json, "0630");

  auto income = facts->statement(StatementKind::Income, 16, false);
  ASSERT_TRUE(income);
  // Sixteen periods are asked for, but only the four that hold values come back.
  EXPECT_EQ(factsPeriodColumns(*income), (std::vector<std::string>{"Q4 2025 (derived)", "Q3 2025", "Q2 2025", "Q1 2025"}));
  EXPECT_EQ(labels(*income),
            (std::vector<std::string>{"Revenue", "Cost of Revenue", "Gross Profit", "Operating Expenses",
                                      "Research and Development Expense", "Selling, General and Administrative Expense",
                                      "Total Operating Expenses", "Operating Income", "Other Income and Expense",
                                      "Interest Expense", "Interest Income", "Other Income (Expense), Net",
                                      "Income Before Income Taxes", "Income Tax Expense", "Net Income", "Per Share",
                                      "Basic Earnings Per Share", "Diluted Earnings Per Share",
                                      "Weighted Average Shares (Basic)", "Weighted Average Shares (Diluted)"}));
  EXPECT_EQ(cell(*income, "Revenue", "Q4 2025 (derived)"), Value(1000000));
  EXPECT_TRUE(cell(*income, "Basic Earnings Per Share", "Q4 2025 (derived)").is_null());
  // Headings have no confidence. Every other line must have exactly 1.0, so in this document no
  // shown value may come from a fallback concept.
  for (std::size_t r = 0; r < income->size(); ++r) {
    bool heading = income->at(r, "is_abstract").get<bool>();
    EXPECT_EQ(income->at(r, "confidence").is_null(), heading) << r;
    if (!heading) {
      EXPECT_EQ(income->at(r, "confidence"), Value(1.0)) << r;
    }
  }
  // the lines the commands look for by keyword
  EXPECT_EQ(firstLabelWith(*income, "revenue"), "Revenue");
  EXPECT_EQ(firstLabelWith(*income, "gross profit"), "Gross Profit");
  EXPECT_EQ(firstLabelWith(*income, "operating income"), "Operating Income");
  EXPECT_EQ(firstLabelWith(*income, "net income"), "Net Income");
  EXPECT_EQ(firstLabelWith(*income, "earnings per share"), "Basic Earnings Per Share");
  EXPECT_EQ(firstLabelWith(*income, "basic earnings per share"), "Basic Earnings Per Share");
  EXPECT_EQ(firstLabelWith(*income, "diluted earnings per share"), "Diluted Earnings Per Share");
  EXPECT_EQ(firstLabelWith(*income, "eps"), "");  // no other line reads as per share

  auto balance = facts->statement(StatementKind::Balance, 0, false);
  ASSERT_TRUE(balance);
  // Instants are read as they are, so the fourth quarter is not marked as derived here. The
  // balance sheet also reaches back to the end of the previous fiscal year, for which the income
  // statement has no column.
  EXPECT_EQ(factsPeriodColumns(*balance), (std::vector<std::string>{"Q4 2025", "Q3 2025", "Q2 2025", "Q1 2025", "Q4 2024"}));
  EXPECT_EQ(balance->size(), 23u);
  EXPECT_EQ(firstLabelWith(*balance, "total assets"), "Total Assets");
  // The excluded words pass over captions that name liabilities together with equity, which would
  // otherwise match if they stood first.
  EXPECT_EQ(firstLabelWith(*balance, "total liabilities", {"equity", "shareholders"}), "Total Liabilities");
  EXPECT_EQ(firstLabelWith(*balance, "total equity"), "Total Equity");
  EXPECT_EQ(firstLabelWith(*balance, "cash and cash equivalents"), "Cash and Cash Equivalents");
  EXPECT_EQ(firstLabelWith(*balance, "long-term debt"), "Long-Term Debt");
  EXPECT_EQ(firstLabelWith(*balance, "goodwill"), "Goodwill");

  auto years = facts->statement(StatementKind::Balance, 0, true);
  ASSERT_TRUE(years);
  EXPECT_EQ(factsPeriodColumns(*years), (std::vector<std::string>{"FY 2025", "FY 2024"}));
  // FY 2024 and Q4 2024 name the same instant, the end of the fiscal year, so both tables must
  // show the same value.
  EXPECT_EQ(cell(*years, "Total Assets", "FY 2024"), cell(*balance, "Total Assets", "Q4 2024"));
}

// ---- the real documents, where they are at hand

std::optional<std::string> referenceDocument(const std::string& name) {
  std::ifstream in(testsupport::referenceData("sec-edgar-api") / name, std::ios::binary);
  // Unlike the fixture above, an absent file is reported as nullopt, so that the tests can skip
  // instead of failing.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EdgarFactsReference, MarvellRevenueAndBalanceSheet) {
  auto json = referenceDocument("companyfacts-CIK0001835632-MRVL.json");
  // The skip leaves the test at once, so the document is dereferenced below only when it was
  // found.
  if (!json) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-edgar-api"));
  auto facts = edgar::parseCompanyFacts(*json, "0130");
  auto years = facts->statement(StatementKind::Income, 0, true);
  ASSERT_TRUE(years);
  // The LL suffix keeps the literals 64 bits wide on every platform, since these amounts do not
  // fit in 32 bits.
  EXPECT_EQ(cell(*years, "Revenue", "FY 2026"), Value(8194600000LL));
  EXPECT_EQ(cell(*years, "Revenue", "FY 2025"), Value(5767300000LL));
  EXPECT_EQ(cell(*years, "Revenue", "FY 2024"), Value(5507700000LL));
  EXPECT_LT(years->at(factsRowOf(*years, "Revenue"), "confidence").get<double>(), 1.0);  // no Revenues concept

  auto quarters = facts->statement(StatementKind::Income, 16, false);
  ASSERT_TRUE(quarters);
  auto cols = factsPeriodColumns(*quarters);
  // This must stop the test on a mismatch, because the next lines index into the list.
  ASSERT_EQ(cols.size(), 16u);
  EXPECT_EQ(cols[0], "Q1 2027");
  EXPECT_EQ(cols[1], "Q4 2026 (derived)");
  EXPECT_EQ(cell(*quarters, "Revenue", "Q1 2027"), Value(2417800000LL));
  // The annual revenue less the sum of the first three quarters, which gives 2218700000. The
  // per-share line of the same column stays empty, as in the built documents.
  EXPECT_EQ(cell(*quarters, "Revenue", "Q4 2026 (derived)"), Value(8194600000LL - 5975900000LL));
  EXPECT_TRUE(cell(*quarters, "Diluted Earnings Per Share", "Q4 2026 (derived)").is_null());
  EXPECT_EQ(cell(*quarters, "Revenue", "Q3 2026"), Value(2074500000LL));

  auto balance = facts->statement(StatementKind::Balance, 4, false);
  ASSERT_TRUE(balance);
  EXPECT_EQ(factsPeriodColumns(*balance)[0], "Q1 2027");
  EXPECT_EQ(cell(*balance, "Total Assets", "Q1 2027"), Value(26944500000LL));
  EXPECT_EQ(cell(*balance, "Total Assets", "Q4 2026"), Value(22285300000LL));

  // the same without the fiscal year end
  auto guessed = edgar::parseCompanyFacts(*json, "")->statement(StatementKind::Income, 3, true);
  ASSERT_TRUE(guessed);
  EXPECT_EQ(factsPeriodColumns(*guessed), (std::vector<std::string>{"FY 2026", "FY 2025", "FY 2024"}));
}

TEST(EdgarFactsReference, AppleRevenueSlice) {
  auto json = referenceDocument("companyfacts-CIK0000320193-AAPL-revenue-slice.json");
  if (!json) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-edgar-api"));
  auto years = edgar::parseCompanyFacts(*json, "0926")->statement(StatementKind::Income, 0, true);
  ASSERT_TRUE(years);
  EXPECT_EQ(factsPeriodColumns(*years), (std::vector<std::string>{"FY 2025", "FY 2024", "FY 2023"}));
  EXPECT_EQ(cell(*years, "Revenue", "FY 2025"), Value(416161000000LL));
  EXPECT_EQ(cell(*years, "Revenue", "FY 2024"), Value(391035000000LL));
  EXPECT_EQ(cell(*years, "Revenue", "FY 2023"), Value(383285000000LL));
}

}  // namespace
