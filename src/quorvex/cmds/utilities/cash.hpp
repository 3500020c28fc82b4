#pragma once
// cash: available funds and net liquidation value at three margin levels, in full and with a
// buffer.
#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::utilities {

class IOpCash : public IOp {
 public:
  boost::asio::awaitable<Value> run() override;
};

namespace cash {
void load();
}

}  // namespace quorvex::cmds::utilities
