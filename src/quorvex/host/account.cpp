// The host's account services: executions, closing suggestions, account values, the account id,
// and the wiring that keeps them and the order manager current from the broker's events.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/price_grid.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/orderlang.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::host {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// A usable price: known and above 0 (a side of 0 means nobody is there).
bool usable(double price) { return std::isfinite(price) && price > 0.0; }

// The account value as a number; absent when its text is not one.
std::optional<double> numberOf(const std::string& text) {
  try {
    return hobkit::dispatch::detail::parseReal(pytext::strip(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Shared ownership of an event connection: the last owner disconnects the handler.
template <typename... Args>
std::shared_ptr<void> hook(ib::Event<Args...>& event, typename ib::Event<Args...>::Handler handler) {
  auto id = event.connect(std::move(handler));
  return std::shared_ptr<void>(nullptr, [&event, id](void*) { event.disconnect(id); });
}

}  // namespace

void State::connectBrokerEvents() {
  // State goes before the broker (Host destroys it first), and these hooks go with State.
  brokerHooks_.push_back(hook(ib.execDetailsEvent, [this](ib::TradePtr trade, const ib::FillRecord& fill) {
    if (trade) ordermgr.onFill(*trade, fill);
    refreshAccount();
  }));
  brokerHooks_.push_back(hook(ib.pendingTickersEvent, [this](const std::vector<ib::TickerPtr>& tickers) {
    marketStep(tickers);
    refreshAccount();
    ruleWatcher_->step();
  }));
  brokerHooks_.push_back(hook(ib.pnlSingleEvent, [this](ib::PnlPtr) { refreshAccount(); }));
  brokerHooks_.push_back(hook(ib.connectedEvent, [this] {
    learnAccountId();
    refreshAccount();
  }));
  brokerHooks_.push_back(hook(ib.disconnectedEvent, [this] { onDisconnected(); }));
}

void State::learnAccountId() {
  std::vector<std::string> accounts;
  try {
    accounts = ib.managedAccounts();
  } catch (const std::exception& e) {
    log::debug("Account id not learned: {}", e.what());
    return;
  }
  for (const auto& a : accounts) {
    const std::string_view id = pytext::strip(a);
    if (id.empty()) continue;
    accountId = std::string(id);
    return;
  }
}

boost::asio::awaitable<void> State::loadExecutions() {
  auto fills = co_await ib.reqExecutionsAsync();
  // A fill this console made while its order manager was not listening joins its group now;
  // fills already logged are recognised by their execution id.
  ordermgr.ingest(fills);
}

// ---------------------------------------------------------------- closing suggestions

namespace {

// What a closing order can be priced from: the closing side with its shown size, and a mark
// to fall back on when that side is not known: the price the broker marks the position at, else
// (no position the broker reports) the live quote's market price. A quote with one side only
// gives its last trade as its market price, which may lie far from where the broker marks it.
struct CloseSide {
  double price = ib::NaN;
  double size = ib::NaN;
  double mark = ib::NaN;
};

// The live quote record of a contract: under its quote key, else any live quote of its id.
ITickerPtr liveQuoteOf(const State& state, const ib::Contract& contract) {
  if (auto rec = state.quoteState.get(lookupKey(contract))) return rec;
  if (contract.conId != 0)
    for (const auto& [key, rec] : state.quoteState)
      if (rec && rec->contract().conId == contract.conId) return rec;
  return nullptr;
}

std::optional<ib::PortfolioEntry> portfolioEntryOf(const State& state, const ib::Contract& contract) {
  for (auto& e : state.ib.portfolio())
    if ((contract.conId != 0 && e.contract.conId == contract.conId) ||
        (contract.conId == 0 && lookupKey(e.contract) == lookupKey(contract)))
      return e;
  return std::nullopt;
}

CloseSide closeSideOf(const State& state, const ib::Contract& contract, bool sale) {
  CloseSide out;
  if (auto rec = liveQuoteOf(state, contract)) {
    out.price = sale ? rec->bid() : rec->ask();
    out.size = sale ? rec->bidSize() : rec->askSize();
  }
  if (auto entry = portfolioEntryOf(state, contract)) out.mark = entry->marketPrice;
  if (!usable(out.mark))
    if (auto rec = liveQuoteOf(state, contract)) out.mark = rec->marketPrice();
  if (!usable(out.mark))
    if (auto t = state.ib.ticker(contract)) out.mark = t->marketPrice();
  return out;
}

// The price one unit of a position closes at, signed as ClosePrice says: its closing side on the
// grid, or without that side its mark on the grid (a sale's down, a purchase's up); NaN when
// neither is known. A position worth nothing closes at 0, which has no sign.
double closeUnit(const CloseSide& close, const ib::PriceGrid& grid, bool sale) {
  const GridSide side = sale ? GridSide::Down : GridSide::Up;
  const double at = usable(close.price) ? close.price : close.mark;
  if (!usable(at)) return ib::NaN;
  return (sale ? -1.0 : 1.0) * onGrid(at, grid, side) + 0.0;
}

}  // namespace

ClosePrice State::orderPriceForContract(const ib::Contract& contract, double position,
                                         const ib::PriceGrid& grid) const {
  if (position == 0.0 || !std::isfinite(position)) return ib::NaN;
  const bool sale = position > 0;  // closing a long position sells
  const double sign = sale ? -1.0 : 1.0;
  // Between two grid prices, the one that still meets the closing side: a sale's below it, a
  // purchase's above it.
  const GridSide side = sale ? GridSide::Down : GridSide::Up;
  const auto close = closeSideOf(*this, contract, sale);

  const double unit = closeUnit(close, grid, sale);
  if (!usable(close.price)) return unit;

  const double price = onGrid(close.price, grid, side);
  const double wanted = std::fabs(position);
  if (!(close.size > 0.0) || wanted <= close.size) return unit;
  // More than the side shows: what it shows at its price, the rest at the grid's next price
  // beyond it (a sale's below, a purchase's above; the step of the band that price lies in).
  const double half = grid.minTick() / 2;
  const double further = sale ? grid.below(price - half) : grid.above(price + half);
  std::vector<std::pair<double, double>> pieces;
  pieces.emplace_back(close.size, sign * price + 0.0);
  if (usable(further)) pieces.emplace_back(wanted - close.size, sign * further + 0.0);
  else pieces.front().first = wanted;  // nothing below one step: all at the shown price
  return pieces;
}

Value State::orderPriceForSpread(const std::vector<ib::Contract>& contracts, double qty,
                                 const std::vector<ib::PriceGrid>& grids, const std::vector<double>& unitPrices) const {
  if (contracts.empty()) throw std::invalid_argument("a spread needs at least one leg");
  if (grids.size() != contracts.size())
    throw std::invalid_argument(fmt::format("a spread of {} legs needs {} price grids, not {}", contracts.size(),
                                            contracts.size(), grids.size()));
  if (!unitPrices.empty() && unitPrices.size() != contracts.size())
    throw std::invalid_argument(fmt::format("a spread of {} legs needs {} leg prices, not {}", contracts.size(),
                                            contracts.size(), unitPrices.size()));
  struct Leg {
    ib::Contract contract;
    double position = 0.0;
    ib::PriceGrid grid;
    double unit = ib::NaN;  // its first unit as already priced
  };
  std::vector<Leg> legs;
  double smallest = 0.0;
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const ib::Contract& c = contracts[i];
    auto entry = portfolioEntryOf(*this, c);
    if (!entry || entry->position == 0.0)
      throw std::invalid_argument(fmt::format("[{}] no position in this leg: the closing side is unknown", lookupKey(c)));
    ib::Contract known = c.localSymbol.empty() ? entry->contract : c;
    legs.push_back({std::move(known), entry->position, grids[i], unitPrices.empty() ? ib::NaN : unitPrices[i]});
    const double size = std::fabs(entry->position);
    smallest = smallest == 0.0 ? size : std::min(smallest, size);
  }
  // One spread holds each leg in proportion to its position: the smallest leg counts once.
  const double spreads = qty != 0.0 ? std::fabs(qty) : smallest;

  double net = 0.0;
  Value names = Value::array();
  for (const auto& leg : legs) {
    const double ratio = std::fabs(leg.position) / smallest;
    const bool sale = leg.position > 0;
    // Each leg at the price its own row suggests, on its grid.
    net += ratio * (std::isnan(leg.unit) ? closeUnit(closeSideOf(*this, leg.contract, sale), leg.grid, sale) : leg.unit);
    std::string name;
    for (char ch : leg.contract.localSymbol)
      if (ch != ' ') name.push_back(ch);
    names.push_back(name.empty() ? lookupKey(leg.contract) : name);
  }
  net = pytext::round(net, decimals(legs.front().contract)) + 0.0;

  Value out = Value::object();
  // Money in (a credit) sells the spread held; money out buys it back.
  out["action"] = net < 0 ? "SELL" : "BUY";
  out["qty"] = spreads;
  out["legs"] = std::move(names);
  out["price"] = net;
  return out;
}

// ---------------------------------------------------------------- account values

void State::refreshAccount() {
  std::vector<ib::AccountValue> values;
  try {
    values = ib.accountValues();
  } catch (const std::exception& e) {
    log::debug("Account values not refreshed: {}", e.what());
    return;
  }
  // A tag the broker sends more than once (one per currency) keeps its first value of this
  // round; tags it no longer sends keep their last value.
  std::unordered_map<std::string, bool> seen;
  for (const auto& v : values) {
    if (v.tag.empty() || !seen.emplace(v.tag, true).second) continue;
    const auto x = numberOf(v.value);
    accountStatus[v.tag] = x.value_or(ib::NaN);
    if (x)
      summary[v.tag] = *x;
    else
      summary[v.tag] = v.value;
  }
}

std::unordered_map<std::int64_t, std::string> State::contractIdsToQuoteKeysMappings() const {
  std::unordered_map<std::int64_t, std::string> out;
  for (const auto& [key, rec] : quoteState)
    if (rec && rec->contract().conId != 0) out.emplace(rec->contract().conId, key);
  return out;
}

}  // namespace quorvex::host
