// fact-statement: the words, the filing choice, both fetches, the line extraction, and the
// command end to end over a stand-in EDGAR client, with Apple's real filing against the SEC's
// renderings.
#include "quorvex/cmds/quotes/fact_statement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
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
namespace fs_ = quorvex::cmds::quotes::fact_statement;
using edgar::StatementKind;
using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;
using quorvex::cmds::quotes::IOpFactStatement;
using ::testing::ElementsAre;

using testsupport::kNaN;
using testsupport::kInf;

using testsupport::keysOf;

using testsupport::throwCancelled;

// ---------------------------------------------------------------- statement tables

struct FactRow {
  // Label and level are held as Value rather than text and number, so a row can carry what a real
  // table might not get right: a null or NaN label, or a level given as text, a bool, a fraction
  // or an infinity.
  Value label;
  Value level;
  std::vector<Value> cells;  // one per period column; missing ones are null
  // The trailing underscore is needed because `concept` is a keyword since C++20. The text is
  // written to the row only when the table being built has a "concept" column.
  std::string concept_ = {};
  std::string unit = {};  // the "unit" cell; none when empty
};

// A table with the metadata columns `meta`, the level in `levelColumn`, then the periods.
template <std::size_t N>
Frame factTableOf(const std::array<std::string_view, N>& meta, const char* levelColumn,
              const std::vector<std::string>& periods, const std::vector<FactRow>& rows) {
  // Metadata columns go first and the period columns after them, in the order given. The Apple
  // test below depends on the same layout in the reader's tables when it finds the periods by
  // skipping the metadata prefix.
  std::vector<std::string> columns(meta.begin(), meta.end());
  columns.insert(columns.end(), periods.begin(), periods.end());
  Frame t(columns);
  for (const FactRow& r : rows) {
    Value rec = Value::object();
    rec["label"] = r.label;
    rec[levelColumn] = r.level;
    // A concept is dropped without complaint when the chosen column set has no place for it, so
    // the same FactRow can feed both kinds of table.
    if (!r.concept_.empty() && t.hasColumn("concept")) rec["concept"] = r.concept_;
    // An empty unit leaves the cell unset instead of storing empty text. Such rows are the ones
    // where the caption or the concept has to decide whether an amount is money.
    if (!r.unit.empty()) rec["unit"] = r.unit;
    // Rows may give fewer cells than there are periods, and the rest become null. {"Total Assets",
    // 0, {5e9}} over sixteen quarters therefore has a value for "Q4 2025" alone. Cells beyond the
    // last period are ignored.
    for (std::size_t i = 0; i < periods.size(); ++i) rec[periods[i]] = i < r.cells.size() ? r.cells[i] : nullptr;
    t.addRow(rec);
  }
  return t;
}
Frame factXbrlTable(const std::vector<std::string>& periods, const std::vector<FactRow>& rows) {
  return factTableOf(edgar::kXbrlColumns, "level", periods, rows);
}
// The level goes under "depth" here and under "level" in the filing table. The line extraction
// accepts either name, so a row built with the wrong helper would still seem to work but would
// carry the other set of metadata columns.
Frame factFactsTable(const std::vector<std::string>& periods, const std::vector<FactRow>& rows) {
  return factTableOf(edgar::kFactsColumns, "depth", periods, rows);
}

// ---------------------------------------------------------------- the stand-in client

struct FactFakeXbrl : edgar::XbrlData {
  std::map<StatementKind, Frame> tables;  // absent: no such statement
  // Kinds listed here raise a cancellation when read. This places the cancellation inside the
  // command's handling of a single statement, which the client's own cancel flags cannot reach.
  std::set<StatementKind> cancelling;
  std::optional<Frame> statement(StatementKind kind) const override {
    // Checked before the lookup, so a listed kind cancels whether or not it has a table.
    if (cancelling.contains(kind)) throwCancelled();
    auto it = tables.find(kind);
    // The explicit optional gives both branches of the conditional a common type. The caller gets
    // a copy of the frame, so it cannot change the table that later runs in the same test will
    // read.
    return it == tables.end() ? std::nullopt : std::optional<Frame>(it->second);
  }
};

struct FactFakeFacts : edgar::FactsData {
  std::map<StatementKind, Frame> tables;
  // Mutable because statement() is const in the interface but still has to record its calls.
  mutable std::vector<std::tuple<StatementKind, int, bool>> asked;
  std::optional<Frame> statement(StatementKind kind, int periods, bool annual) const override {
    // Recorded before the lookup, so a request for a statement that does not exist is counted as
    // well.
    asked.emplace_back(kind, periods, annual);
    auto it = tables.find(kind);
    return it == tables.end() ? std::nullopt : std::optional<Frame>(it->second);
  }
};

struct FactFakeEdgar : testsupport::NoFilingDocuments {
  // Keyed by the ticker exactly as the command passes it. The fixture stores "ACME" only, so a
  // line typed with "acme" succeeds only if the command has put the word in upper case first.
  std::map<std::string, edgar::Company> companies;
  std::vector<std::string> lookups;
  // Each flag makes one call fail. The cancel flags raise a cancellation, which must pass through
  // the command; the fail flags raise edgar::Error, an ordinary failure. When both list flags are
  // set the cancellation wins.
  bool cancelCompany = false, failLists = false, cancelLists = false, failFacts = false;
  std::vector<edgar::Filing> all;                         // every filing, newest first
  std::vector<edgar::FilingQuery> queries;                // lists asked
  std::map<std::string, std::shared_ptr<const edgar::XbrlData>> xbrls;  // by accession
  std::vector<std::string> xbrlReads;
  // Left null, this stands for a company without facts, which the command answers with "No company
  // facts available".
  std::shared_ptr<FactFakeFacts> factsData;
  int factsReads = 0;

  boost::asio::awaitable<edgar::Company> company(std::string ticker) override {
    // Noted before anything can throw, so failed lookups are counted too and an empty list proves
    // that no lookup was tried.
    lookups.push_back(ticker);
    if (cancelCompany) throwCancelled();
    auto it = companies.find(ticker);
    if (it == companies.end()) throw edgar::NotFound("No company found for ticker '" + ticker + "'");
    co_return it->second;
  }
  boost::asio::awaitable<edgar::Company> companyByCik(std::string) override {
    throw edgar::NotFound("not here");
    // Never reached, but its presence makes the function a coroutine. Without it the throw would
    // happen at the call itself instead of when the result is awaited.
    co_return edgar::Company{};
  }
  boost::asio::awaitable<std::vector<edgar::Filing>> filings(const edgar::Company&, edgar::FilingQuery q) override {
    // Recorded ahead of the two failure flags, so tests can tell a list that was asked for and
    // failed from one that was never asked for.
    queries.push_back(q);
    if (cancelLists) throwCancelled();
    if (failLists) throw edgar::Error("submissions unreachable");
    std::vector<edgar::Filing> out;
    // A filing matches on its exact form, or on the form with "/A" when the query admits
    // amendments: "10-Q" then also takes "10-Q/A". Nothing is sorted and the query's fullHistory
    // is ignored, so the result is newest first only because the tests add filings in that order.
    for (const auto& f : all)
      if (f.form == q.form || (q.amendments && f.form == q.form + "/A")) out.push_back(f);
    co_return out;
  }
  boost::asio::awaitable<std::shared_ptr<const edgar::XbrlData>> xbrl(const edgar::Filing& f) override {
    xbrlReads.push_back(f.accessionNumber);
    auto it = xbrls.find(f.accessionNumber);
    // A filing without an entry yields a null pointer instead of an error. The command turns that
    // into "No XBRL data".
    co_return it == xbrls.end() ? nullptr : it->second;
  }
  boost::asio::awaitable<std::shared_ptr<const edgar::FactsData>> facts(const edgar::Company&) override {
    ++factsReads;
    if (failFacts) throw edgar::Error("companyfacts: status 500");
    co_return factsData;
  }

  // Appends to the end of `all`, so a test with several filings of one form must add the newest
  // first. Leaving out `x` makes a filing that is listed but has no XBRL data.
  void add(std::string acc, std::string form, std::string filed, std::shared_ptr<const edgar::XbrlData> x = nullptr) {
    edgar::Filing f;
    f.accessionNumber = acc;
    f.form = std::move(form);
    // The form and date can be moved away, but `acc` was copied into the filing because it is
    // needed again below as the key of the XBRL map.
    f.filingDate = std::move(filed);
    all.push_back(f);
    if (x) xbrls[acc] = std::move(x);
  }
};

// The identity behind whichever ticker a test registers it under. The Apple test files it under
// "AAPL" too, so its name and CIK say nothing about whose filing is being read.
edgar::Company acme() {
  edgar::Company c;
  c.cik = "0000000042";
  c.name = "Acme Corp";
  c.tickers = {"ACME"};
  return c;
}

// Sixteen quarters, newest first: "Q4 2025", "Q3 2025" ... "Q1 2022".
std::vector<std::string> sixteenReportedQuarters() {
  // Years count down in the outer loop and quarters in the inner one, so index 0 is "Q4 2025",
  // index 4 is "Q4 2024" and index 15 is "Q1 2022". The revenue figures in the fixture and the
  // slices in the tests are lined up with these positions.
  std::vector<std::string> out;
  for (int y = 2025; y >= 2022; --y)
    for (int q = 4; q >= 1; --q) out.push_back("Q" + std::to_string(q) + " " + std::to_string(y));
  return out;
}

// ---------------------------------------------------------------- fixture

class FactStatementTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    // Each client the command asks for is the same `fake`, so what a test sets up beforehand and
    // reads afterwards is what the command saw. The lambda holds `this`, which is why TearDown has
    // to remove it.
    quorvex::cmds::quotes::setEdgarFactory([this](const quorvex::cmds::IOp&) {
      ++clients;
      return fake;
    });
    fake->companies["ACME"] = acme();
    // A quarterly filing: income statement with a heading, money, a per-share line and a share
    // count; a balance sheet; a cash-flow statement.
    auto x = std::make_shared<FactFakeXbrl>();
    // Four rows, of which the heading has no cells and so no amount. A single-period run must
    // therefore report three lines. The other three rows cover one case each of money, an amount
    // per share and a share count.
    x->tables[StatementKind::Income] =
        factXbrlTable({"2025-03-29 (Q2)", "2024-03-30 (Q2)"},
                  {{"Net sales:", 0, {}},
                   {"Total net sales", 1, {95'359'000'000.0, 90'753'000'000.0}, "us-gaap:Revenues"},
                   {"Diluted (in dollars per share)", 2, {1.65, 1.53}, "us-gaap:EarningsPerShareDiluted"},
                   {"Diluted (in shares)", 2, {15'056'133'000.0, 15'464'709'000.0},
                    "us-gaap:WeightedAverageNumberOfDilutedSharesOutstanding"}});
    x->tables[StatementKind::Balance] = factXbrlTable({"2025-03-29", "2024-09-28"},
                                                  {{"Total assets", 0, {331'233'000'000.0, 364'980'000'000.0}}});
    x->tables[StatementKind::CashFlow] =
        factXbrlTable({"2025-03-29 (Q2) YTD"}, {{"Cash generated by operating activities", 1, {53'887'000'000.0}}});
    // Keeps a handle that can still be written to, while the client holds the same object as
    // const. Tests change tables through `quarterly` after this point and the next command reads
    // the changed ones.
    quarterly = x;
    fake->add("q-2025", "10-Q", "2025-05-02", x);

    auto f = std::make_shared<FactFakeFacts>();
    std::vector<Value> revenue;
    // The amount rises by one million per step into the past: 100 million for "Q4 2025" up to 115
    // million for "Q1 2022". A figure in the output thus tells which quarter it came from; 115.0
    // can only be the oldest.
    for (int i = 0; i < 16; ++i) revenue.push_back(100e6 + i * 1e6);
    f->tables[StatementKind::Income] = factFactsTable(sixteenReportedQuarters(), {{"Revenue", 0, revenue}});
    // One cell for sixteen quarters, so the other fifteen are null and must not show up among the
    // line's values.
    f->tables[StatementKind::Balance] = factFactsTable(sixteenReportedQuarters(), {{"Total Assets", 0, {5e9}}});
    fake->factsData = f;
  }
  // The factory captured this fixture. Left in place it would point at a destroyed object when a
  // later test ran a command.
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  template <typename T>
  T wait(boost::asio::awaitable<T> work) {
    return th->wait(std::move(work));
  }
  std::vector<std::string> errors() const { return log.messages(Level::error); }
  std::vector<std::string> periodsAsked() const {
    std::vector<std::string> out;
    // Writes each request as kind number, count and frequency. "0/16/quarterly" is the income
    // statement and "1/16/quarterly" the balance sheet, since the enum counts them from zero in
    // that order.
    for (const auto& [kind, n, annual] : fake->factsData->asked)
      out.push_back(std::to_string(static_cast<int>(kind)) + "/" + std::to_string(n) + (annual ? "/annual" : "/quarterly"));
    return out;
  }

  // Shared with the clients that the factory hands out, and created with the fixture, so it
  // already exists when SetUp fills it.
  std::shared_ptr<FactFakeEdgar> fake = std::make_shared<FactFakeEdgar>();
  std::shared_ptr<FactFakeXbrl> quarterly;
  // Counts calls of the factory, not lookups. A line refused for bad input still raises it by one,
  // because the command makes its client before it checks the words.
  int clients = 0;
  // For tests that set the words as fields or call a step directly, without a command line.
  // GoogleTest builds a new fixture for each test, so no words are left over from another one.
  IOpFactStatement op;
};

// ---------------------------------------------------------------- words

TEST(FactStatementWords, PeriodWords) {
  // An empty count means "all periods", which is different from the default of 8 that unreadable
  // text gives.
  const std::optional<long long> none;
  // Blanks and case are ignored. "p" followed by a whole number gives that number, including a
  // sign or leading zeros: "p01" is 1 and "p-3" is -3. "p0" and "all" mean no limit. The rest
  // falls back to 8: a bare "4", "p1.5", "pall", and numbers too large for a long long. The last
  // row is the largest long long, which must still be read exactly.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"", 8},        {"p1", 1},      {"P1", 1},     {"p01", 1},    {" p1 ", 1},  {"p4", 4},
      {"p8", 8},      {"p12", 12},    {"p+2", 2},    {"p-3", -3},   {"all", none}, {"ALL", none},
      {" All ", none}, {"p0", none},  {"P0", none},  {"4", 8},      {"x", 8},     {"p", 8},
      {"px", 8},      {"p1.5", 8},    {"p 1x", 8},   {"pall", 8},   {"p99999999999999999999", 8},
      {"p-99999999999999999999", 8},  {"p9223372036854775807", 9223372036854775807LL},
  };
  for (const auto& [raw, count] : cases) {
    SCOPED_TRACE(std::string("'") + raw + "'");
    EXPECT_EQ(IOpFactStatement::_parse_periods(raw), count);
  }
  // Only exactly 1 selects the latest filing. No limit, zero and negative counts all go to the
  // company facts, so an unset count must not be mistaken for a single period.
  EXPECT_FALSE(IOpFactStatement::_is_single_period(std::nullopt));
  EXPECT_TRUE(IOpFactStatement::_is_single_period(1));
  for (long long n : {0LL, 4LL, 8LL, -1LL}) EXPECT_FALSE(IOpFactStatement::_is_single_period(n)) << n;
}

TEST(FactStatementWords, ModuleTables) {
  EXPECT_EQ(fs_::KIND_IS, "IS");
  EXPECT_EQ(fs_::KIND_BS, "BS");
  EXPECT_EQ(fs_::KIND_CF, "CF");
  EXPECT_EQ(fs_::KIND_ALL, "ALL");
  // The unit of each line is metadata too, last in both sets.
  EXPECT_EQ(fs_::METADATA_COLS.size(), 17u);
  EXPECT_EQ(fs_::FACTS_METADATA_COLS.size(), 7u);
  EXPECT_EQ(fs_::METADATA_COLS.back(), "unit");
  EXPECT_EQ(fs_::FACTS_METADATA_COLS.back(), "unit");
  ASSERT_EQ(fs_::STATEMENT_METHODS.size(), 3u);
  EXPECT_EQ(fs_::STATEMENT_METHODS.at("IS").name, "Income Statement");
  EXPECT_EQ(fs_::STATEMENT_METHODS.at("BS").kind, StatementKind::Balance);
  EXPECT_EQ(fs_::STATEMENT_METHODS.at("CF").name, "Cash Flow Statement");
  // "ALL" is accepted as a word but is not itself a statement. An entry for it here would make it
  // look like a fourth one to fetch.
  EXPECT_FALSE(fs_::STATEMENT_METHODS.contains("ALL"));
}

TEST_F(FactStatementTest, RegisteredUnderItsThreeWordsWithItsSummary) {
  auto table = quorvex::cmds::CMD_TABLE();
  for (const char* word : {"fact-statement", "factstmt", "factst"}) {
    ASSERT_TRUE(table.at("quotes").contains(word)) << word;
    EXPECT_EQ(quorvex::cmds::firstHelpLine(table.at("quotes").at(word)->help),
              "Full hierarchical financial statements from SEC XBRL.");
  }
  // The arguments are the symbol, the kind and the periods, in the order the command lines below
  // give them.
  auto args = op.argmap();
  ASSERT_EQ(args.size(), 3u);
}

// Which fetch each command line takes, and what it asks of the client.
TEST_F(FactStatementTest, WordsChooseKindCountAndFetch) {
  struct Case {
    const char* line;
    std::vector<std::string> keys;  // of the result
    bool single;                    // the filing was read (else the company facts)
    std::vector<std::string> shown;  // "periods" of IS, when read from the facts
  };
  // The expected periods are cut from the same list that built the facts table, so the order is
  // checked along with the count.
  const auto q = sixteenReportedQuarters();
  const std::vector<std::string> first8(q.begin(), q.begin() + 8);
  const std::vector<std::string> first4(q.begin(), q.begin() + 4);
  // The period word alone picks the fetch: p1 in any spelling reads the filing, the rest read the
  // facts. "is 4" shows eight quarters because a number without its "p" is not a count. The plain
  // "cf" row expects no periods, since the cash-flow entry of the facts fetch is only a note.
  const Case cases[] = {
      {"fact-statement acme", {"symbol", "IS"}, false, first8},
      {"factstmt ACME bs p1", {"symbol", "BS"}, true, {}},
      {"factst ACME Bs P1", {"symbol", "BS"}, true, {}},
      {"fact-statement ACME all all", {"symbol", "IS", "BS", "CF"}, false, q},
      {"fact-statement ACME all p1", {"symbol", "IS", "BS", "CF"}, true, {}},
      {"fact-statement ACME cf", {"symbol", "CF"}, false, {}},
      {"fact-statement ACME cf p1", {"symbol", "CF"}, true, {}},
      {"fact-statement ACME is 4", {"symbol", "IS"}, false, first8},
      {"fact-statement ACME is p0", {"symbol", "IS"}, false, q},
      {"fact-statement ACME is p01", {"symbol", "IS"}, true, {}},
      {"fact-statement ACME is p4", {"symbol", "IS"}, false, first4},
      {"fact-statement ACME is p99999999999999999999", {"symbol", "IS"}, false, first8},
      {"fact-statement ACME is p", {"symbol", "IS"}, false, first8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The client lives through all the rows, so its records are emptied here; otherwise the counts
    // below would add up from row to row.
    fake->xbrlReads.clear();
    fake->factsReads = 0;
    fake->lookups.clear();
    Value r = run(c.line);
    EXPECT_EQ(keysOf(r), c.keys);
    EXPECT_EQ(r["symbol"], "ACME");
    EXPECT_THAT(fake->lookups, ElementsAre("ACME"));
    // One read even for ALL, whose three statements come out of the same parsed filing. The other
    // source must stay untouched, so a command that read both would fail here.
    EXPECT_EQ(fake->xbrlReads.size(), c.single ? 1u : 0u);
    EXPECT_EQ(fake->factsReads, c.single ? 0 : 1);
    if (!c.shown.empty()) {
      EXPECT_EQ(r["IS"]["periods"], Value(c.shown));
    }
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(FactStatementTest, InputErrorsSetTheIdentityButLookNothingUp) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"fact-statement", "Symbol is required. Usage: fact-statement <symbol> [kind]"},
      {"fact-statement ACME xx", "Invalid kind 'XX'. Use IS, BS, CF, or ALL."},
      {"fact-statement ACME xx p1", "Invalid kind 'XX'. Use IS, BS, CF, or ALL."},
      {"fact-statement ACME p4", "Invalid kind 'P4'. Use IS, BS, CF, or ALL."},
      {"fact-statement ACME is-bs", "Invalid kind 'IS-BS'. Use IS, BS, CF, or ALL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The identity is global to the process. Setting a foreign one first makes the check below
    // mean something, because otherwise the value left by the previous row would satisfy it.
    edgar::setIdentity("someone else");
    const int before = clients;
    EXPECT_EQ(run(c.line), Value({{"error", c.error}}));
    EXPECT_EQ(edgar::identity(), edgar::kIdentity);
    EXPECT_EQ(clients, before + 1);
  }
  // A symbol of blanks only is no symbol, whatever else is given.
  op.symbol = "  ";
  // The kind is wrong too, so the answer shows that the symbol is checked first.
  op.kind = "xx";
  EXPECT_EQ(wait(op.run()), Value({{"error", "Symbol is required. Usage: fact-statement <symbol> [kind]"}}));
  // Blanks around the words are dropped.
  IOpFactStatement padded;
  padded.symbol = " acme ";
  padded.kind = " bs ";
  padded.periods_str = " p1 ";
  EXPECT_THAT(keysOf(wait(padded.run())), ElementsAre("symbol", "BS"));
  // This is the only lookup of the whole test, made by the padded command just above. It also
  // proves that none of the refused lines before it asked for a company.
  EXPECT_THAT(fake->lookups, ElementsAre("ACME"));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(FactStatementTest, FailedCompanyLookupReadsNothingAndLogsNothing) {
  // Both fetches are tried, p1 here and the default below, since the company is looked up ahead of
  // either. The message shows the symbol in upper case although it was typed in lower case.
  EXPECT_EQ(run("fact-statement nope bs p1"),
            Value({{"error", "Failed to get company NOPE: No company found for ticker 'NOPE'"}}));
  EXPECT_EQ(run("fact-statement nope"),
            Value({{"error", "Failed to get company NOPE: No company found for ticker 'NOPE'"}}));
  EXPECT_TRUE(fake->queries.empty());
  EXPECT_EQ(fake->factsReads, 0);
  EXPECT_TRUE(log.messages().empty());
}

// ---------------------------------------------------------------- the filing

TEST_F(FactStatementTest, LatestTenQWinsOverALaterTenK) {
  // Drops the fixture's own filing so that the three added here are the complete list. The annual
  // report is the latest by date, which means that choosing by date alone would give the wrong
  // one.
  fake->all.clear();
  fake->add("k-2024", "10-K", "2025-06-01", quarterly);
  fake->add("q-2025", "10-Q", "2025-05-02", quarterly);
  fake->add("q-2024", "10-Q", "2024-11-01", quarterly);
  Value r = run("fact-statement ACME bs p1");
  EXPECT_THAT(fake->xbrlReads, ElementsAre("q-2025"));
  // A single query: once a 10-Q is found, the 10-K list is not asked for at all.
  ASSERT_EQ(fake->queries.size(), 1u);
  EXPECT_EQ(fake->queries[0].form, "10-Q");
  EXPECT_FALSE(fake->queries[0].fullHistory);
  EXPECT_EQ(fake->queries[0].amendments, edgar::FilingQuery{}.amendments);
  EXPECT_EQ(r["BS"]["period"], "2025-03-29");
}

TEST_F(FactStatementTest, TenKWithoutTenQNoFilingAndNoXbrl) {
  fake->all.clear();
  fake->add("k-2024", "10-K", "2024-11-01", quarterly);
  fake->add("k-2023", "10-K", "2023-11-01", quarterly);
  // The result does not matter here, only which filing was read and in what order the lists were
  // asked for.
  run("fact-statement ACME is p1");
  EXPECT_THAT(fake->xbrlReads, ElementsAre("k-2024"));
  // The 10-Q list came back empty, so a second query followed for the 10-K. Of the two annual
  // reports the first listed, hence the newest, was read.
  ASSERT_EQ(fake->queries.size(), 2u);
  EXPECT_EQ(fake->queries[1].form, "10-K");
  EXPECT_FALSE(fake->queries[1].fullHistory);

  // With no filing listed, the XBRL data still stored under the old accession numbers cannot be
  // reached, so the command stops at the listing.
  fake->all.clear();
  EXPECT_EQ(run("fact-statement ACME all p1"), Value({{"error", "No filing found"}}));
  fake->add("q-bare", "10-Q", "2025-05-02");  // no XBRL data
  EXPECT_EQ(run("fact-statement ACME all p1"), Value({{"error", "No XBRL data"}}));
  EXPECT_TRUE(errors().empty());
}

// ---------------------------------------------------------------- single-period fetch

TEST_F(FactStatementTest, SinglePeriodStatementEntries) {
  Value r = run("fact-statement ACME all p1");
  ASSERT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  const Value& is = r["IS"];
  EXPECT_THAT(keysOf(is), ElementsAre("statement", "period", "line_count", "lines"));
  EXPECT_EQ(is["statement"], "Income Statement");
  EXPECT_EQ(is["period"], "2025-03-29 (Q2)");
  EXPECT_EQ(is["line_count"], 3);
  // The heading has no amount; money in millions, the per-share line and the share count as
  // reported.
  EXPECT_EQ(is["lines"].dump(),
            R"J([{"level":1,"label":"Total net sales","values":{"2025-03-29 (Q2)":95359.0,"2024-03-30 (Q2)":90753.0}},)J"
            R"J({"level":2,"label":"Diluted (in dollars per share)","values":{"2025-03-29 (Q2)":1.65,"2024-03-30 (Q2)":1.53}},)J"
            R"J({"level":2,"label":"Diluted (in shares)","values":{"2025-03-29 (Q2)":15056133000.0,"2024-03-30 (Q2)":15464709000.0}}])J");
  EXPECT_EQ(r["BS"]["statement"], "Balance Sheet");
  EXPECT_EQ(r["BS"]["lines"][0]["values"]["2024-09-28"], 364980.0);
  EXPECT_EQ(r["CF"]["statement"], "Cash Flow Statement");
  EXPECT_EQ(r["CF"]["period"], "2025-03-29 (Q2) YTD");
  EXPECT_EQ(r["CF"]["lines"][0]["values"]["2025-03-29 (Q2) YTD"], 53887.0);
}

TEST_F(FactStatementTest, SinglePeriodFailuresStayWithTheirStatement) {
  // No income statement, an empty balance sheet, a cash-flow statement with a level that is no
  // number: three entries, one error log line.
  quarterly->tables.erase(StatementKind::Income);
  quarterly->tables[StatementKind::Balance] = factXbrlTable({"2025-03-29"}, {});
  quarterly->tables[StatementKind::CashFlow] = factXbrlTable({"2025-03-29 (Q2) YTD"}, {{"Cash", kNaN, {1e6}}});
  Value r = run("fact-statement ACME all p1");
  EXPECT_EQ(r["IS"], Value({{"error", "Income Statement not available"}}));
  EXPECT_EQ(r["BS"], Value({{"error", "Balance Sheet data empty"}}));
  EXPECT_EQ(r["CF"], Value({{"error", "cannot convert float NaN to integer"}}));
  // Only the entry that came from an exception is logged. A statement that is absent or empty is
  // an ordinary answer and leaves no error line.
  EXPECT_THAT(errors(), ElementsAre("[fact-statement] Error fetching CF: cannot convert float NaN to integer"));

  // A table without period columns: no period, no lines.
  quarterly->tables[StatementKind::Balance] = factXbrlTable({}, {{"Total assets", 0, {}}});
  // The table has a row, so it does not count as empty. With no period column to read an amount
  // from, that row is dropped and the entry is complete but blank.
  Value bs = run("fact-statement ACME bs p1")["BS"];
  EXPECT_EQ(bs.dump(), R"J({"statement":"Balance Sheet","period":"","line_count":0,"lines":[]})J");
}

TEST_F(FactStatementTest, ListingAndReadingFailuresReachTheCaller) {
  fake->failLists = true;
  op.symbol = "ACME";
  op.periods_str = "p1";
  // A failure to list filings happens before any single statement is handled, so it is not turned
  // into an error entry but leaves the command as an exception.
  EXPECT_THROW(wait(op.run()), edgar::Error);
  // A fresh command, because `op` still carries "p1" and would read the filing again. With the
  // default periods this one goes to the company facts.
  IOpFactStatement multi;
  multi.symbol = "ACME";
  fake->failFacts = true;
  EXPECT_THROW(wait(multi.run()), edgar::Error);
  EXPECT_TRUE(errors().empty());
}

// ---------------------------------------------------------------- multi-period fetch

TEST_F(FactStatementTest, MultiPeriodShowsTheChosenPeriodsAndKeepsEveryValue) {
  const auto q = sixteenReportedQuarters();
  struct Case {
    std::optional<long long> periods;
    std::size_t shown;  // the first this many quarters
  };
  // The count works like the end of a slice over sixteen quarters. 4 shows four, 20 is capped at
  // sixteen, -3 drops the last three and leaves 13, and -16 or -40 leave none. Zero and no count
  // show all. The 1 is reachable only by calling the fetch directly, as a command line would send
  // it to the filing.
  const Case cases[] = {{4, 4}, {std::nullopt, 16}, {0, 16}, {20, 16}, {-3, 13}, {-16, 0}, {-40, 0}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.periods ? std::to_string(*c.periods) : "none");
    Value r = wait(op._fetch_facts(acme(), "ACME", "IS", c.periods));
    const Value& is = r["IS"];
    EXPECT_THAT(keysOf(is), ElementsAre("statement", "periods", "line_count", "lines"));
    EXPECT_EQ(is["periods"], Value(std::vector<std::string>(q.begin(), q.begin() + c.shown)));
    ASSERT_EQ(is["line_count"], 1);
    // The count limits the listed periods but not the amounts. Even with no period shown, each
    // line keeps its sixteen values, down to the oldest quarter.
    EXPECT_EQ(is["lines"][0]["values"].size(), 16u);
    EXPECT_EQ(is["lines"][0]["values"]["Q1 2022"], 115.0);
  }
  EXPECT_EQ(fake->factsData->asked.size(), std::size(cases));
  for (const auto& [kind, n, annual] : fake->factsData->asked) {
    // The request itself does not follow the count: sixteen quarters are asked for even when only
    // one is shown.
    EXPECT_EQ(n, 16);
    EXPECT_FALSE(annual);
  }
}

TEST_F(FactStatementTest, MultiPeriodEntriesAndTheirFailures) {
  Value r = run("fact-statement ACME all p8");
  EXPECT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  EXPECT_EQ(r["BS"]["statement"], "Balance Sheet");
  EXPECT_EQ(r["BS"]["lines"][0].dump(), R"J({"level":0,"label":"Total Assets","values":{"Q4 2025":5000.0}})J");
  EXPECT_EQ(r["CF"], Value({{"statement", "Cash Flow Statement"},
                            {"note", "Multi-period CF not available via Facts API; use single-period mode"}}));
  // No cash-flow statement is asked of the facts.
  EXPECT_EQ(periodsAsked(), (std::vector<std::string>{"0/16/quarterly", "1/16/quarterly"}));

  // A reference into the object that `factsData` owns. It must not be used after the pointer is
  // set to null at the end of this test.
  auto& tables = fake->factsData->tables;
  tables.erase(StatementKind::Balance);
  // A row but no period column. Here that is an error of its own, unlike in the single-period
  // fetch, which answers the same shape with a blank entry.
  tables[StatementKind::Income] = factFactsTable({}, {{"Revenue", 0, {}}});
  r = run("fact-statement ACME all");
  EXPECT_EQ(r["IS"], Value({{"error", "No period columns"}}));
  EXPECT_EQ(r["BS"], Value({{"error", "Balance Sheet not available"}}));
  // The opposite shape, with period columns but no rows, is reported as empty data.
  tables[StatementKind::Income] = factFactsTable(sixteenReportedQuarters(), {});
  EXPECT_EQ(run("fact-statement ACME")["IS"], Value({{"error", "Income Statement data empty"}}));
  tables[StatementKind::Income] = factFactsTable({"Q1 2025"}, {{"Revenue", "two", {1e6}}});
  EXPECT_EQ(run("fact-statement ACME")["IS"], Value({{"error", "invalid literal for int() with base 10: 'two'"}}));
  // Four failures of a statement were answered in this test, and only the level that could not be
  // converted was logged.
  EXPECT_THAT(errors(), ElementsAre("[fact-statement] Error fetching IS: invalid literal for int() with base 10: 'two'"));

  fake->factsData = nullptr;
  EXPECT_EQ(run("fact-statement ACME all"), Value({{"error", "No company facts available"}}));
}

// ---------------------------------------------------------------- lines

TEST(FactStatementLines, RowsLabelsLevelsAndAmounts) {
  struct Case {
    const char* what;
    FactRow row;
    const char* line;  // the line's dump, or "" when the row is left out
  };
  const Value null;
  // The first rows are kept and the later ones left out. Text cells are trimmed and read as
  // decimals, so " -3000000.5 " becomes -3.0000005, but "1,000,000" is refused for its separators.
  // Levels are cut toward zero, so -1.7 gives -1, and true counts as 1. A null level drops its
  // row, whereas a NaN level on a row with an amount is an error, tested further down.
  const Case cases[] = {
      {"money in millions", {"Sales", 1, {2'500'000.0}}, R"J({"level":1,"label":"Sales","values":{"P1":2.5}})J"},
      {"integer cell", {"Sales", 1, {2'500'000}}, R"J({"level":1,"label":"Sales","values":{"P1":2.5}})J"},
      {"per-share label", {"Basic (in dollars per share)", 2, {6.13}},
       R"J({"level":2,"label":"Basic (in dollars per share)","values":{"P1":6.13}})J"},
      {"per-share concept", {"Diluted", 2, {6.13}, "us-gaap:EarningsPerShareDiluted"},
       R"J({"level":2,"label":"Diluted","values":{"P1":6.13}})J"},
      {"share count", {"Shares used", 2, {15e9}, "us-gaap:WeightedAverageNumberOfSharesOutstandingBasic"},
       R"J({"level":2,"label":"Shares used","values":{"P1":15000000000.0}})J"},
      {"share count label", {"Basic (in shares)", 2, {15e9}},
       R"J({"level":2,"label":"Basic (in shares)","values":{"P1":15000000000.0}})J"},
      {"decimal text with blanks", {"Sales", 1, {" -3000000.5 "}}, R"J({"level":1,"label":"Sales","values":{"P1":-3.0000005}})J"},
      {"level 2.0", {"Sales", 2.0, {1e6}}, R"J({"level":2,"label":"Sales","values":{"P1":1.0}})J"},
      {"level cut toward zero", {"Sales", -1.7, {1e6}}, R"J({"level":-1,"label":"Sales","values":{"P1":1.0}})J"},
      {"level as text", {"Sales", " 3 ", {1e6}}, R"J({"level":3,"label":"Sales","values":{"P1":1.0}})J"},
      {"level true", {"Sales", true, {1e6}}, R"J({"level":1,"label":"Sales","values":{"P1":1.0}})J"},
      {"numeric label", {42, 0, {1e6}}, R"J({"level":0,"label":"42","values":{"P1":1.0}})J"},
      {"label missing", {null, 0, {1e6}}, ""},
      {"label empty", {"", 0, {1e6}}, ""},
      {"label not-a-number", {kNaN, 0, {1e6}}, ""},
      {"label text nan", {"nan", 0, {1e6}}, ""},
      {"level null", {"Sales", null, {1e6}}, ""},
      {"heading", {"Current assets:", 0, {}}, ""},
      {"NaN cell", {"Sales", 0, {kNaN}}, ""},
      {"thousands separators", {"Sales", 0, {"1,000,000"}}, ""},
      {"no number", {"Sales", 0, {"n/a"}}, ""},
      {"text nan", {"Sales", 0, {"nan"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame t = factXbrlTable({"P1"}, {c.row});
    Value lines = IOpFactStatement::_extract_lines(t, {"P1"});
    if (*c.line == '\0') {
      EXPECT_EQ(lines, Value::array());
    } else {
      // Stops the case here when the row was dropped, so that the first line is not read from an
      // empty array.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].dump(), c.line);
    }
  }
}

TEST(FactStatementLines, TheUnitDecidesWhatIsShownInMillions) {
  struct Case {
    const char* what;
    FactRow row;
    double shown;
  };
  // The unit comes before the caption. "Net income per share class" in USD is scaled, 2.5e6 to
  // 2.5, although its words suggest a per-share amount, and a unit ending in "/shares" keeps the
  // amount whatever the currency. Plain "shares" and "pure" are not money and stay unscaled too.
  const Case cases[] = {
      // The caption says nothing of shares per se; the unit does.
      {"dividends per share", {"Cash dividends declared per common share", 1, {1.24}, "us-gaap:CommonStockDividendsPerShareDeclared", "USD/shares"}, 1.24},
      {"per share in another currency", {"Dividend", 1, {0.5}, "", "EUR/shares"}, 0.5},
      {"shares", {"Shares repurchased", 1, {94e6}, "us-gaap:StockRepurchasedDuringPeriodShares", "shares"}, 94e6},
      {"a ratio", {"Effective tax rate", 1, {0.241}, "us-gaap:EffectiveIncomeTaxRateContinuingOperations", "pure"}, 0.241},
      {"money in another currency", {"Sales", 1, {2.5e6}, "", "EUR"}, 2.5},
      // Money, though the caption speaks of shares.
      {"money by its unit", {"Net income per share class", 1, {2.5e6}, "", "USD"}, 2.5},
      // Without a unit the caption decides, as before.
      {"no unit, per-share caption", {"Basic (in dollars per share)", 1, {6.13}}, 6.13},
      {"no unit, money", {"Sales", 1, {2.5e6}}, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value lines = IOpFactStatement::_extract_lines(factXbrlTable({"P1"}, {c.row}), {"P1"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0]["values"]["P1"].get<double>(), c.shown);
  }
  // A company-facts table carries the unit too.
  const Value facts = IOpFactStatement::_extract_lines(
      factFactsTable({"Q1 2025"}, {{"Dividends Per Share", 1, {0.83}, "", "USD/shares"}}), {"Q1 2025"});
  EXPECT_DOUBLE_EQ(facts[0]["values"]["Q1 2025"].get<double>(), 0.83);
}

TEST_F(FactStatementTest, AmountsPerShareOfAFilingKeepTheirSizeThroughTheReader) {
  // The XBRL reader gives each line its facts' unit; the latest filing's statement shows money in
  // millions and the rest as reported.
  const auto xbrl = edgar::parseXbrl(
      {testsupport::fixtureText("edgar/xbrl/tiny10k/zeta-20240928_htm.xml"),
       testsupport::fixtureText("edgar/xbrl/tiny10k/zeta-20240928.xsd"),
       testsupport::fixtureText("edgar/xbrl/tiny10k/zeta-20240928_pre.xml"),
       testsupport::fixtureText("edgar/xbrl/tiny10k/zeta-20240928_lab.xml"), "", ""});
  // The filing is of another company than the one looked up. The command does not compare the two,
  // so the fixture's ACME will do.
  fake->all.clear();
  fake->add("k-2024", "10-K", "2024-11-01", xbrl);
  const Value r = run("fact-statement ACME IS p1");
  std::map<std::string, Value> shown;
  // Keyed by label, so a label that occurred twice would keep only its last amount.
  for (const Value& line : r["IS"]["lines"]) shown[line["label"].get<std::string>()] = line["values"]["2024-09-28 (FY)"];
  // This amount is in millions, while the three below it must come out exactly as the filing
  // states them.
  EXPECT_EQ(shown["Net income"], 93736.0);
  EXPECT_EQ(shown["Cash dividends declared per common share"], 1.24);
  EXPECT_EQ(shown["Diluted weighted-average shares"], 15408095000.0);
  EXPECT_EQ(shown["Effective tax rate"], 0.241);
  EXPECT_TRUE(errors().empty());
}

TEST(FactStatementLines, ValuesKeepOnlyReadableCellsInColumnOrder) {
  // The columns are deliberately not in alphabetical order, to show that the values follow the
  // table and not a sorted key. Null and NaN are left out, while infinity counts as a readable
  // number. The extra name passed below has no column and is skipped without an error.
  Frame t = factXbrlTable({"B", "A", "C", "D"}, {{"Sales", 0, {3e6, Value(), kNaN, kInf}}});
  Value lines = IOpFactStatement::_extract_lines(t, {"B", "A", "C", "D", "missing"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(keysOf(lines[0]), ElementsAre("level", "label", "values"));
  EXPECT_THAT(keysOf(lines[0]["values"]), ElementsAre("B", "D"));
  EXPECT_EQ(lines[0]["values"]["B"], 3.0);
  EXPECT_TRUE(std::isinf(lines[0]["values"]["D"].get<double>()));
  // Only the named columns are read.
  EXPECT_THAT(keysOf(IOpFactStatement::_extract_lines(t, {"B"})[0]["values"]), ElementsAre("B"));
}

TEST(FactStatementLines, LevelColumnAndLevelsThatAreNoWholeNumber) {
  // A facts table reads "depth"; a table with neither column gives no lines.
  Frame facts = factFactsTable({"Q1 2025"}, {{"Revenue", 3, {1e6}}});
  EXPECT_EQ(IOpFactStatement::_extract_lines(facts, {"Q1 2025"})[0]["level"], 3);
  // Built by hand because both helpers always add a level column.
  Frame bare(std::vector<std::string>{"label", "P1"});
  bare.addRow(Value({{"label", "Sales"}, {"P1", 1e6}}));
  EXPECT_EQ(IOpFactStatement::_extract_lines(bare, {"P1"}), Value::array());

  // Text is read more strictly than a number: the number 2.0 is accepted as level 2 in the cases
  // above, but the text "2.0" is refused. 1e300 is whole but does not fit an integer, so it is
  // reported instead of being cut.
  const std::pair<Value, const char*> bad[] = {
      {kNaN, "cannot convert float NaN to integer"},
      {kInf, "cannot convert float infinity to integer"},
      {-kInf, "cannot convert float infinity to integer"},
      {"2.0", "invalid literal for int() with base 10: '2.0'"},
      {"x", "invalid literal for int() with base 10: 'x'"},
      {1e300, "level out of range: 1e+300"},
  };
  for (const auto& [level, message] : bad) {
    SCOPED_TRACE(message);
    // A good row stands before the bad one. The exception ends the whole extraction, so not even
    // the good line is returned.
    Frame t = factXbrlTable({"P1"}, {{"Fine", 0, {1e6}}, {"Sales", level, {1e6}}});
    // A try block instead of EXPECT_THROW, because the text is compared as well: the command shows
    // this message to the user as the statement's error.
    try {
      IOpFactStatement::_extract_lines(t, {"P1"});
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // A bad level on a row that is left out anyway ends nothing.
  Frame heading = factXbrlTable({"P1"}, {{"Heading", kNaN, {}}});
  // The level is converted only once the row is known to have an amount. In the opposite order a
  // heading with a bad level would cost the whole statement.
  EXPECT_EQ(IOpFactStatement::_extract_lines(heading, {"P1"}), Value::array());
}

// ---------------------------------------------------------------- cancellation

TEST_F(FactStatementTest, ACancellationPassesEveryGuard) {
  fake->cancelCompany = true;
  // An ordinary failure at this point becomes "Failed to get company ...". A cancellation must not
  // be turned into such an answer, or a stopped command would appear to have finished.
  EXPECT_THROW(run("fact-statement ACME bs p1"), boost::system::system_error);
  // Has to be reset, because the company lookup comes first and would hide the cancellation in the
  // filing list that is tried next.
  fake->cancelCompany = false;
  fake->cancelLists = true;
  EXPECT_THROW(run("fact-statement ACME bs p1"), boost::system::system_error);
  fake->cancelLists = false;
  // Inside the guard of one statement, whose failures are otherwise its entry.
  quarterly->cancelling.insert(StatementKind::Balance);
  EXPECT_THROW(run("fact-statement ACME all p1"), boost::system::system_error);
  // The guard around a statement logs what it catches, so an empty log shows that it let the
  // cancellation through without treating it as an error.
  EXPECT_TRUE(errors().empty());
}

// ---------------------------------------------------------------- a real filing

// Apple's 10-Q for the quarter ended 2025-03-29: every line of the SEC's renderings of its income
// statement (R2), balance sheet (R4) and cash flows (R7), with its figure in millions (per-share
// amounts and share counts as stated) and its level.
TEST_F(FactStatementTest, AppleStatementsMatchTheSecRenderings) {
  // The reference filing may be absent from a checkout, in which case the test is skipped instead
  // of failing.
  if (!testsupport::haveAppleXbrl()) GTEST_SKIP() << "no reference filing at " << testsupport::appleXbrlFolder();
  const auto xbrl = edgar::parseXbrl(testsupport::appleXbrlDocuments());
  fake->companies["AAPL"] = acme();
  fake->all.clear();
  fake->add("0000320193-25-000057", "10-Q", "2025-05-02", xbrl);

  Value r = run("fact-statement AAPL ALL p1");
  ASSERT_THAT(keysOf(r), ElementsAre("symbol", "IS", "BS", "CF"));
  EXPECT_TRUE(errors().empty());

  const std::pair<const char*, StatementKind> statements[] = {
      {"IS", StatementKind::Income}, {"BS", StatementKind::Balance}, {"CF", StatementKind::CashFlow}};
  const std::map<std::string, std::string> files = {{"IS", "R2.htm"}, {"BS", "R4.htm"}, {"CF", "R7.htm"}};
  for (const auto& [code, kind] : statements) {
    SCOPED_TRACE(code);
    // The table is read straight from the parser and serves as the expectation for labels, levels
    // and order. The figures are checked separately against the renderings.
    const Frame table = *xbrl->statement(kind);
    // The period columns are whatever follows the fixed metadata columns.
    const std::vector<std::string> periods(table.columns().begin() + edgar::kXbrlColumns.size(), table.columns().end());
    const Value& entry = r[code];
    EXPECT_EQ(entry["period"], periods.front());
    const Value& lines = entry["lines"];
    EXPECT_EQ(entry["line_count"], lines.size());

    // Our lines are the table's rows with an amount, in order; each is made to look as the
    // rendering shows it: negated lines negated, share counts in thousands.
    std::vector<testsupport::RenderedLine> ours;
    // Index of the next line of the command's output. It moves only for rows with an amount, so
    // table rows and output lines stay paired although headings exist on one side only.
    std::size_t at = 0;
    for (std::size_t row = 0; row < table.size(); ++row) {
      const bool hasAmount = std::any_of(periods.begin(), periods.end(), [&](const std::string& p) {
        return !table.at(row, p).is_null();
      });
      if (!hasAmount) continue;
      // Ends the test if the command produced fewer lines than the table has rows with amounts,
      // before the index runs past the end.
      ASSERT_LT(at, lines.size());
      const Value& line = lines[at++];
      EXPECT_EQ(line["label"], table.at(row, "label"));
      EXPECT_EQ(line["level"], table.at(row, "level"));
      testsupport::RenderedLine shown;
      shown.qname = table.at(row, "concept").get<std::string>();
      shown.label = line["label"].get<std::string>();
      if (table.at(row, "is_breakdown") == true) {
        shown.member = table.at(row, "dimension_member_label").get<std::string>();
        // The rendering names a member's line by the line it breaks down.
        const Value& parent = table.at(row, "parent_concept");
        // Walks from the last row to the first and does not stop at a match, so the label that
        // remains is that of the topmost row with the parent's concept. Testing before the
        // decrement keeps the unsigned index from wrapping below zero.
        for (std::size_t p = table.size(); p-- > 0;)
          if (table.at(p, "concept") == parent && table.at(p, "is_breakdown") == false)
            shown.label = table.at(p, "label").get<std::string>();
      }
      // The command gives amounts with the sign they were reported with, while the rendering flips
      // some lines. The sign is applied to the copy compared here, not to the command's result.
      const int sign = table.at(row, "preferred_sign").get<int>();
      const auto unit = testsupport::renderedUnitOf(shown.qname);
      for (const std::string& p : periods) {
        // An empty figure holds the place of a period without an amount, so that later figures
        // stay under their own column.
        if (!line["values"].contains(p)) {
          shown.figures.push_back("");
          continue;
        }
        double x = line["values"][p].get<double>() * sign;
        // Money was already divided by a million in the command, but share counts were not.
        // 15,056,133,000 becomes 15,056,133 to match a rendering in thousands.
        if (unit == testsupport::RenderedUnit::Shares) x /= 1e3;
        shown.figures.push_back(testsupport::renderedFigure(x, unit));
      }
      ours.push_back(shown);
    }
    // Catches the opposite of the check inside the loop: lines in the output that no table row
    // accounts for.
    EXPECT_EQ(at, lines.size());
    testsupport::expectSameAsRendering(ours, files.at(code), /*withFiguresOnly=*/true);
  }

  // The issue's figures, and the hierarchy: a line sits above its parts.
  auto find = [&](const char* code, const std::string& label) -> Value {
    // Returns the first line with the label, so for a label used twice the upper one is compared.
    for (const Value& line : r[code]["lines"])
      if (line["label"] == label) return line;
    // Records the failure and returns an empty object. The lookups chained to the call then give
    // null, so the comparison fails as well but the remaining checks still run.
    ADD_FAILURE() << "no line " << label;
    return Value::object();
  };
  EXPECT_EQ(find("IS", "Net sales")["values"]["2025-03-29 (Q2)"], 95359.0);
  EXPECT_EQ(find("IS", "Net income")["values"]["2025-03-29 (Q2)"], 24780.0);
  EXPECT_EQ(find("IS", "Diluted (in dollars per share)")["values"]["2025-03-29 (Q2)"], 1.65);
  EXPECT_EQ(find("BS", "Total assets")["values"]["2025-03-29"], 331233.0);
  EXPECT_EQ(find("BS", "Total assets")["level"], 0);
  EXPECT_EQ(find("BS", "Total current assets")["level"], 1);
  EXPECT_EQ(find("IS", "Net sales")["level"], 0);
  EXPECT_EQ(find("IS", "Products")["level"], 1);  // the breakdown of net sales
  EXPECT_EQ(find("CF", "Net income")["level"], 2);
  EXPECT_EQ(find("CF", "Depreciation and amortization")["level"], 3);
  EXPECT_EQ(find("CF", "Inventories")["level"], 4);
  // Share counts as stated, not scaled.
  EXPECT_EQ(find("IS", "Diluted (in shares)")["values"]["2025-03-29 (Q2)"], 15056133000.0);
}

}  // namespace
