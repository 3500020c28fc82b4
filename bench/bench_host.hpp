#pragma once
// What the benchmarks that run a whole host share: a host on a scratch directory, on a fixed
// clock in open market hours, its market stepped by hand, with `listed` extra stocks listed
// beside the simulated market's own catalogue (named by listedSymbol).
#include <memory>
#include <string>

#include "hobkit/log.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/host.hpp"
#include "support/scratch_dir.hpp"

namespace benchhost {

// "ZZAA", "ZZAB", ... "ZZZZ", then "ZYAAA", "ZYAAB", ...: names the simulated market does not
// list by itself (17,576 + 676 of them).
inline std::string listedSymbol(int i) {
  auto letter = [](int k) { return static_cast<char>('A' + k % 26); };
  if (i < 26 * 26) return std::string("ZZ") + letter(i / 26) + letter(i);
  i -= 26 * 26;
  return std::string("ZY") + letter(i / (26 * 26)) + letter(i / 26) + letter(i);
}

// The simulated broker for a host of `options` (its clock and client id set first), its market
// stepped by hand; `*made` points at it once the host is made.
inline quorvex::host::BrokerMaker steppedSim(const quorvex::host::HostOptions& options, ib::SimBroker** made) {
  ib::SimOptions sim;
  sim.autoTick = false;
  sim.clientId = options.clientId;
  sim.now = [clock = options.clock] { return clock.now(); };
  return [sim, made](boost::asio::io_context& io) {
    auto broker = std::make_unique<ib::SimBroker>(io.get_executor(), sim);
    *made = broker.get();
    return broker;
  };
}

struct BenchHost {
  explicit BenchHost(int listed) {
    hobkit::log::setConsoleEnabled(false);
    quorvex::host::HostOptions options;
    options.commands = quorvex::cmds::programCommands();
    options.dataDir = dir.path();
    options.clientId = 7;
    // Wednesday 10 April 2024, 10:30 US/Eastern: the market is open.
    options.clock = quorvex::host::Clock::fixed(quorvex::host::Clock::fromEastern(2024, 4, 10, 10, 30));
    options.broker = steppedSim(options, &sim);
    host = std::make_unique<quorvex::host::Host>(options);
    for (int i = 0; i < listed; ++i) sim->listStock(listedSymbol(i), 20.0 + i % 200);
  }

  testsupport::ScratchDir dir;  // first: outlives the host
  ib::SimBroker* sim = nullptr;  // the host's broker
  std::unique_ptr<quorvex::host::Host> host;
};

}  // namespace benchhost
