#include "quorvex/cmds/utilities/cash.hpp"

#include <stdexcept>

namespace quorvex::cmds::utilities {

boost::asio::awaitable<Value> IOpCash::run() {
  throw std::logic_error("cash: not built yet");
  co_return Value();
}

namespace cash {
void load() { command<IOpCash>({"cash"}, "Display cash and buying power projections."); }
}  // namespace cash

}  // namespace quorvex::cmds::utilities
