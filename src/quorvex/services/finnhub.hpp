#pragma once
// The calendar endpoints of the Finnhub REST service (economic, earnings, IPO calendars).
//
//   GET {base}/{endpoint}?from=...&to=...[&symbol=...]&token=<FINNHUB_KEY>
//
// The base is FINNHUB_BASE, or QUORVEX_FINNHUB_URL when that is set and not empty; the token is
// FINNHUB_KEY. Both are read at every request; the token is never stored or logged. Each request
// opens its own client and closes it before the answer is looked at; nothing is retried.
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hobkit/http.hpp"
#include "hobkit/service_error.hpp"
#include "hobkit/value.hpp"

namespace quorvex::services::finnhub {

inline constexpr std::string_view FINNHUB_BASE = "https://finnhub.io/api/v1/calendar";

// The limit on each phase (connect, send, each wait for the answer) and on the whole exchange.
inline constexpr hobkit::http::Seconds kDefaultTimeout{30.0};

// Thrown for a 200 answer that is not JSON, that holds a number beyond a double's range (1e400),
// or that holds neither the endpoint's calendar ("earningsCalendar" ...) nor an "error" (null, an
// empty object, {"message": ...}, another calendar). The message names the endpoint and the
// cause, never the token.
class BadAnswer : public hobkit::ServiceError {
 public:
  using hobkit::ServiceError::ServiceError;
};

// Fetches one calendar endpoint ("economic", "earnings", "ipo") with the query parameters in the
// order given; "token" is appended last. Runs on the awaiting coroutine's executor.
//
// Gives the decoded answer (a JSON object holding the endpoint's calendar "<endpoint>Calendar",
// or the service's own "error"), or an error mapping {"error": text}:
//   FINNHUB_KEY unset or empty  "FINNHUB_KEY not configured" (nothing is sent)
//   status 401 / 403 / 429      "Invalid API key" / "API access forbidden" / "Rate limited, try again later"
//   any other status but 200    "API error: " and the status
//   a time-out                  "Request timed out"
//   any other request failure   "Network error"
// A time-out or request failure is also logged as a warning that names the address and the cause
// ("[finnhub] economic calendar: Network error: cannot connect to 127.0.0.1:9: Connection refused").
// Throws BadAnswer as described above; a cancellation leaves as Asio's operation_aborted.
boost::asio::awaitable<hobkit::Value> fetchCalendar(std::string endpoint, hobkit::http::Params params,
                                                    hobkit::http::Seconds timeout = kDefaultTimeout);

}  // namespace quorvex::services::finnhub
