// quorvex: the trading console on the simulated broker.
//
//   quorvex                       interactive prompt
//   quorvex -c "add AAPL" -c ls   runs the lines in order, then exits
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ib/sim_broker.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/console.hpp"
#include "quorvex/host/host.hpp"

namespace {

constexpr std::string_view kUsage = R"(usage: quorvex [options]

The quorvex trading console, on the simulated broker.

options:
  -c LINE            run the command line LINE without a prompt, then exit;
                     may be given several times: the lines run in order
  --data-dir DIR     directory of the cache, the prompt history and data files
                     (default: $QUORVEX_DATA_DIR, else ~/.quorvex)
  --client-id N      the broker client id of this console (default 0)
  --empty-account    open the simulated account flat, with cash only (by default
                     it holds stocks, options, a futures option and a future)
  --skip-module NAME do not load the command module NAME at start; the console
                     loads quorvex.cmds.quotes.fundamental (fundamental, fund),
                     which the command table leaves out
  -h, --help         show this text and exit

At the prompt: Tab completes command words, Ctrl-C stops the running command,
Ctrl-D leaves. "meta" lists every command.
)";

std::filesystem::path defaultDataDir() {
  if (const char* dir = std::getenv("QUORVEX_DATA_DIR"); dir && *dir) return dir;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".quorvex";
  return ".quorvex";
}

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

  quorvex::host::HostOptions options;
  options.commands = quorvex::cmds::programCommands();
  options.dataDir = defaultDataDir();
  bool startingBook = true;  // the simulated account opens with positions
  // Command modules loaded by name besides the command table.
  options.modules = {"quorvex.cmds.quotes.fundamental"};
  std::vector<std::string> lines;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      std::string prefix = std::string(name) + "=";
      if (arg.starts_with(prefix)) return argv[i] + prefix.size();
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg == "-c") {
      const char* line = value("-c");
      if (!line) return usageError("-c needs a command line");
      lines.emplace_back(line);
    } else if (arg == "--data-dir" || arg.starts_with("--data-dir=")) {
      const char* dir = value("--data-dir");
      if (!dir || !*dir) return usageError("--data-dir needs a directory");
      options.dataDir = dir;
    } else if (arg == "--client-id" || arg.starts_with("--client-id=")) {
      const char* id = value("--client-id");
      char* end = nullptr;
      long n = id ? std::strtol(id, &end, 10) : 0;
      if (!id || !*id) return usageError("--client-id needs a client id, a whole number from 0 to 2147483647");
      if (*end || n < 0 || n > 2'147'483'647)
        return usageError(fmt::format("--client-id {}: a client id is a whole number from 0 to 2147483647", id));
      options.clientId = static_cast<int>(n);
    } else if (arg == "--empty-account") {
      startingBook = false;
    } else if (arg == "--skip-module" || arg.starts_with("--skip-module=")) {
      const char* name = value("--skip-module");
      if (!name || !*name) return usageError("--skip-module needs a module name");
      std::erase(options.modules, std::string(name));
    } else {
      return usageError(fmt::format("{} '{}'", arg.starts_with('-') ? "unknown option" : "unexpected argument", arg));
    }
  }

  // The console's broker: the simulated one, on the host's loop and clock, as this client.
  options.broker = [clock = options.clock, clientId = options.clientId, startingBook](boost::asio::io_context& io) {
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
    if (!lines.empty()) return console.runLines(lines);
    return console.interactive();
  } catch (const std::exception& e) {
    // std::fputs: a standard error that cannot be written (a full disk) must not turn the
    // failure into an abort.
    std::fputs(fmt::format("quorvex: {}\n", e.what()).c_str(), stderr);
    return 1;
  }
}
