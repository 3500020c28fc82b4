// The scale-in routine: one limit order whose price walks toward the market until it fills.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/value.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

constexpr std::chrono::milliseconds kQuotePoll{50};

bool knownQuote(const ITicker& q) {
  return std::isfinite(q.bid()) && std::isfinite(q.ask()) && q.bid() > 0 && q.ask() > 0;
}

}  // namespace

ib::Order State::scaleInFirstOrder(const OrderRequest& request, const ITicker& quote, const ib::PriceGrid& grid) const {
  const bool buy = request.qty > 0;
  ib::Order order;
  order.action = buy ? "BUY" : "SELL";
  order.totalQuantity = std::fabs(request.qty);
  order.orderType = "LMT";
  order.lmtPrice = request.limit ? onGrid(*request.limit, grid, limitSide(buy)).toDouble() + 0.0
                                 : onGrid(buy ? quote.bid() : quote.ask(), grid, limitSide(buy));
  order.account = accountId;
  return order;
}

asio::awaitable<bool> State::scaleInQuoted(ITickerPtr quote) {
  co_return co_await pollUntil([&quote] { return knownQuote(*quote); }, std::min(kQuotePoll, scaleInQuoteWait),
                               scaleInQuoteWait);
}

asio::awaitable<void> State::positionActiveLifecycleDoctrine(ib::Contract contract, OrderRequest request,
                                                             double tickLow, double tickHigh,
                                                             std::shared_ptr<ScaleInStart> start) {
  // However the routine ends before its first order is sent (a refusal, no quote, a stop), the
  // one who waits learns that it is decided.
  struct Decided {
    ScaleInStart* start;
    ~Decided() {
      if (start) start->decided = true;
    }
  } decided{start.get()};
  const std::string name = nameForContract(contract);
  // The order commands' bounds (the `scale` command checks them first): a whole quantity of a
  // sane size, tick steps held to the price rule, a given limit within it.
  if (!isOrderSize(std::fabs(request.qty))) {
    log::error("[{}] Scale-in: quantity {} is not a whole number of shares or contracts from 1 to {}; no order placed",
               name, pytext::display(request.qty), pytext::format(kOrderQuantityBound, ",.0f"));
    co_return;
  }
  if (!isOrderPrice(tickLow) || !isOrderPrice(tickHigh)) {
    log::error("[{}] Scale-in: tick steps must be above 0 and below {} (ticklow {}, tickhigh {}); no order placed",
               name, pytext::format(kOrderLangPriceBound, ",.0f"), pytext::display(tickLow), pytext::display(tickHigh));
    co_return;
  }
  if (request.limit && !isOrderPrice(request.limit->toDouble())) {
    log::error("[{}] Scale-in: limit {} is not above 0 and below {}; no order placed", name,
               pytext::display(request.limit->toDouble()), pytext::format(kOrderLangPriceBound, ",.0f"));
    co_return;
  }
  // Every price goes out on the contract's price grid, a buy's at or below the price asked and a
  // sale's at or above it, and a limit or tick step less than one step is refused, as the `scale`
  // command refuses it.
  const ib::PriceGrid grid = co_await priceGrid(contract, fmt::format("[{}] Scale-in", name));
  try {
    if (request.limit)
      checkOnPriceStep(*request.limit, grid, limitSide(request.qty > 0), "limit price", request.limit->str(),
                       fmt::format("[{}] Scale-in:", name));
    checkTickStep(tickLow, grid, "ticklow", pytext::display(tickLow));
    checkTickStep(tickHigh, grid, "tickhigh", pytext::display(tickHigh));
  } catch (const OrderLangError& e) {
    log::error("[{}] Scale-in: {}; no order placed", name, e.what());
    co_return;
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const ITickerPtr quote = addQuoteFromContract(contract);

  // The first bid and ask, within a bound.
  bool quoted = false;
  try {
    quoted = co_await scaleInQuoted(quote);
  } catch (...) {
    if (hobkit::blocking::isCancellation(std::current_exception()))
      log::warning("[{}] Scale-in stopped before an order was placed", name);
    throw;
  }
  if (!quoted) {
    log::error("[{}] Scale-in: no bid and ask within {} ms; no order placed", name, scaleInQuoteWait.count());
    co_return;
  }

  const bool buy = request.qty > 0;
  const ib::Order order = scaleInFirstOrder(request, *quote, grid);
  const ib::TradePtr trade = ib.placeOrder(contract, order);
  const std::int64_t id = trade->order.orderId;
  const std::optional<std::string> refusal = refusedAtOnce(*trade);
  if (start) {
    start->orderId = id;
    start->refusal = refusal;
    start->decided = true;
    // The command that waits (it holds `start` too) reports it; one that stopped waiting cannot.
    if (refusal && start.use_count() > 1) co_return;
  }
  if (refusal) {
    log::error("[{}] Scale-in: order {} refused: {}", name, id, *refusal);
    co_return;
  }
  log::info("[{}] Scale-in: {} {} at {} (order {})", name, order.action, pytext::format(order.totalQuantity, ",.10g"),
            fmtPrice(order.lmtPrice), id);

  // What a refused step was judged on: the order's terms, what the account had filled and the
  // funds it had free (as the account values the host keeps say). A price refused on that basis
  // is a bound: a buy's higher price, or a sale's lower one, is a worse price for the same order
  // of the same account, and is not asked either.
  struct Basis {
    double lmtPrice = 0, totalQuantity = 0, filled = 0;
    std::size_t accountFills = 0;
    double funds = ib::NaN;
  };
  auto currentBasis = [&] {
    const Value& funds = accountStatus.contains("AvailableFunds") ? accountStatus.at("AvailableFunds") : Value();
    return Basis{trade->order.lmtPrice, trade->order.totalQuantity, trade->filled(), ib.fills().size(),
                 funds.is_number() ? funds.get<double>() : ib::NaN};
  };
  // Whether what a refusal was judged on still holds: the same terms and fills, and no more
  // funds free than then (less cannot make a refused price fit).
  auto holds = [](const Basis& then, const Basis& now) {
    return then.lmtPrice == now.lmtPrice && then.totalQuantity == now.totalQuantity && then.filled == now.filled &&
           then.accountFills == now.accountFills && !(now.funds > then.funds);
  };
  // The bound refused since that basis held: a buy asks below it, a sale above it.
  std::optional<double> refusedBound;
  Basis refusedBasis;

  for (;;) {
    if (trade->orderStatus.status == ib::status::Filled) {
      log::info("[{}] Scale-in filled: {} at {} (order {})", name, pytext::format(trade->filled(), ",.10g"),
                fmtPrice(trade->orderStatus.avgFillPrice), id);
      co_return;
    }
    if (trade->isDone() || trade->orderStatus.status == ib::status::Inactive) {
      const std::string why = trade->log.empty() ? std::string() : trade->log.back().message;
      log::error("[{}] Scale-in ended: order {} is {}{}{}", name, id, trade->orderStatus.status, why.empty() ? "" : ": ",
                 why);
      co_return;
    }

    timer.expires_after(scaleInStep);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
      if (hobkit::blocking::isCancellation(std::current_exception())) {
        if (trade->isActive()) {
          ib.cancelOrder(trade->order);
          log::warning("[{}] Scale-in stopped: order {} cancelled", name, id);
        } else {
          log::warning("[{}] Scale-in stopped: order {} is {}", name, id, trade->orderStatus.status);
        }
      }
      throw;
    }

    // Only a working order moves, and only while both sides of the market are known.
    if (trade->isDone() || trade->orderStatus.status == ib::status::PendingCancel ||
        trade->orderStatus.status == ib::status::Inactive || !knownQuote(*quote))
      continue;
    const double bid = quote->bid(), ask = quote->ask();
    const double mid = (bid + ask) / 2.0;
    const double limit = trade->order.lmtPrice;
    const bool nearSide = buy ? limit < mid : limit > mid;
    const double tick = nearSide ? tickLow : tickHigh;
    // On the grid on the side that does not pass the step; a tick step finer than the grid's step
    // at this price (an option's widens with its price) moves by one step of the grid.
    double next = onGrid(buy ? std::min(limit + tick, ask) : std::max(limit - tick, bid), grid, limitSide(buy));
    if (next == limit)
      next = buy ? std::min(onGrid(limit + grid.increment(limit), grid, GridSide::Down), ask)
                 : std::max(onGrid(limit - grid.increment(limit - grid.minTick() / 2), grid, GridSide::Up), bid);
    if (next == limit) continue;

    // No price at or beyond one the broker refused is asked while the basis it was refused on
    // holds: the routine waits, quietly, for a fill, a change of the order made elsewhere, or
    // more funds. A price short of it (the market came back) is asked.
    if (refusedBound && !holds(refusedBasis, currentBasis())) refusedBound.reset();
    if (refusedBound && (buy ? next >= *refusedBound : next <= *refusedBound)) continue;

    ib::Order changed = trade->order;
    changed.lmtPrice = next;
    // A step is taken only when the broker takes it; a refused one leaves the order working at
    // its last accepted price, said once.
    if (const auto why = placeChange(contract, trade, changed).refused) {
      refusedBound = refusedBound ? (buy ? std::min(*refusedBound, next) : std::max(*refusedBound, next)) : next;
      refusedBasis = currentBasis();
      log::warning("[{}] Scale-in: order {} limit {} -> {} refused ({}); the order stays at {}", name, id,
                   fmtPrice(limit), fmtPrice(next), *why, fmtPrice(trade->order.lmtPrice));
      continue;
    }
    // The routine's own step is no change of the basis: the bound stays.
    if (refusedBound) refusedBasis = currentBasis();
    log::info("[{}] Scale-in: order {} limit {} -> {}", name, id, fmtPrice(limit), fmtPrice(next));
  }
}

}  // namespace quorvex::host
