#include "quorvex/cmds/quotes/statement_table.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "hobkit/dispatch.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::cmds::quotes::statement_table {

using hobkit::Value;
using hobkit::frame::Frame;

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

std::string normalised(std::string_view word) { return std::string(hobkit::pytext::strip(host::upper(word))); }

std::optional<long long> readInteger(std::string_view text) {
  try {
    return hobkit::dispatch::detail::parseInteger(hobkit::pytext::strip(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> periodColumns(const Frame& table, std::span<const std::string_view> metadata) {
  std::vector<std::string> out;
  for (const std::string& c : table.columns())
    if (std::find(metadata.begin(), metadata.end(), c) == metadata.end()) out.push_back(c);
  return out;
}

const Value& cellOf(const Frame& table, std::size_t row, std::string_view column) {
  static const Value none;
  return table.hasColumn(column) ? table.at(row, column) : none;
}

std::string textOf(const Value& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  return hobkit::pytext::str(cell);
}

std::string availableText(const Value& cell) {
  if (cell.is_number_float() && std::isnan(cell.get<double>())) return "";
  return textOf(cell);
}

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
    if (!folded) out += text[i++];
  }
  return out;
}
}  // namespace

std::string labelText(const Frame& table, std::size_t row) {
  std::string text = foldTypographicQuotes(host::lower(textOf(cellOf(table, row, "label"))));
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::erase(text, ',');
  return text;
}

std::string conceptText(const Frame& table, std::size_t row) { return host::lower(textOf(cellOf(table, row, "concept"))); }

bool isPerShare(std::string_view label, std::string_view conceptText) {
  return std::any_of(std::begin(kPerShareMarkers), std::end(kPerShareMarkers),
                     [&](std::string_view m) { return contains(label, m) || contains(conceptText, m); });
}

bool isShareCount(std::string_view label, std::string_view conceptText) {
  if (isPerShare(label, conceptText)) return false;
  if (contains(label, "(in shares)") || label.starts_with("weighted average shares")) return true;
  // The concept's local name, after the prefix.
  const std::string_view name = conceptText.substr(conceptText.find(':') == std::string_view::npos ? 0 : conceptText.find(':') + 1);
  if (!contains(name, "shares")) return false;
  return contains(name, "weightedaveragenumber") || contains(name, "numberofshares") ||
         name.ends_with("sharesoutstanding") || name.ends_with("sharesissued") ||
         name.ends_with("sharesauthorized") || contains(name, "stockrepurchasedduringperiodshares") ||
         contains(name, "stockissuedduringperiodshares");
}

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

Amounts amountsOf(const Frame& table, std::size_t row) {
  if (auto byUnit = amountsOfUnit(availableText(cellOf(table, row, "unit")))) return *byUnit;
  const std::string label = labelText(table, row);
  const std::string conceptName = conceptText(table, row);
  if (isPerShare(label, conceptName)) return Amounts::PerShare;
  if (isShareCount(label, conceptName)) return Amounts::Shares;
  return Amounts::Money;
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
  if (std::isnan(v)) return std::nullopt;
  return v;
}

}  // namespace quorvex::cmds::quotes::statement_table
