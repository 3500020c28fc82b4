// Order services of the state (stand-in until written).
#include <stdexcept>

#include "quorvex/host/state.hpp"

namespace quorvex::host {
boost::asio::awaitable<std::optional<ib::Order>> State::safeModify(const ib::Contract&, const ib::Order&, OrderChanges) {
  throw std::logic_error("safeModify not built yet");
  co_return std::nullopt;
}
std::vector<PositionMatch> State::contractsForPosition(std::string_view, std::optional<double>) const {
  throw std::logic_error("contractsForPosition not built yet");
}
}  // namespace quorvex::host
