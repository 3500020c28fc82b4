// quorvex: the trading console on the simulated broker.
//
//   quorvex                       interactive prompt
//   quorvex -c "add AAPL" -c ls   runs the lines in order, then exits

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/settings.hpp"
#include "hobkit/signals.hpp"
#include "hobkit/startup.hpp"
#include "hobkit/text.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/console.hpp"
#include "quorvex/host/host.hpp"
#include "hobkit/writer.hpp"

namespace {

// A refused command line: one line naming what was wrong, and where the options are told. The
// message quotes the arguments: it goes out written out, as every text does.
int usageError(const std::string& message) {
  hobkit::writer::toError(fmt::format("quorvex: {} (try --help)\n", message));
  return 2;
}

// The command modules the console loads at start besides its command table.
const std::vector<std::string> kModules = {"quorvex.cmds.quotes.fundamental"};

// The run's exit status once its output is out: a write to standard output that failed (a full
// disk, a closed terminal, a descriptor closed at start) fails the run. The console said so on
// standard error at the failed write; a failure of the stdio output (--help) is said here.
int finished(int status, int outputError) {
  return hobkit::startup::finish(status, outputError, hobkit::writer::reportOutputFailure);
}

}  // namespace

int main(int argc, char** argv) {
  // Standard descriptors closed at start held; SIGPIPE and SIGXFSZ ignored: a reader of standard
  // output that goes away, or a write past the file-size limit, makes the write fail instead of
  // ending the console mid-command.
  hobkit::startup::begin();
  hobkit::writer::setFailureReport([](const std::string& why) {
    hobkit::writer::toError("quorvex: cannot write to standard output: " + why + "\n");
  });
  // The character type from the environment, UTF-8 where that is C, POSIX or a locale the machine
  // lacks: the line editor reads and counts the typed line by it, in every mode.
  hobkit::text::setCharacterType();

  // The options and the variables they fall back on, read once here and handed to the host.
  hobkit::settings::Settings settings;
  try {
    settings = hobkit::settings::fromCommandLine(std::span<const char* const>(argv + 1, argv + argc));
  } catch (const hobkit::settings::UsageError& e) {
    return usageError(e.what());
  }
  for (const auto& name : settings.skippedModules)
    if (std::find(kModules.begin(), kModules.end(), name) == kModules.end())
      return usageError(fmt::format("--skip-module {}: no such module; the modules are {}", name,
                                    fmt::join(kModules, ", ")));
  if (settings.help) {
    hobkit::writer::toOutput(std::string(hobkit::settings::usage()));
    return finished(0, hobkit::writer::outputError());
  }

  quorvex::host::HostOptions options;
  options.commands = quorvex::cmds::programCommands();
  options.dataDir = settings.dataDir;
  options.clientId = settings.clientId;
  options.modules = kModules;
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
    const int status = settings.lines.empty() ? console.interactive() : console.runLines(settings.lines);
    const int exitStatus = finished(status, console.outputError());
    // Asked to leave by a signal (SIGTERM, SIGHUP, or Ctrl-C without a prompt): once the console
    // has left, the process ends by that signal, so that whoever started it sees it: a shell shows
    // 128 + the signal (130 for Ctrl-C), and a shell running the console in a loop or a script
    // stops there, as it does for a program that Ctrl-C ended, instead of going on to the next
    // command. A signal that whoever started the console ignored asked nothing.
    if (const int signal = hobkit::signals::leaveSignal(); signal != 0) {
      hobkit::signals::endProcess(signal);
      return 128 + signal;
    }
    return exitStatus;
  } catch (const std::exception& e) {
    // Through the writer: a standard error that cannot be written (a full disk) does not turn the
    // failure into an abort, and a name or path the message quotes is written out.
    hobkit::writer::toError(fmt::format("quorvex: {}\n", e.what()));
    return 1;
  }
}
