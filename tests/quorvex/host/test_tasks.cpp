// Host tasks: named coroutines on the loop, listed while they run, stopped by id or with their
// owner, and failures logged with the task's name.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "quorvex/host/tasks.hpp"
#include "support/host_fixture.hpp"

namespace asio = boost::asio;
namespace host = quorvex::host;

namespace {

// Waits on a timer that never fires by itself; notes how the wait ended.
asio::awaitable<void> waitForever(std::string* ended) {
  // Far longer than a test runs, so in practice the wait ends only by cancellation. The string
  // behind `ended` must outlive the coroutine, which writes to it while unwinding; an empty string
  // means the task is still waiting.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    *ended = e.code() == asio::error::operation_aborted ? "stopped" : e.what();
    // Passed on after being noted, so the task still ends by the cancellation error and the task
    // host has to tell a stop from a failure.
    throw;
  }
  *ended = "timer fired";
}

asio::awaitable<void> yieldThen(int turns, bool fail) {
  // Each post sends the coroutine to the back of the loop's queue, so it stays unfinished for
  // `turns` turns. With 0 it goes straight to its end or its throw.
  for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (fail) throw std::runtime_error("no quote for XYZ");
}

// Fails with something that is not a std::exception.
asio::awaitable<void> yieldThenThrowNonStd() {
  // Suspends once, so the throw happens while the loop is running the task.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw 42;
}

std::vector<std::int64_t> ids(const std::vector<host::HostTaskInfo>& list) {
  std::vector<std::int64_t> out;
  for (const auto& t : list) out.push_back(t.id);
  return out;
}

class HostTasksTest : public ::testing::Test {
 protected:
  // poll runs what is ready and never waits for a timer. When it runs out of work it leaves the
  // context stopped, and without the restart the next poll would return at once.
  void runReady() {
    ioc.restart();
    ioc.poll();
  }
  asio::io_context ioc;
  host::ManualClock clock{quorvex::test::defaultTestTime()};
  // Collects what is logged during a test, so a test can also assert that nothing was.
  hobkit::log::Capture log;
};

TEST_F(HostTasksTest, RunningTasksAreListedOldestFirstAndLeaveTheListWhenTheyEnd) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  std::string a, c;
  EXPECT_EQ(tasks.create("[AAPL] Scale-In Automation", waitForever(&a)), 1);
  // Moves only the start time that later tasks record. The asio timers follow the steady clock, so
  // advancing this one fires none of them.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(tasks.create("short", yieldThen(2, false)), 2);
  EXPECT_EQ(tasks.create("[MSFT] Scale-In Automation", waitForever(&c)), 3);

  auto list = tasks.list();
  ASSERT_EQ(ids(list), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(list[0].name, "[AAPL] Scale-In Automation");
  EXPECT_EQ(list[0].started, quorvex::test::defaultTestTime());
  EXPECT_EQ(list[1].started, quorvex::test::defaultTestTime() + std::chrono::seconds(5));

  runReady();
  // Task 2 needed two turns and got both within one poll, since poll goes on with handlers queued
  // while it runs. The other two are still in their waits.
  EXPECT_EQ(ids(tasks.list()), (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(log.messages().empty());

  // Stopping one leaves the other running; an unknown id (also one that ended) stops nothing.
  EXPECT_FALSE(tasks.stop(2));
  EXPECT_FALSE(tasks.stop(99));
  EXPECT_TRUE(tasks.stop(1));
  // The cancelled wait completes on the loop, so the loop must turn before waitForever can write
  // "stopped" into `a`.
  runReady();
  EXPECT_EQ(a, "stopped");
  EXPECT_EQ(c, "");
  EXPECT_EQ(ids(tasks.list()), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(log.messages(hobkit::log::Level::error).empty()) << "a stop is no failure";
  EXPECT_EQ(tasks.create("next", yieldThen(0, false)), 4) << "ids are not reused";
}

TEST_F(HostTasksTest, AFailingTaskIsLoggedWithItsNameAndTheError) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  tasks.create("[XYZ] Scale-In Automation", yieldThen(1, true));
  runReady();
  EXPECT_TRUE(tasks.list().empty());
  // The logged line is the task's name, " failed: " and the exception's what().
  EXPECT_EQ(log.messages(hobkit::log::Level::error),
            (std::vector<std::string>{"[XYZ] Scale-In Automation failed: no quote for XYZ"}));
}

TEST_F(HostTasksTest, AFailureThatIsNoStdExceptionIsAnUnknownError) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  tasks.create("odd", yieldThenThrowNonStd());
  runReady();
  EXPECT_TRUE(tasks.list().empty());
  // An int has no what() to quote, so a fixed text takes its place and the task still leaves the
  // list.
  EXPECT_EQ(log.messages(hobkit::log::Level::error), (std::vector<std::string>{"odd failed: unknown error"}));
}

TEST_F(HostTasksTest, TheOwnerGoingStopsEveryTaskStillRunning) {
  // Declared outside the inner block because the coroutines write to them after the HostTasks
  // object is gone.
  std::string a, b;
  {
    host::HostTasks tasks(ioc.get_executor(), clock.clock());
    tasks.create("a", waitForever(&a));
    tasks.create("b", waitForever(&b));
    // Takes both tasks into their timer waits, so it is a pending wait that the owner's
    // destruction has to end.
    runReady();
  }
  runReady();
  EXPECT_EQ(a, "stopped");
  EXPECT_EQ(b, "stopped");
  // After a poll the context counts as stopped only when no work is outstanding; a leftover
  // 24-hour timer would make this false.
  EXPECT_EQ(ioc.stopped(), true) << "nothing is left on the loop";
}

// ---- recurring tasks

// A job that counts its runs, fails on the runs listed in `failOn` and can run a step of the
// test at a given run.
struct CountingJob {
  // Counted when a run starts, before it can throw, so failed runs are included. Numbering starts
  // at 1.
  int runs = 0;
  std::vector<int> failOn;
  // Called with the run's number ahead of the failure check, so it also happens on runs that then
  // fail.
  std::function<void(int)> during;

  host::RecurringJob job() {
    // The coroutine reaches `this` through the lambda object, so the holder of the RecurringJob
    // must keep it alive while a run is in progress, and the CountingJob must exist whenever a run
    // starts.
    return [this]() -> asio::awaitable<void> {
      const int run = ++runs;
      if (during) during(run);
      for (int f : failOn)
        if (f == run) throw std::runtime_error(fmt::format("no quote on run {}", run));
      co_return;
    };
  }
};

class RecurringTasks : public HostTasksTest {
 protected:
  // Runs the loop until nothing is left on it (the pauses are short steady-timer waits).
  void runToEnd() {
    // run blocks until no work is left, so this suits short pauses only. A forgotten one-hour
    // timer would show up as a test that hangs.
    ioc.restart();
    ioc.run();
  }
};

TEST_F(RecurringTasks, RunsAsOftenAsTheScheduleSaysAndWaitsItsDelayAndPauses) {
  struct Case {
    const char* what;
    // In the initializers below the order is delay, number of runs, pause, with both times in
    // seconds: {0, 3, 3600} starts at once and waits an hour between its three runs.
    host::BGSchedule schedule;
    int runsAfterPolling;  // what runs without any timer firing
    bool listedAfterPolling;
  };
  const Case cases[] = {
      {"no delay, no pause: all runs, then the task ends", {0, 3, 0}, 3, false},
      {"a pause: the first run, then the wait", {0, 3, 3600}, 1, true},
      {"a delay: no run before it passes", {3600, 3, 0}, 0, true},
      {"no runs: ends at once, without waiting the delay", {3600, 0, 0}, 0, false},
      {"negative runs: the same", {0, -2, 0}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::HostTasks tasks(ioc.get_executor(), clock.clock());
    CountingJob job;
    const auto info = tasks.createRecurring("reporter", job.job(), c.schedule);
    // Holds even for zero or negative runs: such a task is registered too and leaves the list once
    // the loop turns.
    ASSERT_EQ(tasks.list().size(), 1u) << "listed from its start";
    EXPECT_EQ(tasks.list()[0].id, info.id);
    EXPECT_EQ(info.name, "reporter");
    EXPECT_EQ(info.started, quorvex::test::defaultTestTime());
    EXPECT_EQ(job.runs, 0) << "nothing runs before the loop turns";
    // Polling never waits out an hour, so the counts show what runs without a timer. {0, 3, 3600}
    // gives one run and stays listed; {3600, 3, 0} gives none.
    for (int i = 0; i < 10; ++i) runReady();
    EXPECT_EQ(job.runs, c.runsAfterPolling);
    EXPECT_EQ(tasks.list().size(), c.listedAfterPolling ? 1u : 0u);
  }
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(RecurringTasks, ShortPausesRunToTheLastRun) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  CountingJob job;
  // Each pause starts when the run before it has ended: a run sees the one before finished.
  bool overlapping = false;
  int inside = 0;
  host::RecurringJob slow = [&]() -> asio::awaitable<void> {
    // `inside` is above 0 here only if an earlier run is still suspended in its co_await. The
    // three turns of yieldThen leave room for such an overlap to show.
    if (inside++ > 0) overlapping = true;
    ++job.runs;
    co_await yieldThen(3, false);
    --inside;
  };
  tasks.createRecurring("slow", slow, host::BGSchedule{0.001, 3, 0.001});
  runToEnd();
  EXPECT_EQ(job.runs, 3);
  EXPECT_FALSE(overlapping);
  EXPECT_TRUE(tasks.list().empty());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(RecurringTasks, AFailingRunIsLoggedAndTheNextRunFollows) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  CountingJob job;
  // Two failures in a row, with a good run on either side, show that neither the first nor a
  // repeated failure ends the schedule.
  job.failOn = {2, 3};
  tasks.createRecurring("market direction reporter for AAPL", job.job(), host::BGSchedule{0, 4, 0.001});
  runToEnd();
  EXPECT_EQ(job.runs, 4);
  EXPECT_EQ(log.messages(hobkit::log::Level::error),
            (std::vector<std::string>{"market direction reporter for AAPL run 2 failed: no quote on run 2",
                                      "market direction reporter for AAPL run 3 failed: no quote on run 3"}));
  EXPECT_TRUE(tasks.list().empty());
}

TEST_F(RecurringTasks, AStopEndsTheTaskDuringItsDelayItsPauseOrARun) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  CountingJob inDelay, inPause, inRun, unbegun, unbegunNoDelay;
  // Stopped before the loop ever turned: no run, and no wait left behind.
  EXPECT_TRUE(tasks.stop(tasks.createRecurring("unbegun", unbegun.job(), host::BGSchedule{3600, 5, 0}).id));
  EXPECT_TRUE(tasks.stop(tasks.createRecurring("unbegun 0", unbegunNoDelay.job(), host::BGSchedule{0, 5, 0}).id));
  const auto a = tasks.createRecurring("in delay", inDelay.job(), host::BGSchedule{3600, 5, 0});
  const auto b = tasks.createRecurring("in pause", inPause.job(), host::BGSchedule{0, 5, 3600});
  // Pause-less runs: the stop from inside the second run ends the task before a third.
  std::int64_t cId = 0;
  // The id exists only after createRecurring returns, so the lambda captures cId by reference.
  // That works because no run starts before the loop turns.
  inRun.during = [&](int run) {
    if (run == 2) {
      EXPECT_TRUE(tasks.stop(cId));
    }
  };
  cId = tasks.createRecurring("in run", inRun.job(), host::BGSchedule{0, 1000, 0}).id;
  for (int i = 0; i < 10; ++i) runReady();
  // The stop comes from inside run 2, which still finishes; 998 of the 1000 scheduled runs never
  // happen.
  EXPECT_EQ(inRun.runs, 2);
  EXPECT_EQ(inPause.runs, 1);
  EXPECT_EQ(ids(tasks.list()), (std::vector<std::int64_t>{a.id, b.id}));

  EXPECT_TRUE(tasks.stop(a.id));
  EXPECT_TRUE(tasks.stop(b.id));
  EXPECT_FALSE(tasks.stop(b.id)) << "stopped already";
  // Checked before the loop turns again: the entry goes with the stop itself, while the cancelled
  // wait unwinds later.
  EXPECT_TRUE(tasks.list().empty()) << "a stopped task leaves the list at once";
  runToEnd();  // returns: no timer is left waiting
  EXPECT_EQ(inDelay.runs, 0);
  EXPECT_EQ(inPause.runs, 1);
  EXPECT_EQ(unbegun.runs + unbegunNoDelay.runs, 0);
  EXPECT_TRUE(log.messages().empty()) << "a stop is no failure";
}

TEST_F(RecurringTasks, TheOwnerGoingWithTasksWaitingIsSafe) {
  CountingJob job;
  {
    host::HostTasks tasks(ioc.get_executor(), clock.clock());
    // One task will be waiting in its pause after run 1 and the other in its first delay, so the
    // owner goes with both kinds of wait pending.
    tasks.createRecurring("waits", job.job(), host::BGSchedule{0, 5, 3600});
    tasks.createRecurring("not started", job.job(), host::BGSchedule{3600, 5, 0});
    runReady();
    EXPECT_EQ(job.runs, 1);
  }
  // Returns only because destroying the owner cancelled both one-hour waits; the count below shows
  // that neither task ran again.
  runToEnd();
  EXPECT_EQ(job.runs, 1);
  EXPECT_TRUE(ioc.stopped());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(RecurringTasks, ABadScheduleIsRefusedAndNothingStarts) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  CountingJob job;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    host::BGSchedule schedule;
    const char* message;
  };
  const Case cases[] = {
      {{nan, 1, 0}, "r: delay must be a number of seconds from 0, not nan"},
      {{0, 1, -1}, "r: pause must be a number of seconds from 0, not -1.0"},
      {{0, 1, inf}, "r: pause must be a number of seconds from 0, not inf"},
  };
  // The message starts with the task's name and gives the offending field and its value, with -1
  // written as -1.0 because the times are doubles.
  for (const auto& c : cases) {
    try {
      tasks.createRecurring("r", job.job(), c.schedule);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A job without a callable is refused as well, though the schedule passed with it is just the
  // default one.
  EXPECT_THROW(tasks.createRecurring("r", host::RecurringJob{}, host::BGSchedule{}), std::invalid_argument);
  EXPECT_TRUE(tasks.list().empty());
  // Returns at once if the refused calls left no work on the loop.
  runToEnd();
  EXPECT_EQ(job.runs, 0);
}

TEST(HostTaskText, NamesTheIdAndTheName) {
  EXPECT_EQ(host::to_string(host::HostTaskInfo{3, "market direction reporter for AAPL", {}}),
            "task 3 (market direction reporter for AAPL)");
}

// The state's task calls on a test host: a task outlives the command line that started it.
class StateTasks : public quorvex::test::HostTest {};

TEST_F(StateTasks, TheStateStartsListsAndStopsTasks) {
  std::string ended;
  const auto id = state().task_create("[AAPL] Scale-In Automation", waitForever(&ended));
  th->poll();
  ASSERT_EQ(state().tasks().size(), 1u);
  EXPECT_EQ(state().tasks()[0].id, id);
  EXPECT_FALSE(state().task_stop_id(id + 1));
  EXPECT_TRUE(state().task_stop_id(id));
  th->poll();
  EXPECT_EQ(ended, "stopped");
  EXPECT_TRUE(state().tasks().empty());
}

TEST_F(StateTasks, ATypedIdStopsOnlyTheTaskWhoseIdReadsExactlySo) {
  // Sized up front and never grown: each task holds a pointer to its element, which a reallocation
  // would invalidate.
  std::vector<std::string> ended(12);
  std::int64_t id = 0;
  // Ids count from 1, so ended[i] belongs to task i + 1 and the last id is 12.
  for (auto& e : ended) id = state().task_create("t", waitForever(&e));
  ASSERT_EQ(id, 12);
  // Several of these would read as 12 to a lenient number parser, such as "012", "+12" and "12 ".
  // Only the id's exact decimal text may match; 13 is well formed but was never given out.
  for (const char* text : {"", "x", "012", "+12", "12 ", " 12", "12.0", "0x0c", "-12", "13", "1e1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(state().task_stop_id(std::string_view(text)));
  }
  EXPECT_EQ(state().tasks().size(), 12u) << "nothing stopped";
  EXPECT_TRUE(state().task_stop_id(std::string_view("12")));
  EXPECT_FALSE(state().task_stop_id(std::string_view("12"))) << "stopped already";
  EXPECT_TRUE(state().task_stop_id(std::string_view("1")));
  th->poll();
  EXPECT_EQ(ended[0], "stopped");
  EXPECT_EQ(ended[11], "stopped");
  EXPECT_EQ(ended[1], "");
  EXPECT_EQ(ids(state().tasks()), (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // The tasks still running are stopped when the host stops what runs (as it does when it goes).
  EXPECT_EQ(th->stopRuns(), 10u);
  // No poll is needed here: by the time stopRuns returns, the ten waits have unwound and written
  // their strings. `ended` is a local, so this must happen before the test body ends.
  for (const auto& e : ended) EXPECT_EQ(e, "stopped");
  EXPECT_TRUE(state().tasks().empty());
}

TEST_F(StateTasks, RecurringTasksAreListedBesideTheOthers) {
  std::string ended;
  state().task_create("[AAPL] Scale-In Automation", waitForever(&ended));
  int runs = 0;
  // Passing a job and a schedule selects the recurring form, which returns the task's info and not
  // the bare id.
  const auto info = state().task_create(
      "every hour",
      [&runs]() -> asio::awaitable<void> {
        ++runs;
        co_return;
      },
      host::BGSchedule{0, 3, 3600});
  th->poll();
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(state().tasks().size(), 2u);
  EXPECT_EQ(state().tasks()[1].name, "every hour");
  EXPECT_TRUE(state().task_stop_id(std::string_view(std::to_string(info.id))));
  th->poll();
  EXPECT_EQ(ids(state().tasks()), (std::vector<std::int64_t>{1}));
  // Still the single run made before the hour's pause: the stop ended the task during that wait.
  EXPECT_EQ(runs, 1);

  // The task still running is stopped when the host stops what runs (as it does when it goes).
  EXPECT_EQ(th->stopRuns(), 1u);
  EXPECT_EQ(ended, "stopped");
  EXPECT_TRUE(state().tasks().empty());
}

}  // namespace
