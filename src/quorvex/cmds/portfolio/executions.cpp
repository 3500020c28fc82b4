#include "quorvex/cmds/portfolio/executions.hpp"

#include <stdexcept>

namespace quorvex::cmds::portfolio {

std::vector<DArg> IOpExecutions::argmap() { return {}; }
boost::asio::awaitable<Value> IOpExecutions::run() {
  throw std::logic_error("executions: not built yet");
  co_return Value();
}

std::chrono::sys_days assign_trading_day(std::chrono::system_clock::time_point) {
  throw std::logic_error("assign_trading_day: not built yet");
}

namespace executions {
void load() { command<IOpExecutions>({"executions"}, "Display all executions (fills) for the current day with commissions and PnL."); }
}  // namespace executions

}  // namespace quorvex::cmds::portfolio
