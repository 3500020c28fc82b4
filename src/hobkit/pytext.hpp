#pragma once
// Number text as the console's users know it from Python: thousands grouping ("{:,}"),
// fixed decimals ("{:,.2f}"), the shortest round-tripping text of a real ("1.0", "1e+16"),
// half-even rounding, and truth tests in which NaN counts as true.
// Nothing else in the project formats numbers its own way.
#include <cstddef>
#include <string>
#include <string_view>

#include "hobkit/value.hpp"

namespace hobkit::pytext {

// Shortest text that reads back as the same double, Python style:
// "1.0", "0.1", "1e+16", "1.5e-05", "-0.0", "nan", "inf", "-inf".
std::string repr(double x);

// Python str() of plain data: null -> "None", true -> "True", reals as repr(),
// texts unquoted at top level; lists and mappings in Python's literal form.
std::string str(const Value& v);

// "{:,}" of an integer and of a real; "{:,.Nf}".
std::string grouped(long long n);
std::string grouped(double x);
std::string grouped(double x, int decimals);

// Python's format mini-language: [[fill]align][sign][#][0][width][,|_][.precision][type]
// with the types d n b o x X c (integers), e E f F g G % (reals) and none.
// Throws std::invalid_argument on a malformed spec or a type that does not fit the value.
std::string format(double x, std::string_view spec);
std::string format(long long n, std::string_view spec);
std::string format(std::string_view s, std::string_view spec);
// Dispatches on the kind of value: integers, reals, texts, and str() of anything else.
std::string format(const Value& v, std::string_view spec);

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

}  // namespace hobkit::pytext
