#pragma once
// scale: starts a scale-in order as a named host task. The class is declared here so that
// tests can see what reaches the host's scale-in routine.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/orderlang.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

// The tick step a step size takes when the order does not configure it.
inline constexpr double kDefaultTickStep = 0.25;

// One tick step of an order's configuration under `key`: a real, or a text holding an exact
// decimal; kDefaultTickStep when the key is absent. Throws std::invalid_argument for any other
// value (an integer among them), and host::OrderLangError (an std::invalid_argument too) for a
// step outside the rule of prices (above 0, below host::kOrderLangPriceBound); each names the
// value as `typed` (the word of the order text), or as written in the configuration when empty.
double tickStep(const hobkit::Value& config, const std::string& key, std::string_view typed = {});

class IOpScaleOrder : public IOp {
 public:
  std::vector<std::string> cmd;
  std::string symbol;

  std::vector<DArg> argmap() override;
  // The order's words: the Order Lang text read, its settings (the two tick steps alone) and
  // quantity checked, each word that names nothing refused, naming it. Nothing is looked up.
  void checkWords() override;
  // The limit and the two tick steps against the price step of the contract the order names,
  // looked up as run() looks it up but not made live.
  boost::asio::awaitable<void> checkLookedUpWords() override;
  boost::asio::awaitable<Value> run() override;

 private:
  // The order as checkWords read it.
  std::string text_;
  host::OrderRequest request_;
  double tickLow_ = kDefaultTickStep, tickHigh_ = kDefaultTickStep;

  // The contract's price grid: a limit or a tick step less than one step would go out as 0 or
  // never move the limit, and is refused naming its word. A limit between two grid prices goes
  // out on the side that does not pass it; a line beginning with `who` says so (none when
  // `who` is empty).
  void checkSteps(const ib::PriceGrid& grid, const std::string& who) const;

 protected:
  // Starts the host's scale-in routine for the order as the host task `taskName`; gives its id.
  // The routine tells `start` what its first order came to.
  // Logs and answers the routine's first order and its steps; places nothing.
  boost::asio::awaitable<Value> preview(const std::string& name, const ib::Contract& contract,
                                        const host::OrderRequest& request, double tickLow, double tickHigh,
                                        const ib::PriceGrid& grid);
  virtual std::int64_t startScaleIn(std::string taskName, ib::Contract contract, host::OrderRequest request,
                                    double tickLow, double tickHigh, std::shared_ptr<host::ScaleInStart> start);
};

namespace scale {
void load();
}

}  // namespace quorvex::cmds::orders
