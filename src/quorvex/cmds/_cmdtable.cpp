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

struct Step {
  const char* package;
  std::vector<const char*> modules;
};

// The load order. Command modules load package by package in this order, and within a package
// in the order given; modules not yet in the tree stand commented at their place.
// clang-format off
const std::vector<Step>& steps() {
  static const std::vector<Step> s = {
      {"quorvex.cmds.orders", {"cancel", "evict", "fast", "modify", "scale"}},
      {"quorvex.cmds.portfolio", {"balance", "executions", "positions", "report"}},
      {"quorvex.cmds.predicates", {"whenclear", "whenrule"}},
      {"quorvex.cmds.quote_mgmt", {"tintset", "gadd", "gclean", "gdelete", "glist", "gloadsnapshot",
                                   "gremove", "grestore", "gsave", "gsnapshot"}},
      {"quorvex.cmds.quotes", {"add", "flow_meter", "depth", "earnings", "filing", "kpi_report",
                                  "fact_statement", "info", "insider_deals", "investors", "ordadd",
                                  "prequalify", "range", "remove", "sec"}},
      {"quorvex.cmds.schedule", {"agenda_list"}},
      {"quorvex.cmds.tasks", {"jobcancel", "joblist"}},
      {"quorvex.cmds.indicators", {"delx", "gamx", "painpoint"}},
      {"quorvex.cmds.utilities", {"advice", "alert", "alias", "calendar", "cash", "clear",
                                     "daylevels", "expand", "math", "meta", "reconnect",
                                     "reporter", "unset"}},
      // The host's own commands (Order Lang orders, option chains), after the delivered ones.
      {"quorvex.cmds.trading", {"buy", "chain", "straddle"}},
  };
  return s;
}
// clang-format on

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
  for (const Step& step : steps()) {
    loadModule(step.package);
    for (const char* m : step.modules) loadModule(std::string(step.package) + "." + m);
  }
  table() = build_cmd_table();
}

}  // namespace _cmdtable

}  // namespace quorvex::cmds
