// Tradier open-interest client (stand-in until written).
#include "quorvex/host/tradier.hpp"

#include <stdexcept>

namespace quorvex::host {
boost::asio::awaitable<OIChain> getOptionChainOIFromTradier(State&, std::string, std::string) {
  throw std::logic_error("open-interest client not built yet");
  // This co_return is what makes the function a coroutine, so the exception above surfaces when
  // the result is awaited, not at the call.
  co_return OIChain{};
}
OIChain parseTradierChain(std::string_view) { throw std::logic_error("open-interest client not built yet"); }
}  // namespace quorvex::host
