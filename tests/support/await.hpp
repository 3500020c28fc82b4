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

template <typename T>
T runAwait(boost::asio::io_context& ioc, boost::asio::awaitable<T> awaitable) {
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(awaitable), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    ioc.restart();
    ioc.run_for(kAwaitBound);
    if (!done) throw std::runtime_error("awaitable did not finish within the safety bound");
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(ioc, std::move(awaitable), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    ioc.restart();
    ioc.run_for(kAwaitBound);
    if (!done) throw std::runtime_error("awaitable did not finish within the safety bound");
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace testsupport
