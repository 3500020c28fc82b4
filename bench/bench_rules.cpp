// Rule watching: one market step's evaluation (RuleWatcher::step) of N active rules over 500
// live quotes, none of whose conditions hold (nothing fires). The time per rule should be well
// under a microsecond and should not grow with N (compare per_rule of N = 10 and N = 1000).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "bench_host.hpp"

namespace {

using benchhost::listedSymbol;
using hobkit::Value;

constexpr int kQuotes = 500;

void BM_RuleWatch(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  benchhost::BenchHost bench(kQuotes);
  quorvex::host::Host& host = *bench.host;

  std::string addLine = "add";
  for (int i = 0; i < kQuotes; ++i) addLine += ' ' + listedSymbol(i);
  Value added = host.run(addLine);
  if (!added.is_object() || added["added"].size() != static_cast<std::size_t>(kQuotes)) {
    st.SkipWithError("add did not start every quote");
    return;
  }
  // Prices known, so every comparison reads a real value.
  for (int i = 0; i < 3; ++i) bench.sim->step();
  host.poll();

  // Rules spread over the quotes, each of a few comparisons that never hold together.
  quorvex::host::State& state = host.state();
  for (int i = 0; i < n; ++i) {
    auto id = state.whenruleRuntime->parse(
        fmt::format("{} last > 1e9 or (bid > 0 and ask < 0) or volume < 0: tintset never", listedSymbol(i % kQuotes)));
    state.whenruleRuntime->activate(id, /*once=*/i % 2 == 0);
  }
  state.ruleWatcher().step();  // builds its list of active rules once
  if (state.ruleWatcher().firingsRunning() != 0) {
    st.SkipWithError("a rule fired");
    return;
  }

  for (auto _ : st) state.ruleWatcher().step();

  if (state.ruleWatcher().firingsRunning() != 0) st.SkipWithError("a rule fired");
  st.SetItemsProcessed(st.iterations() * n);
  st.counters["per_rule"] =
      benchmark::Counter(static_cast<double>(st.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RuleWatch)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
