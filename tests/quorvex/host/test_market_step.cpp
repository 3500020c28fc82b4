// A market event of the broker reaches only the live quotes whose tickers it names: their
// statistics and level-breach hierarchies take one step each, the other quotes are not visited,
// so an event costs the same however long the quote list is. And the quote table's index by
// ticker, which makes that so, follows every change of the table.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ib/sim_broker.hpp"
#include "quorvex/host/levels.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {
namespace {

using hobkit::log::Level;

constexpr int kQuotes = 60;

std::string symbolOf(int i) { return std::string("ZZ") + static_cast<char>('A' + i / 26) + static_cast<char>('A' + i % 26); }

class MarketStepTest : public HostTest {
 protected:
  void SetUp() override {
    std::string line = "add";
    for (int i = 0; i < kQuotes; ++i) {
      th.sim().listStock(symbolOf(i), 20.0 + i);
      line += ' ' + symbolOf(i);
    }
    const hobkit::Value added = run(line);
    ASSERT_TRUE(added.is_object());
    ASSERT_EQ(added["added"].size(), static_cast<std::size_t>(kQuotes));
    th->poll();  // each quote's first quote from the broker
    ASSERT_EQ(state().quoteState.size(), static_cast<std::size_t>(kQuotes));
  }

  host::ITicker& quote(int i) { return state().quoteState.at(symbolOf(i)); }

  // Every quote's count of prices folded into its statistics.
  std::vector<std::size_t> counts() {
    std::vector<std::size_t> out;
    for (int i = 0; i < kQuotes; ++i) out.push_back(quote(i).ema.count());
    return out;
  }

  // Moves quote i's ticker as the broker would (a new time and price), without an event.
  ib::TickerPtr move(int i, double price) {
    ib::TickerPtr t = quote(i).ticker;
    t->time += std::chrono::seconds(1);
    t->bid = t->ask = t->last = price;
    return t;
  }

  void emit(const std::vector<ib::TickerPtr>& tickers) { th->broker().pendingTickersEvent.emit(tickers); }
};

TEST_F(MarketStepTest, AnEventVisitsOnlyTheQuotesItNamesEachOnce) {
  auto before = counts();
  std::uint64_t visited = state().quotesVisited();

  // One quote of many ticks: one visit, one more price in its statistics, none elsewhere.
  emit({move(17, 30.0)});
  EXPECT_EQ(state().quotesVisited() - visited, 1u);
  auto expected = before;
  ++expected[17];
  EXPECT_EQ(counts(), expected);

  // A ticker named twice in one event, beside another: each quote takes the step once.
  visited = state().quotesVisited();
  const ib::TickerPtr t3 = move(3, 25.0);
  emit({move(40, 61.0), t3, t3});
  EXPECT_EQ(state().quotesVisited() - visited, 2u);
  ++expected[3];
  ++expected[40];
  EXPECT_EQ(counts(), expected);

  // A ticker no live quote holds, and an empty event: nothing is visited.
  visited = state().quotesVisited();
  emit({std::make_shared<ib::BrokerTicker>()});
  emit({});
  EXPECT_EQ(state().quotesVisited(), visited);
  EXPECT_EQ(counts(), expected);

  // A step of the simulated market moves every subscription: every quote takes it once.
  th.clock().advance(std::chrono::seconds(5));
  visited = state().quotesVisited();
  th.sim().step();
  EXPECT_EQ(state().quotesVisited() - visited, static_cast<std::uint64_t>(kQuotes));
  for (auto& c : expected) ++c;
  EXPECT_EQ(counts(), expected);
}

TEST_F(MarketStepTest, LevelBreachesFireForTheQuotesAnEventNamesInTableOrder) {
  for (int i : {5, 50}) {
    std::vector<host::LevelLevels> ls;
    ls.emplace_back("high previous", 300, host::convert_time(300), 100.0);
    quote(i).levels[300] = std::make_shared<host::LevelBreacher>(300, std::move(ls));
  }
  emit({move(50, 90.0), move(5, 90.0)});  // the sides are learned
  log.clear();
  // Both cross in one event that names them out of the table's order.
  emit({move(50, 110.0), move(5, 110.0)});
  EXPECT_EQ(log.messages(Level::warning),
            (std::vector<std::string>{"[ZZAF] crossed above high previous (100.00) on 5 minutes levels",
                                      "[ZZBY] crossed above high previous (100.00) on 5 minutes levels"}));
}

// ---------------------------------------------------------------- the table's indexes

host::ITickerPtr recordOf(ib::Contract c) {
  auto t = std::make_shared<ib::BrokerTicker>();
  t->contract = std::move(c);
  return std::make_shared<host::ITicker>(t, host::Clock::time_point{});
}

std::vector<std::string> keysOf(const std::vector<const host::QuoteTable::Entry*>& entries) {
  std::vector<std::string> out;
  for (const auto* e : entries) out.push_back(e->first);
  return out;
}

ib::Contract spread() {
  ib::Contract bag;
  bag.symbol = "SPY";
  bag.secType = "BAG";
  bag.comboLegs.push_back(ib::ComboLegEntry{});
  return bag;
}

TEST(QuoteTableIndex, FollowsInsertReplaceEraseAndNewTickers) {
  host::QuoteTable t;
  auto a = recordOf(ib::Stock("A"));
  auto b = recordOf(ib::Stock("B"));
  auto c = recordOf(ib::Stock("C"));
  auto s = recordOf(spread());
  t.insert("A", a);
  t.insert("S", s);
  t.insert("B", b);
  t.insert("C", c);
  t.insert("A2", std::make_shared<host::ITicker>(a->ticker, host::Clock::time_point{}));  // A's ticker again
  t.insert("N", nullptr);

  using Keys = std::vector<std::string>;
  // Table order, whatever the event's; every key holding a named ticker; each once.
  EXPECT_EQ(keysOf(t.ticked({c->ticker, a->ticker, c->ticker})), (Keys{"A", "C", "A2"}));
  EXPECT_EQ(keysOf(t.ticked({nullptr, std::make_shared<ib::BrokerTicker>()})), Keys{});
  EXPECT_EQ(keysOf(t.spreads()), Keys{"S"});

  // A record replaced under its key is found by its own ticker, at the key's old place.
  auto b2 = recordOf(spread());
  t.insert("B", b2);
  EXPECT_EQ(keysOf(t.ticked({b->ticker})), Keys{});
  EXPECT_EQ(keysOf(t.ticked({b2->ticker, s->ticker})), (Keys{"S", "B"}));
  EXPECT_EQ(keysOf(t.spreads()), (Keys{"S", "B"}));

  // A new ticker for a record (a subscription made again): the old one names it no more.
  const ib::TickerPtr oldC = c->ticker;
  auto newC = std::make_shared<ib::BrokerTicker>();
  t.replaceTicker("C", newC);
  EXPECT_EQ(c->ticker, newC);
  EXPECT_EQ(keysOf(t.ticked({oldC})), Keys{});
  EXPECT_EQ(keysOf(t.ticked({newC})), Keys{"C"});
  t.replaceTicker("missing", std::make_shared<ib::BrokerTicker>());  // nothing happens

  // Erased keys are gone from every index; a key added again goes to the end.
  EXPECT_TRUE(t.erase("S"));
  EXPECT_TRUE(t.erase("A"));
  EXPECT_EQ(keysOf(t.ticked({s->ticker, a->ticker})), Keys{"A2"});
  EXPECT_EQ(keysOf(t.spreads()), Keys{"B"});
  t.insert("A", a);
  EXPECT_EQ(keysOf(t.ticked({a->ticker})), (Keys{"A2", "A"}));

  t.clear();
  EXPECT_EQ(keysOf(t.ticked({a->ticker, newC, b2->ticker})), Keys{});
  EXPECT_EQ(keysOf(t.spreads()), Keys{});
}

}  // namespace
}  // namespace quorvex::test
