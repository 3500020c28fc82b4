#pragma once
// depth: the order book of one contract. One market-depth subscription serves a warm-up and
// `count` snapshots; each snapshot groups both sides by price, prints them side by side and is
// kept as row records. The subscription ends with the run, however the run ends.
//
// The class and the table builders are declared here so that tests and the benchmark can call
// them and stand in for the broker.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::quotes {

// A book price as the depth tables write it: the exact value, normalized to 28 significant
// digits, then with "," grouping and exactly `decimals` digits after the point, rounded half
// to even (412.5 -> "412.50", 1.005 -> "1.00", 12000.5 -> "12,000.50").
std::string depthPriceText(double price, int decimals);
// A size (or a side's total size): rounded to 8 decimals, "," grouping, shortest form; an
// integer cell without a point ("1,500"), a real one with it ("1,500.0", "1,500.25").
std::string depthSizeText(const Value& size);

// One side of the book grouped by price: columns price (text), size (text), xchanges (the
// number of book rows at the price) and marketMaker (their makers, in book order), rows
// labelled 0, 1, 2 ... in price order (ascending when `sortHighToLowPrice` is true, descending
// when false) and a last row "sum" holding only the side's total size. An empty side gives
// one row 0 whose single column size holds the number 0.
hobkit::frame::Frame becomeDepth(const std::vector<ib::DepthLevel>& side, bool sortHighToLowPrice, int decimals);

// Both sides next to each other, the bids' columns under "Bids" and the asks' under "Asks"
// (two-level names), rows matched by label: the price rows in label order, then "sum". Every
// cell that neither side fills holds -1.
hobkit::frame::Frame joinDepthSides(const hobkit::frame::Frame& bids, const hobkit::frame::Frame& asks);

class IOpDepth : public IOp {
 public:
  // The three waits of a run; the console takes these, tests shorten them.
  struct Pauses {
    std::chrono::microseconds warmupCheck{1'000};          // before each warm-up check
    std::chrono::microseconds warmupRetry{150'000};        // after a failed warm-up check
    std::chrono::microseconds betweenSnapshots{1'000'000};  // between snapshots, and after an empty one
  };
  // What every new command object starts with.
  static Pauses& defaultPauses();

  std::string sym;
  long long count = 3;

  // The run's own subscription: its contract and the live depth record, while it is open.
  std::vector<std::pair<ib::Contract, ib::TickerPtr>> depthState;
  bool useSmart = true;
  Pauses pauses = defaultPauses();

  std::vector<DArg> argmap() override;
  boost::asio::awaitable<Value> run() override;

 protected:
  enum class Wait { WarmupCheck, WarmupRetry, BetweenSnapshots };
  // One wait of the run on the event loop, as long as `pauses` says; tests stand in for it to
  // change the book between two reads.
  virtual boost::asio::awaitable<void> pause(Wait which);
};

namespace depth {
void load();
}

}  // namespace quorvex::cmds::quotes
