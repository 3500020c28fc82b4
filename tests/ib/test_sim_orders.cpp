// Orders, fills, commissions, portfolio and per-position profit of the simulated broker.
#include <gtest/gtest.h>

#include <cmath>

#include "hobkit/log.hpp"
#include "sim_fixture.hpp"

namespace ib {
namespace {

using testing::makeOrder;
using testing::statuses;

// Every test here starts with AAPL qualified and quoted. The market moves with step() and not with
// settle(), so an order priced from the current quote meets that same quote when the loop handles
// it, and the tests can demand exact fill prices.
class Orders : public testing::SimFixture {
 protected:
  void SetUp() override {
    // Has to come first, because the lines below already use what the base fixture provides.
    SimFixture::SetUp();
    aapl = qualify(Stock("AAPL"));
    quote = broker->reqMktData(aapl);
    settle();
  }
  Contract aapl;
  // A live ticker whose values change with each step. Tests that need an earlier price copy it
  // into a local variable first.
  TickerPtr quote;
};

TEST_F(Orders, MarketableOrdersFillAtTheTouchOthersRest) {
  struct Case {
    std::string name;
    Order order;
    bool fills;
    double price;  // fill price when it fills
  };
  // The loop below never steps the market, so these two prices hold for all the cases.
  const double bid = quote->bid, ask = quote->ask;
  // The numbers after the order type are the limit and then the stop price. A touched stop fills
  // at the quote and not at its stop price: the sell stop at bid + 1 trades at the bid. A stop
  // limit needs both conditions, so the last case has its stop below the ask and its limit above
  // it. The lower-case "buy" shows that case does not matter.
  const std::vector<Case> cases = {
      {"buy at market", makeOrder("BUY", 100, "MKT"), true, ask},
      {"sell at market", makeOrder("SELL", 100, "MKT"), true, bid},
      {"buy limit above the ask", makeOrder("BUY", 10, "LMT", ask + 1), true, ask},
      {"sell limit below the bid", makeOrder("SELL", 10, "LMT", bid - 1), true, bid},
      {"buy limit at the ask", makeOrder("buy", 10, "LMT", ask), true, ask},
      {"buy limit below the market", makeOrder("BUY", 10, "LMT", bid - 5), false, 0},
      {"sell limit above the market", makeOrder("SELL", 10, "LMT", ask + 5), false, 0},
      {"sell stop above the bid (touched)", makeOrder("SELL", 10, "STP", 0, bid + 1), true, bid},
      {"buy stop far above", makeOrder("BUY", 10, "STP", 0, ask + 20), false, 0},
      {"buy stop limit touched", makeOrder("BUY", 10, "STP LMT", ask + 1, ask - 1), true, ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TradePtr t = broker->placeOrder(aapl, c.order);
    ASSERT_TRUE(t);
    EXPECT_GT(t->order.orderId, 0);
    // Checked before settle(): placing an order only queues it, and the loop moves it on.
    EXPECT_EQ(t->orderStatus.status, "PendingSubmit");
    settle();
    if (c.fills) {
      EXPECT_EQ(t->orderStatus.status, "Filled");
      ASSERT_EQ(t->fills.size(), 1u);
      EXPECT_DOUBLE_EQ(t->fills[0].execution.price, c.price);
      EXPECT_DOUBLE_EQ(t->orderStatus.avgFillPrice, c.price);
      EXPECT_DOUBLE_EQ(t->orderStatus.remaining, 0);
      // Even an order that fills at once passes through "Submitted", so status handlers see the
      // same sequence as for one that rests first.
      EXPECT_EQ(statuses(*t), (std::vector<std::string>{"PendingSubmit", "Submitted", "Filled"}));
    } else {
      EXPECT_EQ(t->orderStatus.status, "Submitted");
      EXPECT_TRUE(t->fills.empty());
      EXPECT_EQ(broker->openTrades().back(), t);
    }
  }
  // Order ids count up; the trade list keeps placement order.
  auto all = broker->trades();
  ASSERT_EQ(all.size(), cases.size());
  // Each case placed one order and nothing else used an id, so neighbours differ by exactly one.
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_EQ(all[i]->order.orderId, all[i - 1]->order.orderId + 1);
}

TEST_F(Orders, RestingOrderCancelsAndLeavesTheOpenList) {
  TradePtr t = broker->placeOrder(aapl, makeOrder("BUY", 5, "LMT", quote->bid - 10));
  settle();
  ASSERT_EQ(broker->openTrades().size(), 1u);
  int cancelEvents = 0;
  // Connected after the order has settled, so the handler sees nothing but the cancellation.
  broker->cancelOrderEvent.connect([&](TradePtr) { ++cancelEvents; });

  EXPECT_EQ(broker->cancelOrder(t->order), t);
  // The request is noted at once, but the order counts as cancelled only when the loop has handled
  // it.
  EXPECT_EQ(t->orderStatus.status, "PendingCancel");
  settle();
  EXPECT_EQ(t->orderStatus.status, "Cancelled");
  EXPECT_EQ(cancelEvents, 1);
  EXPECT_TRUE(broker->openTrades().empty());
  // The open list drops the order while the full list keeps it as history.
  EXPECT_EQ(broker->trades().size(), 1u);
  broker->step(5);
  EXPECT_TRUE(t->fills.empty()) << "a cancelled order never fills";

  // Cancelling again, or an unknown id: an error, nothing changes.
  std::vector<int> codes;
  broker->errorEvent.connect([&](std::int64_t, int code, const std::string&, const Contract&) { codes.push_back(code); });
  EXPECT_EQ(broker->cancelOrder(t->order), t);
  Order unknown;
  unknown.orderId = 999;
  EXPECT_EQ(broker->cancelOrder(unknown), nullptr);
  settle();
  // In the order of the two calls: 10148 for a known order that is already cancelled, 10147 for an
  // id that was never used.
  EXPECT_EQ(codes, (std::vector<int>{10148, 10147}));
  EXPECT_EQ(t->orderStatus.status, "Cancelled");
}

TEST_F(Orders, ChangingAnOpenOrderBySendingItsIdAgain) {
  TradePtr t = broker->placeOrder(aapl, makeOrder("BUY", 5, "LMT", quote->bid - 10));
  settle();
  int modifies = 0;
  broker->orderModifyEvent.connect([&](TradePtr) { ++modifies; });
  // The copy keeps the order id, and that id is what makes placeOrder() treat it as a change
  // instead of a new order.
  Order changed = t->order;
  changed.totalQuantity = 7;
  changed.lmtPrice = quote->ask + 1;  // now marketable
  EXPECT_EQ(broker->placeOrder(aapl, changed), t);
  EXPECT_EQ(broker->trades().size(), 1u) << "no new order";
  settle();
  EXPECT_EQ(modifies, 1);
  EXPECT_EQ(t->orderStatus.status, "Filled");
  // Seven shares and not the original five, so the new quantity was in force before the fill.
  EXPECT_DOUBLE_EQ(t->fills.at(0).execution.shares, 7);

  // A filled order cannot change.
  changed.totalQuantity = 9;
  EXPECT_EQ(broker->placeOrder(aapl, changed), t);
  settle();
  // The refused change must not reach the stored order: its quantity stays at 7 though 9 was sent.
  // The reason is found in the trade's log.
  EXPECT_DOUBLE_EQ(t->order.totalQuantity, 7);
  EXPECT_EQ(t->log.back().errorCode, 104);
}

TEST_F(Orders, RefusedOrdersEndCancelledWithTheReason) {
  // The first nine are bad orders on a good contract: unknown side, unusable quantity, missing
  // price or unknown type. The last two are good orders on contracts that cannot be traded, an
  // index and an unknown symbol.
  const std::vector<std::pair<Contract, Order>> cases = {
      {aapl, makeOrder("HOLD", 1, "MKT")},
      {aapl, makeOrder("BUY", 0, "MKT")},
      {aapl, makeOrder("BUY", -3, "MKT")},
      {aapl, makeOrder("BUY", NaN, "MKT")},
      {aapl, makeOrder("BUY", 1, "LMT", 0)},
      {aapl, makeOrder("BUY", 1, "LMT", NaN)},
      {aapl, makeOrder("BUY", 1, "STP", 0, 0)},
      {aapl, makeOrder("BUY", 1, "TELEPATHY")},
      {aapl, makeOrder("BUY", 1, "")},
      {qualify(Index("SPX")), makeOrder("BUY", 1, "MKT")},
      {Stock("NOPE"), makeOrder("BUY", 1, "MKT")},
  };
  hobkit::log::Capture cap;
  for (const auto& [c, o] : cases) {
    TradePtr t = broker->placeOrder(c, o);
    SCOPED_TRACE(o.action + " " + std::to_string(o.totalQuantity) + " " + o.orderType + " " + c.symbol);
    // No settle() comes before this: a refused order is cancelled inside placeOrder() and never
    // shows "PendingSubmit" to the caller.
    EXPECT_EQ(t->orderStatus.status, "Cancelled");
    EXPECT_FALSE(t->log.back().message.empty());
    EXPECT_NE(t->log.back().errorCode, 0);
  }
  settle();
  // Gives a wrongly accepted order the chance to fill before the lists are checked.
  broker->step(3);
  EXPECT_TRUE(broker->openTrades().empty());
  EXPECT_TRUE(broker->fills().empty());
  EXPECT_TRUE(broker->portfolio().empty());
  EXPECT_TRUE(cap.contains("Unsupported order type: TELEPATHY"));
}

TEST_F(Orders, ImmediateOrCancelThatCannotTradeIsCancelled) {
  Order o = makeOrder("BUY", 1, "LMT", quote->bid - 10);
  // The same limit without this setting would rest, as the tests above show, so the cancellation
  // comes from the time in force alone.
  o.tif = "IOC";
  TradePtr t = broker->placeOrder(aapl, o);
  settle();
  EXPECT_EQ(t->orderStatus.status, "Cancelled");
}

TEST_F(Orders, ChildWaitsForItsParent) {
  TradePtr parent = broker->placeOrder(aapl, makeOrder("BUY", 10, "LMT", quote->bid - 10));
  Order child = makeOrder("SELL", 10, "LMT", quote->bid - 20);  // marketable by itself
  child.parentId = parent->order.orderId;
  TradePtr c = broker->placeOrder(aapl, child);
  settle();
  // Its limit lies 20 below the bid, so it would fill immediately if the parent did not hold it
  // back.
  EXPECT_EQ(c->orderStatus.status, "PreSubmitted");
  EXPECT_TRUE(c->fills.empty());

  // Sending the parent again as a market order makes it fill, and that fill releases the child
  // within the same settle().
  Order go = parent->order;
  go.orderType = "MKT";
  broker->placeOrder(aapl, go);
  settle();
  EXPECT_EQ(parent->orderStatus.status, "Filled");
  EXPECT_EQ(c->orderStatus.status, "Filled");

  // The child of a cancelled parent goes with it.
  TradePtr p2 = broker->placeOrder(aapl, makeOrder("BUY", 1, "LMT", quote->bid - 10));
  // Priced to rest on its own, so ending up cancelled can only be the parent's doing.
  Order child2 = makeOrder("SELL", 1, "LMT", quote->ask + 10);
  child2.parentId = p2->order.orderId;
  TradePtr c2 = broker->placeOrder(aapl, child2);
  settle();
  broker->cancelOrder(p2->order);
  settle();
  EXPECT_EQ(c2->orderStatus.status, "Cancelled");
}

// Handlers that place orders as soon as an order fills or is cancelled (a protective order
// after an exit, say) run while the broker walks a parent's children: the walk must not be
// upset by the orders they add.
TEST_F(Orders, HandlersMayPlaceOrdersWhileChildrenAreReleased) {
  std::vector<TradePtr> placedByHandler;
  broker->orderStatusEvent.connect([&](TradePtr t) {
    if (t->orderStatus.status != "Filled" && t->orderStatus.status != "Cancelled") return;
    // Also keeps the handler from feeding itself: the orders it places have no parent, so their
    // own status events stop here.
    if (t->order.parentId == 0) return;  // the released children
    // Fifty orders per child make a list of orders grow a good deal during the walk. If that list
    // were a vector, it would be likely to move its elements while a reference into it is in use.
    for (int i = 0; i < 50; ++i)
      placedByHandler.push_back(broker->placeOrder(aapl, makeOrder("BUY", 1, "LMT", quote->bid - 30)));
  });
  for (const char* how : {"fill", "cancel"}) {
    SCOPED_TRACE(how);
    TradePtr parent = broker->placeOrder(aapl, makeOrder("BUY", 10, "LMT", quote->bid - 10));
    std::vector<TradePtr> children;
    for (int i = 0; i < 3; ++i) {
      Order child = makeOrder("SELL", 10, "LMT", quote->bid - 20);
      child.parentId = parent->order.orderId;
      children.push_back(broker->placeOrder(aapl, child));
    }
    // The children have to be held by the broker before the parent is filled or cancelled, or
    // there would be nothing to release.
    settle();
    if (std::string(how) == "fill") {
      Order go = parent->order;
      go.orderType = "MKT";
      broker->placeOrder(aapl, go);
    } else {
      broker->cancelOrder(parent->order);
    }
    settle();
    const char* expected = std::string(how) == "fill" ? "Filled" : "Cancelled";
    EXPECT_EQ(parent->orderStatus.status, expected);
    for (const auto& c : children) EXPECT_EQ(c->orderStatus.status, expected);
  }
  // Two rounds of three children with 50 orders each: 2 * 3 * 50 = 300. A larger number would mean
  // that a child reported its end more than once.
  EXPECT_EQ(placedByHandler.size(), 300u);
  // With a limit 30 below the bid they rest, so "Submitted" shows that orders placed from within a
  // handler are processed normally.
  for (const auto& t : placedByHandler) EXPECT_EQ(t->orderStatus.status, "Submitted");
}

TEST_F(Orders, FillsCommissionsPortfolioAndRealizedProfit) {
  std::vector<std::string> execs;
  broker->execDetailsEvent.connect([&](TradePtr, const FillRecord& f) { execs.push_back(f.execution.side); });
  // Saved because the market moves before the sale, while the profit and cash checks further down
  // need the purchase price.
  const double ask = quote->ask;
  TradePtr buy = broker->placeOrder(aapl, makeOrder("BUY", 300, "MKT"));
  settle();
  ASSERT_EQ(buy->orderStatus.status, "Filled");
  const FillRecord& f = buy->fills.at(0);
  EXPECT_EQ(f.execution.side, "BOT");
  EXPECT_DOUBLE_EQ(f.execution.shares, 300);
  EXPECT_DOUBLE_EQ(f.execution.cumQty, 300);
  EXPECT_EQ(f.execution.orderId, buy->order.orderId);
  EXPECT_EQ(f.execution.time, clock);
  EXPECT_EQ(f.contract.conId, aapl.conId);
  // 300 shares at 0.005 make 1.50.
  EXPECT_DOUBLE_EQ(f.commissionReport.commission, 1.50);  // half a cent a share
  EXPECT_DOUBLE_EQ(f.commissionReport.realizedPNL, 0);
  EXPECT_EQ(f.commissionReport.execId, f.execution.execId);

  auto pf = broker->portfolio();
  ASSERT_EQ(pf.size(), 1u);
  EXPECT_DOUBLE_EQ(pf[0].position, 300);
  // The commission is spread over the shares: 1.50 / 300 adds half a cent to the price paid.
  EXPECT_NEAR(pf[0].averageCost, ask + 1.5 / 300, 1e-9);  // commissions included
  EXPECT_NEAR(pf[0].unrealizedPNL, pf[0].marketValue - 300 * pf[0].averageCost, 1e-6);
  EXPECT_EQ(pf[0].account, "SIM00001");
  ASSERT_EQ(broker->positions().size(), 1u);

  broker->step(10);
  // Read after the steps and before the order, so it is the price the sale has to get.
  const double bid = quote->bid;
  TradePtr sell = broker->placeOrder(aapl, makeOrder("SELL", 300, "MKT"));
  settle();
  const FillRecord& g = sell->fills.at(0);
  EXPECT_EQ(g.execution.side, "SLD");
  EXPECT_DOUBLE_EQ(g.execution.price, bid);
  // Realized profit takes off both commissions, 1.50 for buying and 1.50 for selling, and is
  // rounded to cents. Selling one dollar above the purchase price would give 300 - 3 = 297.
  EXPECT_NEAR(g.commissionReport.realizedPNL, std::round((300 * (bid - ask) - 3.0) * 100) / 100, 1e-9);
  EXPECT_TRUE(broker->portfolio().empty()) << "a closed position leaves the portfolio";
  EXPECT_EQ(broker->fills().size(), 2u);
  EXPECT_EQ(await(broker->reqExecutionsAsync()).size(), 2u);
  EXPECT_EQ(execs, (std::vector<std::string>{"BOT", "SLD"}));

  // Cash moved by the trades and both commissions.
  double cash = 0;
  // Account values arrive as text under a tag, so the balance has to be searched for and
  // converted.
  for (const auto& v : broker->accountValues())
    if (v.tag == "TotalCashValue") cash = std::stod(v.value);
  // The account starts with one million; the purchase, the sale and 3.00 of commissions explain
  // the whole difference.
  EXPECT_NEAR(cash, 1'000'000 - 300 * ask + 300 * bid - 3.0, 0.01);
}

TEST_F(Orders, OptionFuturesAndFlippingPositions) {
  Contract call = qualify(Option("SPY", "20240419", 520, "C"));
  TradePtr t = broker->placeOrder(call, makeOrder("BUY", 2, "MKT"));
  Contract es = qualify(Future("ES", "202406"));
  TradePtr f = broker->placeOrder(es, makeOrder("SELL", 1, "MKT"));
  settle();
  ASSERT_EQ(t->orderStatus.status, "Filled");
  // Two option contracts at 0.65 each; the future below costs 2.25 a contract.
  EXPECT_DOUBLE_EQ(t->fills[0].commissionReport.commission, 1.30);
  EXPECT_DOUBLE_EQ(f->fills[0].commissionReport.commission, 2.25);
  auto pf = broker->portfolio();
  ASSERT_EQ(pf.size(), 2u);
  // Options and futures: average cost per contract carries the multiplier.
  EXPECT_NEAR(pf[0].averageCost, t->fills[0].execution.price * 100 + 0.65, 1e-9);
  EXPECT_DOUBLE_EQ(pf[1].position, -1);
  // A short's fee lowers what its sale brought in.
  const double shortCost = f->fills[0].execution.price * 50 - 2.25;
  EXPECT_NEAR(pf[1].averageCost, shortCost, 1e-9);

  // Buying 3 against a short of 1 closes it and opens a long of 2; the fee splits by quantity.
  TradePtr flip = broker->placeOrder(es, makeOrder("BUY", 3, "MKT"));
  settle();
  pf = broker->portfolio();
  ASSERT_EQ(pf.size(), 2u);
  EXPECT_DOUBLE_EQ(pf[1].position, 2);
  const FillRecord& fl = flip->fills.at(0);
  // Three contracts at 2.25 each. One share of the fee belongs to closing the short, the other two
  // to the new long position.
  EXPECT_DOUBLE_EQ(fl.commissionReport.commission, 6.75);
  // Only the contract that closes the short realizes profit. Sold at 5200 and bought back at
  // 5200.25, it gives 259997.75 - 260012.50 - 2.25 = -17.00, which is one tick of 12.50 and two
  // fees.
  EXPECT_NEAR(fl.commissionReport.realizedPNL, std::round((shortCost - fl.execution.price * 50 - 2.25) * 100) / 100,
              1e-9);
  // The new long position starts from its own price and fee, and nothing of the short's result is
  // carried into it.
  EXPECT_NEAR(pf[1].averageCost, fl.execution.price * 50 + 2.25, 1e-9);
}

TEST_F(Orders, SpreadFillsLegByLeg) {
  Contract lo = qualify(Option("SPY", "20240419", 515, "C"));
  Contract hi = qualify(Option("SPY", "20240419", 525, "C"));
  // The legs name their contracts by conId, so both options must be qualified before the spread
  // can be put together.
  Contract bag = qualify(Bag("SPY", {{lo.conId, 1, "BUY", "SMART"}, {hi.conId, 1, "SELL", "SMART"}}));
  TickerPtr bq = broker->reqMktData(bag);
  settle();
  EXPECT_GT(bq->ask, bq->bid);
  // The call with the lower strike is worth more, so buying it and selling the higher one costs
  // money.
  EXPECT_GT(bq->bid, 0) << "a debit spread";
  TradePtr t = broker->placeOrder(bag, makeOrder("BUY", 2, "LMT", bq->ask + 0.5));
  settle();
  ASSERT_EQ(t->orderStatus.status, "Filled");
  ASSERT_EQ(t->fills.size(), 2u);
  EXPECT_EQ(t->fills[0].contract.conId, lo.conId);
  EXPECT_EQ(t->fills[0].execution.side, "BOT");
  EXPECT_EQ(t->fills[1].contract.conId, hi.conId);
  EXPECT_EQ(t->fills[1].execution.side, "SLD");
  // The difference between the two leg prices is the spread's ask, although the limit would have
  // allowed half a point more.
  EXPECT_NEAR(t->fills[0].execution.price - t->fills[1].execution.price, bq->ask, 1e-9);
  // The spread counts as filled once, not once per leg.
  EXPECT_DOUBLE_EQ(t->filled(), 2);
  EXPECT_DOUBLE_EQ(t->remaining(), 0);
  auto pf = broker->portfolio();
  // The portfolio holds the two options and no entry for the spread itself.
  ASSERT_EQ(pf.size(), 2u);
  EXPECT_DOUBLE_EQ(pf[0].position, 2);
  EXPECT_DOUBLE_EQ(pf[1].position, -2);
}

TEST_F(Orders, PositionProfitIsKeptUpToDate) {
  PnlPtr none = broker->reqPnLSingle("SIM00001", "", aapl.conId);
  EXPECT_TRUE(std::isnan(none->dailyPnL)) << "values arrive later";
  EXPECT_EQ(broker->reqPnLSingle("SIM00001", "", aapl.conId), none) << "one record per position";
  settle();
  // Without a position the answer is zero and not NaN, which tells a flat position apart from one
  // not yet reported.
  EXPECT_DOUBLE_EQ(none->dailyPnL, 0);

  broker->placeOrder(aapl, makeOrder("BUY", 100, "MKT"));
  settle();
  broker->step(5);
  auto pf = broker->portfolio();
  ASSERT_EQ(pf.size(), 1u);
  // The record requested before the trade follows the new position without a second request.
  EXPECT_DOUBLE_EQ(none->position, 100);
  EXPECT_NEAR(none->unrealizedPnL, pf[0].unrealizedPNL, 1e-9);
  // The position was opened today, so its daily profit is its whole unrealized profit.
  EXPECT_NEAR(none->dailyPnL, pf[0].unrealizedPNL, 1e-9);

  // Another account's profit never arrives.
  PnlPtr other = broker->reqPnLSingle("OTHER", "", aapl.conId);
  settle();
  broker->step();
  // NaN marks a value that never came, whereas a known account without a position would show 0.
  EXPECT_TRUE(std::isnan(other->dailyPnL));

  // The record is identified by the same account, model and contract id that were used to request
  // it.
  broker->cancelPnLSingle("SIM00001", "", aapl.conId);
  const double before = none->dailyPnL;
  broker->step(5);
  EXPECT_EQ(none->dailyPnL, before) << "no updates after cancelling";
}

TEST_F(Orders, DisconnectEndsStreamsButKeepsOrders) {
  TradePtr resting = broker->placeOrder(aapl, makeOrder("BUY", 1, "LMT", quote->bid - 10));
  settle();
  int downs = 0, ups = 0;
  broker->disconnectedEvent.connect([&] { ++downs; });
  broker->connectedEvent.connect([&] { ++ups; });
  broker->disconnect();
  // The counter below stays at 1, so handlers are told only about a real change of state.
  broker->disconnect();  // a second disconnect does nothing
  EXPECT_FALSE(broker->isConnected());
  EXPECT_EQ(downs, 1);
  EXPECT_THROW(broker->placeOrder(aapl, makeOrder("BUY", 1, "MKT")), NotConnectedError);
  EXPECT_THROW(broker->reqMktData(aapl), NotConnectedError);
  // This error surfaces through await(), unlike the two before it, which are thrown by the call
  // itself.
  EXPECT_THROW(await(broker->qualifyContractsAsync({Stock("AAPL")})), NotConnectedError);
  const double bid = quote->bid;
  broker->step(3);
  // Stepping while disconnected is allowed but no longer reaches the old ticker, because the
  // subscription ended with the connection.
  EXPECT_EQ(quote->bid, bid);
  EXPECT_TRUE(broker->tickers().empty());

  await(broker->connectAsync(5));
  EXPECT_TRUE(broker->isConnected());
  EXPECT_EQ(broker->clientId(), 5);
  EXPECT_EQ(ups, 1);
  await(broker->connectAsync(5));
  EXPECT_EQ(ups, 1) << "already connected as that client";
  ASSERT_EQ(broker->openTrades().size(), 1u);
  // The very same trade object, so pointers held by callers stay valid over a reconnect.
  EXPECT_EQ(broker->openTrades()[0], resting);
  // New orders carry the new client id.
  TradePtr t = broker->placeOrder(aapl, makeOrder("BUY", 1, "MKT"));
  // The id is stamped when the order is placed, on the order and on its status alike.
  EXPECT_EQ(t->order.clientId, 5);
  EXPECT_EQ(t->orderStatus.clientId, 5);
}

}  // namespace
}  // namespace ib

namespace ib {
namespace {

// Uses the base fixture directly, so no quote subscription is open until the test makes one.
class Session : public testing::SimFixture {};

TEST_F(Session, ConnectingAsAnotherClientStartsANewSession) {
  // Gives the first session something to lose; the check for an empty ticker list at the end would
  // otherwise pass trivially.
  broker->reqMktData(qualify(Stock("AAPL")));
  int downs = 0, ups = 0;
  broker->disconnectedEvent.connect([&] { ++downs; });
  broker->connectedEvent.connect([&] { ++ups; });
  await(broker->connectAsync(9));
  EXPECT_EQ(broker->clientId(), 9);
  // disconnect() is never called here: connecting with another client id closes the running
  // session first, so handlers see one disconnect and one connect.
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  EXPECT_TRUE(broker->tickers().empty()) << "subscriptions end with the old session";
}

}  // namespace
}  // namespace ib
