#include "hobkit/callgate.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace hobkit {

namespace asio = boost::asio;

namespace {
constexpr double kLongestSleep = 3.0e9;  // about 95 years, far inside the clock's range
}  // namespace

double CallGate::monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> CallGate::loopSleep(double seconds) {
  auto ex = co_await asio::this_coro::executor;
  if (seconds <= 0) {
    co_await asio::post(ex, asio::use_awaitable);
    co_return;
  }
  // A window of centuries (a huge bucket_seconds) would overflow the timer's duration and wake
  // at once, turning the wait into a busy loop: sleep "forever" instead, which is what it means.
  asio::steady_timer timer(ex);
  if (seconds > kLongestSleep)
    timer.expires_at(asio::steady_timer::time_point::max());
  else
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

CallGate::CallGate(std::int64_t rate_, std::int64_t bucket_seconds_, std::optional<double> updated_, Clock clock,
                   Sleep sleep)
    : rate(rate_), bucket_seconds(bucket_seconds_), updated(0), clock_(std::move(clock)), sleep_(std::move(sleep)) {
  if (rate < 0) throw std::invalid_argument("CallGate: rate must not be negative, got " + std::to_string(rate));
  updated = updated_ ? *updated_ : clock_();
}

asio::awaitable<bool> CallGate::guard() {
  bool waited = false;
  for (;;) {
    double wait = 0.0;
    {
      // Test and record, with no suspension in between.
      double now = clock_();
      const double bucket = static_cast<double>(bucket_seconds);
      while (!_timestamps.empty() && now - _timestamps.front() >= bucket) _timestamps.pop_front();
      if (static_cast<std::int64_t>(_timestamps.size()) < rate) {
        _timestamps.push_back(now);
        co_return waited;
      }
      if (_timestamps.empty())
        throw std::runtime_error("CallGate: a gate with rate 0 admits no call");
      wait = bucket - (now - _timestamps.front());
      if (!(wait > 0.0)) wait = 0.0;
    }
    if (wait > 0.0) waited = true;
    co_await sleep_(wait);
  }
}

}  // namespace hobkit
