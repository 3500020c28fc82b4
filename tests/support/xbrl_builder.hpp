/*
 * Builds the four linked XML texts of a small filing in memory: instance, schema, presentation and
 * labels. Each text is opened with fixed markup, extended in one pass over the caller's lines,
 * then closed. The concept's qualified name ties them together, since the fact's element, the
 * schema id, the locators and the arcs are all derived from it. A change to how one of these is
 * spelled therefore has to be made in the others too.
 */
#pragma once
// A filing's XBRL documents made from a list of income-statement lines, for tests that run the
// real reader over the ways a filer may carry a figure: its concept (a standard "us-gaap:..." one
// or the filer's own "halo:..."), its caption, its unit, and its values for the quarter ended
// 2025-06-30 and the same quarter a year earlier.
//
//   auto docs = testsupport::incomeStatementDocuments({
//       {"us-gaap:Revenues", "Total revenue", {1.5e6, 1.0e6}},
//       {"halo:LossFromOperations", "Loss from operations", {-11e6, -9.5e6}},
//       {"us-gaap:EarningsPerShareBasicAndDiluted", "Net loss per share", {-0.21, -0.18}, "usdPerShare"}});
//   auto xbrl = quorvex::services::edgar::parseXbrl(docs);
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvex/services/edgar/edgar.hpp"

namespace testsupport {

// The trailing underscore in concept_ is needed because the bare word is a keyword in C++20.
struct XbrlLine {
  std::string concept_;        // "us-gaap:OperatingIncomeLoss", "halo:OperatingLoss"
  std::string caption;         // its label
  // Matched to periods by position, so a prior-year figure can't be given without one for the
  // current quarter.
  std::vector<double> values;  // the quarter, then the prior year's quarter; fewer: no fact there
  // Written as the fact's unitRef, so it must equal the id of a unit defined in the instance.
  std::string unit = "usd";    // "usd", "usdPerShare" or "shares"
};

// Captions and the title go into the XML as they are, so characters such as an ampersand must
// arrive already escaped.
inline quorvex::services::edgar::XbrlDocuments incomeStatementDocuments(
    const std::vector<XbrlLine>& lines, const std::string& title = "CONDENSED STATEMENTS OF OPERATIONS") {
  const std::string stem = "halo-20250630";
  auto href = [&](const std::string& qname) {
    const std::string prefix = qname.substr(0, qname.find(':')), name = qname.substr(qname.find(':') + 1);
    // Standard concepts point to the us-gaap schema, others to the filer's own:
    // "halo:OperatingLoss" gives halo-20250630.xsd#halo_OperatingLoss, the id declared in the loop
    // below.
    const std::string file =
        prefix == "us-gaap" ? "https://xbrl.fasb.org/us-gaap/2024/elts/us-gaap-2024.xsd" : stem + ".xsd";
    return file + "#" + prefix + "_" + name;
  };
  // XLink labels can't hold a colon, so "us-gaap:Revenues" becomes loc_us-gaap_Revenues. The name
  // must contain a colon, as its position is written to unchecked.
  auto loc = [](const std::string& qname) {
    std::string id = "loc_" + qname;
    id[id.find(':')] = '_';
    return id;
  };
  const std::string root = "us-gaap:IncomeStatementAbstract";
  const char* contexts[] = {"cur", "prior"};

  quorvex::services::edgar::XbrlDocuments d;
  d.instance = R"(<?xml version="1.0" encoding="utf-8"?>
<xbrl xmlns="http://www.xbrl.org/2003/instance" xmlns:dei="http://xbrl.sec.gov/dei/2024"
      xmlns:us-gaap="http://fasb.org/us-gaap/2024" xmlns:halo="http://halo.example/20250630">
  <context id="cur"><entity><identifier scheme="http://www.sec.gov/CIK">0000000077</identifier></entity><period><startDate>2025-04-01</startDate><endDate>2025-06-30</endDate></period></context>
  <context id="prior"><entity><identifier scheme="http://www.sec.gov/CIK">0000000077</identifier></entity><period><startDate>2024-04-01</startDate><endDate>2024-06-30</endDate></period></context>
  <unit id="usd"><measure>iso4217:USD</measure></unit>
  <unit id="shares"><measure>xbrli:shares</measure></unit>
  <unit id="usdPerShare"><divide><unitNumerator><measure>iso4217:USD</measure></unitNumerator><unitDenominator><measure>xbrli:shares</measure></unitDenominator></divide></unit>
  <dei:DocumentType contextRef="cur">10-Q</dei:DocumentType>
  <dei:DocumentPeriodEndDate contextRef="cur">2025-06-30</dei:DocumentPeriodEndDate>
  <dei:CurrentFiscalYearEndDate contextRef="cur">--12-31</dei:CurrentFiscalYearEndDate>
)";
  // The role URI here must stay the same as the presentation link's role, which is how the title
  // reaches the statement's tree.
  d.schema = fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:link="http://www.xbrl.org/2003/linkbase"
           xmlns:xbrli="http://www.xbrl.org/2003/instance" targetNamespace="http://halo.example/20250630">
  <xs:annotation><xs:appinfo>
    <link:roleType id="IS" roleURI="http://halo.example/role/IS"><link:definition>0000002 - Statement - {}</link:definition></link:roleType>
  </xs:appinfo></xs:annotation>
)",
                         title);
  d.presentation = fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink">
  <link:presentationLink xlink:type="extended" xlink:role="http://halo.example/role/IS">
    <link:loc xlink:type="locator" xlink:label="{}" xlink:href="{}"/>
)",
                               loc(root), href(root));
  d.labels = R"(<?xml version="1.0" encoding="UTF-8"?>
<link:linkbase xmlns:link="http://www.xbrl.org/2003/linkbase" xmlns:xlink="http://www.w3.org/1999/xlink">
  <link:labelLink xlink:type="extended" xlink:role="http://www.xbrl.org/2003/role/link">
)";
  // Incremented while the presentation arc is written, then reused for the label: the first line
  // gets order 1 and lab1.
  int order = 0;
  for (const XbrlLine& line : lines) {
    const std::string& q = line.concept_;
    // Only concepts outside us-gaap need declaring here. Their prefix must be one the instance
    // binds, such as halo.
    if (!q.starts_with("us-gaap:")) {
      const std::string id = q.substr(0, q.find(':')) + "_" + q.substr(q.find(':') + 1);
      d.schema += fmt::format(
          R"(  <xs:element id="{}" name="{}" abstract="false" substitutionGroup="xbrli:item" type="xbrli:monetaryItemType" xbrli:periodType="duration"/>
)",
          id, q.substr(q.find(':') + 1));
    }
    // Values past the second are ignored; with none, the concept is still presented and labelled
    // but has no fact. A first value of -0.21 in usdPerShare becomes a cur fact with decimals 2.
    for (std::size_t i = 0; i < line.values.size() && i < 2; ++i)
      d.instance += fmt::format("  <{0} contextRef=\"{1}\" unitRef=\"{2}\" decimals=\"{3}\">{4}</{0}>\n", q,
                                contexts[i], line.unit, line.unit == "usdPerShare" ? 2 : 0, line.values[i]);
    d.presentation += fmt::format(
        R"(    <link:loc xlink:type="locator" xlink:label="{0}" xlink:href="{1}"/>
    <link:presentationArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/parent-child" xlink:from="{2}" xlink:to="{0}" order="{3}"/>
)",
        loc(q), href(q), loc(root), ++order);
    d.labels += fmt::format(
        R"(    <link:loc xlink:type="locator" xlink:label="{0}" xlink:href="{1}"/>
    <link:label xlink:type="resource" xlink:label="lab{2}" xlink:role="http://www.xbrl.org/2003/role/label" xml:lang="en-US">{3}</link:label>
    <link:labelArc xlink:type="arc" xlink:arcrole="http://www.xbrl.org/2003/arcrole/concept-label" xlink:from="{0}" xlink:to="lab{2}"/>
)",
        loc(q), href(q), order, line.caption);
  }
  // The root elements stay open until here so the loop can append; an empty list still yields
  // closed documents.
  d.instance += "</xbrl>\n";
  d.schema += "</xs:schema>\n";
  d.presentation += "  </link:presentationLink>\n</link:linkbase>\n";
  d.labels += "  </link:labelLink>\n</link:linkbase>\n";
  return d;
}

}  // namespace testsupport
