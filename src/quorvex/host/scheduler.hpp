#pragma once
// Scheduler: named events that the host runs at set times on its loop.
//
// An event is a name, the time it runs next and its work (a coroutine factory). Each pending
// event waits on an Asio steady timer set from the state's clock (a time already passed makes
// it due at once); when due it leaves the list and its work runs on the loop. A run that fails
// is logged with the event's name; the other events are not touched. Cancelling an event, or
// destroying the scheduler, stops its wait (and a run under way, at its next wait).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvex/host/clock.hpp"

namespace quorvex::host {

// The work of one event run.
using ScheduledWork = std::function<boost::asio::awaitable<void>()>;

struct ScheduledEvent {
  std::string name;
  Clock::time_point at{};  // when it runs next
  ScheduledWork work;
  std::uint64_t seq = 0;   // order added: events due at the same time keep it
};

class Scheduler {
 public:
  Scheduler(boost::asio::any_io_executor ex, Clock clock);
  ~Scheduler();  // stops every wait still pending
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Schedules `work` to run at `at` under `name`; an event already scheduled under that name is
  // replaced. Throws std::invalid_argument for an empty name or no work.
  void add(std::string name, Clock::time_point at, ScheduledWork work);
  // Withdraws the event; false when no event has that name.
  bool cancel(std::string_view name);

  std::size_t size() const;
  // Logs one line per event at info (its name, when it runs in US/Eastern and how far off that
  // is), or one line saying none is scheduled.
  void report() const;

  // The pending events in the order of their next run (ties: the order added).
  using const_iterator = std::vector<ScheduledEvent>::const_iterator;
  const_iterator begin() const;
  const_iterator end() const;

 private:
  struct Impl;
  // Shared with the waits, which find it gone once the scheduler is destroyed.
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvex::host
