// scale: starts a scale-in order. The order is Order Lang text as `buy` takes it; the command
// parses it, resolves its contract (making the quote live) and hands the contract, the parsed
// order and two tick steps to the host's scale-in routine, which runs as a named host task
// that outlives the command. The command places no order and does not wait for the task.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/orderlang.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::orders {

namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// The tick step a step size falls back to when the order does not configure it.
constexpr double kDefaultTick = 0.25;

// The order text from the words of the line: a word holding a blank (a double-quoted part of
// the line) goes to the parser in single quotes, so it stays one part of the order.
std::string orderText(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    if (word.find(' ') != std::string::npos)
      text += "'" + word + "'";
    else
      text += word;
  }
  return text;
}

// One tick step of the order's configuration: a real, or a text holding an exact decimal;
// kDefaultTick when the key is absent. Anything else (an integer among them), and a step that
// is not a positive finite number, is refused.
double tickStep(const Value& config, const std::string& key) {
  if (!config.is_object() || !config.contains(key)) return kDefaultTick;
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
  if (!std::isfinite(step) || step <= 0)
    throw std::invalid_argument(fmt::format("{} must be a price step above 0, not {}", key, pytext::str(v)));
  return step;
}

}  // namespace

class IOpScaleOrder : public IOp {
 public:
  std::vector<std::string> cmd;
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("*cmd", &IOpScaleOrder::cmd)
                .desc("Command in Order Lang format for buying or selling or previewing operations")};
  }

  boost::asio::awaitable<Value> run() override {
    const std::string text = orderText(cmd);
    host::OrderRequest request = state->requestlang.parse(text);
    log::info("[{}] Requesting: {}", text, host::describe(request));

    symbol = request.symbol;
    if (symbol.empty()) throw std::invalid_argument(fmt::format("[{}] The order names no symbol", text));
    if (request.qty == 0 || std::isnan(request.qty))
      throw std::invalid_argument(fmt::format("[{}] The order needs a quantity other than 0", text));

    auto [resolved, contract] = co_await state->positionalQuoteRepopulate(symbol);
    if (resolved) symbol = *resolved;
    if (!contract) {
      log::error("Contract not found for: {}", symbol);
      co_return Value();
    }

    const std::string name = state->nameForContract(*contract);
    const double tickLow = tickStep(request.config, "ticklow");
    const double tickHigh = tickStep(request.config, "tickhigh");

    auto routine = state->positionActiveLifecycleDoctrine(*contract, std::move(request), tickLow, tickHigh);
    state->task_create("[" + name + "] Scale-In Automation", std::move(routine));
    co_return Value();
  }
};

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
