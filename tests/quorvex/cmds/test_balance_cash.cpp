// balance and cash: the account summary by tag prefix, and funds at three margin levels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/value.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;
using hobkit::log::Level;

using testsupport::kNaN;

class BalanceTest : public HostTest {
 protected:
  void SetUp() override {
    state().summary = Value::object();
    state().summary["AvailableFunds"] = 10000.5;
    state().summary["AvailableFunds-S"] = 9000.0;
    state().summary["BuyingPower"] = 40000.0;
    state().summary["Currency"] = "USD";
    state().summary["NetLiquidation"] = kNaN;  // not yet known: logged as it is
  }
  std::vector<std::string> infos() const { return log.messages(Level::info); }
};

TEST_F(BalanceTest, NoWordsLogsAndReturnsTheWholeSummary) {
  const Value r = run("balance");
  EXPECT_EQ(r.dump(), state().summary.dump());
  EXPECT_EQ(infos(), std::vector<std::string>{
                         "{'AvailableFunds': 10000.5, 'AvailableFunds-S': 9000.0, 'BuyingPower': 40000.0, "
                         "'Currency': 'USD', 'NetLiquidation': nan}"});
}

TEST_F(BalanceTest, WordsSelectTagsByCaseInsensitivePrefixAndOnlyThoseAreReturned) {
  struct Case {
    const char* words;
    const char* logged;
  };
  const Case cases[] = {
      {"availablefunds", "{'AvailableFunds': 10000.5, 'AvailableFunds-S': 9000.0}"},
      {"AVAIL", "{'AvailableFunds': 10000.5, 'AvailableFunds-S': 9000.0}"},
      // a tag two words select is held once, at its place in summary order
      {"cur avail Availablefunds-", "{'AvailableFunds': 10000.5, 'AvailableFunds-S': 9000.0, 'Currency': 'USD'}"},
      {"buy b", "{'BuyingPower': 40000.0}"},
      {"\"\"", "{'AvailableFunds': 10000.5, 'AvailableFunds-S': 9000.0, 'BuyingPower': 40000.0, "
               "'Currency': 'USD', 'NetLiquidation': nan}"},  // the empty word selects every tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    const Value r = run(std::string("balance ") + c.words);
    EXPECT_EQ(infos(), std::vector<std::string>{c.logged});
    // The returned mapping is the one logged, tag for tag and in summary order.
    EXPECT_TRUE(r.is_object());
    EXPECT_EQ(hobkit::pytext::str(r), c.logged);
  }
  const Value avail = run("balance avail");
  EXPECT_EQ(avail.dump(), Value::parse(R"({"AvailableFunds": 10000.5, "AvailableFunds-S": 9000.0})").dump());
}

// A word that begins no tag names nothing: the line fails naming each such word and the tags
// there are, and logs no mapping of fewer tags as if it were the answer.
TEST_F(BalanceTest, AWordThatBeginsNoTagFailsTheLineNamingIt) {
  const std::string tags = "the tags: AvailableFunds, AvailableFunds-S, BuyingPower, Currency, NetLiquidation";
  struct Case {
    const char* words;
    std::string says;
  };
  const Case cases[] = {
      {"nosuch", "[balance] 'nosuch' begins no tag of the account summary; " + tags},
      {"Funds", "[balance] 'Funds' begins no tag of the account summary; " + tags},  // only inside a tag
      {"BuyingPowerX", "[balance] 'BuyingPowerX' begins no tag of the account summary; " + tags},  // longer
      {"avail nosuch cash", "[balance] 'nosuch', 'cash' begin no tag of the account summary; " + tags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    run(std::string("balance ") + c.words);
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{c.says});
    EXPECT_TRUE(infos().empty()) << infos()[0];
  }
  // A summary that holds no tag yet selects nothing either.
  state().summary = Value::object();
  log.clear();
  run("balance avail");
  EXPECT_EQ(log.messages(Level::error),
            std::vector<std::string>{"[balance] 'avail' begins no tag of the account summary; the tags: none yet"});
}

TEST_F(BalanceTest, WordsWithASummaryThatIsNoMappingFailTheRun) {
  state().summary = nullptr;
  EXPECT_TRUE(run("balance avail").is_null());
  EXPECT_TRUE(infos().empty());
  EXPECT_FALSE(log.messages(Level::exception).empty());

  // Without words whatever the host holds is logged and returned.
  log.clear();
  EXPECT_TRUE(run("balance").is_null());
  EXPECT_EQ(infos(), std::vector<std::string>{"None"});
}

class CashTest : public HostTest {
 protected:
  void account(Value af, Value nl) {
    state().accountStatus = Value::object();
    if (!af.is_null()) state().accountStatus["AvailableFunds"] = af;
    if (!nl.is_null()) state().accountStatus["NetLiquidation"] = nl;
  }
  // The printed table's cells, row by row, with the row label first.
  std::vector<std::vector<std::string>> printed() const {
    std::vector<std::vector<std::string>> out;
    if (tables.tables().size() != 1) return out;
    const auto& f = tables.tables().front().frame;
    for (std::size_t r = 0; r < f.size(); ++r) {
      std::vector<std::string> row{f.label(r).get<std::string>()};
      for (const auto& col : f.columns()) row.push_back(f.at(r, col).get<std::string>());
      out.push_back(row);
    }
    return out;
  }
};

TEST_F(CashTest, ProjectsFundsAtThreeMarginLevelsWithAndWithoutTheBuffer) {
  account(10000, 25000);
  const Value r = run("cash");

  ASSERT_EQ(tables.tables().size(), 1u);
  EXPECT_EQ(tables.tables().front().title, "");
  EXPECT_EQ(tables.tables().front().frame.columns(), (std::vector<std::string>{"Cash", "Overnight", "Day"}));
  EXPECT_EQ(printed(), (std::vector<std::vector<std::string>>{
                           {"Avail Full", "$10,000.00", "$20,000.00", "$40,000.00"},
                           {"Avail Buffer", "$9,090.91", "$18,181.82", "$36,363.64"},
                           {"Net Full", "$25,000.00", "$50,000.00", "$100,000.00"},
                           {"Net Buffer", "$22,727.27", "$45,454.55", "$90,909.09"},
                       }));
  EXPECT_TRUE(log.messages().empty());

  // Unformatted amounts, keys in order: whole account values stay whole in their multiples, and
  // each buffer amount is the product divided by 1.1.
  EXPECT_EQ(r.dump(),
            Value::parse(R"({"available_funds": 10000, "net_liquidation": 25000,
              "cash": {"available_full": 10000, "available_overnight": 20000, "available_day": 40000,
                       "buffer_full": 9090.90909090909, "buffer_overnight": 18181.81818181818,
                       "buffer_day": 36363.63636363636},
              "net": {"net_full": 25000, "net_overnight": 50000, "net_day": 100000,
                      "buffer_full": 22727.272727272724, "buffer_overnight": 45454.54545454545,
                      "buffer_day": 90909.0909090909}})")
                .dump());
  EXPECT_EQ(r["cash"]["buffer_overnight"].get<double>(), 20000.0 / 1.1);
  EXPECT_EQ(r["net"]["buffer_overnight"].get<double>(), (25000.0 * 2) / 1.1);
}

TEST_F(CashTest, CellsAreDollarsWithTwoDecimalsAsFixedPointRoundsThem) {
  struct Case {
    double af;
    const char* cash;  // Avail Full, Cash column
  };
  const Case cases[] = {
      {-1234.5, "$-1,234.50"},
      {2.675, "$2.67"},  // the double lies just below the half
      {0.005, "$0.01"},  // ... and this one just above
      {1234567.891, "$1,234,567.89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.af);
    tables.clear();
    account(c.af, 1.0);
    run("cash");
    ASSERT_EQ(printed().size(), 4u);
    EXPECT_EQ(printed()[0][1], c.cash);
  }
}

TEST_F(CashTest, AMissingTagEndsTheRunBeforeAnythingIsPrinted) {
  for (const char* missing : {"NetLiquidation", "AvailableFunds"}) {
    SCOPED_TRACE(missing);
    log.clear();
    account(std::string(missing) == "AvailableFunds" ? Value() : Value(1000.0),
            std::string(missing) == "NetLiquidation" ? Value() : Value(1000.0));
    EXPECT_TRUE(run("cash").is_null());
    EXPECT_TRUE(tables.tables().empty());
    const auto failures = log.messages(Level::exception);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(missing), std::string::npos) << failures[0];
  }
}

TEST_F(CashTest, AValueNotYetKnownFlowsThroughAsNan) {
  account(1000, kNaN);
  const Value r = run("cash");
  const auto rows = printed();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Avail Full", "$1,000.00", "$2,000.00", "$4,000.00"}));
  for (std::size_t i : {2u, 3u})
    EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].end()),
              (std::vector<std::string>{"$nan", "$nan", "$nan"}));
  EXPECT_TRUE(std::isnan(r["net_liquidation"].get<double>()));
  ASSERT_EQ(r["net"].size(), 6u);
  for (const auto& [k, v] : r["net"].items()) EXPECT_TRUE(std::isnan(v.get<double>())) << k;
  EXPECT_EQ(r["cash"]["available_day"].get<double>(), 4000.0);
}

}  // namespace
}  // namespace quorvex::test
