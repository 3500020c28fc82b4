#pragma once
// Host tasks: named background coroutines that outlive the command that starts them (the
// scale-in routine of `scale`, later the reporter's jobs). Each runs on the host's loop until
// it ends or is stopped by id; a task that fails is logged with its name.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvex/host/clock.hpp"

namespace quorvex::host {

struct HostTaskInfo {
  std::int64_t id = 0;
  std::string name;
  Clock::time_point started{};
};

// The text form of a task record, as commands log it: "task 3 (market direction reporter for AAPL)".
std::string to_string(const HostTaskInfo& task);

// The message of a failure as the host logs it: what() of a std::exception, else "unknown error"
// (hobkit::log::exceptionText with that word).
std::string failureText(const std::exception_ptr& e);

// When a recurring task runs: its first run `delay` seconds after it is created, then again
// `pause` seconds after the end of each run, at most `runtimes` runs (none when 0 or less).
// Seconds are finite and not negative.
struct BGSchedule {
  double delay = 0.0;
  int runtimes = 1;
  double pause = 0.0;
};

// One run of a recurring task.
using RecurringJob = std::function<boost::asio::awaitable<void>()>;

class HostTasks {
 public:
  HostTasks(boost::asio::any_io_executor ex, Clock clock);
  ~HostTasks();  // stops every task still running
  HostTasks(const HostTasks&) = delete;
  HostTasks& operator=(const HostTasks&) = delete;

  // Starts `work` at once as a task named `name`; gives its id (1, 2, 3, ...).
  std::int64_t create(std::string name, boost::asio::awaitable<void> work);
  // Starts a task named `name` that runs `job` as `schedule` says; gives its record. A run that
  // throws is logged with the task's name and the next run follows; a stop ends the task at
  // once, also during a wait. Throws std::invalid_argument for an empty job or seconds that are
  // negative or not finite.
  HostTaskInfo createRecurring(std::string name, RecurringJob job, BGSchedule schedule);
  // The tasks still running, oldest first.
  std::vector<HostTaskInfo> list() const;
  // Stops the task (its coroutine is cancelled at its next wait) and takes it off the list at
  // once; false when no task has that id (also one stopped already).
  bool stop(std::int64_t id);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvex::host
