/*
 * Exercises a TaskCycler, which turns runners into supervised tasks with a meta value each, and
 * its two ways of collecting finished ones: getAllOnce and the sequence from runForever. The tests
 * and the cycler share one io_context that is pumped by hand through settle and runUntilDone, so a
 * test can look at the state between two rounds of work. Gates hold a task unfinished for as long
 * as a test needs, and Counted shows how often a runner was called, which is how a restart is told
 * from a task that merely ran on.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "hobkit/taskcycler.hpp"
#include "support/await.hpp"
#include "support/common.hpp"

using namespace hobkit;
using namespace hobkit::taskcycler;
namespace asio = boost::asio;
using testsupport::runUntilDone;

namespace {

using testsupport::settle;

// A task body held open until the test lets it go (its coroutine only takes parameters, so
// it never refers to the runner that made it).
struct Gate {
  // An expiry at the end of time means the wait cannot end by itself, but just by a cancel.
  explicit Gate(asio::io_context& ctx) : timer(ctx, asio::steady_timer::time_point::max()) {}
  void open() {
    // The timer's cancel wakes only waits already pending, and it gives them the same error as a
    // cancelled task. The flag covers both: late arrivals skip the wait, and a woken waiter can
    // tell an opened gate from a cancellation.
    opened = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool opened = false;
};

// The value is taken by copy into the coroutine frame, because the body may run after the caller's
// argument is gone.
asio::awaitable<Value> returnValue(Value v) { co_return v; }

asio::awaitable<Value> failWith(std::string what) {
  throw std::runtime_error(what);
  // Never reached, but it makes the function a coroutine: without it the throw would leave the
  // runner's call itself instead of ending the task with an error.
  co_return nullptr;
}

// The shared pointer lives in the coroutine frame, so the gate's timer outlasts the test's own
// handle if the task does.
asio::awaitable<Value> waitAtGate(std::shared_ptr<Gate> gate, Value v) {
  if (gate->opened) co_return v;
  // as_tuple returns the error as a value instead of throwing it, so that the flag can decide
  // below whether it means an opened gate or a cancellation.
  auto [ec] = co_await gate->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec && !gate->opened) throw boost::system::system_error(ec);  // cancelled
  co_return v;
}

// A runner that counts its calls and makes coroutines from `make`.
struct Counted {
  // Shared rather than a plain int, so that copies of a runner go on counting in the same place as
  // the test reads.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Runner runner(std::function<asio::awaitable<Value>()> make) {
    return [calls = calls, make = std::move(make)] {
      // Counted when the runner is called, before the body of its coroutine runs, so a count of 1
      // does not prove that the task has started.
      ++*calls;
      return make();
    };
  }
};

class CyclerTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  // Declared after ctx and so destroyed before it, since it works on that context's executor.
  TaskCycler cycler{ctx.get_executor()};

  std::shared_ptr<Gate> gate() { return std::make_shared<Gate>(ctx); }
  Runner blocked(std::shared_ptr<Gate> g, Value v = nullptr) {
    // A plain lambda, not a coroutine: it copies g and v into waitAtGate's parameters, and the
    // task needs nothing from the closure afterwards.
    return [g, v] { return waitAtGate(g, v); };
  }
  static Runner returning(Value v) {
    return [v] { return returnValue(v); };
  }
  std::vector<Task> tasks() const { return cycler.allRunners.tasks(); }
};

}  // namespace

TEST_F(CyclerTest, NewCyclerIsEmpty) {
  EXPECT_TRUE(cycler.allRunners.empty());
  EXPECT_TRUE(cycler.reset().empty());
  EXPECT_TRUE(runUntilDone(ctx, cycler.getAllOnce()).empty());
}

TEST_F(CyclerTest, AddRunnerCallsTheRunnerOnceAndKeepsItsMeta) {
  Counted c;
  cycler.addRunner(c.runner([] { return returnValue(1); }));
  cycler.addRunner(returning(2), Value{{"id", 7}});
  // Checked before the context runs: addRunner calls the runner at once and does not leave that to
  // the event loop.
  EXPECT_EQ(*c.calls, 1);
  auto ts = tasks();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_TRUE(cycler.metaForTask(ts[0]).is_null());
  EXPECT_EQ(cycler.metaForTask(ts[1]), (Value{{"id", 7}}));
  settle(ctx);
  EXPECT_EQ(ts[0].result(), 1);
  EXPECT_EQ(ts[1].result(), 2);
}

TEST_F(CyclerTest, AddRunnersKeepsOrderAndStopsAtAFailingRunner) {
  cycler.addRunners({{returning(1), "a"}, {returning(2), "b"}});
  auto ts = tasks();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(cycler.metaForTask(ts[0]), "a");
  EXPECT_EQ(cycler.metaForTask(ts[1]), "b");

  // With no co_return in its body this is an ordinary function, so it throws when called and there
  // is no task to register.
  Runner throwing = []() -> asio::awaitable<Value> { throw std::runtime_error("no coroutine"); };
  EXPECT_THROW(cycler.addRunners({{returning(3), "c"}, {throwing, "d"}, {returning(4), "e"}}),
               std::runtime_error);
  EXPECT_EQ(cycler.allRunners.size(), 3u);  // "c" got in, nothing after the failure
}

TEST_F(CyclerTest, UnknownTasksAreRefusedAndChangeNothing) {
  cycler.addRunner(returning(1), "m");
  // A real task on the same context, but spawned without the cycler, so it has no entry there.
  Task stranger = Task::spawn(ctx.get_executor(), returnValue(0));
  const std::vector<std::function<void()>> strict = {
      [&] { cycler.metaForTask(stranger); },
      [&] { cycler.removeRunner(stranger); },
      [&] { cycler.replaceRunner(stranger); },
  };
  for (const auto& op : strict) {
    EXPECT_THROW(op(), UnknownTask);
    EXPECT_EQ(cycler.allRunners.size(), 1u);
  }
  EXPECT_NO_THROW(cycler.removeRunnerSafe(stranger));
  EXPECT_EQ(cycler.allRunners.size(), 1u);
  settle(ctx);
}

TEST_F(CyclerTest, RemovedTaskKeepsRunningUnsupervised) {
  auto g = gate();
  cycler.addRunner(blocked(g, 5));
  // The handle is taken before the removal, as tasks() no longer lists it afterwards.
  Task t = tasks().at(0);
  cycler.removeRunner(t);
  EXPECT_TRUE(cycler.allRunners.empty());
  settle(ctx);
  EXPECT_FALSE(t.done());
  g->open();
  settle(ctx);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), 5);
}

TEST_F(CyclerTest, ReplaceRunnerStartsASecondTaskAndForgetsTheFirst) {
  auto g = gate();
  Counted c;
  cycler.addRunner(returning(0), "first");
  cycler.addRunner(c.runner([g] { return waitAtGate(g, 1); }), "second");
  Task old = tasks().at(1);
  cycler.replaceRunner(old);
  EXPECT_EQ(*c.calls, 2);
  auto ts = tasks();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_NE(ts[1], old);
  EXPECT_FALSE(cycler.allRunners.contains(old));
  EXPECT_EQ(cycler.metaForTask(ts[1]), "second");  // same meta, last in order
  // Both calls of the runner captured the same gate, so one opening lets the old and the new task
  // finish.
  g->open();
  settle(ctx);
  EXPECT_TRUE(old.done());  // the old task ran on by itself
  EXPECT_TRUE(ts[1].done());
}

TEST_F(CyclerTest, ResetRemovesExactlyTheFinishedTasksInOrder) {
  auto g = gate();
  cycler.addRunner(returning(1));
  cycler.addRunner(blocked(g));
  cycler.addRunner([] { return failWith("x"); });
  settle(ctx);
  auto ts = tasks();
  auto removed = cycler.reset();
  // A failed task counts as finished just as a successful one does; the gated one between them
  // stays.
  EXPECT_EQ(removed, (std::vector<Task>{ts[0], ts[2]}));
  EXPECT_EQ(tasks(), std::vector<Task>{ts[1]});
}

TEST_F(CyclerTest, GetAllOnceCollectsResultsDropsErrorsAndRestartsNothing) {
  auto g = gate();
  auto doomed = gate();
  Counted c;
  cycler.addRunner(c.runner([] { return returnValue(1); }));
  cycler.addRunner(c.runner([] { return returnValue(2); }));
  cycler.addRunner(c.runner([] { return failWith("boom"); }));
  cycler.addRunner(c.runner([doomed] { return waitAtGate(doomed, 3); }));
  cycler.addRunner(c.runner([g] { return waitAtGate(g, 4); }));
  const auto ts = tasks();
  settle(ctx);
  // Its gate stays shut, so waitAtGate passes the error on and the task ends cancelled instead of
  // returning 3.
  ts[3].cancel();
  settle(ctx);
  ASSERT_TRUE(ts[3].cancelled());

  auto results = runUntilDone(ctx, cycler.getAllOnce());
  // Sorted because the order of the results is not part of what is checked.
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<Value>{1, 2}));
  // Of the five, two gave results, one failed and one was cancelled; all four are gone and the
  // gated one is left.
  EXPECT_EQ(tasks(), std::vector<Task>{ts[4]});
  // One call for each of the five addRunner calls; a restart would have raised it.
  EXPECT_EQ(*c.calls, 5);

  // Nothing finished since: an empty poll that changes nothing.
  EXPECT_TRUE(runUntilDone(ctx, cycler.getAllOnce()).empty());
  EXPECT_EQ(tasks(), std::vector<Task>{ts[4]});
}

TEST_F(CyclerTest, GetAllOnceFailsWhenAFinishedTaskWasRemovedDuringItsWait) {
  cycler.addRunner(returning(1));
  settle(ctx);
  Task t = tasks().at(0);
  // The poll is queued before the removal, so that it has already picked the finished task when
  // the entry disappears under it.
  asio::co_spawn(ctx, cycler.getAllOnce(), [&](std::exception_ptr e, std::vector<Value>) {
    EXPECT_TRUE(e);
    try {
      std::rethrow_exception(e);
    } catch (const UnknownTask&) {
    } catch (...) {
      ADD_FAILURE() << "expected UnknownTask";
    }
  });
  asio::post(ctx, [&] { cycler.removeRunner(t); });
  settle(ctx);
  settle(ctx);
}

TEST_F(CyclerTest, RunForeverStartsNothingUntilAsked) {
  Counted c;
  // Making the sequence calls no runner; that waits for the first next().
  auto seq = cycler.runForever({{c.runner([] { return returnValue(1); }), nullptr}});
  settle(ctx);
  EXPECT_EQ(*c.calls, 0);
  EXPECT_TRUE(cycler.allRunners.empty());
}

TEST_F(CyclerTest, RunForeverHandsOverAndRestartsAtTheNextRequest) {
  Counted c;
  auto seq = cycler.runForever({{c.runner([] { return returnValue(9); }), "job"}});
  std::vector<Task> handed;
  for (int i = 1; i <= 4; ++i) {
    Task t = runUntilDone(ctx, seq.next());
    EXPECT_EQ(*c.calls, i);  // restarted at each request, before the next wait
    EXPECT_TRUE(t.done());
    EXPECT_EQ(t.result(), 9);
    // A restart replaces the entry instead of adding one, so four rounds still leave a single
    // task.
    EXPECT_EQ(cycler.allRunners.size(), 1u);
    EXPECT_EQ(cycler.metaForTask(t), "job");
    handed.push_back(t);
  }
  EXPECT_NE(handed[0], handed[1]);
}

TEST_F(CyclerTest, RunForeverHandsOverFailedTasksAndWaitsForRunningOnes) {
  auto g = gate();
  auto seq = cycler.runForever({{[] { return failWith("bad"); }, "f"}, {blocked(g, 2), "g"}});
  Task first = runUntilDone(ctx, seq.next());
  EXPECT_EQ(cycler.metaForTask(first), "f");
  // The failure does not come out of next(), which hands over the task as usual; it shows when the
  // result is read.
  EXPECT_THROW(first.result(), std::runtime_error);
  g->open();
  // The failed runner is restarted and fails again; the gated one finishes too.
  std::vector<std::string> metas;
  for (int i = 0; i < 2; ++i) metas.push_back(cycler.metaForTask(runUntilDone(ctx, seq.next())).get<std::string>());
  std::sort(metas.begin(), metas.end());
  EXPECT_EQ(metas, (std::vector<std::string>{"f", "g"}));
}

TEST_F(CyclerTest, ClosingAfterAHandOverLeavesTheTaskRegisteredAsFinished) {
  Counted c;
  auto seq = cycler.runForever({{c.runner([] { return returnValue(1); }), nullptr}});
  Task t = runUntilDone(ctx, seq.next());
  seq.close();
  // The restart belongs to the next request, and closing means there is none, so the count stays
  // at 1.
  EXPECT_EQ(*c.calls, 1);
  EXPECT_THROW(runUntilDone(ctx, seq.next()), SequenceEnded);
  EXPECT_EQ(cycler.reset(), std::vector<Task>{t});
}

TEST_F(CyclerTest, RemovingTheHandedTaskEndsTheSequenceAtTheNextRequest) {
  auto seq = cycler.runForever({{returning(1), nullptr}});
  Task t = runUntilDone(ctx, seq.next());
  cycler.removeRunner(t);
  // This request first has to restart the task handed over, whose entry is gone. That error ends
  // the sequence, and later requests get SequenceEnded.
  EXPECT_THROW(runUntilDone(ctx, seq.next()), UnknownTask);
  EXPECT_TRUE(seq.ended());
  EXPECT_THROW(runUntilDone(ctx, seq.next()), SequenceEnded);
}

TEST_F(CyclerTest, RunForeverWithNothingToSuperviseFailsInsteadOfHanging) {
  auto seq = cycler.runForever();
  // With no entry there is no task whose end could wake the wait.
  EXPECT_THROW(runUntilDone(ctx, seq.next()), std::logic_error);
  EXPECT_TRUE(seq.ended());
}

TEST_F(CyclerTest, CancellingTheConsumerWhileItWaitsEndsTheSequence) {
  auto g = gate();
  Counted c;
  auto seq = cycler.runForever({{c.runner([g] { return waitAtGate(g, 1); }), nullptr}});
  asio::cancellation_signal sig;
  bool aborted = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          co_await seq.next();
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  // Lets the consumer get as far as its wait inside next(), so that the signal interrupts a wait
  // and not a coroutine yet to start.
  settle(ctx);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(seq.ended());
  // The supervised task outlived its consumer and can finish now, but with the sequence ended
  // nobody restarts it and its entry stays.
  g->open();
  settle(ctx);
  EXPECT_EQ(*c.calls, 1);  // nothing restarted
  EXPECT_EQ(cycler.allRunners.size(), 1u);
}

// A coroutine lambda reads its captures through the closure object, that is through the
// runner itself. Small trivially copyable captures sit inside the std::function, large ones on
// the heap: both kinds must stay valid for as long as the task runs, whatever becomes of the
// runner's entry meanwhile.
TEST_F(CyclerTest, CapturingCoroutineLambdaOutlivesItsEntry) {
  struct Case {
    const char* name;
    std::function<void(TaskCycler&, const Task&)> drop;
  };
  const std::vector<Case> cases = {
      {"kept", [](TaskCycler&, const Task&) {}},
      {"removed", [](TaskCycler& c, const Task& t) { c.removeRunner(t); }},
      {"removed safely", [](TaskCycler& c, const Task& t) { c.removeRunnerSafe(t); }},
      {"replaced", [](TaskCycler& c, const Task& t) { c.replaceRunner(t); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TaskCycler local{ctx.get_executor()};
    Gate g(ctx);
    Gate* gp = &g;
    int n = 42;
    // A pointer and an int: the small, trivially copyable kind of capture.
    local.addRunner([gp, n]() -> asio::awaitable<Value> {
      co_await gp->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return n;
    });
    // Sixty-four characters make this the large kind, and a damaged capture would show in the
    // returned text.
    local.addRunner([gp, text = std::string(64, 'x')]() -> asio::awaitable<Value> {
      co_await gp->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return text;
    });
    // A copy of the list, so the loop below can remove or replace entries while going through it.
    const auto ts = local.allRunners.tasks();
    settle(ctx);
    for (const Task& t : ts) tc.drop(local, t);
    g.open();
    settle(ctx);
    ASSERT_TRUE(ts[0].done());
    ASSERT_TRUE(ts[1].done());
    EXPECT_EQ(ts[0].result(), 42);
    EXPECT_EQ(ts[1].result(), std::string(64, 'x'));
    // These bodies do not read the gate's flag, so one that begins its wait after the opening
    // needs its own cancel. It must end within this round, as the gate is a local that the tasks
    // reach by raw pointer.
    for (const Task& t : local.allRunners.tasks()) t.cancel();  // replacements made after open()
    settle(ctx);
  }
}

TEST_F(CyclerTest, TaskCancelledBeforeItStartsEndsCancelled) {
  auto g = gate();
  Task t = Task::spawn(ctx.get_executor(), waitAtGate(g, 1));
  // The context has not run since the spawn; the cancellation must be kept until the task gets its
  // turn, and the shut gate would otherwise hold it forever.
  t.cancel();
  settle(ctx);
  ASSERT_TRUE(t.done());
  EXPECT_TRUE(t.cancelled());
  EXPECT_THROW(t.result(), boost::system::system_error);
}
