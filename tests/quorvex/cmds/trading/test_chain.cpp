// chain: option chains from the simulated broker as expiration -> strikes.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "quorvex/host/fake_broker.hpp"

namespace quorvex::test {
namespace {

class ChainTest : public QuotesTest {
 protected:
  // The broker's classes of an underlying united, keeping the classes `keep` accepts.
  template <typename Keep>
  Value expected(const std::string& symbol, const std::string& exchange, const std::string& secType, Keep keep) {
    std::map<std::string, std::set<double>> all;
    for (const auto& ch : th->wait(th->broker().reqSecDefOptParamsAsync(symbol, exchange, secType, 0))) {
      if (!keep(ch.tradingClass)) continue;
      for (const auto& e : ch.expirations) all[e].insert(ch.strikes.begin(), ch.strikes.end());
    }
    Value out = Value::object();
    for (const auto& [e, s] : all) out[e] = std::vector<double>(s.begin(), s.end());
    return out;
  }
  static bool any(const std::string&) { return true; }

  // Expirations ascending, eight digits each; strikes ascending without repeats.
  static void expectOrdered(const Value& chain) {
    ASSERT_TRUE(chain.is_object());
    ASSERT_FALSE(chain.empty());
    std::string previous;
    for (const auto& [exp, strikes] : chain.items()) {
      EXPECT_EQ(exp.size(), 8u);
      EXPECT_LT(previous, exp);
      previous = exp;
      auto v = strikes.get<std::vector<double>>();
      EXPECT_FALSE(v.empty()) << exp;
      EXPECT_TRUE(std::adjacent_find(v.begin(), v.end(), std::greater_equal<double>()) == v.end()) << exp;
    }
  }
};

TEST_F(ChainTest, AStocksChainMapsExpirationsToStrikes) {
  Value r = run("chain aapl");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.size(), 1u);
  ASSERT_TRUE(r.contains("AAPL"));
  expectOrdered(r["AAPL"]);
  EXPECT_EQ(r["AAPL"], expected("AAPL", "", "STK", any));
  EXPECT_TRUE(messages(Level::error).empty());
}

// SPX unites every class of the index; SPXW keeps its own class and answers under SPX.
TEST_F(ChainTest, SpxUnitesItsClassesAndSpxwKeepsItsOwn) {
  Value spx = run("chain SPX");
  Value spxw = run("chain spxw");
  ASSERT_TRUE(spx.is_object() && spxw.is_object());
  ASSERT_TRUE(spxw.contains("SPX"));
  EXPECT_EQ(spxw.size(), 1u);
  expectOrdered(spx["SPX"]);
  expectOrdered(spxw["SPX"]);
  EXPECT_EQ(spx["SPX"], expected("SPX", "", "IND", any));
  const Value weeklies = expected("SPX", "", "IND", [](const std::string& c) { return c == "SPXW"; });
  EXPECT_EQ(spxw["SPX"], weeklies);
  // The monthly class adds nothing new beyond the weeklies' dates but is part of the union.
  const Value monthlies = expected("SPX", "", "IND", [](const std::string& c) { return c == "SPX"; });
  ASSERT_FALSE(monthlies.empty());
  for (const auto& [exp, strikes] : monthlies.items()) EXPECT_TRUE(spx["SPX"].contains(exp)) << exp;
}

// Futures options by their future: the continuous form takes the front month.
TEST_F(ChainTest, AFuturesChainComesFromItsFuture) {
  const Value want = expected("ES", "CME", "FUT", any);
  ASSERT_FALSE(want.empty());
  for (const char* typed : {"/ES", "/esm4"}) {
    SCOPED_TRACE(typed);
    Value r = run(std::string("chain ") + typed);
    ASSERT_TRUE(r.is_object());
    const std::string key = host::upper(typed);
    ASSERT_TRUE(r.contains(key)) << r.dump();
    expectOrdered(r[key]);
    EXPECT_EQ(r[key], want);
  }
}

// A broker that answers option chains from a script and notes what it was asked.
class ScriptedChains : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  std::vector<ib::OptionChain> chains;
  struct Ask {
    std::string symbol, exchange, secType;
    std::int64_t conId;
  };
  std::vector<Ask> asked;
  boost::asio::awaitable<std::vector<ib::OptionChain>> reqSecDefOptParamsAsync(std::string symbol, std::string exchange,
                                                                              std::string secType,
                                                                              std::int64_t conId) override {
    asked.push_back({symbol, exchange, secType, conId});
    co_return chains;
  }
};

ib::OptionChain optionClass(std::string cls, std::string exchange, std::vector<std::string> exps,
                            std::vector<double> strikes) {
  ib::OptionChain c;
  c.tradingClass = std::move(cls);
  c.exchange = std::move(exchange);
  c.expirations = std::move(exps);
  c.strikes = std::move(strikes);
  return c;
}

// Classes and exchanges overlap: one expiration's strikes are united, sorted, without repeats;
// SPXW keeps only its class.
TEST_F(ChainTest, ClassesAndExchangesAreUnited) {
  ScriptedChains broker(th->io());
  broker.chains = {optionClass("SPX", "CBOE", {"20240517", "20240419"}, {5100, 5000}),
                   optionClass("SPXW", "CBOE", {"20240412", "20240419"}, {5000, 5050}),
                   optionClass("SPXW", "SMART", {"20240412"}, {4950, 5050})};
  host::State* s = &state();
  host::Cache* c = &th->cache();
  hobkit::dispatch::Dispatch d(cmds::CMD_TABLE(), [&](hobkit::dispatch::Op& op) {
    auto& iop = dynamic_cast<cmds::IOp&>(op);
    iop.state = s;
    iop.ib = &broker;
    iop.cache = c;
  });
  EXPECT_EQ(th->wait(d.runop("chain SPX")), Value::parse(R"({"SPX": {"20240412": [4950.0, 5000.0, 5050.0],
      "20240419": [5000.0, 5050.0, 5100.0], "20240517": [5000.0, 5100.0]}})"));
  EXPECT_EQ(th->wait(d.runop("chain SPXW")), Value::parse(R"({"SPX": {"20240412": [4950.0, 5000.0, 5050.0],
      "20240419": [5000.0, 5050.0]}})"));
  ASSERT_EQ(broker.asked.size(), 2u);
  EXPECT_EQ(broker.asked[0].symbol, "SPX");
  EXPECT_EQ(broker.asked[0].exchange, "");
  EXPECT_EQ(broker.asked[0].secType, "IND");
  EXPECT_NE(broker.asked[0].conId, 0);

  // A future's options are asked for with the future's exchange and id.
  broker.asked.clear();
  th->wait(d.runop("chain /ES"));
  ASSERT_EQ(broker.asked.size(), 1u);
  EXPECT_EQ(broker.asked[0].symbol, "ES");
  EXPECT_EQ(broker.asked[0].exchange, "CME");
  EXPECT_EQ(broker.asked[0].secType, "FUT");
  EXPECT_EQ(broker.asked[0].conId, th.sim().qualifyNow(ib::Future("ES", "20240621", "CME")).conId);
}

TEST_F(ChainTest, NoChainLogsAnErrorAndAnswersNull) {
  for (const char* typed : {"NOSUCHXYZ", "/NOSUCH", "@@", "EURUSD"}) {
    SCOPED_TRACE(typed);
    log.clear();
    EXPECT_TRUE(run(std::string("chain ") + typed).is_null());
    EXPECT_EQ(messages(Level::error), std::vector<std::string>{fmt::format("[{}] No option chain found", typed)});
  }
}

}  // namespace
}  // namespace quorvex::test
