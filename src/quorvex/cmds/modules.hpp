#pragma once
// The module index: dotted module names to the functions that load them.
//
// Loading a module runs its load() once (a command module registers its classes there); a
// module already loaded does not load again, so its classes keep the place at which they first
// registered. Packages ("quorvex.cmds.quotes") load as modules of their own that register
// nothing. The command table (quorvex.cmds._cmdtable) loads the command modules in its fixed
// order; the host loads the command table, and modules outside it, by name.
//
// The command modules, their packages (which are their commands' categories) and the table's
// order are one list, command_list.inc; the index and the table read it through commandModules().
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds {

// A module that is not in the index, or that cannot load.
class ModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Who loads a command module: the command table, or only the host, by its module name.
enum class Loader { table, host };

// One line of the command list.
struct CommandModule {
  std::string_view package = {};  // folder under quorvex/cmds/, and its commands' category
  std::string_view module = {};   // the source file's stem
  Loader loader = Loader::table;
  void (*load)() = nullptr;  // quorvex::cmds::<package>::<module>::load

  std::string name() const;  // "quorvex.cmds.<package>.<module>"
};

// The command list, in its order: the order in which the command table loads its modules.
std::span<const CommandModule> commandModules();

// Loads the module (once). Throws ModuleLoadError for a name the index does not know; an error
// of the module's own load() passes through, and the module then counts as not loaded.
void loadModule(std::string_view name);
bool moduleLoaded(std::string_view name);
// Every name the index knows, in index order.
std::vector<std::string> knownModules();

// The classes that registered while the module loaded, in registration order (empty for a
// module not loaded, or one that registers nothing itself).
Registry classesOf(std::string_view name);

}  // namespace quorvex::cmds
