#pragma once
// Runs an awaitable to completion on an io_context from plain test code and hands back its
// result or rethrows its error. A safety bound keeps a broken test from hanging the suite; it is
// far above anything a passing test needs and plays no part in what the test checks.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace testsupport {

inline constexpr std::chrono::seconds kAwaitBound{60};

namespace detail {

// untilDone: stop as soon as the awaitable finishes, leaving any other pending work (a read still
// waiting, a task still running) on the context; otherwise run the context until it has no work.
template <typename T>
T drive(boost::asio::io_context& ioc, boost::asio::awaitable<T> awaitable, bool untilDone) {
  std::exception_ptr error;
  bool done = false;
  auto wait = [&] {
    ioc.restart();
    if (untilDone) {
      while (!done && ioc.run_one_for(kAwaitBound) != 0) {
      }
    } else {
      ioc.run_for(kAwaitBound);
    }
    if (!done) throw std::runtime_error("awaitable did not finish within the safety bound");
    if (error) std::rethrow_exception(error);
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(awaitable), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    wait();
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(ioc, std::move(awaitable), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    wait();
    return std::move(*result);
  }
}

}  // namespace detail

// Runs the context until it runs out of work, so whatever the awaitable started also settles.
template <typename T>
T runAwait(boost::asio::io_context& ioc, boost::asio::awaitable<T> awaitable) {
  return detail::drive(ioc, std::move(awaitable), false);
}

// Runs the context only until the awaitable finishes.
template <typename T>
T runUntilDone(boost::asio::io_context& ioc, boost::asio::awaitable<T> awaitable) {
  return detail::drive(ioc, std::move(awaitable), true);
}

}  // namespace testsupport
