// A word that names no period, or a setting that no key of the command reads, is refused with one
// line naming it (and, for a setting, the keys there are), the line fails and nothing is done: no
// EDGAR request, no order. Each command that reads such words is here, through the real command
// on a host with the simulated broker and the stand-in EDGAR client.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "support/edgar_standin.hpp"
#include "support/host_fixture.hpp"

namespace {

using hobkit::log::Level;

class WordRefusalTest : public quorvex::test::HostTest {
 protected:
  void SetUp() override {
    fake->companies["ACME"] = testsupport::acmeCompany();
    quorvex::cmds::quotes::setEdgarFactory([this](const quorvex::cmds::IOp&) { return fake; });
  }
  void TearDown() override { quorvex::cmds::quotes::setEdgarFactory({}); }

  std::shared_ptr<testsupport::StandInEdgar> fake = std::make_shared<testsupport::StandInEdgar>();
};

TEST_F(WordRefusalTest, AWordThatNamesNothingIsRefusedNamingItAndNothingIsDone) {
  struct Case {
    std::string line;
    std::string says;  // the one line at warning level or above
  };
  const std::string periods = "is no periods word (p1, p4, p8, ..., all)";
  const std::string secSecond = "is no year (1900-2100), quarter (q1-q4) or periods word (p1, p4, p8, ..., all)";
  const std::string secThird = "is no quarter (q1-q4) or periods word (p1, p4, p8, ..., all)";
  const std::vector<Case> cases = {
      // sec: the second word a year, quarter or periods word; the third a quarter or periods
      // word; the fourth a periods word or a count
      {"sec ACME 2024 q5", "'q5' " + secThird},
      {"sec ACME 2024 q0", "'q0' " + secThird},
      {"sec ACME 2024 Q9", "'Q9' " + secThird},
      {"sec ACME 2024 abcd", "'abcd' " + secThird},
      {"sec ACME 2024 2023", "'2023' " + secThird},
      {"sec ACME q5", "'q5' " + secSecond},
      {"sec ACME abcd", "'abcd' " + secSecond},
      {"sec ACME 1899", "'1899' " + secSecond},
      {"sec ACME 2101", "'2101' " + secSecond},
      {"sec ACME banana", "'banana' " + secSecond},
      {"sec ACME q5 q1q1", "'q5' " + secSecond},
      {"sec ACME q1 2024", "'2024' " + secThird},
      {"sec ACME px", "'px' " + secSecond},
      {"sec ACME p", "'p' " + secSecond},
      {"sec ACME 2024 q1 xyz", "'xyz' " + periods},
      {"sec ACME 2024 q1 p1.5", "'p1.5' " + periods},
      // kpi-report and fact-statement: the periods word
      {"kpi-report ACME IS px", "'px' " + periods},
      {"kpi-report ACME IS 4", "'4' " + periods},
      {"kpi-report ACME IS q4", "'q4' " + periods},
      {"kpi-report ACME IS p99999999999999999999", "'p99999999999999999999' " + periods},
      {"fact-statement ACME IS p", "'p' " + periods},
      {"fact-statement ACME BS p4x", "'p4x' " + periods},
      {"fact-statement ACME ALL pall", "'pall' " + periods},
      // the settings of an order: scale reads its two tick steps, buy none
      {"scale AAPL 10 LMT @ 150 tikhigh=1", "unknown setting 'tikhigh=1'; scale takes ticklow, tickhigh"},
      {"scale AAPL 10 LMT @ 150 ticklow=0.05 TICKHIGH=0.1", "unknown setting 'TICKHIGH=0.1'; scale takes ticklow, tickhigh"},
      {"scale AAPL 10 LMT @ 150 preview tick=0.1", "unknown setting 'tick=0.1'; scale takes ticklow, tickhigh"},
      {"buy AAPL 10 LMT @ 150 ticklow=1", "unknown setting 'ticklow=1'; buy takes no settings"},
      {"buy AAPL 10 MKT tif=GTC", "unknown setting 'tif=GTC'; buy takes no settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    fake->looked.clear();
    fake->queries.clear();
    const std::size_t failures = th->dispatch().d.failures();
    const std::size_t trades = th->broker().trades().size();
    run(c.line);
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    std::vector<std::string> said;
    for (const auto& r : log.records())
      if (r.level >= Level::warning) said.push_back(r.message);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    // Nothing done: no company looked up, no filing listed, no order placed.
    EXPECT_TRUE(fake->looked.empty());
    EXPECT_TRUE(fake->queries.empty());
    EXPECT_EQ(th->broker().trades().size(), trades);
  }
}

// The words these commands do give a meaning to still read as before.
TEST_F(WordRefusalTest, TheWordsThatNameAPeriodOrASettingStillRead) {
  const std::vector<std::string> lines = {
      "sec ACME 2024 q4", "sec ACME q1q3", "sec ACME 2024 q1 all", "sec ACME 2024 q1 12",
      "sec ACME all",     "sec ACME 2024 p8", "kpi-report ACME IS P8", "kpi-report ACME IS all",
      "fact-statement ACME IS p0", "fact-statement ACME IS p2",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    log.clear();
    fake->looked.clear();
    run(line);
    EXPECT_FALSE(log.contains("is no periods word")) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(log.contains("is no year")) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(log.contains("is no quarter")) << ::testing::PrintToString(log.messages());
    EXPECT_FALSE(fake->looked.empty()) << "the company was not looked up";
  }
  log.clear();
  const hobkit::Value preview = run("scale AAPL 10 LMT @ 150 ticklow=0.05 tickhigh=0.1 preview");
  EXPECT_EQ(preview["ticklow"], 0.05) << preview.dump();
  EXPECT_EQ(preview["tickhigh"], 0.1) << preview.dump();
}

}  // namespace
