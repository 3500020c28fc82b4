#pragma once
// Private to the simulated market's sources: the deterministic randomness every price is drawn
// from, rounding to ticks, text and calendar helpers, and the rules of the option trading
// classes. Users of the market include market.hpp only.
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/text.hpp"
#include "ib/sim/market.hpp"

namespace ib::sim::detail {

// ---------------------------------------------------------------- deterministic randomness

inline std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0,
                         std::uint64_t d = 0, std::uint64_t e = 0) {
  std::uint64_t h = splitmix(a);
  h = splitmix(h ^ b);
  h = splitmix(h ^ c);
  h = splitmix(h ^ d);
  h = splitmix(h ^ e);
  return h;
}

inline std::uint64_t textHash(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a: stable across platforms and runs
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 1099511628211ULL;
  }
  return h;
}

inline double uniform(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

inline double normal(std::uint64_t h) {
  double u1 = uniform(splitmix(h ^ 0x51ed270b27f1a3c5ULL));
  double u2 = uniform(splitmix(h ^ 0x2545f4914f6cdd1dULL));
  if (u1 < 1e-300) u1 = 1e-300;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// Salts that keep the random streams apart.
enum Salt : std::uint64_t {
  kStep = 1,
  kClose,
  kOpen,
  kSpread,
  kBidSize,
  kAskSize,
  kLastSide,
  kLastSize,
  kExchanges,
  kOpenInterest,
  kBook,
  kBar,
  kBarHigh,
  kBarLow,
  kBarVolume,
  kFund,
  kBookGap,
  kBookMakers,
};

// ---------------------------------------------------------------- numbers

inline double roundTo(double x, double tick) {
  double r = std::round(x / tick) * tick;
  return std::round(r * 1e8) / 1e8;
}
inline double floorTo(double x, double tick) {
  double r = std::floor(x / tick + 1e-9) * tick;
  return std::round(r * 1e8) / 1e8;
}
inline double ceilTo(double x, double tick) {
  double r = std::ceil(x / tick - 1e-9) * tick;
  return std::round(r * 1e8) / 1e8;
}

inline std::string upper(std::string s) {
  for (auto& ch : s) ch = hobkit::text::toUpperAscii(ch);
  return s;
}

inline std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

inline bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr double kTradingSecondsPerYear = 252.0 * 6.5 * 3600.0;

inline const date::time_zone* eastern() {
  static const date::time_zone* tz = date::locate_zone("America/New_York");
  return tz;
}

// ---------------------------------------------------------------- calendar (calendar.cpp)

Day thirdFriday(int year, unsigned month);
Day addMonths(Day d, int n);
bool isWeekday(const Day& d);

// ---------------------------------------------------------------- option classes

struct ClassRule {
  std::string underlying;
  std::string tradingClass;
  int dailyDays = 0;  // the next N weekdays
  int weeks = 0;      // the next N Fridays
  int months = 0;     // the next N third Fridays
  int vixMonths = 0;  // the next N volatility-index monthly Wednesdays
  int vixWeeks = 0;   // the next N Wednesdays that are not monthly ones
  std::string multiplier = "100";
  bool indexClass = false;
};

// The option classes listed on the drivers (listings.cpp); made once, on the first call.
const std::vector<ClassRule>& rulesFor(const std::vector<Driver>& drivers);

// ---------------------------------------------------------------- quotes (quotes.cpp)

// One to five exchange letters, the exchanges quoting a side, drawn from `h`.
std::string exchangeLetters(std::uint64_t h);

}  // namespace ib::sim::detail
