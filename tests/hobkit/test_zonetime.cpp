#include "hobkit/zonetime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/utc.hpp"
#include "support/zone_rules.hpp"

namespace {

using namespace std::chrono;

std::string local(const char* zone, system_clock::time_point t) {
  return date::format("%F %T", hobkit::zonetime::localTime(date::locate_zone(zone), floor<seconds>(t)));
}

}  // namespace

// The zone's table while it lasts, its rule after it: summer time in both hemispheres, none
// where the zone has none.
TEST(ZoneTime, KeepsSummerTimeInEveryYear) {
  using testsupport::utc;
  struct Case {
    const char* zone;
    system_clock::time_point at;
    std::string local;
  };
  const std::vector<Case> cases{
      {"US/Eastern", utc(2024, 7, 1, 12, 0, 0), "2024-07-01 08:00:00"},
      {"US/Eastern", utc(2037, 12, 1, 12, 0, 0), "2037-12-01 07:00:00"},
      {"US/Eastern", utc(2040, 3, 11, 6, 59, 59), "2040-03-11 01:59:59"},
      {"US/Eastern", utc(2040, 3, 11, 7, 0, 0), "2040-03-11 03:00:00"},
      {"US/Eastern", utc(2040, 11, 4, 5, 59, 59), "2040-11-04 01:59:59"},
      {"US/Eastern", utc(2040, 11, 4, 6, 0, 0), "2040-11-04 01:00:00"},
      {"US/Eastern", utc(2150, 7, 1, 12, 0, 0), "2150-07-01 08:00:00"},
      {"Australia/Sydney", utc(2045, 1, 15, 0, 0, 0), "2045-01-15 11:00:00"},
      {"Australia/Sydney", utc(2045, 7, 15, 0, 0, 0), "2045-07-15 10:00:00"},
      {"Asia/Tokyo", utc(2045, 7, 15, 0, 0, 0), "2045-07-15 09:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(local(c.zone, c.at), c.local) << c.zone;
}

// Every year past the zone files' tables, in both hemispheres: the clock changes exactly when the
// rule says, both ways (instant to wall clock and back), a skipped time gives the change, and a
// time shown twice the earlier instant.
TEST(ZoneTime, FollowsTheRuleInEveryYearAfterTheTable) {
  using testsupport::SummerRule;
  std::vector<std::string> wrong;
  auto check = [&](const SummerRule& r, const char* what, date::sys_seconds got, date::sys_seconds want) {
    if (got != want && wrong.size() < 10)
      wrong.push_back(std::string(r.zone) + " " + what + ": " + date::format("%F %T", got) + " instead of " +
                      date::format("%F %T", want));
  };
  auto checkLocal = [&](const SummerRule& r, const char* what, date::sys_seconds t) {
    const date::time_zone* zone = date::locate_zone(r.zone);
    const auto want = date::local_seconds{(t + r.offsetAt(t)).time_since_epoch()};
    const auto got = hobkit::zonetime::localTime(zone, t);
    if (got != want && wrong.size() < 10)
      wrong.push_back(std::string(r.zone) + " " + what + " at " + date::format("%F %T", t) + ": " +
                      date::format("%F %T", got) + " instead of " + date::format("%F %T", want));
    if (hobkit::zonetime::offset(zone, t) != r.offsetAt(t) && wrong.size() < 10)
      wrong.push_back(std::string(r.zone) + " offset " + what + " at " + date::format("%F %T", t));
  };
  for (const SummerRule& r : testsupport::summerRules()) {
    const date::time_zone* zone = date::locate_zone(r.zone);
    auto sys = [&](date::sys_seconds t, seconds offset) {
      return hobkit::zonetime::sysTime(zone, date::local_seconds{(t + offset).time_since_epoch()});
    };
    for (int y = 2038; y <= 2199; ++y) {
      for (const auto& [change, from, to] : {std::tuple{r.startIn(y), r.standard, r.summer},
                                             std::tuple{r.endIn(y), r.summer, r.standard}}) {
        checkLocal(r, "just before a change", change - seconds{1});
        checkLocal(r, "at a change", change);
        checkLocal(r, "a month after a change", change + date::days{30});
        // Back from the wall clock: the second before the change, and the change itself (when the
        // clock is turned back, the time it then shows was shown an hour before too: the earlier).
        const seconds step = to - from;
        check(r, "back from before a change", sys(change - seconds{1}, from), change - seconds{1});
        check(r, "back from a change", sys(change, to), step > seconds{0} ? change : change + step);
        // The wall-clock times the change skips or shows twice.
        if (step > seconds{0})
          check(r, "a skipped time", sys(change + step / 2, from), change);
        else
          check(r, "a time shown twice", sys(change - step / 2, to), change + step / 2);
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}
