#include "quorvex/host/scheduler.hpp"

namespace quorvex::host {

Scheduler::Scheduler(boost::asio::any_io_executor ex, Clock clock) : ex_(std::move(ex)), clock_(std::move(clock)) {}
Scheduler::~Scheduler() = default;
void Scheduler::report() const {}

}  // namespace quorvex::host
