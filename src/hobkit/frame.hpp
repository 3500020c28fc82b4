#pragma once
// A small column table: rows of plain-data cells under named columns, each row with an index
// label (its row number unless given), and `printFrame`, which prints it under a title with
// aligned columns. Numbers carry thousands separators; a column may be given a Python format
// (",.2f" for money, the contract's decimals for prices).
//
// Printing goes to a replaceable output (standard output by default); the console routes it
// above its prompt, and tests capture the printed tables with `frame::Capture`.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/value.hpp"

namespace hobkit::frame {

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::vector<std::string> columns);

  // A table from row records (mappings): the columns are the keys in the order in which they
  // first occur; a record without some key leaves that cell null. Throws std::invalid_argument
  // unless `rows` is a list of mappings.
  static Frame fromRecords(const Value& rows);

  const std::vector<std::string>& columns() const { return columns_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  bool hasColumn(std::string_view column) const;

  // Adds a row from a record; keys not yet columns become new columns (null above).
  // The label defaults to the row's number.
  void addRow(const Value& record, Value label = nullptr);
  // The same row with the label `label`, placed last (a totals row, for example).
  void addRowSafe(std::string_view label, const Value& record) { addRow(record, Value(label)); }

  const Value& at(std::size_t row, std::string_view column) const;
  Value& at(std::size_t row, std::string_view column);
  const Value& label(std::size_t row) const { return labels_.at(row); }
  Value record(std::size_t row) const;  // the row as a mapping in column order
  Value toRecords() const;              // every row as a mapping
  std::vector<Value> column(std::string_view name) const;

  // Stable sort of the rows by one column; cells not known yet (null, NaN) go last either way.
  void sortBy(std::string_view column, bool ascending = true);

  // A Python format for the numbers of a column (",.2f", ",.0f", "%"...).
  void setFormat(std::string_view column, std::string form);
  // Whether the index column is printed (on by default).
  void showIndex(bool show) { showIndex_ = show; }

  // The table as printed, without a title.
  std::string render() const;

 private:
  std::size_t columnIndex(std::string_view column) const;  // throws std::out_of_range
  std::size_t ensureColumn(std::string_view column);
  std::string cellText(std::size_t column, const Value& v) const;

  std::vector<std::string> columns_;
  std::vector<std::string> formats_;          // per column; empty: the default
  std::vector<std::vector<Value>> rows_;
  std::vector<Value> labels_;
  bool showIndex_ = true;
};

// Text of one cell as tables show it: null empty, integers "{:,}", reals "{:,}" in their
// shortest text (NaN "nan"), booleans True/False, texts as they are, lists and mappings in
// Python's literal form.
std::string cellText(const Value& v);

// Prints the title, then the table (an empty one as "(no rows)").
void printFrame(const Frame& frame, std::string_view title);
std::string renderFrame(const Frame& frame, std::string_view title);

// Where printFrame writes. An empty function restores standard output.
using Output = std::function<void(std::string_view text)>;
void setOutput(Output out);

// Collects every table printed while it is alive, instead of printing it.
class Capture {
 public:
  struct Printed {
    std::string title;
    Frame frame;
    std::string text;  // as it would have been printed
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::vector<Printed>& tables() const { return tables_; }
  std::vector<std::string> titles() const;
  void clear() { tables_.clear(); }

 private:
  friend void printFrame(const Frame&, std::string_view);
  std::vector<Printed> tables_;
  Capture* previous_ = nullptr;
};

}  // namespace hobkit::frame
