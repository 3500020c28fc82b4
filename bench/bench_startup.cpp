// Start-up with a long quote list, as the program does it: a host on a data directory whose
// cache holds this client's snapshot of N quotes, then `gloadsnapshot`, then the loop runs until
// every restored quote has had its first quote from the broker (each one a market event of its
// own). Beside it, one `add` line of N symbols on a fresh host, and one market event for one
// quote of N. Timed: the host's start, the restore or the line, and the events that follow;
// not timed: listing the N stocks in the simulated market (its own catalogue has them in the
// program) and the host's end.
//
// The cost of a quote should not grow with the number of quotes: compare the per_quote figures
// of N = 1,000, 4,000 and 5,000 (start-up with 5,000 quotes stays within a second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_host.hpp"

namespace {

using benchhost::listedSymbol;
using Clock = std::chrono::steady_clock;

// `*sim` points at the host's simulated broker once the host is made.
quorvex::host::HostOptions optionsFor(const std::filesystem::path& dataDir, ib::SimBroker** sim) {
  quorvex::host::HostOptions options;
  options.commands = quorvex::cmds::programCommands();
  options.dataDir = dataDir;
  options.clientId = 7;
  // Wednesday 10 April 2024, 10:30 US/Eastern: the market is open.
  options.clock = quorvex::host::Clock::fixed(quorvex::host::Clock::fromEastern(2024, 4, 10, 10, 30));
  options.broker = benchhost::steppedSim(options, sim);
  return options;
}

std::string addLine(int n) {
  std::string line = "add";
  for (int i = 0; i < n; ++i) line += ' ' + listedSymbol(i);
  return line;
}

void list(ib::SimBroker& sim, int n) {
  for (int i = 0; i < n; ++i) sim.listStock(listedSymbol(i), 20.0 + i % 200);
}

// True when every live quote has had its first quote from the broker, and its statistics saw it.
bool allQuoted(quorvex::host::Host& host, int n) {
  const auto& table = host.state().quoteState;
  if (table.size() != static_cast<std::size_t>(n)) return false;
  for (const auto& [key, rec] : table)
    if (!rec || rec->ticker->time == ib::Time{} || !rec->ema.seeded()) return false;
  return true;
}

// Lists N stocks and adds them all in one line, as a session with N quotes does; true when every
// one is quoted.
bool quoteAll(quorvex::host::Host& host, ib::SimBroker& sim, int n) {
  list(sim, n);
  host.run(addLine(n));
  host.poll();
  return allQuoted(host, n);
}

void perQuote(benchmark::State& st, int n) {
  st.SetItemsProcessed(st.iterations() * n);
  st.counters["per_quote"] = benchmark::Counter(static_cast<double>(st.iterations() * n),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StartupRestore(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  hobkit::log::setConsoleEnabled(false);
  testsupport::ScratchDir dir;
  ib::SimBroker* sim = nullptr;
  {
    // The snapshot a session with N quotes leaves behind (`add` keeps it).
    quorvex::host::Host host(optionsFor(dir.path(), &sim));
    if (!quoteAll(host, *sim, n)) {
      st.SkipWithError("the first session did not quote every stock");
      return;
    }
  }
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto host = std::make_unique<quorvex::host::Host>(optionsFor(dir.path(), &sim));
    auto elapsed = Clock::now() - t0;
    list(*sim, n);
    t0 = Clock::now();
    hobkit::Value loaded = host->run("gloadsnapshot");
    host->poll();
    elapsed += Clock::now() - t0;
    st.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (loaded != hobkit::Value(true) || !allQuoted(*host, n)) {
      st.SkipWithError("the snapshot was not restored whole");
      return;
    }
  }
  perQuote(st, n);
}
BENCHMARK(BM_StartupRestore)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(5000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_AddLine(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  hobkit::log::setConsoleEnabled(false);
  const std::string line = addLine(n);
  for (auto _ : st) {
    testsupport::ScratchDir dir;
    ib::SimBroker* sim = nullptr;
    auto host = std::make_unique<quorvex::host::Host>(optionsFor(dir.path(), &sim));
    list(*sim, n);
    const auto t0 = Clock::now();
    hobkit::Value added = host->run(line);
    host->poll();
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!added.is_object() || added["added"].size() != static_cast<std::size_t>(n) || !allQuoted(*host, n)) {
      st.SkipWithError("add did not quote every stock");
      return;
    }
  }
  perQuote(st, n);
}
BENCHMARK(BM_AddLine)->Arg(1000)->Arg(4000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One quote of N ticks: the broker's market event names that one ticker. The host's work for
// it should not depend on N.
void BM_OneQuoteTicks(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  hobkit::log::setConsoleEnabled(false);
  testsupport::ScratchDir dir;
  ib::SimBroker* sim = nullptr;
  quorvex::host::Host host(optionsFor(dir.path(), &sim));
  if (!quoteAll(host, *sim, n)) {
    st.SkipWithError("not every stock is quoted");
    return;
  }
  const ib::TickerPtr ticked = host.state().quoteState.get(listedSymbol(n / 2))->ticker;
  const std::vector<ib::TickerPtr> event{ticked};
  for (auto _ : st) {
    ticked->time += std::chrono::milliseconds(250);
    ticked->bid += 0.01;
    host.broker().pendingTickersEvent.emit(event);
  }
}
BENCHMARK(BM_OneQuoteTicks)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
