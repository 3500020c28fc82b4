// The template engine alone: compiling, rendering and variable discovery of two of the built-in
// rule templates.
// "algo_flipper" exercises block sets with whitespace markers, if/else, |string and +;
// "multi_symbol_flipper" (three symbols) exercises for loops, sets in the loop body, member
// access, get with defaults and loop.last.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dealwire/tmpl.hpp"

namespace {

using dealwire::tmpl::Value;

const Value& builtins() {
  static const Value texts = [] {
    std::ifstream in(std::string(QUORVEX_SOURCE_DIR) + "/tests/fixtures/tmpl/builtin_templates.json");
    std::stringstream s;
    s << in.rdbuf();
    return Value::parse(s.str());
  }();
  return texts;
}

std::string text(const char* name) { return builtins().at(name).get<std::string>(); }

Value algo_flipper_args() {
  return {{"algo_symbol", "MNQ"},  {"watch_symbol", "/NQM5"}, {"trade_symbol", "/MNQ"}, {"evict_symbol", "MNQ"},
          {"timeframe", 35},       {"algo", "fast-ema"},      {"qty", 1},                {"offset", 2.5},
          {"profit_pts", 4},       {"loss_pts", 7},           {"flip_sides", "both"}};
}

Value multi_symbol_args() {
  Value symbols = Value::array();
  symbols.push_back({{"name", "MNQ"}, {"watch_symbol", "/NQM5"}, {"trade_symbol", "/MNQ"}, {"evict_symbol", "MNQ"},
                     {"timeframe", 35}, {"algo", "fast-ema"}, {"qty", 2}});
  symbols.push_back({{"name", "MES"}, {"watch_symbol", "/ESM5"}, {"trade_symbol", "/MES"}, {"evict_symbol", "MES"}});
  symbols.push_back({{"name", "M2K"}, {"watch_symbol", "/RTYM5"}, {"trade_symbol", "/M2K"}, {"evict_symbol", "M2K"},
                     {"qty", 3}});
  return {{"symbols", symbols}, {"base_timeframe", 60}, {"base_algo", "slow-ema"}, {"default_qty", 1}};
}

void render(benchmark::State& state, const char* name, const Value& args) {
  const auto t = dealwire::tmpl::compile(text(name));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = t.render(args);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void compile(benchmark::State& state, const char* name) {
  const std::string source = text(name);
  for (auto _ : state) {
    auto t = dealwire::tmpl::compile(source);
    benchmark::DoNotOptimize(t);
  }
}

// Variable discovery as the rule template executor runs it once per new executor: parse with
// block trimming and left-stripping, then list the undeclared variables.
void undeclared(benchmark::State& state, const char* name) {
  const std::string source = text(name);
  const dealwire::tmpl::Environment env(dealwire::tmpl::Settings{.trim_blocks = true, .lstrip_blocks = true});
  for (auto _ : state) {
    auto names = dealwire::tmpl::undeclared_variables(env.parse(source));
    benchmark::DoNotOptimize(names);
  }
}

// The multi-symbol template over state.range(0) symbol configurations: rendering time should
// grow linearly with the number of symbols.
void BM_TmplRender_MultiSymbolFlipperN(benchmark::State& state) {
  Value args = multi_symbol_args();
  const Value three = args["symbols"];
  args["symbols"] = Value::array();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    Value s = three[static_cast<std::size_t>(i % 3)];
    s["name"] = s["name"].get<std::string>() + std::to_string(i);
    args["symbols"].push_back(std::move(s));
  }
  render(state, "multi_symbol_flipper.dsl", args);
  state.SetComplexityN(state.range(0));
}

// A generated template of state.range(0) lines, each a set followed by an if that reads it:
// compiling should grow linearly with the number of statements.
void BM_TmplCompile_ManyStatements(benchmark::State& state) {
  std::string source;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const std::string v = "v" + std::to_string(i);
    source += "{% set " + v + " = a + '" + v + "' %}{% if " + v + " == b %}" + v + " = {{ " + v + " }}{% endif %}\n";
  }
  for (auto _ : state) {
    auto t = dealwire::tmpl::compile(source);
    benchmark::DoNotOptimize(t);
  }
  state.SetComplexityN(state.range(0));
}

void BM_TmplRender_AlgoFlipper(benchmark::State& state) { render(state, "algo_flipper.dsl", algo_flipper_args()); }
void BM_TmplRender_MultiSymbolFlipper3(benchmark::State& state) {
  render(state, "multi_symbol_flipper.dsl", multi_symbol_args());
}
void BM_TmplCompile_AlgoFlipper(benchmark::State& state) { compile(state, "algo_flipper.dsl"); }
void BM_TmplCompile_MultiSymbolFlipper(benchmark::State& state) { compile(state, "multi_symbol_flipper.dsl"); }

void BM_TmplUndeclared_AlgoFlipper(benchmark::State& state) { undeclared(state, "algo_flipper.dsl"); }
void BM_TmplUndeclared_MultiSymbolFlipper(benchmark::State& state) { undeclared(state, "multi_symbol_flipper.dsl"); }

BENCHMARK(BM_TmplRender_AlgoFlipper);
BENCHMARK(BM_TmplRender_MultiSymbolFlipper3);
BENCHMARK(BM_TmplCompile_AlgoFlipper);
BENCHMARK(BM_TmplCompile_MultiSymbolFlipper);
BENCHMARK(BM_TmplUndeclared_AlgoFlipper);
BENCHMARK(BM_TmplUndeclared_MultiSymbolFlipper);
BENCHMARK(BM_TmplCompile_ManyStatements)->RangeMultiplier(4)->Range(16, 4096)->Complexity(benchmark::oN);
BENCHMARK(BM_TmplRender_MultiSymbolFlipperN)->RangeMultiplier(4)->Range(1, 256)->Complexity(benchmark::oN);

}  // namespace
