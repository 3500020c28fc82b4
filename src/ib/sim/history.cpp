// Price history: historical bars of a contract over a requested span and bar size, drawn
// backwards from the current price so a bar comes out the same in every request, and the
// requests a broker refuses.
#include "ib/sim/market.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ib/broker_client.hpp"
#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

namespace {

struct BarSize {
  long long seconds = 0;  // intraday size; 0 for day, week and month bars
  int days = 0;           // 1 day, 7 week, 30 month
};

// "YYYYMMDD HH:MM:SS" in US/Eastern or in the zone named after it, or "YYYYMMDD-HH:MM:SS" in UTC.
std::optional<Time> parseEndDateTime(const std::string& text) {
  if (text.size() < 17 || (text[8] != ' ' && text[8] != '-')) return std::nullopt;
  auto day = Day::parse(text.substr(0, 8));
  const std::string clock = text.substr(9, 8);
  if (!day || clock[2] != ':' || clock[5] != ':' || !isDigits(clock.substr(0, 2)) ||
      !isDigits(clock.substr(3, 2)) || !isDigits(clock.substr(6, 2)))
    return std::nullopt;
  const int h = std::stoi(clock.substr(0, 2)), m = std::stoi(clock.substr(3, 2)),
            sec = std::stoi(clock.substr(6, 2));
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  const auto secs = std::chrono::seconds(h * 3600 + m * 60 + sec);
  if (text[8] == '-') {
    if (text.size() != 17) return std::nullopt;
    return date::sys_days{date::days{day->serial()}} + secs;
  }
  const std::string zone = trim(text.substr(17));
  try {
    const date::time_zone* tz = zone.empty() ? eastern() : date::locate_zone(zone);
    auto local = date::local_days{date::days{day->serial()}} + secs;
    return date::make_zoned(tz, local, date::choose::earliest).get_sys_time();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<BarSize> parseBarSize(const std::string& text) {
  std::istringstream in(text);
  long long n = 0;
  std::string unit, extra;
  if (!(in >> n >> unit) || (in >> extra) || n <= 0) return std::nullopt;
  unit = upper(unit);
  if (unit == "SEC" || unit == "SECS") return BarSize{n, 0};
  if (unit == "MIN" || unit == "MINS") return BarSize{n * 60, 0};
  if (unit == "HOUR" || unit == "HOURS") return BarSize{n * 3600, 0};
  if ((unit == "DAY" || unit == "DAYS") && n == 1) return BarSize{0, 1};
  if ((unit == "WEEK" || unit == "WEEKS" || unit == "W") && n == 1) return BarSize{0, 7};
  if ((unit == "MONTH" || unit == "MONTHS" || unit == "M") && n == 1) return BarSize{0, 30};
  return std::nullopt;
}

}  // namespace

std::vector<BarData> Market::bars(const Contract& c, const HistoricalRequest& req) const {
  using namespace std::chrono;
  if (c.isBag()) throw BrokerError("Historical data is not available for spreads", 321);
  if (req.keepUpToDate)
    throw BrokerError("Historical data with live updates (keepUpToDate) is not offered", 321);
  const std::string what = upper(req.whatToShow);
  if (what != "TRADES" && what != "MIDPOINT" && what != "BID" && what != "ASK" &&
      what != "ADJUSTED_LAST" && what != "BID_ASK")
    throw BrokerError(fmt::format("Invalid whatToShow: {}", req.whatToShow), 321);
  auto size = parseBarSize(req.barSizeSetting);
  if (!size) throw BrokerError(fmt::format("Invalid bar size: {}", req.barSizeSetting), 321);

  std::istringstream din(req.durationStr);
  long long n = 0;
  std::string unit, extra;
  if (!(din >> n >> unit) || (din >> extra) || n <= 0 || unit.size() != 1)
    throw BrokerError(fmt::format("Invalid duration: {}", req.durationStr), 321);
  unit = upper(unit);
  // No span reaches further back than kMaxHistoryDays (a duration in days counts weekdays, so
  // its bound is looser still): the walks below stay short and their counts cannot overflow.
  const long long spanLimit = unit == "S"   ? kMaxHistoryDays * 86400
                              : unit == "D" ? kMaxHistoryDays
                              : unit == "W" ? kMaxHistoryDays / 7
                              : unit == "M" ? kMaxHistoryDays / 30
                                            : kMaxHistoryDays / 365;
  if (n > spanLimit) throw BrokerError(fmt::format("Invalid duration: {}", req.durationStr), 321);

  Time end = now();
  if (!trim(req.endDateTime).empty()) {
    auto parsed = parseEndDateTime(trim(req.endDateTime));
    if (!parsed) throw BrokerError(fmt::format("Invalid end date/time: {}", req.endDateTime), 321);
    end = *parsed;
  }

  // Trading sessions (US/Eastern local minutes) of the contract.
  int openMin = 570, closeMin = 960;  // 09:30–16:00
  if (!req.useRTH) {
    if (c.isStock()) {
      openMin = 240;
      closeMin = 1200;
    } else if (c.isFuture() || c.isFuturesOption()) {
      openMin = 0;
      closeMin = 1440;
    }
  }

  auto endLocal = date::make_zoned(eastern(), floor<seconds>(end)).get_local_time();
  const int endSerial = static_cast<int>(floor<date::days>(endLocal).time_since_epoch().count());
  // A US/Eastern wall-clock time (day serial, seconds into the day) as an instant.
  auto localSecToSys = [&](int serial, long long secs) {
    auto lt = date::local_seconds{date::days{serial}} + seconds(secs);
    return date::make_zoned(eastern(), lt, date::choose::earliest).get_sys_time();
  };
  auto localToSys = [&](int serial, long long minute) { return localSecToSys(serial, minute * 60); };

  // First day of the span.
  int startSerial = endSerial;
  Time startTime = end;
  if (unit == "S") {
    startTime = end - seconds(n);
    startSerial = static_cast<int>(
        floor<date::days>(date::make_zoned(eastern(), floor<seconds>(startTime)).get_local_time())
            .time_since_epoch()
            .count());
  } else if (unit == "D") {
    int count = 0;
    for (int s = endSerial; ; --s) {
      if (isWeekday(Day::fromSerial(s))) ++count;
      startSerial = s;
      if (count >= n) break;
    }
    startTime = localToSys(startSerial, 0);
  } else if (unit == "W" || unit == "M" || unit == "Y") {
    const long long days = unit == "W" ? 7 * n : unit == "M" ? 30 * n : 365 * n;
    startSerial = endSerial - static_cast<int>(days) + 1;
    startTime = localToSys(startSerial, 0);
  } else {
    throw BrokerError(fmt::format("Invalid duration: {}", req.durationStr), 321);
  }

  // Bar start times, refused past kMaxHistoryBars before anything more is made.
  std::vector<std::pair<Time, long long>> starts;  // start, length in seconds
  if (size->seconds > 0) {
    // Each weekday strictly inside the span holds its whole session of bars: when those alone
    // pass the limit, the request is refused before a single bar time is worked out.
    const long long barsPerSession = (closeMin * 60LL - openMin * 60LL + size->seconds - 1) / size->seconds;
    long long wholeSessions = 0;
    for (int s = startSerial + 1; s < endSerial; ++s)
      if (isWeekday(Day::fromSerial(s))) ++wholeSessions;
    if (wholeSessions * barsPerSession > static_cast<long long>(kMaxHistoryBars))
      throw BrokerError("Historical data request would return too many bars", 162);
    for (int s = startSerial; s <= endSerial; ++s) {
      if (!isWeekday(Day::fromSerial(s))) continue;
      // The zone's offset holds from the day's midnight until its next change: bar times before
      // that change are the midnight's instant plus their seconds, the rest are converted.
      const Time midnight = localSecToSys(s, 0);
      const Time offsetEnds = eastern()->get_info(floor<seconds>(midnight)).end;
      for (long long m = openMin * 60LL; m < closeMin * 60LL; m += size->seconds) {
        const Time fast = midnight + seconds(m);
        Time t = fast < offsetEnds ? fast : localSecToSys(s, m);
        if (t < startTime - seconds(size->seconds) + seconds(1) && unit == "S") continue;
        if (t >= end) break;
        starts.emplace_back(t, std::min<long long>(size->seconds, closeMin * 60LL - m));
        if (starts.size() > kMaxHistoryBars)
          throw BrokerError("Historical data request would return too many bars", 162);
      }
    }
  } else {
    for (int s = startSerial; s <= endSerial; ++s) {
      if (!isWeekday(Day::fromSerial(s))) continue;
      // Today's bar exists once its session has opened.
      if (s == endSerial && end < localToSys(s, openMin)) continue;
      starts.emplace_back(localToSys(s, 0), 86400);
    }
  }

  const Quote q = quote(c);
  double lastPrice = !std::isnan(q.last) ? q.last : q.mark;
  if (std::isnan(lastPrice) || lastPrice <= 0)
    throw BrokerError("HMDS query returned no data", 162);
  double vol = 0.8;
  if (c.isStock() || c.isIndex()) {
    if (const Driver* d = driver(c.symbol)) vol = d->vol;
  } else if (c.isFuture()) {
    vol = driver(futureRoot(c.symbol)->index)->vol;
  }
  const double tick = minTick(c);
  const std::uint64_t id = static_cast<std::uint64_t>(c.conId);
  double avgVolume = 1000.0;
  if (const Driver* d = driver(c.symbol); d && c.isStock()) avgVolume = d->avgVolume;
  if (c.isFuture()) avgVolume = 1.5e6;

  // Walk back from the current price: each bar's return is drawn from its own start time, so
  // the same bar comes out the same in every request.
  std::vector<BarData> out(starts.size());
  double close = lastPrice;
  for (std::size_t i = starts.size(); i-- > 0;) {
    const auto [t, len] = starts[i];
    const std::uint64_t key = static_cast<std::uint64_t>(
        duration_cast<seconds>(t.time_since_epoch()).count());
    const double years = (len >= 86400 ? 1.0 / 252.0 : static_cast<double>(len) / kTradingSecondsPerYear);
    const double sd = vol * std::sqrt(years);
    const double ret = sd * normal(mix(seed_, id, kBar, key, static_cast<std::uint64_t>(len)));
    const double open = close * std::exp(-ret);
    BarData b;
    b.date = t;
    b.close = roundTo(close, tick);
    b.open = roundTo(open, tick);
    const double up = std::fabs(normal(mix(seed_, id, kBarHigh, key))) * sd * 0.5;
    const double dn = std::fabs(normal(mix(seed_, id, kBarLow, key))) * sd * 0.5;
    b.high = roundTo(std::max(b.open, b.close) * std::exp(up), tick);
    b.low = roundTo(std::min(b.open, b.close) * std::exp(-dn), tick);
    b.average = std::round((b.high + b.low + b.close) / 3.0 * 10000.0) / 10000.0;
    const double share = std::min(1.0, static_cast<double>(len) / 23400.0);
    b.volume = c.isIndex() ? 0.0
                           : std::floor(avgVolume * share *
                                        (0.5 + uniform(mix(seed_, id, kBarVolume, key))));
    b.barCount = static_cast<int>(b.volume / (c.isStock() ? 100.0 : 3.0));
    out[i] = b;
    close = open;
  }

  if (size->days > 1 && !out.empty()) {
    // Week and month bars gather the day bars of their week (Monday first) or month.
    std::vector<BarData> grouped;
    int currentKey = -1;
    for (const auto& b : out) {
      auto local = date::make_zoned(eastern(), floor<seconds>(b.date)).get_local_time();
      Day d = Day::fromSerial(static_cast<int>(floor<date::days>(local).time_since_epoch().count()));
      int key = size->days == 7 ? (d.serial() - static_cast<int>((d.weekday() + 6) % 7))
                                : d.year * 12 + static_cast<int>(d.month);
      if (key != currentKey) {
        grouped.push_back(b);
        currentKey = key;
      } else {
        auto& g = grouped.back();
        g.high = std::max(g.high, b.high);
        g.low = std::min(g.low, b.low);
        g.close = b.close;
        g.volume += b.volume;
        g.barCount += b.barCount;
        g.average = std::round((g.high + g.low + g.close) / 3.0 * 10000.0) / 10000.0;
      }
    }
    out = std::move(grouped);
  }
  return out;
}

}  // namespace ib::sim
