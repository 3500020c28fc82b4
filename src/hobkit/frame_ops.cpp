#include "hobkit/frame_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
// full or holds a missing value. `of(first, last)` sees the values xs[first..last).
template <typename Of>
std::vector<Value> rolling(const std::vector<Value>& cells, std::size_t window, Of of) {
  if (window == 0) throw std::invalid_argument("a rolling window needs at least one row");
  const std::vector<double> xs = realsOf(cells);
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
  return rolling(cells, window, windowMean);
}

std::vector<Value> rollingStd(const std::vector<Value>& cells, std::size_t window) {
  return rolling(cells, window, windowStd);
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
