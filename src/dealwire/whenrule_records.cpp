/*
 * Converts date-times between DateTime, ISO text and a one-key tagged mapping inside plain data,
 * and names value kinds for messages. Writing runs through isoformat, whose text datetime_value
 * puts under the tag. Reading runs through parse_isoformat, which datetime_from_value uses for
 * plain and tagged text alike, so both forms obey the same checks and report bad input as nullopt.
 */
#include "dealwire/whenrule_records.hpp"

#include <fmt/format.h>

#include <ctime>

namespace dealwire::whenrule_templates {
namespace {

constexpr const char* kDateTimeTag = "$datetime";

// Reads exactly `n` ASCII digits from `at`; a text that ends too soon fails here, and `out` is
// written only on success.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "truth value";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "real";
    case Value::value_t::string: return "text";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "mapping";
    default: return "binary";
  }
}

DateTime local_now() {
  using namespace std::chrono;
  auto now = floor<microseconds>(system_clock::now());
  std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(now));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Adding the zone's offset at this very moment, daylight saving included, turns UTC into
  // wall-clock time; the microseconds stay as they are.
  return DateTime{now.time_since_epoch() + seconds(tm.tm_gmtoff)};
}

std::string isoformat(DateTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is not negative even before 1970.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto us = tod.subseconds().count()) text += fmt::format(".{:06}", us);
  return text;
}

std::optional<DateTime> parse_isoformat(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, sec = 0, us = 0;
  // The length test must come before s[4] and s[7] are read.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  size_t at = 10;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != ' ') return std::nullopt;
    ++at;
    if (!digits(s, at, 2, h) || at + 2 >= s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2, mi))
      return std::nullopt;
    at += 5;
    if (at < s.size()) {
      if (s[at] != ':' || !digits(s, at + 1, 2, sec)) return std::nullopt;
      at += 3;
      if (at < s.size()) {
        if (s[at] != '.' && s[at] != ',') return std::nullopt;
        size_t n = s.size() - at - 1;
        // Six digits at most keep the value within microseconds; a trailing zone designator fails
        // the digit test.
        if (n < 1 || n > 6 || !digits(s, at + 1, n, us)) return std::nullopt;
        // Scales to microseconds: ".25" reads as 25 with n = 2, and four rounds make it 250000.
        for (size_t i = n; i < 6; ++i) us *= 10;
        at = s.size();
      }
    }
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days such as 2023-02-29 but accepts year 0, hence the separate test.
  if (!ymd.ok() || y < 1 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return DateTime{local_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} + microseconds{us}};
}

Value datetime_value(DateTime t) { return Value{{kDateTimeTag, isoformat(t)}}; }

std::optional<DateTime> datetime_from_value(const Value& v) {
  if (v.is_string()) return parse_isoformat(v.get_ref<const std::string&>());
  // A mapping with further keys is ordinary data, not a date-time.
  if (v.is_object() && v.size() == 1 && v.contains(kDateTimeTag) && v[kDateTimeTag].is_string())
    return parse_isoformat(v[kDateTimeTag].get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace dealwire::whenrule_templates
