// The host state against the simulated broker: the symbol forms users type resolve to the
// broker's contracts, and their quote keys are the texts typed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <random>

#include "ib/sim_broker.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
#include "support/await.hpp"

namespace fs = std::filesystem;
namespace host = quorvex::host;
using testsupport::runAwait;

namespace {

class SimStateTest : public ::testing::Test {
 protected:
  SimStateTest() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("qvx-simstate-" + std::to_string(rd()));
    fs::create_directories(dir);
    cache = std::make_unique<host::Cache>(dir / "cache.sqlite");
    ib::SimOptions opts;
    opts.seed = 3;
    opts.autoTick = false;  // the market moves only when a test steps it
    auto now = clock.clock();
    opts.now = [now] { return now.now(); };
    broker = std::make_unique<ib::SimBroker>(ioc.get_executor(), opts);
    runAwait(ioc, broker->connectAsync(7));
    state = std::make_unique<host::State>(ioc.get_executor(), *broker, *cache, 7, clock.clock());
  }
  ~SimStateTest() override {
    state.reset();
    broker.reset();
    cache.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The first listed expiration and a strike near the middle of a chain.
  std::pair<std::string, double> firstSeries(const std::string& sym, const std::string& fopExchange,
                                             const std::string& secType, const std::string& cls) {
    auto chains = runAwait(ioc, broker->reqSecDefOptParamsAsync(sym, fopExchange, secType, 0));
    for (const auto& c : chains)
      if (c.tradingClass == cls && !c.expirations.empty() && !c.strikes.empty())
        return {c.expirations.front(), c.strikes[c.strikes.size() / 2]};
    ADD_FAILURE() << "no chain of class " << cls << " for " << sym;
    return {};
  }

  boost::asio::io_context ioc;
  fs::path dir;
  std::unique_ptr<host::Cache> cache;
  host::ManualClock clock{host::Clock::fromEastern(2024, 4, 10, 10, 0)};
  std::unique_ptr<ib::SimBroker> broker;
  std::unique_ptr<host::State> state;
};

}  // namespace

TEST_F(SimStateTest, TypedSymbolsResolveAndKeyAsTyped) {
  auto [spyExp, spyStrike] = firstSeries("SPY", "", "STK", "SPY");
  auto [spxwExp, spxwStrike] = firstSeries("SPX", "", "IND", "SPXW");
  auto [esExp, esStrike] = firstSeries("ES", "CME", "FUT", "ES");
  auto spyOpt = host::compactOptionSymbol("SPY", spyExp, "C", spyStrike);
  auto spxwOpt = host::compactOptionSymbol("SPXW", spxwExp, "P", spxwStrike);
  auto esOpt = "/" + host::compactOptionSymbol("ES", esExp, "C", esStrike);

  std::vector<std::string> typed = {"AAPL", "SPX", "VIX", spyOpt, spxwOpt, esOpt};
  auto got = runAwait(ioc, state->addQuotes(typed));
  ASSERT_EQ(got.size(), typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    SCOPED_TRACE(typed[i]);
    ASSERT_TRUE(got[i]);
    EXPECT_NE(got[i]->conId, 0);
    EXPECT_EQ(host::lookupKey(*got[i]), typed[i]);
    EXPECT_TRUE(state->quoteState.contains(typed[i]));
  }
  EXPECT_EQ(state->quoteState.keys(), typed);

  // Futures: the bare root is the front month, keyed by its local symbol.
  auto fut = runAwait(ioc, state->addQuotes({"/ES"}));
  ASSERT_TRUE(fut[0]);
  auto key = host::lookupKey(*fut[0]);
  EXPECT_EQ(key.substr(0, 3), "/ES");
  EXPECT_EQ(key.size(), 5u);  // "/ES" + month code + year digit
  auto again = runAwait(ioc, state->addQuotes({key}));
  ASSERT_TRUE(again[0]);
  EXPECT_EQ(again[0]->conId, fut[0]->conId);
  EXPECT_EQ(state->quoteState.size(), typed.size() + 1);

  // Quotes tick through the broker's live ticker.
  broker->step(3);
  EXPECT_TRUE(host::isset(state->quoteState.at("AAPL").marketPrice()));

  // Unknown symbols come back absent.
  auto none = runAwait(ioc, state->addQuotes({"NOSUCH", "SPY200101C00001000"}));
  EXPECT_FALSE(none[0]);
  EXPECT_FALSE(none[1]);
}

TEST_F(SimStateTest, RemoveByContractIdWorksThroughRepopulate) {
  auto got = runAwait(ioc, state->addQuotes({"MSFT"}));
  ASSERT_TRUE(got[0]);
  auto id = std::to_string(got[0]->conId);
  auto r = runAwait(ioc, state->positionalQuoteRepopulate(id));
  EXPECT_EQ(r.first, "MSFT");
  ASSERT_TRUE(r.second);
  EXPECT_EQ(host::lookupKey(*r.second), "MSFT");
  EXPECT_TRUE(broker->cancelMktData(*r.second));
}
