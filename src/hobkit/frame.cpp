#include "hobkit/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <mutex>
#include <stdexcept>

#include <date/tz.h>
#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "hobkit/writer.hpp"

namespace hobkit::frame {
namespace {

std::mutex g_mu;
Output g_output;
Capture* g_capture = nullptr;

// Width on screen: the columns a terminal gives the text (wide characters two, combining marks
// none), whatever the process's locale.
std::size_t displayWidth(std::string_view s) { return text::columns(s); }

bool isNumber(const Value& v) { return v.is_number(); }

// Whether a text cell is shown as it is without a look at its characters: printable ASCII.
bool frameTextIsPlain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Orders cells of one column: numbers by value, texts by text, other kinds by their text;
// nulls after everything.
// A value not known yet: null, or a NaN number.
bool unknown(const Value& v) { return v.is_null() || (v.is_number_float() && std::isnan(v.get<double>())); }

// Sort order of cells, as a three-way comparison (negative: a first): texts by text, numbers by
// value, numbers before other kinds, other kinds by their text; unknown cells last, so that the
// order stays a strict weak one. Texts are tested first: they are most of the keys tables sort by.
int cellCompare(const Value& a, const Value& b) {
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return (c > 0) - (c < 0);
  }
  bool ua = unknown(a), ub = unknown(b);
  if (ua || ub) return ua - ub;
  bool na = a.is_number(), nb = b.is_number();
  if (na && nb) {
    double x = a.get<double>(), y = b.get<double>();
    return (x > y) - (x < y);
  }
  if (na != nb) return na ? -1 : 1;
  int c = cellText(a).compare(cellText(b));
  return (c > 0) - (c < 0);
}

bool cellLess(const Value& a, const Value& b) { return cellCompare(a, b) < 0; }

// A hash of a present cell that agrees with cellCompare: cells it finds equal hash alike
// (numbers by value, so 1 and 1.0 meet; other kinds by their text).
std::size_t cellHash(const Value& v) {
  if (v.is_string()) return std::hash<std::string_view>{}(v.get_ref<const std::string&>());
  if (v.is_number()) {
    double x = v.get<double>();
    return std::hash<double>{}(x == 0 ? 0.0 : x);
  }
  return std::hash<std::string>{}(cellText(v));
}

}  // namespace

double meanOf(const std::vector<double>& xs) {
  if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
  double s = 0;
  for (double x : xs) s += x;
  return s / static_cast<double>(xs.size());
}

double medianOf(std::vector<double> xs) {
  if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::size_t mid = xs.size() / 2;
  std::nth_element(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(mid), xs.end());
  double upper = xs[mid];
  if (xs.size() % 2 == 1) return upper;
  double lower = *std::max_element(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

std::string cellText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "";
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer: return pytext::grouped(v.get<long long>());
    case Value::value_t::number_unsigned: return pytext::format(v, ",");
    case Value::value_t::number_float: return pytext::grouped(v.get<double>());
    default: return pytext::str(v);
  }
}

Frame::Frame(std::vector<std::string> columns) : columns_(std::move(columns)), formats_(columns_.size()) {}

Frame Frame::fromRecords(const Value& rows) {
  if (!rows.is_array()) throw std::invalid_argument("a table is made from a list of row records");
  Frame f;
  for (const auto& r : rows) {
    if (!r.is_object()) throw std::invalid_argument("a table row must be a mapping");
    f.addRow(r);
  }
  return f;
}

bool Frame::hasColumn(std::string_view column) const {
  return std::find(columns_.begin(), columns_.end(), column) != columns_.end();
}

std::size_t Frame::columnIndex(std::string_view column) const {
  auto it = std::find(columns_.begin(), columns_.end(), column);
  if (it == columns_.end()) throw std::out_of_range(fmt::format("no column '{}'", column));
  return static_cast<std::size_t>(it - columns_.begin());
}

std::size_t Frame::ensureColumn(std::string_view column) {
  auto it = std::find(columns_.begin(), columns_.end(), column);
  if (it != columns_.end()) return static_cast<std::size_t>(it - columns_.begin());
  columns_.emplace_back(column);
  formats_.emplace_back();
  for (auto& row : rows_) row.emplace_back(nullptr);
  return columns_.size() - 1;
}

void Frame::addRow(const Value& record, Value label) {
  if (!record.is_object()) throw std::invalid_argument("a table row must be a mapping");
  for (auto it = record.begin(); it != record.end(); ++it) ensureColumn(it.key());
  std::vector<Value> row(columns_.size());
  for (auto it = record.begin(); it != record.end(); ++it) row[columnIndex(it.key())] = it.value();
  labels_.push_back(label.is_null() ? Value(rows_.size()) : std::move(label));
  rows_.push_back(std::move(row));
}

const Value& Frame::at(std::size_t row, std::string_view column) const {
  return rows_.at(row).at(columnIndex(column));
}

Value& Frame::at(std::size_t row, std::string_view column) { return rows_.at(row).at(columnIndex(column)); }

namespace {

// Whether no two columns share a name (a table made from a list of names may repeat one).
bool distinctNames(const std::vector<std::string>& columns) {
  for (std::size_t c = 1; c < columns.size(); ++c)
    if (std::find(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(c), columns[c]) !=
        columns.begin() + static_cast<std::ptrdiff_t>(c))
      return false;
  return true;
}

// A row as a mapping in column order. With distinct names each goes straight to the end of the
// mapping, without the search for an existing key that assigning by key makes; a repeated name
// keeps its first place and its last cell.
Value recordOf(const std::vector<std::string>& columns, const std::vector<Value>& cells, bool distinct) {
  Value out = Value::object();
  if (!distinct) {
    for (std::size_t c = 0; c < columns.size(); ++c) out[columns[c]] = cells[c];
    return out;
  }
  auto& entries = out.get_ref<Value::object_t&>();
  entries.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) entries.emplace_back(columns[c], cells[c]);
  return out;
}

}  // namespace

Value Frame::record(std::size_t row) const { return recordOf(columns_, rows_.at(row), distinctNames(columns_)); }

Value Frame::toRecords() const {
  const bool distinct = distinctNames(columns_);
  Value out = Value::array();
  auto& list = out.get_ref<Value::array_t&>();
  list.reserve(rows_.size());
  for (const auto& row : rows_) list.push_back(recordOf(columns_, row, distinct));
  return out;
}

Value Frame::toDict() const {
  std::vector<std::string> labelTexts;
  labelTexts.reserve(labels_.size());
  for (const auto& label : labels_) labelTexts.push_back(pytext::str(label));
  Value out = Value::object();
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    Value cells = Value::object();
    for (std::size_t r = 0; r < rows_.size(); ++r) cells[labelTexts[r]] = rows_[r][c];
    out[columns_[c]] = std::move(cells);
  }
  return out;
}

std::vector<Value> Frame::column(std::string_view name) const {
  std::size_t c = columnIndex(name);
  std::vector<Value> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row[c]);
  return out;
}

void Frame::setFormat(std::string_view column, std::string form) { formats_[columnIndex(column)] = std::move(form); }

namespace {

// How a column shows its numbers on screen. A column holding real numbers shows them all at one
// precision, as the usual table printers do: every finite real written with six decimals, then
// the decimals that are zero in every such cell of the column dropped (one kept), so the sum
// 160.04999999999998 shows as 160.05 and 1.5 beside 2.25 as 1.50. Where a real lies below 1e-4
// (zero aside) or reaches 1e16 in magnitude, which the shortest text would write in scientific
// notation, the whole column goes scientific with six decimals ("2.740552e-05"). When every
// present cell is a number, integer cells take the column's precision too (1 beside 2.5 shows as
// 1.0); beside texts or other cells they keep their grouped integer text. NaN ("nan"), the
// infinities and empty cells show as they always do. Only the text changes: the cells keep
// their values.
struct FrameRealColumn {
  enum class Kind { Plain, Fixed, Scientific };
  Kind kind = Kind::Plain;
  int decimals = 1;
  bool integers = false;  // integer cells written as reals too
};

inline constexpr int kFrameRealDecimals = 6;

// Magnitudes whose shortest text is scientific: such a column shows in scientific notation.
bool frameRealNeedsScientific(double ax) { return ax != 0 && (ax < 1e-4 || ax >= pytext::kDisplayHuge); }

// A cell of a column with a format of its own: a fixed-point format does not spell out a huge
// number (pytext::formatBounded), every other cell takes the format as it is.
std::string frameFormatted(const Value& v, const std::string& form) {
  const char type = form.back();
  if (type == 'f' || type == 'F' || type == '%') return pytext::formatBounded(v.get<double>(), form);
  return pytext::format(v, form);
}

// How many of the six decimals remain once trailing zeros are dropped (0 for a whole number at that
// precision): 160.04999999999998 needs 2, 3.0 needs 0.
int frameRealDecimalsUsed(double x) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, kFrameRealDecimals);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t point = text.find('.');
  if (res.ec != std::errc() || point == std::string_view::npos) return 0;
  const std::size_t last = text.find_last_not_of('0');
  return last > point ? static_cast<int>(last - point) : 0;
}

FrameRealColumn frameRealColumn(const std::vector<std::vector<Value>>& rows, std::size_t c) {
  bool anyReal = false, allNumbers = true, realScientific = false, integerScientific = false;
  int decimals = 1;
  for (const auto& row : rows) {
    const Value& v = row[c];
    if (v.is_number_float()) {
      const double x = v.get<double>();
      if (std::isnan(x)) continue;
      anyReal = true;
      if (!std::isfinite(x)) continue;
      if (frameRealNeedsScientific(std::fabs(x)))
        realScientific = true;
      else if (!realScientific && decimals < kFrameRealDecimals)
        decimals = std::max(decimals, frameRealDecimalsUsed(x));
    } else if (v.is_number()) {
      if (std::fabs(v.get<double>()) >= pytext::kDisplayHuge) integerScientific = true;
    } else if (!v.is_null()) {
      allNumbers = false;
    }
  }
  FrameRealColumn out;
  if (!anyReal) return out;
  out.integers = allNumbers;
  out.decimals = decimals;
  out.kind = realScientific || (out.integers && integerScientific) ? FrameRealColumn::Kind::Scientific
                                                                    : FrameRealColumn::Kind::Fixed;
  return out;
}

// A cell's text in a column with the format `form` (empty: none) and the real display `show`.
std::string frameCellShown(const std::string& form, const FrameRealColumn& show, const Value& v) {
  if (!form.empty() && v.is_number()) return frameFormatted(v, form);
  if (show.kind == FrameRealColumn::Kind::Plain || !v.is_number()) return cellText(v);
  const bool scientific = show.kind == FrameRealColumn::Kind::Scientific;
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (!std::isfinite(x)) return cellText(v);
    return scientific ? pytext::format(x, ".6e") : pytext::grouped(x, show.decimals);
  }
  if (!show.integers) return cellText(v);
  // An integer exactly as it is, with the column's zero decimals.
  if (!scientific) return cellText(v) + "." + std::string(static_cast<std::size_t>(show.decimals), '0');
  return pytext::format(v.get<double>(), ".6e");
}

}  // namespace

std::string Frame::render() const {
  if (rows_.empty()) return "(no rows)\n";
  const std::size_t nrow = rows_.size();
  const std::size_t ncol = columns_.size();
  // Two-level names print on two header lines: the source column above its label, written once
  // over the first of adjacent columns that share it; one-level names stand on the first line.
  bool twoLevel = std::any_of(columns_.begin(), columns_.end(),
                              [](const std::string& n) { return n.find('\x1f') != std::string::npos; });
  std::vector<std::string> tops(ncol), subs(ncol);
  for (std::size_t c = 0; c < ncol; ++c) {
    if (!twoLevel) {
      tops[c] = writer::writtenOutOneLine(columns_[c]);
      continue;
    }
    auto [top, sub] = splitCol(columns_[c]);
    bool spanned = c > 0 && columns_[c].find('\x1f') != std::string::npos &&
                   columns_[c - 1].find('\x1f') != std::string::npos && splitCol(columns_[c - 1]).first == top;
    if (!spanned) tops[c] = writer::writtenOutOneLine(std::string(top));
    subs[c] = writer::writtenOutOneLine(std::string(sub));
  }
  std::vector<std::size_t> widths(ncol);
  std::vector<char> numeric(ncol, 1);
  for (std::size_t c = 0; c < ncol; ++c) widths[c] = std::max(displayWidth(tops[c]), displayWidth(subs[c]));

  // The text of each cell, row after row: a text cell is shown as it is and is not copied; the
  // other cells are written once into `written`, which keeps its size from here on.
  std::vector<std::string> labelTexts(nrow);
  std::vector<std::string> written(nrow * ncol);
  std::vector<std::string_view> texts(nrow * ncol);
  std::vector<std::size_t> textWidths(nrow * ncol);
  std::vector<std::size_t> labelWidths(nrow);
  std::size_t labelWidth = 0;
  std::vector<FrameRealColumn> realShows(ncol);
  for (std::size_t c = 0; c < ncol; ++c)
    if (formats_[c].empty()) realShows[c] = frameRealColumn(rows_, c);
  for (std::size_t r = 0; r < nrow; ++r) {
    labelTexts[r] = writer::writtenOutOneLine(frame::cellText(labels_[r]));
    labelWidths[r] = displayWidth(labelTexts[r]);
    labelWidth = std::max(labelWidth, labelWidths[r]);
    const auto& row = rows_[r];
    for (std::size_t c = 0; c < ncol; ++c) {
      const Value& v = row[c];
      const std::size_t i = r * ncol + c;
      if (v.is_string()) {
        // A text cell is shown as it is unless it holds what is written out (a control, a line
        // end, a byte of no UTF-8): its column is as wide as the written-out form.
        const std::string& text = v.get_ref<const std::string&>();
        if (frameTextIsPlain(text)) {
          texts[i] = text;
        } else {
          written[i] = writer::writtenOutOneLine(text);
          texts[i] = written[i];
        }
      } else {
        written[i] = frameCellShown(formats_[c], realShows[c], v);
        texts[i] = written[i];
      }
      textWidths[i] = displayWidth(texts[i]);
      widths[c] = std::max(widths[c], textWidths[i]);
      if (!v.is_null() && !isNumber(v)) numeric[c] = 0;
    }
  }

  std::size_t lineSize = (showIndex_ ? labelWidth : 0) + 1;
  for (std::size_t c = 0; c < ncol; ++c) lineSize += widths[c] + 2;
  std::string out;
  out.reserve(lineSize * (nrow + 2));
  // One line: the label (when the index shows) and the cells, each padded to its column's width,
  // trailing blanks dropped. `cellAt(c)` gives a cell's text and its width on screen.
  auto line = [&](std::string_view label, std::size_t labelW, auto cellAt) {
    const std::size_t start = out.size();
    if (showIndex_) {
      out.append(label);
      out.append(labelWidth > labelW ? labelWidth - labelW : 0, ' ');
    }
    for (std::size_t c = 0; c < ncol; ++c) {
      if (showIndex_ || c > 0) out.append(2, ' ');
      auto [text, w] = cellAt(c);
      const std::size_t fill = widths[c] > w ? widths[c] - w : 0;
      if (numeric[c]) out.append(fill, ' ');
      out.append(text);
      if (!numeric[c]) out.append(fill, ' ');
    }
    while (out.size() > start && out.back() == ' ') out.pop_back();
    out += '\n';
  };
  using Cell = std::pair<std::string_view, std::size_t>;
  line("", 0, [&](std::size_t c) { return Cell(tops[c], displayWidth(tops[c])); });
  if (twoLevel) line("", 0, [&](std::size_t c) { return Cell(subs[c], displayWidth(subs[c])); });
  for (std::size_t r = 0; r < nrow; ++r)
    line(labelTexts[r], labelWidths[r], [&](std::size_t c) {
      const std::size_t i = r * ncol + c;
      return Cell(texts[i], textWidths[i]);
    });
  return out;
}

std::string renderFrame(const Frame& frame, std::string_view title) {
  std::string out;
  if (!title.empty()) {
    out.append(writer::writtenOut(std::string(title)));
    out += '\n';
  }
  out += frame.render();
  return out;
}

void printFrame(const Frame& frame, std::string_view title) {
  std::string text = renderFrame(frame, title);
  Output out;
  {
    std::lock_guard lock(g_mu);
    if (g_capture) {
      g_capture->tables_.push_back({std::string(title), frame, std::move(text)});
      return;
    }
    out = g_output;
  }
  if (out) {
    out(text);
  } else {
    writer::toOutput(text);
  }
}

void setOutput(Output out) {
  std::lock_guard lock(g_mu);
  g_output = std::move(out);
}

Capture::Capture() {
  std::lock_guard lock(g_mu);
  previous_ = g_capture;
  g_capture = this;
}

Capture::~Capture() {
  std::lock_guard lock(g_mu);
  g_capture = previous_;
}

std::vector<std::string> Capture::titles() const {
  std::vector<std::string> out;
  for (const auto& t : tables_) out.push_back(t.title);
  return out;
}


// ---- cells, names and instants

bool isMissing(const Value& v) { return unknown(v); }

std::string col2(std::string_view top, std::string_view label) {
  std::string s(top);
  s += '\x1f';
  s += label;
  return s;
}

std::pair<std::string_view, std::string_view> splitCol(std::string_view name) {
  auto at = name.find('\x1f');
  if (at == std::string_view::npos) return {name, {}};
  return {name.substr(0, at), name.substr(at + 1)};
}

Value timeCell(TimePoint t) { return Value(static_cast<std::int64_t>(t.time_since_epoch().count())); }

TimePoint cellTime(const Value& v) {
  if (!v.is_number_integer()) throw std::invalid_argument("an instant must be an integer count of nanoseconds");
  return TimePoint{std::chrono::nanoseconds{v.get<std::int64_t>()}};
}

namespace {

// How a cell is named in an error: texts quoted, anything else as Python writes it.
std::string cellRepr(const Value& v) {
  if (v.is_string()) return fmt::format("'{}'", v.get_ref<const std::string&>());
  return pytext::str(v);
}

// The present cells as numbers; std::invalid_argument for one that is not a number.
std::vector<double> numbersOf(const std::vector<const Value*>& present, std::string_view column) {
  std::vector<double> out;
  out.reserve(present.size());
  for (const Value* v : present) {
    if (!v->is_number()) throw std::invalid_argument(fmt::format("column '{}': {} is not a number", column, cellRepr(*v)));
    out.push_back(v->get<double>());
  }
  return out;
}

double sumOf(const std::vector<double>& xs) {
  double s = 0;
  for (double x : xs) s += x;
  return s;
}

bool sameCell(const Value& a, const Value& b) { return cellCompare(a, b) == 0; }

// Whether every present cell is an integer: such a column sums to an integer, as it would in
// the tables the users know.
bool integerColumn(const std::vector<std::vector<Value>>& rows, std::size_t c) {
  for (const auto& row : rows) {
    const Value& v = row[c];
    if (!unknown(v) && !v.is_number_integer()) return false;
  }
  return true;
}

// One aggregation over the present cells of a group.
Value aggregate(Agg agg, std::vector<const Value*>& present, bool integerSum, std::string_view column) {
  switch (agg) {
    case Agg::Sum: {
      double s = sumOf(numbersOf(present, column));
      if (integerSum && std::abs(s) < 9.2e18) return Value(static_cast<std::int64_t>(s));
      return Value(s);
    }
    case Agg::Mean: return Value(meanOf(numbersOf(present, column)));
    case Agg::Median: return Value(medianOf(numbersOf(present, column)));
    case Agg::Min:
    case Agg::Max: {
      if (present.empty()) return Value(nullptr);
      auto less = [](const Value* a, const Value* b) { return cellLess(*a, *b); };
      return agg == Agg::Min ? **std::min_element(present.begin(), present.end(), less)
                             : **std::max_element(present.begin(), present.end(), less);
    }
    case Agg::Count: return Value(static_cast<std::int64_t>(present.size()));
    case Agg::NUnique: {
      std::sort(present.begin(), present.end(), [](const Value* a, const Value* b) { return cellLess(*a, *b); });
      std::int64_t distinct = 0;
      for (std::size_t i = 0; i < present.size(); ++i)
        if (i == 0 || !sameCell(*present[i - 1], *present[i])) ++distinct;
      return Value(distinct);
    }
    case Agg::List: {
      Value out = Value::array();
      for (const Value* v : present) out.push_back(*v);
      return out;
    }
  }
  throw std::invalid_argument("unknown aggregation");
}

// Reads a text as Python's float() does: blanks around it allowed, "_" between digits, "inf",
// "infinity" and "nan" in any case; nothing else (no thousands commas).
std::optional<double> readReal(std::string_view text) {
  try {
    return dispatch::detail::parseReal(pytext::strip(text));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- rows and labels

void Frame::reorder(const std::vector<std::size_t>& order) {
  std::vector<std::vector<Value>> rows;
  std::vector<Value> labels;
  rows.reserve(order.size());
  labels.reserve(order.size());
  for (std::size_t i : order) {
    rows.push_back(std::move(rows_[i]));
    labels.push_back(std::move(labels_[i]));
  }
  rows_ = std::move(rows);
  labels_ = std::move(labels);
}

Frame Frame::take(const std::vector<std::size_t>& rows) const {
  Frame out;
  out.columns_ = columns_;
  out.formats_ = formats_;
  out.showIndex_ = showIndex_;
  out.rows_.reserve(rows.size());
  out.labels_.reserve(rows.size());
  for (std::size_t r : rows) {
    out.rows_.push_back(rows_.at(r));
    out.labels_.push_back(labels_.at(r));
  }
  return out;
}

Frame Frame::filter(const std::function<bool(std::size_t row)>& keep) const {
  std::vector<std::size_t> rows;
  for (std::size_t r = 0; r < rows_.size(); ++r)
    if (keep(r)) rows.push_back(r);
  return take(rows);
}

void Frame::setLabels(std::vector<Value> labels) {
  if (labels.size() != rows_.size())
    throw std::invalid_argument(fmt::format("{} labels given for {} rows", labels.size(), rows_.size()));
  labels_ = std::move(labels);
}

void Frame::resetLabels() {
  for (std::size_t r = 0; r < labels_.size(); ++r) labels_[r] = Value(r);
}

std::size_t Frame::rowOf(const Value& label) const {
  for (std::size_t r = 0; r < labels_.size(); ++r)
    if (labels_[r] == label) return r;
  return rows_.size();
}

// ---- columns

void Frame::setColumn(std::string_view name, std::vector<Value> cells) {
  // A table with no column yet takes its rows from its first column.
  if (columns_.empty() && rows_.empty()) {
    rows_.resize(cells.size());
    for (std::size_t r = 0; r < cells.size(); ++r) labels_.emplace_back(r);
  }
  if (cells.size() != rows_.size())
    throw std::invalid_argument(
        fmt::format("column '{}': {} cells given for {} rows", name, cells.size(), rows_.size()));
  std::size_t c = ensureColumn(name);
  for (std::size_t r = 0; r < rows_.size(); ++r) rows_[r][c] = std::move(cells[r]);
}

void Frame::renameColumn(std::string_view from, std::string to) {
  std::size_t c = columnIndex(from);
  if (to != from && hasColumn(to))
    throw std::invalid_argument(fmt::format("cannot rename column '{}': there is a column '{}' already", from, to));
  columns_[c] = std::move(to);
}

void Frame::dropColumn(std::string_view name) {
  std::size_t c = columnIndex(name);
  columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(c));
  formats_.erase(formats_.begin() + static_cast<std::ptrdiff_t>(c));
  for (auto& row : rows_) row.erase(row.begin() + static_cast<std::ptrdiff_t>(c));
}

void Frame::select(const std::vector<std::string>& columns) {
  for (const auto& name : columns) ensureColumn(name);
  std::vector<std::size_t> from;
  std::vector<std::string> names;
  std::vector<std::string> formats;
  for (const auto& name : columns) {
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;  // named twice: once
    std::size_t c = columnIndex(name);
    from.push_back(c);
    names.push_back(name);
    formats.push_back(formats_[c]);
  }
  for (auto& row : rows_) {
    std::vector<Value> cells;
    cells.reserve(from.size());
    for (std::size_t c : from) cells.push_back(std::move(row[c]));
    row = std::move(cells);
  }
  columns_ = std::move(names);
  formats_ = std::move(formats);
}

void Frame::joinByLabel(const Frame& other, bool keepOtherRows) {
  auto less = [](const Value& a, const Value& b) { return cellLess(a, b); };
  if (keepOtherRows) {
    // The other's labels that no row here carries become rows of nulls first; the join below
    // then fills their cells like any other row's.
    std::map<Value, bool, decltype(less)> have(less);
    for (const auto& label : labels_) have.emplace(label, true);
    for (const auto& label : other.labels_) {
      auto it = have.find(label);
      if (it != have.end() && it->first == label) continue;
      have.emplace(label, true);
      rows_.emplace_back(columns_.size());
      labels_.push_back(label);
    }
  }
  std::map<Value, std::size_t, decltype(less)> firstRow(less);
  for (std::size_t r = 0; r < other.labels_.size(); ++r) firstRow.emplace(other.labels_[r], r);
  for (std::size_t oc = 0; oc < other.columns_.size(); ++oc) {
    if (hasColumn(other.columns_[oc])) continue;
    std::size_t c = ensureColumn(other.columns_[oc]);
    formats_[c] = other.formats_[oc];
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      auto it = firstRow.find(labels_[r]);
      if (it != firstRow.end() && labels_[r] == other.labels_[it->second]) rows_[r][c] = other.rows_[it->second][oc];
    }
  }
}

// ---- column arithmetic

std::vector<const Value*> Frame::presentCells(std::string_view column) const {
  std::size_t c = columnIndex(column);
  std::vector<const Value*> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_)
    if (!unknown(row[c])) out.push_back(&row[c]);
  return out;
}

double Frame::sum(std::string_view column) const { return sumOf(numbersOf(presentCells(column), column)); }
double Frame::mean(std::string_view column) const { return meanOf(numbersOf(presentCells(column), column)); }
double Frame::median(std::string_view column) const { return medianOf(numbersOf(presentCells(column), column)); }

double Frame::min(std::string_view column) const {
  std::vector<double> xs = numbersOf(presentCells(column), column);
  return xs.empty() ? std::numeric_limits<double>::quiet_NaN() : *std::min_element(xs.begin(), xs.end());
}

double Frame::max(std::string_view column) const {
  std::vector<double> xs = numbersOf(presentCells(column), column);
  return xs.empty() ? std::numeric_limits<double>::quiet_NaN() : *std::max_element(xs.begin(), xs.end());
}

bool Frame::any(std::string_view column) const {
  for (const Value* v : presentCells(column))
    if (pytext::truthy(*v)) return true;
  return false;
}

bool Frame::all(std::string_view column) const {
  for (const Value* v : presentCells(column))
    if (!pytext::truthy(*v)) return false;
  return true;
}

std::vector<Value> Frame::cumsum(std::string_view column) const {
  std::size_t c = columnIndex(column);
  bool integers = integerColumn(rows_, c);
  std::vector<Value> out;
  out.reserve(rows_.size());
  double running = 0;
  std::int64_t runningInt = 0;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Value& v = rows_[r][c];
    if (unknown(v)) {
      out.push_back(v);
      continue;
    }
    if (!v.is_number())
      throw std::invalid_argument(fmt::format("column '{}': {} is not a number", column, cellRepr(v)));
    if (integers) {
      std::int64_t next = 0;
      if (!__builtin_add_overflow(runningInt, v.get<std::int64_t>(), &next)) {
        runningInt = next;
        out.emplace_back(next);
        continue;
      }
      integers = false;  // past the integers' range: reals from here on
      running = static_cast<double>(runningInt);
    }
    running += v.get<double>();
    out.emplace_back(running);
  }
  return out;
}

void Frame::toNumbers(std::string_view column, bool strict) {
  std::size_t c = columnIndex(column);
  std::vector<double> converted;
  converted.reserve(rows_.size());
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const Value& v = rows_[r][c];
    std::optional<double> x;
    if (unknown(v)) {
      x = std::numeric_limits<double>::quiet_NaN();
    } else if (v.is_number()) {
      x = v.get<double>();
    } else if (v.is_boolean()) {
      x = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_string()) {
      x = readReal(v.get_ref<const std::string&>());
    }
    if (!x) {
      if (!strict) return;
      throw std::invalid_argument(fmt::format("column '{}', row {}: cannot read {} as a number", column,
                                              frame::cellText(labels_[r]), cellRepr(v)));
    }
    converted.push_back(*x);
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) rows_[r][c] = converted[r];
}

void Frame::fillMissing(const Value& value) {
  for (auto& row : rows_)
    for (auto& cell : row)
      if (unknown(cell)) cell = value;
}

void Frame::bestTypes() {
  // Whole reals up to 2^63 convert exactly; beyond that a column stays reals.
  constexpr double kLimit = 9223372036854775808.0;
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    bool whole = true;
    bool anyReal = false;
    for (const auto& row : rows_) {
      const Value& v = row[c];
      if (unknown(v)) continue;
      if (v.is_number_float()) {
        double x = v.get<double>();
        if (!std::isfinite(x) || x != std::trunc(x) || x >= kLimit || x < -kLimit) {
          whole = false;
          break;
        }
        anyReal = true;
      } else if (!v.is_number_integer()) {
        whole = false;
        break;
      }
    }
    if (!whole || !anyReal) continue;
    for (auto& row : rows_) {
      Value& v = row[c];
      if (unknown(v))
        v = nullptr;
      else if (v.is_number_float())
        v = static_cast<std::int64_t>(v.get<double>());
    }
  }
}

// ---- ordering and grouping

void Frame::sortBy(const std::vector<std::string>& columns, const std::vector<bool>& ascending) {
  if (!ascending.empty() && ascending.size() != columns.size())
    throw std::invalid_argument(
        fmt::format("{} sort directions given for {} columns", ascending.size(), columns.size()));
  std::vector<std::size_t> keys;
  for (const auto& name : columns) keys.push_back(columnIndex(name));
  std::vector<std::size_t> order(rows_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Value& x = rows_[a][keys[k]];
      const Value& y = rows_[b][keys[k]];
      int c = cellCompare(x, y);
      if (c == 0) continue;
      if (unknown(x) || unknown(y)) return c < 0;  // the present one first, whichever the direction
      return ascending.empty() || ascending[k] ? c < 0 : c > 0;
    }
    return false;
  });
  reorder(order);
}

void Frame::sortBy(std::string_view column, bool ascending) {
  sortBy(std::vector<std::string>{std::string(column)}, std::vector<bool>{ascending});
}

Frame Frame::aggregateGroups(const std::vector<std::vector<std::size_t>>& groups, const std::vector<NamedAgg>& aggs,
                             const std::vector<std::string>& leading) const {
  std::vector<std::string> names = leading;
  for (const auto& a : aggs) names.push_back(col2(a.column, a.label));
  Frame out(std::move(names));
  out.rows_.assign(groups.size(), std::vector<Value>(out.columns_.size()));
  for (std::size_t g = 0; g < groups.size(); ++g) out.labels_.emplace_back(g);
  std::vector<const Value*> present;
  for (std::size_t a = 0; a < aggs.size(); ++a) {
    std::size_t c = columnIndex(aggs[a].column);
    bool integerSum = integerColumn(rows_, c);
    std::size_t oc = leading.size() + a;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      present.clear();
      for (std::size_t r : groups[g])
        if (!unknown(rows_[r][c])) present.push_back(&rows_[r][c]);
      out.rows_[g][oc] = aggregate(aggs[a].agg, present, integerSum, aggs[a].column);
    }
  }
  return out;
}

Frame Frame::groupBy(const std::vector<std::string>& keys, const std::vector<NamedAgg>& aggs) const {
  if (keys.empty()) throw std::invalid_argument("grouping needs at least one key column");
  std::vector<std::size_t> kc;
  for (const auto& k : keys) kc.push_back(columnIndex(k));
  for (const auto& a : aggs) columnIndex(a.column);  // every source column must be there
  auto sameKeys = [&](std::size_t a, std::size_t b) {
    for (std::size_t c : kc)
      if (cellCompare(rows_[a][c], rows_[b][c]) != 0) return false;
    return true;
  };
  auto keyLess = [&](std::size_t a, std::size_t b) {
    for (std::size_t c : kc)
      if (int d = cellCompare(rows_[a][c], rows_[b][c])) return d < 0;
    return false;
  };
  // Rows gather into groups through a hash of their keys (one pass, rows in their order within
  // each group); only the groups are then sorted.
  std::vector<std::vector<std::size_t>> groups;
  std::unordered_multimap<std::size_t, std::size_t> byHash;  // key hash -> group
  byHash.reserve(rows_.size());
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (std::any_of(kc.begin(), kc.end(), [&](std::size_t c) { return unknown(rows_[r][c]); })) continue;
    std::size_t h = 0;
    for (std::size_t c : kc) h = h * 1000003u ^ cellHash(rows_[r][c]);
    std::size_t group = groups.size();
    auto [from, to] = byHash.equal_range(h);
    for (auto it = from; it != to; ++it)
      if (sameKeys(groups[it->second].front(), r)) group = it->second;
    if (group == groups.size()) {
      groups.emplace_back();
      byHash.emplace(h, group);
    }
    groups[group].push_back(r);
  }
  std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) { return keyLess(a.front(), b.front()); });
  Frame out = aggregateGroups(groups, aggs, keys);
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::size_t k = 0; k < kc.size(); ++k) out.rows_[g][k] = rows_[groups[g].front()][kc[k]];
  return out;
}

namespace {

// Intervals a resample may produce: enough for years of minutes, few enough to stay in memory.
constexpr std::size_t kMaxIntervals = 1'000'000;

// How far the instant lies into its interval, counted on the wall clock of the zone.
std::chrono::nanoseconds intoInterval(TimePoint t, std::chrono::nanoseconds every, const date::time_zone* zone) {
  auto local = zone->to_local(t).time_since_epoch();
  auto r = local % every;
  if (r < std::chrono::nanoseconds::zero()) r += every;
  return r;
}

}  // namespace

std::string instantText(TimePoint t, const date::time_zone* zone, char sep, bool withOffset) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto fraction = (t - secs).count();
  std::chrono::seconds offset{0};
  if (zone != nullptr) offset = zone->get_info(secs).offset;
  auto local = date::local_seconds{secs.time_since_epoch() + offset};
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (fraction != 0) {
    // Nanoseconds, without the zeros at the end: ".5", ".123456789".
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (withOffset) {
    long off = static_cast<long>(offset.count());
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
  }
  return out;
}

Frame Frame::resample(std::string_view timeColumn, std::chrono::minutes every, const date::time_zone* zone,
                      const std::vector<NamedAgg>& aggs) const {
  if (zone == nullptr) throw std::invalid_argument("resampling needs a time zone");
  if (every <= std::chrono::minutes::zero()) throw std::invalid_argument("resampling needs an interval above zero");
  const std::chrono::nanoseconds step = every;
  std::size_t tc = columnIndex(timeColumn);
  for (const auto& a : aggs) columnIndex(a.column);  // every source column must be there

  std::vector<std::pair<TimePoint, std::size_t>> timed;  // instant, row
  for (std::size_t r = 0; r < rows_.size(); ++r)
    if (!unknown(rows_[r][tc])) timed.emplace_back(cellTime(rows_[r][tc]), r);
  if (timed.empty()) return aggregateGroups({}, aggs, {});
  auto [lo, hi] = std::minmax_element(timed.begin(), timed.end());

  // Interval beginnings: each is an instant whose wall-clock time is a multiple of the interval.
  // Stepping by instants keeps them in time order and distinct across a clock change (the
  // repeated hour of a fall-back day gives two intervals with the same wall-clock time and
  // different offsets); the wall clock only aligns them.
  const TimePoint first = lo->first - intoInterval(lo->first, step, zone);
  const TimePoint last = hi->first - intoInterval(hi->first, step, zone);
  if ((last - first) / step >= static_cast<std::int64_t>(kMaxIntervals))
    throw std::invalid_argument(fmt::format("resampling would give more than {} intervals", kMaxIntervals));
  std::vector<TimePoint> starts;
  for (TimePoint cur = first; cur <= last;) {
    if (starts.size() >= kMaxIntervals)
      throw std::invalid_argument(fmt::format("resampling would give more than {} intervals", kMaxIntervals));
    starts.push_back(cur);
    TimePoint next = cur + step;
    cur = next - intoInterval(next, step, zone);  // always past cur: the remainder is below a step
  }

  // Each row goes to the last interval beginning at or before its instant.
  std::vector<std::vector<std::size_t>> groups(starts.size());
  for (const auto& [t, r] : timed) {
    auto it = std::upper_bound(starts.begin(), starts.end(), t);
    groups[static_cast<std::size_t>(it - starts.begin()) - 1].push_back(r);
  }
  Frame out = aggregateGroups(groups, aggs, {});
  for (std::size_t i = 0; i < starts.size(); ++i) out.labels_[i] = instantText(starts[i], zone);
  return out;
}

}  // namespace hobkit::frame
