// joblist and jobcancel on a test host: the host's tasks (scale-in routines and recurring
// jobs) by name and id, stopped by the id as typed.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "support/host_fixture.hpp"

namespace asio = boost::asio;
using hobkit::Value;
using hobkit::log::Level;

namespace {

asio::awaitable<void> waitADay() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
}

class JobsTest : public quorvex::test::HostTest {
 protected:
  // Task 1, a scale-in routine, and task 2, a recurring job that waits an hour between runs.
  void startTwo() {
    ASSERT_EQ(state().task_create("[AAPL] Scale-In Automation", waitADay()), 1);
    const auto info = state().task_create(
        "market direction reporter for AAPL", [this]() -> asio::awaitable<void> {
          ++runs;
          co_return;
        },
        quorvex::host::BGSchedule{0, 5, 3600});
    ASSERT_EQ(info.id, 2);
    th->poll();
  }
  int runs = 0;
  using Lines = std::vector<std::string>;
};

TEST_F(JobsTest, AnEmptyRegistry) {
  EXPECT_EQ(run("joblist"), Value::parse(R"({"tasks": []})"));
  EXPECT_EQ(run("jobcancel"), Value::parse(R"({"cancelled": [], "failed": []})"));
  EXPECT_EQ(run("jobcancel 1"), Value::parse(R"({"cancelled": [], "failed": ["1"]})"));
  EXPECT_EQ(log.messages(Level::warning), (Lines{"[1] No running task has the id 1; nothing stopped (joblist lists the ids)"}));
  EXPECT_TRUE(log.messages(Level::info).empty());
}

TEST_F(JobsTest, JoblistGivesEveryTaskByNameAndIntegerIdOldestFirst) {
  startTwo();
  const Value listed = run("joblist");
  EXPECT_EQ(listed, Value::parse(R"({"tasks": [{"name": "[AAPL] Scale-In Automation", "id": 1},
                                               {"name": "market direction reporter for AAPL", "id": 2}]})"));
  EXPECT_TRUE(listed["tasks"][0]["id"].is_number_integer());
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(tables.tables().empty());
}

TEST_F(JobsTest, JobcancelSortsTheTypedIdsByWhatEachStopDid) {
  startTwo();
  struct Case {
    const char* line;
    const char* result;
    Lines logged;  // info: the tasks stopped
    Lines warned;  // the ids that stopped nothing
    Lines left;    // names of the tasks still listed
  };
  const Case cases[] = {
      // Only the first id is a task; the typed text, not its number, decides.
      {"jobcancel 02 9", R"({"cancelled": [], "failed": ["02", "9"]})", {},
       {"[02] No running task has the id 02; nothing stopped (joblist lists the ids)",
        "[9] No running task has the id 9; nothing stopped (joblist lists the ids)"},
       {"[AAPL] Scale-In Automation", "market direction reporter for AAPL"}},
      {"jobcancel 2 x", R"({"cancelled": ["2"], "failed": ["x"]})",
       {"[2] Stopped task 2 (market direction reporter for AAPL)"},
       {"[x] No running task has the id x; nothing stopped (joblist lists the ids)"},
       {"[AAPL] Scale-In Automation"}},
      // Typed twice: two stops, each listed by its own result.
      {"jobcancel 1 1", R"({"cancelled": ["1"], "failed": ["1"]})",
       {"[1] Stopped task 1 ([AAPL] Scale-In Automation)"},
       {"[1] No running task has the id 1; nothing stopped (joblist lists the ids)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    EXPECT_EQ(run(c.line), Value::parse(c.result));
    EXPECT_EQ(log.messages(Level::info), c.logged);
    EXPECT_EQ(log.messages(Level::warning), c.warned);
    Lines left;
    const Value listed = run("joblist");
    for (const auto& t : listed.at("tasks")) left.push_back(t.at("name").get<std::string>());
    EXPECT_EQ(left, c.left);
  }
  th->poll();
  EXPECT_EQ(runs, 1) << "the stopped recurring job ran no more";
  EXPECT_TRUE(log.messages(Level::error).empty()) << "a stop is no failure";
}

}  // namespace
