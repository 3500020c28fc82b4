#pragma once
// Small text helpers shared from the services up: letter case, prefix tests without case,
// digits, blanks, columns on a terminal, and the reading of a "YYYY-MM-DD" date.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

namespace hobkit::text {

// Upper case of a UTF-8 text: each letter that has a one-letter upper case takes it (a A, ä Ä,
// é É, ω Ω, я Я), by the C++ library's Unicode table, and ß becomes SS. Other characters, and
// bytes that are not well-formed UTF-8, stay as they are; ASCII text is upper-cased as ever.
std::string upper(std::string_view s);
// Lower-case of ASCII letters; other bytes unchanged.
std::string lower(std::string_view s);
// Whether `s` begins with `prefix`, ASCII letters compared without case.
bool startsWithNoCase(std::string_view s, std::string_view prefix);
// True for a non-empty text of ASCII digits only.
bool allDigits(std::string_view s);
// Each text once, at its first place ("A B A C" -> "A B C"): a command that takes many words
// looks each distinct word up, warns about it and lists it once, however often it was typed.
std::vector<std::string> distinct(std::vector<std::string> texts);
// The same, texts counting as one when their upper case (upper above) is the same: the words of a
// line that name one symbol ("aapl AAPL Aapl" -> "aapl"), each kept at its first place in its
// first spelling.
std::vector<std::string> distinctUpper(std::vector<std::string> texts);
// The text without its blanks (a local symbol "SPY   240419C00520000" as "SPY240419C00520000").
std::string withoutBlanks(std::string_view s);

// Columns that one character takes on a terminal, by the C library's character widths under the
// process's locale (LC_CTYPE): 2 for a wide one (CJK, most emoji), 0 for a combining mark or a
// joiner, 1 otherwise. A control character takes none; a character that the locale does not know
// (one that is not UTF-8) counts as one column.
std::size_t charColumns(char32_t c);
// Columns that UTF-8 text takes on a terminal: the sum of its characters' (charColumns); a byte
// that is not well-formed UTF-8 counts as one column.
std::size_t columns(std::string_view s);
// Bytes of the longest start of UTF-8 text that takes at most `width` columns: a wide character
// that would cross the limit is left out, and the combining marks after the last character kept
// stay with it.
std::size_t bytesOfColumns(std::string_view s, std::size_t width);

// The day a text of exactly ten characters "YYYY-MM-DD" names: four, two and two ASCII digits
// between two dashes, a day of the calendar from the year 1 on. Absent for any other text (a
// sign, blanks, a time of day after the date, 2025-02-30, 0000-01-01).
std::optional<date::sys_days> readIsoDate(std::string_view s);

}  // namespace hobkit::text
