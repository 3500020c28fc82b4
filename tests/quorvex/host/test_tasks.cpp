// Host tasks: named coroutines on the loop, listed while they run, stopped by id or with their
// owner, and failures logged with the task's name.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <stdexcept>

#include "hobkit/log.hpp"
#include "quorvex/host/tasks.hpp"
#include "support/host_fixture.hpp"

namespace asio = boost::asio;
namespace host = quorvex::host;

namespace {

// Waits on a timer that never fires by itself; notes how the wait ended.
asio::awaitable<void> waitForever(std::string* ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  try {
    co_await t.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    *ended = e.code() == asio::error::operation_aborted ? "stopped" : e.what();
    throw;
  }
  *ended = "timer fired";
}

asio::awaitable<void> yieldThen(int turns, bool fail) {
  for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (fail) throw std::runtime_error("no quote for XYZ");
}

std::vector<std::int64_t> ids(const std::vector<host::HostTaskInfo>& list) {
  std::vector<std::int64_t> out;
  for (const auto& t : list) out.push_back(t.id);
  return out;
}

class HostTasksTest : public ::testing::Test {
 protected:
  void runReady() {
    ioc.restart();
    ioc.poll();
  }
  asio::io_context ioc;
  host::ManualClock clock{quorvex::test::defaultTestTime()};
  hobkit::log::Capture log;
};

TEST_F(HostTasksTest, RunningTasksAreListedOldestFirstAndLeaveTheListWhenTheyEnd) {
  host::HostTasks tasks(ioc.get_executor(), clock.clock());
  std::string a, c;
  EXPECT_EQ(tasks.create("[AAPL] Scale-In Automation", waitForever(&a)), 1);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(tasks.create("short", yieldThen(2, false)), 2);
  EXPECT_EQ(tasks.create("[MSFT] Scale-In Automation", waitForever(&c)), 3);

  auto list = tasks.list();
  ASSERT_EQ(ids(list), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(list[0].name, "[AAPL] Scale-In Automation");
  EXPECT_EQ(list[0].started, quorvex::test::defaultTestTime());
  EXPECT_EQ(list[1].started, quorvex::test::defaultTestTime() + std::chrono::seconds(5));

  runReady();
  EXPECT_EQ(ids(tasks.list()), (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(log.messages().empty());

  // Stopping one leaves the other running; an unknown id (also one that ended) stops nothing.
  EXPECT_FALSE(tasks.stop(2));
  EXPECT_FALSE(tasks.stop(99));
  EXPECT_TRUE(tasks.stop(1));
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
  EXPECT_EQ(log.messages(hobkit::log::Level::error),
            (std::vector<std::string>{"[XYZ] Scale-In Automation failed: no quote for XYZ"}));
}

TEST_F(HostTasksTest, TheOwnerGoingStopsEveryTaskStillRunning) {
  std::string a, b;
  {
    host::HostTasks tasks(ioc.get_executor(), clock.clock());
    tasks.create("a", waitForever(&a));
    tasks.create("b", waitForever(&b));
    runReady();
  }
  runReady();
  EXPECT_EQ(a, "stopped");
  EXPECT_EQ(b, "stopped");
  EXPECT_EQ(ioc.stopped(), true) << "nothing is left on the loop";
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

}  // namespace
