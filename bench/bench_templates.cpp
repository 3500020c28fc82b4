// Rendering and compiling the built-in rule templates.
//
//   BM_RenderBuiltin/<name>   render the compiled template with the arguments its builder makes
//                             (three symbol configurations for the multi-symbol template)
//   BM_CompileBuiltin/<name>  compile the template text
#include <benchmark/benchmark.h>

#include <string>

#include "dealwire/whenrule_templates.hpp"

namespace {

namespace wt = dealwire::whenrule_templates;
using hobkit::Value;

// Picks arguments by exact template name, suffix included. A name that matches none of the four
// tests gets the multi-symbol arguments at the end, so a new built-in needs its own branch here if
// it reads other variables.
Value argumentsFor(std::string_view name) {
  if (name == "algo_flipper.dsl")
    return wt::create_template_args_for_algo_flipper("MNQ", "/NQM5", "/MNQ", "MNQ", 35, "fast-ema", 1, 2.5, 4, 7);
  if (name == "simple_flipper.dsl")
    return Value{{"buy_condition", "AAPL price < 150"},
                 {"sell_condition", "AAPL price > 160"},
                 {"action_buy", "buy AAPL 100 MKT"},
                 {"action_sell", "sell AAPL 100 MKT"}};
  if (name == "breakout_monitor.dsl")
    return Value{{"symbol", "SPY"}, {"high_level", 450.5}, {"low_level", 440}, {"qty", 10}};
  if (name == "mean_reversion.dsl")
    return Value{{"symbol", "QQQ"}, {"timeframe", 300}, {"rsi_high", 70}, {"rsi_low", 30.5}, {"qty", 5}};
  // The three configurations differ on purpose: the first leaves the optional settings out, the
  // second gives 60, "slow-ema" and 2, and the third passes null for the first two and gives only
  // 3.
  return Value{{"symbols", Value::array({wt::create_symbol_config_for_flipper("MNQ", "/NQM5", "/MNQ", "MNQ"),
                                         wt::create_symbol_config_for_flipper("MES", "/ESM5", "/MES", "MES", 60,
                                                                              "slow-ema", 2),
                                         wt::create_symbol_config_for_flipper("M2K", "/RTYM5", "/M2K", "M2K",
                                                                              nullptr, nullptr, 3)})},
               {"base_timeframe", 35},
               {"base_algo", "fast-ema"},
               {"default_qty", 1}};
}

// Compiling and building the arguments happen before the loop, so only rendering is timed.
void renderBuiltin(benchmark::State& state, std::string_view name, std::string_view text) {
  const auto compiled = dealwire::tmpl::compile(text);
  const Value args = argumentsFor(name);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = compiled.render(args);
    // Summed over every iteration, so the total goes to SetBytesProcessed without multiplying by
    // the iteration count.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void compileBuiltin(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    // The result is destroyed within the iteration, so its teardown is timed too.
    auto compiled = dealwire::tmpl::compile(text);
    benchmark::DoNotOptimize(compiled);
  }
}

// The initializer runs during static initialization, which registers two benchmarks per built-in
// before main runs them.
[[maybe_unused]] const bool registered = [] {
  for (const auto& b : wt::BUILTIN_TEMPLATES) {
    // The lambda captures b by copy because it is called after this loop has ended.
    benchmark::RegisterBenchmark(("BM_RenderBuiltin/" + std::string(b.name)).c_str(),
                                 [b](benchmark::State& s) { renderBuiltin(s, b.name, b.text); });
    benchmark::RegisterBenchmark(("BM_CompileBuiltin/" + std::string(b.name)).c_str(),
                                 [b](benchmark::State& s) { compileBuiltin(s, b.text); });
  }
  return true;
}();

}  // namespace
