#pragma once
// BackgroundProcessPool: runs one registered target function in forked worker processes.
//
// Used as a scope: enter() starts the workers and returns the submit function; every submit
// puts one argument list on a joinable queue between processes; each worker takes lists from
// the queue and calls the target with them; exit() lets the workers finish every submitted
// task, stops them and joins them. There is no result channel: the target's errors are
// logged in the worker. Without a target the pool is a no-op.
//
// Targets cross into the workers by name: register them with registerTarget() before the
// pool is entered (the workers are forked and find the target in their copy of the registry).
#include <deque>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hobkit/value.hpp"

namespace hobkit::procpool {

// A target gets the argument list of one task (a JSON array, possibly empty).
using TargetFunction = std::function<void(const Value& args)>;
// Takes the arguments by value: a caller that moves them in hands them on without a copy.
using Submit = std::function<void(Value args)>;

// Registers (or replaces) a target under `name`.
void registerTarget(const std::string& name, TargetFunction fn);
bool hasTarget(const std::string& name);

// Thrown by a target to end its worker process after the current task (an exit request).
class ExitRequest : public std::exception {
 public:
  const char* what() const noexcept override { return "worker exit requested"; }
};

// The queue has no more items: its producer closed it.
class QueueEmpty : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A joinable first-in first-out queue between the process that makes it (the producer) and
// forked worker processes (the consumers). Items are Values (CBOR on a pipe, so integers,
// reals, NaN and binary survive); null is the stop item. put() never blocks: a writer thread
// moves buffered items into the pipe. The producer counts what it puts; consumers count what
// they take and mark done in shared memory, so join() can wait for every item to be processed.
// Each of `consumers` consumer slots records the item its consumer is working on, so the
// producer can tell which items would be lost if it ended the consumers.
class JoinableQueue {
 public:
  explicit JoinableQueue(std::size_t consumers = 0);
  ~JoinableQueue();
  JoinableQueue(const JoinableQueue&) = delete;
  JoinableQueue& operator=(const JoinableQueue&) = delete;

  // Producer side.
  // Encodes the item once, into the frame that goes to the pipe; std::logic_error once closed.
  void put(Value item);
  void close();                 // no further puts
  void join_thread();           // waits until the writer thread has flushed everything
  // Waits until every item put has been marked done; gives up (false) when `consumersLeft`
  // says no consumer is left, checking every `pollEvery`, or when `stallLimit` is given and no
  // item has been marked done for that long (then `*stalled` is set, when given).
  bool join(const std::function<bool()>& consumersLeft,
            std::chrono::milliseconds pollEvery = std::chrono::milliseconds(100),
            std::optional<std::chrono::milliseconds> stallLimit = std::nullopt,
            bool* stalled = nullptr);
  std::uint64_t unfinished() const;
  // The tasks (items other than the stop item) put and not yet done: those a consumer is
  // working on and those nobody has taken, in the order they were put.
  std::vector<Value> unfinishedTasks() const;

  // Consumer side.
  Value get();  // blocks; QueueEmpty when the producer closed the queue
  void task_done();

  // Around fork(): a worker keeps only the consumer ends (and its consumer slot), the
  // producer drops them once every worker is started.
  void childAfterFork(std::optional<std::size_t> slot = std::nullopt);
  void parentAfterForks();

 private:
  struct Shared;
  void writerLoop();
  void forgetFinished() const;  // drops the kept tasks that are done (mu_ held)

  Shared* shared_ = nullptr;
  std::size_t mapped_ = 0;
  std::atomic<std::uint64_t>* working_ = nullptr;  // per slot: 1 + the item's number, 0 if idle
  std::size_t consumers_ = 0;
  std::optional<std::size_t> slot_;
  int itemsR_ = -1, itemsW_ = -1;  // the items: consumers read, producer writes
  int wakeR_ = -1, wakeW_ = -1;    // consumers nudge a joining producer

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // An item as it goes to the pipe: its length (4 bytes, little-endian), then its CBOR. One
  // buffer per item, shared by the writer and the kept tasks, so an item is held once.
  using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;
  std::deque<Frame> pending_;  // framed items not yet in the pipe
  bool closed_ = false;
  std::uint64_t put_ = 0;
  mutable std::map<std::uint64_t, Frame> kept_;  // tasks by number, until known to be done
  std::thread writer_;
};

// A forked worker process.
struct WorkerProcess {
  std::string name;
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;

  bool is_alive();
  // Waits for the process to end, at most `timeout` when one is given.
  void join(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  void terminate();  // SIGTERM
};

class BackgroundProcessPool {
 public:
  // Construction by name: BackgroundProcessPool({.target_function = "x", .max_workers = 2}).
  struct Args {
    std::optional<std::string> target_function;
    double cpu_multiple = 1.0;
    std::optional<int> max_workers;
  };

  explicit BackgroundProcessPool(std::optional<std::string> target_function,
                                 double cpu_multiple = 1.0,
                                 std::optional<int> max_workers = std::nullopt);
  explicit BackgroundProcessPool(const Args& args);
  ~BackgroundProcessPool();
  BackgroundProcessPool(const BackgroundProcessPool&) = delete;
  BackgroundProcessPool& operator=(const BackgroundProcessPool&) = delete;

  // Scope entry: starts the workers and returns the submit function (the no-op one when
  // there is no target). Workers already started are stopped again when entry fails.
  Submit enter();
  // Scope exit: lets every submitted task finish, stops and joins the workers.
  void exit();

  // The scope as an object: enters on construction, exits on destruction (an error of the
  // exit is then logged, since a destructor must not throw) or on close().
  class Scope {
   public:
    explicit Scope(BackgroundProcessPool& pool) : pool_(pool), submit_(pool.enter()) {}
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    void submit(Value args) const { submit_(std::move(args)); }
    const Submit& submitFunction() const { return submit_; }
    void close();

   private:
    BackgroundProcessPool& pool_;
    Submit submit_;
    bool closed_ = false;
  };

  // Worker count: max_workers when given, else the processor count (4 when unknown or 0)
  // times cpu_multiple rounded half to even; never less than 1.
  static int workerCount(std::optional<int> max_workers, double cpu_multiple, unsigned cpus);

  std::optional<std::string> target_function;
  double cpu_multiple = 1.0;
  std::optional<int> max_workers;
  std::shared_ptr<JoinableQueue> _task_queue;
  std::vector<WorkerProcess> _processes;
  Submit _noop_submit;

  // How long exit() waits for each worker to end after the queue is drained before it
  // terminates it.
  std::chrono::milliseconds join_timeout{5000};
  // How long exit() waits while tasks are left and none of them finishes (a task that hangs)
  // before it ends the workers; the tasks lost then are logged and kept in lost_tasks.
  std::chrono::milliseconds shutdown_grace{30000};
  // The tasks the last exit() ended or found undone, in submission order.
  std::vector<Value> lost_tasks;

 private:
  std::string targetName() const;
  void stopWorkers();
  bool anyWorkerAlive();
};

// The loop every worker runs: takes argument lists from `task_queue` and calls the target
// registered as `task_function` with each, until it takes the stop item. Errors never leave
// it; they are logged.
void _process_task_executor(JoinableQueue& task_queue, const std::string& task_function);

}  // namespace hobkit::procpool
