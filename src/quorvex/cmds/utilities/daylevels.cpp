// daylevels: fetches a symbol's bar history, prints it as a table with indicator columns (change,
// simple averages and the close's side of them, Bollinger bands and z-score, range, ATR), saves
// the table as a Table Schema file under the data directory's bardb folder, and keeps the
// price levels of its last two bars as the live quote's level-breach hierarchy for that bar
// length (the host's watcher logs the crossings; `alert` switches them).
//
// Bad input changes nothing: a lookback outside 1 to kMaxLookbackDays days and an unknown
// bar-size word are refused before anything is asked of the broker, with one error line, and the
// line fails (a console run with -c ends with status 1); an unknown symbol or an empty history
// is one error line and fails the line as well. A symbol that is no live quote gets its file but
// no hierarchy (a warning says how to get one): its history is saved, so the line does not fail.
// A data directory that cannot be made or written stops the run with an error that reaches the
// dispatcher, after the table was printed and before any hierarchy is stored; the file is written
// whole or not at all.
#include "quorvex/cmds/utilities/daylevels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/file_name.hpp"
#include "hobkit/frame_ops.hpp"
#include "hobkit/log.hpp"
#include "hobkit/settings.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/levels.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;
namespace frame = hobkit::frame;

namespace {

struct BarSize {
  std::string_view word;
  int seconds;
};

constexpr std::array<BarSize, 21> kBarSizes{{
    {"1 secs", 1},       {"5 secs", 5},       {"10 secs", 10},    {"15 secs", 15},     {"30 secs", 30},
    {"1 min", 60},       {"2 mins", 120},     {"3 mins", 180},    {"5 mins", 300},     {"10 mins", 600},
    {"15 mins", 900},    {"20 mins", 1200},   {"30 mins", 1800},  {"1 hour", 3600},    {"2 hours", 7200},
    {"3 hours", 10800},  {"4 hours", 14400},  {"8 hours", 28800}, {"1 day", 86400},    {"1 week", 604800},
    {"1 month", 2592000},
}};

constexpr std::array<int, 7> kAverageLengths{5, 10, 20, 30, 60, 220, 325};
constexpr std::size_t kBollingerLength = 20;
constexpr std::size_t kAtrLength = 6;
// Bars from this length on also give levels of the bar before the last.
constexpr int kPreviousRowFrom = 300;
// Bars from this length on: a bar of today gives only its open and Bollinger levels (its high,
// low, close and average are still moving).
constexpr int kTodayOpenOnlyFrom = 1800;

double num(const Value& v) { return frame::isMissing(v) ? std::nan("") : v.get<double>(); }

// Wilder's smoothing: the exponentially weighted mean with alpha 1/n, known from the n-th input.
std::vector<Value> wwma(const std::vector<Value>& values, std::size_t n) {
  return frame::ewmMean(values, 1.0 / static_cast<double>(n), n);
}

// Average true range over n bars: the greatest of high - low and the distances of high and low
// from the previous close (the terms that are known), smoothed by wwma.
std::vector<Value> atr(const frame::Frame& df, std::size_t n) {
  const std::vector<Value> high = df.column("high");
  const std::vector<Value> low = df.column("low");
  const std::vector<Value> prevClose = frame::shift(df.column("close"), 1);
  std::vector<Value> tr(high.size());
  for (std::size_t i = 0; i < tr.size(); ++i) {
    const double h = num(high[i]), l = num(low[i]), pc = num(prevClose[i]);
    double best = std::nan("");
    for (double term : {std::abs(h - l), std::abs(h - pc), std::abs(l - pc)})
      if (!std::isnan(term) && (std::isnan(best) || term > best)) best = term;
    tr[i] = best;
  }
  return wwma(tr, n);
}

std::string calendarDateText(ib::Time t) {
  const auto day = date::floor<date::days>(host::Clock::eastern()->to_local(t));
  return date::format("%F", day);
}

}  // namespace

std::optional<int> barSeconds(std::string_view interval) {
  for (const auto& b : kBarSizes)
    if (b.word == interval) return b.seconds;
  return std::nullopt;
}

std::string knownBarSizes() {
  std::string out;
  for (const auto& b : kBarSizes) out += (out.empty() ? "" : ", ") + std::string(b.word);
  return out;
}

std::string durationText(long long back) {
  if (back <= 365) return fmt::format("{} D", back);
  return fmt::format("{} Y", (back - 1) / 365 + 1);  // ceiling(back / 365) without back + 364
}

std::string barTableFileName(std::string_view displayName, int barSecs) {
  std::string name(displayName);
  std::replace(name.begin(), name.end(), ' ', '_');
  std::replace(name.begin(), name.end(), '/', ',');
  return fmt::format("{}.{}.table.json", name, barSecs);
}

std::string barTableNameFault(std::string_view displayName) {
  std::string name(displayName);
  std::replace(name.begin(), name.end(), ' ', '_');
  std::replace(name.begin(), name.end(), '/', ',');
  return hobkit::fileNameFault(name);
}

bool barsHaveCalendarDates(int barSecs) { return barSecs >= 86400; }

frame::Frame dayLevelsTable(const std::vector<ib::BarData>& bars, int digits, bool calendarDates) {
  // Column by column: the bar fields in the broker's order.
  const std::size_t n = bars.size();
  std::vector<Value> dates(n), open(n), high(n), low(n), close(n), volume(n), average(n), barCount(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ib::BarData& b = bars[i];
    dates[i] = calendarDates ? Value(calendarDateText(b.date)) : frame::timeCell(b.date);
    open[i] = b.open, high[i] = b.high, low[i] = b.low, close[i] = b.close;
    volume[i] = b.volume, average[i] = b.average, barCount[i] = b.barCount;
  }
  frame::Frame t;
  t.setColumn("date", std::move(dates));
  t.setColumn("open", std::move(open));
  t.setColumn("high", std::move(high));
  t.setColumn("low", std::move(low));
  t.setColumn("close", std::move(close));
  t.setColumn("volume", std::move(volume));
  t.setColumn("average", std::move(average));
  t.setColumn("barCount", std::move(barCount));
  t.bestTypes();

  close = t.column("close");  // as narrowed
  t.setColumn("diff", frame::diff(close));

  for (int n : kAverageLengths) {
    std::vector<Value> sma = frame::rollingMeanRounded(close, static_cast<std::size_t>(n), digits);
    std::vector<Value> side(close.size());
    for (std::size_t i = 0; i < close.size(); ++i) {
      const double c = num(close[i]), a = num(sma[i]);
      side[i] = c > a ? "+" : c < a ? "-" : "=";  // NaN compares false both ways: "="
    }
    t.setColumn(fmt::format("sma_{}", n), std::move(sma));
    t.setColumn(fmt::format("{}±", n), std::move(side));
  }

  // Each band is the exact mean + k deviations rounded once, so an exact half goes to the even digit.
  for (int k : {2, 0, -2})
    t.setColumn(fmt::format("bb_{}", k), frame::rollingBandRounded(close, kBollingerLength, k, digits));
  const std::vector<Value> mean = frame::rollingMean(close, kBollingerLength);
  const std::vector<Value> dev = frame::rollingStd(close, kBollingerLength);
  std::vector<Value> zscore(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) {
    const double s = num(dev[i]);
    zscore[i] = s == 0 ? std::nan("") : (num(close[i]) - num(mean[i])) / s;  // 0 / 0 is not known
  }
  t.setColumn("bb_zscore", std::move(zscore));

  high = t.column("high");
  low = t.column("low");
  std::vector<Value> range(high.size());
  for (std::size_t i = 0; i < range.size(); ++i) range[i] = num(high[i]) - num(low[i]);
  t.setColumn("range", std::move(range));
  t.setColumn("atr", atr(t, kAtrLength));

  frame::roundNumbers(t, digits);
  return t;
}

std::optional<date::local_seconds> rowWallClock(const Value& cell, const date::time_zone* zone) {
  if (cell.is_string()) {
    // "YYYY-MM-DD", as calendarDateText writes it.
    const std::string& text = cell.get_ref<const std::string&>();
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    if (!ymd.ok()) return std::nullopt;
    return date::local_seconds{date::local_days{ymd}};
  }
  if (cell.is_number_integer()) {
    const auto instant = date::floor<std::chrono::seconds>(frame::cellTime(cell));
    return zone ? zone->to_local(instant) : date::local_seconds{instant.time_since_epoch()};
  }
  return std::nullopt;
}

std::vector<host::LevelLevels> levelsFromTable(const frame::Frame& table, int barSecs,
                                               date::local_seconds todayMidnight, const date::time_zone* zone) {
  static const std::array<std::string_view, 9> populate{"open",    "high", "low",  "close", "average",
                                                        "sma",     "bb_2", "bb_0", "bb_-2"};
  std::vector<host::LevelLevels> levels;
  const std::vector<std::string>& columns = table.columns();

  auto isToday = [&](std::size_t row) {
    if (!table.hasColumn("date")) return false;
    auto when = rowWallClock(table.at(row, "date"), zone);
    return when && *when >= todayMidnight;
  };

  auto fromRow = [&](std::size_t row, std::string_view desc, bool populateSMA, bool today) {
    for (const std::string& name : columns) {
      const Value& cell = table.at(row, name);
      if (frame::isMissing(cell) || !cell.is_number()) continue;
      const double value = cell.get<double>();
      for (std::string_view p : populate) {
        if (!name.starts_with(p)) continue;
        int lookback = barSecs;
        std::string lookbackName;
        if (auto us = name.find('_'); us != std::string::npos) {
          lookbackName = name.substr(us + 1, name.find('_', us + 1) - (us + 1));
          lookback = std::stoi(lookbackName);
        } else {
          lookbackName = host::convert_time(barSecs);
        }
        if (p == "sma") {
          if (populateSMA) levels.emplace_back("sma", lookback, lookbackName, value);
        } else if (!(barSecs >= kTodayOpenOnlyFrom && today && p != "open" && !p.starts_with("bb"))) {
          levels.emplace_back(fmt::format("{} {}", p, desc), lookback, lookbackName, value);
        }
      }
    }
  };

  if (table.empty()) return levels;
  const std::size_t last = table.size() - 1;
  // A table of one bar has no previous bar: its levels are left out rather than failing.
  if (barSecs >= kPreviousRowFrom && last >= 1) fromRow(last - 1, "previous", false, isToday(last - 1));
  fromRow(last, "today", true, isToday(last));
  return levels;
}

class IOpDayLevels : public IOp {
 private:
  // Why the words name no bar table to read: a bar size that is none, or a symbol that cannot
  // name the table's file. Empty when they do.
  std::string wordsRefusal() const {
    if (!barSeconds(interval))
      return fmt::format("Unknown bar size '{}'; the bar sizes are: {}", interval, knownBarSizes());
    if (const std::string fault = barTableNameFault(symbol); !fault.empty())
      return fmt::format("[daylevels] '{}' cannot name a bar table file: it {}", hobkit::shownFileName(symbol), fault);
    return {};
  }

 public:
  std::string symbol;
  long long back = 7;
  std::string interval;

  std::vector<DArg> argmap() override {
    return {DArg("symbol", &IOpDayLevels::symbol).convert([](const std::string& w) { return host::upper(w); }),
            DArg("back", &IOpDayLevels::back)
                .defaultValue(7LL)
                .verify([](long long days) { return days >= 1 && days <= kMaxLookbackDays; })
                .errmsg(fmt::format("the lookback is a whole number of days from 1 to {} (100 years)",
                                    kMaxLookbackDays)),
            DArg("interval", &IOpDayLevels::interval).defaultValue(std::string("1 day")).withBlanks()};
  }

  // A line judged without running meets the words' refusal that run() makes first.
  void checkRunWords() override {
    if (const std::string refusal = wordsRefusal(); !refusal.empty()) throw Failure(refusal);
  }

  boost::asio::awaitable<Value> run() override {
    // The bar size and the symbol are checked before anything is asked of the broker.
    if (const std::string refusal = wordsRefusal(); !refusal.empty()) hobkit::dispatch::refuseLine(refusal);
    const std::optional<int> barSecs = barSeconds(interval);

    auto [foundSymbol, originalContract] = co_await state->positionalQuoteRepopulate(symbol);
    // The host answers the typed text when nothing resolved, so a missing contract is "not found".
    if (!foundSymbol || foundSymbol->empty() || !originalContract)
      throw Failure("Symbol not found? Can't perform a lookup!");
    symbol = *foundSymbol;

    ib::Contract contract = *originalContract;
    if (originalContract->secType == ib::sec::Future) contract.secType = ib::sec::ContFuture;
    // The broker's name for the contract is checked as the typed word was, before bars are asked.
    std::string printName = state->nameForContract(contract);
    if (const std::string fault = barTableNameFault(printName); !fault.empty())
      throw Failure(fmt::format("[daylevels] '{}' cannot name a bar table file: it {}; nothing asked or written",
                                hobkit::shownFileName(printName), fault));

    ib::HistoricalRequest request;
    request.endDateTime = "";
    request.durationStr = durationText(back);
    request.barSizeSetting = interval;
    request.whatToShow = "TRADES";
    request.useRTH = false;
    request.keepUpToDate = false;
    request.timeout = 6;
    const std::vector<ib::BarData> found = co_await ib->reqHistoricalDataAsync(contract, request);

    const int digits = state->decimals(*originalContract);
    if (found.empty()) throw Failure("No result?");
    const bool calendar = barsHaveCalendarDates(*barSecs);
    const date::time_zone* zone = host::Clock::machineZone();
    const frame::Frame table = dayLevelsTable(found, digits, calendar);

    log::info("{}", ib::toValue(contract).dump(2));
    frame::printFrame(calendar ? table : printable(table, zone), symbol + " History");
    log::info("Bar length: {} ({} seconds)", interval, *barSecs);

    const std::filesystem::path dir = dataDirectory() / "bardb";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error(fmt::format("cannot create the directory {}: {}", dir.string(), ec.message()));

    std::replace(printName.begin(), printName.end(), ' ', '_');
    const std::filesystem::path filename = dir / barTableFileName(printName, *barSecs);
    frame::TableSchemaOptions options;
    if (!calendar) options = {.datetimeColumns = {"date"}, .zone = zone, .withOffset = false};
    frame::writeTableSchema(table, filename, options);
    log::info("Saved to: {}", filename.string());

    storeLevels(table, *barSecs, contract, printName, zone);
    co_return Value();
  }

 private:
  // QUORVEX_DATA_DIR when set, else the console's data directory.
  std::filesystem::path dataDirectory() const {
    if (std::string env = hobkit::settings::text("QUORVEX_DATA_DIR"); !env.empty()) return env;
    if (state->dataDir.empty()) throw std::runtime_error("no data directory: set QUORVEX_DATA_DIR");
    return state->dataDir;
  }

  // The table as printed: instants as the machine's wall clock.
  static frame::Frame printable(frame::Frame table, const date::time_zone* zone) {
    std::vector<Value> dates = table.column("date");
    for (auto& d : dates)
      if (d.is_number_integer()) d = frame::instantText(frame::cellTime(d), zone, ' ', false);
    table.setColumn("date", std::move(dates));
    return table;
  }

  void storeLevels(const frame::Frame& table, int barSecs, const ib::Contract& contract, const std::string& printName,
                   const date::time_zone* zone) {
    const auto today = date::floor<date::days>(zone->to_local(state->clock.now()));
    auto lb = std::make_shared<host::LevelBreacher>(barSecs,
                                                    levelsFromTable(table, barSecs, date::local_seconds{today}, zone));
    const std::string symkey = host::lookupKey(contract);
    log::info("[{}] Created Level Breacher alerting hierarchy:\n{}", printName, host::describe(*lb));
    if (auto record = state->quoteState.get(symkey)) {
      // The live price now gives each level its side, so the first step across one warns.
      lb->seed(record->current());
      record->levels[barSecs] = std::move(lb);
    } else {
      log::warning(
          "[{}] Symbol not tracked in quoteState, skipping level update (run 'add {}' first to enable live tracking)",
          symkey, symbol);
    }
  }
};

namespace daylevels {
void load() {
  command<IOpDayLevels>({"daylevels"}, R"(Save bar history for a symbol to disk using IBKR data APIs.

  daylevels AAPL                 seven days of daily bars
  daylevels /ES 10 "5 mins"      ten days of five-minute bars of the continuous future

Prints the bars with their indicator columns (diff, sma_N and the close's side of it, Bollinger
bands and z-score over 20 bars, range, atr), saves them as <name>.<bar seconds>.table.json in the
bardb folder of $QUORVEX_DATA_DIR (else the console's data directory), and keeps the last bars'
price levels as the live quote's alert levels for that bar length (see alert).)");
}
}  // namespace daylevels

}  // namespace quorvex::cmds::utilities
