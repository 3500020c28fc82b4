// flow-meter (alias fmeter): money flow of a symbol's price bars from Yahoo Finance.
//
//   flow-meter AAPL          today's 1-minute bars, with 30-minute buckets
//   fmeter msft 1w           last week's 30-minute bars
//
// The fetch and the whole computation run on the worker pool. The computation keeps the bars as
// plain series and makes records only of the bars it reports (the top five each way and the last
// ten) and of the buckets.
#include "quorvex/cmds/quotes/flow_meter.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/quotes/yahoo_research.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace asio = boost::asio;
namespace frame = hobkit::frame;
namespace pytext = hobkit::pytext;
namespace research = yahoo_research;

namespace flow_meter {

namespace {

constexpr std::string_view kNote =
    "Flow direction per bar: close > typical_price \u2192 inflow (buyer pressure). Based on OHLCV, not tick-level "
    "order flow.";

constexpr auto kBucket = std::chrono::minutes{30};

// A volume as the integer it is reported as: truncated toward zero. barSeries has refused
// volumes that are not finite or do not fit.
long long volumeInt(double v) { return static_cast<long long>(v); }

// A row label for messages: its instant in UTC, or its text.
std::string rowName(const Value& label) {
  if (label.is_number_integer()) return frame::instantText(frame::cellTime(label), nullptr);
  return pytext::str(label);
}

// A column as floats; null cells are NaN.
std::vector<double> floats(const frame::Frame& table, std::string_view name) {
  if (!table.hasColumn(name)) throw std::invalid_argument(fmt::format("price history has no '{}' column", name));
  std::vector<double> out;
  out.reserve(table.size());
  for (std::size_t r = 0; r < table.size(); ++r) {
    const Value& cell = table.at(r, name);
    if (cell.is_null()) {
      out.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    try {
      out.push_back(research::toFloat(cell));
    } catch (const std::exception& e) {
      throw std::invalid_argument(
          fmt::format("price history column '{}', row {}: {}", name, rowName(table.label(r)), e.what()));
    }
  }
  return out;
}

// The start of the 30-minute bucket holding each instant, on the zone's wall clock. The zone's
// offset is looked up again only when an instant leaves the span in which the last one held.
class BucketFloor {
 public:
  explicit BucketFloor(const date::time_zone* zone) : zone_(zone) {}

  frame::TimePoint operator()(frame::TimePoint t) {
    std::chrono::nanoseconds offset{0};
    if (zone_ != nullptr) {
      auto secs = date::floor<std::chrono::seconds>(t);
      if (!known_ || secs < info_.begin || secs >= info_.end) {
        info_ = zone_->get_info(secs);
        known_ = true;
      }
      offset = info_.offset;
    }
    const std::chrono::nanoseconds every = kBucket;
    auto into = (t.time_since_epoch() + offset) % every;
    if (into < std::chrono::nanoseconds::zero()) into += every;
    return t - into;
  }

 private:
  const date::time_zone* zone_;
  date::sys_info info_{};
  bool known_ = false;
};

// The record of bar i.
Value barRecord(const BarSeries& bars, std::size_t i, const date::time_zone* zone) {
  Value r = Value::object();
  r["time"] = frame::instantText(bars.time[i], zone);
  r["close"] = pytext::round(bars.close[i], 2);
  r["volume"] = volumeInt(bars.volume[i]);
  r["direction"] = bars.direction[i] > 0 ? "inflow" : "outflow";
  r["flow"] = pytext::round(bars.signedFlow[i], 0);
  return r;
}

// The first `limit` bars of one direction ordered by their rounded flow (descending or
// ascending), equal flows in time order; a NaN flow last.
std::vector<std::size_t> topBars(const BarSeries& bars, int direction, bool descending, std::size_t limit) {
  std::vector<std::size_t> idx;
  std::vector<double> key(bars.signedFlow.size());
  for (std::size_t i = 0; i < bars.signedFlow.size(); ++i) {
    if ((bars.direction[i] > 0) != (direction > 0)) continue;
    idx.push_back(i);
    key[i] = pytext::round(bars.signedFlow[i], 0);
  }
  auto before = [&](std::size_t a, std::size_t b) {
    const double ka = key[a], kb = key[b];
    const bool na = std::isnan(ka), nb = std::isnan(kb);
    if (na != nb) return nb;
    if (!na && ka != kb) return descending ? ka > kb : ka < kb;
    return a < b;
  };
  const std::size_t n = std::min(limit, idx.size());
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n), idx.end(), before);
  idx.resize(n);
  return idx;
}

bool intradayInterval(std::string_view interval) { return interval == "1m" || interval == "2m" || interval == "5m"; }

}  // namespace

const PeriodConfig* pickConfig(std::string_view raw) {
  if (raw.empty()) return &PERIOD_CONFIG[0];
  const std::string lowered = host::lower(raw);
  const std::string_view key = pytext::strip(lowered);
  for (const auto& row : PERIOD_CONFIG)
    if (row.word == key) return &row;
  for (const auto& row : PERIOD_CONFIG)
    if (row.word.starts_with(key) || key.starts_with(row.word)) return &row;
  return nullptr;
}

BarSeries barSeries(const frame::Frame& table, const date::time_zone* zone) {
  BarSeries bars;
  bars.close = floats(table, "Close");
  bars.high = floats(table, "High");
  bars.low = floats(table, "Low");
  bars.volume = floats(table, "Volume");
  const std::size_t n = table.size();
  bars.time.reserve(n);
  bars.direction.resize(n);
  bars.signedFlow.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      bars.time.push_back(frame::cellTime(table.label(i)));
    } catch (const std::exception&) {
      throw std::invalid_argument(
          fmt::format("price history row {} is not labelled with a time", rowName(table.label(i))));
    }
    const double v = bars.volume[i];
    // Python's int() of the volume: NaN and infinities have no integer.
    if (!std::isfinite(v) || std::fabs(v) >= 9.2e18)
      throw std::invalid_argument(fmt::format("volume {} of the bar at {} cannot be converted to an integer",
                                              pytext::repr(v), frame::instantText(bars.time[i], zone)));
    const double typical = (bars.high[i] + bars.low[i] + bars.close[i]) / 3.0;
    bars.direction[i] = bars.close[i] > typical ? 1 : -1;
    bars.signedFlow[i] = typical * v * bars.direction[i];
  }
  return bars;
}

Value aggregateBuckets(const BarSeries& bars, const date::time_zone* zone) {
  struct Acc {
    double inflow = 0.0, outflow = 0.0;
    long long inflowBars = 0, outflowBars = 0, totalBars = 0, totalVolume = 0;
    double closeSum = 0.0;
    double high = -std::numeric_limits<double>::infinity();
    double low = std::numeric_limits<double>::infinity();
  };
  std::map<frame::TimePoint, Acc> buckets;
  BucketFloor floorOf(zone);
  // Bars come in time order, so consecutive bars mostly share a bucket: keep the last one at hand.
  Acc* current = nullptr;
  frame::TimePoint currentStart{};
  for (std::size_t i = 0; i < bars.time.size(); ++i) {
    const frame::TimePoint start = floorOf(bars.time[i]);
    if (current == nullptr || start != currentStart) {
      current = &buckets[start];
      currentStart = start;
    }
    Acc& b = *current;
    b.totalBars += 1;
    b.totalVolume += volumeInt(bars.volume[i]);
    b.closeSum += bars.close[i];
    if (bars.high[i] > b.high) b.high = bars.high[i];  // a NaN never replaces the extreme
    if (bars.low[i] < b.low) b.low = bars.low[i];
    const double flow = bars.signedFlow[i];
    if (bars.direction[i] > 0) {
      b.inflow += flow;
      b.inflowBars += 1;
    } else {
      b.outflow += std::fabs(flow);
      b.outflowBars += 1;
    }
  }

  std::vector<std::pair<std::string, const Acc*>> ordered;
  ordered.reserve(buckets.size());
  for (const auto& [start, acc] : buckets) ordered.emplace_back(frame::instantText(start, zone), &acc);
  // Ascending "time" text (the same as time order but for the repeated hour of a clock change).
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Value result = Value::array();
  for (const auto& [text, acc] : ordered) {
    const Acc& b = *acc;
    const double inflow = pytext::round(b.inflow, 0);
    const double outflow = pytext::round(b.outflow, 0);
    const double net = inflow - outflow;
    Value r = Value::object();
    r["time"] = text;
    r["inflow"] = inflow;
    r["outflow"] = outflow;
    r["inflow_bars"] = b.inflowBars;
    r["outflow_bars"] = b.outflowBars;
    r["total_bars"] = b.totalBars;
    r["total_volume"] = b.totalVolume;
    r["avg_close"] = pytext::round(b.closeSum / static_cast<double>(b.totalBars), 2);
    r["high"] = std::isinf(b.high) && b.high < 0 ? Value(nullptr) : Value(pytext::round(b.high, 2));
    r["low"] = std::isinf(b.low) && b.low > 0 ? Value(nullptr) : Value(pytext::round(b.low, 2));
    r["net_flow"] = pytext::round(net, 0);
    r["dominant"] = net > 0 ? "inflow" : net < 0 ? "outflow" : "neutral";
    result.push_back(std::move(r));
  }
  return result;
}

Value computeFlow(const services::yahoo::PriceHistory& history, std::string_view interval) {
  const BarSeries bars = barSeries(history.table, history.zone);
  const std::size_t n = bars.time.size();
  if (n == 0) throw std::invalid_argument("price history has no bars");

  double inflow = 0.0, outflow = 0.0, net = 0.0;
  long long inflowBars = 0, outflowBars = 0;
  for (double s : bars.signedFlow) {
    if (s > 0) {
      inflow += s;
      ++inflowBars;
    } else if (s < 0) {
      outflow += s;
      ++outflowBars;
    }
    if (!std::isnan(s)) net += s;  // a missing flow adds nothing, as in a running total
  }
  const double outflowAbs = std::fabs(outflow);
  const double mfi = outflowAbs > 0 ? 100.0 - 100.0 / (inflow / outflowAbs + 1.0) : 100.0;
  // The accumulation/distribution line runs over the signed flows; its change is its last value
  // less its first (the first bar's own flow), so it is the net flow less that first flow.
  const double adFirst = bars.signedFlow.front();
  const double adLast = std::isnan(bars.signedFlow.back()) ? bars.signedFlow.back() : net;

  Value out = Value::object();
  out["flow_direction"] = net > 0 ? "net_inflow" : net < 0 ? "net_outflow" : "neutral";
  Value summary = Value::object();
  summary["total_inflow"] = pytext::round(inflow, 0);
  summary["total_outflow"] = pytext::round(outflowAbs, 0);
  summary["net_flow"] = pytext::round(net, 0);
  summary["money_flow_index"] = pytext::round(mfi, 2);
  summary["ad_line_change"] = pytext::round(adLast - adFirst, 0);
  summary["inflow_bar_pct"] = pytext::round(static_cast<double>(inflowBars) / static_cast<double>(n) * 100.0, 1);
  out["summary"] = std::move(summary);
  Value stats = Value::object();
  stats["total_bars"] = n;
  stats["inflow_bars"] = inflowBars;
  stats["outflow_bars"] = outflowBars;
  stats["interval"] = interval;
  out["bar_stats"] = std::move(stats);

  auto records = [&](const std::vector<std::size_t>& idx) {
    Value list = Value::array();
    for (std::size_t i : idx) list.push_back(barRecord(bars, i, history.zone));
    return list;
  };
  out["top_inflow"] = records(topBars(bars, +1, true, 5));
  out["top_outflow"] = records(topBars(bars, -1, false, 5));
  std::vector<std::size_t> recent;
  for (std::size_t i = n > 10 ? n - 10 : 0; i < n; ++i) recent.push_back(i);
  out["recent_bars"] = records(recent);
  out["hourly_buckets"] = intradayInterval(interval) ? aggregateBuckets(bars, history.zone) : Value(nullptr);
  out["note"] = kNote;
  return out;
}

Value fetchFlow(const std::string& symbol, std::string_view period, std::string_view interval) {
  research::applyProxyFromEnv();
  services::yahoo::Ticker ticker(symbol);
  services::yahoo::PriceHistory history;
  try {
    history = ticker.history(period, interval);
  } catch (const std::exception& e) {
    // A stopped command is no failed request: the stop goes on to the dispatcher.
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    return hobkit::dispatch::errorResult(std::string("Failed to fetch data: ") + e.what());
  }
  if (history.table.empty())
    return hobkit::dispatch::errorResult(fmt::format("No data for period={}, interval={}", period, interval));
  return computeFlow(history, interval);
}

void load() {
  command<IOpFlowMeter>({"flow-meter", "fmeter"}, R"(Flow meter / money flow analysis.

  flow-meter SYMBOL [PERIOD]    PERIOD: 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo, 1y

  Each bar's money flow is its typical price (high + low + close) / 3 times its volume: inflow
  when the bar closed above its typical price, outflow otherwise. Reports the totals, a money
  flow index, the accumulation/distribution change, the strongest bars, the last ten bars and,
  for 1d and 2d, 30-minute buckets. Data from Yahoo Finance (HTTPS_PROXY is honoured).)");
}

}  // namespace flow_meter

std::vector<DArg> IOpFlowMeter::argmap() {
  return {
      DArg("symbol", &IOpFlowMeter::symbol).defaultValue("").desc("Stock symbol (e.g., AAPL, MSFT, NVDA)"),
      // A period word it cannot read is refused before any request.
      DArg("period_str", &IOpFlowMeter::period_str)
          .verify([](const std::string& word) { return flow_meter::pickConfig(word) != nullptr; })
          .defaultValue("")
          .desc("Period: 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo, 1y")
          .errmsg("no such period; use 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo or 1y"),
  };
}

void IOpFlowMeter::checkWords() {
  if (research::workingSymbol(symbol).empty()) failWithError("Symbol is required. Usage: flow-meter <symbol> [period]");
}

asio::awaitable<Value> IOpFlowMeter::run() {
  const std::string sym = research::workingSymbol(symbol);
  // The failures answer their mapping and log its text.
  const flow_meter::PeriodConfig& config = *flow_meter::pickConfig(period_str);
  Value flow = co_await hobkit::blocking::run_blocking(
      [&] { return flow_meter::fetchFlow(sym, config.period, config.interval); });

  Value out = Value::object();
  out["symbol"] = sym;
  out["source"] = research::kSource;
  out["as_of"] = research::asOf(state->clock);
  if (flow.contains("error")) {
    out["error"] = flow["error"];
    const std::string why = fmt::format("[flow-meter] {}: {}", sym, flow["error"].get<std::string>());
    throw Failure(why, std::move(out), hobkit::log::Level::warning);
  }
  Value cfg = Value::object();
  cfg["period"] = config.period;
  cfg["interval"] = config.interval;
  cfg["label"] = config.label;
  out["config"] = std::move(cfg);
  for (auto& [key, value] : flow.items()) out[key] = std::move(value);
  co_return out;
}

}  // namespace quorvex::cmds::quotes
