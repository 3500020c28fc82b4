#pragma once
// fundamental / fund: one fundamental report of one stock from the broker, as XML text.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::quotes {

// The report names the command accepts, in the order its help lists them.
extern const std::vector<std::string> VALID_REPORT_TYPES;

// One of VALID_REPORT_TYPES once checkWords has checked it; the field holds the word as typed.
using FUNDAMENTAL_REPORT_TYPES = std::string;

class IOpFundamental : public IOp {
 public:
  std::string symbol;                    // as typed; handed to contractForName unchanged
  FUNDAMENTAL_REPORT_TYPES report_type;  // checked by checkWords, exactly, case included

  std::vector<DArg> argmap() override;
  // A blank symbol, a report type not among VALID_REPORT_TYPES: refused before anything is
  // asked, with {"error", ..., "count": 0} (an invalid report name adds "valid_types").
  void checkWords() override;
  // {"symbol", "report_type", "data", "count": 1} with the report, or {"error", ..., "count": 0}
  // (failed requests add "symbol" and "report_type").
  // An error of the lookup or of the qualification is not caught; a cancellation passes on.
  boost::asio::awaitable<Value> run() override;
};

namespace fundamental {
void load();
}

}  // namespace quorvex::cmds::quotes
