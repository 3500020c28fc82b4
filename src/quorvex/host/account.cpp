// The host's account services: per-position profit records, executions, closing suggestions,
// account values.
#include <stdexcept>

#include "quorvex/host/state.hpp"

namespace quorvex::host {

namespace {
[[noreturn]] void notYet(const char* what) { throw std::logic_error(std::string(what) + ": not built yet"); }
}  // namespace

boost::asio::awaitable<void> State::loadExecutions() {
  notYet("State::loadExecutions");
  co_return;
}
ClosePrice State::orderPriceForContract(const ib::Contract&, double) const { notYet("State::orderPriceForContract"); }
Value State::orderPriceForSpread(const std::vector<ib::Contract>&, double) const {
  notYet("State::orderPriceForSpread");
}
void State::refreshAccount() {}
std::unordered_map<std::int64_t, std::string> State::contractIdsToQuoteKeysMappings() const {
  notYet("State::contractIdsToQuoteKeysMappings");
}

}  // namespace quorvex::host
