// Option exposure commands.
//
// BM_PainPoint/<strikes>: the pain-point evaluation over a made chain of <strikes> strikes, each
// with call and put open interest. Every strike is weighed against every strike of both sides,
// so the time grows with the square of the strikes (compare 200 with 2,000: about 100 times).
// BM_ParseChain: the open-interest client's parse of a chains answer of 2,000 options.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "quorvex/cmds/indicators/exposure.hpp"
#include "quorvex/services/tradier.hpp"

namespace {

namespace ind = quorvex::cmds::indicators;
namespace services = quorvex::services;

// Strikes 100.0, 100.5, ... with open interest that varies from strike to strike.
services::tradier::OIChain madeChain(int strikes) {
  services::tradier::OIChain chain;
  chain.reserve(2 * static_cast<std::size_t>(strikes));
  for (int i = 0; i < strikes; ++i) {
    const double strike = 100.0 + 0.5 * i;
    chain.push_back({strike, "call", 100 + (i * 37) % 1000});
    chain.push_back({strike, "put", 100 + (i * 53) % 1000});
  }
  return chain;
}

void BM_PainPoint(benchmark::State& st) {
  const auto folded = ind::foldChain(madeChain(static_cast<int>(st.range(0))));
  for (auto _ : st) {
    auto p = ind::painPoint(folded);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PainPoint)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ParseChain(benchmark::State& st) {
  std::string body = R"({"options": {"option": [)";
  for (int i = 0; i < 1000; ++i) {
    const double strike = 100.0 + 0.5 * i;
    for (const char* side : {"call", "put"}) {
      if (body.back() == '}') body += ", ";
      body += fmt::format(
          R"({{"symbol": "SPY260417{}{:08}", "strike": {:.1f}, "option_type": "{}", "open_interest": {}, )"
          R"("bid": 1.25, "ask": 1.3, "volume": 120, "expiration_date": "2026-04-17"}})",
          side[0] == 'c' ? 'C' : 'P', static_cast<long long>(strike * 1000), strike, side, 100 + (i * 37) % 1000);
    }
  }
  body += "]}}";
  for (auto _ : st) {
    auto chain = services::tradier::parseTradierChain(body);
    benchmark::DoNotOptimize(chain);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseChain)->Unit(benchmark::kMicrosecond);

}  // namespace
