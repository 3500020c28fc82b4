// The XBRL reader: a filing's instance, schema and linkbases turned into its income statement,
// balance sheet and cash-flow statement in the detailed view (see edgar.hpp for the tables).
//
// Everything is parsed once, on the caller's thread, into plain maps; the three statements are
// built right away and kept in an immutable object, so the result can be shared between threads.
// Nothing here keeps state between calls besides constant tables.
#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "hobkit/text.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/xml_helpers.hpp"
#include "quorvex/services/edgar/fiscal_quarter.hpp"

namespace quorvex::services::edgar {
namespace {

using detail::attr;
using detail::childNamed;
using detail::eachDescendant;
using detail::isNamed;
using detail::localName;

using hobkit::Value;

// ---- XML helpers: elements and attributes are matched by local name, whatever the prefix.

std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string textOf(const pugi::xml_node& node) { return trimmed(node.child_value()); }

// Loads a document; an empty text gives an empty document. Malformed or truncated XML throws
// BadDocument naming the document.
void load(pugi::xml_document& doc, const std::string& text, std::string_view name) {
  if (text.empty()) return;
  auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!result) {
    throw BadDocument("XBRL " + std::string(name) + " is malformed: " + result.description() + " at offset " +
                      std::to_string(result.offset));
  }
}

// ---- dates

// The date at the start of a text ("2024-09-28", also "2024-09-28T00:00:00").
std::optional<date::sys_days> parseDate(std::string_view s) { return hobkit::text::readIsoDate(s.substr(0, 10)); }

std::string dateText(date::sys_days d) { return date::format("%F", d); }

// ---- the parsed documents

struct Context {
  std::string start, end;  // start empty for an instant
  std::string dimKey;      // "" without dimensions, "axis=member" for one explicit member
  bool usable = true;      // false: several dimensions or a typed member
};

std::string periodKey(const std::string& start, const std::string& end) {
  return start.empty() ? "@" + end : start + "/" + end;
}

// One concept's numeric facts: (dimension key, period key) -> value.
using FactMap = std::map<std::pair<std::string, std::string>, Value>;

// A fact's precision for choosing among duplicates: its decimals, "INF" above every number, none
// below every number.
int precisionOf(std::string_view decimals) {
  auto d = trimmed(decimals);
  if (d == "INF") return 1000;
  int n = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), n);
  return r.ec == std::errc() ? n : -1000;
}

struct ConceptInfo {
  bool abstract = false;
  bool structural = false;
  std::string balance;
  std::string periodType;
};

struct Arc {
  double order = 0;
  std::string child;
  std::string preferredRole;  // last segment of the role, "terseLabel"
};

struct Tree {
  std::vector<std::string> roots;                           // in document order
  std::unordered_map<std::string, std::vector<Arc>> children;  // in arc order
};

struct RoleName {
  std::string role;
  std::string name;
};

struct Model {
  std::unordered_map<std::string, FactMap> facts;  // by "prefix:Name"
  std::unordered_map<std::string, std::string> units;  // by "prefix:Name": "USD", "USD/shares", "" unknown
  std::unordered_map<std::string, std::string> byLocalName;  // local name -> qualified name (unique only)
  std::unordered_map<std::string, ConceptInfo> schemaConcepts;  // extension concepts by "prefix:Name"
  std::unordered_set<std::string> schemaIds;
  std::vector<RoleName> schemaStatements;
  std::vector<RoleName> summaryStatements;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> labels;  // concept -> role -> text
  std::unordered_map<std::string, Tree> presentation;  // by role URI
  std::unordered_map<std::string, std::unordered_map<std::string, double>> weights;  // role -> concept -> weight
  std::unordered_map<std::string, double> anyWeight;
  // Fiscal year end (month, day) for naming quarters.
  unsigned fyeMonth = 12, fyeDay = 31;
  // The document's period end date (its period of report), "YYYY-MM-DD"; empty when not stated.
  std::string periodEnd;
};

std::string lastSegment(std::string_view uri) {
  auto slash = uri.rfind('/');
  return std::string(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
}

// "…/us-gaap-2024.xsd#us-gaap_NetIncomeLoss" -> "us-gaap:NetIncomeLoss"; empty when the locator
// names no concept, or names a concept of the filer's own schema that the schema lacks.
std::string conceptOfHref(std::string_view href, const Model& m) {
  auto hash = href.find('#');
  if (hash == std::string_view::npos) return {};
  auto frag = href.substr(hash + 1);
  auto us = frag.find('_');
  if (us == std::string_view::npos || us == 0 || us + 1 == frag.size()) return {};
  bool local = href.find("://") == std::string_view::npos;
  if (local && !m.schemaIds.empty() && !m.schemaIds.count(std::string(frag))) return {};
  return std::string(frag.substr(0, us)) + ":" + std::string(frag.substr(us + 1));
}

// ---- instance

// A unit written as the company facts write units: its measures without their prefixes, a
// divide as "numerator/denominator" ("iso4217:USD" per "xbrli:shares" is "USD/shares"), several
// measures of one side joined by "*". Empty when the unit names no measure.
std::string unitTextOf(const pugi::xml_node& unit) {
  auto measures = [](const pugi::xml_node& holder) {
    std::string out;
    for (auto mnode : holder.children()) {
      if (!isNamed(mnode, "measure")) continue;
      std::string q = textOf(mnode);
      auto colon = q.rfind(':');
      if (colon != std::string::npos) q = q.substr(colon + 1);
      if (q.empty()) continue;
      out += (out.empty() ? "" : "*") + q;
    }
    return out;
  };
  if (auto divide = childNamed(unit, "divide")) {
    std::string num = measures(childNamed(divide, "unitNumerator"));
    std::string den = measures(childNamed(divide, "unitDenominator"));
    if (num.empty() || den.empty()) return {};
    return num + "/" + den;
  }
  return measures(unit);
}

void readInstance(const pugi::xml_document& doc, Model& m) {
  auto root = doc.document_element();
  if (!root || localName(root.name()) != "xbrl") throw BadDocument("XBRL instance is not an XBRL instance document");

  std::unordered_map<std::string, Context> contexts;
  std::unordered_map<std::string, std::string> units;  // unit id -> its text
  for (auto c : root.children()) {
    if (isNamed(c, "unit")) {
      units.emplace(std::string(attr(c, "id")), unitTextOf(c));
      continue;
    }
    if (!isNamed(c, "context")) continue;
    Context ctx;
    auto period = childNamed(c, "period");
    if (auto inst = childNamed(period, "instant")) {
      ctx.end = textOf(inst);
    } else {
      ctx.start = textOf(childNamed(period, "startDate"));
      ctx.end = textOf(childNamed(period, "endDate"));
    }
    if (!parseDate(ctx.end) || (!ctx.start.empty() && !parseDate(ctx.start))) ctx.usable = false;
    int dims = 0;
    auto scan = [&](const pugi::xml_node& holder) {
      if (!holder) return;
      for (auto mem : holder.children()) {
        if (isNamed(mem, "explicitMember")) {
          ++dims;
          ctx.dimKey = trimmed(attr(mem, "dimension")) + "=" + textOf(mem);
        } else if (isNamed(mem, "typedMember")) {
          ctx.usable = false;
        }
      }
    };
    scan(childNamed(childNamed(c, "entity"), "segment"));
    scan(childNamed(c, "scenario"));
    if (dims > 1) ctx.usable = false;
    contexts.emplace(std::string(attr(c, "id")), std::move(ctx));
  }

  std::string fyeText, focus, docEnd;
  std::unordered_map<std::string, int> localCount;
  std::unordered_map<std::string, std::map<std::pair<std::string, std::string>, int>> precisionSeen;
  bool anyFact = false;
  for (auto f : root.children()) {
    if (f.type() != pugi::node_element) continue;
    auto ctxRef = attr(f, "contextRef");
    if (ctxRef.empty()) continue;
    std::string_view qname = f.name();
    auto local = localName(qname);
    if (qname.substr(0, 4) == "dei:") {
      if (local == "CurrentFiscalYearEndDate") fyeText = textOf(f);
      if (local == "DocumentFiscalPeriodFocus") focus = textOf(f);
      if (local == "DocumentPeriodEndDate") docEnd = textOf(f);
    }
    const auto unitRef = attr(f, "unitRef");
    if (unitRef.empty()) continue;  // not numeric
    if (attr(f, "nil") == "true") continue;
    auto ctxIt = contexts.find(std::string(ctxRef));
    if (ctxIt == contexts.end() || !ctxIt->second.usable) continue;
    auto text = textOf(f);
    if (text.empty()) continue;
    Value value;
    std::int64_t whole = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      value = whole;
    } else {
      double x = 0;
      auto rd = std::from_chars(text.data(), text.data() + text.size(), x);
      if (rd.ec != std::errc() || rd.ptr != text.data() + text.size() || !std::isfinite(x)) continue;
      value = x;
    }
    anyFact = true;
    std::string qconcept(qname);
    auto& fm = m.facts[qconcept];
    if (fm.empty()) ++localCount[std::string(local)];
    // The concept's unit: that of its facts; none when they disagree or name an undefined unit.
    {
      auto u = units.find(std::string(unitRef));
      std::string unitText = u == units.end() ? std::string() : u->second;
      auto [held, first] = m.units.try_emplace(qconcept, unitText);
      if (!first && held->second != unitText) held->second.clear();
    }
    const auto& ctx = ctxIt->second;
    // A duplicate of one concept and context is taken once: the most precise stands, the first
    // of equal precision.
    auto key = std::make_pair(ctx.dimKey, periodKey(ctx.start, ctx.end));
    int precision = precisionOf(attr(f, "decimals"));
    auto [slot, added] = fm.try_emplace(key, std::move(value));  // moves only when added
    auto& best = precisionSeen[qconcept][key];
    if (added) {
      best = precision;
    } else if (precision > best) {
      best = precision;
      slot->second = std::move(value);
    }
  }
  if (!anyFact) throw BadDocument("XBRL instance holds no numeric facts");
  if (parseDate(docEnd)) m.periodEnd = docEnd.substr(0, 10);
  for (const auto& [qconcept, fm] : m.facts) {
    auto local = std::string(localName(qconcept));
    if (localCount[local] == 1) m.byLocalName[local] = qconcept;
  }

  // Fiscal year end: the document's own statement of it, else from the fiscal period focus and
  // the period end date, else the calendar year.
  if (fyeText.size() == 7 && fyeText.substr(0, 2) == "--") {
    unsigned mo = std::atoi(fyeText.substr(2, 2).c_str()), dy = std::atoi(fyeText.substr(5, 2).c_str());
    if (mo >= 1 && mo <= 12 && dy >= 1 && dy <= 31) m.fyeMonth = mo, m.fyeDay = dy;
  } else if (auto end = parseDate(docEnd)) {
    int quarters = focus == "Q1" ? 1 : focus == "Q2" ? 2 : focus == "Q3" ? 3 : focus == "FY" ? 0 : -1;
    if (quarters >= 0) {
      date::year_month_day ymd{*end};
      auto back = date::year_month{ymd.year(), ymd.month()} - date::months{3 * quarters};
      m.fyeMonth = static_cast<unsigned>(back.month());
      m.fyeDay = static_cast<unsigned>(ymd.day());
    }
  }
}

// ---- schema

void readSchema(const pugi::xml_document& doc, Model& m) {
  auto root = doc.document_element();
  if (!root) return;
  for (auto el : root.children()) {
    if (!isNamed(el, "element")) continue;
    std::string id(attr(el, "id"));
    if (id.empty()) continue;
    m.schemaIds.insert(id);
    auto us = id.find('_');
    if (us == std::string::npos) continue;
    std::string qconcept = id.substr(0, us) + ":" + id.substr(us + 1);
    ConceptInfo info;
    info.abstract = attr(el, "abstract") == "true";
    auto subst = localName(attr(el, "substitutionGroup"));
    info.structural = subst == "hypercubeItem" || subst == "dimensionItem";
    info.balance = std::string(attr(el, "balance"));
    info.periodType = std::string(attr(el, "periodType"));
    m.schemaConcepts[qconcept] = std::move(info);
  }
  eachDescendant(root, "roleType", [&](const pugi::xml_node& rt) {
    std::string def = textOf(childNamed(rt, "definition"));
    if (def.find("- Statement -") != std::string::npos)
      m.schemaStatements.push_back({std::string(attr(rt, "roleURI")), def});
  });
}

void readFilingSummary(const pugi::xml_document& doc, Model& m) {
  eachDescendant(doc, "Report", [&](const pugi::xml_node& r) {
    if (textOf(childNamed(r, "MenuCategory")) != "Statements") return;
    std::string name = textOf(childNamed(r, "LongName"));
    if (name.empty()) name = textOf(childNamed(r, "ShortName"));
    m.summaryStatements.push_back({textOf(childNamed(r, "Role")), name});
  });
}

// ---- linkbases

std::unordered_map<std::string, std::string> locators(const pugi::xml_node& link, const Model& m) {
  std::unordered_map<std::string, std::string> out;
  for (auto c : link.children()) {
    if (isNamed(c, "loc")) out[std::string(attr(c, "label"))] = conceptOfHref(attr(c, "href"), m);
  }
  return out;
}

void readLabels(const pugi::xml_document& doc, Model& m) {
  eachDescendant(doc, "labelLink", [&](const pugi::xml_node& link) {
    auto locs = locators(link, m);
    struct Res {
      std::string role, text;
      int rank;
    };
    std::unordered_map<std::string, std::vector<Res>> resources;
    for (auto c : link.children()) {
      if (!isNamed(c, "label")) continue;
      auto lang = attr(c, "lang");
      int rank = lang == "en-US" ? 0 : lang.substr(0, 2) == "en" ? 1 : 2;
      resources[std::string(attr(c, "label"))].push_back(
          {lastSegment(attr(c, "role").empty() ? "label" : attr(c, "role")), textOf(c), rank});
    }
    // Best language first for each role.
    std::unordered_map<std::string, std::unordered_map<std::string, int>> ranks;
    for (auto c : link.children()) {
      if (!isNamed(c, "labelArc")) continue;
      auto from = locs.find(std::string(attr(c, "from")));
      auto to = resources.find(std::string(attr(c, "to")));
      if (from == locs.end() || from->second.empty() || to == resources.end()) continue;
      auto& byRole = m.labels[from->second];
      auto& rk = ranks[from->second];
      for (const auto& r : to->second) {
        auto it = rk.find(r.role);
        if (it == rk.end() || r.rank < it->second) {
          rk[r.role] = r.rank;
          byRole[r.role] = r.text;
        }
      }
    }
  });
}

void readPresentation(const pugi::xml_document& doc, Model& m) {
  eachDescendant(doc, "presentationLink", [&](const pugi::xml_node& link) {
    auto locs = locators(link, m);
    Tree& tree = m.presentation[std::string(attr(link, "role"))];
    std::unordered_set<std::string> seenChild;
    std::vector<std::string> parentsInOrder;
    std::unordered_set<std::string> parentSeen;
    for (const auto& [p, kids] : tree.children) parentSeen.insert(p);
    for (auto c : link.children()) {
      if (!isNamed(c, "presentationArc") || attr(c, "use") == "prohibited") continue;
      auto from = locs.find(std::string(attr(c, "from")));
      auto to = locs.find(std::string(attr(c, "to")));
      // An arc to or from a missing locator is dropped; so is one whose concept is undefined.
      if (from == locs.end() || to == locs.end() || from->second.empty() || to->second.empty()) continue;
      double order = 0;
      auto ot = trimmed(attr(c, "order"));
      std::from_chars(ot.data(), ot.data() + ot.size(), order);
      tree.children[from->second].push_back({order, to->second, lastSegment(attr(c, "preferredLabel"))});
      seenChild.insert(to->second);
      if (parentSeen.insert(from->second).second) parentsInOrder.push_back(from->second);
    }
    for (auto& [p, kids] : tree.children) {
      std::stable_sort(kids.begin(), kids.end(), [](const Arc& a, const Arc& b) { return a.order < b.order; });
    }
    for (const auto& p : parentsInOrder) {
      if (!seenChild.count(p)) tree.roots.push_back(p);
    }
  });
}

void readCalculation(const pugi::xml_document& doc, Model& m) {
  eachDescendant(doc, "calculationLink", [&](const pugi::xml_node& link) {
    auto locs = locators(link, m);
    auto& byRole = m.weights[std::string(attr(link, "role"))];
    for (auto c : link.children()) {
      if (!isNamed(c, "calculationArc") || attr(c, "use") == "prohibited") continue;
      auto to = locs.find(std::string(attr(c, "to")));
      if (to == locs.end() || to->second.empty()) continue;
      double w = 1;
      auto wt = trimmed(attr(c, "weight"));
      if (std::from_chars(wt.data(), wt.data() + wt.size(), w).ec != std::errc()) continue;
      byRole.emplace(to->second, w);
      m.anyWeight.emplace(to->second, w);
    }
  });
}

// ---- statement building

ConceptInfo infoOf(const std::string& qconcept, const Model& m) {
  ConceptInfo info;
  if (auto it = m.schemaConcepts.find(qconcept); it != m.schemaConcepts.end()) info = it->second;
  auto name = localName(qconcept);
  if (name.ends_with("Table") || name.ends_with("Axis") || name.ends_with("Domain") || name.ends_with("Member") ||
      name.ends_with("LineItems"))
    info.structural = true;
  if (name.ends_with("Abstract")) info.abstract = true;
  return info;
}

// "NetIncomeLoss" -> "Net Income Loss": the label of a concept that the label linkbase lacks.
std::string labelFromName(std::string_view qconcept) {
  auto name = localName(qconcept);
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    bool upper = ch >= 'A' && ch <= 'Z';
    bool prevLower = i > 0 && ((name[i - 1] >= 'a' && name[i - 1] <= 'z') || (name[i - 1] >= '0' && name[i - 1] <= '9'));
    if (i > 0 && upper && prevLower) out += ' ';
    out += ch;
  }
  return out.empty() ? std::string(qconcept) : out;
}

std::string labelOf(const std::string& qconcept, const std::string& role, const Model& m) {
  auto it = m.labels.find(qconcept);
  if (it != m.labels.end()) {
    // A negated role without its own text falls back to the same role unnegated.
    std::string plain;
    if (role.rfind("negated", 0) == 0 && role.size() > 7) {
      plain = role.substr(7);
      plain[0] = hobkit::text::toLowerAscii(plain[0]);
    }
    for (const auto& r : {role, plain, std::string("label"), std::string("terseLabel")}) {
      if (r.empty()) continue;
      if (auto l = it->second.find(r); l != it->second.end() && !l->second.empty()) return l->second;
    }
    for (const auto& [r, text] : it->second) {
      if (!text.empty()) return text;
    }
  }
  return labelFromName(qconcept);
}

const std::unordered_map<std::string_view, std::string_view>& standardConcepts() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"Revenues", "Revenue"},
      {"RevenueFromContractWithCustomerExcludingAssessedTax", "Revenue"},
      {"RevenueFromContractWithCustomerIncludingAssessedTax", "Revenue"},
      {"SalesRevenueNet", "Revenue"},
      {"CostOfRevenue", "CostOfRevenue"},
      {"CostOfGoodsAndServicesSold", "CostOfRevenue"},
      {"CostOfGoodsSold", "CostOfRevenue"},
      {"GrossProfit", "GrossProfit"},
      {"ResearchAndDevelopmentExpense", "ResearchAndDevelopmentExpense"},
      {"SellingGeneralAndAdministrativeExpense", "SellingGeneralAndAdministrativeExpense"},
      {"OperatingExpenses", "OperatingExpenses"},
      {"CostsAndExpenses", "CostsAndExpenses"},
      {"OperatingIncomeLoss", "OperatingIncome"},
      {"NonoperatingIncomeExpense", "NonoperatingIncomeExpense"},
      {"InterestExpense", "InterestExpense"},
      {"IncomeLossFromContinuingOperationsBeforeIncomeTaxesExtraordinaryItemsNoncontrollingInterest",
       "PretaxIncome"},
      {"IncomeLossFromContinuingOperationsBeforeIncomeTaxesMinorityInterestAndIncomeLossFromEquityMethodInvestments",
       "PretaxIncome"},
      {"IncomeTaxExpenseBenefit", "IncomeTaxExpense"},
      {"NetIncomeLoss", "NetIncome"},
      {"ProfitLoss", "ProfitLoss"},
      {"NetIncomeLossAvailableToCommonStockholdersBasic", "NetIncomeToCommon"},
      {"EarningsPerShareBasic", "EarningsPerShareBasic"},
      {"EarningsPerShareDiluted", "EarningsPerShareDiluted"},
      {"EarningsPerShareBasicAndDiluted", "EarningsPerShareBasicAndDiluted"},
      {"WeightedAverageNumberOfSharesOutstandingBasic", "SharesBasic"},
      {"WeightedAverageNumberOfDilutedSharesOutstanding", "SharesDiluted"},
      {"CashAndCashEquivalentsAtCarryingValue", "CashAndCashEquivalents"},
      {"MarketableSecuritiesCurrent", "ShortTermInvestments"},
      {"ShortTermInvestments", "ShortTermInvestments"},
      {"AccountsReceivableNetCurrent", "AccountsReceivable"},
      {"InventoryNet", "Inventory"},
      {"AssetsCurrent", "TotalCurrentAssets"},
      {"PropertyPlantAndEquipmentNet", "PropertyPlantEquipmentNet"},
      {"Goodwill", "Goodwill"},
      {"AssetsNoncurrent", "TotalNoncurrentAssets"},
      {"Assets", "TotalAssets"},
      {"AccountsPayableCurrent", "AccountsPayable"},
      {"LiabilitiesCurrent", "TotalCurrentLiabilities"},
      {"LongTermDebtNoncurrent", "LongTermDebt"},
      {"LiabilitiesNoncurrent", "TotalNoncurrentLiabilities"},
      {"Liabilities", "TotalLiabilities"},
      {"RetainedEarningsAccumulatedDeficit", "RetainedEarnings"},
      {"StockholdersEquity", "TotalEquity"},
      {"StockholdersEquityIncludingPortionAttributableToNoncontrollingInterest", "TotalEquity"},
      {"LiabilitiesAndStockholdersEquity", "TotalLiabilitiesAndEquity"},
      {"DepreciationDepletionAndAmortization", "DepreciationAndAmortization"},
      {"DepreciationAndAmortization", "DepreciationAndAmortization"},
      {"ShareBasedCompensation", "ShareBasedCompensation"},
      {"NetCashProvidedByUsedInOperatingActivities", "NetCashFromOperatingActivities"},
      {"NetCashProvidedByUsedInInvestingActivities", "NetCashFromInvestingActivities"},
      {"NetCashProvidedByUsedInFinancingActivities", "NetCashFromFinancingActivities"},
      {"PaymentsToAcquirePropertyPlantAndEquipment", "CapitalExpenditure"},
      {"PaymentsOfDividends", "DividendsPaid"},
      {"PaymentsOfDividendsCommonStock", "DividendsPaid"},
      {"PaymentsForRepurchaseOfCommonStock", "ShareRepurchases"},
      {"CashCashEquivalentsRestrictedCashAndRestrictedCashEquivalents", "CashAndRestrictedCash"},
  };
  return table;
}

Value standardConceptOf(std::string_view qconcept) {
  auto colon = qconcept.find(':');
  if (colon == std::string_view::npos || qconcept.substr(0, colon) != "us-gaap") return nullptr;
  const auto& t = standardConcepts();
  if (auto it = t.find(qconcept.substr(colon + 1)); it != t.end()) return std::string(it->second);
  return nullptr;
}

// One line of a statement as the tree gives it.
struct TreeLine {
  std::string qconcept;
  std::string label;
  int level = 0;
  bool abstract = false;
  std::string parent, parentAbstract;
  std::string role;  // preferred label role
  // Breakdown rows only:
  std::string axis, member, memberLabel, dimensionLabel;
};

struct Column {
  std::string start, end;  // start empty for an instant
  std::string name;
};

const FactMap* factsOf(const std::string& qconcept, const Model& m) {
  if (auto it = m.facts.find(qconcept); it != m.facts.end()) return &it->second;
  if (auto l = m.byLocalName.find(std::string(localName(qconcept))); l != m.byLocalName.end()) {
    return &m.facts.at(l->second);
  }
  return nullptr;
}

// The unit of the facts that factsOf gives for the concept; empty when unknown.
std::string unitOf(const std::string& qconcept, const Model& m) {
  auto it = m.units.find(qconcept);
  if (it == m.units.end()) {
    auto l = m.byLocalName.find(std::string(localName(qconcept)));
    if (l == m.byLocalName.end()) return {};
    it = m.units.find(l->second);
    if (it == m.units.end()) return {};
  }
  return it->second;
}

const Value* lookup(const FactMap& fm, const std::string& dimKey, const std::string& key) {
  auto it = fm.find({dimKey, key});
  return it == fm.end() ? nullptr : &it->second;
}

bool hasDurationFacts(const FactMap& fm, const std::string& dimKey) {
  for (auto it = fm.lower_bound({dimKey, ""}); it != fm.end() && it->first.first == dimKey; ++it) {
    if (it->first.second[0] != '@') return true;
  }
  return false;
}

// A line's cell in a column. In a duration column a concept reported at instants (cash balances
// on a cash-flow statement) reads the instant at the column's start (the day before it, or the
// start itself) for a period start label, else at its end.
Value cell(const FactMap* fm, const std::string& dimKey, const TreeLine& line, const Column& col) {
  if (!fm) return nullptr;
  if (col.start.empty()) {
    const Value* v = lookup(*fm, dimKey, "@" + col.end);
    return v ? *v : Value(nullptr);
  }
  if (const Value* v = lookup(*fm, dimKey, col.start + "/" + col.end)) return *v;
  if (hasDurationFacts(*fm, dimKey)) return nullptr;
  if (line.role.find("periodStart") != std::string::npos) {
    if (auto s = parseDate(col.start)) {
      if (const Value* v = lookup(*fm, dimKey, "@" + dateText(*s - date::days{1}))) return *v;
    }
    const Value* v = lookup(*fm, dimKey, "@" + col.start);
    return v ? *v : Value(nullptr);
  }
  const Value* v = lookup(*fm, dimKey, "@" + col.end);
  return v ? *v : Value(nullptr);
}

int fiscalQuarter(date::sys_days end, const Model& m) {
  return xbrl_detail::fiscalQuarter(end, m.fyeMonth, m.fyeDay);
}

class Builder {
 public:
  // Presentation trees are a handful of levels deep; deeper ones are cut here, so that a
  // malformed linkbase cannot exhaust the stack.
  static constexpr std::size_t kMaxDepth = 64;

  Builder(const Model& m, const std::string& role, const Tree& tree) : m_(m), role_(role), tree_(tree) {}

  std::optional<hobkit::frame::Frame> build() {
    collectAxes();
    walkTop();
    if (lines_.empty()) return std::nullopt;
    chooseColumns();
    return table();
  }

 private:
  const Model& m_;
  const std::string& role_;
  const Tree& tree_;
  std::vector<TreeLine> lines_;
  std::vector<Column> columns_;
  // Axes the statement's tables declare, each with its members in tree order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> axes_;

  const std::vector<Arc>* kids(const std::string& c) const {
    auto it = tree_.children.find(c);
    return it == tree_.children.end() ? nullptr : &it->second;
  }

  void collectMembers(const std::string& c, std::vector<std::pair<std::string, std::string>>& out,
                      std::set<std::string>& path) const {
    auto* ks = kids(c);
    if (!ks || path.size() > kMaxDepth) return;
    for (const auto& a : *ks) {
      if (!path.insert(a.child).second) continue;
      if (localName(a.child).ends_with("Member")) out.emplace_back(a.child, labelOf(a.child, a.preferredRole, m_));
      collectMembers(a.child, out, path);
      path.erase(a.child);
    }
  }

  void collectAxes() {
    std::set<std::string> visited;
    // Depth-first in tree order.
    std::function<void(const std::string&, std::size_t)> visit = [&](const std::string& c, std::size_t depth) {
      if (depth > kMaxDepth || !visited.insert(c).second) return;
      auto name = localName(c);
      auto it = m_.schemaConcepts.find(c);
      bool axis = name.ends_with("Axis") || (it != m_.schemaConcepts.end() && it->second.structural &&
                                              !name.ends_with("Table"));
      if (axis) {
        std::vector<std::pair<std::string, std::string>> members;
        std::set<std::string> path{c};
        collectMembers(c, members, path);
        if (!members.empty()) axes_.emplace_back(c, std::move(members));
        return;
      }
      if (auto* ks = kids(c)) {
        for (const auto& a : *ks) visit(a.child, depth + 1);
      }
    };
    for (const auto& r : tree_.roots) visit(r, 0);
  }

  void findLineItems(const std::string& c, std::vector<std::string>& out, std::set<std::string>& seen,
                     std::size_t depth = 0) const {
    if (depth > kMaxDepth || !seen.insert(c).second) return;
    if (localName(c).ends_with("LineItems")) {
      out.push_back(c);
      return;
    }
    if (auto* ks = kids(c)) {
      for (const auto& a : *ks) findLineItems(a.child, out, seen, depth + 1);
    }
  }

  void walkTop() {
    // With a table, the rows are what its line items hold; without one, the whole tree.
    std::vector<std::string> lineItems;
    std::set<std::string> seen;
    for (const auto& r : tree_.roots) findLineItems(r, lineItems, seen);
    std::set<std::string> path;
    if (!lineItems.empty()) {
      for (const auto& li : lineItems) {
        if (auto* ks = kids(li)) {
          for (const auto& a : *ks) walk(a.child, a.preferredRole, 0, "", "", path);
        }
      }
    } else {
      for (const auto& r : tree_.roots) walk(r, "", 0, "", "", path);
    }
  }

  // Whether the first line under `c` (through tables and line-item containers) is a heading.
  bool firstChildIsHeading(const std::string& c, int depth = 0) const {
    auto* ks = kids(c);
    if (!ks || ks->empty() || static_cast<std::size_t>(depth) > kMaxDepth) return false;
    for (const auto& a : *ks) {
      auto info = infoOf(a.child, m_);
      auto name = localName(a.child);
      if (info.structural) {
        if (name.ends_with("Axis") || name.ends_with("Domain") || name.ends_with("Member")) continue;
        return firstChildIsHeading(a.child, depth + 1);
      }
      return info.abstract;
    }
    return false;
  }

  void walk(const std::string& c, const std::string& prefRole, int level, const std::string& parent,
            const std::string& parentAbstract, std::set<std::string>& path) {
    if (path.size() >= kMaxDepth || !path.insert(c).second) return;  // absurd depth, or a cycle
    auto info = infoOf(c, m_);
    if (info.structural) {
      // Tables and line-item containers are not rows; their children move up. An axis with its
      // domain and members gives no rows either: facts on its members become breakdown rows.
      auto name = localName(c);
      if (!name.ends_with("Axis") && !name.ends_with("Domain") && !name.ends_with("Member")) {
        if (auto* ks = kids(c)) {
          for (const auto& a : *ks) walk(a.child, a.preferredRole, level, parent, parentAbstract, path);
        }
      }
      path.erase(c);
      return;
    }
    if (info.abstract && firstChildIsHeading(c)) {
      // A heading whose first line is another heading shows nothing of its own (the SEC's
      // renderings drop it too); its lines move up.
      if (auto* ks = kids(c)) {
        for (const auto& a : *ks) walk(a.child, a.preferredRole, level, parent, parentAbstract, path);
      }
      path.erase(c);
      return;
    }
    TreeLine line;
    line.qconcept = c;
    line.label = labelOf(c, prefRole, m_);
    line.level = level;
    line.abstract = info.abstract;
    line.parent = parent;
    line.parentAbstract = parentAbstract;
    line.role = prefRole;
    lines_.push_back(std::move(line));
    if (auto* ks = kids(c)) {
      const std::string& nextAbstract = info.abstract ? c : parentAbstract;
      for (const auto& a : *ks) walk(a.child, a.preferredRole, level + 1, c, nextAbstract, path);
    }
    path.erase(c);
  }

  void chooseColumns() {
    // Periods that the statement's own lines report: a period that no more than half as many
    // lines carry as the best-covered one (equity balances at other dates, a figure from another
    // statement) is not a column.
    std::map<std::string, int> durations, instants;
    for (const auto& line : lines_) {
      if (line.abstract) continue;
      const FactMap* fm = factsOf(line.qconcept, m_);
      if (!fm) continue;
      for (auto it = fm->lower_bound({"", ""}); it != fm->end() && it->first.first.empty(); ++it) {
        (it->first.second[0] == '@' ? instants : durations)[it->first.second]++;
      }
    }
    auto& use = durations.empty() ? instants : durations;
    int best = 0;
    for (const auto& [k, n] : use) best = std::max(best, n);
    struct P {
      date::sys_days start, end;
      bool instant;
      std::string s, e;
    };
    std::vector<P> ps;
    for (const auto& [k, n] : use) {
      if (n * 2 <= best) continue;
      P p;
      if (k[0] == '@') {
        p.instant = true;
        p.e = k.substr(1);
        p.end = *parseDate(p.e);
        p.start = p.end;
      } else {
        p.instant = false;
        auto slash = k.find('/');
        p.s = k.substr(0, slash);
        p.e = k.substr(slash + 1);
        p.start = *parseDate(p.s);
        p.end = *parseDate(p.e);
      }
      ps.push_back(std::move(p));
    }
    auto months = [](const P& p) { return std::lround((p.end - p.start).count() / 30.44); };
    std::stable_sort(ps.begin(), ps.end(), [&](const P& a, const P& b) {
      if (months(a) != months(b)) return months(a) < months(b);
      if (a.end != b.end) return a.end > b.end;
      return a.start > b.start;
    });
    // The document's period end date, when a duration of the statement ends on it (give or take
    // the days by which a 52-53-week calendar moves): the filing's period of report.
    std::optional<date::sys_days> reportEnd;
    if (auto stated = parseDate(m_.periodEnd)) {
      for (const auto& p : ps) {
        if (!p.instant && std::abs((p.end - *stated).count()) <= kEndSlackDays) {
          reportEnd = *stated;
          break;
        }
      }
    }
    // The filing's own period leads: the shortest span ending on the period end date (the
    // quarter of a 10-Q, the year of a 10-K). It is first by the order above already, unless a
    // shorter span of another end stands before it (a stub period around a merger).
    if (reportEnd) {
      auto own = std::find_if(ps.begin(), ps.end(), [&](const P& p) {
        return !p.instant && std::abs((p.end - *reportEnd).count()) <= kEndSlackDays;
      });
      std::rotate(ps.begin(), own, own + 1);
    }
    // A column is named by its whole span, never by its end alone: periods that share an end date
    // (a predecessor's and a successor's around a merger) stay apart.
    std::set<std::string> names;
    for (const auto& p : ps) {
      std::string name = p.e;
      if (!p.instant) {
        name += spanSuffix(p.start, p.end, reportEnd);
        if (names.count(name)) name = p.e + daysSuffix(p.start, p.end);
      }
      if (!names.insert(name).second) continue;
      columns_.push_back({p.s, p.e, name});
    }
  }

  // How far a period's end may lie from the period end date, or from the same day of an earlier
  // year, and still close the same fiscal period.
  static constexpr long kEndSlackDays = 10;

  // How a duration's name goes on after its end date: " (FY)" for a year, " (Qn)" for a quarter,
  // " (Qn) YTD" for a span from the fiscal year's start to the end of quarter n (its length about n
  // quarters, some weeks either way for 52-53-week calendars and quarters of 16 weeks), and for
  // any other span its length in days: a span shorter than a quarter, or one that ends where the
  // filing's periods do not (on the period end date, or the same day of an earlier year), such as
  // a predecessor's period up to a merger.
  std::string spanSuffix(date::sys_days start, date::sys_days end, std::optional<date::sys_days> reportEnd) const {
    const auto days = (end - start).count();
    if (reportEnd && !endsLikeReport(end, *reportEnd)) return daysSuffix(start, end);
    const int q = fiscalQuarter(end, m_);
    if (days >= 350 && days <= 380) return " (FY)";
    if (days >= 80 && days <= 100) return " (Q" + std::to_string(q) + ")";
    if (days > 100 && std::abs(days - q * 91.31) <= 25) return " (Q" + std::to_string(q) + ") YTD";
    return daysSuffix(start, end);
  }
  // `end` is the period end date, or the same day of one of the five years before.
  static bool endsLikeReport(date::sys_days end, date::sys_days reportEnd) {
    const date::year_month_day report{reportEnd};
    for (int back = 0; back <= 5; ++back) {
      const date::year_month_day ymd{report.year() - date::years{back}, report.month(), report.day()};
      const date::sys_days same = ymd.ok() ? date::sys_days{ymd} : date::sys_days{ymd.year() / ymd.month() / date::last};
      if (std::abs((end - same).count()) <= kEndSlackDays) return true;
    }
    return false;
  }
  static std::string daysSuffix(date::sys_days start, date::sys_days end) {
    return " (" + std::to_string((end - start).count()) + " days)";
  }

  Value weightOf(const std::string& qconcept) const {
    if (auto r = m_.weights.find(role_); r != m_.weights.end()) {
      if (auto w = r->second.find(qconcept); w != r->second.end()) return w->second;
    }
    if (auto w = m_.anyWeight.find(qconcept); w != m_.anyWeight.end()) return w->second;
    return nullptr;
  }

  static Value textOrNull(const std::string& s) { return s.empty() ? Value(nullptr) : Value(s); }

  Value record(const TreeLine& line, bool breakdown, const FactMap* fm, bool& anyValue) const {
    Value row = Value::object();
    auto info = infoOf(line.qconcept, m_);
    row["label"] = line.label;
    row["concept"] = line.qconcept;
    row["standard_concept"] = standardConceptOf(line.qconcept);
    row["level"] = line.level;
    row["abstract"] = line.abstract;
    row["dimension"] = breakdown;
    row["is_breakdown"] = breakdown;
    row["dimension_axis"] = breakdown ? Value(line.axis) : Value(nullptr);
    row["dimension_member"] = breakdown ? Value(line.member) : Value(nullptr);
    row["dimension_member_label"] = breakdown ? Value(line.memberLabel) : Value(nullptr);
    row["dimension_label"] = breakdown ? Value(line.dimensionLabel) : Value(nullptr);
    row["balance"] = textOrNull(info.balance);
    row["weight"] = weightOf(line.qconcept);
    row["preferred_sign"] = line.role.find("negated") != std::string::npos ? -1 : 1;
    row["parent_concept"] = textOrNull(line.parent);
    row["parent_abstract_concept"] = textOrNull(line.parentAbstract);
    row["unit"] = line.abstract || !fm ? Value(nullptr) : textOrNull(unitOf(line.qconcept, m_));
    std::string dimKey = breakdown ? line.axis + "=" + line.member : "";
    anyValue = false;
    for (const auto& col : columns_) {
      Value v = line.abstract ? Value(nullptr) : cell(fm, dimKey, line, col);
      if (!v.is_null()) anyValue = true;
      row[col.name] = std::move(v);
    }
    return row;
  }

  hobkit::frame::Frame table() const {
    std::vector<std::string> cols(kXbrlColumns.begin(), kXbrlColumns.end());
    for (const auto& c : columns_) cols.push_back(c.name);
    hobkit::frame::Frame frame(cols);
    for (const auto& line : lines_) {
      const FactMap* fm = line.abstract ? nullptr : factsOf(line.qconcept, m_);
      bool any = false;
      frame.addRow(record(line, false, fm, any));
      if (line.abstract || !fm) continue;
      // Breakdown rows: one per member of a declared axis that has a value in some column.
      for (const auto& [axis, members] : axes_) {
        for (const auto& [member, memberLabel] : members) {
          TreeLine b = line;
          b.level = line.level + 1;
          b.parent = line.qconcept;
          b.axis = axis;
          b.member = member;
          b.memberLabel = memberLabel;
          b.label = memberLabel;
          b.dimensionLabel = labelOf(axis, "", m_) + ": " + memberLabel;
          Value rec = record(b, true, fm, any);
          if (any) frame.addRow(rec);
        }
      }
    }
    return frame;
  }
};

// Which role holds each statement: the filing summary's statements when given, else the
// schema's "- Statement -" roles.
std::optional<StatementKind> kindOfName(std::string_view title, int& rank) {
  const std::string name = hobkit::text::lower(title);
  auto has = [&](std::string_view w) { return name.find(w) != std::string::npos; };
  rank = 0;
  if (has("parenthetical")) return std::nullopt;
  if (has("cash flow")) return StatementKind::CashFlow;
  if (has("balance sheet") || has("financial position") || has("financial condition")) return StatementKind::Balance;
  if (has("equity") || has("stockholders") || has("shareholders")) return std::nullopt;
  // A company that reports losses may title it by them: "Statements of Loss and Comprehensive
  // Loss". A statement of comprehensive income (or loss) alone ranks after one that also holds
  // the operations.
  if (has("operations") || has("income") || has("earnings") || has("loss")) {
    if (has("comprehensive"))
      rank =
          (has("operations") || has("earnings") || has("and comprehensive") || has("and other comprehensive")) ? 1 : 2;
    return StatementKind::Income;
  }
  return std::nullopt;
}

class Data : public XbrlData {
 public:
  std::optional<hobkit::frame::Frame> statement(StatementKind kind) const override {
    return tables_[static_cast<int>(kind)];
  }
  std::optional<hobkit::frame::Frame> tables_[3];
};

}  // namespace

namespace xbrl_detail {

int fiscalQuarter(date::sys_days end, unsigned fyeMonth, unsigned fyeDay) {
  date::year_month_day ymd{end};
  int y = static_cast<int>(ymd.year());
  // The latest fiscal year end not more than ten days after `end` (52-53-week years end a few
  // days either side of the stated date).
  long best = -1;
  for (int yy = y + 1; yy >= y - 1; --yy) {
    date::year_month_day fye{date::year{yy}, date::month{fyeMonth}, date::day{1}};
    auto last = date::year_month_day_last{fye.year(), date::month_day_last{fye.month()}}.day();
    fye = {fye.year(), fye.month(), std::min(date::day{fyeDay}, last)};
    long diff = (end - date::sys_days{fye}).count();
    if (diff >= -10 && (best < 0 || diff < best)) best = diff;
  }
  if (best < 0 || best <= 45) return 4;
  long q = std::lround(best / 91.31);
  return static_cast<int>(std::clamp(q, 1L, 4L));
}

}  // namespace xbrl_detail

std::shared_ptr<const XbrlData> parseXbrl(const XbrlDocuments& documents) {
  if (documents.instance.empty()) throw BadDocument("XBRL instance is empty");
  pugi::xml_document instance, schema, presentation, labels, calculation, summary;
  load(instance, documents.instance, "instance");
  load(schema, documents.schema, "schema");
  load(presentation, documents.presentation, "presentation linkbase");
  load(labels, documents.labels, "label linkbase");
  load(calculation, documents.calculation, "calculation linkbase");
  load(summary, documents.filingSummary, "FilingSummary.xml");

  Model m;
  readSchema(schema, m);
  readInstance(instance, m);
  readLabels(labels, m);
  readPresentation(presentation, m);
  readCalculation(calculation, m);
  readFilingSummary(summary, m);

  auto data = std::make_shared<Data>();
  const auto& candidates = m.summaryStatements.empty() ? m.schemaStatements : m.summaryStatements;
  for (auto kind : {StatementKind::Income, StatementKind::Balance, StatementKind::CashFlow}) {
    // Best rank first, then the filing's own order; the first role that gives a table wins.
    std::vector<std::pair<int, std::size_t>> order;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      int rank = 0;
      auto k = kindOfName(candidates[i].name, rank);
      if (k && *k == kind) order.emplace_back(rank, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [rank, i] : order) {
      auto tree = m.presentation.find(candidates[i].role);
      if (tree == m.presentation.end()) continue;
      if (auto table = Builder(m, candidates[i].role, tree->second).build()) {
        data->tables_[static_cast<int>(kind)] = std::move(table);
        break;
      }
    }
  }
  return data;
}

}  // namespace quorvex::services::edgar
