// buy: places one order written in Order Lang (the host's order command; `fast` and `evict`
// place their orders through it).
//
//   buy AAPL 100 LMT                 limit at the ask (a sell: at the bid)
//   buy AAPL -100 LMT @ 187.5        sell with a given limit
//   buy AAPL 100 LMT @ 190 189.5     stop limit: limit 190, triggered at 189.5
//   buy SPY240412C00500000 3 AF      adaptive limit at the midpoint
//   buy :2 10 MIDPRICE @ 4.2 p       preview a midprice order on row 2 capped at 4.20
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/orderlang.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::trading {

namespace {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

// How long an order that needs a price from the live quote waits for the quote, and how often
// it looks.
constexpr std::chrono::milliseconds kQuoteWait{2000};
constexpr std::chrono::milliseconds kQuotePoll{50};

// A usable side of the market: known and above 0 (an option without bids shows 0).
bool usable(double price) { return std::isfinite(price) && price > 0; }

// Where a limit taken from the quote comes from.
enum class QuotePrice { None, Side, Midpoint };

}  // namespace

class IOpBuy : public IOp {
 public:
  std::vector<std::string> cmd;

  std::vector<DArg> argmap() override {
    return {DArg("*cmd", &IOpBuy::cmd)
                .desc("Order in Order Lang: SYMBOL QTY ALGO [@ LIMIT [STOP]] [key=value ...] [preview]")};
  }

  // The order's words: the Order Lang text read, and every word that names nothing in an order
  // refused, naming it. Nothing is looked up.
  void checkWords() override {
    text_ = host::orderLangText(cmd);
    request_ = state->requestlang.parse(text_);
    const host::OrderRequest& request = request_;
    // An order reads no settings: a key=value word is refused, never passed over.
    host::checkSettings(request, "buy", {});
    if (request.qty == 0)
      throw std::invalid_argument(fmt::format("[{}] A quantity of 0 is no order: {}", request.symbol, text_));
    const std::string& algo = request.algo;
    if (market(algo) && request.limit)
      throw std::invalid_argument(fmt::format("[{}] {} takes no price: {}", request.symbol, algo, text_));
    if (request.stop && !limitType(algo))
      throw std::invalid_argument(fmt::format("[{}] A stop price goes with LMT or LIM only: {}", request.symbol, text_));
  }

  // The given prices against the price step of the contract the order names, looked up as
  // run() looks it up but not made live. A row ":N" names the row of the moment the order
  // runs, and a symbol that does not resolve now fails then: both are left to run().
  boost::asio::awaitable<void> checkLookedUpWords() override {
    if ((!request_.limit && !request_.stop) || request_.symbol.starts_with(':')) co_return;
    const host::Resolved resolved = co_await state->resolveQuote(request_.symbol);
    if (!resolved.second) co_return;
    const ib::PriceGrid grid = co_await state->priceGrid(*resolved.second, fmt::format("[{}]", request_.symbol));
    (void)pricesOnGrid(grid, "");
  }

  boost::asio::awaitable<Value> run() override {
    const std::string& text = text_;
    const host::OrderRequest request = request_;
    const std::string& algo = request.algo;
    const bool market = IOpBuy::market(algo);
    const bool limitType = IOpBuy::limitType(algo);

    host::Resolved resolved = co_await state->positionalQuoteRepopulate(request.symbol);
    if (!resolved.second)
      throw std::invalid_argument(
          fmt::format("Contract not found for: {}", resolved.first.value_or(request.symbol)));
    const ib::Contract contract = *resolved.second;
    const std::string name = state->nameForContract(contract);
    // Every price goes out on the contract's price grid, whose step may widen with the price (a
    // futures option moves by 0.25 from 5.00): pricesOnGrid.
    const ib::PriceGrid grid = co_await state->priceGrid(contract, fmt::format("[{}]", name));
    const int decimals = std::max(state->decimals(contract), host::gridDecimals(grid));
    const bool buy = request.isBuy();
    const auto [limit, stop] = pricesOnGrid(grid, fmt::format("[{}]", name));

    ib::Order order;
    order.action = request.isBuy() ? "BUY" : "SELL";
    order.totalQuantity = std::fabs(request.qty);
    if (!state->accountId.empty()) order.account = state->accountId;

    QuotePrice fromQuote = QuotePrice::None;
    if (market) {
      order.orderType = "MKT";
    } else if (limitType) {
      order.orderType = request.stop ? "STP LMT" : "LMT";
      if (stop) order.auxPrice = *stop;
      if (!request.limit) fromQuote = QuotePrice::Side;
    } else if (algo == "AF") {
      order.orderType = "LMT";
      order.algoStrategy = "Adaptive";
      if (!request.limit) fromQuote = QuotePrice::Midpoint;
    } else {  // MID, MIDPRICE: the broker works the midpoint; a given price caps it
      order.orderType = "MIDPRICE";
    }
    if (limit) order.lmtPrice = *limit;

    if (fromQuote != QuotePrice::None) {
      std::optional<double> price = co_await quotedPrice(contract, request.isBuy(), fromQuote);
      if (!price) throw std::runtime_error(fmt::format("[{}] No quote to price the order", name));
      // A midpoint between two ticks goes to the tick on the order's own side of it: a buy's
      // below, a sale's above.
      order.lmtPrice = host::onGrid(*price, grid, host::limitSide(buy));
    }
    const bool needsLimit = order.orderType == "LMT" || order.orderType == "STP LMT";
    if (((needsLimit || request.limit) && !(order.lmtPrice > 0)) || (order.orderType == "STP LMT" && !(order.auxPrice > 0)))
      throw std::invalid_argument(
          fmt::format("[{}] Prices must stay above 0 at the contract's price step: {}", name, text));

    Value out = Value::object();
    const std::string shown = describeOrder(order, decimals);
    if (request.preview) {
      log::info("[{}] Preview: {}", name, shown);
      out["symbol"] = name;
      addOrderFields(out, order);
      out["preview"] = true;
      co_return out;
    }

    ib::TradePtr trade = ib->placeOrder(contract, order);
    out["orderId"] = trade->order.orderId;
    out["symbol"] = name;
    addOrderFields(out, trade->order);
    out["status"] = trade->orderStatus.status;
    // An order the broker refuses at once was not placed: the line fails with the broker's reason.
    if (const auto why = host::refusedAtOnce(*trade)) {
      const std::string report = fmt::format("[{}] order {} refused: {}", name, trade->order.orderId, *why);
      out["error"] = report;
      throw Failure(report, out);
    }
    log::info("[{}] Placed order {}: {} ({})", name, trade->order.orderId, shown, trade->orderStatus.status);
    co_return out;
  }

 private:
  static bool market(const std::string& algo) { return algo == "MKT" || algo == "PRTMKT"; }
  static bool limitType(const std::string& algo) { return algo == "LMT" || algo == "LIM"; }

  // The order as checkWords read it.
  std::string text_;
  host::OrderRequest request_;

  // The given limit and stop on the contract's price grid: one less than one price step is
  // refused, naming the word; any other goes on the grid on the side that does not pass it (a
  // buy's limit at or below the price typed, a buy's stop at or above it), with a line that
  // begins with `who` when it moves (none when `who` is empty).
  std::pair<std::optional<double>, std::optional<double>> pricesOnGrid(const ib::PriceGrid& grid,
                                                                       const std::string& who) const {
    const bool buy = request_.isBuy();
    std::optional<double> limit, stop;
    if (request_.limit)
      limit = host::checkOnPriceStep(*request_.limit, grid, host::limitSide(buy), "limit price", request_.limit->str(), who);
    if (request_.stop)
      stop = host::checkOnPriceStep(*request_.stop, grid, host::stopSide(buy), "stop price", request_.stop->str(), who);
    return {limit, stop};
  }

  // The limit from the live quote: buys at the ask and sells at the bid, or the midpoint.
  // Waits a bounded time for the sides it needs; absent when they stay unknown.
  boost::asio::awaitable<std::optional<double>> quotedPrice(const ib::Contract& contract, bool buy, QuotePrice how) {
    host::ITickerPtr record = state->addQuoteFromContract(contract);
    std::optional<double> price;
    co_await host::pollUntil(
        [&] {
          const double bid = record->bid(), ask = record->ask();
          if (how == QuotePrice::Midpoint) {
            if (usable(bid) && usable(ask)) price = (bid + ask) / 2.0;
          } else if (buy ? usable(ask) : usable(bid)) {
            price = buy ? ask : bid;
          }
          return price.has_value();
        },
        kQuotePoll, kQuoteWait);
    co_return price;
  }

  // "BUY 100 LMT @ 187.27", "SELL 2 STP LMT @ 4.10 stop 4.20", "BUY 3 LMT @ 1.25 Adaptive".
  static std::string describeOrder(const ib::Order& o, int decimals) {
    const std::string priceForm = fmt::format(",.{}f", decimals);
    std::string out = fmt::format("{} {} {}", o.action, pytext::format(o.totalQuantity, ",.10g"), o.orderType);
    if (o.orderType != "MKT" && (o.orderType != "MIDPRICE" || o.lmtPrice > 0))
      out += " @ " + pytext::format(o.lmtPrice, priceForm);
    if (o.orderType == "STP LMT") out += " stop " + pytext::format(o.auxPrice, priceForm);
    if (!o.algoStrategy.empty()) out += " " + o.algoStrategy;
    if (!o.account.empty()) out += " account " + o.account;
    return out;
  }

  static void addOrderFields(Value& out, const ib::Order& o) {
    out["action"] = o.action;
    out["quantity"] = o.totalQuantity;
    out["orderType"] = o.orderType;
    out["lmtPrice"] = o.lmtPrice;
    if (o.orderType == "STP LMT") out["auxPrice"] = o.auxPrice;
    if (!o.algoStrategy.empty()) out["algoStrategy"] = o.algoStrategy;
  }
};

namespace buy {
void load() {
  command<IOpBuy>({"buy"}, R"(Place an order written in Order Lang (symbol, quantity, algorithm, optional @ prices).

  buy AAPL 100 LMT                 limit at the ask (a sell: at the bid)
  buy AAPL -100 LMT @ 187.5        sell 100 with a limit of 187.50
  buy AAPL 100 LMT @ 190 189.5     stop limit: limit 190, triggered at 189.50
  buy SPY240412C00500000 3 AF      adaptive limit at the midpoint
  buy /ESM5 1 MKT                  market order (PRTMKT is a market order too)
  buy :2 10 MIDPRICE @ 4.2 p       preview (p or preview) a midprice order on row 2, capped at 4.20

A negative quantity sells. Words holding blanks go in single quotes ('BRK B'). Answers the
order as sent, with its id and status.)");
}
}  // namespace buy

}  // namespace quorvex::cmds::trading
