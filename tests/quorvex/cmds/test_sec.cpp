// sec: the words and period helpers, the metrics and comparisons, the segment steps and the
// fourth-quarter derivation, and the command end to end over a stand-in EDGAR client.
#include "quorvex/cmds/quotes/sec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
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
#include "support/xbrl_builder.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;
using quorvex::cmds::quotes::IOpSec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testsupport::kNaN;

using testsupport::keysOf;

Value strs(std::vector<std::string> items) { return Value(std::move(items)); }

// ---------------------------------------------------------------- statement tables

struct Line {
  std::string label;
  std::string concept_;
  std::vector<Value> cells;  // one per period column; missing ones are null
  std::string axis = {};     // "dimension_axis"; empty: no dimension
};

// A filing statement table: the 16 metadata columns, then the periods.
Frame secXbrlTable(const std::vector<std::string>& periods, const std::vector<Line>& lines) {
  std::vector<testsupport::StatementRow> rows;
  for (const Line& line : lines) {
    Value meta = Value{{"label", line.label}, {"concept", line.concept_}, {"dimension", !line.axis.empty()}};
    if (!line.axis.empty()) meta["dimension_axis"] = line.axis;
    rows.push_back({std::move(meta), line.cells});
  }
  return testsupport::statementTable(edgar::kXbrlColumns, periods, rows);
}

// A company-facts statement table: the 6 metadata columns, then the periods.
Frame secFactsTable(const std::vector<std::string>& periods, const std::vector<std::pair<std::string, std::vector<Value>>>& lines) {
  std::vector<testsupport::StatementRow> rows;
  for (const auto& [label, cells] : lines) rows.push_back({Value{{"label", label}, {"depth", 0}}, cells});
  return testsupport::statementTable(edgar::kFactsColumns, periods, rows);
}

// ---------------------------------------------------------------- the stand-in client

using testsupport::StandInEdgar;
using testsupport::StandInFacts;
using testsupport::StandInXbrl;

// XBRL data whose only statement is `income` (none when absent), the one statement sec reads.
std::shared_ptr<StandInXbrl> secIncomeXbrl(std::optional<Frame> income) {
  auto x = std::make_shared<StandInXbrl>();
  if (income) x->tables[edgar::StatementKind::Income] = std::move(*income);
  return x;
}

// A filing (appended: add the newest first) filed on `filed` and accepted that afternoon, whose
// XBRL data holds `income`.
edgar::Filing& addSecFiling(StandInEdgar& fake, std::string acc, std::string form, std::string filed,
                            std::optional<Frame> income) {
  edgar::Filing& f = fake.addFiling(std::move(acc), std::move(form), secIncomeXbrl(std::move(income)));
  f.filingDate = std::move(filed);
  f.acceptanceDateTime = f.filingDate + "T16:30:00.000Z";
  return f;
}

using testsupport::acmeCompany;

// A year of ACME reports (fiscal year = calendar year), newest first: the 10-K of 2024 filed
// after the third quarter's 10-Q. Segment revenue of Cloud 20 + 25 + 25 against 100 for the
// year; Devices missing from the second quarter; a cost segment 10 + 10 + 11.5 against 40.
Line consolidatedRevenue(std::vector<Value> cells) { return {"Total revenue", "us-gaap:Revenues", std::move(cells)}; }
constexpr const char* kSegAxis = "us-gaap:StatementBusinessSegmentsAxis";

Frame quarterTable(const std::string& end, int q, double cloud, std::optional<double> devices, double cloudCost) {
  const std::string prior = std::to_string(std::stoi(end.substr(0, 4)) - 1) + end.substr(4);
  std::vector<Line> lines = {
      consolidatedRevenue({400e6, 380e6}),
      {"Cloud", "us-gaap:Revenues", {cloud * 1e6, 1e6}, kSegAxis},
  };
  if (devices) lines.push_back({"Devices", "us-gaap:Revenues", {*devices * 1e6, 1e6}, kSegAxis});
  lines.push_back({"Cost of cloud", "us-gaap:CostOfRevenue", {cloudCost * 1e6, 1e6}, kSegAxis});
  lines.push_back({"Operating income", "us-gaap:OperatingIncomeLoss", {100e6, 76e6}});
  lines.push_back({"Net income", "us-gaap:NetIncomeLoss", {80e6, 60e6}});
  const std::string qm = " (Q" + std::to_string(q) + ")";
  return secXbrlTable({end + qm, prior + qm}, lines);
}

Frame annualTable(const std::string& end) {
  return secXbrlTable({end + " (FY)", std::to_string(std::stoi(end.substr(0, 4)) - 1) + end.substr(4) + " (FY)"},
                   {consolidatedRevenue({1600e6, 1500e6}),
                    {"Cloud", "us-gaap:Revenues", {100e6, 80e6}, kSegAxis},
                    {"Devices", "us-gaap:Revenues", {30e6, 20e6}, kSegAxis},
                    {"Licensing", "us-gaap:Revenues", {12e6, 10e6}, kSegAxis},
                    {"Cost of cloud", "us-gaap:CostOfRevenue", {40e6, 30e6}, kSegAxis},
                    {"Operating income", "us-gaap:OperatingIncomeLoss", {400e6, 300e6}}});
}

void acmeYear(StandInEdgar& fake, bool tenKAfterQ3 = true) {
  fake.companies["ACME"] = acmeCompany();
  if (tenKAfterQ3) addSecFiling(fake, "k-2024", "10-K", "2025-02-01", annualTable("2024-12-31"));
  addSecFiling(fake, "q3-2024", "10-Q", "2024-11-01", quarterTable("2024-09-30", 3, 25, 12, 11.5));
  addSecFiling(fake, "q2-2024", "10-Q", "2024-08-01", quarterTable("2024-06-30", 2, 25, std::nullopt, 10));
  addSecFiling(fake, "q1-2024", "10-Q", "2024-05-01", quarterTable("2024-03-31", 1, 20, 9, 10));
  addSecFiling(fake, "k-2023", "10-K", "2024-02-01", annualTable("2023-12-31"));
}

// ---------------------------------------------------------------- fixture

class SecTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    quorvex::cmds::quotes::setEdgarFactory([f = fake](const quorvex::cmds::IOp&) { return f; });
  }
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  template <typename T>
  T wait(boost::asio::awaitable<T> work) {
    return th->wait(std::move(work));
  }
  std::vector<std::string> errors() const { return log.messages(Level::error); }
  std::vector<std::string> warnings() const { return log.messages(Level::warning); }
  // The filing lists asked, each as (form, amendments).
  std::vector<std::pair<std::string, bool>> formsAsked() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const edgar::FilingQuery& q : fake->queries) out.emplace_back(q.form, q.amendments);
    return out;
  }
  // The facts' statements asked, each as (periods, annual).
  std::vector<std::pair<int, bool>> factsAsked() const {
    std::vector<std::pair<int, bool>> out;
    for (const auto& [kind, periods, annual] : fake->factsData->asked) out.emplace_back(periods, annual);
    return out;
  }

  std::shared_ptr<StandInEdgar> fake = std::make_shared<StandInEdgar>();
  IOpSec op;
};

// ---------------------------------------------------------------- words

TEST_F(SecTest, WordsBecomeYearQuartersAndPeriods) {
  struct Case {
    const char* line;
    const char* logged;  // what follows "[sec] earnings " in the info line
  };
  const Case cases[] = {
      {"sec msft", "MSFT year=None quarters=[] periods=1"},
      {"sec MSFT 2025 q1", "MSFT year=2025 quarters=[1] periods=1"},
      {"sec MSFT p8", "MSFT year=None quarters=[] periods=8"},
      {"sec MSFT P4", "MSFT year=None quarters=[] periods=4"},
      {"sec MSFT q2", "MSFT year=None quarters=[2] periods=1"},
      {"sec MSFT q3 q1", "MSFT year=None quarters=[1, 3] periods=1"},
      {"sec MSFT 2024 q3q1", "MSFT year=2024 quarters=[3, 1] periods=1"},
      {"sec MSFT 1900", "MSFT year=1900 quarters=[] periods=1"},
      {"sec MSFT 2100", "MSFT year=2100 quarters=[] periods=1"},
      {"sec MSFT all", "MSFT year=None quarters=[] periods=None"},
      {"sec MSFT 2024 q1 all", "MSFT year=2024 quarters=[1] periods=None"},
      {"sec MSFT 2024 p8", "MSFT year=2024 quarters=[] periods=8"},
      {"sec MSFT 2024 all", "MSFT year=2024 quarters=[] periods=None"},
      {"sec MSFT q12", "MSFT year=None quarters=[1, 2] periods=1"},
      {"sec MSFT 2024 q1 12", "MSFT year=2024 quarters=[1] periods=12"},
      {"sec MSFT p8 q1 p4", "MSFT year=None quarters=[1] periods=8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    // No company answers: each line ends in its mode's error mapping.
    Value r = run(c.line);
    ASSERT_TRUE(r.is_object());
    EXPECT_TRUE(r.contains("error"));
    auto infos = log.messages(Level::info);
    ASSERT_GE(infos.size(), 2u);
    EXPECT_EQ(infos[0], std::string("[sec] earnings ") + c.logged);
    EXPECT_EQ(infos[1], std::string("[sec] Fetching earnings for ") + c.logged);
  }
}

TEST_F(SecTest, MissingSymbolIsTheUsageErrorAndItsOneLogLine) {
  EXPECT_EQ(run("sec"), Value({{"error", "Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]"}}));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[sec] Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]"});
  EXPECT_TRUE(fake->queries.empty());
}

TEST_F(SecTest, HelpTextStartsWithItsSummary) {
  auto table = quorvex::cmds::CMD_TABLE();
  ASSERT_TRUE(table.at("quotes").contains("sec"));
  EXPECT_EQ(quorvex::cmds::firstHelpLine(table.at("quotes").at("sec")->help),
            "SEC EDGAR financial data from SEC XBRL filings.");
}

TEST(SecWords, ParsersOnTheirOwn) {
  EXPECT_EQ(IOpSec::_parse_year(""), std::nullopt);
  EXPECT_EQ(IOpSec::_parse_year("Q2024"), std::nullopt);
  EXPECT_EQ(IOpSec::_parse_year("+2024"), 2024);
  EXPECT_EQ(IOpSec::_parse_year("20x4"), std::nullopt);
  EXPECT_EQ(IOpSec::_parse_quarter("q3q1q3"), (std::vector<int>{3, 1, 3}));
  EXPECT_EQ(IOpSec::_parse_quarter("2024"), (std::vector<int>{2, 2, 4}));
  EXPECT_TRUE(IOpSec::_parse_quarter("q5").empty());
  EXPECT_TRUE(IOpSec::_parse_quarter("").empty());
  EXPECT_EQ(IOpSec::_parse_periods(""), 1);
  EXPECT_EQ(IOpSec::_parse_periods("ALL"), std::nullopt);
  EXPECT_EQ(IOpSec::_parse_periods("p-3"), -3);
  EXPECT_EQ(IOpSec::_parse_periods("0"), 0);
  EXPECT_EQ(IOpSec::_parse_periods("p99999999999999999999999"), 4);  // beyond 64 bits
  EXPECT_TRUE(IOpSec::_is_single_period(1));
  for (auto p : {std::optional<long long>{}, std::optional<long long>{0}, std::optional<long long>{4},
                 std::optional<long long>{-1}})
    EXPECT_FALSE(IOpSec::_is_single_period(p));
}

// ---------------------------------------------------------------- period helpers

TEST(SecPeriods, FilterKeepsNamesPassingYearAndQuarterTests) {
  const std::vector<std::string> cols = {"Q2 2025", "Q1 2025", "Q4 2024 (derived)", "Q3 2024", "FY 2024",
                                         "2024-03-30 (Q2)", "Q1 2023"};
  struct Case {
    std::optional<int> year;
    std::vector<int> quarters;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {2024, {}, {"Q4 2024 (derived)", "Q3 2024", "FY 2024", "2024-03-30 (Q2)"}},
      {std::nullopt, {1, 3}, {"Q1 2025", "Q3 2024", "Q1 2023"}},
      {2024, {2, 4}, {"Q4 2024 (derived)", "2024-03-30 (Q2)"}},
      {0, {}, cols},  // 0 is no year
      {std::nullopt, {}, cols},
      {1999, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(IOpSec::_filter_periods(cols, c.year, c.quarters), c.expected);
  EXPECT_TRUE(IOpSec::_filter_periods({}, 2024, {1}).empty());
}

TEST(SecPeriods, DisplayPeriodsCutTheFilteredList) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("Q" + std::to_string(4 - i % 4) + " " + std::to_string(2025 - i / 4));
  auto firstN = [&](std::size_t n) { return std::vector<std::string>(ten.begin(), ten.begin() + n); };
  using Q = std::optional<std::vector<int>>;
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, std::nullopt, Q{}, 4), firstN(4));
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, std::nullopt, Q{std::vector<int>{}}, std::nullopt), ten);
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, std::nullopt, Q{}, 0), ten);
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, std::nullopt, Q{}, 20), ten);
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, std::nullopt, Q{}, -3), firstN(7));
  EXPECT_TRUE(IOpSec::_extract_display_periods(ten, std::nullopt, Q{}, -30).empty());
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, 2024, Q{}, 2), (std::vector<std::string>{"Q4 2024", "Q3 2024"}));
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, std::nullopt, Q{{1}}, std::nullopt),
            (std::vector<std::string>{"Q1 2025", "Q1 2024"}));
  EXPECT_EQ(IOpSec::_extract_display_periods(ten, 2024, Q{{1, 4}}, 1), (std::vector<std::string>{"Q4 2024"}));
}

// ---------------------------------------------------------------- metrics

TEST(SecMetrics, SafeParseReadsCellsLikePythonFloat) {
  struct Case {
    Value cell;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"1,234.5", 1234.5}, {"  12% ", 12.0},     {"-", std::nullopt}, {"n/a", std::nullopt}, {"N/A", std::nullopt},
      {"(5)", std::nullopt}, {kNaN, std::nullopt}, {"1e3", 1000.0},   {true, 1.0},           {false, 0.0},
      {nullptr, std::nullopt}, {"", std::nullopt}, {"nan", std::nullopt}, {7, 7.0},          {-2.5, -2.5},
      {" 12.5% ", 12.5},     {"abc", std::nullopt}, {"1_000", 1000.0}, {"-inf", -INFINITY},
  };
  for (const Case& c : cases) EXPECT_EQ(IOpSec::_safe_parse(c.cell), c.expected) << c.cell.dump();
  // Other spellings of not-a-number are numbers to float(): NaN comes back as a value.
  auto nan = IOpSec::_safe_parse("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(SecMetrics, FirstMatchingRowWithANumberFillsEachMetric) {
  const std::vector<std::string> p = {"2025-03-29 (Q2)", "2024-03-30 (Q2)"};
  Frame t = secXbrlTable(p, {
                             {"Revenue abstract", "us-gaap:RevenuesAbstract", {nullptr, "-"}},
                             {"Total net sales", "us-gaap:Revenues", {"2,500,000", 1000000}},
                             {"Products", "us-gaap:Revenues", {9e6, 9e6}, "srt:ProductOrServiceAxis"},
                             {"Operating income", "us-gaap:OperatingIncomeLoss", {"N/A", 250000}},
                             {"Net income\nattributable to parent", "us-gaap:NetIncomeLoss", {1e6, 5e5}},
                             {"Diluted", "us-gaap:EarningsPerShareDiluted", {1.53, 1.46}},
                         });
  Value m = IOpSec::_extract_metrics(&t, p);
  EXPECT_THAT(keysOf(m), ElementsAre("Revenue", "Operating Income", "Net Income", "EPS", "Operating Margin"));
  EXPECT_EQ(m["Revenue"].dump(), R"J({"values":{"2025-03-29 (Q2)":2.5,"2024-03-30 (Q2)":1.0}})J");
  EXPECT_EQ(m["Operating Income"].dump(), R"J({"values":{"2024-03-30 (Q2)":0.25}})J");
  EXPECT_EQ(m["Net Income"]["values"]["2025-03-29 (Q2)"], 1.0);
  EXPECT_EQ(m["EPS"].dump(), R"J({"values":{"2025-03-29 (Q2)":1.53,"2024-03-30 (Q2)":1.46}})J");
  EXPECT_EQ(m["Operating Margin"].dump(), R"J({"values":{"2024-03-30 (Q2)":0.25},"is_ratio":true})J");
}

TEST(SecMetrics, CostAndPerShareLinesNeverFillMoneyMetrics) {
  const std::vector<std::string> p = {"2025-03-29 (Q2)", "2024-03-30 (Q2)"};
  Frame t = secXbrlTable(p, {
                             {"Cost of revenue", "us-gaap:CostOfRevenue", {40e6, 30e6}},
                             {"Net income per share", "us-gaap:EarningsPerShareBasic", {1.5, 1.25}},
                             {"Revenue", "us-gaap:Revenues", {120e6, 100e6}},
                             {"Net income", "us-gaap:NetIncomeLoss", {30e6, 20e6}},
                             {"Operating income", "us-gaap:OperatingIncomeLoss", {30e6, 0}},
                         });
  Value m = IOpSec::_extract_metrics(&t, p);
  EXPECT_EQ(m["Revenue"]["values"]["2025-03-29 (Q2)"], 120.0);
  EXPECT_EQ(m["Net Income"]["values"]["2025-03-29 (Q2)"], 30.0);
  EXPECT_EQ(m["EPS"]["values"]["2025-03-29 (Q2)"], 1.5);  // as stated, not in millions
  EXPECT_EQ(m["Operating Margin"]["values"].dump(), R"J({"2025-03-29 (Q2)":0.25,"2024-03-30 (Q2)":0.0})J");
  // Revenue 0 in a column: no margin there.
  Frame zero = secXbrlTable(p, {{"Revenue", "us-gaap:Revenues", {120e6, 0}},
                             {"Operating income", "us-gaap:OperatingIncomeLoss", {30e6, 5e6}}});
  EXPECT_EQ(IOpSec::_extract_metrics(&zero, p)["Operating Margin"]["values"].dump(), R"J({"2025-03-29 (Q2)":0.25})J");
}

TEST(SecMetrics, EmptyInputsAndOnePeriodColumn) {
  const std::vector<std::string> one = {"2025-03-29 (Q2)"};
  Frame t = secXbrlTable(one, {{"Revenue", "us-gaap:Revenues", {5e6}}});
  // One period column is enough for the metrics.
  EXPECT_EQ(IOpSec::_extract_metrics(&t, one).dump(), R"J({"Revenue":{"values":{"2025-03-29 (Q2)":5.0}}})J");
  EXPECT_EQ(IOpSec::_extract_metrics(&t, {}), Value::object());
  EXPECT_EQ(IOpSec::_extract_metrics(nullptr, one), Value::object());
  Frame empty = secXbrlTable(one, {});
  EXPECT_EQ(IOpSec::_extract_metrics(&empty, one), Value::object());
}

TEST(SecMetrics, FactsTablesMatchByLabelAloneAndRowLabelsStandInForAMissingLabelColumn) {
  const std::vector<std::string> p = {"Q2 2025", "Q1 2025"};
  Frame facts = secFactsTable(p, {{"Revenues", {10e6, 8e6}}, {"Sales and marketing", {1e6, 1e6}}});
  EXPECT_THAT(keysOf(IOpSec::_extract_metrics(&facts, p)), ElementsAre("Revenue"));
  Frame bare;
  bare.addRow({{"Q2 2025", 3e6}, {"Q1 2025", 2e6}}, "Net Income");
  EXPECT_EQ(IOpSec::_extract_metrics(&bare, p).dump(), R"J({"Net Income":{"values":{"Q2 2025":3.0,"Q1 2025":2.0}}})J");
}

TEST(SecMetrics, ComparisonsPairCompanyFactsQuartersByFiscalPeriod) {
  // Newest first, the third quarter of 2024 missing: no column stands four places on from its
  // year-earlier quarter, and the fourth quarter has no quarter just before it.
  const std::vector<std::string> p = {"Q2 2025", "Q1 2025", "Q4 2024 (derived)", "Q2 2024", "Q1 2024"};
  Value m = Value::parse(R"J({
    "Revenue": {"values": {"Q2 2025": 110, "Q1 2025": 100, "Q4 2024 (derived)": 95, "Q2 2024": 88, "Q1 2024": 80}},
    "Net Income": {"values": {"Q2 2025": -5, "Q1 2025": -10, "Q4 2024 (derived)": 0, "Q2 2024": 4}},
    "Operating Margin": {"values": {"Q2 2025": 0.25, "Q1 2025": 0.2}, "is_ratio": true},
    "Odd": {"no values": 1}
  })J");
  Value& same = IOpSec::_calculate_comparisons(m, p);
  EXPECT_EQ(&same, &m);
  Value rev = m["Revenue"];  // a copy: a missing entry reads as null
  EXPECT_THAT(keysOf(rev), ElementsAre("values", "yoy", "qoq"));
  EXPECT_THAT(keysOf(rev["qoq"]["Q2 2025"]), ElementsAre("value", "prior_period", "current", "prior"));
  EXPECT_DOUBLE_EQ(rev["qoq"]["Q2 2025"]["value"].get<double>(), 0.1);
  EXPECT_EQ(rev["qoq"]["Q2 2025"]["prior_period"], "Q1 2025");
  EXPECT_EQ(rev["qoq"]["Q2 2025"]["current"], 110.0);
  EXPECT_EQ(rev["qoq"]["Q2 2025"]["prior"], 100.0);
  EXPECT_EQ(rev["qoq"]["Q1 2025"]["prior_period"], "Q4 2024 (derived)");  // across the fiscal year
  EXPECT_EQ(rev["qoq"]["Q2 2024"]["prior_period"], "Q1 2024");
  EXPECT_THAT(keysOf(rev["qoq"]), ElementsAre("Q2 2025", "Q1 2025", "Q2 2024"));
  EXPECT_DOUBLE_EQ(rev["yoy"]["Q2 2025"]["value"].get<double>(), 0.25);
  EXPECT_EQ(rev["yoy"]["Q2 2025"]["prior_period"], "Q2 2024");
  EXPECT_EQ(rev["yoy"]["Q1 2025"]["prior_period"], "Q1 2024");
  EXPECT_THAT(keysOf(rev["yoy"]), ElementsAre("Q2 2025", "Q1 2025"));

  Value ni = m["Net Income"];
  // A negative prior: the change is measured against its size, so a smaller loss is a rise.
  EXPECT_DOUBLE_EQ(ni["qoq"]["Q2 2025"]["value"].get<double>(), 0.5);
  EXPECT_FALSE(ni["qoq"].contains("Q1 2025"));  // prior 0: no entry
  EXPECT_THAT(keysOf(ni["yoy"]), ElementsAre("Q2 2025"));  // the first quarter of 2024 holds none
  EXPECT_DOUBLE_EQ(ni["yoy"]["Q2 2025"]["value"].get<double>(), -2.25);
  EXPECT_NEAR(m["Operating Margin"]["qoq"]["Q2 2025"]["value"].get<double>(), 0.05, 1e-12);
  EXPECT_THAT(keysOf(m["Operating Margin"]), ElementsAre("values", "is_ratio", "qoq"));
  EXPECT_EQ(m["Odd"], Value({{"no values", 1}}));

  // A current value of 0 is compared; names that stand for no period are never paired.
  Value zero = Value::parse(R"J({"Revenue": {"values": {"Q1 2025": 0, "Q4 2024": 4, "c0": 3, "c1": 2}}})J");
  IOpSec::_calculate_comparisons(zero, {"Q1 2025", "Q4 2024", "c0", "c1"});
  EXPECT_EQ(zero["Revenue"]["qoq"].dump(),
            R"J({"Q1 2025":{"value":-1.0,"prior_period":"Q4 2024","current":0.0,"prior":4.0}})J");
  EXPECT_FALSE(zero["Revenue"].contains("yoy"));

  Value one = Value::parse(R"J({"Revenue": {"values": {"Q1 2025": 1.0}}})J");
  EXPECT_EQ(IOpSec::_calculate_comparisons(one, {"Q1 2025"}),
            Value::parse(R"J({"Revenue": {"values": {"Q1 2025": 1.0}}})J"));
}

TEST(SecMetrics, ComparisonsOfAFilingPairLikeSpansByTheirEndDates) {
  // A 10-Q: the quarter, the prior year's quarter, the half year and the prior half year.
  const std::vector<std::string> q = {"2024-06-30 (Q2)", "2023-06-30 (Q2)", "2024-06-30 (Q2) YTD",
                                      "2023-06-30 (Q2) YTD"};
  Value m = Value::parse(R"J({"Revenue": {"values": {"2024-06-30 (Q2)": 25500, "2023-06-30 (Q2)": 24927,
    "2024-06-30 (Q2) YTD": 46801, "2023-06-30 (Q2) YTD": 48256}}})J");
  IOpSec::_calculate_comparisons(m, q);
  Value rev = m["Revenue"];
  EXPECT_THAT(keysOf(rev), ElementsAre("values", "yoy"));  // no quarter just before: no "qoq"
  EXPECT_THAT(keysOf(rev["yoy"]), ElementsAre("2024-06-30 (Q2)", "2024-06-30 (Q2) YTD"));
  EXPECT_EQ(rev["yoy"]["2024-06-30 (Q2)"]["prior_period"], "2023-06-30 (Q2)");
  EXPECT_DOUBLE_EQ(rev["yoy"]["2024-06-30 (Q2)"]["value"].get<double>(), (25500.0 - 24927.0) / 24927.0);
  EXPECT_EQ(rev["yoy"]["2024-06-30 (Q2) YTD"]["prior_period"], "2023-06-30 (Q2) YTD");
  EXPECT_DOUBLE_EQ(rev["yoy"]["2024-06-30 (Q2) YTD"]["value"].get<double>(), (46801.0 - 48256.0) / 48256.0);

  struct Case {
    std::vector<std::string> cols;  // values 4, 3, 2, ... in this order
    const char* yoy;                // "col<-prior" pairs
    const char* qoq;
  };
  const Case cases[] = {
      // A 10-K of three years: a year against the year before, no "qoq".
      {{"2024-12-31 (FY)", "2023-12-31 (FY)", "2022-12-31 (FY)"},
       "2024-12-31 (FY)<-2023-12-31 (FY);2023-12-31 (FY)<-2022-12-31 (FY);", ""},
      // 52-53-week years: 371 and 364 days apart are a year.
      {{"2024-02-03 (FY)", "2023-01-28 (FY)", "2022-01-29 (FY)"},
       "2024-02-03 (FY)<-2023-01-28 (FY);2023-01-28 (FY)<-2022-01-29 (FY);", ""},
      // A quarter and the quarter just before it; a year to date is never a quarter's partner.
      {{"2024-06-29 (Q3)", "2024-03-30 (Q2)", "2024-06-29 (Q3) YTD", "2023-07-01 (Q3)"},
       "2024-06-29 (Q3)<-2023-07-01 (Q3);", "2024-06-29 (Q3)<-2024-03-30 (Q2);"},
      // Instants and two years apart: nothing.
      {{"2024-06-30", "2023-06-30", "2024-06-30 (Q2)", "2022-06-30 (Q2)"}, "", ""},
  };
  for (const Case& c : cases) {
    Value values = Value::object();
    for (std::size_t i = 0; i < c.cols.size(); ++i) values[c.cols[i]] = double(c.cols.size() - i + 1);
    Value rec = Value{{"X", Value{{"values", values}}}};
    IOpSec::_calculate_comparisons(rec, c.cols);
    auto pairs = [&](const char* kind) {
      std::string out;
      if (rec["X"].contains(kind))
        for (auto& [col, e] : rec["X"][kind].items()) out += col + "<-" + e["prior_period"].get<std::string>() + ";";
      return out;
    };
    EXPECT_EQ(pairs("yoy"), c.yoy) << c.cols[0];
    EXPECT_EQ(pairs("qoq"), c.qoq) << c.cols[0];
  }
}

// ---------------------------------------------------------------- segments

TEST(SecSegments, SegmentRowsByAxisAndThePeriodColumnForm) {
  const std::vector<std::string> p = {"2025-03-29 (Q2)", "2024-03-30 (Q2)"};
  Frame t = secXbrlTable(p, {
                             {"Total", "us-gaap:Revenues", {9e6, 9e6}},
                             {"iPhone", "us-gaap:Revenues", {2.5e6, "x"}, "srt:ProductOrServiceAxis"},
                             {"Americas", "us-gaap:Revenues", {1e6, 1e6}, "srt:StatementGeographicalAxis"},
                             {"Lower", "us-gaap:Revenues", {1e6, 1e6}, "srt:productorserviceaxis"},
                             {"Hardware", "us-gaap:CostOfRevenue", {3e6, 2e6}, "us-gaap:StatementBusinessSegmentsAxis"},
                             {"Cloud", "us-gaap:CostOfGoodsSold", {1e6, 1e6}, "us-gaap:StatementBusinessSegmentsAxis"},
                             {"Services revenue", "x:Other", {4e6, nullptr}, "us-gaap:ConsolidationItemsAxis"},
                             {"Support", "x:Other", {1e6, 1e6}, "us-gaap:ConsolidationItemsAxis"},
                             {"Empty", "us-gaap:Revenues", {nullptr, "-"}, "srt:ProductOrServiceAxis"},
                             {"Empty", "us-gaap:Revenues", {7e6, 7e6}, "srt:ProductOrServiceAxis"},
                             {"", "us-gaap:Revenues", {7e6, 7e6}, "srt:ProductOrServiceAxis"},
                             {"Ops", "us-gaap:OperatingIncomeLoss", {2e6, 1e6}, "srt:ProductOrServiceAxis"},
                         });
  Value s = IOpSec::_extract_segments(t, p);
  EXPECT_EQ(s.dump(), Value::parse(R"J({
    "revenue": {"iPhone": {"values": {"2025-03-29 (Q2)": 2.5}},
                "Hardware": {"values": {"2025-03-29 (Q2)": 3.0, "2024-03-30 (Q2)": 2.0}},
                "Services revenue": {"values": {"2025-03-29 (Q2)": 4.0}}},
    "cost": {"Cloud": {"values": {"2025-03-29 (Q2)": 1.0, "2024-03-30 (Q2)": 1.0}}},
    "other": {"Support": {"values": {"2025-03-29 (Q2)": 1.0, "2024-03-30 (Q2)": 1.0}}},
    "operating_income": {"Ops": {"values": {"2025-03-29 (Q2)": 2.0, "2024-03-30 (Q2)": 1.0}}}
  })J").dump());
  // No segment rows, or no axis column at all: nothing in either form.
  Frame plain = secXbrlTable(p, {{"Total", "us-gaap:Revenues", {9e6, 9e6}}});
  EXPECT_EQ(IOpSec::_extract_segments(plain, p), Value::object());
  Frame noAxis = secFactsTable(p, {{"Revenues", {1e6, 1e6}}});
  EXPECT_EQ(IOpSec::_extract_segments(noAxis, p), Value::object());
  EXPECT_EQ(IOpSec::_extract_segments(noAxis, {}, std::string("Q2 2025")), Value::object());
}

TEST(SecSegments, SingleColumnFormTakesRevenueCostAndOperatingRows) {
  const std::string col = "2024-06-29 (Q3)";
  Frame t = secXbrlTable({col}, {
                                 {"Cloud", "us-gaap:NetIncomeLoss", {1e6}, kSegAxis},
                                 {"Cloud", "us-gaap:Revenues", {5e6}, kSegAxis},
                                 {"Opex", "us-gaap:OperatingExpenses", {2e6}, kSegAxis},
                                 {"Blank", "us-gaap:Revenues", {nullptr}, kSegAxis},
                                 {"Blank", "us-gaap:Revenues", {9e6}, kSegAxis},
                                 {"Profit", "us-gaap:NetIncomeLoss", {3e6}, kSegAxis},
                             });
  // Empty seg_col means the period-column form.
  EXPECT_EQ(IOpSec::_extract_segments(t, {}, std::string("")), Value::object());
  EXPECT_EQ(IOpSec::_extract_segments(t, {}, col).dump(), R"J({"Cloud":5.0,"Opex":2.0})J");
}

// Filings whose own periods the lookup chooses among; their comparative columns never count.
TEST_F(SecTest, FilingLookupChoosesTheFilingOfTheFiscalQuarter) {
  edgar::Company acme = acmeCompany();
  auto seg = [](double v) { return Line{"Cloud", "us-gaap:Revenues", {v * 1e6, v * 1e6}, kSegAxis}; };
  // Newest first, with no period of report and no fiscal year end: the statement's first marked
  // column is the filing's own period (a fiscal year ending in September here).
  addSecFiling(*fake, "a", "10-Q", "2024-11-01", secXbrlTable({"2024-12-28 (Q1)", "2023-12-30 (Q1)"}, {seg(1)}));
  // An amendment of the second quarter of 2024 whose only quarter column is the year before's.
  addSecFiling(*fake, "b", "10-Q/A", "2024-08-15", secXbrlTable({"2024-03-30 (Q2) YTD", "2023-04-01 (Q2)"}, {seg(2)}));
  addSecFiling(*fake, "c", "10-Q", "2024-05-01", secXbrlTable({"2024-03-30 (Q2)", "2023-04-01 (Q2)"}, {seg(3)}));
  addSecFiling(*fake, "d", "10-Q", "2023-05-01", secXbrlTable({"2023-04-01 (Q2)", "2022-04-02 (Q2)"}, {seg(4)}));
  addSecFiling(*fake, "k", "10-K", "2024-11-20", secXbrlTable({"2024-09-28 (FY)", "2023-09-30 (FY)"}, {seg(40)}));

  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 2)), Value({{"Cloud", 3.0}}));
  EXPECT_EQ(formsAsked().back(), (std::pair<std::string, bool>{"10-Q", true}));  // the client's default
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2023, 2)), Value({{"Cloud", 4.0}}));
  // Only comparative columns hold 2022's second quarter, and 2025's first quarter ends in 2024.
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2022, 2)), Value::object());
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 1)), Value::object());
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2025, 1)), Value({{"Cloud", 1.0}}));
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-K", 2024, 4)), Value({{"Cloud", 40.0}}));
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-K", 2023, 4)), Value::object());
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 3)), Value::object());

  // With the company's fiscal year end, the period of report places each filing.
  acme.fiscalYearEnd = "0928";
  fake->all[0].reportDate = "2024-12-28";
  fake->all[2].reportDate = "2024-03-30";
  fake->all[3].reportDate = "2023-04-01";
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2025, 1)), Value({{"Cloud", 1.0}}));
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 2)), Value({{"Cloud", 3.0}}));
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2023, 2)), Value({{"Cloud", 4.0}}));
  EXPECT_TRUE(warnings().empty());

  // The first filing of the period ends the search even without segment rows.
  addSecFiling(*fake, "e", "10-Q", "2025-05-01", secXbrlTable({"2024-03-30 (Q2)"}, {{"Total", "us-gaap:Revenues", {1e6}}}));
  std::rotate(fake->all.rbegin(), fake->all.rbegin() + 1, fake->all.rend());
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 2)), Value::object());
}

TEST_F(SecTest, FilingLookupFailuresAreWarningsButACancellationPassesOn) {
  const edgar::Company acme = acmeCompany();
  fake->failingLists.insert("10-Q");
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 2)), Value::object());
  EXPECT_THAT(warnings(), ElementsAre("[sec] Failed to get Q2 segments for " + acme.text() + ": submissions unreachable"));

  fake->failingLists.clear();
  addSecFiling(*fake, "x", "10-Q", "2024-05-01", std::nullopt);
  addSecFiling(*fake, "y", "10-Q", "2024-04-01", secXbrlTable({"2024-03-30 (Q2)"}, {{"Cloud", "us-gaap:Revenues", {2e6}, kSegAxis}}));
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 2)), Value({{"Cloud", 2.0}}));
  // A filing that cannot be read may be the quarter's: no older one stands in for it, and the
  // warning names why.
  log.clear();
  fake->failingXbrl.insert("x");
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 2)), Value::object());
  EXPECT_THAT(warnings(), ElementsAre("[sec] Failed to get Q2 segments for " + acme.text() +
                                      ": XBRL instance of x unreadable"));

  fake->cancellingXbrl.insert("x");
  log.clear();
  EXPECT_THROW(wait(op._get_xbrl_segments_for_filing(acme, "10-Q", 2024, 2)), boost::system::system_error);
  EXPECT_TRUE(warnings().empty());
}

// ---------------------------------------------------------------- fourth-quarter derivation

TEST_F(SecTest, FourthQuarterIsTheYearLessThreeQuartersForLabelsAllThreeReport) {
  acmeYear(*fake);
  Value q4 = wait(op._calculate_q4_segments(acmeCompany(), 2024));
  // Cloud 100 - 70; the cost 40 - 31.5; Devices is missing from the second quarter and
  // Licensing from every quarter: both left out.
  EXPECT_EQ(q4.dump(), R"J({"revenue":{"Cloud":{"values":{"Q4":30.0}}},"cost":{"Cost of cloud":{"values":{"Q4":8.5}}}})J");
  EXPECT_THAT(formsAsked(), ::testing::Contains(std::pair<std::string, bool>{"10-K", false}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(SecTest, FourthQuarterRoundingSignsAndKinds) {
  fake->companies["ACME"] = acmeCompany();
  auto table = [](const std::string& col, std::vector<std::pair<std::string, double>> segs) {
    std::vector<Line> lines;
    for (auto& [label, v] : segs) lines.push_back({label, "us-gaap:Revenues", {v * 1e6}, kSegAxis});
    return secXbrlTable({col}, lines);
  };
  const std::vector<std::pair<std::string, double>> q = {
      {"Precise", 1.0}, {"Shrinking", 10.0}, {"Operating cost", 1.0}, {"Operating segment", 1.0}, {"Netted", 1.0}};
  addSecFiling(*fake, "k", "10-K", "2025-02-01",
            table("2024-12-31 (FY)", {{"Precise", 15.34567}, {"Shrinking", 20.0}, {"Operating cost", 4.0},
                                      {"Operating segment", 5.0}, {"Netted", 3.0}}));
  addSecFiling(*fake, "q3", "10-Q", "2024-11-01", table("2024-09-30 (Q3)", q));
  addSecFiling(*fake, "q2", "10-Q", "2024-08-01", table("2024-06-30 (Q2)", q));
  auto q1 = q;
  q1[4].second = -2.0;  // Netted sums to 0 over the three quarters: no value
  addSecFiling(*fake, "q1", "10-Q", "2024-05-01", table("2024-03-31 (Q1)", q1));
  Value out = wait(op._calculate_q4_segments(acmeCompany(), 2024));
  EXPECT_EQ(out.dump(), Value::parse(R"J({
    "revenue": {"Precise": {"values": {"Q4": 12.346}}, "Shrinking": {"values": {"Q4": -10.0}}},
    "cost": {"Operating cost": {"values": {"Q4": 1.0}}},
    "operating_income": {"Operating segment": {"values": {"Q4": 2.0}}}
  })J").dump());
}

TEST_F(SecTest, FourthQuarterNeedsEveryQuarterTheYearAndAYear) {
  // A quarter that no filing reports: nothing is derived.
  acmeYear(*fake);
  fake->all.erase(std::remove_if(fake->all.begin(), fake->all.end(),
                                 [](const edgar::Filing& f) { return f.accessionNumber == "q2-2024"; }),
                  fake->all.end());
  EXPECT_EQ(wait(op._calculate_q4_segments(acmeCompany(), 2024)), Value::object());

  // No 10-K of a fiscal year.
  *fake = StandInEdgar{};
  acmeYear(*fake);
  for (auto& f : fake->all)
    if (f.form == "10-K") f.form = "10-K/A";  // amendments are not read for the year
  EXPECT_EQ(wait(op._calculate_q4_segments(acmeCompany(), 2024)), Value::object());

  // The 10-K list fails: a warning, and nothing derived.
  *fake = StandInEdgar{};
  acmeYear(*fake);
  fake->failingLists.insert("10-K");
  EXPECT_EQ(wait(op._calculate_q4_segments(acmeCompany(), 2024)), Value::object());
  EXPECT_THAT(warnings(), ElementsAre("[sec] Failed to get FY segments: submissions unreachable"));

  EXPECT_THROW(wait(op._calculate_q4_segments(acmeCompany(), std::nullopt)), std::invalid_argument);
}

// ---------------------------------------------------------------- single-period mode

TEST_F(SecTest, LatestSecondQuarterReportsItsPeriodsMetricsAndSegments) {
  fake->companies["ACME"] = acmeCompany();
  addSecFiling(*fake, "k", "10-K", "2024-11-01", annualTable("2024-09-30"));
  addSecFiling(*fake, "q2", "10-Q", "2025-05-01", quarterTable("2025-03-31", 2, 30, 10, 12));
  Value r = run("sec acme");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "periods", "consolidated", "segments"));
  EXPECT_EQ(r["symbol"], "ACME");
  EXPECT_EQ(r["periods"], strs({"2025-03-31 (Q2)", "2024-03-31 (Q2)"}));
  EXPECT_THAT(keysOf(r["consolidated"]), ElementsAre("Revenue", "Operating Income", "Net Income", "Operating Margin"));
  EXPECT_EQ(r["consolidated"]["Revenue"]["values"]["2025-03-31 (Q2)"], 400.0);
  // The prior year's quarter is a year-over-year change; the filing holds no quarter before.
  EXPECT_DOUBLE_EQ(r["consolidated"]["Revenue"]["yoy"]["2025-03-31 (Q2)"]["value"].get<double>(), 20.0 / 380.0);
  EXPECT_FALSE(r["consolidated"]["Revenue"].contains("qoq"));
  EXPECT_EQ(r["segments"].dump(), Value::parse(R"J({
    "revenue": {"Cloud": {"values": {"2025-03-31 (Q2)": 30.0, "2024-03-31 (Q2)": 1.0}},
                "Devices": {"values": {"2025-03-31 (Q2)": 10.0, "2024-03-31 (Q2)": 1.0}},
                "Cost of cloud": {"values": {"2025-03-31 (Q2)": 12.0, "2024-03-31 (Q2)": 1.0}}}
  })J").dump());
  EXPECT_EQ(formsAsked(), (std::vector<std::pair<std::string, bool>>{{"10-Q", false}, {"10-Q", true}, {"10-K", false}}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(SecTest, ThirdQuarterFollowedByTheYearsTenKReportsTheYearWithDerivedSegments) {
  acmeYear(*fake);
  Value r = run("sec ACME");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "periods", "consolidated", "segments", "segments_period"));
  // The consolidated figures are the 10-K's full-year ones, under its own periods.
  EXPECT_EQ(r["periods"], strs({"2024-12-31 (FY)", "2023-12-31 (FY)"}));
  EXPECT_EQ(r["consolidated"]["Revenue"]["values"]["2024-12-31 (FY)"], 1600.0);
  EXPECT_EQ(r["segments"].dump(),
            R"J({"revenue":{"Cloud":{"values":{"Q4":30.0}}},"cost":{"Cost of cloud":{"values":{"Q4":8.5}}}})J");
  EXPECT_EQ(r["segments_period"], "Q4 2024");  // the year before the first "-" of the (FY) column
  // With a year and quarter 4 the search finds the same 10-K.
  EXPECT_EQ(run("sec ACME 2024 q4"), r);
}

TEST_F(SecTest, ThirdQuarterWithoutALaterTenKOrDerivedSegmentsReportsTheTenQ) {
  // The latest 10-K is the year before's, filed before the third quarter's 10-Q.
  acmeYear(*fake, /*tenKAfterQ3=*/false);
  Value r = run("sec ACME");
  EXPECT_EQ(r["periods"], strs({"2024-09-30 (Q3)", "2023-09-30 (Q3)"}));
  EXPECT_FALSE(r.contains("segments_period"));

  // Same filing date: the acceptance time decides.
  *fake = StandInEdgar{};
  acmeYear(*fake);
  fake->all[0].filingDate = "2024-11-01";
  fake->all[0].acceptanceDateTime = "2024-11-01T08:00:00.000Z";
  EXPECT_EQ(run("sec ACME")["periods"], strs({"2024-09-30 (Q3)", "2023-09-30 (Q3)"}));
  fake->all[0].acceptanceDateTime = "2024-11-01T20:00:00.000Z";
  EXPECT_EQ(run("sec ACME")["segments_period"], "Q4 2024");

  // Nothing to derive (a quarter without segments): the 10-Q's own result.
  *fake = StandInEdgar{};
  acmeYear(*fake);
  fake->xbrls["q1-2024"] = secIncomeXbrl(secXbrlTable({"2024-03-31 (Q1)"}, {consolidatedRevenue({1e6})}));
  r = run("sec ACME");
  EXPECT_EQ(r["periods"], strs({"2024-09-30 (Q3)", "2023-09-30 (Q3)"}));
  EXPECT_FALSE(r.contains("segments_period"));
}

TEST_F(SecTest, ThirdQuarterCaseWithoutAFiscalYearFails) {
  acmeYear(*fake);
  fake->xbrls["k-2024"] = secIncomeXbrl(secXbrlTable({"2024-12-31"}, {consolidatedRevenue({1e6})}));
  Value r = run("sec ACME");
  ASSERT_TRUE(r.contains("error"));
  EXPECT_THAT(r["error"].get<std::string>(), ::testing::StartsWith("Failed to fetch XBRL data: "));
  EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("year"));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_THAT(errors()[0], ::testing::StartsWith("[sec] Error in XBRL fetch for ACME: "));

  // A 10-K that cannot be read leaves the year absent too.
  log.clear();
  fake->failingXbrl.insert("k-2024");
  EXPECT_THAT(run("sec ACME")["error"].get<std::string>(), ::testing::StartsWith("Failed to fetch XBRL data: "));
}

TEST_F(SecTest, FourthQuarterStepFailureGainsThePeriodsLabel) {
  acmeYear(*fake);
  // The 10-K answers once, for its own period and its segments, then has no XBRL data for the
  // report itself.
  struct Once : StandInXbrl {
    mutable int reads = 0;
    std::optional<Frame> statement(edgar::StatementKind k) const override {
      return ++reads > 1 ? std::nullopt : StandInXbrl::statement(k);
    }
  };
  auto once = std::make_shared<Once>();
  once->tables[edgar::StatementKind::Income] = annualTable("2024-12-31");
  fake->xbrls["k-2024"] = once;
  Value r = run("sec ACME 2024");
  EXPECT_EQ(r.dump(), R"J({"error":"No income statement found for ACME","periods":["Q4 2024"]})J");
}

TEST_F(SecTest, QuarterSearchTakesTheNewestFilingOfTheQuarter) {
  acmeYear(*fake);
  // A 10-Q of the second quarter whose only column of 2024 is year to date is passed over.
  addSecFiling(*fake, "q2ytd", "10-Q/A", "2024-12-01",
            secXbrlTable({"2024-06-30 (Q2) YTD", "2023-06-30 (Q2)"}, {consolidatedRevenue({9e9, 9e9})}));
  std::rotate(fake->all.rbegin(), fake->all.rbegin() + 1, fake->all.rend());
  Value r = run("sec ACME 2024 q2");
  EXPECT_EQ(r["periods"], strs({"2024-06-30 (Q2)", "2023-06-30 (Q2)"}));
  EXPECT_EQ(formsAsked().front(), (std::pair<std::string, bool>{"10-Q", true}));
  // Without a year the newest filing of the quarter is taken, not the latest filing.
  EXPECT_EQ(run("sec ACME q1")["periods"], strs({"2024-03-31 (Q1)", "2023-03-31 (Q1)"}));
  // Quarter 4 searches the 10-Ks without amendments.
  fake->queries.clear();
  EXPECT_EQ(run("sec ACME 2023 q4")["periods"], strs({"2023-12-31 (FY)", "2022-12-31 (FY)"}));
  EXPECT_EQ(formsAsked().front(), (std::pair<std::string, bool>{"10-K", false}));
  // A quarter nothing matches: the latest-filing choice decides (no derivation for quarter 1).
  fake->all.erase(fake->all.begin());
  Value latest = run("sec ACME 2019 q1");
  EXPECT_EQ(latest["periods"], strs({"2024-09-30 (Q3)", "2023-09-30 (Q3)"}));
  EXPECT_FALSE(latest.contains("segments_period"));
}

// A company whose 52-53-week fiscal year ends near January 30: fiscal 2024 ran from 2023-01-29 to
// 2024-02-03, its first quarter ended 2023-04-29. Newest first: the 10-K of fiscal 2025, the first
// quarter of 2025 (ended 2024-05-04), the 10-K of 2024, the first quarter of 2024.
edgar::Company chipsCompany() {
  edgar::Company c;
  c.cik = "0000000077";
  c.name = "Example Chips Inc";
  c.tickers = {"CHIP"};
  c.fiscalYearEnd = "0130";
  return c;
}

void chipsFilings(StandInEdgar& fake) {
  fake.companies["CHIP"] = chipsCompany();
  auto revenue = [](std::vector<std::string> cols, std::vector<Value> cells) {
    return secXbrlTable(cols, {consolidatedRevenue(std::move(cells))});
  };
  addSecFiling(fake, "k-fy25", "10-K", "2025-03-12", revenue({"2025-02-01 (FY)", "2024-02-03 (FY)"}, {5767e6, 5508e6}))
      .reportDate = "2025-02-01";
  addSecFiling(fake, "q1-fy25", "10-Q", "2024-05-31", revenue({"2024-05-04 (Q1)", "2023-04-29 (Q1)"}, {1161e6, 1322e6}))
      .reportDate = "2024-05-04";
  addSecFiling(fake, "k-fy24", "10-K", "2024-03-13",
           revenue({"2024-02-03 (FY)", "2023-01-28 (FY)", "2022-01-29 (FY)"}, {5508e6, 5920e6, 4462e6}))
      .reportDate = "2024-02-03";
  addSecFiling(fake, "q1-fy24", "10-Q", "2023-05-26", revenue({"2023-04-29 (Q1)", "2022-04-30 (Q1)"}, {1322e6, 1447e6}))
      .reportDate = "2023-04-29";
}

TEST_F(SecTest, AYearAndQuarterChooseTheFilingOfThatFiscalPeriod) {
  chipsFilings(*fake);
  struct Case {
    const char* line;
    std::vector<std::string> periods;
  };
  const Case cases[] = {
      // The 10-Q of fiscal 2025's first quarter holds "2024" only in its own column's date.
      {"sec CHIP 2024 q1", {"2023-04-29 (Q1)", "2022-04-30 (Q1)"}},
      {"sec CHIP 2025 q1", {"2024-05-04 (Q1)", "2023-04-29 (Q1)"}},
      // The 10-K of fiscal 2025 holds 2024's year as its comparative column.
      {"sec CHIP 2024 q4", {"2024-02-03 (FY)", "2023-01-28 (FY)", "2022-01-29 (FY)"}},
      {"sec CHIP 2025 q4", {"2025-02-01 (FY)", "2024-02-03 (FY)"}},
      // No filing of fiscal 2023's first quarter: the latest filing answers.
      {"sec CHIP 2023 q1", {"2024-05-04 (Q1)", "2023-04-29 (Q1)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line)["periods"], strs(c.periods)) << c.line;
  // The 10-K of 2024 compares its years, and nothing is compared "qoq".
  Value r = run("sec CHIP 2024 q4");
  EXPECT_THAT(keysOf(r["consolidated"]["Revenue"]), ElementsAre("values", "yoy"));
  EXPECT_EQ(r["consolidated"]["Revenue"]["yoy"]["2024-02-03 (FY)"]["prior_period"], "2023-01-28 (FY)");

  // A later filing of the period whose income statement cannot be read (an amendment with a
  // balance sheet alone, which the client lists) is passed over for the original.
  addSecFiling(*fake, "q1-fy24-a", "10-Q/A", "2023-06-30", std::nullopt).reportDate = "2023-04-29";
  auto balanceOnly = std::make_shared<StandInXbrl>();
  balanceOnly->tables[edgar::StatementKind::Balance] = secXbrlTable({"2023-04-29"}, {{"Total assets", "us-gaap:Assets", {9e9}}});
  fake->xbrls["q1-fy24-a"] = balanceOnly;
  std::swap(fake->all[3], fake->all[4]);  // newest first
  EXPECT_EQ(run("sec CHIP 2024 q1")["periods"], strs({"2023-04-29 (Q1)", "2022-04-30 (Q1)"}));
  EXPECT_TRUE(errors().empty());
}

TEST_F(SecTest, FilingPeriodFromThePeriodOfReportElseTheStatement) {
  chipsFilings(*fake);
  using P = IOpSec::FilingPeriod;
  const edgar::Company chips = chipsCompany();
  EXPECT_EQ(wait(op.filingPeriod(chips, fake->all[0])), (P{2025, 4}));
  EXPECT_EQ(wait(op.filingPeriod(chips, fake->all[1])), (P{2025, 1}));
  EXPECT_EQ(wait(op.filingPeriod(chips, fake->all[3])), (P{2024, 1}));
  EXPECT_TRUE(fake->xbrlRead.empty());  // the submissions were enough

  // Without a fiscal year end or a period of report: the statement's first marked column, placed
  // by the calendar when there is one, else by when its fiscal year closes.
  edgar::Company bare = chips;
  bare.fiscalYearEnd.clear();
  EXPECT_EQ(wait(op.filingPeriod(bare, fake->all[1])), (P{2025, 1}));
  EXPECT_EQ(wait(op.filingPeriod(bare, fake->all[2])), (P{2024, 4}));
  fake->all[1].reportDate.clear();
  EXPECT_EQ(wait(op.filingPeriod(chips, fake->all[1])), (P{2025, 1}));
  // A period of report the calendar does not place as the form's (a 10-Q at a year end) is left
  // to the statement; a statement without a marked column, or none at all, tells nothing.
  fake->all[3].reportDate = "2024-02-03";
  EXPECT_EQ(wait(op.filingPeriod(chips, fake->all[3])), (P{2024, 1}));
  fake->all[3].reportDate.clear();
  fake->xbrls["q1-fy24"] = secIncomeXbrl(secXbrlTable({"2023-04-29"}, {consolidatedRevenue({1e6})}));
  EXPECT_EQ(wait(op.filingPeriod(chips, fake->all[3])), std::nullopt);
  // A statement that cannot be read tells nothing either: its failure passes on.
  fake->failingXbrl.insert("q1-fy24");
  EXPECT_THROW(wait(op.filingPeriod(chips, fake->all[3])), edgar::BadDocument);
  // A first span that is no quarter, year to date or year (a successor's stub after a merger)
  // tells nothing either: the prior year's quarter behind it is a comparative, not the filing's.
  fake->failingXbrl.clear();
  fake->xbrls["q1-fy24"] = secIncomeXbrl(
      secXbrlTable({"2023-04-29 (70 days)", "2022-04-30 (Q1)"}, {consolidatedRevenue({7e8, 9e8})}));
  EXPECT_EQ(wait(op.filingPeriod(chips, fake->all[3])), std::nullopt);
}

// Where the submissions tell each filing's period, the derivation reads only the filings of its
// own fiscal year, each once: not the newest 10-K of another year. A quarter without segments
// (the first here) ends it: the later quarters and the year are not looked up.
TEST_F(SecTest, FourthQuarterReadsOnlyTheFilingsOfItsYear) {
  chipsFilings(*fake);
  EXPECT_EQ(wait(op._calculate_q4_segments(chipsCompany(), 2024)), Value::object());
  EXPECT_THAT(fake->xbrlRead, ElementsAre("q1-fy24"));
  fake->xbrlRead.clear();
  EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(chipsCompany(), "10-K", 2024, 4)), Value::object());
  EXPECT_THAT(fake->xbrlRead, ElementsAre("k-fy24"));
}

// The company facts name the same quarter by the same year: both modes answer one quarter.
TEST_F(SecTest, AYearMeansTheFiscalYearInBothModes) {
  chipsFilings(*fake);
  fake->parsedFacts = edgar::parseCompanyFacts(testsupport::fixtureText("edgar/facts/chips-fy0130.json"), "0130");
  Value trend = run("sec CHIP 2024 q1 all");
  ASSERT_EQ(trend["periods"], strs({"Q1 2024"}));
  Value single = run("sec CHIP 2024 q1");
  const std::string own = single["periods"][0].get<std::string>();
  EXPECT_EQ(own, "2023-04-29 (Q1)");
  EXPECT_EQ(single["consolidated"]["Revenue"]["values"][own], trend["consolidated"]["Revenue"]["values"]["Q1 2024"]);
  EXPECT_EQ(single["consolidated"]["Revenue"]["values"][own], 1322.0);

  // The trend pairs by fiscal period too: its third quarter of 2024 is not the quarter just
  // before the first of 2025, and the first of 2024 is a year before it.
  Value rev = trend["consolidated"]["Revenue"];
  EXPECT_EQ(trend["consolidated"]["Revenue"]["values"].size(), 4u);
  EXPECT_FALSE(rev["qoq"].contains("Q1 2025"));
  EXPECT_EQ(rev["qoq"]["Q3 2024"]["prior_period"], "Q2 2024");
  EXPECT_EQ(rev["yoy"]["Q1 2025"]["prior_period"], "Q1 2024");
  EXPECT_DOUBLE_EQ(rev["yoy"]["Q1 2025"]["value"].get<double>(), (1161.0 - 1322.0) / 1322.0);
}

// A fiscal year ending in September: its first quarter ends in the December before.
void septemberYear(StandInEdgar& fake, bool withCalendar) {
  edgar::Company c = acmeCompany();
  if (withCalendar) c.fiscalYearEnd = "0928";
  fake.companies["ACME"] = c;
  auto report = [&](const char* acc, const char* form, const char* filed, Frame table, const char* period) {
    addSecFiling(fake, acc, form, filed, std::move(table)).reportDate = withCalendar ? period : "";
  };
  report("k-2024", "10-K", "2024-11-01", annualTable("2024-09-28"), "2024-09-28");
  report("q3-2024", "10-Q", "2024-08-02", quarterTable("2024-06-29", 3, 25, 12, 11.5), "2024-06-29");
  report("q2-2024", "10-Q", "2024-05-03", quarterTable("2024-03-30", 2, 25, std::nullopt, 10), "2024-03-30");
  report("q1-2024", "10-Q", "2024-02-02", quarterTable("2023-12-30", 1, 20, 9, 10), "2023-12-30");
  // The year before: its quarters must not count for 2024.
  report("k-2023", "10-K", "2023-11-03", annualTable("2023-09-30"), "2023-09-30");
  report("q3-2023", "10-Q", "2023-08-04", quarterTable("2023-07-01", 3, 99, 99, 99), "2023-07-01");
  report("q1-2023", "10-Q", "2023-02-03", quarterTable("2022-12-31", 1, 99, 99, 99), "2022-12-31");
}

TEST_F(SecTest, FourthQuarterOfAFiscalYearEndingInSeptember) {
  for (bool withCalendar : {true, false}) {
    SCOPED_TRACE(withCalendar ? "by the period of report" : "by the statements' columns");
    *fake = StandInEdgar{};
    septemberYear(*fake, withCalendar);
    const edgar::Company company = fake->companies["ACME"];
    EXPECT_EQ(wait(op._get_xbrl_segments_for_filing(company, "10-Q", 2024, 1)).dump(),
              R"J({"Cloud":20.0,"Devices":9.0,"Cost of cloud":10.0})J");
    EXPECT_EQ(wait(op._calculate_q4_segments(company, 2024)).dump(),
              R"J({"revenue":{"Cloud":{"values":{"Q4":30.0}}},"cost":{"Cost of cloud":{"values":{"Q4":8.5}}}})J");
    // The latest 10-Q is the third quarter and the year's 10-K follows it: the derived quarter.
    Value r = run("sec ACME");
    EXPECT_EQ(r["segments_period"], "Q4 2024");
    EXPECT_EQ(r["segments"]["revenue"]["Cloud"]["values"]["Q4"], 30.0);
    EXPECT_EQ(run("sec ACME 2024 q4")["segments_period"], "Q4 2024");
    // No lookup failed; the 10-K gives no net income or EPS, and says so.
    EXPECT_THAT(warnings(), ::testing::Each("[sec] ACME: no Net Income, EPS found in the income statement of 10-K k-2024"));
  }
}

TEST_F(SecTest, TenKOnlyFilingsNoFilingsAndNoXbrl) {
  fake->companies["ACME"] = acmeCompany();
  addSecFiling(*fake, "k", "10-K", "2025-02-01", annualTable("2024-12-31"));
  // Only a 10-K: it is reported; the derivation finds no quarters and changes nothing.
  Value r = run("sec ACME");
  EXPECT_EQ(r["periods"], strs({"2024-12-31 (FY)", "2023-12-31 (FY)"}));
  EXPECT_FALSE(r.contains("segments_period"));
  EXPECT_THAT(keysOf(r["segments"]), ElementsAre("revenue"));

  fake->xbrls.erase("k");
  EXPECT_EQ(run("sec ACME 2024 q2"), Value({{"error", "No XBRL data for ACME"}}));
  fake->all.clear();
  EXPECT_EQ(run("sec acme"), Value({{"error", "No filings found for ACME"}}));
  EXPECT_EQ(errors(), (std::vector<std::string>{"[sec] No XBRL data for ACME", "[sec] No filings found for ACME"}));
}

TEST_F(SecTest, SinglePeriodStatementErrors) {
  fake->companies["ACME"] = acmeCompany();
  addSecFiling(*fake, "q", "10-Q", "2025-05-01", std::nullopt);
  struct Case {
    std::optional<Frame> table;
    const char* error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "No income statement found for ACME"},
      {secXbrlTable({"2025-03-31 (Q2)"}, {}), "Cannot convert income statement to table for ACME"},
      {secXbrlTable({}, {{"Revenue", "us-gaap:Revenues", {}}}), "No period columns found for ACME"},
  };
  for (const Case& c : cases) {
    fake->xbrls["q"] = secIncomeXbrl(c.table);
    log.clear();
    EXPECT_EQ(run("sec ACME"), Value({{"error", c.error}}));
    EXPECT_EQ(errors(), std::vector<std::string>{std::string("[sec] ") + c.error});
    log.clear();
  }
  // One period column: metrics but no comparisons.
  fake->xbrls["q"] = secIncomeXbrl(secXbrlTable({"2025-03-31 (Q2)"}, {{"Revenue", "us-gaap:Revenues", {5e6}}}));
  EXPECT_EQ(run("sec ACME")["consolidated"].dump(), R"J({"Revenue":{"values":{"2025-03-31 (Q2)":5.0}}})J");
  EXPECT_TRUE(errors().empty());

  // A failing table step inside the single-period fetch is its own error mapping and log line:
  // a label cell nested too deeply to be written as text.
  Frame bad = secXbrlTable({"2025-03-31 (Q2)"}, {{"Revenue", "us-gaap:Revenues", {5e6}}});
  Value deep = 1;
  for (int i = 0; i < 300; ++i) deep = Value::array({deep});
  bad.at(0, "label") = deep;
  fake->xbrls["q"] = secIncomeXbrl(bad);
  const std::string err = run("sec ACME")["error"].get<std::string>();
  EXPECT_THAT(err, ::testing::StartsWith("Failed to fetch single period data: "));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], "[sec] Error in single period fetch for ACME: " + err.substr(err.find(": ") + 2));
}

TEST_F(SecTest, CompanyLookupFailureInEachMode) {
  EXPECT_EQ(run("sec NOPE"), Value({{"error", "Failed to fetch XBRL data: No company found for ticker 'NOPE'"}}));
  EXPECT_THAT(errors(), ElementsAre("[sec] Error in XBRL fetch for NOPE: No company found for ticker 'NOPE'"));
  log.clear();
  EXPECT_EQ(run("sec NOPE p4"), Value({{"error", "Failed to get company NOPE: No company found for ticker 'NOPE'"}}));
  EXPECT_THAT(errors(), ElementsAre("[sec] Failed to get company NOPE: No company found for ticker 'NOPE'"));
}

// ---------------------------------------------------------------- multi-period mode

class SecTrendTest : public SecTest {
 protected:
  void SetUp() override {
    SecTest::SetUp();
    fake->companies["ACME"] = acmeCompany();
    fake->factsData = std::make_shared<StandInFacts>();
    fake->factsData->tables[edgar::StatementKind::Income] =
        secFactsTable(periods, {{"Revenues", {110e6, 100e6, 95e6, 90e6, 88e6}},
                                {"Operating Income", {11e6, 10e6, 9e6, 9e6, 8e6}},
                                {"Earnings per share diluted", {1.1, 1.0, 0.9, 0.9, 0.8}}});
  }
  std::vector<std::string> periods = {"Q2 2025", "Q1 2025", "Q4 2024 (derived)", "Q3 2024", "Q2 2024"};
};

TEST_F(SecTrendTest, TrendOverTheCompanyFacts) {
  Value r = run("sec ACME 2024 q2 all");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "filter", "periods", "consolidated"));
  EXPECT_EQ(r["filter"].dump(), R"J({"year":2024,"quarters":[2],"periods":null})J");
  EXPECT_EQ(r["periods"], strs({"Q2 2024"}));
  // The metrics cover every period column, not only the shown ones.
  EXPECT_THAT(keysOf(r["consolidated"]), ElementsAre("Revenue", "Operating Income", "EPS", "Operating Margin"));
  EXPECT_EQ(r["consolidated"]["Revenue"]["values"].size(), 5u);
  EXPECT_DOUBLE_EQ(r["consolidated"]["Revenue"]["yoy"]["Q2 2025"]["value"].get<double>(), 0.25);
  EXPECT_EQ(r["consolidated"]["EPS"]["values"]["Q2 2025"], 1.1);
  EXPECT_EQ(factsAsked(), (std::vector<std::pair<int, bool>>{{16, false}}));

  Value p4 = run("sec ACME p4");
  EXPECT_EQ(p4["filter"].dump(), R"J({"year":null,"quarters":[],"periods":4})J");
  EXPECT_TRUE(p4["filter"]["periods"].is_number_integer());
  EXPECT_EQ(p4["periods"], strs({"Q2 2025", "Q1 2025", "Q4 2024 (derived)", "Q3 2024"}));

  // One period column: the comparisons are asked for all the same, and make nothing.
  fake->factsData->tables[edgar::StatementKind::Income] = secFactsTable({"Q2 2025"}, {{"Revenues", {110e6}}});
  EXPECT_EQ(run("sec ACME p8")["consolidated"].dump(), R"J({"Revenue":{"values":{"Q2 2025":110.0}}})J");
}

TEST_F(SecTrendTest, TrendErrors) {
  EXPECT_EQ(run("sec ACME 2019 q1 p8"),
            Value({{"error", "No data found for specified filters (year=2019, quarters=[1])"}}));
  EXPECT_EQ(run("sec ACME 2019 p8"),
            Value({{"error", "No data found for specified filters (year=2019, quarters=[])"}}));
  fake->factsData->tables[edgar::StatementKind::Income] = secFactsTable({}, {{"Revenues", {}}});
  EXPECT_EQ(run("sec ACME p8"), Value({{"error", "No period columns found for ACME"}}));
  // An empty table is no error here: its period columns decide.
  fake->factsData->tables[edgar::StatementKind::Income] = secFactsTable({"Q2 2025"}, {});
  EXPECT_EQ(run("sec ACME p8")["consolidated"], Value::object());
  fake->factsData->tables.erase(edgar::StatementKind::Income);
  EXPECT_EQ(run("sec ACME p8"), Value({{"error", "No income statement found for ACME"}}));
  fake->factsData.reset();
  EXPECT_EQ(run("sec ACME p8"), Value({{"error", "No facts found for ACME"}}));
  // Each error answer is its line's one error line.
  const std::vector<std::string> said = errors();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "[sec] No facts found for ACME");
  for (const auto& line : said) EXPECT_EQ(line.rfind("[sec] No ", 0), 0u) << line;
  log.clear();
  fake->failFacts = true;
  EXPECT_EQ(run("sec ACME p8"), Value({{"error", "Failed to fetch multi-period data: companyfacts: status 500"}}));
  EXPECT_THAT(errors(), ElementsAre("[sec] Error fetching multi-period data for ACME: companyfacts: status 500"));
}

// ---------------------------------------------------------------- a company that reports losses

edgar::Company haloCompany() {
  edgar::Company c;
  c.cik = "0000000077";
  c.name = "Halo Bio Inc";
  c.tickers = {"HALO"};
  c.fiscalYearEnd = "1231";
  return c;
}

// Each metric by each way a filing carries it, read by the XBRL reader from a filing made of the
// lines and reported by the command: its standard concept (under a loss's caption too, and below
// look-alike lines of the filer's own), a caption on the filer's own concept, a loss's caption;
// a metric that no line gives is named in a warning.
TEST_F(SecTest, EachMetricByEachWayAFilingCarriesIt) {
  using testsupport::XbrlLine;
  // Lines that give each metric plainly; a case puts its own lines in place of one metric's.
  const std::vector<std::pair<std::string, std::vector<XbrlLine>>> plain = {
      {"Revenue", {{"us-gaap:Revenues", "Total revenue", {2e6, 1e6}}}},
      {"Operating Income", {{"us-gaap:OperatingIncomeLoss", "Operating income", {5e5, 2e5}}}},
      {"Net Income", {{"us-gaap:NetIncomeLoss", "Net income", {4e5, 1e5}}}},
      {"EPS", {{"us-gaap:EarningsPerShareDiluted", "Diluted earnings per share", {0.01, 0.005}, "usdPerShare"}}},
  };
  struct Case {
    const char* what;
    std::string metric;
    std::vector<XbrlLine> lines;
    std::optional<double> quarter;  // the metric for the quarter; none: not found, and warned of
  };
  const std::vector<Case> cases = {
      {"revenue: the standard concept below the filer's own revenue lines",
       "Revenue",
       {{"halo:CollaborationRevenue", "Collaboration revenue", {1.2e6, 0.8e6}},
        {"halo:GrantRevenue", "Grant revenue", {0.3e6, 0.2e6}},
        {"us-gaap:Revenues", "Total revenue", {1.5e6, 1e6}}},
       1.5},
      {"revenue: a caption", "Revenue", {{"halo:NetSales", "Net sales", {2e6, 1e6}}}, 2.0},
      {"revenue: a caption below a cost of revenue",
       "Revenue",
       {{"halo:CostOfRevenue", "Cost of revenue", {0.5e6, 0.4e6}},
        {"halo:TotalRevenue", "Total revenue", {2.5e6, 2e6}}},
       2.5},
      {"revenue: none reported", "Revenue", {}, std::nullopt},
      {"operating income: the standard concept under a loss's caption",
       "Operating Income",
       {{"us-gaap:OperatingIncomeLoss", "Loss from operations", {-11e6, -9.5e6}}},
       -11.0},
      {"operating income: the standard concept below other operating income",
       "Operating Income",
       {{"halo:OtherOperatingIncome", "Other operating income", {0.2e6, 0.1e6}},
        {"us-gaap:OperatingIncomeLoss", "Operating income (loss)", {-3e6, 1e6}}},
       -3.0},
      {"operating income: a caption",
       "Operating Income",
       {{"halo:OperatingResult", "Income from operations", {4e6, 3e6}}},
       4.0},
      {"operating income: a loss's caption",
       "Operating Income",
       {{"halo:OperatingResult", "Loss from operations", {-11e6, -9e6}}},
       -11.0},
      {"operating income: an operating loss",
       "Operating Income",
       {{"halo:OperatingResult", "Operating loss", {-7e6, -6e6}}},
       -7.0},
      {"operating income: income (loss) from operations",
       "Operating Income",
       {{"halo:OperatingResult", "Income (loss) from operations", {-2e6, 1e6}}},
       -2.0},
      {"operating income: operating (loss) income",
       "Operating Income",
       {{"halo:OperatingResult", "Operating (loss) income", {-1e6, 1e6}}},
       -1.0},
      {"operating income: non-operating income is not it",
       "Operating Income",
       {{"halo:NonOperatingIncome", "Non-operating income", {0.3e6, 0.2e6}}},
       std::nullopt},
      {"net income: the standard concept under a loss's caption",
       "Net Income",
       {{"us-gaap:NetIncomeLoss", "Net loss", {-10.6e6, -9e6}}},
       -10.6},
      {"net income: profit or loss without the parent's net income",
       "Net Income",
       {{"us-gaap:ProfitLoss", "Loss for the period", {-8e6, -7e6}}},
       -8.0},
      {"net income: the parent's net income before the consolidated loss above it",
       "Net Income",
       {{"us-gaap:ProfitLoss", "Net loss", {-10e6, -9e6}},
        {"halo:NetLossOfNoncontrollingInterests", "Net loss attributable to noncontrolling interests", {-1e6, -1e6}},
        {"us-gaap:NetIncomeLoss", "Net loss attributable to Halo", {-9e6, -8e6}}},
       -9.0},
      {"net income: a caption", "Net Income", {{"halo:NetResult", "Net income", {3e6, 2e6}}}, 3.0},
      {"net income: a net loss", "Net Income", {{"halo:NetResult", "Net loss", {-10.6e6, -9e6}}}, -10.6},
      {"net income: a loss that is the comprehensive loss too",
       "Net Income",
       {{"halo:NetResult", "Loss and comprehensive loss", {-10.6e6, -9e6}}},
       -10.6},
      {"net income: net (loss) income", "Net Income", {{"halo:NetResult", "Net (loss) income", {-1e6, 2e6}}}, -1.0},
      {"net income: a comprehensive loss alone is not it",
       "Net Income",
       {{"us-gaap:ComprehensiveIncomeNetOfTax", "Comprehensive loss", {-10.5e6, -9e6}}},
       std::nullopt},
      {"net income: the loss per share is not it",
       "Net Income",
       {{"halo:LossPerShare", "Net loss per share", {-0.21, -0.18}, "usdPerShare"}},
       std::nullopt},
      {"eps: the standard concept under a loss's caption",
       "EPS",
       {{"us-gaap:EarningsPerShareBasicAndDiluted",
         "Net loss per share, basic and diluted",
         {-0.21, -0.18},
         "usdPerShare"}},
       -0.21},
      {"eps: a loss's caption",
       "EPS",
       {{"halo:LossPerShare", "Net loss per share, basic and diluted", {-0.21, -0.18}, "usdPerShare"}},
       -0.21},
      {"eps: a count of shares is no amount per share",
       "EPS",
       {{"us-gaap:WeightedAverageNumberOfShareOutstandingBasicAndDiluted",
         "Weighted-average shares used in computing net loss per share",
         {50e6, 49e6},
         "shares"}},
       std::nullopt},
  };
  fake->companies["HALO"] = haloCompany();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<XbrlLine> lines;
    for (const auto& [metric, given] : plain) {
      const std::vector<XbrlLine>& these = metric == c.metric ? c.lines : given;
      lines.insert(lines.end(), these.begin(), these.end());
    }
    fake->all.clear();
    fake->addFiling("0000000077-25-000009", "10-Q", edgar::parseXbrl(testsupport::incomeStatementDocuments(lines)));
    log.clear();
    const Value r = run("sec HALO");
    const Value& metrics = r["consolidated"];
    if (c.quarter) {
      if (!metrics.contains(c.metric)) {
        ADD_FAILURE() << "no " << c.metric << ": " << r.dump();
        continue;
      }
      EXPECT_NEAR(metrics[c.metric]["values"]["2025-06-30 (Q2)"].get<double>(), *c.quarter, 1e-9) << r.dump();
      EXPECT_THAT(warnings(), IsEmpty());
    } else {
      EXPECT_FALSE(metrics.contains(c.metric)) << r.dump();
      EXPECT_THAT(warnings(), ElementsAre("[sec] HALO: no " + c.metric +
                                          " found in the income statement of 10-Q 0000000077-25-000009"));
    }
    EXPECT_TRUE(errors().empty());
  }
}

// A loss from operations makes a negative margin, and changes against a prior loss divide by its
// size; the company facts' trend names what it lacks as a filing does.
TEST_F(SecTest, LossesMakeMarginsAndChangesAndMissingTrendMetricsAreWarnedOf) {
  fake->companies["HALO"] = haloCompany();
  fake->addFiling("0000000077-25-000009", "10-Q",
                  edgar::parseXbrl(testsupport::incomeStatementDocuments(
                      {{"us-gaap:Revenues", "Total revenue", {1.5e6, 1e6}},
                       {"us-gaap:OperatingIncomeLoss", "Loss from operations", {-11e6, -9.5e6}},
                       {"us-gaap:NetIncomeLoss", "Net loss", {-10.6e6, -9e6}}})));
  const Value c = run("sec HALO")["consolidated"];
  EXPECT_THAT(keysOf(c), ElementsAre("Revenue", "Operating Income", "Net Income", "Operating Margin"));
  EXPECT_DOUBLE_EQ(c["Operating Margin"]["values"]["2025-06-30 (Q2)"].get<double>(), -11.0 / 1.5);
  // A loss of 11 against one of 9.5 is a worsening: (-11 - -9.5) / 9.5.
  EXPECT_DOUBLE_EQ(c["Operating Income"]["yoy"]["2025-06-30 (Q2)"]["value"].get<double>(), -1.5 / 9.5);
  EXPECT_DOUBLE_EQ(c["Net Income"]["yoy"]["2025-06-30 (Q2)"]["value"].get<double>(), -1.6 / 9.0);
  EXPECT_THAT(warnings(), ElementsAre("[sec] HALO: no EPS found in the income statement of 10-Q 0000000077-25-000009"));

  log.clear();
  fake->factsData = std::make_shared<StandInFacts>();
  fake->factsData->tables[edgar::StatementKind::Income] =
      secFactsTable({"Q2 2025", "Q1 2025"}, {{"Revenue", {1.5e6, 1.1e6}}, {"Net Income", {-10.6e6, -9.7e6}}});
  const Value trend = run("sec HALO p8")["consolidated"];
  EXPECT_EQ(trend["Net Income"]["values"]["Q2 2025"], -10.6);
  EXPECT_THAT(warnings(),
              ElementsAre("[sec] no 8 quarters of the income statement among HALO's company facts; showing the 2 "
                          "they hold",
                          "[sec] HALO: no Operating Income, EPS found in the company facts' income statement"));
}

// ---------------------------------------------------------------- a real filing

// Apple's 10-Q of its second fiscal quarter of 2025, as the XBRL reader turns it into a table.
TEST_F(SecTest, AppleSecondQuarterOf2025) {
  if (!testsupport::haveAppleXbrl()) GTEST_SKIP() << "no reference filing at " << testsupport::appleXbrlFolder();
  fake->companies["AAPL"] = acmeCompany();
  addSecFiling(*fake, "0000320193-25-000057", "10-Q", "2025-05-02", std::nullopt);
  fake->xbrls["0000320193-25-000057"] = edgar::parseXbrl(testsupport::appleXbrlDocuments());

  Value r = run("sec AAPL");
  Value c = r["consolidated"];
  EXPECT_EQ(r["periods"], strs({"2025-03-29 (Q2)", "2024-03-30 (Q2)", "2025-03-29 (Q2) YTD", "2024-03-30 (Q2) YTD"}));
  // The quarter and the half year each against the same span a year earlier; the filing holds
  // no quarter just before its own.
  EXPECT_THAT(keysOf(c["Revenue"]), ElementsAre("values", "yoy"));
  EXPECT_THAT(keysOf(c["Revenue"]["yoy"]), ElementsAre("2025-03-29 (Q2)", "2025-03-29 (Q2) YTD"));
  EXPECT_EQ(c["Revenue"]["yoy"]["2025-03-29 (Q2)"]["prior_period"], "2024-03-30 (Q2)");
  EXPECT_DOUBLE_EQ(c["Revenue"]["yoy"]["2025-03-29 (Q2)"]["value"].get<double>(), (95359.0 - 90753.0) / 90753.0);
  EXPECT_EQ(c["Revenue"]["yoy"]["2025-03-29 (Q2) YTD"]["prior_period"], "2024-03-30 (Q2) YTD");
  EXPECT_DOUBLE_EQ(c["Revenue"]["yoy"]["2025-03-29 (Q2) YTD"]["value"].get<double>(),
                   (219659.0 - 210328.0) / 210328.0);
  EXPECT_DOUBLE_EQ(c["Net Income"]["yoy"]["2025-03-29 (Q2) YTD"]["value"].get<double>(),
                   (61110.0 - 57552.0) / 57552.0);
  EXPECT_THAT(keysOf(c), ElementsAre("Revenue", "Operating Income", "Net Income", "EPS", "Operating Margin"));
  EXPECT_EQ(c["Revenue"]["values"]["2025-03-29 (Q2)"], 95359.0);
  EXPECT_EQ(c["Revenue"]["values"]["2024-03-30 (Q2)"], 90753.0);
  EXPECT_EQ(c["Operating Income"]["values"]["2025-03-29 (Q2)"], 29589.0);
  EXPECT_EQ(c["Net Income"]["values"]["2025-03-29 (Q2)"], 24780.0);
  EXPECT_EQ(c["EPS"]["values"]["2025-03-29 (Q2)"], 1.65);
  EXPECT_NEAR(c["Operating Margin"]["values"]["2025-03-29 (Q2)"].get<double>(), 29589.0 / 95359.0, 1e-12);
  EXPECT_EQ(r["segments"]["revenue"]["Products"]["values"]["2025-03-29 (Q2)"], 68714.0);
  EXPECT_EQ(r["segments"]["revenue"]["Services"]["values"]["2025-03-29 (Q2)"], 26645.0);
  EXPECT_TRUE(errors().empty());

  // Its fiscal year is 2025 (the year ends in September), whether told by the period of report
  // or by the statement; its comparative column of 2024 does not make it 2024's second quarter.
  addSecFiling(*fake, "fy24-q2", "10-Q", "2024-05-03", secXbrlTable({"2024-03-30 (Q2)"}, {consolidatedRevenue({90753e6})}));
  for (bool bySubmissions : {false, true}) {
    if (bySubmissions) {
      fake->companies["AAPL"].fiscalYearEnd = "0926";
      fake->all[0].reportDate = "2025-03-29";
      fake->all[1].reportDate = "2024-03-30";
    }
    EXPECT_EQ(run("sec AAPL 2024 q2")["periods"], strs({"2024-03-30 (Q2)"}));
    EXPECT_EQ(run("sec AAPL 2025 q2")["periods"][0], "2025-03-29 (Q2)");
  }
}

// Marvell's company facts, a real document: its third quarter of fiscal 2025 (ended 2024-11-02)
// was a loss from operations and a net loss, shown as such in the trend.
TEST_F(SecTest, MarvellsLossQuarterFromItsCompanyFacts) {
  const auto file = testsupport::referenceData("sec-edgar-api") / "companyfacts-CIK0001835632-MRVL.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << testsupport::referenceAbsent(file);
  edgar::Company marvell = acmeCompany();
  marvell.fiscalYearEnd = "0130";
  fake->companies["MRVL"] = marvell;
  fake->parsedFacts = edgar::parseCompanyFacts(testsupport::slurp(file), "0130");
  const Value r = run("sec MRVL p16");
  ASSERT_TRUE(r.contains("consolidated")) << r.dump();
  const Value& c = r["consolidated"];
  EXPECT_EQ(c["Revenue"]["values"]["Q3 2025"], 1516.1);
  EXPECT_EQ(c["Operating Income"]["values"]["Q3 2025"], -702.8);
  EXPECT_EQ(c["Net Income"]["values"]["Q3 2025"], -676.3);
  EXPECT_EQ(c["EPS"]["values"]["Q3 2025"], -0.78);
  EXPECT_NEAR(c["Operating Margin"]["values"]["Q3 2025"].get<double>(), -702.8 / 1516.1, 1e-12);
  EXPECT_THAT(warnings(), IsEmpty());
}

// ---------------------------------------------------------------- cancellation

TEST_F(SecTest, ACancellationPassesEveryGuard) {
  fake->cancelCompany = true;
  EXPECT_THROW(run("sec ACME"), boost::system::system_error);
  EXPECT_THROW(run("sec ACME p8"), boost::system::system_error);
  fake->cancelCompany = false;

  // Inside the fourth-quarter lookups, whose failures are otherwise only warnings.
  acmeYear(*fake);
  fake->cancellingXbrl.insert("q2-2024");
  EXPECT_THROW(run("sec ACME"), boost::system::system_error);
  // Inside the fiscal-year reading, whose failures are otherwise swallowed.
  fake->cancellingXbrl = {"k-2024"};
  EXPECT_THROW(run("sec ACME"), boost::system::system_error);
  // Inside the quarter search.
  fake->cancellingXbrl = {"q1-2024"};
  EXPECT_THROW(run("sec ACME 2024 q1"), boost::system::system_error);
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
