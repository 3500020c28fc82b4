// Trivial tasks through the background process pool with two workers. One iteration is a
// whole scope: start the workers, submit the batch, wait for every task, join the workers.
#include <benchmark/benchmark.h>

#include "hobkit/log.hpp"
#include "hobkit/procpool.hpp"

using hobkit::Value;
using namespace hobkit::procpool;

namespace {

void BM_PoolTasks(benchmark::State& state) {
  // The pool's start and stop lines would be written once per iteration.
  hobkit::log::setLevel(hobkit::log::Level::warning);
  registerTarget("bench_noop", [](const Value& args) { benchmark::DoNotOptimize(args.size()); });
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    BackgroundProcessPool pool("bench_noop", 1.0, 2);
    BackgroundProcessPool::Scope scope(pool);
    for (int i = 0; i < batch; ++i) scope.submit(Value::array({i}));
    scope.close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

}  // namespace

BENCHMARK(BM_PoolTasks)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
