// Order commands through the dispatcher, on the simulated broker's host.
//
// BM_FastPlan/<chain>/<chosen>: one `fast` line in the fraction mode over a chain of <chain>
// strikes, of which the first <chosen> lie within the boundary; the amount buys 50 contracts.
// The host's `chain`, `add` and `buy` are stand-ins (the chain as staged, quotes already live,
// orders not sent), so the figure is the command's own work: choosing the expiration and
// strikes, the plan's passes and forming the orders. The time per run should grow linearly with
// either number (compare 100/200/400 strikes, and 25/50/100 chosen).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_host.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/host.hpp"
#include "support/scratch_dir.hpp"

namespace {

using hobkit::Value;
namespace cmds = quorvex::cmds;
namespace host = quorvex::host;

Value g_chain;

struct IOpChainStandIn : cmds::IOp {
  std::string symbol;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("symbol", &IOpChainStandIn::symbol)}; }
  boost::asio::awaitable<Value> run() override { co_return g_chain; }
};

// `add` (quotes are live already) and `buy` (nothing is sent).
struct IOpNoOp : cmds::IOp {
  std::vector<std::string> words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpNoOp::words)}; }
  boost::asio::awaitable<Value> run() override { co_return Value(); }
};

host::ITickerPtr quote(ib::Contract contract, double bid, double ask, double last) {
  auto t = std::make_shared<ib::BrokerTicker>();
  t->contract = std::move(contract);
  t->bid = bid;
  t->ask = ask;
  t->last = last;
  return std::make_shared<host::ITicker>(t, host::Clock::time_point{});
}

void BM_FastPlan(benchmark::State& st) {
  const int strikes = static_cast<int>(st.range(0));
  const int chosen = static_cast<int>(st.range(1));
  hobkit::log::setConsoleEnabled(false);

  testsupport::ScratchDir dir;
  host::HostOptions options;
  options.commands = quorvex::cmds::programCommands();
  options.dataDir = dir.path();
  options.clientId = 7;
  // Wednesday 10 April 2024, 10:30 US/Eastern.
  options.clock = host::Clock::fixed(host::Clock::fromEastern(2024, 4, 10, 10, 30));
  ib::SimBroker* sim = nullptr;
  options.broker = benchhost::steppedSim(options, &sim);
  host::Host h(options);

  auto chainCls = cmds::makeOpClass<IOpChainStandIn>({"chain"}, "");
  auto noOpCls = cmds::makeOpClass<IOpNoOp>({"add", "buy"}, "");
  hobkit::dispatch::CmdTable table;
  for (const auto& [category, words] : cmds::CMD_TABLE())
    for (const auto& [word, cls] : words)
      if (word != "chain" && word != "buy" && word != "add") table[category][word] = cls;
  table["trading"]["chain"] = chainCls.get();
  table["trading"]["buy"] = noOpCls.get();
  table["quotes"]["add"] = noOpCls.get();
  host::State* s = &h.state();
  hobkit::dispatch::Dispatch d(std::move(table), [s](hobkit::dispatch::Op& op) {
    if (auto* iop = dynamic_cast<cmds::IOp*>(&op)) iop->state = s;
  });

  // Strikes 100, 101, ... with SPY at 100: a boundary at 100 + chosen - 0.5 takes the first
  // `chosen` of them. Each option costs 100.00 a contract; one pass buys 3 + 2 + 1 + 1 ... and
  // the amount stops it at 50 contracts.
  std::vector<double> ks;
  for (int i = 0; i < strikes; ++i) ks.push_back(100.0 + i);
  g_chain = Value::object();
  g_chain["SPY"]["20240410"] = ks;
  h.state().quoteState.insert("SPY", quote(ib::Stock("SPY"), 99.99, 100.01, 100.0));
  for (double k : ks) {
    ib::Contract c;
    c.secType = "OPT";
    c.multiplier = "100";
    std::string key = host::compactOptionSymbol("SPY", "20240410", "C", k);
    h.state().quoteState.insert(key, quote(c, 0.95, 1.00, ib::NaN));
  }
  const double run = (chosen - 0.5) / 100.0;
  const std::string line = fmt::format("fast SPY c 5000.50 0 0 0 {}", run);

  auto once = [&] { return h.wait(d.runop(line)); };
  if (once() != Value(true)) {
    st.SkipWithError("fast did not place its plan");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(once());
  st.counters["strikes"] = strikes;
  st.counters["chosen"] = chosen;
}
BENCHMARK(BM_FastPlan)
    ->Args({400, 100})
    ->Args({100, 100})
    ->Args({200, 100})
    ->Args({400, 25})
    ->Args({400, 50})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
