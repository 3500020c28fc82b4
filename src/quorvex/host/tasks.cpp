// Host tasks (stand-in until written).
#include "quorvex/host/tasks.hpp"

#include <stdexcept>

#include "quorvex/host/state.hpp"

namespace quorvex::host {
struct HostTasks::Impl {};
HostTasks::HostTasks(boost::asio::any_io_executor, Clock) : impl_(std::make_shared<Impl>()) {}
HostTasks::~HostTasks() = default;
std::int64_t HostTasks::create(std::string, boost::asio::awaitable<void>) { throw std::logic_error("tasks not built yet"); }
std::vector<HostTaskInfo> HostTasks::list() const { return {}; }
bool HostTasks::stop(std::int64_t) { return false; }
std::int64_t State::task_create(std::string name, boost::asio::awaitable<void> work) {
  return tasks_->create(std::move(name), std::move(work));
}
std::vector<HostTaskInfo> State::tasks() const { return tasks_->list(); }
bool State::task_stop_id(std::int64_t id) { return tasks_->stop(id); }
}  // namespace quorvex::host
