#pragma once
// Open interest of one option expiration, from the Tradier market-data service.
//
//   GET {base}/v1/markets/options/chains?symbol=SPY&expiration=2026-04-17
//   Authorization: Bearer <token>, Accept: application/json
//
// The base address comes from QUORVEX_TRADIER_URL (the service's production address
// https://api.tradier.com when unset or empty) and the token from TRADIER_TOKEN, both read at
// each call. The client knows nothing of the broker: without a token the exposure commands take
// a simulated broker's own open interest instead (BrokerClient::optionOpenInterest).
//
// Time-outs: 5 s to connect, 5 s to send, 10 s for each wait on the answer, 30 s for the whole
// exchange. QUORVEX_TRADIER_TIMEOUT_MS (a positive whole number of milliseconds) sets the
// connect, send and read limits to that value and the whole exchange to three times it; any
// other text is reported and the defaults apply. No request is retried.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvex::services::tradier {

// One option of the chain: its strike, its side ("call" or "put", as the service writes it)
// and its open interest.
struct OpenInterest {
  double strike = 0.0;
  std::string side;
  long long openInterest = 0;
  bool operator==(const OpenInterest&) const = default;
};

// The chain's options in the answer's order; empty when nothing could be fetched.
using OIChain = std::vector<OpenInterest>;

// Whether TRADIER_TOKEN holds a token (read at each call): without one nothing is fetched.
bool hasToken();

// Fetches the open interest of `symbol`'s options expiring on `expiration` ("YYYY-MM-DD"), the
// request running on `ex`. Every failure (no token, a token holding a line break or NUL, a
// status other than 200, a time-out, a body that is not a chains answer) answers empty after
// one warning line naming the cause (never the token); no error leaves it but a cancellation
// (Asio's operation_aborted). Options left out of the answer (see parseTradierChain) are named
// in one warning line; the rest of the chain is answered.
boost::asio::awaitable<OIChain> getOptionChainOIFromTradier(boost::asio::any_io_executor ex, std::string symbol,
                                                            std::string expiration);

// The options of a chains answer body: {"options": {"option": [...]}}, also a single option
// object in place of the list and {"options": null} for none. Throws std::invalid_argument for
// a body that is not such an answer. An option whose open interest is negative, or too large
// to add to the chain's sum so far, is left out; `skipped` (when given) gets one line naming it
// ("option SPY260417C00500000: \"open_interest\" -5 is negative").
OIChain parseTradierChain(std::string_view body, std::vector<std::string>* skipped = nullptr);

}  // namespace quorvex::services::tradier
