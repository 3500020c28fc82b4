#pragma once
// Blocking work (a data client that blocks, a large parse) runs on a small worker pool while
// the event loop goes on: `co_await run_blocking(fn)` resumes the caller on its own executor
// with fn's value, or rethrows what fn threw.
//
// A cancellation of the caller (Ctrl-C on its console line) asks the work to stop through
// stopToken(); the caller still resumes only once the work has ended, since the work refers to
// the caller's frame, and then leaves with Asio's operation_aborted whatever the work gave.
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace hobkit::blocking {

// Runs `work` on the worker pool; completes on the awaiting coroutine's executor.
boost::asio::awaitable<void> run_on_pool(std::function<void()> work);

// The stop request of the work this thread runs for run_on_pool: requested when the awaiting
// coroutine is cancelled. Work that waits on something it can end early (a request on an event
// loop of its own) watches it with a std::stop_callback, which runs on the cancelling thread, or
// at once when the stop came first. Outside the pool's work, a token on which no stop comes.
std::stop_token stopToken();

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_on_pool([&fn] { fn(); });
  } else {
    std::optional<R> result;
    co_await run_on_pool([&fn, &result] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

// True when `e` holds Asio's cancellation (operation_aborted), which is passed on and never
// reported as a failure. False for an empty pointer.
bool isCancellation(const std::exception_ptr& e);

// A stop that was said where it happened: an order the broker's door holds back as the console
// leaves ("[MSFT] Stopped: BUY 10 not sent, the console is leaving"). It travels as every stop
// does, as Asio's cancellation (isCancellation sees it), so the line that sent the order ends as a
// stopped one. It is no failure either: while it is the exception being handled, hobkit::log writes
// no line at error or exception level, so that a command that reports whatever ended it ("Failed
// to update?", "Exception in multi-command execution?") adds no failure beside the stop.
class SaidStop : public boost::system::system_error {
 public:
  SaidStop() : boost::system::system_error(boost::asio::error::operation_aborted) {}
};

// Whether the exception being handled on this thread is a SaidStop.
bool handlingSaidStop();

// Threads of the worker pool (made on first use).
constexpr int kWorkerThreads = 4;

}  // namespace hobkit::blocking
