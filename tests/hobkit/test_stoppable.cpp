// Stoppable coroutines: how they end, and what their owner is told.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hobkit/log.hpp"
#include "hobkit/stoppable.hpp"

namespace {

namespace asio = boost::asio;

struct Outcome {
  bool done = false;
  std::exception_ptr failure;
};

// A coroutine that waits an hour of the loop's steady clock, then ends or fails.
asio::awaitable<void> longWait(asio::io_context& ioc, bool fail) {
  asio::steady_timer t(ioc, std::chrono::hours(1));
  if (!fail) co_await t.async_wait(asio::use_awaitable);
  if (fail) throw std::runtime_error("boom");
}

TEST(Stoppable, EndsNormallyFailsOrIsStoppedAndTellsOnlyAFailure) {
  struct Case {
    const char* what;
    bool fail;
    bool stop;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"a failure is handed on", true, false, "boom"},
      {"a stop ends the wait and is no failure", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    asio::io_context ioc;
    Outcome out;
    auto stop = std::make_shared<asio::cancellation_signal>();
    hobkit::stoppable::spawn(ioc.get_executor(), longWait(ioc, c.fail), stop, [&](std::exception_ptr e) {
      out.done = true;
      out.failure = e;
    });
    EXPECT_FALSE(out.done) << c.what << ": the owner is told only after the call returned";
    ioc.poll();
    if (c.stop) {
      EXPECT_FALSE(out.done) << c.what;
      stop->emit(asio::cancellation_type::all);
      stop.reset();  // the owner lets go at once; the coroutine keeps the signal alive
    }
    ioc.poll();
    ASSERT_TRUE(out.done) << c.what;
    if (c.failure) {
      ASSERT_TRUE(out.failure) << c.what;
      EXPECT_EQ(hobkit::log::exceptionText(out.failure), *c.failure) << c.what;
    } else {
      EXPECT_FALSE(out.failure) << c.what;
    }
    if (stop) stop->emit(asio::cancellation_type::all);  // after the end: nothing happens
    ioc.poll();
  }
}

TEST(Stoppable, ANormalEndIsNoFailure) {
  asio::io_context ioc;
  Outcome out;
  auto work = []() -> asio::awaitable<void> { co_return; };
  hobkit::stoppable::spawn(ioc.get_executor(), work(), std::make_shared<asio::cancellation_signal>(),
                           [&](std::exception_ptr e) {
                             out.done = true;
                             out.failure = e;
                           });
  ioc.poll();
  EXPECT_TRUE(out.done);
  EXPECT_FALSE(out.failure);
}

}  // namespace
