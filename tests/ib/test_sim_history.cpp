// Bar history of the simulated broker over every bar size, for stocks, indices and continuous
// futures, outside regular hours included.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ib/sim/market.hpp"
#include "sim_fixture.hpp"

namespace ib {
namespace {

using std::chrono::seconds;

// Every bar size the history commands offer, with its length in seconds.
struct Size {
  const char* word;
  long long seconds;
};
constexpr Size kSizes[] = {
    {"1 secs", 1},     {"5 secs", 5},      {"10 secs", 10},    {"15 secs", 15},   {"30 secs", 30},
    {"1 min", 60},     {"2 mins", 120},    {"3 mins", 180},    {"5 mins", 300},   {"10 mins", 600},
    {"15 mins", 900},  {"20 mins", 1200},  {"30 mins", 1800},  {"1 hour", 3600},  {"2 hours", 7200},
    {"3 hours", 10800}, {"4 hours", 14400}, {"8 hours", 28800}, {"1 day", 86400}, {"1 week", 604800},
    {"1 month", 2592000},
};

enum class Kind { stock, index, contfut };

const char* name(Kind k) { return k == Kind::stock ? "AAPL" : k == Kind::index ? "SPX" : "ES CONTFUT"; }

class SimHistory : public testing::SimFixture {
 protected:
  Contract contract(Kind k) {
    if (k == Kind::stock) return qualify(Stock("AAPL"));
    if (k == Kind::index) return qualify(Index("SPX"));
    // A qualified future copied as its continuous form, as the day-levels request makes it.
    Contract c = qualify(Future("ES"));
    c.secType = "CONTFUT";
    return c;
  }

  std::vector<BarData> bars(Kind k, const std::string& size, const std::string& duration) {
    HistoricalRequest r;
    r.durationStr = duration;
    r.barSizeSetting = size;
    r.whatToShow = "TRADES";
    r.useRTH = false;
    r.timeout = 6;
    return await(broker->reqHistoricalDataAsync(contract(k), r));
  }

  // The US/Eastern wall-clock time of an instant.
  static date::local_seconds local(Time t) {
    static const date::time_zone* const newYork = date::locate_zone("America/New_York");
    return newYork->to_local(std::chrono::floor<seconds>(t));
  }

  // What every answer must hold: bars, ascending, OHLC consistent, spaced by the bar size within
  // one day's session (day and longer bars at midnight US/Eastern), none starting after now.
  void expectSound(const std::vector<BarData>& got, const Size& size, const std::string& what) {
    ASSERT_FALSE(got.empty()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const BarData& b = got[i];
      ASSERT_LE(b.low, b.open) << what << " bar " << i;
      ASSERT_LE(b.low, b.close) << what << " bar " << i;
      ASSERT_LE(b.open, b.high) << what << " bar " << i;
      ASSERT_LE(b.close, b.high) << what << " bar " << i;
      ASSERT_LE(b.date, clock) << what << " bar " << i;
      const auto at = local(b.date);
      const auto day = std::chrono::floor<date::days>(at);
      if (size.seconds >= 86400) {
        ASSERT_EQ(at, day) << what << " bar " << i << " starts after midnight";
      }
      if (i == 0) continue;
      ASSERT_LT(got[i - 1].date, b.date) << what << " bar " << i;
      if (size.seconds < 86400 && std::chrono::floor<date::days>(local(got[i - 1].date)) == day) {
        ASSERT_EQ(b.date - got[i - 1].date, seconds(size.seconds)) << what << " bar " << i;
      }
    }
  }
};

TEST_F(SimHistory, EveryBarSizeAnswersDaysAndYearsForEveryKind) {
  for (Kind k : {Kind::stock, Kind::index, Kind::contfut}) {
    for (const Size& size : kSizes) {
      // Durations with the calendar days they reach back at most (ten weekdays span two weeks).
      for (const auto& [duration, calendarDays] :
           {std::pair<std::string, long long>{"2 D", 2}, {"10 D", 14}, {"1 Y", 365}, {"3 Y", 3 * 365}}) {
        const std::string what = std::string(name(k)) + " / " + size.word + " / " + duration;
        std::vector<BarData> got;
        try {
          got = bars(k, size.word, duration);
        } catch (const BrokerError& e) {
          // Too many bars for one answer is the only refusal here, and only where a market
          // trading round the clock would give more than the limit.
          EXPECT_EQ(e.code(), 162) << what << ": " << e.what();
          EXPECT_GT(calendarDays * 86400 / size.seconds, static_cast<long long>(sim::Market::kMaxHistoryBars))
              << what << ": " << e.what();
          continue;
        }
        expectSound(got, size, what);
      }
    }
  }
}

TEST_F(SimHistory, SessionsAndSpansGiveTheExpectedCounts) {
  // Wednesday 10 April 2024, 11:00 in New York; "2 D" is Tuesday and today until now.
  struct Case {
    Kind kind;
    const char* size;
    const char* duration;
    std::size_t want;
  };
  const Case cases[] = {
      // Stocks trade 04:00-20:00 outside regular hours: 16 h Tuesday, 7 h today.
      {Kind::stock, "1 min", "2 D", 16 * 60 + 7 * 60},
      {Kind::stock, "8 hours", "2 D", 2 + 1},
      // Indices keep their 09:30-16:00 hours: 6.5 h Tuesday, 1.5 h today.
      {Kind::index, "1 min", "2 D", 390 + 90},
      {Kind::index, "4 hours", "2 D", 2 + 1},
      // Futures trade round the clock on weekdays: 24 h Tuesday, 11 h today.
      {Kind::contfut, "1 hour", "2 D", 24 + 11},
      {Kind::contfut, "1 secs", "1 D", 11 * 3600},
      {Kind::stock, "1 day", "2 D", 2},
      {Kind::stock, "1 day", "10 D", 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bars(c.kind, c.size, c.duration).size(), c.want) << name(c.kind) << " / " << c.size << " / " << c.duration;

  // A year of days has its weekdays (a year and a day back, both ends' weekdays counted), and
  // three years three times as many, give or take a day; weeks and months gather them.
  const auto year = bars(Kind::stock, "1 day", "1 Y").size();
  EXPECT_GE(year, 260u);
  EXPECT_LE(year, 262u);
  const auto years = bars(Kind::index, "1 day", "3 Y").size();
  EXPECT_GE(years, 3 * 260u);
  EXPECT_LE(years, 3 * 262u);
  const auto weeks = bars(Kind::contfut, "1 week", "1 Y").size();
  EXPECT_GE(weeks, 52u);
  EXPECT_LE(weeks, 54u);
  const auto months = bars(Kind::stock, "1 month", "3 Y").size();
  EXPECT_GE(months, 36u);
  EXPECT_LE(months, 37u);
}

TEST_F(SimHistory, OverlongRequestsAreRefusedBeforeTheyCostMemoryOrTime) {
  struct Case {
    const char* size;
    const char* duration;
  };
  // Each would be millions of bars, or a span beyond any history; each must fail at once.
  const Case cases[] = {
      {"1 secs", "1 Y"},           {"1 secs", "30 D"},         {"1 min", "30 Y"},
      {"1 day", "100000 D"},       {"1 day", "9999999999 D"},  {"1 secs", "9223372036854775807 S"},
      {"1 day", "9999999 Y"},      {"1 hour", "999999999 W"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(bars(Kind::contfut, c.size, c.duration), BrokerError) << c.size << " / " << c.duration;
}

}  // namespace
}  // namespace ib
