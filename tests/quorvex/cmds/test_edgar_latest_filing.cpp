// The latest filing of the statement commands (sec, kpi-report, fact-statement) over the real
// EDGAR client and a loopback EDGAR service: an amendment without statements of its own does not
// hide the report it amends, and the submissions' overflow pages are read only when the recent
// filings hold no report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "support/common.hpp"
#include "support/edgar_standin.hpp"
#include "support/host_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace {
namespace latest_filing {

using hobkit::Value;
using testsupport::EdgarService;
using testsupport::SubmissionRow;
using testsupport::xbrlFixture;

const std::string kAcmeCik = "0000000042";
const std::string kQuarter = "0000000042-25-000010";    // the 10-Q of the quarter ended 2025-06-30
const std::string kAmendment = "0000000042-25-000011";  // its amendment
const std::string kAnnual = "0000000042-24-000020";     // the 10-K of the year ended 2024-09-28
const std::string kAnnualAmendment = "0000000042-25-000003";

// The 10-Q's documents with the quarter's revenue restated from 1,000 to 1,100 million.
std::map<std::string, std::string> restatedQuarter() {
  std::map<std::string, std::string> docs = xbrlFixture("tiny10q");
  std::string& instance = docs.at("acme-20250630_htm.xml");
  const std::string reported = R"(<us-gaap:Revenues contextRef="q25" unitRef="usd" decimals="-6">1000000000<)";
  const std::string restated = R"(<us-gaap:Revenues contextRef="q25" unitRef="usd" decimals="-6">1100000000<)";
  for (std::size_t at = instance.find(reported); at != std::string::npos; at = instance.find(reported, at))
    instance.replace(at, reported.size(), restated);
  return docs;
}

class LatestFilingTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    quorvex::cmds::quotes::setEdgarFactory(
        [this](const quorvex::cmds::IOp&) -> std::shared_ptr<quorvex::services::edgar::Edgar> {
          return sec.client(dataDir->path());
        });
  }
  // Another day's data directory: the submissions cached by earlier runs are not read.
  void freshDataDirectory() { dataDir = std::make_unique<testsupport::ScratchDir>(); }
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  // The three commands' answers for ACME's latest filing, by command line.
  std::map<std::string, Value> latestAnswers() {
    std::map<std::string, Value> out;
    for (const char* line : {"kpi-report ACME IS", "fact-statement ACME IS p1", "sec ACME"}) out[line] = run(line);
    return out;
  }

  // ACME with `recent` filings and an overflow page of one older 10-Q that answers 404; the
  // page's path.
  std::string companyWithAGonePage(const std::vector<SubmissionRow>& recent) {
    const std::string page = "CIK0000000042-submissions-001.json";
    const std::vector<SubmissionRow> older = {{"0000000042-12-000001", "10-Q", "2012-08-01", "2012-06-30", true}};
    sec.company(testsupport::acmeCompany(), recent, {{page, older}});
    sec.server.on("/submissions/" + page, testsupport::HttpServer::Reply::text("gone", 404));
    return "/submissions/" + page;
  }

  std::size_t folderReads(const std::string& accession) const {
    return sec.requestsUnder(EdgarService::folderPath(kAcmeCik, accession));
  }

  EdgarService sec;
  std::unique_ptr<testsupport::ScratchDir> dataDir = std::make_unique<testsupport::ScratchDir>();
};

// The quarter's revenue as each command shows it, and the period it reports.
// The value of `path` (keys and indexes) in `v`, or null where it leads nowhere.
Value at(const Value& v, const std::vector<Value>& path) {
  const Value* here = &v;
  for (const Value& step : path) {
    if (step.is_string() && here->is_object() && here->contains(step.get<std::string>()))
      here = &(*here)[step.get<std::string>()];
    else if (step.is_number_unsigned() && here->is_array() && step.get<std::size_t>() < here->size())
      here = &(*here)[step.get<std::size_t>()];
    else
      return nullptr;
  }
  return *here;
}

// Each command answered from the quarter's report: its period, and the quarter's revenue in
// millions.
void expectQuarterFrom(const std::map<std::string, Value>& answers, double revenueMillions) {
  const std::string quarter = "2025-06-30 (Q2)";
  const Value& kpi = answers.at("kpi-report ACME IS");
  EXPECT_EQ(at(kpi, {"IS", "period"}), "2025-06-30") << kpi.dump();
  EXPECT_EQ(at(kpi, {"IS", "metrics", "Revenue", "values", quarter}), revenueMillions) << kpi.dump();
  const Value& fact = answers.at("fact-statement ACME IS p1");
  EXPECT_EQ(at(fact, {"IS", "period"}), quarter) << fact.dump();
  EXPECT_EQ(at(fact, {"IS", "lines", 0u, "values", quarter}), revenueMillions) << fact.dump();
  const Value& sec = answers.at("sec ACME");
  EXPECT_EQ(at(sec, {"periods", 0u}), quarter) << sec.dump();
  EXPECT_EQ(at(sec, {"consolidated", "Revenue", "values", quarter}), revenueMillions) << sec.dump();
}

TEST_F(LatestFilingTest, AnAmendmentWithoutStatementsOfItsOwnDoesNotHideTheQuarterlyReport) {
  struct Case {
    const char* what;
    bool xbrl;            // the amendment's XBRL flags
    const char* fixture;  // its folder's documents; none: no folder
  };
  const std::vector<Case> cases = {
      {"an exhibit-only amendment without XBRL", false, nullptr},
      {"an amendment whose XBRL tags its cover page alone", true, "cover10qa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDataDirectory();
    sec.company(testsupport::acmeCompany(), {
                                                {kAmendment, "10-Q/A", "2025-09-15", "2025-06-30", c.xbrl},
                                                {kQuarter, "10-Q", "2025-08-01", "2025-06-30", true},
                                                {kAnnual, "10-K", "2024-11-01", "2024-09-28", true},
                                            });
    sec.folder(kAcmeCik, kQuarter, xbrlFixture("tiny10q"));
    if (c.fixture) sec.folder(kAcmeCik, kAmendment, xbrlFixture(c.fixture));
    expectQuarterFrom(latestAnswers(), 1000);
    EXPECT_EQ(folderReads(kAnnual), 0u);  // filed before the 10-Q: not the latest
    if (!c.xbrl) {
      EXPECT_EQ(folderReads(kAmendment), 0u);
    }
  }
}

TEST_F(LatestFilingTest, AnAmendmentThatRestatesTheStatementsIsTheLatestReport) {
  sec.company(testsupport::acmeCompany(), {
                                              {kAmendment, "10-Q/A", "2025-09-15", "2025-06-30", true},
                                              {kQuarter, "10-Q", "2025-08-01", "2025-06-30", true},
                                          });
  sec.folder(kAcmeCik, kQuarter, xbrlFixture("tiny10q"));
  sec.folder(kAcmeCik, kAmendment, restatedQuarter());
  expectQuarterFrom(latestAnswers(), 1100);
  EXPECT_EQ(folderReads(kQuarter), 0u);
}

TEST_F(LatestFilingTest, AnExhibitOnlyAnnualAmendmentDoesNotHideTheAnnualReport) {
  // A filer of annual reports only: the 10-K/A after the 10-K refiles an exhibit.
  sec.company(testsupport::acmeCompany(), {
                                              {kAnnualAmendment, "10-K/A", "2025-01-28", "2024-09-28", false},
                                              {kAnnual, "10-K", "2024-11-01", "2024-09-28", true},
                                          });
  sec.folder(kAcmeCik, kAnnual, xbrlFixture("tiny10k"));
  const std::string year = "2024-09-28 (FY)";
  const std::map<std::string, Value> answers = latestAnswers();
  const Value& kpi = answers.at("kpi-report ACME IS");
  EXPECT_EQ(at(kpi, {"IS", "period"}), "2024-09-28") << kpi.dump();
  EXPECT_EQ(at(kpi, {"IS", "metrics", "Net Income", "values", year}), 93736) << kpi.dump();
  const Value& fact = answers.at("fact-statement ACME IS p1");
  EXPECT_EQ(at(fact, {"IS", "period"}), year) << fact.dump();
  const Value& sec10k = answers.at("sec ACME");
  EXPECT_EQ(at(sec10k, {"periods", 0u}), year) << sec10k.dump();
}

// A 10-Q filed after a merger holds several spans that end on one day: the predecessor's 201 days
// and its 20-day stub up to the merger, the successor's 70 days to the period end, and the prior
// year's quarter and nine months. Every span keeps its figures, the filing's period is the
// successor's, and no span is compared with one of another length.
TEST_F(LatestFilingTest, SpansThatShareAnEndDateAreEachReportedAndTheFilingsPeriodLeads) {
  const std::string merger = "0000000042-23-000050";
  sec.company(testsupport::acmeCompany(), {{merger, "10-Q", "2023-11-08", "2023-09-30", true}});
  sec.folder(kAcmeCik, merger, xbrlFixture("merger10q"));
  const std::string successor = "2023-09-30 (70 days)", predecessor = "2023-07-21 (201 days)";
  const std::map<std::string, Value> answers = latestAnswers();

  const Value& kpi = answers.at("kpi-report ACME IS");
  EXPECT_EQ(at(kpi, {"IS", "period"}), "2023-09-30") << kpi.dump();
  EXPECT_EQ(at(kpi, {"IS", "metrics", "Revenue", "values"}), Value({{successor, 700.0}})) << kpi.dump();

  const Value& fact = answers.at("fact-statement ACME IS p1");
  EXPECT_EQ(at(fact, {"IS", "period"}), successor) << fact.dump();
  const std::vector<std::pair<std::string, double>> predecessorLines = {
      {"Revenues", 2010}, {"Operating income", 402}, {"Net income", 301}, {"Diluted earnings per share", 3.01}};
  for (std::size_t i = 0; i < predecessorLines.size(); ++i) {
    EXPECT_EQ(at(fact, {"IS", "lines", i, "label"}), predecessorLines[i].first) << fact.dump();
    EXPECT_EQ(at(fact, {"IS", "lines", i, "values", predecessor}), predecessorLines[i].second) << fact.dump();
    EXPECT_EQ(at(fact, {"IS", "lines", i, "values"}).size(), 5u) << fact.dump();
  }

  const Value& answer = answers.at("sec ACME");
  EXPECT_EQ(at(answer, {"periods"}), Value::array({successor, "2023-07-21 (20 days)", "2022-09-30 (Q3)", predecessor,
                                                   "2022-09-30 (Q3) YTD"}))
      << answer.dump();
  EXPECT_EQ(at(answer, {"consolidated", "Operating Income", "values", predecessor}), 402.0) << answer.dump();
  EXPECT_EQ(at(answer, {"consolidated", "Net Income", "values", predecessor}), 301.0) << answer.dump();
  EXPECT_EQ(at(answer, {"consolidated", "EPS", "values", predecessor}), 3.01) << answer.dump();
  // Neither the successor's 70 days nor the predecessor's spans have a like span a year before.
  for (const char* metric : {"Revenue", "Operating Income", "Net Income", "EPS", "Operating Margin"}) {
    EXPECT_TRUE(at(answer, {"consolidated", metric}).is_object()) << metric << " " << answer.dump();
    EXPECT_FALSE(at(answer, {"consolidated", metric}).contains("yoy")) << metric << " " << answer.dump();
    EXPECT_FALSE(at(answer, {"consolidated", metric}).contains("qoq")) << metric << " " << answer.dump();
  }
}

// The merger 10-Q's own period is the successor's 70 days, which end on its period of report: it
// is the filing of the third quarter of fiscal 2023 for a company whose fiscal year ends in
// December, though it holds no column "(Q3)" of that year. The quarter and year asked choose it,
// and nothing warns of another period.
TEST_F(LatestFilingTest, AQuarterSearchTakesTheMergerFilingOfThatQuarter) {
  const std::string merger = "0000000042-23-000050";
  quorvex::services::edgar::Company acme = testsupport::acmeCompany();
  acme.fiscalYearEnd = "1231";
  sec.company(acme, {{merger, "10-Q", "2023-11-08", "2023-09-30", true}});
  sec.folder(kAcmeCik, merger, xbrlFixture("merger10q"));
  for (const char* line : {"sec ACME 2023 q3", "sec ACME q3"}) {
    SCOPED_TRACE(line);
    log.clear();
    const Value answer = run(line);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(at(answer, {"periods", 0u}), "2023-09-30 (70 days)") << answer.dump();
    EXPECT_EQ(at(answer, {"consolidated", "Revenue", "values", "2023-09-30 (70 days)"}), 700.0) << answer.dump();
    for (const std::string& warning : log.messages(hobkit::log::Level::warning))
      EXPECT_EQ(warning.find("no 10-Q for"), std::string::npos) << warning;
  }
  // Another quarter of that year has no filing: the merger filing stands in, and says so.
  log.clear();
  const Value other = run("sec ACME 2023 q2");
  EXPECT_EQ(at(other, {"periods", 0u}), "2023-09-30 (70 days)") << other.dump();
  const auto warnings = log.messages(hobkit::log::Level::warning);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.find("no 10-Q for 2023 Q2 among") != std::string::npos && w.find("2023-09-30 (Q3)") != std::string::npos;
  })) << ::testing::PrintToString(warnings);
}

// A company whose recent filings hold a 10-K and no 10-Q: every statement of the latest report,
// the cash flow included, comes from that 10-K.
TEST_F(LatestFilingTest, ACompanyWithOnlyATenKReportsItsCashFlowFromIt) {
  sec.company(testsupport::acmeCompany(), {{kAnnual, "10-K", "2024-11-01", "2024-09-28", true}});
  sec.folder(kAcmeCik, kAnnual, xbrlFixture("tiny10k"));
  const std::string year = "2024-09-28 (FY)";

  const Value kpi = run("kpi-report ACME");
  EXPECT_FALSE(kpi.contains("error")) << kpi.dump();
  EXPECT_EQ(at(kpi, {"CF", "period"}), "2024-09-28") << kpi.dump();
  EXPECT_EQ(at(kpi, {"CF", "metrics", "Operating Cash Flow", "values", year}), 118254.0) << kpi.dump();
  EXPECT_EQ(at(kpi, {"CF", "metrics", "Capital Expenditure", "values", year}), 9447.0) << kpi.dump();
  EXPECT_EQ(at(kpi, {"IS", "metrics", "Net Income", "values", year}), 93736.0) << kpi.dump();

  const Value fact = run("fact-statement ACME CF p1");
  EXPECT_FALSE(fact.contains("error")) << fact.dump();
  EXPECT_EQ(at(fact, {"CF", "period"}), year) << fact.dump();
  EXPECT_EQ(at(fact, {"CF", "lines", 0u, "values", year}), 118254.0) << fact.dump();
}

TEST_F(LatestFilingTest, SecReadsTheOverflowPageOnlyWhenTheRecentFilingsHoldNoReport) {
  // The recent filings hold the latest 10-Q and 10-K: the overflow page is not read, so its
  // failure is not noticed.
  std::string page = companyWithAGonePage(
      {{kQuarter, "10-Q", "2025-08-01", "2025-06-30", true}, {kAnnual, "10-K", "2024-11-01", "2024-09-28", true}});
  sec.folder(kAcmeCik, kQuarter, xbrlFixture("tiny10q"));
  Value answer = run("sec ACME");
  EXPECT_EQ(at(answer, {"periods", 0u}), "2025-06-30 (Q2)") << answer.dump();
  EXPECT_EQ(sec.requestsFor(page), 0u);

  // The recent filings hold no report: the page is read, and its failure reported with its address.
  freshDataDirectory();
  page = companyWithAGonePage({{"0000000042-25-000030", "8-K", "2025-08-02", "", false}});
  answer = run("sec ACME");
  EXPECT_EQ(answer, testsupport::err("Failed to fetch XBRL data: SEC EDGAR request failed: 404 Not Found for " +
                                     sec.server.url(page)));
  EXPECT_EQ(sec.requestsFor(page), 1u);
}

// The quarter and year searches answer from the recent filings when they hold the filing asked
// for, and never notice the overflow page of older filings (which answers 404 here). The fourth
// quarter of 2024 is the 10-K's; its derived segments would need 2024's 10-Qs, which only the
// overflow page could hold, so that page is tried for them, and its failure costs the segments
// alone.
TEST_F(LatestFilingTest, SecQuarterSearchesReadTheOverflowPageOnlyWhenTheRecentFilingsCannotAnswer) {
  const std::string page = companyWithAGonePage(
      {{kQuarter, "10-Q", "2025-08-01", "2025-06-30", true}, {kAnnual, "10-K", "2024-11-01", "2024-09-28", true}});
  sec.folder(kAcmeCik, kQuarter, xbrlFixture("tiny10q"));
  sec.folder(kAcmeCik, kAnnual, xbrlFixture("tiny10k"));
  struct Case {
    const char* line;
    const char* period;  // the first of the answer's periods
    bool overflowRead;
  };
  const Case cases[] = {
      {"sec ACME 2025 q2", "2025-06-30 (Q2)", false},
      {"sec ACME q2", "2025-06-30 (Q2)", false},
      {"sec ACME 2025 q1q2", "2025-06-30 (Q2)", false},
      {"sec ACME 2024 q4", "2024-09-28 (FY)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = sec.requestsFor(page);
    const Value answer = run(c.line);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(at(answer, {"periods", 0u}), c.period) << answer.dump();
    EXPECT_EQ(sec.requestsFor(page) > before, c.overflowRead);
  }
}

// The fourth quarter's segments need the three quarters' 10-Qs, which only the overflow page
// could hold; the page answers 404. The line asks for it once and warns once: the first quarter
// without segments ends the derivation, and the client keeps the failure for the rest of the line.
TEST_F(LatestFilingTest, AMissingOverflowPageIsAskedForOnceInALine) {
  const std::string page = companyWithAGonePage(
      {{kQuarter, "10-Q", "2025-08-01", "2025-06-30", true}, {kAnnual, "10-K", "2024-11-01", "2024-09-28", true}});
  sec.folder(kAcmeCik, kQuarter, xbrlFixture("tiny10q"));
  sec.folder(kAcmeCik, kAnnual, xbrlFixture("tiny10k"));
  const Value answer = run("sec ACME 2024 q4");
  EXPECT_EQ(at(answer, {"periods", 0u}), "2024-09-28 (FY)") << answer.dump();
  EXPECT_EQ(sec.requestsFor(page), 1u);
  // Besides, the one warning of the figures the 10-K does not give.
  EXPECT_THAT(log.messages(hobkit::log::Level::warning),
              ::testing::ElementsAre("[sec] Failed to get Q1 segments for Acme Corp [0000000042]: SEC EDGAR request "
                                     "failed: 404 Not Found for " + sec.server.url(page),
                                     "[sec] ACME: no Operating Income, EPS found in the income statement of 10-K " +
                                         kAnnual));
  // The next line asks again.
  run("sec ACME 2024 q4");
  EXPECT_EQ(sec.requestsFor(page), 2u);
}

// The recent filings hold a 10-K and no 10-Q: the 10-K is the latest report, and the overflow
// page, which could only hold a 10-Q older than it, is not read.
TEST_F(LatestFilingTest, SecAnswersFromARecentTenKWithoutLookingForAnOlderTenQ) {
  const std::string page = companyWithAGonePage(
      {{"0000000042-25-000030", "8-K", "2025-08-02", "", false}, {kAnnual, "10-K", "2024-11-01", "2024-09-28", true}});
  sec.folder(kAcmeCik, kAnnual, xbrlFixture("tiny10k"));
  const Value answer = run("sec ACME");
  EXPECT_EQ(at(answer, {"periods"}), Value::array({"2024-09-28 (FY)", "2023-09-30 (FY)"})) << answer.dump();
  EXPECT_EQ(at(answer, {"consolidated", "Net Income", "values", "2024-09-28 (FY)"}), 93736.0) << answer.dump();
  EXPECT_EQ(sec.requestsFor(page), 0u);
}

// A company that reports losses, its 10-Q (tests/fixtures/edgar/xbrl/loss10q) read through the
// client: a statement titled by its losses, its own revenue lines above the total, a "Loss from
// operations" and a "Loss and comprehensive loss" on the standard concepts. The three commands
// report the same losses.
TEST_F(LatestFilingTest, TheThreeCommandsReportALossMakingQuarter) {
  const std::string lossQuarter = "0000000042-25-000040";
  sec.company(testsupport::acmeCompany(), {{lossQuarter, "10-Q", "2025-08-05", "2025-06-30", true}});
  sec.folder(kAcmeCik, lossQuarter, xbrlFixture("loss10q"));
  const std::map<std::string, Value> answers = latestAnswers();
  const std::string quarter = "2025-06-30 (Q2)";

  const Value& secAnswer = answers.at("sec ACME");
  const Value& c = secAnswer["consolidated"];
  EXPECT_THAT(testsupport::keysOf(c),
              ::testing::ElementsAre("Revenue", "Operating Income", "Net Income", "EPS", "Operating Margin"))
      << secAnswer.dump();
  EXPECT_EQ(at(c, {"Revenue", "values", quarter}), 1.5);
  EXPECT_EQ(at(c, {"Operating Income", "values", quarter}), -11.0);
  EXPECT_EQ(at(c, {"Net Income", "values", quarter}), -10.6);
  EXPECT_EQ(at(c, {"Net Income", "values", "2024-06-30 (Q2) YTD"}), -17.2);
  EXPECT_EQ(at(c, {"EPS", "values", quarter}), -0.21);
  EXPECT_DOUBLE_EQ(at(c, {"Operating Margin", "values", quarter}).get<double>(), -11.0 / 1.5);
  EXPECT_DOUBLE_EQ(at(c, {"Operating Income", "yoy", quarter, "value"}).get<double>(), (-11.0 + 9.5) / 9.5);

  const Value& kpi = answers.at("kpi-report ACME IS");
  for (const auto& [name, value] : std::vector<std::pair<std::string, double>>{{"Revenue", 1.5},
                                                                               {"Operating Income", -11.0},
                                                                               {"Net Income", -10.6},
                                                                               {"EPS (Diluted)", -0.21},
                                                                               {"EPS (Basic)", -0.21}})
    EXPECT_EQ(at(kpi, {"IS", "metrics", name, "values", quarter}), value) << name << " " << kpi.dump();

  // The statement shows the lines the figures come from, with the same amounts.
  const Value& fact = answers.at("fact-statement ACME IS p1");
  std::map<std::string, Value> shown;
  for (const Value& line : at(fact, {"IS", "lines"})) shown[line["label"].get<std::string>()] = line["values"][quarter];
  EXPECT_EQ(shown["Total revenue"], 1.5) << fact.dump();
  EXPECT_EQ(shown["Loss from operations"], -11.0) << fact.dump();
  EXPECT_EQ(shown["Loss and comprehensive loss"], -10.6) << fact.dump();
  EXPECT_TRUE(log.messages(hobkit::log::Level::warning).empty());
  EXPECT_TRUE(log.messages(hobkit::log::Level::error).empty());
}

// The warning lines that say so (they name what is shown), and nothing else of the kind.
std::vector<std::string> showingWarnings(const hobkit::log::Capture& log) {
  std::vector<std::string> out;
  for (const std::string& m : log.messages(hobkit::log::Level::warning))
    if (m.find("showing") != std::string::npos) out.push_back(m);
  return out;
}

// Every research command that answers another period, form, count or filing than the line asked
// for (the fall-back stays) says so in one warning naming what was asked and what is shown; a
// line answered as asked says nothing of the kind. ACME's only report is the 10-Q of the quarter
// ended 2025-06-30 (its second), read through the client from the loopback EDGAR.
TEST_F(LatestFilingTest, EveryResearchCommandWarnsWhenItAnswersOtherThanAsked) {
  sec.company(testsupport::acmeCompany(), {{kQuarter, "10-Q", "2025-08-01", "2025-06-30", true}});
  sec.folder(kAcmeCik, kQuarter, xbrlFixture("tiny10q"));
  sec.server.on("/api/xbrl/companyfacts/CIK" + kAcmeCik + ".json",
                testsupport::HttpServer::Reply::json(testsupport::fixtureText("edgar/facts/widgets-fy0630.json")));
  const std::string latest = "showing the latest, 2025-06-30 (Q2)";
  struct Case {
    std::string line;
    std::string warning;  // its start; empty: none
  };
  const std::vector<Case> cases = {
      {"sec ACME 2023 q1", "[sec] no 10-Q for 2023 Q1 among ACME's filings; " + latest},
      {"sec ACME 2025 q4", "[sec] no 10-K for 2025 Q4 among ACME's filings; " + latest},
      {"sec ACME q1q3", "[sec] no 10-Q for Q1 or Q3 among ACME's filings; " + latest},
      {"sec ACME 2023", "[sec] no quarter named with 2023 for ACME; " + latest},
      {"sec ACME 2025 q2", ""},
      {"sec ACME 2025", ""},
      {"sec ACME", ""},
      {"kpi-report ACME CF p8",
       "[kpi-report] no cash flow for p8 among ACME's company facts; showing the latest filing's, 2025-06-30"},
      {"kpi-report ACME IS p20", "[kpi-report] no 20 quarters of IS among ACME's company facts; showing the "},
      {"kpi-report ACME IS p4", ""},
      {"fact-statement ACME IS p20", "[fact-statement] no 20 quarters of IS among ACME's company facts; showing the "},
      {"fact-statement ACME BS p4", ""},
      {"sec ACME p20", "[sec] no 20 quarters of the income statement among ACME's company facts; showing the "},
      {"sec ACME p4", ""},
      {"filing ACME 10-Q " + kQuarter, "[filing] '" + kQuarter + "' is read only after detail; showing ACME's 10-Q filings"},
      {"filing ACME detail " + kQuarter, ""},
      {"insider-deals ACME 500", "[insider-deals] 500 trades asked of ACME; showing at most the latest 200"},
      {"insider ACME zwanzig", "[insider-deals] 'zwanzig' is no count of trades; showing the latest 20 of ACME"},
      {"insider ACME ５０", "[insider-deals] '５０' is no count of trades; showing the latest 20 of ACME"},
      {"insider ACME 200", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const Value answer = run(c.line);
    const std::vector<std::string> said = showingWarnings(log);
    if (c.warning.empty()) {
      EXPECT_TRUE(said.empty()) << said[0];
      continue;
    }
    EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(log.messages());
    if (said.size() != 1) continue;
    EXPECT_TRUE(said[0].starts_with(c.warning)) << said[0];
    if (c.line.starts_with("sec ") && c.line.find(" p") == std::string::npos) {
      EXPECT_EQ(at(answer, {"periods", 0u}), "2025-06-30 (Q2)") << answer.dump();  // the fall-back stays
    }
  }

  // investors, over a stand-in client: a manager's latest 13F-HR.
  auto fake = std::make_shared<testsupport::StandInEdgar>();
  quorvex::cmds::quotes::setEdgarFactory([fake](const quorvex::cmds::IOp&) { return fake; });
  auto report = std::make_shared<quorvex::services::edgar::ThirteenF>(
      quorvex::services::edgar::parseThirteenF(testsupport::fixtureText("edgar/documents/13f-submission.txt")));
  report->reportPeriod = "2024-12-31";
  fake->byCik["42"] = testsupport::acmeCompany();
  fake->addFiling("0000000042-25-000001", "13F-HR");
  fake->thirteenFs["0000000042-25-000001"] = report;
  // A word that names no mode or no count is refused, naming it, as every other such word is;
  // the words it takes answer without a warning.
  struct Holdings {
    std::string line;
    std::string refusal;  // empty: answered
  };
  const std::vector<Holdings> holdings = {
      {"investors 42 10", "'10' is no mode (top or changes)"},
      {"inv 42 tòp 5", "'tòp' is no mode (top or changes)"},
      {"inv 42 top zehn", "'zehn' is no number of holdings (a whole number in digits; 0 for every holding)"},
      {"inv 42 top x", "'x' is no number of holdings (a whole number in digits; 0 for every holding)"},
      {"inv 42 top -5", "'-5' is no number of holdings (a whole number in digits; 0 for every holding)"},
      {"inv 42 top 0", ""},
      {"inv 42 changes 5", "'5' names nothing after changes"},
      {"inv 42 top 5", ""},
      {"inv 42 TOP", ""},
      {"inv 42", ""},
  };
  for (const Holdings& c : holdings) {
    SCOPED_TRACE(c.line);
    log.clear();
    const std::size_t asked = fake->queries.size();
    const Value answer = run(c.line);
    EXPECT_TRUE(showingWarnings(log).empty()) << showingWarnings(log)[0];
    if (c.refusal.empty()) {
      EXPECT_FALSE(answer.contains("error")) << answer.dump();
      continue;
    }
    EXPECT_EQ(fake->queries.size(), asked);  // refused before EDGAR is asked
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.refusal)) << answer.dump();
    EXPECT_FALSE(answer.contains("holdings")) << answer.dump();
  }
}

// A form word that matches none of the company's recent filings (a slip such as "10Q" for "10-Q",
// a form the company does not file, an accession number in the form's place) fails the line
// naming the forms that are there, read through the real client from the loopback EDGAR; a form
// that is there, in any case, lists its filings.
TEST_F(LatestFilingTest, AFormNoRecentFilingIsOfFailsNamingTheFormsThere) {
  sec.company(testsupport::acmeCompany(), {{kQuarter, "10-Q", "2025-08-01", "2025-06-30", true},
                                           {"0000000042-25-000008", "8-K", "2025-07-15", ""},
                                           {"0000000042-25-000007", "4", "2025-07-01", ""},
                                           {"0000000042-25-000006", "8-K", "2025-06-01", ""},
                                           {kAnnual, "10-K", "2024-11-01", "2024-09-28", true}});
  const std::string there = " among ACME's 5 recent filings; the forms there: 10-Q, 8-K, 4, 10-K";
  struct Case {
    std::string line;
    std::string error;  // empty: answered with `count` filings
    int count = 0;
  };
  const std::vector<Case> cases = {
      {"filing ACME 10Q", "no 10Q filing" + there},
      {"filing ACME 10-KK", "no 10-KK filing" + there},
      {"filing ACME form4", "no FORM4 filing" + there},
      {"filing ACME " + kQuarter,
       kQuarter + " is an accession number, not a form (that filing: filing ACME detail " + kQuarter + ")" + there},
      {"filing ACME 10-q", "", 1},
      {"filing ACME 8-k", "", 2},
      {"filing ACME 4", "", 1},
      {"filing ACME", "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const Value answer = run(c.line);
    if (c.error.empty()) {
      EXPECT_EQ(answer["count"], c.count) << answer.dump();
      EXPECT_TRUE(log.messages(hobkit::log::Level::error).empty());
      continue;
    }
    EXPECT_EQ(answer, Value({{"error", c.error}}));
    EXPECT_EQ(log.messages(hobkit::log::Level::error), std::vector<std::string>{"[filing] Error for ACME: " + c.error});
  }
}

namespace unreadable {

using testsupport::HttpServer;

// ACME with a fiscal year that ends in December, so that the submissions' periods of report tell
// each filing's quarter: its 10-Qs of the first three quarters of 2025, its 10-Ks of 2024 and 2023.
const std::string kQ3 = "0000000042-25-000030", kQ2 = "0000000042-25-000020", kQ1 = "0000000042-25-000010";
const std::string kQ2Amendment = "0000000042-25-000021";
const std::string kQ3Amendment = "0000000042-25-000031";
const std::string k10K2024 = "0000000042-25-000002", k10K2023 = "0000000042-24-000002";

quorvex::services::edgar::Company decemberAcme() {
  quorvex::services::edgar::Company acme = testsupport::acmeCompany();
  acme.fiscalYearEnd = "1231";
  return acme;
}

// How a filing's folder answers in a case.
enum class Folder { Readable, Gone, Unavailable, Broken, CoverOnly };

// The filing's folder as `how` says: its documents, a 404 or 503 for its index, an instance cut
// short, or the cover page alone (read, and no statements in it).
void serveFolder(EdgarService& sec, const std::string& accession, const std::string& fixture, Folder how) {
  const std::string index = EdgarService::folderPath(kAcmeCik, accession) + "/index.json";
  switch (how) {
    case Folder::Readable:
      sec.folder(kAcmeCik, accession, xbrlFixture(fixture));
      break;
    case Folder::Gone:
      sec.server.on(index, HttpServer::Reply::text("gone", 404));
      break;
    case Folder::Unavailable:
      sec.server.on(index, HttpServer::Reply::text("busy", 503));
      break;
    case Folder::Broken: {
      std::map<std::string, std::string> docs = xbrlFixture(fixture);
      for (auto& [name, text] : docs)
        if (name.ends_with("_htm.xml")) text.resize(text.size() / 2);
      sec.folder(kAcmeCik, accession, docs);
      break;
    }
    case Folder::CoverOnly:
      sec.folder(kAcmeCik, accession, xbrlFixture("cover10qa"));
      break;
  }
}

// A filing of the period asked that could not be fetched (its folder gone, unavailable after the
// retries, or its instance cut short) fails the line naming its address and the cause; it is never
// reported as a filing that does not exist while another period answers. Only a filing that was
// read and holds no statements (an amendment of the cover page) is passed over.
TEST_F(LatestFilingTest, AFilingOfThePeriodAskedThatCannotBeFetchedFailsTheLineNamingItsAddress) {
  struct Case {
    const char* what;
    std::string line;
    std::string failing;  // the accession whose folder answers `how`
    Folder how;
    bool amendment = false;  // list the failing 10-Q/A, filed after every 10-Q
  };
  const std::vector<Case> cases = {
      {"a year and a quarter", "sec ACME 2025 q2", kQ2, Folder::Gone},
      {"a quarter alone", "sec ACME q2", kQ2, Folder::Gone},
      {"several quarters", "sec ACME q1q2", kQ2, Folder::Gone},
      {"the fourth quarter of a year, through the 10-K", "sec ACME 2024 q4", k10K2024, Folder::Gone},
      {"the fourth quarter alone", "sec ACME q4", k10K2024, Folder::Gone},
      {"unavailable after the retries", "sec ACME 2025 q2", kQ2, Folder::Unavailable},
      {"a broken instance", "sec ACME 2025 q2", kQ2, Folder::Broken},
      {"the quarter's amendment", "sec ACME 2025 q2", kQ2Amendment, Folder::Gone, true},
      {"the latest report's amendment", "sec ACME", kQ3Amendment, Folder::Gone, true},
      {"kpi-report's latest 10-Q, an amendment", "kpi-report ACME IS", kQ3Amendment, Folder::Gone, true},
      {"fact-statement's latest 10-Q, an amendment", "fact-statement ACME IS p1", kQ3Amendment, Folder::Gone, true},
      {"fact-statement's latest 10-Q", "fact-statement ACME IS p1", kQ3, Folder::Gone},
      {"kpi-report's latest 10-Q", "kpi-report ACME IS", kQ3, Folder::Broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.line);
    freshDataDirectory();
    log.clear();
    std::vector<SubmissionRow> recent = {
        {kQ3, "10-Q", "2025-11-01", "2025-09-30", true},
        {kQ2, "10-Q", "2025-08-01", "2025-06-30", true},
        {kQ1, "10-Q", "2025-05-01", "2025-03-31", true},
        {k10K2024, "10-K", "2025-02-01", "2024-12-31", true},
        {k10K2023, "10-K", "2024-02-01", "2023-12-31", true},
    };
    // The amendment failing: of the second quarter, or of the latest report's, the third.
    if (c.amendment)
      recent.insert(recent.begin(), {c.failing, "10-Q/A", "2025-11-15", c.failing == kQ3Amendment ? "2025-09-30" : "2025-06-30", true});
    sec.company(decemberAcme(), recent);
    for (const std::string& q : {kQ3, kQ2, kQ1}) serveFolder(sec, q, "tiny10q", Folder::Readable);
    for (const std::string& k : {k10K2024, k10K2023}) serveFolder(sec, k, "tiny10k", Folder::Readable);
    const bool annual = c.failing == k10K2024 || c.failing == k10K2023;
    serveFolder(sec, c.failing, annual ? "tiny10k" : "tiny10q", c.how);

    const std::size_t failedBefore = th->dispatch().d.failures();
    const Value answer = run(c.line);
    EXPECT_EQ(th->dispatch().d.failures(), failedBefore + 1) << answer.dump();
    const std::string folder = sec.server.url(EdgarService::folderPath(kAcmeCik, c.failing));
    // The error the answer carries: the whole answer's (sec) or the statement's (kpi-report,
    // fact-statement).
    const Value error = answer.contains("error") ? answer["error"] : at(answer, {"IS", "error"});
    if (!error.is_string()) {
      ADD_FAILURE() << "no error: " << answer.dump();
      continue;
    }
    const std::string text = error.get<std::string>();
    EXPECT_NE(text.find(folder), std::string::npos) << text;
    const char* cause = c.how == Folder::Gone          ? "404 Not Found for "
                        : c.how == Folder::Unavailable ? "503 Service Unavailable for "
                                                       : "_htm.xml is not as expected: it is cut short";
    EXPECT_NE(text.find(cause), std::string::npos) << text;
    // No other period stands in for it.
    for (const std::string& warning : log.messages(hobkit::log::Level::warning))
      EXPECT_EQ(warning.find("showing"), std::string::npos) << warning;
  }

  // Read, and no statements in it: the quarter's cover-page amendment is passed over for its 10-Q.
  freshDataDirectory();
  log.clear();
  sec.company(decemberAcme(), {{kQ2Amendment, "10-Q/A", "2025-11-15", "2025-06-30", true},
                               {kQ2, "10-Q", "2025-08-01", "2025-06-30", true}});
  serveFolder(sec, kQ2, "tiny10q", Folder::Readable);
  serveFolder(sec, kQ2Amendment, "tiny10q", Folder::CoverOnly);
  for (const char* line : {"sec ACME 2025 q2", "sec ACME q2", "sec ACME", "kpi-report ACME IS",
                           "fact-statement ACME IS p1"}) {
    SCOPED_TRACE(line);
    const std::size_t failedBefore = th->dispatch().d.failures();
    const Value answer = run(line);
    EXPECT_EQ(th->dispatch().d.failures(), failedBefore) << answer.dump();
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }
}

// Every document of a quarter's folder (its index and each XBRL document) answered 200 with an
// error page or with nothing: the line asking for that quarter fails naming the document's
// address and why, nothing of it is kept, and the next run on the same data folder, EDGAR healthy
// again, answers the quarter.
TEST_F(LatestFilingTest, ADocumentAnsweredWithAPageOrNothingFailsTheLineAndIsNotKept) {
  std::vector<std::string> documents = {"index.json"};
  for (const auto& [name, text] : xbrlFixture("tiny10q")) documents.push_back(name);
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"nothing", ""}, {"an HTML page", "<!DOCTYPE html><html><body>Request Rate Threshold Exceeded</body></html>"}};
  for (const std::string& document : documents) {
    for (const auto& [what, body] : bodies) {
      SCOPED_TRACE(document + " answered with " + what);
      freshDataDirectory();
      sec.company(decemberAcme(), {{kQ3, "10-Q", "2025-11-01", "2025-09-30", true},
                                   {kQ2, "10-Q", "2025-08-01", "2025-06-30", true}});
      serveFolder(sec, kQ3, "tiny10q", Folder::Readable);
      serveFolder(sec, kQ2, "tiny10q", Folder::Readable);
      const std::string path = EdgarService::folderPath(kAcmeCik, kQ2) + "/" + document;
      sec.server.on(path, testsupport::HttpServer::Reply::text(body, 200, "text/html"));
      const std::size_t failedBefore = th->dispatch().d.failures();
      const Value failed = run("sec ACME 2025 q2");
      EXPECT_EQ(th->dispatch().d.failures(), failedBefore + 1) << failed.dump();
      ASSERT_TRUE(failed.contains("error")) << failed.dump();
      const std::string text = failed["error"].get<std::string>();
      EXPECT_NE(text.find(sec.server.url(path)), std::string::npos) << text;
      EXPECT_NE(text.find(body.empty() ? "it is empty" : "it is not "), std::string::npos) << text;
      const std::filesystem::path kept = dataDir->path() / "edgar" / kAcmeCik / "000000004225000020" / document;
      EXPECT_FALSE(std::filesystem::exists(kept));

      // EDGAR healthy again: the same data folder answers the quarter.
      serveFolder(sec, kQ2, "tiny10q", Folder::Readable);
      const Value answer = run("sec ACME 2025 q2");
      EXPECT_FALSE(answer.contains("error")) << answer.dump();
      EXPECT_EQ(at(answer, {"periods", 0u}), "2025-06-30 (Q2)") << answer.dump();
      EXPECT_TRUE(std::filesystem::exists(kept));
    }
  }
}

// An amendment of another period than the one asked cannot change the answer: it is not read, so
// one whose folder is gone or whose XBRL does not parse blocks no other report, whether it was
// filed before the latest 10-Q or after it.
TEST_F(LatestFilingTest, AnOldAmendmentIsNotReadForAnotherPeriodsReport) {
  const std::string oldAmendment = "0000000042-24-000031";  // a 10-Q/A of the quarter ended 2024-09-30
  const std::vector<std::string> lines = {"sec ACME", "sec ACME 2025 q2", "kpi-report ACME IS",
                                          "fact-statement ACME IS p1"};
  for (const Folder how : {Folder::Gone, Folder::Broken}) {
    for (const char* filed : {"2024-12-15", "2025-09-15"}) {
      SCOPED_TRACE(std::string("filed ") + filed + (how == Folder::Gone ? ", folder gone" : ", XBRL broken"));
      freshDataDirectory();
      std::vector<SubmissionRow> recent = {{kQ2, "10-Q", "2025-08-01", "2025-06-30", true}};
      const SubmissionRow amendment = {oldAmendment, "10-Q/A", filed, "2024-09-30", true};
      if (std::string(filed) > "2025-08-01") recent.insert(recent.begin(), amendment);
      else recent.push_back(amendment);
      sec.company(decemberAcme(), recent);
      serveFolder(sec, kQ2, "tiny10q", Folder::Readable);
      serveFolder(sec, oldAmendment, "tiny10q", how);
      for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::size_t failedBefore = th->dispatch().d.failures();
        const Value answer = run(line);
        EXPECT_EQ(th->dispatch().d.failures(), failedBefore) << answer.dump();
        EXPECT_EQ(answer.dump().find("error"), std::string::npos) << answer.dump();
      }
      EXPECT_EQ(sec.requestsUnder(EdgarService::folderPath(kAcmeCik, oldAmendment)), 0u);
    }
  }
  // The same amendment asked for by its own period is read, and its failure fails that line.
  const Value own = run("sec ACME 2024 q3");
  ASSERT_TRUE(own.contains("error")) << own.dump();
}

// Words that name nothing are refused naming the word, before anything is asked of EDGAR.
TEST_F(LatestFilingTest, WordsThatNameNothingAreRefusedNamingTheWordAndNothingIsAsked) {
  // An insider's Form 4 beside the quarter's 10-Q: "filing ACME 4" lists it.
  sec.company(testsupport::acmeCompany(), {{"0000000042-25-000012", "4", "2025-08-05", ""},
                                           {kQuarter, "10-Q", "2025-08-01", "2025-06-30", true}});
  sec.folder(kAcmeCik, kQuarter, xbrlFixture("tiny10q"));
  struct Case {
    std::string line;
    std::string word;  // the word the refusal names
  };
  const std::vector<Case> cases = {
      {"sec ACME p-1", "p-1"},
      {"sec ACME p+4", "p+4"},
      {"sec ACME p0", "p0"},
      {"sec ACME p", "p"},
      {"sec ACME p1x", "p1x"},
      {"sec ACME P-8", "P-8"},
      {"sec ACME 2024 p0", "p0"},
      {"sec ACME 2024 q1 p-2", "p-2"},
      {"sec ACME 2024 q1 -3", "-3"},
      {"sec ACME 2024 q1 0", "0"},
      {"sec ACME 2024 q1 +4", "+4"},
      {"sec ACME q1 p0", "p0"},
      {"kpi-report ACME IS p-1", "p-1"},
      {"kpi-report ACME IS p+4", "p+4"},
      {"fact-statement ACME IS p-1", "p-1"},
      {"fact-statement ACME IS p+4", "p+4"},
      {"filing ACME 2023", "2023"},
      {"filing ACME q3", "q3"},
      {"filing ACME Q1Q2", "Q1Q2"},
      {"filing ACME p8", "p8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t requests = sec.server.requests().size();
    const std::size_t failedBefore = th->dispatch().d.failures();
    const Value answer = run(c.line);
    EXPECT_EQ(th->dispatch().d.failures(), failedBefore + 1) << answer.dump();
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find("'" + c.word + "'"), std::string::npos) << answer.dump();
    EXPECT_EQ(sec.server.requests().size(), requests);
  }
  // What they are taken for stays: a form, a count, a year and a quarter.
  for (const char* line : {"filing ACME 10-q", "filing ACME 4", "filing ACME", "sec ACME p1", "sec ACME 2025 q2 1"}) {
    SCOPED_TRACE(line);
    const Value answer = run(line);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }
}

}  // namespace unreadable

namespace hollow {

using testsupport::HttpServer;
using Kind = quorvex::services::edgar::detail::DocumentKind;

const std::string kForm4 = "0000000042-25-000040";      // a Form 4 as XML
const std::string kOldForm4 = "0000000042-25-000041";   // a Form 4 kept in its complete submission text
const std::string kThirteenF = "0000000042-25-000050";  // a 13F-HR report

// A document of ACME's that a command line reads, answered with what its kind may hold that is
// less than its listing says.
struct Row {
  std::string line;     // the command line that reads it
  std::string path;     // the document, as the service serves it
  std::string kept;     // where the client keeps it, under the data folder
  std::vector<std::string> hollows;
  std::function<void()> serve;  // the healthy service of the line
};

// The first half of a text: a document cut short.
std::string half(const std::string& text) { return text.substr(0, text.size() / 2); }

class HollowDocumentTest : public LatestFilingTest {
 protected:
  // ACME's filings: the 10-Q of the quarter with its index page, two Form 4s and a 13F-HR report;
  // with `overflow`, the 10-Q stands on an overflow page behind an 8-K.
  void serveAcme(bool overflow = false) {
    const std::vector<SubmissionRow> reports = {{kQuarter, "10-Q", "2025-08-01", "2025-06-30", true}};
    std::vector<SubmissionRow> recent = {{kForm4, "4", "2025-09-02", "2025-08-29", false, "xslF345X05/form4.xml"},
                                         {kOldForm4, "4", "2025-09-01", "2025-08-28", false, "form4.htm"},
                                         {kThirteenF, "13F-HR", "2025-08-14", "2025-06-30", false, "primary_doc.xml"}};
    if (overflow) {
      recent.push_back({"0000000042-25-000060", "8-K", "2025-08-02", "", false});
      sec.company(testsupport::acmeCompany(), recent, {{"CIK0000000042-submissions-001.json", reports}});
    } else {
      recent.insert(recent.end(), reports.begin(), reports.end());
      sec.company(testsupport::acmeCompany(), recent);
    }
    std::map<std::string, std::string> quarter = xbrlFixture("tiny10q");
    quarter[kQuarter + "-index.htm"] = testsupport::fixtureText("edgar/documents/10k-index.htm");
    sec.folder(kAcmeCik, kQuarter, quarter);
    const std::string form4 = testsupport::fixtureText("edgar/documents/form4-unreadable-cells.xml");
    sec.server.on(EdgarService::folderPath(kAcmeCik, kForm4) + "/form4.xml", HttpServer::Reply::text(form4));
    sec.server.on(EdgarService::folderPath(kAcmeCik, kOldForm4) + "/" + kOldForm4 + ".txt",
                  HttpServer::Reply::text(oldForm4Text(form4)));
    sec.server.on(EdgarService::folderPath(kAcmeCik, kThirteenF) + "/" + kThirteenF + ".txt",
                  HttpServer::Reply::text(testsupport::fixtureText("edgar/documents/13f-submission.txt")));
    sec.server.on("/api/xbrl/companyfacts/CIK" + kAcmeCik + ".json",
                  HttpServer::Reply::json(testsupport::fixtureText("edgar/facts/widgets-fy0630.json")));
  }

  static std::string oldForm4Text(const std::string& form4) {
    return "<SEC-DOCUMENT>" + kOldForm4 + ".txt : 20250901\n<SEC-HEADER>\nACCESSION NUMBER:\t" + kOldForm4 +
           "\n</SEC-HEADER>\n<DOCUMENT>\n<TYPE>4\n<SEQUENCE>1\n<FILENAME>form4.xml\n<TEXT>\n<XML>\n" + form4 +
           "\n</XML>\n</TEXT>\n</DOCUMENT>\n</SEC-DOCUMENT>\n";
  }

  // The rows of a kind: each reads a document of it through a command line.
  std::vector<Row> rowsOf(Kind kind) {
    const std::string quarterFolder = EdgarService::folderPath(kAcmeCik, kQuarter);
    const std::string quarterKept = "edgar/0000000042/000000004225000010/";
    const auto plain = [this] { serveAcme(); };
    const auto xml = [&](const std::string& name) {
      return Row{"sec ACME", quarterFolder + "/" + name, quarterKept + name,
                 {half(xbrlFixture("tiny10q").at(name))}, plain};
    };
    const std::string thirteenF = testsupport::fixtureText("edgar/documents/13f-submission.txt");
    switch (kind) {
      case Kind::TickerList:
        return {{"sec ACME", "/files/company_tickers.json", ".cache/edgar-company_tickers-2026-03-05",
                 {"{}", R"({"0": {"cik_str": 42, "ticker": "AC)"}, plain}};
      case Kind::Submissions:
        return {{"sec ACME", EdgarService::submissionsPath(kAcmeCik), ".cache/edgar-submissions-CIK0000000042-2026-03-05",
                 {"{}", R"({"cik": "0000000042", "name": "Acme Corp", "filings": {"rec)"}, plain}};
      case Kind::OverflowPage: {
        const std::vector<SubmissionRow> two = {{kQuarter, "10-Q", "2025-08-01", "2025-06-30", true},
                                                {"0000000042-24-000070", "10-Q", "2024-08-01", "2024-06-30", true}};
        return {{"sec ACME", "/submissions/CIK0000000042-submissions-001.json",
                 ".cache/edgar-submissions-CIK0000000042-submissions-001-2026-03-05",
                 {"{}", EdgarService::filingColumns(two), half(EdgarService::filingColumns(two))},
                 [this] { serveAcme(true); }}};
      }
      case Kind::CompanyFacts:
        return {{"fact-statement ACME BS p4", "/api/xbrl/companyfacts/CIK" + kAcmeCik + ".json",
                 ".cache/edgar-companyfacts-CIK0000000042-2026-03-05",
                 {"{}", R"({"cik": 42, "entityName": "Acme Corp", "facts": {}})",
                  half(testsupport::fixtureText("edgar/facts/widgets-fy0630.json"))},
                 plain}};
      case Kind::FolderIndex:
        return {{"sec ACME", quarterFolder + "/index.json", quarterKept + "index.json",
                 {R"({"directory": {"item": []}})", R"({"directory": {"item": [{"name": "acme-20250630_htm.xml"}]}})",
                  R"({"directory": {"item": [{"name": "doc.htm"}, {"na)"},
                 plain}};
      case Kind::Instance: return {xml("acme-20250630_htm.xml")};
      case Kind::Schema: return {xml("acme-20250630.xsd")};
      case Kind::Linkbase: return {xml("acme-20250630_pre.xml"), xml("acme-20250630_lab.xml"), xml("acme-20250630_cal.xml")};
      case Kind::FilingSummary: return {xml("FilingSummary.xml")};
      case Kind::IndexPage:
        return {{"filing ACME detail " + kQuarter, quarterFolder + "/" + kQuarter + "-index.htm",
                 quarterKept + kQuarter + "-index.htm",
                 {half(testsupport::fixtureText("edgar/documents/10k-index.htm"))}, plain}};
      case Kind::Ownership:
        return {{"insider-deals ACME", EdgarService::folderPath(kAcmeCik, kForm4) + "/form4.xml",
                 "edgar/0000000042/000000004225000040/form4.xml",
                 {half(testsupport::fixtureText("edgar/documents/form4-unreadable-cells.xml"))}, plain}};
      case Kind::Submission:
        return {{"insider-deals ACME", EdgarService::folderPath(kAcmeCik, kOldForm4) + "/" + kOldForm4 + ".txt",
                 "edgar/0000000042/000000004225000041/" + kOldForm4 + ".txt",
                 {half(oldForm4Text(testsupport::fixtureText("edgar/documents/form4-unreadable-cells.xml")))}, plain}};
      case Kind::HoldingsReport: {
        std::string oneShort = thirteenF;
        const std::size_t first = oneShort.find("<infoTable>");
        oneShort.erase(first, oneShort.find("<infoTable>", first + 1) - first);
        return {{"investors 42", EdgarService::folderPath(kAcmeCik, kThirteenF) + "/" + kThirteenF + ".txt",
                 "edgar/0000000042/000000004225000050/" + kThirteenF + ".txt",
                 {thirteenF.substr(0, thirteenF.find("<DOCUMENT>", thirteenF.find("</DOCUMENT>"))) + "</SEC-DOCUMENT>\n",
                  oneShort, half(thirteenF)},
                 plain}};
      }
    }
    return {};
  }

  std::size_t failures() { return th->dispatch().d.failures(); }
};

// Every kind of document a command reads through the client, answered 200 with what holds less
// than its listing says (an empty list, a count that disagrees, a document cut in half) or with
// nothing or an error page: the line fails naming the document's address, the failure is counted,
// nothing is kept, so the next line asks again; answered whole, the line then succeeds and the
// document is kept.
TEST_F(HollowDocumentTest, ADocumentHoldingLessThanItsListingFailsTheLineAndIsNotKept) {
  for (const Kind kind : quorvex::services::edgar::detail::kDocumentKinds) {
    const std::vector<Row> rows = rowsOf(kind);
    ASSERT_FALSE(rows.empty()) << "no command row for " << quorvex::services::edgar::detail::documentKindName(kind);
    for (const Row& row : rows) {
      std::vector<std::string> bodies = row.hollows;
      bodies.push_back("");
      bodies.push_back("<!DOCTYPE html>\n<html><body><h1>Service Unavailable</h1></body></html>");
      for (const std::string& body : bodies) {
        SCOPED_TRACE(row.line + ": " + row.path + " answered '" + body.substr(0, 60) + "'");
        freshDataDirectory();
        row.serve();
        sec.server.on(row.path, HttpServer::Reply::text(body));
        const std::filesystem::path kept = dataDir->path() / row.kept;
        for (int attempt = 0; attempt < 2; ++attempt) {
          const std::size_t before = failures(), asked = sec.requestsFor(row.path);
          const Value answer = run(row.line);
          EXPECT_EQ(failures(), before + 1) << answer.dump();
          EXPECT_NE(answer.dump().find(sec.server.url(row.path)), std::string::npos) << answer.dump();
          EXPECT_EQ(sec.requestsFor(row.path), asked + 1);  // asked each time: nothing was kept
          EXPECT_FALSE(std::filesystem::exists(kept));
        }
        // Answered whole: the line succeeds and the document is kept.
        row.serve();
        const std::size_t before = failures();
        const Value answer = run(row.line);
        EXPECT_EQ(failures(), before) << answer.dump();
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
        EXPECT_TRUE(std::filesystem::exists(kept));
      }
    }
  }
}

}  // namespace hollow

}  // namespace latest_filing
}  // namespace
