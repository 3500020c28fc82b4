/*
 * Checks how a call gate limits admissions within a sliding time window, mostly in virtual time,
 * so that a 60-second wait costs nothing. The fixture gives the gate a clock and a sleep function
 * that both belong to one VirtualTime, and guard calls run as coroutines on the fixture's
 * io_context. VirtualTime::run polls that loop until it is idle, moves the clock to the earliest
 * wake-up and releases the sleepers due, until none is parked. Tests then compare admission times
 * and the sleeps requested. The last two tests use the gate's default clock or its loop sleep
 * instead.
 */
#include "hobkit/callgate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>

#include "support/await.hpp"

namespace {

namespace asio = boost::asio;
using hobkit::CallGate;

// Virtual time for code that sleeps on the loop: sleepers wait until the test's loop finds
// nothing else to do, then the clock jumps to the earliest wake-up. No wall clock is involved.
class VirtualTime {
 public:
  explicit VirtualTime(asio::io_context& ioc) : ioc_(ioc) {}

  double now() const { return now_; }
  // Moves the clock without waking anyone: a sleeper whose time has passed stays parked until
  // run() looks again.
  void advance(double seconds) { now_ += seconds; }

  asio::awaitable<void> sleep(double seconds) {
    // A sleep of zero or less yields to the loop once and is not recorded, so `sleeps` lists real
    // waits.
    if (seconds <= 0) {
      co_await asio::post(ioc_, asio::use_awaitable);
      co_return;
    }
    sleeps.push_back(seconds);
    auto s = std::make_shared<Sleeper>(ioc_, now_ + seconds);
    sleepers_.push_back(s);
    // The timer is set to the end of time, so a cancel is what ends the wait. as_tuple returns the
    // error as a value, which lets the entry be erased before anything is thrown.
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::erase(sleepers_, s);
    // run() and a real cancellation both end the wait by cancelling it; the flag tells them apart.
    if (!s->woken) throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Runs until every task has finished or waits on something other than virtual time.
  void run() {
    for (;;) {
      // poll() leaves the context stopped when it runs out of work, and a stopped context runs no
      // handlers until restarted.
      ioc_.restart();
      ioc_.poll();
      double next = std::numeric_limits<double>::infinity();
      for (const auto& s : sleepers_)
        if (!s->woken) next = std::min(next, s->wake);
      if (next == std::numeric_limits<double>::infinity()) return;
      // The max keeps the clock from going back when advance() has already passed the earliest
      // wake-up.
      now_ = std::max(now_, next);
      for (const auto& s : sleepers_)
        if (!s->woken && s->wake <= now_) {
          s->woken = true;
          // Cancelling only queues the completion, so sleep() erases its entry in a later poll and
          // not while this loop walks the vector.
          s->timer.cancel();
        }
    }
  }

  std::vector<double> sleeps;

 private:
  struct Sleeper {
    Sleeper(asio::io_context& ioc, double w) : timer(ioc, asio::steady_timer::time_point::max()), wake(w) {}
    asio::steady_timer timer;
    double wake;
    bool woken = false;
  };
  asio::io_context& ioc_;
  // UpdatedIsSetOnceAtConstruction spells out this start value, so change both together.
  double now_ = 1000.0;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

class CallGateTest : public ::testing::Test {
 protected:
  CallGate gate(std::int64_t rate = 120, std::int64_t bucket = 60, std::optional<double> updated = {}) {
    return CallGate(rate, bucket, updated, [this] { return vt.now(); }, [this](double s) { return vt.sleep(s); });
  }

  // Starts a guard call that records when it was admitted and whether it waited.
  struct Outcome {
    bool done = false;
    bool waited = false;
    double at = 0;
    std::exception_ptr error;
  };
  // The coroutine holds `g` and `out` by reference: both must stay in place until the call has
  // ended, so a vector of outcomes must not grow meanwhile. `delay` is copied because the
  // parameter is gone once spawn() returns.
  void spawn(CallGate& g, Outcome& out, double delay = 0) {
    asio::co_spawn(
        ioc,
        [&, delay]() -> asio::awaitable<void> {
          if (delay > 0) co_await vt.sleep(delay);
          out.waited = co_await g.guard();
          out.at = vt.now();
          out.done = true;
        },
        [&](std::exception_ptr e) { out.error = e; });
  }

  bool guardNow(CallGate& g) {
    Outcome o;
    spawn(g, o);
    vt.run();
    if (o.error) std::rethrow_exception(o.error);
    EXPECT_TRUE(o.done);
    return o.waited;
  }

  // Declared before `vt`, whose sleepers own timers on this context and must be destroyed first.
  asio::io_context ioc;
  VirtualTime vt{ioc};
};

TEST_F(CallGateTest, DefaultsAdmit120ThenWaitForTheFirstToLeave) {
  auto g = gate();
  const double t0 = vt.now();
  for (int i = 0; i < 120; ++i) ASSERT_FALSE(guardNow(g)) << i;
  EXPECT_TRUE(vt.sleeps.empty());
  // All 120 calls came at 1000, so this one sleeps until 1060, when the whole burst leaves
  // together.
  EXPECT_TRUE(guardNow(g));
  EXPECT_DOUBLE_EQ(vt.now(), t0 + 60);
  EXPECT_EQ(vt.sleeps, std::vector<double>{60.0});
  EXPECT_EQ(g.timestamps().size(), 1u);  // the burst has left the window
}

TEST_F(CallGateTest, OneEveryFiveSeconds) {
  auto g = gate(1, 5);
  const double t0 = vt.now();
  EXPECT_FALSE(guardNow(g));
  vt.advance(2);
  // The first call came at 1000 and this one comes at 1002, so it waits for 1005: one sleep of 3.
  EXPECT_TRUE(guardNow(g));
  EXPECT_EQ(vt.sleeps, std::vector<double>{3.0});
  EXPECT_DOUBLE_EQ(vt.now(), t0 + 5);

  vt.advance(5);  // exactly bucket_seconds after the last admission: it has left the window
  EXPECT_FALSE(guardNow(g));
  EXPECT_EQ(vt.sleeps.size(), 1u);
}

TEST_F(CallGateTest, NonPositiveWindowNeverLimits) {
  for (std::int64_t bucket : {0, -3}) {
    auto g = gate(1, bucket);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(guardNow(g));
  }
  EXPECT_TRUE(vt.sleeps.empty());
}

TEST_F(CallGateTest, UpdatedIsSetOnceAtConstruction) {
  auto g = gate(2, 10);
  EXPECT_DOUBLE_EQ(g.updated, vt.now());
  vt.advance(50);
  for (int i = 0; i < 5; ++i) guardNow(g);
  EXPECT_DOUBLE_EQ(g.updated, 1000.0);
  EXPECT_DOUBLE_EQ(gate(2, 10, 7.5).updated, 7.5);
}

TEST_F(CallGateTest, WaitersWakingTogetherAreAdmittedOnePerPlace) {
  auto g = gate(2, 10);
  const double t0 = vt.now();
  guardNow(g);
  guardNow(g);
  vt.advance(1);
  std::vector<Outcome> out(4);
  // At t0+10 two places come free for four waiters: two go in, and the others must wait until
  // t0+20, when those places open again.
  for (auto& o : out) spawn(g, o);
  vt.run();
  std::vector<double> at;
  for (const auto& o : out) {
    ASSERT_TRUE(o.done);
    EXPECT_TRUE(o.waited);
    at.push_back(o.at - t0);
  }
  std::sort(at.begin(), at.end());
  EXPECT_EQ(at, (std::vector<double>{10, 10, 20, 20}));
}

TEST_F(CallGateTest, NoWindowEverHoldsMoreThanRate) {
  const std::int64_t rate = 3, bucket = 10;
  auto g = gate(rate, bucket);
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> arrival(0.0, 60.0);
  // Forty calls at 3 per 10 seconds need at least 130 seconds, yet they arrive within 60, so a
  // queue is bound to build up.
  std::vector<Outcome> out(40);
  for (auto& o : out) spawn(g, o, arrival(rng));
  vt.run();
  std::vector<double> at;
  for (const auto& o : out) {
    ASSERT_TRUE(o.done);
    at.push_back(o.at);
  }
  std::sort(at.begin(), at.end());
  // In sorted order, a call and the one `rate` places later must lie a full window apart; any
  // closer, and rate + 1 calls would share one window.
  for (std::size_t i = rate; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - rate], static_cast<double>(bucket)) << i;
}

TEST_F(CallGateTest, CancelledWaiterTakesNoPlace) {
  auto g = gate(1, 5);
  const double t0 = vt.now();
  EXPECT_FALSE(guardNow(g));
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(ioc, g.guard(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                   error = e;
                   finished = true;
                 }));
  // Polled by hand, because vt.run() would jump the clock and wake the sleeper before it can be
  // cancelled.
  ioc.restart();
  ioc.poll();  // the call is now asleep
  ASSERT_EQ(vt.sleeps, std::vector<double>{5.0});
  signal.emit(asio::cancellation_type::terminal);
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(error);
  // The first admission leaves at t0+5, so the next call passes without waiting only if the
  // cancelled one recorded no place.
  vt.advance(5);
  EXPECT_FALSE(guardNow(g));
  EXPECT_DOUBLE_EQ(vt.now(), t0 + 5);
}

TEST_F(CallGateTest, RateBelowOneIsAnError) {
  EXPECT_THROW(gate(-1, 5), std::invalid_argument);
  // A rate of 0 gets through construction and fails at the guard call, unlike -1.
  auto g = gate(0, 5);
  EXPECT_THROW(guardNow(g), std::runtime_error);
  EXPECT_THROW(guardNow(g), std::runtime_error);  // and again: nothing was left locked
}

TEST(CallGateOnTheLoop, DefaultClockAndSleepAdmitUnderTheRate) {
  asio::io_context ioc;
  CallGate g(2, 60);
  EXPECT_FALSE(testsupport::runAwait(ioc, g.guard()));
  EXPECT_FALSE(testsupport::runAwait(ioc, g.guard()));
  EXPECT_EQ(g.timestamps().size(), 2u);
}

}  // namespace

namespace {

// A window of centuries must mean a long sleep, not a timer that overflows and fires at once.
TEST(CallGateOnTheLoop, HugeWaitSleepsInsteadOfSpinning) {
  asio::io_context ioc;
  bool woke = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // This is over 31,000 years, while a signed 64-bit count of nanoseconds ends at about 292.
        co_await CallGate::loopSleep(1.0e12);
        woke = true;
      },
      asio::detached);
  for (int i = 0; i < 5; ++i) {
    ioc.restart();
    ioc.poll();
  }
  EXPECT_FALSE(woke);
}

}  // namespace
