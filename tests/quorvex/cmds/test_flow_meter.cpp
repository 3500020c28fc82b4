// flow-meter: the period choice, the money-flow computation over a price history and the
// 30-minute buckets; the command end to end against a loopback chart service.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/frame.hpp"
#include "quorvex/cmds/quotes/flow_meter.hpp"
#include "quorvex/services/yahoo.hpp"
#include "quorvex/cmds/yahoo_fixture.hpp"
#include "support/common.hpp"

namespace {

using hobkit::Value;
using quorvex::test::keysOf;
using hobkit::frame::Frame;
using hobkit::frame::TimePoint;
namespace fm = quorvex::cmds::quotes::flow_meter;
namespace yahoo = quorvex::services::yahoo;
using namespace std::chrono_literals;

using testsupport::kNaN;

// The pointer refers to the library's own time zone database, so callers keep it without freeing
// it. An unknown zone name throws instead of giving null.
const date::time_zone* newYork() { return date::locate_zone("America/New_York"); }

// An instant of a wall-clock time in New York on 2025-03-14 (UTC-4).
TimePoint nyAt(int hour, int minute, int day = 14) {
  // The conversion goes through the zone's rules, so the UTC offset follows the date: 09:30 on the
  // 14th is 13:30 UTC. to_sys without a choice throws for a wall-clock time that happens twice or
  // not at all, so such instants must be built from UTC, as the repeated-hour case below does.
  return newYork()->to_sys(date::local_days{date::year{2025} / 3 / day} + std::chrono::hours{hour} +
                           std::chrono::minutes{minute});
}

// The cells are Values and not doubles so that a case can put a text, a null or a NaN where a
// number belongs. Cases fill the struct by position, so the order high, low, close, volume must
// stay.
struct ChartBar {
  TimePoint at;
  Value high, low, close, volume;
};

// Builds the table that computeFlow and barSeries read. A bar has no opening price of its own:
// Open repeats the close. A null zone stands for UTC.
yahoo::PriceHistory historyOf(const std::vector<ChartBar>& bars, const date::time_zone* zone = newYork()) {
  yahoo::PriceHistory h;
  h.table = Frame({"Open", "High", "Low", "Close", "Volume"});
  h.zone = zone;
  for (const ChartBar& b : bars) {
    Value row = Value::object();
    row["Open"] = b.close;
    row["High"] = b.high;
    row["Low"] = b.low;
    row["Close"] = b.close;
    row["Volume"] = b.volume;
    // The time is the row's label, not a column. That is why a bad time is tested by replacing the
    // label and a bad price by changing a cell.
    h.table.addRow(row, hobkit::frame::timeCell(b.at));
  }
  return h;
}

// A bar whose typical price is exactly `typical` and whose signed flow is typical * volume,
// positive for an inflow bar (close above typical) and negative otherwise.
ChartBar flowBar(TimePoint at, double typical, double volume, bool inflow) {
  // The offsets from the typical price, which is the mean of high, low and close, add up to zero,
  // so the mean stays exact: for 10 an inflow bar is 12, 7, 11 and an outflow bar 13, 8, 9.
  // Changing one offset alone would shift every flow expected below.
  if (inflow) return {at, typical + 2, typical - 3, typical + 1, volume};
  return {at, typical + 3, typical - 2, typical - 1, volume};
}

// Bars one minute apart from 09:30 with the given signed flows (typical price 10).
std::vector<ChartBar> flows(const std::vector<double>& signedFlows) {
  std::vector<ChartBar> out;
  for (std::size_t i = 0; i < signedFlows.size(); ++i) {
    double f = signedFlows[i];
    // The volume is derived from the wanted flow: 300 gives volume 30 at price 10, and -100 gives
    // volume 10 on an outflow bar. A flow of 0 is not above zero, so it becomes an outflow-shaped
    // bar without volume.
    out.push_back(flowBar(nyAt(9, 30) + std::chrono::minutes(i), 10.0, std::fabs(f) / 10.0, f > 0));
  }
  return out;
}

// ---- period words

TEST(FlowMeterConfig, PeriodWords) {
  struct Case {
    const char* raw;
    const char* word;
  };
  // Case and outer blanks do not matter, and a blank word means today. Two readings are easy to
  // get wrong: "1m" is a month, not a minute, and a bare "1" is a day while a bare "3" or "6"
  // counts months.
  const Case cases[] = {
      {"", "1d"},    {"1d", "1d"},    {"1W", "1w"},     {" 1w ", "1w"},  {"1wk", "1w"},  {"1week", "1w"},
      {"1m", "1mo"}, {"1", "1d"},     {"1day", "1d"},   {"6", "6mo"},    {"3", "3mo"},   {"2d", "2d"},
      {"5d", "5d"},  {"1Y", "1y"},    {"   ", "1d"},
  };
  for (const Case& c : cases) {
    // The assertion must come before the next line reads the result, because pickConfig answers
    // null for a word it does not know.
    ASSERT_NE(fm::pickConfig(c.raw), nullptr) << "raw '" << c.raw << "'";
    EXPECT_EQ(fm::pickConfig(c.raw)->word, c.word) << "raw '" << c.raw << "'";
  }
  // A word that matches no period is not read as the default: the command refuses it.
  for (const char* raw : {"12mo", "10y", "abc", "7w", "2w", "1x"})
    EXPECT_EQ(fm::pickConfig(raw), nullptr) << "raw '" << raw << "'";

  // The word shown to users and the period sent to the chart service differ for a week: "1w" is
  // requested as "1wk". In the interval field "1m" is one minute, although the same text typed as
  // a word picks the month.
  const auto& week = *fm::pickConfig("1w");
  EXPECT_EQ(week.period, "1wk");
  EXPECT_EQ(week.interval, "30m");
  EXPECT_EQ(week.label, "Last week (30m bars)");
  const auto& month = *fm::pickConfig("1m");
  EXPECT_EQ(month.period, "1mo");
  EXPECT_EQ(month.interval, "1h");
  EXPECT_EQ(month.label, "Last month (1h bars)");
  const auto& day = *fm::pickConfig("");
  EXPECT_EQ(day.interval, "1m");
  EXPECT_EQ(day.label, "Today (1m bars)");
  EXPECT_EQ(fm::pickConfig("2d")->interval, "5m");
  EXPECT_EQ(fm::pickConfig("5d")->interval, "15m");
}

// ---- the computation

TEST(FlowMeterCompute, OneBarDirectionAndFlow) {
  struct Case {
    double high, low, close, volume;
    const char* direction;
    double flow;
  };
  // Direction is strict: only a close above the typical price is an inflow. In the first row (11 +
  // 9 + 10.5) / 3 * 100 is 1016.67, shown as the whole number 1017 but still of floating type.
  const Case cases[] = {
      {11, 9, 10.5, 100, "inflow", 1017.0},   // typical 10.1666...
      {11, 9, 10, 100, "outflow", -1000.0},   // close equal to typical: outflow
      {11, 9, 10.5, 0, "inflow", 0.0},        // no volume: direction from prices, no flow
  };
  for (const Case& c : cases) {
    Value r = fm::computeFlow(historyOf({{nyAt(10, 0), c.high, c.low, c.close, c.volume}}), "1m");
    ASSERT_EQ(r["recent_bars"].size(), 1u);
    const Value& bar = r["recent_bars"][0];
    EXPECT_EQ(bar["direction"], c.direction) << c.close;
    EXPECT_DOUBLE_EQ(bar["flow"].get<double>(), c.flow) << c.close;
    EXPECT_TRUE(bar["flow"].is_number_float());
    EXPECT_EQ(r["bar_stats"]["total_bars"], 1);
  }
  // A zero-volume bar counts in the total only.
  Value zero = fm::computeFlow(historyOf({{nyAt(10, 0), 11, 9, 10.5, 0}}), "1m");
  // The summary counts bars by the sign of their flow, so a flow of zero falls on neither side
  // even though the bar itself is shown as an inflow. Buckets count differently, see the
  // zero-volume case in BucketFigures.
  EXPECT_EQ(zero["bar_stats"]["inflow_bars"], 0);
  EXPECT_EQ(zero["bar_stats"]["outflow_bars"], 0);
}

TEST(FlowMeterCompute, Totals) {
  struct Case {
    std::vector<double> flows;
    double inflow, outflow, net, mfi, ad, pct;
    const char* direction;
  };
  // The index is inflow over all flow: 110 / 150 gives 73.33, and it is 100 when nothing flowed
  // out, even if nothing flowed in either. ad_line_change is the last running sum less the first,
  // so the first bar's own flow drops out: 100, -40, 10 runs 100, 60, 70 and changes by -30. The
  // percentage leaves out bars without flow in its numerator, hence 0 in the last row.
  const Case cases[] = {
      {{300, -100}, 300.0, 100.0, 200.0, 75.0, -100.0, 50.0, "net_inflow"},
      {{100, -40, 10}, 110.0, 40.0, 70.0, 73.33, -30.0, 66.7, "net_inflow"},
      {{100, 50}, 150.0, 0.0, 150.0, 100.0, 50.0, 100.0, "net_inflow"},
      {{-100, -50}, 0.0, 150.0, -150.0, 0.0, -50.0, 0.0, "net_outflow"},
      {{0, 0}, 0.0, 0.0, 0.0, 100.0, 0.0, 0.0, "neutral"},
  };
  for (const Case& c : cases) {
    Value r = fm::computeFlow(historyOf(flows(c.flows)), "15m");
    const Value& s = r["summary"];
    SCOPED_TRACE(s.dump());
    EXPECT_DOUBLE_EQ(s["total_inflow"].get<double>(), c.inflow);
    EXPECT_DOUBLE_EQ(s["total_outflow"].get<double>(), c.outflow);
    EXPECT_DOUBLE_EQ(s["net_flow"].get<double>(), c.net);
    EXPECT_DOUBLE_EQ(s["money_flow_index"].get<double>(), c.mfi);
    EXPECT_DOUBLE_EQ(s["ad_line_change"].get<double>(), c.ad);
    EXPECT_DOUBLE_EQ(s["inflow_bar_pct"].get<double>(), c.pct);
    EXPECT_EQ(r["flow_direction"], c.direction);
    // The type is checked apart from the value because the answer is printed as JSON, where 300.0
    // and 300 are different texts.
    for (const auto& [k, v] : s.items()) EXPECT_TRUE(v.is_number_float()) << k;
  }
}

TEST(FlowMeterCompute, KeysInOrderAndBucketsOnlyIntraday) {
  Value r = fm::computeFlow(historyOf(flows({300, -100})), "1m");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  // The answer keeps its keys in the order they were inserted, and readers see them in that order,
  // so the comparison is between sequences and not sets.
  EXPECT_EQ(keys, (std::vector<std::string>{"flow_direction", "summary", "bar_stats", "top_inflow", "top_outflow",
                                            "recent_bars", "hourly_buckets", "note"}));
  keys.clear();
  for (const auto& [k, v] : r["summary"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_inflow", "total_outflow", "net_flow", "money_flow_index",
                                            "ad_line_change", "inflow_bar_pct"}));
  EXPECT_EQ(r["bar_stats"].dump(), R"({"total_bars":2,"inflow_bars":1,"outflow_bars":1,"interval":"1m"})");
  // Comparing the dumped text pins number types along with the values: the volume is an integer,
  // while the close and the flow keep their ".0".
  EXPECT_EQ(r["recent_bars"][0].dump(),
            R"({"time":"2025-03-14 09:30:00-04:00","close":11.0,"volume":30,"direction":"inflow","flow":300.0})");
  EXPECT_EQ(r["note"],
            "Flow direction per bar: close > typical_price \u2192 inflow (buyer pressure). Based on OHLCV, not "
            "tick-level order flow.");
  // The same single bar is used throughout, so the interval argument alone decides. Up to five
  // minutes there are buckets; from fifteen minutes on the key stays in the answer and holds null.
  for (const char* interval : {"1m", "2m", "5m"})
    EXPECT_TRUE(fm::computeFlow(historyOf(flows({1})), interval)["hourly_buckets"].is_array()) << interval;
  for (const char* interval : {"15m", "30m", "1h", "1d"})
    EXPECT_TRUE(fm::computeFlow(historyOf(flows({1})), interval)["hourly_buckets"].is_null()) << interval;
}

std::vector<std::string> timesOf(const Value& records) {
  std::vector<std::string> out;
  // Labels look like "2025-03-14 09:30:00-04:00": eleven characters of date and blank come first,
  // and the next five are the hour and minute, which identify the bar.
  for (const Value& r : records) out.push_back(r["time"].get<std::string>().substr(11, 5));
  return out;
}

TEST(FlowMeterCompute, TopBarsSortedStableAndCut) {
  // Inflows 100, 300, 300.4 (rounds to 300), 50, 20, 10; outflows -5, -70, -70, -1.
  Value r = fm::computeFlow(historyOf(flows({100, 300, 300.4, 50, 20, 10, -5, -70, -70, -1})), "1m");
  // Sorting uses the rounded flows, so 300 and 300.4 tie and the earlier bar stays first; sorting
  // the raw flows would put 09:32 ahead. The list stops at five, which drops the flow of 10 at
  // 09:35.
  EXPECT_EQ(timesOf(r["top_inflow"]), (std::vector<std::string>{"09:31", "09:32", "09:30", "09:33", "09:34"}));
  // Outflows are ranked from the most negative upward, and the two bars of -70 again keep their
  // time order.
  EXPECT_EQ(timesOf(r["top_outflow"]), (std::vector<std::string>{"09:37", "09:38", "09:36", "09:39"}));

  Value three = fm::computeFlow(historyOf(flows({10, 30, 20})), "1m");
  EXPECT_EQ(timesOf(three["top_inflow"]), (std::vector<std::string>{"09:31", "09:32", "09:30"}));
  EXPECT_TRUE(three["top_outflow"].empty());
}

TEST(FlowMeterCompute, RecentBarsAreTheLastTen) {
  std::vector<double> many(25, 10.0), few(7, 10.0);
  Value r = fm::computeFlow(historyOf(flows(many)), "15m");
  ASSERT_EQ(r["recent_bars"].size(), 10u);
  // The 25 bars run from 09:30 to 09:54. The last ten begin at index 15, fifteen minutes after the
  // open, and are listed oldest first.
  EXPECT_EQ(r["recent_bars"].front()["time"], "2025-03-14 09:45:00-04:00");  // bar 16
  EXPECT_EQ(r["recent_bars"].back()["time"], "2025-03-14 09:54:00-04:00");   // bar 25
  EXPECT_EQ(fm::computeFlow(historyOf(flows(few)), "15m")["recent_bars"].size(), 7u);
}

TEST(FlowMeterCompute, CellsConvertAndBadTablesThrow) {
  // Texts of numbers convert; a volume is truncated toward zero.
  Value ok = fm::computeFlow(historyOf({{nyAt(10, 0), "11", "9", " 10.5 ", 150.9}}), "1d");
  EXPECT_EQ(ok["recent_bars"][0]["volume"], 150);
  EXPECT_DOUBLE_EQ(ok["recent_bars"][0]["close"].get<double>(), 10.5);

  struct Case {
    const char* what;
    yahoo::PriceHistory history;
    const char* message;
  };
  yahoo::PriceHistory noClose = historyOf(flows({1}));
  noClose.table.dropColumn("Close");
  std::vector<Case> cases;
  cases.push_back({"no Close column", noClose, "no 'Close' column"});
  cases.push_back({"text price", historyOf({{nyAt(10, 0), "abc", 9, 10, 1}}), "'High'"});
  // The bar is named on the exchange's clock, as the bars and buckets are shown.
  cases.push_back({"null volume", historyOf({{nyAt(10, 0), 11, 9, 10, nullptr}}),
                   "volume nan of the bar at 2025-03-14 10:00:00-04:00 cannot"});
  // A null and a NaN volume end in the same error: the null is already reported as "nan" in the
  // case above. Prices may be unknown in a bucket, but a volume has to become an integer.
  cases.push_back({"NaN volume", historyOf({{nyAt(10, 0), 11, 9, 10, kNaN}}), "cannot be converted to an integer"});
  yahoo::PriceHistory badLabel = historyOf(flows({1}));
  badLabel.table.setLabel(0, "yesterday");
  cases.push_back({"label not a time", badLabel, "not labelled with a time"});
  for (const Case& c : cases) {
    try {
      // The result is of no interest; reaching the next line means nothing was thrown. Only
      // invalid_argument is caught, so an exception of an unrelated type escapes and fails the
      // test too.
      fm::computeFlow(c.history, "1m");
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// ---- buckets

fm::BarSeries seriesOf(const std::vector<ChartBar>& bars, const date::time_zone* zone = newYork()) {
  // barSeries is given the table alone, without the history's zone. Tests therefore pass the zone
  // once more to aggregateBuckets, and both must be the same zone.
  return fm::barSeries(historyOf(bars, zone).table);
}

TEST(FlowMeterBuckets, FlooredToHalfHoursOfTheWallClock) {
  struct Case {
    const char* what;
    std::vector<TimePoint> times;
    const date::time_zone* zone;
    std::vector<std::string> buckets;
  };
  const auto* kathmandu = date::locate_zone("Asia/Kathmandu");  // UTC+05:45: not a half-hour offset
  // 10:00 in Kathmandu is 04:15 UTC. Flooring in UTC would split 10:05 and 10:29 into buckets
  // starting at 09:45 and 10:15 local time; flooring the wall clock keeps both in the one at
  // 10:00.
  const TimePoint ktm10 = kathmandu->to_sys(date::local_days{date::year{2025} / 3 / 14} + 10h);
  // 2024-11-03: New York's clocks go back at 02:00 EDT, so 01:00-02:00 happens twice.
  const TimePoint fallBack = date::sys_days{date::year{2024} / 11 / 3} + 5h + 15min;  // 01:15 EDT
  std::vector<TimePoint> wholeDay;
  // These are the 390 minutes of a trading day, 09:30 to 15:59. They fill 13 buckets of 30 bars,
  // and no bar at 16:00 opens a fourteenth.
  for (int m = 0; m < 390; ++m) wholeDay.push_back(nyAt(9, 30) + std::chrono::minutes(m));
  const Case cases[] = {
      {"09:30-09:59 one bucket, 10:00 the next",
       {nyAt(9, 30), nyAt(9, 45), nyAt(9, 59), nyAt(10, 0)},
       newYork(),
       {"2025-03-14 09:30:00-04:00", "2025-03-14 10:00:00-04:00"}},
      {"09:45 and 10:05", {nyAt(9, 45), nyAt(10, 5)}, newYork(),
       {"2025-03-14 09:30:00-04:00", "2025-03-14 10:00:00-04:00"}},
      {"wall clock of a +05:45 zone", {ktm10 + 5min, ktm10 + 29min}, kathmandu, {"2025-03-14 10:00:00+05:45"}},
      {"repeated hour", {fallBack, fallBack + 1h}, newYork(),
       {"2024-11-03 01:00:00-04:00", "2024-11-03 01:00:00-05:00"}},
      {"no zone: UTC", {nyAt(9, 45)}, nullptr, {"2025-03-14 13:30:00+00:00"}},
  };
  // Only the times and the zone vary. In the repeated hour both bars read 01:15 on the wall clock,
  // so the UTC offset has to be part of a bucket's identity; without it the two hours would merge
  // into one.
  for (const Case& c : cases) {
    std::vector<ChartBar> bars;
    for (TimePoint t : c.times) bars.push_back({t, 11, 9, 10.5, 10});
    Value b = fm::aggregateBuckets(seriesOf(bars, c.zone), c.zone);
    std::vector<std::string> got;
    for (const Value& r : b) got.push_back(r["time"]);
    EXPECT_EQ(got, c.buckets) << c.what;
  }

  std::vector<ChartBar> day;
  for (TimePoint t : wholeDay) day.push_back({t, 11, 9, 10.5, 10});
  Value b = fm::aggregateBuckets(seriesOf(day), newYork());
  ASSERT_EQ(b.size(), 13u);
  EXPECT_EQ(b.front()["time"], "2025-03-14 09:30:00-04:00");
  EXPECT_EQ(b.back()["time"], "2025-03-14 15:30:00-04:00");
  for (const Value& r : b) EXPECT_EQ(r["total_bars"], 30);
}

TEST(FlowMeterBuckets, BucketFigures) {
  // Prices: closes 10, 11, 12; highs 10.5, 11.5, 12.25; lows 9.5, 10.5, 11.5.
  Value prices = fm::aggregateBuckets(seriesOf({{nyAt(9, 31), 10.5, 9.5, 10, 1},
                                                {nyAt(9, 32), 11.5, 10.5, 11, 1},
                                                {nyAt(9, 33), 12.25, 11.5, 12, 1}}),
                                      newYork());
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_DOUBLE_EQ(prices[0]["avg_close"].get<double>(), 11.0);
  EXPECT_DOUBLE_EQ(prices[0]["high"].get<double>(), 12.25);
  EXPECT_DOUBLE_EQ(prices[0]["low"].get<double>(), 9.5);
  EXPECT_EQ(prices[0]["total_bars"], 3);

  Value mixed = fm::aggregateBuckets(seriesOf(flows({300, -100})), newYork());
  // The pair gives closes 11 and 9, highs 12 and 13, lows 7 and 8, volumes 30 and 10. Hence the
  // mean 10, the extremes 13 and 7, and the volume 40. The outflow is shown as a positive amount
  // and subtracted for net_flow.
  EXPECT_EQ(mixed[0].dump(),
            R"({"time":"2025-03-14 09:30:00-04:00","inflow":300.0,"outflow":100.0,"inflow_bars":1,"outflow_bars":1,)"
            R"("total_bars":2,"total_volume":40,"avg_close":10.0,"high":13.0,"low":7.0,"net_flow":200.0,)"
            R"("dominant":"inflow"})");

  // A zero-volume outflow bar counts in outflow_bars and adds nothing.
  Value zero = fm::aggregateBuckets(seriesOf({flowBar(nyAt(9, 31), 10, 0, false)}), newYork());
  // A bucket counts bars by direction, not by flow, so this bar is counted here while the
  // summary's bar_stats would leave it out.
  EXPECT_EQ(zero[0]["outflow_bars"], 1);
  EXPECT_DOUBLE_EQ(zero[0]["outflow"].get<double>(), 0.0);
  EXPECT_EQ(zero[0]["dominant"], "neutral");

  Value even = fm::aggregateBuckets(seriesOf(flows({100, -100})), newYork());
  EXPECT_DOUBLE_EQ(even[0]["net_flow"].get<double>(), 0.0);
  EXPECT_EQ(even[0]["dominant"], "neutral");

  Value volumes = fm::aggregateBuckets(seriesOf({{nyAt(9, 31), 11, 9, 10.5, 150.9}, {nyAt(9, 32), 11, 9, 10.5, 49.9}}),
                                       newYork());
  // Each volume is cut to an integer before adding: 150 + 49 is 199. Adding first would give 200.8
  // and then 200.
  EXPECT_EQ(volumes[0]["total_volume"], 199);

  EXPECT_EQ(fm::aggregateBuckets(seriesOf({}), newYork()), Value::array());

  // Prices that are not known: no extreme to report; the close makes the mean unknown.
  Value unknown = fm::aggregateBuckets(seriesOf({{nyAt(9, 31), nullptr, nullptr, nullptr, 5}}), newYork());
  // With no known high or low there is nothing to compare, so the extremes are null. The mean has
  // no such exception: one unknown close carries through the sum, and the result reads as NaN.
  EXPECT_TRUE(unknown[0]["high"].is_null());
  EXPECT_TRUE(unknown[0]["low"].is_null());
  EXPECT_TRUE(std::isnan(unknown[0]["avg_close"].get<double>()));
}

TEST(FlowMeterBuckets, HalfEvenRoundingOfSums) {
  struct Case {
    double flow, inflow;
  };
  // Both flows are exact ties in binary, so the rule for ties alone decides. Rounding half up
  // would turn 1234.5 into 1235; half to even gives 1234, and takes 1235.5 up to 1236.
  for (const Case& c : {Case{1234.5, 1234.0}, Case{1235.5, 1236.0}}) {
    // The series is filled by hand because its vectors run in parallel, one entry per bar, and
    // must have equal lengths. The flow is set apart from price and volume, here 10 and 1, which
    // shows that aggregateBuckets takes the stored signedFlow and does not compute it again.
    fm::BarSeries s;
    s.time = {nyAt(9, 30)};
    s.close = {10};
    s.high = {11};
    s.low = {9};
    s.volume = {1};
    s.direction = {1};
    s.signedFlow = {c.flow};
    Value b = fm::aggregateBuckets(s, newYork());
    EXPECT_DOUBLE_EQ(b[0]["inflow"].get<double>(), c.inflow) << c.flow;
    EXPECT_TRUE(b[0]["inflow"].is_number_float());
  }
}

// ---- the command

// A chart answer of bars one minute apart from 09:30 New York time on 2025-03-14, each with
// high 11, low 9, close 10.5 (an inflow) and the volume given; a null volume is sent as null.
std::string chartJson(const std::vector<Value>& volumes) {
  Value ts = Value::array(), high = Value::array(), low = Value::array(), close = Value::array(),
        open = Value::array(), vol = Value::array();
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // The service sends times as whole seconds since the epoch. The arrays are matched by
    // position, so each pass of the loop must add exactly one entry to every one of them.
    ts.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                     (nyAt(9, 30) + std::chrono::minutes(i)).time_since_epoch())
                     .count());
    open.push_back(10);
    high.push_back(11);
    low.push_back(9);
    close.push_back(10.5);
    vol.push_back(volumes[i]);
  }
  Value quote = {{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", vol}};
  Value result = {{"meta", {{"symbol", "AAPL"}, {"exchangeTimezoneName", "America/New_York"}}},
                  {"timestamp", ts},
                  {"indicators", {{"quote", Value::array({quote})}}}};
  return Value{{"chart", {{"result", Value::array({result})}, {"error", nullptr}}}}.dump();
}

class FlowMeterCommandTest : public quorvex::test::YahooHostTest {
 protected:
  static constexpr const char* kChart = "/v8/finance/chart/AAPL";
};

TEST_F(FlowMeterCommandTest, TodayWithBuckets) {
  server.on(kChart, Reply::json(chartJson({100, 200, 300})));
  // The quotes keep the blanks inside the argument. The command has to trim and upper-case the
  // symbol, or its request would miss the path registered for AAPL.
  Value r = run("fmeter \" aapl \"");
  EXPECT_EQ(keysOf(r), (std::vector<std::string>{"symbol", "source", "as_of", "config", "flow_direction", "summary",
                                                 "bar_stats", "top_inflow", "top_outflow", "recent_bars",
                                                 "hourly_buckets", "note"}))
      << r.dump();
  EXPECT_EQ(r["symbol"], "AAPL");
  EXPECT_EQ(r["source"], "yahoo_finance");
  // The date is not taken from the bars, which are from 2025-03-14.
  EXPECT_EQ(r["as_of"], "2024-04-10");
  EXPECT_EQ(r["config"].dump(), R"j({"period":"1d","interval":"1m","label":"Today (1m bars)"})j");
  EXPECT_DOUBLE_EQ(r["summary"]["total_inflow"].get<double>(), 6100.0);  // 10.1666... * 600
  ASSERT_EQ(r["hourly_buckets"].size(), 1u);
  EXPECT_EQ(r["hourly_buckets"][0]["time"], "2025-03-14 09:30:00-04:00");
  EXPECT_EQ(r["hourly_buckets"][0]["total_volume"], 600);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.param("range").value_or(""), "1d") << q.target;
  EXPECT_EQ(q.param("interval").value_or(""), "1m") << q.target;
}

TEST_F(FlowMeterCommandTest, PeriodWordChoosesTheRequest) {
  server.on("/v8/finance/chart/MSFT", Reply::json(chartJson({100})));
  Value r = run("flow-meter msft 1W");
  EXPECT_EQ(r["config"].dump(), R"j({"period":"1wk","interval":"30m","label":"Last week (30m bars)"})j");
  EXPECT_TRUE(r["hourly_buckets"].is_null());
  EXPECT_EQ(server.requests()[0].param("range").value_or(""), "1wk");
  EXPECT_EQ(server.requests()[0].param("interval").value_or(""), "30m");
}

// A period word that names no period is refused before any request, naming the periods; the
// line fails.
TEST_F(FlowMeterCommandTest, AnUnreadablePeriodWordAsksNothing) {
  server.on(kChart, Reply::json(chartJson({100})));
  for (const char* word : {"7w", "10y", "abc"}) {
    SCOPED_TRACE(word);
    log.clear();
    // The counter is read before the line runs and compared by difference, since earlier passes of
    // the loop have already raised it.
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_TRUE(run(std::string("flow-meter AAPL ") + word).is_null());
    EXPECT_EQ(log.messages(hobkit::log::Level::error),
              std::vector<std::string>{"[flow-meter] period_str: '" + std::string(word) +
                                       "' rejected: no such period; use 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo or 1y"});
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FlowMeterCommandTest, BlankSymbolAsksNothing) {
  // A missing symbol is answered with an error object, unlike an unknown period word, which fails
  // the line and gives null.
  for (const char* line : {"flow-meter", "fmeter \"  \" 1d"})
    EXPECT_EQ(run(line).dump(), R"({"error":"Symbol is required. Usage: flow-meter <symbol> [period]"})") << line;
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FlowMeterCommandTest, FailedRequestsAndNoBars) {
  Reply stalled;
  stalled.stall = true;
  // The reply is well formed but has no timestamps and an empty quote, so the fetch succeeds and
  // the command itself must notice that there are no bars.
  const std::string empty =
      R"({"chart":{"result":[{"meta":{"exchangeTimezoneName":"America/New_York"},"indicators":{"quote":[{}]}}],)"
      R"("error":null}})";
  struct Case {
    const char* what;
    Reply reply;
    const char* error;  // the beginning of the "error" text
  };
  const Case cases[] = {
      {"server error", Reply::json("{}", 500), "Failed to fetch data: "},
      {"rate limited", Reply::text("Too Many Requests", 429), "Failed to fetch data: "},
      {"stall", stalled, "Failed to fetch data: "},
      {"no bars", Reply::json(empty), "No data for period=1d, interval=1m"},
  };
  // Short limits keep the stalled cases brief. The 0.3 is the wait for a response, which the
  // message checked at the end of this test repeats.
  quorvex::services::yahoo::setLimits({0.5, 0.3, 1});
  for (const Case& c : cases) {
    server.on(kChart, c.reply);
    log.clear();
    Value r = run("fmeter AAPL");
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"symbol", "source", "as_of", "error"})) << c.what;
    // Searching backward from position 0 can match only at the start, so this tests a prefix; what
    // follows it depends on the failure.
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << c.what << ": " << r.dump();
    // One warning says it too.
    EXPECT_EQ(log.messages(hobkit::log::Level::warning),
              std::vector<std::string>{"[flow-meter] AAPL: " + r["error"].get<std::string>()})
        << c.what;
  }
  // A service that never answers: the time waited and the address asked.
  server.on(kChart, stalled);
  EXPECT_NE(run("fmeter AAPL")["error"].get<std::string>().find("waiting for the response from " + server.base() +
                                                                 kChart + " timed out after 0.3 s"),
            std::string::npos);
}

// Ctrl-C while the chart request is held: the line stops at once (the time-outs are far off)
// and answers no "Failed to fetch data".
TEST_F(FlowMeterCommandTest, StoppedWhileTheServiceIsSilent) {
  Reply stalled;
  stalled.stall = true;
  server.on(kChart, stalled);
  quorvex::services::yahoo::setLimits({30, 30, 60});
  for (const char* line : {"flow-meter AAPL", "fmeter AAPL 1w"}) {
    SCOPED_TRACE(line);
    // Both lines ask for the same path, so the first line's request is removed before the second
    // one starts.
    server.clearRequests();
    const auto ended = runStoppedAt(line, kChart);
    ASSERT_TRUE(ended) << "the line did not stop";
    EXPECT_TRUE(hobkit::blocking::isCancellation(*ended));
  }
  // A stopped line is not a failed one: the cancellation passes through without a "Command failed"
  // entry, and the console can run the next line.
  EXPECT_FALSE(log.contains("Command failed"));
  server.on(kChart, Reply::json(chartJson({100})));
  EXPECT_EQ(run("fmeter AAPL")["bar_stats"]["total_bars"], 1);
}

TEST_F(FlowMeterCommandTest, TheFailureTextNamesTheStatus) {
  server.on(kChart, Reply::text("Too Many Requests", 429));
  Value r = run("fmeter AAPL");
  // The body says "Too Many Requests" without the number, so 429 can only have come from the
  // response status.
  EXPECT_NE(r["error"].get<std::string>().find("429"), std::string::npos) << r.dump();
}

TEST_F(FlowMeterCommandTest, UnusableBarsReachTheDispatcher) {
  // A bar without a volume has no integer volume: the command fails, the console goes on.
  server.on(kChart, Reply::json(chartJson({100, nullptr})));
  // One bar without a volume spoils the whole answer, although the first bar is usable. The bar is
  // neither skipped nor taken as zero, and the exception is logged by the dispatcher instead of
  // becoming an "error" answer.
  EXPECT_TRUE(run("fmeter AAPL").is_null());
  EXPECT_TRUE(log.contains("[fmeter] Command failed"));
  server.on(kChart, Reply::json(chartJson({100})));
  EXPECT_EQ(run("fmeter AAPL")["bar_stats"]["total_bars"], 1);
}

TEST_F(FlowMeterCommandTest, ProxyFromTheEnvironment) {
  // The proxy setting outlives a single command, so it is saved here and put back at the end;
  // otherwise later tests would send their requests through this test's server.
  const auto saved = quorvex::services::yahoo::proxy();
  quorvex::services::yahoo::setProxy({});
  server.on(kChart, Reply::json(chartJson({100})));
  proxy.set("");  // set but empty: left alone
  run("fmeter AAPL");
  EXPECT_TRUE(quorvex::services::yahoo::proxy().empty());
  // The proxy is the loopback server itself; whether it tunnels is the HTTP client's business.
  const std::string address = server.base();
  proxy.set(address);
  run("fmeter AAPL");
  // One address from the environment is entered for both schemes.
  EXPECT_EQ(quorvex::services::yahoo::proxy(), (quorvex::services::yahoo::Proxies{{"https", address}, {"http", address}}));
  proxy.set(std::nullopt);  // unset: the setting stays
  run("earnings AAPL");
  EXPECT_EQ(quorvex::services::yahoo::proxy().size(), 2u);
  quorvex::services::yahoo::setProxy(saved);
}

TEST_F(FlowMeterCommandTest, RecordedDailyChartAcrossASplit) {
  auto body = referenceBody("chart-AAPL-2020-08-31-to-2020-11-07.json");
  // The recording is optional data, so its absence skips the test instead of failing it.
  if (!body) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("yahoo"));
  server.on(kChart, Reply::json(*body));
  Value r = run("fmeter AAPL 3mo");
  ASSERT_TRUE(r.contains("summary")) << r.dump().substr(0, 400);
  const Value doc = Value::parse(*body);
  std::size_t stamps = doc["chart"]["result"][0]["timestamp"].size();
  // Every timestamp in the recording must become a bar, so none may be dropped on the way from the
  // reply to the table.
  EXPECT_EQ(r["bar_stats"]["total_bars"], stamps);
  EXPECT_EQ(r["bar_stats"]["interval"], "1d");
  EXPECT_TRUE(r["hourly_buckets"].is_null());
  // Daily bars are labelled by their exchange date at midnight in New York.
  EXPECT_EQ(r["recent_bars"][9]["time"].get<std::string>().substr(10), " 00:00:00-05:00");
  const Value& s = r["summary"];
  // The net must equal the difference of the two totals as shown. Rounding an unrounded net
  // separately could leave it one off from what a reader works out.
  EXPECT_DOUBLE_EQ(s["net_flow"].get<double>(), s["total_inflow"].get<double>() - s["total_outflow"].get<double>());
}

}  // namespace
