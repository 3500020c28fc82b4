#pragma once
// calendar: the exchange's trading days and hours (mode "trading", from hobkit::exchange_calendar)
// and the economic, earnings and IPO calendars of the Finnhub service (modes "econ", "earnings",
// "ipo", through quorvex::services::finnhub). Declared here so that tests reach the date grammar, the
// argument rules and the time conversions directly.
#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/exchange_calendar.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::utilities {

class IOpCalendar : public IOp {
 public:
  // The words as typed (checkWords() rewrites them: see there).
  std::string mode;
  std::string from_;
  std::string to_;
  std::string symbol;                 // empty: none
  std::optional<std::string> impact;  // "high", "medium", "low" in mode econ; set by checkWords()

  std::vector<DArg> argmap() override;

  // Moves a date, an impact word or a symbol to its place and settles the range (default: today
  // and the seven days after it; one date: that day). Words that give no range, and a word that
  // names nothing in its place (one the mode does not read, a date past the last place), fail the
  // line (Failure) with {"error": ...} as its answer, before anything is asked. After it, `mode`
  // is lower case and `symbol` upper case.
  void checkWords() override;
  // A mode that names none fails the line (Failure) with {"error": ...} as its answer. The
  // typed line says so after its log line (run() checks it there).
  void checkRunWords() override;
  // Logs one line and returns the mode's result. An unknown mode (checkRunWords), and a mode's
  // answer holding "error", fail the line (Failure) with {"error": ...} as its answer.
  boost::asio::awaitable<Value> run() override;

  // Nothing when `date_str` is a date of the grammar "%Y-%m-%d" (see calendar::parseDate),
  // otherwise "Invalid date: <date_str>. Use YYYY-MM-DD."
  std::optional<std::string> _validate_date(const std::string& date_str) const;

  struct DateRange {
    std::string from;  // the texts as typed, or today / next week zero-padded
    std::string to;
    std::string error;  // empty when the range is valid; then `from` and `to` are valid dates
  };
  DateRange _parse_dates(const std::string& from_arg, const std::string& to_arg) const;

  // The mode operations; the day texts must be dates of the grammar (std::invalid_argument
  // otherwise).
  boost::asio::awaitable<Value> _trading(std::string from_, std::string to_);
  boost::asio::awaitable<Value> _earnings(std::string from_, std::string to_, std::optional<std::string> symbol);
  boost::asio::awaitable<Value> _econ(std::string from_, std::string to_, std::optional<std::string> impact);
  boost::asio::awaitable<Value> _ipo(std::string from_, std::string to_);

  // Holiday entries {"date", "name"} of the calendar from `first` to `last`, both included.
  static Value _get_holidays_in_range(const hobkit::exchange_calendar::Calendar& calendar, date::year_month_day first,
                                      date::year_month_day last);
  // The first holiday of the ascending list strictly after today, with "days_until"; null
  // when there is none.
  Value _get_next_holiday(const std::vector<date::year_month_day>& holidays) const;

 private:
  date::year_month_day today() const;
  DateRange range_;  // as checkWords settled it
};

namespace calendar {

// The day of a text of the grammar "%Y-%m-%d": the whole text is a year of exactly four digits
// (0000 refused), "-", a month of one or two digits 1..12, "-", a day of one or two digits (or a
// blank in place of a leading zero) that exists in that month. Nothing for any other text.
std::optional<date::year_month_day> parseDate(std::string_view text);

// "YYYY-MM-DD", zero-padded.
std::string dateText(date::year_month_day day);

// The user's zone name: QUORVEX_TIMEZONE (set but empty counts: ""), else "America/New_York".
std::string _get_user_timezone();

// A UTC time "YYYY-MM-DD HH:MM:SS" (trailing "Z"s ignored) in the user's zone as
// "%Y-%m-%dT%H:%M:%S%z" (offset without a colon). Any text that does not parse, or a zone the
// database lacks, gives the input unchanged; it never throws.
std::string _convert_utc_to_local(const std::string& utc_time_str);

}  // namespace calendar

}  // namespace quorvex::cmds::utilities
