// Exchange calendar queries, after the calendar's one-off build at its first lookup.
//
// BM_Schedule: the NYSE sessions of ten years (2015-2024, about 2,500 sessions with their
// instants); the work is one table read per day and one zone lookup per trading day.
// BM_Holidays: the holiday query, which hands back the list made at the first lookup, and a
// search in it for the next holiday after a day, as the calendar command does.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <date/date.h>

#include "hobkit/exchange_calendar.hpp"

namespace {

namespace ec = hobkit::exchange_calendar;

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

}  // namespace
