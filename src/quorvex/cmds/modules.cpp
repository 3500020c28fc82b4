#include "quorvex/cmds/modules.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/connection.hpp"
#include "quorvex/cmds/dispatch.hpp"

// The load() of each command module. A module added to the tree adds its line here and takes
// its place in the command table's order (_cmdtable.cpp).
namespace quorvex::cmds::indicators::delx { void load(); }
namespace quorvex::cmds::indicators::gamx { void load(); }
namespace quorvex::cmds::indicators::painpoint { void load(); }
namespace quorvex::cmds::orders::cancel { void load(); }
namespace quorvex::cmds::orders::evict { void load(); }
namespace quorvex::cmds::orders::fast { void load(); }
namespace quorvex::cmds::orders::modify { void load(); }
namespace quorvex::cmds::orders::scale { void load(); }
namespace quorvex::cmds::portfolio::balance { void load(); }
namespace quorvex::cmds::portfolio::executions { void load(); }
namespace quorvex::cmds::portfolio::positions { void load(); }
namespace quorvex::cmds::portfolio::report { void load(); }
namespace quorvex::cmds::predicates::whenclear { void load(); }
namespace quorvex::cmds::predicates::whenrule { void load(); }
namespace quorvex::cmds::quote_mgmt::gadd { void load(); }
namespace quorvex::cmds::quote_mgmt::gclean { void load(); }
namespace quorvex::cmds::quote_mgmt::gdelete { void load(); }
namespace quorvex::cmds::quote_mgmt::glist { void load(); }
namespace quorvex::cmds::quote_mgmt::gloadsnapshot { void load(); }
namespace quorvex::cmds::quote_mgmt::gremove { void load(); }
namespace quorvex::cmds::quote_mgmt::grestore { void load(); }
namespace quorvex::cmds::quote_mgmt::gsave { void load(); }
namespace quorvex::cmds::quote_mgmt::gsnapshot { void load(); }
namespace quorvex::cmds::quote_mgmt::tintset { void load(); }
namespace quorvex::cmds::quotes::add { void load(); }
namespace quorvex::cmds::quotes::depth { void load(); }
namespace quorvex::cmds::quotes::fundamental { void load(); }
namespace quorvex::cmds::quotes::earnings { void load(); }
namespace quorvex::cmds::quotes::fact_statement { void load(); }
namespace quorvex::cmds::quotes::filing { void load(); }
namespace quorvex::cmds::quotes::insider_deals { void load(); }
namespace quorvex::cmds::quotes::investors { void load(); }
namespace quorvex::cmds::quotes::kpi_report { void load(); }
namespace quorvex::cmds::quotes::sec { void load(); }
namespace quorvex::cmds::quotes::flow_meter { void load(); }
namespace quorvex::cmds::quotes::info { void load(); }
namespace quorvex::cmds::quotes::ordadd { void load(); }
namespace quorvex::cmds::quotes::prequalify { void load(); }
namespace quorvex::cmds::quotes::range { void load(); }
namespace quorvex::cmds::quotes::remove { void load(); }
namespace quorvex::cmds::schedule::agenda_list { void load(); }
namespace quorvex::cmds::tasks::jobcancel { void load(); }
namespace quorvex::cmds::tasks::joblist { void load(); }
namespace quorvex::cmds::utilities::advice { void load(); }
namespace quorvex::cmds::utilities::alert { void load(); }
namespace quorvex::cmds::utilities::alias { void load(); }
namespace quorvex::cmds::utilities::calendar { void load(); }
namespace quorvex::cmds::utilities::cash { void load(); }
namespace quorvex::cmds::utilities::clear { void load(); }
namespace quorvex::cmds::utilities::daylevels { void load(); }
namespace quorvex::cmds::utilities::expand { void load(); }
namespace quorvex::cmds::utilities::math { void load(); }
namespace quorvex::cmds::utilities::meta { void load(); }
namespace quorvex::cmds::utilities::reconnect { void load(); }
namespace quorvex::cmds::utilities::reporter { void load(); }
namespace quorvex::cmds::utilities::unset { void load(); }
namespace quorvex::cmds::trading::buy { void load(); }
namespace quorvex::cmds::trading::chain { void load(); }
namespace quorvex::cmds::trading::straddle { void load(); }

namespace quorvex::cmds {
namespace {

void nothing() {}

struct Entry {
  const char* name;
  void (*load)();
};

// clang-format off
const Entry kModules[] = {
    {"quorvex.cmds", nothing},
    {"quorvex.cmds.base", nothing},
    {"quorvex.cmds.dispatch", dispatch::load},
    {"quorvex.cmds.connection", connection::load},
    {"quorvex.cmds._cmdtable", _cmdtable::load},
    {"quorvex.cmds.orders", nothing},
    {"quorvex.cmds.orders.cancel", orders::cancel::load},
    {"quorvex.cmds.orders.evict", orders::evict::load},
    {"quorvex.cmds.orders.fast", orders::fast::load},
    {"quorvex.cmds.orders.modify", orders::modify::load},
    {"quorvex.cmds.orders.scale", orders::scale::load},
    {"quorvex.cmds.portfolio", nothing},
    {"quorvex.cmds.portfolio.balance", portfolio::balance::load},
    {"quorvex.cmds.portfolio.executions", portfolio::executions::load},
    {"quorvex.cmds.portfolio.positions", portfolio::positions::load},
    {"quorvex.cmds.portfolio.report", portfolio::report::load},
    {"quorvex.cmds.predicates", nothing},
    {"quorvex.cmds.predicates.whenclear", predicates::whenclear::load},
    {"quorvex.cmds.predicates.whenrule", predicates::whenrule::load},
    {"quorvex.cmds.quote_mgmt", nothing},
    {"quorvex.cmds.quote_mgmt.gadd", quote_mgmt::gadd::load},
    {"quorvex.cmds.quote_mgmt.gclean", quote_mgmt::gclean::load},
    {"quorvex.cmds.quote_mgmt.gdelete", quote_mgmt::gdelete::load},
    {"quorvex.cmds.quote_mgmt.glist", quote_mgmt::glist::load},
    {"quorvex.cmds.quote_mgmt.gloadsnapshot", quote_mgmt::gloadsnapshot::load},
    {"quorvex.cmds.quote_mgmt.gremove", quote_mgmt::gremove::load},
    {"quorvex.cmds.quote_mgmt.grestore", quote_mgmt::grestore::load},
    {"quorvex.cmds.quote_mgmt.gsave", quote_mgmt::gsave::load},
    {"quorvex.cmds.quote_mgmt.gsnapshot", quote_mgmt::gsnapshot::load},
    {"quorvex.cmds.quote_mgmt.tintset", quote_mgmt::tintset::load},
    {"quorvex.cmds.quotes", nothing},
    {"quorvex.cmds.quotes.add", quotes::add::load},
    {"quorvex.cmds.quotes.depth", quotes::depth::load},
    {"quorvex.cmds.quotes.fundamental", quotes::fundamental::load},
    {"quorvex.cmds.quotes.earnings", quotes::earnings::load},
    {"quorvex.cmds.quotes.fact_statement", quotes::fact_statement::load},
    {"quorvex.cmds.quotes.filing", quotes::filing::load},
    {"quorvex.cmds.quotes.flow_meter", quotes::flow_meter::load},
    {"quorvex.cmds.quotes.info", quotes::info::load},
    {"quorvex.cmds.quotes.insider_deals", quotes::insider_deals::load},
    {"quorvex.cmds.quotes.investors", quotes::investors::load},
    {"quorvex.cmds.quotes.kpi_report", quotes::kpi_report::load},
    {"quorvex.cmds.quotes.ordadd", quotes::ordadd::load},
    {"quorvex.cmds.quotes.prequalify", quotes::prequalify::load},
    {"quorvex.cmds.quotes.range", quotes::range::load},
    {"quorvex.cmds.quotes.remove", quotes::remove::load},
    {"quorvex.cmds.quotes.sec", quotes::sec::load},
    {"quorvex.cmds.schedule", nothing},
    {"quorvex.cmds.schedule.agenda_list", schedule::agenda_list::load},
    {"quorvex.cmds.tasks", nothing},
    {"quorvex.cmds.tasks.jobcancel", tasks::jobcancel::load},
    {"quorvex.cmds.tasks.joblist", tasks::joblist::load},
    {"quorvex.cmds.indicators", nothing},
    {"quorvex.cmds.indicators.delx", indicators::delx::load},
    {"quorvex.cmds.indicators.gamx", indicators::gamx::load},
    {"quorvex.cmds.indicators.painpoint", indicators::painpoint::load},
    {"quorvex.cmds.utilities", nothing},
    {"quorvex.cmds.utilities.advice", utilities::advice::load},
    {"quorvex.cmds.utilities.alert", utilities::alert::load},
    {"quorvex.cmds.utilities.alias", utilities::alias::load},
    {"quorvex.cmds.utilities.calendar", utilities::calendar::load},
    {"quorvex.cmds.utilities.cash", utilities::cash::load},
    {"quorvex.cmds.utilities.clear", utilities::clear::load},
    {"quorvex.cmds.utilities.daylevels", utilities::daylevels::load},
    {"quorvex.cmds.utilities.expand", utilities::expand::load},
    {"quorvex.cmds.utilities.math", utilities::math::load},
    {"quorvex.cmds.utilities.meta", utilities::meta::load},
    {"quorvex.cmds.utilities.reconnect", utilities::reconnect::load},
    {"quorvex.cmds.utilities.reporter", utilities::reporter::load},
    {"quorvex.cmds.utilities.unset", utilities::unset::load},
    {"quorvex.cmds.trading", nothing},
    {"quorvex.cmds.trading.buy", trading::buy::load},
    {"quorvex.cmds.trading.chain", trading::chain::load},
    {"quorvex.cmds.trading.straddle", trading::straddle::load},
};
// clang-format on

// Loaded module -> the range of COMMAND_REGISTRY() that its load() added.
std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>>& loaded() {
  static std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> names;
  return names;
}

}  // namespace

void loadModule(std::string_view name) {
  if (moduleLoaded(name)) return;
  auto it = std::find_if(std::begin(kModules), std::end(kModules), [&](const Entry& e) { return name == e.name; });
  if (it == std::end(kModules)) throw ModuleLoadError(fmt::format("No module named '{}'", name));
  const std::size_t before = COMMAND_REGISTRY().size();
  it->load();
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
  for (const auto& e : kModules) out.emplace_back(e.name);
  return out;
}

}  // namespace quorvex::cmds
