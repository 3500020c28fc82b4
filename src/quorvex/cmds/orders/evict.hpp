#pragma once
// evict: closes positions that match a symbol pattern through the host's `buy` command.
// The class is declared here so that tests can stand in for the host's position lookup.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

class IOpPositionEvict : public IOp {
 public:
  std::string sym;
  double qty = -1;  // -1: the whole position
  double delta = 0;  // 0: no delta filter
  std::vector<std::string> algo;

  std::vector<DArg> argmap() override;
  // The algorithm word, when given: one word, an algorithm of the order commands.
  void checkWords() override;
  boost::asio::awaitable<Value> run() override;

 protected:
  // The positions to close: the host's positions whose keys match `sym`, each capped at
  // `limit` (absent: the whole position).
  virtual std::vector<host::PositionMatch> matchingPositions(std::optional<double> limit);

 private:
  boost::asio::awaitable<std::optional<double>> liveDelta(const std::string& quoteKey);
};

namespace evict {
void load();
}

}  // namespace quorvex::cmds::orders
