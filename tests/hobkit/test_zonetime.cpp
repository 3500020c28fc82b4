#include "hobkit/zonetime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utc.hpp"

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
