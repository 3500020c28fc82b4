#pragma once
// Small text helpers shared from the services up: letter case, prefix tests without case,
// digits, blanks, columns on a terminal, and the reading of a "YYYY-MM-DD" date.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

namespace hobkit::text {

// ASCII letters, digits and blanks, the same under every locale. The C library's isalpha, tolower
// and their kin answer by the process's character type: under a Turkish one tolower('I') is 'I'
// and toupper('i') is 'i' (their pairs, dotless ı and dotted İ, take two bytes), and under a
// single-byte one isalpha takes bytes of UTF-8 text for letters. The program's own words (command
// and style words, log levels, settings keys, EDGAR titles and tags, symbols, "inf" and "nan") are
// ASCII, and these read them alike everywhere: a byte outside ASCII is no letter, digit or blank,
// and keeps its case. The build refuses the C library's calls elsewhere (cmake/check_locale_calls.py).
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiAlpha(char c) { return isAsciiUpper(c) || isAsciiLower(c); }
constexpr bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
constexpr bool isAsciiXDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// White space as the C locale has it: space, \t, \n, \v, \f and \r.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char toLowerAscii(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpperAscii(char c) { return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
// Whether `a` and `b` are the same text, ASCII letters compared without case.
constexpr bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  return true;
}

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

// Columns that one character takes on a terminal that shows UTF-8, by the C library's character
// widths under its UTF-8 character type, whatever the process's locale: 2 for a wide one (CJK,
// most emoji), 0 for a combining mark or a joiner, 1 otherwise. A control character takes none.
std::size_t charColumns(char32_t c);
// Columns that UTF-8 text takes on a terminal: the sum of its characters' (charColumns), but a
// wide character joined by a zero-width joiner to the wide one before it (an emoji sequence such
// as woman, joiner, laptop) takes none: terminals differ on such sequences, and the narrower count
// is the one that never takes a row for more than is shown. A byte that is not well-formed UTF-8
// counts as one column.
std::size_t columns(std::string_view s);
// The columns of each character of UTF-8 text in turn, as columns counts them (they add up to
// columns(s)); a byte that is not well-formed UTF-8 is a character of one column.
std::vector<std::size_t> columnsEach(std::string_view s);
// The text without its zero-width joiners (U+200D): what the line editor shows of a line, whose
// count of an emoji sequence is the columns of its parts.
std::string withoutJoiners(std::string_view s);
// Bytes of the longest start of UTF-8 text that takes at most `width` columns (as columns counts
// them): a wide character that would cross the limit is left out, and the combining marks after
// the last character kept stay with it.
std::size_t bytesOfColumns(std::string_view s, std::size_t width);

// Sets the process's character type (LC_CTYPE) from the environment (LC_ALL, LC_CTYPE, LANG), as a
// program that reads and shows text does at start; where that names the C or POSIX locale, or one
// the machine lacks, UTF-8 is taken instead ("C.UTF-8"), so that the line editor counts the
// columns the terminal shows. Returns the name of the character type set.
std::string setCharacterType();

// The day a text of exactly ten characters "YYYY-MM-DD" names: four, two and two ASCII digits
// between two dashes, a day of the calendar from the year 1 on. Absent for any other text (a
// sign, blanks, a time of day after the date, 2025-02-30, 0000-01-01).
std::optional<date::sys_days> readIsoDate(std::string_view s);

}  // namespace hobkit::text
