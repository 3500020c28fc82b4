#pragma once
// Client of the Yahoo Finance web service: price history from its chart service, and the earnings
// calendar and earnings history from its quote-summary modules (which ask for a session cookie
// and a "crumb" token first; both are fetched once and kept for the process, and fetched anew
// when the service refuses them).
//
// The calls block: each runs its requests on an event loop of its own, so callers run them on a
// worker thread (hobkit::blocking::run_blocking). Every request is bounded by the time-outs of
// `Limits`; a failure is thrown as `yahoo::Error` (what() never holds the cookie or the crumb).
// When the command awaiting run_blocking is cancelled (hobkit::blocking::stopToken()), the request
// under way ends at once and the call throws Asio's operation_aborted (a boost::system::system_error),
// which is no `yahoo::Error`: callers pass it on.
//
// Base addresses are read at every request: QUORVEX_YAHOO_URL for the query service (default
// "https://query1.finance.yahoo.com"), QUORVEX_YAHOO_COOKIE_URL for the cookie hand-shake
// (default "https://fc.yahoo.com").
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/date.h>

#include "hobkit/frame.hpp"
#include "hobkit/service_error.hpp"
#include "hobkit/value.hpp"

namespace date {
class time_zone;
}

namespace quorvex::services::yahoo {

// A request that failed: a transport failure or time-out, an error status, or an answer that
// carries the service's error object or cannot be read.
class Error : public hobkit::ServiceError {
 public:
  using hobkit::ServiceError::ServiceError;
};

// The process-wide proxy setting: scheme ("https", "http") to proxy address, in the order set.
// Requests go through the proxy of their scheme; an empty setting connects directly.
using Proxies = std::vector<std::pair<std::string, std::string>>;
void setProxy(Proxies proxies);
Proxies proxy();

// Time-outs of every request, in seconds (tests shorten them): each connect, each wait while
// sending or receiving, and the whole exchange.
struct Limits {
  double connect = 10;
  double io = 30;
  double total = 60;
};
void setLimits(Limits limits);
Limits limits();

// Forgets the session cookie and crumb (and the failure of the last hand-shake), so the next
// quote-summary request fetches them anew.
void resetSession();

// A hand-shake that fails (the service does not answer, refuses, gives no crumb) fails every
// caller that waited on it, and every caller that wants a session within `Limits::total` seconds
// after it, with the same Error; only then is a new hand-shake tried. That span is measured on
// this clock (tests set their own; empty: std::chrono::steady_clock).
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
void setClock(SteadyNow now);

// Price bars in time order. Labels are the bars' instants (hobkit::frame::timeCell); columns
// "Open", "High", "Low", "Close", "Volume" (numbers; null where the service has no value),
// prices adjusted for splits and dividends where the service gives adjusted closes.
struct PriceHistory {
  hobkit::frame::Frame table;
  // The exchange's zone, in which the bars' times are written
  // (hobkit::frame::instantText(hobkit::frame::cellTime(label), zone)).
  const date::time_zone* zone = nullptr;
};

// The one reader of the service's dates. A date is seconds since the epoch (a number, or the
// "raw" of a {"raw": ..., "fmt": ...} cell) or, in a cell without raw seconds, its text
// "YYYY-MM-DD" ({"fmt": "2025-10-29"}, or the text alone); it is read as its UTC day. Null and {}
// are no date. Any other value ({"raw": null, ...}, {"raw": "1746010740"}, {"raw": 1e300}, true,
// a text that is no date) cannot be read: it gives no date either, and a warning names `what`
// ("an earnings date of AAPL") and the value as the service sent it.
std::optional<date::sys_days> readDate(const hobkit::Value& cell, std::string_view what);
// The same date as the text "YYYY-MM-DD", or null.
hobkit::Value dateText(const hobkit::Value& cell, std::string_view what);

// A ticker serves one command line. Once the service did not answer one of its requests (a
// time-out, no connection) or no session could be had for it, its later calls fail at once with
// that same Error and ask nothing: the line waits for a silent service once, and says why once.
class Ticker {
 public:
  explicit Ticker(std::string symbol);
  const std::string& symbol() const { return symbol_; }

  // The next earnings report: null when the service has none for the symbol; otherwise a mapping
  // holding, where the service gives them, "Earnings Date" (a list of "YYYY-MM-DD" texts),
  // "Earnings Average", "Earnings Low", "Earnings High", "Revenue Average", "Revenue Low",
  // "Revenue High" (numbers, null when the service sends no value).
  std::optional<hobkit::Value> calendar();

  // Reported quarters, oldest first: null when the service has none. Labels: quarter-end dates
  // "YYYY-MM-DD"; columns "epsActual", "epsEstimate", "epsDifference", "surprisePercent"
  // (numbers, null where the quarter has no value).
  std::optional<hobkit::frame::Frame> earningsHistory();

  // Bars for a period word ("1d", "2d", "5d", "1wk", "1mo", "3mo", "6mo", "1y") and a bar
  // interval word ("1m", "5m", "15m", "30m", "1h", "1d"); an empty table when the service has
  // no bars.
  PriceHistory history(std::string_view period, std::string_view interval);

 private:
  PriceHistory chart(std::string_view period, std::string_view interval);
  // Runs one call; a failure that holds for the line is kept and thrown again by later calls.
  template <typename Call>
  auto remembering(Call&& call) -> decltype(call());

  std::string symbol_;
  std::optional<std::string> lineFailure_;
};

}  // namespace quorvex::services::yahoo
