#pragma once
// daylevels' pure steps, apart from the command so tests and the benchmark reach them: the
// bar-size words, the request's duration text, the bar table with its indicator columns, the
// file name of the saved table and the price levels taken from the table's last two rows.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "hobkit/frame.hpp"
#include "ib/records.hpp"
#include "quorvex/host/levels.hpp"

namespace quorvex::cmds::utilities {

// The length in seconds of a bar-size word ("5 mins" -> 300, "1 day" -> 86400), matched
// exactly as written; absent for a word the broker's bar sizes do not hold ("1 Day", "1 mins").
std::optional<int> barSeconds(std::string_view interval);
// Every known bar-size word, shortest bar first (for the error line of an unknown word).
std::string knownBarSizes();

// The longest lookback the command takes, in days (100 years): `back` runs from 1 to this.
constexpr long long kMaxLookbackDays = 36500;

// The request's duration for `back` days: "7 D" up to 365 days, beyond that whole years rounded
// up ("2 Y" for 366 to 730 days). No count overflows, however large.
std::string durationText(long long back);

// "<display name>.<bar seconds>.table.json", blanks of the name as "_" and slashes as ",".
std::string barTableFileName(std::string_view displayName, int barSeconds);
// What keeps a display name (or the symbol typed for it) from naming a bar table file, by the
// console's one check of file-name words, after blanks and slashes are turned as above: a
// control character, a backslash or ".." ("holds the control character U+000A"); empty when
// nothing does.
std::string barTableNameFault(std::string_view displayName);

// Bars of a day or longer carry a calendar date (their US/Eastern date, text "YYYY-MM-DD");
// shorter bars an instant (frame::timeCell).
bool barsHaveCalendarDates(int barSeconds);

// The bar table: the bar fields (date, open, high, low, close, volume, average, barCount; a
// whole-number column narrowed to integers), then "diff", per length 5, 10, 20, 30, 60, 220, 325
// the average "sma_<n>" and the close's side of it "<n>±" ("+", "-", "="), the Bollinger bands
// "bb_2", "bb_0", "bb_-2" and "bb_zscore" over 20 bars (population deviation), "range" and
// "atr" (Wilder's smoothing over 6 bars). Values not known yet are NaN; every real column is
// rounded to `digits` decimals (half to even), the averages and bands from their exact values
// where the closes are decimals (prices), so an average that is exactly a half goes to the even
// digit whatever its floating-point value.
hobkit::frame::Frame dayLevelsTable(const std::vector<ib::BarData>& bars, int digits, bool calendarDates);

// The wall-clock date-time of a row's date cell in `zone` (a calendar date counts as its
// midnight). Absent for a cell that is neither.
std::optional<date::local_seconds> rowWallClock(const hobkit::Value& cell, const date::time_zone* zone);

// The levels of the table's last row ("today") and, for bars of 300 seconds and more, of the
// row before it ("previous", listed first; left out when the table has one row). A row is
// today's when its date is at or after `todayMidnight` (wall clock of `zone`); with bars of
// 1800 seconds and more, today's rows give only their open and Bollinger levels. SMA levels come
// from the last row only. Unknown values give no level.
std::vector<host::LevelLevels> levelsFromTable(const hobkit::frame::Frame& table, int barSeconds,
                                               date::local_seconds todayMidnight, const date::time_zone* zone);

}  // namespace quorvex::cmds::utilities
