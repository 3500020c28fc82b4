/*
 * Times a scope with the clock it is given and logs both laps and the total. enter must come
 * first: it sets start, which log moves forward once something is counted, and start_global, which
 * stays put for leave's total.
 */
#include "hobkit/timer.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"

namespace hobkit {

double Timer::perfCounter() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Timer::Timer(std::string_view label, std::int64_t every_, Clock clock)
    : name(label.empty() ? std::string() : "[" + std::string(label) + "] "), every(every_), clock_(std::move(clock)) {
  // step() divides by every, so zero is refused here.
  if (every == 0) throw std::invalid_argument("Timer: every must not be 0");
}

Timer& Timer::enter() {
  start = clock_();
  start_global = start;
  return *this;
}

void Timer::step() {
  ++count;
  // With every at 3, the counts 3, 6 and 9 are logged.
  if (count % every == 0) log(Value(count));
}

namespace {

// " (1,000)", " (2.5000)", " (text)", or nothing for an absent, zero, false or empty value.
std::string suffix(const Value& extra) {
  if (!pytext::truthy(extra)) return {};
  std::string text;
  if (extra.is_boolean())
    text = "1";  // a true flag counts as the integer 1
  else if (extra.is_number_integer())
    text = pytext::format(extra, ",");
  else if (extra.is_number_float())
    text = pytext::format(extra, ",.4f");
  else
    text = pytext::str(extra);
  return " (" + text + ")";
}

}  // namespace

void Timer::log(const Value& extra) {
  if (!start) throw std::logic_error("Timer: log used outside the timer's scope");
  end = clock_();
  interval = *end - *start;
  if (count == 0) return;
  std::string extrafmt = suffix(extra);
  // The next lap starts after the suffix is built, so that work isn't timed.
  start = clock_();
  log::info("{}Duration{}: {}", name, extrafmt, pytext::grouped(*interval, 4));
}

void Timer::leave() {
  if (!start) throw std::logic_error("Timer: left a scope it never entered");
  if (count != 0) log(Value(count));
  end = clock_();
  interval = *end - *start;
  // Entered at 0 and last logged at 9, a leave at 10 reports 10, not 1.
  double global = *end - *start_global;
  log::info("{}Duration: {}", name, pytext::grouped(global, 4));
}

Timer::Scope::~Scope() noexcept(false) {
  // A second exception escaping during unwinding would terminate the program, so errors from
  // leave() are swallowed on this path only.
  if (std::uncaught_exceptions() > uncaught_) {
    // Leaving by an error: log what we can and let that error continue.
    try {
      timer_.leave();
    } catch (...) {
    }
    return;
  }
  timer_.leave();
}

}  // namespace hobkit
