#include "ib/price_grid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace ib {

using hobkit::pytext::Decimal;

namespace {

// Whole numbers of the grid's finest decimal unit: 36 digits fit.
using Units = unsigned __int128;
constexpr std::size_t kMaxDigits = 36;

// A rule's number (an edge or an increment) as the decimal it is written as: 0.05, not the
// double's expansion.
Decimal ruleDecimal(double x) { return Decimal::parse(fmt::format("{}", x)).normalize(); }

// The power of ten every edge and increment of the bands is a whole number of.
int unitExponent(const std::vector<PriceIncrement>& bands) {
  int e = 0;
  for (const auto& b : bands) {
    const Decimal edge = ruleDecimal(b.lowEdge), inc = ruleDecimal(b.increment);
    if (!edge.isZero()) e = std::min(e, edge.exponent());
    e = std::min(e, inc.exponent());
  }
  return e;
}

// |d| in units of 10^exp, rounded down, and whether anything was dropped.
struct Whole {
  Units n = 0;
  bool rest = false;
};
Whole wholeUnits(const Decimal& d, int exp) {
  Whole out;
  if (d.isZero()) return out;
  const std::string& digits = d.digits();
  const long long shift = static_cast<long long>(d.exponent()) - exp;
  std::string kept;
  if (shift >= 0) {
    if (digits.size() + static_cast<std::size_t>(shift) > kMaxDigits)
      throw std::out_of_range(fmt::format("price {} is too large for a price grid", d.str()));
    kept = digits + std::string(static_cast<std::size_t>(shift), '0');
  } else {
    const std::size_t drop = static_cast<std::size_t>(-shift);
    if (drop >= digits.size()) {
      out.rest = true;
      return out;
    }
    kept = digits.substr(0, digits.size() - drop);
    out.rest = digits.find_first_not_of('0', digits.size() - drop) != std::string::npos;
    if (kept.size() > kMaxDigits) throw std::out_of_range(fmt::format("price {} is too large for a price grid", d.str()));
  }
  for (char c : kept) out.n = out.n * 10 + static_cast<Units>(c - '0');
  return out;
}

Units unitsOf(double ruleNumber, int exp) { return wholeUnits(ruleDecimal(ruleNumber), exp).n; }

Decimal fromUnits(Units n, int exp, bool negative) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n > 0);
  return Decimal::parse(fmt::format("{}{}E{}", negative ? "-" : "", digits, exp));
}

// The bands in units of 10^exp.
struct Band {
  Units edge, step;
};
std::vector<Band> unitBands(const std::vector<PriceIncrement>& bands, int exp) {
  std::vector<Band> out;
  for (const auto& b : bands) out.push_back({unitsOf(b.lowEdge, exp), unitsOf(b.increment, exp)});
  return out;
}

std::size_t bandOf(const std::vector<Band>& bands, Units p) {
  std::size_t i = 0;
  while (i + 1 < bands.size() && bands[i + 1].edge <= p) ++i;
  return i;
}

// The greatest grid price at or below p (p in units).
Units floorUnits(const std::vector<Band>& bands, Units p) {
  for (;;) {
    const std::size_t i = bandOf(bands, p);
    const Units c = p - p % bands[i].step;
    if (c >= bands[i].edge || i == 0) return c;
    p = bands[i].edge - 1;  // the band's edge is off its own grid: the last price of the band below
  }
}

// The least grid price at or above p.
Units ceilUnits(const std::vector<Band>& bands, Units p) {
  for (;;) {
    const std::size_t i = bandOf(bands, p);
    const Units r = p % bands[i].step;
    const Units c = r == 0 ? p : p + (bands[i].step - r);
    if (i + 1 == bands.size() || c < bands[i + 1].edge) return c;
    p = bands[i + 1].edge;
  }
}

}  // namespace

PriceGrid::PriceGrid() : bands_{{0.0, 0.01}} {}

PriceGrid::PriceGrid(std::vector<PriceIncrement> rule) {
  for (const auto& b : rule)
    if (std::isfinite(b.lowEdge) && b.lowEdge >= 0 && std::isfinite(b.increment) && b.increment > 0)
      bands_.push_back(b);
  std::sort(bands_.begin(), bands_.end(),
            [](const PriceIncrement& a, const PriceIncrement& b) { return a.lowEdge < b.lowEdge; });
  // One band per edge: the first given.
  bands_.erase(std::unique(bands_.begin(), bands_.end(),
                           [](const PriceIncrement& a, const PriceIncrement& b) { return a.lowEdge == b.lowEdge; }),
               bands_.end());
  if (bands_.empty()) bands_.push_back({0.0, 0.01});
  bands_.front().lowEdge = 0.0;
}

double PriceGrid::minTick() const {
  double m = bands_.front().increment;
  for (const auto& b : bands_) m = std::min(m, b.increment);
  return m;
}

double PriceGrid::increment(double price) const {
  const double size = std::fabs(price);
  double inc = bands_.front().increment;
  for (const auto& b : bands_)
    if (b.lowEdge <= size) inc = b.increment;
  return inc;
}

bool PriceGrid::holds(double price) const {
  if (!std::isfinite(price)) return false;
  const double ticks = std::fabs(price) / increment(price);
  return std::fabs(ticks - std::round(ticks)) <= 1e-6;
}

Decimal PriceGrid::below(const Decimal& price) const {
  const int exp = unitExponent(bands_);
  const std::vector<Band> bands = unitBands(bands_, exp);
  const Whole w = wholeUnits(price, exp);
  if (price.negative()) return fromUnits(ceilUnits(bands, w.n + (w.rest ? 1 : 0)), exp, true);
  return fromUnits(floorUnits(bands, w.n), exp, false);
}

Decimal PriceGrid::above(const Decimal& price) const {
  const int exp = unitExponent(bands_);
  const std::vector<Band> bands = unitBands(bands_, exp);
  const Whole w = wholeUnits(price, exp);
  if (price.negative()) return fromUnits(floorUnits(bands, w.n), exp, true);
  return fromUnits(ceilUnits(bands, w.n + (w.rest ? 1 : 0)), exp, false);
}

double PriceGrid::below(double price) const { return below(computedPrice(price)).toDouble() + 0.0; }
double PriceGrid::above(double price) const { return above(computedPrice(price)).toDouble() + 0.0; }

Decimal computedPrice(double price) { return Decimal::fromDouble(price).normalize(15); }

}  // namespace ib
