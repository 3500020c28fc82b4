/*
 * Finds which rows of a financial statement table hold given figures, such as revenue or net
 * income, and turns loosely typed cells into text and numbers. figureRows does the search: it
 * reads each row's caption, concept, breakdown flag and kind of amount once, then matches them
 * against the FigureRule constants, standard concepts first and caption words second. The text
 * helpers lower-case and simplify what they return, so the fragments in the rules must be
 * lower-case too. Cells that are missing or unreadable come back as null, empty text or an absent
 * optional, not as exceptions.
 */
#include "quorvex/cmds/quotes/statement_table.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::cmds::quotes::statement_table {

using hobkit::Value;
using hobkit::frame::Frame;

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

std::string normalised(std::string_view word) { return std::string(hobkit::pytext::strip(host::upper(word))); }

// Blanks around the number are allowed; whatever the parser throws becomes an absent result, so
// callers need no try block of their own.
std::optional<long long> readInteger(std::string_view text) {
  try {
    return hobkit::dispatch::detail::parseInteger(hobkit::pytext::strip(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Case and outer blanks do not matter: " P8 " and "ALL" pass, while a bare "8" fails for want of
// the "p". The min in the substr keeps an empty word from throwing, and readInteger turns down
// digits that cannot be read as an integer.
bool isPeriodsWord(std::string_view word) {
  const std::string w = host::lower(hobkit::pytext::strip(word));
  if (w == "all") return true;
  // A count in digits: a sign ("p-1", "p+4") names no number of periods.
  const std::string_view count = std::string_view(w).substr(std::min<std::size_t>(w.size(), 1));
  return w.starts_with('p') && host::allDigits(count) && readInteger(count).has_value();
}

std::string notAPeriodsWord(std::string_view word) {
  return fmt::format("'{}' is no periods word (p1, p4, p8, ..., all)", word);
}

// Every column whose name is not in `metadata` counts as a period, by exact spelling and in the
// table's order. A new descriptive column must therefore be added to that list, or it will be
// taken for a period.
std::vector<std::string> periodColumns(const Frame& table, std::span<const std::string_view> metadata) {
  std::vector<std::string> out;
  for (const std::string& c : table.columns())
    if (std::find(metadata.begin(), metadata.end(), c) == metadata.end()) out.push_back(c);
  return out;
}

// Returns a reference: to the table's own cell, which must not outlive the table, or to one shared
// null when the column does not exist. Only the column is checked; `row` must be in range.
const Value& cellOf(const Frame& table, std::size_t row, std::string_view column) {
  static const Value none;
  return table.hasColumn(column) ? table.at(row, column) : none;
}

std::string textOf(const Value& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  return hobkit::pytext::str(cell);
}

// A NaN stands for a missing cell here; textOf alone would turn it into text that looks like a
// real entry.
std::string availableText(const Value& cell) {
  if (cell.is_number_float() && std::isnan(cell.get<double>())) return "";
  return textOf(cell);
}

// Booleans count as 1 and 0, and text is parsed after stripping. A NaN cell is passed on as NaN;
// readAmount is the variant that makes it absent.
std::optional<double> realOf(const Value& cell) {
  if (cell.is_boolean()) return cell.get<bool>() ? 1.0 : 0.0;
  if (cell.is_number()) return cell.get<double>();
  if (cell.is_string()) {
    try {
      return hobkit::dispatch::detail::parseReal(hobkit::pytext::strip(cell.get_ref<const std::string&>()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {
// Typographic quotes and apostrophes (UTF-8) as the plain ones a keyword is written with.
std::string foldTypographicQuotes(std::string text) {
  static constexpr std::pair<std::string_view, char> kFolds[] = {
      {"\u2018", '\''}, {"\u2019", '\''}, {"\u201B", '\''}, {"\u2032", '\''},
      {"\u201C", '"'},  {"\u201D", '"'},  {"\u201F", '"'},  {"\u2033", '"'},
  };
  // Every sequence in the table starts with the byte E2, so text without that byte has nothing to
  // fold and is returned unchanged.
  if (text.find('\xE2') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool folded = false;
    for (const auto& [from, to] : kFolds) {
      if (std::string_view(text).substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        folded = true;
        break;
      }
    }
    // Bytes that start no listed sequence are copied singly, which leaves other multi-byte
    // characters intact.
    if (!folded) out += text[i++];
  }
  return out;
}
}  // namespace

std::string labelText(const Frame& table, std::size_t row) {
  // A table without a "label" column may name its rows by their own labels ("Net Income").
  static const Value none;
  // The row's own label is used only when the "label" column does not exist; a null cell in an
  // existing column gives empty text.
  const Value& label = table.hasColumn("label")         ? table.at(row, "label")
                       : table.label(row).is_string() ? table.label(row)
                                                      : none;
  std::string text = foldTypographicQuotes(host::lower(textOf(label)));
  std::replace(text.begin(), text.end(), '\n', ' ');
  // Commas go so that they cannot split a keyword: "Income (loss), from operations" becomes
  // "income (loss) from operations", which the operating income words match.
  std::erase(text, ',');
  return text;
}

std::string conceptText(const Frame& table, std::size_t row) { return host::lower(textOf(cellOf(table, row, "concept"))); }

// Both texts are searched as passed, case included; amountsOf hands over lower-cased ones.
bool isPerShare(std::string_view label, std::string_view conceptText) {
  return std::any_of(std::begin(kPerShareMarkers), std::end(kPerShareMarkers),
                     [&](std::string_view m) { return contains(label, m) || contains(conceptText, m); });
}

bool isShareCount(std::string_view label, std::string_view conceptText) {
  // Per-share lines go first because their concepts or captions may mention shares as well.
  if (isPerShare(label, conceptText)) return false;
  if (contains(label, "(in shares)") || label.starts_with("weighted average shares")) return true;
  // The concept's local name, after the prefix.
  const std::string_view name = conceptText.substr(conceptText.find(':') == std::string_view::npos ? 0 : conceptText.find(':') + 1);
  if (!contains(name, "shares")) return false;
  // The word "shares" alone is not enough, since a money line can mention shares too. The name
  // must also have one of these forms of a count, as in
  // "us-gaap:weightedaveragenumberofsharesoutstandingbasic".
  return contains(name, "weightedaveragenumber") || contains(name, "numberofshares") ||
         name.ends_with("sharesoutstanding") || name.ends_with("sharesissued") ||
         name.ends_with("sharesauthorized") || contains(name, "stockrepurchasedduringperiodshares") ||
         contains(name, "stockissuedduringperiodshares");
}

// "USD" gives Money, "shares" Shares, "USD/shares" PerShare, and anything else, such as "pure" or
// a lower-case "usd", Other. Absent means only that no unit was stated, so that amountsOf can fall
// back on the words.
std::optional<Amounts> amountsOfUnit(std::string_view unit) {
  if (unit.empty()) return std::nullopt;
  auto isCurrency = [](std::string_view u) {
    return u.size() == 3 && std::all_of(u.begin(), u.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  if (unit == "shares") return Amounts::Shares;
  if (isCurrency(unit)) return Amounts::Money;
  const auto slash = unit.find('/');
  if (slash != std::string_view::npos && isCurrency(unit.substr(0, slash)) && unit.substr(slash + 1) == "shares")
    return Amounts::PerShare;
  return Amounts::Other;
}

// A stated unit settles the matter, even against the caption. Without one the words decide, and a
// row that names neither a per-share amount nor a share count is taken as money.
Amounts amountsOf(const Frame& table, std::size_t row) {
  if (auto byUnit = amountsOfUnit(availableText(cellOf(table, row, "unit")))) return *byUnit;
  const std::string label = labelText(table, row);
  const std::string conceptName = conceptText(table, row);
  if (isPerShare(label, conceptName)) return Amounts::PerShare;
  if (isShareCount(label, conceptName)) return Amounts::Shares;
  return Amounts::Money;
}

// Either column is enough, but only a boolean true counts; text or a number in these columns does
// not mark the row.
bool isBreakdown(const Frame& table, std::size_t row) {
  for (std::string_view column : {"is_breakdown", "dimension"}) {
    const Value& cell = cellOf(table, row, column);
    if (cell.is_boolean() && cell.get<bool>()) return true;
  }
  return false;
}

// The exclusion is needed because "cost of revenue" contains "revenue". It guards only the caption
// search; a row found by a standard concept is not tested against it.
const FigureRule& revenueFigure() {
  // By the caption alone: a filer's own concept naming revenues may stand on a part of it
  // ("Sales of goods", acme:GoodsRevenues). A cost of revenue is no revenue.
  static const FigureRule rule{
      "Revenue",
      {"revenue", "net sales", "total revenue"},
      {"cost"},
      true,
      {"us-gaap:Revenues", "us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax",
       "us-gaap:RevenueFromContractWithCustomerIncludingAssessedTax", "us-gaap:SalesRevenueNet"},
      Amounts::Money};
  return rule;
}

// Concepts hold no blanks, so the phrases with blanks match captions, while "nonoperating" also
// rules out a concept such as us-gaap:NonoperatingIncomeExpense.
const FigureRule& operatingIncomeFigure() {
  // "Income (loss) from operations" and "Operating (loss) income" hold a loss's words; other
  // operating income and non-operating lines are not the operating result.
  static const FigureRule rule{"Operating Income",
                               {"operating income", "income from operations", "operating income (loss)",
                                "operating loss", "operating (loss)", "loss from operations", "(loss) from operations"},
                               {"other operating", "non-operating", "nonoperating"},
                               false,
                               {"us-gaap:OperatingIncomeLoss"},
                               Amounts::Money};
  return rule;
}

// No words are excluded, so the Money kind is what keeps out "Net income per share" with the unit
// "USD/shares". The concepts are in order of preference: a us-gaap:NetIncomeLoss row with a value
// wins over a us-gaap:ProfitLoss row above it.
const FigureRule& netIncomeFigure() {
  // "Net (loss) income", and the one line of a company without other comprehensive income:
  // "Loss and comprehensive loss".
  static const FigureRule rule{
      "Net Income",
      {"net income", "net income (loss)", "net income attributable to", "net loss", "net (loss)",
       "loss and comprehensive loss"},
      {},
      false,
      {"us-gaap:NetIncomeLoss", "us-gaap:ProfitLoss", "us-gaap:NetIncomeLossAvailableToCommonStockholdersBasic"},
      Amounts::Money};
  return rule;
}

// The result runs parallel to `rules`, with an absent entry for a figure not found. One row may
// answer several rules, as rows are not used up.
std::vector<std::optional<std::size_t>> figureRows(const Frame& table, std::span<const FigureRule> rules,
                                                   const std::function<bool(std::size_t row)>& hasValue) {
  struct Row {
    std::string label, conceptName;
    bool breakdown = false;
    Amounts amounts = Amounts::Money;
    std::optional<bool> valued;  // hasValue, asked once
  };
  std::vector<Row> rows(table.size());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    rows[row].label = labelText(table, row);
    rows[row].conceptName = conceptText(table, row);
    rows[row].breakdown = isBreakdown(table, row);
    rows[row].amounts = amountsOf(table, row);
  }
  // The cheap tests come first, so hasValue is asked only about rows that otherwise fit. Its
  // answer is kept per row and shared by all rules, so it must not depend on the rule.
  auto gives = [&](const FigureRule& rule, std::size_t row) {
    Row& r = rows[row];
    if (r.breakdown || (rule.amounts && r.amounts != *rule.amounts)) return false;
    if (!r.valued) r.valued = hasValue(row);
    return *r.valued;
  };
  auto anyIn = [](const std::vector<std::string_view>& words, const Row& r, bool labelOnly) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
      return contains(r.label, w) || (!labelOnly && contains(r.conceptName, w));
    });
  };

  std::vector<std::optional<std::size_t>> found(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The concept order outranks the row order: all rows are tried for one concept before the next
    // is looked at, and a row without a value does not end the search.
    for (std::string_view standard : rules[i].concepts) {
      const std::string wanted = host::lower(standard);
      for (std::size_t row = 0; row < rows.size() && !found[i]; ++row)
        if (rows[row].conceptName == wanted && gives(rules[i], row)) found[i] = row;
      if (found[i]) break;
    }
  }
  // Caption search for the figures still open. Here the table's order decides: the topmost row
  // that fits and has a value wins, whichever of the rule's words it matched.
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const FigureRule& rule = rules[i];
      if (found[i] || !anyIn(rule.include, rows[row], rule.label_only)) continue;
      if (anyIn(rule.exclude, rows[row], rule.label_only)) continue;
      if (gives(rule, row)) found[i] = row;
    }
  }
  return found;
}

std::optional<double> readAmount(const Value& cell) {
  double v = 0;
  if (cell.is_boolean()) {
    v = cell.get<bool>() ? 1.0 : 0.0;
  } else if (cell.is_number()) {
    v = cell.get<double>();
  } else if (cell.is_string()) {
    try {
      v = hobkit::dispatch::detail::parseReal(hobkit::pytext::strip(cell.get_ref<const std::string&>()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // NaN becomes absent, so that a caller cannot take a missing figure for a number; an infinite
  // value is not filtered.
  if (std::isnan(v)) return std::nullopt;
  return v;
}

}  // namespace quorvex::cmds::quotes::statement_table
