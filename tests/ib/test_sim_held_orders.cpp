// Orders of other client ids, and orders the simulated account cannot pay for (held Inactive).
#include <gtest/gtest.h>

#include <algorithm>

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

TEST_F(HeldOrders, AnOrderBeyondFourTimesTheCashIsHeldInactiveOpenAndNeverFills) {
  struct Case {
    const char* name;
    Order order;
    bool held;
  };
  Order huge = limitOrder("BUY", 1'000'000'000, quote->ask);
  Order market;
  market.action = "BUY";
  market.orderType = "MKT";
  market.totalQuantity = 4'000'000.0 / quote->ask + 100;  // just past 4 x 1,000,000 at the ask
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

}  // namespace
}  // namespace ib
