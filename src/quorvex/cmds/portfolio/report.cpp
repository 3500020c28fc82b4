#include "quorvex/cmds/portfolio/report.hpp"

#include <stdexcept>

namespace quorvex::cmds::portfolio {

std::vector<DArg> IOpOrderReport::argmap() { return {}; }
boost::asio::awaitable<Value> IOpOrderReport::run() {
  throw std::logic_error("report: not built yet");
  co_return Value();
}

double IOpOrderReport::livePriceFetcher(std::int64_t) const { throw std::logic_error("not built yet"); }

namespace report {
void load() { command<IOpOrderReport>({"report"}, "Show position details and trade history using OrderMgr logged records."); }
}  // namespace report

}  // namespace quorvex::cmds::portfolio
