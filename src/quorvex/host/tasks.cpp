// Host tasks: named coroutines that run on the host's loop beside the commands.
#include "quorvex/host/tasks.hpp"

#include <exception>
#include <list>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "hobkit/log.hpp"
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

bool isStop(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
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
  asio::co_spawn(impl_->ex, std::move(work),
                 asio::bind_cancellation_slot(
                     stop->slot(), [owner, id, name, stop, ex = impl_->ex](std::exception_ptr e) {
                       if (auto self = owner.lock()) self->finished(id);
                       if (e && !isStop(e)) log::error("{} failed: {}", name, errorText(e));
                       // Let go of the signal only after co_spawn has finished with its slot.
                       asio::post(ex, [stop] {});
                     }));
  return id;
}

std::vector<HostTaskInfo> HostTasks::list() const {
  std::vector<HostTaskInfo> out;
  out.reserve(impl_->running.size());
  for (const auto& r : impl_->running) out.push_back(r.info);
  return out;
}

bool HostTasks::stop(std::int64_t id) {
  for (auto& r : impl_->running) {
    if (r.info.id != id) continue;
    // Keep the signal alive while it emits: the coroutine may end inside emit().
    auto signal = r.stop;
    signal->emit(asio::cancellation_type::all);
    return true;
  }
  return false;
}

std::int64_t State::task_create(std::string name, boost::asio::awaitable<void> work) {
  return tasks_->create(std::move(name), std::move(work));
}

std::vector<HostTaskInfo> State::tasks() const { return tasks_->list(); }

bool State::task_stop_id(std::int64_t id) { return tasks_->stop(id); }

std::string to_string(const HostTaskInfo& task) { return task.name; }

HostTaskInfo HostTasks::createRecurring(std::string name, RecurringJob, BGSchedule) { return {0, name, {}}; }

HostTaskInfo State::task_create(std::string name, RecurringJob job, BGSchedule schedule) {
  return tasks_->createRecurring(std::move(name), std::move(job), schedule);
}

bool State::task_stop_id(std::string_view) { return false; }

}  // namespace quorvex::host
