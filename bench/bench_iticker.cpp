// The live quote statistics: one market step's update of warm live quote records (every EMA
// set, the quote-flow tracker, the history and the trade-fed indicators), per quote, for 10 to
// 2,000 live quotes (the cost per quote should not grow with the number of quotes); and `info`
// on one warm option quote, as a whole command.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "hobkit/frame.hpp"
#include "allocation_count.hpp"
#include "bench_host.hpp"
#include "hobkit/log.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/host.hpp"
#include "quorvex/host/iticker.hpp"
#include "support/scratch_dir.hpp"


namespace {

using quorvex::host::ITicker;

struct Quote {
  ib::TickerPtr ticker;
  std::unique_ptr<ITicker> record;
};

// Moves a ticker as the broker would in one step: prices wander, every other step trades.
void stepTicker(ib::BrokerTicker& t, long step, std::size_t i) {
  const double base = 100.0 + static_cast<double>(i % 50);
  const double wiggle = 0.05 * std::sin(0.37 * static_cast<double>(step) + static_cast<double>(i));
  t.prevBid = t.bid;
  t.prevAsk = t.ask;
  t.bid = base + wiggle;
  t.ask = t.bid + 0.02;
  if (step % 2 == 0) {
    t.last = t.bid + 0.01;
    t.volume += 100.0;
  }
  if (t.modelGreeks) {
    t.modelGreeks->impliedVol = 0.3 + 0.01 * wiggle;
    t.modelGreeks->delta = 0.5 + wiggle;
  }
  t.time += std::chrono::milliseconds(500);
}

std::vector<Quote> makeQuotes(std::size_t n) {
  std::vector<Quote> quotes;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = std::make_shared<ib::BrokerTicker>();
    // Half stocks, half options (which also feed the volatility and delta sets).
    if (i % 2 == 0) {
      t->contract = ib::Stock("S" + std::to_string(i));
    } else {
      t->contract = ib::Option("S" + std::to_string(i), "20240419", 100, "C");
      t->modelGreeks = ib::OptionGreeks{};
    }
    t->volume = 1000.0;
    t->time = ib::Time{} + std::chrono::hours(24 * 19800);
    quotes.push_back({t, std::make_unique<ITicker>(t, quorvex::host::Clock::time_point{})});
  }
  return quotes;
}

void BM_ITickerUpdate(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  auto quotes = makeQuotes(n);
  long step = 0;
  // Warm: every set seeded, the history and the indicator windows filled.
  for (; step < 3000; ++step)
    for (std::size_t i = 0; i < n; ++i) {
      stepTicker(*quotes[i].ticker, step, i);
      quotes[i].record->update();
    }
  const long allocationsBefore = benchalloc::allocationsSoFar();
  for (auto _ : st) {
    for (std::size_t i = 0; i < n; ++i) {
      stepTicker(*quotes[i].ticker, step, i);
      quotes[i].record->update();
    }
    ++step;
  }
  st.counters["allocations"] = static_cast<double>(benchalloc::allocationsSoFar() - allocationsBefore);
  st.SetItemsProcessed(st.iterations() * static_cast<long>(n));
  st.counters["ns_per_quote"] = benchmark::Counter(static_cast<double>(st.iterations() * static_cast<long>(n)),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["bytes_per_quote"] = static_cast<double>(ITicker::footprint());
}
BENCHMARK(BM_ITickerUpdate)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(2000);

void BM_Info(benchmark::State& st) {
  hobkit::log::setConsoleEnabled(false);
  testsupport::ScratchDir dir;
  quorvex::host::ManualClock clock(quorvex::host::Clock::fromEastern(2024, 4, 10, 10, 30));
  quorvex::host::HostOptions options;
  options.commands = quorvex::cmds::programCommands();
  options.dataDir = dir.path();
  options.clientId = 7;
  options.clock = clock.clock();
  ib::SimBroker* sim = nullptr;
  options.broker = benchhost::steppedSim(options, &sim);
  quorvex::host::Host host(options);
  ib::Contract option = sim->qualifyNow(ib::Option("SPY", "20240419", 520, "C"));
  const std::string key = quorvex::host::lookupKey(option);
  host.state().addQuoteFromContract(option);
  // Warm: ten minutes of market steps.
  for (int i = 0; i < 1200; ++i) {
    clock.advance(std::chrono::milliseconds(500));
    sim->step();
  }
  // Tables are printed to nowhere: only the command's own work is timed.
  hobkit::frame::Capture tables;
  const std::string line = "info " + key;
  for (auto _ : st) {
    hobkit::Value out = host.run(line);
    if (!out.is_object() || out["items"].size() != 1) {
      st.SkipWithError("info did not report the option");
      return;
    }
    tables.clear();
  }
}
BENCHMARK(BM_Info)->Unit(benchmark::kMicrosecond);

}  // namespace
