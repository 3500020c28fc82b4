// kpi-report: the period words, the keyword table and the extraction, the filing choice, the
// single- and multi-period fetches with their error entries and log lines, and the command end to
// end over a stand-in EDGAR client (and over Apple's real filing when the reference is present).
#include "quorvex/cmds/quotes/kpi_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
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
namespace kpi = quorvex::cmds::quotes::kpi_report;
using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;
using quorvex::cmds::quotes::IOpKpiReport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testsupport::kNaN;
using testsupport::kInf;

using testsupport::err;

// ---------------------------------------------------------------- statement tables

struct Row {
  // May be null, as in the extraction case where a row is found through its concept alone.
  Value label;
  // Null in the facts tables built here. A text such as "x" or an "acme:" name is no standard
  // concept, which leaves the row to be found by keywords.
  Value concept_;
  std::vector<Value> cells;  // one per period column; missing ones are null
  bool breakdown = false;    // a member's share of the line above ("dimension", "is_breakdown")
};

// The rows' labels, concepts (where the table has the column) and levels, then their cells.
template <std::size_t N>
Frame tableOf(const std::array<std::string_view, N>& meta, const char* levelColumn,
              const std::vector<std::string>& periods, const std::vector<Row>& rows) {
  // Rows are gathered here first and handed over in one go, in the order given. That order matters
  // to the extraction tests, where the upper of two matching rows wins.
  std::vector<testsupport::StatementRow> out;
  // The caller's column list decides which keys a row gets, so one builder serves both table
  // shapes. The two breakdown flags hang on the concept column as well, which assumes that a table
  // with concepts also has those flags.
  const bool hasConcept = std::find(meta.begin(), meta.end(), "concept") != meta.end();
  for (const Row& r : rows) {
    // Every row sits at level 1, so these tables are flat and no test here depends on nesting.
    Value m = Value{{"label", r.label}, {levelColumn, 1}};
    if (hasConcept) m["concept"] = r.concept_;
    // One flag fills both columns. A test therefore cannot tell which of the two the extraction
    // looks at, and a row that has just one of them set needs a builder of its own.
    if (hasConcept) m["dimension"] = m["is_breakdown"] = r.breakdown;
    out.push_back({std::move(m), r.cells});
  }
  return testsupport::statementTable(meta, periods, out);
}
// Has the shape of the statements read from a single filing, with the level under "level". The
// single-period and extraction tests use it.
Frame xbrlTable(const std::vector<std::string>& periods, const std::vector<Row>& rows) {
  return tableOf(edgar::kXbrlColumns, "level", periods, rows);
}
// Has the shape of the company facts, with the level under "depth". The multi-period tests use it.
Frame factsTable(const std::vector<std::string>& periods, const std::vector<Row>& rows) {
  return tableOf(edgar::kFactsColumns, "depth", periods, rows);
}

// Sixteen quarters, newest first: "Q4 2025 (derived)", "Q3 2025", ..., "Q1 2022".
std::vector<std::string> sixteenQuarters() {
  // Four years of four quarters give the 16 columns. Only the first name carries a suffix, so one
  // list shows both a label that is cut and labels that stay whole.
  std::vector<std::string> out;
  // Both loops count down because the reports take the first column as the latest. Counting up
  // would make "Q1 2022" the newest quarter.
  for (int y = 2025; y >= 2022; --y)
    for (int q = 4; q >= 1; --q)
      out.push_back("Q" + std::to_string(q) + " " + std::to_string(y) + (q == 4 && y == 2025 ? " (derived)" : ""));
  return out;
}

// ---------------------------------------------------------------- the stand-in client

using testsupport::StandInEdgar;
using testsupport::StandInFacts;
using testsupport::StandInXbrl;
using testsupport::keysOf;
using testsupport::throwCancelled;

using testsupport::acmeCompany;

// One statement of each kind, two periods, the latest first; `tag` marks the filing in the
// revenue so that a test sees which filing a kind was read from.
std::map<edgar::StatementKind, Frame> acmeStatements(double tag) {
  // The names carry the quarter in parentheses, so a test can tell the "period" label,
  // "2024-09-30", from the key of a value, which stays "2024-09-30 (Q3)".
  const std::vector<std::string> cols = {"2024-09-30 (Q3)", "2023-09-30 (Q3)"};
  return {
      {edgar::StatementKind::Income,
       xbrlTable(cols, {{"Total revenue", "us-gaap:Revenues", {tag * 1e6, 300e6}},
                        {"Net income", "us-gaap:NetIncomeLoss", {80e6, 60e6}},
                        {"Diluted earnings per share", "us-gaap:EarningsPerShareDiluted", {1.23, 1.1}}})},
      {edgar::StatementKind::Balance, xbrlTable(cols, {{"Total assets", "us-gaap:Assets", {5000e6, 4000e6}}})},
      {edgar::StatementKind::CashFlow,
       xbrlTable(cols, {{"Net cash provided by operating activities", "us-gaap:NetCashProvidedByOperatingActivities",
                         {150e6, 120e6}}})},
  };
}

// ---------------------------------------------------------------- fixture

class KpiTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    // The lambda holds its own copy of the pointer, taken here. A test must change the object
    // behind fake; putting a new object into fake after this point would not reach the command.
    quorvex::cmds::quotes::setEdgarFactory([this, f = fake](const quorvex::cmds::IOp&) {
      // Counted through this, so the factory must not outlive the fixture; TearDown replaces it
      // for that reason.
      ++clientsMade;
      return f;
    });
  }
  // Drops the lambda that points at this fixture. Left in place, it would write to a destroyed
  // clientsMade when a later test makes a client.
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  // For awaitables of other result types. A coroutine that yields a Value picks the plain overload
  // below, because a non-template function wins over an equally good template.
  template <typename T>
  T wait(boost::asio::awaitable<T> work) {
    return th->wait(std::move(work));
  }
  // A run() awaited straight: its answer, also when it fails.
  hobkit::Value wait(boost::asio::awaitable<hobkit::Value> work) {
    // Turns a failed run into its answer, so tests can compare error entries as values. A
    // cancellation still comes out as an exception, which the last test of the file relies on.
    return testsupport::answerOf([&] { return th->wait(std::move(work)); });
  }
  // Leaves out the other levels, so an empty list says that nothing was logged as an error, not
  // that nothing was logged.
  std::vector<std::string> errors() const { return log.messages(Level::error); }

  // ACME with a 10-Q (revenue 400) filed after a 10-K (revenue 1600).
  void acmeFilings() {
    // Only the revenue differs between the two filings. The balance sheet and the cash flow hold
    // equal numbers in both, so a test that must know their source has to look at xbrlRead or the
    // queries.
    fake->companies["ACME"] = acmeCompany();
    fake->add("q3", "10-Q", acmeStatements(400));
    fake->add("k", "10-K", acmeStatements(1600));
  }
  // ACME's company facts: an income statement and a balance sheet of 16 quarters.
  void acmeFacts() {
    fake->companies["ACME"] = acmeCompany();
    // Without this the client has no facts at all and a multi-period fetch answers "No facts for
    // IS". An object without tables gives "IS not available" instead.
    fake->factsData = std::make_shared<StandInFacts>();
    std::vector<Value> revenue, assets;
    // Revenue grows by a million per column going back in time: the newest quarter has 100 million
    // and the oldest, at i = 15, has 115 million. A value read from the wrong column shows at
    // once.
    for (int i = 0; i < 16; ++i) {
      revenue.push_back(Value(100e6 + i * 1e6));
      assets.push_back(Value(5000e6));
    }
    // There is no cash-flow table on purpose: the multi-period cash flow is answered from the
    // filings, and a test checks that the facts are not asked for one.
    fake->factsData->tables[edgar::StatementKind::Income] = factsTable(sixteenQuarters(), {{"Revenue", nullptr, revenue}});
    fake->factsData->tables[edgar::StatementKind::Balance] =
        factsTable(sixteenQuarters(), {{"Total Assets", nullptr, assets}});
  }

  // Counts the factory's calls, not the requests made by a client.
  int clientsMade = 0;
  std::shared_ptr<StandInEdgar> fake = std::make_shared<StandInEdgar>();
  // Lets a test call one fetch directly, past the word checks, the company lookup and the guard
  // around each kind.
  IOpKpiReport op;
};

// ---------------------------------------------------------------- words

TEST(KpiWords, PeriodWords) {
  // Blanks around the word and after the "p" are ignored and one sign is allowed. "p0" means no
  // period count, just as "all" does, yet "p00" is the number 0; the two lead to different
  // fetches. Any leftover text, as in "p4x" or "p1.5", also gives no count instead of an error.
  const std::vector<std::pair<const char*, std::optional<long long>>> cases = {
      {"", std::nullopt},     {"p1", 1},           {"P4", 4},
      {"p8", 8},              {"p12", 12},         {" p4 ", 4},
      {"p-2", -2},            {"p-3", -3},         {"p+3", 3},
      {"p00", 0},             {"p 5", 5},          {"all", std::nullopt},
      {"ALL", std::nullopt},  {"p0", std::nullopt}, {"4", std::nullopt},
      {"q4", std::nullopt},   {"p", std::nullopt},  {"px", std::nullopt},
      {"p4x", std::nullopt},  {"p1.5", std::nullopt}, {"p--2", std::nullopt},
      {"p99999999999999999999", std::nullopt},  // past 64 bits: not an integer
      {"p9223372036854775807", LLONG_MAX},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(IOpKpiReport::_parse_periods(raw), want) << "'" << raw << "'";

  // Any number at all selects the multi-period fetch, zero and negative ones included. Only the
  // absence of a number selects the single-period one.
  EXPECT_FALSE(IOpKpiReport::_is_multi_period(std::nullopt));
  for (long long n : {1LL, 0LL, -2LL, LLONG_MIN}) EXPECT_TRUE(IOpKpiReport::_is_multi_period(n)) << n;
}

TEST(KpiWords, PeriodLabelsCutBeforeTheFirstParenthesis) {
  // The cut is made at a blank followed by a parenthesis, so "2025-03-29(Q2)" stays whole.
  // Everything behind the cut goes too: the quarter and the year-to-date column share the label
  // "2025-03-29", which is why labels cannot serve as keys for the values.
  EXPECT_EQ(IOpKpiReport::periodLabel("2025-03-29 (Q2)"), "2025-03-29");
  EXPECT_EQ(IOpKpiReport::periodLabel("2025-03-29 (Q2) YTD"), "2025-03-29");
  EXPECT_EQ(IOpKpiReport::periodLabel("Q4 2025 (derived)"), "Q4 2025");
  EXPECT_EQ(IOpKpiReport::periodLabel("Q2 2025"), "Q2 2025");
  EXPECT_EQ(IOpKpiReport::periodLabel("2025-03-29(Q2)"), "2025-03-29(Q2)");
  EXPECT_EQ(IOpKpiReport::periodLabel(""), "");
}

TEST_F(KpiTest, RegisteredWordsHelpAndArguments) {
  auto table = quorvex::cmds::CMD_TABLE();
  for (const char* word : {"kpi-report", "kpireport", "krep"}) {
    // Stops the test at a missing word, because the at() below would throw and hide which word it
    // was.
    ASSERT_TRUE(table.at("quotes").contains(word)) << word;
    EXPECT_EQ(table.at("quotes").at(word)->name, "IOpKpiReport");
  }
  EXPECT_EQ(quorvex::cmds::firstHelpLine(table.at("quotes").at("krep")->help),
            "Financial KPI summary from SEC XBRL filings.");
  std::vector<std::string> names, descs;
  for (const auto& a : op.argmap()) {
    names.push_back(a.name());
    descs.push_back(a.description());
  }
  // The order is part of the command's interface, since typed words are matched by position. This
  // is why "kpi-report ACME p4" reads "P4" as a kind and is refused.
  EXPECT_THAT(names, ElementsAre("symbol", "kind", "periods_str"));
  EXPECT_THAT(descs, ElementsAre("Stock symbol", "Statement kind: IS/BS/CF (default: all)", "Periods: p1/p4/p8/all"));
}

TEST_F(KpiTest, WordChecksComeBeforeTheLookupAndTheClientComesFirst) {
  struct Case {
    const char* line;
    Value result;
  };
  // A missing symbol and one made of blanks give this same text.
  const std::string usage = "Symbol is required. Usage: kpi-report <symbol> [kind]";
  // The kind is trimmed and put in capitals before it is checked, so the message quotes 'X' for "
  // x ". "all" is a period word and no kind; all kinds are asked for by leaving the kind out.
  const std::vector<Case> cases = {
      {"kpi-report", err(usage)},
      {"kpireport \"  \"", err(usage)},
      {"krep \"\" xx", err(usage)},  // a missing symbol before an invalid kind
      {"kpi-report ACME all", err("Invalid kind 'ALL'. Use IS, BS, CF, or omit for all.")},
      {"kpi-report ACME p4", err("Invalid kind 'P4'. Use IS, BS, CF, or omit for all.")},
      {"kpi-report ACME \" x \"", err("Invalid kind 'X'. Use IS, BS, CF, or omit for all.")},
      {"kpi-report ACME ISX p4", err("Invalid kind 'ISX'. Use IS, BS, CF, or omit for all.")},
  };
  for (const Case& c : cases) {
    // Compared as a difference, because the count runs on over all the cases of this one test.
    const int before = clientsMade;
    log.clear();
    EXPECT_EQ(run(c.line), c.result) << c.line;
    // Log lines start with the word as typed, so an alias such as "krep" appears under its own
    // name and not under the main one.
    const std::string word = std::string(c.line).substr(0, std::string(c.line).find(' '));
    // Comparing the messages of every level shows that a refused line logs exactly one message,
    // with the same text as the result.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[" + word + "] " + c.result["error"].get<std::string>()})
        << c.line;
    // Leaves an empty log behind the last case, so that the check after the loop starts from
    // nothing.
    log.clear();
    EXPECT_EQ(clientsMade, before + 1) << c.line;  // the client (and its identity) on every run
  }
  // Not one of the refused lines got as far as looking up a company, although each had a client
  // made for it.
  EXPECT_THAT(fake->looked, IsEmpty());
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(KpiTest, FailedLookupIsTheWholeResultAndItsOneLogLine) {
  // The symbol is put in capitals before the lookup. The result is the bare error, without a
  // "symbol" key, unlike a run in which the kinds fail after the company was found.
  EXPECT_EQ(run("kpi-report zzz"), err("Failed to get company ZZZ: No company found for ticker 'ZZZ'"));
  EXPECT_THAT(fake->looked, ElementsAre("ZZZ"));
  // Without a company no filings are listed, so the run ends before the first kind.
  EXPECT_THAT(fake->queries, IsEmpty());
  EXPECT_THAT(log.messages(), ElementsAre("[kpi-report] Failed to get company ZZZ: No company found for ticker 'ZZZ'"));
}

// ---------------------------------------------------------------- the run

TEST_F(KpiTest, AllKindsFromTheLatestTenQ) {
  acmeFilings();
  Value r = run("kpi-report acme");
  // The keys are compared in order: the symbol first, then the kinds in the fixed order in which
  // they are fetched.
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  EXPECT_EQ(r["symbol"], "ACME");
  EXPECT_THAT(fake->looked, ElementsAre("ACME"));  // once for every kind
  // Money is shown in millions, so 400e6 becomes 400.0, while the per-share figure stays 1.23. The
  // 2023 column of the table does not appear, since a single-period report covers the latest
  // column alone.
  EXPECT_EQ(r["IS"], Value::parse(R"j({"period": "2024-09-30", "metrics": {
      "Revenue": {"values": {"2024-09-30 (Q3)": 400.0}, "unit": "USD million"},
      "Net Income": {"values": {"2024-09-30 (Q3)": 80.0}, "unit": "USD million"},
      "EPS (Diluted)": {"values": {"2024-09-30 (Q3)": 1.23}, "unit": "USD/share"}}})j"));
  EXPECT_EQ(r["BS"]["metrics"]["Total Assets"]["values"]["2024-09-30 (Q3)"], 5000.0);
  EXPECT_EQ(r["CF"]["metrics"]["Operating Cash Flow"]["values"]["2024-09-30 (Q3)"], 150.0);
  // The filings listed afresh for each kind: 10-Q only, recent history; the original reports, then
  // the latest one's period with the client's amendments default.
  ASSERT_EQ(fake->queries.size(), 6u);
  // Six queries are two for each of three kinds. The even ones leave amendments out to find the
  // latest original report; the odd ones take the default, so that an amended version of that
  // period can be found.
  for (std::size_t i = 0; i < fake->queries.size(); ++i) {
    const auto& q = fake->queries[i];
    EXPECT_EQ(q.form, "10-Q");
    EXPECT_FALSE(q.fullHistory);
    EXPECT_EQ(q.amendments, i % 2 == 0 ? false : edgar::FilingQuery{}.amendments);
  }
  // The filing is read once per kind, and the 10-K not at all while a 10-Q exists.
  EXPECT_THAT(fake->xbrlRead, ElementsAre("q3", "q3", "q3"));
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(KpiTest, OneKindTypedAnyCase) {
  acmeFilings();
  // The quotes keep the blanks inside the argument, so this covers both the trimming and the
  // capitals.
  Value r = run("krep ACME \" cf \"");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "CF"));
  EXPECT_TRUE(r["CF"].contains("period"));
}

// The period word chooses the fetch for every kind alike.
TEST_F(KpiTest, PeriodWordChoosesTheFetch) {
  // Filings and facts are both present, so the period word alone decides which of them is read.
  // With one missing, an error entry could hide a wrong choice.
  acmeFilings();
  acmeFacts();
  struct Case {
    const char* word;
    // Counts the labels under "periods". An empty optional means that the report must have the
    // single-period shape.
    std::optional<std::size_t> labels;  // shown periods of the multi-period report; none: single period
  };
  // "p20" asks for more than the 16 columns there are and gets 16. "p00" parses to 0, which shows
  // all 16, while "p0" parses to no number and gives the single-period report.
  const std::vector<Case> cases = {
      {"p1", 1u}, {"P8", 8u}, {"p00", 16u}, {"p14", 14u}, {"p20", 16u},
      {"all", std::nullopt}, {"p0", std::nullopt},
  };
  for (const Case& c : cases) {
    Value r = run(std::string("kpi-report ACME IS ") + c.word);
    // Must hold before the lines below index into "IS"; hence an assertion that ends the test.
    ASSERT_THAT(keysOf(r), ElementsAre("symbol", "IS")) << c.word;
    if (c.labels) {
      EXPECT_THAT(keysOf(r["IS"]), ElementsAre("periods", "metrics")) << c.word;
      EXPECT_EQ(r["IS"]["periods"].size(), *c.labels) << c.word;
      // Values over every column, shown or not.
      EXPECT_EQ(r["IS"]["metrics"]["Revenue"]["values"].size(), 16u) << c.word;
    } else {
      // The key "period", not "periods", marks the single-period shape. The date comes from the
      // filing, whereas the facts have names such as "Q3 2025".
      EXPECT_THAT(keysOf(r["IS"]), ElementsAre("period", "metrics")) << c.word;
      EXPECT_EQ(r["IS"]["period"], "2024-09-30") << c.word;
    }
  }
  EXPECT_THAT(errors(), IsEmpty());
}

// A stand-in for the per-kind fetch: what each kind returns or raises.
class ScriptedKpi : public IOpKpiReport {
 public:
  // The key "cancel" is a switch and no kind: its presence makes the cash-flow fetch end in a
  // cancellation, whatever its value.
  std::map<std::string, Value> answers;  // absent: raises
  // Each call with the kind and period count it received, in order of arrival, failed ones
  // included.
  std::vector<std::pair<std::string, std::optional<long long>>> calls;
  boost::asio::awaitable<Value> _fetch_kpis(const edgar::Company&, std::string kind,
                                            std::optional<long long> periods) override {
    // Recorded before anything can throw, so the count also covers the kinds that fail.
    calls.emplace_back(kind, periods);
    // Only the last kind is cancelled, which lets the two before it succeed first.
    if (kind == "CF" && answers.contains("cancel")) throwCancelled();
    auto it = answers.find(kind);
    // The co_return below makes this function a coroutine, so the exception surfaces where the
    // caller awaits the fetch and not where it calls it. The guard around each kind must therefore
    // enclose the await.
    if (it == answers.end()) throw std::runtime_error("statement reader failed");
    co_return it->second;
  }
};

TEST_F(KpiTest, EntriesOfEmptyAndFailedKinds) {
  fake->companies["ACME"] = acmeCompany();
  // Any mapping with content will do as a report here; the run stores it unchanged.
  const Value report = Value{{"period", "x"}, {"metrics", Value::object()}};
  {
    ScriptedKpi s;
    s.symbol = "ACME";
    // Set directly on the object, past the command line, and still parsed by run(): the calls
    // below receive the number 3.
    s.periods_str = "p3";
    s.answers = {{"IS", report}, {"CF", report}};  // BS raises
    Value r = wait(s.run());
    EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
    // The exception's text becomes the entry, and the cash flow after it is still fetched: one
    // failing kind does not end the run.
    EXPECT_EQ(r["BS"], err("statement reader failed"));
    EXPECT_EQ(r["CF"], report);
    EXPECT_EQ(s.calls.size(), 3u);
    EXPECT_EQ(s.calls[1], (std::pair<std::string, std::optional<long long>>{"BS", 3}));
    EXPECT_THAT(errors(), ElementsAre("[kpi-report] Error fetching BS: statement reader failed"));
  }
  {
    ScriptedKpi s;  // empty mappings and nothing store no entry
    s.symbol = "ACME";
    s.answers = {{"IS", Value::object()}, {"BS", Value(nullptr)}, {"CF", Value::object()}};
    Value r = wait(s.run());
    // With nothing stored for the three kinds the result is the symbol alone, without null or
    // empty entries that a reader would have to skip.
    EXPECT_EQ(r, Value({{"symbol", "ACME"}}));
    // An unset period word reaches the fetch as no number, which stands for the single-period
    // report.
    EXPECT_EQ(s.calls[0].second, std::nullopt);
  }
  {
    ScriptedKpi s;  // every kind failing still gives the symbol and one entry per kind
    s.symbol = "ACME";
    Value r = wait(s.run());
    // Even when everything fails the result keeps its full shape, unlike a failed company lookup,
    // where the error is the whole result.
    EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
    EXPECT_EQ(r["CF"], err("statement reader failed"));
  }
}

// ---------------------------------------------------------------- filing choice and single period

TEST_F(KpiTest, TenKOnlyWhenThereIsNoTenQForEveryKind) {
  fake->companies["ACME"] = acmeCompany();
  // With no 10-Q at all, the revenue of 1600 shows that the annual report was read.
  fake->add("k", "10-K", acmeStatements(1600));
  Value r = run("kpi-report ACME");
  EXPECT_EQ(r["IS"]["metrics"]["Revenue"]["values"]["2024-09-30 (Q3)"], 1600.0);
  EXPECT_EQ(r["BS"]["period"], "2024-09-30");
  EXPECT_EQ(r["CF"]["period"], "2024-09-30");
  EXPECT_EQ(r["CF"]["metrics"]["Operating Cash Flow"]["values"]["2024-09-30 (Q3)"], 150.0) << r.dump();
  std::vector<std::string> forms;
  for (const auto& q : fake->queries) forms.push_back(q.form);
  // Each kind makes three queries: the 10-Q list comes back empty, the 10-K list finds a report,
  // and the second 10-K query covers that report's period. An empty first list thus costs one
  // query, not two, and the search is repeated for all three kinds.
  EXPECT_THAT(forms, ElementsAre("10-Q", "10-K", "10-K", "10-Q", "10-K", "10-K", "10-Q", "10-K", "10-K"));

  // Removes the 10-K too, so neither form is found. That is an ordinary answer and no exception,
  // which is why no "Error in single period" lines appear below.
  fake->all.clear();
  EXPECT_EQ(run("kpi-report ACME"), Value::parse(R"j({"symbol": "ACME", "IS": {"error": "No filing found for IS"},
      "BS": {"error": "No filing found for BS"}, "CF": {"error": "No filing found for CF"}})j"));
  // The failed line says its kinds' errors in one line.
  EXPECT_THAT(errors(), ElementsAre("[kpi-report] IS: No filing found for IS; BS: No filing found for BS; CF: No "
                                    "filing found for CF"));
}

TEST_F(KpiTest, SinglePeriodErrorEntries) {
  fake->companies["ACME"] = acmeCompany();
  // Sets the client up afresh with one 10-Q whose XBRL is x, then runs the fetch directly. A null
  // x stands for a filing without XBRL data.
  const auto run1 = [&](std::shared_ptr<StandInXbrl> x) {
    // Filings from an earlier call would otherwise stay listed, and the fetch could pick one of
    // those.
    fake->all.clear();
    fake->xbrls.clear();
    fake->add("q", "10-Q", {});
    // Replaces whatever add() stored for "q". For a null x the entry is erased, so that the filing
    // is listed but has no XBRL behind it.
    if (x) fake->xbrls["q"] = x;
    else fake->xbrls.erase("q");
    return wait(op._fetch_single_period(acmeCompany(), "BS", edgar::StatementKind::Balance, kpi::KPI_KEYWORDS.at("BS")));
  };
  // Without a table the XBRL exists but lacks the balance sheet, which must give a different error
  // from having no XBRL at all.
  auto with = [](std::optional<Frame> t) {
    auto x = std::make_shared<StandInXbrl>();
    if (t) x->tables[edgar::StatementKind::Balance] = *t;
    return x;
  };
  // The four errors follow the path of the fetch: the XBRL, the statement in it, the rows of that
  // statement, then its period columns. Each input passes the checks before its own and fails at
  // that one.
  EXPECT_EQ(run1(nullptr), err("No XBRL data for BS"));
  EXPECT_EQ(run1(with(std::nullopt)), err("BS not available in latest filing"));
  EXPECT_EQ(run1(with(xbrlTable({"2024-09-30"}, {}))), err("BS data empty"));
  EXPECT_EQ(run1(with(xbrlTable({}, {{"Total assets", "us-gaap:Assets", {}}}))), err("No period columns found"));
  // Rows that match nothing: no failure, an empty "metrics".
  EXPECT_EQ(run1(with(xbrlTable({"2024-09-30"}, {{"Inventories", "us-gaap:Inventory", {1e6}}}))),
            Value({{"period", "2024-09-30"}, {"metrics", Value::object()}}));
  // None of the entries so far came from an exception, so none was logged by the fetch itself.
  EXPECT_THAT(errors(), IsEmpty());

  // Failures inside the fetch are logged and become the entry.
  auto broken = with(xbrlTable({"2024-09-30"}, {}));
  // The same empty table would give "BS data empty" if it could be read. Here the read itself
  // throws, so the exception's text must win.
  broken->failing.insert(edgar::StatementKind::Balance);
  EXPECT_EQ(run1(broken), err("statement tree broken"));
  EXPECT_THAT(errors(), ElementsAre("[kpi-report] Error in single period BS: statement tree broken"));
}

TEST_F(KpiTest, ListFailureIsThatKindsEntryAndTheRunGoesOn) {
  acmeFilings();
  // Makes listing the 10-Qs throw. ACME has a 10-K as well, yet the fetch does not turn to it: a
  // failed listing is an error, while an empty one leads on to the other form.
  fake->failingLists.insert("10-Q");
  Value r = run("kpi-report ACME");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  for (const char* k : {"IS", "BS", "CF"}) EXPECT_EQ(r[k], err("submissions unreachable")) << k;
  // Each kind's own guard logs one line, and a final line joins the three errors because the whole
  // run came to nothing.
  EXPECT_THAT(errors(), ElementsAre("[kpi-report] Error in single period IS: submissions unreachable",
                                    "[kpi-report] Error in single period BS: submissions unreachable",
                                    "[kpi-report] Error in single period CF: submissions unreachable",
                                    "[kpi-report] IS: submissions unreachable; BS: submissions unreachable; CF: "
                                    "submissions unreachable"));
}

TEST_F(KpiTest, SinglePeriodReadsTheFirstColumnOnly) {
  fake->companies["ACME"] = acmeCompany();
  // The third column holds the year to date, 190 million, and must not be taken for the quarter.
  // The upper row has figures for the other columns but none for the first.
  fake->add("q", "10-Q",
            {{edgar::StatementKind::Income,
              xbrlTable({"2025-03-29 (Q2)", "2024-03-30 (Q2)", "2025-03-29 (Q2) YTD"},
                        {{"Net sales", "us-gaap:Revenues", {nullptr, 90e6, 190e6}},  // no value in the latest
                         {"Total net sales", "us-gaap:Revenues", {95e6, 90e6, 190e6}}})}});
  Value r = run("kpi-report ACME IS");
  // "Net sales" has no value in the column being read, so the row below supplies 95.0. The older
  // column's 90 is not used to fill the gap.
  EXPECT_EQ(r["IS"], Value::parse(R"j({"period": "2025-03-29", "metrics": {
      "Revenue": {"values": {"2025-03-29 (Q2)": 95.0}, "unit": "USD million"}}})j"));
}

// ---------------------------------------------------------------- multi period

TEST_F(KpiTest, MultiPeriodShownColumns) {
  acmeFacts();
  const std::vector<std::string> all = sixteenQuarters();
  // Counts work like a slice from the front: a negative number drops columns from the end, so -2
  // shows 16 - 2 = 14, and -16 or less shows none. Zero shows all of them, not none. The two
  // extreme values check that the arithmetic does not overflow.
  const std::vector<std::pair<std::optional<long long>, std::size_t>> cases = {
      {4, 4}, {1, 1}, {16, 16}, {20, 16}, {0, 16}, {std::nullopt, 16}, {-2, 14},
      {-15, 1}, {-16, 0}, {-20, 0}, {LLONG_MIN, 0}, {LLONG_MAX, 16},
  };
  for (const auto& [periods, shown] : cases) {
    Value r = wait(op._fetch_multi_period(acmeCompany(), "IS", edgar::StatementKind::Income,
                                          kpi::KPI_KEYWORDS.at("IS"), periods));
    ASSERT_THAT(keysOf(r), ElementsAre("periods", "metrics"));
    // A missing period count prints as -999 in the failure message; that number is not among the
    // cases.
    ASSERT_EQ(r["periods"].size(), shown) << (periods ? *periods : -999);
    // The labels, the first cut before " (".
    for (std::size_t i = 0; i < shown; ++i) EXPECT_EQ(r["periods"][i], i == 0 ? "Q4 2025" : all[i]);
    // Cutting the labels leaves the values alone: all 16 are there even for -16, where "periods"
    // is empty.
    const Value& values = r["metrics"]["Revenue"]["values"];
    EXPECT_EQ(values.size(), 16u);
    // The key is the whole column name with its suffix, while the label in "periods" is "Q4 2025".
    // Whoever joins the two has to allow for that in the first column.
    EXPECT_EQ(values["Q4 2025 (derived)"], 100.0);  // keyed by the whole name
    // The oldest column has i = 15, so 100 + 15 gives 115 million.
    EXPECT_EQ(values["Q1 2022"], 115.0);
  }
  // Guards the front() below, which must not be called on an empty list.
  ASSERT_FALSE(fake->factsData->asked.empty());
  // The first case wanted 4 periods, yet 16 were asked for: the fetch reads the full span and cuts
  // the labels afterwards.
  EXPECT_EQ(fake->factsData->asked.front(), std::make_tuple(edgar::StatementKind::Income, 16, false));

  // The same path for the other statement that the facts supply, with a count of 2.
  Value bs = wait(op._fetch_multi_period(acmeCompany(), "BS", edgar::StatementKind::Balance,
                                         kpi::KPI_KEYWORDS.at("BS"), 2));
  EXPECT_EQ(bs["periods"], Value::array({"Q4 2025", "Q3 2025"}));
  EXPECT_EQ(bs["metrics"]["Total Assets"]["unit"], "USD million");
  EXPECT_EQ(std::get<0>(fake->factsData->asked.back()), edgar::StatementKind::Balance);
  EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(KpiTest, MultiPeriodCashFlowIsTheSinglePeriodReportAfterReadingTheFacts) {
  acmeFilings();
  acmeFacts();
  Value r = run("kpi-report ACME CF p4");
  // The report has the single-period shape although "p4" was typed, so a reader of the result must
  // accept either shape for the cash flow.
  EXPECT_THAT(keysOf(r["CF"]), ElementsAre("period", "metrics"));
  EXPECT_EQ(r["CF"]["period"], "2024-09-30");
  // The facts are still fetched once before the fetch falls back to the filing, though no
  // statement is taken from them. Missing or failing facts can thus affect the cash flow too.
  EXPECT_EQ(fake->factsReads, 1);
  EXPECT_THAT(fake->factsData->asked, IsEmpty());

  fake->all.clear();  // the single-period error, with its code
  // The facts are still there, so this error can only come from the filings.
  EXPECT_EQ(run("kpi-report ACME CF p4")["CF"], err("No filing found for CF"));
}

TEST_F(KpiTest, MultiPeriodErrorEntries) {
  fake->companies["ACME"] = acmeCompany();
  // Takes the statement and the rules for a kind from the same tables that the command uses, with
  // a fixed count of 4.
  auto multi = [&](std::string kind) {
    return wait(op._fetch_multi_period(acmeCompany(), kind, kpi::STATEMENT_METHODS.at(kind),
                                       kpi::KPI_KEYWORDS.at(kind), 4));
  };
  // The client has no facts object yet, which is the first thing the fetch checks.
  EXPECT_EQ(multi("IS"), err("No facts for IS"));
  // Facts without a single table: the fetch gets past the first check and stops at the missing
  // statement.
  fake->factsData = std::make_shared<StandInFacts>();
  EXPECT_EQ(multi("IS"), err("IS not available"));
  EXPECT_EQ(multi("BS"), err("BS not available"));
  // A kind word that is in none of the tables is answered by an entry with its own text, not by an
  // exception.
  EXPECT_EQ(wait(op._fetch_multi_period(acmeCompany(), "XX", edgar::StatementKind::Income,
                                        kpi::KPI_KEYWORDS.at("IS"), 4)),
            err("XX not available"));
  // A column but no rows, then a row but no columns, give the last two errors. The rows are
  // checked before the columns, as in the single-period fetch.
  fake->factsData->tables[edgar::StatementKind::Income] = factsTable({"Q2 2025"}, {});
  EXPECT_EQ(multi("IS"), err("IS data empty"));
  fake->factsData->tables[edgar::StatementKind::Income] = factsTable({}, {{"Revenue", nullptr, {}}});
  EXPECT_EQ(multi("IS"), err("No period columns found"));
  EXPECT_THAT(errors(), IsEmpty());

  // The client throws from here on. Only this error goes through the guard and is logged; the
  // entries above were plain answers.
  fake->failFacts = true;
  EXPECT_EQ(multi("BS"), err("companyfacts: status 500"));
  EXPECT_THAT(errors(), ElementsAre("[kpi-report] Error in multi period BS: companyfacts: status 500"));
}

// ---------------------------------------------------------------- extraction

struct ExtractCase {
  // Names the rule under test and is printed when the case fails.
  const char* what;
  // The key of the keyword list to apply. The same rows can give other KPIs under another kind.
  const char* kind;
  std::vector<Row> rows;
  // Compared as a whole, so a KPI that should be left out is tested simply by not being listed.
  const char* want;  // the KPI mapping over the one column "P"
};

TEST(KpiExtraction, MatchingRowsAndTheirValues) {
  // Rows stand in table order, top first. A concept of "x" leaves the label to decide, and 2.5e6
  // reads as 2.5 million. Per-share values are neither scaled nor rounded: 6.13456 stays as it is.
  // For Net Income the null and "n/a" rows are skipped, then 5.0 from the third row wins over the
  // 6.0 below it.
  const std::vector<ExtractCase> cases = {
      {"revenue keywords by label; a concept naming revenues does not count",
       "IS",
       {{"Sales of goods", "acme:GoodsRevenues", {7e6}}, {"Total revenue", "acme:TotalRevenues", {2.5e6}}},
       R"j({"Revenue": {"values": {"P": 2.5}, "unit": "USD million"}})j"},
      {"liabilities with equity or shareholders in label or concept are excluded",
       "BS",
       {{"Total liabilities and shareholders' equity", "us-gaap:LiabilitiesAndStockholdersEquity", {9e6}},
        {"Total liabilities", "us-gaap:StockholdersEquityAndLiabilities", {8e6}},
        {"Total liabilities", "us-gaap:Liabilities", {6e6}}},
       R"j({"Total Liabilities": {"values": {"P": 6.0}, "unit": "USD million"}})j"},
      {"the apostrophe stays, and the equity keywords are written with it",
       "BS",
       {{"Total stockholders' equity", "x", {3e6}}, {"Total stockholders equity", "x", {4e6}}},
       R"j({"Total Equity": {"values": {"P": 3.0}, "unit": "USD million"}})j"},
      {"a line feed becomes a blank, commas drop",
       "IS",
       {{"Net\nincome", "x", {1e6}}, {"Earnings per share, basic", "x", {1.5}}},
       R"j({"Net Income": {"values": {"P": 1.0}, "unit": "USD million"},
           "EPS (Basic)": {"values": {"P": 1.5}, "unit": "USD/share"}})j"},
      {"goodwill through the concept",
       "BS",
       {{"Acquired intangibles", "us-gaap:Goodwill", {4e6}}},
       R"j({"Goodwill": {"values": {"P": 4.0}, "unit": "USD million"}})j"},
      {"the upper of two matches wins, a row without a number is passed over",
       "IS",
       {{"Net income", "x", {nullptr}}, {"Net income", "x", {"n/a"}}, {"Net income", "x", {5e6}},
        {"Net income", "x", {6e6}}},
       R"j({"Net Income": {"values": {"P": 5.0}, "unit": "USD million"}})j"},
      {"a per-share row keeps its unit and its unrounded value, and gives no money KPI",
       "IS",
       {{"Net income per share", "x", {6.13456}}, {"Diluted earnings per share", "x", {6.13456}}},
       R"j({"EPS (Diluted)": {"values": {"P": 6.13456}, "unit": "USD/share"}})j"},
      {"one row, several KPIs",
       "IS",
       {{"Gross profit and operating income", "x", {1e6}}},
       R"j({"Gross Profit": {"values": {"P": 1.0}, "unit": "USD million"},
           "Operating Income": {"values": {"P": 1.0}, "unit": "USD million"}})j"},
      {"KPIs in the table's order whatever the row order",
       "CF",
       {{"Repurchase of common stock", "x", {-2e6}}, {"Net cash used in investing activities", "x", {-3e6}}},
       R"j({"Investing Cash Flow": {"values": {"P": -3.0}, "unit": "USD million"},
           "Share Buybacks": {"values": {"P": -2.0}, "unit": "USD million"}})j"},
      {"per-share lines named by their concepts under an earnings-per-share heading; share counts are no EPS",
       "IS",
       {{"Earnings per share:", "us-gaap:EarningsPerShareAbstract", {nullptr}},
        {"Basic (in dollars per share)", "us-gaap:EarningsPerShareBasic", {1.65}},
        {"Diluted (in shares)", "us-gaap:WeightedAverageNumberOfDilutedSharesOutstanding", {15056133000.0}},
        {"Diluted (in dollars per share)", "us-gaap:EarningsPerShareDiluted", {1.64}}},
       R"j({"EPS (Diluted)": {"values": {"P": 1.64}, "unit": "USD/share"},
           "EPS (Basic)": {"values": {"P": 1.65}, "unit": "USD/share"}})j"},
      {"one figure for basic and diluted fills both",
       "IS",
       {{"Basic and diluted", "us-gaap:EarningsPerShareBasicAndDiluted", {-0.12}}},
       R"j({"EPS (Diluted)": {"values": {"P": -0.12}, "unit": "USD/share"},
           "EPS (Basic)": {"values": {"P": -0.12}, "unit": "USD/share"}})j"},
      {"a concept with no label column value",
       "IS",
       {{nullptr, "us-gaap:EarningsPerShareDiluted eps diluted", {2.0}}},
       R"j({"EPS (Diluted)": {"values": {"P": 2.0}, "unit": "USD/share"}})j"},
  };
  for (const ExtractCase& c : cases) {
    // One column "P" keeps each case to the choice of the row.
    const Frame t = xbrlTable({"P"}, c.rows);
    EXPECT_EQ(IOpKpiReport::_extract_kpis(t, kpi::KPI_KEYWORDS.at(c.kind), {"P"}), Value::parse(c.want)) << c.what;
  }
}

// Each KPI looked up by its standard concepts first, then by keywords that keep look-alike lines
// out; typographic quotes read as plain ones.
TEST(KpiExtraction, StandardConceptsThenKeywordsWithTheirExclusions) {
  // Names under "us-gaap:" test the concept lookup, and "acme:" names leave the work to the
  // keywords. A standard concept beats position: the 73 million row stands above, yet 72 wins for
  // Total Equity. If the concept's row has no number, the keywords take over, as for goodwill with
  // 5.0. A member's share, flagged true, is passed over even under a standard concept, so revenue
  // is 25500 and not 19878.
  const std::vector<ExtractCase> cases = {
      {"goodwill, not the intangibles excluding goodwill above it",
       "BS",
       {{"Intangible assets, net", "us-gaap:IntangibleAssetsNetExcludingGoodwill", {164e6}},
        {"Goodwill", "us-gaap:Goodwill", {249e6}}},
       R"j({"Goodwill": {"values": {"P": 249.0}, "unit": "USD million"}})j"},
      {"goodwill by keyword keeps 'excluding goodwill' out",
       "BS",
       {{"Intangible assets excluding goodwill", "acme:Intangibles", {164e6}},
        {"Intangibles", "acme:IntangibleAssetsExcludingGoodwill", {165e6}},
        {"Goodwill, net", "acme:GoodwillNet", {249e6}}},
       R"j({"Goodwill": {"values": {"P": 249.0}, "unit": "USD million"}})j"},
      {"long-term debt is the noncurrent part, not the current portion above it",
       "BS",
       {{"Current portion of long-term debt", "us-gaap:LongTermDebtCurrent", {2499e6}},
        {"Long-term debt", "us-gaap:LongTermDebtNoncurrent", {27808e6}}},
       R"j({"Long-term Debt": {"values": {"P": 27808.0}, "unit": "USD million"}})j"},
      {"long-term debt by keyword keeps the current parts out, not 'net of current portion'",
       "BS",
       {{"Current portion of long-term debt", "acme:DebtDue", {2499e6}},
        {"Long-term debt, current maturities", "acme:DebtDue2", {1e6}},
        {"Long-term debt due within one year", "acme:DebtDue3", {2e6}},
        {"Long-term debt", "acme:LongTermDebtCurrent", {3e6}},
        {"Long-term debt, net of current portion", "acme:DebtLater", {27808e6}}},
       R"j({"Long-term Debt": {"values": {"P": 27808.0}, "unit": "USD million"}})j"},
      {"a typographic apostrophe reads as a plain one",
       "BS",
       {{"Total liabilities and shareholders\u2019 equity", "acme:Both", {331233e6}},
        {"Total shareholders\u2019 equity", "acme:Equity", {66796e6}}},
       R"j({"Total Equity": {"values": {"P": 66796.0}, "unit": "USD million"}})j"},
      {"equity by its concept; the parent's equity before the total with minority interests",
       "BS",
       {{"Total equity", "us-gaap:StockholdersEquityIncludingPortionAttributableToNoncontrollingInterest", {73e6}},
        {"Total Acme stockholders\u2019 equity", "us-gaap:StockholdersEquity", {72e6}}},
       R"j({"Total Equity": {"values": {"P": 72.0}, "unit": "USD million"}})j"},
      {"gross margin through its concept",
       "IS",
       {{"Total gross margin", "us-gaap:GrossProfit", {44867e6}}},
       R"j({"Gross Profit": {"values": {"P": 44867.0}, "unit": "USD million"}})j"},
      {"net income of the parent before the one including minority interests",
       "IS",
       {{"Net income including noncontrolling interests", "us-gaap:ProfitLoss", {2.2e6}},
        {"Net income attributable to common stockholders", "us-gaap:NetIncomeLoss", {2e6}}},
       R"j({"Net Income": {"values": {"P": 2.0}, "unit": "USD million"}})j"},
      {"cash flows captioned in the filer's own words, through their concepts",
       "CF",
       {{"Cash generated by operating activities", "us-gaap:NetCashProvidedByUsedInOperatingActivities", {53887e6}},
        {"Payments for acquisition of property, plant and equipment",
         "us-gaap:PaymentsToAcquirePropertyPlantAndEquipment", {6011e6}},
        {"Cash generated by/(used in) investing activities", "us-gaap:NetCashProvidedByUsedInInvestingActivities",
         {7325e6}},
        {"Repurchases of common stock", "us-gaap:PaymentsForRepurchaseOfCommonStock", {49000e6}},
        {"Cash used in financing activities", "us-gaap:NetCashProvidedByUsedInFinancingActivities", {-59134e6}}},
       R"j({"Operating Cash Flow": {"values": {"P": 53887.0}, "unit": "USD million"},
           "Capital Expenditure": {"values": {"P": 6011.0}, "unit": "USD million"},
           "Investing Cash Flow": {"values": {"P": 7325.0}, "unit": "USD million"},
           "Financing Cash Flow": {"values": {"P": -59134.0}, "unit": "USD million"},
           "Share Buybacks": {"values": {"P": 49000.0}, "unit": "USD million"}})j"},
      {"capital expenditure by keyword: purchases of property",
       "CF",
       {{"Purchases of property and equipment excluding finance leases, net of sales", "acme:Capex", {-2270e6}}},
       R"j({"Capital Expenditure": {"values": {"P": -2270.0}, "unit": "USD million"}})j"},
      {"a concept's row without a number gives way to the keywords",
       "BS",
       {{"Goodwill", "us-gaap:Goodwill", {nullptr}}, {"Goodwill and other", "acme:Other", {5e6}}},
       R"j({"Goodwill": {"values": {"P": 5.0}, "unit": "USD million"}})j"},
      {"a loss from operations and a net loss by their captions",
       "IS",
       {{"Loss from operations", "acme:OperatingLoss", {-11e6}},
        {"Loss and comprehensive loss", "acme:LossAndComprehensiveLoss", {-10.6e6}},
        {"Net loss per share, basic and diluted", "acme:LossPerShare", {-0.21}}},
       R"j({"Operating Income": {"values": {"P": -11.0}, "unit": "USD million"},
           "Net Income": {"values": {"P": -10.6}, "unit": "USD million"}})j"},
      {"losses on the standard concepts, below look-alike lines",
       "IS",
       {{"Other operating income", "acme:OtherOperatingIncome", {2e5}},
        {"Loss from operations", "us-gaap:OperatingIncomeLoss", {-11e6}},
        {"Net loss attributable to noncontrolling interests", "acme:NoncontrollingLoss", {-1e6}},
        {"Net loss", "us-gaap:NetIncomeLoss", {-10.6e6}}},
       R"j({"Operating Income": {"values": {"P": -11.0}, "unit": "USD million"},
           "Net Income": {"values": {"P": -10.6}, "unit": "USD million"}})j"},
      {"a cost of revenue above the revenue is no revenue",
       "IS",
       {{"Cost of revenue", "acme:CostOfRevenue", {5e5}}, {"Revenue", "acme:Revenue", {2e6}}},
       R"j({"Revenue": {"values": {"P": 2.0}, "unit": "USD million"}})j"},
      {"a member's share of a line is no KPI",
       "IS",
       {{"Total revenues", "us-gaap:Revenues", {nullptr}},
        {"Automotive revenue", "us-gaap:Revenues", {19878e6}, true},
        {"Revenues", "acme:Revenues", {25500e6}}},
       R"j({"Revenue": {"values": {"P": 25500.0}, "unit": "USD million"}})j"},
  };
  // The same check as in the test above: one column, and the whole mapping compared.
  for (const ExtractCase& c : cases) {
    const Frame t = xbrlTable({"P"}, c.rows);
    EXPECT_EQ(IOpKpiReport::_extract_kpis(t, kpi::KPI_KEYWORDS.at(c.kind), {"P"}), Value::parse(c.want)) << c.what;
  }
}

TEST(KpiExtraction, CellsAndRounding) {
  // Money is divided by a million and rounded to three decimals. 62500 gives 0.0625, a tie that
  // goes to 0.062, and 187500 gives 0.1875, which goes to 0.188. A small amount such as 400 still
  // yields an entry, 0.0. Text is read as a number when it holds nothing else but outer blanks;
  // thousands commas make it no number.
  const std::vector<std::pair<Value, std::optional<double>>> cases = {
      {2500000, 2.5},      {1234567, 1.235},   {400, 0.0},        {62500, 0.062},  // a tie goes to the even digit
      {187500, 0.188},     {-1234567, -1.235}, {" 2500000 ", 2.5}, {"2500000", 2.5},
      {"2,500,000", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {kNaN, std::nullopt},
      {"nan", std::nullopt},       {nullptr, std::nullopt},
  };
  for (const auto& [cell, want] : cases) {
    const Frame t = xbrlTable({"P"}, {{"Total assets", "x", {cell}}});
    // The concept "x" is no standard one, so the label "Total assets" alone finds the row.
    const Value r = IOpKpiReport::_extract_kpis(t, kpi::KPI_KEYWORDS.at("BS"), {"P"});
    // A cell without a number drops the whole KPI; there is no entry with a null or an empty
    // "values".
    if (want)
      EXPECT_EQ(r, Value({{"Total Assets", {{"values", {{"P", *want}}}, {"unit", "USD million"}}}})) << cell.dump();
    else
      EXPECT_EQ(r, Value::object()) << cell.dump();
  }
  // An infinite cell is read like any other number: no crash, no error.
  const Frame inf = xbrlTable({"P", "Q"}, {{"Total assets", "x", {kInf, -kInf}}});
  // Dividing infinity by a million leaves it infinite with its sign, so both cells keep a value,
  // unlike NaN, which counts as missing.
  const Value r = IOpKpiReport::_extract_kpis(inf, kpi::KPI_KEYWORDS.at("BS"), {"P", "Q"});
  EXPECT_EQ(r["Total Assets"]["values"]["P"].get<double>(), kInf);
  EXPECT_EQ(r["Total Assets"]["values"]["Q"].get<double>(), -kInf);
}

TEST(KpiExtraction, ColumnsReadAndEmptyInputs) {
  // The middle column is NaN, so a correct result has to step over a gap inside the row.
  const Frame t = xbrlTable({"A", "B", "C"}, {{"Total assets", "x", {1e6, kNaN, 3e6}}});
  const auto& bs = kpi::KPI_KEYWORDS.at("BS");
  // In the order asked, NaN and a column the table lacks passed over.
  const Value r = IOpKpiReport::_extract_kpis(t, bs, {"C", "B", "missing", "A"});
  // The order of the request decides, not that of the table: C comes before A.
  EXPECT_THAT(keysOf(r["Total Assets"]["values"]), ElementsAre("C", "A"));
  // No columns asked, no rows, and a frame without any columns each give an empty mapping and no
  // exception, so callers need no check of their own before the call.
  EXPECT_EQ(IOpKpiReport::_extract_kpis(t, bs, {}), Value::object());
  EXPECT_EQ(IOpKpiReport::_extract_kpis(xbrlTable({"A"}, {}), bs, {"A"}), Value::object());
  EXPECT_EQ(IOpKpiReport::_extract_kpis(Frame(), bs, {"A"}), Value::object());
}

TEST(KpiTables, KeywordTableAndStatementMethods) {
  std::vector<std::string> is, bs, cf;
  // The order of the rules is also the order of the KPIs in a report, so moving a rule changes the
  // output.
  for (const auto& r : kpi::KPI_KEYWORDS.at("IS")) is.push_back(r.name);
  for (const auto& r : kpi::KPI_KEYWORDS.at("BS")) bs.push_back(r.name);
  for (const auto& r : kpi::KPI_KEYWORDS.at("CF")) cf.push_back(r.name);
  EXPECT_THAT(is, ElementsAre("Revenue", "Gross Profit", "Operating Income", "Net Income", "EPS (Diluted)", "EPS (Basic)"));
  EXPECT_THAT(bs, ElementsAre("Total Assets", "Total Liabilities", "Total Equity", "Cash & Equivalents",
                              "Long-term Debt", "Goodwill"));
  EXPECT_THAT(cf, ElementsAre("Operating Cash Flow", "Capital Expenditure", "Investing Cash Flow",
                              "Financing Cash Flow", "Share Buybacks"));
  // The rules that need words to keep look-alike lines out, such as a cost of revenue or a current
  // portion of debt. A rule that gains or loses its exclusions must be changed here too.
  const std::set<std::string> excluding = {"Revenue", "Operating Income", "Total Liabilities", "Total Equity",
                                           "Long-term Debt", "Goodwill"};
  for (const auto& [kind, rules] : kpi::KPI_KEYWORDS)
    for (const auto& r : rules) {
      // Revenue is the one rule whose keywords look at the label alone. A concept such as
      // "acme:GoodsRevenues" on a line called "Sales of goods" would otherwise count as the total.
      EXPECT_EQ(r.label_only, r.name == "Revenue") << r.name;
      EXPECT_EQ(r.exclude.empty(), !excluding.contains(r.name)) << r.name;
      EXPECT_FALSE(r.concepts.empty()) << r.name;
      // The prefix marks the standard taxonomy. A filer's own concept in the table would match
      // that one filer and nobody else.
      for (std::string_view c : r.concepts) EXPECT_TRUE(c.starts_with("us-gaap:")) << c;
    }
  // Three kinds, each with a rule list and a statement. A new kind needs an entry in both tables,
  // and this count raised.
  EXPECT_EQ(kpi::STATEMENT_METHODS.size(), 3u);
  EXPECT_EQ(kpi::STATEMENT_METHODS.at(std::string(kpi::KIND_IS)), edgar::StatementKind::Income);
  EXPECT_EQ(kpi::STATEMENT_METHODS.at(std::string(kpi::KIND_BS)), edgar::StatementKind::Balance);
  EXPECT_EQ(kpi::STATEMENT_METHODS.at(std::string(kpi::KIND_CF)), edgar::StatementKind::CashFlow);
}

// ---------------------------------------------------------------- a real filing

// Apple's 10-Q of its second fiscal quarter of 2025, as the XBRL reader turns it into tables.
TEST_F(KpiTest, AppleSecondQuarterOf2025) {
  // The reference documents are optional. Without them the test is reported as skipped, which is
  // not the same as passed.
  if (!testsupport::haveAppleXbrl()) GTEST_SKIP() << "no reference filing at " << testsupport::appleXbrlFolder();
  // Borrows the ACME company record; the figures below come from the parsed documents alone.
  fake->companies["AAPL"] = acmeCompany();
  // Built by hand and not through add(), because the tables are to come from the real XBRL reader.
  // The accession number ties the filing to its XBRL, so both must use the same one.
  edgar::Filing f;
  f.accessionNumber = "0000320193-25-000057";
  f.form = "10-Q";
  fake->all.push_back(f);
  fake->xbrls[f.accessionNumber] = edgar::parseXbrl(testsupport::appleXbrlDocuments());

  Value r = run("kpi-report AAPL");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  const std::string q = "2025-03-29 (Q2)";
  // All three statements end up with this label, though their first columns differ: "2025-03-29
  // (Q2)" for income, "2025-03-29" for the balance sheet and "2025-03-29 (Q2) YTD" for the cash
  // flow.
  EXPECT_EQ(r["IS"]["period"], "2025-03-29");
  const Value& is = r["IS"]["metrics"];
  // "Gross margin" is the gross profit by its concept.
  EXPECT_EQ(is, Value::parse(R"j({
      "Revenue": {"values": {"2025-03-29 (Q2)": 95359.0}, "unit": "USD million"},
      "Gross Profit": {"values": {"2025-03-29 (Q2)": 44867.0}, "unit": "USD million"},
      "Operating Income": {"values": {"2025-03-29 (Q2)": 29589.0}, "unit": "USD million"},
      "Net Income": {"values": {"2025-03-29 (Q2)": 24780.0}, "unit": "USD million"},
      "EPS (Diluted)": {"values": {"2025-03-29 (Q2)": 1.65}, "unit": "USD/share"},
      "EPS (Basic)": {"values": {"2025-03-29 (Q2)": 1.65}, "unit": "USD/share"}})j"));
  // The balance sheet's period is an instant; "Total shareholders’ equity" and the non-current
  // "Term debt" (not the current one above it) by their concepts; Apple shows no goodwill.
  EXPECT_EQ(r["BS"], Value::parse(R"j({"period": "2025-03-29", "metrics": {
      "Total Assets": {"values": {"2025-03-29": 331233.0}, "unit": "USD million"},
      "Total Liabilities": {"values": {"2025-03-29": 264437.0}, "unit": "USD million"},
      "Total Equity": {"values": {"2025-03-29": 66796.0}, "unit": "USD million"},
      "Cash & Equivalents": {"values": {"2025-03-29": 28162.0}, "unit": "USD million"},
      "Long-term Debt": {"values": {"2025-03-29": 78566.0}, "unit": "USD million"}}})j"));
  // Apple's own cash-flow captions ("Cash generated by operating activities") by their concepts;
  // the six months to date, as filed (payments positive, as the facts report them).
  EXPECT_EQ(r["CF"], Value::parse(R"j({"period": "2025-03-29", "metrics": {
      "Operating Cash Flow": {"values": {"2025-03-29 (Q2) YTD": 53887.0}, "unit": "USD million"},
      "Capital Expenditure": {"values": {"2025-03-29 (Q2) YTD": 6011.0}, "unit": "USD million"},
      "Investing Cash Flow": {"values": {"2025-03-29 (Q2) YTD": 12709.0}, "unit": "USD million"},
      "Financing Cash Flow": {"values": {"2025-03-29 (Q2) YTD": -68377.0}, "unit": "USD million"},
      "Share Buybacks": {"values": {"2025-03-29 (Q2) YTD": 49504.0}, "unit": "USD million"}}})j"));
  // A balance sheet without goodwill is no error; the KPI is simply left out.
  EXPECT_THAT(errors(), IsEmpty());
}

// ---------------------------------------------------------------- cancellation

TEST_F(KpiTest, ACancellationPassesEveryGuard) {
  // Both sources are complete, so the only thing that can go wrong in each step is the
  // cancellation set for it.
  acmeFilings();
  acmeFacts();
  fake->cancelCompany = true;
  // A cancellation must come out as an exception and not as an error entry. It is a system_error,
  // which a general catch of std::exception would also take, so each guard has to let it through
  // explicitly.
  EXPECT_THROW(run("kpi-report ACME"), boost::system::system_error);
  // Each switch is turned off again before the next, so that every check reaches the guard it is
  // meant for.
  fake->cancelCompany = false;
  // Inside the single-period guard, the per-kind guard and the run.
  fake->cancellingLists.insert("10-Q");
  EXPECT_THROW(run("kpi-report ACME"), boost::system::system_error);
  // Inside the single-period fetch that the multi-period one falls back to for the cash flow.
  EXPECT_THROW(run("kpi-report ACME CF p4"), boost::system::system_error);
  // Needed before the facts are tested, so that a cancellation there cannot have come from the
  // filing list.
  fake->cancellingLists.clear();
  // Inside the multi-period guard.
  fake->cancelFacts = true;
  // The balance sheet is used because its multi-period report is taken from the facts themselves,
  // with no step back to the filings.
  EXPECT_THROW(run("kpi-report ACME BS p4"), boost::system::system_error);
  // A fetch of a kind cancelled after other kinds succeeded.
  ScriptedKpi s;
  s.symbol = "ACME";
  // The null behind "cancel" has no meaning; the key alone sets off the cancellation at the third
  // kind.
  s.answers = {{"IS", Value{{"period", "x"}}}, {"BS", Value{{"period", "x"}}}, {"cancel", nullptr}};
  // The two finished kinds are given up: a cancelled run returns no partial report.
  EXPECT_THROW(wait(s.run()), boost::system::system_error);
  // Being cancelled is not a failure, so none of the guards passed above may have logged an error
  // on the way.
  EXPECT_THAT(errors(), IsEmpty());
}

}  // namespace
