// Table operations on execution-sized tables.
//
// BM_GroupByAgg: 10,000 fills over 500 orders, grouped by (orderId, side, localSymbol) with the
// aggregations the executions report asks for (first date and time, last time, mean price, summed
// shares, total and commission, mean commission per share). The grouping sorts the rows once,
// so the time grows as n log n.
// BM_ResampleHalfHour: 10,000 fills across one trading day in New York, put into half-hour
// intervals with a sum, a distinct count and a count.
// BM_DayLevels: daylevels' bar table over 5,000 daily bars: the bar fields narrowed, then the
// change, seven rolling averages with their sides, Bollinger bands and z-score, range and ATR,
// rounded to 2 decimals. Only the table work is timed (the bars are made once).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "hobkit/frame.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/utilities/daylevels.hpp"
#include "sequence.hpp"

namespace {

using hobkit::Value;
using hobkit::frame::Agg;
using hobkit::frame::Frame;

constexpr int kFills = 10'000;
constexpr int kOrders = 500;

Frame fills() {
  FixedSequence rng;
  const char* symbols[] = {"AAPL", "MSFT", "SPY", "QQQ", "NVDA", "SPXW  261211C05000000", "TSLA", "AMZN"};
  Frame f;
  for (int i = 0; i < kFills; ++i) {
    int order = static_cast<int>(rng.high() % kOrders);
    double price = 100.0 + static_cast<double>(rng.high() % 10'000) / 100.0;
    int shares = 1 + static_cast<int>(rng.high() % 100);
    int second = static_cast<int>(rng.high() % (390 * 60));
    f.addRow({{"orderId", fmt::format("{}", 1000 + order)},
              {"side", order % 3 == 0 ? "SLD" : "BOT"},
              {"localSymbol", symbols[order % 8]},
              {"date", fmt::format("2026-12-{:02}", 7 + order % 5)},
              {"time", fmt::format("{:02}:{:02}:{:02}", 9 + (30 * 60 + second) / 3600, (30 * 60 + second) / 60 % 60,
                                   second % 60)},
              {"price", price},
              {"shares", shares},
              {"total", price * shares},
              {"commission", 0.65},
              {"c_each", 0.65 / shares}});
  }
  return f;
}

void BM_GroupByAgg(benchmark::State& state) {
  const Frame f = fills();
  const std::vector<hobkit::frame::NamedAgg> aggs = {
      {"date", Agg::Min, "min"},      {"time", Agg::Min, "min"},        {"time", Agg::Max, "max"},
      {"price", Agg::Mean, "mean"},   {"shares", Agg::Sum, "sum"},      {"total", Agg::Sum, "sum"},
      {"commission", Agg::Sum, "sum"}, {"c_each", Agg::Mean, "mean"}};
  for (auto _ : state) {
    Frame g = f.groupBy({"orderId", "side", "localSymbol"}, aggs);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations() * kFills);
}
BENCHMARK(BM_GroupByAgg)->Unit(benchmark::kMillisecond);

void BM_ResampleHalfHour(benchmark::State& state) {
  const date::time_zone* zone = date::locate_zone("America/New_York");
  // 2026-12-11 09:30 New York is 14:30 UTC; the session lasts 390 minutes.
  const auto open = date::sys_days{date::year{2026} / 12 / 11} + std::chrono::hours{14} +
                    std::chrono::minutes{30};
  Frame f = fills();
  FixedSequence rng;
  std::vector<Value> times;
  for (int i = 0; i < kFills; ++i)
    times.push_back(hobkit::frame::timeCell(open + std::chrono::nanoseconds{static_cast<std::int64_t>(
                                                       rng.high() % (390ull * 60 * 1'000'000'000ull))}));
  f.setColumn("when", std::move(times));
  const std::vector<hobkit::frame::NamedAgg> aggs = {
      {"shares", Agg::Sum, "sum"}, {"localSymbol", Agg::NUnique, "nunique"}, {"orderId", Agg::Count, "count"}};
  for (auto _ : state) {
    Frame r = f.resample("when", std::chrono::minutes{30}, zone, aggs);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kFills);
}
BENCHMARK(BM_ResampleHalfHour)->Unit(benchmark::kMillisecond);

constexpr int kDailyBars = 5'000;

void BM_DayLevels(benchmark::State& state) {
  FixedSequence rng;
  std::vector<ib::BarData> bars;
  double close = 100.0;
  const auto first = date::sys_days{date::year{2007} / 1 / 2} + std::chrono::hours{5};  // midnight in New York
  for (int i = 0; i < kDailyBars; ++i) {
    ib::BarData b;
    b.date = first + date::days{i};
    b.open = close;
    close = std::max(1.0, close + static_cast<double>(static_cast<int>(rng.high() % 401) - 200) / 100.0);
    b.close = close;
    b.high = std::max(b.open, b.close) + static_cast<double>(rng.high() % 100) / 100.0;
    b.low = std::min(b.open, b.close) - static_cast<double>(rng.high() % 100) / 100.0;
    b.volume = static_cast<double>(1'000'000 + rng.high() % 1'000'000);
    b.average = (b.high + b.low + b.close) / 3.0;
    b.barCount = static_cast<int>(1'000 + rng.high() % 5'000);
    bars.push_back(b);
  }
  for (auto _ : state) {
    Frame t = quorvex::cmds::utilities::dayLevelsTable(bars, 2, true);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * kDailyBars);
}
BENCHMARK(BM_DayLevels)->Unit(benchmark::kMillisecond);

}  // namespace
