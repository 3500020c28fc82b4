// The `executions` command over a day of fills on the simulated broker.
//
// BM_Executions/5000: one `executions` line over 5,000 fills (several symbols, two client ids,
// buys and sells, spread over the trading day so that the half-hour tables have many rows).
// The fills are made once, by placing market orders and stepping the market; the printed
// tables are captured, so the figure is the command's own work plus the rendering of its
// tables. Target: well under 100 ms a run. BM_Executions/200 is the same over 200 fills, which
// the sanitizer pass runs once to see that it runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "hobkit/frame.hpp"
#include "bench_host.hpp"
#include "hobkit/log.hpp"
#include "ib/records.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/host.hpp"
#include "support/scratch_dir.hpp"

namespace {

using hobkit::Value;
namespace host = quorvex::host;

// Places market orders a few at a time, moving the clock a few seconds between batches, until
// the broker holds `wanted` fills.
void makeFills(host::Host& h, ib::SimBroker& sim, host::ManualClock& clock, std::size_t wanted) {
  const char* names[] = {"AAPL", "MSFT", "SPY", "QQQ", "IWM"};
  std::vector<ib::Contract> contracts;
  for (const char* n : names) contracts.push_back(sim.qualifyNow(ib::Stock(n)));
  // Every market order fills at the next step; the fills are counted once a batch is in.
  std::size_t i = 0;
  while (i < wanted || sim.fills().size() < wanted) {
    for (int k = 0; k < 10; ++k, ++i) {
      ib::Order o;
      o.action = (i / 5) % 2 == 0 ? "BUY" : "SELL";
      o.totalQuantity = 1 + static_cast<double>(i % 7);
      o.orderType = "MKT";
      const auto& c = contracts[i % contracts.size()];
      if (i % 3 == 0) sim.placeOrderAs(9, c, o);
      else h.broker().placeOrder(c, o);
    }
    sim.step();
    h.poll();
    clock.advance(std::chrono::seconds{4});
  }
}

void BM_Executions(benchmark::State& st) {
  hobkit::log::setConsoleEnabled(false);
  testsupport::ScratchDir dir;
  // Wednesday 10 April 2024, 09:30 US/Eastern.
  host::ManualClock clock(host::Clock::fromEastern(2024, 4, 10, 9, 30));
  host::HostOptions options;
  options.commands = quorvex::cmds::programCommands();
  options.dataDir = dir.path();
  options.clientId = 7;
  options.clock = clock.clock();
  ib::SimBroker* sim = nullptr;
  options.broker = benchhost::steppedSim(options, &sim);
  host::Host h(options);
  makeFills(h, *sim, clock, static_cast<std::size_t>(st.range(0)));
  const std::size_t fills = h.broker().fills().size();

  hobkit::frame::Capture printed;
  auto once = [&] {
    printed.clear();
    return h.run("executions");
  };
  if (once().size() != fills + 6) {
    st.SkipWithError("executions did not give one row per fill");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(once());
  st.counters["fills"] = static_cast<double>(fills);
  st.counters["tables"] = static_cast<double>(printed.tables().size());
}
BENCHMARK(BM_Executions)->Arg(5000)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
