/*
 * Checks streaming market indicators by feeding prices one at a time and comparing each answer
 * with hand-worked numbers or with a slower, plainer calculation. Trades fold into fixed time
 * windows, closes and bars drive the smoothed averages, and the nine count compares a close with
 * an earlier one held in a ring buffer. The indicators keep their state between updates, so the
 * order of the calls in a test is part of what it checks. RsiRef and AtrRef restate the formulas,
 * and the exact tests run them in step with the real objects over long pseudo-random walks.
 * Expected values mostly use exact equality, so a change in rounding alone can fail a test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/microind.hpp"
#include "support/common.hpp"

using namespace quorvex::microind;

namespace quorvex::microind {
// Failures then show the candle's fields rather than its bytes.
void PrintTo(const Bar& b, std::ostream* os) {
  *os << "Bar(" << b.timestamp << ", " << b.open << ", " << b.high << ", " << b.low << ", " << b.close << ")";
}
}  // namespace quorvex::microind

namespace {

using testsupport::kNaN;
using testsupport::kInf;

// Copies through operator[], where index 0 is the oldest value held, so tests can compare the
// logical order without depending on where the ring currently wraps.
std::vector<double> contents(const RingBuffer& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < b.size(); ++i) out.push_back(b[i]);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// RingBuffer

TEST(MicroindRingBuffer, KeepsTheLatestValuesOldestFirst) {
  RingBuffer b(3);
  for (double x : {1.0, 2.0}) b.push_back(x);
  EXPECT_EQ(contents(b), (std::vector<double>{1, 2}));
  EXPECT_EQ(b.back(), 2);
  // back(k) counts backwards from the newest value, the opposite direction to operator[].
  EXPECT_EQ(b.back(1), 1);
  // Five pushes into three slots drop 1 and 2, so back(2) now reaches the oldest survivor, 3.
  for (double x : {3.0, 4.0, 5.0}) b.push_back(x);
  EXPECT_EQ(contents(b), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(b.back(0), 5);
  EXPECT_EQ(b.back(2), 3);
  EXPECT_EQ(b.size(), 3u);

  // A capacity of zero is legal: the push is accepted and the value is simply not kept.
  RingBuffer none(0);
  none.push_back(1.0);
  EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------------------------------------------
// Bars

TEST(MicroindBars, FoldsTradesIntoWindowsAndHandsOutTheBarOnTheNextWindow) {
  BarAggregator agg(60);
  EXPECT_EQ(agg.current(), nullptr);
  EXPECT_EQ(agg._last_bar(), nullptr);
  // Arguments are price, then time. Time 100 falls in the window starting at 60, and a trade that
  // completes no bar returns nullopt.
  EXPECT_EQ(agg.update(10, 100.0), std::nullopt);
  EXPECT_EQ(agg.update(12, 110), std::nullopt);
  EXPECT_EQ(agg.update(9, 105), std::nullopt);
  EXPECT_EQ(agg.update(11, 119.999), std::nullopt);
  EXPECT_EQ(agg._last_bar(), nullptr);
  // The trade at exactly 120 belongs to the next window, since a window includes its start and not
  // its end. It closes the old bar without entering it, so 10.5 appears only in the new bar. The
  // old close is 11, the last price to arrive.
  EXPECT_EQ(agg.update(10.5, 120), Bar(60, 10, 12, 9, 11));
  ASSERT_NE(agg.current(), nullptr);
  EXPECT_EQ(*agg.current(), Bar(120, 10.5, 10.5, 10.5, 10.5));
  ASSERT_NE(agg._last_bar(), nullptr);
  EXPECT_EQ(*agg._last_bar(), Bar(60, 10, 12, 9, 11));
}

// The start is alignment + trunc((t - alignment) / period) * period. For period 60, alignment 30
// and t 100, 70 / 60 truncates to 1, giving 90. For t 10, -20 / 60 truncates to 0, giving 30,
// where rounding down would give -30.
TEST(MicroindBars, WindowStartTruncatesTowardZero) {
  struct Case { std::int64_t period, alignment; double timestamp, start; };
  for (auto c : std::initializer_list<Case>{
           {60, 0, 100.0, 60}, {60, 0, 120.0, 120}, {60, 0, 119.999, 60}, {60, 0, 0.0, 0},
           {60, 30, 100.0, 90}, {60, 30, 150.0, 150}, {60, 30, 89.9, 30},
           // Before the offset the start lies after the timestamp unless a whole number of periods away.
           {60, 30, 10.0, 30}, {60, 0, -30.0, 0}, {60, 0, -90.0, -60}, {60, 30, -30.0, -30},
           {1, 0, 1.7e9 + 0.5, 1.7e9}}) {
    BarAggregator agg(c.period, c.alignment);
    EXPECT_EQ(agg._get_bar_start(c.timestamp), c.start)
        << "period " << c.period << " alignment " << c.alignment << " t " << c.timestamp;
  }
}

TEST(MicroindBars, SkippedWindowsAndLateTrades) {
  BarAggregator agg(60);
  agg.update(5, 65);
  // Time 250 starts the window at 240. The jump hands out the one bar that had trades, and no
  // empty bars are made for the gap.
  EXPECT_EQ(agg.update(6, 250), Bar(60, 5, 5, 5, 5));  // nothing for the windows at 120 and 180
  EXPECT_EQ(agg.current()->timestamp, 240);

  // A late trade of an earlier window joins the bar being built and never reopens the old one.
  BarAggregator late(60);
  late.update(10, 65);
  late.update(10, 125);
  // Time 70 maps to the window at 60, which is already closed. Only a later window start completes
  // a bar, so this price raises the high of the bar at 120 and becomes its close.
  EXPECT_EQ(late.update(11, 70), std::nullopt);
  EXPECT_EQ(*late.current(), Bar(120, 10, 11, 10, 11));
  EXPECT_EQ(*late._last_bar(), Bar(60, 10, 10, 10, 10));
  // Arrival order decides the close, not the timestamp: 9.5 comes last and so sets both low and
  // close.
  EXPECT_EQ(late.update(9.5, 179), std::nullopt);
  EXPECT_EQ(*late.current(), Bar(120, 10, 11, 9.5, 9.5));
}

TEST(MicroindBars, CurrentIsTheLiveBarAndTheReturnedBarStaysAsReturned) {
  BarAggregator agg(60);
  agg.update(10, 0);
  // Held across later updates on purpose: it must follow the bar while that is being built, then
  // stay fixed once the window closes.
  auto live = agg.current();
  agg.update(12, 30);
  EXPECT_EQ(live->high, 12);  // the same object, not a copy
  auto done = agg.update(11, 60);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(live, agg._last_bar());  // the bar being built became the completed bar
  // These two trades move the new bar to high 20 and low 1. If the aggregator reused the finished
  // bar's storage, the checks on done and live below would see those values.
  agg.update(20, 61);
  agg.update(1, 62);
  EXPECT_EQ(*done, Bar(0, 10, 12, 10, 12));
  EXPECT_EQ(*live, Bar(0, 10, 12, 10, 12));
  EXPECT_EQ(*agg.current(), Bar(60, 11, 20, 1, 1));
}

TEST(MicroindBars, ACompletedBarNeverChangesOnceHandedOut) {
  BarAggregator agg(60);
  agg.update(10, 0);
  // The handles taken here outlive several window changes, so the aggregator may not recycle a
  // bar's storage while a caller still holds it.
  auto first = agg.current();
  agg.update(12, 30);
  agg.update(11, 60);
  auto firstDone = agg._last_bar();
  auto second = agg.current();
  // Windows later, with every bar held or not held, the bars handed out stay as they closed.
  for (int w = 2; w < 6; ++w) agg.update(100 + w, 60.0 * w);
  EXPECT_EQ(*first, Bar(0, 10, 12, 10, 12));
  EXPECT_EQ(*firstDone, Bar(0, 10, 12, 10, 12));
  EXPECT_EQ(*second, Bar(60, 11, 11, 11, 11));
  EXPECT_EQ(*agg._last_bar(), Bar(240, 104, 104, 104, 104));
  EXPECT_EQ(*agg.current(), Bar(300, 105, 105, 105, 105));
}

// A NaN compares false with everything. As the opening price it stays in high and low, because no
// later price is greater or less than it, while close is simply overwritten.
TEST(MicroindBars, NaNPriceFollowsTheComparisonRules) {
  BarAggregator agg(60);
  agg.update(kNaN, 0);
  agg.update(10, 1);
  agg.update(12, 2);
  EXPECT_TRUE(std::isnan(agg.current()->high));
  EXPECT_TRUE(std::isnan(agg.current()->low));
  EXPECT_EQ(agg.current()->close, 12);

  // Time 60 opens a fresh bar, which clears the earlier NaN. A NaN arriving second loses both
  // comparisons, so high and low stay 10 and only close takes it.
  agg.update(10, 60);
  agg.update(kNaN, 61);
  EXPECT_EQ(agg.current()->high, 10);
  EXPECT_EQ(agg.current()->low, 10);
  EXPECT_TRUE(std::isnan(agg.current()->close));
}

TEST(MicroindBars, BadPeriodAndBadTimeAreRefused) {
  EXPECT_THROW(BarAggregator(0), std::domain_error);
  EXPECT_THROW(BarAggregator(0, 30), std::domain_error);

  BarAggregator fresh(60);
  // The time is checked before any state changes: after the throw there is still no current bar.
  EXPECT_THROW(fresh.update(10, kNaN), std::invalid_argument);
  EXPECT_EQ(fresh.current(), nullptr);

  BarAggregator agg(60);
  agg.update(10, 65);
  for (double t : {kNaN, kInf, -kInf}) {
    // The price 99 would show up as a new high and close if a refused trade had leaked into the
    // bar.
    EXPECT_THROW(agg.update(99, t), std::invalid_argument);
  }
  EXPECT_EQ(*agg.current(), Bar(60, 10, 10, 10, 10));
  EXPECT_EQ(agg._last_bar(), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// RSI

TEST(MicroindRSI, SeedsAveragesAndSmooths) {
  // The first close only seeds and reports 50. For length 14 and closes 10, 11, 10.5, the first
  // change sets gain 1 and loss 0, giving 100. The second averages them to 0.5 and 0.25, so the
  // ratio is 2 and the result 100 - 100 / 3 = 66.67.
  struct Case { int length; std::vector<double> closes, want; };
  for (const auto& c : std::vector<Case>{
           {14, {10, 11, 10.5}, {50.0, 100.0, 66.66666666666666}},
           {14, {10, 9}, {50.0, 0.0}},
           {14, {10, 10}, {50.0, 100.0}},  // no movement is no loss
           {2, {10, 11, 10, 12}, {50.0, 100.0, 50.0, 83.33333333333333}},
           {1, {10, 11, 10, 12}, {50.0, 100.0, 0.0, 100.0}}}) {
    RSI rsi(c.length);
    // Both classes take the same closes in step, so they must agree on the return value and on
    // current() after each update.
    RSILive live(c.length);
    EXPECT_EQ(rsi.current(), 50.0);
    EXPECT_EQ(live.current(), 50.0);
    for (std::size_t i = 0; i < c.closes.size(); ++i) {
      EXPECT_EQ(rsi.update(c.closes[i]), c.want[i]) << "length " << c.length << " step " << i;
      EXPECT_EQ(live.update(c.closes[i]), c.want[i]) << "length " << c.length << " step " << i;
      EXPECT_EQ(rsi.current(), c.want[i]);
      EXPECT_EQ(live.current(), c.want[i]);
    }
  }
  // The changes are 1, -1 and 2. The averages go from 1 and 0 to 0.5 and 0.5, then to (2 + 0.5) /
  // 2 = 1.25 and (0 + 0.5) / 2 = 0.25. The seeding close is not counted, hence three updates for
  // four closes.
  RSI rsi(2);
  for (double x : {10, 11, 10, 12}) rsi.update(x);
  EXPECT_EQ(rsi.updated(), 3);
  EXPECT_EQ(rsi.avgGain(), 1.25);
  EXPECT_EQ(rsi.avgLoss(), 0.25);
  EXPECT_EQ(rsi.prevClose(), 12);
}

// A previous close of 0 means "not seeded yet", so a real close of 0 is processed normally but
// makes the following update seed. That update leaves the count and both averages alone, and they
// resume with the next change: (1 + 2 * 0.5) / 3 = 2 / 3.
TEST(MicroindRSI, ZeroCloseSeedsAgainAndTheAveragesCarryOn) {
  RSI rsi;
  rsi.update(10);
  rsi.update(11);                          // change 1: updated 1
  EXPECT_NEAR(rsi.update(0), 100.0 / 12, 1e-12);  // change -11: gains 0.5, losses 5.5
  EXPECT_EQ(rsi.update(5), 50.0);          // after a zero close: seed again
  EXPECT_EQ(rsi.updated(), 2);
  EXPECT_EQ(rsi.avgGain(), 0.5);
  EXPECT_EQ(rsi.avgLoss(), 5.5);
  rsi.update(6);                           // change 1, third change
  EXPECT_EQ(rsi.updated(), 3);
  EXPECT_DOUBLE_EQ(rsi.avgGain(), 2.0 / 3);
  EXPECT_DOUBLE_EQ(rsi.avgLoss(), 11.0 / 3);
}

TEST(MicroindRSI, FieldsByPositionAndByName) {
  RSI given(14, 10.0);  // a previous close given: the first update computes
  EXPECT_EQ(given.update(11), 100.0);
  EXPECT_EQ(given.updated(), 1);

  // Resuming from saved state: the count goes from 1 to 2, so the given averages are blended in
  // rather than replaced. Gains 1.5 over losses 0.5 give a ratio of 3 and a result of 75.
  RSI named({.length = 2, .prevClose = 10.0, .updated = 1, .avgGain = 1.0, .avgLoss = 1.0});
  EXPECT_EQ(named.length(), 2);
  EXPECT_EQ(named.current(), 50.0);
  EXPECT_EQ(named.update(12), 75.0);  // gains (2 + 1) / 2, losses (0 + 1) / 2
}

TEST(MicroindLengths, LengthBelowOneIsRefusedWithoutMessage) {
  for (int length : {0, -1, -20}) {
    // Lambdas without captures convert to plain function pointers, which lets one list hold
    // constructors of different types, including the form with named fields.
    for (auto make : std::vector<void (*)(int)>{
             [](int n) { RSI x(n); }, [](int n) { RSILive x(n); }, [](int n) { ATR x(n); },
             [](int n) { ATRLive x(n); }, [](int n) { RSI x({.length = n}); }}) {
      try {
        make(length);
        ADD_FAILURE() << "length " << length << " was accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "");
      }
    }
  }
  // Here the length is valid and the fourth argument, the starting update count, is the one
  // refused for being negative.
  EXPECT_THROW(RSI(14, 0.0, 50.0, -1), std::invalid_argument);
  EXPECT_THROW(ATR(20, 0.0, 1.0, -1), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------------
// ATR

TEST(MicroindATR, SeedsAveragesAndSmooths) {
  // The first bar gives its own range, 2. The second spans only 1 but reaches 2 above the previous
  // close of 10, so its true range is 2. The third has true range 1 from the close of 11.5, giving
  // (1 + 2 * 2) / 3 = 1.67 for length 20, but (1 + 2) / 2 = 1.5 for length 2.
  struct Bar3 { double h, l, c; };
  struct Case { int length; std::vector<Bar3> bars; std::vector<double> want; };
  for (const auto& c : std::vector<Case>{
           {20, {{11, 9, 10}, {12, 11, 11.5}, {11, 10.5, 11}}, {2.0, 2.0, 1.6666666666666667}},
           {2, {{11, 9, 10}, {12, 11, 11.5}, {11, 10.5, 11}, {13, 12, 12.5}}, {2.0, 2.0, 1.5, 1.75}},
           // A bar without range leaves 0, so the next bar seeds again; updated keeps counting.
           {20, {{10, 10, 10}, {11, 9, 10}, {12, 11, 11.5}}, {0.0, 2.0, 2.0}}}) {
    ATR atr(c.length);
    EXPECT_EQ(atr.current(), 0);
    // The starting zero is marked as an integer until a bar is accepted. A computed 0.0 counts as
    // a double, so the marker must clear even when the value stays zero.
    EXPECT_TRUE(atr.current_is_integer());
    for (std::size_t i = 0; i < c.bars.size(); ++i) {
      EXPECT_EQ(atr.update(c.bars[i].h, c.bars[i].l, c.bars[i].c), c.want[i])
          << "length " << c.length << " step " << i;
      EXPECT_FALSE(atr.current_is_integer());
    }
    EXPECT_EQ(atr.updated(), static_cast<std::int64_t>(c.bars.size()));
    EXPECT_EQ(atr.prevClose(), c.bars.back().c);
  }

  // The count becomes 6, still under the length of 20, so the old average weighs 5 and the new
  // range 1. That range is 12 - 10 = 2, wider than the bar's own 1.
  ATR named({.length = 20, .prevClose = 10.0, .current = 1.0, .updated = 5});
  EXPECT_EQ(named.update(12, 11, 11.5), (2.0 + 5 * 1.0) / 6);  // true range from the previous close
}

TEST(MicroindATR, LiveWindowFeedsTheInnerATR) {
  // Each price becomes a bar whose high and low are the extremes of the window and whose close is
  // the price itself. With window 3, prices 1, 2, 3, 4 give ranges 0, 1, 2, 2. The 1 seeds, then
  // (2 + 2 * 1) / 3 = 1.33 and (2 + 3 * 1.33) / 4 = 1.5.
  struct Case { int length; std::int64_t bufferLength; std::vector<double> prices, want; };
  for (const auto& c : std::vector<Case>{
           {20, 55, {10, 10, 10, 10.5, 10.2}, {0.0, 0.0, 0.0, 0.5, 0.5}},
           {20, 3, {1, 2, 3, 4}, {0.0, 1.0, 1.3333333333333333, 1.5}}}) {
    ATRLive live(c.length, c.bufferLength);
    EXPECT_EQ(live.current(), 0);
    EXPECT_TRUE(live.current_is_integer());
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
      EXPECT_EQ(live.update(c.prices[i]), c.want[i]) << "window " << c.bufferLength << " step " << i;
    }
    EXPECT_EQ(live.atr().updated(), static_cast<std::int64_t>(c.prices.size()));
  }

  ATRLive live({.bufferLength = 3});
  EXPECT_EQ(live.length(), 20);
  for (double x : {1, 2, 3, 4, 5}) live.update(x);
  EXPECT_EQ(contents(live.buffer()), (std::vector<double>{3, 4, 5}));
}

TEST(MicroindATR, LiveWindowMatchesAScanOverTheLatestPrices) {
  // Random walks through windows of several sizes, one of them on a coarse tick so that the window often
  // holds its extreme twice: the inner ATR must see exactly the range of the latest bufferLength prices.
  for (double tick : {0.0, 0.5}) {
    // Window 1 is the degenerate case: high and low are both the current price, so the range and
    // the result stay 0 throughout.
    for (std::int64_t window : {1, 2, 7, 8, 9, 17, 55}) {
      ATRLive live(5, window);
      ATR ref(5);
      std::vector<double> seen;
      double walk = 100.0;
      std::uint64_t s = 12345;
      for (int i = 0; i < 600; ++i) {
        // Unsigned overflow wraps, so the sequence is the same on every platform. The shift leaves
        // 53 bits, which a double holds exactly, and the division makes each step lie in [-0.5,
        // 0.5).
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        walk += static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
        // Only the price is rounded to the tick. The walk keeps its full precision, so small steps
        // still add up instead of being rounded away.
        const double price = tick > 0 ? std::round(walk / tick) * tick : walk;
        seen.push_back(price);
        // The size test keeps the unsigned subtraction from wrapping while the window fills. With
        // 10 prices and window 7 the scan starts at index 3 and covers the last seven.
        const std::size_t from = seen.size() > static_cast<std::size_t>(window) ? seen.size() - window : 0;
        double hi = seen[from], lo = seen[from];
        for (std::size_t k = from; k < seen.size(); ++k) {
          hi = std::max(hi, seen[k]);
          lo = std::min(lo, seen[k]);
        }
        ASSERT_EQ(live.update(price), ref.update(hi, lo, price))
            << "tick " << tick << " window " << window << " step " << i;
      }
    }
  }
}

TEST(MicroindATR, EmptyOrNegativeWindow) {
  ATRLive none(20, 0);
  EXPECT_THROW(none.update(10), std::length_error);
  // The empty window is reported before the price is looked at, so even a NaN, which is otherwise
  // passed over, throws here. The inner ATR is not reached and its count stays 0.
  EXPECT_THROW(none.update(kNaN), std::length_error);
  EXPECT_EQ(none.atr().updated(), 0);
  EXPECT_TRUE(none.current_is_integer());

  for (std::int64_t n : {-1, -55}) {
    EXPECT_THROW(ATRLive(20, n), std::invalid_argument) << n;
  }
}

// ---------------------------------------------------------------------------------------------------
// Bit for bit: the updates must give exactly the doubles of the formulas evaluated in the order written,
// whatever shortcuts they take (values kept as doubles, two averages in one operation, selects).

namespace {

// A plain restatement of the RSI, kept free of shortcuts so that it can serve as the yardstick.
// Regrouping its arithmetic could change the last bit and with it what the exact test demands.
struct RsiRef {
  std::int64_t length;
  double prevClose, current;
  std::int64_t updated;
  double avgGain, avgLoss;
  double update(double close) {
    // Returns before touching the count or the averages, which is how they survive a reseed.
    if (prevClose == 0) {
      prevClose = close;
      current = 50.0;
      return 50.0;
    }
    const double change = close - prevClose;
    const double gain = change < 0 ? 0.0 : change;
    const double loss = change > 0 ? 0.0 : std::fabs(change);
    updated += 1;
    // The first change replaces whatever averages were given at the start instead of blending with
    // them.
    if (updated == 1) {
      avgGain = gain;
      avgLoss = loss;
    } else {
      // Until length changes have been seen this is a running mean; afterwards the newest change
      // always weighs 1 / length. With length 2, gain 2 and average 0.5, the result is (2 + 1 *
      // 0.5) / 2 = 1.25.
      const std::int64_t useLength = std::min(updated, length);
      avgGain = (gain + static_cast<double>(useLength - 1) * avgGain) / static_cast<double>(useLength);
      avgLoss = (loss + static_cast<double>(useLength - 1) * avgLoss) / static_cast<double>(useLength);
    }
    // Keeps the ratio from dividing by zero. It also makes a series with no movement report 100,
    // since its average loss is zero too.
    if (avgLoss == 0) {
      current = 100.0;
    } else {
      const double rs = avgGain / avgLoss;
      current = 100 - 100 / (1 + rs);
    }
    prevClose = close;
    return current;
  }
};

// The same kind of yardstick for the ATR. The count rises before the seeding test, so bars without
// range still add weight to the old average used later.
struct AtrRef {
  std::int64_t length;
  double prevClose, current;
  std::int64_t updated;
  double update(double high, double low, double close) {
    updated += 1;
    // Zero stands for "not seeded", and seeding takes the bar's own range without looking at the
    // previous close.
    if (current == 0) {
      current = high - low;
    } else {
      const std::int64_t useUpdateLen = std::min(updated, length);
      double currentTR = high - low;
      // A gap from the previous close can exceed the bar's own range. For high 12, low 11 and
      // previous close 10 the range is 1, but the distance to the high is 2.
      if (std::fabs(high - prevClose) > currentTR) currentTR = std::fabs(high - prevClose);
      if (std::fabs(low - prevClose) > currentTR) currentTR = std::fabs(low - prevClose);
      current = (currentTR + static_cast<double>(useUpdateLen - 1) * current) / static_cast<double>(useUpdateLen);
    }
    prevClose = close;
    return current;
  }
};

// Comparing the bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

}  // namespace

TEST(MicroindExact, RSIMatchesTheFormulaBitForBit) {
  // Starting states: fresh, a previous close given, and a count already past the length (steady at once).
  struct Case { int length; double prevClose; std::int64_t updated; double avgGain, avgLoss; };
  for (auto c : std::initializer_list<Case>{{1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {3, 100, 0, 0, 0},
                                            {14, 0, 0, 0, 0}, {14, 100, 40, 0.03, 0.02}, {1, 100, 7, 0.1, 0}}) {
    RSI rsi(c.length, c.prevClose, 50.0, c.updated, c.avgGain, c.avgLoss);
    RsiRef ref{c.length, c.prevClose, 50.0, c.updated, c.avgGain, c.avgLoss};
    // The seed depends only on the case, so a failing step can be reproduced by running the test
    // again.
    std::mt19937_64 rng(c.length * 7919 + c.updated);
    std::normal_distribution<double> step(0.0, 0.05);
    double p = 100.0;
    for (int i = 0; i < 3000; ++i) {
      const unsigned r = rng() % 50;
      // Mostly a walk; sometimes an unchanged close, sometimes a close of 0 (the next update seeds again).
      const double close = r == 0 ? 0.0 : r == 1 ? p : (p += step(rng));
      const double got = rsi.update(close);
      ASSERT_EQ(bits(got), bits(ref.update(close))) << "length " << c.length << ", update " << i;
      // The averages are compared as well because the result can hide a difference: it is 100 for
      // any average gain when the average loss is zero.
      ASSERT_EQ(bits(rsi.avgGain()), bits(ref.avgGain)) << i;
      ASSERT_EQ(bits(rsi.avgLoss()), bits(ref.avgLoss)) << i;
    }
    EXPECT_EQ(rsi.updated(), ref.updated);
    EXPECT_EQ(rsi.prevClose(), ref.prevClose);
  }
}

TEST(MicroindExact, ATRMatchesTheFormulaBitForBit) {
  struct Case { int length; double current; std::int64_t updated; };
  // The last two cases start already seeded. A count of 25 is past the length of 20, while count 2
  // with length 3 reaches the full length on its first update.
  for (auto c : std::initializer_list<Case>{{1, 0, 0}, {2, 0, 0}, {20, 0, 0}, {20, 0.5, 25}, {3, 0.5, 2}}) {
    ATR atr(c.length, 100.0, c.current, c.updated);
    AtrRef ref{c.length, 100.0, c.current, c.updated};
    std::mt19937_64 rng(c.length * 104729 + c.updated);
    std::normal_distribution<double> step(0.0, 0.05);
    std::uniform_real_distribution<double> spread(0.0, 0.1);
    double p = 100.0;
    for (int i = 0; i < 3000; ++i) {
      p += step(rng);
      // The first bars of a fresh ATR have no range, so that it seeds again while `updated` counts on.
      const bool flat = i < 3;
      const double high = flat ? p : p + spread(rng);
      const double low = flat ? p : p - spread(rng);
      const double got = atr.update(high, low, p);
      ASSERT_EQ(bits(got), bits(ref.update(high, low, p))) << "length " << c.length << ", update " << i;
    }
    EXPECT_EQ(atr.updated(), ref.updated);
    EXPECT_EQ(atr.prevClose(), ref.prevClose);
  }
}

// ---------------------------------------------------------------------------------------------------
// Prices not yet known: an update with a NaN or infinite input leaves the indicator as it was.

TEST(MicroindNotKnown, RSIPassesOverNonFiniteCloses) {
  // The reference never receives the bad closes. Matching it after each one shows that neither the
  // count, the averages nor the previous close moved.
  for (double bad : {kNaN, kInf, -kInf}) {
    RSI rsi, ref;
    RSILive live;
    EXPECT_EQ(rsi.update(bad), 50.0);  // before the first close: nothing seeded
    EXPECT_EQ(rsi.prevClose(), 0.0);
    EXPECT_EQ(live.update(bad), 50.0);
    for (double x : {10.0, 11.0, 10.5, 10.7, 10.1}) {
      const double want = ref.update(x);
      EXPECT_EQ(rsi.update(x), want);
      EXPECT_EQ(live.update(x), want);
      EXPECT_EQ(rsi.update(bad), want);
      EXPECT_EQ(live.update(bad), want);
    }
    EXPECT_EQ(rsi.updated(), ref.updated());
    EXPECT_EQ(rsi.avgGain(), ref.avgGain());
    EXPECT_EQ(rsi.avgLoss(), ref.avgLoss());
    EXPECT_EQ(rsi.prevClose(), ref.prevClose());
  }
}

TEST(MicroindNotKnown, ATRPassesOverNonFiniteBars) {
  // Each entry spoils one field and leaves the others usable. The whole bar must be dropped:
  // taking just its valid close, for instance, would shift the next true range.
  struct Bad { double h, l, c; };
  for (auto bad : std::initializer_list<Bad>{
           {kNaN, 9, 10}, {11, kNaN, 10}, {11, 9, kNaN}, {kInf, 9, 10}, {11, -kInf, 10}, {11, 9, kInf}}) {
    ATR atr, ref;
    EXPECT_EQ(atr.update(bad.h, bad.l, bad.c), 0);
    EXPECT_TRUE(atr.current_is_integer());
    for (auto [h, l, c] : std::initializer_list<Bad>{{11, 9, 10}, {12, 11, 11.5}, {11, 10.5, 11}}) {
      const double want = ref.update(h, l, c);
      EXPECT_EQ(atr.update(h, l, c), want);
      EXPECT_EQ(atr.update(bad.h, bad.l, bad.c), want);
    }
    EXPECT_EQ(atr.updated(), ref.updated());
    EXPECT_EQ(atr.prevClose(), ref.prevClose());
  }
}

TEST(MicroindNotKnown, ATRLiveKeepsNonFinitePricesOutOfTheWindow) {
  for (double bad : {kNaN, kInf, -kInf}) {
    ATRLive live(20, 3), ref(20, 3);
    EXPECT_EQ(live.update(bad), 0);
    EXPECT_TRUE(live.buffer().empty());
    for (double x : {1.0, 2.0, 3.0, 4.0, 3.5}) {
      const double want = ref.update(x);
      EXPECT_EQ(live.update(x), want);
      EXPECT_EQ(live.update(bad), want);
    }
    // Three slots hold the last three finite prices. Had the bad price after each of them taken a
    // slot, real prices would have been pushed out.
    EXPECT_EQ(contents(live.buffer()), (std::vector<double>{3, 4, 3.5}));
    EXPECT_EQ(live.atr().updated(), ref.atr().updated());
  }
}

// ---------------------------------------------------------------------------------------------------
// Nine count

namespace {

using Signals = std::pair<bool, bool>;
// The first flag is the buy signal and the second the sell signal.
constexpr Signals kNone{false, false};

}  // namespace

TEST(MicroindNine, FreshObjectReportsNothing) {
  NineTurn nine;
  EXPECT_EQ(nine.current(), (NineTurn::Counts{0, 0, false, false}));
  EXPECT_EQ(nine.buy_th(), 9);
  EXPECT_EQ(nine.sell_th(), 9);
  EXPECT_EQ(nine.close_diff(), 4);
  EXPECT_EQ(nine.buffer_events(), 360);
  // One slot more than buffer_events, leaving room for the current close beside the earlier ones.
  EXPECT_EQ(nine._closes().capacity(), 361u);
}

TEST(MicroindNine, FallingAndRisingRunsSignalAtTheThreshold) {
  for (bool falling : {true, false}) {
    NineTurn nine;
    for (int i = 1; i <= 14; ++i) {
      const double close = falling ? 21 - i : 100 + i;  // 20, 19, ... or 101, 102, ...
      const Signals got = nine.update(close);
      const std::int64_t count = falling ? nine.buy_count() : nine.sell_count();
      const std::int64_t other = falling ? nine.sell_count() : nine.buy_count();
      // The first four updates have no close four back to compare with. Counting starts at update
      // 5, so the count reaches the threshold of 9 at update 13.
      const std::int64_t want = i <= 4 ? 0 : i - 4;
      EXPECT_EQ(count, want) << "update " << i;
      EXPECT_EQ(other, 0);
      // The signal marks the update on which the count equals the threshold. At update 14 the run
      // goes on to 10 with no signal.
      const Signals signal = i == 13 ? (falling ? Signals{true, false} : Signals{false, true}) : kNone;
      EXPECT_EQ(got, signal) << "update " << i;
      EXPECT_EQ(nine.current(), (NineTurn::Counts{nine.buy_count(), nine.sell_count(), signal.first,
                                                  signal.second}));
    }
    EXPECT_EQ(falling ? nine.buy_count() : nine.sell_count(), 10);
  }
}

TEST(MicroindNine, RunsBreakOnEqualAndOppositeCloses) {
  NineTurn nine;
  // Nine falling closes give five comparisons, hence a count of 5. A close on the other side of
  // its comparison clears this count and starts the opposite one; an equal close clears both.
  for (double x : {20, 19, 18, 17, 16, 15, 14, 13, 12}) nine.update(x);
  EXPECT_EQ(nine.buy_count(), 5);
  EXPECT_EQ(nine.update(17), kNone);  // above 15, four updates earlier
  EXPECT_EQ(nine.sell_count(), 1);
  EXPECT_EQ(nine.buy_count(), 0);
  EXPECT_EQ(nine.update(14), kNone);  // equal to 14, four updates earlier
  EXPECT_EQ(nine.current(), (NineTurn::Counts{0, 0, false, false}));
}

TEST(MicroindNine, ThresholdOneSignalsOnEveryNewRun) {
  // With close_diff 1 each close is compared with the one just before. The sell threshold keeps
  // its default of 9, so the single rise to 7 counts without signalling.
  NineTurn nine({.buy_th = 1, .close_diff = 1});
  std::vector<Signals> got;
  for (double x : {10, 9, 8, 8, 7, 6, 7, 6}) got.push_back(nine.update(x));
  // 9 < 10 signals; 8 < 9 only counts; 8 == 8 breaks; 7 < 8 signals again; 7 > 6 breaks; 6 < 7 signals.
  const Signals buy{true, false};
  EXPECT_EQ(got, (std::vector<Signals>{kNone, buy, kNone, kNone, buy, kNone, kNone, buy}));
}

TEST(MicroindNine, NaNCloseBreaksRunsTwice) {
  NineTurn nine;
  for (double x : {20, 19, 18, 17, 16, 15}) nine.update(x);
  EXPECT_EQ(nine.buy_count(), 2);
  // The NaN is stored like any other close, so it breaks a run on arrival and again four updates
  // later, when it is the value compared against.
  nine.update(kNaN);
  EXPECT_EQ(nine.buy_count(), 0);
  for (double x : {13, 12, 11}) nine.update(x);
  EXPECT_EQ(nine.buy_count(), 3);
  nine.update(10);  // compared with the NaN close
  EXPECT_EQ(nine.buy_count(), 0);
  nine.update(9);
  EXPECT_EQ(nine.buy_count(), 1);
}

TEST(MicroindNine, ZeroCloseMakesTheNextUpdateSeed) {
  NineTurn nine;
  for (double x : {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9}) nine.update(x);
  EXPECT_EQ(nine.buy_count(), 8);
  EXPECT_EQ(nine.update(0), (Signals{true, false}));  // 0 < 4 updates earlier: the ninth
  EXPECT_EQ(nine.update(1), kNone);                    // seeding path: counts and signals stay
  // update() returned no signals, yet current() still shows the buy signal of the update before.
  // Only the return value tells whether this particular update signalled.
  EXPECT_EQ(nine.current(), (NineTurn::Counts{9, 0, true, false}));
  EXPECT_EQ(nine.updated(), 14);
  nine.update(0.5);  // compared with 10, four closes before: counting goes on
  EXPECT_EQ(nine.current(), (NineTurn::Counts{10, 0, false, false}));
}

TEST(MicroindNine, BufferBounds) {
  // Comparing across four updates needs five closes, so with four slots the comparison never
  // becomes possible and the counts stay at zero.
  NineTurn small({.buffer_events = 3});  // holds 4 closes, never 5
  for (int i = 0; i < 50; ++i) EXPECT_EQ(small.update(100 - i), kNone);
  EXPECT_EQ(small.current(), (NineTurn::Counts{0, 0, false, false}));

  // The arguments are the two thresholds, close_diff and buffer_events. A value of -1 gives a
  // capacity of zero and is the lowest accepted; -2 is refused below.
  NineTurn none(9, 9, 0, -1);  // holds nothing; close_diff 0 compares a close with itself
  for (int i = 0; i < 5; ++i) none.update(100 - i);
  EXPECT_EQ(none.current(), (NineTurn::Counts{0, 0, false, false}));

  NineTurn nine;
  // One update more than the 361 slots, so just the first close, 1000, is dropped. The count keeps
  // growing past the threshold: 362 updates less the first four give 358.
  for (int i = 0; i < 362; ++i) nine.update(1000 - i);
  EXPECT_EQ(nine._closes().size(), 361u);
  EXPECT_EQ(nine._closes()[0], 999);  // the first close dropped
  EXPECT_EQ(nine._closes().back(), 639);
  EXPECT_EQ(nine.buy_count(), 358);

  EXPECT_THROW(NineTurn({.buffer_events = -2}), std::invalid_argument);
  EXPECT_THROW(NineTurn({.close_diff = -1}), std::invalid_argument);
}
