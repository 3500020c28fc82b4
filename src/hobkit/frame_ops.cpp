#include "hobkit/frame_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "hobkit/atomic_file.hpp"
#include "hobkit/pytext.hpp"

namespace hobkit::frame {
namespace {


// The cells as numbers, NaN for a missing one; std::invalid_argument naming the row of a present
// cell that is not a number.
std::vector<double> realsOf(const std::vector<Value>& cells) {
  std::vector<double> out;
  out.reserve(cells.size());
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const Value& v = cells[r];
    if (isMissing(v)) {
      out.push_back(kNaN);
    } else if (v.is_number()) {
      out.push_back(v.get<double>());
    } else {
      std::string shown = v.is_string() ? fmt::format("'{}'", v.get_ref<const std::string&>()) : pytext::str(v);
      throw std::invalid_argument(fmt::format("row {}: {} is not a number", r, shown));
    }
  }
  return out;
}

std::vector<Value> cellsOf(const std::vector<double>& xs) { return std::vector<Value>(xs.begin(), xs.end()); }

// The row `periods` rows before `r`, when there is one.
bool earlierRow(std::size_t r, std::ptrdiff_t periods, std::size_t n, std::size_t& from) {
  // Written so that no count, however large, overflows: rows after r are n - 1 - r.
  const auto before = static_cast<std::ptrdiff_t>(r);
  const auto after = static_cast<std::ptrdiff_t>(n - 1 - r);
  if (periods >= 0 ? periods > before : periods < -after) return false;
  from = static_cast<std::size_t>(before - periods);
  return true;
}

// One value per row from the window of `window` rows ending at it, NaN where the window is not
// full or holds a missing value (NaN). `of(first, last)` sees the values [first, last) of xs.
template <typename Of>
std::vector<Value> rolling(const std::vector<double>& xs, std::size_t window, Of of) {
  if (window == 0) throw std::invalid_argument("a rolling window needs at least one row");
  // missingBefore[r]: the missing values among the rows before r.
  std::vector<std::size_t> missingBefore(xs.size() + 1, 0);
  for (std::size_t r = 0; r < xs.size(); ++r) missingBefore[r + 1] = missingBefore[r] + (std::isnan(xs[r]) ? 1 : 0);
  std::vector<Value> out(xs.size(), Value(kNaN));
  for (std::size_t end = window; end <= xs.size(); ++end) {
    const std::size_t first = end - window;
    if (missingBefore[end] != missingBefore[first]) continue;
    out[end - 1] = of(xs.data() + first, xs.data() + end);
  }
  return out;
}

bool allEqual(const double* first, const double* last) {
  return std::all_of(first, last, [&](double x) { return x == *first; });
}

// The mean in the values' order; a run of equal values has exactly that value as its mean.
double windowMean(const double* first, const double* last) {
  if (allEqual(first, last)) return *first;
  double s = 0;
  for (const double* p = first; p != last; ++p) s += *p;
  return s / static_cast<double>(last - first);
}

double windowStd(const double* first, const double* last) {
  if (allEqual(first, last)) return 0.0;
  const double m = windowMean(first, last);
  double s = 0;
  for (const double* p = first; p != last; ++p) s += (*p - m) * (*p - m);
  return std::sqrt(s / static_cast<double>(last - first));
}

// x rounded to `digits` decimals as table libraries round a column: scaled by the power of ten,
// rounded to a whole number half to even (nearbyint in the default rounding mode), scaled back.
// The tie is decided on the scaled double, so 194.975 (held as 194.97499999999999...) becomes
// 19497.5 and then 194.98. A value whose scaling leaves the doubles' range (or a scale that
// does) is kept as it is.
double tableRound(double x, int digits) {
  if (!std::isfinite(x)) return x;
  if (digits >= 0) {
    const double scale = std::pow(10.0, digits);
    const double scaled = x * scale;
    if (!std::isfinite(scaled)) return x;
    return std::nearbyint(scaled) / scale;
  }
  const double scale = std::pow(10.0, -digits);
  if (!std::isfinite(scale)) return std::copysign(0.0, x);
  return std::nearbyint(x / scale) * scale;
}

// ---- exact rounding of rolling means and bands

using Wide = __int128;

// The powers of ten that doubles hold exactly.
constexpr std::array<double, 23> kTensAsDoubles{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// The most decimal places a value is read with; beyond them a value takes the floating-point path.
constexpr int kMaxPlaces = 9;
// Whole numbers up to this are exact as doubles.
constexpr double kExactWhole = 9007199254740992.0;  // 2^53

// A value as a whole number of 10^-places.
struct Decimal {
  std::int64_t units = 0;
  int places = 0;
};

// The decimal of fewest places (at most kMaxPlaces) that x stands for: the one whose nearest
// double lies within four units in the last place of x (a price read from text is that double;
// one that went through a multiplication may be a unit off). Absent for any other value.
std::optional<Decimal> decimalOf(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double ulp = std::nextafter(std::abs(x), std::numeric_limits<double>::infinity()) - std::abs(x);
  for (int places = 0; places <= kMaxPlaces; ++places) {
    const double scaled = std::nearbyint(x * kTensAsDoubles[places]);
    if (!(std::abs(scaled) < kExactWhole)) return std::nullopt;
    // Both operands exact, so the quotient is the double nearest to the decimal.
    const double nearest = scaled / kTensAsDoubles[places];
    if (std::abs(x - nearest) <= 4 * ulp) return Decimal{static_cast<std::int64_t>(scaled), places};
  }
  return std::nullopt;
}

bool mulWide(Wide a, Wide b, Wide& out) { return !__builtin_mul_overflow(a, b, &out); }
bool addWide(Wide a, Wide b, Wide& out) { return !__builtin_add_overflow(a, b, &out); }

std::optional<Wide> tenTo(int exponent) {
  Wide out = 1;
  for (int i = 0; i < exponent; ++i)
    if (!mulWide(out, 10, out)) return std::nullopt;
  return out;
}

// floor(a / b) for b > 0.
Wide floorDiv(Wide a, Wide b) {
  Wide q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// floor(sqrt(w)) for w >= 0, by Newton's steps down from a power of two at or above the root.
Wide isqrt(Wide w) {
  if (w < 2) return w;
  const auto u = static_cast<unsigned __int128>(w);
  const auto high = static_cast<std::uint64_t>(u >> 64);
  const int bits = high ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll(static_cast<std::uint64_t>(u));
  Wide x = Wide(1) << ((bits + 1) / 2);
  for (;;) {
    const Wide y = (x + w / x) / 2;
    if (y >= x) return x;
    x = y;
  }
}

// (a + sign * sqrt(w)) / b rounded to a whole number, half to even, exactly; b > 0, w >= 0.
// Absent when a step would overflow.
std::optional<Wide> roundHalfEven(Wide a, int sign, Wide w, Wide b) {
  // h = floor(y) with y = (2a + sign * sqrt(4w)) / b, twice the value; the root's whole part t
  // gives it, since no multiple of b lies strictly between two neighbouring whole numbers.
  Wide twoA = 0, fourW = 0;
  if (!mulWide(a, 2, twoA) || !mulWide(w, 4, fourW)) return std::nullopt;
  const Wide t = isqrt(fourW);
  const bool rootWhole = t * t == fourW;
  Wide top = 0;
  if (!addWide(twoA, sign < 0 ? -t - (rootWhole ? 0 : 1) : (sign > 0 ? t : 0), top)) return std::nullopt;
  const Wide h = floorDiv(top, b);
  const bool yWhole = (rootWhole || sign == 0) && top % b == 0;
  // y odd and whole: the value is exactly a half, between (h - 1) / 2 and (h + 1) / 2.
  if (yWhole && h % 2 != 0) {
    const Wide below = floorDiv(h - 1, 2);
    return below % 2 == 0 ? below : below + 1;
  }
  return floorDiv(h + 1, 2);  // floor(value + 1/2)
}

// mean + multiplier * population deviation of the whole numbers units[0..n) of 10^-places,
// rounded to `digits` decimals half to even, as the double nearest to that decimal. With
// S = sum, T = sum of squares and Q = n T - S^2 the value is (S + multiplier sqrt(Q)) / (n 10^places).
std::optional<double> exactBand(const Wide* units, std::size_t n, int places, int multiplier, int digits) {
  if (digits > 22 || digits < -22) return std::nullopt;
  Wide sum = 0, squares = 0, square = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!addWide(sum, units[i], sum) || !mulWide(units[i], units[i], square) || !addWide(squares, square, squares))
      return std::nullopt;
  const auto count = static_cast<Wide>(n);
  // Scaled to the rounding unit: a / b with a = S 10^digits (or b taking 10^-digits).
  const std::optional<Wide> up = tenTo(std::max(digits, 0)), down = tenTo(std::max(-digits, 0)),
                            unit = tenTo(places);
  if (!up || !down || !unit) return std::nullopt;
  Wide a = 0, b = 0, w = 0;
  if (!mulWide(sum, *up, a) || !mulWide(count, *unit, b) || !mulWide(b, *down, b)) return std::nullopt;
  if (multiplier != 0) {
    // w = (multiplier 10^digits)^2 Q, so that multiplier 10^digits sqrt(Q) = sign sqrt(w).
    Wide q = 0, sumSquared = 0, factor = 0;
    if (!mulWide(count, squares, q) || !mulWide(sum, sum, sumSquared) || !addWide(q, -sumSquared, q) ||
        !mulWide(static_cast<Wide>(multiplier), *up, factor) || !mulWide(factor, factor, factor) ||
        !mulWide(q, factor, w))
      return std::nullopt;
  }
  const std::optional<Wide> rounded = roundHalfEven(a, multiplier, w, b);
  if (!rounded || *rounded > static_cast<Wide>(kExactWhole) || *rounded < -static_cast<Wide>(kExactWhole))
    return std::nullopt;
  const auto whole = static_cast<double>(*rounded);
  return digits >= 0 ? whole / kTensAsDoubles[digits] : whole * kTensAsDoubles[-digits];
}

// The Table Schema type of a column: see toTableSchema.
std::string fieldType(const std::vector<Value>& cells) {
  bool integers = true, numbers = true, truths = true;
  for (const Value& v : cells) {
    if (isMissing(v)) continue;
    integers = integers && v.is_number_integer();
    numbers = numbers && v.is_number();
    truths = truths && v.is_boolean();
  }
  bool anyPresent = std::any_of(cells.begin(), cells.end(), [](const Value& v) { return !isMissing(v); });
  if (!anyPresent) return "number";
  if (integers) return "integer";
  if (numbers) return "number";
  if (truths) return "boolean";
  return "string";
}

}  // namespace

std::vector<Value> shift(const std::vector<Value>& cells, std::ptrdiff_t periods) {
  std::vector<Value> out(cells.size(), Value(kNaN));
  std::size_t from = 0;
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (earlierRow(r, periods, cells.size(), from)) out[r] = cells[from];
  return out;
}

std::vector<Value> diff(const std::vector<Value>& cells, std::ptrdiff_t periods) {
  const std::vector<double> xs = realsOf(cells);
  std::vector<double> out(xs.size(), kNaN);
  std::size_t from = 0;
  for (std::size_t r = 0; r < xs.size(); ++r)
    if (earlierRow(r, periods, xs.size(), from)) out[r] = xs[r] - xs[from];  // NaN when either is
  return cellsOf(out);
}

std::vector<Value> rollingMean(const std::vector<Value>& cells, std::size_t window) {
  return rolling(realsOf(cells), window, windowMean);
}

std::vector<Value> rollingStd(const std::vector<Value>& cells, std::size_t window) {
  return rolling(realsOf(cells), window, windowStd);
}

std::vector<Value> rollingMeanRounded(const std::vector<Value>& cells, std::size_t window, int digits) {
  return rollingBandRounded(cells, window, 0, digits);
}

std::vector<Value> rollingBandRounded(const std::vector<Value>& cells, std::size_t window, int multiplier,
                                      int digits) {
  const std::vector<double> xs = realsOf(cells);
  // Every decimal as a whole number of the column's smallest place; otherBefore[r] counts the
  // rows before r that are not decimals (missing ones among them).
  std::vector<std::optional<Decimal>> decimals;
  decimals.reserve(xs.size());
  int places = 0;
  for (double x : xs) {
    decimals.push_back(decimalOf(x));
    if (decimals.back()) places = std::max(places, decimals.back()->places);
  }
  std::vector<Wide> units(xs.size(), 0);
  std::vector<std::size_t> otherBefore(xs.size() + 1, 0);
  for (std::size_t r = 0; r < xs.size(); ++r) {
    if (decimals[r]) units[r] = decimals[r]->units * *tenTo(places - decimals[r]->places);  // below 2^53 10^9
    otherBefore[r + 1] = otherBefore[r] + (decimals[r] ? 0 : 1);
  }

  auto band = [&](const double* first, const double* last) {
    const auto from = static_cast<std::size_t>(first - xs.data()), to = static_cast<std::size_t>(last - xs.data());
    if (otherBefore[to] == otherBefore[from])
      if (auto exact = exactBand(units.data() + from, to - from, places, multiplier, digits)) return *exact;
    const double mean = windowMean(first, last);
    return tableRound(multiplier == 0 ? mean : mean + multiplier * windowStd(first, last), digits);
  };
  return rolling(xs, window, band);
}

std::vector<Value> ewmMean(const std::vector<Value>& cells, double alpha, std::size_t minCount) {
  if (!(alpha > 0 && alpha <= 1))
    throw std::invalid_argument(fmt::format("a smoothing factor lies above 0 and at most 1, not {}", pytext::repr(alpha)));
  const std::vector<double> xs = realsOf(cells);
  std::vector<double> out(xs.size(), kNaN);
  double running = kNaN;
  std::size_t seen = 0;
  for (std::size_t r = 0; r < xs.size(); ++r) {
    if (!std::isnan(xs[r])) {
      running = seen == 0 ? xs[r] : (1 - alpha) * running + alpha * xs[r];
      ++seen;
    }
    if (seen > 0 && seen >= minCount) out[r] = running;
  }
  return cellsOf(out);
}

std::vector<Value> roundCells(const std::vector<Value>& cells, int digits) {
  std::vector<Value> out = cells;
  for (Value& v : out)
    if (v.is_number_float()) v = tableRound(v.get<double>(), digits);
  return out;
}

void roundNumbers(Frame& f, int digits) {
  for (const std::string& name : f.columns()) {
    std::vector<Value> cells = f.column(name);
    bool numeric = std::all_of(cells.begin(), cells.end(), [](const Value& v) { return isMissing(v) || v.is_number(); });
    bool anyReal = std::any_of(cells.begin(), cells.end(), [](const Value& v) { return v.is_number_float(); });
    if (numeric && anyReal) f.setColumn(name, roundCells(cells, digits));
  }
}

Value toTableSchema(const Frame& f, const TableSchemaOptions& options) {
  const std::vector<std::string>& names = f.columns();
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (names[c] == "index")
      throw std::invalid_argument("a column named 'index' would clash with the row index of the table");
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(c), names[c]) !=
        names.begin() + static_cast<std::ptrdiff_t>(c))
      throw std::invalid_argument(fmt::format("two columns are named '{}'", names[c]));
  }
  for (const std::string& name : options.datetimeColumns)
    if (!f.hasColumn(name)) throw std::invalid_argument(fmt::format("no date-time column '{}' in the table", name));

  // Each column's cells as they are written: missing and infinite numbers null, instants as text.
  std::vector<std::vector<Value>> columns;
  Value fields = Value::array();
  fields.push_back({{"name", "index"}, {"type", "integer"}});
  for (const std::string& name : names) {
    std::vector<Value> cells = f.column(name);
    const bool datetime = std::find(options.datetimeColumns.begin(), options.datetimeColumns.end(), name) !=
                          options.datetimeColumns.end();
    fields.push_back({{"name", name}, {"type", datetime ? std::string("datetime") : fieldType(cells)}});
    for (std::size_t r = 0; r < cells.size(); ++r) {
      Value& v = cells[r];
      if (isMissing(v) || (v.is_number_float() && !std::isfinite(v.get<double>()))) {
        v = nullptr;
      } else if (datetime) {
        if (!v.is_number_integer())
          throw std::invalid_argument(
              fmt::format("column '{}', row {}: {} is not an instant", name, r, pytext::str(v)));
        v = instantText(cellTime(v), options.zone, 'T', options.withOffset);
      }
    }
    columns.push_back(std::move(cells));
  }

  Value data = Value::array();
  auto& rows = data.get_ref<Value::array_t&>();
  rows.reserve(f.size());
  for (std::size_t r = 0; r < f.size(); ++r) {
    Value row = Value::object();
    auto& entries = row.get_ref<Value::object_t&>();
    entries.reserve(names.size() + 1);
    entries.emplace_back("index", r);
    for (std::size_t c = 0; c < names.size(); ++c) entries.emplace_back(names[c], std::move(columns[c][r]));
    rows.push_back(std::move(row));
  }
  Value schema = Value::object();
  schema["fields"] = std::move(fields);
  schema["primaryKey"] = Value::array({"index"});
  Value out = Value::object();
  out["schema"] = std::move(schema);
  out["data"] = std::move(data);
  return out;
}

void writeTableSchema(const Frame& f, const std::filesystem::path& path, const TableSchemaOptions& options) {
  writeFileAtomically(path, toTableSchema(f, options).dump());
}

}  // namespace hobkit::frame
