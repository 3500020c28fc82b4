// The commands a host runs: the command table of this folder, loaded by the module index, and
// commands that borrow the host's state, broker and cache. The host names no command; it takes
// this set through HostOptions::commands, whose default it is.
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/dispatch.hpp"
#include "quorvex/cmds/modules.hpp"
#include "quorvex/host/host.hpp"

namespace quorvex::host {

const CommandSet& programCommands() {
  static const CommandSet commands{
      .load = [] { cmds::loadModule("quorvex.cmds._cmdtable"); },
      .table = [](const std::vector<std::string>& modules) { return cmds::cmdTableWith(modules); },
      .lend =
          [](State& state, ib::BrokerClient& broker, Cache& cache) {
            return cmds::lendTo(cmds::OpContext{&state, &broker, &cache});
          },
  };
  return commands;
}

}  // namespace quorvex::host
