// flow-meter's money-flow computation.
//
// BM_ComputeFlow: 20,000 one-minute bars (about 51 trading days of New York hours) through the
// whole computation of a fetched history: the columns read as floats, the per-bar flows, the
// totals, the top five bars each way, the last ten, and the 30-minute buckets (interval "1m").
// The history is made once; only the computation is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include <date/tz.h>

#include "hobkit/frame.hpp"
#include "quorvex/cmds/quotes/flow_meter.hpp"
#include "sequence.hpp"

namespace {

using hobkit::Value;

constexpr int kBars = 20'000;

quorvex::services::yahoo::PriceHistory makeHistory() {
  quorvex::services::yahoo::PriceHistory h;
  h.zone = date::locate_zone("America/New_York");
  h.table = hobkit::frame::Frame({"Open", "High", "Low", "Close", "Volume"});
  FixedSequence rng;
  double price = 100.0;
  auto day = date::local_days{date::year{2025} / 1 / 6};
  int minute = 0;
  for (int i = 0; i < kBars; ++i) {
    if (minute == 390) {
      minute = 0;
      day += date::days{1};
    }
    const auto at = h.zone->to_sys(date::local_time<std::chrono::nanoseconds>{day} + std::chrono::hours{9} +
                                   std::chrono::minutes{30 + minute++});
    const double open = price;
    price *= 1.0 + (rng.unit() - 0.5) * 0.004;
    const double high = std::max(open, price) * (1.0 + rng.unit() * 0.001);
    const double low = std::min(open, price) * (1.0 - rng.unit() * 0.001);
    Value row = {{"Open", open}, {"High", high}, {"Low", low}, {"Close", price},
                 {"Volume", static_cast<double>(1000 + static_cast<int>(rng.unit() * 50'000))}};
    h.table.addRow(row, hobkit::frame::timeCell(at));
  }
  return h;
}

void BM_ComputeFlow(benchmark::State& state) {
  const auto history = makeHistory();
  for (auto _ : state) {
    Value flow = quorvex::cmds::quotes::flow_meter::computeFlow(history, "1m");
    benchmark::DoNotOptimize(flow);
  }
  state.SetItemsProcessed(state.iterations() * kBars);
}
BENCHMARK(BM_ComputeFlow)->Unit(benchmark::kMillisecond);

}  // namespace
