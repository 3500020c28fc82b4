/*
 * Checks the conversion between UTC instants and New York dates and times, in both directions and
 * under both the summer and winter offsets. Fixed clocks pin one instant per check, while clocks
 * taken from a manual clock follow it whenever a test moves the time.
 */
#include <gtest/gtest.h>

#include "quorvex/host/clock.hpp"
#include "support/utc.hpp"

using quorvex::host::Clock;
using quorvex::host::ManualClock;
using namespace std::chrono;

using testsupport::utc;

TEST(Clock, TodayIsTheUsEasternDate) {
  struct Case {
    const char* what;
    Clock::time_point now;
    std::string today;
  };
  const Case cases[] = {
      {"evening in New York is already tomorrow in UTC", utc(2024, 4, 12, 2, 30), "20240411"},
      {"04:00 UTC in summer is midnight EDT", utc(2024, 4, 12, 4, 0), "20240412"},
      {"04:00 UTC in winter is still 23:00 EST", utc(2024, 1, 12, 4, 0), "20240111"},
      {"05:00 UTC in winter is midnight EST", utc(2024, 1, 12, 5, 0), "20240112"},
      {"new year's eve in New York", utc(2025, 1, 1, 3, 0), "20241231"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = Clock::fixed(c.now);
    EXPECT_EQ(clock.todayText(), c.today);
    // The date value, formatted separately, must agree with the clock's own text.
    EXPECT_EQ(Clock::ymdText(clock.today()), c.today);
  }
}

TEST(Clock, FromEasternRoundTripsAndResolvesClockChanges) {
  // 16:15 EDT on 12 April 2024 is 20:15 UTC.
  auto t = Clock::fromEastern(2024, 4, 12, 16, 15);
  EXPECT_EQ(t, utc(2024, 4, 12, 20, 15));
  auto local = Clock::fixed(t).easternNow();
  // Subtracting local midnight leaves the time of day: 20:15 UTC is 16:15 at UTC-4, so the fields
  // are 16 and 15.
  auto tod = date::make_time(local - date::floor<date::days>(local));
  EXPECT_EQ(tod.hours().count(), 16);
  EXPECT_EQ(tod.minutes().count(), 15);

  // 02:30 on 10 March 2024 does not exist in New York: it moves forward to 03:30 EDT (07:30 UTC).
  EXPECT_EQ(Clock::fromEastern(2024, 3, 10, 2, 30), utc(2024, 3, 10, 7, 30));
  // 01:30 on 3 November 2024 happens twice: the earlier one (EDT, 05:30 UTC) is taken.
  EXPECT_EQ(Clock::fromEastern(2024, 11, 3, 1, 30), utc(2024, 11, 3, 5, 30));
}

TEST(Clock, ManualClockMovesEveryCopy) {
  ManualClock manual(utc(2024, 4, 12, 14, 0));
  Clock a = manual.clock();
  // Copied before the time moves, so the later checks on b fail if a copy keeps its own instant.
  Clock b = a;
  manual.advance(hours{12});
  EXPECT_EQ(a.now(), utc(2024, 4, 13, 2, 0));
  EXPECT_EQ(b.todayText(), "20240412");  // 22:00 EDT
  // Midnight EDT, the first instant at which the New York date becomes the 13th.
  manual.set(utc(2024, 4, 13, 4, 0));
  EXPECT_EQ(b.todayText(), "20240413");
}
