#pragma once
// meta: the command system as the user sees it — every registered command class as an
// overview or a detailed view, the classes grouped by source file, and statistics.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::utilities {

class IOpMeta : public IOp {
 public:
  std::string mode = "summary";

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;

  boost::asio::awaitable<void> show_command_listing(bool detailed = false);
  boost::asio::awaitable<void> show_files_listing();
  boost::asio::awaitable<Value> show_statistics();
};

// Logs the statistics block, prints the "Commands per Category" table and returns the
// statistics mapping of `registry` and `table`.
Value showStatistics(const Registry& registry, const CmdTable& table);

namespace meta {
void load();
}

}  // namespace quorvex::cmds::utilities
