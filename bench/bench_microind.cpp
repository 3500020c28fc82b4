// The streaming indicators run on every tick of every quote. Each benchmark makes one update per iteration
// from one million prices of a seeded random walk (wrapping around when the run needs more), and reports
// the heap allocations made inside the timed loop: an update must make none.
//
// The argument is the number of indicators fed in turn. With 1, every update waits for the one before it
// (each average depends on the previous one through a division), so the time is the latency of one
// update. With 64, as with the quotes of a busy console, updates of different indicators overlap and the
// time is the throughput.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "allocation_count.hpp"
#include "quorvex/microind.hpp"

using namespace quorvex::microind;

namespace {

constexpr std::size_t kPrices = 1'000'000;

struct Walk {
  std::vector<double> price, high, low;
  Walk() : price(kPrices), high(kPrices), low(kPrices) {
    std::mt19937_64 rng(20240613);
    std::normal_distribution<double> step(0.0, 0.05);
    std::uniform_real_distribution<double> spread(0.0, 0.1);
    double p = 100.0;
    for (std::size_t i = 0; i < kPrices; ++i) {
      p += step(rng);
      if (p < 1.0) p = 1.0;
      price[i] = p;
      high[i] = p + spread(rng);
      low[i] = p - spread(rng);
    }
  }
};

const Walk& walk() {
  static const Walk w;
  return w;
}

// Feeds `count` indicators made by `make` in turn, one update per iteration, price i going to indicator
// i % count, and reports the allocations made meanwhile.
template <class Make, class Update>
void run(benchmark::State& state, Make make, Update update) {
  using T = decltype(make());
  std::vector<T> ind;
  for (std::int64_t k = 0; k < state.range(0); ++k) ind.push_back(make());
  const std::size_t count = ind.size();
  std::size_t i = 0, k = 0;
  const long before = benchalloc::allocationsSoFar();
  for (auto _ : state) {
    update(ind[k], i);
    if (++i == kPrices) i = 0;
    if (++k == count) k = 0;
  }
  state.counters["allocs"] = static_cast<double>(benchalloc::allocationsSoFar() - before);
  state.SetItemsProcessed(state.iterations());
}

void BM_RSIUpdate(benchmark::State& state) {
  const double* p = walk().price.data();
  run(state, [] { return RSI(); }, [&](RSI& rsi, std::size_t i) { benchmark::DoNotOptimize(rsi.update(p[i])); });
}
BENCHMARK(BM_RSIUpdate)->Arg(1)->Arg(64);

void BM_ATRUpdate(benchmark::State& state) {
  const Walk& w = walk();
  const double *h = w.high.data(), *l = w.low.data(), *c = w.price.data();
  run(state, [] { return ATR(); },
      [&](ATR& atr, std::size_t i) { benchmark::DoNotOptimize(atr.update(h[i], l[i], c[i])); });
}
BENCHMARK(BM_ATRUpdate)->Arg(1)->Arg(64);

void BM_ATRLiveUpdate(benchmark::State& state) {
  const double* p = walk().price.data();
  run(state, [] { return ATRLive(); },  // window of 55 prices
      [&](ATRLive& atr, std::size_t i) { benchmark::DoNotOptimize(atr.update(p[i])); });
}
BENCHMARK(BM_ATRLiveUpdate)->Arg(1)->Arg(64);

void BM_NineTurnUpdate(benchmark::State& state) {
  const double* p = walk().price.data();
  run(state, [] { return NineTurn(); },
      [&](NineTurn& nine, std::size_t i) { benchmark::DoNotOptimize(nine.update(p[i])); });
}
BENCHMARK(BM_NineTurnUpdate)->Arg(1)->Arg(64);

void BM_BarAggregatorUpdate(benchmark::State& state) {
  const double* p = walk().price.data();
  double t = 1.7e9;  // four trades a second on each aggregator: a bar every 240 of its updates
  const double dt = 0.25 / static_cast<double>(state.range(0));
  run(state, [] { return BarAggregator(60); }, [&](BarAggregator& bars, std::size_t i) {
    benchmark::DoNotOptimize(bars.update(p[i], t));
    t += dt;
  });
}
BENCHMARK(BM_BarAggregatorUpdate)->Arg(1)->Arg(64);

}  // namespace
