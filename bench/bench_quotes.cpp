// The quote list: one `add` line with N stock symbols, then one `rm` line with the same N,
// through the dispatcher against the simulated broker. The cost per quote should not grow
// with N (compare the per_quote figures of N = 10 and N = 500).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_host.hpp"

namespace {

using benchhost::listedSymbol;
using hobkit::Value;

// Stocks listed beside the simulated market's own catalogue, the same number for every N, so
// that only the length of the lines changes between runs.
constexpr int kListed = 500;

void BM_AddRemoveQuotes(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  benchhost::BenchHost bench(kListed);
  quorvex::host::Host& host = *bench.host;

  std::string addLine = "add";
  std::string rmLine = "rm";
  for (int i = 0; i < n; ++i) {
    addLine += ' ' + listedSymbol(i);
    rmLine += ' ' + listedSymbol(i);
  }

  auto once = [&]() -> bool {
    Value added = host.run(addLine);
    Value removed = host.run(rmLine);
    return added.is_object() && added["added"].size() == static_cast<std::size_t>(n) && removed.is_object() &&
           removed["result"]["removed"].size() == static_cast<std::size_t>(n);
  };
  // One round before timing: the host remembers what the broker qualified, as it would after
  // the first use of the symbols in a session.
  if (!once()) {
    st.SkipWithError("add or rm did not handle every quote");
    return;
  }
  for (auto _ : st) {
    if (!once()) {
      st.SkipWithError("add or rm did not handle every quote");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
  st.counters["per_quote"] =
      benchmark::Counter(static_cast<double>(st.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddRemoveQuotes)->Arg(10)->Arg(500)->Unit(benchmark::kMicrosecond);

// One `rm` line of N copies of a word that names nothing: the word is resolved (and its warning
// logged) once, so the line costs about the same per word for N = 1,000 and N = 500,000.
void BM_RemoveOneUnknownWordRepeated(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  benchhost::BenchHost bench(kListed);
  quorvex::host::Host& host = *bench.host;
  std::string line = "rm";
  for (int i = 0; i < n; ++i) line += " x";
  for (auto _ : st) {
    Value r = host.run(line);
    if (!r.is_object() || r["result"]["failed"].size() != 1) {
      st.SkipWithError("rm did not report the word once");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
  st.counters["per_word"] =
      benchmark::Counter(static_cast<double>(st.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RemoveOneUnknownWordRepeated)->Arg(1'000)->Arg(500'000)->Unit(benchmark::kMillisecond);

}  // namespace
