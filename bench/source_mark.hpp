#pragma once
// The marks of the sanitizer build's one benchmark program (bench/CMakeLists.txt), which compiles
// every benchmark source in one unit, each source after its mark: a benchmark named
// "source:<the source's name>", registered as the unit's static objects are made, in the order
// they stand, so before the source's own benchmarks. The program lists its benchmarks in the order
// they were registered, so the benchmarks listed after a source's mark, up to the next mark, are
// that source's: bench/run_once.py runs and checks one source's at a time.
#include <benchmark/benchmark.h>

#include <string>

inline bool quorvexMarkBenchSource(const char* source) {
  benchmark::RegisterBenchmark((std::string("source:") + source).c_str(), [](benchmark::State& state) {
    for (auto _ : state) {
    }
  });
  return true;
}

// The mark of the source bench/<name>.cpp, where the unit includes it.
#define QUORVEX_BENCH_SOURCE_MARK(name) \
  namespace { \
  [[maybe_unused]] const bool quorvexBenchSourceMarked_##name = quorvexMarkBenchSource(#name); \
  }
