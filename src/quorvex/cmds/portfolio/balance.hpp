#pragma once
// balance: the account summary, whole or the tags that begin with the words given.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::portfolio {

class IOpBalance : public IOp {
 public:
  std::vector<std::string> fields;

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;
};

namespace balance {
void load();
}

}  // namespace quorvex::cmds::portfolio
