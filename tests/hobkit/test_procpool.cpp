#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/procpool.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

using namespace hobkit;
using namespace hobkit::procpool;

namespace {

// Workers report what they ran as one JSON line each on this pipe (lines are shorter than
// PIPE_BUF, so lines from several workers never mix).
struct Results {
  int r = -1, w = -1;
  Results() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
      ::fcntl(r, F_SETFL, O_NONBLOCK);
    }
  }
  ~Results() {
    ::close(r);
    ::close(w);
  }
  std::vector<Value> lines() const {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<Value> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(Value::parse(text.substr(start, nl - start)));
    return out;
  }
};

Results& results() {
  static Results res;
  return res;
}

void report(const Value& v) {
  std::string line = v.dump() + "\n";
  [[maybe_unused]] ssize_t n = ::write(results().w, line.data(), line.size());
}

// Upper bound on any single wait of a test; only a failing test ever reaches it.
constexpr auto kWaitBound = std::chrono::seconds(20);

template <typename F>
bool waitUntil(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether a process has ended: reaped, or a zombie waiting for its parent.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' ||
         text[paren + 2] == 'X';
}

std::size_t entriesIn(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Targets, registered once for every test of this file.
void registerTargets() {
  static bool done = false;
  if (done) return;
  done = true;
  results();
  registerTarget("record", [](const Value& args) { report(args); });
  // A large text argument, reported by its length and hash (a report line must stay short).
  registerTarget("digest", [](const Value& args) {
    const auto& text = args.at(0).get_ref<const std::string&>();
    report(Value::array({text.size(), std::to_string(std::hash<std::string>{}(text))}));
  });
  registerTarget("record_or_fail", [](const Value& args) {
    if (!args.empty() && args[0] == "fail") throw std::runtime_error("task failed");
    report(args);
  });
  // "die" ends the worker process the hard way, as a crash would.
  registerTarget("record_or_die", [](const Value& args) {
    if (!args.empty() && args[0] == "die") ::_exit(3);
    report(args);
  });
  // "exit" ends the worker process with exit(), as a target may.
  registerTarget("record_or_exit", [](const Value& args) {
    if (!args.empty() && args[0] == "exit") std::exit(0);
    report(args);
  });
  registerTarget("record_or_stop", [](const Value& args) {
    if (!args.empty() && args[0] == "stop") throw ExitRequest();
    report(args);
  });
  registerTarget("", [](const Value&) { throw std::runtime_error("nameless"); });
  registerTarget("record_or_hang", [](const Value& args) {
    if (!args.empty() && args[0] == "hang")
      for (;;) ::pause();
    report(args);
  });
  // ["gate", dir, workers, pid]: waits until every worker holds a gate task; the worker `pid`
  // then calls exit(), the others go on once it has ended. Other tasks are recorded.
  registerTarget("gate_then_exit", [](const Value& args) {
    if (args.empty() || args[0] != "gate") return report(args);
    const std::string dir = args[1].get<std::string>();
    const auto workers = args[2].get<std::size_t>();
    const auto exiting = static_cast<pid_t>(args[3].get<long long>());
    std::ofstream(dir + "/" + std::to_string(::getpid())).put('x');
    if (!waitUntil([&] { return entriesIn(dir) == workers; })) return;
    if (::getpid() == exiting) {
      report(Value::array({"exiting"}));
      std::exit(0);
    }
    if (waitUntil([&] { return hasEnded(exiting); })) report(Value::array({"gate"}));
  });
}

bool processGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

std::vector<pid_t> spawnedPids(const log::Capture& cap) {
  std::vector<pid_t> pids;
  for (const auto& m : cap.messages(log::Level::debug)) {
    auto at = m.find("(PID: ");
    if (m.rfind("Spawned worker process: ", 0) == 0 && at != std::string::npos)
      pids.push_back(static_cast<pid_t>(std::stol(m.substr(at + 6))));
  }
  return pids;
}

std::multiset<Value> asSet(const std::vector<Value>& v) { return {v.begin(), v.end()}; }

// Console output settings changed by a test, restored afterwards.
struct ConsoleGuard {
  log::Level level = log::level();
  ~ConsoleGuard() {
    log::setConsoleWriter(nullptr);
    log::setConsoleEnabled(false);
    log::setLevel(level);
  }
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerTargets();
    results().lines();  // drop what an earlier test left
  }
};

}  // namespace

TEST(PoolWorkerCount, FollowsProcessorsMultipleAndOverride) {
  struct Case {
    std::optional<int> max;
    double multiple;
    unsigned cpus;
    int expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1.0, 8, 8},  {std::nullopt, 0.5, 5, 2},  {std::nullopt, 0.5, 7, 4},
      {std::nullopt, 0.1, 4, 1},  {std::nullopt, 1.0, 0, 4},  {std::nullopt, 0.5, 0, 2},
      {0, 1.0, 8, 1},             {-3, 1.0, 8, 1},            {32, 1.0, 8, 32},
      {3, 100.0, 8, 3},           {std::nullopt, -1.0, 8, 1},
      {std::nullopt, std::numeric_limits<double>::quiet_NaN(), 8, 1},
      {std::nullopt, 1e300, 8, std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BackgroundProcessPool::workerCount(c.max, c.multiple, c.cpus), c.expected)
        << c.multiple << " x " << c.cpus;
}

TEST_F(PoolTest, WithoutTargetThePoolIsANoOp) {
  log::Capture cap;
  BackgroundProcessPool pool(std::nullopt);
  Submit submit = pool.enter();
  submit(Value::array({1, 2}));
  submit("anything");
  EXPECT_FALSE(pool._task_queue);
  EXPECT_TRUE(pool._processes.empty());
  pool.exit();
  EXPECT_EQ(cap.messages(log::Level::debug),
            (std::vector<std::string>{
                "No target function provided; BackgroundProcessPool will be a no-op.",
                "BackgroundProcessPool exiting (no-op or not started)."}));
  EXPECT_TRUE(cap.messages(log::Level::info).empty());
}

TEST_F(PoolTest, ExitWithoutEntryOnlyLogs) {
  log::Capture cap;
  BackgroundProcessPool pool("record");
  pool.exit();
  EXPECT_EQ(cap.messages(), std::vector<std::string>{
                                "BackgroundProcessPool exiting (no-op or not started)."});
}

TEST_F(PoolTest, UnknownTargetIsRefusedAtEntry) {
  BackgroundProcessPool pool("no_such_target", 1.0, 2);
  EXPECT_THROW(pool.enter(), std::invalid_argument);
  EXPECT_FALSE(pool._task_queue);
  EXPECT_TRUE(pool._processes.empty());
}

// Arguments moved into the pool and encoded once reach the worker whole, large or small.
TEST_F(PoolTest, ALargeArgumentArrivesIntact) {
  BackgroundProcessPool pool({.target_function = "digest", .cpu_multiple = 1.0, .max_workers = 1});
  std::string big(48u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  const Value expected = Value::array({big.size(), std::to_string(std::hash<std::string>{}(big))});
  {
    BackgroundProcessPool::Scope scope(pool);
    scope.submit(Value::array({"small"}));
    scope.submit(Value::array({std::move(big)}));
    scope.close();
  }
  const auto lines = results().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], expected);
}

TEST_F(PoolTest, RunsEveryTaskAndShutsDownInOrder) {
  log::Capture cap;
  BackgroundProcessPool pool({.target_function = "record", .cpu_multiple = 1.0, .max_workers = 2});
  std::vector<Value> sent;
  {
    BackgroundProcessPool::Scope scope(pool);
    for (int i = 0; i < 200; ++i) {
      Value args = Value::array({i, "t", 1.5});
      scope.submit(args);
      sent.push_back(args);
    }
    scope.submit(Value::array());  // a task without arguments
    sent.push_back(Value::array());
    EXPECT_THROW(scope.submit(Value{{"k", 1}}), std::invalid_argument);  // not an argument list
    scope.close();
  }
  EXPECT_EQ(asSet(results().lines()), asSet(sent));
  EXPECT_FALSE(pool._task_queue);
  EXPECT_TRUE(pool._processes.empty());

  const auto pids = spawnedPids(cap);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(cap.messages(log::Level::info),
            (std::vector<std::string>{
                "BackgroundProcessPool started with 2 worker process(es) for target: record.",
                "BackgroundProcessPool for target record shut down successfully."}));
  auto debug = cap.messages(log::Level::debug);
  const std::vector<std::string> shutdown = {
      "BackgroundProcessPool shutting down. Signaling workers to exit...",
      "Waiting for all tasks to be processed...", "All tasks processed.",
      "Joining worker processes..."};
  auto at = std::search(debug.begin(), debug.end(), shutdown.begin(), shutdown.end());
  ASSERT_NE(at, debug.end());
  EXPECT_EQ(std::count_if(at, debug.end(),
                          [](const std::string& m) {
                            return m.rfind("Joined worker process: Process-", 0) == 0;
                          }),
            2);
  EXPECT_TRUE(cap.messages(log::Level::warning).empty());
}

TEST_F(PoolTest, NoTasksStillStartsAndStopsEveryWorker) {
  log::Capture cap;
  BackgroundProcessPool pool("record", 1.0, 3);
  pool.enter();
  EXPECT_EQ(pool._processes.size(), 3u);
  pool.exit();
  const auto pids = spawnedPids(cap);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(cap.contains("All tasks processed."));
}

TEST_F(PoolTest, FailingTasksDoNotStopTheOthers) {
  log::Capture cap;
  BackgroundProcessPool pool("record_or_fail", 1.0, 2);
  {
    BackgroundProcessPool::Scope scope(pool);
    for (int i = 0; i < 20; ++i) scope.submit(Value::array({i % 3 == 0 ? Value("fail") : Value(i)}));
  }
  std::multiset<Value> expected;
  for (int i = 0; i < 20; ++i)
    if (i % 3 != 0) expected.insert(Value::array({i}));
  EXPECT_EQ(asSet(results().lines()), expected);
  EXPECT_TRUE(cap.contains("shut down successfully"));
}

TEST_F(PoolTest, AnErrorInsideTheScopeWaitsForSubmittedTasksAndPassesOn) {
  log::Capture cap;
  BackgroundProcessPool pool("record", 1.0, 2);
  try {
    BackgroundProcessPool::Scope scope(pool);
    for (int i = 0; i < 30; ++i) scope.submit(Value::array({i}));
    throw std::out_of_range("caller's error");
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "caller's error");
  }
  EXPECT_EQ(results().lines().size(), 30u);
  EXPECT_TRUE(cap.contains("BackgroundProcessPool for target record shut down successfully."));
}

TEST_F(PoolTest, EnteringAgainStartsFreshWorkers) {
  log::Capture cap;
  BackgroundProcessPool pool("record", 1.0, 1);
  Submit first = pool.enter();
  EXPECT_THROW(pool.enter(), std::logic_error);  // already running
  first(Value::array({"a"}));
  pool.exit();
  EXPECT_THROW(first(Value::array({"late"})), std::logic_error);  // that queue is closed
  Submit second = pool.enter();
  second(Value::array({"b"}));
  pool.exit();
  const auto pids = spawnedPids(cap);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(asSet(results().lines()),
            asSet({Value::array({"a"}), Value::array({"b"})}));
}

TEST_F(PoolTest, ExitGivesUpWhenTheOnlyWorkerDied) {
  log::Capture cap;
  BackgroundProcessPool pool("record_or_die", 1.0, 1);
  {
    BackgroundProcessPool::Scope scope(pool);
    scope.submit(Value::array({"die"}));
    scope.submit(Value::array({"never"}));
  }
  EXPECT_TRUE(results().lines().empty());
  const auto warnings = cap.messages(log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], R"(Every worker process has ended; 2 task(s) lost: ["die"], ["never"])");
  EXPECT_EQ(pool.lost_tasks, (std::vector<Value>{Value::array({"die"}), Value::array({"never"})}));
  EXPECT_TRUE(cap.contains("shut down successfully"));
  EXPECT_FALSE(pool._task_queue);
}

TEST_F(PoolTest, SurvivingWorkersFinishTheTasksOfADeadOne) {
  log::Capture cap;
  BackgroundProcessPool pool("record_or_die", 1.0, 2);
  std::vector<Value> sent;
  {
    BackgroundProcessPool::Scope scope(pool);
    scope.submit(Value::array({"die"}));
    for (int i = 0; i < 40; ++i) {
      scope.submit(Value::array({i}));
      sent.push_back(Value::array({i}));
    }
  }
  EXPECT_EQ(asSet(results().lines()), asSet(sent));
  // The dead worker's sentinel is never taken; the pool stops waiting once nobody is left, and
  // only the task it died in is lost.
  EXPECT_TRUE(cap.contains(R"(Every worker process has ended; 1 task(s) lost: ["die"])"))
      << ::testing::PrintToString(cap.messages(log::Level::warning));
  EXPECT_EQ(pool.lost_tasks, std::vector<Value>{Value::array({"die"})});
  for (pid_t pid : spawnedPids(cap)) EXPECT_TRUE(processGone(pid));
}

namespace {
int g_spawnLines = 0;
void throwOnSecondSpawnLine(log::Level, const std::string& message) {
  if (message.rfind("Spawned worker process: ", 0) == 0 && ++g_spawnLines == 2)
    throw std::runtime_error("console failed");
}
}  // namespace

TEST_F(PoolTest, FailedEntryStopsTheWorkersAlreadyStarted) {
  ConsoleGuard guard;
  log::Capture cap;
  g_spawnLines = 0;
  log::setLevel(log::Level::debug);
  log::setConsoleEnabled(true);
  log::setConsoleWriter(throwOnSecondSpawnLine);
  BackgroundProcessPool pool("record", 1.0, 4);
  EXPECT_THROW(pool.enter(), std::runtime_error);
  log::setConsoleWriter(nullptr);
  log::setConsoleEnabled(false);
  const auto pids = spawnedPids(cap);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(pool._processes.empty());
  EXPECT_FALSE(pool._task_queue);
  EXPECT_FALSE(cap.contains("BackgroundProcessPool started"));
}

namespace {
// In a worker: hang on the sentinel's line, as a worker kept alive by its own work would.
void hangOnSentinelLine(log::Level, const std::string& message) {
  if (message == "Worker process received sentinel, exiting.")
    for (;;) ::pause();
}
}  // namespace

TEST_F(PoolTest, AWorkerThatDoesNotEndIsTerminated) {
  ConsoleGuard guard;
  log::Capture cap;
  log::setLevel(log::Level::debug);
  log::setConsoleEnabled(true);
  log::setConsoleWriter(hangOnSentinelLine);
  BackgroundProcessPool pool("record", 1.0, 1);
  pool.join_timeout = std::chrono::milliseconds(100);
  pool.enter()(Value::array({1}));
  pool.exit();
  log::setConsoleWriter(nullptr);
  log::setConsoleEnabled(false);
  const auto pids = spawnedPids(cap);
  ASSERT_EQ(pids.size(), 1u);
  const std::string name = pool._processes.empty() ? "" : pool._processes[0].name;
  auto warnings = cap.messages(log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].rfind("Worker process Process-", 0) == 0) << warnings[0];
  EXPECT_NE(warnings[0].find(fmt::format(
                "(PID: {}) did not exit cleanly after sentinel and timeout, terminating.", pids[0])),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(processGone(pids[0]));
  auto debug = cap.messages(log::Level::debug);
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& m) {
    return m.rfind("Joined worker process: Process-", 0) == 0;
  }));
  EXPECT_EQ(results().lines(), std::vector<Value>{Value::array({1})});
}

// The last worker started is the one whose exit could reach the others: it was forked after
// them. Its target calls exit() while each of its siblings holds a task: they finish it and
// every later task, and the exiting worker's task counts as done (only its sentinel is left).
TEST_F(PoolTest, AWorkerThatCallsExitLeavesItsSiblingsRunning) {
  log::Capture cap;
  testsupport::ScratchDir gate;
  constexpr int kWorkers = 3;
  BackgroundProcessPool pool("gate_then_exit", 1.0, kWorkers);
  std::multiset<Value> expected = {Value::array({"exiting"}), Value::array({"gate"}),
                                   Value::array({"gate"})};
  {
    BackgroundProcessPool::Scope scope(pool);
    const pid_t exiting = pool._processes.back().pid;
    for (int i = 0; i < kWorkers; ++i)
      scope.submit(Value::array({"gate", gate.path().string(), kWorkers, exiting}));
    for (int i = 0; i < 8; ++i) {
      scope.submit(Value::array({i}));
      expected.insert(Value::array({i}));
    }
  }
  EXPECT_EQ(asSet(results().lines()), expected);
  // Every task ran: the exiting worker's sentinel, left in the queue, is no lost task.
  EXPECT_TRUE(cap.messages(log::Level::warning).empty()) << ::testing::PrintToString(cap.messages(log::Level::warning));
  EXPECT_TRUE(pool.lost_tasks.empty());
  for (pid_t pid : spawnedPids(cap)) EXPECT_TRUE(processGone(pid));
}

// Workers whose target calls exit() leave their sentinels in the queue; the shutdown warning
// counts and names the tasks nobody ran, and none when every task ran. The exiting tasks come
// first, so each worker takes exactly one of them.
TEST_F(PoolTest, WorkersThatCallExitLoseOnlyTheTasksLeftInTheQueue) {
  const Value exitTask = Value::array({"exit"});
  const struct {
    const char* what;
    int workers;
    std::vector<Value> tasks;
    std::vector<Value> ran, lost;
    const char* warning;  // none: no warning
  } cases[] = {
      {"the last task exits", 1, {Value::array({0}), exitTask}, {Value::array({0})}, {}, nullptr},
      {"one worker exits before a task", 1, {exitTask, Value::array({0})}, {}, {Value::array({0})},
       "Every worker process has ended; 1 task(s) lost: [0]"},
      {"three workers exit before five tasks",
       3,
       {exitTask, exitTask, exitTask, Value::array({0}), Value::array({1}), Value::array({2}), Value::array({3}),
        Value::array({4})},
       {},
       {Value::array({0}), Value::array({1}), Value::array({2}), Value::array({3}), Value::array({4})},
       "Every worker process has ended; 5 task(s) lost: [0], [1], [2], [3], [4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    results().lines();
    log::Capture cap;
    BackgroundProcessPool pool("record_or_exit", 1.0, c.workers);
    {
      BackgroundProcessPool::Scope scope(pool);
      for (const Value& task : c.tasks) scope.submit(task);
    }
    EXPECT_EQ(results().lines(), c.ran);
    EXPECT_EQ(pool.lost_tasks, c.lost);
    const auto warnings = cap.messages(log::Level::warning);
    if (c.warning)
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    else
      EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    for (pid_t pid : spawnedPids(cap)) EXPECT_TRUE(processGone(pid));
  }
}

// A program that ends with exit() while its pool still runs (a task hangs) ends normally, and
// its workers are stopped on the way out. The program is this test program started afresh
// (a fork of it would carry the threads and exit handlers of the tests run before), running
// only this case, in the role the environment gives it.
TEST_F(PoolTest, AProgramThatExitsWhileItsPoolRunsStopsTheWorkers) {
  if (std::getenv("QUORVEX_POOL_EXIT_PROGRAM")) {
    auto* pool = new BackgroundProcessPool("record_or_hang", 1.0, 2);  // never stopped by hand
    pool->enter()(Value::array({"hang"}));
    for (const auto& w : pool->_processes) std::printf("worker %d\n", static_cast<int>(w.pid));
    std::exit(0);
  }
  testsupport::ScratchDir scratch;
  const auto run = testsupport::runProgram(
      std::filesystem::read_symlink("/proc/self/exe"),
      {"--gtest_filter=PoolTest.AProgramThatExitsWhileItsPoolRunsStopsTheWorkers"}, scratch.path(),
      // Not a shard of a sharded run: the one case must run whichever shard started it.
      {{"QUORVEX_POOL_EXIT_PROGRAM", "1"},
       {"GTEST_TOTAL_SHARDS", std::nullopt},
       {"GTEST_SHARD_INDEX", std::nullopt},
       {"GTEST_SHARD_STATUS_FILE", std::nullopt}},
      kWaitBound);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<pid_t> workers;
  for (std::size_t at = 0; (at = run.out.find("worker ", at)) != std::string::npos; at += 7)
    workers.push_back(static_cast<pid_t>(std::stol(run.out.substr(at + 7))));
  ASSERT_EQ(workers.size(), 2u) << run.out;
  for (pid_t pid : workers) {
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << pid;
    ::kill(pid, SIGKILL);  // (only left running when the test fails)
  }
}

// A task that never ends: the shutdown waits for the others, then, once nothing has finished
// for the grace period, ends the workers and names what was lost. With one worker the tasks
// queued behind the hung one are lost too.
TEST_F(PoolTest, AHungTaskEndsTheShutdownAfterTheGraceAndIsNamed) {
  struct Case {
    int workers;
    std::vector<Value> recorded;
    std::vector<Value> lost;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {1, {}, {Value::array({"hang"}), Value::array({1}), Value::array({2})},
       "3 task(s) lost: [\"hang\"], [1], [2]"},
      {2, {Value::array({1}), Value::array({2})}, {Value::array({"hang"})}, "1 task(s) lost: [\"hang\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    log::Capture cap;
    BackgroundProcessPool pool("record_or_hang", 1.0, c.workers);
    pool.shutdown_grace = std::chrono::milliseconds(20);
    Submit submit = pool.enter();
    std::vector<pid_t> pids;
    for (const auto& w : pool._processes) pids.push_back(w.pid);
    for (const Value& task : {Value::array({"hang"}), Value::array({1}), Value::array({2})}) submit(task);
    std::vector<Value> recorded;
    EXPECT_TRUE(waitUntil([&] {
      for (Value& v : results().lines()) recorded.push_back(std::move(v));
      return recorded.size() >= c.recorded.size();
    }));
    auto shutdown = std::async(std::launch::async, [&] { pool.exit(); });
    if (shutdown.wait_for(kWaitBound) != std::future_status::ready) {
      ADD_FAILURE() << "the shutdown did not return";
      for (pid_t pid : pids) ::kill(pid, SIGKILL);  // lets it return
      shutdown.wait();
      continue;
    }
    EXPECT_EQ(asSet(recorded), asSet(c.recorded));
    EXPECT_EQ(pool.lost_tasks, c.lost);
    const auto warnings = cap.messages(log::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("No task finished within the shutdown grace of 0.02 s; ending the worker processes."),
              std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    for (pid_t pid : pids) EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(pool._task_queue);
  }
}

// ---- the worker loop, run in this process ----

class WorkerLoopTest : public PoolTest {
 protected:
  JoinableQueue queue;
};

TEST_F(WorkerLoopTest, RunsTasksLogsFailuresAndStopsAtTheSentinel) {
  log::Capture cap;
  queue.put(Value::array({1}));
  queue.put(Value::array({"fail"}));
  queue.put(Value::array({3}));
  queue.put(nullptr);
  queue.put(Value::array({"after the sentinel"}));
  _process_task_executor(queue, "record_or_fail");
  EXPECT_EQ(results().lines(), (std::vector<Value>{Value::array({1}), Value::array({3})}));
  EXPECT_EQ(cap.messages(log::Level::exception),
            std::vector<std::string>{
                "Unhandled exception in background task execution for target: "
                "record_or_fail.\ntask failed"});
  EXPECT_EQ(cap.messages(log::Level::debug),
            std::vector<std::string>{"Worker process received sentinel, exiting."});
  EXPECT_EQ(queue.unfinished(), 1u);  // only the item after the sentinel
}

TEST_F(WorkerLoopTest, ArgumentsArriveUnchanged) {
  const Value args = Value::array({1, -2, 2.5, std::nan(""), "text", nullptr, true,
                                   Value{{"k", Value::array({1, 2})}},
                                   std::numeric_limits<std::int64_t>::max()});
  Value got;
  registerTarget("capture", [&](const Value& a) { got = a; });
  queue.put(args);
  queue.put(nullptr);
  _process_task_executor(queue, "capture");
  ASSERT_EQ(got.size(), args.size());
  EXPECT_TRUE(std::isnan(got[3].get<double>()));
  EXPECT_TRUE(got[0].is_number_integer() && got[2].is_number_float());
  Value expected = args;
  got[3] = expected[3] = 0;
  EXPECT_EQ(got, expected);
}

TEST_F(WorkerLoopTest, ExitRequestMarksTheTaskDoneAndEndsTheLoop) {
  log::Capture cap;
  queue.put(Value::array({"stop"}));
  queue.put(Value::array({"left"}));
  queue.put(nullptr);
  _process_task_executor(queue, "record_or_stop");
  EXPECT_EQ(cap.messages(log::Level::info),
            std::vector<std::string>{"Worker process exiting due to KeyboardInterrupt/SystemExit."});
  EXPECT_EQ(queue.unfinished(), 2u);
  EXPECT_TRUE(results().lines().empty());
}

TEST_F(WorkerLoopTest, AnItemThatIsNotAnArgumentListEndsTheLoopUnmarked) {
  log::Capture cap;
  queue.put("junk");
  queue.put(nullptr);
  _process_task_executor(queue, "record");
  const auto ex = cap.messages(log::Level::exception);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].substr(0, ex[0].find('\n')), "Unexpected error in worker process loop. Exiting.");
  EXPECT_EQ(queue.unfinished(), 2u);
}

TEST_F(WorkerLoopTest, AClosedQueueWithoutSentinelEndsTheLoop) {
  log::Capture cap;
  queue.put(Value::array({"only"}));
  queue.close();
  queue.join_thread();
  _process_task_executor(queue, "record");
  EXPECT_EQ(results().lines(), std::vector<Value>{Value::array({"only"})});
  EXPECT_EQ(cap.messages(log::Level::warning),
            std::vector<std::string>{"Worker process found queue empty unexpectedly, exiting."});
  EXPECT_THROW(queue.put(Value::array()), std::logic_error);
}

TEST_F(WorkerLoopTest, ANamelessTargetIsReportedAsUnknownFunction) {
  log::Capture cap;
  queue.put(Value::array());
  queue.put(nullptr);
  _process_task_executor(queue, "");
  EXPECT_TRUE(cap.contains(
      "Unhandled exception in background task execution for target: unknown_function."));
}
