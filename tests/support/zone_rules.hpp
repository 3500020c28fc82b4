#pragma once
// Summer-time rules of a few zones as their governments state them today, written out by hand,
// so tests can check zone conversions in years past the zone files' tables against the rule
// itself rather than against the code under test.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <date/date.h>

namespace testsupport {

// One change of the clock: on the nth (0: the last) `weekday` of `month`, at `at` on the clock
// that holds before the change (24h: the end of that day).
struct ClockChange {
  unsigned month;
  unsigned nth;
  date::weekday weekday;
  std::chrono::minutes at;
};

// A zone with summer time every year: the offsets from UTC outside and inside summer time, and
// the two changes (`start` begins summer time, `end` ends it).
struct SummerRule {
  const char* zone;
  std::chrono::minutes standard;
  std::chrono::minutes summer;
  ClockChange start;
  ClockChange end;

  // The instant of a change in year `y`.
  date::sys_seconds changeAt(const ClockChange& c, int y, std::chrono::minutes before) const {
    const auto ym = date::year{y} / date::month{c.month};
    const date::sys_days day = c.nth == 0 ? date::sys_days{ym / c.weekday[date::last]}
                                          : date::sys_days{ym / c.weekday[c.nth]};
    return day + c.at - before;
  }
  date::sys_seconds startIn(int y) const { return changeAt(start, y, standard); }
  date::sys_seconds endIn(int y) const { return changeAt(end, y, summer); }

  // The offset from UTC at `t` by this rule.
  std::chrono::minutes offsetAt(date::sys_seconds t) const {
    const int y = static_cast<int>(date::year_month_day{date::floor<date::days>(t)}.year());
    const auto s = startIn(y), e = endIn(y);
    const bool inSummer = s < e ? (t >= s && t < e) : (t >= s || t < e);  // southern: across the new year
    return inSummer ? summer : standard;
  }
};

// Both hemispheres, a zone whose file writes its winter as the "summer" of its rule (Dublin),
// and one that changes at midnight (Santiago).
inline std::vector<SummerRule> summerRules() {
  using std::chrono::hours;
  using std::chrono::minutes;
  using date::Saturday;
  using date::Sunday;
  return {
      {"Europe/London", hours{0}, hours{1}, {3, 0, Sunday, hours{1}}, {10, 0, Sunday, hours{2}}},
      {"Europe/Dublin", hours{0}, hours{1}, {3, 0, Sunday, hours{1}}, {10, 0, Sunday, hours{2}}},
      {"America/New_York", hours{-5}, hours{-4}, {3, 2, Sunday, hours{2}}, {11, 1, Sunday, hours{2}}},
      {"Australia/Sydney", hours{10}, hours{11}, {10, 1, Sunday, hours{2}}, {4, 1, Sunday, hours{3}}},
      {"America/Santiago", hours{-4}, hours{-3}, {9, 1, Saturday, hours{24}}, {4, 1, Saturday, hours{24}}},
  };
}

inline const SummerRule& summerRule(const std::string& zone) {
  static const std::vector<SummerRule> rules = summerRules();
  for (const SummerRule& r : rules)
    if (zone == r.zone) return r;
  throw std::invalid_argument("no summer rule written for " + zone);
}

}  // namespace testsupport
