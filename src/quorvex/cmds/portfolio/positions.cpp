#include "quorvex/cmds/portfolio/positions.hpp"

#include <stdexcept>

namespace quorvex::cmds::portfolio {

std::vector<DArg> IOpPositions::argmap() { return {}; }
boost::asio::awaitable<Value> IOpPositions::run() {
  throw std::logic_error("positions: not built yet");
  co_return Value();
}

std::optional<hobkit::frame::Frame> IOpPositions::totalFrame(hobkit::frame::Frame&, bool) {
  throw std::logic_error("totalFrame: not built yet");
}

namespace positions {
void load() { command<IOpPositions>({"positions", "ls"}, "Display a datatable of all positions with P&L and Greeks."); }
}  // namespace positions

}  // namespace quorvex::cmds::portfolio
