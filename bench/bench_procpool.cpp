// Trivial tasks through the background process pool with two workers. One iteration is a
// whole scope: start the workers, submit the batch, wait for every task, join the workers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

// One task whose argument is the benchmark's argument in MiB of text (300 when timed; the
// run-once test takes the small size), in a child process of its own so that its peak resident
// memory (ru_maxrss) is the pool's alone: reports the peak and what the argument itself holds,
// both in MiB.
void BM_PoolLargeArgumentPeakMemory(benchmark::State& state) {
  hobkit::log::setLevel(hobkit::log::Level::warning);
  registerTarget("bench_size", [](const Value& args) { benchmark::DoNotOptimize(args.size()); });
  const std::size_t kSize = static_cast<std::size_t>(state.range(0)) << 20;
  double peakMiB = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      {
        BackgroundProcessPool pool("bench_size", 1.0, 1);
        BackgroundProcessPool::Scope scope(pool);
        Value args = Value::array({std::string(kSize, 'x')});
        scope.submit(std::move(args));
        scope.close();
      }
      struct rusage use {};
      ::getrusage(RUSAGE_SELF, &use);
      const long kib = use.ru_maxrss;
      (void)!::write(fds[1], &kib, sizeof kib);
      ::_exit(0);
    }
    ::close(fds[1]);
    long kib = 0;
    (void)!::read(fds[0], &kib, sizeof kib);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    peakMiB = static_cast<double>(kib) / 1024.0;
  }
  state.counters["peak_rss_MiB"] = peakMiB;
  state.counters["argument_MiB"] = static_cast<double>(kSize >> 20);
}

}  // namespace

BENCHMARK(BM_PoolLargeArgumentPeakMemory)->Arg(8)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolTasks)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
