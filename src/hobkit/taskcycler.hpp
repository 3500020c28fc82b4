#pragma once
// TaskCycler: keeps long-running coroutines alive on an event loop.
//
// A job is registered as a runner (a callable that makes a fresh coroutine on every call)
// together with a caller's value, its meta. The cycler starts one task per runner and
// remembers, for each task, the runner and meta that made it. getAllOnce() collects the
// results of whatever has finished and forgets those tasks; runForever() hands over every
// task as it finishes and restarts its runner, with the same meta, at the next request.
//
// The cycler never cancels a task: forgetting one leaves it running unsupervised.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hobkit/value.hpp"

namespace hobkit::taskcycler {

namespace asio = boost::asio;

// A callable that returns a new coroutine on every call.
using Runner = std::function<asio::awaitable<Value>()>;

// A task that is not registered with the cycler.
class UnknownTask : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A request to a runForever sequence that has ended (closed, or ended by an error).
class SequenceEnded : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The handle of a coroutine scheduled on the loop. Copies refer to the same task; handles
// compare and hash by identity.
class Task {
 public:
  Task() = default;

  // Schedules `coro` on `ex`.
  static Task spawn(const asio::any_io_executor& ex, asio::awaitable<Value> coro);

  bool done() const;
  // Ended by cancellation (its error is operation_aborted).
  bool cancelled() const;
  // Asks the coroutine to stop at its next wait; does nothing once it has finished.
  void cancel() const;
  // The value of a finished task, or its error rethrown. Throws std::logic_error while the
  // task still runs.
  Value result() const;
  // The error of a finished task (null when it returned).
  std::exception_ptr exception() const;

  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const Task& a, const Task& b) { return a.s_ == b.s_; }
  friend bool operator!=(const Task& a, const Task& b) { return a.s_ != b.s_; }
  std::size_t hash() const { return std::hash<const void*>()(s_.get()); }

  struct State;

 private:
  friend struct TaskAccess;
  explicit Task(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct TaskHash {
  std::size_t operator()(const Task& t) const { return t.hash(); }
};

// A coroutine lambda reads its captures through the closure, that is through the runner
// object itself, so the runner never moves once called and lives on, shared, for as long as
// its entry or any task it made.
struct RunnerEntry {
  std::shared_ptr<const Runner> runner;
  Value meta;
};

// Task -> (runner, meta), in registration order.
class RunnerMap {
 public:
  using Item = std::pair<Task, RunnerEntry>;
  using const_iterator = std::list<Item>::const_iterator;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(const Task& t) const { return index_.count(t) != 0; }
  const RunnerEntry& at(const Task& t) const;  // UnknownTask when absent
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::vector<Task> tasks() const;

  void insert(Task t, RunnerEntry e);  // at the end; replaces an entry of the same task
  bool erase(const Task& t);           // false when absent

 private:
  std::list<Item> items_;
  std::unordered_map<Task, std::list<Item>::iterator, TaskHash> index_;
};

class TaskCycler;

// The endless sequence of runForever(). Each next() hands over one finished task; the
// following next() restarts that task's runner before going on. close() ends the sequence
// without restarting the task last handed over.
class RunForever {
 public:
  asio::awaitable<Task> next();
  void close();
  bool ended() const { return ended_; }

 private:
  friend class TaskCycler;
  RunForever(TaskCycler& cycler, std::vector<std::pair<Runner, Value>> runners)
      : cycler_(&cycler), runners_(std::move(runners)) {}

  TaskCycler* cycler_;
  std::vector<std::pair<Runner, Value>> runners_;
  bool started_ = false;
  bool ended_ = false;
  bool busy_ = false;
  std::deque<Task> ready_;      // finished tasks of the current cycle not yet handed over
  std::optional<Task> handed_;  // handed over at the last request, restarted at the next
};

class TaskCycler {
 public:
  // Tasks are scheduled on `ex`; the loop is borrowed.
  explicit TaskCycler(asio::any_io_executor ex);

  void addRunner(Runner t, Value meta = nullptr);
  void addRunners(const std::vector<std::pair<Runner, Value>>& ts);
  const Value& metaForTask(const Task& task) const;
  void removeRunner(const Task& task);
  void removeRunnerSafe(const Task& task);
  void replaceRunner(const Task& task);
  std::vector<Task> reset();

  // One poll: the results of the tasks that have finished (errors and cancellations are
  // dropped); those tasks are forgotten and none is restarted.
  asio::awaitable<std::vector<Value>> getAllOnce();

  // Nothing is registered until the first next(). The cycler must outlive the sequence.
  RunForever runForever(std::vector<std::pair<Runner, Value>> runners = {});

  RunnerMap allRunners;

 private:
  friend class RunForever;
  // Calls the shared runner once and registers its new task.
  void startRunner(std::shared_ptr<const Runner> t, Value meta);
  asio::any_io_executor ex_;
};

// Completes when at least one of `tasks` has finished (at once when one already has).
// Throws std::invalid_argument for an empty list, which could never complete.
asio::awaitable<void> waitFirstCompleted(const std::vector<Task>& tasks);

}  // namespace hobkit::taskcycler
