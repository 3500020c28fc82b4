// painpoint: the strike where the expiration's options would pay their holders least.
#include <cmath>
#include <string>
#include <vector>

#include "hobkit/value.hpp"
#include "quorvex/cmds/indicators/exposure.hpp"
#include "quorvex/cmds/indicators/exposure_fixture.hpp"

namespace quorvex::test {
namespace {

using cmds::indicators::foldChain;
using cmds::indicators::painPoint;

class PainPointTest : public ExposureTest {
 protected:
  // The (strike, total loss) pairs of the top list.
  static std::vector<std::pair<double, double>> topOf(const Value& r) {
    std::vector<std::pair<double, double>> out;
    for (const auto& e : r["top_strikes_by_loss"]) out.emplace_back(e["strike"].get<double>(), e["total_loss"].get<double>());
    return out;
  }
};

TEST_F(PainPointTest, WorkedExample) {
  serveChain({{10.0, "call", 2}, {11.0, "call", 1}, {10.0, "put", 1}, {11.0, "put", 3}});
  putQuote("SPY", 512.34);
  Value r = run("painpoint spy 04-17 EXTRA");  // words after the second are ignored
  Value expected = Value::parse(R"({
      "symbol": "SPY", "expiration": "260417", "tradier_expiration": "2026-04-17",
      "underlying_price": 512.34, "pain_point_strike": 11.0, "min_buyer_loss": 200.0,
      "total_call_oi": 3, "total_put_oi": 4, "num_strikes": 2,
      "top_strikes_by_loss": [
        {"strike": 11.0, "call_loss": 200.0, "put_loss": 0, "total_loss": 200.0},
        {"strike": 10.0, "call_loss": 0, "put_loss": 300.0, "total_loss": 300.0}]})");
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r.dump(), expected.dump());  // key order and number kinds as well
  EXPECT_EQ(infos(), (std::vector<std::string>{
                         "[painpoint] Symbol: SPY, Expiration: 260417 (Tradier: 2026-04-17)",
                         "[painpoint] Underlying price: $512.34",
                         "[painpoint] Strikes: 2 total, Call OI: 3, Put OI: 4",
                         "[painpoint] Pain point strike: $11.00 with min loss: $200",
                     }));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].param("symbol"), "SPY");
}

TEST_F(PainPointTest, FewerThanTwoWordsIsTheUsage) {
  const Value usage = error("Usage: painpoint <SYMBOL> <EXPIRATION> (e.g., painpoint NVDA 04-17)");
  EXPECT_EQ(run("painpoint SPY"), usage);
  EXPECT_EQ(run("painpoint"), usage);
  EXPECT_EQ(log.messages(), std::vector<std::string>(2, "[painpoint] " + usage["error"].get<std::string>()));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(PainPointTest, ChainShapes) {
  struct Case {
    const char* name;
    std::vector<ChainOption> chain;
    long long strikes;
    double pain;
    Value minLoss;  // kind matters: the integer 0 when no strike contributes
    std::vector<std::pair<double, double>> top;
  };
  const std::vector<Case> cases = {
      {"single strike", {{500.0, "call", 7}, {500.0, "put", 9}}, 1, 500.0, Value(0), {{500.0, 0.0}}},
      // every strike contributes, with nothing: real zeros, the lowest strike wins
      {"no open interest", {{12.0, "put", 0}, {10.0, "call", 0}, {11.0, "call", 0}}, 3, 10.0, Value(0.0),
       {{10.0, 0.0}, {11.0, 0.0}, {12.0, 0.0}}},
      // 200 at each of three strikes: the lower strike wins and ties keep strike order
      {"ties", {{10.0, "call", 1}, {12.0, "put", 1}, {11.0, "put", 0}}, 3, 10.0, Value(200.0),
       {{10.0, 200.0}, {11.0, 200.0}, {12.0, 200.0}}},
      // seven strikes, five listed, cheapest first
      {"more than five",
       {{1.0, "call", 1}, {2.0, "call", 1}, {3.0, "call", 1}, {4.0, "put", 1}, {5.0, "put", 1}, {6.0, "put", 1},
        {7.0, "put", 1}},
       7, 4.0, Value(1200.0),
       {{4.0, 1200.0}, {5.0, 1200.0}, {3.0, 1300.0}, {6.0, 1300.0}, {2.0, 1500.0}}},
  };
  for (const auto& c : cases) {
    serveChain(c.chain);
    Value r = run("painpoint SPY 260417");
    ASSERT_FALSE(r.contains("error")) << c.name << ": " << r.dump();
    EXPECT_EQ(r["pain_point_strike"], c.pain) << c.name;
    EXPECT_EQ(r["min_buyer_loss"].dump(), c.minLoss.dump()) << c.name;
    EXPECT_EQ(topOf(r), c.top) << c.name;
    EXPECT_EQ(r["num_strikes"], c.strikes) << c.name;
  }
}

TEST_F(PainPointTest, UnderlyingPrice) {
  serveChain({{10.0, "call", 1}});
  // not quoted: no price line, the value absent, the result complete
  Value r = run("painpoint SPY 04-17");
  EXPECT_TRUE(r.contains("underlying_price"));
  EXPECT_TRUE(r["underlying_price"].is_null());
  EXPECT_EQ(r["pain_point_strike"], 10.0);
  EXPECT_FALSE(log.contains("Underlying price"));

  // a last price of 0 is no price; bid and ask are not read
  putQuote("SPY", 0.0, 501.0, 502.0);
  r = run("painpoint SPY 04-17");
  EXPECT_TRUE(r["underlying_price"].is_null());
  EXPECT_FALSE(log.contains("Underlying price"));

  // not known yet (NaN): logged and carried as it stands
  putQuote("SPY", ib::NaN);
  r = run("painpoint SPY 04-17");
  EXPECT_TRUE(std::isnan(r["underlying_price"].get<double>()));
  EXPECT_TRUE(log.contains("[painpoint] Underlying price: $nan"));
}

TEST_F(PainPointTest, FutureIsFetchedWithoutItsSlash) {
  serveChain({{6000.0, "call", 5}});
  Value r = run("painpoint /ES 04-17");
  EXPECT_EQ(r["symbol"], "/ES");
  EXPECT_EQ(infos().front(), "[painpoint] Symbol: /ES, Expiration: 260417 (Tradier: 2026-04-17)");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].param("symbol"), "ES");
}

TEST_F(PainPointTest, SymbolThatNamesNoContract) {
  serveChain({{10.0, "call", 1}});
  // text that makes no contract: the error result, after the symbol line
  EXPECT_EQ(run(R"(painpoint "A$B" 04-17)"), error("Could not find contract for A$B"));
  EXPECT_EQ(infos(), std::vector<std::string>{"[painpoint] Symbol: A$B, Expiration: 260417 (Tradier: 2026-04-17)"});
  // a symbol the broker does not know: one failure line, nothing fetched
  log.clear();
  EXPECT_TRUE(run("painpoint NOSUCHXYZ 04-17").is_null());
  auto failures = log.messages(Level::exception);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Could not qualify NOSUCHXYZ"), std::string::npos) << failures[0];
  EXPECT_EQ(server.requestCount(), 0u);
}

// The evaluation on its own: sums over real strikes in the chain's order, and losses that no
// strike contributes to stay the integer 0.
TEST(PainPointEvaluation, FractionalStrikesAndLossKinds) {
  auto p = painPoint(foldChain({{2.5, "call", 3}, {0.5, "call", 1}, {1.5, "put", 2}}));
  ASSERT_TRUE(p.strike);
  EXPECT_EQ(*p.strike, 1.5);
  ASSERT_EQ(p.losses.size(), 3u);
  // K=0.5: nothing below; put 1.5 pays 2 x 1.0 x 100
  EXPECT_FALSE(p.losses[0].callLoss.real);
  EXPECT_EQ(p.losses[0].totalLoss.value, 200.0);
  // K=1.5: call 0.5 pays 100; no put above
  EXPECT_EQ(p.losses[1].callLoss.value, 100.0);
  EXPECT_FALSE(p.losses[1].putLoss.real);
  EXPECT_TRUE(p.losses[1].totalLoss.real);
  // K=2.5: call 0.5 pays 200, put 1.5 is below
  EXPECT_EQ(p.losses[2].totalLoss.value, 200.0);
  EXPECT_EQ(p.top, (std::vector<std::size_t>{1, 0, 2}));
}

}  // namespace
}  // namespace quorvex::test
