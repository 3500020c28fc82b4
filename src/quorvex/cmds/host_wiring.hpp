#pragma once
// The commands a host runs, for whoever makes a host (the console program, tests, benchmarks):
//
//   quorvex::host::HostOptions options;
//   options.commands = quorvex::cmds::programCommands();
#include "quorvex/host/host.hpp"

namespace quorvex::cmds {

// The command table of this folder, loaded by the module index, with commands that borrow the
// host's state, broker and cache.
const host::CommandSet& programCommands();

}  // namespace quorvex::cmds
