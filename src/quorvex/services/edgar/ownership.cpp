// Ownership reports (Forms 3, 4 and 5) read from their XML document, and the transaction table
// the insider commands show.
//
// The document is walked once along the paths the ownership schema gives; only the texts kept in
// the report are copied out of the parsed tree. An odd cell (a number that is not a number, a
// date that is not a date, a number past 64 bits) leaves that field empty rather than failing
// the whole report.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "hobkit/pytext.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/client_readers.hpp"
#include "quorvex/services/edgar/xml_helpers.hpp"

namespace quorvex::services::edgar {
namespace {

using detail::childNamed;
using detail::isNamed;
using detail::localName;

namespace pytext = hobkit::pytext;
using hobkit::Value;

// ---- XML helpers: elements are matched by local name, whatever the prefix.

// The text of an element: its <value> child's when it has one (the tables' cells), else its own
// (the relationship flags, the transaction code). Blanks around dropped; empty for no element.
std::string_view fieldText(const pugi::xml_node& node) {
  if (!node) return {};
  if (auto value = childNamed(node, "value")) return pytext::strip(value.child_value());
  return pytext::strip(node.child_value());
}

std::string_view childText(const pugi::xml_node& node, std::string_view local) {
  return fieldText(childNamed(node, local));
}

// Runs of white space made one blank, none at either end.
std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto n = pytext::spaceAt(s, i)) {
      pendingBlank = !out.empty();
      i += n;
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += s[i++];
  }
  return out;
}

// All the character data under an element, in document order (a footnote may hold markup).
std::string allText(const pugi::xml_node& root) {
  std::string out;
  detail::eachNodeUnder(root, [&](const pugi::xml_node& node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) out += node.value();
  });
  return out;
}

// The ids of every footnote reference under an element, in document order, each once.
std::vector<std::string> footnoteIds(const pugi::xml_node& root) {
  std::vector<std::string> ids;
  detail::eachDescendant(root, "footnoteId", [&](const pugi::xml_node& node) {
    std::string_view id = pytext::strip(node.attribute("id").value());
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
  });
  return ids;
}

// ---- cell values

// A decimal number ("73170", "150.841", " 8.88 ", "-1.5", "+2"); absent for anything else,
// infinities, NaN and magnitudes past 64 bits included (the schema allows no thousands commas).
std::optional<double> numberOf(std::string_view text) { return detail::filedNumber(text, false); }

// "YYYY-MM-DD" from a date text that may carry a zone suffix ("2022-12-13-05:00"); empty when
// its first ten characters are no calendar date.
std::string dateOf(std::string_view text) {
  text = pytext::strip(text);
  if (text.size() < 10 || !detail::isoDay(text.substr(0, 10))) return {};
  return std::string(text.substr(0, 10));
}

// "1" and "true" (any case) are true; anything else, an absent flag included, is false.
bool flagOf(std::string_view text) {
  if (text == "1") return true;
  if (text.size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// ---- the document's parts

ReportingOwner ownerOf(const pugi::xml_node& node) {
  ReportingOwner owner;
  auto id = childNamed(node, "reportingOwnerId");
  owner.cik = childText(id, "rptOwnerCik");
  owner.name = childText(id, "rptOwnerName");
  auto rel = childNamed(node, "reportingOwnerRelationship");
  owner.isDirector = flagOf(childText(rel, "isDirector"));
  owner.isOfficer = flagOf(childText(rel, "isOfficer"));
  owner.isTenPercentOwner = flagOf(childText(rel, "isTenPercentOwner"));
  owner.isOther = flagOf(childText(rel, "isOther"));
  owner.officerTitle = folded(childText(rel, "officerTitle"));
  owner.otherText = folded(childText(rel, "otherText"));
  return owner;
}

OwnershipLine lineOf(const pugi::xml_node& node, bool derivative, bool holding) {
  OwnershipLine line;
  line.derivative = derivative;
  line.holding = holding;
  line.securityTitle = childText(node, "securityTitle");
  line.date = dateOf(childText(node, "transactionDate"));

  auto coding = childNamed(node, "transactionCoding");
  line.formType = childText(coding, "transactionFormType");
  line.code = childText(coding, "transactionCode");
  line.equitySwap = flagOf(childText(coding, "equitySwapInvolved"));

  auto amounts = childNamed(node, "transactionAmounts");
  line.shares = numberOf(childText(amounts, "transactionShares"));
  line.price = numberOf(childText(amounts, "transactionPricePerShare"));
  line.acquiredDisposed = childText(amounts, "transactionAcquiredDisposedCode");

  auto after = childNamed(node, "postTransactionAmounts");
  line.sharesAfter = numberOf(childText(after, "sharesOwnedFollowingTransaction"));
  line.valueAfter = numberOf(childText(after, "valueOwnedFollowingTransaction"));

  auto nature = childNamed(node, "ownershipNature");
  line.directIndirect = childText(nature, "directOrIndirectOwnership");
  line.natureOfOwnership = childText(nature, "natureOfOwnership");

  if (derivative) {
    line.exercisePrice = numberOf(childText(node, "conversionOrExercisePrice"));
    line.exerciseDate = dateOf(childText(node, "exerciseDate"));
    line.expirationDate = dateOf(childText(node, "expirationDate"));
    auto underlying = childNamed(node, "underlyingSecurity");
    line.underlyingTitle = childText(underlying, "underlyingSecurityTitle");
    line.underlyingShares = numberOf(childText(underlying, "underlyingSecurityShares"));
  }
  line.footnotes = footnoteIds(node);
  return line;
}

// The lines of one table in document order: its transactions and holdings as they come.
void readTable(const pugi::xml_node& table, bool derivative, std::vector<OwnershipLine>& lines) {
  const std::string_view transaction = derivative ? "derivativeTransaction" : "nonDerivativeTransaction";
  const std::string_view holding = derivative ? "derivativeHolding" : "nonDerivativeHolding";
  for (auto c : table.children()) {
    if (isNamed(c, transaction)) {
      lines.push_back(lineOf(c, derivative, false));
    } else if (isNamed(c, holding)) {
      lines.push_back(lineOf(c, derivative, true));
    }
  }
}

// What a transaction code stands for; an unknown code stands for itself.
std::string_view codeMeaning(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kMeanings[] = {
      {"P", "Purchase"},
      {"S", "Sale"},
      {"A", "Grant/Award"},
      {"D", "Disposition to Issuer"},
      {"F", "Tax Withholding"},
      {"I", "Discretionary"},
      {"M", "Exercise"},
      {"C", "Conversion"},
      {"E", "Expiration (short)"},
      {"H", "Expiration (long)"},
      {"O", "Exercise (out of the money)"},
      {"X", "Exercise (in the money)"},
      {"G", "Gift"},
      {"L", "Small Acquisition"},
      {"W", "Will/Inheritance"},
      {"Z", "Voting Trust"},
      {"J", "Other"},
      {"K", "Equity Swap"},
      {"U", "Tender of Shares"},
      {"V", "Voluntary Report"},
  };
  for (const auto& [c, meaning] : kMeanings) {
    if (c == code) return meaning;
  }
  return code;
}

Value numberCell(const std::optional<double>& x) { return x ? Value(*x) : Value(nullptr); }

template <typename Range, typename F>
std::string joined(const Range& items, std::string_view sep, F&& textOf) {
  std::string out;
  for (const auto& item : items) {
    std::string_view text = textOf(item);
    if (text.empty()) continue;
    if (!out.empty()) out += sep;
    out += text;
  }
  return out;
}

}  // namespace

std::string ReportingOwner::position() const {
  std::vector<std::string> roles;
  if (isDirector) roles.emplace_back("Director");
  if (isOfficer) roles.push_back(officerTitle.empty() ? std::string("Officer") : officerTitle);
  if (isTenPercentOwner) roles.emplace_back("10% Owner");
  if (isOther) roles.push_back(otherText.empty() ? std::string("Other") : "Other: " + otherText);
  return joined(roles, ", ", [](const std::string& r) -> std::string_view { return r; });
}

bool OwnershipReport::isForm4() const { return documentType == "4" || documentType == "4/A"; }

hobkit::frame::Frame OwnershipReport::transactions() const {
  hobkit::frame::Frame table(std::vector<std::string>(kTransactionColumns.begin(), kTransactionColumns.end()));
  // The insiders' names with empty ones left out, as the positions are.
  std::string insiders = joined(owners, "; ", [](const ReportingOwner& o) -> std::string_view { return o.name; });
  std::vector<std::string> positionTexts;
  positionTexts.reserve(owners.size());
  for (const auto& o : owners) positionTexts.push_back(o.position());
  std::string positions = joined(positionTexts, "; ", [](const std::string& p) -> std::string_view { return p; });

  auto addLines = [&](bool derivative) {
    for (const auto& line : lines) {
      if (line.holding || line.derivative != derivative) continue;
      std::string type(codeMeaning(line.code));
      if (derivative && !type.empty()) type += " (derivative)";
      Value value = nullptr;
      if (line.shares && line.price) value = pytext::round(*line.shares * *line.price, 2);
      Value row = Value::object();
      row["Date"] = line.date;
      row["Insider"] = insiders;
      row["Position"] = positions;
      row["Transaction Type"] = std::move(type);
      row["Code"] = line.code;
      row["Shares"] = numberCell(line.shares);
      row["Price"] = numberCell(line.price);
      row["Value"] = std::move(value);
      row["Remaining Shares"] = numberCell(line.sharesAfter);
      row["Security"] = line.securityTitle;
      row["Derivative"] = line.derivative;
      row["Acquired/Disposed"] = line.acquiredDisposed;
      row["Ownership"] = line.directIndirect;
      row["Nature"] = line.natureOfOwnership;
      row["Exercise Price"] = numberCell(line.exercisePrice);
      row["Footnotes"] = joined(line.footnotes, ", ", [](const std::string& id) -> std::string_view { return id; });
      table.addRow(row);
    }
  };
  addLines(false);
  addLines(true);
  return table;
}

OwnershipReport parseOwnership(std::string_view xml) {
  if (pytext::isBlank(xml)) throw BadDocument("Ownership document is empty");
  pugi::xml_document doc;
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    throw BadDocument(std::string("Ownership document is not well-formed XML: ") + result.description() +
                      " at offset " + std::to_string(result.offset));
  }
  auto root = doc.document_element();
  if (!isNamed(root, "ownershipDocument")) {
    throw BadDocument("Ownership document has root <" + std::string(root.name()) + ">, not <ownershipDocument>");
  }

  OwnershipReport report;
  report.documentType = childText(root, "documentType");
  report.periodOfReport = dateOf(childText(root, "periodOfReport"));
  auto issuer = childNamed(root, "issuer");
  report.issuerCik = childText(issuer, "issuerCik");
  report.issuerName = childText(issuer, "issuerName");
  report.issuerSymbol = childText(issuer, "issuerTradingSymbol");

  for (auto c : root.children()) {
    if (isNamed(c, "reportingOwner")) report.owners.push_back(ownerOf(c));
  }
  if (auto table = childNamed(root, "nonDerivativeTable")) readTable(table, false, report.lines);
  if (auto table = childNamed(root, "derivativeTable")) readTable(table, true, report.lines);

  if (auto notes = childNamed(root, "footnotes")) {
    for (auto c : notes.children()) {
      if (!isNamed(c, "footnote")) continue;
      report.footnotes.emplace_back(pytext::strip(c.attribute("id").value()), folded(allText(c)));
    }
  }
  report.remarks = folded(allText(childNamed(root, "remarks")));
  return report;
}

}  // namespace quorvex::services::edgar
