// A command line through the dispatcher to a trivial command and back.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hobkit/dispatch.hpp"

namespace asio = boost::asio;
using hobkit::Value;
using namespace hobkit::dispatch;

namespace {

// Two typed arguments, as a small command has.
struct OpNoop : Op {
  std::string symbol;
  double amount = 0;
  std::vector<DArg> argmap() override {
    return {DArg("symbol", &OpNoop::symbol), DArg("amount?", &OpNoop::amount)};
  }
  asio::awaitable<Value> run() override { co_return amount; }
};

// Runs the line it is given through runoplive.
struct OpRelay : Op {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words", &OpRelay::words)}; }
  asio::awaitable<Value> run() override {
    std::string text = words.size() > 1 ? words[1] + " " + words[2] : std::string();
    co_return co_await dispatcher()->runoplive(words.at(0), text);
  }
};

CmdTable table() {
  static OpClass noop{"OpNoop", {"noop", "n"}, "test", "", "", [] { return std::unique_ptr<Op>(new OpNoop); }};
  static OpClass relay{"OpRelay", {"relay"}, "test", "", "", [] { return std::unique_ptr<Op>(new OpRelay); }};
  // A table the size of the console's: the lookup is part of the cost.
  static std::vector<OpClass> filler = [] {
    std::vector<OpClass> v;
    for (int i = 0; i < 80; ++i)
      v.push_back({"OpFiller", {"filler" + std::to_string(i)}, "other", "", "", [] { return std::unique_ptr<Op>(new OpNoop); }});
    return v;
  }();
  CmdTable t;
  for (const auto& f : filler) t["other"][f.names[0]] = &f;
  t["test"]["noop"] = &noop;
  t["test"]["n"] = &noop;
  t["test"]["relay"] = &relay;
  return t;
}

void runLines(benchmark::State& state, std::string line) {
  asio::io_context io;
  Dispatch d(table());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          Value v = co_await d.runop(line);
          benchmark::DoNotOptimize(v);
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

void BM_DispatchLine(benchmark::State& state) { runLines(state, "noop AAPL 10_000.5"); }
BENCHMARK(BM_DispatchLine);

void BM_DispatchLineNested(benchmark::State& state) { runLines(state, "relay noop AAPL 2"); }
BENCHMARK(BM_DispatchLineNested);

}  // namespace
