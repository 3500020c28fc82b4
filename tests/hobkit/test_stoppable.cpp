// Stoppable coroutines: how they end, and what their owner is told.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// Whoever ends a loop stops what still runs there first: stopAll reaches every coroutine that
// spawn() started and that has not ended, whoever owns it, and nothing new starts until reopen.
TEST(Stoppable, StopAllStopsEveryRunStillGoingAndStartsNoneUntilReopened) {
  asio::io_context ioc;
  std::vector<Outcome> outs(3);
  std::vector<std::shared_ptr<asio::cancellation_signal>> stops;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    stops.push_back(std::make_shared<asio::cancellation_signal>());
    hobkit::stoppable::spawn(ioc.get_executor(), longWait(ioc, false), stops.back(), [&outs, i](std::exception_ptr e) {
      outs[i].done = true;
      outs[i].failure = e;
    });
  }
  ioc.poll();
  EXPECT_EQ(hobkit::stoppable::running(ioc), 3u);
  stops[1]->emit(asio::cancellation_type::all);  // one stopped by its owner first
  ioc.poll();
  EXPECT_TRUE(outs[1].done);
  EXPECT_EQ(hobkit::stoppable::running(ioc), 2u);

  EXPECT_EQ(hobkit::stoppable::stopAll(ioc), 2u);
  // Closed: new work is dropped unstarted, and its owner is told, with no failure.
  bool started = false;
  Outcome late;
  auto marks = [](bool& flag) -> asio::awaitable<void> {
    flag = true;
    co_return;
  };
  hobkit::stoppable::spawn(ioc.get_executor(), marks(started), std::make_shared<asio::cancellation_signal>(),
                           [&](std::exception_ptr e) {
                             late.done = true;
                             late.failure = e;
                           });
  ioc.poll();
  for (const Outcome& o : outs) {
    EXPECT_TRUE(o.done);
    EXPECT_FALSE(o.failure);
  }
  EXPECT_EQ(hobkit::stoppable::running(ioc), 0u);
  EXPECT_FALSE(started);
  EXPECT_TRUE(late.done);
  EXPECT_FALSE(late.failure);

  // Reopened, the loop starts work again.
  hobkit::stoppable::reopen(ioc);
  late = {};
  hobkit::stoppable::spawn(ioc.get_executor(), marks(started), std::make_shared<asio::cancellation_signal>(),
                           [&](std::exception_ptr e) { late.done = true; });
  ioc.restart();
  ioc.poll();
  EXPECT_TRUE(started);
  EXPECT_TRUE(late.done);
  EXPECT_EQ(hobkit::stoppable::stopAll(ioc), 0u);  // nothing left to stop
}

// Each loop keeps its own runs: stopping one loop's leaves another's going.
TEST(Stoppable, StopAllReachesOnlyItsOwnLoop) {
  asio::io_context one, two;
  Outcome a, b;
  hobkit::stoppable::spawn(one.get_executor(), longWait(one, false), std::make_shared<asio::cancellation_signal>(),
                           [&](std::exception_ptr) { a.done = true; });
  hobkit::stoppable::spawn(two.get_executor(), longWait(two, false), std::make_shared<asio::cancellation_signal>(),
                           [&](std::exception_ptr) { b.done = true; });
  one.poll();
  two.poll();
  EXPECT_EQ(hobkit::stoppable::stopAll(one), 1u);
  one.poll();
  two.poll();
  EXPECT_TRUE(a.done);
  EXPECT_FALSE(b.done);
  EXPECT_EQ(hobkit::stoppable::running(two), 1u);
  hobkit::stoppable::stopAll(two);
  two.poll();
  EXPECT_TRUE(b.done);
}

}  // namespace
