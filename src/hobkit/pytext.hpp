#pragma once
// Number text as the console's users know it from Python: thousands grouping ("{:,}"),
// fixed decimals ("{:,.2f}"), the shortest round-tripping text of a real ("1.0", "1e+16"),
// half-even rounding, and truth tests in which NaN counts as true.
// Nothing else in the project formats numbers its own way.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hobkit/value.hpp"

namespace hobkit::pytext {

// Shortest text that reads back as the same double, Python style:
// "1.0", "0.1", "1e+16", "1.5e-05", "-0.0", "nan", "inf", "-inf".
std::string repr(double x);

// Deepest nesting of lists and mappings that str() writes ([[1]] is nested two deep).
inline constexpr int kMaxNesting = 256;

// Data nested deeper than kMaxNesting, refused rather than written by recursing without bound.
class NestedTooDeep : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Python str() of plain data: null -> "None", true -> "True", reals as repr(),
// texts unquoted at top level; lists and mappings in Python's literal form.
// Throws NestedTooDeep for lists and mappings nested deeper than kMaxNesting.
std::string str(const Value& v);

// "{:,}" of an integer and of a real; "{:,.Nf}".
std::string grouped(long long n);
std::string grouped(double x);
std::string grouped(double x, int decimals);

// Python's format mini-language: [[fill]align][sign][#][0][width][,|_][.precision][type]
// with the types d n b o x X c (integers), e E f F g G % (reals) and none.
// Throws std::invalid_argument on a malformed format or a type that does not fit the value; a
// width or precision above 10,000 counts as malformed.
std::string format(double x, std::string_view form);
std::string format(long long n, std::string_view form);
std::string format(std::string_view s, std::string_view form);
// Dispatches on the kind of value: integers, reals, texts, and str() of anything else.
std::string format(const Value& v, std::string_view form);

// Python round(): half-even on the exact value. round(x) gives a whole number.
double round(double x, int ndigits);
double round(double x);

// Python truth tests: 0 and 0.0 are false, NaN is true; for plain data null, false,
// zero, and empty texts, lists and mappings are false.
bool truthy(double x);
bool truthy(const Value& v);

// Python len() of UTF-8 text: its characters (code points), which is also its width on screen
// for the text the console shows. UTF-8 continuation bytes are not counted.
std::size_t charCount(std::string_view s);
// Bytes taken by the first `chars` characters of UTF-8 text (all of it when it is shorter).
std::size_t bytesOfFirst(std::string_view s, std::size_t chars);

// White space as Python's str.isspace() knows it, read from UTF-8 (ASCII blanks and control
// separators, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000):
// the byte length of the white-space character that starts at s[i], 0 when s[i] starts
// anything else or i is past the end.
std::size_t spaceAt(std::string_view s, std::size_t i);
// Empty, or white space only (Python: not s.strip()).
bool isBlank(std::string_view s);
// Without the white space at the end, or at both ends (Python's rstrip() and strip()).
std::string_view rstrip(std::string_view s);
std::string_view strip(std::string_view s);

}  // namespace hobkit::pytext
