// The calendar command's trading mode over long ranges: one day entry per calendar day, the
// sessions and holidays walked alongside the days.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>

#include "bench_host.hpp"

namespace {

using hobkit::Value;

// Trading mode from 1990-01-01 over `years` whole years, NYSE in its own zone, through the
// host's dispatcher as the console runs it.
void BM_CalendarTrading(benchmark::State& st) {
  const int years = static_cast<int>(st.range(0));
  ::unsetenv("QUORVEX_EXCHANGE");
  ::unsetenv("QUORVEX_TIMEZONE");
  benchhost::BenchHost bh(0);
  const std::string line = fmt::format("calendar 1990-01-01 {}-12-31", 1990 + years - 1);
  auto once = [&] { return bh.host->run(line); };
  const Value first = once();  // the calendar works its years out at its first lookup
  if (!first.is_object() || !first.contains("days")) {
    st.SkipWithError("calendar gave no days");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(once());
  st.counters["days"] = static_cast<double>(first["days"].size());
}
BENCHMARK(BM_CalendarTrading)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
