#pragma once
// The module index: dotted module names to the functions that load them.
//
// Loading a module runs its load() once (a command module registers its classes there); a
// module already loaded does not load again, so its classes keep the place at which they first
// registered. Packages ("quorvex.cmds.quotes") load as modules of their own that register
// nothing. The command table (quorvex.cmds._cmdtable) loads the command modules in its fixed
// order; the host loads the command table, and modules outside it, by name.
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
