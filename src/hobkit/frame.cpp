#include "hobkit/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "hobkit/pytext.hpp"

namespace hobkit::frame {
namespace {

std::mutex g_mu;
Output g_output;
Capture* g_capture = nullptr;

// Width on screen: UTF-8 continuation bytes take no column.
std::size_t displayWidth(std::string_view s) { return pytext::charCount(s); }

void padTo(std::string& out, std::string_view text, std::size_t width, bool right) {
  std::size_t w = displayWidth(text);
  std::size_t fill = width > w ? width - w : 0;
  if (right) out.append(fill, ' ');
  out.append(text);
  if (!right) out.append(fill, ' ');
}

bool isNumber(const Value& v) { return v.is_number(); }

// Orders cells of one column: numbers by value, texts by text, other kinds by their text;
// nulls after everything.
// A value not known yet: null, or a NaN number.
bool unknown(const Value& v) { return v.is_null() || (v.is_number_float() && std::isnan(v.get<double>())); }

// Sort order of cells; unknown cells last, so that the order stays a strict weak one.
bool cellLess(const Value& a, const Value& b) {
  if (unknown(a) || unknown(b)) return !unknown(a) && unknown(b);
  if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>();
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  if (a.is_number() != b.is_number()) return a.is_number();
  return cellText(a) < cellText(b);
}

}  // namespace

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

Value Frame::record(std::size_t row) const {
  Value out = Value::object();
  const auto& cells = rows_.at(row);
  for (std::size_t c = 0; c < columns_.size(); ++c) out[columns_[c]] = cells[c];
  return out;
}

Value Frame::toRecords() const {
  Value out = Value::array();
  for (std::size_t r = 0; r < rows_.size(); ++r) out.push_back(record(r));
  return out;
}

std::vector<Value> Frame::column(std::string_view name) const {
  std::size_t c = columnIndex(name);
  std::vector<Value> out;
  for (const auto& row : rows_) out.push_back(row[c]);
  return out;
}

void Frame::sortBy(std::string_view column, bool ascending) {
  std::size_t c = columnIndex(column);
  std::vector<std::size_t> order(rows_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Value& x = rows_[a][c];
    const Value& y = rows_[b][c];
    if (unknown(x) || unknown(y)) return !unknown(x) && unknown(y);
    return ascending ? cellLess(x, y) : cellLess(y, x);
  });
  std::vector<std::vector<Value>> rows;
  std::vector<Value> labels;
  for (std::size_t i : order) {
    rows.push_back(std::move(rows_[i]));
    labels.push_back(std::move(labels_[i]));
  }
  rows_ = std::move(rows);
  labels_ = std::move(labels);
}

void Frame::setFormat(std::string_view column, std::string form) { formats_[columnIndex(column)] = std::move(form); }

std::string Frame::cellText(std::size_t column, const Value& v) const {
  const std::string& form = formats_[column];
  if (!form.empty() && v.is_number()) return pytext::format(v, form);
  return frame::cellText(v);
}

std::string Frame::render() const {
  if (rows_.empty()) return "(no rows)\n";
  std::size_t ncol = columns_.size();
  std::vector<std::vector<std::string>> texts(rows_.size(), std::vector<std::string>(ncol));
  std::vector<std::string> labelTexts(rows_.size());
  std::vector<std::size_t> widths(ncol);
  std::vector<bool> numeric(ncol, true);
  std::size_t labelWidth = 0;
  for (std::size_t c = 0; c < ncol; ++c) widths[c] = displayWidth(columns_[c]);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    labelTexts[r] = frame::cellText(labels_[r]);
    labelWidth = std::max(labelWidth, displayWidth(labelTexts[r]));
    for (std::size_t c = 0; c < ncol; ++c) {
      const Value& v = rows_[r][c];
      texts[r][c] = cellText(c, v);
      widths[c] = std::max(widths[c], displayWidth(texts[r][c]));
      if (!v.is_null() && !isNumber(v)) numeric[c] = false;
    }
  }
  std::string out;
  auto line = [&](const std::string& label, auto cellAt) {
    std::string text;
    if (showIndex_) {
      padTo(text, label, labelWidth, false);
    }
    for (std::size_t c = 0; c < ncol; ++c) {
      if (showIndex_ || c > 0) text += "  ";
      padTo(text, cellAt(c), widths[c], numeric[c]);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  };
  line("", [&](std::size_t c) -> const std::string& { return columns_[c]; });
  for (std::size_t r = 0; r < rows_.size(); ++r)
    line(labelTexts[r], [&](std::size_t c) -> const std::string& { return texts[r][c]; });
  return out;
}

std::string renderFrame(const Frame& frame, std::string_view title) {
  std::string out;
  if (!title.empty()) {
    out.append(title);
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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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

// ---- not built yet: the table operations below are being written
namespace {
[[noreturn]] void notYet(const char* what) { throw std::logic_error(std::string(what) + ": not built yet"); }
}  // namespace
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
Frame Frame::take(const std::vector<std::size_t>&) const { notYet("Frame::take"); }
Frame Frame::filter(const std::function<bool(std::size_t)>&) const { notYet("Frame::filter"); }
void Frame::setLabels(std::vector<Value>) { notYet("Frame::setLabels"); }
void Frame::resetLabels() { notYet("Frame::resetLabels"); }
std::size_t Frame::rowOf(const Value&) const { notYet("Frame::rowOf"); }
void Frame::setColumn(std::string_view, std::vector<Value>) { notYet("Frame::setColumn"); }
void Frame::renameColumn(std::string_view, std::string) { notYet("Frame::renameColumn"); }
void Frame::dropColumn(std::string_view) { notYet("Frame::dropColumn"); }
void Frame::select(const std::vector<std::string>&) { notYet("Frame::select"); }
void Frame::joinByLabel(const Frame&) { notYet("Frame::joinByLabel"); }
double Frame::sum(std::string_view) const { notYet("Frame::sum"); }
double Frame::mean(std::string_view) const { notYet("Frame::mean"); }
double Frame::median(std::string_view) const { notYet("Frame::median"); }
bool Frame::any(std::string_view) const { notYet("Frame::any"); }
bool Frame::all(std::string_view) const { notYet("Frame::all"); }
std::vector<Value> Frame::cumsum(std::string_view) const { notYet("Frame::cumsum"); }
void Frame::toNumbers(std::string_view, bool) { notYet("Frame::toNumbers"); }
void Frame::bestTypes() { notYet("Frame::bestTypes"); }
void Frame::sortBy(const std::vector<std::string>&, const std::vector<bool>&) { notYet("Frame::sortBy"); }
Frame Frame::groupBy(const std::vector<std::string>&, const std::vector<NamedAgg>&) const { notYet("Frame::groupBy"); }
Frame Frame::resample(std::string_view, std::chrono::minutes, const date::time_zone*,
                      const std::vector<NamedAgg>&) const {
  notYet("Frame::resample");
}

}  // namespace hobkit::frame
