#include "quorvex/host/iticker.hpp"

#include <stdexcept>
#include <utility>

namespace quorvex::host {

ITicker::ITicker(ib::TickerPtr t, Clock::time_point c) : ticker(std::move(t)), created(c) {
  if (!ticker) throw std::invalid_argument("a live quote needs the broker's ticker");
}

double ITicker::age(Clock::time_point now) const {
  auto since = ticker->time == ib::Time{} ? created : ticker->time;
  return std::chrono::duration<double>(now - since).count();
}

}  // namespace quorvex::host
