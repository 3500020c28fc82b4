// Order services of the state: the checked copy of an order with changes (modify), the change
// sent with the broker's answer read (modify, the scale-in routine), and the positions a pattern
// names (evict).
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/glob.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/records.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::host {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// The prices an order of `order`'s type carries, as `buy` places them: a limit order (Adaptive
// too) its limit, a stop order its stop, a stop limit order both, a midprice order its optional
// cap (a limit), a market order none. Empty when the order carries the price, else why not.
std::string unusedPrice(const ib::Order& order, const std::string& key) {
  const std::string type = upper(order.orderType);
  const bool limit = key == "lmtPrice";
  bool carries = false;
  if (type == "LMT" || type == "MIDPRICE") carries = limit;
  else if (type == "STP") carries = !limit;
  else if (type == "STP LMT") carries = true;
  if (carries) return "";
  const std::string kind = order.algoStrategy.empty() ? order.orderType : order.orderType + " " + order.algoStrategy;
  if (type != "MKT" && type != "LMT" && type != "MIDPRICE" && type != "STP")
    return fmt::format("the prices of a {} order are not changed here", kind);
  return fmt::format("a {} order has no {} price ({})", kind, limit ? "limit" : "stop",
                     limit ? "only LMT, STP LMT and MIDPRICE orders have one" : "only STP and STP LMT orders have one");
}

}  // namespace

boost::asio::awaitable<State::ModifyJudgement> State::judgeModify(const ib::Contract& contract,
                                                                   const ib::Order& order, OrderChanges changes) {
  const std::string who = fmt::format("[{}] Order {}", nameForContract(contract), order.orderId);
  ModifyJudgement judged;
  auto refuse = [&](const std::string& why) { judged.refusal = fmt::format("{} not modified: {}", who, why); };

  // Check every change before anything is looked up.
  bool prices = false;
  for (const auto& [key, value] : changes) {
    if (key != "lmtPrice" && key != "stop" && key != "totalQuantity") {
      refuse(fmt::format("'{}' cannot be changed (only lmtPrice, stop and totalQuantity)", key));
      co_return judged;
    }
    // A price the order's type does not carry would be kept by the order and never used.
    if (key != "totalQuantity")
      if (const std::string why = unusedPrice(order, key); !why.empty()) {
        refuse(why);
        co_return judged;
      }
    // The order commands' bounds: a whole quantity of a sane size; a price above 0 and below
    // the price bound, where a spread's price may be a credit (below 0). Each is named as given.
    const double x = value.toDouble();
    try {
      if (key == "totalQuantity")
        checkOrderQuantity(x, value.str(), false);
      else
        checkOrderPrice(x, key, value.str(), contract.isBag());
    } catch (const OrderLangError& e) {
      refuse(e.what());
      co_return judged;
    }
    prices = prices || key != "totalQuantity";
  }

  // Prices go on the contract's price grid; the broker's details tell it, else the decimals.
  ib::PriceGrid grid = ib::PriceGrid::uniform(std::pow(10.0, -decimals(contract)));
  if (prices) grid = co_await priceGrid(contract, who);
  const bool buy = upper(order.action) != "SELL";

  double filled = 0.0;
  for (const auto& t : ib.openTrades())
    if (t && t->order.orderId == order.orderId && t->order.clientId == order.clientId) filled = t->filled();

  ib::Order out = order;
  bool changed = false;
  std::vector<std::string> asked;  // the terms asked for, as they would be sent
  for (const auto& [key, value] : changes) {
    double x = value.toDouble();
    if (key == "totalQuantity") {
      if (filled > 0 && x <= filled) {
        refuse(fmt::format("quantity {} is not above the {} already filled", value.str(), filled));
        co_return judged;
      }
      changed = changed || x != out.totalQuantity;
      out.totalQuantity = x;
      asked.push_back(fmt::format("{} {}", key, pytext::display(x)));
      continue;
    }
    // The price that is sent is the one on the grid, as every order command sends it, on the side
    // that does not pass the price asked (a buy's limit at or below it, its stop at or above):
    // one less than a step is refused.
    const GridSide side = key == "lmtPrice" ? limitSide(buy) : stopSide(buy);
    try {
      x = checkOnPriceStep(value, grid, side, key, value.str());
    } catch (const OrderLangError& e) {
      refuse(e.what());
      co_return judged;
    }
    if (!std::isfinite(x)) {
      refuse(fmt::format("{} {} is beyond any price at a price step of {}", key, value.str(),
                         pytext::display(grid.increment(value.toDouble()))));
      co_return judged;
    }
    // Said once the change is made: a price that moved onto the grid.
    if (const Decimal sent = onGrid(value, grid, side); !(sent == value))
      judged.moved.push_back({key, value.str(), sent});
    double& field = key == "lmtPrice" ? out.lmtPrice : out.auxPrice;
    changed = changed || x != field;
    field = x;
    asked.push_back(fmt::format("{} {}", key, pytext::display(x)));
  }
  // The same terms again would send the order unchanged: said, and nothing is sent.
  if (!changed) {
    refuse(asked.empty() ? std::string("nothing to change: no change was asked")
                         : fmt::format("nothing to change: the order already has those terms ({})",
                                       fmt::join(asked, ", ")));
    co_return judged;
  }
  judged.changed = out;
  co_return judged;
}

boost::asio::awaitable<std::optional<ib::Order>> State::safeModify(const ib::Contract& contract,
                                                                   const ib::Order& order, OrderChanges changes) {
  const ModifyJudgement judged = co_await judgeModify(contract, order, std::move(changes));
  if (!judged.changed) {
    log::error("{}", judged.refusal);
    co_return std::nullopt;
  }
  const std::string who = fmt::format("[{}] Order {}", nameForContract(contract), order.orderId);
  for (const auto& m : judged.moved) notePriceMoved(who, m.what, m.word, m.sent);
  co_return judged.changed;
}

State::ChangeAnswer State::placeChange(const ib::Contract& contract, const ib::TradePtr& trade,
                                      const ib::Order& changed) {
  ChangeAnswer answer;
  auto refusal = [&answer](int code, const std::string& message) {
    if (!answer.refused) answer.refused = fmt::format("Error {}: {}", code, message);
  };
  // The broker answers while it takes the order: an error for its id, and a line with the
  // error code in the trade's log (read too, in case the error went to no listener here).
  const std::size_t logBefore = trade ? trade->log.size() : 0;
  const auto listening =
      ib.errorEvent.connect([&](std::int64_t id, int code, const std::string& message, const ib::Contract&) {
        if (id == changed.orderId) refusal(code, message);
      });
  try {
    answer.trade = ib.placeOrder(contract, changed);
  } catch (...) {
    ib.errorEvent.disconnect(listening);
    throw;
  }
  ib.errorEvent.disconnect(listening);
  if (answer.trade)
    for (std::size_t i = answer.trade == trade ? logBefore : 0; i < answer.trade->log.size(); ++i)
      if (answer.trade->log[i].errorCode != 0) refusal(answer.trade->log[i].errorCode, answer.trade->log[i].message);
  return answer;
}

std::vector<PositionMatch> State::contractsForPosition(std::string_view pattern, std::optional<double> qty) const {
  // Quote keys are upper case; both sides are folded so that "aapl" finds AAPL.
  const hobkit::glob::Pattern glob(upper(pattern));
  std::vector<PositionMatch> out;
  for (const auto& entry : ib.portfolio()) {
    if (entry.position == 0.0 || std::isnan(entry.position)) continue;
    std::string local = upper(entry.contract.localSymbol);
    std::erase(local, ' ');
    if (!glob.match(upper(lookupKey(entry.contract))) && (local.empty() || !glob.match(local))) continue;
    double close = entry.position;
    if (qty) {
      const double cap = std::fabs(*qty);
      if (!(cap > 0)) continue;  // nothing to close
      close = std::copysign(std::min(cap, std::fabs(entry.position)), entry.position);
    }
    out.push_back(PositionMatch{entry.contract, close, entry.marketPrice});
  }
  return out;
}

}  // namespace quorvex::host
