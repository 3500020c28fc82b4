// The order manager: this console's fills become position groups, spreads group their legs,
// fills are logged once, and the groups survive a restart through the cache.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "quorvex/host/ordermgr.hpp"
#include "quorvex/host/host.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/utc.hpp"

namespace host = quorvex::host;
using hobkit::Value;
using hosttest::known;

namespace {

constexpr int kClient = 7;

// The scripted broker with the day's fills and orders the test sets.
class FillsBroker : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  std::vector<ib::FillRecord> dayFills;
  std::vector<ib::TradePtr> dayTrades;
  std::vector<ib::FillRecord> fills() const override { return dayFills; }
  std::vector<ib::TradePtr> trades() const override { return dayTrades; }
};

class OrderMgrTest : public ::testing::Test {
 protected:
  // The cache keys of this client's stored groups (their second part: the group keys).
  std::vector<std::string> storedGroups() const {
    std::vector<std::string> out;
    for (const auto& k : cache.keys())
      if (k.first == "ordermgr client-7") out.push_back(k.second);
    return out;
  }

  std::unique_ptr<host::OrderMgr> make() {
    return std::make_unique<host::OrderMgr>(ib, cache, kClient, [](const ib::Contract& c) {
      return c.isOption() ? 100.0 : 1.0;
    });
  }

  static ib::TradeRecord tradeOf(const ib::Contract& c, std::int64_t orderId) {
    ib::TradeRecord t;
    t.contract = c;
    t.order.orderId = orderId;
    t.order.clientId = kClient;
    return t;
  }
  // One fill: a signed quantity (above 0 bought) at a price.
  ib::FillRecord fill(const ib::Contract& leg, double qty, double price, std::string execId,
                      int clientId = kClient, double commission = 1.0, std::int64_t orderId = 1) {
    ib::FillRecord f;
    f.contract = leg;
    f.execution.execId = std::move(execId);
    f.execution.clientId = clientId;
    f.execution.orderId = orderId;
    f.execution.side = qty > 0 ? "BOT" : "SLD";
    f.execution.shares = std::fabs(qty);
    f.execution.price = price;
    f.execution.time = testsupport::utc(2024, 4, 10, 14, static_cast<unsigned>(++minute));
    f.commissionReport.execId = f.execution.execId;
    f.commissionReport.commission = commission;
    f.time = f.execution.time;
    return f;
  }

  int minute = 0;
  boost::asio::io_context ioc;
  testsupport::ScratchDir dir;
  host::Cache cache{dir.path() / "cache.sqlite"};
  FillsBroker ib{ioc};
  hobkit::log::Capture log;

  const ib::Contract aapl = known(ib::Stock("AAPL"), 101);
  const ib::Contract msft = known(ib::Stock("MSFT"), 102);
  const ib::Contract call500 = known(ib::Option("SPY", "20240412", 500, "C"), 301, "SPY   240412C00500000");
  const ib::Contract call510 = known(ib::Option("SPY", "20240412", 510, "C"), 302, "SPY   240412C00510000");
  const ib::Contract spread = ib::Bag("SPY", {{301, 1, "BUY", "SMART"}, {302, 1, "SELL", "SMART"}});
};

std::vector<std::int64_t> keysOf(const std::vector<std::pair<std::int64_t, host::PositionGroupPtr>>& groups) {
  std::vector<std::int64_t> out;
  for (const auto& [k, g] : groups) out.push_back(k);
  return out;
}

TEST_F(OrderMgrTest, FillsOfOneContractKeepSignedQuantityAverageAndCommission) {
  auto om = make();
  auto t = tradeOf(aapl, 1);
  struct Step {
    double qty, price, wantQty, wantAvg;
  };
  const Step steps[] = {
      {100, 10, 100, 10},   // opens
      {100, 12, 200, 11},   // adds: weighted by size
      {-50, 15, 150, 11},   // closes part: the average stays
      {-200, 9, -50, 9},    // through zero: a short at the new price
      {-50, 8, -100, 8.5},  // adds to the short
      {100, 7, 0, 8.5},     // closed: quantity 0, the average kept
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(n);
    om->onFill(t, fill(aapl, s.qty, s.price, "e" + std::to_string(++n)));
    auto groups = om->position_groups();
    ASSERT_EQ(groups.size(), 1u);
    const auto& pos = groups[0].second->positions.at(0);
    EXPECT_DOUBLE_EQ(pos.qty, s.wantQty);
    EXPECT_DOUBLE_EQ(pos.average_price, s.wantAvg);
  }
  const auto& g = *om->position_groups()[0].second;
  EXPECT_EQ(g.key, 101);
  const auto& pos = g.positions[0];
  EXPECT_DOUBLE_EQ(pos.total_commission, 6.0);
  ASSERT_EQ(pos.trades.size(), 6u);
  EXPECT_EQ(pos.trades[3].first, "e4");
  EXPECT_DOUBLE_EQ(pos.trades[3].second.qty, -200);
  EXPECT_DOUBLE_EQ(pos.trades[3].second.average_price, 9);
  EXPECT_EQ(pos.trades[3].second.timestamp, testsupport::utc(2024, 4, 10, 14, 4));

  // Another contract makes a group of its own, after the first.
  om->onFill(tradeOf(msft, 2), fill(msft, 10, 400, "m1"));
  EXPECT_EQ(keysOf(om->position_groups()), (std::vector<std::int64_t>{101, 102}));
}

TEST_F(OrderMgrTest, SpreadFillsMakeOneGroupListedUnderEachLeg) {
  auto om = make();
  auto t = tradeOf(spread, 5);
  om->onFill(t, fill(call500, 2, 3.00, "s1"));
  om->onFill(t, fill(call510, -2, 1.20, "s2"));
  // A later plain order on one leg joins the spread's group.
  om->onFill(tradeOf(call510, 6), fill(call510, 1, 1.00, "s3"));

  auto groups = om->position_groups();
  EXPECT_EQ(keysOf(groups), (std::vector<std::int64_t>{301, 302}));
  ASSERT_EQ(groups[0].second, groups[1].second);
  const auto& g = *groups[0].second;
  EXPECT_EQ(g.key, 301);
  ASSERT_EQ(g.positions.size(), 2u);
  EXPECT_DOUBLE_EQ(g.positions[1].qty, -1);

  // Priced from the mids the report hands in.
  auto mids = [](std::int64_t conId) { return conId == 301 ? 3.5 : 1.0; };
  auto row = g.summary(0.1, mids);
  EXPECT_EQ(row["legs"], 2);
  EXPECT_DOUBLE_EQ(row["cost"].get<double>(), 2 * 3.00 * 100 - 1 * 1.20 * 100);
  EXPECT_DOUBLE_EQ(row["value"].get<double>(), 2 * 3.5 * 100 - 1 * 1.0 * 100);
  // What the group made: the open legs at their mids (600 - 480), the short leg's partial close
  // (sold at 1.20, one bought back at 1.00: 20), less the commissions (3).
  EXPECT_DOUBLE_EQ(row["pnl"].get<double>(), 600 - 480 + 20 - 3);
  EXPECT_DOUBLE_EQ(row["pnl%"].get<double>(), 28.54);  // 137 / 480
  EXPECT_DOUBLE_EQ(row["commission"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(row["stop"].get<double>(), 480 - 48);
  // A mid not known makes the value not known.
  auto noMid = g.summary(0.1, [](std::int64_t conId) { return conId == 301 ? 3.5 : ib::NaN; });
  EXPECT_TRUE(std::isnan(noMid["value"].get<double>()));

  EXPECT_EQ(g.open("LIM"), "SPY240412C00500000 2 LIM @ 3.00 :: SPY240412C00510000 -1 LIM @ 1.20");
  EXPECT_EQ(g.close("LIM"), "SPY240412C00500000 -2 LIM @ 3.00 :: SPY240412C00510000 1 LIM @ 1.20");
  EXPECT_EQ(g.stop(0.5, "LIM"), "SPY240412C00500000 -2 LIM @ 1.50 :: SPY240412C00510000 1 LIM @ 1.80");
  EXPECT_EQ(g.start(0.5, "LIM"), "SPY240412C00500000 2 LIM @ 4.50 :: SPY240412C00510000 -1 LIM @ 0.60");
}

TEST_F(OrderMgrTest, AClosedGroupShowsWhatItsFillsRealized) {
  struct Fill {
    const ib::Contract* leg;
    double qty, price;
  };
  struct Case {
    const char* name;
    std::vector<Fill> fills;  // each with a commission of 1
    double pnl, pnlPct;
  };
  const Case cases[] = {
      // Bought 100 at 170.00, sold at 169.40: -60 and two commissions, over the 17,000 put in.
      {"a stock sold at a loss", {{&aapl, 100, 170.00}, {&aapl, -100, 169.40}}, -62, -0.36},
      {"a stock sold at a profit in two parts", {{&aapl, 10, 100}, {&aapl, -4, 110}, {&aapl, -6, 105}}, 67, 6.7},
      // Long 200 (average 11), through zero to a short of 100 (average 8.5), then flat:
      // +200 - 300 + 150, six commissions; the opening fills put in 2,200 and took in 850.
      {"through zero and back",
       {{&aapl, 100, 10}, {&aapl, 100, 12}, {&aapl, -50, 15}, {&aapl, -200, 9}, {&aapl, -50, 8}, {&aapl, 100, 7}},
       44, 3.26},
      // A debit spread (300 - 120 put in) closed for 250 - 100: -30, four commissions.
      {"a spread closed at a loss",
       {{&call500, 1, 3.00}, {&call510, -1, 1.20}, {&call500, -1, 2.50}, {&call510, 1, 1.00}},
       -34, -18.89},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto om = make();
    std::int64_t order = 0;
    for (const auto& f : c.fills) {
      const std::int64_t id = ++order;
      const bool leg = f.leg->conId == call500.conId || f.leg->conId == call510.conId;
      om->onFill(tradeOf(leg ? spread : *f.leg, id), fill(*f.leg, f.qty, f.price, fmt::format("{}-{}", c.name, id), kClient, 1.0, id));
    }
    const auto groups = om->position_groups();
    ASSERT_FALSE(groups.empty());
    // A closed group needs no mid: none is known here.
    const Value row = groups[0].second->summary(0.1, [](std::int64_t) { return ib::NaN; });
    EXPECT_EQ(row["qty"].get<double>(), 0.0);
    EXPECT_EQ(row["cost"].get<double>(), 0.0);
    EXPECT_EQ(row["value"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(row["pnl"].get<double>(), c.pnl);
    EXPECT_DOUBLE_EQ(row["pnl%"].get<double>(), c.pnlPct);
    EXPECT_DOUBLE_EQ(row["commission"].get<double>(), static_cast<double>(c.fills.size()));
    om->clear();
  }
}

TEST_F(OrderMgrTest, OrderLinesPutPricesOnEachLegsStep) {
  auto om = make();
  // Two fills half a step apart: the average, 5538.25, is on a 0.25 step.
  om->onFill(tradeOf(msft, 1), fill(msft, 1, 5538.00, "f1"));
  om->onFill(tradeOf(msft, 1), fill(msft, 1, 5538.50, "f2"));
  const auto& g = *om->position_groups().at(0).second;
  struct Case {
    double step;
    const char *open, *start, *stopLoss, *stopWin;
  };
  const Case cases[] = {
      // 5538.25 x 1.1 = 6092.075 and x 0.9 = 4984.425
      {0.25, "5538.25", "6092.00", "4984.50", "6092.00"},
      {0.0, "5538.25", "6092.08", "4984.43", "6092.08"},  // not known: cents, as ever
      {0.005, "5538.250", "6092.075", "4984.425", "6092.075"},
      {5.0, "5540.00", "6090.00", "4985.00", "6090.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const host::PriceStepOf stepOf = [&](std::int64_t conId, double) { return conId == msft.conId ? c.step : 99.0; };
    EXPECT_EQ(g.open("LIM", stepOf), std::string("MSFT 2 LIM @ ") + c.open);
    EXPECT_EQ(g.close("LIM", stepOf), std::string("MSFT -2 LIM @ ") + c.open);
    EXPECT_EQ(g.start(0.1, "LIM", stepOf), std::string("MSFT 2 LIM @ ") + c.start);
    EXPECT_EQ(g.stop(0.1, "LIM", stepOf), std::string("MSFT -2 LIM @ ") + c.stopLoss);
    EXPECT_EQ(g.stop(-0.1, "LIM", stepOf), std::string("MSFT -2 LIM @ ") + c.stopWin);
  }
  // A level too large to be a price is not spelled out in digits.
  EXPECT_EQ(g.start(1e13, "LIM"), "MSFT 2 LIM @ 5.538250e+16");
}

TEST_F(OrderMgrTest, OtherClientsFillsAndRepeatedFillsAreNotLogged) {
  auto om = make();
  auto t = tradeOf(aapl, 1);
  om->onFill(t, fill(aapl, 100, 10, "a1", /*clientId=*/0));
  om->onFill(t, fill(aapl, 100, 10, "a2", /*clientId=*/8));
  EXPECT_TRUE(om->position_groups().empty());
  EXPECT_TRUE(storedGroups().empty());

  auto mine = fill(aapl, 100, 10, "a3");
  om->onFill(t, mine);
  om->onFill(t, mine);
  om->ingest({mine});  // an executions reload repeats it
  auto groups = om->position_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_DOUBLE_EQ(groups[0].second->positions[0].qty, 100);
  EXPECT_EQ(groups[0].second->positions[0].trades.size(), 1u);
}

TEST_F(OrderMgrTest, GroupsComeBackAfterARestartAndFillsStayLoggedOnce) {
  Value before;
  {
    auto om = make();
    om->onFill(tradeOf(spread, 5), fill(call500, 1, 3.00, "s1"));
    om->onFill(tradeOf(spread, 5), fill(call510, -1, 1.20, "s2"));
    om->onFill(tradeOf(aapl, 6), fill(aapl, 50, 187.25, "a1", kClient, 0.35, 6));
    before = Value::array();
    for (const auto& [k, g] : om->position_groups()) before.push_back(g->toValue());
  }
  auto om = make();
  auto groups = om->position_groups();
  EXPECT_EQ(keysOf(groups), (std::vector<std::int64_t>{301, 302, 101}));
  EXPECT_EQ(groups[0].second, groups[1].second);
  Value after = Value::array();
  for (const auto& [k, g] : groups) after.push_back(g->toValue());
  EXPECT_EQ(after, before);
  // The multiplier comes back with the group.
  EXPECT_DOUBLE_EQ(groups[0].second->summary(0.1, [](std::int64_t) { return 3.0; })["cost"].get<double>(),
                   300 - 120);
  // A fill logged before the restart is still known.
  om->onFill(tradeOf(aapl, 6), fill(aapl, 50, 187.25, "a1"));
  EXPECT_DOUBLE_EQ(om->position_groups()[2].second->positions[0].qty, 50);

  // Cleared: gone, also from the cache.
  om->clear();
  EXPECT_TRUE(om->position_groups().empty());
  EXPECT_TRUE(make()->position_groups().empty());
}

TEST_F(OrderMgrTest, EachGroupIsStoredApartAndAFillRewritesOnlyItsOwn) {
  auto om = make();
  om->onFill(tradeOf(aapl, 1), fill(aapl, 10, 100, "a1"));
  om->onFill(tradeOf(spread, 5), fill(call500, 1, 3.00, "s1"));
  EXPECT_EQ(storedGroups(), (std::vector<std::string>{"101", "301"}));
  const Value spreadBefore = cache.get({"ordermgr client-7", "301"});
  om->onFill(tradeOf(aapl, 2), fill(aapl, 5, 101, "a2"));
  EXPECT_EQ(cache.get({"ordermgr client-7", "301"}), spreadBefore);
  EXPECT_EQ(cache.get({"ordermgr client-7", "101"})["group"]["positions"][0]["qty"].get<double>(), 15);
}

TEST_F(OrderMgrTest, DamagedCacheEntryIsLoggedAndLeftOut) {
  {
    auto om = make();
    om->onFill(tradeOf(aapl, 1), fill(aapl, 10, 100, "a1"));
    om->onFill(tradeOf(msft, 2), fill(msft, 5, 400, "m1"));
  }
  // The MSFT group first made, AAPL's second: the stored order, not the key order, comes back.
  Value aaplEntry = cache.get({"ordermgr client-7", "101"});
  Value msftEntry = cache.get({"ordermgr client-7", std::to_string(msft.conId)});
  std::swap(aaplEntry["seq"], msftEntry["seq"]);
  cache.set({"ordermgr client-7", "101"}, aaplEntry);
  cache.set({"ordermgr client-7", std::to_string(msft.conId)}, msftEntry);
  EXPECT_EQ(keysOf(make()->position_groups()), (std::vector<std::int64_t>{msft.conId, 101}));

  auto badQty = aaplEntry;
  badQty["group"]["positions"][0]["qty"] = "ten";
  auto wrongKey = aaplEntry;
  wrongKey["group"]["key"] = 999;
  auto noContract = aaplEntry;
  noContract["group"]["positions"][0]["contract"] = 5;
  for (const Value& junk : {badQty, wrongKey, noContract, Value("junk"), Value::object(), Value{{"seq", 1.5}}}) {
    log.clear();
    cache.set({"ordermgr client-7", "101"}, junk);
    EXPECT_EQ(keysOf(make()->position_groups()), (std::vector<std::int64_t>{msft.conId})) << junk.dump();
    EXPECT_EQ(log.messages(hobkit::log::Level::warning).size(), 1u) << junk.dump();
  }
}

TEST_F(OrderMgrTest, TheDaysFillsOfThisClientJoinTheirGroupsAtStart) {
  // Fills the broker holds from before the manager existed: a spread's legs (its order says
  // so), a stock of this client, and another client's.
  auto bag = std::make_shared<ib::TradeRecord>(tradeOf(spread, 11));
  ib.dayTrades = {bag};
  ib.dayFills = {fill(call500, 1, 3.0, "d1", kClient, 1, 11), fill(call510, -1, 1.2, "d2", kClient, 1, 11),
                 fill(aapl, 10, 100, "d3", kClient, 1, 12), fill(msft, 5, 400, "d4", 0, 1, 13)};
  auto om = make();
  EXPECT_EQ(keysOf(om->position_groups()), (std::vector<std::int64_t>{301, 302, 101}));
  EXPECT_EQ(storedGroups().size(), 2u);
  // Starting again over the same fills logs none twice.
  auto again = make();
  EXPECT_EQ(again->position_groups()[2].second->positions[0].trades.size(), 1u);
}

// The host wires the broker's fills to its order manager.
class OrderMgrHost : public quorvex::test::HostTest {};

TEST_F(OrderMgrHost, TheConsolesOwnFillsReachTheOrderManagerAndOthersDoNot) {
  auto aapl = th.sim().qualifyNow(ib::Stock("AAPL"));
  ib::Order o;
  o.action = "BUY";
  o.totalQuantity = 10;
  o.orderType = "MKT";
  th->broker().placeOrder(aapl, o);
  th.sim().placeOrderAs(3, aapl, o);
  th.sim().step();
  th->poll();
  auto groups = state().ordermgr.position_groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].first, aapl.conId);
  EXPECT_DOUBLE_EQ(groups[0].second->positions[0].qty, 10);
  // The fill also refreshed the account values: the cash paid shows.
  EXPECT_LT(state().accountStatus["TotalCashValue"].get<double>(), 1'000'000.0);
}

TEST(OrderMgrStartingBook, TheConsolesFillsInTheStartingBookAreGroupedAtStart) {
  testsupport::ScratchDir dir;
  host::HostOptions o;
  o.commands = quorvex::cmds::programCommands();
  o.dataDir = dir.path();
  o.clientId = 12;
  o.clock = host::Clock::fixed(quorvex::test::defaultTestTime());
  ib::SimOptions book;
  book.autoTick = false;
  book.startingBook = true;
  o.broker = quorvex::test::simulatedBroker(o, book);
  host::Host h(o);
  ASSERT_FALSE(h.broker().portfolio().empty());
  // This console's orders of the book: the SPY call spread (one group under both legs), the
  // AAPL sale and the ES future; the other clients' orders are not its own.
  std::vector<std::string> kinds;
  for (const auto& [conId, g] : h.state().ordermgr.position_groups())
    kinds.push_back(g->positions.at(0).contract.secType + "/" + std::to_string(g->positions.size()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"STK/1", "OPT/2", "OPT/2", "FUT/1"}));
  EXPECT_FALSE(h.state().summary.empty());
  EXPECT_GT(h.state().accountStatus["GrossPositionValue"].get<double>(), 0.0);
}

}  // namespace
