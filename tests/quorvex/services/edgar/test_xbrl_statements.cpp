// The XBRL reader: statements built from a filing's instance, schema and linkbases.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/fiscal_quarter.hpp"
#include "support/edgar_reference.hpp"
#include "support/common.hpp"

namespace {

using hobkit::Value;
using hobkit::frame::Frame;
using quorvex::services::edgar::BadDocument;
using quorvex::services::edgar::kXbrlColumns;
using quorvex::services::edgar::parseXbrl;
using quorvex::services::edgar::StatementKind;
using quorvex::services::edgar::XbrlDocuments;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) { return testsupport::slurp(p); }

// The documents of a folder named by its stem ("acme-20250630").
XbrlDocuments documentsOf(const fs::path& dir, const std::string& stem) {
  XbrlDocuments d;
  d.instance = readFile(dir / (stem + "_htm.xml"));
  d.schema = readFile(dir / (stem + ".xsd"));
  d.presentation = readFile(dir / (stem + "_pre.xml"));
  d.labels = readFile(dir / (stem + "_lab.xml"));
  if (fs::exists(dir / (stem + "_cal.xml"))) d.calculation = readFile(dir / (stem + "_cal.xml"));
  if (fs::exists(dir / "FilingSummary.xml")) d.filingSummary = readFile(dir / "FilingSummary.xml");
  return d;
}

fs::path fixtures() { return fs::path(QUORVEX_FIXTURES_DIR) / "edgar" / "xbrl"; }
XbrlDocuments tiny10q() { return documentsOf(fixtures() / "tiny10q", "acme-20250630"); }
XbrlDocuments tiny10k() { return documentsOf(fixtures() / "tiny10k", "zeta-20240928"); }
XbrlDocuments merger10q() { return documentsOf(fixtures() / "merger10q", "novo-20230930"); }
XbrlDocuments loss10q() { return documentsOf(fixtures() / "loss10q", "halo-20250630"); }

std::vector<std::string> xbrlPeriodColumns(const Frame& f) {
  return {f.columns().begin() + kXbrlColumns.size(), f.columns().end()};
}

// The first non-breakdown row of a concept, or the breakdown row of that concept and member.
std::size_t xbrlRowOf(const Frame& f, const std::string& qname, const std::string& member = "") {
  for (std::size_t r = 0; r < f.size(); ++r) {
    if (f.at(r, "concept") != qname) continue;
    if (member.empty() ? f.at(r, "is_breakdown") == false : f.at(r, "dimension_member") == member) return r;
  }
  ADD_FAILURE() << "no row " << qname << " " << member;
  return 0;
}

using testsupport::labels;

TEST(XbrlReader, TenQIncomeStatementRowsColumnsAndCells) {
  auto data = parseXbrl(tiny10q());
  auto is = data->statement(StatementKind::Income);
  ASSERT_TRUE(is);
  // The metadata columns first, then quarters newest first, then the year-to-date spans.
  std::vector<std::string> meta(is->columns().begin(), is->columns().begin() + kXbrlColumns.size());
  EXPECT_EQ(meta, std::vector<std::string>(kXbrlColumns.begin(), kXbrlColumns.end()));
  EXPECT_EQ(xbrlPeriodColumns(*is), (std::vector<std::string>{"2025-06-30 (Q2)", "2024-06-30 (Q2)", "2025-06-30 (Q2) YTD",
                                                          "2024-06-30 (Q2) YTD"}));
  // Rows in arc order with preferred labels; the table, axis and line-items nodes are no rows; the
  // undefined concept and the arc to a missing locator are skipped; the concept without a label
  // gets one from its name; the breakdown follows the line it breaks down.
  EXPECT_EQ(labels(*is), (std::vector<std::string>{"Net sales", "Products", "Services", "Cost of sales", "Gross margin",
                                                   "Special charge", "Unlabelled", "Net income", "Earnings per share:",
                                                   "Diluted (in dollars per share)"}));

  auto rev = xbrlRowOf(*is, "us-gaap:Revenues");
  EXPECT_EQ(is->at(rev, "2025-06-30 (Q2)"), 1000000000);  // the duplicate fact is taken once
  EXPECT_EQ(is->at(rev, "2024-06-30 (Q2)"), 900000000);
  EXPECT_EQ(is->at(rev, "2025-06-30 (Q2) YTD"), 1900000000);
  EXPECT_EQ(is->at(rev, "standard_concept"), "Revenue");
  EXPECT_EQ(is->at(rev, "level"), 0);
  EXPECT_EQ(is->at(rev, "weight"), 1.0);
  EXPECT_EQ(is->at(rev, "preferred_sign"), 1);
  EXPECT_EQ(is->at(rev, "balance"), nullptr);  // a standard concept: the filer's schema says nothing
  EXPECT_EQ(is->at(rev, "dimension"), false);
  EXPECT_EQ(is->at(rev, "parent_concept"), nullptr);

  // Of two facts for one concept and context, the more precise stands.
  EXPECT_EQ(is->at(xbrlRowOf(*is, "us-gaap:GrossProfit"), "2025-06-30 (Q2)"), 600000000);

  auto prod = xbrlRowOf(*is, "us-gaap:Revenues", "us-gaap:ProductMember");
  EXPECT_EQ(prod, rev + 1);
  EXPECT_EQ(is->at(prod, "is_breakdown"), true);
  EXPECT_EQ(is->at(prod, "dimension"), true);
  EXPECT_EQ(is->at(prod, "dimension_axis"), "srt:ProductOrServiceAxis");
  EXPECT_EQ(is->at(prod, "dimension_member_label"), "Products");
  EXPECT_EQ(is->at(prod, "parent_concept"), "us-gaap:Revenues");
  EXPECT_EQ(is->at(prod, "level"), 1);
  EXPECT_EQ(is->at(prod, "2025-06-30 (Q2)"), 600000000);
  EXPECT_EQ(is->at(prod, "2025-06-30 (Q2) YTD"), 1100000000);
  EXPECT_EQ(is->at(prod, "2024-06-30 (Q2)"), nullptr);
  auto serv = xbrlRowOf(*is, "us-gaap:Revenues", "us-gaap:ServiceMember");
  EXPECT_EQ(is->at(serv, "2025-06-30 (Q2)"), 400000000);
  // Neither the geographical fact (an axis the table does not declare) nor the two-dimension one
  // makes a row.
  for (std::size_t r = 0; r < is->size(); ++r) EXPECT_NE(is->at(r, "dimension_member"), "acme:EuropeMember");

  auto charge = xbrlRowOf(*is, "acme:SpecialCharge");
  EXPECT_EQ(is->at(charge, "preferred_sign"), -1);
  EXPECT_EQ(is->at(charge, "balance"), "debit");  // from the filer's schema
  EXPECT_EQ(is->at(charge, "weight"), -1.0);
  EXPECT_EQ(is->at(charge, "2025-06-30 (Q2)"), 50000000);  // as reported, not negated
  EXPECT_EQ(is->at(charge, "2024-06-30 (Q2)"), nullptr);   // the nil fact
  EXPECT_EQ(is->at(xbrlRowOf(*is, "acme:Unlabelled"), "weight"), nullptr);

  auto heading = xbrlRowOf(*is, "us-gaap:EarningsPerShareAbstract");
  EXPECT_EQ(is->at(heading, "abstract"), true);
  EXPECT_EQ(is->at(heading, "unit"), nullptr);
  EXPECT_EQ(is->at(heading, "2025-06-30 (Q2)"), nullptr);
  auto eps = xbrlRowOf(*is, "us-gaap:EarningsPerShareDiluted");
  EXPECT_EQ(is->at(eps, "level"), 1);
  EXPECT_EQ(is->at(eps, "abstract"), false);
  EXPECT_EQ(is->at(eps, "parent_concept"), "us-gaap:EarningsPerShareAbstract");
  EXPECT_EQ(is->at(eps, "parent_abstract_concept"), "us-gaap:EarningsPerShareAbstract");
  EXPECT_EQ(is->at(eps, "standard_concept"), "EarningsPerShareDiluted");
  EXPECT_EQ(is->at(eps, "unit"), "USD/shares");
  EXPECT_EQ(is->at(rev, "unit"), "USD");
  EXPECT_DOUBLE_EQ(is->at(eps, "2025-06-30 (Q2) YTD").get<double>(), 2.4);
  EXPECT_DOUBLE_EQ(is->at(eps, "2024-06-30 (Q2)").get<double>(), 1.1);
}

// A 10-Q after a merger: the predecessor's span up to the merger (201 days) and its stub of the
// quarter (20 days) end on the same day, the successor's span (70 days) on the period end date.
// Each span is a column of its own, named by its length where it is no quarter, year to date or
// year; the filing's own period, the successor's, comes first.
TEST(XbrlReader, PeriodsThatShareAnEndDateStayApart) {
  auto is = parseXbrl(merger10q())->statement(StatementKind::Income);
  ASSERT_TRUE(is);
  EXPECT_EQ(xbrlPeriodColumns(*is), (std::vector<std::string>{"2023-09-30 (70 days)", "2023-07-21 (20 days)",
                                                          "2022-09-30 (Q3)", "2023-07-21 (201 days)",
                                                          "2022-09-30 (Q3) YTD"}));
  struct Cell {
    const char* qname;
    const char* column;
    double value;
  };
  const Cell cells[] = {
      {"us-gaap:Revenues", "2023-09-30 (70 days)", 700e6},
      {"us-gaap:Revenues", "2023-07-21 (20 days)", 200e6},
      {"us-gaap:Revenues", "2023-07-21 (201 days)", 2010e6},
      {"us-gaap:OperatingIncomeLoss", "2023-07-21 (201 days)", 402e6},
      {"us-gaap:NetIncomeLoss", "2023-07-21 (201 days)", 301e6},
      {"us-gaap:NetIncomeLoss", "2023-07-21 (20 days)", 30e6},
      {"us-gaap:EarningsPerShareDiluted", "2023-07-21 (201 days)", 3.01},
      {"us-gaap:EarningsPerShareDiluted", "2022-09-30 (Q3) YTD", 3.90},
  };
  for (const Cell& c : cells)
    EXPECT_DOUBLE_EQ(is->at(xbrlRowOf(*is, c.qname), c.column).get<double>(), c.value) << c.qname << " " << c.column;
}

TEST(XbrlReader, TenQBalanceSheetKeepsOnlyTheStatementsOwnDates) {
  auto bs = parseXbrl(tiny10q())->statement(StatementKind::Balance);
  ASSERT_TRUE(bs);
  // The equity balance at 2025-03-31 that only one line carries is no column; the
  // parenthetical statement listed before it is not taken.
  EXPECT_EQ(xbrlPeriodColumns(*bs), (std::vector<std::string>{"2025-06-30", "2024-12-31"}));
  EXPECT_EQ(labels(*bs), (std::vector<std::string>{"Statement of Financial Position [Abstract]", "Cash and cash equivalents",
                                                   "Total assets", "Total shareholders' equity"}));
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Assets"), "2024-12-31"), 450000000);
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Assets"), "standard_concept"), "TotalAssets");
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Assets"), "parent_abstract_concept"), "us-gaap:StatementOfFinancialPositionAbstract");
}

TEST(XbrlReader, CashFlowBalancesReadTheInstantsAtEachColumnsEnds) {
  auto cf = parseXbrl(tiny10q())->statement(StatementKind::CashFlow);
  ASSERT_TRUE(cf);
  // Net income's quarters belong to another statement and make no column here.
  EXPECT_EQ(xbrlPeriodColumns(*cf), (std::vector<std::string>{"2025-06-30 (Q2) YTD", "2024-06-30 (Q2) YTD"}));
  const std::string cash = "us-gaap:CashCashEquivalentsRestrictedCashAndRestrictedCashEquivalents";
  ASSERT_EQ(cf->at(1, "concept"), cash);
  EXPECT_EQ(cf->at(1, "label"), "Cash, beginning balances");
  EXPECT_EQ(cf->at(1, "2025-06-30 (Q2) YTD"), 150000000);  // 2024-12-31, the day before 2025-01-01
  EXPECT_EQ(cf->at(1, "2024-06-30 (Q2) YTD"), 100000000);  // 2023-12-31
  auto last = cf->size() - 1;
  ASSERT_EQ(cf->at(last, "concept"), cash);
  EXPECT_EQ(cf->at(last, "label"), "Cash, ending balances");
  EXPECT_EQ(cf->at(last, "2025-06-30 (Q2) YTD"), 230000000);
  EXPECT_EQ(cf->at(last, "2024-06-30 (Q2) YTD"), 170000000);
  auto op = xbrlRowOf(*cf, "us-gaap:NetCashProvidedByUsedInOperatingActivities");
  EXPECT_EQ(cf->at(op, "level"), 2);
  EXPECT_EQ(cf->at(op, "2025-06-30 (Q2) YTD"), 1200000000);
}

TEST(XbrlReader, TenKFiscalYearsFromTheSchemaRoles) {
  auto data = parseXbrl(tiny10k());
  auto is = data->statement(StatementKind::Income);
  ASSERT_TRUE(is);
  // The plain income statement wins over the comprehensive one listed before it; two fiscal years
  // of a 52-53-week calendar (364 and 371 days); the year and the quarter that only net income
  // reports are no columns.
  EXPECT_EQ(xbrlPeriodColumns(*is), (std::vector<std::string>{"2024-09-28 (FY)", "2023-09-30 (FY)"}));
  EXPECT_EQ(labels(*is), (std::vector<std::string>{"Net sales", "Products", "Services", "Net income",
                                                   "Cash dividends declared per common share",
                                                   "Diluted weighted-average shares", "Effective tax rate"}));
  const std::string rev = "us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax";
  EXPECT_EQ(is->at(xbrlRowOf(*is, rev), "2023-09-30 (FY)"), 383285000000);
  EXPECT_EQ(is->at(xbrlRowOf(*is, rev, "us-gaap:ProductMember"), "2023-09-30 (FY)"), 298085000000);
  EXPECT_EQ(is->at(xbrlRowOf(*is, rev, "us-gaap:ServiceMember"), "2023-09-30 (FY)"), nullptr);
  EXPECT_EQ(is->at(xbrlRowOf(*is, "us-gaap:NetIncomeLoss"), "weight"), nullptr);  // no calculation linkbase
  // Each line carries the unit of its facts, written without prefixes whatever the unit's id.
  const std::pair<const char*, const char*> units[] = {
      {"us-gaap:NetIncomeLoss", "USD"},
      {"us-gaap:CommonStockDividendsPerShareDeclared", "USD/shares"},
      {"us-gaap:WeightedAverageNumberOfDilutedSharesOutstanding", "shares"},
      {"us-gaap:EffectiveIncomeTaxRateContinuingOperations", "pure"},
  };
  for (const auto& [qname, unit] : units) EXPECT_EQ(is->at(xbrlRowOf(*is, qname), "unit"), unit) << qname;
  EXPECT_EQ(is->at(xbrlRowOf(*is, rev, "us-gaap:ProductMember"), "unit"), "USD");
  EXPECT_DOUBLE_EQ(is->at(xbrlRowOf(*is, "us-gaap:CommonStockDividendsPerShareDeclared"), "2024-09-28 (FY)").get<double>(),
                   1.24);

  auto bs = data->statement(StatementKind::Balance);
  ASSERT_TRUE(bs);
  EXPECT_EQ(xbrlPeriodColumns(*bs), (std::vector<std::string>{"2024-09-28", "2023-09-30"}));
  // The root heading, followed at once by another heading, is no row: its lines move up.
  EXPECT_EQ(labels(*bs), (std::vector<std::string>{"ASSETS:", "Total assets", "Total liabilities"}));
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Assets"), "level"), 1);
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Liabilities"), "level"), 0);
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Liabilities"), "parent_concept"), nullptr);
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Liabilities"), "2023-09-30"), 290437000000);
  auto cf = data->statement(StatementKind::CashFlow);
  ASSERT_TRUE(cf);
  EXPECT_EQ(xbrlPeriodColumns(*cf), (std::vector<std::string>{"2024-09-28 (FY)", "2023-09-30 (FY)"}));
  EXPECT_EQ(cf->at(xbrlRowOf(*cf, "us-gaap:NetCashProvidedByUsedInOperatingActivities"), "2024-09-28 (FY)"),
            118254000000);
}

TEST(XbrlReader, FiscalQuarters) {
  using quorvex::services::edgar::xbrl_detail::fiscalQuarter;
  using namespace date::literals;
  struct Case {
    date::sys_days end;
    unsigned m, d;
    int q;
  } cases[] = {
      {date::sys_days{2025_y / 3 / 29}, 9, 27, 2},   // 52-53-week year ending late September
      {date::sys_days{2024_y / 12 / 28}, 9, 27, 1},
      {date::sys_days{2025_y / 6 / 28}, 9, 27, 3},
      {date::sys_days{2024_y / 9 / 28}, 9, 27, 4},   // a day after the stated year end
      {date::sys_days{2025_y / 9 / 27}, 9, 28, 4},   // a day before it
      {date::sys_days{2025_y / 6 / 30}, 12, 31, 2},  // calendar year
      {date::sys_days{2025_y / 3 / 31}, 12, 31, 1},
      {date::sys_days{2024_y / 12 / 31}, 12, 31, 4},
      {date::sys_days{2026_y / 1 / 31}, 1, 31, 4},   // a year ending in January
      {date::sys_days{2025_y / 5 / 3}, 1, 31, 1},
      {date::sys_days{2024_y / 2 / 29}, 2, 29, 4},   // a leap day year end in a leap year
      {date::sys_days{2025_y / 2 / 28}, 2, 29, 4},   // and in another year
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fiscalQuarter(c.end, c.m, c.d), c.q) << date::format("%F", c.end) << " fye " << c.m << "/" << c.d;
  }
}

// A document that cannot be read throws BadDocument naming it; an instance without numeric
// facts too. A missing linkbase only leaves the statements absent.
TEST(XbrlReader, BadDocumentsNameTheDocument) {
  struct Case {
    const char* what;
    std::string XbrlDocuments::*field;
    std::string text;
    const char* named;
  } cases[] = {
      {"truncated instance", &XbrlDocuments::instance, "", "instance"},
      {"truncated presentation", &XbrlDocuments::presentation, "", "presentation"},
      {"garbage labels", &XbrlDocuments::labels, "<link:linkbase><oops", "label"},
      {"garbage schema", &XbrlDocuments::schema, "not xml at all <", "schema"},
      {"bad summary", &XbrlDocuments::filingSummary, "<FilingSummary><MyReports></FilingSummary>", "FilingSummary"},
      {"no facts", &XbrlDocuments::instance,
       "<xbrl xmlns='http://www.xbrl.org/2003/instance' xmlns:dei='d'><context id='c'/>"
       "<dei:DocumentType contextRef='c'>10-Q</dei:DocumentType></xbrl>",
       "instance"},
      {"empty instance", &XbrlDocuments::instance, "", "instance"},
      {"not an instance", &XbrlDocuments::instance, "<html><body>Not found</body></html>", "instance"},
  };
  auto base = tiny10q();
  cases[0].text = base.instance.substr(0, base.instance.size() / 2);
  cases[1].text = base.presentation.substr(0, base.presentation.size() - 40);
  for (const auto& c : cases) {
    auto docs = base;
    docs.*c.field = c.text;
    try {
      parseXbrl(docs);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const BadDocument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
    }
  }

  auto noLinkbases = base;
  noLinkbases.presentation.clear();
  noLinkbases.labels.clear();
  noLinkbases.calculation.clear();
  auto data = parseXbrl(noLinkbases);
  EXPECT_FALSE(data->statement(StatementKind::Income));
  EXPECT_FALSE(data->statement(StatementKind::Balance));
}

// Without a summary the schema's roles decide; without labels every line is named from its
// concept. A role named by the summary but absent from the presentation gives no statement.
TEST(XbrlReader, RoleChoiceAndFallbackLabels) {
  auto docs = tiny10q();
  docs.filingSummary.clear();
  docs.labels.clear();
  auto data = parseXbrl(docs);
  auto is = data->statement(StatementKind::Income);
  ASSERT_TRUE(is);
  EXPECT_EQ(is->at(0, "label"), "Revenues");
  EXPECT_EQ(is->at(xbrlRowOf(*is, "us-gaap:NetIncomeLoss"), "label"), "Net Income Loss");
  auto bs = data->statement(StatementKind::Balance);
  ASSERT_TRUE(bs);
  EXPECT_EQ(bs->size(), 4u);  // BALANCE SHEETS, not its parenthetical

  auto onlyOther = tiny10q();
  onlyOther.filingSummary =
      "<FilingSummary><MyReports><Report><LongName>0000009 - Statement - STATEMENTS OF CASH FLOWS</LongName>"
      "<Role>http://acme.example/role/Nowhere</Role><MenuCategory>Statements</MenuCategory></Report>"
      "</MyReports></FilingSummary>";
  auto other = parseXbrl(onlyOther);
  EXPECT_FALSE(other->statement(StatementKind::CashFlow));
  EXPECT_FALSE(other->statement(StatementKind::Income));
}

// A company that reports losses titles its income statement by them; its lines carry the facts
// as filed (a loss negative) under their captions, negated labels and all.
TEST(XbrlReader, AStatementTitledByItsLossesIsTheIncomeStatement) {
  struct Case {
    const char* title;
    bool income;
  };
  const std::vector<Case> cases = {
      {"CONDENSED CONSOLIDATED STATEMENTS OF LOSS AND COMPREHENSIVE LOSS", true},
      {"Consolidated Statements of Loss", true},
      {"STATEMENTS OF PROFIT OR LOSS AND OTHER COMPREHENSIVE INCOME", true},
      {"STATEMENTS OF OPERATIONS AND COMPREHENSIVE LOSS", true},
      {"STATEMENTS OF STOCKHOLDERS' DEFICIT", false},
      {"BALANCE SHEETS", false},
  };
  const std::string filed = "CONDENSED CONSOLIDATED STATEMENTS OF LOSS AND COMPREHENSIVE LOSS";
  for (const Case& c : cases) {
    for (bool bySummary : {true, false}) {
      SCOPED_TRACE(std::string(c.title) + (bySummary ? " (filing summary)" : " (schema)"));
      XbrlDocuments docs = loss10q();
      std::string& titled = bySummary ? docs.filingSummary : docs.schema;
      if (!bySummary) docs.filingSummary.clear();
      for (auto at = titled.find(filed); at != std::string::npos; at = titled.find(filed, at + 1))
        titled.replace(at, filed.size(), c.title);
      const auto is = parseXbrl(docs)->statement(StatementKind::Income);
      ASSERT_EQ(is.has_value(), c.income);
      if (!is) continue;
      EXPECT_EQ(xbrlPeriodColumns(*is), (std::vector<std::string>{"2025-06-30 (Q2)", "2024-06-30 (Q2)",
                                                                  "2025-06-30 (Q2) YTD", "2024-06-30 (Q2) YTD"}));
      const std::size_t operating = xbrlRowOf(*is, "us-gaap:OperatingIncomeLoss");
      EXPECT_EQ(is->at(operating, "label"), "Loss from operations");
      EXPECT_EQ(is->at(operating, "2025-06-30 (Q2)"), Value(-11000000));
      EXPECT_EQ(is->at(operating, "preferred_sign"), Value(-1));
      const std::size_t net = xbrlRowOf(*is, "us-gaap:NetIncomeLoss");
      EXPECT_EQ(is->at(net, "label"), "Loss and comprehensive loss");
      EXPECT_EQ(is->at(net, "2024-06-30 (Q2) YTD"), Value(-17200000));
      EXPECT_EQ(is->at(xbrlRowOf(*is, "us-gaap:EarningsPerShareBasicAndDiluted"), "unit"), "USD/shares");
    }
  }
}

// A presentation cycle and a concept that points at itself end the walk; nothing hangs.
TEST(XbrlReader, PresentationCyclesAreCut) {
  auto docs = tiny10q();
  const std::string arc =
      "<link:presentationArc xlink:type=\"arc\" xlink:arcrole=\"http://www.xbrl.org/2003/arcrole/parent-child\" "
      "xlink:from=\"loc_us-gaap_EarningsPerShareDiluted\" xlink:to=\"loc_us-gaap_EarningsPerShareAbstract\" order=\"1\"/>";
  auto pos = docs.presentation.find("</link:presentationLink>\n  <link:presentationLink xlink:type=\"extended\" "
                                    "xlink:role=\"http://acme.example/role/BS\"");
  ASSERT_NE(pos, std::string::npos);
  docs.presentation.insert(pos, arc);
  auto is = parseXbrl(docs)->statement(StatementKind::Income);
  ASSERT_TRUE(is);
  EXPECT_EQ(is->at(is->size() - 1, "concept"), "us-gaap:EarningsPerShareDiluted");
}

TEST(XbrlReader, ParsesOnManyThreadsAtOnce) {
  auto docs = tiny10q();
  std::vector<std::thread> threads;
  std::vector<std::size_t> rows(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { rows[i] = parseXbrl(docs)->statement(StatementKind::Income)->size(); });
  }
  for (auto& t : threads) t.join();
  for (auto n : rows) EXPECT_EQ(n, 10u);
}

// ---- the SEC's renderings of a real filing

fs::path appleFolder() { return testsupport::appleXbrlFolder(); }

using testsupport::RenderedLine;

// A cell as the rendering shows it: negated lines negated, in the rendering's unit.
std::string shown(const Value& v, const std::string& qname, int sign) {
  if (v.is_null()) return "";
  const double x = v.get<double>() * sign;
  switch (testsupport::renderedUnitOf(qname)) {
    case testsupport::RenderedUnit::PerShare: return testsupport::renderedFigure(x, testsupport::RenderedUnit::PerShare);
    case testsupport::RenderedUnit::Shares: return testsupport::renderedFigure(x / 1e3, testsupport::RenderedUnit::Shares);
    case testsupport::RenderedUnit::Money: break;
  }
  return testsupport::renderedFigure(x / 1e6, testsupport::RenderedUnit::Money);
}

void compareWithRendering(const Frame& f, const std::string& file) {
  auto periods = xbrlPeriodColumns(f);
  std::vector<RenderedLine> ours;
  for (std::size_t r = 0; r < f.size(); ++r) {
    RenderedLine line;
    line.qname = f.at(r, "concept").get<std::string>();
    int sign = f.at(r, "preferred_sign").get<int>();
    for (const auto& p : periods) line.figures.push_back(shown(f.at(r, p), line.qname, sign));
    if (f.at(r, "is_breakdown") == true) {
      line.member = f.at(r, "dimension_member_label").get<std::string>();
      auto parent = xbrlRowOf(f, f.at(r, "parent_concept").get<std::string>());
      line.label = f.at(parent, "label").get<std::string>();
    } else {
      line.label = f.at(r, "label").get<std::string>();
    }
    ours.push_back(line);
  }
  testsupport::expectSameAsRendering(ours, file);
}

class XbrlReaderApple : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::haveAppleXbrl()) GTEST_SKIP() << testsupport::referenceAbsent(appleFolder());
    data_ = parseXbrl(testsupport::appleXbrlDocuments());
  }
  std::shared_ptr<const quorvex::services::edgar::XbrlData> data_;
};

TEST_F(XbrlReaderApple, IncomeStatementMatchesTheRendering) {
  auto is = data_->statement(StatementKind::Income);
  ASSERT_TRUE(is);
  EXPECT_EQ(xbrlPeriodColumns(*is), (std::vector<std::string>{"2025-03-29 (Q2)", "2024-03-30 (Q2)", "2025-03-29 (Q2) YTD",
                                                          "2024-03-30 (Q2) YTD"}));
  const std::string rev = "us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax";
  EXPECT_EQ(is->at(xbrlRowOf(*is, rev), "2025-03-29 (Q2)"), 95359000000);
  EXPECT_EQ(is->at(xbrlRowOf(*is, rev), "2024-03-30 (Q2)"), 90753000000);
  EXPECT_EQ(is->at(xbrlRowOf(*is, rev), "2025-03-29 (Q2) YTD"), 219659000000);
  EXPECT_EQ(is->at(xbrlRowOf(*is, "us-gaap:NetIncomeLoss"), "2025-03-29 (Q2)"), 24780000000);
  EXPECT_DOUBLE_EQ(is->at(xbrlRowOf(*is, "us-gaap:EarningsPerShareDiluted"), "2025-03-29 (Q2)").get<double>(), 1.65);
  EXPECT_DOUBLE_EQ(is->at(xbrlRowOf(*is, "us-gaap:EarningsPerShareDiluted"), "2025-03-29 (Q2) YTD").get<double>(), 4.05);
  compareWithRendering(*is, "R2.htm");
}

TEST_F(XbrlReaderApple, BalanceSheetMatchesTheRendering) {
  auto bs = data_->statement(StatementKind::Balance);
  ASSERT_TRUE(bs);
  EXPECT_EQ(xbrlPeriodColumns(*bs), (std::vector<std::string>{"2025-03-29", "2024-09-28"}));
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Assets"), "2025-03-29"), 331233000000);
  EXPECT_EQ(bs->at(xbrlRowOf(*bs, "us-gaap:Assets"), "2024-09-28"), 364980000000);
  compareWithRendering(*bs, "R4.htm");
}

TEST_F(XbrlReaderApple, CashFlowsMatchTheRendering) {
  auto cf = data_->statement(StatementKind::CashFlow);
  ASSERT_TRUE(cf);
  EXPECT_EQ(xbrlPeriodColumns(*cf), (std::vector<std::string>{"2025-03-29 (Q2) YTD", "2024-03-30 (Q2) YTD"}));
  EXPECT_EQ(cf->at(xbrlRowOf(*cf, "us-gaap:NetCashProvidedByUsedInOperatingActivities"), "2025-03-29 (Q2) YTD"),
            53887000000);
  compareWithRendering(*cf, "R7.htm");
}

}  // namespace
