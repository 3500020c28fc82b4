#include "hobkit/procpool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "hobkit/log.hpp"
#include "hobkit/signals.hpp"

namespace hobkit::procpool {
namespace {

std::system_error osError(int err, const char* what) {
  return std::system_error(err, std::generic_category(), what);
}

// ---- the target registry ----

std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, TargetFunction>& registry() {
  static std::map<std::string, TargetFunction> targets;
  return targets;
}

TargetFunction lookupTarget(const std::string& name) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(name);
  if (it == registry().end())
    throw std::invalid_argument(fmt::format("no background target is registered as '{}'", name));
  return it->second;
}

std::string displayName(const std::string& target) {
  return target.empty() ? "unknown_function" : target;
}

// ---- interrupts in a worker ----

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int) { g_interrupted = 1; }

// Ends a worker's loop after an interrupt or an exit request.
struct WorkerStop {};

// ---- workers still running when the program ends are stopped (they are daemons) ----

// Set in a worker process: the workers and the exit handler it inherited are its parent's.
bool g_inWorker = false;

std::mutex g_liveMu;
// Never destroyed: the exit handler that reads it runs after the program's static objects
// registered later have been destroyed.
std::set<pid_t>& liveWorkers() {
  static auto* pids = new std::set<pid_t>();
  return *pids;
}

extern "C" void stopLiveWorkersAtExit() {
  if (g_inWorker) return;
  std::set<pid_t> pids;
  {
    std::lock_guard lock(g_liveMu);
    pids.swap(liveWorkers());
  }
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    WorkerProcess w{"", pid};
    w.join(std::chrono::milliseconds(1000));
    if (w.is_alive()) {
      ::kill(pid, SIGKILL);
      w.join();
    }
  }
}

void rememberLive(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(stopLiveWorkersAtExit); });
  std::lock_guard lock(g_liveMu);
  liveWorkers().insert(pid);
}

void forgetLive(pid_t pid) {
  std::lock_guard lock(g_liveMu);
  liveWorkers().erase(pid);
}

std::atomic<int> g_processCounter{0};

// Reads up to n bytes; fewer only at end of stream. An interrupt before the first byte of an
// item ends the worker; inside an item the read goes on, so the stream stays whole.
std::size_t readFull(int fd, void* buf, std::size_t n, bool interruptible) {
  std::size_t total = 0;
  while (total < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + total, n - total);
    if (r > 0) {
      total += static_cast<std::size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno == EINTR) {
      if (interruptible && total == 0 && g_interrupted) throw WorkerStop{};
    } else {
      throw osError(errno, "read from the task queue");
    }
  }
  return total;
}

// The worker's queue, and whether its target is running, for a worker that calls exit().
JoinableQueue* g_workerQueue = nullptr;
bool g_taskRunning = false;

// A worker's target that calls exit() ends the worker like an exit request: the task is marked
// done and the worker ends with the status given. Registered first thing in the worker, the
// handler runs before everything the parent registered, which is skipped: the parent's exit
// handlers, its static objects' destructors, and the stopping of the parent's other workers.
extern "C" void workerExit(int status, void*) {
  if (g_taskRunning && g_workerQueue) {
    g_taskRunning = false;
    try {
      g_workerQueue->task_done();
      log::info("Worker process exiting due to KeyboardInterrupt/SystemExit.");
    } catch (...) {
    }
  }
  std::fflush(nullptr);
  ::_exit(status);
}

[[noreturn]] void workerMain(JoinableQueue& queue, const std::string& target, std::size_t slot) {
  g_inWorker = true;
  g_workerQueue = &queue;
  ::on_exit(workerExit, nullptr);
  try {
    queue.childAfterFork(slot);
    signals::workerDispositions(onInterrupt);
    _process_task_executor(queue, target);
  } catch (...) {
  }
  // Never return into the code that forked us.
  ::_exit(0);
}

}  // namespace

void registerTarget(const std::string& name, TargetFunction fn) {
  std::lock_guard lock(registryMutex());
  registry()[name] = std::move(fn);
}

bool hasTarget(const std::string& name) {
  std::lock_guard lock(registryMutex());
  return registry().count(name) != 0;
}

// ---- JoinableQueue ----

struct JoinableQueue::Shared {
  pthread_mutex_t readLock;  // one consumer takes an item at a time; robust against its death
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> taken{0};  // items taken, so the number of the next one
  std::atomic<int> joinWaiting{0};
  std::atomic<int> broken{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

JoinableQueue::JoinableQueue(std::size_t consumers) : consumers_(consumers) {
  // The shared counters, then one slot per consumer.
  const std::size_t head = (sizeof(Shared) + alignof(std::atomic<std::uint64_t>) - 1) /
                           alignof(std::atomic<std::uint64_t>) * alignof(std::atomic<std::uint64_t>);
  mapped_ = head + consumers * sizeof(std::atomic<std::uint64_t>);
  void* mem = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw osError(errno, "mmap");
  shared_ = new (mem) Shared();
  working_ = reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<char*>(mem) + head);
  for (std::size_t i = 0; i < consumers; ++i) new (&working_[i]) std::atomic<std::uint64_t>(0);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&shared_->readLock, &attr);
  pthread_mutexattr_destroy(&attr);
  int items[2] = {-1, -1};
  int wake[2] = {-1, -1};
  int err = rc;
  if (err == 0 && ::pipe2(items, O_CLOEXEC) != 0) err = errno;
  if (err == 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    for (int fd : {items[0], items[1], wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
    ::munmap(mem, mapped_);
    throw osError(err, "create the task queue");
  }
  itemsR_ = items[0];
  itemsW_ = items[1];
  wakeR_ = wake[0];
  wakeW_ = wake[1];
}

JoinableQueue::~JoinableQueue() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  for (int fd : {itemsR_, itemsW_, wakeR_, wakeW_})
    if (fd >= 0) ::close(fd);
  ::munmap(shared_, mapped_);
}

void JoinableQueue::put(Value item) {
  // Encoded straight after the room for the length, so the frame is the only copy made; the
  // item itself is let go once encoded (a task is shown again from its frame if need be).
  auto frame = std::make_shared<std::vector<std::uint8_t>>(4);
  Value::to_cbor(item, *frame);
  const bool task = !item.is_null();
  item = Value();
  const std::size_t size = frame->size() - 4;
  if (size > UINT32_MAX) throw std::length_error("a queue item is limited to 4 GiB");
  const auto len = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) (*frame)[i] = static_cast<std::uint8_t>((len >> (8 * i)) & 0xff);
  {
    std::lock_guard lock(mu_);
    if (closed_) throw std::logic_error("the queue is closed");
    forgetFinished();
    if (task) kept_.emplace(put_, frame);
    pending_.push_back(std::move(frame));
    ++put_;
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  }
  cv_.notify_one();
}

void JoinableQueue::writerLoop() {
  // A pipe without readers (every worker gone) must fail the write, not end the program.
  signals::blockBrokenPipesInThisThread();
  bool failed = false;
  for (;;) {
    std::deque<Frame> frames;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
      if (pending_.empty()) break;
      frames.swap(pending_);
    }
    if (failed) continue;  // nobody can take these items any more
    for (const auto& frame : frames) {
      std::size_t off = 0;
      while (off < frame->size()) {
        ssize_t n = ::write(itemsW_, frame->data() + off, frame->size() - off);
        if (n >= 0) {
          off += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
          failed = true;
          break;
        }
      }
      if (failed) break;
    }
  }
  if (failed) {
    signals::dropBrokenPipeOfThisThread();  // the SIGPIPE raised for this thread
  }
}

void JoinableQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void JoinableQueue::join_thread() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) throw std::logic_error("join_thread() needs a closed queue");
  }
  if (writer_.joinable()) writer_.join();
  if (itemsW_ >= 0) {
    ::close(itemsW_);  // the consumers now see the end of the stream
    itemsW_ = -1;
  }
}

void JoinableQueue::forgetFinished() const {
  // Items are taken in the order they were put; a taken task that no slot is working on is done.
  const std::uint64_t taken = shared_->taken.load();
  for (auto it = kept_.begin(); it != kept_.end() && it->first < taken;) {
    bool working = false;
    for (std::size_t i = 0; i < consumers_ && !working; ++i)
      working = working_[i].load() == it->first + 1;
    it = working ? std::next(it) : kept_.erase(it);
  }
}

std::vector<Value> JoinableQueue::unfinishedTasks() const {
  std::lock_guard lock(mu_);
  forgetFinished();
  std::vector<Value> out;
  out.reserve(kept_.size());
  for (const auto& [n, frame] : kept_)
    out.push_back(Value::from_cbor(frame->begin() + 4, frame->end()));
  return out;
}

std::uint64_t JoinableQueue::unfinished() const {
  std::lock_guard lock(mu_);
  const std::uint64_t done = shared_->done.load();
  return put_ > done ? put_ - done : 0;
}

bool JoinableQueue::join(const std::function<bool()>& consumersLeft,
                         std::chrono::milliseconds pollEvery,
                         std::optional<std::chrono::milliseconds> stallLimit, bool* stalled) {
  if (stalled) *stalled = false;
  shared_->joinWaiting.store(1);
  struct Reset {
    Shared* s;
    ~Reset() { s->joinWaiting.store(0); }
  } reset{shared_};
  std::uint64_t lastDone = shared_->done.load();
  auto lastProgress = std::chrono::steady_clock::now();
  for (;;) {
    if (unfinished() == 0) return true;
    if (stallLimit) {
      const auto now = std::chrono::steady_clock::now();
      const std::uint64_t done = shared_->done.load();
      if (done != lastDone) {
        lastDone = done;
        lastProgress = now;
      } else if (now - lastProgress >= *stallLimit) {
        if (stalled) *stalled = true;
        return false;
      }
      pollEvery = std::min(pollEvery, std::max(std::chrono::milliseconds(1),
                                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   lastProgress + *stallLimit - now)));
    }
    pollfd p{wakeR_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(pollEvery.count()));
    bool noWriters = false;
    if (rc > 0) {
      char buf[256];
      for (;;) {
        ssize_t n = ::read(wakeR_, buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0) noWriters = true;  // every consumer has closed its end: all are gone
        break;
      }
    }
    if (noWriters || !consumersLeft()) return unfinished() == 0;
  }
}

Value JoinableQueue::get() {
  int rc = pthread_mutex_lock(&shared_->readLock);
  if (rc == EOWNERDEAD) {
    // A consumer ended while taking an item: the stream may stop inside that item.
    shared_->broken.store(1);
    pthread_mutex_consistent(&shared_->readLock);
  } else if (rc != 0) {
    throw osError(rc, "lock the task queue");
  }
  struct Unlock {
    pthread_mutex_t* m;
    ~Unlock() { pthread_mutex_unlock(m); }
  } unlock{&shared_->readLock};

  if (shared_->broken.load())
    throw std::runtime_error("the task queue is unusable: a worker ended while taking an item");
  if (g_interrupted) throw WorkerStop{};
  unsigned char header[4];
  std::size_t got = readFull(itemsR_, header, 4, true);
  if (got == 0) throw QueueEmpty("the task queue was closed by its producer");
  const std::uint32_t len = static_cast<std::uint32_t>(header[0]) |
                            static_cast<std::uint32_t>(header[1]) << 8 |
                            static_cast<std::uint32_t>(header[2]) << 16 |
                            static_cast<std::uint32_t>(header[3]) << 24;
  std::vector<std::uint8_t> payload(len);
  if (got == 4 && len > 0) got += readFull(itemsR_, payload.data(), len, false);
  if (got < 4 + std::size_t{len}) {
    shared_->broken.store(1);
    throw std::runtime_error("the task queue ended inside an item");
  }
  const std::uint64_t number = shared_->taken.fetch_add(1);
  if (slot_) working_[*slot_].store(number + 1);
  return Value::from_cbor(payload);
}

void JoinableQueue::task_done() {
  if (slot_) working_[*slot_].store(0);
  shared_->done.fetch_add(1);
  if (shared_->joinWaiting.load() && wakeW_ >= 0) {
    const char c = 1;
    // Non-blocking: a full pipe means the producer has wake-ups enough.
    [[maybe_unused]] ssize_t n = ::write(wakeW_, &c, 1);
  }
}

void JoinableQueue::childAfterFork(std::optional<std::size_t> slot) {
  if (slot && *slot < consumers_) slot_ = slot;
  for (int* fd : {&itemsW_, &wakeR_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void JoinableQueue::parentAfterForks() {
  for (int* fd : {&itemsR_, &wakeW_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// ---- WorkerProcess ----

bool WorkerProcess::is_alive() {
  if (reaped || pid <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  if (r == pid || (r < 0 && errno == ECHILD)) {
    reaped = true;
    status = st;
    forgetLive(pid);
    return false;
  }
  return true;
}

void WorkerProcess::join(std::optional<std::chrono::milliseconds> timeout) {
  if (reaped || pid <= 0) return;
  if (!timeout) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    status = st;
    forgetLive(pid);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  std::chrono::microseconds pause(100);
  while (is_alive()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

void WorkerProcess::terminate() {
  if (!reaped && pid > 0) ::kill(pid, SIGTERM);
}

// ---- the worker loop ----

namespace {

void workerLoop(JoinableQueue& queue, const std::string& task_function) {
  TargetFunction target = lookupTarget(task_function);
  const std::string name = displayName(task_function);
  for (;;) {
    Value item = queue.get();
    if (item.is_null()) {
      queue.task_done();
      log::debug("Worker process received sentinel, exiting.");
      return;
    }
    if (!item.is_array())
      throw std::invalid_argument(fmt::format(
          "queue item is neither an argument list nor the stop item: {}", item.dump()));
    bool stop = false;
    {
      // The item is marked done whatever the call did, even when logging its error fails.
      struct MarkDone {
        JoinableQueue& q;
        ~MarkDone() {
          g_taskRunning = false;
          q.task_done();
        }
      } mark{queue};
      g_taskRunning = true;
      try {
        target(item);
      } catch (const ExitRequest&) {
        stop = true;
      } catch (...) {
        log::exception("Unhandled exception in background task execution for target: {}.", name);
      }
    }
    if (stop || g_interrupted) throw WorkerStop{};
  }
}

}  // namespace

void _process_task_executor(JoinableQueue& task_queue, const std::string& task_function) {
  try {
    try {
      workerLoop(task_queue, task_function);
    } catch (const WorkerStop&) {
      log::info("Worker process exiting due to KeyboardInterrupt/SystemExit.");
    } catch (const QueueEmpty&) {
      log::warning("Worker process found queue empty unexpectedly, exiting.");
    } catch (const std::exception&) {
      log::exception("Unexpected error in worker process loop. Exiting.");
    }
  } catch (...) {
    // Nothing escapes the worker loop.
    try {
      log::exception("Worker process loop failed.");
    } catch (...) {
    }
  }
}

// ---- BackgroundProcessPool ----

BackgroundProcessPool::BackgroundProcessPool(std::optional<std::string> target, double multiple,
                                             std::optional<int> maxWorkers)
    : target_function(std::move(target)),
      cpu_multiple(multiple),
      max_workers(maxWorkers),
      _noop_submit([](Value) {}) {}

BackgroundProcessPool::BackgroundProcessPool(const Args& a)
    : BackgroundProcessPool(a.target_function, a.cpu_multiple, a.max_workers) {}

BackgroundProcessPool::~BackgroundProcessPool() {
  if (_processes.empty() && !_task_queue) return;
  try {
    exit();
  } catch (const std::exception& e) {
    log::error("Stopping the background process pool failed: {}", e.what());
    stopWorkers();
  }
}

int BackgroundProcessPool::workerCount(std::optional<int> maxWorkers, double multiple,
                                       unsigned cpus) {
  int n;
  if (maxWorkers) {
    n = *maxWorkers;
  } else {
    const double product = static_cast<double>(cpus == 0 ? 4 : cpus) * multiple;
    if (!(product > 1))
      n = 1;
    else if (product >= static_cast<double>(INT_MAX))
      n = INT_MAX;
    else
      n = static_cast<int>(std::nearbyint(product));  // halfway goes to even
  }
  return n > 1 ? n : 1;
}

std::string BackgroundProcessPool::targetName() const {
  return displayName(target_function.value_or(""));
}

Submit BackgroundProcessPool::enter() {
  if (!target_function) {
    log::debug("No target function provided; BackgroundProcessPool will be a no-op.");
    return _noop_submit;
  }
  if (_task_queue || !_processes.empty())
    throw std::logic_error("the pool is already running; exit it before entering again");
  const std::string target = *target_function;
  if (!hasTarget(target))
    throw std::invalid_argument(fmt::format("no background target is registered as '{}'", target));
  const std::string name = targetName();
  const int count = workerCount(max_workers, cpu_multiple, std::thread::hardware_concurrency());

  auto queue = std::make_shared<JoinableQueue>(static_cast<std::size_t>(count));
  _task_queue = queue;
  lost_tasks.clear();
  // Output buffered so far is written once, here, not again by a worker that flushes its copy.
  std::fflush(nullptr);
  try {
    for (int i = 0; i < count; ++i) {
      WorkerProcess w;
      w.name = fmt::format("Process-{}", ++g_processCounter);
      pid_t pid = ::fork();
      if (pid < 0) throw osError(errno, "fork");
      if (pid == 0) workerMain(*queue, target, static_cast<std::size_t>(i));
      w.pid = pid;
      rememberLive(pid);
      _processes.push_back(w);
      log::debug("Spawned worker process: {} (PID: {}) for target: {}", w.name, w.pid, name);
    }
    queue->parentAfterForks();
    log::info("BackgroundProcessPool started with {} worker process(es) for target: {}.", count,
              name);
  } catch (...) {
    // Workers already started would wait on the queue for ever: stop them.
    stopWorkers();
    _processes.clear();
    _task_queue.reset();
    throw;
  }
  return [queue](Value args) {
    if (!args.is_array())
      throw std::invalid_argument(
          fmt::format("task arguments must be a list, not {}", args.type_name()));
    queue->put(std::move(args));
  };
}

void BackgroundProcessPool::stopWorkers() {
  for (auto& w : _processes)
    if (w.is_alive()) w.terminate();
  for (auto& w : _processes) {
    w.join(std::chrono::milliseconds(1000));
    if (w.is_alive()) {
      ::kill(w.pid, SIGKILL);
      w.join();
    }
  }
}

bool BackgroundProcessPool::anyWorkerAlive() {
  bool alive = false;
  for (auto& w : _processes) alive = w.is_alive() || alive;
  return alive;
}

namespace {

// The tasks as a warning names them: each argument list, comma-separated.
std::string taskNames(const std::vector<Value>& tasks) {
  std::string names;
  for (const Value& task : tasks) names += (names.empty() ? "" : ", ") + task.dump();
  return names;
}

}  // namespace

void BackgroundProcessPool::exit() {
  if (_processes.empty() || !_task_queue) {
    log::debug("BackgroundProcessPool exiting (no-op or not started).");
    return;
  }
  const std::string name = targetName();
  log::debug("BackgroundProcessPool shutting down. Signaling workers to exit...");
  for (std::size_t i = 0; i < _processes.size(); ++i) _task_queue->put(nullptr);
  log::debug("Waiting for all tasks to be processed...");
  // Wait while a worker is left to take the items (one that ended early leaves items that
  // nobody would ever mark done) and while tasks keep finishing: a task that hangs would
  // otherwise hold the shutdown for ever.
  bool stalled = false;
  if (_task_queue->join([this] { return anyWorkerAlive(); }, std::chrono::milliseconds(100),
                        shutdown_grace, &stalled)) {
    log::debug("All tasks processed.");
  } else if (stalled) {
    lost_tasks = _task_queue->unfinishedTasks();
    log::warning(
        "No task finished within the shutdown grace of {} s; ending the worker processes. "
        "{} task(s) lost: {}",
        std::chrono::duration<double>(shutdown_grace).count(), lost_tasks.size(), taskNames(lost_tasks));
    stopWorkers();
  } else {
    // Every worker has ended. The stop items of those that ended early are never taken; only
    // the tasks left undone count as lost.
    lost_tasks = _task_queue->unfinishedTasks();
    if (lost_tasks.empty())
      log::debug("Every worker process has ended; every task was processed.");
    else
      log::warning("Every worker process has ended; {} task(s) lost: {}", lost_tasks.size(),
                   taskNames(lost_tasks));
  }
  log::debug("Joining worker processes...");
  for (auto& w : _processes) {
    w.join(join_timeout);
    if (w.is_alive()) {
      log::warning(
          "Worker process {} (PID: {}) did not exit cleanly after sentinel and timeout, "
          "terminating.",
          w.name, w.pid);
      w.terminate();
      w.join();
    }
    log::debug("Joined worker process: {} (PID: {})", w.name, w.pid);
  }
  _task_queue->close();
  _task_queue->join_thread();
  log::info("BackgroundProcessPool for target {} shut down successfully.", name);
  _processes.clear();
  _task_queue.reset();
}

BackgroundProcessPool::Scope::~Scope() {
  if (closed_) return;
  try {
    pool_.exit();
  } catch (const std::exception& e) {
    log::error("Stopping the background process pool failed: {}", e.what());
  }
}

void BackgroundProcessPool::Scope::close() {
  closed_ = true;
  pool_.exit();
}

}  // namespace hobkit::procpool
