// calendar: the exchange's trading days and hours, and the economic, earnings and IPO calendars.
#include "quorvex/cmds/utilities/calendar.hpp"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/settings.hpp"
#include "hobkit/text.hpp"
#include "hobkit/zonetime.hpp"
#include "quorvex/services/finnhub.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace xcal = hobkit::exchange_calendar;

namespace calendar {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                                                          "July",    "August",   "September", "October", "November", "December"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a field of one or two digits at `pos` (a leading blank stands for a zero where
// `blankLead` allows it) whose value lies from `low` to `high`; advances `pos` past it.
std::optional<unsigned> field(std::string_view s, std::size_t& pos, unsigned low, unsigned high, bool blankLead = false) {
  std::size_t at = pos;
  bool blank = false;
  if (blankLead && at < s.size() && s[at] == ' ') {
    blank = true;
    ++at;
  }
  std::size_t n = 0;
  unsigned value = 0;
  while (at + n < s.size() && n < 3 && isDigit(s[at + n])) value = value * 10 + static_cast<unsigned>(s[at + n++] - '0');
  // A blank takes exactly one digit after it; otherwise one or two digits.
  if (n == 0 || n > 2 || (blank && n != 1)) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  pos = at + n;
  return value;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The date part of "%Y-%m-%d" from `pos` on; `pos` ends past the day.
std::optional<date::year_month_day> datePart(std::string_view s, std::size_t& pos) {
  if (s.size() < pos + 4) return std::nullopt;
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!isDigit(s[pos + i])) return std::nullopt;
    year = year * 10 + (s[pos + i] - '0');
  }
  pos += 4;
  if (year == 0 || !literal(s, pos, '-')) return std::nullopt;
  auto month = field(s, pos, 1, 12);
  if (!month || !literal(s, pos, '-')) return std::nullopt;
  auto day = field(s, pos, 1, 31, true);
  if (!day) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{*month}, date::day{*day}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string twoDigits(long long v) { return fmt::format("{:02}", v); }

}  // namespace

std::optional<date::year_month_day> parseDate(std::string_view text) {
  std::size_t pos = 0;
  auto day = datePart(text, pos);
  if (!day || pos != text.size()) return std::nullopt;
  return day;
}

std::string dateText(date::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// "July 04": the full English month name, a blank, the two-digit day.
std::string monthDayText(date::year_month_day day) {
  return fmt::format("{} {:02}", kMonthNames[static_cast<unsigned>(day.month()) - 1], static_cast<unsigned>(day.day()));
}

// The wall-clock time of an instant in a zone, "%H:%M", by the zone's rules in every year.
std::string clockText(const date::time_zone* zone, xcal::Instant instant) {
  const auto local = hobkit::zonetime::localTime(zone, instant);
  const auto time = date::hh_mm_ss{local - date::floor<date::days>(local)};
  return fmt::format("{:02}:{:02}", time.hours().count(), time.minutes().count());
}

std::string _get_user_timezone() {
  return hobkit::settings::value("QUORVEX_TIMEZONE").value_or("America/New_York");
}

std::string _convert_utc_to_local(const std::string& utc_time_str) {
  try {
    const std::string zoneName = _get_user_timezone();
    std::string_view text = utc_time_str;
    while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);

    std::size_t pos = 0;
    auto day = datePart(text, pos);
    if (!day || !literal(text, pos, ' ')) return utc_time_str;
    auto h = field(text, pos, 0, 23);
    if (!h || !literal(text, pos, ':')) return utc_time_str;
    auto m = field(text, pos, 0, 59);
    if (!m || !literal(text, pos, ':')) return utc_time_str;
    auto s = field(text, pos, 0, 59);
    if (!s || pos != text.size()) return utc_time_str;

    const date::time_zone* zone = date::locate_zone(zoneName);
    const date::sys_seconds instant =
        date::sys_days{*day} + std::chrono::hours{*h} + std::chrono::minutes{*m} + std::chrono::seconds{*s};
    const std::chrono::seconds zoneOffset = hobkit::zonetime::offset(zone, instant);
    const auto local = date::local_seconds{instant.time_since_epoch() + zoneOffset};
    const auto localDay = date::floor<date::days>(local);
    const date::year_month_day ymd{localDay};
    // Dates are years 1 to 9999, as the service's times are.
    if (static_cast<int>(ymd.year()) < 1 || static_cast<int>(ymd.year()) > 9999) return utc_time_str;
    const date::hh_mm_ss time{local - localDay};

    long long offset = zoneOffset.count();
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::string offsetText = sign + twoDigits(offset / 3600) + twoDigits(offset / 60 % 60);
    if (offset % 60 != 0) offsetText += twoDigits(offset % 60);
    return fmt::format("{}T{:02}:{:02}:{:02}{}", dateText(ymd), time.hours().count(), time.minutes().count(),
                       time.seconds().count(), offsetText);
  } catch (const std::exception&) {
    return utc_time_str;
  }
}

}  // namespace calendar

namespace {

// A calendar that cannot be given: the line fails and answers {"error": message}; nothing is
// logged for it.
[[noreturn]] void refuse(std::string message) { throw Failure("", errorResult(std::move(message))); }

// A mode's answer holding "error" (an unknown exchange, the Finnhub service's refusal, no token,
// no connection, or an error the service itself answered) is no calendar: the line fails and
// answers it as it is. Anything else is the calendar.
Value calendarOrFailure(Value answer) {
  if (answer.is_object() && answer.contains("error")) throw Failure("", std::move(answer));
  return answer;
}

date::year_month_day dayOf(const std::string& text) {
  auto day = calendar::parseDate(text);
  if (!day) throw std::invalid_argument("Invalid date: " + text + ". Use YYYY-MM-DD.");
  return *day;
}

bool isImpactWord(const std::string& word) { return word == "high" || word == "medium" || word == "low"; }

// A word meant as a date: a digit first, then only digits and the separators "-", "/" and ".",
// at least one of them ("2026-02-30", "2026/05/01"). No mode, impact word or symbol is shaped so.
bool dateShaped(const std::string& word) {
  if (word.empty() || !hobkit::text::isAsciiDigit(word.front())) return false;
  bool separated = false;
  for (char c : word) {
    if (c == '-' || c == '/' || c == '.')
      separated = true;
    else if (!hobkit::text::isAsciiDigit(c))
      return false;
  }
  return separated;
}

// The place of a word after "calendar", as a message names it.
std::string wordPlace(int place) {
  static constexpr std::array<std::string_view, 5> kPlaces = {"", "first", "second", "third", "fourth"};
  return fmt::format("the {} word", kPlaces[static_cast<std::size_t>(place)]);
}

// The word orders that give a mode its range. A date in the second place is taken as the end
// date (except in earnings), so the others keep it free with "-" (or an impact level).
std::string rangeForms(const std::string& mode) {
  const std::string trading = "calendar FROM [TO], or calendar trading - FROM [TO]";
  const std::string econ = "calendar econ high|medium|low|- FROM [TO]";
  const std::string earnings = "calendar earnings [SYMBOL] FROM [TO]";
  const std::string ipo = "calendar ipo - FROM [TO]";
  std::string forms;
  if (mode == "trading") forms = trading;
  else if (mode == "econ") forms = econ;
  else if (mode == "earnings") forms = earnings;
  else if (mode == "ipo") forms = ipo;
  else forms = trading + ", " + econ + ", " + earnings + ", " + ipo;
  return "Use: " + forms + " (dates YYYY-MM-DD, FROM not after TO).";
}

hobkit::http::Params dayParams(std::string from_, std::string to_) {
  return {{"from", std::move(from_)}, {"to", std::move(to_)}};
}

}  // namespace

std::vector<DArg> IOpCalendar::argmap() {
  return {
      DArg("mode", &IOpCalendar::mode).defaultValue("trading").desc("trading (default) | econ | earnings | ipo"),
      DArg("symbol", &IOpCalendar::symbol).defaultValue("").desc("Stock symbol (earnings only)"),
      DArg("from_", &IOpCalendar::from_).defaultValue("").desc("Start date YYYY-MM-DD"),
      DArg("to_", &IOpCalendar::to_).defaultValue("").desc("End date YYYY-MM-DD"),
  };
}

date::year_month_day IOpCalendar::today() const { return state->clock.localToday(); }

std::optional<std::string> IOpCalendar::_validate_date(const std::string& date_str) const {
  if (calendar::parseDate(date_str)) return std::nullopt;
  return "Invalid date: " + date_str + ". Use YYYY-MM-DD.";
}

IOpCalendar::DateRange IOpCalendar::_parse_dates(const std::string& from_arg, const std::string& to_arg) const {
  if (from_arg.empty() && to_arg.empty()) {
    const date::year_month_day now = today();
    return {calendar::dateText(now), calendar::dateText(date::year_month_day{date::sys_days{now} + date::days{7}}), ""};
  }
  if (from_arg.empty()) return {"", "", "Invalid date combination"};
  if (auto message = _validate_date(from_arg)) return {"", "", *message};
  if (to_arg.empty()) return {from_arg, from_arg, ""};
  if (auto message = _validate_date(to_arg)) return {"", "", *message};
  return {from_arg, to_arg, ""};
}

void IOpCalendar::checkWords() {
  impact.reset();
  // A date in the mode's or the symbol's place moves to the range below; one that is no day of
  // the calendar would otherwise stand as an unknown mode or a symbol.
  for (const std::string* word : {&mode, &symbol})
    if (dateShaped(*word) && !calendar::parseDate(*word))
      refuse(*word + " is not a date. Use YYYY-MM-DD" +
             (word == &mode ? ", or a mode: trading, econ, earnings, ipo" : "") + ".");
  // The mode word and the impact word are read in any case ("ECON HIGH" as "econ high"), ASCII
  // folded so that a Turkish locale reads "HIGH" too.
  if (host::lower(mode) == "econ" && isImpactWord(host::lower(symbol))) {
    impact = host::lower(symbol);
    symbol.clear();
  }
  // Which word each date was read from, for the messages below.
  int fromPlace = 3, toPlace = 4;
  // A date moves into a place whose own word it would push out: that word names nothing.
  auto pushedOut = [](const std::string& word, int place, const char* which, const std::string& by, int byPlace,
                      const std::string& in) {
    if (word.empty()) return;
    refuse(fmt::format("{}, {}, names nothing: {}, {}, is the {} date. {}", word, wordPlace(place), by,
                       wordPlace(byPlace), which, rangeForms(in)));
  };
  if (!mode.empty() && !_validate_date(mode)) {
    pushedOut(from_, 3, "start", mode, 1, "trading");
    from_ = mode;
    fromPlace = 1;
    mode = "trading";
  }
  if (mode == "earnings" && !symbol.empty() && !_validate_date(symbol)) {
    // The dates move one place to the right.
    pushedOut(to_, 4, "end", from_, 3, "earnings");
    to_ = from_;
    toPlace = fromPlace;
    from_ = symbol;
    fromPlace = 2;
    symbol.clear();
  } else if (!symbol.empty() && !_validate_date(symbol)) {
    pushedOut(to_, 4, "end", symbol, 2, host::lower(mode));
    to_ = symbol;
    toPlace = 2;
    symbol.clear();
  }
  // Only earnings reads a symbol; the other modes take "-" (or, econ, an impact level) in its
  // place. Any other word there would be passed over, a typed date among them.
  if (const std::string m = mode.empty() ? std::string("trading") : host::lower(mode);
      m != "earnings" && !symbol.empty() && symbol != "-" && (m == "trading" || m == "econ" || m == "ipo"))
    refuse(fmt::format("{}, the second word, names nothing in {} mode{}. {}", symbol, m,
                       m == "econ" ? " (an impact level, high, medium or low, follows the word econ)" : "", rangeForms(m)));
  if (symbol == "-" && mode != "earnings") symbol.clear();
  mode = mode.empty() ? std::string("trading") : host::lower(mode);
  symbol = host::upper(symbol);

  // The range's messages say which word was read as which date, and how the mode takes a range.
  if (from_.empty() && !to_.empty())
    refuse(fmt::format("Invalid date combination: {}, {}, was read as 'to', and no word as 'from'. {}", to_,
                       wordPlace(toPlace), rangeForms(mode)));
  DateRange range = _parse_dates(from_, to_);
  if (!range.error.empty()) refuse(range.error);
  // Compared as days, so "2026-5-1" lies before "2026-05-03".
  if (dayOf(range.from) > dayOf(range.to))
    refuse(fmt::format("Invalid date range: 'from' must be before 'to': {}, {}, was read as 'from' and {}, {}, "
                       "as 'to'. {}",
                       range.from, wordPlace(fromPlace), range.to, wordPlace(toPlace), rangeForms(mode)));
  range_ = std::move(range);
}

boost::asio::awaitable<Value> IOpCalendar::run() {
  const DateRange& range = range_;
  const std::optional<std::string> sym = symbol.empty() ? std::nullopt : std::optional<std::string>(symbol);
  hobkit::log::info("[calendar] mode={}, symbol={}, from={}, to={}", mode, sym ? *sym : std::string("None"), range.from,
                    range.to);

  if (mode == "trading") co_return calendarOrFailure(co_await _trading(range.from, range.to));
  if (mode == "earnings") co_return calendarOrFailure(co_await _earnings(range.from, range.to, sym));
  if (mode == "econ") co_return calendarOrFailure(co_await _econ(range.from, range.to, impact));
  if (mode == "ipo") co_return calendarOrFailure(co_await _ipo(range.from, range.to));
  checkRunWords();
  throw std::logic_error("calendar: a mode checkRunWords() lets pass has no calendar");
}

void IOpCalendar::checkRunWords() {
  if (mode != "trading" && mode != "earnings" && mode != "econ" && mode != "ipo")
    refuse("Unknown mode: " + mode + ". Use: trading, econ, earnings, ipo");
}

// ---------------------------------------------------------------- trading mode

Value IOpCalendar::_get_holidays_in_range(const xcal::Calendar& cal, date::year_month_day first, date::year_month_day last) {
  const auto& holidays = cal.holidays();
  Value out = Value::array();
  for (auto it = std::lower_bound(holidays.begin(), holidays.end(), first); it != holidays.end() && *it <= last; ++it) {
    Value entry = Value::object();
    entry["date"] = calendar::dateText(*it);
    entry["name"] = calendar::monthDayText(*it);
    out.push_back(std::move(entry));
  }
  return out;
}

Value IOpCalendar::_get_next_holiday(const std::vector<date::year_month_day>& holidays) const {
  const date::year_month_day now = today();
  auto it = std::upper_bound(holidays.begin(), holidays.end(), now);
  if (it == holidays.end()) return nullptr;
  Value entry = Value::object();
  entry["date"] = calendar::dateText(*it);
  entry["name"] = calendar::monthDayText(*it);
  entry["days_until"] = (date::sys_days{*it} - date::sys_days{now}).count();
  return entry;
}

boost::asio::awaitable<Value> IOpCalendar::_trading(std::string from_, std::string to_) {
  const std::string code = hobkit::settings::value("QUORVEX_EXCHANGE").value_or("NYSE");
  const std::string userZoneName = calendar::_get_user_timezone();
  const date::year_month_day first = dayOf(from_);
  const date::year_month_day last = dayOf(to_);

  const xcal::Calendar* cal = nullptr;
  try {
    cal = &xcal::lookup(code);
  } catch (const std::exception& e) {
    co_return errorResult("Unknown exchange: " + code + ". " + e.what());
  }

  // A day outside the calendar's years fails here, before any day is built.
  const std::vector<xcal::Session> sessions = cal->schedule(first, last);
  const std::string& zoneName = cal->zoneName();
  const date::time_zone* zone = cal->zone();
  const std::vector<date::year_month_day>& holidays = cal->holidays();
  const bool userTimes = userZoneName != zoneName;
  const date::time_zone* userZone = nullptr;  // looked up at the first trading day

  // Both the sessions and the holidays are in date order: walk them alongside the days.
  Value days = Value::array();
  auto session = sessions.begin();
  auto holiday = std::lower_bound(holidays.begin(), holidays.end(), first);
  for (date::sys_days d{first}; d <= date::sys_days{last}; d += date::days{1}) {
    const date::year_month_day day{d};
    while (session != sessions.end() && session->day < day) ++session;
    while (holiday != holidays.end() && *holiday < day) ++holiday;
    const bool trading = session != sessions.end() && session->day == day;

    Value entry = Value::object();
    entry["date"] = calendar::dateText(day);
    entry["is_trading_day"] = trading;
    if (trading) {
      entry["market_open"] = calendar::clockText(zone, session->open);
      entry["market_close"] = calendar::clockText(zone, session->close);
      if (userTimes) {
        if (!userZone) {
          try {
            userZone = date::locate_zone(userZoneName);
          } catch (const std::exception&) {
            throw std::invalid_argument("QUORVEX_TIMEZONE names no known time zone: '" + userZoneName + "'");
          }
        }
        entry["market_open_user"] = calendar::clockText(userZone, session->open);
        entry["market_close_user"] = calendar::clockText(userZone, session->close);
      }
      if (session->breakStart && session->breakEnd) {
        entry["has_break"] = true;
        entry["break_start"] = calendar::clockText(zone, *session->breakStart);
        entry["break_end"] = calendar::clockText(zone, *session->breakEnd);
      } else {
        entry["has_break"] = false;
      }
    } else if (holiday != holidays.end() && *holiday == day) {
      entry["is_holiday"] = true;
    }
    days.push_back(std::move(entry));
  }

  Value inRange = _get_holidays_in_range(*cal, first, last);
  Value out = Value::object();
  out["mode"] = "trading";
  out["exchange"] = code;
  out["timezone"] = zoneName;
  out["timezone_user"] = userZoneName;
  out["from"] = from_;
  out["to"] = to_;
  out["days"] = std::move(days);
  out["next_holiday"] = _get_next_holiday(holidays);
  if (!inRange.empty()) out["holidays"] = std::move(inRange);
  co_return out;
}

// ---------------------------------------------------------------- service modes

boost::asio::awaitable<Value> IOpCalendar::_earnings(std::string from_, std::string to_, std::optional<std::string> symbol) {
  auto params = dayParams(std::move(from_), std::move(to_));
  if (symbol && !symbol->empty()) params.emplace_back("symbol", host::upper(*symbol));
  co_return co_await services::finnhub::fetchCalendar("earnings", std::move(params));
}

boost::asio::awaitable<Value> IOpCalendar::_ipo(std::string from_, std::string to_) {
  co_return co_await services::finnhub::fetchCalendar("ipo", dayParams(std::move(from_), std::move(to_)));
}

boost::asio::awaitable<Value> IOpCalendar::_econ(std::string from_, std::string to_, std::optional<std::string> impact) {
  Value answer = co_await services::finnhub::fetchCalendar("economic", dayParams(std::move(from_), std::move(to_)));
  auto found = answer.find("economicCalendar");
  if (found == answer.end()) co_return answer;  // every error mapping takes this road

  const bool filtered = impact && !impact->empty();
  Value events = Value::array();
  if (found->is_array()) {
    for (const Value& event : *found) {
      if (!event.is_object()) continue;
      if (filtered) {
        auto level = event.find("impact");
        if (level == event.end() || *level != *impact) continue;
      }
      events.push_back(event);
    }
  } else if (!found->is_string() && !found->is_object()) {
    // A text or an object holds no events; anything else is no calendar at all.
    throw std::runtime_error(std::string("the Finnhub economic calendar's \"economicCalendar\" is ") + found->type_name() +
                             ", not a list of events");
  }

  for (Value& event : events) {
    auto time = event.find("time");
    if (time == event.end()) continue;
    if (!time->is_string())
      throw std::runtime_error(std::string("an economic event's \"time\" is ") + time->type_name() + ", not text");
    std::string text = time->get<std::string>();
    if (!text.ends_with('Z')) text += 'Z';
    *time = text;
    event["timeLocal"] = calendar::_convert_utc_to_local(text);
  }
  *found = std::move(events);
  answer["impactFilter"] = impact ? Value(*impact) : Value(nullptr);
  co_return answer;
}

namespace calendar {
void load() {
  command<IOpCalendar>({"calendar"}, R"(Financial calendar command with multiple modes.

  calendar [trading] [- FROM [TO]]          the exchange's trading days, hours and holidays
  calendar econ [high|medium|low] [- FROM [TO]]   economic events of the Finnhub calendar
  calendar earnings [SYMBOL] [FROM [TO]]    earnings announcements (Finnhub)
  calendar ipo [- FROM [TO]]                initial public offerings (Finnhub)

  Dates are YYYY-MM-DD; no date: today and the seven days after it; one date: that day. A date
  as the first word is the start (trading mode); a date as the second word is the end date.
  QUORVEX_EXCHANGE (NYSE) and QUORVEX_TIMEZONE (America/New_York) choose the exchange and the
  user's zone; FINNHUB_KEY is the Finnhub token.)");
}
}  // namespace calendar

}  // namespace quorvex::cmds::utilities
