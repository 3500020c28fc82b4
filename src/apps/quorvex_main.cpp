// quorvex: the trading console on the simulated broker.
//
//   quorvex                       interactive prompt
//   quorvex -c "add AAPL" -c ls   runs the lines in order, then exits
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/settings.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/console.hpp"
#include "quorvex/host/host.hpp"

namespace {

// A refused command line: one line naming what was wrong, and where the options are told.
int usageError(const std::string& message) {
  std::fputs(fmt::format("quorvex: {} (try --help)\n", message).c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A write past the process's file-size limit fails like one on a full disk (the cache
  // reports it and the console goes on) instead of killing the console without a word.
  std::signal(SIGXFSZ, SIG_IGN);

  // The options and the variables they fall back on, read once here and handed to the host.
  hobkit::settings::Settings settings;
  try {
    settings = hobkit::settings::fromCommandLine(std::span<const char* const>(argv + 1, argv + argc));
  } catch (const hobkit::settings::UsageError& e) {
    return usageError(e.what());
  }
  if (settings.help) {
    fmt::print("{}", hobkit::settings::usage());
    return 0;
  }

  quorvex::host::HostOptions options;
  options.commands = quorvex::cmds::programCommands();
  options.dataDir = settings.dataDir;
  options.clientId = settings.clientId;
  // Command modules loaded by name besides the command table.
  options.modules = {"quorvex.cmds.quotes.fundamental"};
  for (const auto& name : settings.skippedModules) std::erase(options.modules, name);

  // The console's broker: the simulated one, on the host's loop and clock, as this client.
  options.broker = [clock = options.clock, clientId = options.clientId, startingBook = settings.startingBook](boost::asio::io_context& io) {
    ib::SimOptions sim;
    sim.now = [clock] { return clock.now(); };
    sim.clientId = clientId;
    sim.startingBook = startingBook;
    return std::make_unique<ib::SimBroker>(io.get_executor(), sim);
  };

  try {
    quorvex::host::Host host(options);
    // The quotes of this client's snapshot become live again: gsnapshot, and add, ordadd and rm
    // after a change, save it in the cache. Nothing happens when there is none yet.
    host.run("gloadsnapshot");
    quorvex::host::Console console(host, options.dataDir / "history");
    if (!settings.lines.empty()) return console.runLines(settings.lines);
    return console.interactive();
  } catch (const std::exception& e) {
    // std::fputs: a standard error that cannot be written (a full disk) must not turn the
    // failure into an abort.
    std::fputs(fmt::format("quorvex: {}\n", e.what()).c_str(), stderr);
    return 1;
  }
}
