// The company-facts reader: the companyfacts document turned into multi-period income statements
// and balance sheets over a standard layout of lines.
//
// The document is read once with a streaming (SAX) parse that keeps only the facts of the
// concepts the layout names, in the units it reads (USD, USD/shares, shares); everything else is
// passed over without being stored, which keeps a document of tens of megabytes cheap. Each kept
// fact is filed under its fiscal period (a quarter, a fiscal year, or an instant at a fiscal
// quarter end); a period reported in several filings keeps the latest filed value.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hobkit/text.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/fiscal_calendar.hpp"

namespace quorvex::services::edgar {

namespace facts_detail {

namespace {
// Reads decimal digits with no checks of its own: the caller must have made sure that the text is
// all digits and short enough for an unsigned. An empty text gives 0.
unsigned number(std::string_view s) {
  unsigned n = 0;
  for (char c : s) n = n * 10 + unsigned(c - '0');
  return n;
}
}  // namespace

std::optional<date::sys_days> parseDay(std::string_view text) { return hobkit::text::readIsoDate(text); }

// Takes exactly four digits, month then day, so "0930" becomes 30 September. Month 00 or 13 and
// days such as "0431" give nullopt, as does text of another length; parseCompanyFacts then works
// the year end out from the facts.
std::optional<FiscalCalendar> FiscalCalendar::fromText(std::string_view mmdd) {
  if (mmdd.size() != 4 || !hobkit::text::allDigits(mmdd)) return std::nullopt;
  unsigned month = number(mmdd.substr(0, 2)), day = number(mmdd.substr(2, 2));
  // A leap year holds every day a month can have.
  if (!date::year_month_day(date::year(2024), date::month(month), date::day(day)).ok()) return std::nullopt;
  return FiscalCalendar(month, day);
}

// Cuts the day to the month's length in the given year, so a calendar set to 29 February ends on
// 28 February in 2023 and on the 29th in 2024. Without the cut the date built below could be one
// that does not exist.
date::sys_days FiscalCalendar::nominalEnd(int year) const {
  auto last = date::year_month_day_last(date::year(year), date::month_day_last(date::month(month_)));
  unsigned day = std::min(day_, unsigned(last.day()));
  return date::sys_days(date::year(year) / date::month(month_) / date::day(day));
}

// A fiscal year bears the calendar year of its nominal end, and an end date may overshoot that by
// kSlackDays and still belong to it. For a 31 December year end, 2 January 2022 counts as fiscal
// 2021 when the slack covers two days: the test on the previous year's end catches it, although
// its calendar year is 2022.
int FiscalCalendar::fiscalYear(date::sys_days end) const {
  int year = int(date::year_month_day(end).year());
  if (end > nominalEnd(year) + date::days(kSlackDays)) return year + 1;
  if (end <= nominalEnd(year - 1) + date::days(kSlackDays)) return year - 1;
  return year;
}

// Measures the days from the previous fiscal year's nominal end and rounds to the nearest quarter
// of 91.3125 days. For a 31 December year end, 30 June 2023 is 181 days in: 181 / 91.3125 is 1.98,
// so quarter 2, and it lies 1.6 days off the exact 182.625. An end further off than kSlackDays, or
// one that rounds to 0 or 5, is no quarter end and gives nullopt.
std::optional<int> FiscalCalendar::fiscalQuarter(date::sys_days end) const {
  constexpr double kQuarterDays = 365.25 / 4;
  double days = double((end - nominalEnd(fiscalYear(end) - 1)).count());
  double quarter = std::round(days / kQuarterDays);
  if (quarter < 1 || quarter > 4 || std::abs(days - quarter * kQuarterDays) > kSlackDays) return std::nullopt;
  return int(quarter);
}

}  // namespace facts_detail

namespace {

using facts_detail::FiscalCalendar;
using facts_detail::parseDay;
using hobkit::Value;

// ---- the standard layout

enum class Unit { Usd, UsdPerShare, Shares };

// The spellings must match the unit keys of the document exactly, since unitOf compares against
// them; the same text fills the "unit" column of the statement.
constexpr std::string_view unitName(Unit unit) {
  switch (unit) {
    case Unit::Usd:
      return "USD";
    case Unit::UsdPerShare:
      return "USD/shares";
    case Unit::Shares:
      return "shares";
  }
  return "";
}

// One line of a statement: its caption, place and the concepts that can give its values, in order
// of preference. A heading carries no concepts; the lines below it (depth 1) belong to it.
struct LayoutLine {
  std::string_view label;
  int depth = 0;
  bool heading = false;
  bool total = false;
  std::string_view section;
  Unit unit = Unit::Usd;
  std::vector<std::string_view> concepts;
};

// The order here is the order of the rows, and a heading has to stand directly before its depth 1
// lines, because statement() ties them together by position alone. One concept may serve several
// lines, as EarningsPerShareBasicAndDiluted does for basic and diluted. The unit is part of the
// lookup: a concept reported in another unit does not fill the line.
const std::vector<LayoutLine>& incomeLayout() {
  static const std::vector<LayoutLine> lines = {
      {"Revenue", 0, false, false, "Revenue", Unit::Usd,
       {"us-gaap:Revenues", "us-gaap:RevenueFromContractWithCustomerExcludingAssessedTax",
        "us-gaap:RevenueFromContractWithCustomerIncludingAssessedTax", "us-gaap:SalesRevenueNet",
        "us-gaap:SalesRevenueGoodsNet", "us-gaap:SalesRevenueServicesNet", "ifrs-full:Revenue"}},
      {"Cost of Revenue", 0, false, false, "Revenue", Unit::Usd,
       {"us-gaap:CostOfRevenue", "us-gaap:CostOfGoodsAndServicesSold", "us-gaap:CostOfGoodsSold",
        "us-gaap:CostOfServices", "ifrs-full:CostOfSales"}},
      {"Gross Profit", 0, false, true, "Revenue", Unit::Usd, {"us-gaap:GrossProfit", "ifrs-full:GrossProfit"}},
      {"Operating Expenses", 0, true, false, "Operating Expenses", Unit::Usd, {}},
      {"Research and Development Expense", 1, false, false, "Operating Expenses", Unit::Usd,
       {"us-gaap:ResearchAndDevelopmentExpense",
        "us-gaap:ResearchAndDevelopmentExpenseExcludingAcquiredInProcessCost"}},
      {"Selling, General and Administrative Expense", 1, false, false, "Operating Expenses", Unit::Usd,
       {"us-gaap:SellingGeneralAndAdministrativeExpense"}},
      {"Total Operating Expenses", 1, false, true, "Operating Expenses", Unit::Usd, {"us-gaap:OperatingExpenses"}},
      {"Operating Income", 0, false, true, "Operating Income", Unit::Usd,
       {"us-gaap:OperatingIncomeLoss", "ifrs-full:ProfitLossFromOperatingActivities"}},
      {"Other Income and Expense", 0, true, false, "Other Income and Expense", Unit::Usd, {}},
      {"Interest Expense", 1, false, false, "Other Income and Expense", Unit::Usd,
       {"us-gaap:InterestExpense", "us-gaap:InterestExpenseNonoperating", "us-gaap:InterestExpenseDebt"}},
      {"Interest Income", 1, false, false, "Other Income and Expense", Unit::Usd,
       {"us-gaap:InvestmentIncomeInterest", "us-gaap:InvestmentIncomeInterestAndDividend",
        "us-gaap:InterestIncomeOther"}},
      {"Other Income (Expense), Net", 1, false, false, "Other Income and Expense", Unit::Usd,
       {"us-gaap:OtherNonoperatingIncomeExpense", "us-gaap:NonoperatingIncomeExpense"}},
      {"Income Before Income Taxes", 0, false, true, "Income Before Taxes", Unit::Usd,
       {"us-gaap:IncomeLossFromContinuingOperationsBeforeIncomeTaxesExtraordinaryItemsNoncontrollingInterest",
        "us-gaap:IncomeLossFromContinuingOperationsBeforeIncomeTaxesMinorityInterestAndIncomeLossFromEquityMethodInvestments",
        "ifrs-full:ProfitLossBeforeTax"}},
      {"Income Tax Expense", 0, false, false, "Income Before Taxes", Unit::Usd,
       {"us-gaap:IncomeTaxExpenseBenefit", "ifrs-full:IncomeTaxExpenseContinuingOperations"}},
      {"Net Income", 0, false, true, "Net Income", Unit::Usd,
       {"us-gaap:NetIncomeLoss", "us-gaap:ProfitLoss", "us-gaap:NetIncomeLossAvailableToCommonStockholdersBasic",
        "ifrs-full:ProfitLoss"}},
      {"Per Share", 0, true, false, "Per Share", Unit::UsdPerShare, {}},
      {"Basic Earnings Per Share", 1, false, false, "Per Share", Unit::UsdPerShare,
       {"us-gaap:EarningsPerShareBasic", "us-gaap:EarningsPerShareBasicAndDiluted",
        "ifrs-full:BasicEarningsLossPerShare"}},
      {"Diluted Earnings Per Share", 1, false, false, "Per Share", Unit::UsdPerShare,
       {"us-gaap:EarningsPerShareDiluted", "us-gaap:EarningsPerShareBasicAndDiluted",
        "ifrs-full:DilutedEarningsLossPerShare"}},
      {"Weighted Average Shares (Basic)", 1, false, false, "Per Share", Unit::Shares,
       {"us-gaap:WeightedAverageNumberOfSharesOutstandingBasic",
        "us-gaap:WeightedAverageNumberOfShareOutstandingBasicAndDiluted"}},
      {"Weighted Average Shares (Diluted)", 1, false, false, "Per Share", Unit::Shares,
       {"us-gaap:WeightedAverageNumberOfDilutedSharesOutstanding",
        "us-gaap:WeightedAverageNumberOfShareOutstandingBasicAndDiluted"}},
  };
  return lines;
}

// The same ordering rules hold as for the income layout. "Total Assets" and the other depth 0
// totals close the group above them, so a balance sheet with a value for the total alone shows no
// "Assets" heading.
const std::vector<LayoutLine>& balanceLayout() {
  static const std::vector<LayoutLine> lines = {
      {"Assets", 0, true, false, "Assets", Unit::Usd, {}},
      {"Cash and Cash Equivalents", 1, false, false, "Assets", Unit::Usd,
       {"us-gaap:CashAndCashEquivalentsAtCarryingValue", "us-gaap:Cash",
        "us-gaap:CashCashEquivalentsRestrictedCashAndRestrictedCashEquivalents",
        "ifrs-full:CashAndCashEquivalents"}},
      {"Short-Term Investments", 1, false, false, "Assets", Unit::Usd,
       {"us-gaap:ShortTermInvestments", "us-gaap:MarketableSecuritiesCurrent",
        "us-gaap:AvailableForSaleSecuritiesDebtSecuritiesCurrent"}},
      {"Accounts Receivable", 1, false, false, "Assets", Unit::Usd,
       {"us-gaap:AccountsReceivableNetCurrent", "us-gaap:ReceivablesNetCurrent"}},
      {"Inventory", 1, false, false, "Assets", Unit::Usd, {"us-gaap:InventoryNet", "ifrs-full:Inventories"}},
      {"Total Current Assets", 1, false, true, "Assets", Unit::Usd,
       {"us-gaap:AssetsCurrent", "ifrs-full:CurrentAssets"}},
      {"Property, Plant and Equipment, Net", 1, false, false, "Assets", Unit::Usd,
       {"us-gaap:PropertyPlantAndEquipmentNet",
        "us-gaap:PropertyPlantAndEquipmentAndFinanceLeaseRightOfUseAssetAfterAccumulatedDepreciationAndAmortization",
        "ifrs-full:PropertyPlantAndEquipment"}},
      {"Goodwill", 1, false, false, "Assets", Unit::Usd, {"us-gaap:Goodwill", "ifrs-full:Goodwill"}},
      {"Intangible Assets, Net", 1, false, false, "Assets", Unit::Usd,
       {"us-gaap:IntangibleAssetsNetExcludingGoodwill", "us-gaap:FiniteLivedIntangibleAssetsNet"}},
      {"Total Assets", 0, false, true, "Assets", Unit::Usd, {"us-gaap:Assets", "ifrs-full:Assets"}},
      {"Liabilities", 0, true, false, "Liabilities", Unit::Usd, {}},
      {"Accounts Payable", 1, false, false, "Liabilities", Unit::Usd, {"us-gaap:AccountsPayableCurrent"}},
      {"Accrued Liabilities", 1, false, false, "Liabilities", Unit::Usd, {"us-gaap:AccruedLiabilitiesCurrent"}},
      {"Deferred Revenue", 1, false, false, "Liabilities", Unit::Usd,
       {"us-gaap:ContractWithCustomerLiabilityCurrent", "us-gaap:DeferredRevenueCurrent"}},
      {"Short-Term Debt", 1, false, false, "Liabilities", Unit::Usd,
       {"us-gaap:DebtCurrent", "us-gaap:LongTermDebtCurrent", "us-gaap:ShortTermBorrowings"}},
      {"Total Current Liabilities", 1, false, true, "Liabilities", Unit::Usd,
       {"us-gaap:LiabilitiesCurrent", "ifrs-full:CurrentLiabilities"}},
      {"Long-Term Debt", 1, false, false, "Liabilities", Unit::Usd,
       {"us-gaap:LongTermDebtNoncurrent", "us-gaap:LongTermDebtAndCapitalLeaseObligations"}},
      {"Total Liabilities", 0, false, true, "Liabilities", Unit::Usd, {"us-gaap:Liabilities", "ifrs-full:Liabilities"}},
      {"Equity", 0, true, false, "Equity", Unit::Usd, {}},
      {"Common Stock and Paid-In Capital", 1, false, false, "Equity", Unit::Usd,
       {"us-gaap:CommonStocksIncludingAdditionalPaidInCapital", "us-gaap:AdditionalPaidInCapitalCommonStock",
        "us-gaap:AdditionalPaidInCapital"}},
      {"Retained Earnings", 1, false, false, "Equity", Unit::Usd,
       {"us-gaap:RetainedEarningsAccumulatedDeficit", "ifrs-full:RetainedEarnings"}},
      {"Total Equity", 0, false, true, "Equity", Unit::Usd,
       {"us-gaap:StockholdersEquity",
        "us-gaap:StockholdersEquityIncludingPortionAttributableToNoncontrollingInterest", "ifrs-full:Equity"}},
      {"Total Liabilities and Equity", 0, false, true, "Liabilities and Equity", Unit::Usd,
       {"us-gaap:LiabilitiesAndStockholdersEquity", "ifrs-full:EquityAndLiabilities"}},
  };
  return lines;
}

// "taxonomy:Concept" names the layouts read.
const std::unordered_set<std::string>& wantedConcepts() {
  static const std::unordered_set<std::string> wanted = [] {
    std::unordered_set<std::string> names;
    for (const auto* layout : {&incomeLayout(), &balanceLayout()})
      for (const auto& line : *layout)
        for (auto name : line.concepts) names.emplace(name);
    return names;
  }();
  return wanted;
}

// ---- facts as read

// A fact's number: integers kept exact, anything else a double.
struct Num {
  bool integer = true;
  std::int64_t i = 0;
  double d = 0;
  Value value() const { return integer ? Value(i) : Value(d); }
  double real() const { return integer ? double(i) : d; }
};

// Stays in integers when both sides are, so large dollar amounts do not lose digits; one double on
// either side makes the result a double.
Num subtract(Num a, Num b) {
  if (a.integer && b.integer) return Num{true, a.i - b.i, 0};
  return Num{false, 0, a.real() - b.real()};
}

// The smallest value of the type, so it sorts before any real day: a fact without a filing date
// loses to one that has it, and the search for the latest annual end can start from it.
constexpr std::int32_t kNoDay = std::numeric_limits<std::int32_t>::min();

// An absent start and an unreadable one both leave kNoDay in the field, so badDate is needed to
// tell them apart; otherwise a duration with a garbled start would be taken for an instant. A
// filing date that cannot be read does not spoil the fact, it just ranks lowest.
struct RawFact {
  std::int32_t start = kNoDay;  // days since the epoch; kNoDay for an instant
  std::int32_t end = kNoDay;
  std::int32_t filed = kNoDay;
  bool framed = false;
  bool hasValue = false;
  bool badDate = false;  // a start or end that is no date: the fact is passed over
  Num val;
};

// One concept's facts of one unit.
struct Series {
  std::string name;  // "us-gaap:Revenues"
  Unit unit = Unit::Usd;
  std::vector<RawFact> facts;
};

// Other units, such as another currency, give nullopt; the reader then skips their lists, and they
// are not taken for a malformed document.
std::optional<Unit> unitOf(std::string_view name) {
  for (Unit unit : {Unit::Usd, Unit::UsdPerShare, Unit::Shares})
    if (unitName(unit) == name) return unit;
  return std::nullopt;
}

// Streaming reader of the companyfacts document: {"facts": {taxonomy: {concept: {"label",
// "units": {unit: [fact, ...]}}}}}. Containers of the wrong kind on the way to a kept fact end
// the read as a document of another shape.
class FactsReader {
 public:
  std::vector<Series> series;
  std::string error;  // set when the document is not read
  bool sawFacts = false;

  // Inside a fact a null is let through without setting anything, so a null "val" or "end" leaves
  // the fact incomplete and end_object drops it.
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t v) { return number(Num{true, v, 0}); }
  // The parser reports non-negative integers here, so ordinary amounts take this path. Values
  // above the signed 64-bit maximum do not fit Num's integer and fall back to a double, at the
  // price of exact digits.
  bool number_unsigned(std::uint64_t v) {
    if (v <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return number(Num{true, std::int64_t(v), 0});
    return number(Num{false, 0, double(v)});
  }
  bool number_float(double v, const std::string&) { return number(Num{false, 0, v}); }
  bool string(std::string& s) {
    if (top() == Ctx::Fact) {
      // The day is stored first and then compared with kNoDay; the |= keeps an earlier failure, so
      // a good "end" cannot clear a bad "start".
      if (key_ == "start") fact_.badDate |= (fact_.start = day(s)) == kNoDay;
      else if (key_ == "end") fact_.badDate |= (fact_.end = day(s)) == kNoDay;
      else if (key_ == "filed") fact_.filed = day(s);
      else if (key_ == "frame") fact_.framed = !s.empty();
      return true;
    }
    return scalar();
  }
  bool binary(nlohmann::json::binary_t&) { return scalar(); }

  bool key(std::string& k) {
    // The key is not restored when a nested container closes. That does no harm, because in an
    // object each value follows its own key, and the list contexts do not look at it.
    key_ = std::move(k);
    return true;
  }

  // Each successful call pushes exactly one context, Skip included, because end_object pops one
  // without asking what was opened. Objects nested in a fact become Skip, so a "val" inside them
  // cannot overwrite the fact's own.
  bool start_object(std::size_t) {
    if (expected() == Expect::List) return shape("a mapping where a list belongs");
    switch (top()) {
      case Ctx::Start:
        return push(Ctx::Root);
      case Ctx::Root:
        if (key_ != "facts") return push(Ctx::Skip);
        sawFacts = true;
        return push(Ctx::Facts);
      case Ctx::Facts:
        if (!keptTaxonomy()) return push(Ctx::Skip);
        // Saved now because the concept keys that follow overwrite key_; the series name and the
        // error text need it later.
        taxonomy_ = key_;
        return push(Ctx::Taxonomy);
      case Ctx::Taxonomy:
        return push(keptConcept() ? Ctx::Concept : Ctx::Skip);
      case Ctx::Concept:
        return push(key_ == "units" ? Ctx::Units : Ctx::Skip);
      case Ctx::UnitList:
        // Starts each fact from empty fields; without this a fact lacking a "start" would inherit
        // the previous fact's and be filed as a duration.
        fact_ = RawFact{};
        return push(Ctx::Fact);
      default:
        return push(Ctx::Skip);
    }
  }

  bool end_object() {
    // The fact is kept only once its object is complete, as its keys may come in any order.
    // series_ is set here, since Fact is entered from UnitList alone and start_array sets the
    // pointer before pushing that.
    if (top() == Ctx::Fact && fact_.end != kNoDay && fact_.hasValue && !fact_.badDate) series_->facts.push_back(fact_);
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (expected() == Expect::Mapping) return shape("a list where a mapping belongs");
    if (top() == Ctx::Units) {
      if (auto unit = unitOf(key_)) {
        // Opens a new series for this concept and unit, even if the list turns out empty; such a
        // series yields no periods and is dropped in parseCompanyFacts.
        series.push_back(Series{taxonomy_ + ':' + conceptKey_, *unit, {}});
        // This pointer lasts only until series grows again. That cannot happen while the list is
        // open, since a series is added in the Units context alone and lists nested deeper are
        // skipped.
        series_ = &series.back();
        return push(Ctx::UnitList);
      }
    }
    return push(Ctx::Skip);
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // Returning false makes sax_parse return false instead of throwing, and parseCompanyFacts raises
  // the stored message as a BadDocument.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error = fmt::format("malformed JSON at byte {}: {}", position, e.what());
    return false;
  }

 private:
  // Start is not pushed: it is what top() reports for an empty stack. Skip passes over a whole
  // subtree, because any container opened below it is pushed as Skip as well.
  enum class Ctx { Start, Root, Facts, Taxonomy, Concept, Units, UnitList, Fact, Skip };
  enum class Expect { Anything, Mapping, List };

  Ctx top() const { return stack_.empty() ? Ctx::Start : stack_.back(); }
  bool push(Ctx ctx) {
    stack_.push_back(ctx);
    return true;
  }
  bool keptTaxonomy() const { return key_ == "us-gaap" || key_ == "ifrs-full"; }
  // Has a side effect: it remembers the concept's key before "units" and the unit names overwrite
  // key_. Both the series name and shape()'s message rely on that.
  bool keptConcept() {
    conceptKey_ = key_;
    return wantedConcepts().count(taxonomy_ + ':' + key_) > 0;
  }
  // What the value about to start must be: the containers on the way to a kept fact have one
  // kind each; everything else may hold anything.
  Expect expected() {
    switch (top()) {
      case Ctx::Start:
        return Expect::Mapping;
      case Ctx::Root:
        return key_ == "facts" ? Expect::Mapping : Expect::Anything;
      case Ctx::Facts:
        return keptTaxonomy() ? Expect::Mapping : Expect::Anything;
      case Ctx::Taxonomy:
        return keptConcept() ? Expect::Mapping : Expect::Anything;
      case Ctx::Concept:
        return key_ == "units" ? Expect::Mapping : Expect::Anything;
      case Ctx::Units:
        return unitOf(key_) ? Expect::List : Expect::Anything;
      case Ctx::UnitList:
        return Expect::Mapping;
      default:
        return Expect::Anything;
    }
  }
  // Records the reason and returns false, so callers can return its result to stop the parse. Once
  // inside a taxonomy the message names the place: a list under "units" of Revenues ends in "(in
  // us-gaap:Revenues)".
  bool shape(std::string_view what) {
    error = fmt::format("not a company-facts document: {}", what);
    if (top() != Ctx::Start && top() != Ctx::Root && top() != Ctx::Facts)
      error += fmt::format(" (in {}:{})", taxonomy_, top() == Ctx::Taxonomy ? key_ : conceptKey_);
    return false;
  }
  bool scalar() {
    switch (expected()) {
      case Expect::Mapping:
        return shape("a plain value where a mapping belongs");
      case Expect::List:
        return shape("a plain value where a list belongs");
      default:
        return true;
    }
  }
  // Within a fact only "val" matters; other numeric fields are accepted and ignored. hasValue is
  // kept apart from val because 0 is a valid amount.
  bool number(Num v) {
    if (top() == Ctx::Fact) {
      if (key_ == "val") {
        fact_.val = v;
        fact_.hasValue = true;
      }
      return true;
    }
    return scalar();
  }
  static std::int32_t day(const std::string& s) {
    auto d = parseDay(s);
    return d ? std::int32_t(d->time_since_epoch().count()) : kNoDay;
  }

  std::vector<Ctx> stack_;
  std::string key_;
  std::string taxonomy_;
  std::string conceptKey_;
  RawFact fact_;
  Series* series_ = nullptr;
};

// ---- fiscal periods

enum class Span { Quarter, Year, Instant };

// The members compare in the order they are declared, so keys of one span sort by year and then
// quarter. The derivation of fourth quarters and the column order in statement() both build on
// these keys.
struct PeriodKey {
  Span span;
  int year;
  int quarter;  // 1 to 4; 4 for a fiscal year
  auto operator<=>(const PeriodKey&) const = default;
};

// A value of one period, and whether it was computed rather than reported.
struct PeriodCell {
  Num val;
  bool derived = false;
};

using PeriodValues = std::map<PeriodKey, PeriodCell>;

// Lengths are end minus start, which is one less than the days covered: 1 January to 31 March 2023
// gives 89 and the full year 364. The gaps between the ranges shut out year-to-date figures, such
// as 180 days for a half year or 272 for nine months, which would otherwise pass for a quarter or
// a year.
constexpr int kQuarterMinDays = 75, kQuarterMaxDays = 105;
constexpr int kYearMinDays = 340, kYearMaxDays = 380;

// A fact without a start is an instant; the rest are sorted by length and then by where they end.
// Facts that fit no period give nullopt and are left out by periodValues.
std::optional<PeriodKey> periodOf(const RawFact& fact, const FiscalCalendar& calendar) {
  date::sys_days end{date::days(fact.end)};
  if (fact.start == kNoDay) {
    auto quarter = calendar.fiscalQuarter(end);
    if (!quarter) return std::nullopt;
    return PeriodKey{Span::Instant, calendar.fiscalYear(end), *quarter};
  }
  int days = fact.end - fact.start;
  if (days >= kYearMinDays && days <= kYearMaxDays) {
    // A twelve-month span that ends in the middle of the fiscal year is not a fiscal year. The
    // comparison also rejects an empty optional, so an end near no quarter is dropped too.
    if (calendar.fiscalQuarter(end) != 4) return std::nullopt;
    return PeriodKey{Span::Year, calendar.fiscalYear(end), 4};
  }
  if (days >= kQuarterMinDays && days <= kQuarterMaxDays) {
    auto quarter = calendar.fiscalQuarter(end);
    if (!quarter) return std::nullopt;
    return PeriodKey{Span::Quarter, calendar.fiscalYear(end), *quarter};
  }
  return std::nullopt;
}

// The fiscal calendar when the company names none: the end of its latest annual fact.
FiscalCalendar calendarFromFacts(const std::vector<Series>& all) {
  std::int32_t latest = kNoDay;
  for (const auto& s : all)
    for (const auto& f : s.facts)
      if (f.start != kNoDay && f.end - f.start >= kYearMinDays && f.end - f.start <= kYearMaxDays)
        latest = std::max(latest, f.end);
  if (latest == kNoDay) return FiscalCalendar(12, 31);
  date::year_month_day ymd{date::sys_days{date::days(latest)}};
  return FiscalCalendar(unsigned(ymd.month()), unsigned(ymd.day()));
}

// A concept's values by fiscal period: the latest filed fact of each period (a restatement wins;
// among facts filed the same day, one that carries a frame), and for money the fourth quarters
// that only the fiscal year reports, derived as the year less its three quarters.
PeriodValues periodValues(const Series& s, const FiscalCalendar& calendar) {
  // Holds pointers into s.facts, which does not change during the call, so they stay valid until
  // the values are copied out below.
  std::map<PeriodKey, const RawFact*> best;
  for (const auto& fact : s.facts) {
    auto key = periodOf(fact, calendar);
    if (!key) continue;
    auto [it, fresh] = best.try_emplace(*key, &fact);
    if (fresh) continue;
    const RawFact* held = it->second;
    // Strictly greater, so when filing day and frame are both equal the fact read first stays.
    if (std::tie(fact.filed, fact.framed) > std::tie(held->filed, held->framed)) it->second = &fact;
  }
  PeriodValues values;
  for (const auto& [key, fact] : best) values.emplace(key, PeriodCell{fact->val, false});
  if (s.unit != Unit::Usd) return values;  // per-share amounts and share counts do not add up
  // With a year of 400 and quarters of 90, 100 and 105, the fourth becomes 400 - 295 = 105, marked
  // as derived. A reported fourth quarter is left alone, and one missing quarter among the first
  // three means nothing is derived. Instants have no Year key, so balance sheet concepts pass
  // through unchanged.
  for (const auto& [key, cell] : best) {
    if (key.span != Span::Year) continue;
    auto quarter = [&](int q) { return values.find(PeriodKey{Span::Quarter, key.year, q}); };
    if (quarter(4) != values.end()) continue;
    Num q4 = cell->val;
    bool complete = true;
    for (int q = 1; q <= 3 && complete; ++q) {
      auto it = quarter(q);
      if (it == values.end() || it->second.derived) complete = false;
      else q4 = subtract(q4, it->second.val);
    }
    if (complete) values.emplace(PeriodKey{Span::Quarter, key.year, 4}, PeriodCell{q4, true});
  }
  return values;
}

// ---- statements

class Facts : public FactsData {
 public:
  Facts(std::unordered_map<std::string, std::map<Unit, PeriodValues>> values) : values_(std::move(values)) {}

  // Returns nullopt for cash flow, which has no layout here, and when no line has a value for the
  // asked span. A periods of zero or less means no limit. For a balance sheet, annual keeps the
  // instants at fiscal year ends.
  std::optional<hobkit::frame::Frame> statement(StatementKind kind, int periods, bool annual) const override {
    if (kind == StatementKind::CashFlow) return std::nullopt;
    const auto& layout = kind == StatementKind::Income ? incomeLayout() : balanceLayout();
    Span span = kind == StatementKind::Balance ? Span::Instant : (annual ? Span::Year : Span::Quarter);

    // Each line's cells: per period, the first of its concepts that has a value there.
    struct LineCells {
      std::map<PeriodKey, std::pair<PeriodCell, std::size_t>> cells;  // cell and the rank of its concept
    };
    std::vector<LineCells> lines(layout.size());
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const auto& line = layout[i];
      for (std::size_t rank = 0; rank < line.concepts.size(); ++rank) {
        const PeriodValues* pv = find(line.concepts[rank], line.unit);
        if (!pv) continue;
        for (const auto& [key, cell] : *pv) {
          if (key.span != span || (annual && span == Span::Instant && key.quarter != 4)) continue;
          // try_emplace does not overwrite, and ranks are walked upwards, so the preferred concept
          // wins period by period and later ones fill its gaps. If Revenues covers fiscal 2017 and
          // the next concept 2018, both land in one row. A derived quarter from a preferred
          // concept also stands before a reported one from a later concept.
          lines[i].cells.try_emplace(key, cell, rank);
        }
      }
    }

    // The periods with a value on some line, newest first, cut to `periods`.
    std::vector<PeriodKey> columns;
    for (const auto& line : lines)
      for (const auto& [key, cell] : line.cells) columns.push_back(key);
    // Swapping the operands gives newest first. The sort must come before unique, which removes
    // only neighbouring duplicates, and the cut comes last so that it counts distinct periods.
    std::sort(columns.begin(), columns.end(), [](const PeriodKey& a, const PeriodKey& b) { return b < a; });
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    if (periods > 0 && columns.size() > std::size_t(periods)) columns.resize(std::size_t(periods));
    if (columns.empty()) return std::nullopt;

    std::vector<std::string> names;
    for (const auto& key : columns) {
      // The mark belongs to the column, not the cell: one derived value on any line labels the
      // whole quarter as derived, though other lines may have reported values there.
      bool derived = std::any_of(lines.begin(), lines.end(), [&](const LineCells& l) {
        auto it = l.cells.find(key);
        return it != l.cells.end() && it->second.first.derived;
      });
      names.push_back(columnName(key, annual, derived));
    }

    std::vector<std::string> header(kFactsColumns.begin(), kFactsColumns.end());
    header.insert(header.end(), names.begin(), names.end());
    hobkit::frame::Frame frame(header);

    // Rows: lines with a value in a shown period; a heading when a line under it is shown.
    std::optional<Value> pendingHeading;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const auto& line = layout[i];
      if (line.heading) {
        pendingHeading = record(line, nullptr);
        continue;
      }
      if (line.depth == 0) pendingHeading.reset();
      // The 0.0 is a placeholder; the real confidence is set once the ranks of the shown values
      // are known.
      Value row = record(line, 0.0);
      std::size_t worst = 0;
      bool any = false;
      for (std::size_t c = 0; c < columns.size(); ++c) {
        auto it = lines[i].cells.find(columns[c]);
        if (it == lines[i].cells.end()) {
          row[names[c]] = nullptr;
          continue;
        }
        row[names[c]] = it->second.first.val.value();
        worst = std::max(worst, it->second.second);
        any = true;
      }
      // Skips lines whose values all lie in periods that were cut off. For the same reason worst
      // counts just the shown columns, and an old fallback value does not lower the confidence.
      if (!any) continue;
      row["confidence"] = confidence(worst);
      if (pendingHeading) {
        frame.addRow(*pendingHeading);
        pendingHeading.reset();
      }
      frame.addRow(row);
    }
    if (frame.empty()) return std::nullopt;
    return frame;
  }

 private:
  // The pointer refers into values_, so it is valid as long as this object is. It is null both for
  // a concept that is absent and for one held in other units only.
  const PeriodValues* find(std::string_view name, Unit unit) const {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return nullptr;
    auto u = it->second.find(unit);
    return u == it->second.end() ? nullptr : &u->second;
  }

  static std::string columnName(const PeriodKey& key, bool annual, bool derived) {
    if (annual) return fmt::format("FY {}", key.year);
    return fmt::format("Q{} {}{}", key.quarter, key.year, derived ? " (derived)" : "");
  }

  // 1.0 when every value shown comes from the line's first concept; less the further down its
  // list of concepts a value had to be taken from.
  static double confidence(std::size_t rank) { return std::max(0.5, 1.0 - 0.1 * double(rank)); }

  static Value record(const LayoutLine& line, Value confidence) {
    Value row = Value::object();
    row["label"] = line.label;
    row["depth"] = line.depth;
    row["is_abstract"] = line.heading;
    row["is_total"] = line.total;
    row["section"] = line.section;
    row["confidence"] = std::move(confidence);
    row["unit"] = line.heading ? Value(nullptr) : Value(std::string(unitName(line.unit)));
    return row;
  }

  std::unordered_map<std::string, std::map<Unit, PeriodValues>> values_;
};

}  // namespace

// Reads the whole document first, then settles the calendar, then sorts facts into periods: the
// fallback calendar needs all series, and no period can be named without a calendar. Malformed
// JSON, a wrong shape or a missing "facts" mapping throws BadDocument. An empty "facts" mapping is
// accepted and gives an object whose statements are all nullopt.
std::shared_ptr<const FactsData> parseCompanyFacts(std::string_view json, std::string_view fiscalYearEnd) {
  FactsReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    throw BadDocument(fmt::format("company facts: {}", e.what()));
  }
  if (!ok) throw BadDocument(fmt::format("company facts: {}", reader.error.empty() ? "not read" : reader.error));
  if (!reader.sawFacts) throw BadDocument("company facts: not a company-facts document: no \"facts\" mapping");

  auto calendar = FiscalCalendar::fromText(fiscalYearEnd);
  FiscalCalendar cal = calendar ? *calendar : calendarFromFacts(reader.series);

  std::unordered_map<std::string, std::map<Unit, PeriodValues>> values;
  for (const auto& s : reader.series) {
    auto pv = periodValues(s, cal);
    // Series without a usable period are left out. If the document repeats a concept and unit, the
    // later series replaces the earlier one; the two are not merged.
    if (!pv.empty()) values[s.name][s.unit] = std::move(pv);
  }
  return std::make_shared<Facts>(std::move(values));
}

}  // namespace quorvex::services::edgar
