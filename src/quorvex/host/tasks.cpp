// Host tasks: named coroutines that run on the host's loop beside the commands.
#include "quorvex/host/tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <list>
#include <stdexcept>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/stoppable.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;

struct HostTasks::Impl {
  struct Running {
    HostTaskInfo info;
    // Shared with the task's completion handler: the coroutine's cancellation slot lives in
    // the signal, so the signal must outlive the coroutine even when the list lets go first.
    std::shared_ptr<asio::cancellation_signal> stop;
  };

  Impl(asio::any_io_executor e, Clock c) : ex(std::move(e)), clock(std::move(c)) {}

  asio::any_io_executor ex;
  Clock clock;
  std::list<Running> running;  // oldest first
  std::int64_t nextId = 1;

  void finished(std::int64_t id) {
    running.remove_if([id](const Running& r) { return r.info.id == id; });
  }
};

namespace {

// A wait of `seconds` on a steady timer; a stop ends it with operation_aborted. With nothing to
// wait it still yields once, so that a run of many pause-less runs lets the loop turn, and a
// stop that came meanwhile ends the task there.
asio::awaitable<void> pauseFor(double seconds) {
  auto ex = co_await asio::this_coro::executor;
  if (seconds > 0) {
    // Longer than any console lives; keeps the conversion below in range.
    constexpr double kLongest = 1e9;
    asio::steady_timer timer(ex);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::min(seconds, kLongest))));
    co_await timer.async_wait(asio::use_awaitable);
  } else {
    co_await asio::post(ex, asio::use_awaitable);
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> recurring(std::string name, RecurringJob job, BGSchedule schedule) {
  if (schedule.runtimes <= 0) co_return;
  co_await pauseFor(schedule.delay);
  for (int run = 0; run < schedule.runtimes; ++run) {
    if (run > 0) co_await pauseFor(schedule.pause);
    std::exception_ptr failure;
    try {
      co_await job();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (hobkit::blocking::isCancellation(failure)) std::rethrow_exception(failure);
    log::error("{} run {} failed: {}", name, run + 1, failureText(failure));
  }
}

void checkSeconds(const std::string& name, const char* what, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0)
    throw std::invalid_argument(fmt::format("{}: {} must be a number of seconds from 0, not {}", name, what,
                                            hobkit::pytext::repr(seconds)));
}

}  // namespace

HostTasks::HostTasks(asio::any_io_executor ex, Clock clock)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(clock))) {}

HostTasks::~HostTasks() {
  // Each coroutine sees the stop at its next wait; the completion handlers find the list gone.
  auto running = std::move(impl_->running);
  impl_->running.clear();
  for (auto& r : running) r.stop->emit(asio::cancellation_type::all);
}

std::int64_t HostTasks::create(std::string name, asio::awaitable<void> work) {
  const std::int64_t id = impl_->nextId++;
  auto stop = std::make_shared<asio::cancellation_signal>();
  impl_->running.push_back(Impl::Running{HostTaskInfo{id, name, impl_->clock.now()}, stop});
  std::weak_ptr<Impl> owner = impl_;
  hobkit::stoppable::spawn(impl_->ex, std::move(work), std::move(stop), [owner, id, name](std::exception_ptr e) {
    if (auto self = owner.lock()) self->finished(id);
    if (e) log::error("{} failed: {}", name, failureText(e));
  });
  return id;
}

std::vector<HostTaskInfo> HostTasks::list() const {
  std::vector<HostTaskInfo> out;
  out.reserve(impl_->running.size());
  for (const auto& r : impl_->running) out.push_back(r.info);
  return out;
}

bool HostTasks::stop(std::int64_t id) {
  auto it = std::find_if(impl_->running.begin(), impl_->running.end(),
                         [id](const Impl::Running& r) { return r.info.id == id; });
  if (it == impl_->running.end()) return false;
  // Keep the signal alive while it emits: the coroutine may end inside emit().
  auto signal = it->stop;
  // A stopped task is no longer listed, also while it winds down, so a second stop finds nothing.
  impl_->running.erase(it);
  signal->emit(asio::cancellation_type::all);
  return true;
}

std::int64_t State::task_create(std::string name, boost::asio::awaitable<void> work) {
  return tasks_->create(std::move(name), std::move(work));
}

std::vector<HostTaskInfo> State::tasks() const { return tasks_->list(); }

bool State::task_stop_id(std::int64_t id) { return tasks_->stop(id); }

std::string failureText(const std::exception_ptr& e) { return hobkit::log::exceptionText(e, "unknown error"); }

std::string to_string(const HostTaskInfo& task) { return fmt::format("task {} ({})", task.id, task.name); }

HostTaskInfo HostTasks::createRecurring(std::string name, RecurringJob job, BGSchedule schedule) {
  if (!job) throw std::invalid_argument(fmt::format("{}: no job to run", name));
  checkSeconds(name, "delay", schedule.delay);
  checkSeconds(name, "pause", schedule.pause);
  const std::int64_t id = create(name, recurring(name, std::move(job), schedule));
  // The coroutine starts on a later turn of the loop, so the record is still listed.
  for (const auto& r : impl_->running)
    if (r.info.id == id) return r.info;
  throw std::logic_error(fmt::format("{}: task {} is not listed", name, id));
}

HostTaskInfo State::task_create(std::string name, RecurringJob job, BGSchedule schedule) {
  return tasks_->createRecurring(std::move(name), std::move(job), schedule);
}

bool State::task_stop_id(std::string_view id) {
  // By the id's decimal text exactly: "03", "+3" or " 3" name no task.
  for (const auto& task : tasks_->list())
    if (std::to_string(task.id) == id) return tasks_->stop(task.id);
  return false;
}

}  // namespace quorvex::host
