// Level-breach hierarchies: the level and hierarchy records, their text forms, the duration
// text, and the watcher that logs a crossing of a live quote's current price.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/levels.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace quorvex::test {
namespace {

using hobkit::log::Level;
using testsupport::kNaN;

TEST(ConvertTime, NamesTheLargestUnitsFirst) {
  struct Case {
    long long seconds;
    const char* want;
  };
  const Case cases[] = {
      {1, "1 second"},          {30, "30 seconds"},         {60, "1 minute"},
      {90, "1 minute 30 seconds"}, {300, "5 minutes"},      {3600, "1 hour"},
      {7200, "2 hours"},        {3661, "1 hour 1 minute 1 second"},
      {86400, "1 day"},         {90000, "1 day 1 hour"},    {604800, "1 week"},
      {1209600, "2 weeks"},     {2592000, "1 month"},       {2678400, "1 month 1 day"},
      {0, "0 seconds"},         {-300, "-5 minutes"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::convert_time(c.seconds), c.want) << c.seconds;
  // The most negative count has a magnitude too.
  EXPECT_EQ(host::convert_time(std::numeric_limits<long long>::min()).front(), '-');
}

TEST(LevelBreacherRecord, KeepsItsFieldsAndShowsThemAsText) {
  const host::LevelLevels open("open previous", 300, "5 minutes", 189.5);
  EXPECT_EQ(open.label, "open previous");
  EXPECT_EQ(open.lookback, 300);
  EXPECT_EQ(open.lookbackName, "5 minutes");
  EXPECT_EQ(open.value, 189.5);

  host::LevelBreacher lb(300, {open, host::LevelLevels("sma", 20, "20", 1234.567),
                               host::LevelLevels("bb_-2 today", -2, "-2", 180.0)});
  EXPECT_EQ(lb.barSeconds, 300);
  EXPECT_TRUE(lb.enabled);
  ASSERT_EQ(lb.levels().size(), 3u);
  EXPECT_EQ(lb.levels()[2].lookback, -2);

  EXPECT_EQ(host::to_string(lb), "5 minutes levels (3, enabled)");
  lb.enabled = false;
  EXPECT_EQ(host::to_string(lb), "5 minutes levels (3, disabled)");
  EXPECT_EQ(host::to_string(host::LevelBreacher(86400, {})), "1 day levels (0, enabled)");

  EXPECT_EQ(host::describe(lb),
            "5 minutes levels (3, disabled)\n"
            "  open previous  5 minutes  189.50\n"
            "  sma            20         1,234.57\n"
            "  bb_-2 today    -2         180.00");
}

TEST(LevelBreacherRecord, AMappingShowsEachBarLengthWithItsHierarchy) {
  std::map<int, std::shared_ptr<host::LevelBreacher>> levels;
  EXPECT_EQ(host::describe(levels), "{}");
  levels[3600] = std::make_shared<host::LevelBreacher>(
      3600, std::vector<host::LevelLevels>{{"open today", 3600, "1 hour", 10.0}});
  levels[60] = std::make_shared<host::LevelBreacher>(60, std::vector<host::LevelLevels>{});
  levels[60]->enabled = false;
  levels[300] = nullptr;  // an entry without a hierarchy is left out
  EXPECT_EQ(host::describe(levels),
            "60: 1 minute levels (0, disabled)\n"
            "3600: 1 hour levels (1, enabled)\n"
            "  open today  1 hour  10.00");
  levels.erase(60);
  levels.erase(3600);
  EXPECT_EQ(host::describe(levels), "{}");
}

// A live AAPL quote whose price the test sets through the broker's ticker (bid, ask and last
// equal, so the market price is that value) and one market event of the broker naming it.
class LevelWatchTest : public HostTest {
 protected:
  void SetUp() override {
    run("add AAPL");
    quote = state().quoteState.get("AAPL");
    ASSERT_TRUE(quote);
    log.clear();
  }

  // Sets the hierarchy of `seconds` with one level per value.
  std::shared_ptr<host::LevelBreacher> levels(int seconds, std::vector<std::pair<std::string, double>> values) {
    std::vector<host::LevelLevels> ls;
    for (auto& [label, v] : values) ls.emplace_back(label, seconds, host::convert_time(seconds), v);
    auto lb = std::make_shared<host::LevelBreacher>(seconds, std::move(ls));
    quote->levels[seconds] = lb;
    return lb;
  }

  // Moves the price to `price` and runs one watcher step; gives the warnings it logged.
  std::vector<std::string> at(double price) {
    quote->ticker->bid = quote->ticker->ask = quote->ticker->last = price;
    quote->ticker->close = kNaN;
    log.clear();
    th->broker().pendingTickersEvent.emit({quote->ticker});
    return log.messages(Level::warning);
  }

  using Lines = std::vector<std::string>;
  host::ITickerPtr quote;
};

TEST_F(LevelWatchTest, ACrossingLogsOnceInItsDirection) {
  levels(300, {{"high previous", 189.5}});
  EXPECT_EQ(at(188), Lines{});  // stored unseeded (no live price then): the first known price only learns the side
  EXPECT_EQ(at(189), Lines{});  // still below
  EXPECT_EQ(at(190), Lines{"[AAPL] crossed above high previous (189.50) on 5 minutes levels"});
  EXPECT_EQ(at(191), Lines{});  // stays above: nothing more
  EXPECT_EQ(at(189), Lines{"[AAPL] crossed below high previous (189.50) on 5 minutes levels"});
}

TEST_F(LevelWatchTest, TouchingIsNotCrossingAndUnknownPricesChangeNothing) {
  levels(300, {{"low today", 100}});
  EXPECT_EQ(at(kNaN), Lines{});
  EXPECT_EQ(at(100), Lines{});  // on the level: no side yet
  EXPECT_EQ(at(99), Lines{});   // the first side
  EXPECT_EQ(at(100), Lines{});  // touched from below
  EXPECT_EQ(at(kNaN), Lines{});
  EXPECT_EQ(at(99.5), Lines{});  // back below: the touch was no crossing
  EXPECT_EQ(at(100), Lines{});
  EXPECT_EQ(at(kNaN), Lines{});
  EXPECT_EQ(at(101), Lines{"[AAPL] crossed above low today (100.00) on 5 minutes levels"});
}

TEST_F(LevelWatchTest, EveryLevelCrossedInOneStepLogsItsOwnLine) {
  levels(60, {{"open today", 10}, {"sma", 20}, {"close today", 40}});
  at(5);
  EXPECT_EQ(at(30), (Lines{"[AAPL] crossed above open today (10.00) on 1 minute levels",
                           "[AAPL] crossed above sma (20.00) on 1 minute levels"}));
  EXPECT_EQ(at(15), Lines{"[AAPL] crossed below sma (20.00) on 1 minute levels"});
}

TEST_F(LevelWatchTest, ADisabledHierarchyIsSilentAndRelearnsItsSidesWhenEnabledAgain) {
  auto lb = levels(300, {{"high previous", 50}});
  at(40);
  lb->enabled = false;
  EXPECT_EQ(at(60), Lines{});
  EXPECT_EQ(at(40), Lines{});
  EXPECT_EQ(at(60), Lines{});  // disabled while the price crossed over
  lb->enabled = true;  // switched without a seed (alert seeds from the live price: test_daylevels)
  EXPECT_EQ(at(60), Lines{});  // the old crossing does not fire: the side is learned again
  EXPECT_EQ(at(40), Lines{"[AAPL] crossed below high previous (50.00) on 5 minutes levels"});

  // A hierarchy put in the place of another starts without sides.
  levels(300, {{"high previous", 50}});
  EXPECT_EQ(at(60), Lines{});
}

TEST_F(LevelWatchTest, HierarchiesOfTwoBarLengthsOnOneQuoteWatchApart) {
  auto fives = levels(300, {{"close previous", 100}});
  levels(86400, {{"close previous", 100}, {"open today", 110}});
  at(95);
  EXPECT_EQ(at(105), (Lines{"[AAPL] crossed above close previous (100.00) on 5 minutes levels",
                            "[AAPL] crossed above close previous (100.00) on 1 day levels"}));
  fives->enabled = false;
  EXPECT_EQ(at(120), Lines{"[AAPL] crossed above open today (110.00) on 1 day levels"});
}

TEST_F(LevelWatchTest, MarketStepsRunTheWatcher) {
  // A level at the present price; the simulated market wanders around it. Every change of the
  // price's side (touches aside) must log exactly one crossing.
  th.sim().step();
  const double start = quote->current();
  ASSERT_FALSE(std::isnan(start));
  levels(300, {{"close today", start}});
  log.clear();
  int side = 0, crossings = 0;
  for (int i = 0; i < 300; ++i) {
    th.sim().step();
    const double p = quote->current();
    const int now = p > start ? 1 : p < start ? -1 : 0;
    if (now != 0) {
      if (side != 0 && now != side) ++crossings;
      side = now;
    }
  }
  EXPECT_GT(crossings, 0) << "the market never crossed its starting price; pick another level";
  EXPECT_EQ(static_cast<int>(log.messages(Level::warning).size()), crossings);
}

}  // namespace
}  // namespace quorvex::test
