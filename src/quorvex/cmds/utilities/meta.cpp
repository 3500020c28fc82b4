/*
 * Reports on the console's own command system, reading the live command registry and the category
 * table. The mode word picks which parts run; run() first gathers the data for its result, then
 * prints the listings, each print building its rows from the registry again. Statistics are the
 * exception: one free function both logs them and returns them, working only on the registry and
 * table it is handed.
 */
#include "quorvex/cmds/utilities/meta.hpp"

#include <algorithm>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;

// The word is not checked here, so run() sees whatever was typed; it also accepts "details" and
// "all".
std::vector<DArg> IOpMeta::argmap() {
  return {DArg("mode", &IOpMeta::mode)
              .defaultValue("summary")
              .desc("Display mode: 'summary' (default), 'detail', 'files', or 'stats'")};
}

// The mode is matched in lower case, so "ALL" works like "all" and the result holds the lowered
// word. A word that matches no mode sets no flag: nothing is printed and the result keeps its
// empty containers.
boost::asio::awaitable<Value> IOpMeta::run() {
  const std::string m = host::lower(mode);
  const bool listing = m == "summary" || m == "detail" || m == "details" || m == "all";
  const bool detailed = m == "detail" || m == "details" || m == "all";
  const bool files = m == "files" || m == "all";
  const bool stats = m == "stats" || m == "all";

  // All four keys exist from the start, so a caller finds the same shape in each mode; "files",
  // for example, leaves commands and statistics empty.
  Value result = {{"mode", m}, {"commands", Value::array()}, {"files", Value::array()}, {"statistics", Value::object()}};
  if (listing) result["commands"] = co_await get_command_listing(detailed);
  if (files) result["files"] = co_await get_files_listing();
  // show_statistics both shows the block and table and gives the mapping: one call does both,
  // so "stats" and "all" show the statistics once, before the listings.
  if (stats) result["statistics"] = co_await show_statistics();

  if (listing) co_await show_command_listing(detailed);
  if (files) co_await show_files_listing();
  co_return result;
}

boost::asio::awaitable<void> IOpMeta::show_command_listing(bool detailed) {
  hobkit::frame::Frame table = hobkit::frame::Frame::fromRecords(commandListingRows(COMMAND_REGISTRY(), detailed));
  hobkit::frame::printFrame(table, detailed ? "Command System Detailed View" : "Command System Overview");
  co_return;
}

boost::asio::awaitable<void> IOpMeta::show_files_listing() {
  hobkit::frame::printFrame(hobkit::frame::Frame::fromRecords(filesListingRows(COMMAND_REGISTRY())),
                            "Commands by Source File");
  co_return;
}

boost::asio::awaitable<Value> IOpMeta::show_statistics() { co_return showStatistics(COMMAND_REGISTRY(), CMD_TABLE()); }

Value showStatistics(const Registry& registry, const CmdTable& table) {
  Value counts = Value::object();
  long long totalCommands = 0;
  // A word listed under two categories counts in both, which keeps the total equal to the sum of
  // the category counts.
  for (const auto& [category, words] : table) {
    counts[category] = static_cast<long long>(words.size());
    totalCommands += static_cast<long long>(words.size());
  }
  long long aliases = 0;
  // The first name of a class is not an alias: three names add 2, a single name adds 0. The cast
  // comes before the subtraction to keep it signed.
  for (const auto& cls : registry) aliases += static_cast<long long>(cls->names.size()) - 1;

  const std::string rule(60, '=');
  log::info("{}", rule);
  log::info("COMMAND SYSTEM STATISTICS");
  log::info("{}", rule);
  log::info("");
  log::info("Total Categories:       {}", table.size());
  log::info("Total Commands:         {}", totalCommands);
  log::info("Unique Command Classes: {}", registry.size());
  log::info("Total Command Aliases:  {}", aliases);
  log::info("");
  log::info("Commands by Category:");
  log::info("{}", std::string(60, '-'));
  std::vector<std::pair<std::string, long long>> byName;
  for (auto it = counts.begin(); it != counts.end(); ++it) byName.emplace_back(it.key(), it.value().get<long long>());
  // Copied before the sort by name, since the stable sort below needs the original order for ties:
  // x 4, b 7, a 4 gives b, x, a here but a, b, x by name.
  std::vector<std::pair<std::string, long long>> byCount = byName;
  std::sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [category, n] : byName) log::info("  {:30s} {:>3d} commands", category, n);
  log::info("");
  log::info("{}", rule);

  // Rows by count, highest first; equal counts keep the table's category order.
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Value rows = Value::array();
  for (const auto& [category, n] : byCount) rows.push_back({{"Category", category}, {"Commands", n}});
  // Appended after sorting, so the total stays the last row; with no categories it is the only
  // one.
  rows.push_back({{"Category", "TOTAL"}, {"Commands", totalCommands}});
  hobkit::frame::printFrame(hobkit::frame::Frame::fromRecords(rows), "Commands per Category");

  return {{"total_categories", static_cast<long long>(table.size())},
          {"total_commands", totalCommands},
          {"unique_command_classes", static_cast<long long>(registry.size())},
          {"total_aliases", aliases},
          {"category_counts", counts}};
}

namespace meta {
void load() {
  command<IOpMeta>({"meta"}, R"(Show internal command system state and debug information.

Modes: summary (the default) lists every command with its category, aliases and class;
detail adds each class's source file and description; files groups the commands by the
source file that holds them; stats logs and tables the counts per category; all does
every one of them.)");
}
}  // namespace meta

}  // namespace quorvex::cmds::utilities
