#pragma once
// modify: changes the limit price, the stop price or the quantity of an open order. The class
// is declared here so that tests can read the parsed words and stand in for the host's
// changed copy of the order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/pytext.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

class IOpOrderModify : public IOp {
 public:
  std::int64_t order_id = 0;  // above 0: direct mode
  double price = 0.0;         // new limit price (direct mode)
  double stop = 0.0;          // new stop price (direct mode)
  double quantity = 0.0;      // new quantity (direct mode)
  std::vector<std::string> tokens;

  std::vector<DArg> argmap() override;

  // Reads `tokens` ("[order_id] [@ price] [- stop] [quantity]") into the four fields. A word
  // that is not the number it must be (nan, inf, abc), or a prefix without its word, throws
  // std::invalid_argument naming it.
  void parse_tokens();
  // Direct mode's changes (the price, stop and quantity above 0) held to the order commands'
  // bounds: host::OrderLangError naming the word that breaks them.
  void check_changes() const;
  // The words read (parse_tokens) and, in direct mode, the changes held to the bounds
  // (check_changes), before anything is looked up.
  void checkWords() override;
  // Direct mode, against the order as it is now when it is open: the changes as the host would
  // make them (State::judgeModify: the prices the order's type carries, the price step, what has
  // filled, a change that changes nothing), without sending anything, so that a line judged
  // before it runs (a rule's action) is refused as it would be typed alone now. An order that is
  // not open now is left to run().
  boost::asio::awaitable<void> checkLookedUpWords() override;

  boost::asio::awaitable<Value> run() override;

  // Direct mode: the order `order_id` with the parsed changes. Its result mapping; Failure
  // when the order is not found, the change is refused, or anything else goes wrong (logged
  // when the order had been found).
  boost::asio::awaitable<Value> _run_direct();

 protected:
  // The host's changed copy of the order (State::safeModify); absent when nothing changes.
  virtual boost::asio::awaitable<std::optional<ib::Order>> safeModify(const ib::Contract& contract,
                                                                      const ib::Order& order,
                                                                      host::OrderChanges changes);

 private:
  // A term as typed: its word, the decimal it names, and whether it is a change (above 0).
  struct Term {
    bool given = false;
    std::string written;  // with its prefix: "@ 151"
    std::string word;
    hobkit::pytext::Decimal value;
    bool asked = false;
  };
  Term price_, stop_, quantity_;

  // Direct mode's changes: the terms asked, in the order limit, stop, quantity.
  host::OrderChanges changesAsked() const;
  // This console's open order `order_id`, if there is one.
  ib::TradePtr openTrade() const;

  boost::asio::awaitable<void> runInteractive();
  // Sends the changed order of `trade`; the broker's refusal as text, nothing when it took it.
  std::optional<std::string> send(const ib::TradePtr& trade, const ib::Contract& contract, const ib::Order& changed);
};

namespace modify {
void load();
}

}  // namespace quorvex::cmds::orders
