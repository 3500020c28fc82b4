// 13F-HR holdings reports read from the complete submission text (or a bare information table),
// and two quarters' holdings compared.
//
// The reader keeps the parsed XML only while it builds the table: rows are gathered as views into
// the parsed document, the unit of the values is decided from the figures, and the table is then
// built column by column.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/xml_helpers.hpp"
#include "quorvex/services/edgar/submission_text.hpp"

namespace quorvex::services::edgar {
namespace {

using detail::childNamed;
using detail::isNamed;
using detail::localName;

using hobkit::Value;
using hobkit::frame::Frame;

constexpr std::string_view kBlanks = " \t\r\n";

using hobkit::text::allDigits;
using hobkit::text::startsWithNoCase;

// The last place of `needle` in `s`, letters compared without case; npos when none.
std::size_t rfindNoCase(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = s.size() - needle.size() + 1; i-- > 0;) {
    if (startsWithNoCase(s.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

// ---- numbers as filers write them: blanks and thousands commas allowed; a number past 64 bits
// is unreadable, as in the ownership reader (detail::filedNumber)

std::optional<double> readReal(std::string_view s) { return detail::filedNumber(s, true); }

// A whole number; a number with a fraction is rounded to the nearest. Absent past 64 bits.
std::optional<std::int64_t> readWhole(std::string_view s) {
  std::array<char, 64> buf;
  auto digits = detail::groupedNumberChars(s, buf);
  if (digits.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  auto x = readReal(s);
  if (!x) return std::nullopt;
  return std::llround(*x);
}

// A value in thousands made dollars; absent when the product would not fit.
std::optional<std::int64_t> timesThousand(std::optional<std::int64_t> v) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (!v || *v > kLimit || *v < -kLimit) return std::nullopt;
  return *v * 1000;
}

// ---- dates

// "09-30-2023" (the cover's form) or "2023-09-30" as "2023-09-30"; empty for anything else.
std::string coverDate(std::string_view s) {
  s = hobkit::pytext::strip(s);
  if (s.size() != 10) return {};
  if (s[2] == '-' && s[5] == '-' && allDigits(s.substr(0, 2)) && allDigits(s.substr(3, 2)) &&
      allDigits(s.substr(6, 4))) {
    return fmt::format("{}-{}-{}", s.substr(6, 4), s.substr(0, 2), s.substr(3, 2));
  }
  if (s[4] == '-' && s[7] == '-' && allDigits(s.substr(0, 4)) && allDigits(s.substr(5, 2)) &&
      allDigits(s.substr(8, 2))) {
    return std::string(s);
  }
  return {};
}

// "20231114" (the SEC header's form) as "2023-11-14"; empty for anything else.
std::string headerDate(std::string_view s) {
  s = hobkit::pytext::strip(s);
  if (s.size() != 8 || !allDigits(s)) return {};
  return fmt::format("{}-{}-{}", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2));
}

// ---- XML, elements matched by local name whatever the prefix

// The element at the path of local names below `node`, or a null node.
pugi::xml_node pathOf(pugi::xml_node node, std::initializer_list<std::string_view> path) {
  for (auto step : path) {
    node = childNamed(node, step);
    if (!node) break;
  }
  return node;
}

std::string_view strippedText(const pugi::xml_node& node) { return hobkit::pytext::strip(node.child_value()); }

// Loads an XML document; BadDocument naming `what` when it is malformed.
void loadXml(pugi::xml_document& doc, std::string_view text, std::string_view what) {
  auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    throw BadDocument(fmt::format("13F {} is malformed XML: {} at offset {}", what, result.description(),
                                  result.offset));
  }
}

pugi::xml_node rootOf(const pugi::xml_document& doc) { return doc.document_element(); }

// ---- the SEC header of a submission text: "KEY:<tabs>value" lines before the first document

std::string_view headerField(std::string_view header, std::string_view key) {
  std::size_t at = 0;
  while ((at = header.find(key, at)) != std::string_view::npos) {
    // The key must begin its line (after indentation).
    auto lineStart = header.rfind('\n', at);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    if (hobkit::pytext::strip(header.substr(lineStart, at - lineStart)).empty()) {
      auto from = at + key.size();
      auto eol = header.find('\n', from);
      return hobkit::pytext::strip(header.substr(from, eol == std::string_view::npos ? std::string_view::npos : eol - from));
    }
    at += key.size();
  }
  return {};
}

// ---- the cover page (edgarSubmission)

void readCover(const pugi::xml_node& root, ThirteenF& report) {
  if (auto form = strippedText(pathOf(root, {"headerData", "submissionType"})); !form.empty()) report.form = form;
  auto formData = childNamed(root, "formData");
  auto cover = childNamed(formData, "coverPage");
  report.reportPeriod = coverDate(strippedText(childNamed(cover, "reportCalendarOrQuarter")));
  if (report.reportPeriod.empty())
    report.reportPeriod = coverDate(strippedText(pathOf(root, {"headerData", "filerInfo", "periodOfReport"})));
  report.filerName = strippedText(pathOf(cover, {"filingManager", "name"}));
  auto summary = childNamed(formData, "summaryPage");
  report.entryTotal = readWhole(strippedText(childNamed(summary, "tableEntryTotal")));
  report.totalValue = readWhole(strippedText(childNamed(summary, "tableValueTotal")));
}

// ---- the information table

struct Row {
  std::string_view issuer, cls, cusip, type, putCall, discretion;
  std::string otherManager;
  std::optional<std::int64_t> value;
  std::optional<double> shares;
  std::optional<std::int64_t> sole, shared, none;
};

std::vector<Row> readTable(const pugi::xml_node& root) {
  std::vector<Row> rows;
  for (auto entry : root.children()) {
    if (!isNamed(entry, "infoTable")) continue;
    Row& row = rows.emplace_back();
    for (auto field : entry.children()) {
      if (field.type() != pugi::node_element) continue;
      auto name = localName(field.name());
      if (name == "nameOfIssuer") {
        row.issuer = strippedText(field);
      } else if (name == "titleOfClass") {
        row.cls = strippedText(field);
      } else if (name == "cusip") {
        row.cusip = strippedText(field);
      } else if (name == "value") {
        row.value = readWhole(strippedText(field));
      } else if (name == "shrsOrPrnAmt") {
        row.shares = readReal(strippedText(childNamed(field, "sshPrnamt")));
        row.type = strippedText(childNamed(field, "sshPrnamtType"));
      } else if (name == "putCall") {
        row.putCall = strippedText(field);
      } else if (name == "investmentDiscretion") {
        row.discretion = strippedText(field);
      } else if (name == "otherManager") {
        // Written once with several numbers ("1,2") or repeated once per manager.
        if (!row.otherManager.empty()) row.otherManager += ',';
        row.otherManager += strippedText(field);
      } else if (name == "votingAuthority") {
        row.sole = readWhole(strippedText(childNamed(field, "Sole")));
        row.shared = readWhole(strippedText(childNamed(field, "Shared")));
        row.none = readWhole(strippedText(childNamed(field, "None")));
      }
    }
  }
  return rows;
}

// ---- the unit of the values
//
// Reports were in thousands of dollars until the rule changed for filings made from 2023-01-03;
// some filers kept thousands after that, and late filings for old quarters came in dollars. So the
// unit is read from the figures:
//
// 1. The entries' sum against the cover total. Within a factor kRatioSlack of 1000 apart, one of
//    the two is in thousands: the smaller one (rows or total) is scaled, the other is dollars.
// 2. Otherwise both share one unit, told by the prices that value ÷ shares implies over the "SH"
//    entries with shares: their median is a share price in dollars, about a thousandth of one in
//    thousands. A median of kMaxThousandsPrice or more is dollars (read as thousands, the median
//    holding would cost over $2,000 a share). Below it the prices alone cannot tell a portfolio of
//    cheap stocks in dollars from ordinary stocks in thousands, so the size of the positions and
//    of the whole portfolio decides, in this order:
//    a. A median entry of kMinPennyPosition or more (read as dollars) is dollars: a penny-stock
//       manager's positions are worth millions each, while read as thousands it would be a median
//       position of over $5 billion, which no manager holds.
//    b. In a filing of the dollar years (filed from 2023-01-03 on, or without a filing date a
//       period from 2022-12-31 on), entries summing to kMinFilerTotal or more are dollars. Read so,
//       the portfolio is an ordinary filer's (holdings of $100 million are what oblige a manager to
//       file), as the rule of those years has it; the prices are no counter-evidence here, being
//       what cheap stocks give in dollars. Where the prices and this size disagree, the size wins.
//    c. Anything else is thousands. Below kMinFilerTotal the sum is implausible for a filer as
//       dollars (a thousands filer's $192 million reads as $192,767) and plausible as thousands;
//       and a filing of the thousands years keeps the thousands the rule then asked for, since
//       there a large manager's sum in thousands is as large as a small one's in dollars.
// 3. Without "SH" entries with shares (bonds only, or no entries), the date decides: filed before
//    2023-01-03, or without a filing date a period before 2022-12-31, is thousands.
constexpr double kRatioSlack = kThirteenFRatioSlack;
constexpr double kMaxThousandsPrice = 2.0;
constexpr double kMinPennyPosition = 5'000'000;
constexpr double kMinFilerTotal = 100'000'000;

struct Units {
  bool rowsInThousands = false;
  bool totalInThousands = false;
};

bool withinThousandfold(double ratio) { return ratio >= 1000 / kRatioSlack && ratio <= 1000 * kRatioSlack; }

// Whether the filing is of the dollar years by its date; absent when it carries no date.
std::optional<bool> inDollarYears(const ThirteenF& report) {
  if (!report.filingDate.empty()) return report.filingDate >= "2023-01-03";
  if (!report.reportPeriod.empty()) return report.reportPeriod >= "2022-12-31";
  return std::nullopt;
}

bool thousandsByDate(const ThirteenF& report) { return !inDollarYears(report).value_or(true); }

// Rule 2 over the entries whose values sum to `sum`; absent without "SH" entries with shares.
std::optional<bool> thousandsByPrices(const std::vector<Row>& rows, double sum, const ThirteenF& report) {
  std::vector<double> prices, positions;
  for (const auto& r : rows) {
    if (!r.value || !r.shares || *r.shares <= 0 || r.type.size() != 2 || !startsWithNoCase(r.type, "SH")) continue;
    prices.push_back(static_cast<double>(*r.value) / *r.shares);
    positions.push_back(static_cast<double>(*r.value));
  }
  if (prices.empty()) return std::nullopt;
  if (hobkit::frame::medianOf(std::move(prices)) >= kMaxThousandsPrice) return false;
  if (hobkit::frame::medianOf(std::move(positions)) >= kMinPennyPosition) return false;
  if (inDollarYears(report).value_or(false) && sum >= kMinFilerTotal) return false;
  return true;
}

Units unitsOf(const std::vector<Row>& rows, const ThirteenF& report) {
  double sum = 0;
  for (const auto& r : rows) {
    if (r.value) sum += static_cast<double>(*r.value);
  }
  if (report.totalValue && *report.totalValue > 0 && sum > 0) {
    double ratio = sum / static_cast<double>(*report.totalValue);
    if (withinThousandfold(ratio)) return {false, true};
    if (withinThousandfold(1 / ratio)) return {true, false};
  }
  bool thousands = thousandsByPrices(rows, sum, report).value_or(thousandsByDate(report));
  return {thousands, thousands};
}

std::optional<std::int64_t> scaled(std::optional<std::int64_t> v, bool inThousands) {
  return inThousands ? timesThousand(v) : v;
}

Value cell(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(nullptr); }
Value cell(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

Frame holdingsTable(const std::vector<Row>& rows, bool inThousands) {
  const auto n = rows.size();
  std::array<std::vector<Value>, kHoldingColumns.size()> cols;
  for (auto& c : cols) c.reserve(n);
  for (const auto& r : rows) {
    cols[0].emplace_back(r.issuer);
    cols[1].emplace_back(r.cls);
    cols[2].emplace_back(r.cusip);
    cols[3].push_back(cell(scaled(r.value, inThousands)));
    cols[4].push_back(cell(r.shares));
    cols[5].emplace_back(r.type);
    cols[6].emplace_back(r.putCall);
    cols[7].emplace_back(r.discretion);
    cols[8].emplace_back(r.otherManager);
    cols[9].push_back(cell(r.sole));
    cols[10].push_back(cell(r.shared));
    cols[11].push_back(cell(r.none));
  }
  Frame table;
  for (std::size_t c = 0; c < cols.size(); ++c) table.setColumn(kHoldingColumns[c], std::move(cols[c]));
  return table;
}

Frame emptyHoldings() {
  return Frame(std::vector<std::string>(kHoldingColumns.begin(), kHoldingColumns.end()));
}

// Reads the information table (when there is one) into the report, the values made dollars.
void finish(ThirteenF& report, const pugi::xml_node* table) {
  std::vector<Row> rows;
  if (table) rows = readTable(*table);
  auto units = unitsOf(rows, report);
  report.reportedInThousands = units.rowsInThousands;
  if (units.totalInThousands) report.totalValue = timesThousand(report.totalValue);
  report.holdings = rows.empty() ? emptyHoldings() : holdingsTable(rows, units.rowsInThousands);
}

void loadTable(pugi::xml_document& doc, std::string_view xml) {
  loadXml(doc, xml, "information table");
  auto root = rootOf(doc);
  if (!isNamed(root, "informationTable")) {
    throw BadDocument(fmt::format("13F information table is not an information table (its root is <{}>)",
                                  root.name()));
  }
}

ThirteenF fromSubmission(std::string_view text, const std::vector<detail::SubmissionDocument>& docs) {
  // A submission text ends with its closing tag: without it, documents may be missing.
  if (hobkit::pytext::strip(text).starts_with("<SEC-DOCUMENT>") && text.rfind("</SEC-DOCUMENT>") == std::string_view::npos)
    throw BadDocument("13F submission is truncated: it has no </SEC-DOCUMENT>");

  const detail::SubmissionDocument* cover = nullptr;
  const detail::SubmissionDocument* table = nullptr;
  for (const auto& d : docs) {
    auto type = hobkit::text::upper(hobkit::pytext::strip(d.type));
    if (!cover && type.starts_with("13F-")) cover = &d;
    if (!table && type == "INFORMATION TABLE") table = &d;
  }
  if (!cover && !table) throw BadDocument("13F submission holds neither a 13F cover page nor an information table");

  ThirteenF report;
  auto header = text.substr(0, text.find("<DOCUMENT>"));
  report.accessionNumber = headerField(header, "ACCESSION NUMBER:");
  report.filingDate = headerDate(headerField(header, "FILED AS OF DATE:"));
  report.form = headerField(header, "CONFORMED SUBMISSION TYPE:");
  if (cover) {
    if (report.form.empty()) report.form = hobkit::pytext::strip(cover->type);
    pugi::xml_document doc;
    loadXml(doc, cover->text, "cover page");
    auto root = rootOf(doc);
    if (!isNamed(root, "edgarSubmission")) {
      throw BadDocument(fmt::format("13F cover page is not a cover page (its root is <{}>)", root.name()));
    }
    readCover(root, report);
  }
  if (report.reportPeriod.empty()) report.reportPeriod = headerDate(headerField(header, "CONFORMED PERIOD OF REPORT:"));

  if (!table) {
    finish(report, nullptr);
    return report;
  }
  pugi::xml_document doc;
  loadTable(doc, table->text);
  auto root = rootOf(doc);
  finish(report, &root);
  return report;
}

// Holdings summed per key within a quarter, in the order the keys first occur.
struct Position {
  std::string issuer, cls, cusip, putCall, type;
  std::optional<std::int64_t> value;
  std::optional<double> shares;
};

using PositionKey = std::tuple<std::string, std::string, std::string>;

std::string textCell(const Frame& f, std::size_t row, std::string_view column) {
  if (!f.hasColumn(column)) return {};
  const auto& v = f.at(row, column);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<double> numberCell(const Frame& f, std::size_t row, std::string_view column) {
  if (!f.hasColumn(column)) return std::nullopt;
  const auto& v = f.at(row, column);
  if (!v.is_number() || hobkit::frame::isMissing(v)) return std::nullopt;
  return v.get<double>();
}

std::optional<std::int64_t> wholeCell(const Frame& f, std::size_t row, std::string_view column) {
  if (!f.hasColumn(column)) return std::nullopt;
  const auto& v = f.at(row, column);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  auto x = numberCell(f, row, column);
  if (!x || std::fabs(*x) >= 9.2e18) return std::nullopt;
  return std::llround(*x);
}

// Adds `b` to `a`; a missing cell adds nothing, and the sum is missing only when every cell is.
template <typename T>
void addTo(std::optional<T>& a, const std::optional<T>& b) {
  if (b) a = a ? *a + *b : *b;
}

struct Positions {
  std::vector<Position> list;
  std::map<PositionKey, std::size_t> index;
};

// Keys compare without case and surrounding blanks: a filer's "Com" one quarter and "COM" the next
// is one position.
PositionKey keyOf(const Position& p) {
  using hobkit::pytext::strip;
  using hobkit::text::upper;
  return {upper(strip(p.cusip)), upper(strip(p.cls)), upper(strip(p.putCall))};
}

Positions positionsOf(const Frame& holdings) {
  Positions out;
  for (std::size_t r = 0; r < holdings.size(); ++r) {
    Position p{textCell(holdings, r, "Issuer"),  textCell(holdings, r, "Class"),
               textCell(holdings, r, "Cusip"),   textCell(holdings, r, "PutCall"),
               textCell(holdings, r, "Type"),    wholeCell(holdings, r, "Value"),
               numberCell(holdings, r, "SharesPrnAmount")};
    auto key = keyOf(p);
    auto [it, added] = out.index.emplace(std::move(key), out.list.size());
    if (added) {
      out.list.push_back(std::move(p));
    } else {
      auto& held = out.list[it->second];
      addTo(held.value, p.value);
      addTo(held.shares, p.shares);
    }
  }
  return out;
}

double percentOf(double change, double previous) {
  return previous == 0 ? std::numeric_limits<double>::quiet_NaN() : change / previous * 100;
}

Frame comparisonTable() {
  return Frame(std::vector<std::string>(kComparisonColumns.begin(), kComparisonColumns.end()));
}

// One comparison row. A side that does not hold the key is given as zero value and zero shares;
// an amount the filing gave no readable number for stays missing, and so do its changes.
Value comparisonRow(const Position& shown, std::optional<std::int64_t> value, std::optional<double> shares,
                    std::optional<std::int64_t> prevValue, std::optional<double> prevShares) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::optional<std::int64_t> valueChange;
  if (value && prevValue) valueChange = *value - *prevValue;
  std::optional<double> shareChange;
  if (shares && prevShares) shareChange = *shares - *prevShares;

  // By the shares; when they are unknown on a side, by the value.
  std::string status = "UNCHANGED";
  if (shareChange) {
    status = *shareChange > 0 ? "INCREASED" : *shareChange < 0 ? "DECREASED" : "UNCHANGED";
  } else if (valueChange) {
    status = *valueChange > 0 ? "INCREASED" : *valueChange < 0 ? "DECREASED" : "UNCHANGED";
  }

  Value row = Value::object();
  row["Issuer"] = shown.issuer;
  row["Class"] = shown.cls;
  row["Cusip"] = shown.cusip;
  row["PutCall"] = shown.putCall;
  row["Value"] = cell(value);
  row["Shares"] = cell(shares);
  row["PrevValue"] = cell(prevValue);
  row["PrevShares"] = cell(prevShares);
  row["ShareChange"] = cell(shareChange);
  row["ShareChangePct"] = shareChange && prevShares ? percentOf(*shareChange, *prevShares) : nan;
  row["ValueChange"] = cell(valueChange);
  row["ValueChangePct"] =
      valueChange && prevValue ? percentOf(static_cast<double>(*valueChange), static_cast<double>(*prevValue)) : nan;
  row["Status"] = std::move(status);
  row["Type"] = shown.type;
  return row;
}

}  // namespace

namespace detail {

namespace {

BadDocument truncatedDocument(std::size_t number, std::string_view type, std::string_view missing) {
  return BadDocument(fmt::format("submission is truncated: document {}{} has no {}", number,
                                 type.empty() ? std::string() : fmt::format(" ({})", type), missing));
}

// A document's text without the line end after its opening tag and the one before its closing tag.
std::string_view innerLines(std::string_view s) {
  if (s.starts_with("\r\n")) {
    s.remove_prefix(2);
  } else if (s.starts_with('\n')) {
    s.remove_prefix(1);
  }
  if (s.ends_with("\r\n")) {
    s.remove_suffix(2);
  } else if (s.ends_with('\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::vector<SubmissionDocument> splitSubmission(std::string_view text) {
  constexpr std::string_view kOpen = "<DOCUMENT>", kClose = "</DOCUMENT>";
  constexpr std::string_view kText = "<TEXT>", kTextEnd = "</TEXT>";
  std::vector<SubmissionDocument> docs;
  std::size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    SubmissionDocument doc;
    const std::size_t number = docs.size() + 1;
    std::size_t line = pos + kOpen.size();
    // The tag lines up to <TEXT>; each tag's value runs to the end of its line.
    for (;;) {
      if (line >= text.size()) throw truncatedDocument(number, doc.type, kClose);
      auto eol = text.find('\n', line);
      auto lineEnd = eol == std::string_view::npos ? text.size() : eol;
      auto content = text.substr(line, lineEnd - line);
      auto indent = content.find_first_not_of(" \t");
      content = indent == std::string_view::npos ? std::string_view() : content.substr(indent);
      auto valueAfter = [&](std::string_view tag) { return std::string(hobkit::pytext::strip(content.substr(tag.size()))); };

      if (content.starts_with(kText)) {
        auto begin = line + indent + kText.size();
        auto end = text.find(kTextEnd, begin);
        if (end == std::string_view::npos) throw truncatedDocument(number, doc.type, kTextEnd);
        auto inner = text.substr(begin, end - begin);
        auto lead = inner.find_first_not_of(kBlanks);
        if (lead != std::string_view::npos && startsWithNoCase(inner.substr(lead), "<XML>")) {
          auto body = inner.substr(lead + 5);
          auto close = rfindNoCase(body, "</XML>");
          if (close == std::string_view::npos) throw truncatedDocument(number, doc.type, "</XML>");
          doc.text = hobkit::pytext::strip(body.substr(0, close));
        } else {
          doc.text = innerLines(inner);
        }
        auto closing = text.find(kClose, end + kTextEnd.size());
        if (closing == std::string_view::npos) throw truncatedDocument(number, doc.type, kClose);
        pos = closing + kClose.size();
        break;
      }
      if (content.starts_with(kClose)) {  // a document without text
        pos = line + indent + kClose.size();
        break;
      }
      if (content.starts_with(kOpen)) throw truncatedDocument(number, doc.type, kClose);
      if (content.starts_with("<TYPE>")) {
        doc.type = valueAfter("<TYPE>");
      } else if (content.starts_with("<SEQUENCE>")) {
        doc.sequence = valueAfter("<SEQUENCE>");
      } else if (content.starts_with("<FILENAME>")) {
        doc.filename = valueAfter("<FILENAME>");
      } else if (content.starts_with("<DESCRIPTION>")) {
        doc.description = valueAfter("<DESCRIPTION>");
      }
      if (eol == std::string_view::npos) throw truncatedDocument(number, doc.type, kClose);
      line = eol + 1;
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace detail

ThirteenF parseThirteenF(std::string_view text) {
  auto docs = detail::splitSubmission(text);
  if (!docs.empty()) return fromSubmission(text, docs);

  auto start = hobkit::pytext::strip(text);
  if (start.empty()) throw BadDocument("13F report is empty");
  if (start.starts_with("<SEC-DOCUMENT>") || start.starts_with("<SEC-HEADER>"))
    throw BadDocument("13F submission holds no documents");
  if (!start.starts_with("<") && !start.starts_with("\xEF\xBB\xBF"))
    throw BadDocument("13F report is neither a submission text nor an XML information table");

  // A bare XML document: an information table, or a cover page alone.
  pugi::xml_document doc;
  loadXml(doc, text, "document");
  auto root = rootOf(doc);
  ThirteenF report;
  if (isNamed(root, "edgarSubmission")) {
    readCover(root, report);
    finish(report, nullptr);
    return report;
  }
  if (!isNamed(root, "informationTable")) {
    throw BadDocument(fmt::format("13F report is neither a submission text nor an information table (root <{}>)",
                                  root ? root.name() : ""));
  }
  finish(report, &root);
  return report;
}

HoldingsComparison compareHoldings(const ThirteenF& current, std::shared_ptr<const ThirteenF> previous) {
  HoldingsComparison out;
  out.table = comparisonTable();
  out.previous = std::move(previous);
  if (!out.previous) return out;

  auto now = positionsOf(current.holdings);
  auto before = positionsOf(out.previous->holdings);
  const std::optional<std::int64_t> noValue = 0;
  const std::optional<double> noShares = 0.0;
  for (const auto& p : now.list) {
    auto it = before.index.find(keyOf(p));
    if (it == before.index.end()) {
      out.table.addRow(comparisonRow(p, p.value, p.shares, noValue, noShares));
    } else {
      const auto& q = before.list[it->second];
      out.table.addRow(comparisonRow(p, p.value, p.shares, q.value, q.shares));
    }
  }
  for (const auto& q : before.list) {
    if (now.index.contains(keyOf(q))) continue;
    out.table.addRow(comparisonRow(q, noValue, noShares, q.value, q.shares));
  }
  return out;
}

}  // namespace quorvex::services::edgar
