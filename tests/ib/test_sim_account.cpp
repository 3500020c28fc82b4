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

// One round trip: market orders, one after the other with the market moved in between, that end
// flat. Each order is "SYMBOL QTY": SPY or AAPL (shares) or ES (the front future, 50 a point); a
// positive quantity buys, a negative one sells. A smaller starting cash lets a purchase take the
// cash below zero, so that the orders after it are placed while the cash is negative.
struct SimRoundTrip {
  const char* name;
  std::vector<std::string> orders;
  double startingCash = 1'000'000.0;
  bool cashGoesNegative = false;  // some order is placed while the cash is below zero
};

TEST_F(SimAccount, EveryRoundTripRealizesTheChangeInCash) {
  // SPY stands near 535 and the ES front month near 5,300 (a notional near 265,000).
  const std::vector<SimRoundTrip> trips = {
      {"long opened and closed", {"SPY 20", "SPY -20"}},
      {"short opened and closed", {"SPY -20", "SPY 20"}},
      {"long closed in parts", {"SPY 300", "SPY -100", "SPY -150", "SPY -50"}},
      {"short closed in parts", {"SPY -300", "SPY 100", "SPY 50", "SPY 150"}},
      {"long added to, then closed", {"SPY 100", "SPY 200", "SPY -300"}},
      {"short added to, then closed", {"SPY -100", "SPY -200", "SPY 300"}},
      {"long to short through zero", {"SPY 100", "SPY -300", "SPY 200"}},
      {"short to long through zero", {"SPY -100", "SPY 300", "SPY -200"}},
      {"short future", {"ES -2", "ES 1", "ES 1"}},
      {"long future to short", {"ES 1", "ES -3", "ES 2"}},
      {"long future added to, closed in parts", {"ES 2", "ES 5", "ES -4", "ES -3"}},
      {"futures worth more than the cash", {"ES 7", "ES -4", "ES -3"}, 200'000.0},
      {"stock closed in parts while the cash is negative", {"SPY 100", "SPY -30", "SPY -70"}, 40'000.0, true},
      {"stock through zero while the cash is negative", {"SPY 100", "SPY -150", "SPY 50"}, 40'000.0, true},
      {"future opened and closed while the cash is negative",
       {"SPY 150", "ES 1", "ES -1", "SPY -150"}, 60'000.0, true},
      {"short future closed while the cash is negative", {"ES -1", "AAPL 400", "ES 1", "AAPL -400"}, 60'000.0, true},
  };
  for (const auto& trip : trips) {
    SCOPED_TRACE(trip.name);
    SimOptions o;
    o.seed = 7;
    o.now = [this] { return clock; };
    o.autoTick = false;
    o.startingCash = trip.startingCash;
    SimBroker b(ctx.get_executor(), o);
    const double cashBefore = value(b, "TotalCashValue");
    ASSERT_EQ(cashBefore, trip.startingCash);
    double reported = 0.0, paid = 0.0;
    bool placedWhileNegative = false;
    for (const auto& line : trip.orders) {
      SCOPED_TRACE(line);
      const std::string symbol = line.substr(0, line.find(' '));
      const double qty = std::stod(line.substr(line.find(' ') + 1));
      const Contract c = symbol == "ES" ? b.market().listedFutures("ES").at(0) : b.qualifyNow(Stock(symbol));
      ASSERT_NE(c.conId, 0);
      const double mult = b.market().multiplier(c);
      double held = 0.0;
      for (const auto& p : b.positions())
        if (p.contract.conId == c.conId) held = p.position;
      const bool opens = held == 0.0 || (held > 0) == (qty > 0);
      const double cash = value(b, "TotalCashValue");
      placedWhileNegative = placedWhileNegative || cash < 0;
      auto t = b.placeOrder(c, makeOrder(qty > 0 ? "BUY" : "SELL", std::fabs(qty), "MKT"));
      settle();
      ASSERT_EQ(t->orderStatus.status, "Filled") << "cash " << cash;
      double fees = 0.0;
      for (const auto& f : t->fills) {
        reported += f.commissionReport.realizedPNL;
        fees += f.commissionReport.commission;
        paid += (qty > 0 ? 1 : -1) * f.execution.shares * f.execution.price * mult + f.commissionReport.commission;
      }
      // A future's notional never moves through cash: opening one costs its commission.
      if (c.isFuture() && opens) {
        EXPECT_NEAR(value(b, "TotalCashValue"), cash - fees, 0.005);
      }
      expectMoneyAddsUp(b);
      b.step(3);
      expectMoneyAddsUp(b);
    }
    EXPECT_EQ(placedWhileNegative, trip.cashGoesNegative);
    EXPECT_TRUE(b.portfolio().empty());
    const double cashChange = value(b, "TotalCashValue") - cashBefore;
    // Cash moved by the fills' money and fees (a future's only by its profit and fees, which
    // over a round trip comes to the same)...
    EXPECT_NEAR(cashChange, -paid, 0.005);
    // ... and that is the profit the broker reports, per fill (each to the cent) and for the account.
    EXPECT_NEAR(reported, cashChange, 0.005 * static_cast<double>(trip.orders.size()));
    EXPECT_NEAR(value(b, "RealizedPnL"), cashChange, 0.005);
    EXPECT_NEAR(value(b, "NetLiquidation"), value(b, "TotalCashValue"), 0.005);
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
  // Stocks and options (the futures option too) are paid for in cash and count at their market
  // value; the future is settled by margin: only its commission left the cash, and it counts
  // at its profit since its fill. Its initial margin is 8% of its notional, the rest's 25%.
  double value = 0, gross = 0, futureNotional = 0, cashSpent = 0;
  int futures = 0;
  for (const auto& e : b->portfolio()) {
    if (!e.contract.isFuture()) {
      value += e.marketValue;
      gross += std::fabs(e.marketValue);
      continue;
    }
    ++futures;
    futureNotional += std::fabs(e.marketValue);
    value += e.marketValue;
    for (const auto& f : b->fills())
      if (f.contract.conId == e.contract.conId)
        value -= (f.execution.side == "BOT" ? 1 : -1) * f.execution.shares * f.execution.price * 50;
  }
  EXPECT_EQ(futures, 1);
  for (const auto& f : b->fills()) {
    const double mult = b->market().multiplier(f.contract);
    if (!f.contract.isFuture())
      cashSpent += (f.execution.side == "BOT" ? 1 : -1) * f.execution.shares * f.execution.price * mult;
    cashSpent += f.commissionReport.commission;
  }
  EXPECT_NEAR(std::stod(v["TotalCashValue"]), 1'000'000 - cashSpent, 0.01);
  EXPECT_NEAR(std::stod(v["NetLiquidation"]), std::stod(v["TotalCashValue"]) + value, 0.01);
  EXPECT_NEAR(std::stod(v["GrossPositionValue"]), gross, 0.01);
  EXPECT_NEAR(std::stod(v["InitMarginReq"]), 0.25 * gross + 0.08 * futureNotional, 0.01);
  EXPECT_NEAR(std::stod(v["AvailableFunds"]),
              std::stod(v["NetLiquidation"]) - std::stod(v["InitMarginReq"]), 0.01);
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
