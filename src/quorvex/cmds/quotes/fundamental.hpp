#pragma once
// fundamental / fund: one fundamental report of one stock from the broker, as XML text.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::quotes {

// The report names the command accepts, in the order its help lists them.
extern const std::vector<std::string> VALID_REPORT_TYPES;

// One of VALID_REPORT_TYPES once the run has checked it; the field holds the word as typed.
using FUNDAMENTAL_REPORT_TYPES = std::string;

class IOpFundamental : public IOp {
 public:
  std::string symbol;                    // as typed; handed to contractForName unchanged
  FUNDAMENTAL_REPORT_TYPES report_type;  // checked by run, exactly, case included

  std::vector<DArg> argmap() override;
  // {"symbol", "report_type", "data", "count": 1} with the report, or {"error", ..., "count": 0}
  // (invalid report names add "valid_types", failed requests "symbol" and "report_type").
  // An error of the lookup or of the qualification is not caught; a cancellation passes on.
  boost::asio::awaitable<Value> run() override;
};

namespace fundamental {
void load();
}

}  // namespace quorvex::cmds::quotes
