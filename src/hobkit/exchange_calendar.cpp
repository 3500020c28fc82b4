#include "hobkit/exchange_calendar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "hobkit/zonetime.hpp"

namespace hobkit::exchange_calendar {

namespace {

using date::days;
using date::sys_days;
using date::year_month_day;
using std::chrono::minutes;

// What a day is on a calendar. Weekend days are never holidays; a holiday or an early close
// is always a weekday.
enum class DayKind : std::uint8_t { Regular, Weekend, Holiday, EarlyClose };

constexpr date::weekday kMon = date::Monday;
constexpr date::weekday kThu = date::Thursday;
constexpr date::weekday kSat = date::Saturday;
constexpr date::weekday kSun = date::Sunday;

sys_days firstDay() { return sys_days{date::year{kFirstYear} / date::January / 1}; }
sys_days lastDay() { return sys_days{date::year{kLastYear} / date::December / 31}; }

// The n-th (1-based) given weekday of a month, or the last one for n == 0.
sys_days nthWeekday(int y, unsigned m, date::weekday wd, unsigned n) {
  const auto ym = date::year{y} / date::month{m};
  if (n == 0) return sys_days{ym / date::weekday_last{wd}};
  return sys_days{ym / date::weekday_indexed{wd, n}};
}

sys_days ymd(int y, unsigned m, unsigned d) { return sys_days{date::year{y} / date::month{m} / date::day{d}}; }

bool isWeekend(sys_days d) {
  const date::weekday wd{d};
  return wd == kSat || wd == kSun;
}

// Easter Sunday of the Gregorian calendar (the anonymous Gregorian computus).
sys_days easterSunday(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4;
  const int f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4, k = c % 4;
  const int l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31;
  const int day = (h + l - 7 * m + 114) % 31 + 1;
  return ymd(y, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// The trading hours in force from a day on, as minutes after local midnight.
struct Hours {
  sys_days from;
  minutes open;
  minutes close;
  std::optional<minutes> breakStart;
  std::optional<minutes> breakEnd;
};

// A day on which the exchange closes before its regular time, with that day's closing time as
// minutes after local midnight.
struct EarlyClose {
  sys_days day;
  minutes close;
};

// The closures and early closes of one year, as a calendar's rules give them. Where a day is
// marked more than once, a closure wins over an early close and the first early close listed
// wins over a later one.
struct YearMarks {
  std::vector<sys_days> closed;  // may hold weekend days; those stay plain weekend days
  std::vector<EarlyClose> early;
};

// A day in a calendar's table of one-off days.
struct OneOffDay {
  int year;
  unsigned month;
  unsigned day;
};

// A day in a calendar's table of one-off early closes, with its own closing time.
struct OneOffEarlyClose {
  int year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
};

// Adds the entries of a one-off table that fall in year `y`.
template <std::size_t N>
void addOneOffClosures(const std::array<OneOffDay, N>& table, int y, YearMarks& m) {
  for (const auto& c : table)
    if (c.year == y) m.closed.push_back(ymd(y, c.month, c.day));
}

template <std::size_t N>
void addOneOffEarlyCloses(const std::array<OneOffEarlyClose, N>& table, int y, YearMarks& m) {
  for (const auto& c : table)
    if (c.year == y) m.early.push_back({ymd(y, c.month, c.day), minutes{c.hour * 60 + c.minute}});
}

using YearRules = std::function<void(int year, YearMarks&)>;

class RuleCalendar final : public Calendar {
 public:
  RuleCalendar(std::string code, std::string zoneName, std::vector<Hours> hours, const YearRules& rules)
      : code_(std::move(code)),
        zoneName_(std::move(zoneName)),
        zone_(date::locate_zone(zoneName_)),
        hours_(std::move(hours)) {
    hasBreaks_ = std::any_of(hours_.begin(), hours_.end(), [](const Hours& h) { return h.breakStart.has_value(); });
    const auto first = firstDay();
    kinds_.assign(static_cast<std::size_t>((lastDay() - first).count() + 1), DayKind::Regular);
    for (sys_days d = first; d <= lastDay(); d += days{1})
      if (isWeekend(d)) kinds_[index(d)] = DayKind::Weekend;
    YearMarks marks;
    for (int y = kFirstYear; y <= kLastYear; ++y) {
      marks.closed.clear();
      marks.early.clear();
      rules(y, marks);
      for (sys_days d : marks.closed)
        if (inSpan(d) && kinds_[index(d)] != DayKind::Weekend) kinds_[index(d)] = DayKind::Holiday;
      for (const EarlyClose& e : marks.early)
        if (inSpan(e.day) && kinds_[index(e.day)] == DayKind::Regular) {
          kinds_[index(e.day)] = DayKind::EarlyClose;
          earlyCloses_.push_back(e);
        }
    }
    std::sort(earlyCloses_.begin(), earlyCloses_.end(),
              [](const EarlyClose& x, const EarlyClose& y) { return x.day < y.day; });
    for (sys_days d = first; d <= lastDay(); d += days{1})
      if (kinds_[index(d)] == DayKind::Holiday) holidays_.emplace_back(d);
  }

  const std::string& code() const override { return code_; }
  const std::string& zoneName() const override { return zoneName_; }
  const date::time_zone* zone() const override { return zone_; }
  bool hasBreaks() const override { return hasBreaks_; }
  const std::vector<year_month_day>& holidays() const override { return holidays_; }

  bool isTradingDay(year_month_day day) const override {
    if (!day.ok()) return false;
    const sys_days d{day};
    if (!inSpan(d)) return false;
    const DayKind k = kinds_[index(d)];
    return k == DayKind::Regular || k == DayKind::EarlyClose;
  }

  std::vector<Session> schedule(year_month_day from, year_month_day to) const override {
    const sys_days a = checked(from), b = checked(to);
    std::vector<Session> out;
    if (a > b) return out;
    out.reserve(static_cast<std::size_t>((b - a).count() / 7 * 5 + 5));
    // The eras of hours are few and ascending; walk them alongside the days.
    std::size_t era = 0;
    while (era + 1 < hours_.size() && hours_[era + 1].from <= a) ++era;
    for (sys_days d = a; d <= b; d += days{1}) {
      const DayKind k = kinds_[index(d)];
      if (k == DayKind::Weekend || k == DayKind::Holiday) continue;
      while (era + 1 < hours_.size() && hours_[era + 1].from <= d) ++era;
      const Hours& h = hours_[era];
      const minutes close = k == DayKind::EarlyClose ? earlyCloseOf(d) : h.close;
      // One zone lookup per day: these exchanges change their clocks at night, never while open.
      const Instant open = zonetime::sysTime(zone_, date::local_days{d.time_since_epoch()} + h.open);
      Session s{year_month_day{d}, open, open + (close - h.open), std::nullopt, std::nullopt};
      if (h.breakStart && h.breakEnd && *h.breakEnd < close) {
        s.breakStart = open + (*h.breakStart - h.open);
        s.breakEnd = open + (*h.breakEnd - h.open);
      }
      out.push_back(s);
    }
    return out;
  }

 private:
  static bool inSpan(sys_days d) { return d >= firstDay() && d <= lastDay(); }

  // The closing time of a day marked EarlyClose (a few days a year, so a search is cheap).
  minutes earlyCloseOf(sys_days d) const {
    const auto it = std::lower_bound(earlyCloses_.begin(), earlyCloses_.end(), d,
                                     [](const EarlyClose& e, sys_days x) { return e.day < x; });
    return it->close;
  }
  static std::size_t index(sys_days d) { return static_cast<std::size_t>((d - firstDay()).count()); }

  static sys_days checked(year_month_day day) {
    if (!day.ok())
      throw std::invalid_argument(fmt::format("{:04}-{:02}-{:02} is not a day of the calendar",
                                              static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                                              static_cast<unsigned>(day.day())));
    const int y = static_cast<int>(day.year());
    if (y < kFirstYear || y > kLastYear)
      throw std::out_of_range(fmt::format("{:04}-{:02}-{:02} is outside the calendar's years {} to {}", y,
                                          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                                          kFirstYear, kLastYear));
    return sys_days{day};
  }

  std::string code_;
  std::string zoneName_;
  const date::time_zone* zone_;
  std::vector<Hours> hours_;
  bool hasBreaks_ = false;
  std::vector<DayKind> kinds_;  // one per day of kFirstYear..kLastYear
  std::vector<EarlyClose> earlyCloses_;  // the days marked EarlyClose, in date order
  std::vector<year_month_day> holidays_;
};

// ---- NYSE ---------------------------------------------------------------------------------

// Days the exchange closed outside its regular holidays.
constexpr std::array<OneOffDay, 11> kNyseOneOffClosures{{
    {1994, 4, 27},   // funeral of a former president
    {2001, 9, 11},   // the September 11 attacks, four days
    {2001, 9, 12},
    {2001, 9, 13},
    {2001, 9, 14},
    {2004, 6, 11},   // funeral of a former president
    {2007, 1, 2},    // day of mourning for a former president
    {2012, 10, 29},  // hurricane, two days
    {2012, 10, 30},
    {2018, 12, 5},   // day of mourning for a former president
    {2025, 1, 9},    // day of mourning for a former president
}};

// Early closes the exchange decided for one day only, outside its early-close rules.
constexpr std::array<OneOffEarlyClose, 3> kNyseOneOffEarlyCloses{{
    {1997, 12, 26, 13, 0},  // the Friday after Christmas
    {1999, 12, 31, 13, 0},  // the last day before the year 2000
    {2003, 12, 26, 13, 0},  // the Friday after Christmas
}};

// A holiday on a Saturday is kept on the Friday before, one on a Sunday on the Monday after.
sys_days observed(sys_days d) {
  const date::weekday wd{d};
  if (wd == kSat) return d - days{1};
  if (wd == kSun) return d + days{1};
  return d;
}

void nyseYear(int y, YearMarks& m) {
  // New Year's Day on a Saturday is not moved into the year before.
  const sys_days newYear = ymd(y, 1, 1);
  if (date::weekday{newYear} != kSat) m.closed.push_back(observed(newYear));
  if (y >= 1998) m.closed.push_back(nthWeekday(y, 1, kMon, 3));  // Martin Luther King Jr. Day
  m.closed.push_back(nthWeekday(y, 2, kMon, 3));                   // Washington's Birthday
  m.closed.push_back(easterSunday(y) - days{2});                   // Good Friday
  m.closed.push_back(nthWeekday(y, 5, kMon, 0));                   // Memorial Day
  if (y >= 2022) m.closed.push_back(observed(ymd(y, 6, 19)));     // Juneteenth
  m.closed.push_back(observed(ymd(y, 7, 4)));                      // Independence Day
  m.closed.push_back(nthWeekday(y, 9, kMon, 1));                   // Labor Day
  const sys_days thanksgiving = nthWeekday(y, 11, date::Thursday, 4);
  m.closed.push_back(thanksgiving);
  m.closed.push_back(observed(ymd(y, 12, 25)));  // Christmas
  addOneOffClosures(kNyseOneOffClosures, y, m);

  // Early closes, each with its own time. The one-off table comes first, so that its time holds
  // on a day a rule marks too. A Friday eve of a holiday is the observed holiday itself (or, for
  // New Year, a regular day), never an early close.
  addOneOffEarlyCloses(kNyseOneOffEarlyCloses, y, m);
  const minutes at13{13 * 60}, at14{14 * 60};
  const auto mondayToThursday = [](sys_days d) {
    const unsigned wd = date::weekday{d}.c_encoding();
    return wd >= kMon.c_encoding() && wd <= kThu.c_encoding();
  };
  // The day after Thanksgiving: a full day in 1990 and 1991, 14:00 in 1992, 13:00 from 1993.
  if (y == 1992) m.early.push_back({thanksgiving + days{1}, at14});
  else if (y >= 1993) m.early.push_back({thanksgiving + days{1}, at13});
  // Christmas Eve from Monday to Thursday: 14:00 until 1992, 13:00 from 1993.
  const sys_days christmasEve = ymd(y, 12, 24);
  if (mondayToThursday(christmasEve)) m.early.push_back({christmasEve, y <= 1992 ? at14 : at13});
  // Independence Day: no early close before 1995 (July 3 was a full day in 1990 and 1991 and fell
  // on a Friday or a weekend from 1992 to 1994). From 1995 to 2012, 13:00 on July 3 when it falls
  // on a Monday, Tuesday or Thursday; when it falls on a Wednesday it is a full day and the
  // Friday after the holiday, July 5, closes at 13:00 instead. From 2013, 13:00 on July 3 from
  // Monday to Thursday.
  const sys_days july3 = ymd(y, 7, 3);
  if (y >= 2013) {
    if (mondayToThursday(july3)) m.early.push_back({july3, at13});
  } else if (y >= 1995 && mondayToThursday(july3)) {
    if (date::weekday{july3} == date::Wednesday) m.early.push_back({ymd(y, 7, 5), at13});
    else m.early.push_back({july3, at13});
  }
}

const Calendar& nyse() {
  static const RuleCalendar cal("NYSE", "America/New_York",
                                {{firstDay(), minutes{9 * 60 + 30}, minutes{16 * 60}, std::nullopt, std::nullopt}},
                                nyseYear);
  return cal;
}

// ---- XTKS (Tokyo) -------------------------------------------------------------------------

// The day of March (vernal) or September (autumnal) of the equinox holiday, by the formula the
// national astronomical observatory publishes; its constants hold for 1980-2099 and 2100-2150,
// later years keep the 2100-2150 constants.
unsigned equinoxDay(int y, bool vernal) {
  const double base = y < 2100 ? (vernal ? 20.8431 : 23.2488) : (vernal ? 21.8510 : 24.2488);
  const int n = y - 1980;
  return static_cast<unsigned>(std::floor(base + 0.242194 * n - std::floor(n / 4.0)));
}

// The national holidays proper of one year (the ones that make a substitute holiday).
std::vector<sys_days> japanHolidays(int y) {
  std::vector<sys_days> h;
  h.push_back(ymd(y, 1, 1));                                                   // New Year's Day
  h.push_back(y >= 2000 ? nthWeekday(y, 1, kMon, 2) : ymd(y, 1, 15));          // Coming of Age Day
  h.push_back(ymd(y, 2, 11));                                                  // National Foundation Day
  if (y >= 2020) h.push_back(ymd(y, 2, 23));                                   // Emperor's Birthday
  h.push_back(ymd(y, 3, equinoxDay(y, true)));                                 // Vernal Equinox Day
  h.push_back(ymd(y, 4, 29));                                                  // Greenery / Showa Day
  h.push_back(ymd(y, 5, 3));                                                   // Constitution Memorial Day
  if (y >= 2007) h.push_back(ymd(y, 5, 4));                                    // Greenery Day
  h.push_back(ymd(y, 5, 5));                                                   // Children's Day
  if (y == 2020) {                                                             // moved for the Olympics
    h.push_back(ymd(y, 7, 23));
    h.push_back(ymd(y, 7, 24));
    h.push_back(ymd(y, 8, 10));
  } else if (y == 2021) {
    h.push_back(ymd(y, 7, 22));
    h.push_back(ymd(y, 7, 23));
    h.push_back(ymd(y, 8, 8));
  } else {
    if (y >= 2003) h.push_back(nthWeekday(y, 7, kMon, 3));                     // Marine Day
    else if (y >= 1996) h.push_back(ymd(y, 7, 20));
    if (y >= 2016) h.push_back(ymd(y, 8, 11));                                 // Mountain Day
    if (y >= 2000) h.push_back(nthWeekday(y, 10, kMon, 2));                    // Sports Day
    else h.push_back(ymd(y, 10, 10));
  }
  h.push_back(y >= 2003 ? nthWeekday(y, 9, kMon, 3) : ymd(y, 9, 15));          // Respect for the Aged Day
  h.push_back(ymd(y, 9, equinoxDay(y, false)));                                // Autumnal Equinox Day
  h.push_back(ymd(y, 11, 3));                                                  // Culture Day
  h.push_back(ymd(y, 11, 23));                                                 // Labour Thanksgiving Day
  if (y >= 1990 && y <= 2018) h.push_back(ymd(y, 12, 23));                     // Emperor's Birthday
  // One-off national holidays: the enthronement ceremonies, an imperial wedding, the accession.
  if (y == 1990) h.push_back(ymd(y, 11, 12));
  if (y == 1993) h.push_back(ymd(y, 6, 9));
  if (y == 2019) {
    h.push_back(ymd(y, 5, 1));
    h.push_back(ymd(y, 10, 22));
  }
  std::sort(h.begin(), h.end());
  return h;
}

// Days the exchange closed outside its holidays.
constexpr std::array<OneOffDay, 1> kXtksOneOffClosures{{
    {2020, 10, 1},  // a failure of the trading system kept the market shut all day
}};

void xtksYear(int y, YearMarks& m) {
  const auto national = japanHolidays(y);
  const auto isNational = [&](sys_days d) { return std::binary_search(national.begin(), national.end(), d); };
  m.closed = national;
  // A day between two national holidays is a holiday too (the citizens' holiday).
  for (std::size_t i = 0; i + 1 < national.size(); ++i)
    if (national[i + 1] - national[i] == days{2}) m.closed.push_back(national[i] + days{1});
  // A national holiday on a Sunday moves to the next day that is not one (before 2007: the
  // Monday after).
  for (sys_days d : national) {
    if (date::weekday{d} != kSun) continue;
    sys_days sub = d + days{1};
    if (y >= 2007)
      while (isNational(sub)) sub += days{1};
    m.closed.push_back(sub);
  }
  // The exchange's year-end closure, December 31 to January 3.
  for (unsigned d = 1; d <= 3; ++d) m.closed.push_back(ymd(y, 1, d));
  m.closed.push_back(ymd(y, 12, 31));
  addOneOffClosures(kXtksOneOffClosures, y, m);
}

const Calendar& xtks() {
  static const RuleCalendar cal(
      "XTKS", "Asia/Tokyo",
      {
          {firstDay(), minutes{9 * 60}, minutes{15 * 60}, minutes{11 * 60}, minutes{12 * 60 + 30}},
          {ymd(2011, 11, 21), minutes{9 * 60}, minutes{15 * 60}, minutes{11 * 60 + 30}, minutes{12 * 60 + 30}},
          {ymd(2024, 11, 5), minutes{9 * 60}, minutes{15 * 60 + 30}, minutes{11 * 60 + 30}, minutes{12 * 60 + 30}},
      },
      xtksYear);
  return cal;
}

}  // namespace

const Calendar& lookup(std::string_view code) {
  if (code == "NYSE") return nyse();
  if (code == "XTKS") return xtks();
  std::string known;
  for (const auto& c : codes()) known += (known.empty() ? "" : ", ") + c;
  throw UnknownExchange(fmt::format("no calendar for '{}'; known codes: {}", code, known));
}

std::vector<std::string> codes() { return {"NYSE", "XTKS"}; }

}  // namespace hobkit::exchange_calendar
