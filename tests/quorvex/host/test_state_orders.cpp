// The state's order services against the simulated broker: positions that a pattern names
// (contractsForPosition) and the checked copy of an order with changes (safeModify).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>

#include <fmt/format.h>

#include "hobkit/pytext.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "quorvex/host/helpers.hpp"
#include "support/await.hpp"
#include "support/host_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace host = quorvex::host;
using hobkit::pytext::Decimal;

namespace {

ib::Order order(std::string action, double qty, std::string type, double lmt = 0) {
  ib::Order o;
  o.action = std::move(action);
  o.totalQuantity = qty;
  o.orderType = std::move(type);
  o.lmtPrice = lmt;
  return o;
}

host::OrderChanges changes(std::vector<std::pair<std::string, std::string>> typed) {
  host::OrderChanges out;
  for (auto& [k, v] : typed) out.emplace_back(k, Decimal::parse(v));
  return out;
}

class StateOrders : public quorvex::test::HostTest {
 protected:
  ib::Contract contract(const ib::Contract& c) {
    auto q = th.sim().qualifyNow(c);
    EXPECT_NE(q.conId, 0) << ib::describe(c);
    return q;
  }
  // A position made by a market order that fills at once.
  void hold(const ib::Contract& c, double qty) {
    auto t = th->broker().placeOrder(c, order(qty > 0 ? "BUY" : "SELL", std::fabs(qty), "MKT"));
    th->poll();
    ASSERT_EQ(t->orderStatus.status, "Filled") << ib::describe(c);
  }
  std::vector<std::string> keys(const std::vector<host::PositionMatch>& got) {
    std::vector<std::string> out;
    for (const auto& m : got) out.push_back(host::lookupKey(m.contract) + " " + hobkit::pytext::repr(m.qty));
    return out;
  }
};

TEST_F(StateOrders, PositionsMatchAGlobOnTheQuoteKeyOrTheLocalSymbolAndTheCapKeepsTheirSign) {
  auto aapl = contract(ib::Stock("AAPL"));
  auto msft = contract(ib::Stock("MSFT"));
  auto es = contract(ib::ContFuture("ES", "CME"));
  hold(aapl, 100);
  hold(msft, -3);
  hold(es, 2);
  ASSERT_EQ(host::lookupKey(es).substr(0, 3), "/ES");
  const std::string esKey = host::lookupKey(es);

  struct Case {
    const char* pattern;
    std::optional<double> cap;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"*", std::nullopt, {"AAPL 100.0", "MSFT -3.0", esKey + " 2.0"}},
      {"AAPL", std::nullopt, {"AAPL 100.0"}},
      {"aapl", std::nullopt, {"AAPL 100.0"}},
      {"AAPL", 50.0, {"AAPL 50.0"}},
      {"MSFT", 5.0, {"MSFT -3.0"}},
      {"MSFT", 2.0, {"MSFT -2.0"}},
      {"MSFT", -2.0, {"MSFT -2.0"}},  // a negative cap is a size too
      {"*", 1.0, {"AAPL 1.0", "MSFT -1.0", esKey + " 1.0"}},
      {"ES*", std::nullopt, {esKey + " 2.0"}},  // the future's local symbol (its key is "/ES...")
      {"/ES*", std::nullopt, {esKey + " 2.0"}},
      {"M?FT", std::nullopt, {"MSFT -3.0"}},
      {"[AB]*", std::nullopt, {"AAPL 100.0"}},
      {"TSLA", std::nullopt, {}},
      {"AAP", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(keys(state().contractsForPosition(c.pattern, c.cap)), c.want);
  }

  // The price is the portfolio's market price; a position closed to flat is not offered.
  auto got = state().contractsForPosition("AAPL", std::nullopt);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].price, th->broker().portfolio().at(0).marketPrice);
  EXPECT_EQ(got[0].contract, aapl);
  hold(aapl, -100);
  EXPECT_TRUE(state().contractsForPosition("AAPL", std::nullopt).empty());
}

TEST_F(StateOrders, SafeModifyAppliesTheChangesOnTheContractsPriceGrid) {
  auto aapl = contract(ib::Stock("AAPL"));
  // A stop limit order, which carries both prices: triggered at 95, resting at a limit of 100.
  ib::Order placed = order("BUY", 100, "STP LMT", 100.0);
  placed.auxPrice = 95;
  auto resting = th->broker().placeOrder(aapl, placed);
  th->poll();
  ASSERT_EQ(resting->orderStatus.status, "Submitted");
  const ib::Order given = resting->order;

  // A buy's limit goes on the grid at or below the price given, its stop at or above it, each
  // with a line when it moves; a price on the grid stays (600.29 is not the double below it).
  struct Case {
    std::vector<std::pair<std::string, std::string>> typed;
    double lmt, aux, qty;
    std::vector<std::string> said;
  };
  const auto moved = [&](const char* what, const char* typed, const char* sent) {
    return fmt::format("[AAPL] Order {} {} {} goes out as {} (on the contract's price grid, never past the price given)",
                       given.orderId, what, typed, sent);
  };
  const Case cases[] = {
      {{{"lmtPrice", "101.5"}}, 101.5, 95, 100, {}},
      {{{"lmtPrice", "101.237"}}, 101.23, 95, 100, {moved("lmtPrice", "101.237", "101.23")}},
      {{{"lmtPrice", "600.29"}}, 600.29, 95, 100, {}},
      {{{"lmtPrice", "1.005"}}, 1.0, 95, 100, {moved("lmtPrice", "1.005", "1.00")}},
      {{{"stop", "99"}}, 100, 99, 100, {}},
      {{{"stop", "150.005"}}, 100, 150.01, 100, {moved("stop", "150.005", "150.01")}},
      {{{"totalQuantity", "250"}}, 100, 95, 250, {}},
      {{{"totalQuantity", "250"}, {"lmtPrice", "100"}}, 100, 95, 250, {}},  // one real change is enough
      {{{"lmtPrice", "155.1"}, {"stop", "150"}, {"totalQuantity", "200"}}, 155.1, 150, 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.front().first + " " + c.typed.front().second);
    log.clear();
    auto got = th->wait(state().safeModify(aapl, given, changes(c.typed)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->lmtPrice, c.lmt);
    EXPECT_EQ(got->auxPrice, c.aux);
    EXPECT_EQ(got->totalQuantity, c.qty);
    EXPECT_EQ(got->orderId, given.orderId);
    EXPECT_EQ(got->orderType, "STP LMT");
    EXPECT_EQ(log.messages(), c.said);
  }
  EXPECT_EQ(resting->order, given) << "the order given is not changed";

  // The changed copy goes back to the broker under the same id.
  auto changed = th->wait(state().safeModify(aapl, given, changes({{"lmtPrice", "101.5"}})));
  th->broker().placeOrder(aapl, *changed);
  th->poll();
  EXPECT_EQ(resting->order.lmtPrice, 101.5);
  EXPECT_EQ(resting->orderStatus.status, "Submitted");
}

TEST_F(StateOrders, SafeModifyOfAnIndexOptionGoesToItsNickelGrid) {
  auto chains = th->wait(th->broker().reqSecDefOptParamsAsync("SPX", "", "IND", 0));
  ASSERT_FALSE(chains.empty());
  const auto& ch = chains.front();
  auto spx = contract(ib::Option("SPX", ch.expirations.front(), ch.strikes[ch.strikes.size() / 2], "C", "SMART",
                                 ch.tradingClass));
  ib::Order o = order("BUY", 1, "LMT", 5.0);
  o.orderId = 42;
  auto got = th->wait(state().safeModify(spx, o, changes({{"lmtPrice", "5.12"}})));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->lmtPrice, 5.1);
}

TEST_F(StateOrders, SafeModifyRefusesWhatCannotBeChangedAndSaysWhenNothingChanges) {
  auto aapl = contract(ib::Stock("AAPL"));
  ib::Order given = order("BUY", 100, "STP LMT", 100.0);
  given.orderId = 17;
  given.auxPrice = 95;

  static constexpr const char* kQtyRule =
      "quantity must be a whole number of shares or contracts from 1 to 10,000,000: ";
  struct Case {
    std::vector<std::pair<std::string, std::string>> typed;
    std::string logged;
  };
  const Case cases[] = {
      // No change: said, with the terms the order has already.
      {{{"lmtPrice", "100.00"}},
       "[AAPL] Order 17 not modified: nothing to change: the order already has those terms (lmtPrice 100.0)"},
      {{{"lmtPrice", "100.001"}},  // the same price on the grid
       "[AAPL] Order 17 not modified: nothing to change: the order already has those terms (lmtPrice 100.0)"},
      {{{"stop", "95"}, {"totalQuantity", "100"}},
       "[AAPL] Order 17 not modified: nothing to change: the order already has those terms (stop 95.0, "
       "totalQuantity 100.0)"},
      {{}, "[AAPL] Order 17 not modified: nothing to change: no change was asked"},
      {{{"tif", "1"}}, "[AAPL] Order 17 not modified: 'tif' cannot be changed (only lmtPrice, stop and totalQuantity)"},
      {{{"lmtPrice", "0"}}, "[AAPL] Order 17 not modified: lmtPrice must be a finite number above 0: '0'"},
      {{{"stop", "-5"}}, "[AAPL] Order 17 not modified: stop must be a finite number above 0: '-5'"},
      {{{"totalQuantity", "0"}}, std::string("[AAPL] Order 17 not modified: ") + kQtyRule + "'0'"},
      // A bad change spoils the good ones before it.
      {{{"lmtPrice", "101"}, {"totalQuantity", "-1"}}, std::string("[AAPL] Order 17 not modified: ") + kQtyRule + "'-1'"},
      {{{"lmtPrice", "0.004"}},
       "[AAPL] Order 17 not modified: lmtPrice '0.004' is less than one price step of the contract (0.01)"},
      // Less than one step, though it would round to one.
      {{{"lmtPrice", "0.006"}},
       "[AAPL] Order 17 not modified: lmtPrice '0.006' is less than one price step of the contract (0.01)"},
      // The order commands' bounds: prices below a billion, whole quantities up to ten million.
      {{{"lmtPrice", "1e308"}}, "[AAPL] Order 17 not modified: lmtPrice must be below 1,000,000,000: '1E+308'"},
      {{{"totalQuantity", "50"}, {"stop", "1e9"}},
       "[AAPL] Order 17 not modified: stop must be below 1,000,000,000: '1E+9'"},
      {{{"totalQuantity", "1e308"}}, std::string("[AAPL] Order 17 not modified: ") + kQtyRule + "'1E+308'"},
      {{{"totalQuantity", "1e-9"}}, std::string("[AAPL] Order 17 not modified: ") + kQtyRule + "'1E-9'"},
      {{{"totalQuantity", "100.5"}}, std::string("[AAPL] Order 17 not modified: ") + kQtyRule + "'100.5'"},
      // Each number is named as given.
      {{{"lmtPrice", "1e-300"}},
       "[AAPL] Order 17 not modified: lmtPrice '1E-300' is less than one price step of the contract (0.01)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log.clear();
    EXPECT_FALSE(th->wait(state().safeModify(aapl, given, changes(c.typed))).has_value());
    EXPECT_EQ(log.messages(hobkit::log::Level::error), std::vector<std::string>{c.logged});
    EXPECT_EQ(log.messages().size(), 1u);
  }
}

// A spread's price may be a credit: below 0, but not 0, and below the price bound in size.
TEST_F(StateOrders, SafeModifyOfASpreadTakesACreditWithinTheBound) {
  ib::Contract bag;
  bag.secType = "BAG";
  bag.symbol = "SPY";
  ASSERT_TRUE(bag.isBag());
  ib::Order given = order("BUY", 1, "LMT", 1.25);
  given.orderId = 9;
  auto got = th->wait(state().safeModify(bag, given, changes({{"lmtPrice", "-2.5"}})));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->lmtPrice, -2.5);

  for (const char* typed : {"-1e9", "1e9", "0", "-1e308"}) {
    SCOPED_TRACE(typed);
    log.clear();
    EXPECT_FALSE(th->wait(state().safeModify(bag, given, changes({{"lmtPrice", typed}}))).has_value());
    const auto errors = log.messages(hobkit::log::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    const std::string why = std::string(typed) == "0" ? "must be a finite number other than 0"
                                                       : "must be below 1,000,000,000 in size";
    EXPECT_NE(errors[0].find("not modified: lmtPrice " + why + ": '"), std::string::npos) << errors[0];
  }
}

// A partly filled order (which the simulated broker never makes: it fills whole) on a scripted
// broker: its quantity cannot go down to what has filled.
class PartlyFilled : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  std::vector<ib::TradePtr> openTrades() const override { return trades; }
  std::vector<ib::TradePtr> trades;
};

TEST(StateOrdersPartlyFilled, TheQuantityMustStayAboveWhatHasFilled) {
  boost::asio::io_context ioc;
  PartlyFilled broker(ioc);
  testsupport::ScratchDir dir;
  host::Cache cache(dir.path() / "cache.sqlite");
  host::ManualClock clock(quorvex::test::defaultTestTime());
  host::State state(ioc.get_executor(), broker, cache, 7, clock.clock());
  hobkit::log::Capture log;

  auto t = std::make_shared<ib::TradeRecord>();
  t->contract = ib::Stock("AAPL");
  t->order = order("BUY", 100, "LMT", 10);
  t->order.orderId = 5;
  t->order.clientId = 7;
  ib::FillRecord f;
  f.execution.shares = 40;
  t->fills = {f};
  broker.trades = {t};

  auto ask = [&](const char* qty) {
    return testsupport::runAwait(ioc, state.safeModify(t->contract, t->order, changes({{"totalQuantity", qty}})));
  };
  EXPECT_FALSE(ask("30").has_value());
  EXPECT_FALSE(ask("40").has_value());
  EXPECT_EQ(log.messages(hobkit::log::Level::error).front(),
            "[AAPL] Order 5 not modified: quantity 30 is not above the 40 already filled");
  auto got = ask("41");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->totalQuantity, 41);
}

}  // namespace
