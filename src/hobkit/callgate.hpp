#pragma once
// Sliding-window rate gate: at most `rate` admissions in any `bucket_seconds` window.
// Await `guard()` before each rate-limited action; it returns whether the call had to wait.
//
//   hobkit::CallGate gate(1, 5);          // one call every 5 seconds
//   for (...) { co_await gate.guard(); print(line); }
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace hobkit {

class CallGate {
 public:
  // Monotonic clock in seconds, and a sleep on the event loop (0 yields once). Tests supply
  // virtual ones; the defaults are the steady clock and an Asio timer.
  using Clock = std::function<double()>;
  using Sleep = std::function<boost::asio::awaitable<void>(double seconds)>;
  static double monotonic();
  static boost::asio::awaitable<void> loopSleep(double seconds);

  // A negative rate is refused (std::invalid_argument). `updated` defaults to the clock's
  // reading at construction.
  explicit CallGate(std::int64_t rate = 120, std::int64_t bucket_seconds = 60, std::optional<double> updated = {},
                    Clock clock = &CallGate::monotonic, Sleep sleep = &CallGate::loopSleep);

  // Returns once this call is admitted and recorded: true when it had to wait.
  // A gate with rate 0 admits nothing: every call fails with std::runtime_error.
  boost::asio::awaitable<bool> guard();

  std::int64_t rate;
  std::int64_t bucket_seconds;
  double updated;

  // Admissions still inside the window, oldest first.
  const std::deque<double>& timestamps() const { return _timestamps; }

 private:
  Clock clock_;
  Sleep sleep_;
  // The test-and-record step runs without suspending on the one event loop, so it needs no lock.
  std::deque<double> _timestamps;
};

}  // namespace hobkit
