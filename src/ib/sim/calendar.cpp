// Trading dates in US/Eastern: the Day type, the market's clock, today and the listing day,
// third Fridays and the quarterly futures expirations, and the time left to an expiry.
#include "ib/sim/market.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "ib/sim/market_detail.hpp"

namespace ib::sim {

using namespace detail;

namespace detail {

Day thirdFriday(int year, unsigned month) {
  using namespace date;
  // The weekday form is turned into an ordinary date by way of sys_days. March 2024 begins on a
  // Friday, so its third Friday is the 15th.
  auto ymwd = year_month_weekday{date::year{year} / date::month{month} / Friday[3]};
  year_month_day ymd{sys_days{ymwd}};
  return Day{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
}

// Counts months from zero so division carries the year, and always returns the first of the month.
// November 2024 plus 3 gives m = 13, so February 2025; January 2024 minus 1 leaves m = -1, which
// wraps to December 2023.
Day addMonths(Day d, int n) {
  int m = static_cast<int>(d.month) - 1 + n;
  int y = d.year + m / 12;
  m %= 12;
  if (m < 0) {
    m += 12;
    --y;
  }
  return Day{y, static_cast<unsigned>(m + 1), 1};
}

// Sunday is 0 and Saturday 6 in this encoding. Holidays are not considered.
bool isWeekday(const Day& d) {
  unsigned w = d.weekday();
  return w >= 1 && w <= 5;
}

}  // namespace detail

// ---------------------------------------------------------------- Day

int Day::serial() const {
  using namespace date;
  // Days since 1970-01-01, so adding 1 to a serial crosses month and year ends correctly.
  return static_cast<int>(
      sys_days{date::year{year} / date::month{month} / date::day{day}}.time_since_epoch().count());
}

Day Day::fromSerial(int serial) {
  using namespace date;
  year_month_day ymd{sys_days{days{serial}}};
  return Day{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
}

unsigned Day::weekday() const {
  using namespace date;
  return date::weekday{sys_days{days{serial()}}}.c_encoding();
}

std::string Day::text() const { return fmt::format("{:04}{:02}{:02}", year, month, day); }

std::optional<Day> Day::parse(std::string_view s) {
  // Checking length and digits first means the stoi calls below cannot throw; ok() then rejects
  // dates such as 20230229.
  if (s.size() != 8 || !isDigits(s)) return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(4, 2))));
  unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(6, 2))));
  date::year_month_day ymd{date::year{y} / date::month{m} / date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return Day{y, m, d};
}

// ---------------------------------------------------------------- the clock

Time Market::now() const { return now_(); }

Day Market::today() const {
  auto zt = date::make_zoned(eastern(), std::chrono::floor<std::chrono::seconds>(now()));
  auto local = zt.get_local_time();
  auto ld = date::floor<date::days>(local);
  date::year_month_day ymd{ld};
  return Day{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day())};
}

Day Market::listingDay() const {
  auto zt = date::make_zoned(eastern(), std::chrono::floor<std::chrono::seconds>(now()));
  auto local = zt.get_local_time();
  auto ld = date::floor<date::days>(local);
  auto tod = local - ld;
  Day d = today();
  // From 16:15 Eastern the next calendar day is returned, with no skipping of weekends: Friday
  // evening gives Saturday.
  if (tod >= std::chrono::hours(16) + std::chrono::minutes(15)) d = Day::fromSerial(d.serial() + 1);
  return d;
}

Time Market::expiryTime(const Day& expiry) const {
  auto local = date::local_days{date::year{expiry.year} / date::month{expiry.month} /
                                date::day{expiry.day}} +
               std::chrono::hours(16);
  // Naming a choice keeps make_zoned from throwing on a local time that a clock change repeats or
  // skips.
  return date::make_zoned(eastern(), local, date::choose::earliest).get_sys_time();
}

double Market::yearsTo(const Day& expiry) const {
  auto dt = std::chrono::duration<double>(expiryTime(expiry) - now()).count();
  // An expiry already past also counts as 60 seconds away, so the result is never zero or
  // negative.
  return std::max(dt, 60.0) / (365.0 * 86400.0);
}

std::vector<Day> Market::futureExpiries(const Day& from, int count) const {
  std::vector<Day> out;
  // One month in three qualifies, and the extra six months make up for a first expiry already
  // past. From 20 March 2024 with count 2, March (the 15th) is dropped and June 21 and September
  // 20 are returned. An expiry falling on the from day itself is kept.
  for (int i = 0; static_cast<int>(out.size()) < count && i < 3 * count + 6; ++i) {
    Day m = addMonths(from, i);
    if (m.month % 3 != 0) continue;
    Day tf = thirdFriday(m.year, m.month);
    if (tf >= from) out.push_back(tf);
  }
  return out;
}

}  // namespace ib::sim
