#include "quorvex/cmds/_cmdtable.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "quorvex/cmds/modules.hpp"

namespace quorvex::cmds {
namespace {

std::optional<CmdTable>& table() {
  static std::optional<CmdTable> t;
  return t;
}

}  // namespace

const CmdTable& CMD_TABLE() {
  if (!table()) throw ModuleLoadError("The command table is not built: quorvex.cmds._cmdtable has not loaded");
  return *table();
}

bool haveCmdTable() { return table().has_value(); }

CmdTable build_cmd_table() { return build_cmd_table(COMMAND_REGISTRY()); }

namespace {

// word -> (category, class) of the registration that took it first
using Claims = hobkit::dispatch::InsertionMap<std::pair<std::string, const OpClass*>>;

// Enters every word of `cls` in `out`, refusing a word that is taken already.
void admit(CmdTable& out, Claims& seen, const OpClass& cls) {
  const std::string& category = cls.category;
  auto& words = out[category];  // the category appears even when the class has no words
  for (const auto& word : cls.names) {
    if (const OpClass* const* holder = words.find(word))
      throw std::invalid_argument(fmt::format("Duplicate command name '{}' in category '{}': {} and {}", word,
                                              category, (*holder)->name, cls.name));
    if (const auto* first = seen.find(word))
      throw std::invalid_argument(fmt::format("Duplicate command name '{}' across categories:\n  - {}: {}\n  - {}: {}",
                                              word, first->first, first->second->name, category, cls.name));
    seen[word] = {category, &cls};
    words[word] = &cls;
  }
}

}  // namespace

CmdTable build_cmd_table(const Registry& registry) {
  CmdTable out;
  Claims seen;
  for (const auto& cls : registry) admit(out, seen, *cls);
  return out;
}

CmdTable cmdTableWith(const std::vector<std::string>& modules) {
  CmdTable out = CMD_TABLE();
  Claims seen;
  std::set<const OpClass*> present;
  for (const auto& category : out.keys())
    for (const auto& word : out.at(category).keys()) {
      const OpClass* cls = out.at(category).at(word);
      seen[word] = {category, cls};
      present.insert(cls);
    }
  for (const auto& name : modules) {
    loadModule(name);
    for (const auto& cls : classesOf(name))
      if (present.insert(cls.get()).second) admit(out, seen, *cls);
  }
  return out;
}

namespace _cmdtable {

void load() {
  loadModule("quorvex.cmds.base");
  loadModule("quorvex.cmds.dispatch");
  loadModule("quorvex.cmds.connection");
  // The command list's order: package by package, each package before its modules; a module
  // that only the host loads stays out.
  std::string_view package;
  for (const CommandModule& m : commandModules()) {
    if (m.loader != Loader::table) continue;
    if (m.package != package) {
      package = m.package;
      loadModule(fmt::format("quorvex.cmds.{}", package));
    }
    loadModule(m.name());
  }
  table() = build_cmd_table();
}

}  // namespace _cmdtable

}  // namespace quorvex::cmds
