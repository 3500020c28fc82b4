/*
 * Runs coroutines on an asio executor behind shared task handles, keeps each beside the runner
 * that made it, and restarts runners on demand. A task's completion handler records the outcome,
 * then fires the callbacks in its State; waitFirstCompleted hangs callbacks on the tasks and
 * resumes its caller at the first that fires. RunForever::next builds on that wait: it watches the
 * cycler's registered tasks, queues the finished ones, and replaces a task only at the request
 * after its hand-over. No lock guards this state, so calls must not overlap with handlers running
 * on the executor.
 */
#include "hobkit/taskcycler.hpp"

#include "hobkit/blocking.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <map>

namespace hobkit::taskcycler {

struct Task::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  asio::cancellation_signal signal;  // must outlive the coroutine, which listens to it
  bool done = false;
  Value value;
  std::exception_ptr error;
  // Ids are not reused within a task, so a wait can erase its own callback without touching
  // another wait's.
  std::uint64_t nextCallback = 0;
  std::map<std::uint64_t, std::function<void()>> onDone;
};

// Lets the wait below reach a handle's private state without making it public.
struct TaskAccess {
  static const std::shared_ptr<Task::State>& state(const Task& t) { return t.s_; }
};

namespace {

UnknownTask unknownTask() { return UnknownTask("task is not registered with this cycler"); }

}  // namespace

// ---- Task ----

Task Task::spawn(const asio::any_io_executor& ex, asio::awaitable<Value> coro) {
  auto st = std::make_shared<State>(ex);
  auto slot = st->signal.slot();
  // The handler's copy of st keeps the state alive until the coroutine ends, even if no handle is
  // left.
  asio::co_spawn(ex, std::move(coro),
                 asio::bind_cancellation_slot(slot, [st](std::exception_ptr e, Value v) {
                   st->done = true;
                   st->error = std::move(e);
                   if (!st->error) st->value = std::move(v);
                   // The callbacks are moved out first because each may erase entries from onDone;
                   // erasing from the map being walked would destroy the function that is running.
                   auto callbacks = std::move(st->onDone);
                   st->onDone.clear();
                   for (auto& [id, cb] : callbacks) cb();
                   // The coroutine's frame still refers to the signal while this handler
                   // runs; the last reference may only go on a later turn of the loop.
                   asio::post(st->ex, [keep = st] {});
                 }));
  return Task(std::move(st));
}

bool Task::done() const { return s_ && s_->done; }

// done() is false for an empty handle, so s_ is read only when it is set.
bool Task::cancelled() const { return done() && blocking::isCancellation(s_->error); }

void Task::cancel() const {
  // Terminal is the cancellation type that a coroutine started by co_spawn accepts by default.
  if (s_ && !s_->done) s_->signal.emit(asio::cancellation_type::terminal);
}

Value Task::result() const {
  if (!done()) throw std::logic_error("task has not finished");
  if (s_->error) std::rethrow_exception(s_->error);
  return s_->value;
}

std::exception_ptr Task::exception() const {
  if (!done()) throw std::logic_error("task has not finished");
  return s_->error;
}

// ---- waiting for the first finished task ----

namespace {

struct FirstDone {
  asio::any_io_executor ex;
  asio::any_completion_handler<void(std::exception_ptr)> handler;
  std::vector<std::pair<std::weak_ptr<Task::State>, std::uint64_t>> registrations;
  bool fired = false;

  // Both a finishing task and a cancellation end here, and the first one wins. clearSlot is false
  // when the call comes from the slot's own handler, since clearing the slot would destroy that
  // handler while it runs.
  void finish(std::exception_ptr e, bool clearSlot) {
    if (fired) return;
    fired = true;
    // Removes the callbacks left on the other tasks: if A ends a wait on A, B and C, those on B
    // and C go now, so long-lived tasks don't gather one per wait.
    for (auto& [ws, id] : registrations)
      if (auto s = ws.lock()) s->onDone.erase(id);
    registrations.clear();
    asio::any_completion_handler<void(std::exception_ptr)> h;
    h.swap(handler);
    if (clearSlot) {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
    }
    // Posting resumes the waiter on a later turn, not inside the finished task's handler or the
    // caller's emit.
    asio::post(ex, [h = std::move(h), e = std::move(e)]() mutable { std::move(h)(e); });
  }
};

}  // namespace

// The list is held by reference across the suspension, so it must live until the wait ends, and it
// must hold no empty handles.
asio::awaitable<void> waitFirstCompleted(const std::vector<Task>& tasks) {
  if (tasks.empty()) throw std::invalid_argument("no tasks to wait for");
  // Callbacks run once, at completion; one added to an already finished task would not fire, so
  // this check must come before registration.
  for (const Task& t : tasks)
    if (t.done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&tasks, ex](auto handler) {
        auto op = std::make_shared<FirstDone>();
        op->ex = ex;
        // (any_completion_handler's move assignment recurses in this Asio release: swap)
        asio::any_completion_handler<void(std::exception_ptr)> h(std::move(handler));
        op->handler.swap(h);
        // The type-erased handler listens to the waiter's slot itself; our handler goes on
        // the slot it offers in turn.
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        // Each task's callback keeps the wait alive; the wait refers back only weakly.
        for (const Task& t : tasks) {
          // A task listed twice gets two ids; its second callback finds fired set and does
          // nothing.
          const auto& s = TaskAccess::state(t);
          std::uint64_t id = s->nextCallback++;
          s->onDone.emplace(id, [op] { op->finish(nullptr, true); });
          op->registrations.emplace_back(s, id);
        }
        if (slot.is_connected()) {
          // A strong reference here would make the wait own itself through its handler's slot.
          slot.assign([w = std::weak_ptr<FirstDone>(op)](asio::cancellation_type) {
            if (auto o = w.lock())
              o->finish(std::make_exception_ptr(
                            boost::system::system_error(asio::error::operation_aborted)),
                        false);
          });
        }
      },
      asio::use_awaitable);
}

// ---- RunnerMap ----

const RunnerEntry& RunnerMap::at(const Task& t) const {
  // The index leads to a list node, so the returned reference stays valid until that entry is
  // erased, whatever happens to others.
  auto it = index_.find(t);
  if (it == index_.end()) throw unknownTask();
  return it->second->second;
}

std::vector<Task> RunnerMap::tasks() const {
  std::vector<Task> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.first);
  return out;
}

void RunnerMap::insert(Task t, RunnerEntry e) {
  // Erasing first moves a task that is already registered to the end, with its new entry.
  erase(t);
  items_.emplace_back(t, std::move(e));
  index_.emplace(std::move(t), std::prev(items_.end()));
}

bool RunnerMap::erase(const Task& t) {
  auto it = index_.find(t);
  if (it == index_.end()) return false;
  // The list node goes first, while the index still holds its iterator. t isn't read after the
  // lookup, so it may refer to the entry being erased.
  items_.erase(it->second);
  index_.erase(it);
  return true;
}

// ---- TaskCycler ----

TaskCycler::TaskCycler(asio::any_io_executor ex) : ex_(std::move(ex)) {}

namespace {

// Runs `coro` while holding the runner that made it, so the captures it reads stay valid
// even after the cycler forgets the runner.
asio::awaitable<Value> holdingRunner(std::shared_ptr<const Runner> runner,
                                     asio::awaitable<Value> coro) {
  co_return co_await std::move(coro);
}

}  // namespace

void TaskCycler::addRunner(Runner t, Value meta) {
  startRunner(std::make_shared<const Runner>(std::move(t)), std::move(meta));
}

void TaskCycler::startRunner(std::shared_ptr<const Runner> t, Value meta) {
  // If the runner throws here, nothing has been spawned or registered.
  asio::awaitable<Value> coro = (*t)();
  Task task = Task::spawn(ex_, holdingRunner(t, std::move(coro)));
  allRunners.insert(task, RunnerEntry{std::move(t), std::move(meta)});
}

void TaskCycler::addRunners(const std::vector<std::pair<Runner, Value>>& ts) {
  for (const auto& [t, meta] : ts) addRunner(t, meta);
}

const Value& TaskCycler::metaForTask(const Task& task) const { return allRunners.at(task).meta; }

void TaskCycler::removeRunner(const Task& task) {
  if (!allRunners.erase(task)) throw unknownTask();
}

void TaskCycler::removeRunnerSafe(const Task& task) { allRunners.erase(task); }

void TaskCycler::replaceRunner(const Task& task) {
  // The entry is copied because at() refers into the map that the next line changes. An unknown
  // task throws before anything is altered; otherwise the new task goes to the end of the order.
  RunnerEntry entry = allRunners.at(task);
  allRunners.erase(task);
  startRunner(std::move(entry.runner), std::move(entry.meta));
}

std::vector<Task> TaskCycler::reset() {
  // Finished tasks are gathered first, since erasing inside the loop would invalidate its
  // iterator. Running tasks stay registered.
  std::vector<Task> finished;
  for (const auto& [task, entry] : allRunners)
    if (task.done()) finished.push_back(task);
  for (const Task& t : finished) allRunners.erase(t);
  return finished;
}

asio::awaitable<std::vector<Value>> TaskCycler::getAllOnce() {
  // A wait with a time-out of zero: the tasks registered now, after one turn of the loop.
  std::vector<Task> watched = allRunners.tasks();
  co_await asio::post(ex_, asio::use_awaitable);
  std::vector<Value> results;
  for (const Task& t : watched) {
    if (!t.done()) continue;
    // A task's own error or cancellation is dropped; its result is what counts.
    if (!t.exception()) results.push_back(t.result());
    removeRunner(t);
  }
  co_return results;
}

RunForever TaskCycler::runForever(std::vector<std::pair<Runner, Value>> runners) {
  return RunForever(*this, std::move(runners));
}

// ---- RunForever ----

asio::awaitable<Task> RunForever::next() {
  if (ended_) throw SequenceEnded("the runForever sequence has ended");
  // Both refusals stand outside the try block, so an overlapping call fails without ending the
  // sequence under way.
  if (busy_) throw std::logic_error("the runForever sequence is already waiting");
  busy_ = true;
  try {
    if (!started_) {
      started_ = true;
      cycler_->addRunners(runners_);
    }
    // Restarting waits until now so that the caller can still look up the handed task's meta. If
    // the caller removed that task meanwhile, replaceRunner throws and the sequence ends.
    if (handed_) {
      Task last = *handed_;
      handed_.reset();
      cycler_->replaceRunner(last);
    }
    // If A and B finish together, this call returns A, the next restarts A and returns B at once,
    // and the third restarts B before waiting again. Waiting only on an empty queue keeps a
    // finished task from being queued twice.
    while (ready_.empty()) {
      std::vector<Task> watched = cycler_->allRunners.tasks();
      if (watched.empty()) throw std::logic_error("runForever has no tasks to supervise");
      co_await waitFirstCompleted(watched);
      for (const Task& t : watched)
        if (t.done()) ready_.push_back(t);
    }
  } catch (...) {
    // Any error, cancellation included, ends the sequence; nothing more is restarted.
    busy_ = false;
    ended_ = true;
    ready_.clear();
    throw;
  }
  busy_ = false;
  Task t = ready_.front();
  ready_.pop_front();
  handed_ = t;
  co_return t;
}

// Tasks stay registered with the cycler; only the sequence's own queue and pending restart are
// dropped.
void RunForever::close() {
  ended_ = true;
  handed_.reset();
  ready_.clear();
}

}  // namespace hobkit::taskcycler
