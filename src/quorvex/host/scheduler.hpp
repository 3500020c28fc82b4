#pragma once
// Scheduler: named events that the host runs at set times on its loop.
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "quorvex/host/clock.hpp"

namespace quorvex::host {

struct ScheduledEvent {
  std::string name;
};

class Scheduler {
 public:
  Scheduler(boost::asio::any_io_executor ex, Clock clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::size_t size() const { return events_.size(); }
  // Logs the scheduled events.
  void report() const;

  using const_iterator = std::vector<ScheduledEvent>::const_iterator;
  const_iterator begin() const { return events_.begin(); }
  const_iterator end() const { return events_.end(); }

 private:
  boost::asio::any_io_executor ex_;
  Clock clock_;
  std::vector<ScheduledEvent> events_;
};

}  // namespace quorvex::host
