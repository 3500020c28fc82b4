#pragma once
// Step timer: a scope that measures real elapsed time and logs it at info.
//
//   hobkit::Timer t("Event Processor", 5);
//   {
//     auto scope = t.scope();          // starts the clock
//     for (...) { work(); t.step(); }  // every 5th step logs "[Event Processor] Duration (5): 1.2345"
//   }                                  // logs the last interval with the final count, then the total
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "hobkit/value.hpp"

namespace hobkit {

class Timer {
 public:
  // Seconds on a monotonic high-resolution counter with an arbitrary zero point.
  using Clock = std::function<double()>;
  static double perfCounter();

  // `every` must not be 0 (std::invalid_argument): it is the modulus that decides step lines.
  explicit Timer(std::string_view name = "", std::int64_t every = std::numeric_limits<std::int64_t>::max(),
                 Clock clock = &Timer::perfCounter);

  // Scope entry: starts the interval and the whole duration. Returns the timer.
  Timer& enter();
  // Scope exit: a last step line when steps were counted, then the whole duration.
  void leave();

  // Counts one step; every `every`-th step logs the time since the previous step line.
  void step();
  // Takes the interval since `start`; when steps were counted, logs it with the suffix
  // " (extra)" (integers grouped, reals grouped with four decimals; nothing for a false value)
  // and starts the next interval. Throws std::logic_error outside the timer's scope.
  void log(const Value& extra = Value());

  // Enters on construction, leaves on destruction; an error leaving the scope passes through.
  class Scope {
   public:
    explicit Scope(Timer& timer) : timer_(timer) { timer_.enter(); }
    ~Scope() noexcept(false);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Timer& timer_;
    int uncaught_ = std::uncaught_exceptions();
  };
  [[nodiscard]] Scope scope() { return Scope(*this); }

  std::string name;  // "[name] " or empty: the prefix of every line
  std::int64_t every;
  std::int64_t count = 0;
  std::optional<double> start;
  std::optional<double> start_global;
  std::optional<double> end;
  std::optional<double> interval;

 private:
  Clock clock_;
};

}  // namespace hobkit
