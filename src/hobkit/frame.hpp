#pragma once
// A small column table: rows of plain-data cells under named columns, each row with an index
// label (its row number unless given), and `printFrame`, which prints it under a title with
// aligned columns. Numbers carry thousands separators; a column may be given a Python format
// (",.2f" for money, the contract's decimals for prices). A column of real numbers without a
// format shows them at one precision for the whole column (see Frame::render); the cells keep
// their full values.
//
// Printing goes to a replaceable output (standard output by default); the console routes it
// above its prompt, and tests capture the printed tables with `frame::Capture`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hobkit/value.hpp"

namespace date {
class time_zone;
}

namespace hobkit::frame {

// The number of a cell not known.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cell not known: null, or a NaN number. Sums, means, counts and truth tests skip such cells.
bool isMissing(const Value& v);

// Two-level column names. A column of an aggregated table is named by its source column and a
// label ("realizedPNL" and "sum"); the pair is kept as one column name, the two parts joined by
// the unit separator (0x1F), which no column name of ours holds. Printing shows the two parts on
// two header lines. A label may be empty ("duration" with no label).
std::string col2(std::string_view top, std::string_view label);
// The two parts of a column name; a one-level name gives (name, "").
std::pair<std::string_view, std::string_view> splitCol(std::string_view name);

// Mean (the sum taken in the numbers' order) and median (the middle number, or the mean of the
// two middle ones) of some numbers; NaN for none. The table's own aggregations use these.
double meanOf(const std::vector<double>& xs);
double medianOf(std::vector<double> xs);

// Aggregations of a group of cells. Sum of no present cell is 0; Mean and Median of none are
// NaN; Min and Max of none are missing (null); Count counts present cells; NUnique counts
// distinct present cells; List collects the present cells into one list cell, in row order.
// Sum, Mean and Median take numbers only (std::invalid_argument otherwise); Min and Max compare
// numbers by value and texts by text.
enum class Agg { Sum, Mean, Median, Min, Max, Count, NUnique, List };

// One named aggregation: `agg` over the source column `column`, giving the output column
// col2(column, label).
struct NamedAgg {
  std::string column;
  Agg agg;
  std::string label;
};

// Instants in a table: an integer count of nanoseconds since the Unix epoch (UTC).
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
Value timeCell(TimePoint t);
// Throws std::invalid_argument for a cell that is not an integer.
TimePoint cellTime(const Value& v);
// The instant as the wall clock of `zone` shows it (UTC when `zone` is null):
// "YYYY-MM-DD HH:MM:SS" with `sep` between the date and the time, the fraction of a second when
// there is one (".5", ".000001"), and with `withOffset` the zone's offset from UTC ("-04:00").
std::string instantText(TimePoint t, const date::time_zone* zone, char sep = ' ', bool withOffset = true);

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

  // ---- rows and labels

  // A copy holding the rows at `rows` (in that order), labels kept.
  Frame take(const std::vector<std::size_t>& rows) const;
  // A copy holding the rows for which `keep(row)` is true, labels kept.
  Frame filter(const std::function<bool(std::size_t row)>& keep) const;
  const std::vector<Value>& labels() const { return labels_; }
  void setLabel(std::size_t row, Value label) { labels_.at(row) = std::move(label); }
  void setLabels(std::vector<Value> labels);  // std::invalid_argument unless one per row
  // Labels 0, 1, 2 ... in row order.
  void resetLabels();
  // The first row with that label, or size() when none.
  std::size_t rowOf(const Value& label) const;

  // ---- columns

  // Sets the column (made last when new); std::invalid_argument unless one cell per row. A table
  // with no column and no row yet takes one row per cell (labels 0, 1, 2 ...).
  void setColumn(std::string_view name, std::vector<Value> cells);
  void renameColumn(std::string_view from, std::string to);  // std::invalid_argument if `to` exists
  void dropColumn(std::string_view name);
  // Keeps these columns in this order; a name not yet a column becomes a column of nulls.
  void select(const std::vector<std::string>& columns);
  // Joins the columns of `other` to the rows with the same label (the first row of `other`
  // with it); rows without a partner get nulls. A column name this table has already keeps
  // this table's cells: the other's column of that name is dropped. With `keepOtherRows` the
  // rows of `other` whose labels this table lacks are appended too (an outer join), with nulls
  // in this table's columns.
  void joinByLabel(const Frame& other, bool keepOtherRows = false);

  // ---- column arithmetic

  // Sum of the present cells (0 when none). std::invalid_argument for a cell that is not a number.
  double sum(std::string_view column) const;
  double mean(std::string_view column) const;    // NaN when no cell is present
  double median(std::string_view column) const;  // NaN when no cell is present
  // Smallest and largest present cell (NaN when none is present); std::invalid_argument for a
  // cell that is not a number.
  double min(std::string_view column) const;
  double max(std::string_view column) const;
  // Truth tests over the present cells: any(): some present cell is truthy; all(): every
  // present cell is (true for no present cell). Truthy as Python reads it.
  bool any(std::string_view column) const;
  bool all(std::string_view column) const;
  // Running sum in row order: a missing cell stays missing and adds nothing to later rows.
  // std::invalid_argument for a present cell that is not a number.
  std::vector<Value> cumsum(std::string_view column) const;

  // Makes the column floating numbers: numbers as they are, booleans 1 and 0, texts read as
  // floating-number text (Python's float(): blanks around allowed, "inf", "nan", no commas),
  // missing cells NaN. Strict: a cell that does not convert throws std::invalid_argument
  // naming the column and the cell, and the column is left as it was. Not strict: when any cell
  // does not convert, the whole column is left as it was and no error is raised.
  void toNumbers(std::string_view column, bool strict = true);

  // Sets every missing cell (null or NaN) to `value`.
  void fillMissing(const Value& value);

  // Best-fitting column types for display: a column whose present cells are all whole-valued
  // reals becomes integers (missing cells stay null); everything else is left as it is.
  void bestTypes();

  // ---- ordering and grouping

  // Stable sort of the rows by several columns, the first deciding first; missing cells go
  // after present ones in each column, whichever the direction. `ascending` holds one flag per
  // column (empty: all ascending).
  void sortBy(const std::vector<std::string>& columns, const std::vector<bool>& ascending = {});
  // The same for braced lists: sortBy({"date", "sym"}, {true}) would otherwise also read as one
  // column named by a pair of character pointers.
  void sortBy(std::initializer_list<std::string> columns, std::initializer_list<bool> ascending = {}) {
    sortBy(std::vector<std::string>(columns), std::vector<bool>(ascending));
  }

  // One row per distinct combination of the `keys` columns (rows with a missing key are left
  // out), in ascending order of the keys: the key columns (one-level names) followed by one
  // column per aggregation (two-level names). Labels 0, 1, 2 ...
  Frame groupBy(const std::vector<std::string>& keys, const std::vector<NamedAgg>& aggs) const;

  // Rows put into consecutive intervals of `every` by the instant in `timeColumn` (a timeCell),
  // the intervals aligned to the wall clock of `zone` (half hours begin on the hour and the half
  // hour), each holding its beginning and not its end. One row per interval from the one holding
  // the earliest instant to the one holding the latest, empty intervals included (their sums and
  // counts 0), each the aggregations of its rows, labelled by its beginning written
  // "YYYY-MM-DD HH:MM:SS±HH:MM" in `zone`. Rows with a missing instant are left out; no row at
  // all gives an empty table with the aggregation columns. Across a clock change the intervals
  // stay in time order: a repeated wall-clock hour gives its intervals twice, with two offsets.
  // std::invalid_argument for no zone, an interval not above zero, a present time cell that is
  // not an instant, or more than a million intervals.
  Frame resample(std::string_view timeColumn, std::chrono::minutes every, const date::time_zone* zone,
                 const std::vector<NamedAgg>& aggs) const;

  const Value& at(std::size_t row, std::string_view column) const;
  Value& at(std::size_t row, std::string_view column);
  const Value& label(std::size_t row) const { return labels_.at(row); }
  Value record(std::size_t row) const;  // the row as a mapping in column order
  Value toRecords() const;              // every row as a mapping
  // The table as a nested mapping: column name -> row label -> cell, columns and rows in their
  // order; labels as their plain text (pytext::str: 15, "bid"). A label that repeats keeps its
  // first place and its last row's cell.
  Value toDict() const;
  std::vector<Value> column(std::string_view name) const;

  // Stable sort of the rows by one column; cells not known yet (null, NaN) go last either way.
  void sortBy(std::string_view column, bool ascending = true);
  void sortBy(const char* column, bool ascending = true) { sortBy(std::string_view(column), ascending); }

  // A Python format for the numbers of a column (",.2f", ",.0f", "%"...).
  void setFormat(std::string_view column, std::string form);
  // Whether the index column is printed (on by default).
  void showIndex(bool show) { showIndex_ = show; }

  // The table as printed, without a title. A column without a format that holds real numbers
  // shows them at one precision, as the usual table printers do: at most six decimals, as many
  // as its finite reals need at that precision and the same for each (at least one:
  // 160.04999999999998 shows as 160.05; 1.5 beside 2.25 as 1.50; 3.0 as 3.0). A nonzero real
  // below 1e-4 or one of 1e16 or more in magnitude makes the whole column scientific with six
  // decimals ("2.740552e-05"). In such a column whose present cells are all numbers, integers
  // are shown as reals too; NaN, infinities and empty cells keep their text ("nan", "inf", "").
  // Columns of integers and of texts are shown as before. A column with a format shows its
  // numbers in that format, but a fixed-point one ("f", "F", "%") does not spell out a number of
  // 1e16 or more (309 digits for 1e308): such a cell is scientific with six decimals.
  std::string render() const;

 private:
  std::size_t columnIndex(std::string_view column) const;  // throws std::out_of_range
  std::size_t ensureColumn(std::string_view column);
  // Puts the rows (and their labels) in this order, moving them.
  void reorder(const std::vector<std::size_t>& order);
  std::vector<const Value*> presentCells(std::string_view column) const;
  // A table of one row per group of row numbers: the `leading` columns (left null) followed by
  // the aggregations of each group's cells.
  Frame aggregateGroups(const std::vector<std::vector<std::size_t>>& groups, const std::vector<NamedAgg>& aggs,
                        const std::vector<std::string>& leading) const;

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

// Prints the title, then the table (an empty one as "(no rows)"). A table with two-level
// column names prints two header lines: the source columns above their labels, a source written
// once over the first of adjacent columns that share it; one-level names stand on the first line.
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
