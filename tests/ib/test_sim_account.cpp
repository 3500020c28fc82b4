// The simulated account's starting book: positions of every kind made by real fills of several
// client ids, with commissions and realized profit, the account values that follow from them,
// and per-position daily profit across a change of trading day.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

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
};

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

}  // namespace
}  // namespace ib::testing
