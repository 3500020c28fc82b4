// The persistent cache on a file in a temporary directory: one write (its own transaction) and
// one read of a quote-group-sized value.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "quorvex/host/cache.hpp"

namespace fs = std::filesystem;
using quorvex::host::Cache;
using quorvex::host::Value;

namespace {

class TempCache {
 public:
  explicit TempCache(std::chrono::milliseconds shareWindow = std::chrono::milliseconds{50}) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qvx-bench-cache-" + std::to_string(rd()));
    fs::create_directories(dir_);
    cache_ = std::make_unique<Cache>(dir_ / "cache.sqlite", shareWindow);
  }
  ~TempCache() {
    cache_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Cache& cache() { return *cache_; }

 private:
  fs::path dir_;
  std::unique_ptr<Cache> cache_;
};

// A quote group of a dozen symbols, as gadd stores it.
Value groupValue() {
  return quorvex::host::makeSet(std::vector<std::string>{"AAPL", "MSFT", "SPY", "QQQ", "NVDA", "AMD", "TSLA",
                                                         "SPY240412C00500000", "SPY240412P00495000", "/ESM5",
                                                         "VIX", "SPX"});
}

constexpr int kKeys = 1000;

void BM_CacheSet(benchmark::State& state) {
  TempCache tc;
  auto value = groupValue();
  int i = 0;
  for (auto _ : state) {
    tc.cache().set({"quotes", "group-" + std::to_string(i++ % kKeys)}, value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheSet);

// Reads as the console makes them (values it has read or written are remembered).
void BM_CacheGet(benchmark::State& state) {
  TempCache tc;
  auto value = groupValue();
  for (int i = 0; i < kKeys; ++i) tc.cache().set({"quotes", "group-" + std::to_string(i)}, value);
  int i = 0;
  for (auto _ : state) {
    auto v = tc.cache().get({"quotes", "group-" + std::to_string(i++ % kKeys)});
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGet);

// Reads when every one must look at the file for other consoles' writes (no sharing window).
void BM_CacheGetShared(benchmark::State& state) {
  TempCache tc(std::chrono::milliseconds{0});
  auto value = groupValue();
  for (int i = 0; i < kKeys; ++i) tc.cache().set({"quotes", "group-" + std::to_string(i)}, value);
  int i = 0;
  for (auto _ : state) {
    auto v = tc.cache().get({"quotes", "group-" + std::to_string(i++ % kKeys)});
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheGetShared);

}  // namespace
