// scale: starts a scale-in order. The order is Order Lang text as `buy` takes it; the command
// parses it, resolves its contract (making the quote live) and hands the contract, the parsed
// order and two tick steps to the host's scale-in routine, which runs as a named host task
// that outlives the command. The command places no order itself; it waits (a bounded time) for
// the routine's first order. The line fails when the text is no order, names no contract, holds
// a setting other than ticklow and tickhigh or a tick step that is no number, or a limit or tick
// step less than one of the contract's own price step, and when the routine's first order is
// refused by the broker at once or never sent; it is done once that order works. With "preview"
// (or "p") nothing is placed and no task starts: the line logs and answers the first order the
// routine would place and its steps.
#include "quorvex/cmds/orders/scale.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/orderlang.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {
// How often the line looks whether the routine's first order is out.
constexpr std::chrono::milliseconds kFirstOrderPoll{50};
// The settings a scale-in reads: its two tick steps.
constexpr std::array<std::string_view, 2> kScaleSettings = {"ticklow", "tickhigh"};

// A setting's value as typed in the order text; empty when the order does not set it.
std::string typedSetting(const host::OrderRequest& request, const std::string& key) {
  const auto it = request.configWords.find(key);
  return it == request.configWords.end() ? std::string() : it->second;
}
}  // namespace

double tickStep(const Value& config, const std::string& key, std::string_view typed) {
  if (!config.is_object() || !config.contains(key)) return kDefaultTickStep;
  const Value& v = config.at(key);
  const std::string word = typed.empty() ? pytext::str(v) : std::string(typed);
  double step = 0;
  if (v.is_number_float()) {
    step = v.get<double>();
  } else if (v.is_string()) {
    try {
      step = pytext::Decimal::parse(v.get_ref<const std::string&>()).toDouble();
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(fmt::format("{} must be a decimal number, not {}", key, word));
    }
  } else {
    throw std::invalid_argument(fmt::format("{} must be a decimal number, not {}", key, word));
  }
  // A step is held to the rule of prices: a step of 1e308 would move the limit straight to the
  // far side of the market.
  host::checkOrderPrice(step, key, word);
  return step;
}

std::vector<DArg> IOpScaleOrder::argmap() {
  return {DArg("*cmd", &IOpScaleOrder::cmd)
              .desc("Command in Order Lang format for buying or selling or previewing operations")};
}

void IOpScaleOrder::checkWords() {
  text_ = host::orderLangText(cmd);
  request_ = state->requestlang.parse(text_);
  host::checkSettings(request_, "scale", kScaleSettings);
  if (request_.symbol.empty()) throw std::invalid_argument(fmt::format("[{}] The order names no symbol", text_));
  if (request_.qty == 0 || std::isnan(request_.qty))
    throw std::invalid_argument(fmt::format("[{}] The order needs a quantity other than 0", text_));
  tickLow_ = tickStep(request_.config, "ticklow", typedSetting(request_, "ticklow"));
  tickHigh_ = tickStep(request_.config, "tickhigh", typedSetting(request_, "tickhigh"));
}

void IOpScaleOrder::checkSteps(const ib::PriceGrid& grid, const std::string& who) const {
  // Each tick step quoted as typed ("ticklow=0.0049999" as 0.0049999), the default as 0.25.
  auto word = [this](const std::string& key, double step) {
    const std::string t = typedSetting(request_, key);
    return t.empty() ? pytext::display(step) : t;
  };
  if (request_.limit)
    host::checkOnPriceStep(*request_.limit, grid, host::limitSide(request_.qty > 0), "limit price",
                           request_.limit->str(), who);
  host::checkTickStep(tickLow_, grid, "ticklow", word("ticklow", tickLow_));
  host::checkTickStep(tickHigh_, grid, "tickhigh", word("tickhigh", tickHigh_));
}

boost::asio::awaitable<void> IOpScaleOrder::checkLookedUpWords() {
  // A row ":N" names the row of the moment the order runs, and a symbol that does not resolve
  // now fails then: both are left to run().
  if (request_.symbol.starts_with(':')) co_return;
  const host::Resolved resolved = co_await state->resolveQuote(request_.symbol);
  if (!resolved.second) co_return;
  checkSteps(co_await state->priceGrid(*resolved.second, fmt::format("[{}]", request_.symbol)), "");
}

boost::asio::awaitable<Value> IOpScaleOrder::run() {
  const std::string& text = text_;
  host::OrderRequest request = request_;
  log::info("[{}] Requesting: {}", text, host::describe(request));
  symbol = request.symbol;

  auto [resolved, contract] = co_await state->positionalQuoteRepopulate(symbol);
  if (resolved) symbol = *resolved;
  if (!contract) throw Failure(fmt::format("Contract not found for: {}", symbol));

  const std::string name = state->nameForContract(*contract);
  const double tickLow = tickLow_;
  const double tickHigh = tickHigh_;
  const ib::PriceGrid grid = co_await state->priceGrid(*contract, fmt::format("[{}]", name));
  checkSteps(grid, request.preview ? fmt::format("[{}]", name) : std::string());

  if (request.preview) co_return co_await preview(name, *contract, request, tickLow, tickHigh, grid);

  // The line waits for the first order (the routine's wait for a quote is bounded): one the
  // broker refuses at once, or none at all, fails it.
  auto start = std::make_shared<host::ScaleInStart>();
  startScaleIn("[" + name + "] Scale-In Automation", *contract, std::move(request), tickLow, tickHigh, start);
  co_await host::pollUntil([&start] { return start->decided; }, kFirstOrderPoll,
                           2 * state->scaleInQuoteWait + std::chrono::seconds(1));
  if (start->refusal)
    throw Failure(fmt::format("[{}] order {} refused: {}", name, start->orderId, *start->refusal));
  // The routine logged why it placed nothing.
  if (start->decided && start->orderId == 0) throw Failure("");
  if (!start->decided) log::warning("[{}] Scale-in: no order sent yet; the routine goes on", name);
  co_return Value();
}

// A preview places nothing and starts no task: it logs and answers the routine's first order
// (at the request's limit, or at the near side of the market once a bid and ask are known, as
// the routine waits for them) and the steps its limit would move by.
boost::asio::awaitable<Value> IOpScaleOrder::preview(const std::string& name, const ib::Contract& contract,
                                                     const host::OrderRequest& request, double tickLow,
                                                     double tickHigh, const ib::PriceGrid& grid) {
  const host::ITickerPtr quote = state->addQuoteFromContract(contract);
  if (!request.limit && !co_await state->scaleInQuoted(quote))
    throw Failure(fmt::format("[{}] Scale-in preview: no bid and ask within {} ms to price the first order", name,
                              state->scaleInQuoteWait.count()));
  const ib::Order first = state->scaleInFirstOrder(request, *quote, grid);
  const int decimals = std::max(state->decimals(contract), host::gridDecimals(grid));
  auto price = [decimals](double x) { return pytext::format(x, fmt::format(",.{}f", decimals)); };
  const bool buy = first.action == "BUY";
  log::info("[{}] Preview: scale-in {} {} LMT @ {}, stepping {} toward the {} ({} past the midpoint)", name,
            first.action, pytext::format(first.totalQuantity, ",.10g"), price(first.lmtPrice), price(tickLow),
            buy ? "ask" : "bid", price(tickHigh));
  Value out = Value::object();
  out["symbol"] = name;
  out["action"] = first.action;
  out["quantity"] = first.totalQuantity;
  out["orderType"] = first.orderType;
  out["lmtPrice"] = first.lmtPrice;
  out["ticklow"] = tickLow;
  out["tickhigh"] = tickHigh;
  out["preview"] = true;
  co_return out;
}

std::int64_t IOpScaleOrder::startScaleIn(std::string taskName, ib::Contract contract, host::OrderRequest request,
                                         double tickLow, double tickHigh, std::shared_ptr<host::ScaleInStart> start) {
  return state->task_create(std::move(taskName),
                            state->positionActiveLifecycleDoctrine(std::move(contract), std::move(request), tickLow,
                                                                   tickHigh, std::move(start)));
}

namespace scale {
void load() {
  command<IOpScaleOrder>({"scale"}, R"(Scale-in order entry with price stepping in tick increments until quantity filled.

  scale AAPL 100 LMT @ 180                  buys 100 AAPL, stepping the limit 0.25 at a time
  scale AAPL 100 LMT @ 180 ticklow=0.05     a smaller first step (tickhigh stays 0.25)
  scale :0 -5 LMT @ 2.50 tickhigh=0.10      sells 5 of the quote on row 0
  scale AAPL 100 LMT @ 180 preview          shows the first order and its steps; places nothing

The order runs as a host task named "[NAME] Scale-In Automation". Prices and tick steps are held
to the contract's price grid (0.25 for /ES; an option's step widens with its price); a limit between
two grid prices goes to the one that does not pass it (a buy's down, a sale's up).)");
}
}  // namespace scale

}  // namespace quorvex::cmds::orders
