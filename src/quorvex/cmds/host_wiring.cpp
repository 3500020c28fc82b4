// The commands a host runs: the command table of this folder, loaded by the module index, and
// commands that borrow the host's state, broker and cache. The host names no command; it is
// handed this set through HostOptions::commands.
#include "quorvex/cmds/host_wiring.hpp"

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/dispatch.hpp"
#include "quorvex/cmds/modules.hpp"

namespace quorvex::cmds {

const host::CommandSet& programCommands() {
  static const host::CommandSet commands{
      .load = [] { loadModule("quorvex.cmds._cmdtable"); },
      .table = [](const std::vector<std::string>& modules) { return cmdTableWith(modules); },
      .lend =
          [](host::State& state, ib::BrokerClient& broker, host::Cache& cache) {
            return lendTo(OpContext{&state, &broker, &cache});
          },
  };
  return commands;
}

}  // namespace quorvex::cmds
