// Where the exposure commands take their open interest: Tradier while a token is set; without
// one, the broker's own table when it keeps one (the simulated market), so the commands work on a
// fresh machine; else Tradier's empty answer after its warning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "ib/sim/market.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/cmds/indicators/exposure.hpp"
#include "quorvex/cmds/indicators/exposure_fixture.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "support/await.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::test {
namespace {

using services::tradier::OIChain;
using testsupport::ScopedEnv;

std::vector<std::string> warningsOf(const hobkit::log::Capture& log) { return log.messages(Level::warning); }

class SimulatedOpenInterestTest : public HostTest {
 protected:
  OIChain fetch(TestHost& h, std::string symbol, std::string expiration) {
    return fetched(h, std::move(symbol), std::move(expiration)).chain;
  }
  cmds::indicators::FetchedOI fetched(TestHost& h, std::string symbol, std::string expiration) {
    return h->wait(cmds::indicators::fetchOpenInterest(h->broker(), std::move(symbol), std::move(expiration)));
  }
  OIChain fetch(std::string symbol, std::string expiration) { return fetch(th, std::move(symbol), std::move(expiration)); }

  ScopedEnv token{"TRADIER_TOKEN", std::nullopt};
  ScopedEnv url{"QUORVEX_TRADIER_URL", "http://127.0.0.1:9"};  // never asked
};

// Wednesday 2024-04-10 is the fixture's day: 2024-04-19 is that month's third Friday.
TEST_F(SimulatedOpenInterestTest, AnswersTheSimulatedMarketsOpenInterestOfThatChain) {
  auto chain = fetch("SPY", "2024-04-19");
  ASSERT_FALSE(chain.empty());
  EXPECT_THAT(log.messages(Level::info),
              ::testing::Contains("[tradier] TRADIER_TOKEN is not set: using the simulated market's open interest "
                                  "for SPY 2024-04-19"));
  EXPECT_TRUE(warningsOf(log).empty());

  // Every option of the series, strikes ascending, the call before the put, each with the
  // open interest the market quotes for it.
  const auto& market = th.sim().market();
  ib::Contract want;
  want.symbol = "SPY";
  want.secType = "OPT";
  want.lastTradeDateOrContractMonth = "20240419";
  auto options = market.matches(want);
  ASSERT_EQ(chain.size(), options.size());
  long long total = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i].strike, options[i].strike);
    EXPECT_EQ(chain[i].side, i % 2 == 0 ? "call" : "put");
    EXPECT_EQ(chain[i].side, options[i].right == "C" ? "call" : "put");
    EXPECT_EQ(chain[i].openInterest, static_cast<long long>(market.quote(options[i]).openInterest));
    if (i >= 2) {
      EXPECT_GE(chain[i].strike, chain[i - 2].strike);
    }
    total += chain[i].openInterest;
  }
  EXPECT_GT(total, 0);

  // The same chain after the market has moved, and from another console with the same seed.
  th.sim().step(25);
  EXPECT_EQ(fetch("spy", "2024-04-19"), chain);
  TestHost twin;
  EXPECT_EQ(fetch(twin, "SPY", "2024-04-19"), chain);
}

TEST_F(SimulatedOpenInterestTest, FuturesOptionsOfARoot) {
  auto chain = fetch("ES", "2024-06-21");
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0].side, "call");
  EXPECT_EQ(chain[1].side, "put");
}

TEST_F(SimulatedOpenInterestTest, ChainsTheMarketDoesNotListAnswerEmptyAfterAWarning) {
  struct Case {
    const char* symbol;
    const char* expiration;
  };
  const Case cases[] = {
      {"NOSUCH", "2024-04-19"}, {"SPY", "2024-04-20"},  // a Saturday
      {"SPY", "2024-04-05"},                            // already expired
      {"SPY", "20240419"},     {"SPY", "26APR19"},     {"SPY", "2024-02-30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.expiration);
    log.clear();
    const auto got = fetched(th, c.symbol, c.expiration);
    EXPECT_TRUE(got.chain.empty());
    EXPECT_EQ(got.source, "the simulated market");
    EXPECT_THAT(warningsOf(log),
                ::testing::ElementsAre(std::string("[tradier] TRADIER_TOKEN is not set and the simulated market lists no "
                                                   "options of ") +
                                       c.symbol + " expiring " + c.expiration));
    EXPECT_TRUE(log.messages(Level::info).empty());
  }
}

// The three exposure commands name the source they asked when it has no open interest: here the
// simulated market, not Tradier, which was never asked.
TEST_F(SimulatedOpenInterestTest, NothingFetchedNamesTheSourceAsked) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"painpoint SPY 04-20", "Could not fetch OI data for SPY 2024-04-20 from the simulated market"},
      {"painpoint /ES 04-20", "Could not fetch OI data for ES 2024-04-20 from the simulated market"},
      {"delx SPY 04-20 money", "Could not fetch OI data for SPY 2024-04-20 from the simulated market"},
      {"gamx SPY 04-20", "Could not fetch OI data for SPY 2024-04-20 from the simulated market"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_EQ(run(c.line), (Value{{"error", c.error}}));
    const std::string word = std::string(c.line).substr(0, std::string(c.line).find(' '));
    EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"[" + word + "] " + c.error});
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  }
}

TEST_F(SimulatedOpenInterestTest, FollowsTheHostsClock) {
  ASSERT_FALSE(fetch("SPY", "2024-04-12").empty());
  th.clock().set(host::Clock::fromEastern(2024, 4, 15, 10, 0));  // the Monday after
  EXPECT_TRUE(fetch("SPY", "2024-04-12").empty());
}

TEST_F(SimulatedOpenInterestTest, AnEmptyTokenCountsAsUnset) {
  token.set("");
  EXPECT_FALSE(fetch("SPY", "2024-04-19").empty());
}

// A token set: Tradier answers, on the simulated broker too.
TEST_F(SimulatedOpenInterestTest, WithATokenTradierAnswers) {
  testsupport::HttpServer server;
  url.set(server.base());
  token.set("test-token");
  server.on(kChainsPath, testsupport::HttpServer::Reply::json(chainBody({{500.0, "call", 12}})));
  const auto got = fetched(th, "SPY", "2024-04-19");
  EXPECT_EQ(got.chain, (OIChain{{500.0, "call", 12}}));
  EXPECT_EQ(got.source, "Tradier");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(log.messages(Level::info).empty());
}

// A broker that lists the open interest of one SPY expiration in a table of its own, as the
// simulated one does.
class TableBroker : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  std::optional<std::vector<ib::OptionOpenInterest>> optionOpenInterest(const std::string& symbol,
                                                                       const std::string& expiration) const override {
    asked.push_back(symbol + " " + expiration);
    if (symbol != "SPY" || expiration != "20240419") return std::vector<ib::OptionOpenInterest>{};
    return table;
  }
  std::vector<ib::OptionOpenInterest> table;
  mutable std::vector<std::string> asked;
};

// A broker without such a table (a real one): Tradier's answer, empty after its warning.
TEST(OpenInterestSource, ABrokerWithoutATableLeavesItToTradier) {
  ScopedEnv token{"TRADIER_TOKEN", std::nullopt};
  hobkit::log::Capture log;
  boost::asio::io_context ioc;
  hosttest::FakeBroker broker{ioc};
  auto got = testsupport::runAwait(ioc, cmds::indicators::fetchOpenInterest(broker, "SPY", "2024-04-19"));
  EXPECT_TRUE(got.chain.empty());
  EXPECT_EQ(got.source, "Tradier");
  EXPECT_THAT(warningsOf(log), ::testing::ElementsAre("[tradier] TRADIER_TOKEN is not set"));
}

// A host takes the broker it is handed: here a scripted one, whose own open interest table
// painpoint reads through the broker client, the contract qualified by the same broker.
TEST(OpenInterestSource, AHostHandedAScriptedBrokerRunsPainpointOnIt) {
  ScopedEnv token{"TRADIER_TOKEN", std::nullopt};
  ScopedEnv url{"QUORVEX_TRADIER_URL", "http://127.0.0.1:9"};  // never asked
  hobkit::log::Capture log;
  testsupport::ScratchDir dir;
  TableBroker* broker = nullptr;
  host::HostOptions options;
  options.commands = cmds::programCommands();
  options.dataDir = dir.path();
  options.clientId = 7;
  options.clock = host::Clock::fixed(defaultTestTime());
  options.broker = [&broker](boost::asio::io_context& io) {
    auto made = std::make_unique<TableBroker>(io);
    made->catalogue = {hosttest::known(ib::Stock("SPY"), 756733)};
    made->table = {{10.0, "C", 2}, {10.0, "P", 1}, {11.0, "C", 1}, {11.0, "P", 3}};
    broker = made.get();
    return made;
  };
  host::Host h(options);
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(&h.broker(), broker);

  Value r = h.run("painpoint SPY 04-19");
  EXPECT_EQ(broker->asked, std::vector<std::string>{"SPY 20240419"});
  ASSERT_EQ(broker->qualifyCalls.size(), 1u);
  EXPECT_EQ(broker->qualifyCalls[0].at(0).symbol, "SPY");
  EXPECT_EQ(r["pain_point_strike"], 11.0);
  EXPECT_EQ(r["min_buyer_loss"], 200.0);
  EXPECT_EQ(r["total_call_oi"], 3);
  EXPECT_EQ(r["total_put_oi"], 4);
  EXPECT_TRUE(log.contains("[tradier] TRADIER_TOKEN is not set: using the simulated market's open interest for SPY "
                           "2024-04-19"));
  EXPECT_EQ(h.dispatch().d.failures(), 0u);

  // An expiration the broker does not list: the line fails with the commands' error answer.
  EXPECT_EQ(h.run("painpoint SPY 04-26"),
            Value::parse(R"({"error": "Could not fetch OI data for SPY 2024-04-26 from the simulated market"})"));
  EXPECT_EQ(h.dispatch().d.failures(), 1u);
}

}  // namespace
}  // namespace quorvex::test
