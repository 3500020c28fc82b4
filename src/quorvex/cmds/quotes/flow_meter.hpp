#pragma once
// flow-meter (alias fmeter): how much money flowed into and out of a symbol over a look-back
// period, from Yahoo Finance price bars. Each bar's money flow is its typical price
// (high + low + close) / 3 times its volume, an inflow when the bar closed above its typical
// price and an outflow otherwise. Declared here so that tests and the benchmark reach the
// period choice, the computation over a fetched history and the 30-minute buckets directly.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/services/yahoo.hpp"

namespace date {
class time_zone;
}

namespace quorvex::cmds::quotes {

class IOpFlowMeter : public IOp {
 public:
  std::string symbol;      // as typed
  std::string period_str;  // as typed; see flow_meter::pickConfig

  std::vector<DArg> argmap() override;
  // A blank symbol fails the line with {"error": usage} before anything is asked.
  void checkWords() override;
  // {"error": ...} for a blank symbol (checkWords); otherwise "symbol", "source", "as_of" and either
  // "error" (the request failed or gave no bars) or "config" and the flow mapping's keys. The
  // line fails, answering the same, whenever the answer holds "error".
  boost::asio::awaitable<Value> run() override;
};

namespace flow_meter {

// A period word's request: the period and bar interval passed to the price history, and a label.
struct PeriodConfig {
  std::string_view word;
  std::string_view period;
  std::string_view interval;
  std::string_view label;
};

// In the order in which pickConfig tries them.
inline constexpr std::array<PeriodConfig, 8> PERIOD_CONFIG{{
    {"1d", "1d", "1m", "Today (1m bars)"},
    {"2d", "2d", "5m", "Last 2 days (5m bars)"},
    {"5d", "5d", "15m", "Last 5 days (15m bars)"},
    {"1w", "1wk", "30m", "Last week (30m bars)"},
    {"1mo", "1mo", "1h", "Last month (1h bars)"},
    {"3mo", "3mo", "1d", "Last 3 months (daily bars)"},
    {"6mo", "6mo", "1d", "Last 6 months (daily bars)"},
    {"1y", "1y", "1d", "Last year (daily bars)"},
}};

// The row for a period word: lower-cased and trimmed, the row of that word, else the first row
// whose word begins with it or with which it begins ("1" -> 1d, "1m" -> 1mo, "1week" -> 1w); an
// empty word is "1d". Null for a word that matches no row ("7w", "10y", "abc"): the command
// refuses it before any request.
const PeriodConfig* pickConfig(std::string_view raw);

// The per-bar series of a price history, aligned with its rows.
struct BarSeries {
  std::vector<hobkit::frame::TimePoint> time;  // the row labels' instants
  std::vector<double> close, high, low, volume;
  std::vector<int> direction;       // +1 where close > typical price, else -1
  std::vector<double> signedFlow;   // typical price * volume * direction
};

// The series of a table with the columns "Close", "High", "Low", "Volume" (null cells are NaN)
// and instants as labels. std::invalid_argument for a missing column, a cell that does not
// convert to a float, a label that is not an instant, or a volume that is not a finite number
// (it cannot become an integer), which names the bar's time on the wall clock of `zone` (the
// exchange's, as the bars and buckets are shown; UTC when null).
BarSeries barSeries(const hobkit::frame::Frame& table, const date::time_zone* zone = nullptr);

// The bars put into 30-minute buckets on the wall clock of `zone` (UTC when null), one record
// per bucket that holds a bar, in ascending order of the bucket's "time" text.
Value aggregateBuckets(const BarSeries& bars, const date::time_zone* zone);

// The flow mapping of a fetched history that has at least one bar ("flow_direction", "summary",
// "bar_stats", "top_inflow", "top_outflow", "recent_bars", "hourly_buckets", "note"); the
// buckets only for the intervals "1m", "2m" and "5m", null otherwise. Throws as barSeries does.
Value computeFlow(const services::yahoo::PriceHistory& history, std::string_view interval);

// The worker's whole job: the proxy from HTTPS_PROXY, the price history of `symbol` for the
// period and interval, and computeFlow over it. A failed request gives
// {"error": "Failed to fetch data: ..."}, no bars {"error": "No data for period=..., interval=..."}.
Value fetchFlow(const std::string& symbol, std::string_view period, std::string_view interval);

void load();

}  // namespace flow_meter

}  // namespace quorvex::cmds::quotes
