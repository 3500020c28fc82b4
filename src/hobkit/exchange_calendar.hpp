#pragma once
// Exchange calendars: which days an exchange trades, its opening and closing times (and its
// midday break where it has one), and its holidays. Each calendar is computed from the
// exchange's rules (fixed and floating holidays, weekend observance, Easter, early closes, each
// rule with the years it held) and short tables of one-off closures and one-off early closes,
// not from a stored list of dates.
//
// Calendars are looked up by code ("NYSE", "XTKS"); a lookup builds nothing per call, and a
// calendar is immutable and safe to share between threads. A calendar works out every day of
// kFirstYear..kLastYear once, at its first lookup.
//
// "NYSE" (America/New_York): 09:30-16:00. An early close carries its own closing time, and the
// early-close rules change with the years as the exchange's did: today 13:00 on the day after
// Thanksgiving and on July 3 and December 24 when they fall Monday to Thursday; 14:00 on
// December 24 up to 1992 and on the day after Thanksgiving in 1992 (a full day in 1990 and
// 1991); no July 3 early close before 1995, and from 1995 to 2012 a Wednesday July 3 is a full
// day and the Friday after the holiday closes at 13:00 instead; and one-off early closes (the
// Fridays after Christmas of 1997 and 2003, 1999-12-31). The holidays follow the exchange's
// rules as they stand (Martin Luther King Jr. Day from 1998, Juneteenth from 2022), with the
// one-off closures (days of mourning, 2001-09-11 to 09-14, the 2012 hurricane).
// "XTKS" (Asia/Tokyo): 09:00-15:00 (15:30 from 2024-11-05) with a break 11:00-12:30 (11:30 from
// 2011-11-21); closed December 31 to January 3 and on Japan's national holidays, substitute
// holidays and citizens' holidays. The holidays follow the law as changed up to 2021 and are
// right for 1990-2099; from 2100 the equinox days come from the observatory's 2100-2150
// formula (beyond 2150 an approximation), and later changes of the law are unknown. One-off
// closures are listed as on NYSE (2020-10-01, a failure of the trading system); the exchange's
// former half-day sessions and halts of part of a day are not included.
//
// Instants come from the tz database through hobkit::zonetime, which keeps each zone's summer
// time after the last transition its file lists (2037): the instants are right in every year.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hobkit::exchange_calendar {

using Instant = date::sys_seconds;

// One trading day: its date (the exchange's local calendar day) and its times as instants.
struct Session {
  date::year_month_day day;
  Instant open;
  Instant close;
  std::optional<Instant> breakStart;  // the midday break, on a day that has one
  std::optional<Instant> breakEnd;
};

// The span of years a calendar answers for; `schedule` refuses days outside it.
inline constexpr int kFirstYear = 1990;
inline constexpr int kLastYear = 2199;

class Calendar {
 public:
  virtual ~Calendar() = default;

  // The code the calendar is looked up by ("NYSE").
  virtual const std::string& code() const = 0;
  // The IANA name of the exchange's zone ("America/New_York") and the zone itself.
  virtual const std::string& zoneName() const = 0;
  virtual const date::time_zone* zone() const = 0;
  // Whether the exchange has a midday break (its schedules carry break times).
  virtual bool hasBreaks() const = 0;

  // The trading days from `from` to `to`, both included, in date order. Throws
  // std::out_of_range for a day outside kFirstYear..kLastYear and std::invalid_argument for a
  // day that does not exist; `from` after `to` gives no sessions.
  virtual std::vector<Session> schedule(date::year_month_day from, date::year_month_day to) const = 0;

  // Every weekday of kFirstYear..kLastYear on which the exchange does not trade (regular
  // holidays as observed, and one-off closures), in ascending order. Computed once.
  virtual const std::vector<date::year_month_day>& holidays() const = 0;

  // Whether the exchange trades on that day (false outside kFirstYear..kLastYear).
  virtual bool isTradingDay(date::year_month_day day) const = 0;
};

// Thrown by `lookup` for a code it does not know; what() names the known codes.
class UnknownExchange : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The calendar of an exchange code (exact, upper case as listed by `codes`).
const Calendar& lookup(std::string_view code);

// The codes `lookup` knows, in ascending order.
std::vector<std::string> codes();

}  // namespace hobkit::exchange_calendar
