// insider-deals: the count word, the cell conversions and dates, and the command end to end over a
// stand-in EDGAR client (which filings are read, when reading stops, what a failing filing costs).
#include "quorvex/cmds/quotes/insider_deals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <date/date.h>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "support/edgar_standin.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;
using quorvex::cmds::quotes::IOpInsiderDeals;
using testsupport::keysOf;
using ::testing::ElementsAre;
using Safe = IOpInsiderDeals::SafeType;

using testsupport::kNaN;
using testsupport::kInf;

const char* const kInsiderUsage = "Symbol is required. Usage: insider-deals <symbol> [count]";

// ---------------------------------------------------------------- words and cells

TEST(InsiderDealsWords, CountText) {
  const std::pair<const char*, long long> cases[] = {
      {"", 20},    {"abc", 20}, {"-5", 20},  {"+5", 20},  {" 5", 20},  {"5 ", 20},
      {"1.5", 20}, {"5x", 20},  {"1_0", 20}, {"\xd9\xa3", 20},  // an Arabic-Indic digit three
      {"0", 0},    {"1", 1},    {"007", 7},  {"199", 199}, {"200", 200}, {"201", 200},
      {"500", 200}, {"18446744073709551615", 200}, {"99999999999999999999999", 200},
  };
  for (const auto& [raw, limit] : cases) EXPECT_EQ(IOpInsiderDeals::_parse_count(raw), limit) << "'" << raw << "'";
}

TEST(InsiderDealsWords, SafeConversions) {
  struct Case {
    Value in;
    Safe to;
    Value out;
  };
  const Case cases[] = {
      // Absent cells: the empty value of the kind.
      {nullptr, Safe::Text, ""},
      {nullptr, Safe::Integer, 0},
      {nullptr, Safe::Float, 0.0},
      // Text: Python's text form; a NaN gives the empty text.
      {"Sale", Safe::Text, "Sale"},
      {1500, Safe::Text, "1500"},
      {1500.0, Safe::Text, "1500.0"},
      {kNaN, Safe::Text, ""},
      {kInf, Safe::Text, "inf"},
      {true, Safe::Text, "True"},
      // Integer: reals cut toward zero, texts whole decimal numbers, anything else 0.
      {1500.0, Safe::Integer, 1500},
      {-2.7, Safe::Integer, -2},
      {2.7, Safe::Integer, 2},
      {kNaN, Safe::Integer, 0},
      {42, Safe::Integer, 42},
      {" 42 ", Safe::Integer, 42},
      {"-7", Safe::Integer, -7},
      {"1_000", Safe::Integer, 1000},
      {"1500.0", Safe::Integer, 0},
      {"abc", Safe::Integer, 0},
      {"", Safe::Integer, 0},
      {"99999999999999999999", Safe::Integer, 0},
      {true, Safe::Integer, 1},
      {Value::array({1}), Safe::Integer, 0},
      // Float: numbers as they are, texts decimal numbers, anything else 0.0.
      {12.5, Safe::Float, 12.5},
      {3, Safe::Float, 3.0},
      {" 2.5 ", Safe::Float, 2.5},
      {"1e3", Safe::Float, 1000.0},
      {"inf", Safe::Float, kInf},
      {"abc", Safe::Float, 0.0},
      {"", Safe::Float, 0.0},
      {false, Safe::Float, 0.0},
      {Value::object(), Safe::Float, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump() + " as kind " + std::to_string(static_cast<int>(c.to)));
    const Value out = IOpInsiderDeals::_safe(c.in, c.to);
    EXPECT_EQ(out, c.out);
    // The kind of the result is the target's, whatever came in.
    switch (c.to) {
      case Safe::Text:
        EXPECT_TRUE(out.is_string());
        break;
      case Safe::Integer:
        EXPECT_TRUE(out.is_number_integer());
        break;
      case Safe::Float:
        EXPECT_TRUE(out.is_number_float());
        break;
    }
  }
  // A not-a-number stays one as a float, from a number or from text.
  for (const Value& nan : {Value(kNaN), Value("nan"), Value(" NaN ")}) {
    const Value out = IOpInsiderDeals::_safe(nan, Safe::Float);
    ASSERT_TRUE(out.is_number_float()) << nan.dump();
    EXPECT_TRUE(std::isnan(out.get<double>())) << nan.dump();
  }
  // A real past 64 bits is no count: the empty value, as for a text past 64 bits.
  for (double x : {1e20, -1e20, 9223372036854775808.0}) EXPECT_EQ(IOpInsiderDeals::_safe(x, Safe::Integer), 0) << x;
  EXPECT_EQ(IOpInsiderDeals::_safe(9223372036854774784.0, Safe::Integer), 9223372036854774784LL);
  // An infinite real made integer is not absorbed.
  for (double x : {kInf, -kInf}) EXPECT_THROW(IOpInsiderDeals::_safe(x, Safe::Integer), std::overflow_error) << x;
}

TEST(InsiderDealsWords, Dates) {
  const std::pair<const char*, const char*> good[] = {
      {"2024-03-05", "2024-03-05"},
      {"2024-03-05T00:00:00", "2024-03-05"},
      {"2024-03-05T23:59:59", "2024-03-05"},
      {"2024-03-05T10:30", "2024-03-05"},
      {"2024-03-05 10:30:00", "2024-03-05"},
      {"2024-03-05T10:30:00.125Z", "2024-03-05"},
      {"2024-03-05T22:30:00-05:00", "2024-03-05"},  // the date as written, not moved to UTC
      {"2022-12-13-05:00", "2022-12-13"},           // a date with its filer's zone
      {"2024-03-05+0530", "2024-03-05"},
      {"2024-03-05Z", "2024-03-05"},
      {" 2024-03-05 ", "2024-03-05"},
      {"2024-02-29", "2024-02-29"},
  };
  for (const auto& [in, out] : good) EXPECT_EQ(IOpInsiderDeals::_format_date(in), out) << in;

  const Value bad[] = {"2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10", "2024-03-00", "05/03/2024",
                       "2024-3-5",   "20240305",   "March 5, 2024", "2024-03-05T",
                       "2024-03-05T25:00", "2024-03-05T10:60", "2024-03-05 10", "2024-03-05x", "2024-03-05+5",
                       "2024-03-05Z+01:00", "2024-03-05T10:30:00.", true, 2024.5, Value::array()};
  for (const Value& in : bad) EXPECT_THROW(IOpInsiderDeals::_format_date(in), std::invalid_argument) << in.dump();

  // Missing cells give the empty text, an empty or blank text among them (the ownership reader's
  // date it could not read); a table instant gives its day in UTC.
  for (const Value& missing : {Value(nullptr), Value(kNaN), Value(""), Value("   "), Value(" \t\n")})
    EXPECT_EQ(IOpInsiderDeals::_format_date(missing), "") << missing.dump();
  using namespace std::chrono;
  const date::sys_days fifth = date::year(2024) / 3 / 5;
  const auto lateOnTheFifth = fifth + hours(23) + minutes(59) + nanoseconds(1);
  EXPECT_EQ(IOpInsiderDeals::_format_date(hobkit::frame::timeCell(lateOnTheFifth)), "2024-03-05");
  EXPECT_EQ(IOpInsiderDeals::_format_date(hobkit::frame::timeCell(fifth)), "2024-03-05");
}

// ---------------------------------------------------------------- transaction tables

// A transaction table with the client's columns (or `columns`); each row a mapping of its cells.
Frame tableOf(const std::vector<Value>& rows,
              std::vector<std::string> columns = {edgar::kTransactionColumns.begin(), edgar::kTransactionColumns.end()}) {
  Frame t(std::move(columns));
  for (const Value& r : rows) t.addRow(r);
  return t;
}

// A sale by the CFO: `shares` at 10.0 on `day`.
Value sale(long long shares, const char* day = "2024-03-05", const char* insider = "Doe Jane") {
  return {{"Date", day},
          {"Insider", insider},
          {"Position", "Chief Financial Officer"},
          {"Transaction Type", "Sale"},
          {"Code", "S"},
          {"Shares", static_cast<double>(shares)},
          {"Price", 10.0},
          {"Value", shares * 10.0},
          {"Remaining Shares", 5000.0}};
}

// The rows' shares in result order, to see which rows were taken.
std::vector<long long> sharesOf(const Value& result) {
  std::vector<long long> out;
  for (const Value& t : result["trades"]) out.push_back(t["shares"].get<long long>());
  return out;
}

// A report whose transaction table cancels, as a cancelled read on the worker pool would.
struct CancellingReport : edgar::OwnershipReport {
  Frame transactions() const override {
    testsupport::throwCancelled();
  }
};

class InsiderDealsTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    quorvex::cmds::quotes::setEdgarFactory([this](const quorvex::cmds::IOp&) {
      ++clients;
      return fake;
    });
    edgar::Company acme;
    acme.cik = "0000000042";
    acme.name = "Acme Corp";
    acme.tickers = {"ACME"};
    fake->companies["ACME"] = acme;
  }
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  // A Form 4 filing (appended: add the newest first) whose report lists `rows`.
  std::shared_ptr<testsupport::StandInOwnership> report(const std::string& acc, const std::vector<Value>& rows,
                                                        const std::string& form = "4") {
    fake->addFiling(acc, form);
    auto r = std::make_shared<testsupport::StandInOwnership>();
    r->documentType = form;
    r->table = tableOf(rows);
    fake->ownerships[acc] = r;
    return r;
  }
  // A filing whose report cannot be turned into entries, in one of five ways.
  void failing(const std::string& acc, int how) {
    switch (how % 5) {
      case 0:  // the document cannot be fetched
        fake->addFiling(acc, "4");
        fake->failingDocs.insert(acc);
        break;
      case 1:  // the table cannot be built
        report(acc, {})->fail = true;
        break;
      case 2:  // a date that is no date
        report(acc, {sale(1, "2024-02-30")});
        break;
      case 3:  // an infinite share count
        report(acc, {{{"Date", "2024-03-05"}, {"Shares", kInf}}});
        break;
      default:  // a date of another shape
        report(acc, {sale(1, "03/05/2024")});
        break;
    }
  }
  Value runOp(const char* sym, const char* count = "") {
    IOpInsiderDeals op;
    op.symbol = sym;
    op.count_str = count;
    return testsupport::answerOf([&] { return th->wait(op.run()); });
  }
  std::vector<std::string> warnings() const { return log.messages(Level::warning); }

  std::shared_ptr<testsupport::StandInEdgar> fake = std::make_shared<testsupport::StandInEdgar>();
  int clients = 0;
};

// ---------------------------------------------------------------- the command

TEST_F(InsiderDealsTest, RegisteredUnderItsWordsWithItsSummary) {
  auto table = quorvex::cmds::CMD_TABLE();
  for (const char* word : {"insider-deals", "insider"}) {
    ASSERT_TRUE(table.at("quotes").contains(word)) << word;
    EXPECT_EQ(quorvex::cmds::firstHelpLine(table.at("quotes").at(word)->help),
              "SEC Form 4 insider transaction history.");
  }
  IOpInsiderDeals op;
  ASSERT_EQ(op.argmap().size(), 2u);
}

TEST_F(InsiderDealsTest, WordsReachTheCommandThroughBothNames) {
  report("a-1", {sale(100), sale(200)});
  report("a-2", {sale(300)});
  struct Case {
    const char* line;
    std::vector<long long> shares;
  };
  const Case cases[] = {
      {"insider-deals acme", {100, 200, 300}},
      {"insider ACME 2", {100, 200}},
      {"insider acme 007", {100, 200, 300}},
      {"insider-deals ACME 1.5", {100, 200, 300}},  // not a count: the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Value r = run(c.line);
    EXPECT_THAT(keysOf(r), ElementsAre("symbol", "count", "trades"));
    EXPECT_EQ(r["symbol"], "ACME");
    EXPECT_EQ(r["count"], c.shares.size());
    EXPECT_EQ(sharesOf(r), c.shares);
  }
  // A count that is none only warns (the table of research commands' warnings has it).
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[insider-deals] '1.5' is no count of trades; showing the latest 20 of ACME"});
}

TEST_F(InsiderDealsTest, MissingSymbolSetsTheIdentityButLooksNothingUp) {
  for (const char* sym : {"", "   ", " \t "}) {
    SCOPED_TRACE(std::string("'") + sym + "'");
    edgar::setIdentity("someone else");
    const int before = clients;
    EXPECT_EQ(runOp(sym, "5"), Value({{"error", kInsiderUsage}}));
    EXPECT_EQ(edgar::identity(), edgar::kIdentity);
    EXPECT_EQ(clients, before + 1);
  }
  EXPECT_EQ(run("insider-deals"), Value({{"error", kInsiderUsage}}));
  EXPECT_TRUE(fake->looked.empty());
  EXPECT_TRUE(fake->queries.empty());
  // The usage is the dispatched line's one log line (the runs above reach no dispatcher).
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("[insider-deals] ") + kInsiderUsage});
}

TEST_F(InsiderDealsTest, SymbolIsNormalisedAndOnlyRecentForm4FilingsAreListed) {
  report("a-1", {sale(100)});
  report("a-2", {sale(200)}, "4/A");  // an amendment's report is a Form 4 report too
  fake->addFiling("k-1", "10-K");
  const Value r = runOp("  acme\t");
  EXPECT_EQ(r["symbol"], "ACME");
  EXPECT_THAT(fake->looked, ElementsAre("ACME"));
  ASSERT_EQ(fake->queries.size(), 1u);
  EXPECT_EQ(fake->queries[0].form, "4");
  EXPECT_FALSE(fake->queries[0].fullHistory);
  EXPECT_TRUE(fake->queries[0].amendments);
  EXPECT_EQ(fake->queries[0].accession, "");
  EXPECT_EQ(sharesOf(r), (std::vector<long long>{100, 200}));
  EXPECT_THAT(fake->docsRead, ElementsAre("ownership:a-1", "ownership:a-2"));
}

TEST_F(InsiderDealsTest, LookupAndListingFailures) {
  EXPECT_EQ(runOp("nope"), Value({{"error", "Failed to get company NOPE: No company found for ticker 'NOPE'"}}));
  EXPECT_TRUE(fake->queries.empty());
  fake->failingLists.insert("4");
  EXPECT_EQ(runOp("acme"), Value({{"error", "Failed to get Form 4 filings: submissions unreachable"}}));
  EXPECT_TRUE(fake->docsRead.empty());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(InsiderDealsTest, NothingToReadGivesAnEmptyList) {
  const Value empty = {{"symbol", "ACME"}, {"count", 0}, {"trades", Value::array()}};
  // No Form 4 filing at all.
  fake->addFiling("k-1", "10-K");
  EXPECT_EQ(runOp("ACME"), empty);
  // Count 0: the company is looked up and its filings listed, but no report is read.
  report("a-1", {sale(100)});
  EXPECT_EQ(runOp("ACME", "0"), empty);
  EXPECT_EQ(fake->looked.size(), 2u);
  EXPECT_EQ(fake->queries.size(), 2u);
  EXPECT_TRUE(fake->docsRead.empty());
}

TEST_F(InsiderDealsTest, ReadingStopsAtTheCount) {
  report("a-1", {sale(1), sale(2), sale(3), sale(4), sale(5)});
  report("a-2", {sale(6)});
  EXPECT_EQ(sharesOf(runOp("ACME", "3")), (std::vector<long long>{1, 2, 3}));
  EXPECT_THAT(fake->docsRead, ElementsAre("ownership:a-1"));
  // A count met exactly at a filing's last row reads no further filing either.
  fake->docsRead.clear();
  EXPECT_EQ(sharesOf(runOp("ACME", "5")), (std::vector<long long>{1, 2, 3, 4, 5}));
  EXPECT_THAT(fake->docsRead, ElementsAre("ownership:a-1"));
  // Past the cap of 200.
  std::vector<Value> many;
  for (int i = 0; i < 250; ++i) many.push_back(sale(i));
  fake->all.clear();
  report("b-1", many);
  EXPECT_EQ(runOp("ACME", "500")["count"], 200);
}

TEST_F(InsiderDealsTest, SkippedFilingsAreNoErrors) {
  // Six filings without entries, none an error (six errors would stop the run).
  fake->addFiling("s-1", "4");  // no ownership document
  report("s-2", {sale(1)}, "4")->documentType = "3";
  report("s-3", {sale(1)}, "4")->documentType = "5";
  report("s-4", {});            // an empty table
  fake->addFiling("s-5", "4");
  report("s-6", {});
  report("g-1", {sale(100)});
  const Value r = runOp("ACME");
  EXPECT_EQ(sharesOf(r), (std::vector<long long>{100}));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(InsiderDealsTest, FiveFailingFilingsAreSkippedTheSixthStopsTheRun) {
  report("g-1", {sale(1)});
  for (int i = 0; i < 5; ++i) {
    failing("f-" + std::to_string(i), i);
    report("g-" + std::to_string(i + 2), {sale(i + 2)});
  }
  // Each failing filing is named, and the answer says which were not read: the list is not whole.
  Value r = runOp("ACME");
  EXPECT_EQ(sharesOf(r), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(r.contains("error"));
  ASSERT_EQ(r["unread"].size(), 5u) << r.dump();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r["unread"][i]["accession_number"], "f-" + std::to_string(i));
    EXPECT_FALSE(r["unread"][i]["error"].get<std::string>().empty());
  }
  EXPECT_EQ(warnings().size(), 5u);
  EXPECT_THAT(warnings()[0], ::testing::HasSubstr("Form 4 filing f-0 ("));
  EXPECT_THAT(warnings()[0], ::testing::HasSubstr("document of f-0 unreachable"));

  // A sixth: reading stops there, with one more warning, and nothing after it is read.
  failing("f-5", 0);
  report("g-7", {sale(7)});
  fake->docsRead.clear();
  log.clear();
  r = runOp("ACME");
  EXPECT_EQ(sharesOf(r), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(r["unread"].size(), 6u);
  EXPECT_EQ(warnings().size(), 7u);
  EXPECT_EQ(warnings().back(), "[insider-deals] Too many parse errors, stopping");
  EXPECT_EQ(fake->docsRead.back(), "ownership:f-5");
}

TEST_F(InsiderDealsTest, RowsTakenBeforeAFilingFailsStay) {
  report("a-1", {sale(1), sale(2), sale(3, "2024-02-30"), sale(4)});
  report("a-2", {sale(5)});
  const Value r = runOp("ACME");
  EXPECT_EQ(sharesOf(r), (std::vector<long long>{1, 2, 5}));
  ASSERT_EQ(r["unread"].size(), 1u) << r.dump();
  EXPECT_EQ(r["unread"][0]["accession_number"], "a-1");
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(InsiderDealsTest, EntriesCopyTheCellsAsTheyCome) {
  report("a-1", {
                    // The client's own value, not shares times price; codes as text.
                    {{"Date", "2024-03-05T16:45:00"},
                     {"Insider", "Doe Jane; Roe Rick"},
                     {"Position", "Director, 10% Owner"},
                     {"Transaction Type", "Exercise (derivative)"},
                     {"Code", "M"},
                     {"Shares", 1500.0},
                     {"Price", 8.88},
                     {"Value", 12345.678},
                     {"Remaining Shares", 301097.0}},
                    // Missing and not-a-number cells.
                    {{"Date", kNaN}, {"Code", 4}, {"Shares", kNaN}, {"Price", kNaN}, {"Value", kNaN},
                     {"Remaining Shares", kNaN}},
                });
  const Value r = runOp("ACME");
  ASSERT_EQ(r["count"], 2);
  const Value& first = r["trades"][0];
  EXPECT_THAT(keysOf(first), ElementsAre("transaction_type", "code", "shares", "price", "value", "date", "insider",
                                         "position", "remaining_shares"));
  EXPECT_EQ(first, Value({{"transaction_type", "Exercise (derivative)"},
                          {"code", "M"},
                          {"shares", 1500},
                          {"price", 8.88},
                          {"value", 12345.678},
                          {"date", "2024-03-05"},
                          {"insider", "Doe Jane; Roe Rick"},
                          {"position", "Director, 10% Owner"},
                          {"remaining_shares", 301097}}));
  EXPECT_TRUE(first["shares"].is_number_integer());
  const Value& second = r["trades"][1];
  EXPECT_EQ(second["transaction_type"], "");
  EXPECT_EQ(second["code"], "4");
  EXPECT_EQ(second["shares"], 0);
  EXPECT_TRUE(std::isnan(second["price"].get<double>()));
  EXPECT_TRUE(std::isnan(second["value"].get<double>()));
  EXPECT_EQ(second["date"], "");
  EXPECT_EQ(second["insider"], "");
  EXPECT_EQ(second["remaining_shares"], 0);
}

TEST_F(InsiderDealsTest, MissingColumnsGiveEmptyValuesInEveryEntry) {
  fake->addFiling("a-1", "4");
  auto r = std::make_shared<testsupport::StandInOwnership>();
  r->documentType = "4";
  r->table = tableOf({{{"Shares", 10}}, {{"Shares", 20}}}, {"Shares"});
  fake->ownerships["a-1"] = r;
  const Value out = runOp("ACME");
  ASSERT_EQ(out["count"], 2);
  for (const Value& t : out["trades"]) {
    EXPECT_EQ(t["transaction_type"], "");
    EXPECT_EQ(t["code"], "");
    EXPECT_EQ(t["price"], 0.0);
    EXPECT_TRUE(t["price"].is_number_float());
    EXPECT_EQ(t["value"], 0.0);
    EXPECT_EQ(t["date"], "");
    EXPECT_EQ(t["insider"], "");
    EXPECT_EQ(t["position"], "");
    EXPECT_EQ(t["remaining_shares"], 0);
  }
  EXPECT_EQ(sharesOf(out), (std::vector<long long>{10, 20}));
}

// ---------------------------------------------------------------- Form 4 documents

// A Form 4 of seven sales and purchases by one director: the 2nd to 5th without a readable date (a
// footnote only, an empty cell, "12/02/2025", "2025-13-45"), the 6th with 1e20 shares.
class InsiderDealsDocumentTest : public InsiderDealsTest {
 protected:
  void SetUp() override {
    InsiderDealsTest::SetUp();
    fake->addFiling("d-1", "4");
    fake->ownerships["d-1"] = std::make_shared<edgar::OwnershipReport>(
        edgar::parseOwnership(testsupport::fixtureText("edgar/documents/form4-unreadable-cells.xml")));
    report("g-1", {sale(800)});  // an older filing after it
  }
  std::vector<std::string> datesOf(const Value& result) const {
    std::vector<std::string> out;
    for (const Value& t : result["trades"]) out.push_back(t["date"].get<std::string>());
    return out;
  }
};

TEST_F(InsiderDealsDocumentTest, TransactionsWithoutAReadableDateKeepAnEmptyDate) {
  const Value r = runOp("ACME");
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["count"], 8);
  EXPECT_THAT(datesOf(r), ElementsAre("2025-12-01", "", "", "", "", "2025-12-03", "2025-12-04", "2024-03-05"));
  EXPECT_EQ(sharesOf(r), (std::vector<long long>{100, 200, 300, 400, 500, 0, 700, 800}));
  // An undated row is whole otherwise.
  EXPECT_EQ(r["trades"][1], Value({{"transaction_type", "Sale"},
                                   {"code", "S"},
                                   {"shares", 200},
                                   {"price", 10.0},
                                   {"value", 2000.0},
                                   {"date", ""},
                                   {"insider", "Roe Rick"},
                                   {"position", "Director"},
                                   {"remaining_shares", 9700}}));
  // Nothing counted as a failing filing.
  EXPECT_TRUE(log.messages().empty());
  // Reading stops at the count as ever, undated rows counting like the others.
  EXPECT_THAT(datesOf(runOp("ACME", "3")), ElementsAre("2025-12-01", "", ""));
}

TEST_F(InsiderDealsDocumentTest, ACountPast64BitsIsAMissingCellInAKeptRow) {
  const Value r = runOp("ACME");
  ASSERT_EQ(r["count"], 8) << r.dump();
  // The purchase of 1e20 shares, 1e20 held afterwards: both counts unreadable, the rest read.
  EXPECT_EQ(r["trades"][5], Value({{"transaction_type", "Purchase"},
                                   {"code", "P"},
                                   {"shares", 0},
                                   {"price", 10.0},
                                   {"value", 0.0},
                                   {"date", "2025-12-03"},
                                   {"insider", "Roe Rick"},
                                   {"position", "Director"},
                                   {"remaining_shares", 0}}));
  EXPECT_EQ(r["trades"][6]["shares"], 700);
  EXPECT_EQ(r["trades"][7]["shares"], 800);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(InsiderDealsTest, ACancellationPassesEveryGuard) {
  fake->cancelCompany = true;
  EXPECT_THROW(runOp("ACME"), boost::system::system_error);
  fake->cancelCompany = false;
  fake->cancellingLists.insert("4");
  EXPECT_THROW(runOp("ACME"), boost::system::system_error);
  fake->cancellingLists.clear();
  // Inside a filing's guard, whose failures are otherwise parse errors: reading the report, and
  // building its table.
  failing("f-1", 0);
  fake->addFiling("c-1", "4");
  fake->cancellingDocs.insert("c-1");
  EXPECT_THROW(run("insider ACME"), boost::system::system_error);
  fake->cancellingDocs.clear();
  auto cancelling = std::make_shared<CancellingReport>();
  cancelling->documentType = "4";
  fake->ownerships["c-1"] = cancelling;
  EXPECT_THROW(runOp("ACME"), boost::system::system_error);
  // Only the failing filing read before the cancellation was named.
  for (const std::string& message : log.messages()) EXPECT_THAT(message, ::testing::HasSubstr("f-1"));
}

// Over the real EDGAR client and a loopback archive: a Form 4 that cannot be fetched or read (an
// error status, one retried to the end, a body cut short, a page or nothing answered 200) is named
// with its address and why, and the line fails: with an error when it was the only one, else
// with the trades of the others and the unread one listed.
class InsiderDealsArchiveTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    quorvex::cmds::quotes::setEdgarFactory(
        [this](const quorvex::cmds::IOp&) -> std::shared_ptr<edgar::Edgar> { return sec.client(th.dataDir()); });
  }
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }
  std::size_t failures() { return th->dispatch().d.failures(); }
  std::vector<std::string> warnings() const { return log.messages(Level::warning); }
  std::string form4Path(const std::string& accession) const {
    return testsupport::EdgarService::folderPath("0000000042", accession) + "/form4.xml";
  }

  testsupport::EdgarService sec;
};

TEST_F(InsiderDealsArchiveTest, AForm4ThatCannotBeReadIsNamedAndTheLineFails) {
  using Reply = testsupport::HttpServer::Reply;
  const std::string form4 = testsupport::fixtureText("edgar/documents/form4-unreadable-cells.xml");
  Reply cut = Reply::text(form4, 200, "application/xml");
  cut.cutAfter = form4.size() / 2;
  const std::vector<std::pair<std::string, Reply>> answers = {
      {"404", Reply::text("gone", 404)},
      {"500", Reply::text("oops", 500)},
      {"503", Reply::text("busy", 503)},
      {"a body cut short", cut},
      {"an HTML page", Reply::text("<html><body>Access Denied</body></html>", 200, "text/html")},
      {"nothing", Reply::text("", 200, "application/xml")},
  };
  const std::vector<std::string> accessions = {"0000000042-26-000003", "0000000042-26-000002", "0000000042-26-000001"};
  for (const auto& [what, reply] : answers) {
    SCOPED_TRACE(what);
    for (const bool alone : {true, false}) {
      // Fresh documents and submissions each time: nothing kept by the run before.
      std::filesystem::remove_all(th.dataDir() / "edgar");
      std::filesystem::remove_all(th.dataDir() / ".cache");
      std::vector<testsupport::SubmissionRow> rows;
      for (std::size_t i = 0; i < (alone ? 1u : accessions.size()); ++i) {
        rows.push_back({accessions[i], "4", "2026-01-0" + std::to_string(3 - i), "2026-01-01", false, "form4.xml"});
        sec.server.on(form4Path(accessions[i]), i == 0 ? reply : Reply::text(form4, 200, "application/xml"));
      }
      sec.company(testsupport::acmeCompany(), rows);
      log.clear();
      const std::size_t before = failures();
      const Value r = run("insider-deals ACME 200");
      EXPECT_EQ(failures(), before + 1) << r.dump();
      const std::string address = sec.server.url(testsupport::EdgarService::folderPath("0000000042", accessions[0]));
      ASSERT_EQ(warnings().size(), 1u);
      EXPECT_THAT(warnings()[0], ::testing::HasSubstr(accessions[0]));
      EXPECT_THAT(warnings()[0], ::testing::HasSubstr(address));
      if (alone) {
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_THAT(r["error"].get<std::string>(), ::testing::HasSubstr("could not be read"));
        EXPECT_FALSE(r.contains("trades"));
      } else {
        EXPECT_EQ(r["count"], 14) << r.dump();  // seven transactions in each readable report
        ASSERT_EQ(r["unread"].size(), 1u);
        EXPECT_EQ(r["unread"][0]["accession_number"], accessions[0]);
        EXPECT_EQ(r["unread"][0]["address"], address);
      }
    }
  }
}

}  // namespace

