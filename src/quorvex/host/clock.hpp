#pragma once
// "Now" and "today" for the host. Everything that needs the time asks the state's clock, so
// tests replace it; US/Eastern decides trading dates, expirations and cache days.
#include <date/date.h>
#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "hobkit/settings.hpp"

namespace quorvex::host {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;
  using Source = std::function<time_point()>;

  // The machine's clock.
  Clock() = default;
  // Any source of "now" (tests hand in a fixed or manual one).
  explicit Clock(Source source) : source_(std::move(source)) {}

  static Clock system() { return Clock(); }
  static Clock fixed(time_point t) {
    return Clock([t] { return t; });
  }

  time_point now() const { return source_ ? source_() : std::chrono::system_clock::now(); }

  // The US/Eastern zone (the tz database's America/New_York).
  static const date::time_zone* eastern() {
    static const date::time_zone* zone = date::locate_zone("America/New_York");
    return zone;
  }

  // Now as a US/Eastern local date-time.
  date::local_time<duration> easternNow() const { return eastern()->to_local(now()); }

  // The console's local time zone as a zone of the tz database (the bar tables of `daylevels`
  // are written in it): the zone TZ names when it is set, else the machine's own (UTC when
  // neither names a zone the tz database knows). "Today" does not depend on it: localToday()
  // reads the local time as the C library and so the log lines do, rules included.
  static const date::time_zone* machineZone() {
    static const date::time_zone* zone = [] {
      const std::optional<std::string> tz = hobkit::settings::value("TZ");
      return zoneOf(tz ? tz->c_str() : nullptr);
    }();
    return zone;
  }

  // The zone that a TZ value names, as the C library reads it: unset means the machine's zone,
  // empty means UTC, ":" before the name and a path into the zone files are allowed
  // ("America/Chicago", ":America/Chicago", "/usr/share/zoneinfo/America/Chicago"). A rule such
  // as "EST5EDT" counts when the database holds it; anything else falls back to the machine's.
  static const date::time_zone* zoneOf(const char* tz) {
    auto machine = [] {
      try {
        return date::current_zone();
      } catch (const std::exception&) {
        return date::locate_zone("UTC");
      }
    };
    if (!tz) return machine();
    std::string name = tz;
    if (name.starts_with(':')) name.erase(0, 1);
    if (name.empty()) return date::locate_zone("UTC");
    if (auto at = name.find("/zoneinfo/"); name.starts_with('/') && at != std::string::npos)
      name.erase(0, at + std::string("/zoneinfo/").size());
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
      return machine();
    }
  }

  // Today's date on the console's local clock: now (the clock's, so tests fix it) as the C
  // library's local time shows it, the time the log lines are stamped in. The C library reads
  // every TZ value: a zone name or path, and a rule such as "<+14>-14", "UTC-14:00" or
  // "EST5EDT,M3.2.0,M11.1.0" that names no zone of the database. An instant the C library
  // cannot show (a year beyond its range) gives the UTC date.
  date::year_month_day localToday() const {
    const auto instant = date::floor<std::chrono::seconds>(now());
    const std::time_t t = static_cast<std::time_t>(instant.time_since_epoch().count());
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return date::year_month_day{date::floor<date::days>(instant)};
    return date::year{tm.tm_year + 1900} / date::month{static_cast<unsigned>(tm.tm_mon + 1)} /
           date::day{static_cast<unsigned>(tm.tm_mday)};
  }

  // Today's date in US/Eastern.
  date::year_month_day today() const {
    return date::year_month_day{date::floor<date::days>(easternNow())};
  }

  // Today in US/Eastern as "YYYYMMDD".
  std::string todayText() const { return ymdText(today()); }

  // The first expiration date that still counts, as "YYYYMMDD": today's until 16:15 US/Eastern,
  // from then on the next day's (today's options count as expired).
  std::string firstLiveExpirationText() const {
    const auto local = easternNow();
    auto day = date::floor<date::days>(local);
    if (local - day >= std::chrono::hours{16} + std::chrono::minutes{15}) day += date::days{1};
    return ymdText(date::year_month_day{day});
  }

  static std::string ymdText(date::year_month_day d) {
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
  }

  // The instant of a US/Eastern wall-clock time. A time that a clock change skips moves
  // forward; a time it repeats takes the earlier instant.
  static time_point fromEastern(date::local_time<duration> local) {
    // For a skipped time `first` is the offset before the change, which moves it forward;
    // for a repeated one it is the earlier of the two offsets.
    auto info = eastern()->get_info(local);
    return time_point{local.time_since_epoch() - info.first.offset};
  }
  static time_point fromEastern(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0,
                                unsigned s = 0) {
    auto day = date::local_days{date::year{y} / date::month{mo} / date::day{d}};
    return fromEastern(date::local_time<duration>{day} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                       std::chrono::seconds{s});
  }

 private:
  Source source_;
};

// A clock that tests set and move by hand; copies of `clock()` follow it.
class ManualClock {
 public:
  explicit ManualClock(Clock::time_point start)
      : now_(std::make_shared<std::atomic<Clock::duration::rep>>(start.time_since_epoch().count())) {}

  Clock clock() const {
    auto now = now_;
    return Clock([now] { return Clock::time_point{Clock::duration{now->load()}}; });
  }
  Clock::time_point now() const { return Clock::time_point{Clock::duration{now_->load()}}; }
  void set(Clock::time_point t) { now_->store(t.time_since_epoch().count()); }
  void advance(Clock::duration d) { now_->fetch_add(d.count()); }

 private:
  std::shared_ptr<std::atomic<Clock::duration::rep>> now_;
};

}  // namespace quorvex::host
