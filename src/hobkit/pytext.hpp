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

// One real as a message shows it, at the display precision of the console's tables: six
// decimals at most, the trailing zeros dropped with one decimal kept, thousands grouped
// ("187.15", "1,234.5", "100.0"); a magnitude below 1e-4 (zero aside) or from 1e16 on in
// scientific notation with six decimals at most ("1.0e-09", "2.740552e-05", "1.0e+308"); "nan",
// "inf" and "-inf" as repr() writes them. Never longer than about thirty characters, so a
// message that quotes a number stays one short line whatever the number is.
std::string display(double x);

// Magnitudes from which a real's text is scientific at the display precision: a fixed-point
// text of such a number would spell out every digit of its whole part (309 for 1e308).
inline constexpr double kDisplayHuge = 1e16;

// format(x, form), except that a fixed-point form (type f, F or %) of a finite number whose
// shown magnitude reaches kDisplayHuge writes it in scientific notation with six decimals
// ("1.000000e+300", "1.000000e+18%"), as a table column of reals shows it. Money texts, order
// prices and table cells with a format of their own go through it, so none runs to hundreds of
// digits.
std::string formatBounded(double x, std::string_view form);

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

// Python len() of UTF-8 text: its characters (code points); UTF-8 continuation bytes are not
// counted. The columns text takes on a terminal are text::columns.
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
// Appends one code point (at most U+10FFFF, not a surrogate) written as UTF-8.
void appendUtf8(std::string& out, char32_t cp);
// One character read from UTF-8 text: its code point and the bytes it takes (1 to 4).
struct Utf8Char {
  char32_t cp = 0;
  std::size_t length = 0;  // 0: malformed (cp is then 0)
};
// The character whose UTF-8 sequence starts at s[pos]. Only well-formed sequences count: the
// shortest form of a code point up to U+10FFFF that is not a surrogate. A stray continuation
// byte, a sequence cut short by another byte or by the end, an overlong form ("\xC1\x9B" for
// "["), an encoded surrogate and a value past U+10FFFF are malformed (length 0), as is a `pos`
// at or past the end; the caller decides what the byte at `pos` stands for then.
Utf8Char decodeUtf8At(std::string_view s, std::size_t pos);

// Whether a character is a control that is written out wherever text is shown (an answer's
// Python literal, the writer of hobkit/writer.hpp, the log): the C0 controls, DEL, the C1 range
// U+0080..U+009F (U+009B starts an escape sequence by itself) and the controls that reorder text
// as a terminal that applies bidi draws it (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069). The zero-width joiner (U+200D) is none: it joins an emoji sequence.
constexpr bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// An exact decimal number, as Python's decimal.Decimal holds a finite one: a sign, a
// coefficient of decimal digits and a power of ten (value = ±digits × 10^exponent). Made
// exactly from a double (every finite double is a finite decimal: 155.1 gives
// 155.099999999999994315658113919198513031005859375) or from typed text ("155.1" stays
// 155.1); nothing is rounded unless asked. Trailing zeros are kept as written ("1.50").
// Rounding is always half to even: to a power of ten (roundedAt) or to a number of significant
// digits with trailing zeros dropped (normalize, as Python's Decimal.normalize() under its
// default context of 28 digits).
class Decimal {
 public:
  Decimal() = default;  // 0

  // The double's exact value. Throws std::invalid_argument for NaN and infinities.
  static Decimal fromDouble(double x);
  // Python Decimal(text) for finite numbers: optional sign, digits with an optional point,
  // optional exponent ("1e3", "-2.50E-2"); white space at both ends allowed, "_" between
  // digits. Throws std::invalid_argument naming the text for anything else (nan, inf included,
  // and exponents beyond about ±10^9).
  static Decimal parse(std::string_view text);

  // Python str(Decimal): "155.1", "1.50", "0.000001", "1E-7", "1.2E+3" (scientific when the
  // exponent is above 0 or the adjusted exponent is below -6).
  std::string str() const;
  // The nearest double (correctly rounded, ties to even); past the double's range an infinity
  // or zero, as Python's float() gives.
  double toDouble() const;

  // The value rounded half to even to a multiple of 10^exponent, held with that exponent
  // (1.005 at -2 gives 1.00; 12 at -2 gives 12.00; 125 at 1 gives 12E+1).
  Decimal roundedAt(int exponent) const;
  // Python's Decimal.normalize(): rounded half to even to `precision` significant digits (at
  // least 1), then without trailing zeros ("1.50" gives "1.5", "1200" gives "1.2E+3", "0.00"
  // gives "0"; the sign stays).
  Decimal normalize(int precision = 28) const;

  bool negative() const { return negative_; }
  bool isZero() const;
  // The coefficient's digits (no leading zeros; "0" for zero) and the power of ten.
  const std::string& digits() const { return digits_; }
  int exponent() const { return exponent_; }

  // Numeric comparison: 1.0 equals 1, -0 equals 0.
  friend int compare(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend bool operator<(const Decimal& a, const Decimal& b) { return compare(a, b) < 0; }

 private:
  bool negative_ = false;
  std::string digits_ = "0";
  int exponent_ = 0;
};

// Python's format() of a Decimal for the fixed-point kinds: [[fill]align][sign][0][width][,|_]
// [.precision] with type f, F or %, rounded half to even on the exact value (",.2f" of the
// exact 0.125 gives "0.12", of 12000.5 "12,000.50"); without a precision the number's own
// digits after the point are written. An empty format gives str(). Other types throw
// std::invalid_argument, as does a malformed format.
std::string format(const Decimal& d, std::string_view form);

}  // namespace hobkit::pytext
