// The host's scheduler: events in the order of their next run, replaced by name, run on the
// loop when due (a time already passed is due at once), failures logged with the event's name,
// and waits stopped safely when an event is withdrawn or the scheduler goes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "quorvex/host/scheduler.hpp"
#include "support/host_fixture.hpp"

namespace asio = boost::asio;
namespace host = quorvex::host;
using namespace std::chrono_literals;

namespace {

// Drives the scheduler by hand on one thread: a test adds events around the fixed time t0, then
// polls or runs the io_context, and judges the result by what the work left in `ran`, by the names
// still listed and by the captured log. Nothing runs between those calls, so the checks before a
// poll see the state that adding or cancelling alone produced. Each scheduler is a local of its
// test, so it goes before the fixture's loop, clock and log that it was built on.
class SchedulerTest : public ::testing::Test {
 protected:
  // Runs what is ready and returns without waiting, so events still on a timer stay listed. The
  // restart is needed because a context that ran out of work stays stopped, and a second poll
  // would then do nothing.
  void runReady() {
    ioc.restart();
    ioc.poll();
  }
  // Blocks until the loop has no work left, so a wait that was never cancelled would hold the test
  // here for its whole length.
  void runToEnd() {
    ioc.restart();
    ioc.run();
  }
  // Work that notes its name in `ran` (and fails when asked to).
  host::ScheduledWork note(std::string name, bool fail = false) {
    // The name is captured by value, since the work runs long after the caller's argument is gone.
    // It is noted before the throw, so a failing run still shows in `ran`.
    return [this, name, fail]() -> asio::awaitable<void> {
      ran.push_back(name);
      if (fail) throw std::runtime_error("no bars for " + name);
      co_return;
    };
  }
  std::vector<std::string> names(const host::Scheduler& s) {
    std::vector<std::string> out;
    for (const auto& e : s) out.push_back(e.name);
    return out;
  }

  asio::io_context ioc;
  host::ManualClock clock{quorvex::test::defaultTestTime()};  // 2024-04-10 10:30 US/Eastern
  host::Clock::time_point t0 = quorvex::test::defaultTestTime();
  hobkit::log::Capture log;
  std::vector<std::string> ran;
  using Names = std::vector<std::string>;
};

TEST_F(SchedulerTest, EventsComeInTheOrderOfTheirNextRunAndANameIsReplaced) {
  host::Scheduler s(ioc.get_executor(), clock.clock());
  EXPECT_EQ(s.size(), 0u);
  s.add("close", t0 + 3h, note("close"));
  s.add("open", t0 + 1h, note("open"));
  s.add("open-2", t0 + 1h, note("open-2"));  // same time: after the one added first
  s.add("noon", t0 + 2h, note("noon"));
  EXPECT_EQ(names(s), (Names{"open", "open-2", "noon", "close"}));
  EXPECT_EQ(s.begin()->at, t0 + 1h);

  // Replacing moves the event as well: "open" goes from t0 + 1h to t0 + 4h, so from first place to
  // behind "close" at t0 + 3h, and the count stays 4.
  s.add("open", t0 + 4h, note("open again"));
  EXPECT_EQ(names(s), (Names{"open-2", "noon", "close", "open"}));
  EXPECT_EQ(s.size(), 4u);

  EXPECT_TRUE(s.cancel("noon"));
  EXPECT_FALSE(s.cancel("noon"));
  EXPECT_FALSE(s.cancel("NOON-2"));
  EXPECT_EQ(names(s), (Names{"open-2", "close", "open"}));

  // An empty name and work that holds no function are both refused with an exception, and the list
  // keeps its 3 events.
  EXPECT_THROW(s.add("", t0, note("x")), std::invalid_argument);
  EXPECT_THROW(s.add("empty", t0, host::ScheduledWork{}), std::invalid_argument);
  EXPECT_EQ(s.size(), 3u);
  runReady();
  EXPECT_TRUE(ran.empty()) << "nothing is due yet";
}

TEST_F(SchedulerTest, TheReportNamesEachEventWhenItRunsAndHowFarOffThatIs) {
  host::Scheduler s(ioc.get_executor(), clock.clock());
  s.report();
  EXPECT_EQ(log.messages(), (Names{"No events are scheduled."}));
  log.clear();

  s.add("close", t0 + 5h + 30min, note("close"));
  s.add("late", t0 - 45s, note("late"));
  s.add("tomorrow", t0 + 24h, note("tomorrow"));
  s.report();
  EXPECT_EQ(log.messages(hobkit::log::Level::info),
            (Names{"Scheduled event late: runs 2024-04-10 10:29:15 US/Eastern (due 45.0s ago)",
                   "Scheduled event close: runs 2024-04-10 16:00:00 US/Eastern (in 5h 30m)",
                   "Scheduled event tomorrow: runs 2024-04-11 10:30:00 US/Eastern (in 1d 0h)"}));
}

TEST_F(SchedulerTest, ADueEventRunsOnTheLoopAndLeavesTheList) {
  host::Scheduler s(ioc.get_executor(), clock.clock());
  s.add("later", t0 + 1h, note("later"));
  s.add("passed", t0 - 1min, note("passed"));
  s.add("now", t0, note("now"));
  EXPECT_TRUE(ran.empty()) << "add runs nothing itself";
  runReady();
  EXPECT_EQ(ran, (Names{"passed", "now"}));
  EXPECT_EQ(names(s), (Names{"later"}));

  // A short real wait on the steady timer.
  s.add("soon", clock.now() + 1ms, note("soon"));
  // Without this, runToEnd would also have to sit out the hour-long wait of "later".
  s.cancel("later");
  runToEnd();
  EXPECT_EQ(ran, (Names{"passed", "now", "soon"}));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(SchedulerTest, AFailingRunIsLoggedWithItsNameAndTheOthersGoOn) {
  host::Scheduler s(ioc.get_executor(), clock.clock());
  s.add("levels", t0 - 1s, note("levels", true));
  s.add("report", t0, note("report"));
  runReady();
  EXPECT_EQ(ran, (Names{"levels", "report"}));
  EXPECT_EQ(log.messages(hobkit::log::Level::error),
            (Names{"Scheduled event levels failed: no bars for levels"}));
  // A failed event leaves the list just as a successful one does; it is not kept for another try.
  EXPECT_EQ(s.size(), 0u);

  s.add("levels", t0, note("levels"));  // the scheduler still runs events
  runReady();
  EXPECT_EQ(ran.back(), "levels");
}

TEST_F(SchedulerTest, AWithdrawnOrReplacedEventDoesNotRun) {
  host::Scheduler s(ioc.get_executor(), clock.clock());
  s.add("a", t0, note("a"));
  s.add("b", t0, note("b old"));
  s.add("b", t0, note("b new"));
  EXPECT_TRUE(s.cancel("a"));
  runReady();
  EXPECT_EQ(ran, (Names{"b new"}));
}

TEST_F(SchedulerTest, AnEventMayScheduleItselfAgainFromItsRun) {
  host::Scheduler s(ioc.get_executor(), clock.clock());
  int runs = 0;
  // Captures by reference, so that the function can name itself when it is added again; `runs`,
  // `s` and `again` all outlive the polls below. Runs 1 and 2 add it again, run 3 does not.
  host::ScheduledWork again = [&]() -> asio::awaitable<void> {
    if (++runs < 3) s.add("again", t0, again);
    co_return;
  };
  s.add("again", t0, again);
  // More polls than the three runs need, so that a fourth run would show.
  for (int i = 0; i < 5; ++i) runReady();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(s.size(), 0u);
}

TEST_F(SchedulerTest, DestroyingTheSchedulerStopsItsWaitsAndRunsSafely) {
  // Declared outside the scheduler's scope because the stopped run writes it later, when runToEnd
  // resumes it.
  std::optional<std::string> runEnded;
  {
    host::Scheduler s(ioc.get_executor(), clock.clock());
    s.add("running", t0 - 1s, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 24h);
      try {
        co_await t.async_wait(asio::use_awaitable);
        runEnded = "timer fired";
      } catch (const boost::system::system_error& e) {
        runEnded = e.code() == asio::error::operation_aborted ? "stopped" : e.what();
        // The abort leaves the run as an exception, yet the log must stay empty at the end: a stop
        // is not reported as a failure.
        throw;
      }
    });
    s.add("tomorrow", t0 + 24h, note("tomorrow"));
    runReady();  // "running" waits inside its run, "tomorrow" on its timer
    ASSERT_FALSE(runEnded.has_value());
    // Added but not yet begun when the scheduler goes.
    s.add("due", t0, note("due"));
    s.add("next week", t0 + 168h, note("next week"));
    // "running" is missing because an event leaves the list once its run begins, even while that
    // run is still waiting.
    EXPECT_EQ(names(s), (Names{"due", "tomorrow", "next week"}));
  }
  runToEnd();  // returns: no wait is left
  EXPECT_EQ(runEnded, "stopped");
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
