#pragma once
// Included first in each benchmark source of the sanitizer build's one benchmark program
// (bench/CMakeLists.txt): a benchmark named "source:<the source's name>", registered as the
// source's static objects are made, before the source's own benchmarks. The program lists its
// benchmarks in the order they were registered, so the benchmarks listed after a source's mark, up
// to the next mark, are that source's: bench/run_once.py runs and checks one source's at a time.
#include <benchmark/benchmark.h>

namespace {
[[maybe_unused]] const bool quorvexBenchSourceMarked = [] {
  benchmark::RegisterBenchmark("source:" QUORVEX_BENCH_SOURCE, [](benchmark::State& state) {
    for (auto _ : state) {
    }
  });
  return true;
}();
}  // namespace
