/*
 * Checks the NYSE and XTKS trading calendars through their public interface. Sessions come from
 * schedule(), and the answers of isTradingDay() and holidays() are held against them for the same
 * dates. Many tests are tables of dates with an expected outcome and a reason that SCOPED_TRACE
 * prints on failure. Session times are instants, so they are compared either with fixed UTC
 * instants or, through hhmm(), as wall-clock texts in the calendar's own zone. One test reads a
 * reference CSV and skips itself when that file can't be opened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "hobkit/exchange_calendar.hpp"
#include "hobkit/zonetime.hpp"
#include "support/common.hpp"
#include "support/utc.hpp"

namespace ec = hobkit::exchange_calendar;
using date::year_month_day;
using testsupport::utc;

namespace {

// Builds the date without checking it: year_month_day can hold month 13 or day 0 and then just
// reports ok() as false. The test of impossible days depends on that.
year_month_day day(int y, unsigned m, unsigned d) { return date::year{y} / date::month{m} / date::day{d}; }

// Meant for real dates. The trip through sys_days turns an impossible day into a neighbouring one,
// so 2023-02-29 would print as 2023-03-01.
std::string text(year_month_day d) { return date::format("%F", date::sys_days{d}); }

// The local time of day of an instant in a zone, "HH:MM".
std::string hhmm(ec::Instant t, const date::time_zone* zone) {
  // The floor drops seconds, so a close at 15:59:30 would read "15:59". Tests that need the exact
  // instant compare with utc() instead.
  return date::format("%H:%M", date::floor<std::chrono::minutes>(hobkit::zonetime::localTime(zone, t)));
}

// Both ends of schedule() are inclusive, so passing one day twice asks for that day alone: an
// empty list when the exchange is closed, one session when it trades.
std::vector<ec::Session> one(const ec::Calendar& cal, year_month_day d) { return cal.schedule(d, d); }

// The binary search needs the holiday list in ascending order, which the last test of the calendar
// asserts. Weekends are not in that list, so false doesn't mean that the exchange trades on the
// day.
bool isHoliday(const ec::Calendar& cal, year_month_day d) {
  // The two iterators have to belong to one container. That holds because holidays() hands out a
  // reference to the same stored list at each call, which the last test checks by address.
  return std::binary_search(cal.holidays().begin(), cal.holidays().end(), d);
}

// What a day is on a calendar, seen only through the public interface.
enum class Kind { Closed, Regular, Early };

// Early means "closes at another time than regularClose", so a later close would count as Early
// too. The caller must pass the regular close of this very calendar as local "HH:MM".
Kind kindOf(const ec::Calendar& cal, year_month_day d, const char* regularClose) {
  auto s = one(cal, d);
  if (s.empty()) return Kind::Closed;
  return hhmm(s[0].close, cal.zone()) == regularClose ? Kind::Regular : Kind::Early;
}

}  // namespace

// Codes match exactly: lower case, a trailing space and the empty text are all refused. The error
// text lists the known codes, so a new calendar changes both codes() and the message expected
// here.
TEST(ExchangeCalendar, LookupKnowsExactCodesAndNamesThemWhenItDoesNot) {
  EXPECT_EQ(ec::codes(), (std::vector<std::string>{"NYSE", "XTKS"}));
  const auto& nyse = ec::lookup("NYSE");
  EXPECT_EQ(nyse.code(), "NYSE");
  EXPECT_EQ(nyse.zoneName(), "America/New_York");
  EXPECT_EQ(nyse.zone()->name(), "America/New_York");
  EXPECT_FALSE(nyse.hasBreaks());
  EXPECT_EQ(&nyse, &ec::lookup("NYSE"));  // one shared calendar
  const auto& xtks = ec::lookup("XTKS");
  EXPECT_EQ(xtks.zoneName(), "Asia/Tokyo");
  EXPECT_EQ(xtks.zone()->name(), "Asia/Tokyo");
  EXPECT_TRUE(xtks.hasBreaks());

  // The quotes in the message keep odd input visible: "NYSE " must come back as 'NYSE ' with its
  // space, and the empty code as ''.
  for (const char* code : {"XXXX", "nyse", "NYSE ", ""}) {
    try {
      ec::lookup(code);
      ADD_FAILURE() << "no throw for '" << code << "'";
    } catch (const ec::UnknownExchange& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("no calendar for '{}'; known codes: NYSE, XTKS", code));
    }
  }
}

// An opening at 09:30 in New York is 14:30 UTC in winter and 13:30 UTC in summer, and a 16:00
// close is 21:00 or 20:00 UTC. Comparing instants from both halves of the year catches a calendar
// that applies one fixed offset.
TEST(ExchangeCalendar, NyseRegularDayHoursInBothHalvesOfTheYear) {
  const auto& cal = ec::lookup("NYSE");
  auto winter = one(cal, day(2024, 1, 2));
  ASSERT_EQ(winter.size(), 1u);
  EXPECT_EQ(winter[0].day, day(2024, 1, 2));
  EXPECT_EQ(winter[0].open, utc(2024, 1, 2, 14, 30));
  EXPECT_EQ(winter[0].close, utc(2024, 1, 2, 21, 0));
  // NYSE has no midday break, so both optional break times must be empty, in line with hasBreaks()
  // being false.
  EXPECT_FALSE(winter[0].breakStart);
  EXPECT_FALSE(winter[0].breakEnd);
  auto summer = one(cal, day(2024, 7, 1));
  ASSERT_EQ(summer.size(), 1u);
  EXPECT_EQ(summer[0].open, utc(2024, 7, 1, 13, 30));
  EXPECT_EQ(summer[0].close, utc(2024, 7, 1, 20, 0));
  // The Monday after the spring change of clocks.
  auto afterChange = one(cal, day(2024, 3, 11));
  ASSERT_EQ(afterChange.size(), 1u);
  EXPECT_EQ(afterChange[0].open, utc(2024, 3, 11, 13, 30));
  // Past the zone file's table (2037) the clock keeps changing by the zone's rule: summer and
  // winter sessions of later years open at their own instants, 09:30 on the exchange's clock.
  const struct {
    year_month_day day;
    std::chrono::system_clock::time_point open;
  } far[] = {
      {day(2038, 3, 12), utc(2038, 3, 12, 14, 30)},  // the Friday before the change
      {day(2038, 3, 15), utc(2038, 3, 15, 13, 30)},  // the Monday after it
      {day(2038, 11, 5), utc(2038, 11, 5, 13, 30)},
      {day(2038, 11, 8), utc(2038, 11, 8, 14, 30)},
      {day(2150, 6, 1), utc(2150, 6, 1, 13, 30)},
      {day(2199, 12, 30), utc(2199, 12, 30, 14, 30)},
  };
  // Each far day is checked twice over: as a UTC instant and as wall-clock time. The instant alone
  // shows which offset was used, and the wall clock shows that the zone's rule gives the same
  // answer when converting back.
  for (const auto& f : far) {
    SCOPED_TRACE(text(f.day));
    auto s = one(cal, f.day);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].open, f.open);
    // 390 minutes are the six and a half hours from 09:30 to 16:00: an open at 14:30 UTC gives a
    // close at 21:00 UTC.
    EXPECT_EQ(s[0].close, f.open + std::chrono::minutes(390));
    EXPECT_EQ(hhmm(s[0].open, cal.zone()), "09:30");
    EXPECT_EQ(hhmm(s[0].close, cal.zone()), "16:00");
  }
}

// Observance, Good Friday, one-off closures, early closes and the years a rule starts.
TEST(ExchangeCalendar, NyseFixtureDays) {
  const auto& cal = ec::lookup("NYSE");
  struct Case {
    year_month_day day;
    Kind kind;
    const char* why;
  };
  // Many closures stand beside a day that must come out the other way, so that a rule that is too
  // broad fails as well. May 27, 2024 is Memorial Day and closed, while May 20, also a Monday, is
  // regular; January 19, 1998 is closed, while January 20, 1997 comes before the holiday was kept.
  const Case cases[] = {
      {day(2026, 7, 3), Kind::Closed, "Independence Day on a Saturday, kept on Friday"},
      {day(2026, 7, 2), Kind::Regular, "no early close before an observed Friday"},
      {day(2027, 6, 18), Kind::Closed, "Juneteenth on a Saturday, kept on Friday"},
      {day(2027, 7, 5), Kind::Closed, "Independence Day on a Sunday, kept on Monday"},
      {day(2027, 12, 24), Kind::Closed, "Christmas on a Saturday, kept on Friday"},
      {day(2027, 12, 23), Kind::Regular, "no early close before an observed Christmas"},
      {day(2021, 12, 31), Kind::Regular, "New Year's Day 2022 on a Saturday is not kept"},
      {day(2022, 1, 3), Kind::Regular, "nor on the Monday after"},
      {day(2023, 1, 2), Kind::Closed, "New Year's Day on a Sunday, kept on Monday"},
      {day(2025, 1, 9), Kind::Closed, "one-off closure"},
      {day(2024, 3, 29), Kind::Closed, "Good Friday"},
      {day(2025, 4, 18), Kind::Closed, "Good Friday"},
      {day(2000, 4, 21), Kind::Closed, "Good Friday"},
      {day(2038, 4, 23), Kind::Closed, "Good Friday"},
      {day(2024, 7, 3), Kind::Early, "July 3 on a Wednesday"},
      {day(2024, 12, 24), Kind::Early, "Christmas Eve on a Tuesday"},
      {day(2026, 11, 27), Kind::Early, "day after Thanksgiving"},
      {day(2026, 11, 26), Kind::Closed, "Thanksgiving"},
      {day(2024, 11, 28), Kind::Closed, "Thanksgiving"},
      {day(2024, 11, 21), Kind::Regular, "the third Thursday"},
      {day(2024, 5, 27), Kind::Closed, "Memorial Day, last Monday of May"},
      {day(2024, 5, 20), Kind::Regular, "the Monday before it"},
      {day(2001, 9, 11), Kind::Closed, "one-off closure"},
      {day(2001, 9, 14), Kind::Closed, "one-off closure"},
      {day(2001, 9, 17), Kind::Regular, "reopening"},
      {day(2012, 10, 29), Kind::Closed, "one-off closure"},
      {day(2012, 10, 30), Kind::Closed, "one-off closure"},
      {day(1994, 4, 27), Kind::Closed, "one-off closure"},
      {day(2004, 6, 11), Kind::Closed, "one-off closure"},
      {day(2007, 1, 2), Kind::Closed, "one-off closure"},
      {day(2018, 12, 5), Kind::Closed, "one-off closure"},
      {day(1997, 1, 20), Kind::Regular, "before Martin Luther King Jr. Day was kept"},
      {day(1998, 1, 19), Kind::Closed, "Martin Luther King Jr. Day"},
      {day(2021, 6, 18), Kind::Regular, "before Juneteenth was kept"},
      {day(2022, 6, 20), Kind::Closed, "Juneteenth on a Sunday, kept on Monday"},
      {day(2024, 4, 13), Kind::Closed, "Saturday"},
      {day(2024, 4, 14), Kind::Closed, "Sunday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.day) + ": " + c.why);
    EXPECT_EQ(kindOf(cal, c.day, "16:00"), c.kind);
    EXPECT_EQ(cal.isTradingDay(c.day), c.kind != Kind::Closed);
    // ISO numbering runs from Monday as 1 to Sunday as 7, so a value above 5 is a weekend.
    const bool weekend = date::weekday{date::sys_days{c.day}}.iso_encoding() > 5;
    // A weekend day is closed without being a holiday. Saturday 2024-04-13 must be absent from the
    // list, whereas Friday 2024-03-29 must be in it.
    EXPECT_EQ(isHoliday(cal, c.day), c.kind == Kind::Closed && !weekend);
  }
  // Kind::Early says just that the close isn't 16:00. This pins the time itself: 17:00 UTC in
  // July, at UTC-4, is 13:00 in New York, and the opening stays at its usual hour.
  auto early = one(cal, day(2024, 7, 3));
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].open, utc(2024, 7, 3, 13, 30));
  EXPECT_EQ(early[0].close, utc(2024, 7, 3, 17, 0));
}

// The exchange's published holidays and early closes for 2024-2027, day by day.
TEST(ExchangeCalendar, NyseMatchesThePublishedCalendar) {
  const std::filesystem::path file =
      testsupport::referenceData("calendar/nyse-2024-2027.csv");
  std::ifstream in(file);
  // GTEST_SKIP leaves the test at once, so a machine without the reference data reports a skip and
  // not a failure.
  if (!in) GTEST_SKIP() << testsupport::referenceAbsent(file);
  std::set<std::string> holidays;
  // Keys are dates as "YYYY-MM-DD", the same form that text() and the day loop below produce, so
  // the lookups are plain string comparisons. The values are local closing times.
  std::map<std::string, std::string> earlyCloses;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // date,kind,name,close_time where the name may be quoted with commas inside.
    const auto c1 = line.find(','), c2 = line.find(',', c1 + 1), last = line.rfind(',');
    // The name may hold commas, so the fields are cut from both ends: the first two commas bound
    // the date and the kind, and the last one comes before the close time. With no comma at all c1
    // is npos, c1 + 1 wraps to 0 and c2 is npos too, so this stops before any substr uses a bad
    // position.
    ASSERT_NE(c2, std::string::npos) << line;
    const std::string date = line.substr(0, c1), kind = line.substr(c1 + 1, c2 - c1 - 1);
    if (kind == "holiday") holidays.insert(date);
    else if (kind == "early_close") earlyCloses[date] = line.substr(last + 1);
    else ADD_FAILURE() << "unknown kind in " << line;
  }
  // The totals guard the input itself. With a shortened file the day loop would blame the calendar
  // for holidays that were just not read.
  ASSERT_EQ(holidays.size(), 41u);
  ASSERT_EQ(earlyCloses.size(), 9u);

  const auto& cal = ec::lookup("NYSE");
  const auto sessions = cal.schedule(day(2024, 1, 1), day(2027, 12, 31));
  // The pointers lead into sessions, which is const and lives to the end of the test, so they stay
  // valid.
  std::map<std::string, const ec::Session*> byDay;
  for (const auto& s : sessions) byDay[text(s.day)] = &s;
  // Walks every calendar day and not just the sessions. That way both a session on a closed day
  // and a missing session on an open day are found.
  for (auto d = date::sys_days{day(2024, 1, 1)}; d <= date::sys_days{day(2027, 12, 31)}; d += date::days{1}) {
    const std::string t = date::format("%F", d);
    SCOPED_TRACE(t);
    const bool weekend = date::weekday{d}.iso_encoding() > 5;
    const auto it = byDay.find(t);
    if (weekend || holidays.count(t)) {
      EXPECT_EQ(it, byDay.end());
      EXPECT_FALSE(cal.isTradingDay(year_month_day{d}));
      continue;
    }
    // Has to be an ASSERT, since the checks below dereference the iterator.
    ASSERT_NE(it, byDay.end());
    EXPECT_TRUE(cal.isTradingDay(year_month_day{d}));
    EXPECT_EQ(hhmm(it->second->open, cal.zone()), "09:30");
    const auto early = earlyCloses.find(t);
    EXPECT_EQ(hhmm(it->second->close, cal.zone()), early == earlyCloses.end() ? "16:00" : early->second);
  }

  // The loop above sees closures only as missing sessions. Here the holiday list itself must equal
  // the file's set, so an extra entry in it fails as well.
  std::set<std::string> listed;
  for (const auto& h : cal.holidays())
    if (h.year() >= date::year{2024} && h.year() <= date::year{2027}) listed.insert(text(h));
  EXPECT_EQ(listed, holidays);
}

// Early closes before 2004 followed other rules than today's, each day with its own time.
// Every session of 1990-2023 closes as today's rule says (13:00 on the day after Thanksgiving,
// on July 3 and on December 24 from Monday to Thursday, 16:00 otherwise) except on the days
// listed, which the exchange's own history gives.
TEST(ExchangeCalendar, NyseEarlyClosesFollowTheRulesOfTheirYears) {
  const auto& cal = ec::lookup("NYSE");
  struct Case {
    year_month_day day;
    const char* close;
    const char* why;
  };
  // This table has two uses: each row is checked by itself below, and later the rows override
  // today's rule in the sweep over 1990-2023.
  const std::vector<Case> history = {
      {day(1990, 12, 24), "14:00", "Christmas Eve before 1993"},
      {day(1991, 12, 24), "14:00", "Christmas Eve before 1993"},
      {day(1992, 12, 24), "14:00", "Christmas Eve before 1993"},
      {day(1992, 11, 27), "14:00", "day after Thanksgiving 1992"},
      {day(1990, 11, 23), "16:00", "day after Thanksgiving before 1992"},
      {day(1991, 11, 29), "16:00", "day after Thanksgiving before 1992"},
      {day(1990, 7, 3), "16:00", "July 3 on a Tuesday before 1995"},
      {day(1991, 7, 3), "16:00", "July 3 on a Wednesday before 1995"},
      {day(1996, 7, 3), "16:00", "July 3 on a Wednesday before 2013"},
      {day(2002, 7, 3), "16:00", "July 3 on a Wednesday before 2013"},
      {day(1996, 7, 5), "13:00", "Friday after a Thursday Independence Day before 2013"},
      {day(2002, 7, 5), "13:00", "Friday after a Thursday Independence Day before 2013"},
      {day(1997, 12, 26), "13:00", "one-off early close"},
      {day(1999, 12, 31), "13:00", "one-off early close"},
      {day(2003, 12, 26), "13:00", "one-off early close"},
  };
  // Days of the same kinds that today's rule gives, which must stay as they are.
  const std::vector<Case> todays = {
      {day(1993, 11, 26), "13:00", "day after Thanksgiving from 1993"},
      {day(1996, 12, 24), "13:00", "Christmas Eve from 1993"},
      {day(1995, 7, 3), "13:00", "July 3 on a Monday from 1995"},
      {day(1997, 7, 3), "13:00", "July 3 on a Thursday from 1995"},
      {day(2008, 7, 3), "13:00", "July 3 on a Thursday"},
      {day(2012, 7, 3), "13:00", "July 3 on a Tuesday"},
      {day(2013, 7, 3), "13:00", "July 3 on a Wednesday from 2013"},
      {day(2013, 7, 5), "16:00", "Friday after a Thursday Independence Day from 2013"},
      {day(2019, 7, 3), "13:00", "July 3 on a Wednesday from 2013"},
      {day(2019, 7, 5), "16:00", "Friday after a Thursday Independence Day from 2013"},
      {day(2004, 11, 26), "13:00", "day after Thanksgiving"},
      {day(2007, 12, 24), "13:00", "Christmas Eve on a Monday"},
      {day(2008, 12, 26), "16:00", "Friday after Christmas"},
      {day(2014, 12, 26), "16:00", "Friday after Christmas"},
      {day(2009, 12, 31), "16:00", "New Year's Eve"},
      {day(2024, 12, 24), "13:00", "Christmas Eve on a Tuesday"},
  };
  for (const auto* table : {&history, &todays})
    for (const auto& c : *table) {
      SCOPED_TRACE(text(c.day) + ": " + c.why);
      auto s = one(cal, c.day);
      // Stops before s[0] is read from an empty list, which is what a day wrongly taken as closed
      // would give.
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(hhmm(s[0].open, cal.zone()), "09:30");
      EXPECT_EQ(hhmm(s[0].close, cal.zone()), c.close);
    }
  // The instant of a 14:00 close in winter: 19:00 UTC.
  EXPECT_EQ(one(cal, day(1990, 12, 24))[0].close, utc(1990, 12, 24, 19, 0));

  // Just the history rows become overrides. The days of the other table must follow from the
  // formula in the loop, which tests that formula against them.
  std::map<year_month_day, std::string> listed;
  for (const auto& c : history) listed[c.day] = c.close;
  std::size_t earlyCloses = 0;
  for (const auto& s : cal.schedule(day(1990, 1, 1), day(2023, 12, 31))) {
    const date::sys_days d{s.day};
    const unsigned wd = date::weekday{d}.iso_encoding();
    // The fourth Thursday of November; one day later is the early Friday. For 2004 this gives
    // November 25, and the close at 13:00 falls on the 26th.
    const auto thanksgiving = date::sys_days{s.day.year() / date::November / date::Thursday[4]};
    const bool eve = (s.day.month() == date::July && s.day.day() == date::day{3}) ||
                     (s.day.month() == date::December && s.day.day() == date::day{24});
    // Monday to Thursday are 1 to 4. On a Friday these two dates are the kept holiday and have no
    // session, as the fixture days show for 2026-07-03 and 2027-12-24.
    const bool todaysEarly = d == thanksgiving + date::days{1} || (eve && wd <= 4);
    const auto it = listed.find(s.day);
    // The listed close wins over the rule. July 3, 1996 was a Wednesday, so today's rule would
    // want 13:00, but the history table says 16:00.
    const std::string want = it != listed.end() ? it->second : todaysEarly ? "13:00" : "16:00";
    // An ASSERT ends the sweep at the first wrong day; a rule that is off would otherwise report
    // the same error for day after day.
    ASSERT_EQ(hhmm(s.close, cal.zone()), want) << text(s.day);
    if (want != "16:00") ++earlyCloses;
  }
  EXPECT_GT(earlyCloses, 60u);  // about two a year: the sweep did meet early closes
}

TEST(ExchangeCalendar, XtksHoursWithTheBreakAndTheLaterClose) {
  const auto& cal = ec::lookup("XTKS");
  struct Case {
    year_month_day day;
    const char* open;
    const char* breakStart;
    const char* breakEnd;
    const char* close;
  };
  // Neighbouring rows stand on either side of a change of hours. The morning ends at 11:00 on
  // November 18, 2011 and at 11:30 on the 21st; the close moves from 15:00 to 15:30 between
  // November 1 and November 5, 2024.
  const Case cases[] = {
      {day(2011, 11, 18), "09:00", "11:00", "12:30", "15:00"},
      {day(2011, 11, 21), "09:00", "11:30", "12:30", "15:00"},
      {day(2024, 11, 1), "09:00", "11:30", "12:30", "15:00"},
      {day(2024, 11, 5), "09:00", "11:30", "12:30", "15:30"},
      {day(2030, 6, 3), "09:00", "11:30", "12:30", "15:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.day));
    auto s = one(cal, c.day);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(hhmm(s[0].open, cal.zone()), c.open);
    // Both optionals must be set before they are dereferenced below.
    ASSERT_TRUE(s[0].breakStart && s[0].breakEnd);
    EXPECT_EQ(hhmm(*s[0].breakStart, cal.zone()), c.breakStart);
    EXPECT_EQ(hhmm(*s[0].breakEnd, cal.zone()), c.breakEnd);
    EXPECT_EQ(hhmm(s[0].close, cal.zone()), c.close);
  }
  // Tokyo is nine hours ahead of UTC all year.
  auto s = one(cal, day(2024, 11, 5));
  // 09:00 in Tokyo less nine hours is 00:00 UTC on the same date, and likewise 11:30 becomes
  // 02:30, 12:30 becomes 03:30 and 15:30 becomes 06:30.
  EXPECT_EQ(s[0].open, utc(2024, 11, 5, 0, 0));
  EXPECT_EQ(*s[0].breakStart, utc(2024, 11, 5, 2, 30));
  EXPECT_EQ(*s[0].breakEnd, utc(2024, 11, 5, 3, 30));
  EXPECT_EQ(s[0].close, utc(2024, 11, 5, 6, 30));
}

TEST(ExchangeCalendar, XtksHolidaysByRule) {
  const auto& cal = ec::lookup("XTKS");
  struct Case {
    year_month_day day;
    bool trades;
    const char* why;
  };
  // Two rules chain over several days. In 2025 Greenery Day, May 4, is a Sunday and May 5 is a
  // holiday already, so the substitute moves on to Tuesday, May 6. In 2026 September 21 and 23 are
  // holidays, which makes the 22nd between them one too.
  const Case cases[] = {
      {day(2024, 1, 8), false, "Coming of Age Day, second Monday of January"},
      {day(2024, 2, 12), false, "substitute for National Foundation Day on a Sunday"},
      {day(2024, 2, 23), false, "Emperor's Birthday"},
      {day(2024, 3, 20), false, "vernal equinox"},
      {day(2024, 3, 21), true, "the day after"},
      {day(2024, 4, 29), false, "Showa Day"},
      {day(2024, 5, 3), false, "Constitution Memorial Day"},
      {day(2024, 5, 6), false, "substitute for Children's Day on a Sunday"},
      {day(2024, 7, 15), false, "Marine Day, third Monday of July"},
      {day(2024, 8, 12), false, "substitute for Mountain Day on a Sunday"},
      {day(2024, 9, 16), false, "Respect for the Aged Day"},
      {day(2024, 9, 23), false, "substitute for the autumnal equinox on a Sunday"},
      {day(2024, 10, 14), false, "Sports Day"},
      {day(2024, 11, 4), false, "substitute for Culture Day on a Sunday"},
      {day(2024, 12, 30), true, "last trading day of the year"},
      {day(2024, 12, 31), false, "year-end closure"},
      {day(2025, 1, 1), false, "year-end closure"},
      {day(2025, 1, 2), false, "year-end closure"},
      {day(2025, 1, 3), false, "year-end closure"},
      {day(2025, 1, 6), true, "first trading day of the year"},
      {day(2025, 3, 20), false, "vernal equinox"},
      {day(2025, 5, 6), false, "substitute for Greenery Day on a Sunday, past Children's Day"},
      {day(2025, 9, 23), false, "autumnal equinox"},
      {day(2026, 9, 22), false, "citizens' holiday between two holidays"},
      {day(2019, 4, 30), false, "citizens' holiday before the accession"},
      {day(2019, 5, 1), false, "accession"},
      {day(2019, 5, 2), false, "citizens' holiday after the accession"},
      {day(2019, 10, 22), false, "enthronement ceremony"},
      {day(2019, 12, 23), true, "no Emperor's Birthday in 2019"},
      {day(2018, 12, 24), false, "substitute for the Emperor's Birthday on a Sunday"},
      {day(2020, 7, 23), false, "Marine Day moved for the Olympics"},
      {day(2020, 7, 24), false, "Sports Day moved for the Olympics"},
      {day(2020, 8, 10), false, "Mountain Day moved for the Olympics"},
      {day(2020, 10, 12), true, "no Sports Day in October 2020"},
      {day(2021, 7, 22), false, "Marine Day moved for the Olympics"},
      {day(2021, 8, 9), false, "substitute for Mountain Day on a Sunday"},
      {day(2030, 1, 14), false, "Coming of Age Day"},
      {day(2030, 3, 20), false, "vernal equinox"},
      {day(2030, 9, 23), false, "autumnal equinox"},
      {day(1999, 1, 15), false, "Coming of Age Day before the Monday rule"},
      {day(2000, 1, 10), false, "Coming of Age Day, second Monday of January"},
      {day(2000, 1, 14), true, "no longer on the 15th"},
      {day(2003, 7, 21), false, "Marine Day, third Monday of July"},
      {day(2020, 9, 30), true, "the day before the one-off closure"},
      {day(2020, 10, 1), false, "one-off closure: the trading system failed"},
      {day(2020, 10, 2), true, "the day after the one-off closure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.day) + ": " + c.why);
    EXPECT_EQ(cal.isTradingDay(c.day), c.trades);
    EXPECT_EQ(one(cal, c.day).size(), c.trades ? 1u : 0u);
    // The plain negation works because each day in the table is a weekday. A Saturday would be
    // closed and yet not be in the holiday list.
    EXPECT_EQ(isHoliday(cal, c.day), !c.trades);
  }
}

TEST(ExchangeCalendar, XtksScheduleAcrossTheYearEnd) {
  const auto& cal = ec::lookup("XTKS");
  std::vector<std::string> days;
  for (const auto& s : cal.schedule(day(2024, 12, 26), day(2025, 1, 7))) {
    days.push_back(text(s.day));
    EXPECT_TRUE(s.breakStart && s.breakEnd);
    EXPECT_EQ(hhmm(s.close, cal.zone()), "15:30");
  }
  // After December 30 come the year-end closure, December 31 to January 3, and then the weekend of
  // January 4 and 5, so January 6 is next. December 28 and 29 are a weekend as well.
  EXPECT_EQ(days, (std::vector<std::string>{"2024-12-26", "2024-12-27", "2024-12-30", "2025-01-06", "2025-01-07"}));
}

// Two kinds of bad day get two exceptions: out_of_range for a real day outside 1990 to 2199,
// invalid_argument for a day that doesn't exist. isTradingDay() throws for neither and answers
// false.
TEST(ExchangeCalendar, ScheduleRefusesDaysOutsideTheYearsAndDaysThatDoNotExist) {
  const auto& cal = ec::lookup("NYSE");
  const year_month_day ok = day(2024, 4, 10);
  for (auto bad : {day(1989, 12, 31), day(2200, 1, 1), day(-5, 1, 1)}) {
    SCOPED_TRACE(text(bad));
    EXPECT_THROW(cal.schedule(bad, ok), std::out_of_range);
    // With a bad day before 1990 the span also runs backwards. It must still throw, so the range
    // check has to come before the empty answer for a reversed span.
    EXPECT_THROW(cal.schedule(ok, bad), std::out_of_range);
    EXPECT_FALSE(cal.isTradingDay(bad));
  }
  try {
    cal.schedule(day(2200, 1, 1), day(2200, 1, 2));
    ADD_FAILURE() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("1990 to 2199"), std::string::npos) << e.what();
  }
  // The day is named as dates are written everywhere else: the year in four digits.
  try {
    cal.schedule(day(1, 1, 1), ok);
    ADD_FAILURE() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "0001-01-01 is outside the calendar's years 1990 to 2199");
  }
  // These dates carry a sound year, so it is the month or day that must be refused, as either end
  // of the span.
  for (auto bad : {day(2023, 2, 29), day(2024, 4, 31), day(2024, 13, 1), day(2024, 1, 0)}) {
    EXPECT_THROW(cal.schedule(bad, ok), std::invalid_argument);
    EXPECT_THROW(cal.schedule(ok, bad), std::invalid_argument);
    EXPECT_FALSE(cal.isTradingDay(bad));
  }
  // The span's own ends are answered; from after to gives nothing.
  EXPECT_EQ(cal.schedule(day(1990, 1, 1), day(1990, 1, 5)).size(), 4u);  // Monday Jan 1 closed
  EXPECT_EQ(cal.schedule(day(2199, 12, 30), day(2199, 12, 31)).size(), 2u);
  EXPECT_TRUE(cal.schedule(day(2024, 4, 11), day(2024, 4, 10)).empty());
}

TEST(ExchangeCalendar, TenYearsOfSessionsAndTheHolidayList) {
  for (const auto& code : ec::codes()) {
    SCOPED_TRACE(code);
    const auto& cal = ec::lookup(code);
    const auto sessions = cal.schedule(day(2015, 1, 1), day(2024, 12, 31));
    // The middles are about 252 sessions a year for NYSE and 245 for Tokyo, times ten. The margins
    // allow for differences between years but not for a lost or added yearly holiday, which would
    // shift the total by about ten or more.
    if (code == "NYSE") EXPECT_NEAR(static_cast<double>(sessions.size()), 2520.0, 10.0);
    else EXPECT_NEAR(static_cast<double>(sessions.size()), 2450.0, 15.0);
    // Strictly ascending days rule out duplicates as well as disorder.
    for (std::size_t i = 1; i < sessions.size(); ++i) ASSERT_LT(sessions[i - 1].day, sessions[i].day);
    for (const auto& s : sessions) ASSERT_LT(s.open, s.close);

    const auto& hs = cal.holidays();
    ASSERT_FALSE(hs.empty());
    // The list covers the whole supported span, so its ends must lie in the first and the last
    // year.
    EXPECT_EQ(hs.front().year(), date::year{ec::kFirstYear});
    EXPECT_EQ(hs.back().year(), date::year{ec::kLastYear});
    // This order is what the binary search in isHoliday() rests on.
    for (std::size_t i = 1; i < hs.size(); ++i) ASSERT_LT(hs[i - 1], hs[i]) << text(hs[i]);
    for (const auto& h : hs) {
      ASSERT_LE(date::weekday{date::sys_days{h}}.iso_encoding(), 5u) << text(h);
      ASSERT_FALSE(cal.isTradingDay(h)) << text(h);
    }
    EXPECT_EQ(&hs, &cal.holidays());  // computed once
  }
}
