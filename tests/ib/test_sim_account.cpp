// The simulated account's starting book: positions of every kind made by real fills of several
// client ids, with commissions and realized profit, the account values that follow from them,
// and per-position daily profit across a change of trading day. Round trips of every shape
// (long, short, partial closes, through zero) realize exactly the change in cash, and the
// account's money adds up at every fill.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ib/sim/market.hpp"
#include "sim_fixture.hpp"

namespace ib::testing {
namespace {

constexpr int kOwnClient = 12;

class SimAccount : public SimFixture {
 protected:
  std::unique_ptr<SimBroker> makeBook(bool startingBook) {
    SimOptions o;
    o.seed = 7;
    o.now = [this] { return clock; };
    o.autoTick = false;
    o.clientId = kOwnClient;
    o.startingBook = startingBook;
    return std::make_unique<SimBroker>(ctx.get_executor(), o);
  }

  static std::map<std::string, std::string> values(const SimBroker& b) {
    std::map<std::string, std::string> out;
    for (const auto& v : b.accountValues()) out[v.tag] = v.value;
    return out;
  }
  static double value(const SimBroker& b, const char* tag) { return std::stod(values(b).at(tag)); }

  // Net liquidation less the starting cash is what the account realized plus what its open
  // positions would realize at their marks (each figure as the broker prints it, to the cent).
  static void expectMoneyAddsUp(const SimBroker& b) {
    const double gain = value(b, "NetLiquidation") - b.options().startingCash;
    EXPECT_NEAR(gain, value(b, "RealizedPnL") + value(b, "UnrealizedPnL"), 0.02)
        << "cash " << value(b, "TotalCashValue") << ", realized " << value(b, "RealizedPnL") << ", unrealized "
        << value(b, "UnrealizedPnL");
  }
};

// One round trip: market orders of one contract, one after the other with the market moved in
// between, that end flat. A positive quantity buys, a negative one sells.
struct SimRoundTrip {
  const char* name;
  const char* contract;  // "SPY" (shares) or "ES" (the front future, 50 a point)
  std::vector<double> orders;
};

TEST_F(SimAccount, EveryRoundTripRealizesTheChangeInCash) {
  const std::vector<SimRoundTrip> trips = {
      {"long opened and closed", "SPY", {20, -20}},
      {"short opened and closed", "SPY", {-20, 20}},
      {"long closed in parts", "SPY", {300, -100, -150, -50}},
      {"short closed in parts", "SPY", {-300, 100, 50, 150}},
      {"long added to, then closed", "SPY", {100, 200, -300}},
      {"short added to, then closed", "SPY", {-100, -200, 300}},
      {"long to short through zero", "SPY", {100, -300, 200}},
      {"short to long through zero", "SPY", {-100, 300, -200}},
      {"short future", "ES", {-2, 1, 1}},
      {"long future to short", "ES", {1, -3, 2}},
  };
  for (const auto& trip : trips) {
    SCOPED_TRACE(trip.name);
    auto b = makeBook(false);
    const Contract c = std::string(trip.contract) == "ES" ? b->market().listedFutures("ES").at(0)
                                                           : b->qualifyNow(Stock(trip.contract));
    ASSERT_NE(c.conId, 0);
    const double mult = b->market().multiplier(c);
    const double cashBefore = value(*b, "TotalCashValue");
    double reported = 0.0, paid = 0.0;
    for (double qty : trip.orders) {
      auto t = b->placeOrder(c, makeOrder(qty > 0 ? "BUY" : "SELL", std::fabs(qty), "MKT"));
      settle();
      ASSERT_EQ(t->orderStatus.status, "Filled");
      for (const auto& f : t->fills) {
        reported += f.commissionReport.realizedPNL;
        paid += (qty > 0 ? 1 : -1) * f.execution.shares * f.execution.price * mult + f.commissionReport.commission;
      }
      expectMoneyAddsUp(*b);
      b->step(3);
      expectMoneyAddsUp(*b);
    }
    EXPECT_TRUE(b->portfolio().empty());
    const double cashChange = value(*b, "TotalCashValue") - cashBefore;
    // Cash moved by the fills' money and fees...
    EXPECT_NEAR(cashChange, -paid, 0.005);
    // ... and that is the profit the broker reports, per fill (each to the cent) and for the account.
    EXPECT_NEAR(reported, cashChange, 0.005 * static_cast<double>(trip.orders.size()));
    EXPECT_NEAR(value(*b, "RealizedPnL"), cashChange, 0.005);
    EXPECT_NEAR(value(*b, "NetLiquidation"), value(*b, "TotalCashValue"), 0.005);
  }
}

TEST_F(SimAccount, AShortsOpeningFeeLowersItsAverageCost) {
  // The starting book's MSFT short: sold at a price with a fee; each share brought in the price
  // less its share of the fee.
  auto b = makeBook(true);
  const Contract msft = b->qualifyNow(Stock("MSFT"));
  const auto fills = b->fills();
  const FillRecord* sale = nullptr;
  for (const auto& f : fills)
    if (f.contract.conId == msft.conId) sale = &f;
  ASSERT_NE(sale, nullptr);
  const double qty = sale->execution.shares, fee = sale->commissionReport.commission;
  ASSERT_EQ(sale->execution.side, "SLD");
  ASSERT_GT(fee, 0.0);
  bool found = false;
  for (const auto& e : b->portfolio()) {
    if (e.contract.conId != msft.conId) continue;
    found = true;
    EXPECT_EQ(e.position, -qty);
    EXPECT_NEAR(e.averageCost, sale->execution.price - fee / qty, 1e-9);
    EXPECT_NEAR(e.unrealizedPNL, qty * (sale->execution.price - e.marketPrice) - fee, 1e-6);
  }
  EXPECT_TRUE(found);
  for (const auto& p : b->positions())
    if (p.contract.conId == msft.conId) {
      EXPECT_NEAR(p.avgCost, sale->execution.price - fee / qty, 1e-9);
    }
  // The whole starting book adds up the same way.
  expectMoneyAddsUp(*b);
}

TEST_F(SimAccount, StartingBookHoldsEveryKindMadeByFillsOfSeveralClients) {
  auto b = makeBook(true);
  auto pf = b->portfolio();
  std::map<std::string, double> held;  // kind -> summed position
  std::set<std::string> symbols;
  int longCalls = 0, shortCalls = 0;
  std::set<std::string> optionExpirations;
  for (const auto& e : pf) {
    SCOPED_TRACE(describe(e.contract));
    EXPECT_NE(e.position, 0.0);
    EXPECT_FALSE(std::isnan(e.marketPrice));
    held[e.contract.secType] += e.position;
    if (e.contract.isStock()) symbols.insert(e.contract.symbol + (e.position > 0 ? "+" : "-"));
    if (e.contract.isOption()) {
      (e.position > 0 ? longCalls : shortCalls)++;
      optionExpirations.insert(e.contract.lastTradeDateOrContractMonth);
    }
  }
  // A long and a short stock, two option legs of one expiration, a futures option, a future.
  EXPECT_EQ(symbols, (std::set<std::string>{"AAPL+", "MSFT-"}));
  EXPECT_EQ(longCalls, 1);
  EXPECT_EQ(shortCalls, 1);
  EXPECT_EQ(optionExpirations.size(), 1u);
  EXPECT_GT(held["FOP"], 0);
  EXPECT_NE(held["FUT"], 0);

  // Every position came from fills, of several clients, each with its commission.
  auto fills = b->fills();
  std::set<int> clients;
  double realized = 0;
  for (const auto& f : fills) {
    clients.insert(f.execution.clientId);
    EXPECT_GT(f.commissionReport.commission, 0.0) << f.execution.execId;
    EXPECT_EQ(f.commissionReport.execId, f.execution.execId);
    EXPECT_LE(f.time, clock);
    realized += f.commissionReport.realizedPNL;
  }
  EXPECT_EQ(clients, (std::set<int>{0, 7, kOwnClient}));
  EXPECT_GT(realized, 0.0) << "the partial sale of the long stock realizes a profit";
  // The same fills come back from a reload, and their orders are listed as filled.
  EXPECT_EQ(await(b->reqExecutionsAsync()).size(), fills.size());
  bool spreadOrder = false;
  for (const auto& t : b->trades()) {
    EXPECT_EQ(t->orderStatus.status, "Filled");
    EXPECT_FALSE(t->fills.empty());
    if (t->contract.isBag()) {
      spreadOrder = true;
      EXPECT_EQ(t->order.clientId, kOwnClient);
      EXPECT_EQ(t->fills.size(), 2u);
    }
  }
  EXPECT_TRUE(spreadOrder);
  EXPECT_TRUE(b->openTrades().empty());

  // Without the book the account is flat.
  auto flat = makeBook(false);
  EXPECT_TRUE(flat->portfolio().empty());
  EXPECT_TRUE(flat->fills().empty());
}

TEST_F(SimAccount, AccountValuesFollowTheBook) {
  auto b = makeBook(true);
  auto v = values(*b);
  for (const char* tag : {"NetLiquidation", "TotalCashValue", "AvailableFunds", "BuyingPower", "ExcessLiquidity",
                          "InitMarginReq", "MaintMarginReq", "GrossPositionValue", "UnrealizedPnL", "RealizedPnL",
                          "EquityWithLoanValue", "SettledCash", "Cushion"}) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(v.count(tag));
    EXPECT_TRUE(std::isfinite(std::stod(v[tag])));
  }
  double value = 0, gross = 0;
  for (const auto& e : b->portfolio()) {
    value += e.marketValue;
    gross += std::fabs(e.marketValue);
  }
  EXPECT_NEAR(std::stod(v["NetLiquidation"]), std::stod(v["TotalCashValue"]) + value, 0.01);
  EXPECT_NEAR(std::stod(v["GrossPositionValue"]), gross, 0.01);
  EXPECT_GT(std::stod(v["RealizedPnL"]), 0);
  EXPECT_GT(std::stod(v["GrossPositionValue"]), 0);
  EXPECT_LT(std::stod(v["MaintMarginReq"]), std::stod(v["InitMarginReq"]));
  EXPECT_LT(std::stod(v["AvailableFunds"]), std::stod(v["NetLiquidation"]));
  EXPECT_NEAR(std::stod(v["BuyingPower"]), 4 * std::stod(v["AvailableFunds"]), 0.05);
  EXPECT_EQ(v["AccountType"], "INDIVIDUAL");

  // The flat account: all cash.
  auto flat = values(*makeBook(false));
  EXPECT_EQ(flat["NetLiquidation"], "1000000.00");
  EXPECT_EQ(flat["GrossPositionValue"], "0.00");
}

TEST_F(SimAccount, DailyProfitCountsFromFillsTodayAndFromTheLastMarkForPositionsHeldOvernight) {
  auto b = makeBook(true);
  await(b->connectAsync(kOwnClient));
  const Contract aapl = b->qualifyNow(Stock("AAPL"));
  auto pnl = b->reqPnLSingle("SIM00001", "", aapl.conId);
  b->step();
  // Opened today: the day's profit is all its profit.
  EXPECT_NEAR(pnl->dailyPnL, pnl->unrealizedPnL + pnl->realizedPnL, 1e-6);

  // The next day: the position held overnight makes only what the mark moved since.
  const double markBefore = b->market().mark(aapl);
  clock += std::chrono::hours(24);
  b->step();
  const double mark = b->market().mark(aapl);
  EXPECT_NEAR(pnl->dailyPnL, pnl->position * (mark - markBefore), 1e-6);
  EXPECT_NE(pnl->dailyPnL, pnl->unrealizedPnL + pnl->realizedPnL);

  // A trade that day adds what it made from its price.
  auto sell = b->placeOrder(aapl, makeOrder("SELL", 50, "MKT"));
  b->step();
  ASSERT_EQ(sell->orderStatus.status, "Filled");
  const auto& f = sell->fills.at(0);
  const double now = b->market().mark(aapl);
  EXPECT_NEAR(pnl->dailyPnL,
              100 * (now - markBefore) + 50 * (f.execution.price - markBefore) - f.commissionReport.commission, 1e-6);
}

TEST_F(SimAccount, APositionOpenedTodayLeavesWhatItRealizedOnEarlierDaysOut) {
  auto b = makeBook(false);
  await(b->connectAsync(kOwnClient));
  const Contract spy = b->qualifyNow(Stock("SPY"));
  auto pnl = b->reqPnLSingle("SIM00001", "", spy.conId);
  // Day one: in and out.
  b->placeOrder(spy, makeOrder("BUY", 100, "MKT"));
  settle();
  b->step(5);
  b->placeOrder(spy, makeOrder("SELL", 100, "MKT"));
  settle();
  b->step();
  const double dayOne = pnl->realizedPnL;
  ASSERT_GT(std::fabs(dayOne), 0.5);
  EXPECT_NEAR(pnl->dailyPnL, dayOne, 1e-6);

  // Day two: flat when the day began; a new purchase makes only what it made since its fill.
  clock += std::chrono::hours(24);
  b->step();
  EXPECT_NEAR(pnl->dailyPnL, 0.0, 1e-9);
  auto buy = b->placeOrder(spy, makeOrder("BUY", 50, "MKT"));
  settle();
  b->step();
  ASSERT_EQ(buy->orderStatus.status, "Filled");
  const auto& f = buy->fills.at(0);
  EXPECT_NEAR(pnl->dailyPnL, 50 * (b->market().mark(spy) - f.execution.price) - f.commissionReport.commission, 1e-6);
  EXPECT_NEAR(pnl->dailyPnL, pnl->unrealizedPnL, 1e-6);
}

}  // namespace
}  // namespace ib::testing
