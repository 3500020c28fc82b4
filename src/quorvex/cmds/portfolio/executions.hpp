#pragma once
// executions: the day's fills with commissions, running profit, summary rows, profit per half
// hour and per trading day, and one row per complete order.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"

namespace date {
class time_zone;
}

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

// Everything the command does once the fills are read: the joined table, the filters, the
// printed tables (executions, profit per half hour of each trading day, profit per trading day,
// complete orders) and the result. `symbols` holds the words left after the keywords were
// taken out; `ownClient`, when set, keeps only the fills of that client id. Times are shown in
// `zone`, trading days follow US/Eastern. Gives null when there is no fill at all, false when
// the filters leave none, else the executions table as a list of row mappings.
Value report(const std::vector<ib::FillRecord>& fills, const std::set<std::string>& symbols,
             std::optional<int> ownClient, const date::time_zone* zone);
}  // namespace executions

}  // namespace quorvex::cmds::portfolio
