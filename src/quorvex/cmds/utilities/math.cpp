// math: evaluates a prefix-notation expression with the host's calculator (State::calc), logs
// the value with four decimals and answers it unrounded.
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;

class IOpCalculator : public IOp {
 public:
  std::vector<std::string> parts;

  std::vector<DArg> argmap() override { return {DArg("*parts", &IOpCalculator::parts).desc("Calculator input")}; }

  // The expression is evaluated here: it reads its words alone, so one that has no value (none
  // given, a word that is no number or operator, a division by zero) is refused before the line
  // runs.
  void checkWords() override {
    Value out = Value::object();
    if (parts.empty()) {
      out["error"] = "No expression provided";
      out["success"] = false;
      throw Failure("[math] No expression provided!", std::move(out), log::Level::warning);
    }
    command_ = fmt::format("{}", fmt::join(parts, " "));
    try {
      value_ = state->calc.calc(command_);
    } catch (const std::exception& e) {
      out["command"] = command_;
      out["error"] = e.what();
      out["success"] = false;
      throw Failure(fmt::format("[{}]: calculation error: {}!", command_, e.what()), std::move(out),
                    log::Level::warning);
    }
  }

  boost::asio::awaitable<Value> run() override {
    log::info("[{}]: {}", command_, hobkit::pytext::format(value_, ",.4f"));
    Value out = Value::object();
    out["command"] = command_;
    out["result"] = value_;
    out["success"] = true;
    co_return out;
  }

 private:
  std::string command_;  // the expression, as checkWords() read it
  double value_ = 0;     // and its value
};

namespace math {
void load() {
  command<IOpCalculator>({"math"}, R"(Evaluate a mathematical expression using prefix notation.

  math + 1 2 3           6
  math (* 2 (+ 1 2))     6
  math - 10 1 2          7
  math / 4               0.25

Operators are + - * /, each taking one argument or more; parentheses group an operator with
its arguments, and an operator outside parentheses takes every argument after it.)");
}
}  // namespace math

}  // namespace quorvex::cmds::utilities
