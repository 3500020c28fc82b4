// Orders against the simulated account's money, from the order line to the fill: futures are
// settled by margin, an order that closes a position fills while the cash is negative, and every
// order path judges an opening order at the price it can fill at.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "ib/sim/market.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class BuyOnTheAccount : public QuotesTest {
 protected:
  // Runs a buy line, lets the market move once, and gives the broker's trade of the order.
  ib::TradePtr buy(const std::string& words) {
    Value r = run("buy " + words);
    if (!r.is_object() || !r.contains("orderId")) {
      ADD_FAILURE() << words << ": " << r.dump() << ::testing::PrintToString(log.messages());
      return std::make_shared<ib::TradeRecord>();
    }
    th->poll();
    th.sim().step();
    th->poll();
    for (const auto& t : th->broker().trades())
      if (t->order.orderId == r.at("orderId").get<std::int64_t>()) return t;
    ADD_FAILURE() << "no order " << r.dump();
    return std::make_shared<ib::TradeRecord>();
  }
  double account(const char* tag) { return state().accountStatus[tag].get<double>(); }
};

TEST_F(BuyOnTheAccount, FuturesCostTheirCommissionAndClosingOrdersFillWhileTheCashIsNegative) {
  Value added = run("add /ES");
  ASSERT_EQ(added["added"].size(), 1u) << added.dump();
  const std::string es = added["added"][0];

  // Seven contracts, worth more than the account: only their commissions leave the cash, and
  // their initial margin counts against the available funds.
  ib::TradePtr bought = buy(es + " 7 MKT");
  ASSERT_EQ(bought->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());
  const double notional = 7 * bought->fills.at(0).execution.price * 50;
  ASSERT_GT(notional, 1'000'000.0);
  EXPECT_NEAR(account("TotalCashValue"), 1'000'000.0 - 7 * 2.25, 0.005);
  EXPECT_NEAR(account("InitMarginReq"), 0.08 * 7 * th.sim().market().mark(bought->contract) * 50, 0.01);
  EXPECT_GT(account("AvailableFunds"), 0.0);
  ib::TradePtr sold = buy(es + " -4 MKT");
  EXPECT_EQ(sold->orderStatus.status, "Filled");

  // Shares for more than the cash take it below zero; a sale of part of them still fills.
  run("add AAPL");
  th->poll();
  const double ask = state().quoteState.at("AAPL").ask();
  ASSERT_GT(ask, 0.0);
  const int shares = static_cast<int>(std::ceil(1'100'000.0 / ask));
  ASSERT_EQ(buy("AAPL " + std::to_string(shares) + " MKT")->orderStatus.status, "Filled");
  ASSERT_LT(account("TotalCashValue"), 0.0);
  EXPECT_EQ(buy("AAPL -100 MKT")->orderStatus.status, "Filled");
  // And so does the close of the futures left, with the cash still negative.
  ASSERT_LT(account("TotalCashValue"), 0.0);
  EXPECT_EQ(buy(es + " -3 MKT")->orderStatus.status, "Filled");
  // Net liquidation less the starting cash is what was realized and what is open.
  EXPECT_NEAR(account("NetLiquidation") - 1'000'000.0, account("RealizedPnL") + account("UnrealizedPnL"), 0.02);
}

// Every opening order is judged by the figures the account reports: shares for more than the
// cash take it below zero, yet AvailableFunds leaves room, so another stock and an option are
// taken. An order whose margin passes AvailableFunds is refused at once: its line fails with the
// broker's reason, and nothing says it was placed.
TEST_F(BuyOnTheAccount, OpeningOrdersAreJudgedByTheFiguresTheAccountReports) {
  Value added = run("add AAPL MSFT");
  ASSERT_EQ(added["added"].size(), 2u) << added.dump();
  th->poll();
  ASSERT_EQ(buy("AAPL 6000 MKT")->orderStatus.status, "Filled");
  ASSERT_LT(account("TotalCashValue"), 0.0);
  const double available = account("AvailableFunds");
  ASSERT_GT(available, 100'000.0);

  EXPECT_EQ(buy("MSFT 1 MKT")->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());
  const Value chain = run("chain AAPL");
  ASSERT_TRUE(chain.is_object() && chain.contains("AAPL")) << chain.dump();
  std::string call;
  for (const auto& [expiration, strikes] : chain["AAPL"].items()) {
    call = host::compactOptionSymbol("AAPL", expiration, "C", strikes[strikes.size() / 2].get<double>());
    break;
  }
  run("add " + call);
  th->poll();
  EXPECT_EQ(buy(call + " 1 MKT")->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());

  // Past the available funds: refused, the line failed, no "Placed order".
  const double ask = state().quoteState.at("MSFT").ask();
  ASSERT_GT(ask, 0.0);
  const int tooMany = static_cast<int>(std::ceil(4 * account("AvailableFunds") / ask)) + 100;
  log.clear();
  const std::size_t failuresBefore = th->dispatch().d.failures();
  const Value refused = run(fmt::format("buy MSFT {} MKT", tooMany));
  EXPECT_EQ(th->dispatch().d.failures() - failuresBefore, 1u);
  ASSERT_TRUE(refused.is_object() && refused.contains("orderId")) << refused.dump();
  const std::string why =
      fmt::format("[MSFT] order {} refused: Insufficient buying power", refused["orderId"].get<std::int64_t>());
  EXPECT_EQ(refused["error"], why);
  EXPECT_EQ(refused["status"], "Inactive");
  const auto errors = log.messages(Level::error);
  EXPECT_NE(std::find(errors.begin(), errors.end(), why), errors.end()) << ::testing::PrintToString(errors);
  for (const auto& line : log.messages(Level::info)) EXPECT_EQ(line.find("Placed order"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvex::test

namespace quorvex::test {
namespace {

// One contract of each kind, as the console names it, with its quote and terms on a fresh host.
struct KindOnHost {
  const char* kind;
  std::string key;
  double bid = 0, ask = 0, tick = 0, mult = 0, share = 0;
};

KindOnHost liveKind(TestHost& h, const char* kind) {
  const ib::Contract c = contractOfKind(h, kind);
  EXPECT_NE(c.conId, 0) << kind;
  KindOnHost k{kind, host::lookupKey(c)};
  h.run("add " + k.key);
  h->poll();
  const host::ITicker& q = h->state().quoteState.at(k.key);
  k.bid = q.bid();
  k.ask = q.ask();
  k.tick = h.sim().market().minTick(c);
  k.mult = h.sim().market().multiplier(c);
  k.share = c.isFuture() ? ib::sim::Market::kFuturesMargin : ib::sim::Market::kSecurityMargin;
  return k;
}

// Every order path that reaches the account (buy with each algorithm that takes a limit, a stop
// limit, scale, modify of a working order, a rule's action; fast and evict place through buy), for
// every kind of contract, on a flat account of 1,000,000: an opening sale limited at one tick, sized so that its margin at the bid is 1.5
// times the available funds (at its limit next to nothing), is refused, and nothing fills; an
// opening purchase limited at three times the ask, sized so that its margin at the ask is 0.6
// times the available funds (at its limit 1.8 times), is taken and fills at the ask.
TEST(OrderPathsOnTheAccount, AnOpeningOrderIsJudgedAtThePriceItCanFillAt) {
  hobkit::log::Capture log;
  struct Path {
    const char* name;
    // The line for a sale or purchase of `qty` at the limit `lmt` (the stop `stop` where the
    // path takes one); `id` is the working order a change acts on.
    std::string (*line)(const KindOnHost&, double qty, double lmt, double stop, std::int64_t id);
    // A working order of one contract to change first (modify), at the limit given.
    bool change = false;
    // The order is placed later, by a rule when the market moves: its failure is the rule's,
    // not the line's.
    bool later = false;
  };
  const Path paths[] = {
      {"buy LMT", [](const KindOnHost& k, double q, double l, double, std::int64_t) {
         return fmt::format("buy {} {} LMT @ {}", k.key, q, l);
       }},
      {"buy AF", [](const KindOnHost& k, double q, double l, double, std::int64_t) {
         return fmt::format("buy {} {} AF @ {}", k.key, q, l);
       }},
      {"buy MIDPRICE", [](const KindOnHost& k, double q, double l, double, std::int64_t) {
         return fmt::format("buy {} {} MIDPRICE @ {}", k.key, q, l);
       }},
      {"buy LMT with a stop", [](const KindOnHost& k, double q, double l, double s, std::int64_t) {
         return fmt::format("buy {} {} LMT @ {} {}", k.key, q, l, s);
       }},
      {"scale", [](const KindOnHost& k, double q, double l, double, std::int64_t) {
         return fmt::format("scale {} {} LMT @ {}", k.key, q, l);
       }},
      {"modify", [](const KindOnHost&, double q, double l, double, std::int64_t id) {
         return fmt::format("modify {} @ {} {}", id, l, std::fabs(q));
       }, true},
      {"a rule's action", [](const KindOnHost& k, double q, double l, double, std::int64_t) {
         return fmt::format("whenrule {} last > 0: buy {} {} LMT @ {}", k.key, k.key, q, l);
       }, false, true},
  };
  for (const char* kind : kContractKinds) {
    for (const auto& path : paths) {
      for (const bool buy : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", kind, path.name, buy ? "a purchase" : "a sale"));
        TestHost h;
        h->state().scaleInStep = std::chrono::hours(24);  // the first order only
        const KindOnHost k = liveKind(h, kind);
        ASSERT_GT(k.bid, 0.0);
        const double at = buy ? k.ask : k.bid;
        const double size = buy ? std::floor(0.6e6 / (k.share * at * k.mult)) : std::ceil(1.5e6 / (k.share * at * k.mult));
        ASSERT_GE(size, 1.0);
        const double qty = buy ? size : -size;
        const double lmt = buy ? host::onStep(3 * k.ask, k.tick) : k.tick;
        // A stop the market has already reached: below the ask for a purchase, above the bid for a sale.
        const double stop = buy ? k.tick : host::onStep(2 * k.bid, k.tick);
        std::int64_t id = 0;
        if (path.change) {
          // Working, and within the funds: one contract away from the market.
          const Value working =
              h.run(fmt::format("buy {} {} LMT @ {}", k.key, buy ? 1 : -1, buy ? k.tick : host::onStep(3 * k.ask, k.tick)));
          ASSERT_TRUE(working.is_object() && working.contains("orderId")) << working.dump();
          id = working["orderId"].get<std::int64_t>();
        }
        const std::size_t failuresBefore = h->dispatch().d.failures();
        h.run(path.line(k, qty, lmt, stop, id));
        for (int i = 0; i < 3; ++i) {
          h->poll();
          h.sim().step();
        }
        h->poll();
        const auto portfolio = h->broker().portfolio();
        if (path.later) {
          EXPECT_TRUE(log.contains("Rule fired")) << ::testing::PrintToString(log.messages());
        }
        if (buy) {
          EXPECT_EQ(h->dispatch().d.failures(), failuresBefore) << ::testing::PrintToString(log.messages());
          EXPECT_EQ(portfolio.size(), 1u) << ::testing::PrintToString(log.messages());
          if (!portfolio.empty()) {
            EXPECT_EQ(portfolio[0].position, size);
          }
        } else {
          if (!path.later) {
            EXPECT_EQ(h->dispatch().d.failures(), failuresBefore + 1) << ::testing::PrintToString(log.messages());
          }
          EXPECT_TRUE(portfolio.empty()) << portfolio.size() << " positions, the first " << portfolio[0].position;
          EXPECT_TRUE(log.contains("Insufficient buying power"));
        }
        log.clear();
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::test
