#pragma once
// Column arithmetic over the cells of one table column (as Frame::column gives them), for
// tables of bar history and their indicator columns, and the table as a Table Schema JSON
// document.
//
// Every column operation takes cells and returns a new column of the same length. A missing
// input cell is null or NaN; a computed cell is a real, and a value not known (no earlier row,
// too few values, a missing value among its inputs) is NaN, which Frame and the JSON export
// treat as missing. A present input cell that is not a number throws std::invalid_argument
// naming its row.
//
//   f.setColumn("diff", frame::diff(f.column("close")));
//   f.setColumn("sma_5", frame::rollingMeanRounded(f.column("close"), 5, digits));
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"

namespace hobkit::frame {

// The cell `periods` rows earlier (later for a negative count), moved as it is (an integer
// stays an integer, a text a text); NaN where there is no such row.
std::vector<Value> shift(const std::vector<Value>& cells, std::ptrdiff_t periods);
// Each cell minus the cell `periods` rows earlier (later for a negative count); NaN where there
// is no such row or either cell is missing.
std::vector<Value> diff(const std::vector<Value>& cells, std::ptrdiff_t periods = 1);

// Over windows of `window` rows (the row and the window - 1 rows before it): the mean, and the
// population standard deviation (squared deviations divided by `window`). NaN on the first
// window - 1 rows and for every window that holds a missing cell. A window of equal values has
// exactly that value as its mean and exactly 0 as its deviation. std::invalid_argument for a
// window of 0.
std::vector<Value> rollingMean(const std::vector<Value>& cells, std::size_t window);
std::vector<Value> rollingStd(const std::vector<Value>& cells, std::size_t window);

// Over the same windows, mean + multiplier x population deviation rounded to `digits` decimals
// half to even (the mean alone for a multiplier of 0), as the double nearest to that decimal.
// Where every value of a window is a decimal of at most 9 places (a price: the double within four
// units in its last place of such a decimal), the exact value is rounded, worked out in whole
// numbers of the column's smallest place: every exact half goes to the even digit, whichever
// side of it the double of a floating-point mean would fall (ten closes summing to 1911.15 give
// 191.12, not 191.11), and a band is exactly a half only where the deviation is rational. A
// window holding any other value, or too large to add up in 128 bits, gets the mean and
// deviation above rounded as roundCells rounds. NaN where rollingMean is NaN.
std::vector<Value> rollingMeanRounded(const std::vector<Value>& cells, std::size_t window, int digits);
std::vector<Value> rollingBandRounded(const std::vector<Value>& cells, std::size_t window, int multiplier, int digits);

// Exponentially weighted mean in recursive form: the first present cell starts the running
// value, each later present cell x makes it (1 - alpha) * running + alpha * x. A missing cell is
// skipped: the running value carries on from the last present cell, and that row shows it. A
// row is NaN until `minCount` present cells have been seen (with alpha 1/6 and minCount 6 the
// sixth row is the first known one). std::invalid_argument unless 0 < alpha <= 1.
std::vector<Value> ewmMean(const std::vector<Value>& cells, double alpha, std::size_t minCount = 0);

// Every real cell rounded to `digits` decimals as table libraries round a column: scaled by the
// power of ten, rounded half to even, scaled back, so a value that prints as an exact half
// (194.975) goes to the even digit (194.98) even where the double nearest to it lies just below
// the half; a value too large to scale stays as it is. Integers, missing cells and cells that are
// not numbers stay as they are.
std::vector<Value> roundCells(const std::vector<Value>& cells, int digits);
// roundCells on every numeric column of the table: a column whose present cells are all
// numbers. Integer columns (whole-number columns, instants) come out unchanged; columns holding
// texts or other cells are left alone.
void roundNumbers(Frame& f, int digits);

// How the Table Schema document writes a table.
struct TableSchemaOptions {
  // Columns whose cells are instants (timeCell); their type is "datetime" and each cell is
  // written as ISO 8601 text, "2024-03-15T09:30:00-04:00".
  std::vector<std::string> datetimeColumns;
  // The wall clock the instants are written in; null: UTC.
  const date::time_zone* zone = nullptr;
  // Whether the zone's offset follows each time; without it the text is the wall-clock time
  // alone ("2024-03-15T09:30:00").
  bool withOffset = true;
};

// The table as a Table Schema document:
//   {"schema": {"fields": [{"name": "index", "type": "integer"}, {"name": <column>, "type": ...},
//               ...], "primaryKey": ["index"]},
//    "data": [{"index": 0, <column>: <cell>, ...}, ...]}
// with one field per column in table order and one data record per row, "index" the row number
// from 0. A column's type: "datetime" for the instant columns named in the options; "integer"
// when every present cell is an integer (narrow whole-valued reals first with Frame::bestTypes);
// "number" when every present cell is a number (or none is present); "boolean" when every
// present cell is a truth value; "string" otherwise (texts, and plain calendar dates held as
// text). Missing cells, and infinities, are null. std::invalid_argument for a column named
// "index", two columns of one name, a date-time column that is not in the table, or a present
// cell of a date-time column that is not an instant.
Value toTableSchema(const Frame& f, const TableSchemaOptions& options = {});

// toTableSchema written as JSON text to `path` through writeFileAtomically: the file is
// replaced whole or, on a failure, not at all. The directory must exist; a failure to write
// throws std::system_error naming `path`.
void writeTableSchema(const Frame& f, const std::filesystem::path& path, const TableSchemaOptions& options = {});

}  // namespace hobkit::frame
