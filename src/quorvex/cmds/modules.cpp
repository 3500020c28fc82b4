#include "quorvex/cmds/modules.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/connection.hpp"
#include "quorvex/cmds/dispatch.hpp"

// The load() of each command module of the list.
#define QUORVEX_COMMAND_MODULE(package, module, loader) \
  namespace quorvex::cmds::package::module {            \
  void load();                                          \
  }
#include "quorvex/cmds/command_list.inc"
#undef QUORVEX_COMMAND_MODULE

namespace quorvex::cmds {
namespace {

constexpr CommandModule kCommandModules[] = {
#define QUORVEX_COMMAND_MODULE(package, module, loader) {#package, #module, Loader::loader, package::module::load},
#include "quorvex/cmds/command_list.inc"
#undef QUORVEX_COMMAND_MODULE
};

// The table loads package by package: a package's lines must stand together in the list.
constexpr bool packagesStandTogether() {
  const std::size_t n = std::size(kCommandModules);
  for (std::size_t i = 1; i < n; ++i) {
    if (kCommandModules[i].package == kCommandModules[i - 1].package) continue;
    for (std::size_t j = 0; j + 1 < i; ++j)
      if (kCommandModules[j].package == kCommandModules[i].package) return false;
  }
  return true;
}
static_assert(packagesStandTogether(), "command_list.inc: a package's modules must stand on consecutive lines");

void nothing() {}

struct Entry {
  std::string name;
  void (*load)();
  // A command module's package: the category of the classes it registers (none for a library
  // module or a package).
  std::string_view package = {};
};

// The index: the commands package and its library modules, then each package of the command
// list (a module that registers nothing) followed by its command modules, in list order.
const std::vector<Entry>& moduleIndex() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out = {
        {"quorvex.cmds", nothing},
        {"quorvex.cmds.base", nothing},
        {"quorvex.cmds.dispatch", dispatch::load},
        {"quorvex.cmds.connection", connection::load},
        {"quorvex.cmds._cmdtable", _cmdtable::load},
    };
    std::string_view package;
    for (const CommandModule& m : kCommandModules) {
      if (m.package != package) {
        package = m.package;
        out.push_back({"quorvex.cmds." + std::string(package), nothing});
      }
      out.push_back({m.name(), m.load, m.package});
    }
    return out;
  }();
  return entries;
}

// Loaded module -> the range of COMMAND_REGISTRY() that its load() added.
std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>>& loaded() {
  static std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> names;
  return names;
}

}  // namespace

void loadModule(std::string_view name) {
  if (moduleLoaded(name)) return;
  const auto& entries = moduleIndex();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return name == e.name; });
  if (it == entries.end()) throw ModuleLoadError(fmt::format("No module named '{}'", name));
  const std::size_t before = COMMAND_REGISTRY().size();
  {
    detail::LoadingPackage category(it->package);
    it->load();
  }
  loaded().emplace(std::string(name), std::make_pair(before, COMMAND_REGISTRY().size()));
}

bool moduleLoaded(std::string_view name) { return loaded().find(name) != loaded().end(); }

Registry classesOf(std::string_view name) {
  auto it = loaded().find(name);
  if (it == loaded().end()) return {};
  const Registry& all = COMMAND_REGISTRY();
  const auto [from, to] = it->second;
  return Registry(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                  all.begin() + static_cast<std::ptrdiff_t>(std::min(to, all.size())));
}

std::vector<std::string> knownModules() {
  std::vector<std::string> out;
  for (const auto& e : moduleIndex()) out.push_back(e.name);
  return out;
}

std::string CommandModule::name() const { return fmt::format("quorvex.cmds.{}.{}", package, module); }

std::span<const CommandModule> commandModules() { return kCommandModules; }

}  // namespace quorvex::cmds
