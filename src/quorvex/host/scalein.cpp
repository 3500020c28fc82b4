// The scale-in routine (stand-in until written).
#include <stdexcept>

#include "quorvex/host/state.hpp"

namespace quorvex::host {
boost::asio::awaitable<void> State::positionActiveLifecycleDoctrine(ib::Contract, OrderRequest, double, double) {
  throw std::logic_error("scale-in not built yet");
  co_return;
}
}  // namespace quorvex::host
