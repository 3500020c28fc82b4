#include "hobkit/zonetime.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "hobkit/text.hpp"

namespace hobkit::zonetime {
namespace {

using std::chrono::seconds;

// One end of summer time in a POSIX rule: the day ("Jn", "n" or "Mm.w.d") and the local time.
struct Change {
  char kind = 'M';  // 'J': day 1-365 without Feb 29; 'N': day 0-365; 'M': month, week, weekday
  int day = 0, month = 0, week = 0, weekday = 0;
  seconds at{7200};
};

// The rule after a zone's table: standard offset from UTC, and summer time when there is any.
struct Rule {
  seconds standard{0};
  std::optional<seconds> summer;
  Change start, end;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Rule> rule() {
    Rule r;
    if (!name()) return std::nullopt;
    auto off = offset();
    if (!off) return std::nullopt;
    r.standard = -*off;  // POSIX counts west of Greenwich as positive
    if (done()) return r;
    if (!name()) return std::nullopt;
    r.summer = r.standard + seconds(3600);
    if (!done() && s_[i_] != ',') {
      auto summer = offset();
      if (!summer) return std::nullopt;
      r.summer = -*summer;
    }
    if (done()) return std::nullopt;  // summer time without a rule: not one this code guesses
    if (!eat(',') || !change(r.start) || !eat(',') || !change(r.end) || !done()) return std::nullopt;
    return r;
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  bool eat(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::optional<int> number() {
    std::size_t start = i_;
    int v = 0;
    while (!done() && hobkit::text::isAsciiDigit(s_[i_])) v = v * 10 + (s_[i_++] - '0');
    if (i_ == start) return std::nullopt;
    return v;
  }
  bool name() {
    if (eat('<')) {
      while (!done() && s_[i_] != '>') ++i_;
      return eat('>');
    }
    std::size_t start = i_;
    while (!done() && hobkit::text::isAsciiAlpha(s_[i_])) ++i_;
    return i_ - start >= 3;
  }
  // [+-]hh[:mm[:ss]]
  std::optional<seconds> offset() {
    int sign = 1;
    if (eat('-'))
      sign = -1;
    else
      eat('+');
    auto h = number();
    if (!h) return std::nullopt;
    long long total = *h * 3600LL;
    if (eat(':')) {
      auto m = number();
      if (!m) return std::nullopt;
      total += *m * 60LL;
      if (eat(':')) {
        auto sec = number();
        if (!sec) return std::nullopt;
        total += *sec;
      }
    }
    return seconds(sign * total);
  }
  bool change(Change& c) {
    if (eat('M')) {
      c.kind = 'M';
      auto m = number();
      if (!m || !eat('.')) return false;
      auto w = number();
      if (!w || !eat('.')) return false;
      auto d = number();
      if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return false;
      c.month = *m;
      c.week = *w;
      c.weekday = *d;
    } else {
      c.kind = eat('J') ? 'J' : 'N';
      auto n = number();
      if (!n) return false;
      c.day = *n;
    }
    if (eat('/')) {
      auto at = offset();
      if (!at) return false;
      c.at = *at;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The local date and time at which a change happens in year `y`.
date::local_seconds changeIn(const Change& c, int y) {
  using namespace date;
  local_days day;
  if (c.kind == 'M') {
    const weekday wd{static_cast<unsigned>(c.weekday)};
    const auto ym = year{y} / month{static_cast<unsigned>(c.month)};
    if (c.week == 5) {
      day = local_days{ym / wd[last]};
    } else {
      day = local_days{ym / wd[static_cast<unsigned>(c.week)]};
    }
  } else if (c.kind == 'J') {
    // Day 1-365, February 29 never counted.
    day = local_days{year{y} / January / 1} + days{c.day - 1};
    if (year{y}.is_leap() && c.day >= 60) day += days{1};
  } else {
    day = local_days{year{y} / January / 1} + days{c.day};
  }
  return day + c.at;
}

seconds ruleOffset(const Rule& r, date::sys_seconds t) {
  if (!r.summer) return r.standard;
  const int y = static_cast<int>(date::year_month_day{date::floor<date::days>(t + r.standard)}.year());
  const auto start = date::sys_seconds{(changeIn(r.start, y) - r.standard).time_since_epoch()};
  const auto end = date::sys_seconds{(changeIn(r.end, y) - *r.summer).time_since_epoch()};
  const bool summer = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return summer ? *r.summer : r.standard;
}

// The rule at the end of a version 2+ zone file: the text between its last two line feeds.
std::optional<Rule> fileRule(const std::string& zoneName) {
  for (const char* dir : {"/usr/share/zoneinfo", "/etc/zoneinfo"}) {
    std::ifstream in(std::string(dir) + "/" + zoneName, std::ios::binary);
    if (!in) continue;
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n')
      return std::nullopt;
    const auto nl = data.rfind('\n', data.size() - 2);
    if (nl == std::string::npos) return std::nullopt;
    return Parser(std::string_view(data).substr(nl + 1, data.size() - nl - 2)).rule();
  }
  return std::nullopt;
}

// What a zone's table leaves to its rule: the start of the table's last period, and the rule.
struct Tail {
  date::sys_seconds from;
  std::optional<Rule> rule;
};

const Tail& tailOf(const date::time_zone* zone) {
  static std::mutex mu;
  static auto* tails = new std::map<const date::time_zone*, Tail>();  // zones live for ever too
  std::lock_guard lock(mu);
  auto it = tails->find(zone);
  if (it == tails->end()) {
    const auto far = date::sys_days{date::year{9999} / 1 / 1};
    it = tails->emplace(zone, Tail{zone->get_info(far).begin, fileRule(zone->name())}).first;
  }
  return it->second;
}

}  // namespace

seconds offset(const date::time_zone* zone, date::sys_seconds instant) {
  const Tail& tail = tailOf(zone);
  if (instant >= tail.from && tail.rule) return ruleOffset(*tail.rule, instant);
  return zone->get_info(instant).offset;
}

date::local_seconds localTime(const date::time_zone* zone, date::sys_seconds instant) {
  return date::local_seconds{(instant + offset(zone, instant)).time_since_epoch()};
}

date::sys_seconds sysTime(const date::time_zone* zone, date::local_seconds local) {
  const Tail& tail = tailOf(zone);
  const date::sys_seconds near{local.time_since_epoch()};
  // Well inside the table the library answers alone.
  if (!tail.rule || near < tail.from - date::days{2}) return zone->to_sys(local, date::choose::earliest);
  // The offsets a day before and a day after: a rule changes the clock at most twice a year, so
  // these are the only offsets the clock can have around `local`.
  const seconds before = offset(zone, near - date::days{1});
  const seconds after = offset(zone, near + date::days{1});
  const date::sys_seconds early = near - before, late = near - after;
  const bool earlyHolds = offset(zone, early) == before, lateHolds = offset(zone, late) == after;
  if (earlyHolds && lateHolds) return std::min(early, late);
  if (earlyHolds) return early;
  if (lateHolds) return late;
  // Skipped: the change lies after `late` (still the old offset) and at or before `early`.
  date::sys_seconds lo = std::min(early, late), hi = std::max(early, late);
  while (hi - lo > seconds{1}) {
    const date::sys_seconds mid = lo + (hi - lo) / 2;
    (offset(zone, mid) == before ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace hobkit::zonetime
