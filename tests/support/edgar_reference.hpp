#pragma once
// The real filing kept in the shared reference data (Apple's 10-Q for the quarter ended
// 2025-03-29), for tests that check the XBRL reader and its callers against it. Tests skip when
// the folder is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/services/edgar/edgar.hpp"
#include "support/common.hpp"

namespace testsupport {

inline std::filesystem::path appleXbrlFolder() {
  return referenceData("sec-xbrl/aapl-10q-2025-03-29");
}


inline bool haveAppleXbrl() { return std::filesystem::exists(appleXbrlFolder() / "aapl-20250329_htm.xml"); }

// The filing's documents as the EDGAR client hands them to the reader.
inline quorvex::services::edgar::XbrlDocuments appleXbrlDocuments() {
  const auto dir = appleXbrlFolder();
  quorvex::services::edgar::XbrlDocuments docs;
  docs.instance = slurp(dir / "aapl-20250329_htm.xml");
  docs.schema = slurp(dir / "aapl-20250329.xsd");
  docs.presentation = slurp(dir / "aapl-20250329_pre.xml");
  docs.labels = slurp(dir / "aapl-20250329_lab.xml");
  docs.calculation = slurp(dir / "aapl-20250329_cal.xml");
  docs.filingSummary = slurp(dir / "FilingSummary.xml");
  return docs;
}

// ---- the SEC's renderings of the filing's statements (R2.htm, R4.htm, R7.htm)

// One line of a statement as shown: in the rendering, or ours made to look the same.
struct RenderedLine {
  std::string member;  // "" or the member's label for the rendering's dimensional block
  std::string qname;   // "us-gaap:NetIncomeLoss"
  std::string label;
  std::vector<std::string> figures;  // as shown: "95,359", "(279)", "" for none
};

inline std::string stripTags(std::string s) {
  s = std::regex_replace(s, std::regex("<[^>]*>"), "");
  s = std::regex_replace(s, std::regex("&#160;|&nbsp;"), " ");
  s = std::regex_replace(s, std::regex("&amp;"), "&");
  s = std::regex_replace(s, std::regex("&#8217;"), "\xE2\x80\x99");
  auto b = s.find_first_not_of(" \n\t");
  auto e = s.find_last_not_of(" \n\t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The rendering's lines: its first table, one line a row with a "defref_" link (headings
// included, with empty figures).
inline std::vector<RenderedLine> renderedLines(const std::string& html) {
  std::vector<RenderedLine> out;
  auto end = html.find("</table>");
  std::string table = html.substr(0, end);
  std::regex rowRe("<tr class=\"(r[a-z]*)\">([\\s\\S]*?)</tr>");
  std::regex refRe("defref_([A-Za-z0-9-]+)_([A-Za-z0-9]+)(=([A-Za-z0-9-]+)_([A-Za-z0-9]+))?'");
  std::regex cellRe("<td class=\"([a-z]+)\"[^>]*>([\\s\\S]*?)</td>");
  std::string member;
  for (std::sregex_iterator it(table.begin(), table.end(), rowRe), stop; it != stop; ++it) {
    std::string row = (*it)[2];
    std::smatch ref;
    if (!std::regex_search(row, ref, refRe)) continue;
    std::vector<std::string> cells;
    for (std::sregex_iterator c(row.begin(), row.end(), cellRe); c != stop; ++c) cells.push_back(stripTags((*c)[2]));
    if (ref[3].matched) {  // a member heading: the lines after it are that member's
      member = cells.at(0);
      continue;
    }
    std::vector<std::string> figures;
    for (std::size_t i = 1; i < cells.size(); ++i) {
      auto fig = cells[i];
      if (fig.rfind("$ ", 0) == 0) fig = fig.substr(2);  // the currency sign of a first or total line
      figures.push_back(fig);
    }
    RenderedLine line{member, ref[1].str() + ":" + ref[2].str(), cells.at(0), figures};
    out.push_back(line);
  }
  return out;
}

// The rendering's units: money in millions, share counts in thousands, per-share amounts as
// reported.
enum class RenderedUnit { Money, Shares, PerShare };
inline RenderedUnit renderedUnitOf(const std::string& qname) {
  if (qname.find("EarningsPerShare") != std::string::npos) return RenderedUnit::PerShare;
  if (qname.find("WeightedAverage") != std::string::npos) return RenderedUnit::Shares;
  return RenderedUnit::Money;
}

// A figure as the rendering shows it, from `x` already in the rendering's unit: whole numbers
// with thousands separators (per-share amounts with two decimals), negatives in parentheses.
inline std::string renderedFigure(double x, RenderedUnit unit) {
  std::string digits;
  if (unit == RenderedUnit::PerShare) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", std::fabs(x));
    digits = buf;
  } else {
    digits = std::to_string(std::llround(std::fabs(x)));
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  }
  return x < 0 ? "(" + digits + ")" : digits;
}

// Checks `ours` against the rendering `file` of the reference folder, line for line. Ours list
// breakdown lines after the line they break down; the rendering groups them by member at the end,
// so both sides are compared as plain lines and as member blocks. With `withFiguresOnly`, the
// rendering's lines without any figure (headings) are left out first.
inline void expectSameAsRendering(const std::vector<RenderedLine>& ours, const std::string& file,
                                  bool withFiguresOnly = false) {
  auto rendered = renderedLines(slurp(appleXbrlFolder() / file));
  ASSERT_FALSE(rendered.empty()) << file;
  if (withFiguresOnly)
    std::erase_if(rendered, [](const RenderedLine& l) {
      return std::all_of(l.figures.begin(), l.figures.end(), [](const std::string& f) { return f.empty(); });
    });
  auto split = [](const std::vector<RenderedLine>& lines) {
    std::vector<RenderedLine> plain, dimensional;
    for (const auto& l : lines) (l.member.empty() ? plain : dimensional).push_back(l);
    std::stable_sort(dimensional.begin(), dimensional.end(),
                     [](const RenderedLine& a, const RenderedLine& b) { return a.member < b.member; });
    return std::pair{plain, dimensional};
  };
  auto [oursPlain, oursDim] = split(ours);
  auto [theirPlain, theirDim] = split(rendered);
  auto same = [&](const std::vector<RenderedLine>& o, const std::vector<RenderedLine>& t, const char* what) {
    ASSERT_EQ(o.size(), t.size()) << file << " " << what << " line count";
    for (std::size_t i = 0; i < o.size(); ++i) {
      SCOPED_TRACE(file + " " + what + " line " + std::to_string(i) + " " + t[i].label);
      EXPECT_EQ(o[i].member, t[i].member);
      EXPECT_EQ(o[i].qname, t[i].qname);
      EXPECT_EQ(o[i].label, t[i].label);
      EXPECT_EQ(o[i].figures, t[i].figures);
    }
  };
  same(oursPlain, theirPlain, "plain");
  same(oursDim, theirDim, "dimensional");
}

}  // namespace testsupport
