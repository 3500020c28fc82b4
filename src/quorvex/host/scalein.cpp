// The scale-in routine: one limit order whose price walks toward the market until it fills.
#include <algorithm>
#include <chrono>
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

  // Where the broker judges an order before it is sent (its what-if), every step is judged first
  // and sent only when the broker would take it: one it would refuse is not sent, and the order
  // holds at its last accepted price, said once, until a step fits (funds risen, or the price
  // fallen, by at least what the step lacked, a fill that freed margin, the order's terms changed
  // elsewhere). Its judgement decides in which direction of price the margin grows (a purchase's
  // and a short sale's alike grow with the price), not the direction of the step. Where it gives
  // none, a step the broker refused holds the order, and the same price is not asked again while
  // what it was refused on holds: the order's terms and fills, the account's fills, and no more
  // funds free than then (as the account values the host keeps say).
  struct Basis {
    double price = 0, lmtPrice = 0, totalQuantity = 0, filled = 0;
    std::size_t accountFills = 0;
    double funds = ib::NaN;
  };
  auto currentBasis = [&](double price) {
    const Value& funds = accountStatus.contains("AvailableFunds") ? accountStatus.at("AvailableFunds") : Value();
    return Basis{price, trade->order.lmtPrice, trade->order.totalQuantity, trade->filled(), ib.fills().size(),
                 funds.is_number() ? funds.get<double>() : ib::NaN};
  };
  auto holds = [](const Basis& then, const Basis& now) {
    return then.price == now.price && then.lmtPrice == now.lmtPrice && then.totalQuantity == now.totalQuantity &&
           then.filled == now.filled && then.accountFills == now.accountFills && !(now.funds > then.funds);
  };
  std::optional<Basis> refusedOn;  // the refusal that holds the order, and what it was judged on
  bool heldBack = false;          // the what-if holds the order back (said once)
  // However the market moves, the refusals of the order are spaced out as a failing service's
  // retries are: after its n-th refusal nothing is sent for n doublings of the step's pace, up
  // to scaleInRetryBound (on the state's clock).
  int refusals = 0;
  Clock::time_point quietUntil{};
  auto retryWait = [this](int n) {
    const auto bound = std::chrono::duration_cast<Clock::duration>(scaleInRetryBound);
    auto wait = std::chrono::duration_cast<Clock::duration>(scaleInStep);
    for (int i = 0; i < n && wait < bound; ++i) wait *= 2;
    return std::min(wait, bound);
  };

  // The routine is stopped (in its pause, or at the broker's door, which holds every change back
  // once the console is asked to leave): its order is cancelled.
  auto stopped = [&] {
    if (trade->isActive()) {
      ib.cancelOrder(trade->order);
      log::warning("[{}] Scale-in stopped: order {} cancelled", name, id);
    } else {
      log::warning("[{}] Scale-in stopped: order {} is {}", name, id, trade->orderStatus.status);
    }
  };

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

    try {
      if (scaleInPause) {
        co_await scaleInPause(scaleInStep);
      } else {
        timer.expires_after(scaleInStep);
        co_await timer.async_wait(asio::use_awaitable);
      }
    } catch (...) {
      if (hobkit::blocking::isCancellation(std::current_exception())) stopped();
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

    // While a refusal holds, the routine waits quietly: out the refusal's wait, then for a step
    // that could fit.
    if (clock.now() < quietUntil) continue;
    ib::Order changed = trade->order;
    changed.lmtPrice = next;
    if (const auto judged = ib.whatIfOrder(contract, changed)) {
      if (!judged->accepted) {
        if (!heldBack)
          log::warning("[{}] Scale-in: order {} limit {} -> {} not sent: the broker would refuse it (it takes {} of "
                       "the {} available); the order stays at {}",
                       name, id, fmtPrice(limit), fmtPrice(next), pytext::format(judged->fundsTaken(), ",.2f"),
                       pytext::format(judged->availableFunds, ",.2f"), fmtPrice(limit));
        heldBack = true;
        continue;
      }
    } else if (refusedOn && holds(*refusedOn, currentBasis(next))) {
      continue;
    }

    // A step is taken only when the broker takes it; a refused one leaves the order working at
    // its last accepted price, said once.
    std::optional<std::string> why;
    try {
      why = placeChange(contract, trade, changed).refused;
    } catch (...) {
      if (hobkit::blocking::isCancellation(std::current_exception())) stopped();
      throw;
    }
    if (why) {
      refusedOn = currentBasis(next);
      quietUntil = clock.now() + retryWait(++refusals);
      log::warning("[{}] Scale-in: order {} limit {} -> {} refused ({}); the order stays at {}", name, id,
                   fmtPrice(limit), fmtPrice(next), *why, fmtPrice(trade->order.lmtPrice));
      continue;
    }
    refusedOn.reset();
    heldBack = false;
    log::info("[{}] Scale-in: order {} limit {} -> {}", name, id, fmtPrice(limit), fmtPrice(next));
  }
}

}  // namespace quorvex::host
