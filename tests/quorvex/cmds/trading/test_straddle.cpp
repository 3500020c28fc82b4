// straddle on the simulated broker: the nearest expiration (today's until 16:15 US/Eastern),
// the strike nearest the underlying's price, both legs qualified and live, and the stops that
// add nothing.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/pytext.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

using host::Clock;
namespace pytext = hobkit::pytext;

class StraddleTest : public QuotesTest {
 protected:
  // The expiration and strike the run should pick: the chain's first date on or after `from`,
  // and the strike nearest the underlying's live price.
  struct Pick {
    std::string expiration;
    double strike = 0;
  };
  Pick expectedPick(const std::string& symbol, const std::string& key, const std::string& from) {
    Pick p;
    const Value chain = run("chain " + symbol);
    for (const auto& [exp, strikes] : chain.begin()->items())
      if (exp >= from) {
        p.expiration = exp;
        const double price = state().quoteState.at(key).current();
        double best = NAN;
        for (const auto& k : strikes)
          if (std::isnan(best) || std::fabs(k.get<double>() - price) < std::fabs(best - price)) best = k.get<double>();
        p.strike = best;
        break;
      }
    return p;
  }

  // The contracts of a result, checked to be a call and a put of one expiration and strike,
  // both live under their quote keys.
  std::vector<ib::Contract> legsOf(const Value& result) {
    std::vector<ib::Contract> out;
    EXPECT_TRUE(result.is_array());
    for (const auto& v : result) out.push_back(ib::contractFromValue(v));
    EXPECT_EQ(out.size(), 2u) << fmt::format("{}", fmt::join(log.messages(Level::error), " | "));
    if (out.size() != 2) return out;
    EXPECT_EQ(out[0].right, "C");
    EXPECT_EQ(out[1].right, "P");
    for (const auto& c : out) {
      EXPECT_NE(c.conId, 0);
      EXPECT_TRUE(c.isAnyOption());
      EXPECT_EQ(c.lastTradeDateOrContractMonth, out[0].lastTradeDateOrContractMonth);
      EXPECT_EQ(c.strike, out[0].strike);
      EXPECT_TRUE(state().quoteState.contains(host::lookupKey(c))) << host::lookupKey(c);
    }
    return out;
  }
};

TEST_F(StraddleTest, IsRegisteredUnderTrading) {
  const auto* cls = cmds::CMD_TABLE().at("trading").find("straddle");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ((*cls)->name, "IOpStraddle");
}

// SPX at 10:30 and around 16:15: today's options until 16:14, the next expiration from 16:15;
// the strike is the one nearest the index, and both legs are live.
TEST_F(StraddleTest, NearestExpirationAtTheMoneyAndTheCloseSwitch) {
  th.sim().step();
  struct Case {
    Clock::time_point now;
    const char* from;
  };
  const Case cases[] = {
      {Clock::fromEastern(2024, 4, 10, 10, 30), "20240410"},
      {Clock::fromEastern(2024, 4, 10, 16, 14, 59), "20240410"},
      {Clock::fromEastern(2024, 4, 10, 16, 15), "20240411"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    th.clock().set(c.now);
    state().quoteState.clear();
    log.clear();
    const Value result = run("straddle spx");
    const Pick want = expectedPick("SPX", "SPX", c.from);
    ASSERT_FALSE(want.expiration.empty());
    const auto legs = legsOf(result);
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].lastTradeDateOrContractMonth, want.expiration);
    EXPECT_EQ(legs[0].strike, want.strike);
    EXPECT_EQ(legs[0].symbol, "SPX");
    const std::string call = host::lookupKey(legs[0]);
    const std::string put = host::lookupKey(legs[1]);
    EXPECT_TRUE(log.contains(fmt::format("[SPX] Straddle at strike {} expiring {} (price ", pytext::repr(want.strike),
                                         want.expiration)));
    EXPECT_TRUE(log.contains(fmt::format("): added {} and {}", call, put)));
    EXPECT_TRUE(log.messages(Level::error).empty());
  }
  // 16:15 on the Wednesday: the Wednesday's options are passed over.
  EXPECT_LT("20240410", expectedPick("SPX", "SPX", "20240411").expiration);
}

TEST_F(StraddleTest, StockAndFutureUnderlyings) {
  th.sim().step();
  const auto stock = legsOf(run("straddle AAPL"));
  ASSERT_EQ(stock.size(), 2u);
  EXPECT_EQ(stock[0].strike, expectedPick("AAPL", "AAPL", "20240410").strike);
  EXPECT_TRUE(stock[0].isOption());

  // The broker qualifies no futures option on its last day: after 16:15 the next date counts.
  th.clock().set(Clock::fromEastern(2024, 4, 10, 16, 15));
  const auto future = legsOf(run("straddle /ES"));
  ASSERT_EQ(future.size(), 2u);
  EXPECT_TRUE(future[0].isFuturesOption());
  EXPECT_EQ(future[0].symbol, "ES");
  EXPECT_LT("20240410", future[0].lastTradeDateOrContractMonth);
  EXPECT_TRUE(log.messages(Level::error).empty());
}

// Wednesday 10 April 2024 is an /ES options expiration, and the broker qualifies no futures
// option on its expiration day: the straddle takes the next expiration and says which; once
// `prequalify` has cached today's options (the day before), it takes today's.
TEST_F(StraddleTest, AFutureOnItsOptionsExpirationDayTakesTodaysOnlyWhenTheyQualify) {
  th.sim().step();
  const Value chain = run("chain /ES");
  ASSERT_TRUE(chain.is_object() && chain["/ES"].contains("20240410")) << chain.dump();
  log.clear();
  const auto next = legsOf(run("straddle /ES"));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_TRUE(next[0].isFuturesOption());
  EXPECT_LT("20240410", next[0].lastTradeDateOrContractMonth);
  const auto info = log.messages(Level::info);
  ASSERT_FALSE(info.empty());
  EXPECT_NE(info.back().find(fmt::format("expiring {} (price", next[0].lastTradeDateOrContractMonth)),
            std::string::npos)
      << info.back();
  // What works is said: on the day itself prequalify cannot qualify them either.
  EXPECT_NE(info.back().find("(today's expiration 20240410 does not qualify on its expiration day: prequalify /ES "
                             "the day before to use it)"),
            std::string::npos)
      << info.back();
  log.clear();
  run("prequalify /ES 3");
  EXPECT_TRUE(log.contains("[/ES :: 20240410] Unknown contract: ")) << ::testing::PrintToString(log.messages());
  state().quoteState.clear();
  const auto still = legsOf(run("straddle /ES"));
  ASSERT_EQ(still.size(), 2u);
  EXPECT_LT("20240410", still[0].lastTradeDateOrContractMonth);
  EXPECT_TRUE(log.messages(Level::error).empty());

  // Qualified the day before, today's options are at hand on the day.
  const auto day = th.clock().now();
  th.clock().set(Clock::fromEastern(2024, 4, 9, 10, 30));
  run("chain /ES");
  EXPECT_TRUE(run("prequalify /ES 3").is_null());
  th.clock().set(day);
  state().quoteState.clear();
  log.clear();
  const auto today = legsOf(run("straddle /ES"));
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0].lastTradeDateOrContractMonth, "20240410");
  EXPECT_TRUE(log.contains("expiring 20240410 (price"));
  EXPECT_FALSE(log.contains("does not qualify"));
  EXPECT_TRUE(log.messages(Level::error).empty());
}

// Every stop is one error line and an empty list; no option quote is added.
TEST_F(StraddleTest, StopsAddNothing) {
  th.sim().step();
  struct Case {
    const char* line;
    const char* error;  // the start of the one error line
  };
  const Case cases[] = {
      {"straddle NOSUCHSYMBOL", "[NOSUCHSYMBOL] Not found: no straddle added"},
      {"straddle \"A B C\"", "[A B C] Not found: no straddle added"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    state().quoteState.clear();
    log.clear();
    EXPECT_EQ(run(c.line), Value::array());
    const auto errors = log.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    for (const auto& key : liveKeys()) EXPECT_FALSE(state().quoteState.at(key).contract().isAnyOption()) << key;
  }
}

// Before the market has priced the underlying: an error, nothing added.
TEST_F(StraddleTest, NoPriceYet) {
  // A record of the test's own under "SPX", which the market does not update: nothing known.
  const auto spx = th->wait(state().qualify(ib::Index("SPX")));
  ASSERT_TRUE(spx.size() == 1 && spx[0]);
  auto ticker = std::make_shared<ib::BrokerTicker>();
  ticker->contract = *spx[0];
  state().quoteState.insert("SPX", std::make_shared<host::ITicker>(ticker, th.clock().now()));
  EXPECT_EQ(run("straddle SPX"), Value::array());
  EXPECT_EQ(log.messages(Level::error),
            std::vector<std::string>{"[SPX] No price for the underlying yet: no straddle added (try again shortly)"});
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"SPX"});
}

}  // namespace
}  // namespace quorvex::test
