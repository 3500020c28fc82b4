/*
 * Turns numbers, texts and Values into text by Python's rules for repr, str, format and round, and
 * holds the UTF-8 and white-space helpers that go with them. Each numeric format parses its format
 * text into a FormatFields, builds digits from the absolute value, groups them, puts the sign in
 * front and pads last, so grouping never sees a sign or fill. str() walks a Value recursively,
 * with writeStr and writeRepr calling each other and a depth count bounding the recursion. Format
 * texts that cannot be parsed end in std::invalid_argument.
 */
#include "hobkit/pytext.hpp"

#include <locale.h>
#include <wchar.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "hobkit/text.hpp"

namespace hobkit::pytext {
namespace {

// Digits and decimal exponent of the shortest round-tripping text: x = 0.d1d2d3... * 10^(exp+1)
// i.e. the first digit stands at power `exp`.
struct Shortest {
  std::string digits;
  int exp = 0;
};

// to_chars without a precision gives the fewest digits that read back as the same double; the text
// is then split at the 'e'. For 1234.5 it is "1.2345e+03", which becomes digits "12345" and exp 3.
// The sign is dropped here, so the caller must add it, and x must be finite because "inf" has no
// exponent to find.
Shortest shortest(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  auto e = s.find('e');
  Shortest out;
  for (char c : s.substr(0, e))
    if (c != '.') out.digits += c;
  // atoi takes the leading plus of "+03", which std::from_chars would refuse.
  out.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  return out;
}

// Only for non-finite x: whatever is not NaN is taken for an infinity. The sign of a NaN is not
// shown.
std::string specials(double x) {
  if (std::isnan(x)) return "nan";
  return x < 0 ? "-inf" : "inf";
}

// A lone digit gets no point, and the exponent has a sign and at least two digits: "15" with exp
// -7 gives "1.5e-07", "1" with exp 16 gives "1e+16".
std::string sciText(const std::string& digits, int exp) {
  std::string out(1, digits[0]);
  if (digits.size() > 1) out += "." + digits.substr(1);
  char eb[16];
  std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
  return out + eb;
}

// Places the point by the power of the first digit. "15" with exp -3 gives "0.0015"; "12" with exp
// 3 is filled up to "1200", plus ".0" when forcePoint asks for it; "12345" with exp 2 is split
// into "123.45".
std::string fixedText(const std::string& digits, int exp, bool forcePoint) {
  std::string out;
  int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (exp + 1 >= n) {
    out = digits + std::string(exp + 1 - n, '0');
    if (forcePoint) out += ".0";
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

// Inserts the separator every three digits into the integer part of a plain number text.
std::string groupDigits(const std::string& text, char sep) {
  size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  size_t end = start;
  while (end < text.size() && hobkit::text::isAsciiDigit(text[end])) ++end;
  std::string intPart = text.substr(start, end - start);
  std::string grouped;
  int count = 0;
  // Built from the right, so groups count from the units: "1234567" becomes "1,234,567". The
  // separator goes in just before the fourth, seventh, ... digit, so none ever stands in front of
  // the first one.
  for (auto it = intPart.rbegin(); it != intPart.rend(); ++it) {
    if (count && count % 3 == 0) grouped.insert(grouped.begin(), sep);
    grouped.insert(grouped.begin(), *it);
    ++count;
  }
  return text.substr(0, start) + grouped + text.substr(end);
}

// One parsed format text. 0 in a char field and -1 in a number field mean "not given", which
// differs from an explicit 0: a precision of 0 asks for no decimals, while -1 lets the formatter
// choose its default.
struct FormatFields {
  char fill = ' ';
  char align = 0;  // < > ^ =
  char sign = '-';
  bool alt = false;
  int width = -1;
  char grouping = 0;
  int precision = -1;
  char type = 0;
};

// Largest width or precision a format may ask for: a larger one would only build a text of that
// many characters (a typo such as "500500003" would take seconds and half a gigabyte).
constexpr int kMaxFormatNumber = 10'000;

// A width or precision of a format: its decimal digits, refused when there are too many.
int fieldNumber(std::string_view digits) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars reports a number too large for int through ec, and the limit catches the rest:
  // 10000 passes, 10001 throws.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || n > kMaxFormatNumber)
    throw std::invalid_argument("Too many decimal digits in format string");
  return n;
}

// Reads the optional parts in their one fixed order, moving i only past what is there. "*>+10,.2f"
// gives fill '*', align '>', sign '+', width 10, grouping ',', precision 2 and type 'f'.
FormatFields parseFormat(std::string_view s) {
  FormatFields sp;
  size_t i = 0;
  auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The second character is tested first because an alignment character may itself be the fill: in
  // "=>5" the fill is '=' and the alignment '>'. Testing the first one first would leave '>' to be
  // read as the type.
  if (s.size() >= 2 && isAlign(s[1])) {
    sp.fill = s[0];
    sp.align = s[1];
    i = 2;
  } else if (!s.empty() && isAlign(s[0])) {
    sp.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) sp.sign = s[i++];
  if (i < s.size() && s[i] == '#') {
    sp.alt = true;
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    // Zero padding goes between sign and digits, hence '='. An explicit alignment before the '0'
    // keeps its own fill.
    if (!sp.align) {
      sp.fill = '0';
      sp.align = '=';
    }
    ++i;
  }
  size_t ws = i;
  while (i < s.size() && hobkit::text::isAsciiDigit(s[i])) ++i;
  if (i > ws) sp.width = fieldNumber(s.substr(ws, i - ws));
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) sp.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t ps = i;
    while (i < s.size() && hobkit::text::isAsciiDigit(s[i])) ++i;
    if (i == ps) throw std::invalid_argument("Format specifier missing precision");
    sp.precision = fieldNumber(s.substr(ps, i - ps));
  }
  // Whatever single character is left counts as the type; each format overload decides whether it
  // knows it. Anything after it makes the whole text invalid.
  if (i < s.size()) sp.type = s[i++];
  if (i != s.size()) throw std::invalid_argument("Invalid format specifier '" + std::string(s) + "'");
  return sp;
}

// Only ever lengthens: a body as wide as the width or wider comes back whole. defaultAlign applies
// when the format names no alignment; numbers pass '>' and texts '<'.
std::string pad(std::string body, const FormatFields& sp, char defaultAlign) {
  if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) return body;
  size_t n = sp.width - body.size();
  char align = sp.align ? sp.align : defaultAlign;
  switch (align) {
    case '<': return body + std::string(n, sp.fill);
    // An odd fill puts the extra character on the right: n = 3 gives one before and two after.
    case '^': return std::string(n / 2, sp.fill) + body + std::string(n - n / 2, sp.fill);
    // The fill goes after the sign, so "-42" at width 6 with fill '0' becomes "-00042" and not
    // "000-42".
    case '=': {
      size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
      return body.substr(0, signLen) + std::string(n, sp.fill) + body.substr(signLen);
    }
    default: return std::string(n, sp.fill) + body;
  }
}

// Expects a text without a sign. The caller decides `negative` separately, which lets a negative
// zero keep its minus although it does not compare below zero.
std::string withSign(std::string magnitude, bool negative, char sign) {
  if (negative) return "-" + magnitude;
  if (sign == '+') return "+" + magnitude;
  if (sign == ' ') return " " + magnitude;
  return magnitude;
}

// fmtStr must take an int precision and then a double. snprintf returns the length the full text
// needs, so a text that does not fit the stack buffer is printed again into a string of exactly
// that size.
std::string printfText(const char* fmtStr, int precision, double x) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmtStr, precision, x);
  if (n < static_cast<int>(sizeof buf)) return std::string(buf, n);
  // One more than the text, for the terminating null that snprintf writes; the resize below drops
  // it again.
  std::string big(n + 1, '\0');
  std::snprintf(big.data(), big.size(), fmtStr, precision, x);
  big.resize(n);
  return big;
}

// Python's 'g' (and the no-type form with a precision): significant digits, then fixed
// or scientific by the exponent, trailing zeros dropped unless '#'.
std::string generalText(double ax, int precision, bool alt, bool noType) {
  int p = precision < 0 ? 6 : (precision == 0 ? 1 : precision);
  // Zero has no leading digit to take an exponent from, so it is written directly. With '#' and p
  // = 6 it is "0.00000".
  if (ax == 0) {
    std::string out = "0";
    if (alt) out += "." + std::string(p - 1, '0');
    else if (noType) out += ".0";
    return out;
  }
  // The exponent is read from the rounded text, since rounding can raise it. 999.9 with p = 3
  // prints as "1.00e+03", so exp is 3 and the result "1e+03"; the exponent of the unrounded value,
  // 2, would have chosen fixed notation.
  std::string e = printfText("%.*e", p - 1, ax);
  int exp = std::atoi(e.c_str() + e.find('e') + 1);
  std::string out;
  // Without a type, scientific notation starts one place earlier (at exp >= p - 1).
  if (exp >= -4 && exp < (noType ? p - 1 : p)) {
    // Leaves p significant digits in all: 123.456 with p = 5 has exp 2, so 2 decimals and
    // "123.46". The range test above keeps this count from going negative.
    out = printfText("%.*f", p - 1 - exp, ax);
    // The test for a point protects the zeros of whole numbers: "100" must not shrink to "1".
    if (!alt && out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
    if (noType && out.find('.') == std::string::npos) out += ".0";
  } else {
    std::string mant = e.substr(0, e.find('e'));
    if (!alt && mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out = mant + eb;
  }
  return out;
}

std::string quoteText(const std::string& s) {
  // Python repr of a text: single quotes unless the text holds a single quote and no double one.
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  // Control characters (isControl) are escaped as Python escapes them: C0 and DEL, and the C1
  // range (U+0080..U+009F, whose U+009B starts an escape sequence at a terminal) as "\x9b", the
  // controls that reorder text as "\u202e". A byte of no well-formed UTF-8 character, which a
  // Python text cannot hold, is escaped as "\xff" too: nothing of a text written out reaches the
  // terminal as a control.
  std::string out(1, q);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The backslash goes out here and the character itself at the end of the loop body. The three
    // tests below cannot match the same character.
    if (c == q || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\t') { out += "\\t"; continue; }
    if (c == '\r') { out += "\\r"; continue; }
    auto escaped = [&out](unsigned code) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", code);
      out += esc;
    };
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      escaped(u);
      continue;
    }
    if (u >= 0x80) {
      const Utf8Char ch = decodeUtf8At(s, i);
      if (ch.length == 0 || isControl(ch.cp)) {
        if (ch.length != 0 && ch.cp > 0xff) {
          char esc[16];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(ch.cp));
          out += esc;
        } else {
          escaped(ch.length == 0 ? u : static_cast<unsigned>(ch.cp));
        }
        // The loop adds one itself, so only the rest of the character is skipped. After a
        // malformed byte just that byte is passed, and decoding starts afresh at the next.
        i += ch.length == 0 ? 0 : ch.length - 1;
      } else {
        out.append(s, i, ch.length);
        i += ch.length - 1;
      }
      continue;
    }
    out += c;
  }
  return out + q;
}

// str() of `v` appended to `out`; `depth` counts the lists and mappings around `v`.
void writeStr(std::string& out, const Value& v, int depth);

// repr() of an element of a list or mapping: texts quoted, everything else as str().
void writeRepr(std::string& out, const Value& v, int depth) {
  if (v.is_string()) {
    out += quoteText(v.get_ref<const std::string&>());
  } else {
    writeStr(out, v, depth);
  }
}

// Scalars are written and return inside the switch; only arrays and objects go on below it. A text
// is written bare here but quoted inside a container, because elements go through writeRepr: a
// list of "a" and 1 gives "['a', 1]".
void writeStr(std::string& out, const Value& v, int depth) {
  switch (v.type()) {
    case Value::value_t::null: out += "None"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<long long>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return;
    case Value::value_t::number_float: out += repr(v.get<double>()); return;
    case Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Value::value_t::array:
    case Value::value_t::object: break;
    default: out += v.dump(); return;
  }
  // Only containers are checked, so scalars inside the deepest allowed list are still written. The
  // limit bounds the recursion and with it the stack used for deeply nested data.
  if (depth >= kMaxNesting)
    throw NestedTooDeep("data nested more than " + std::to_string(kMaxNesting) + " levels deep cannot be written");
  bool first = true;
  if (v.is_array()) {
    out += '[';
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      writeRepr(out, e, depth + 1);
    }
    out += ']';
    return;
  }
  out += '{';
  for (const auto& [k, e] : v.items()) {
    if (!first) out += ", ";
    first = false;
    // Keys are quoted like text elements, so quotes and control characters in them are escaped
    // too.
    out += quoteText(k);
    out += ": ";
    writeRepr(out, e, depth + 1);
  }
  out += '}';
}

}  // namespace

std::string repr(double x) {
  if (!std::isfinite(x)) return specials(x);
  // -0.0 < 0 is false, so the sign test at the end would lose the minus of a negative zero.
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  Shortest s = shortest(x);
  // Fixed notation covers 1e-4 up to but not including 1e16: 0.0001 stays "0.0001", while 1e16
  // becomes "1e+16". forcePoint keeps whole numbers recognisable as floats, as in "3.0".
  std::string body = (s.exp >= -4 && s.exp < 16) ? fixedText(s.digits, s.exp, true) : sciText(s.digits, s.exp);
  return (x < 0 ? "-" : "") + body;
}

std::string str(const Value& v) {
  std::string out;
  writeStr(out, v, 0);
  return out;
}

std::string grouped(long long n) { return format(n, ","); }
std::string grouped(double x) { return format(x, ","); }
// A negative `decimals` builds a format such as ",.-1f", which parseFormat refuses because no
// digit follows the point.
std::string grouped(double x, int decimals) { return format(x, ",." + std::to_string(decimals) + "f"); }

// Shows up to six decimals without the zeros at their end: 1234.5 gives "1,234.5" and 2 gives
// "2.0". Very small and very large values switch to scientific notation, where 0.00001234 gives
// "1.234e-05".
std::string display(double x) {
  if (!std::isfinite(x)) return repr(x);
  const double ax = std::fabs(x);
  // Drops the zeros that end the decimals of `text` from `from` on, keeping one decimal.
  auto trimmed = [](std::string text, std::size_t point, std::size_t end) {
    std::size_t last = end;
    while (last > point + 2 && text[last - 1] == '0') --last;
    return text.erase(last, end - last);
  };
  // Zero is excluded because it is below 1e-4 too, but should read "0.0".
  if (ax != 0 && (ax < 1e-4 || ax >= kDisplayHuge)) {
    const std::string text = format(x, ".6e");
    const std::size_t point = text.find('.');
    const std::size_t e = text.find('e');
    // Only the zeros between the point and the 'e' are cut; the exponent behind them moves up
    // unchanged.
    return trimmed(text, point, e);
  }
  const std::string text = format(x, ",.6f");
  return trimmed(text, text.find('.'), text.size());
}

// Keeps fixed-point forms from writing out hundreds of digits for huge values. In that case the
// whole form is replaced, so its width, sign and grouping no longer apply; all other cases go to
// format() as they are.
std::string formatBounded(double x, std::string_view form) {
  const char type = form.empty() ? '\0' : form.back();
  if ((type == 'f' || type == 'F' || type == '%') && std::isfinite(x)) {
    // The limit is applied to the number as it will be shown, which for '%' is a hundred times x.
    const double shown = type == '%' ? x * 100 : x;
    if (std::fabs(shown) >= kDisplayHuge) return format(shown, ".6e") + (type == '%' ? "%" : "");
  }
  return format(x, form);
}

std::string format(double x, std::string_view formatText) {
  FormatFields sp = parseFormat(formatText);
  // signbit instead of x < 0, so that -0.0 keeps its minus; a NaN may carry a sign bit too, which
  // is not shown.
  bool negative = std::signbit(x) && !std::isnan(x);
  double ax = std::fabs(x);
  std::string body;
  char type = sp.type;
  // Infinities and NaN have no digits, so precision and grouping are passed over; sign, width and
  // fill still apply.
  if (!std::isfinite(x)) {
    body = std::isnan(x) ? "nan" : "inf";
    if (type == 'F' || type == 'E' || type == 'G') body = std::isnan(x) ? "NAN" : "INF";
    if (type == '%') body += "%";
    return pad(withSign(body, negative, sp.sign), sp, '>');
  }
  switch (type) {
    case 'f':
    case 'F':
      body = printfText(sp.alt ? "%#.*f" : "%.*f", sp.precision < 0 ? 6 : sp.precision, ax);
      break;
    case 'e':
    case 'E':
      body = printfText(sp.alt ? "%#.*e" : "%.*e", sp.precision < 0 ? 6 : sp.precision, ax);
      if (type == 'E') for (auto& c : body) c = hobkit::text::toUpperAscii(c);
      break;
    case '%':
      body = printfText(sp.alt ? "%#.*f" : "%.*f", sp.precision < 0 ? 6 : sp.precision, ax * 100) + "%";
      break;
    case 'g':
    case 'G':
    case 'n':  // 'g' in the C locale
      body = generalText(ax, sp.precision, sp.alt, false);
      if (type == 'G') for (auto& c : body) c = hobkit::text::toUpperAscii(c);
      break;
    case 0:
      // With neither type nor precision the shortest round-tripping text is used, so 0.1 stays
      // "0.1" and 1 becomes "1.0".
      if (sp.precision < 0) {
        body = repr(ax);
      } else {
        body = generalText(ax, sp.precision, sp.alt, true);
      }
      break;
    default:
      throw std::invalid_argument(std::string("Unknown format code '") + type + "' for object of type 'float'");
  }
  // Before sign and padding, so that fill characters are not taken for digits to group.
  if (sp.grouping) body = groupDigits(body, sp.grouping);
  return pad(withSign(body, negative, sp.sign), sp, '>');
}

std::string format(long long n, std::string_view formatText) {
  FormatFields sp = parseFormat(formatText);
  switch (sp.type) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%':
      // Float types are handed on with the whole format text, before the precision check below,
      // since a precision is valid for them.
      return format(static_cast<double>(n), formatText);
    default: break;
  }
  if (sp.precision >= 0) throw std::invalid_argument("Precision not allowed in integer format specifier");
  bool negative = n < 0;
  // Negated as unsigned because -n would overflow for the smallest long long; the unsigned
  // subtraction wraps to the right magnitude, 9223372036854775808.
  unsigned long long mag = negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string body;
  std::string prefix;
  switch (sp.type) {
    case 0: case 'd': case 'n': body = std::to_string(mag); break;
    case 'x': case 'X': {
      char buf[32];
      std::snprintf(buf, sizeof buf, sp.type == 'x' ? "%llx" : "%llX", mag);
      body = buf;
      if (sp.alt) prefix = sp.type == 'x' ? "0x" : "0X";
      break;
    }
    case 'o': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llo", mag);
      body = buf;
      if (sp.alt) prefix = "0o";
      break;
    }
    case 'b': {
      if (mag == 0) body = "0";
      // Takes the lowest bit first and puts each next one in front: 6 grows as "0", "10", "110".
      // Zero would leave the body empty, hence the line above.
      for (auto m = mag; m; m >>= 1) body.insert(body.begin(), static_cast<char>('0' + (m & 1)));
      if (sp.alt) prefix = "0b";
      break;
    }
    case 'c': return pad(std::string(1, static_cast<char>(n)), sp, '<');
    default:
      throw std::invalid_argument(std::string("Unknown format code '") + sp.type + "' for object of type 'int'");
  }
  if (sp.grouping) body = groupDigits(body, sp.grouping);
  // The prefix goes between sign and digits: -255 with "#x" gives "-0xff".
  std::string signed_ = withSign(prefix + body, negative, sp.sign);
  return pad(signed_, sp, '>');
}

std::string format(std::string_view s, std::string_view formatText) {
  FormatFields sp = parseFormat(formatText);
  if (sp.type != 0 && sp.type != 's')
    throw std::invalid_argument(std::string("Unknown format code '") + sp.type + "' for object of type 'str'");
  if (sp.grouping) throw std::invalid_argument("Cannot specify ',' with 's'.");
  std::string body(s);
  // For a text the precision is a maximum length: "abcdef" with ".3" gives "abc". The cut comes
  // before padding, so the width applies to what is left.
  if (sp.precision >= 0 && static_cast<int>(body.size()) > sp.precision) body.resize(sp.precision);
  return pad(body, sp, '<');
}

std::string format(const Value& v, std::string_view form) {
  if (v.is_number_float()) return format(v.get<double>(), form);
  // A boolean is "True" or "False" only without a form; with one it counts as 1 or 0, so "d" gives
  // "1".
  if (v.is_boolean()) return form.empty() ? str(v) : format(static_cast<long long>(v.get<bool>()), form);
  if (v.is_number_integer() || v.is_number_unsigned()) return format(v.get<long long>(), form);
  if (v.is_string()) return format(std::string_view(v.get_ref<const std::string&>()), form);
  // Null, lists and mappings are formatted as the text str() gives, so only text formats are
  // accepted for them.
  return format(std::string_view(str(v)), form);
}

std::string format(const Decimal& d, std::string_view formatText) {
  if (formatText.empty()) return d.str();
  FormatFields sp = parseFormat(formatText);
  if (sp.type != 'f' && sp.type != 'F' && sp.type != '%')
    throw std::invalid_argument(std::string("Unknown format code '") + (sp.type ? sp.type : ' ') +
                                "' for object of type 'Decimal'");
  // A percentage is the number a hundred times over: its power of ten two higher.
  const int shift = sp.type == '%' ? 2 : 0;
  std::string digits = d.digits();
  long long exponent = static_cast<long long>(d.exponent()) + shift;
  if (sp.precision >= 0) {
    // Rounds d itself, before the factor of a hundred. 0.12345 with ".1%" is rounded at 10^-3,
    // leaving digits "123"; read with exponent -1 they give "12.3%".
    Decimal r = d.roundedAt(-sp.precision - shift);
    digits = r.digits();
    exponent = -sp.precision;
  }
  std::string body;
  if (exponent >= 0) {
    // A short number such as 1E+999999999 would otherwise ask for a billion zeros.
    if (exponent > kMaxFormatNumber * 10LL) throw std::invalid_argument("Decimal too large to write in fixed point");
    body = digits == "0" ? "0" : digits + std::string(static_cast<std::size_t>(exponent), '0');
    if (sp.alt) body += '.';
  } else {
    const std::size_t places = static_cast<std::size_t>(-exponent);
    // Makes sure at least one digit stands before the point: "5" with 3 places becomes "0005" and
    // then "0.005".
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    body = digits.substr(0, digits.size() - places) + "." + digits.substr(digits.size() - places);
  }
  if (sp.grouping) body = groupDigits(body, sp.grouping);
  if (sp.type == '%') body += '%';
  return pad(withSign(body, d.negative(), sp.sign), sp, '>');
}

double round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits >= 0) {
    if (ndigits > 300) return x;
    // The decimal text correctly rounded to ndigits places, read back (as printf and strtod
    // would, without their locale and buffer handling: this runs per cell of large tables).
    char text[700];
    // The buffer holds the longest case: a sign, 309 integer digits, the point and 300 decimals
    // make 611 characters. Rounding works on the exact value of the double, so 2.675 to 2 places
    // gives 2.67, the double being slightly below 2.675.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, ndigits);
    if (ec == std::errc{}) {
      double out = 0;
      std::from_chars(text, end, out);
      return out;
    }
    std::string t = printfText("%.*f", ndigits, x);
    return std::strtod(t.c_str(), nullptr);
  }
  // To tens, hundreds, ...: on the exact decimal value of x (as Python does), so that neither
  // a division nor a multiplication can move the result by a unit in the last place. Past
  // 10^400 every finite double rounds to zero.
  if (ndigits < -400) return std::copysign(0.0, x);
  // The sign is put back because a result of zero could lose it: -3 to tens gives -0.0.
  return std::copysign(Decimal::fromDouble(x).roundedAt(-ndigits).toDouble(), x);
}

double round(double x) {
  if (!std::isfinite(x)) return x;
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. std::round would move both away
  // from zero.
  return std::nearbyint(x);  // the default rounding mode is to nearest, ties to even
}

// NaN counts as true, zero of either sign as false.
bool truthy(double x) { return x != 0 || std::isnan(x); }

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<long long>() != 0;
    case Value::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Value::value_t::number_float: return truthy(v.get<double>());
    // Only the length counts, so the text "0" is true.
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return true;
  }
}

// Counts the bytes that begin a character: UTF-8 continuation bytes have the form 10xxxxxx and are
// passed over, so a two-byte "é" counts once.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Gives the offset where character number `chars` begins, so cutting there splits no character:
// for "aéb" and 2 it is 3. A text with no more characters than that gives its whole size.
std::size_t bytesOfFirst(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

// Returns the length in bytes of the white-space character at i, or 0 if there is none, so callers
// can step by the result.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Reads past the end as 0, which matches none of the tests: a sequence cut off at the end of the
  // text is no white space, and i may equal the size.
  auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = byte(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xc2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c == 0xe1 && byte(i + 1) == 0x9a && byte(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xe2) {
    const unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  }
  if (c == 0xe3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// An empty text counts as blank. Steps by whole white-space characters and stops at the first
// thing that is not one.
bool isBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t k = spaceAt(s, i);
    if (!k) return false;
    i += k;
  }
  return true;
}

std::string_view rstrip(std::string_view s) {
  // Forward, character by character: a byte that ends a white-space character may also end
  // another character (U+00A0 and U+00E0 both end in 0xa0).
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t k = spaceAt(s, i)) {
      i += k;
    } else {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      // The end of the last character that is not white space. Spaces inside the text are taken in
      // when a later character moves it on; if none does, it stays 0 and the result is empty.
      keep = i;
    }
  }
  return s.substr(0, keep);
}

// The result is a view into the memory of s and must not outlive it. On an all-blank text the loop
// ends at the size, where spaceAt gives 0.
std::string_view strip(std::string_view s) {
  std::size_t start = 0;
  while (const std::size_t k = spaceAt(s, start)) start += k;
  return rstrip(s.substr(start));
}

// Picks the shortest form for the code point: U+00E9 becomes the bytes C3 A9. The value is not
// checked, so the caller must pass a valid code point, neither a surrogate nor above U+10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strict decoding of one character: anything malformed gives an empty result of length 0, which
// quoteText relies on to tell a stray byte from a character.
Utf8Char decodeUtf8At(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {};
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;  // the smallest code point this length may carry
  // C0 and C1 could only begin overlong forms of ASCII, and lead bytes from F5 on would exceed
  // U+10FFFF, so none of them is in these ranges.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07u, least = 0x10000;
  } else {
    return {};  // a continuation byte, or a lead byte no shortest form begins with
  }
  // Written as a subtraction from the size, which cannot wrap because pos was checked above.
  if (length > s.size() - pos) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[pos + i]);
    if ((next & 0xC0u) != 0x80u) return {};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (next & 0x3Fu);
  }
  // The lead byte alone does not rule out every bad form: E0 80 80 is an overlong zero, ED A0 80 a
  // surrogate, and F4 90 80 80 lies above U+10FFFF.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

}  // namespace hobkit::pytext
