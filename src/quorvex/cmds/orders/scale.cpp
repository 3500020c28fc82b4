// scale: starts a scale-in order. The order is Order Lang text as `buy` takes it; the command
// parses it, resolves its contract (making the quote live) and hands the contract, the parsed
// order and two tick steps to the host's scale-in routine, which runs as a named host task
// that outlives the command. The command places no order itself; it waits (a bounded time) for
// the routine's first order. The line fails when the text is no order, names no contract, holds
// a tick step that is no number, or a limit or tick step finer than the contract's price step,
// and when the routine's first order is refused by the broker at once or never sent; it is done
// once that order works.
#include "quorvex/cmds/orders/scale.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {
// How often the line looks whether the routine's first order is out.
constexpr std::chrono::milliseconds kFirstOrderPoll{50};
}  // namespace

double tickStep(const Value& config, const std::string& key) {
  if (!config.is_object() || !config.contains(key)) return kDefaultTickStep;
  const Value& v = config.at(key);
  double step = 0;
  if (v.is_number_float()) {
    step = v.get<double>();
  } else if (v.is_string()) {
    try {
      step = pytext::Decimal::parse(v.get_ref<const std::string&>()).toDouble();
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(fmt::format("{} must be a decimal number, not {}", key, pytext::str(v)));
    }
  } else {
    throw std::invalid_argument(fmt::format("{} must be a decimal number, not {}", key, pytext::str(v)));
  }
  // A step is held to the rule of prices: a step of 1e308 would move the limit straight to the
  // far side of the market.
  host::checkOrderPrice(step, key, pytext::str(v));
  return step;
}

std::vector<DArg> IOpScaleOrder::argmap() {
  return {DArg("*cmd", &IOpScaleOrder::cmd)
              .desc("Command in Order Lang format for buying or selling or previewing operations")};
}

boost::asio::awaitable<Value> IOpScaleOrder::run() {
  const std::string text = host::orderLangText(cmd);
  host::OrderRequest request = state->requestlang.parse(text);
  log::info("[{}] Requesting: {}", text, host::describe(request));

  symbol = request.symbol;
  if (symbol.empty()) throw std::invalid_argument(fmt::format("[{}] The order names no symbol", text));
  if (request.qty == 0 || std::isnan(request.qty))
    throw std::invalid_argument(fmt::format("[{}] The order needs a quantity other than 0", text));

  auto [resolved, contract] = co_await state->positionalQuoteRepopulate(symbol);
  if (resolved) symbol = *resolved;
  if (!contract) throw Failure(fmt::format("Contract not found for: {}", symbol));

  const std::string name = state->nameForContract(*contract);
  const double tickLow = tickStep(request.config, "ticklow");
  const double tickHigh = tickStep(request.config, "tickhigh");
  // The routine rounds its prices to the contract's decimals: a limit or a step finer than that
  // would go out as 0 or never move the limit.
  const double priceStep = std::pow(10.0, -state->decimals(*contract));
  if (request.limit)
    host::checkOnPriceStep(request.limit->toDouble(), priceStep, "limit price", request.limit->str());
  host::checkOnPriceStep(tickLow, priceStep, "ticklow", pytext::display(tickLow));
  host::checkOnPriceStep(tickHigh, priceStep, "tickhigh", pytext::display(tickHigh));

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

The order runs as a host task named "[NAME] Scale-In Automation".)");
}
}  // namespace scale

}  // namespace quorvex::cmds::orders
