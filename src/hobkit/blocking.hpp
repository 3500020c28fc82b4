#pragma once
// Blocking work (a data client that blocks, a large parse) runs on a small worker pool while
// the event loop goes on: `co_await run_blocking(fn)` resumes the caller on its own executor
// with fn's value, or rethrows what fn threw.
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace hobkit::blocking {

// Runs `work` on the worker pool; completes on the awaiting coroutine's executor.
boost::asio::awaitable<void> run_on_pool(std::function<void()> work);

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

// Threads of the worker pool (made on first use).
constexpr int kWorkerThreads = 4;

}  // namespace hobkit::blocking
