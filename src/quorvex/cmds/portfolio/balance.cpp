#include "quorvex/cmds/portfolio/balance.hpp"

#include <stdexcept>

namespace quorvex::cmds::portfolio {

std::vector<DArg> IOpBalance::argmap() { return {}; }
boost::asio::awaitable<Value> IOpBalance::run() {
  throw std::logic_error("balance: not built yet");
  co_return Value();
}

namespace balance {
void load() { command<IOpBalance>({"balance"}, "Display account balance summary with available funds and buying power."); }
}  // namespace balance

}  // namespace quorvex::cmds::portfolio
