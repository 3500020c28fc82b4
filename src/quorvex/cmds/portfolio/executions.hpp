#pragma once
// executions: the day's fills with commissions, running profit, summary rows, profit per half
// hour and per trading day, and one row per complete order.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::portfolio {

// The trading day of an instant: its date in US/Eastern, or the next date from 18:00 Eastern
// on; no weekend or holiday adjustment.
std::chrono::sys_days assign_trading_day(std::chrono::system_clock::time_point t);

class IOpExecutions : public IOp {
 public:
  std::set<std::string> symbols;

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;
};

namespace executions {
void load();
}

}  // namespace quorvex::cmds::portfolio
