#pragma once
// report: the position groups of this console's order manager, with their trades, levels and
// a summary table.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::portfolio {

class IOpOrderReport : public IOp {
 public:
  std::vector<std::string> symbols;
  double stopPct = 0.1;

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;

  // The live mid price of a contract id, NaN while not known.
  double livePriceFetcher(std::int64_t key) const;
};

namespace report {
void load();
}

}  // namespace quorvex::cmds::portfolio
