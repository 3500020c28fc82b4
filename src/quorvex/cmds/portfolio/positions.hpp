#pragma once
// positions (ls): the account's positions with closing suggestions, profit, greeks and totals,
// then the potential spreads among them. totalFrame and closingColumns are declared here so
// that tests can run them on values of their own.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::portfolio {

class IOpPositions : public IOp {
 public:
  std::set<std::string> symbols;

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;

  // Completes a table of positions for printing: appends the "Total" row, the weighted percent
  // column "w%" and the display texts. Changes `df` in place and gives it back; absent when it
  // has no rows. With `costPrice` (the spread tables) the Total row also sums `averageCost`,
  // `marketPrice` and `position`, so its `position` reads "0" when the legs balance.
  static std::optional<hobkit::frame::Frame> totalFrame(hobkit::frame::Frame& df, bool costPrice = false);

  // The closing-order cells of one position: the host's suggestion `close` (signs as
  // host::ClosePrice says), the broker's average cost per contract, the signed position and
  // the multiplier (1 for an empty one). `closeOrder` is the price itself, or the (size, price)
  // pairs as text; value and profit are ",.2f" texts, one amount per pair.
  struct CloseCells {
    Value closeOrder;
    std::string closeOrderValue;
    std::string closeOrderProfit;
  };
  static CloseCells closingColumns(const host::ClosePrice& close, double averageCost, double position,
                                   double multiplier);
};

namespace positions {
void load();
}

}  // namespace quorvex::cmds::portfolio
