#pragma once
// The command table: category -> command word -> command class, built once when the module
// loads, after every command module has registered. A word claimed twice (within a category
// or across categories) stops the build with an error that names both classes.
#include "hobkit/dispatch.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/dispatch.hpp"

namespace quorvex::cmds {

using hobkit::dispatch::CmdTable;

// The table built when quorvex.cmds._cmdtable loaded. Throws ModuleLoadError before that.
const CmdTable& CMD_TABLE();
bool haveCmdTable();

// A new table from the registry as it is now (from `registry` in the second form). Throws
// std::invalid_argument when a word is claimed twice; no table is made then.
CmdTable build_cmd_table();
CmdTable build_cmd_table(const Registry& registry);

// CMD_TABLE with the classes of `modules` added, each module loaded by name first (the host's
// way to modules that the table does not load, such as quorvex.cmds.quotes.fundamental).
// CMD_TABLE itself does not change. Throws ModuleLoadError for an unknown module and
// std::invalid_argument when a word is claimed twice.
CmdTable cmdTableWith(const std::vector<std::string>& modules);

namespace _cmdtable {
// Loads the command modules that the command list (command_list.inc) gives to the table, in
// its order, then builds CMD_TABLE.
void load();
}  // namespace _cmdtable

}  // namespace quorvex::cmds
