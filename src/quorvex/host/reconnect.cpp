// The host's side of a dropped broker connection.
#include "quorvex/host/state.hpp"

namespace quorvex::host {

void State::onDisconnected() {}

}  // namespace quorvex::host
