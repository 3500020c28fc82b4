// Decimal: exact decimal numbers (sign, coefficient digits, power of ten), made from doubles
// without rounding and from typed text as written, and written back as Python writes them.
//
// The coefficient is kept as decimal text. Arithmetic on it is the little that exact
// conversion needs: multiplying a big number by 2 or by 5. Rounding (to a number of
// significant digits or to a quantum) belongs on top of `digits_`/`exponent_` and changes
// neither representation nor the reading and writing here.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "hobkit/pytext.hpp"

namespace hobkit::pytext {

namespace {

// A non-negative whole number in base 10^9, least significant limb first.
class BigNat {
 public:
  explicit BigNat(std::uint64_t n) {
    do {
      limbs_.push_back(static_cast<std::uint32_t>(n % kBase));
      n /= kBase;
    } while (n != 0);
  }

  // Multiplies by `m` (m * 10^9 must fit in 64 bits).
  void mul(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      std::uint64_t v = static_cast<std::uint64_t>(limb) * m + carry;
      limb = static_cast<std::uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }

  // Multiplies by base^count, in steps as large as one multiplication takes.
  void mulPow(std::uint32_t base, int count) {
    std::uint32_t step = 1;
    int inStep = 0;
    for (int i = 0; i < count; ++i) {
      if (static_cast<std::uint64_t>(step) * base >= (1u << 31)) {
        mul(step);
        step = 1;
        inStep = 0;
      }
      step *= base;
      ++inStep;
    }
    if (inStep) mul(step);
  }

  std::string text() const {
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out.append(9 - part.size(), '0');
      out += part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(std::string_view text) {
  throw std::invalid_argument("not a decimal number: '" + std::string(text) + "'");
}

// Digits of `s` from `i` on, with "_" allowed only between two digits; appends them to `out`
// and gives the position after them.
std::size_t readDigits(std::string_view s, std::size_t i, std::string& out, std::string_view whole) {
  const std::size_t start = i;
  while (i < s.size()) {
    if (isDigit(s[i])) {
      out.push_back(s[i]);
    } else if (s[i] == '_') {
      if (i == start || !isDigit(s[i - 1]) || i + 1 >= s.size() || !isDigit(s[i + 1])) refuse(whole);
    } else {
      break;
    }
    ++i;
  }
  return i;
}

}  // namespace

Decimal Decimal::fromDouble(double x) {
  if (!std::isfinite(x)) throw std::invalid_argument("no exact decimal for a non-finite number");
  Decimal d;
  d.negative_ = std::signbit(x);
  if (x == 0) return d;
  // x = m * 2^e with m a 53-bit whole number; made odd so the expansion has no extra zeros.
  int e = 0;
  double frac = std::frexp(std::fabs(x), &e);
  auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  e -= 53;
  while ((m & 1) == 0) {
    m >>= 1;
    ++e;
  }
  BigNat n(m);
  if (e >= 0) {
    n.mulPow(2, e);  // a whole number
    d.exponent_ = 0;
  } else {
    n.mulPow(5, -e);  // m / 2^k = m * 5^k / 10^k
    d.exponent_ = e;
  }
  d.digits_ = n.text();
  return d;
}

Decimal Decimal::parse(std::string_view text) {
  std::string_view s = strip(text);
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative_ = s[i++] == '-';
  std::string coef;
  i = readDigits(s, i, coef, text);
  std::size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t before = coef.size();
    // "_" may not follow the point directly: readDigits refuses a leading one.
    i = readDigits(s, i, coef, text);
    fracDigits = coef.size() - before;
  }
  if (coef.empty()) refuse(text);
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    std::string expDigits;
    i = readDigits(s, i, expDigits, text);
    if (expDigits.empty()) refuse(text);
    std::size_t nz = expDigits.find_first_not_of('0');
    if (nz == std::string::npos) nz = expDigits.size();
    if (expDigits.size() - nz > 12) throw std::invalid_argument("exponent out of range: '" + std::string(text) + "'");
    exp = expDigits.size() == nz ? 0 : std::stoll(expDigits.substr(nz));
    if (expNegative) exp = -exp;
  }
  if (i != s.size()) refuse(text);
  exp -= static_cast<long long>(fracDigits);
  // Keep the adjusted exponent well inside int, so that writing and comparing never overflow.
  constexpr long long kLimit = 999'999'999;
  const long long adjusted = exp + static_cast<long long>(coef.size()) - 1;
  if (exp < -kLimit || adjusted > kLimit) throw std::invalid_argument("exponent out of range: '" + std::string(text) + "'");
  std::size_t nz = coef.find_first_not_of('0');
  d.digits_ = nz == std::string::npos ? "0" : coef.substr(nz);
  d.exponent_ = static_cast<int>(exp);
  return d;
}

std::string Decimal::str() const {
  // Python's Decimal.__str__ (scientific notation off): the point goes after `leftdigits`
  // digits when the exponent is not positive and the number is not too small; otherwise one
  // digit before the point and an exponent.
  const long long n = static_cast<long long>(digits_.size());
  const long long leftdigits = static_cast<long long>(exponent_) + n;
  const long long dotplace = (exponent_ <= 0 && leftdigits > -6) ? leftdigits : 1;
  std::string out = negative_ ? "-" : "";
  if (dotplace <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-dotplace), '0') + digits_;
  } else if (dotplace >= n) {
    out += digits_ + std::string(static_cast<std::size_t>(dotplace - n), '0');
  } else {
    out += digits_.substr(0, dotplace) + "." + digits_.substr(dotplace);
  }
  if (leftdigits != dotplace) {
    const long long e = leftdigits - dotplace;
    out += (e < 0 ? "E-" : "E+") + std::to_string(e < 0 ? -e : e);
  }
  return out;
}

double Decimal::toDouble() const {
  // strtod rounds correctly (to nearest, ties to even); a value past the range gives an
  // infinity or zero as Python's float() does.
  const std::string text = str();
  return std::strtod(text.c_str(), nullptr);
}

bool Decimal::isZero() const { return digits_ == "0"; }

namespace {

// Most digits a rounding may add as zeros after the coefficient: far beyond any format's
// precision, small enough that a number like 1E+999999999 cannot ask for a billion of them.
constexpr long long kMaxPadding = 100'000;

// Adds one to a text of decimal digits.
void increment(std::string& digits) {
  std::size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) digits.insert(digits.begin(), '1');
  else ++digits[i - 1];
}

}  // namespace

Decimal Decimal::roundedAt(int exponent) const {
  Decimal out;
  out.negative_ = negative_;
  out.exponent_ = exponent;
  if (exponent <= exponent_) {
    // Exact: the coefficient gains zeros.
    const long long pad = static_cast<long long>(exponent_) - exponent;
    if (pad > kMaxPadding) throw std::invalid_argument("rounding would write too many digits");
    out.digits_ = isZero() ? "0" : digits_ + std::string(static_cast<std::size_t>(pad), '0');
    return out;
  }
  const long long drop = static_cast<long long>(exponent) - exponent_;
  const long long size = static_cast<long long>(digits_.size());
  if (drop > size) {
    // Below half a unit of the new place: rounds to zero.
    out.digits_ = "0";
    return out;
  }
  std::string kept = digits_.substr(0, static_cast<std::size_t>(size - drop));
  const std::string_view rest = std::string_view(digits_).substr(static_cast<std::size_t>(size - drop));
  // rest against one half of the new unit ("5", "50", "500" ...).
  int cmp = rest[0] < '5' ? -1 : rest[0] > '5' ? 1 : 0;
  if (cmp == 0 && rest.find_first_not_of('0', 1) != std::string_view::npos) cmp = 1;
  const bool keptOdd = !kept.empty() && (kept.back() - '0') % 2 == 1;
  if (cmp > 0 || (cmp == 0 && keptOdd)) increment(kept);
  const std::size_t nz = kept.find_first_not_of('0');
  out.digits_ = nz == std::string::npos ? "0" : kept.substr(nz);
  return out;
}

Decimal Decimal::normalize(int precision) const {
  if (precision < 1) precision = 1;
  Decimal out = *this;
  const long long size = static_cast<long long>(digits_.size());
  if (size > precision) out = roundedAt(static_cast<int>(exponent_ + (size - precision)));
  if (out.isZero()) {
    out.exponent_ = 0;
    return out;
  }
  std::size_t keep = out.digits_.size();
  while (keep > 1 && out.digits_[keep - 1] == '0') --keep;
  out.exponent_ += static_cast<int>(out.digits_.size() - keep);
  out.digits_.resize(keep);
  return out;
}

int compare(const Decimal& a, const Decimal& b) {
  const bool az = a.isZero(), bz = b.isZero();
  if (az && bz) return 0;
  if (az) return b.negative_ ? 1 : -1;
  if (bz) return a.negative_ ? -1 : 1;
  if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
  // Same sign: compare magnitudes by the power of the leading digit, then digit by digit.
  const int sign = a.negative_ ? -1 : 1;
  const long long adjA = static_cast<long long>(a.exponent_) + static_cast<long long>(a.digits_.size());
  const long long adjB = static_cast<long long>(b.exponent_) + static_cast<long long>(b.digits_.size());
  if (adjA != adjB) return adjA < adjB ? -sign : sign;
  const std::size_t n = std::max(a.digits_.size(), b.digits_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char ca = i < a.digits_.size() ? a.digits_[i] : '0';
    const char cb = i < b.digits_.size() ? b.digits_[i] : '0';
    if (ca != cb) return ca < cb ? -sign : sign;
  }
  return 0;
}

}  // namespace hobkit::pytext
