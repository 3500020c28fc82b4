// Exchange calendar queries, after the calendar's one-off build at its first lookup, and the
// calendar command's trading mode over long ranges.
//
// BM_Schedule: the NYSE sessions of ten years (2015-2024, about 2,500 sessions with their
// instants); the work is one table read per day and one zone lookup per trading day.
// BM_Holidays: the holiday query, which hands back the list made at the first lookup, and a
// search in it for the next holiday after a day, as the calendar command does.
// BM_CalendarTrading: one day entry per calendar day, the sessions and holidays walked alongside
// the days, through the host's dispatcher as the console runs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>

#include <date/date.h>
#include <fmt/format.h>

#include "bench_host.hpp"
#include "hobkit/exchange_calendar.hpp"

namespace {

namespace ec = hobkit::exchange_calendar;
using hobkit::Value;

void BM_Schedule(benchmark::State& state) {
  const auto& cal = ec::lookup("NYSE");
  const date::year_month_day from = date::year{2015} / 1 / 1, to = date::year{2024} / 12 / 31;
  std::size_t n = 0;
  for (auto _ : state) {
    auto sessions = cal.schedule(from, to);
    n = sessions.size();
    benchmark::DoNotOptimize(sessions.data());
  }
  state.counters["sessions"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Schedule)->Unit(benchmark::kMicrosecond);

void BM_Holidays(benchmark::State& state) {
  const auto& cal = ec::lookup("NYSE");
  const date::year_month_day today = date::year{2024} / 4 / 10;
  for (auto _ : state) {
    const auto& hs = cal.holidays();
    auto next = std::upper_bound(hs.begin(), hs.end(), today);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_Holidays);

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
