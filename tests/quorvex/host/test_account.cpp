// The host's account services: closing suggestions for positions and spreads, the display zone,
// duration text, the account values the state keeps from the broker's events, and the account
// that orders go to.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <date/tz.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/price_grid.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/display_zone.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace host = quorvex::host;
using hobkit::Value;
using hosttest::known;

namespace {

// The scripted broker with an account: portfolio entries and account values the test sets.
class AccountBroker : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  std::vector<ib::PortfolioEntry> book;
  std::vector<ib::AccountValue> values;
  std::vector<ib::PortfolioEntry> portfolio() const override { return book; }
  std::vector<ib::AccountValue> accountValues() const override { return values; }

  void hold(const ib::Contract& c, double position, double marketPrice = ib::NaN) {
    ib::PortfolioEntry e;
    e.contract = c;
    e.position = position;
    e.marketPrice = marketPrice;
    book.push_back(e);
  }
};

class Account : public ::testing::Test {
 protected:
  Account() { state = std::make_unique<host::State>(ioc.get_executor(), ib, *cache, 7, host::Clock::system()); }

  // A live quote with both sides and their sizes.
  void quote(const ib::Contract& c, double bid, double bidSize, double ask, double askSize) {
    auto rec = state->addQuoteFromContract(c);
    rec->ticker->bid = bid;
    rec->ticker->bidSize = bidSize;
    rec->ticker->ask = ask;
    rec->ticker->askSize = askSize;
  }

  boost::asio::io_context ioc;
  testsupport::ScratchDir dir;
  std::unique_ptr<host::Cache> cache = std::make_unique<host::Cache>(dir.path() / "cache.sqlite");
  AccountBroker ib{ioc};
  std::unique_ptr<host::State> state;
  hobkit::log::Capture log;

  const ib::Contract aapl = known(ib::Stock("AAPL"), 101);
  const ib::Contract msft = known(ib::Stock("MSFT"), 102);
  const ib::Contract call500 = known(ib::Option("SPY", "20240412", 500, "C"), 301, "SPY   240412C00500000");
  const ib::Contract call510 = known(ib::Option("SPY", "20240412", 510, "C"), 302, "SPY   240412C00510000");
};

using Pieces = std::vector<std::pair<double, double>>;

// The grid of a cent: a stock's.
const ib::PriceGrid cents = ib::PriceGrid::uniform(0.01);

// Whether a closing suggestion is the one wanted, piece by piece.
void expectClosePrice(const host::ClosePrice& got, const host::ClosePrice& want) {
  ASSERT_EQ(got.index(), want.index());
  if (auto* p = std::get_if<double>(&got)) {
    EXPECT_DOUBLE_EQ(*p, std::get<double>(want));
    return;
  }
  const auto& g = std::get<Pieces>(got);
  const auto& w = std::get<Pieces>(want);
  ASSERT_EQ(g.size(), w.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_DOUBLE_EQ(g[i].first, w[i].first);
    EXPECT_DOUBLE_EQ(g[i].second, w[i].second);
  }
}

TEST_F(Account, ClosingSuggestionTakesTheClosingSideSignedByTheMoneysDirection) {
  quote(aapl, 187.254, 300, 187.31, 200);
  struct Case {
    double position;
    host::ClosePrice want;
  };
  const Case cases[] = {
      {100, -187.25},                              // a long sells at the bid: money comes in
      {300, -187.25},                              // exactly the bid's size: one price
      {-200, 187.31},                              // a short buys at the ask
      {500, Pieces{{300, -187.25}, {200, -187.24}}},  // past the bid's size: the rest a step lower
      {-250.5, Pieces{{200, 187.31}, {50.5, 187.32}}},  // past the ask's size: the rest a step higher
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    expectClosePrice(state->orderPriceForContract(aapl, c.position, cents), c.want);
  }
}

// The pieces of a closing suggestion go on the contract's price grid: the rest past the closing
// side's size at the grid's next price beyond it, by the step of the band that price lies in; a
// closing side or a mark between two grid prices at the one that meets the closing side.
TEST_F(Account, ClosingSuggestionGoesOnThePriceGrid) {
  const ib::PriceGrid quarter = ib::PriceGrid::uniform(0.25);
  const ib::PriceGrid stockOption(std::vector<ib::PriceIncrement>{{0, 0.01}, {3, 0.05}});
  struct Case {
    const char* what;
    const ib::PriceGrid& grid;
    double bid, ask;  // each side's size is 10
    double position;
    host::ClosePrice want;
  };
  const Case cases[] = {
      {"a long future sells the rest a quarter lower", quarter, 5034.25, 5034.5, 15, Pieces{{10, -5034.25}, {5, -5034.0}}},
      {"a short future buys the rest a quarter higher", quarter, 5034.25, 5034.5, -15, Pieces{{10, 5034.5}, {5, 5034.75}}},
      {"below a band's edge the lower band's step", stockOption, 3.0, 3.05, 15, Pieces{{10, -3.0}, {5, -2.99}}},
      {"up to a band's edge", stockOption, 2.98, 2.99, -15, Pieces{{10, 2.99}, {5, 3.0}}},
      {"from a band's edge its own step", stockOption, 2.99, 3.0, -15, Pieces{{10, 3.0}, {5, 3.05}}},
      {"a bid off the grid goes down to meet it", quarter, 5034.3, 5034.5, 5, -5034.25},
      {"an ask off the grid goes up to meet it", quarter, 5034.25, 5034.4, -5, 5034.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quote(aapl, c.bid, 10, c.ask, 10);
    expectClosePrice(state->orderPriceForContract(aapl, c.position, c.grid), c.want);
  }
  // Without a closing side, the mark, on the grid the same way.
  quote(aapl, 0, 0, ib::NaN, ib::NaN);
  state->quoteState.get("AAPL")->ticker->close = 5034.13;
  expectClosePrice(state->orderPriceForContract(aapl, 10, quarter), -5034.0);
  expectClosePrice(state->orderPriceForContract(aapl, -10, quarter), 5034.25);
}

TEST_F(Account, ClosingSuggestionFallsBackOnTheMarkAndIsNaNWithoutAnyPrice) {
  // No live quote: the broker's mark of the position, one price.
  ib.hold(msft, 40, 402.5);
  EXPECT_DOUBLE_EQ(std::get<double>(state->orderPriceForContract(msft, 40, cents)), -402.5);
  EXPECT_DOUBLE_EQ(std::get<double>(state->orderPriceForContract(msft, -40, cents)), 402.5);

  // A live quote whose closing side is empty (0) or unknown: the quote's own market price.
  quote(aapl, 0, 100, ib::NaN, ib::NaN);
  state->quoteState.get("AAPL")->ticker->close = 180.0;
  EXPECT_DOUBLE_EQ(std::get<double>(state->orderPriceForContract(aapl, 10, cents)), -180.0);
  EXPECT_DOUBLE_EQ(std::get<double>(state->orderPriceForContract(aapl, -10, cents)), 180.0);
  // Worth nothing: marked below one step, a sale closes at 0, which has no sign.
  state->quoteState.get("AAPL")->ticker->close = 0.004;
  const double nothing = std::get<double>(state->orderPriceForContract(aapl, 10, cents));
  EXPECT_EQ(nothing, 0.0);
  EXPECT_FALSE(std::signbit(nothing));

  // Nothing known at all, or nothing to close.
  auto unknown = known(ib::Stock("IBM"), 103);
  EXPECT_TRUE(std::isnan(std::get<double>(state->orderPriceForContract(unknown, 5, cents))));
  EXPECT_TRUE(std::isnan(std::get<double>(state->orderPriceForContract(aapl, 0, cents))));
}

TEST_F(Account, ClosingSuggestionFindsTheLiveQuoteByContractId) {
  // A contract that carries only its id still finds the quote of that id.
  quote(aapl, 187.25, 100, 187.3, 100);
  EXPECT_DOUBLE_EQ(std::get<double>(state->orderPriceForContract(ib::ContractById(101), 50, cents)), -187.25);
}

TEST_F(Account, SpreadClosesEachLegAtItsClosingSideInProportionToItsPosition) {
  ib.hold(call500, 2);
  ib.hold(call510, -2);
  quote(call500, 3.00, 10, 3.10, 10);
  quote(call510, 1.10, 10, 1.20, 10);

  // The legs' own positions: two spreads, sold for the long leg's bid less the short leg's ask.
  auto got = state->orderPriceForSpread({call500, call510}, 0, {cents, cents});
  EXPECT_EQ(got["action"], "SELL");
  EXPECT_DOUBLE_EQ(got["qty"].get<double>(), 2);
  EXPECT_EQ(got["legs"], (Value{"SPY240412C00500000", "SPY240412C00510000"}));
  EXPECT_DOUBLE_EQ(got["price"].get<double>(), -1.8);

  // A quantity given is the number of spreads.
  EXPECT_DOUBLE_EQ(state->orderPriceForSpread({call500, call510}, 1, {cents, cents})["qty"].get<double>(), 1);

  // A spread held short (a credit taken) is bought back: money goes out.
  ib.book.clear();
  ib.hold(call500, -1);
  ib.hold(call510, 1);
  auto back = state->orderPriceForSpread({call500, call510}, 0, {cents, cents});
  EXPECT_EQ(back["action"], "BUY");
  EXPECT_DOUBLE_EQ(back["price"].get<double>(), 3.10 - 1.10);

  // Uneven legs: one spread holds the legs in the proportion of their positions.
  ib.book.clear();
  ib.hold(call500, 1);
  ib.hold(call510, -2);
  auto ratio = state->orderPriceForSpread({call500, call510}, 0, {cents, cents});
  EXPECT_DOUBLE_EQ(ratio["qty"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(ratio["price"].get<double>(), -3.00 + 2 * 1.20);
}

TEST_F(Account, SpreadWithALegNotHeldIsRefusedNamingTheLeg) {
  ib.hold(call500, 1);
  try {
    state->orderPriceForSpread({call500, call510}, 0, {cents, cents});
    FAIL() << "a leg without a position has no closing side";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("SPY240412C00510000"), std::string::npos) << e.what();
  }
  EXPECT_THROW(state->orderPriceForSpread({}, 1, {}), std::invalid_argument);
}

TEST_F(Account, AccountValuesBecomeSummaryAndNumbersAndFollowTheBrokersEvents) {
  // Built before any values: nothing known.
  EXPECT_TRUE(state->summary.empty());

  ib.values = {{"SIM1", "NetLiquidation", "1000.50", "USD", ""},
               {"SIM1", "AccountType", "INDIVIDUAL", "", ""},
               {"SIM1", "Cushion", "", "", ""},
               {"SIM1", "NetLiquidation", "999", "EUR", ""}};  // a second currency: the first stays
  ib.pendingTickersEvent.emit({});  // a market step

  EXPECT_EQ(state->summary.dump(), R"({"NetLiquidation":1000.5,"AccountType":"INDIVIDUAL","Cushion":""})");
  EXPECT_DOUBLE_EQ(state->accountStatus["NetLiquidation"].get<double>(), 1000.5);
  EXPECT_TRUE(std::isnan(state->accountStatus["AccountType"].get<double>()));
  EXPECT_TRUE(std::isnan(state->accountStatus["Cushion"].get<double>()));

  // Each event the state listens to refreshes them.
  ib.values = {{"SIM1", "NetLiquidation", "1200", "USD", ""}};
  ib.execDetailsEvent.emit(std::make_shared<ib::TradeRecord>(), ib::FillRecord{});
  EXPECT_DOUBLE_EQ(state->accountStatus["NetLiquidation"].get<double>(), 1200);
  ib.values = {{"SIM1", "NetLiquidation", "1300", "USD", ""}};
  ib.pnlSingleEvent.emit(std::make_shared<ib::PositionPnl>());
  EXPECT_DOUBLE_EQ(state->accountStatus["NetLiquidation"].get<double>(), 1300);
  ib.values = {{"SIM1", "NetLiquidation", "1400", "USD", ""}};
  ib.connectedEvent.emit();
  EXPECT_DOUBLE_EQ(state->summary["NetLiquidation"].get<double>(), 1400);
  // A tag the broker stops sending keeps its last value.
  EXPECT_EQ(state->summary["AccountType"], "INDIVIDUAL");

  // Once the state is gone the broker's events reach nothing of it.
  state.reset();
  EXPECT_EQ(ib.pendingTickersEvent.size(), 0u);
  EXPECT_EQ(ib.execDetailsEvent.size(), 0u);
  ib.pendingTickersEvent.emit({});
  ib.connectedEvent.emit();
}

TEST_F(Account, ContractIdsMapToTheQuoteKeysOfLiveQuotes) {
  quote(aapl, 1, 1, 2, 2);
  quote(call500, 1, 1, 2, 2);
  state->addQuoteFromContract(ib::Stock("NOID"));  // no contract id: not listed
  auto got = state->contractIdsToQuoteKeysMappings();
  EXPECT_EQ(got, (std::unordered_map<std::int64_t, std::string>{{101, "AAPL"}, {301, "SPY240412C00500000"}}));
}

TEST(DisplayZone, NewYorkUnlessAKnownZoneIsNamed) {
  hobkit::log::Capture log;
  EXPECT_EQ(host::displayZoneNamed("")->name(), "America/New_York");
  EXPECT_EQ(host::displayZoneNamed("  ")->name(), "America/New_York");
  EXPECT_EQ(host::displayZoneNamed("Europe/London")->name(), "Europe/London");
  EXPECT_TRUE(log.messages(hobkit::log::Level::warning).empty());

  EXPECT_EQ(host::displayZoneNamed("Mars/Olympus")->name(), "America/New_York");
  ASSERT_EQ(log.messages(hobkit::log::Level::warning).size(), 1u);
  EXPECT_TRUE(log.contains("Mars/Olympus"));
}

TEST(DisplayZone, UseTzReadsTheEnvironmentOnce) {
  const char* name = std::getenv(host::kTimezoneVariable);
  const auto* first = host::USE_TZ();
  EXPECT_EQ(first, host::displayZoneNamed(name ? name : ""));
  // A later change of the variable changes nothing for this session.
  testsupport::ScopedEnv tokyo{host::kTimezoneVariable, "Asia/Tokyo"};
  EXPECT_EQ(host::USE_TZ(), first);
}

// A host on the simulated broker: orders of `buy` and of the scale-in routine name the account
// the host learned when it connected, and the broker books them there.
class AccountOnTheSim : public quorvex::test::HostTest {};

TEST_F(AccountOnTheSim, BuyAndScaleInOrdersGoToTheAccountLearnedOnConnect) {
  const std::string account = th->broker().managedAccounts().at(0);
  ASSERT_EQ(state().accountId, account);

  Value r = run("buy AAPL 5 MKT");
  ASSERT_TRUE(r.is_object()) << ::testing::PrintToString(log.messages());
  th.sim().step();
  th->poll();
  const ib::TradePtr bought = th->broker().trades().back();
  EXPECT_EQ(bought->order.account, account);
  EXPECT_EQ(bought->orderStatus.status, "Filled");
  EXPECT_EQ(bought->fills.at(0).execution.acctNumber, account);
  EXPECT_TRUE(log.contains(" MKT account " + account + " (")) << ::testing::PrintToString(log.messages());

  state().scaleInStep = std::chrono::milliseconds(1);
  state().scaleInQuoteWait = std::chrono::milliseconds(1);
  const ib::Contract aapl = th.sim().qualifyNow(ib::Stock("AAPL"));
  auto quote = state().addQuoteFromContract(aapl);
  th->poll();
  host::OrderRequest sell;
  sell.symbol = "AAPL";
  sell.qty = -5;
  sell.algo = "LMT";
  sell.limit = hobkit::pytext::Decimal::fromDouble(hobkit::pytext::round(quote->bid() - 1.0, 2));
  th->wait(state().positionActiveLifecycleDoctrine(aapl, sell, 0.01, 0.02));
  const ib::TradePtr sold = th->broker().trades().back();
  EXPECT_NE(sold, bought);
  EXPECT_EQ(sold->order.account, account);
  EXPECT_EQ(sold->orderStatus.status, "Filled");
  EXPECT_TRUE(th->broker().portfolio().empty());
}

TEST(AsDuration, TwoLargestUnitsAndTenthsBelowAMinute) {
  struct Case {
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      {0, "0.0s"},          {0.04, "0.0s"},        {45.26, "45.3s"},       {59.94, "59.9s"},
      {59.96, "1m 0s"},     {60, "1m 0s"},         {725, "12m 5s"},        {3599.6, "1h 0m"},
      {3600 * 3 + 125, "3h 2m"}, {86400 * 2 + 3600 * 4 + 59, "2d 4h"}, {86400 * 400, "400d 0h"},
      {-45.3, "-45.3s"},    {-725, "-12m 5s"},     {NAN, "nan"},           {INFINITY, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::as_duration(c.seconds), c.want) << c.seconds;
}

}  // namespace
