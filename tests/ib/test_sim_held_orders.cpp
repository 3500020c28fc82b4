// Orders of other client ids, and orders the simulated account cannot pay for (held Inactive).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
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

TEST_F(HeldOrders, AWorkingOrderCannotBeChangedPastTheAccountsBuyingPower) {
  auto t = broker->placeOrder(aapl, limitOrder("BUY", 100, quote->bid - 5));
  settle();
  Order change = t->order;
  change.totalQuantity = 1'000'000'000;
  broker->placeOrder(aapl, change);
  settle();
  EXPECT_EQ(t->orderStatus.status, "Submitted");
  EXPECT_EQ(t->order.totalQuantity, 100);
  EXPECT_EQ(t->log.back().message, "Insufficient buying power");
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
