#pragma once
// earnings: a symbol's next earnings date with its EPS and revenue estimates, and its reported
// quarters against their estimates with a beat rate, from Yahoo Finance. The calendar and the
// history are fetched apart: a failed one is logged as a warning and only what it would have given is missing.
// Declared here so that tests reach the parsing and the result building directly.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::quotes {

class IOpEarnings : public IOp {
 public:
  std::string symbol;  // as typed

  std::vector<DArg> argmap() override;
  // A blank symbol fails the line with {"error": usage} before anything is asked.
  void checkWords() override;
  // {"error": ...} for a blank symbol (checkWords), {"symbol", "error": "No earnings data available"} when
  // neither the calendar nor the history was fetched, otherwise the result of earnings::build.
  // The line fails (answering the same) for the errors and when either request failed.
  boost::asio::awaitable<Value> run() override;
};

namespace earnings {

// The calendar mapping ("next_earnings_date", "eps_estimate", "revenue_estimate", each only when
// found) of the client's earnings calendar; nothing when none was found. An estimate is there
// when its average is not null; a low or high that is absent or null takes the average's value.
// std::invalid_argument for a value that does not convert to a float.
std::optional<Value> parseCalendar(const Value& calendar);

// The quarter records of an earnings-history table, in its row order. A row without a reported
// EPS (null or NaN "epsActual") is skipped; a row that cannot be read is skipped with a warning
// naming it, and the other rows are kept.
Value parseEarningsHistory(const hobkit::frame::Frame& table);

// "eps_beat_count", "eps_miss_count", "eps_total", "eps_beat_pct" of quarter records; null for
// none. A beat has a surprise above 0, a miss one below; the rest count only in the total.
Value computeBeatRate(const Value& history);

// The result mapping of the fetched data ("calendar", "earnings_history", each only when
// fetched) for the working symbol, "as_of" being `asOf`.
Value build(const std::string& symbol, const Value& fetched, const std::string& asOf);

// A request of the fetch that failed: "calendar" or "earnings-history", and why (a time-out with
// its length and the address asked).
struct FetchFailure {
  std::string request;
  std::string reason;
};

// The worker's whole job: the proxy from HTTPS_PROXY, then the calendar and the history of the
// symbol through one ticker (a service that gave no session or no answer is asked once), each
// step's failure added to `failures`; the caller says why. The fetched data; empty when neither
// came.
Value fetchYahoo(const std::string& symbol, std::vector<FetchFailure>& failures);

void load();

}  // namespace earnings

}  // namespace quorvex::cmds::quotes
