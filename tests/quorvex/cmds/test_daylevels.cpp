// daylevels: the bar-size words and duration text, the bar table's indicator columns against
// numbers worked out by hand, the levels taken from the last two rows, and whole runs on a test
// host whose history answers are prepared bar lists: the request, the printed table, the Table
// Schema file (read back with an independent JSON parser and pinned by a golden file), the
// hierarchy stored in the live quote, and the bad input that must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hobkit/dispatch.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/utilities/daylevels.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/levels.hpp"
#include "support/common.hpp"
#include "support/host_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;
using testsupport::kInf;
using testsupport::kNaN;
using host::Clock;
namespace fs = std::filesystem;
namespace du = cmds::utilities;
using Texts = std::vector<std::string>;

// Bars of one day from `firstDay` of March 2024 on (US/Eastern dates), one per close; open, high
// and low around it.
std::vector<ib::BarData> dailyBars(const std::vector<double>& closes, int firstDay = 1) {
  const date::local_days march{date::year{2024} / 3 / 1};
  std::vector<ib::BarData> out;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    ib::BarData b;
    const date::local_days day = march + date::days{firstDay - 1 + static_cast<int>(i)};
    b.date = Clock::fromEastern(date::local_time<Clock::duration>{day});
    b.close = closes[i];
    b.open = closes[i] - 0.5;
    b.high = closes[i] + 1.25;
    b.low = closes[i] - 1.5;
    b.volume = 1000.0 + 10.0 * static_cast<double>(i);
    b.average = closes[i] - 0.1;
    b.barCount = 50 + static_cast<int>(i);
    out.push_back(b);
  }
  return out;
}

double cell(const Frame& f, std::size_t row, const std::string& column) {
  const Value& v = f.at(row, column);
  return hobkit::frame::isMissing(v) ? std::nan("") : v.get<double>();
}
Texts texts(const Frame& f, const std::string& column) {
  Texts out;
  for (const auto& v : f.column(column)) out.push_back(v.get<std::string>());
  return out;
}

// ---------------------------------------------------------------- words and names

TEST(DayLevelsWords, DurationTextCountsDaysUpToAYearThenYearsRoundedUp) {
  const std::pair<long long, const char*> cases[] = {
      {1, "1 D"},   {7, "7 D"},   {365, "365 D"}, {366, "2 Y"},          {730, "2 Y"},
      {731, "3 Y"}, {1095, "3 Y"}, {1096, "4 Y"},  {du::kMaxLookbackDays, "100 Y"},
      {std::numeric_limits<long long>::max(), "25269512429739112 Y"}};  // no overflow on the way
  for (const auto& [back, text] : cases) EXPECT_EQ(du::durationText(back), text) << back;
}

TEST(DayLevelsWords, BarSizeWordsMatchExactly) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"1 secs", 1},       {"30 secs", 30},     {"1 min", 60},       {"5 mins", 300}, {"30 mins", 1800},
      {"1 hour", 3600},    {"8 hours", 28800},  {"1 day", 86400},    {"1 week", 604800},
      {"1 month", 2592000}, {"1 Day", std::nullopt}, {"1 mins", std::nullopt}, {"1 days", std::nullopt},
      {"1  day", std::nullopt}, {"", std::nullopt}};
  for (const auto& [word, seconds] : cases) EXPECT_EQ(du::barSeconds(word), seconds) << word;
}

TEST(DayLevelsWords, FileNameTurnsBlanksAndSlashesAndAddsTheBarLength) {
  EXPECT_EQ(du::barTableFileName("BRK B", 86400), "BRK_B.86400.table.json");
  EXPECT_EQ(du::barTableFileName("/ESM4", 300), ",ESM4.300.table.json");
  EXPECT_EQ(du::barTableFileName("EUR/USD x", 2592000), "EUR,USD_x.2592000.table.json");
}

// ---------------------------------------------------------------- the table

TEST(DayLevelsTable, ColumnsInOrderWithBarFieldsNarrowed) {
  const Frame t = du::dayLevelsTable(dailyBars({10, 11, 12}), 2, true);
  EXPECT_EQ(t.columns(),
            (Texts{"date",   "open",  "high",   "low",   "close",  "volume", "average", "barCount", "diff",
                   "sma_5",  "5±",    "sma_10", "10±",   "sma_20", "20±",    "sma_30",  "30±",      "sma_60",
                   "60±",    "sma_220", "220±", "sma_325", "325±", "bb_2",   "bb_0",    "bb_-2",    "bb_zscore",
                   "range",  "atr"}));
  // Whole closes become an integer column; opens (x.5) stay reals; the dates are calendar dates.
  EXPECT_TRUE(t.at(0, "close").is_number_integer());
  EXPECT_TRUE(t.at(0, "open").is_number_float());
  EXPECT_EQ(t.at(0, "date"), "2024-03-01");
  EXPECT_EQ(t.at(2, "date"), "2024-03-03");
}

TEST(DayLevelsTable, DiffAndAverageWithItsSideAfterRounding) {
  // The fifth close, 10, equals the average 10.002 rounded to 10.00: "=", not "-".
  const Frame t = du::dayLevelsTable(dailyBars({10, 10.01, 10, 10, 10, 10.5, 9.3}), 2, true);
  EXPECT_TRUE(std::isnan(cell(t, 0, "diff")));
  EXPECT_DOUBLE_EQ(cell(t, 1, "diff"), 0.01);
  EXPECT_DOUBLE_EQ(cell(t, 6, "diff"), -1.2);
  for (std::size_t r = 0; r < 4; ++r) EXPECT_TRUE(std::isnan(cell(t, r, "sma_5"))) << r;
  EXPECT_DOUBLE_EQ(cell(t, 4, "sma_5"), 10.0);
  EXPECT_DOUBLE_EQ(cell(t, 5, "sma_5"), 10.1);   // 50.51 / 5 = 10.102
  EXPECT_DOUBLE_EQ(cell(t, 6, "sma_5"), 9.96);   // 49.8 / 5
  EXPECT_EQ(texts(t, "5±"), (Texts{"=", "=", "=", "=", "=", "+", "-"}));
  EXPECT_EQ(texts(t, "10±"), Texts(7, "="));  // never known: every row "="
}

TEST(DayLevelsTable, AnAverageThatPrintsAsAHalfGoesToTheEvenDigitAndTheSidesAndLevelsFollow) {
  // The last 10 and the last 20 closes both average 194.975 (held as 194.97499999...): rounded as
  // a table library rounds (scaled to 19497.5, half to even) that is 194.98, which the close
  // 194.98 equals: "=". Rounding the held value itself would give 194.97 and "+".
  std::vector<double> closes(9, 195.0);
  closes.push_back(194.75);
  closes.insert(closes.end(), 8, 195.0);
  closes.push_back(194.77);
  closes.push_back(194.98);
  const Frame t = du::dayLevelsTable(dailyBars(closes, 22), 2, true);  // 22 March .. 10 April
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(cell(t, 19, "sma_10"), 194.98);
  EXPECT_EQ(cell(t, 19, "sma_20"), 194.98);
  EXPECT_EQ(cell(t, 19, "bb_0"), 194.98);
  EXPECT_EQ(cell(t, 9, "sma_10"), 194.98);  // the first ten closes too
  EXPECT_EQ(cell(t, 19, "sma_5"), 194.95);
  EXPECT_EQ(t.at(19, "5±"), "+");
  EXPECT_EQ(t.at(19, "10±"), "=");
  EXPECT_EQ(t.at(19, "20±"), "=");

  // The stored levels carry the table's values.
  std::map<std::string, double> byName;
  for (const auto& l : du::levelsFromTable(t, 86400, date::local_seconds{date::local_days{date::year{2024} / 4 / 10}},
                                           date::locate_zone("UTC")))
    byName[l.label == "sma" ? "sma_" + l.lookbackName : l.label] = l.value;
  EXPECT_EQ(byName.at("sma_10"), 194.98);
  EXPECT_EQ(byName.at("sma_20"), 194.98);
  EXPECT_EQ(byName.at("bb_0 today"), 194.98);
}

TEST(DayLevelsTable, BollingerBandsUsePopulationDeviation) {
  std::vector<double> closes;
  for (int i = 1; i <= 20; ++i) closes.push_back(i);
  const Frame t = du::dayLevelsTable(dailyBars(closes), 2, true);
  for (std::size_t r = 0; r < 19; ++r) {
    EXPECT_TRUE(std::isnan(cell(t, r, "bb_2"))) << r;
    EXPECT_TRUE(std::isnan(cell(t, r, "bb_zscore"))) << r;
  }
  // Mean 10.5, deviation sqrt(33.25) = 5.76628 (a sample deviation would give 5.91608).
  EXPECT_DOUBLE_EQ(cell(t, 19, "bb_2"), 22.03);
  EXPECT_DOUBLE_EQ(cell(t, 19, "bb_0"), 10.5);
  EXPECT_DOUBLE_EQ(cell(t, 19, "bb_-2"), -1.03);
  EXPECT_DOUBLE_EQ(cell(t, 19, "bb_zscore"), 1.65);
  EXPECT_DOUBLE_EQ(cell(t, 19, "sma_20"), 10.5);
  EXPECT_EQ(t.at(19, "20±"), "+");
}

TEST(DayLevelsTable, TwentyEqualClosesGiveOneBandAndNoZscore) {
  const Frame t = du::dayLevelsTable(dailyBars(std::vector<double>(20, 42.25)), 2, true);
  for (const char* band : {"bb_2", "bb_0", "bb_-2"}) EXPECT_DOUBLE_EQ(cell(t, 19, band), 42.25) << band;
  EXPECT_TRUE(std::isnan(cell(t, 19, "bb_zscore")));
  EXPECT_EQ(t.at(19, "20±"), "=");
}

TEST(DayLevelsTable, AtrIsWilderSmoothingOfTheTrueRangeKnownFromTheSixthRow) {
  // True ranges 4 (first row: high - low only), 2, 2, 2, 2, 7 (a gap up from 10 to 15..17), 2.
  std::vector<ib::BarData> bars = dailyBars({10, 10, 10, 10, 10, 16, 16});
  for (auto& b : bars) b.high = b.close + 1, b.low = b.close - 1;
  bars[0].high = 12, bars[0].low = 8;
  const Frame t = du::dayLevelsTable(bars, 2, true);
  for (std::size_t r = 0; r < 5; ++r) EXPECT_TRUE(std::isnan(cell(t, r, "atr"))) << r;
  EXPECT_DOUBLE_EQ(cell(t, 5, "atr"), 3.64);
  EXPECT_DOUBLE_EQ(cell(t, 6, "atr"), 3.36);
  EXPECT_DOUBLE_EQ(cell(t, 0, "range"), 4);
  EXPECT_DOUBLE_EQ(cell(t, 5, "range"), 2);
}

TEST(DayLevelsTable, OneBarLeavesEveryIndicatorUnknown) {
  const Frame t = du::dayLevelsTable(dailyBars({101.5}), 2, true);
  ASSERT_EQ(t.size(), 1u);
  for (const char* c : {"diff", "sma_5", "bb_2", "bb_zscore", "atr"}) EXPECT_TRUE(std::isnan(cell(t, 0, c))) << c;
  EXPECT_EQ(t.at(0, "5±"), "=");
  EXPECT_DOUBLE_EQ(cell(t, 0, "range"), 2.75);
}

// ---------------------------------------------------------------- levels

struct LevelCase {
  const char* name;
  int barSeconds;
  bool previousToday;
  bool lastToday;
  Texts labels;
};

const Texts kAllPrevious{"open previous", "high previous", "low previous", "close previous",
                         "average previous", "bb_2 previous", "bb_0 previous", "bb_-2 previous"};
const Texts kAllToday{"open today", "high today", "low today", "close today", "average today",
                      "sma",        "sma",        "bb_2 today", "bb_0 today", "bb_-2 today"};
const Texts kOpenBandsToday{"open today", "sma", "sma", "bb_2 today", "bb_0 today", "bb_-2 today"};
Texts operator+(Texts a, const Texts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two rows of a table after the indicator step: every level column known, bb_zscore and the
// sign column giving nothing. Dates are instants (UTC wall clock) on 10 April or before.
Frame twoRows(bool previousToday, bool lastToday) {
  const auto day = [](bool today) { return Clock::fromEastern(2024, 4, today ? 10 : 8, 12); };
  Value rows = Value::array();
  rows.push_back({{"date", hobkit::frame::timeCell(day(previousToday))}, {"open", 10.0}, {"high", 11.0}, {"low", 9.0},
                  {"close", 10.5}, {"average", 10.2}, {"sma_5", 10.1}, {"5±", "+"}, {"sma_20", 9.9}, {"20±", "+"},
                  {"bb_2", 12.0}, {"bb_0", 10.0}, {"bb_-2", 8.0}, {"bb_zscore", 0.3}});
  rows.push_back({{"date", hobkit::frame::timeCell(day(lastToday))}, {"open", 10.5}, {"high", 12.0}, {"low", 10.0},
                  {"close", 11.5}, {"average", 11.0}, {"sma_5", 10.6}, {"5±", "+"}, {"sma_20", 10.0}, {"20±", "+"},
                  {"bb_2", 12.5}, {"bb_0", 10.2}, {"bb_-2", 7.9}, {"bb_zscore", 0.8}});
  return Frame::fromRecords(rows);
}

const date::time_zone* utc() { return date::locate_zone("UTC"); }
date::local_seconds tenthOfApril() { return date::local_seconds{date::local_days{date::year{2024} / 4 / 10}}; }

std::vector<host::LevelLevels> levelsOf(const Frame& t, int barSeconds) {
  return du::levelsFromTable(t, barSeconds, tenthOfApril(), utc());
}
Texts labelsOf(const std::vector<host::LevelLevels>& levels) {
  Texts out;
  for (const auto& l : levels) out.push_back(l.label);
  return out;
}

TEST(DayLevelsLevels, WhichLevelsPerBarLengthAndTodayFlag) {
  const LevelCase cases[] = {
      {"minute bars: the last row only", 60, true, true, kAllToday},
      {"just below 300 s", 299, false, false, kAllToday},
      {"300 s uses the previous row", 300, true, true, kAllPrevious + kAllToday},
      {"1799 s keeps all of today's bar", 1799, true, true, kAllPrevious + kAllToday},
      {"1800 s: today's bars give open and bands", 1800, true, true,
       Texts{"open previous", "bb_2 previous", "bb_0 previous", "bb_-2 previous"} + kOpenBandsToday},
      {"hourly, both of today", 3600, true, true,
       Texts{"open previous", "bb_2 previous", "bb_0 previous", "bb_-2 previous"} + kOpenBandsToday},
      {"daily, the last bar today", 86400, false, true, kAllPrevious + kOpenBandsToday},
      {"daily on a weekend: no bar of today", 86400, false, false, kAllPrevious + kAllToday},
  };
  for (const auto& c : cases)
    EXPECT_EQ(labelsOf(levelsOf(twoRows(c.previousToday, c.lastToday), c.barSeconds)), c.labels) << c.name;
}

TEST(DayLevelsLevels, LookbacksValuesAndOrder) {
  const auto levels = levelsOf(twoRows(false, false), 86400);
  ASSERT_EQ(levels.size(), 18u);
  // The previous row first: open previous with the bar length and its duration text.
  EXPECT_EQ(levels[0].label, "open previous");
  EXPECT_EQ(levels[0].lookback, 86400);
  EXPECT_EQ(levels[0].lookbackName, host::convert_time(86400));
  EXPECT_DOUBLE_EQ(levels[0].value, 10.0);
  const auto& sma20 = levels[14];
  EXPECT_EQ(sma20.label, "sma");
  EXPECT_EQ(sma20.lookback, 20);
  EXPECT_EQ(sma20.lookbackName, "20");
  EXPECT_DOUBLE_EQ(sma20.value, 10.0);
  const auto& lower = levels[17];
  EXPECT_EQ(lower.label, "bb_-2 today");
  EXPECT_EQ(lower.lookback, -2);
  EXPECT_EQ(lower.lookbackName, "-2");
  EXPECT_DOUBLE_EQ(lower.value, 7.9);
}

TEST(DayLevelsLevels, UnknownValuesAndAOneRowTableGiveFewerLevels) {
  Frame t = twoRows(false, false);
  t.at(0, "bb_2") = std::nan("");
  t.at(1, "sma_5") = nullptr;
  const Texts labels = labelsOf(levelsOf(t, 300));
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "bb_2 previous"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "sma"), 1);
  // One bar: no previous row to read, the last row's levels all the same.
  EXPECT_EQ(labelsOf(levelsOf(t.take({1}), 300)),
            (Texts{"open today", "high today", "low today", "close today", "average today", "sma", "bb_2 today",
                   "bb_0 today", "bb_-2 today"}));
}

TEST(DayLevelsLevels, CalendarDatesCountAsTheirMidnight) {
  const Frame t = du::dayLevelsTable(dailyBars(std::vector<double>(20, 50.0), 22), 2, true);  // 22 Mar .. 10 Apr
  ASSERT_EQ(t.at(19, "date"), "2024-04-10");
  const Texts labels = labelsOf(levelsOf(t, 86400));
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "high today"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "high previous"), 1);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "open today"), 1);
}

// ---------------------------------------------------------------- whole runs

// The simulated broker with history answers prepared by the test; without one it asks the
// host's simulated market. Every request is kept.
class HistoryBroker : public ib::SimBroker {
 public:
  HistoryBroker(boost::asio::any_io_executor ex, ib::BrokerClient& market)
      : SimBroker(ex, quietOptions()), market_(market) {}
  boost::asio::awaitable<std::vector<ib::BarData>> reqHistoricalDataAsync(ib::Contract contract,
                                                                         ib::HistoricalRequest request) override {
    requests.push_back({contract, request});
    if (answer) co_return *answer;
    co_return co_await market_.reqHistoricalDataAsync(std::move(contract), std::move(request));
  }
  std::optional<std::vector<ib::BarData>> answer;
  std::vector<std::pair<ib::Contract, ib::HistoricalRequest>> requests;

 private:
  static ib::SimOptions quietOptions() {
    ib::SimOptions o;
    o.autoTick = false;
    return o;
  }
  ib::BrokerClient& market_;
};

class DayLevelsTest : public HostTest {
 protected:
  DayLevelsTest() : broker(th->io().get_executor(), th->broker()) {
    dispatch = std::make_unique<hobkit::dispatch::Dispatch>(cmds::CMD_TABLE(), [this](hobkit::dispatch::Op& op) {
      if (auto* iop = dynamic_cast<cmds::IOp*>(&op)) {
        iop->state = &state();
        iop->ib = &broker;
        iop->cache = &th->cache();
      }
    });
  }
  Value daylevels(std::string line) { return th->wait(dispatch->runop("daylevels " + std::move(line))); }

  static nlohmann::json readJson(const fs::path& p) {
    std::ifstream in(p);
    EXPECT_TRUE(in.good()) << p;
    return nlohmann::json::parse(in);
  }
  fs::path bardb() const { return th.dataDir() / "bardb"; }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bardb(), ec)) out.push_back(e.path().filename());
    return out;
  }
  std::map<int, std::shared_ptr<host::LevelBreacher>> levelsOf(const std::string& key) {
    auto rec = state().quoteState.get(key);
    return rec ? rec->levels : std::map<int, std::shared_ptr<host::LevelBreacher>>{};
  }

  testsupport::ScopedEnv dataDirEnv{"QUORVEX_DATA_DIR", std::nullopt};
  HistoryBroker broker;
  std::unique_ptr<hobkit::dispatch::Dispatch> dispatch;
};

std::vector<double> goldenCloses() {
  std::vector<double> out;
  for (int i = 0; i < 25; ++i) out.push_back(100 + (i * 37 % 11) - 5 + 0.25 * (i % 4));
  return out;
}

TEST_F(DayLevelsTest, DailyRunRequestsPrintsWritesAndStores) {
  broker.answer = dailyBars(goldenCloses(), 17);  // 17 March .. 10 April
  EXPECT_TRUE(daylevels("aapl").is_null());

  ASSERT_EQ(broker.requests.size(), 1u);
  const auto& [contract, request] = broker.requests[0];
  EXPECT_EQ(contract.symbol, "AAPL");
  EXPECT_EQ(contract.secType, "STK");
  EXPECT_EQ(request.endDateTime, "");
  EXPECT_EQ(request.durationStr, "7 D");
  EXPECT_EQ(request.barSizeSetting, "1 day");
  EXPECT_EQ(request.whatToShow, "TRADES");
  EXPECT_FALSE(request.useRTH);
  EXPECT_FALSE(request.keepUpToDate);
  EXPECT_EQ(request.timeout, 6);

  ASSERT_EQ(tables.titles(), Texts{"AAPL History"});
  EXPECT_EQ(tables.tables()[0].frame.size(), 25u);
  const fs::path file = bardb() / "AAPL.86400.table.json";
  EXPECT_TRUE(log.contains("Bar length: 1 day (86400 seconds)"));
  EXPECT_TRUE(log.contains("Saved to: " + file.string()));
  EXPECT_TRUE(log.messages(Level::error).empty());
  EXPECT_TRUE(log.messages(Level::warning).empty());

  // The file, read with a parser of its own.
  const nlohmann::json doc = readJson(file);
  EXPECT_EQ(doc["schema"]["primaryKey"], nlohmann::json::array({"index"}));
  const auto& fields = doc["schema"]["fields"];
  ASSERT_EQ(fields.size(), 30u);
  auto typeOf = [&](const std::string& name) {
    for (const auto& f : fields)
      if (f["name"] == name) return f["type"].get<std::string>();
    return std::string("(none)");
  };
  EXPECT_EQ(fields[0]["name"], "index");
  EXPECT_EQ(fields[1]["name"], "date");
  EXPECT_EQ(typeOf("date"), "string");
  EXPECT_EQ(typeOf("barCount"), "integer");
  EXPECT_EQ(typeOf("volume"), "integer");
  EXPECT_EQ(typeOf("close"), "number");
  EXPECT_EQ(typeOf("sma_325"), "number");
  EXPECT_EQ(typeOf("5±"), "string");
  const auto& data = doc["data"];
  ASSERT_EQ(data.size(), 25u);
  EXPECT_EQ(data[0]["index"], 0);
  EXPECT_EQ(data[24]["index"], 24);
  EXPECT_EQ(data[0]["date"], "2024-03-17");
  EXPECT_EQ(data[24]["date"], "2024-04-10");
  EXPECT_TRUE(data[0]["diff"].is_null());
  EXPECT_TRUE(data[18]["bb_2"].is_null());
  EXPECT_TRUE(data[19]["bb_2"].is_number());
  EXPECT_TRUE(data[24]["sma_30"].is_null());
  for (const auto& row : data) {
    const std::string side = row["5±"];
    EXPECT_TRUE(side == "+" || side == "-" || side == "=") << side;
    EXPECT_EQ(row["325±"], "=");
  }

  // The hierarchy of one-day bars, the last bar being today's.
  const auto stored = levelsOf("AAPL");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored.count(86400));
  EXPECT_EQ(stored.at(86400)->barSeconds, 86400);
  EXPECT_EQ(labelsOf(stored.at(86400)->levels()),
            (kAllPrevious + Texts{"open today", "sma", "sma", "sma", "bb_2 today", "bb_0 today", "bb_-2 today"}));
  EXPECT_TRUE(log.contains("[AAPL] Created Level Breacher alerting hierarchy:\n" + host::describe(*stored.at(86400))));
}

// Levels that daylevels stores, or that alert enables again after "off" (any word but the
// disabling ones enables: "on", "add"), take each side from the live price at that moment, so
// the first market step across them warns; with no live price then (NaN), the first known
// price only learns the sides and the next crossing warns.
TEST_F(DayLevelsTest, LevelsTakeTheirSidesFromTheLivePriceWhenStoredOrEnabledAgain) {
  struct Row {
    const char* way;
    const char* enabling;  // the alert line after "off"; none: daylevels alone
    bool livePrice;
  };
  const Row rows[] = {
      {"daylevels", nullptr, true},           {"daylevels", nullptr, false},
      {"alert on after off", "alert AAPL on bar", true},   {"alert on after off", "alert AAPL on bar", false},
      {"alert add after off", "alert AAPL add bar", true}, {"alert add after off", "alert AAPL add bar", false},
  };
  run("add AAPL");
  auto quote = state().quoteState.get("AAPL");
  ASSERT_TRUE(quote);
  auto setPrice = [&](double p) {
    quote->ticker->bid = quote->ticker->ask = quote->ticker->last = p;
    quote->ticker->close = kNaN;
  };
  auto step = [&](double p) {
    setPrice(p);
    log.clear();
    th->broker().pendingTickersEvent.emit({quote->ticker});
    return log.messages(Level::warning).size();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.way) + (row.livePrice ? ", live price" : ", no live price"));
    broker.answer = dailyBars(goldenCloses(), 17);
    setPrice(row.enabling || !row.livePrice ? kNaN : 1.0);  // the market may move it while daylevels runs
    daylevels("aapl");
    auto lb = levelsOf("AAPL")[86400];
    ASSERT_TRUE(lb);
    double low = kInf, high = -kInf;
    std::size_t known = 0;
    for (const auto& l : lb->levels()) {
      if (std::isnan(l.value)) continue;
      ++known;
      low = std::min(low, l.value);
      high = std::max(high, l.value);
    }
    ASSERT_GT(known, 0u);
    ASSERT_GT(low, 1.0);
    if (row.enabling) {
      run("alert AAPL off bar");
      ASSERT_FALSE(lb->enabled);
      setPrice(row.livePrice ? low - 1 : kNaN);
      run(row.enabling);
      ASSERT_TRUE(lb->enabled);
    }
    // The price the levels were given, and the two ends beyond every level.
    const double given = quote->current();
    ASSERT_EQ(std::isnan(given), !row.livePrice) << given;
    ASSERT_TRUE(std::isnan(given) || given < low || given > high) << given;
    const double across = given > high ? low - 1 : high + 1, back = given > high ? high + 1 : low - 1;
    EXPECT_EQ(step(across), row.livePrice ? known : 0u) << "the first step, across every level";
    EXPECT_EQ(step(back), known) << "back across every level";
    quote->levels.clear();
  }
}

TEST_F(DayLevelsTest, TheFileMatchesTheGoldenTable) {
  broker.answer = dailyBars(goldenCloses(), 17);
  daylevels("AAPL");
  std::ifstream golden(std::string(QUORVEX_FIXTURES_DIR) + "/daylevels/AAPL.86400.table.json");
  ASSERT_TRUE(golden.good());
  EXPECT_EQ(readJson(bardb() / "AAPL.86400.table.json"), nlohmann::json::parse(golden));
}

TEST_F(DayLevelsTest, ExactHalvesOfAveragesAndBandsGoToTheEvenDigitInTheFileAndTheLevels) {
  // Each history's cells are exact halves at the cent. Ten closes summing to 1911.15 average
  // 191.115 (the floating-point sum puts the mean just below: 191.11 was stored), 1001.85 / 10 =
  // 100.185 (the floating-point mean lies above: 100.19), and 500.625 / 5 = 100.125 is a half in
  // binary too. Ten closes a cent apart from ten others have a deviation of half a cent, so their
  // bands are halves as well.
  const auto repeat = [](double a, double b, std::size_t each) {
    std::vector<double> out(each, a);
    out.insert(out.end(), each, b);
    return out;
  };
  struct Cell {
    std::size_t row;
    const char* column;
    nlohmann::json want;
  };
  struct Case {
    const char* what;
    std::vector<double> closes;
    std::vector<Cell> cells;
  };
  const Case cases[] = {
      {"floating-point means below the half",
       repeat(191.11, 191.12, 10),
       {{14, "sma_10", 191.12}, {14, "10±", "="}, {19, "sma_20", 191.12}, {19, "20±", "="}, {19, "bb_0", 191.12},
        {19, "sma_10", 191.12}}},
      {"floating-point bands on the wrong side of the half",
       repeat(191.12, 191.11, 10),
       {{19, "bb_2", 191.12}, {19, "bb_0", 191.12}, {19, "bb_-2", 191.1}, {19, "sma_20", 191.12}, {19, "20±", "-"}}},
      {"floating-point mean above the half",
       repeat(100.18, 100.19, 5),
       {{9, "sma_10", 100.18}, {9, "10±", "+"}, {9, "sma_5", 100.19}}},
      {"bands of a lower price",
       repeat(100.01, 100.0, 10),
       {{19, "bb_2", 100.02}, {19, "bb_0", 100.0}, {19, "bb_-2", 100.0}}},
      {"a half in binary", {100, 100.25, 100, 100.25, 100.125}, {{4, "sma_5", 100.12}, {4, "5±", "+"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    broker.answer = dailyBars(c.closes, 2);
    daylevels("AAPL");
    const nlohmann::json data = readJson(bardb() / "AAPL.86400.table.json")["data"];
    ASSERT_EQ(data.size(), c.closes.size());
    for (const auto& [row, column, want] : c.cells) EXPECT_EQ(data[row][column], want) << row << " " << column;

    // The last row's averages and bands are the stored levels.
    ASSERT_TRUE(levelsOf("AAPL").count(86400));
    const auto levels = levelsOf("AAPL").at(86400)->levels();
    const std::size_t last = c.closes.size() - 1;
    for (const auto& [row, column, want] : c.cells) {
      const std::string name = column;
      if (row != last || !want.is_number() || !(name.starts_with("sma") || name.starts_with("bb"))) continue;
      const auto it = std::find_if(levels.begin(), levels.end(), [&](const host::LevelLevels& l) {
        return name.starts_with("sma") ? l.label == "sma" && "sma_" + l.lookbackName == name
                                       : l.label == name + " today";
      });
      ASSERT_NE(it, levels.end()) << name;
      EXPECT_EQ(it->value, want.get<double>()) << name;
    }
  }
}

TEST_F(DayLevelsTest, EveryExactHalfOfTheSimulatedHistoryGoesToTheEvenDigit) {
  // A year of the simulated market's daily cent prices. Every average is worked out here in
  // whole cents: sum / n, a remainder of exactly half of n being a half, which goes to the even cent.
  daylevels("SPY 365");
  const nlohmann::json data = readJson(bardb() / "SPY.86400.table.json")["data"];
  ASSERT_GT(data.size(), 200u);
  std::vector<long long> cents;
  for (const auto& row : data) {
    const double close = row["close"];
    ASSERT_EQ(std::round(close * 100) / 100, close) << close;  // a cent price
    cents.push_back(std::llround(close * 100));
  }
  int halves = 0;
  for (long long n : {5, 10, 20, 30, 60, 220}) {
    const std::string column = "sma_" + std::to_string(n);
    for (std::size_t r = static_cast<std::size_t>(n) - 1; r < cents.size(); ++r) {
      long long sum = 0;
      for (std::size_t i = r + 1 - static_cast<std::size_t>(n); i <= r; ++i) sum += cents[i];
      long long whole = sum / n, twiceRest = 2 * (sum % n);
      if (twiceRest == n) ++halves;
      if (twiceRest > n || (twiceRest == n && whole % 2 != 0)) ++whole;
      EXPECT_EQ(data[r][column], static_cast<double>(whole) / 100) << column << " row " << r;
      if (n == 20) {
        EXPECT_EQ(data[r]["bb_0"], data[r][column]) << r;
      }
    }
  }
  EXPECT_GT(halves, 20) << halves;
}

TEST_F(DayLevelsTest, DataDirectoryFromTheEnvironmentAndAReplacedFile) {
  testsupport::ScratchDir elsewhere;
  dataDirEnv.set((elsewhere.path() / "deep" / "er").string());
  broker.answer = dailyBars(goldenCloses());
  daylevels("AAPL");
  broker.answer = dailyBars({1, 2, 3});
  daylevels("AAPL");
  const fs::path file = elsewhere.path() / "deep" / "er" / "bardb" / "AAPL.86400.table.json";
  EXPECT_EQ(readJson(file)["data"].size(), 3u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it
  EXPECT_FALSE(fs::exists(bardb()));
}

TEST_F(DayLevelsTest, AFutureIsAskedAsTheContinuousFutureAndKeyedByItsBarLength) {
  broker.answer = dailyBars(goldenCloses());
  daylevels("/ESM4 10 \"5 mins\"");
  ASSERT_EQ(broker.requests.size(), 1u);
  const ib::Contract& asked = broker.requests[0].first;
  EXPECT_EQ(asked.secType, "CONTFUT");
  EXPECT_EQ(asked.localSymbol, "ESM4");
  EXPECT_EQ(broker.requests[0].second.durationStr, "10 D");
  EXPECT_EQ(broker.requests[0].second.barSizeSetting, "5 mins");
  const std::string key = host::lookupKey(asked);
  ASSERT_TRUE(state().quoteState.contains(key));
  EXPECT_EQ(state().quoteState.at(key).contract().secType, "FUT");  // the live quote's contract is untouched
  EXPECT_EQ(files(), std::vector<fs::path>{du::barTableFileName(key, 300)});
  EXPECT_EQ(du::barTableFileName(key, 300).front(), ',');

  // A second bar length adds an entry; the same one again replaces its entry only.
  daylevels("/ESM4 400 \"1 hour\"");
  EXPECT_EQ(broker.requests.back().second.durationStr, "2 Y");
  const auto first = levelsOf(key);
  ASSERT_EQ(first.size(), 2u);
  daylevels("/ESM4 10 \"5 mins\"");
  const auto second = levelsOf(key);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second.at(300), first.at(300));
  EXPECT_EQ(second.at(3600), first.at(3600));
}

TEST_F(DayLevelsTest, RunsOnTheSimulatedHistory) {
  // No prepared answer: the host's simulated market gives the bars.
  daylevels("SPY 30 \"1 hour\"");
  ASSERT_EQ(tables.tables().size(), 1u);
  EXPECT_GT(tables.tables()[0].frame.size(), 20u);
  const nlohmann::json doc = readJson(bardb() / "SPY.3600.table.json");
  EXPECT_EQ(doc["schema"]["fields"][1], (nlohmann::json{{"name", "date"}, {"type", "datetime"}}));
  const std::string first = doc["data"][0]["date"];
  EXPECT_EQ(first.size(), 19u) << first;  // wall clock without an offset: YYYY-MM-DDTHH:MM:SS
  EXPECT_EQ(first[10], 'T');
  ASSERT_TRUE(levelsOf("SPY").count(3600));
  EXPECT_FALSE(levelsOf("SPY").at(3600)->levels().empty());

  // The simulated market answers the continuous future too.
  daylevels("/ESM4 2 \"5 mins\"");
  EXPECT_TRUE(fs::exists(bardb() / ",ESM4.300.table.json"));
  ASSERT_TRUE(levelsOf("/ESM4").count(300));
  EXPECT_TRUE(log.messages(Level::error).empty());
}

TEST_F(DayLevelsTest, OneBarStoresTheLastRowsLevels) {
  broker.answer = dailyBars({100.25}, 10);
  daylevels("AAPL 1 \"5 mins\"");
  EXPECT_TRUE(log.messages(Level::error).empty());
  ASSERT_TRUE(levelsOf("AAPL").count(300));
  EXPECT_EQ(labelsOf(levelsOf("AAPL").at(300)->levels()),
            (Texts{"open today", "high today", "low today", "close today", "average today"}));
}

TEST_F(DayLevelsTest, AQuoteNotLiveIsWarnedAboutAndNothingStored) {
  run("add AAPL");
  auto record = state().quoteState.get("AAPL");
  state().quoteState.erase("AAPL");  // still row :0 of the displayed list
  broker.answer = dailyBars(goldenCloses());
  daylevels(":0");
  EXPECT_TRUE(fs::exists(bardb() / "AAPL.86400.table.json"));
  EXPECT_EQ(log.messages(Level::warning),
            Texts{"[AAPL] Symbol not tracked in quoteState, skipping level update (run 'add AAPL' first to enable "
                  "live tracking)"});
  EXPECT_TRUE(record->levels.empty());
  EXPECT_FALSE(state().quoteState.contains("AAPL"));
}

TEST_F(DayLevelsTest, BadInputChangesNothing) {
  struct Case {
    const char* line;
    bool answered;  // the broker has bars for it
    std::string error;
    std::size_t requests;
    bool fails;  // the line counts as failed (a console's -c run ends with status 1)
  };
  const std::string sizes =
      "the bar sizes are: 1 secs, 5 secs, 10 secs, 15 secs, 30 secs, 1 min, 2 mins, 3 mins, 5 mins, 10 mins, "
      "15 mins, 20 mins, 30 mins, 1 hour, 2 hours, 3 hours, 4 hours, 8 hours, 1 day, 1 week, 1 month";
  const std::string lookback = "' rejected: the lookback is a whole number of days from 1 to 36500 (100 years)";
  const Case cases[] = {
      {"AAPL 7 \"1 Day\"", true, "Unknown bar size '1 Day'; " + sizes, 0, true},
      {"AAPL 7 \"2 days\"", true, "Unknown bar size '2 days'; " + sizes, 0, true},
      {"AAPL 9223372036854775807", true, "[daylevels] back: '9223372036854775807" + lookback, 0, true},
      {"AAPL 36501 \"5 mins\"", true, "[daylevels] back: '36501" + lookback, 0, true},
      {"AAPL 0", true, "[daylevels] back: '0" + lookback, 0, true},
      {"AAPL -7", true, "[daylevels] back: '-7" + lookback, 0, true},
      {"NOSUCHSYM", true, "Symbol not found? Can't perform a lookup!", 0, true},
      {"AAPL", false, "No result?", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    tables.clear();
    broker.requests.clear();
    broker.answer = c.answered ? dailyBars(goldenCloses()) : std::vector<ib::BarData>{};
    const std::size_t failuresBefore = dispatch->failures();
    EXPECT_TRUE(daylevels(c.line).is_null());
    EXPECT_EQ(log.messages(Level::error), Texts{c.error});  // the one line, no second report of it
    EXPECT_TRUE(log.messages(Level::exception).empty());
    EXPECT_EQ(dispatch->failures() - failuresBefore, c.fails ? 1u : 0u);
    EXPECT_EQ(broker.requests.size(), c.requests);
    EXPECT_TRUE(tables.tables().empty());
    EXPECT_FALSE(fs::exists(bardb()));
    EXPECT_TRUE(levelsOf("AAPL").empty());
  }
  // An unknown bar size is refused before the symbol is looked up: no quote was made live by it.
  EXPECT_EQ(state().quoteState.keys(), Texts{"AAPL"});

  // Run by another command, a refused line is an error its caller sees, reported once.
  log.clear();
  EXPECT_THROW(th->wait(dispatch->runoplive("daylevels", "AAPL 7 \"2 days\"")), hobkit::dispatch::RunError);
  EXPECT_EQ(log.messages(Level::error), Texts{"Unknown bar size '2 days'; " + sizes});
  EXPECT_TRUE(log.messages(Level::exception).empty());
}

// An empty history is no table: the line fails and the table an earlier run wrote is kept byte
// for byte, and so are the levels it stored.
TEST_F(DayLevelsTest, AnEmptyHistoryKeepsTheTableAnEarlierRunWrote) {
  broker.answer = dailyBars(goldenCloses());
  daylevels("AAPL");
  const fs::path table = bardb() / "AAPL.86400.table.json";
  ASSERT_TRUE(fs::exists(table));
  const std::string old = testsupport::slurp(table);
  const auto levels = levelsOf("AAPL");
  log.clear();
  broker.answer = std::vector<ib::BarData>{};
  const std::size_t failuresBefore = dispatch->failures();
  daylevels("AAPL");
  EXPECT_EQ(dispatch->failures(), failuresBefore + 1);
  EXPECT_EQ(log.messages(Level::error), Texts{"No result?"});
  EXPECT_EQ(testsupport::slurp(table), old);
  EXPECT_EQ(levelsOf("AAPL").size(), levels.size());
}

TEST_F(DayLevelsTest, TheLongestLookbackIsAskedInYears) {
  broker.answer = dailyBars(goldenCloses());
  const std::size_t failuresBefore = dispatch->failures();
  daylevels("AAPL 36500");
  ASSERT_EQ(broker.requests.size(), 1u);
  EXPECT_EQ(broker.requests[0].second.durationStr, "100 Y");
  EXPECT_EQ(dispatch->failures(), failuresBefore);
  EXPECT_TRUE(log.messages(Level::error).empty());
}

TEST_F(DayLevelsTest, AnUnwritableDataDirectoryStoresNothing) {
  testsupport::ScratchDir elsewhere;
  const fs::path blocker = elsewhere.path() / "file";
  std::ofstream(blocker) << "in the way";
  dataDirEnv.set(blocker.string());  // bardb would have to be made inside a regular file
  broker.answer = dailyBars(goldenCloses());
  EXPECT_TRUE(daylevels("AAPL").is_null());
  const Texts errors = log.messages(Level::exception);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[daylevels] Command failed"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("cannot create the directory"), std::string::npos) << errors[0];
  EXPECT_TRUE(levelsOf("AAPL").empty());

  // A directory in the place of the file: the write fails and nothing is stored either.
  log.clear();
  dataDirEnv.set(std::nullopt);
  fs::create_directories(bardb() / "AAPL.86400.table.json");
  EXPECT_TRUE(daylevels("AAPL").is_null());
  ASSERT_EQ(log.messages(Level::exception).size(), 1u);
  EXPECT_TRUE(levelsOf("AAPL").empty());
}

}  // namespace
}  // namespace quorvex::test
