#pragma once
// Reading the EDGAR client's tables, as the SEC commands read them: period columns, cells and
// their texts (every SEC command), row texts and which rows hold amounts per share or share counts
// rather than money (the statement commands: sec, kpi-report, fact-statement).
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"

namespace quorvex::cmds::quotes::statement_table {

// Money in the statement tables is shown in millions.
inline constexpr double kMillion = 1'000'000.0;
// Quarters asked of the company facts for a multi-period statement.
inline constexpr int kFactsPeriods = 16;

// A command word upper-cased and stripped at both ends.
std::string normalised(std::string_view word);
// Whole-text Python int() of a text, or absent (also beyond 64 bits).
std::optional<long long> readInteger(std::string_view text);
// Whether `word` asks the statement commands for a number of periods: "all", or "p" and a whole
// number in digits ("p1", "P8", "p0"; not "p-2" or "p+4"), in any case, blanks around it allowed.
bool isPeriodsWord(std::string_view word);
// The one line that refuses a periods word no statement command reads ("px", "p1.5", "4" where a
// count needs its "p"), naming it: "'px' is no periods word (p1, p4, p8, ..., all)".
std::string notAPeriodsWord(std::string_view word);
bool contains(std::string_view text, std::string_view fragment);

// The table's period columns: every column that is not one of `metadata`, in table order.
std::vector<std::string> periodColumns(const hobkit::frame::Frame& table, std::span<const std::string_view> metadata);

// A row's cell; null when the table lacks the column.
const hobkit::Value& cellOf(const hobkit::frame::Frame& table, std::size_t row, std::string_view column);

// A cell's text: texts as they are, null as "", anything else as Python's str() writes it.
std::string textOf(const hobkit::Value& cell);
// The same, except that a NaN (a value not available) is "" too, never the placeholder "nan".
std::string availableText(const hobkit::Value& cell);
// Python float() of a cell: a number as a double (NaN and infinities kept), a bool 1.0 or 0.0, a
// text holding a decimal number, "inf", "infinity" or "nan" (blanks around allowed); absent where
// Python raises (any other text, null, a list or mapping).
std::optional<double> realOf(const hobkit::Value& cell);

// The row texts the keyword tests read: the "label" cell lower-cased, typographic quotes and
// apostrophes made plain ones ("shareholders’" is "shareholders'"), line feeds made blanks and
// commas removed (a table without a "label" column: the row's own label when it is a text); the
// "concept" cell lower-cased, empty when the table lacks the column.
std::string labelText(const hobkit::frame::Frame& table, std::size_t row);
std::string conceptText(const hobkit::frame::Frame& table, std::size_t row);

// Markers of an amount per share, looked for in the lower-cased label and concept texts.
inline constexpr std::string_view kPerShareMarkers[] = {"per share", "eps", "earnings per share", "earningspershare"};
bool isPerShare(std::string_view labelText, std::string_view conceptText);

// A count of shares rather than an amount of money: a concept naming a number of shares
// (weighted average shares, shares outstanding or issued, ...) or a label that says so
// ("Basic (in shares)", "Weighted Average Shares (Diluted)"). Per-share rows are not counts.
bool isShareCount(std::string_view labelText, std::string_view conceptText);

// What a row's amounts are: money (shown in millions), amounts per share, counts of shares, or
// anything else (ratios, other units), which is shown as reported like the last two.
enum class Amounts { Money, PerShare, Shares, Other };
// From a unit as the statement tables write it: a currency alone ("USD") is money, a currency per
// share ("USD/shares") an amount per share, "shares" a count; any other unit ("pure", "USD/bbl")
// is Other. Absent for an empty unit.
std::optional<Amounts> amountsOfUnit(std::string_view unit);
// A row's amounts: by its "unit" cell where the table carries one; else by its caption and
// concept (isPerShare, then isShareCount, else money).
Amounts amountsOf(const hobkit::frame::Frame& table, std::size_t row);

// A breakdown row: a member's share of the line above it ("is_breakdown" or "dimension" true).
bool isBreakdown(const hobkit::frame::Frame& table, std::size_t row);

// Which row of a statement gives one figure. First the row of one of its standard concepts, in
// the order listed (the first concept that some row reports with a value wins); only when none is
// found, the topmost row with a value whose caption the words pick: one of `include` occurs in its
// label text (or in its concept text, unless `label_only`) and none of `exclude` does. Words are
// lower case. Breakdown rows never give a figure, and with `amounts` set only rows of those
// amounts (amountsOf) do: a count of shares or an amount per share is no money total.
struct FigureRule {
  std::string name;
  std::vector<std::string_view> include;
  std::vector<std::string_view> exclude;
  bool label_only = false;
  std::vector<std::string_view> concepts;  // "us-gaap:OperatingIncomeLoss", most preferred first
  std::optional<Amounts> amounts = std::nullopt;
};

// The income statement's totals as filers carry them: by standard concept, else by caption, a
// loss's captions included ("Loss from operations", "Net loss", "Loss and comprehensive loss").
const FigureRule& revenueFigure();
const FigureRule& operatingIncomeFigure();
const FigureRule& netIncomeFigure();

// For each rule, the row that gives its figure (FigureRule), or none; `hasValue(row)` says whether
// a row holds a value where the caller reads it.
std::vector<std::optional<std::size_t>> figureRows(const hobkit::frame::Frame& table, std::span<const FigureRule> rules,
                                                   const std::function<bool(std::size_t row)>& hasValue);

// A cell read as an amount: numbers as they are (a truth value as 1 or 0), a text as a decimal
// number with blanks around it allowed (thousands separators do not read); absent for null,
// for what does not read, and for not-a-number.
std::optional<double> readAmount(const hobkit::Value& cell);

}  // namespace quorvex::cmds::quotes::statement_table
