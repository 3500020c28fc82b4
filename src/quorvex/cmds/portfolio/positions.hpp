#pragma once
// positions (ls): the account's positions with closing suggestions, profit, greeks and totals,
// then the potential spreads among them. totalFrame is declared here so that tests can run it
// on tables of their own.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::portfolio {

class IOpPositions : public IOp {
 public:
  std::set<std::string> symbols;

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;

  // Completes a table of positions for printing: appends the "Total" row, the weighted percent
  // column "w%" and the display texts. Changes `df` in place and gives it back; absent when it
  // has no rows.
  static std::optional<hobkit::frame::Frame> totalFrame(hobkit::frame::Frame& df, bool costPrice = false);
};

namespace positions {
void load();
}

}  // namespace quorvex::cmds::portfolio
