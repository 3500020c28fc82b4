// Orders of other client ids, and orders the simulated account cannot pay for (held Inactive).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "ib/sim/market.hpp"
#include "sim_fixture.hpp"

namespace ib {
namespace {

using testing::makeOrder;
using testing::statuses;

Order limitOrder(std::string action, double qty, double lmt) { return makeOrder(std::move(action), qty, "LMT", lmt); }

class HeldOrders : public testing::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    await(broker->connectAsync(7));
    aapl = qualify(Stock("AAPL"));
    quote = broker->reqMktData(aapl);
    settle();
  }
  Contract aapl;
  TickerPtr quote;
  hobkit::log::Capture log;
};

TEST_F(HeldOrders, OrdersOfAnotherClientAreListedWithTheirClientIdAndWork) {
  auto mine = broker->placeOrder(aapl, limitOrder("BUY", 10, quote->bid - 5));
  auto theirs = broker->placeOrderAs(12, aapl, limitOrder("SELL", 5, quote->ask + 5));
  settle();
  auto open = broker->openTrades();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], mine);
  EXPECT_EQ(open[1], theirs);
  EXPECT_EQ(mine->orderStatus.clientId, 7);
  EXPECT_EQ(theirs->orderStatus.clientId, 12);
  EXPECT_EQ(theirs->order.clientId, 12);
  EXPECT_NE(theirs->order.orderId, mine->order.orderId);
  EXPECT_EQ(statuses(*theirs), (std::vector<std::string>{"PendingSubmit", "Submitted"}));

  // Changed in place under its id (from this session too), it keeps its client id and fills.
  Order change = theirs->order;
  change.lmtPrice = quote->bid - 1;
  EXPECT_EQ(broker->placeOrder(aapl, change), theirs);
  settle();
  EXPECT_EQ(theirs->orderStatus.status, "Filled");
  EXPECT_EQ(theirs->orderStatus.clientId, 12);
  EXPECT_EQ(theirs->fills.at(0).execution.clientId, 12);
  EXPECT_EQ(broker->openTrades(), std::vector<TradePtr>{mine});
}

TEST_F(HeldOrders, AnOrderWhoseMarginPassesTheAvailableFundsIsHeldInactiveOpenAndNeverFills) {
  struct Case {
    const char* name;
    Order order;
    bool held;
  };
  Order huge = limitOrder("BUY", 1'000'000'000, quote->ask);
  Order market;
  market.action = "BUY";
  market.orderType = "MKT";
  // A margin of 25% of the notional: just past the 1,000,000 available at the ask.
  market.totalQuantity = 4'000'000.0 / quote->ask + 100;
  Order fits = limitOrder("BUY", 100, quote->bid - 5);
  const Case cases[] = {{"a billion shares", huge, true}, {"market order past the line", market, true},
                        {"an ordinary order", fits, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = broker->placeOrder(aapl, c.order);
    settle();
    broker->step(3);
    if (!c.held) {
      EXPECT_EQ(t->orderStatus.status, "Submitted");
      continue;
    }
    EXPECT_EQ(t->orderStatus.status, "Inactive");
    EXPECT_EQ(statuses(*t), (std::vector<std::string>{"PendingSubmit", "Inactive"}));
    EXPECT_EQ(t->log.back().message, "Insufficient buying power");
    EXPECT_TRUE(t->isActive());
    EXPECT_FALSE(t->isDone());
    EXPECT_TRUE(t->fills.empty());
    auto open = broker->openTrades();
    EXPECT_NE(std::find(open.begin(), open.end(), t), open.end());
  }
  EXPECT_TRUE(broker->portfolio().empty());
  EXPECT_TRUE(log.contains("Insufficient buying power"));
}

TEST_F(HeldOrders, AHeldOrderCanBeCancelledOrChangedBackToLife) {
  auto cancelled = broker->placeOrder(aapl, limitOrder("BUY", 1'000'000'000, quote->ask));
  auto revived = broker->placeOrder(aapl, limitOrder("BUY", 1'000'000'000, quote->ask));
  settle();
  broker->cancelOrder(cancelled->order);
  settle();
  EXPECT_EQ(cancelled->orderStatus.status, "Cancelled");

  // Still too large: it stays held, with the reason logged again.
  Order change = revived->order;
  change.totalQuantity = 500'000'000;
  broker->placeOrder(aapl, change);
  settle();
  EXPECT_EQ(revived->orderStatus.status, "Inactive");
  EXPECT_EQ(revived->order.totalQuantity, 1'000'000'000);

  change.totalQuantity = 100;
  broker->placeOrder(aapl, change);
  settle();
  EXPECT_EQ(revived->orderStatus.status, "Filled");
  EXPECT_EQ(revived->filled(), 100);
  EXPECT_TRUE(broker->openTrades().empty());
}

// A change past the buying power is refused as a broker refuses a change: an error for the order
// id while placeOrder takes it, a line with the code in the trade's log, and the order working on
// at the terms it had (30,000 AAPL at 130 take 975,000 of the 1,000,000; at 140, 1,050,000).
TEST_F(HeldOrders, AWorkingOrderCannotBeChangedPastTheAccountsBuyingPower) {
  struct Case {
    const char* what;
    double qty, price;
  };
  for (const Case& c : {Case{"a larger quantity", 1'000'000'000, 130}, Case{"a higher limit", 30'000, 140}}) {
    SCOPED_TRACE(c.what);
    auto t = broker->placeOrder(aapl, limitOrder("BUY", 30'000, 130));
    settle();
    ASSERT_EQ(t->orderStatus.status, "Submitted");
    std::vector<std::pair<std::int64_t, int>> errors;
    const auto listening = broker->errorEvent.connect(
        [&](std::int64_t id, int code, const std::string&, const Contract&) { errors.emplace_back(id, code); });
    Order change = t->order;
    change.totalQuantity = c.qty;
    change.lmtPrice = c.price;
    broker->placeOrder(aapl, change);
    EXPECT_EQ(errors, (std::vector<std::pair<std::int64_t, int>>{{t->order.orderId, 201}})) << "answered at once";
    broker->errorEvent.disconnect(listening);
    settle();
    EXPECT_EQ(t->orderStatus.status, "Submitted");
    EXPECT_EQ(t->order.totalQuantity, 30'000);
    EXPECT_EQ(t->order.lmtPrice, 130);
    EXPECT_EQ(t->log.back().message, "Insufficient buying power");
    EXPECT_EQ(t->log.back().errorCode, 201);
    broker->cancelOrder(t->order);
    settle();
  }
}

// An order is judged by the account's own figures: the initial margin of the part that opens or
// adds to a position (25% of a stock's notional, 8% of a future's) must fit in the available funds,
// as if its closing part had filled first and freed its margin. One that only reduces a position is
// never held, and a purchase is taken while the cash is negative as long as the available funds
// cover its margin. AAPL stands near 184 (a margin near 46 a share) and the ES front month near
// 5,300 (a notional near 265,000, a margin near 21,200).
TEST_F(HeldOrders, OnlyThePartOfAnOrderThatOpensIsJudged) {
  struct Case {
    const char* name;
    double startingCash;
    std::vector<std::string> before;  // market orders filled first, "SYMBOL QTY"
    std::string order;                // the market order judged
    const char* status;
  };
  const Case cases[] = {
      {"a sale of part of a long, the cash negative", 10'000, {"AAPL 200"}, "AAPL -100", "Filled"},
      {"a sale of the whole long, the cash negative", 10'000, {"AAPL 200"}, "AAPL -200", "Filled"},
      {"through zero, the opening part fits", 10'000, {"AAPL 200"}, "AAPL -300", "Filled"},
      {"through zero, the opening part does not fit", 10'000, {"AAPL 200"}, "AAPL -500", "Inactive"},
      {"a purchase adding to a long, the cash negative, its margin within the available funds", 10'000,
       {"AAPL 200"}, "AAPL 10", "Filled"},
      {"a purchase adding to a long, its margin past the available funds", 10'000, {"AAPL 200"}, "AAPL 30",
       "Inactive"},
      {"a cover of a short", 10'000, {"AAPL -200"}, "AAPL 200", "Filled"},
      {"a future whose margin fits, its notional past the cash", 30'000, {}, "ES 1", "Filled"},
      {"a future whose margin passes the available funds", 30'000, {}, "ES 2", "Inactive"},
      {"a future added to past the available funds", 30'000, {"ES 1"}, "ES 1", "Inactive"},
      {"a future closed, the cash negative", 30'000, {"ES 1", "AAPL 180"}, "ES -1", "Filled"},
      {"a short future covered, the cash negative", 30'000, {"ES -1", "AAPL 180"}, "ES 1", "Filled"},
      {"a future through zero, the margin of its opening part fits", 30'000, {"ES 1"}, "ES -2", "Filled"},
      {"a future through zero, the margin of its opening part does not fit", 30'000, {"ES 1"}, "ES -3",
       "Inactive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.seed = 7;
    o.now = [this] { return clock; };
    o.autoTick = false;
    o.startingCash = c.startingCash;
    SimBroker b(ctx.get_executor(), o);
    auto place = [&](const std::string& line) {
      const std::string symbol = line.substr(0, line.find(' '));
      const double qty = std::stod(line.substr(line.find(' ') + 1));
      const Contract k = symbol == "ES" ? b.market().listedFutures("ES").at(0) : b.qualifyNow(Stock(symbol));
      auto t = b.placeOrder(k, makeOrder(qty > 0 ? "BUY" : "SELL", std::fabs(qty), "MKT"));
      settle();
      return t;
    };
    bool ready = true;
    for (const auto& line : c.before) {
      const auto t = place(line);
      EXPECT_EQ(t->orderStatus.status, "Filled") << line;
      ready = ready && t->orderStatus.status == "Filled";
    }
    if (!ready) continue;
    double cash = 0;
    for (const auto& v : b.accountValues())
      if (v.tag == "TotalCashValue") cash = std::stod(v.value);
    if (std::string(c.name).find("cash negative") != std::string::npos) {
      EXPECT_LT(cash, 0.0);
    }
    auto t = place(c.order);
    EXPECT_EQ(t->orderStatus.status, c.status) << "cash " << cash;
    if (std::string(c.status) == "Inactive") {
      EXPECT_EQ(t->log.back().message, "Insufficient buying power");
    }
  }
}

}  // namespace
}  // namespace ib

namespace ib {
namespace {

// One contract of each kind the account trades, with its quote and terms.
struct TradedContract {
  std::string name;
  Contract contract;
  double bid = 0, ask = 0, tick = 0, mult = 0, share = 0;
  PriceGrid grid = PriceGrid();  // its details' market rule; `tick` is its smallest step
};

// The account judges an order at the price it can fill at, for every kind of contract and every
// order type: a sell limited at one tick is judged at the bid (where it fills), a buy limited far
// above the ask at the ask. Sized against the 1,000,000 of a flat account: the sale's margin at
// the bid is 1.5 times the available funds (at its limit, next to nothing); the purchase's at
// the ask 0.6 times (at its limit, 1.8 times).
class JudgedAtTheFillPrice : public testing::SimFixture {
 protected:
  // An option of `underlying` (secType of the underlying) near the money, a few expirations out.
  Contract nearMoney(SimBroker& b, const std::string& underlying, const std::string& secType, const std::string& cls) {
    const sim::Market& m = b.market();
    const Contract und = secType == "FUT" ? m.listedFutures(underlying).front()
                         : secType == "IND" ? b.qualifyNow(Index(underlying))
                                            : b.qualifyNow(Stock(underlying));
    for (const auto& chain : m.optionChains(underlying, secType == "FUT" ? und.exchange : "", secType, und.conId)) {
      if (chain.tradingClass != cls || chain.expirations.empty() || chain.strikes.empty()) continue;
      const std::vector<double>& k = chain.strikes;
      const double at = *std::min_element(k.begin(), k.end(), [&](double a, double c) {
        return std::fabs(a - m.mark(und)) < std::fabs(c - m.mark(und));
      });
      const std::string& exp = chain.expirations[std::min<std::size_t>(2, chain.expirations.size() - 1)];
      return b.qualifyNow(secType == "FUT" ? FuturesOption(underlying, exp, at, "C", und.exchange, cls)
                                           : Option(underlying, exp, at, "C", "SMART", cls));
    }
    ADD_FAILURE() << "no chain " << underlying << " " << cls;
    return {};
  }

  std::vector<TradedContract> kinds(SimBroker& b) {
    std::vector<TradedContract> out = {{"stock", b.qualifyNow(Stock("AAPL"))},
                             {"option", nearMoney(b, "AAPL", "STK", "AAPL")},
                             {"index option", nearMoney(b, "SPX", "IND", "SPXW")},
                             {"future", b.market().listedFutures("ES").front()},
                             {"futures option", nearMoney(b, "ES", "FUT", "ES")}};
    for (auto& k : out) {
      EXPECT_NE(k.contract.conId, 0) << k.name;
      const sim::Quote q = b.market().quote(k.contract);
      k.bid = q.bid;
      k.ask = q.ask;
      k.tick = b.market().minTick(k.contract);
      k.grid = b.market().priceGrid(k.contract);
      k.mult = b.market().multiplier(k.contract);
      k.share = k.contract.isFuture() ? sim::Market::kFuturesMargin : sim::Market::kSecurityMargin;
    }
    return out;
  }

  // A price of the contract's grid at or below `price`.
  static double onTick(double price, const TradedContract& k) { return k.grid.below(price); }

  // The kinds, an option the market bids nothing for (a call so far out of the money that the
  // market asks a few cents; its commission passes its margin) and a spread of two SPY calls.
  std::vector<TradedContract> everyKind(SimBroker& b) {
    std::vector<TradedContract> ks = kinds(b);
    TradedContract penny{"an option the market bids nothing for", {}};
    const sim::Market& m = b.market();
    const Contract spy = b.qualifyNow(Stock("SPY"));
    for (const auto& chain : m.optionChains("SPY", "", "STK", spy.conId)) {
      if (chain.tradingClass != "SPY" || chain.expirations.empty() || penny.contract.conId != 0) continue;
      for (const auto& expiry : chain.expirations)
        for (auto k = chain.strikes.rbegin(); k != chain.strikes.rend() && penny.contract.conId == 0; ++k) {
          const Contract o = b.qualifyNow(Option("SPY", expiry, *k, "C", "SMART", "SPY"));
          const sim::Quote q = m.quote(o);
          if (q.bid == 0 && q.ask > 0 && q.ask < 0.10) penny.contract = o;
        }
    }
    EXPECT_NE(penny.contract.conId, 0) << "no SPY call bid at nothing";
    const sim::Quote q = m.quote(penny.contract);
    penny.bid = q.bid;
    penny.ask = q.ask;
    penny.tick = m.minTick(penny.contract);
    penny.grid = m.priceGrid(penny.contract);
    penny.mult = m.multiplier(penny.contract);
    ks.push_back(penny);
    const Contract lo = b.qualifyNow(Option("SPY", "20240419", 515, "C"));
    const Contract hi = b.qualifyNow(Option("SPY", "20240419", 525, "C"));
    TradedContract spread{"a spread", b.qualifyNow(Bag("SPY", {{lo.conId, 1, "BUY", "SMART"}, {hi.conId, 1, "SELL", "SMART"}}))};
    const sim::Quote sq = m.quote(spread.contract);
    spread.bid = sq.bid;
    spread.ask = sq.ask;
    ks.push_back(spread);
    return ks;
  }

  // An order type with its limit and stop of a purchase (buy) or a sale.
  struct Type {
    std::string type;
    double (*limit)(const TradedContract&, bool buy);
    double (*stop)(const TradedContract&, bool buy);
  };
  // Every order type the account judges, each with its prices at or past where it fills now (a
  // spread trades at the market or a limit).
  static std::vector<Type> fillingTypes() {
    return {
        {"MKT", [](const TradedContract&, bool) { return 0.0; }, [](const TradedContract&, bool) { return 0.0; }},
        {"LMT",
         [](const TradedContract& k, bool buy) {
           if (k.contract.isBag()) return buy ? 1000.0 : -1000.0;
           return buy ? onTick(3 * k.ask, k) : k.tick;
         },
         [](const TradedContract&, bool) { return 0.0; }},
        {"MIDPRICE", [](const TradedContract&, bool) { return 0.0; }, [](const TradedContract&, bool) { return 0.0; }},
        {"STP LMT", [](const TradedContract& k, bool buy) { return buy ? onTick(3 * k.ask, k) : k.tick; },
         [](const TradedContract& k, bool buy) { return buy ? k.tick : onTick(2 * k.bid, k); }},
    };
  }
  static bool trades(const TradedContract& k, const Type& t, bool buy) {
    if (k.contract.isBag()) return t.type == "MKT" || t.type == "LMT";
    return buy || k.bid > 0;  // a sale needs a bid
  }

  static double availableFunds(const SimBroker& b) {
    for (const auto& v : b.accountValues())
      if (v.tag == "AvailableFunds") return std::stod(v.value);
    ADD_FAILURE() << "no AvailableFunds";
    return 0.0;
  }

  // The largest quantity of `order` the what-if takes (what an order takes grows with its size).
  template <typename OrderOf>
  static double largestTaken(const SimBroker& b, const Contract& c, OrderOf order) {
    double fits = 0, refused = 1e8;
    EXPECT_FALSE(b.whatIfOrder(c, order(refused))->accepted);
    while (refused - fits > 1) {
      const double mid = std::floor((fits + refused) / 2);
      (b.whatIfOrder(c, order(mid))->accepted ? fits : refused) = mid;
    }
    return fits;
  }
};

TEST_F(JudgedAtTheFillPrice, EveryOrderTypeOnEveryKindOfContract) {
  struct Case {
    const char* name;
    bool buy;
    std::string type;
    // The order's limit and stop from the kind's quote and tick (0: none).
    double (*limit)(const TradedContract&);
    double (*stop)(const TradedContract&);
    bool held;
  };
  auto none = [](const TradedContract&) { return 0.0; };
  auto oneTick = [](const TradedContract& k) { return k.tick; };
  auto farAbove = [](const TradedContract& k) { return onTick(3 * k.ask, k); };
  auto twiceBid = [](const TradedContract& k) { return onTick(2 * k.bid, k); };
  const Case cases[] = {
      {"a sale limited at one tick is judged at the bid", false, "LMT", oneTick, none, true},
      {"a sale at the market, as the same order", false, "MKT", none, none, true},
      {"a midprice sale capped at one tick is judged at the midpoint", false, "MIDPRICE", oneTick, none, true},
      {"a stop-limit sale, triggered, limited at one tick", false, "STP LMT", oneTick, twiceBid, true},
      {"a purchase limited far above the ask is judged at the ask", true, "LMT", farAbove, none, false},
      {"a purchase at the market", true, "MKT", none, none, false},
      {"a midprice purchase capped far above the ask", true, "MIDPRICE", farAbove, none, false},
      {"a stop-limit purchase, triggered, limited far above the ask", true, "STP LMT", farAbove, oneTick, false},
  };
  auto b0 = make(7);
  const auto ks = kinds(*b0);
  for (const auto& k : ks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(k.name + ": " + c.name);
      auto b = make(7);
      ASSERT_GT(k.bid, 0.0);
      const double at = c.buy ? k.ask : k.bid;
      const double qty = c.buy ? std::floor(0.6e6 / (k.share * at * k.mult)) : std::ceil(1.5e6 / (k.share * at * k.mult));
      ASSERT_GE(qty, 1.0);
      Order o = testing::makeOrder(c.buy ? "BUY" : "SELL", qty, c.type, c.limit(k), c.stop(k));
      auto t = b->placeOrder(k.contract, o);
      settle();
      b->step(2);
      if (c.held) {
        EXPECT_EQ(t->orderStatus.status, "Inactive");
        EXPECT_EQ(t->log.back().message, "Insufficient buying power");
        EXPECT_TRUE(b->portfolio().empty());
      } else {
        EXPECT_EQ(t->orderStatus.status, "Filled") << t->log.back().message;
        EXPECT_EQ(b->portfolio().size(), 1u);
        if (!b->portfolio().empty()) {
          EXPECT_EQ(b->portfolio()[0].position, qty);
        }
        EXPECT_LE(t->orderStatus.avgFillPrice, c.limit(k) > 0 ? c.limit(k) : 1e9);
      }
    }
  }
}

// A change goes through the same judgement: a working sale changed to one tick and a size the
// account cannot carry at the bid keeps its terms; a working purchase changed to a limit far
// above the ask and a size that fits at the ask is taken and fills there.
TEST_F(JudgedAtTheFillPrice, AChangeIsJudgedAtThePriceItCanFillAt) {
  auto b0 = make(7);
  for (const auto& k : kinds(*b0)) {
    SCOPED_TRACE(k.name);
    {
      auto b = make(7);
      auto t = b->placeOrder(k.contract, testing::makeOrder("SELL", 1, "LMT", onTick(3 * k.ask, k)));
      settle();
      ASSERT_EQ(t->orderStatus.status, "Submitted");
      Order change = t->order;
      change.lmtPrice = k.tick;
      change.totalQuantity = std::ceil(1.5e6 / (k.share * k.bid * k.mult));
      b->placeOrder(k.contract, change);
      settle();
      b->step(2);
      EXPECT_EQ(t->orderStatus.status, "Submitted");
      EXPECT_EQ(t->order.totalQuantity, 1);
      EXPECT_EQ(t->log.back().message, "Insufficient buying power");
      EXPECT_TRUE(b->portfolio().empty());
    }
    {
      auto b = make(7);
      auto t = b->placeOrder(k.contract, testing::makeOrder("BUY", 1, "LMT", k.tick));
      settle();
      ASSERT_EQ(t->orderStatus.status, "Submitted");
      Order change = t->order;
      change.lmtPrice = onTick(3 * k.ask, k);
      change.totalQuantity = std::floor(0.6e6 / (k.share * k.ask * k.mult));
      b->placeOrder(k.contract, change);
      settle();
      b->step(2);
      EXPECT_EQ(t->orderStatus.status, "Filled") << t->log.back().message;
      EXPECT_EQ(t->filled(), change.totalQuantity);
    }
  }
}

// A spread is judged leg by leg, each leg at its side of its market, as it fills and as the account
// then counts its legs: spreads whose legs' margin passes the available funds are held, a small
// one fills, and the sale of the spread held (closing both legs) is never held.
TEST_F(JudgedAtTheFillPrice, ASpreadIsJudgedLegByLeg) {
  const Contract lo = qualify(Option("SPY", "20240419", 515, "C"));
  const Contract hi = qualify(Option("SPY", "20240419", 525, "C"));
  const Contract bag = qualify(Bag("SPY", {{lo.conId, 1, "BUY", "SMART"}, {hi.conId, 1, "SELL", "SMART"}}));
  const sim::Quote ql = broker->market().quote(lo), qh = broker->market().quote(hi);
  // Bought, the spread's legs take 25% of the long leg at its ask and of the short leg at its bid.
  const double perSpread = 0.25 * 100 * (ql.ask + qh.bid);
  const double tooMany = std::ceil(1.5e6 / perSpread);
  for (const auto& [action, type] : std::vector<std::pair<std::string, std::string>>{{"BUY", "MKT"}, {"SELL", "MKT"}}) {
    SCOPED_TRACE(action);
    auto t = broker->placeOrder(bag, testing::makeOrder(action, tooMany, type));
    settle();
    EXPECT_EQ(t->orderStatus.status, "Inactive");
    EXPECT_EQ(t->log.back().message, "Insufficient buying power");
  }
  EXPECT_TRUE(broker->portfolio().empty());

  auto one = broker->placeOrder(bag, testing::makeOrder("BUY", 10, "MKT"));
  settle();
  ASSERT_EQ(one->orderStatus.status, "Filled");
  // Closing both legs adds no margin: taken.
  auto close = broker->placeOrder(bag, testing::makeOrder("SELL", 10, "MKT"));
  settle();
  EXPECT_EQ(close->orderStatus.status, "Filled");
  for (const auto& e : broker->portfolio()) EXPECT_EQ(e.position, 0.0);
}

// An order the account takes on a flat account never leaves its available funds below zero once
// it fills at its price: the judgement counts the commission and what the fill pays beyond the
// mark, not the margin alone, and the what-if is that judgement. For every kind of contract, an
// option the market bids nothing for (a penny call, whose commission passes its margin) and a
// spread, and every order type that fills at once, bought and sold short: the largest quantity
// the what-if takes is taken by placing, fills, and leaves at least the funds the what-if
// foretold, at or above zero; one more the what-if refuses and placing holds.
TEST_F(JudgedAtTheFillPrice, AnOrderTakenOnAFlatAccountNeverLeavesTheFundsBelowZero) {
  auto b0 = make(7);
  const std::vector<TradedContract> ks = everyKind(*b0);
  auto funds = [](const SimBroker& b) { return availableFunds(b); };
  int filled = 0;
  for (const auto& k : ks) {
    for (const auto& t : fillingTypes()) {
      for (const bool buy : {true, false}) {
        if (!trades(k, t, buy)) continue;
        SCOPED_TRACE(fmt::format("{}: {} {}", k.name, buy ? "BUY" : "SELL", t.type));
        auto order = [&](double qty) {
          return testing::makeOrder(buy ? "BUY" : "SELL", qty, t.type, t.limit(k, buy), t.stop(k, buy));
        };
        auto b = make(7);
        const double fits = largestTaken(*b, k.contract, order);
        ASSERT_GE(fits, 1.0);
        const MarginJudgement judged = *b->whatIfOrder(k.contract, order(fits));
        const auto taken = b->placeOrder(k.contract, order(fits));
        settle();
        ASSERT_EQ(taken->orderStatus.status, "Filled") << taken->log.back().message;
        ++filled;
        EXPECT_GE(funds(*b), 0.0) << "fundsTaken " << judged.fundsTaken() << " of " << judged.availableFunds;
        // No less than the what-if foretold (more where the fill is better for the account than the
        // mark it was judged at: a midprice sale above the mark).
        EXPECT_GE(funds(*b) + 0.01, judged.availableFunds - judged.fundsTaken())
            << "filled " << fits << " at " << taken->orderStatus.avgFillPrice << "; quote " << k.bid << " x " << k.ask
            << " mark " << b->market().mark(k.contract) << "; margin " << judged.initialMargin << ", cost "
            << judged.fillCost;

        auto fresh = make(7);
        EXPECT_FALSE(fresh->whatIfOrder(k.contract, order(fits + 1))->accepted);
        const auto held = fresh->placeOrder(k.contract, order(fits + 1));
        settle();
        EXPECT_EQ(held->orderStatus.status, "Inactive");
        EXPECT_TRUE(fresh->portfolio().empty());
      }
    }
  }
  EXPECT_GE(filled, 40);
}

// Orders placed together are judged against what those still working take: for every kind of
// contract and every order type, bought and sold short, two orders each of which the what-if
// takes alone on a flat account but not both. The first is taken; while it works the what-if
// refuses the second and placing holds it; the first fills and leaves the funds at or above
// zero, and once it has filled it holds nothing more: the what-if names the account's own funds.
TEST_F(JudgedAtTheFillPrice, OrdersPlacedTogetherAreJudgedAgainstWhatTheOthersTake) {
  auto b0 = make(7);
  int rows = 0;
  for (const auto& k : everyKind(*b0)) {
    for (const auto& t : fillingTypes()) {
      for (const bool buy : {true, false}) {
        if (!trades(k, t, buy)) continue;
        SCOPED_TRACE(fmt::format("{}: {} {}", k.name, buy ? "BUY" : "SELL", t.type));
        auto order = [&](double qty) {
          return testing::makeOrder(buy ? "BUY" : "SELL", qty, t.type, t.limit(k, buy), t.stop(k, buy));
        };
        auto b = make(7);
        const double fits = largestTaken(*b, k.contract, order);
        ASSERT_GE(fits, 1.0);
        const double each = std::ceil(0.6 * fits);
        ASSERT_TRUE(b->whatIfOrder(k.contract, order(each))->accepted);
        const auto first = b->placeOrder(k.contract, order(each));
        EXPECT_EQ(first->orderStatus.status, "PendingSubmit");
        const MarginJudgement second = *b->whatIfOrder(k.contract, order(each));
        EXPECT_FALSE(second.accepted) << "takes " << second.fundsTaken() << " of " << second.availableFunds;
        const auto held = b->placeOrder(k.contract, order(each));
        EXPECT_EQ(held->orderStatus.status, "Inactive");
        settle();
        EXPECT_EQ(first->orderStatus.status, "Filled") << first->log.back().message;
        EXPECT_EQ(held->orderStatus.status, "Inactive");
        EXPECT_GE(availableFunds(*b), 0.0);
        EXPECT_NEAR(b->whatIfOrder(k.contract, order(1))->availableFunds, availableFunds(*b), 0.01);
        ++rows;
      }
    }
  }
  EXPECT_GE(rows, 40);
}

// A resting order holds what it will take once the market has come to it: a purchase limited
// below the ask fills once the ask has come down to its limit, the mark then below the price
// paid; a sale limited above the bid once the bid has risen to it, the mark above. For every kind
// the account trades (a spread too) and every order type that rests (a limit, a midprice cap, a
// stop-limit not yet triggered), bought and sold short: the largest quantity the what-if takes
// is taken and rests. While it works, one unit more of it (which the what-if takes alone) is
// refused by the what-if and by placing alike, and so is a second order of more than half of it;
// changed to its own terms it is taken again (judged without what it holds itself); cancelled,
// it holds nothing. Left to work, it fills as the market moves and leaves the available funds at
// or above zero, holding nothing more. The market moves a small part of a tick a step, so an order
// fills at the first price that reaches it, as a resting order does.
TEST_F(JudgedAtTheFillPrice, ARestingOrderHoldsWhatItTakesOnceTheMarketHasComeToIt) {
  // A spread fills at its legs' sides, whatever the steps: its market moves a second a step.
  auto fine = [this](bool spread = false) {
    SimOptions o;
    o.seed = 7;
    o.now = [this] { return clock; };
    o.autoTick = false;
    o.secondsPerStep = spread ? 1.0 : 0.01;
    return std::make_unique<SimBroker>(ctx.get_executor(), o);
  };
  struct Resting {
    std::string type;
    // The limit and stop of a purchase (buy) or a sale; 0 for a row that cannot be made.
    double (*limit)(const TradedContract&, bool buy);
    double (*stop)(const TradedContract&, bool buy);
  };
  // One step of the grid inside the side the order takes: it rests until the market comes to it.
  auto inside = [](const TradedContract& k, bool buy) {
    if (k.contract.isBag()) return buy ? k.ask - 0.05 : k.bid + 0.05;
    return buy ? k.grid.below(k.ask - k.grid.increment(k.ask) / 2) : k.grid.above(k.bid + k.grid.increment(k.bid) / 2);
  };
  const Resting types[] = {
      {"LMT", inside, [](const TradedContract&, bool) { return 0.0; }},
      {"MIDPRICE",
       [](const TradedContract& k, bool buy) {
         const double mid = (k.bid + k.ask) / 2, step = k.grid.increment(mid);
         return buy ? k.grid.below(mid - step / 2) : k.grid.above(mid + step / 2);
       },
       [](const TradedContract&, bool) { return 0.0; }},
      // Triggered a step past the side, limited two steps past the stop.
      {"STP LMT",
       [](const TradedContract& k, bool buy) {
         const double step = k.grid.increment(buy ? k.ask : k.bid);
         return buy ? k.grid.above(k.ask + 3 * step) : k.grid.below(k.bid - 3 * step);
       },
       [](const TradedContract& k, bool buy) {
         const double step = k.grid.increment(buy ? k.ask : k.bid);
         return buy ? k.grid.above(k.ask + step) : k.grid.below(k.bid - step);
       }},
  };
  auto b0 = fine();
  int rows = 0;
  for (const auto& k : everyKind(*b0)) {
    for (const auto& t : types) {
      for (const bool buy : {true, false}) {
        if (k.contract.isBag() && t.type != "LMT") continue;
        if (!k.contract.isBag() && !(t.limit(k, buy) > 0 && t.stop(k, buy) >= 0)) continue;
        if (!buy && !k.contract.isBag() && !(k.bid > 0)) continue;
        // An option bid at nothing moves by less than its price in a day: a stop above it stays.
        if (t.type == "STP LMT" && !(k.bid > 0)) continue;
        SCOPED_TRACE(fmt::format("{}: {} {} {} {}; quote {} x {}", k.name, buy ? "BUY" : "SELL", t.type, t.limit(k, buy),
                                 t.stop(k, buy), k.bid, k.ask));
        auto order = [&](double qty) {
          return testing::makeOrder(buy ? "BUY" : "SELL", qty, t.type, t.limit(k, buy), t.stop(k, buy));
        };
        auto b = fine(k.contract.isBag());
        const double fits = largestTaken(*b, k.contract, order);
        ASSERT_GE(fits, 1.0);
        ASSERT_TRUE(b->whatIfOrder(k.contract, order(1))->accepted);
        const MarginJudgement judged = *b->whatIfOrder(k.contract, order(fits));
        const auto taken = b->placeOrder(k.contract, order(fits));
        settle();
        ASSERT_EQ(taken->orderStatus.status, "Submitted") << taken->log.back().message;

        EXPECT_FALSE(b->whatIfOrder(k.contract, order(1))->accepted);
        const auto more = b->placeOrder(k.contract, order(1));
        EXPECT_EQ(more->orderStatus.status, "Inactive");
        Order same = taken->order;
        b->placeOrder(k.contract, same);
        EXPECT_EQ(taken->log.back().message, "Modify");
        {
          auto other = fine(k.contract.isBag());
          const auto first = other->placeOrder(k.contract, order(std::ceil(0.6 * fits)));
          settle();
          EXPECT_EQ(first->orderStatus.status, "Submitted");
          EXPECT_FALSE(other->whatIfOrder(k.contract, order(std::ceil(0.6 * fits)))->accepted);
          EXPECT_EQ(other->placeOrder(k.contract, order(std::ceil(0.6 * fits)))->orderStatus.status, "Inactive");
          other->cancelOrder(first->order);
          settle();
          const MarginJudgement freed = *other->whatIfOrder(k.contract, order(1));
          EXPECT_TRUE(freed.accepted);
          EXPECT_NEAR(freed.availableFunds, availableFunds(*other), 0.01);
        }

        int steps = 0;
        const int most = k.contract.isBag() ? 3'000 : 400'000;
        while (taken->orderStatus.status != "Filled" && steps < most) {
          b->step(1);
          ++steps;
        }
        ++rows;
        if (k.contract.isBag() && taken->orderStatus.status != "Filled") {
          // Its legs have moved past what the account can carry: it rests, and the what-if says why.
          EXPECT_FALSE(b->whatIfOrder(k.contract, taken->order)->accepted);
          EXPECT_GE(availableFunds(*b), 0.0);
          continue;
        }
        ASSERT_EQ(taken->orderStatus.status, "Filled") << "after " << steps << " steps";
        const double mark = b->market().mark(k.contract);
        EXPECT_GE(availableFunds(*b), 0.0) << "filled " << fits << " at " << taken->orderStatus.avgFillPrice
                                           << " after " << steps << " steps, mark " << mark << "; judged margin "
                                           << judged.initialMargin << ", cost " << judged.fillCost;
        EXPECT_NEAR(b->whatIfOrder(k.contract, order(1))->availableFunds, availableFunds(*b), 0.01);
      }
    }
  }
  EXPECT_GE(rows, 30);
}

// A spread's leg trades where a plain order of it would: an option the market bids nothing for is
// not sold at 0.00 as a leg, neither by buying a spread that sells it nor by selling one that
// holds it long; the spread rests, as a plain sale of the option does.
TEST_F(JudgedAtTheFillPrice, ASpreadLegOnASideWithoutPriceRestsAsAPlainOrderDoes) {
  const std::vector<TradedContract> ks = everyKind(*broker);
  const Contract penny = ks.at(ks.size() - 2).contract;
  ASSERT_EQ(broker->market().quote(penny).bid, 0.0);
  const Contract spy = broker->qualifyNow(Stock("SPY"));
  const Contract near = broker->qualifyNow(
      Option("SPY", penny.lastTradeDateOrContractMonth, std::round(broker->market().mark(spy)), "C", "SMART", "SPY"));
  ASSERT_NE(near.conId, 0);
  const auto plain = broker->placeOrder(penny, testing::makeOrder("SELL", 1, "MKT"));
  for (const auto& [action, pennyLeg] : std::vector<std::pair<std::string, std::string>>{{"BUY", "SELL"}, {"SELL", "BUY"}}) {
    SCOPED_TRACE(action + " a spread whose leg " + pennyLeg + "s the option");
    const std::string nearLeg = pennyLeg == "SELL" ? "BUY" : "SELL";
    const Contract bag = qualify(Bag("SPY", {{near.conId, 1, nearLeg, "SMART"}, {penny.conId, 1, pennyLeg, "SMART"}}));
    const auto t = broker->placeOrder(bag, testing::makeOrder(action, 1, "MKT"));
    settle();
    broker->step(3);
    EXPECT_EQ(t->orderStatus.status, "Submitted") << t->log.back().message;
    EXPECT_TRUE(t->fills.empty());
  }
  EXPECT_EQ(plain->orderStatus.status, "Submitted");
  EXPECT_TRUE(broker->fills().empty());
  EXPECT_TRUE(broker->portfolio().empty());
}

// The broker takes prices on the contract's grid only, as a real one does: a limit, a stop or a
// midprice cap between two ticks is cancelled at once with code 110; one on the grid works. The
// grid is the one its details give: an option's step widens with its price, so a price of whole
// minimum ticks in a wider band (15.30 for an E-mini option quoted on 0.25) is off it.
TEST_F(JudgedAtTheFillPrice, APriceBetweenTwoTicksIsCancelled) {
  for (const auto& k : kinds(*broker)) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(PriceGrid(broker->market().details(k.contract).marketRule), k.grid);
    const double on = onTick(k.bid / 2, k), step = k.grid.increment(on), off = on + 0.4 * step;
    // One minimum tick on: on the grid only where the band's step is the minimum tick.
    const double oneTickOn = on + k.tick;
    for (const auto& [type, lmt, aux, ok] : std::vector<std::tuple<std::string, double, double, bool>>{
             {"LMT", on, 0, true},
             {"LMT", off, 0, false},
             {"LMT", oneTickOn, 0, step == k.tick},
             {"STP LMT", on, off, false},
             {"MIDPRICE", off, 0, false}}) {
      SCOPED_TRACE(type);
      auto t = broker->placeOrder(k.contract, testing::makeOrder("BUY", 1, type, lmt, aux));
      settle();
      if (ok) {
        EXPECT_EQ(t->orderStatus.status, "Submitted");
        broker->cancelOrder(t->order);
        settle();
        continue;
      }
      EXPECT_EQ(t->orderStatus.status, "Cancelled");
      EXPECT_EQ(t->log.back().message, "The price does not conform to the minimum price variation for this contract.");
      EXPECT_EQ(t->log.back().errorCode, 110);
    }
  }
  // An option's grid has two bands, other contracts' one.
  for (const auto& k : kinds(*broker)) EXPECT_EQ(k.grid.bands().size(), k.contract.isAnyOption() ? 2u : 1u) << k.name;
  // The catalogue's steps, as the contracts' details give them.
  EXPECT_EQ(broker->market().minTick(broker->market().listedFutures("ES").front()), 0.25);
  EXPECT_EQ(broker->market().minTick(broker->market().listedFutures("NQ").front()), 0.25);
  EXPECT_EQ(broker->market().minTick(broker->market().listedFutures("RTY").front()), 0.10);
}

}  // namespace
}  // namespace ib
