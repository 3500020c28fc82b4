// filing: the words and the mode they choose, list rows and their cell conversions, the detail
// with its exhibits, the error mappings with their log lines, and cancellations, over a stand-in
// EDGAR client.
#include "quorvex/cmds/quotes/filing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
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
#include "support/edgar_standin.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;
using quorvex::cmds::quotes::IOpSecFiling;
using testsupport::keysOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testsupport::kNaN;
using testsupport::kInf;

constexpr const char* kFilingUsage = "Symbol is required. Usage: filing <symbol> [type]";
constexpr const char* kTenK = "0000000042-24-000010";  // the fixture's annual report
constexpr const char* kTenQ = "0000000042-24-000020";  // the fixture's quarterly report

using testsupport::err;

edgar::Company companyOf(std::string cik, std::string name, std::vector<std::string> tickers) {
  edgar::Company c;
  c.cik = std::move(cik);
  c.name = std::move(name);
  c.tickers = std::move(tickers);
  return c;
}

class FilingTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    quorvex::cmds::quotes::setEdgarFactory([this](const quorvex::cmds::IOp&) {
      ++clients;
      return fake;
    });
    fake->companies["ACME"] = companyOf("0000000042", "Acme Corp", {"ACME", "ACME-P"});
    // Known by a ticker the service lists without the company's own tickers.
    fake->companies["GHOST"] = companyOf("0000000077", "Ghost Holdings", {});
    // Newest first: a quarterly report, then an annual report whose period is not given.
    edgar::Filing& q = fake->addFiling(kTenQ, "10-Q");
    q.cik = "0000000042";
    q.filingDate = "2024-05-03";
    q.reportDate = "2024-03-30";
    q.isXBRL = true;
    q.isInlineXBRL = true;
    q.size = 5'120'333;
    q.primaryDocument = "acme-20240330.htm";
    edgar::Filing& k = fake->addFiling(kTenK, "10-K");
    k.cik = "0000000042";
    k.filingDate = "2024-02-01";
    k.size = 912;
    k.primaryDocument = "acme-10k.htm";
    fake->exhibitLists[kTenQ] = {{"31.1", "Certification of the CEO", "ex311.htm", "EX-31.1"},
                                 {"32", "", "ex32.htm", "EX-32"},
                                 {"", "Inline XBRL cover page", "ex104.htm", "EX-104"}};
  }
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  // A run() awaited straight: its answer, also when it fails.
  Value wait(boost::asio::awaitable<Value> work) {
    return testsupport::answerOf([&] { return th->wait(std::move(work)); });
  }
  std::vector<std::string> errors() const { return log.messages(Level::error); }

  std::shared_ptr<testsupport::StandInEdgar> fake = std::make_shared<testsupport::StandInEdgar>();
  int clients = 0;
};

// ---------------------------------------------------------------- registration and words

TEST_F(FilingTest, RegisteredUnderBothWordsWithItsSummaryAndArguments) {
  auto table = quorvex::cmds::CMD_TABLE();
  for (const char* word : {"filing", "filings"}) {
    ASSERT_TRUE(table.at("quotes").contains(word)) << word;
    const auto& entry = table.at("quotes").at(word);
    EXPECT_EQ(entry->name, "IOpSecFiling");
    EXPECT_THAT(entry->names, ElementsAre("filing", "filings"));
    EXPECT_EQ(quorvex::cmds::firstHelpLine(entry->help), "SEC EDGAR filing listing.");
  }
  IOpSecFiling op;
  std::vector<std::string> names, descs;
  for (const auto& a : op.argmap()) {
    names.push_back(a.name());
    descs.push_back(a.description());
  }
  EXPECT_THAT(names, ElementsAre("symbol", "type_arg", "accession"));
  EXPECT_THAT(descs, ElementsAre("Stock symbol", "Filing type: 10-K/10-Q/8-K or 'detail'",
                                 "Accession number (for detail mode)"));
}

// Which mode each command line takes and exactly what it asks of the client.
TEST_F(FilingTest, WordsChooseTheModeAndTheQuery) {
  struct Case {
    const char* line;
    bool detail;
    const char* form;       // of the first filings request
    const char* accession;  // of the first filings request
    bool none = false;      // the form matches no filing: the recent list is asked for its forms
  };
  const Case cases[] = {
      {"filing acme", false, "", ""},
      {"filings ACME", false, "", ""},
      {"filing ACME 10-q", false, "10-Q", ""},
      {"filing ACME 10-K/a", false, "10-K/A", "", true},
      {"filing ACME Def14a", false, "DEF14A", "", true},
      // A third word is not read in list mode.
      {"filing ACME 10-q 0000000042-24-000020", false, "10-Q", ""},
      // An accession number without the word detail is a form like any other word.
      {"filing ACME 0000000042-24-000020", false, "0000000042-24-000020", "", true},
      {"filing ACME detail 0000000042-24-000020", true, "", kTenQ},
      {"filings ACME Detail 0000000042-24-000020", true, "", kTenQ},
      {"filing ACME DETAIL 000000004224000020", true, "", kTenQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake->looked.clear();
    fake->queries.clear();
    const Value r = run(c.line);
    EXPECT_THAT(fake->looked, ElementsAre("ACME"));
    ASSERT_EQ(fake->queries.size(), c.none ? 2u : 1u);
    EXPECT_EQ(fake->queries[0].form, c.form);
    EXPECT_EQ(fake->queries[0].accession, c.accession);
    EXPECT_FALSE(fake->queries[0].fullHistory);
    EXPECT_TRUE(fake->queries[0].amendments);
    if (c.none) {
      EXPECT_EQ(fake->queries[1].form, "");
      EXPECT_FALSE(fake->queries[1].fullHistory);
      EXPECT_THAT(keysOf(r), ElementsAre("error"));
    } else if (c.detail) {
      EXPECT_EQ(r["accession_number"], kTenQ);
    } else {
      EXPECT_THAT(keysOf(r), ElementsAre("symbol", "count", "filings"));
    }
  }
}

TEST_F(FilingTest, MissingSymbolSetsTheIdentityButLooksNothingUp) {
  edgar::setIdentity("someone else");
  EXPECT_EQ(run("filing"), err(kFilingUsage));
  EXPECT_EQ(edgar::identity(), edgar::kIdentity);
  EXPECT_EQ(clients, 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("[filing] ") + kFilingUsage});
  log.clear();

  // Blanks only are no symbol, whatever else is typed.
  IOpSecFiling blank;
  blank.symbol = " \t ";
  blank.type_arg = "detail";
  blank.accession = kTenQ;
  EXPECT_EQ(wait(blank.run()), err(kFilingUsage));
  EXPECT_EQ(clients, 2);
  EXPECT_THAT(fake->looked, IsEmpty());
  EXPECT_THAT(fake->queries, IsEmpty());
  EXPECT_TRUE(log.messages().empty());

  // Blanks around every word are dropped.
  IOpSecFiling padded;
  padded.symbol = "  acme ";
  padded.type_arg = " detail  ";
  padded.accession = " 0000000042-24-000020 ";
  EXPECT_EQ(wait(padded.run())["accession_number"], kTenQ);
  EXPECT_THAT(fake->looked, ElementsAre("ACME"));
}

TEST_F(FilingTest, FailedCompanyLookupIsLoggedOnceAndListsNothing) {
  for (const char* line : {"filing nope", "filing nope detail 0000000042-24-000020"}) {
    SCOPED_TRACE(line);
    log.clear();
    EXPECT_EQ(run(line), err("Failed to get company NOPE: No company found for ticker 'NOPE'"));
    EXPECT_THAT(errors(), ElementsAre("[filing] Failed to get company NOPE: No company found for ticker 'NOPE'"));
    EXPECT_EQ(log.messages().size(), 1u);
  }
  EXPECT_THAT(fake->queries, IsEmpty());
}

// ---------------------------------------------------------------- list mode

TEST_F(FilingTest, ListRowsFollowTheFilingTable) {
  const Value r = run("filing acme");
  ASSERT_THAT(keysOf(r), ElementsAre("symbol", "count", "filings"));
  EXPECT_EQ(r["symbol"], "ACME");
  EXPECT_EQ(r["count"], 2);
  ASSERT_EQ(r["filings"].size(), 2u);
  const Value& q = r["filings"][0];
  EXPECT_THAT(keysOf(q), ElementsAre("form", "filing_date", "period_of_report", "accession_number", "is_xbrl",
                                     "is_inline_xbrl", "size", "primary_document"));
  EXPECT_EQ(q, Value({{"form", "10-Q"},
                      {"filing_date", "2024-05-03"},
                      {"period_of_report", "2024-03-30"},
                      {"accession_number", kTenQ},
                      {"is_xbrl", true},
                      {"is_inline_xbrl", true},
                      {"size", 5'120'333},
                      {"primary_document", "acme-20240330.htm"}}));
  // A period the service does not give is the empty text, never a placeholder.
  EXPECT_EQ(r["filings"][1], Value({{"form", "10-K"},
                                    {"filing_date", "2024-02-01"},
                                    {"period_of_report", ""},
                                    {"accession_number", kTenK},
                                    {"is_xbrl", false},
                                    {"is_inline_xbrl", false},
                                    {"size", 912},
                                    {"primary_document", "acme-10k.htm"}}));

  // The filter is the client's business: the command sends it and shows what comes back. A list
  // shows the amendments as filed, also one that carries no statements of its own.
  fake->addFiling("0000000042-24-000030", "10-K/A");
  const Value annual = run("filing ACME 10-k");
  EXPECT_EQ(annual["count"], 2);
  EXPECT_EQ(annual["filings"][0]["accession_number"], kTenK);
  EXPECT_EQ(annual["filings"][1]["accession_number"], "0000000042-24-000030");
  EXPECT_TRUE(errors().empty());
}

TEST_F(FilingTest, ListShowsAtMostThirtyRowsInTheTablesOrder) {
  fake->all.clear();
  for (int i = 0; i < 45; ++i) {
    char acc[32];
    std::snprintf(acc, sizeof acc, "0000000042-23-%06d", 100 - i);
    fake->addFiling(acc, i % 3 == 0 ? "8-K" : "4");
  }
  const Value r = run("filing ACME");
  EXPECT_EQ(r["count"], 30);
  ASSERT_EQ(r["filings"].size(), 30u);
  EXPECT_EQ(r["filings"][0]["accession_number"], "0000000042-23-000100");
  EXPECT_EQ(r["filings"][29]["accession_number"], "0000000042-23-000071");

  // "count" is the rows shown, not the company's filings: 15 of the 45 are 8-Ks.
  EXPECT_EQ(run("filing ACME 8-k")["count"], 15);
}

TEST_F(FilingTest, EmptyListAndCompanyWithoutTickers) {
  // Without tickers, the list names the company by the symbol as typed, upper-cased.
  fake->all.clear();
  EXPECT_EQ(run("filing ghost"), Value({{"symbol", "GHOST"}, {"count", 0}, {"filings", Value::array()}}));
  fake->addFiling("0000000077-24-000001", "8-K");
  const Value r = run("filings Ghost");
  EXPECT_EQ(r["symbol"], "GHOST");
  EXPECT_EQ(r["count"], 1);
  EXPECT_TRUE(errors().empty());
}

// Rows of tables other than the client's own: missing columns, null and NaN cells, and numbers
// of other kinds.
TEST(FilingRows, CellsBecomeRowValues) {
  const std::vector<std::string> columns = {"form",   "filing_date",  "reportDate", "accession_number",
                                            "isXBRL", "isInlineXBRL", "size",       "primaryDocument"};
  struct Case {
    const char* what;
    Value record;    // cells of the row; left-out columns are null
    Value expected;  // the keys the case is about
  };
  const Case cases[] = {
      {"null and NaN are absent or not available",
       {{"form", nullptr}, {"reportDate", kNaN}, {"isXBRL", kNaN}, {"isInlineXBRL", nullptr}, {"size", kNaN}},
       {{"form", ""}, {"period_of_report", ""}, {"is_xbrl", false}, {"is_inline_xbrl", false}, {"size", 0}}},
      {"texts are kept as they are", {{"form", " 10-K "}, {"primaryDocument", ""}},
       {{"form", " 10-K "}, {"primary_document", ""}}},
      {"other values give their text form", {{"filing_date", 20240201}, {"accession_number", 1.5}, {"form", true}},
       {{"filing_date", "20240201"}, {"accession_number", "1.5"}, {"form", "True"}}},
      {"flags from numbers", {{"isXBRL", 1}, {"isInlineXBRL", 0.0}}, {{"is_xbrl", true}, {"is_inline_xbrl", false}}},
      {"flags from other numbers", {{"isXBRL", -2.5}, {"isInlineXBRL", 0}}, {{"is_xbrl", true}, {"is_inline_xbrl", false}}},
      {"a text is no flag", {{"isXBRL", "true"}, {"isInlineXBRL", "1"}}, {{"is_xbrl", false}, {"is_inline_xbrl", false}}},
      {"size cut toward zero", {{"size", 1234.99}}, {{"size", 1234}}},
      {"negative size cut toward zero", {{"size", -7.9}}, {{"size", -7}}},
      {"size from a whole-number text", {{"size", " 2048 "}}, {{"size", 2048}}},
      {"size from a boolean", {{"size", true}}, {{"size", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame t(columns);
    t.addRow(c.record);
    const Value row = IOpSecFiling::_filing_row(t, 0);
    EXPECT_EQ(row.size(), 8u);
    for (const auto& [key, want] : c.expected.items()) EXPECT_EQ(row[key], want) << key;
  }

  // A table without any of the columns gives every key its value for an absent cell.
  Frame bare({"other"});
  bare.addRow(Value({{"other", 1}}));
  EXPECT_EQ(IOpSecFiling::_filing_row(bare, 0), Value({{"form", ""},
                                                       {"filing_date", ""},
                                                       {"period_of_report", ""},
                                                       {"accession_number", ""},
                                                       {"is_xbrl", false},
                                                       {"is_inline_xbrl", false},
                                                       {"size", 0},
                                                       {"primary_document", ""}}));
}

TEST(FilingRows, SizesThatAreNoWholeNumberFail) {
  for (const Value& size : {Value(kInf), Value(-kInf), Value("12.5"), Value("big"), Value::array({1}),
                            Value(1e300)}) {
    SCOPED_TRACE(size.dump());
    Frame t({"size"});
    t.addRow(Value({{"size", size}}));
    EXPECT_THROW(IOpSecFiling::_filing_row(t, 0), std::invalid_argument);
  }
}

TEST(FilingRows, SafeStr) {
  const std::pair<Value, const char*> cases[] = {
      {Value(), ""},           {Value(kNaN), ""},       {Value(""), ""},     {Value("  a b "), "  a b "},
      {Value("nan"), "nan"},   {Value(42), "42"},       {Value(-3.25), "-3.25"}, {Value(2.0), "2.0"},
      {Value(false), "False"}, {Value(kInf), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(IOpSecFiling::_safe_str(value), text) << value.dump();
}

// ---------------------------------------------------------------- detail mode

TEST_F(FilingTest, DetailShowsTheFilingAndItsExhibits) {
  const Value r = run("filing ACME detail 0000000042-24-000020");
  ASSERT_THAT(keysOf(r), ElementsAre("symbol", "company", "cik", "form", "filing_date", "period_of_report",
                                     "accession_number", "is_xbrl", "url", "exhibits"));
  EXPECT_EQ(r["symbol"], "ACME");
  EXPECT_EQ(r["company"], "Acme Corp");
  EXPECT_EQ(r["cik"], "0000000042");
  EXPECT_EQ(r["form"], "10-Q");
  EXPECT_EQ(r["filing_date"], "2024-05-03");
  EXPECT_EQ(r["period_of_report"], "2024-03-30");
  EXPECT_EQ(r["accession_number"], kTenQ);
  EXPECT_EQ(r["is_xbrl"], true);
  EXPECT_EQ(r["url"], fake->all[0].indexUrl());
  EXPECT_THAT(r["url"].get<std::string>(),
              ::testing::EndsWith("/Archives/edgar/data/42/000000004224000020/0000000042-24-000020-index.htm"));
  // Every exhibit in the page's order, a missing number or description as the empty text.
  EXPECT_EQ(r["exhibits"], Value::array({Value({{"number", "31.1"}, {"description", "Certification of the CEO"}}),
                                         Value({{"number", "32"}, {"description", ""}}),
                                         Value({{"number", ""}, {"description", "Inline XBRL cover page"}})}));
  EXPECT_THAT(fake->docsRead, ElementsAre(std::string("exhibits:") + kTenQ));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(FilingTest, DetailOfAFilingWithoutPeriodOrExhibitsAndACompanyWithoutTickers) {
  Value r = run("filing ACME detail 000000004224000010");
  EXPECT_EQ(r["accession_number"], kTenK);
  EXPECT_EQ(r["period_of_report"], "");
  EXPECT_EQ(r["is_xbrl"], false);
  EXPECT_EQ(r["exhibits"], Value::array());

  // The detail names a company without tickers by nothing (the list uses the typed symbol).
  fake->all.clear();
  fake->addFiling("0000000077-24-000001", "8-K").cik = "0000000077";
  r = run("filing ghost detail 0000000077-24-000001");
  EXPECT_EQ(r["symbol"], "");
  EXPECT_EQ(r["company"], "Ghost Holdings");
  EXPECT_EQ(r["cik"], "0000000077");
  EXPECT_EQ(r["filing_date"], "");
  EXPECT_EQ(r["exhibits"], Value::array());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(FilingTest, DetailFindsNothingForNumbersItDoesNotKnow) {
  // Without a number, what is missing is said, with the form of the line that shows one.
  static constexpr const char* kNoNumber =
      "detail needs the filing's accession number: filing ACME detail 0001234567-25-000001 (filing ACME lists the "
      "recent ones)";
  struct Case {
    const char* number;  // as typed
    const char* error;
    bool asked;  // a filings request was made
  };
  const Case cases[] = {
      {"", kNoNumber, false},
      {"   ", kNoNumber, false},
      {" 12345 ", "Filing not found: 12345", false},
      {"0000000042-24-00002", "Filing not found: 0000000042-24-00002", false},
      {"00000000422400002X", "Filing not found: 00000000422400002X", false},
      {"0000000042_24_000020", "Filing not found: 0000000042_24_000020", false},
      {"0000000042-24-999999", "Filing not found: 0000000042-24-999999", true},
      {"000000004224999999", "Filing not found: 000000004224999999", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.number + "'");
    fake->queries.clear();
    IOpSecFiling op;
    op.symbol = "ACME";
    op.type_arg = "detail";
    op.accession = c.number;
    EXPECT_EQ(wait(op.run()), err(c.error));
    EXPECT_EQ(fake->queries.size(), c.asked ? 1u : 0u);
  }
  // The word detail without a number, from the command line.
  log.clear();
  fake->queries.clear();
  EXPECT_EQ(run("filing acme detail"), err(kNoNumber));
  EXPECT_THAT(fake->docsRead, IsEmpty());
  EXPECT_THAT(fake->queries, IsEmpty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("[filing] ") + kNoNumber});
}

// ---------------------------------------------------------------- failures and cancellation

TEST_F(FilingTest, FailuresWhileListingOrDetailingAreLoggedAndReturned) {
  struct Case {
    const char* line;
    const char* failingList;  // form whose list fails ("" the unfiltered and detail requests)
    const char* failingDoc;   // accession whose exhibits fail
    const char* error;
  };
  const Case cases[] = {
      {"filing acme", "", "", "submissions unreachable"},
      {"filing acme 10-k", "10-K", "", "submissions unreachable"},
      {"filing acme detail 0000000042-24-000020", "", "", "submissions unreachable"},
      {"filing acme detail 0000000042-24-000020", nullptr, kTenQ, "document of 0000000042-24-000020 unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake->failingLists.clear();
    fake->failingDocs.clear();
    if (c.failingList) fake->failingLists.insert(c.failingList);
    if (*c.failingDoc) fake->failingDocs.insert(c.failingDoc);
    log.clear();
    EXPECT_EQ(run(c.line), err(c.error));
    EXPECT_THAT(errors(), ElementsAre(std::string("[filing] Error for ACME: ") + c.error));
    EXPECT_EQ(log.messages().size(), 1u);
  }
}

TEST_F(FilingTest, ACancellationPassesEveryGuard) {
  fake->cancelCompany = true;
  EXPECT_THROW(run("filing ACME"), boost::system::system_error);
  fake->cancelCompany = false;

  fake->cancellingLists.insert("");
  EXPECT_THROW(run("filing ACME"), boost::system::system_error);
  EXPECT_THROW(run("filing ACME detail 0000000042-24-000020"), boost::system::system_error);
  fake->cancellingLists.clear();

  fake->cancellingDocs.insert(kTenQ);
  EXPECT_THROW(run("filing ACME detail 0000000042-24-000020"), boost::system::system_error);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
