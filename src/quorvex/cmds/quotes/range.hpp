#pragma once
// range: the option symbols of the nearest expiration not yet past whose strikes lie within a
// price distance of the underlying's current price, logged and written to the strikes file
// "strikes-ROOT.txt" in the working directory. The class is declared here so that tests can
// shorten the pause of the price wait.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::quotes {

class IOpOptionChainRange : public IOp {
 public:
  std::string symbol;
  double width = 0.0;
  std::optional<std::string> rename;

  std::vector<DArg> argmap() override;
  // The file's root (the rename word, else the symbol): one that is no plain file name is
  // refused before anything runs.
  void checkWords() override;
  boost::asio::awaitable<Value> run() override;

  // The price wait looks at the live quote at most kPricePolls times after the first look,
  // pricePollPause apart: 10 seconds at the normal pause. Tests set the pause to zero.
  static constexpr int kPricePolls = 40;
  static inline std::chrono::milliseconds pricePollPause{250};
};

namespace range {
void load();
}

}  // namespace quorvex::cmds::quotes
