// earnings: the next earnings report (date, EPS and revenue estimates) and the reported quarters
// with a beat rate, from Yahoo Finance.
//
//   earnings AAPL
//
// The requests run on the worker pool. The calendar and the history fail apart: a failure is a
// warning and leaves only what it would have given out of the result, and the line fails; when
// neither came, the line's one error says why.
#include "quorvex/cmds/quotes/earnings.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/cmds/quotes/yahoo_research.hpp"
#include "quorvex/host/state.hpp"
#include "quorvex/services/yahoo.hpp"

namespace quorvex::cmds::quotes {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;
namespace research = yahoo_research;

namespace earnings {

namespace {

using hobkit::frame::kNaN;

const Value& field(const Value& m, const char* key) {
  static const Value none;
  auto it = m.find(key);
  return it == m.end() ? none : *it;
}

// An estimate mapping from the average, low and high fields; nothing when the average is null
// or absent. A low or high that is null or absent takes the average's value.
std::optional<Value> estimate(const Value& cal, const char* avgKey, const char* lowKey, const char* highKey) {
  const Value& avgCell = field(cal, avgKey);
  if (avgCell.is_null()) return std::nullopt;
  const double avg = research::toFloat(avgCell);
  auto orAvg = [&](const char* key) {
    const Value& cell = field(cal, key);
    return cell.is_null() ? avg : research::toFloat(cell);
  };
  Value e = Value::object();
  e["avg"] = avg;
  e["low"] = orAvg(lowKey);
  e["high"] = orAvg(highKey);
  return e;
}

// A history cell as a float: null is the quarter's missing value, NaN.
double cellFloat(const Value& cell) { return cell.is_null() ? kNaN : research::toFloat(cell); }

const Value& rowCell(const hobkit::frame::Frame& table, std::size_t row, std::string_view column) {
  static const Value none;
  return table.hasColumn(column) ? table.at(row, column) : none;
}

}  // namespace

std::optional<Value> parseCalendar(const Value& calendar) {
  if (!calendar.is_object())
    throw std::invalid_argument(std::string("the earnings calendar is ") + calendar.type_name() + ", not a mapping");
  Value out = Value::object();
  const Value& dates = field(calendar, "Earnings Date");
  // Read as every date of the service is: one that cannot be read is empty, with a warning.
  if (dates.is_array() && !dates.empty())
    out["next_earnings_date"] = services::yahoo::dateText(dates.front(), "the next earnings date");
  if (auto eps = estimate(calendar, "Earnings Average", "Earnings Low", "Earnings High")) out["eps_estimate"] = *eps;
  if (auto rev = estimate(calendar, "Revenue Average", "Revenue Low", "Revenue High"))
    out["revenue_estimate"] = *rev;
  if (out.empty()) return std::nullopt;
  return out;
}

Value parseEarningsHistory(const hobkit::frame::Frame& table) {
  Value list = Value::array();
  for (std::size_t row = 0; row < table.size(); ++row) {
    const Value& quarter = table.label(row);
    const std::string label = pytext::str(quarter);
    try {
      const double actual = cellFloat(rowCell(table, row, "epsActual"));
      if (std::isnan(actual)) continue;
      Value rec = Value::object();
      // The quarter's date (its day, without a time), read as every date of the service is; a
      // quarter that is no date is empty (an unlabelled row's number is no date either).
      rec["quarter_end"] =
          quarter.is_string() ? services::yahoo::dateText(label.substr(0, label.find(' ')), "a reported quarter")
                              : Value();
      rec["eps_actual"] = actual;
      const double est = cellFloat(rowCell(table, row, "epsEstimate"));
      if (!std::isnan(est)) {
        rec["eps_estimate"] = est;
        rec["eps_difference"] = table.hasColumn("epsDifference") ? cellFloat(table.at(row, "epsDifference")) : 0.0;
        rec["eps_surprise_pct"] =
            table.hasColumn("surprisePercent") ? cellFloat(table.at(row, "surprisePercent")) : 0.0;
      }
      list.push_back(std::move(rec));
    } catch (const std::exception& e) {
      // One unreadable quarter should not cost the others.
      log::warning("[earnings] Skipped earnings-history row {}: {}", label, e.what());
    }
  }
  return list;
}

Value computeBeatRate(const Value& history) {
  if (!history.is_array() || history.empty()) return nullptr;
  long long beats = 0, misses = 0;
  for (const Value& rec : history) {
    const Value& s = field(rec, "eps_surprise_pct");
    const double surprise = s.is_number() ? s.get<double>() : 0.0;
    if (surprise > 0) ++beats;
    else if (surprise < 0) ++misses;
  }
  const auto total = static_cast<long long>(history.size());
  Value r = Value::object();
  r["eps_beat_count"] = beats;
  r["eps_miss_count"] = misses;
  r["eps_total"] = total;
  r["eps_beat_pct"] = pytext::round(static_cast<double>(beats) / static_cast<double>(total) * 100.0, 1);
  return r;
}

Value build(const std::string& symbol, const Value& fetched, const std::string& asOf) {
  const Value& history = field(fetched, "earnings_history");
  Value out = Value::object();
  out["symbol"] = symbol;
  out["source"] = research::kSource;
  out["as_of"] = asOf;
  const Value& cal = field(fetched, "calendar");
  if (cal.is_object() && !cal.empty()) {
    out["next_earnings_date"] = field(cal, "next_earnings_date");
    out["next_eps_estimate"] = field(cal, "eps_estimate");
    out["next_revenue_estimate"] = field(cal, "revenue_estimate");
  }
  if (history.is_array() && !history.empty()) out["quarterly"] = history;
  if (Value rate = computeBeatRate(history); !rate.is_null()) out["beat_rate"] = std::move(rate);
  return out;
}

Value fetchYahoo(const std::string& symbol, std::vector<FetchFailure>& failures) {
  research::applyProxyFromEnv();
  // One ticker for the line: a service that did not answer, or gave no session, is asked once.
  services::yahoo::Ticker ticker(symbol);
  Value fetched = Value::object();
  try {
    if (auto cal = ticker.calendar())
      if (auto parsed = parseCalendar(*cal)) fetched["calendar"] = std::move(*parsed);
  } catch (const std::exception& e) {
    // A stopped command is no failed request: the stop goes on to the dispatcher.
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    failures.push_back({"calendar", e.what()});
  }
  try {
    if (auto table = ticker.earningsHistory(); table && !table->empty())
      fetched["earnings_history"] = parseEarningsHistory(*table);
  } catch (const std::exception& e) {
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    failures.push_back({"earnings-history", e.what()});
  }
  return fetched;
}

void load() {
  command<IOpEarnings>({"earnings"}, R"(Earnings calendar and quarterly results history.

  earnings SYMBOL

  The next earnings date with its EPS and revenue estimates (average, low, high), and the
  reported quarters' EPS against their estimates with the beat rate. Data from Yahoo Finance
  (HTTPS_PROXY is honoured).)");
}

}  // namespace earnings

std::vector<DArg> IOpEarnings::argmap() {
  return {DArg("symbol", &IOpEarnings::symbol).defaultValue("").desc("Stock symbol (e.g., AAPL, MSFT, NVDA)")};
}

void IOpEarnings::checkWords() {
  if (research::workingSymbol(symbol).empty()) failWithError("Symbol is required. Usage: earnings <symbol>");
}

asio::awaitable<Value> IOpEarnings::run() {
  const std::string sym = research::workingSymbol(symbol);
  // The failures answer their mapping and log its text once.
  std::vector<earnings::FetchFailure> failures;
  Value fetched = co_await hobkit::blocking::run_blocking([&] { return earnings::fetchYahoo(sym, failures); });
  if (fetched.empty()) {
    Value err = Value::object();
    err["symbol"] = sym;
    if (failures.empty()) {
      err["error"] = "No earnings data available";
      throw Failure(fmt::format("[earnings] {}: No earnings data available (Yahoo Finance lists no coming report and "
                                "no reported quarter)",
                                sym),
                    std::move(err), log::Level::warning);
    }
    // Nothing came: the answer says why (a time-out names its length and the address), and its
    // one error line is where the user reads it: each reason once, though both requests failed
    // alike when the service gave no session or no answer.
    std::vector<std::string> reasons;
    for (const auto& f : failures) reasons.push_back(f.reason);
    err["error"] = fmt::format("No earnings data available: {}", fmt::join(hobkit::text::distinct(reasons), "; "));
    throw Failure("", std::move(err));
  }
  Value result = earnings::build(sym, fetched, research::asOf(state->clock));
  // One request failed and the other answered: a warning says why, the result lacks the failed
  // one's part, and the line has failed.
  for (const auto& f : failures) log::warning("[earnings] Yahoo Finance {} request failed: {}", f.request, f.reason);
  if (!failures.empty()) throw Failure("", std::move(result));
  co_return result;
}

}  // namespace quorvex::cmds::quotes
