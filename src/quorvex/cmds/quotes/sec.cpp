// sec: income-statement figures of a listed company from its SEC XBRL filings, for one filing
// (periods 1, the default) or as a trend over the company facts' quarters.
//
//   sec MSFT               the latest 10-Q (or 10-K), with its segments
//   sec MSFT 2024 q2       the 10-Q of the second quarter of fiscal 2024
//   sec MSFT 2024 q4       the 10-K of fiscal 2024, with fourth-quarter segments derived
//   sec MSFT p8            the trend over the latest 8 quarters of the company facts
//
// A year is a fiscal year named by the calendar year in which it ends, as the company-facts
// columns name it; a filing is chosen by its own period (its period of report in the company's
// fiscal calendar), never by the dates of its comparative columns.
//
// Every EDGAR operation is awaited (requests are asynchronous, parsing runs on the worker pool),
// so the console stays live however many filings a quarter search reads.
#include "quorvex/cmds/quotes/sec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "quorvex/cmds/quotes/statement_table.hpp"
#include "quorvex/services/edgar/fiscal_calendar.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::cmds::quotes {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

template <typename Range>
bool containsAny(std::string_view text, const Range& fragments) {
  return std::any_of(std::begin(fragments), std::end(fragments),
                     [&](std::string_view f) { return statement_table::contains(text, f); });
}

// The line fails with {"error": text} as its answer; `report`, when not empty, is its log line
// (error level).
[[noreturn]] void fail(const std::string& text, std::string report = {}) {
  throw Failure(std::move(report), errorResult(text));
}

// Python's str() of an integer or None, as the log lines and error texts write them.
template <typename T>
std::string optText(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "None";
}
std::string quartersText(const std::optional<std::vector<int>>& q) {
  return q ? pytext::str(Value(*q)) : "None";
}
template <typename T>
Value optValue(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// Catches a failure of `work`'s body but lets a cancellation through: the caller's guard.
bool isFailure() { return !hobkit::blocking::isCancellation(std::current_exception()); }

// The metrics' rules in report order: revenue, operating and net income as the statement
// commands share them (standard concepts first, then captions, a loss's included), then EPS, an
// amount per share.
const std::vector<statement_table::FigureRule>& secMetricRules() {
  static const std::vector<statement_table::FigureRule> rules = {
      statement_table::revenueFigure(),
      statement_table::operatingIncomeFigure(),
      statement_table::netIncomeFigure(),
      {"EPS",
       {"earnings per share", "earningspershare", "eps", "basic earnings per share", "diluted earnings per share",
        "income per share", "loss per share", "(loss) per share", "(income) per share"},
       {},
       false,
       {"us-gaap:EarningsPerShareBasic", "us-gaap:EarningsPerShareBasicAndDiluted", "us-gaap:EarningsPerShareDiluted"},
       statement_table::Amounts::PerShare},
  };
  return rules;
}
constexpr std::string_view kSegmentAxisWords[] = {"BusinessSegments", "ProductOrService", "ConsolidationItems"};

bool isSegmentRow(const hobkit::frame::Frame& table, std::size_t row) {
  const Value& axis = statement_table::cellOf(table, row, "dimension_axis");
  return axis.is_string() && containsAny(axis.get_ref<const std::string&>(), kSegmentAxisWords);
}

// A comparison entry of `current` against the column `priorCol`.
Value comparison(double current, double prior, const std::string& priorCol, bool isRatio) {
  Value e = Value::object();
  e["value"] = isRatio ? current - prior : (current - prior) / std::fabs(prior);
  e["prior_period"] = priorCol;
  e["current"] = current;
  e["prior"] = prior;
  return e;
}

// Names in a warning the metrics that `where` (a statement) does not give, so that a missing
// figure is never silent.
void warnOfMissingMetrics(const std::string& symbol, const Value& metrics, const std::string& where) {
  const std::vector<std::string> missing = IOpSec::_missing_metrics(metrics);
  if (!missing.empty()) log::warning("[sec] {}: no {} found in {}", symbol, fmt::join(missing, ", "), where);
}

// ---- periods of the statement columns

using SecFiscalCalendar = services::edgar::facts_detail::FiscalCalendar;

enum class SecSpan { Quarter, YearToDate, Year, Instant, Other };

// What a period column stands for, read from its name. A filing's column: its end date, then
// " (Qn)" (a quarter), " (Qn) YTD", " (FY)", " (N days)" (any other span: a stub period, a
// predecessor's period up to a merger), or nothing (an instant). A company-facts column:
// "Qn YYYY" (also "Qn YYYY (derived)") or "FY YYYY", by fiscal quarter and fiscal year.
struct SecColumnPeriod {
  SecSpan span = SecSpan::Instant;
  int quarter = 0;                    // fiscal quarter, 4 for a year, 0 for an instant
  std::optional<date::sys_days> end;  // a filing's column
  int fiscalYear = 0;                 // a company-facts column
};

std::optional<SecColumnPeriod> secColumnPeriod(std::string_view name) {
  if (auto end = services::edgar::facts_detail::parseDay(name.substr(0, 10))) {
    std::string_view rest = name.substr(10);
    if (rest.empty()) return SecColumnPeriod{SecSpan::Instant, 0, end, 0};
    if (rest == " (FY)") return SecColumnPeriod{SecSpan::Year, 4, end, 0};
    if (rest.size() > 8 && rest.starts_with(" (") && rest.ends_with(" days)") &&
        host::allDigits(rest.substr(2, rest.size() - 8)))
      return SecColumnPeriod{SecSpan::Other, 0, end, 0};
    if (rest.size() < 5 || !rest.starts_with(" (Q") || rest[3] < '1' || rest[3] > '4' || rest[4] != ')')
      return std::nullopt;
    const int quarter = rest[3] - '0';
    rest.remove_prefix(5);
    if (rest.empty()) return SecColumnPeriod{SecSpan::Quarter, quarter, end, 0};
    if (rest == " YTD") return SecColumnPeriod{SecSpan::YearToDate, quarter, end, 0};
    return std::nullopt;
  }
  if (name.starts_with("FY ") && name.size() == 7 && host::allDigits(name.substr(3)))
    return SecColumnPeriod{SecSpan::Year, 4, std::nullopt, std::stoi(std::string(name.substr(3)))};
  if (name.size() >= 7 && name[0] == 'Q' && name[1] >= '1' && name[1] <= '4' && name[2] == ' ' &&
      host::allDigits(name.substr(3, 4)) && (name.size() == 7 || name.substr(7) == " (derived)"))
    return SecColumnPeriod{SecSpan::Quarter, name[1] - '0', std::nullopt, std::stoi(std::string(name.substr(3, 4)))};
  return std::nullopt;
}

long secDaysBetween(date::sys_days later, date::sys_days earlier) { return long((later - earlier).count()); }

// `prior` is the same span as `current` a year earlier: the same kind and quarter, ending a year
// (of 52 or 53 weeks, or of the calendar) before, or of the fiscal year before. A span that is no
// quarter, year to date or year has no like span to compare with.
bool secYearBefore(const SecColumnPeriod& current, const SecColumnPeriod& prior) {
  if (current.span == SecSpan::Instant || current.span == SecSpan::Other || current.span != prior.span ||
      current.quarter != prior.quarter)
    return false;
  if (current.end && prior.end) {
    const long days = secDaysBetween(*current.end, *prior.end);
    return days >= 350 && days <= 380;
  }
  return !current.end && !prior.end && prior.fiscalYear == current.fiscalYear - 1;
}

// `prior` is the quarter just before the quarter `current`.
bool secQuarterBefore(const SecColumnPeriod& current, const SecColumnPeriod& prior) {
  if (current.span != SecSpan::Quarter || prior.span != SecSpan::Quarter) return false;
  if (current.end && prior.end) {
    const long days = secDaysBetween(*current.end, *prior.end);
    return days >= 75 && days <= 105;
  }
  if (current.end || prior.end) return false;
  return current.quarter == 1 ? prior.quarter == 4 && prior.fiscalYear == current.fiscalYear - 1
                              : prior.quarter == current.quarter - 1 && prior.fiscalYear == current.fiscalYear;
}

// The fiscal year in which a period of fiscal quarter `quarter` ending on `end` falls: by the
// company's fiscal calendar, else the calendar year in which the fiscal year closes, (4 - quarter)
// quarters after `end`.
int secFiscalYear(const std::optional<SecFiscalCalendar>& calendar, date::sys_days end, int quarter) {
  if (calendar) return calendar->fiscalYear(end);
  const date::year_month_day ymd{end};
  const auto close = date::year_month{ymd.year(), ymd.month()} + date::months{3 * (4 - std::clamp(quarter, 1, 4))};
  return int(close.year());
}

// A filing statement's column of fiscal quarter `quarter` (4: the fiscal year) of fiscal year
// `year`: the quarter itself (not the year to date), or the year.
std::optional<std::string> secColumnOfPeriod(const hobkit::frame::Frame& table,
                                             const std::optional<SecFiscalCalendar>& calendar, int year, int quarter) {
  for (const std::string& col : statement_table::periodColumns(table, services::edgar::kXbrlColumns)) {
    const auto p = secColumnPeriod(col);
    if (!p || !p->end) continue;
    const bool fits = quarter == 4 ? p->span == SecSpan::Year : p->span == SecSpan::Quarter && p->quarter == quarter;
    if (fits && secFiscalYear(calendar, *p->end, p->quarter) == year) return col;
  }
  return std::nullopt;
}

// Whether a filing's statement reports the filing's own period, which is of fiscal quarter
// `quarter` (4: the year) of fiscal year `year`: it holds that quarter's (or year's) column, or its
// first span is a stub that ends on the filing's period of report `reportDate` (a 10-Q filed after
// a merger reports the successor's days since the merger, not a whole quarter). A year to date
// alone reports no quarter.
bool secReportsOwnPeriod(const hobkit::frame::Frame& table, const std::optional<SecFiscalCalendar>& calendar,
                         int year, int quarter, std::string_view reportDate) {
  if (secColumnOfPeriod(table, calendar, year, quarter)) return true;
  const auto reportEnd = services::edgar::facts_detail::parseDay(reportDate);
  if (!reportEnd) return false;
  for (const std::string& col : statement_table::periodColumns(table, services::edgar::kXbrlColumns)) {
    const auto p = secColumnPeriod(col);
    if (!p || !p->end || p->span == SecSpan::Instant) continue;
    return p->span == SecSpan::Other && *p->end == *reportEnd;
  }
  return false;
}

// Whether a filing list includes amendments when the caller does not say.
const bool kClientDefaultAmendments = services::edgar::FilingQuery{}.amendments;

// A search's two lists: the submissions' recent filings, then every filing (with the overflow
// pages' older ones), which is read only when the recent filings do not answer.
constexpr std::array<bool, 2> kRecentThenOlder = {false, true};

// Whether `word` asks for a number of periods sec can show: "all", or "p" and a count of one or
// more in digits ("p1", "P8"); with `bareCount` also the count alone ("12").
bool countsPeriods(std::string_view word, bool bareCount) {
  const std::string w = host::lower(pytext::strip(word));
  if (w == "all") return true;
  std::string_view count = w;
  if (count.starts_with('p')) count.remove_prefix(1);
  else if (!bareCount) return false;
  if (!host::allDigits(count)) return false;
  const std::optional<long long> n = statement_table::readInteger(count);
  return n && *n > 0;
}

// The later of two filings: filing date, then acceptance time.
bool filedAfter(const services::edgar::Filing& a, const services::edgar::Filing& b) {
  if (a.filingDate != b.filingDate) return a.filingDate > b.filingDate;
  return a.acceptanceDateTime > b.acceptanceDateTime;
}

}  // namespace

// ---------------------------------------------------------------- arguments and periods

std::vector<DArg> IOpSec::argmap() {
  return {
      DArg("symbol", &IOpSec::symbol).defaultValue("").desc("Stock symbol"),
      DArg("year_input", &IOpSec::year_input)
          .defaultValue("")
          .desc("Year (YYYY), quarter (q1-q4), or periods (p1/p4/p8/all)"),
      DArg("quarter_input", &IOpSec::quarter_input).defaultValue("").desc("Quarter (q1-q4) or periods (p4/p8/all)"),
      DArg("periods_input", &IOpSec::periods_input).defaultValue("").desc("Periods: p1 (single, default), p4, p8, all"),
  };
}

void IOpSec::checkWords() {
  if (symbol.empty()) fail("Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]");
  // Each word names what its place allows, or the line is refused naming it before anything is
  // asked: the second a year, a quarter word or a periods word; the third a quarter word or a
  // periods word; the fourth a periods word or a count. A count is of one period or more, in
  // digits ("p0", "p-1" and "p+4" count nothing sec can show).
  const bool secondIsQuarter = _is_quarter_word(year_input), secondIsPeriods = countsPeriods(year_input, false);
  const bool thirdIsPeriods = countsPeriods(quarter_input, false);
  if (!year_input.empty() && !secondIsQuarter && !secondIsPeriods && !_parse_year(year_input))
    fail(fmt::format("'{}' is no year (1900-2100), quarter (q1-q4) or periods word (p1, p4, p8, ..., all)", year_input));
  if (!quarter_input.empty() && !_is_quarter_word(quarter_input) && !thirdIsPeriods)
    fail(fmt::format("'{}' is no quarter (q1-q4) or periods word (p1, p4, p8, ..., all)", quarter_input));
  if (!periods_input.empty() && !countsPeriods(periods_input, true)) fail(statement_table::notAPeriodsWord(periods_input));
}

asio::awaitable<Value> IOpSec::run() {
  const std::string sym = host::upper(symbol);
  const bool secondIsQuarter = _is_quarter_word(year_input), secondIsPeriods = countsPeriods(year_input, false);
  const bool thirdIsPeriods = countsPeriods(quarter_input, false);
  std::optional<int> year = secondIsQuarter || secondIsPeriods ? std::nullopt : _parse_year(year_input);
  std::vector<int> quarters = thirdIsPeriods ? std::vector<int>{} : _parse_quarter(quarter_input);
  // The earliest periods word counts: the second's over the third's over the fourth's.
  std::optional<long long> periods = _parse_periods(periods_input);
  if (thirdIsPeriods) periods = _parse_periods(quarter_input);
  if (secondIsPeriods) periods = _parse_periods(year_input);
  if (secondIsQuarter) {
    const std::vector<int> more = _parse_quarter(year_input);
    quarters.insert(quarters.end(), more.begin(), more.end());
    std::sort(quarters.begin(), quarters.end());
    quarters.erase(std::unique(quarters.begin(), quarters.end()), quarters.end());
  }
  log::info("[sec] earnings {} year={} quarters={} periods={}", sym, optText(year), pytext::str(Value(quarters)),
            optText(periods));
  co_return co_await _earnings(sym, year, quarters, periods);
}

bool IOpSec::_is_quarter_word(std::string_view word) {
  const std::string w = host::lower(pytext::strip(word));
  if (!w.starts_with('q')) return false;
  bool digit = false;
  for (const char c : w) {
    if (c >= '1' && c <= '4') digit = true;
    else if (c != 'q') return false;
  }
  return digit;
}

std::optional<int> IOpSec::_parse_year(std::string_view y_str) {
  if (y_str.empty() || host::lower(y_str).starts_with('q')) return std::nullopt;
  auto n = statement_table::readInteger(y_str);
  if (!n || *n < 1900 || *n > 2100) return std::nullopt;
  return static_cast<int>(*n);
}

std::vector<int> IOpSec::_parse_quarter(std::string_view q_str) {
  std::vector<int> out;
  for (char c : host::lower(q_str)) {
    if (c == 'q' || !hobkit::text::isAsciiDigit(c)) continue;
    if (c >= '1' && c <= '4') out.push_back(c - '0');
  }
  return out;
}

std::optional<long long> IOpSec::_parse_periods(std::string_view p_str) {
  if (p_str.empty()) return 1;
  const std::string p = host::lower(p_str);
  if (p == "all" || p == "p0") return std::nullopt;
  auto n = statement_table::readInteger(p.starts_with('p') ? std::string_view(p).substr(1) : std::string_view(p));
  return n ? *n : 4;
}

bool IOpSec::_is_single_period(std::optional<long long> periods) { return periods && *periods == 1; }

std::vector<std::string> IOpSec::_filter_periods(const std::vector<std::string>& period_cols, std::optional<int> year,
                                                 const std::vector<int>& quarters) {
  const bool byYear = year && *year != 0;
  const std::string yearText = byYear ? std::to_string(*year) : "";
  std::vector<std::string> out;
  for (const std::string& name : period_cols) {
    if (byYear && !statement_table::contains(name, yearText)) continue;
    if (!quarters.empty()) {
      const std::string low = host::lower(name);
      const bool any = std::any_of(quarters.begin(), quarters.end(),
                                   [&](int q) { return statement_table::contains(low, "q" + std::to_string(q)); });
      if (!any) continue;
    }
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> IOpSec::_extract_display_periods(const std::vector<std::string>& all_period_cols,
                                                          std::optional<int> year,
                                                          const std::optional<std::vector<int>>& quarters,
                                                          std::optional<long long> periods) {
  static const std::vector<int> none;
  std::vector<std::string> out = _filter_periods(all_period_cols, year, quarters ? *quarters : none);
  if (periods && *periods != 0) {
    const auto size = static_cast<long long>(out.size());
    const long long keep = *periods > 0 ? std::min(*periods, size) : std::max(0LL, size + *periods);
    out.resize(static_cast<std::size_t>(keep));
  }
  return out;
}

// ---------------------------------------------------------------- fetch modes

services::edgar::Edgar& IOpSec::client() {
  if (!edgar_) edgar_ = edgarSource(*this);
  return *edgar_;
}

asio::awaitable<std::vector<services::edgar::Filing>> IOpSec::listFilings(const services::edgar::Company& company,
                                                             std::string_view form, bool amendments,
                                                             bool fullHistory) {
  // The query is a named local: GCC 12 destroys a braced temporary inside a co_await twice.
  services::edgar::FilingQuery query;
  query.form = std::string(form);
  query.amendments = amendments;
  // The amendments as filed, none of them read: a search reads only the amendments of the period
  // it finds (reportOfPeriod).
  query.everyAmendment = amendments;
  query.fullHistory = fullHistory;
  co_return co_await client().filings(company, query);
}

asio::awaitable<std::optional<hobkit::frame::Frame>> IOpSec::incomeTable(const services::edgar::Filing& filing) {
  auto xbrl = co_await client().xbrl(filing);
  if (!xbrl) co_return std::nullopt;
  co_return xbrl->statement(services::edgar::StatementKind::Income);
}

asio::awaitable<std::optional<IOpSec::FilingPeriod>> IOpSec::filingPeriod(const services::edgar::Company& company,
                                                                        const services::edgar::Filing& filing) {
  std::optional<hobkit::frame::Frame> statement;
  co_return co_await filingPeriod(company, filing, statement);
}

asio::awaitable<std::optional<IOpSec::FilingPeriod>> IOpSec::filingPeriod(
    const services::edgar::Company& company, const services::edgar::Filing& filing,
    std::optional<hobkit::frame::Frame>& statement) {
  const std::optional<SecFiscalCalendar> calendar = SecFiscalCalendar::fromText(company.fiscalYearEnd);
  const bool annual = filing.form.starts_with("10-K");
  if (calendar) {
    if (const auto end = services::edgar::facts_detail::parseDay(filing.reportDate)) {
      // A 10-K reports a fiscal year, a 10-Q one of its first three quarters; a period of report
      // that the calendar places otherwise (a changed fiscal year) is left to the statement.
      const std::optional<int> quarter = calendar->fiscalQuarter(*end);
      if (quarter && (*quarter == 4) == annual) co_return FilingPeriod{calendar->fiscalYear(*end), *quarter};
    }
  }
  statement = co_await incomeTable(filing);
  if (!statement) co_return std::nullopt;
  // The statement's first column of a span is the filing's own period (the reader puts it
  // first); one that is no quarter, year to date or year (a stub) does not tell it.
  for (const std::string& name : statement_table::periodColumns(*statement, services::edgar::kXbrlColumns)) {
    const auto p = secColumnPeriod(name);
    if (!p || !p->end || p->span == SecSpan::Instant) continue;
    if (p->span == SecSpan::Other) break;
    co_return FilingPeriod{secFiscalYear(calendar, *p->end, p->quarter), p->quarter};
  }
  co_return std::nullopt;
}

asio::awaitable<std::pair<std::optional<services::edgar::Filing>, std::optional<services::edgar::Filing>>> IOpSec::searchQuarters(
    const services::edgar::Company& company, std::optional<int> year, const std::vector<int>& quarters) {
  const bool isQ4 = std::find(quarters.begin(), quarters.end(), 4) != quarters.end();
  const std::string form = isQ4 ? "10-K" : "10-Q";
  const std::optional<SecFiscalCalendar> calendar = SecFiscalCalendar::fromText(company.fiscalYearEnd);
  // Without a year every year passes: the newest filing of the quarter is taken. The recent
  // filings are searched first; the overflow pages, which hold older filings only, are read only
  // when none of them answers.
  // The filings are listed as filed, no amendment read; only the amendments of the period found
  // are read (an amendment of another period, readable or not, cannot change the answer).
  std::set<std::string> seen;
  for (const bool fullHistory : kRecentThenOlder) {
    const auto filings = co_await listFilings(company, form, /*amendments=*/!isQ4, fullHistory);
    for (const services::edgar::Filing& found : filings) {
      if (!seen.insert(found.accessionNumber).second) continue;
      // An original's period is told without reading an amendment; an amendment's the same way
      // when the calendar tells it, else from its own statement.
      std::optional<hobkit::frame::Frame> table;
      const std::optional<FilingPeriod> own = co_await filingPeriod(company, found, table);
      if (!own || std::find(quarters.begin(), quarters.end(), own->quarter) == quarters.end()) continue;
      if (year && own->fiscalYear != *year) continue;
      // The report of that period as it stands: an amendment with statements of its own first.
      const std::vector<services::edgar::Filing> standing =
          co_await reportOfPeriod(client(), company, found, /*amendments=*/!isQ4, fullHistory);
      for (const services::edgar::Filing& filing : standing) {
        seen.insert(filing.accessionNumber);
        std::optional<hobkit::frame::Frame> ownTable;
        if (filing.accessionNumber == found.accessionNumber) ownTable = table;
        // Another filing of the listing counts only when it is of the same fiscal period.
        else if (co_await filingPeriod(company, filing, ownTable) != own)
          continue;
        // A filing of the period that was read and holds no income statement, or one that does
        // not report the period (a year to date alone), is passed over for an older one; one
        // whose own period is a stub ending on its period of report (after a merger) answers.
        // One that could not be fetched fails the line, naming its address and why: it is not a
        // filing that does not exist, and no other period stands in for it.
        if (!ownTable) ownTable = co_await incomeTable(filing);
        if (!ownTable || !secReportsOwnPeriod(*ownTable, calendar, own->fiscalYear, own->quarter, filing.reportDate))
          continue;
        if (isQ4) co_return std::pair{filing, filing};
        co_return std::pair{filing, std::nullopt};
      }
    }
  }
  co_return std::pair{std::nullopt, std::nullopt};
}

asio::awaitable<std::pair<std::optional<services::edgar::Filing>, std::optional<services::edgar::Filing>>> IOpSec::latestFilings(
    const services::edgar::Company& company) {
  // Only the newest report is wanted: the overflow pages, which hold filings older than every
  // recent one, are read only when the recent filings hold neither a 10-Q nor a 10-K.
  // The latest 10-Q as it stands: only its own period's amendments are read.
  auto tenQ = co_await latestReport(client(), company, "10-Q", kClientDefaultAmendments, /*fullHistory=*/false);
  auto tenK = co_await listFilings(company, "10-K", /*amendments=*/false, /*fullHistory=*/false);
  if (!tenQ && tenK.empty()) {
    tenQ = co_await latestReport(client(), company, "10-Q", kClientDefaultAmendments, /*fullHistory=*/true);
    tenK = co_await listFilings(company, "10-K", /*amendments=*/false, /*fullHistory=*/true);
  } else if (!tenQ) {
    // A 10-K among the recent filings and no 10-Q: any 10-Q is older than the 10-K, which is the
    // latest report. Its year's 10-Qs are not among the recent filings either, so no fourth
    // quarter is derived (that would read the overflow pages for them).
    co_return std::pair{tenK.front(), std::nullopt};
  }
  if (tenQ) {
    std::optional<services::edgar::Filing> annual;
    // A third-quarter report is followed by the fiscal year's 10-K, but only a 10-K filed after
    // that 10-Q closes its year.
    if (!tenK.empty() && filedAfter(tenK.front(), *tenQ)) {
      const std::optional<FilingPeriod> own = co_await filingPeriod(company, *tenQ);
      if (own && own->quarter == 3) annual = tenK.front();
    }
    co_return std::pair{*tenQ, annual};
  }
  if (!tenK.empty()) co_return std::pair{tenK.front(), tenK.front()};
  co_return std::pair{std::nullopt, std::nullopt};
}

asio::awaitable<void> IOpSec::warnOfOtherPeriod(const services::edgar::Company& company, const std::string& symbol,
                                                std::optional<int> year, const std::vector<int>& quarters,
                                                const services::edgar::Filing& shown) {
  // What was asked: "2023 Q1", "Q1 or Q3", "2024 Q4"; a year alone asks for no quarter.
  std::string asked;
  for (std::size_t i = 0; i < quarters.size(); ++i) asked += (i ? " or Q" : "Q") + std::to_string(quarters[i]);
  if (year) asked = quarters.empty() ? std::to_string(*year) : std::to_string(*year) + " " + asked;
  const std::optional<FilingPeriod> own = co_await filingPeriod(company, shown);
  // A year alone that the latest filing is of was answered as asked.
  if (quarters.empty() && own && year && own->fiscalYear == *year) co_return;
  // What is shown: the filing's period of report and its quarter ("FY" for a year's report).
  std::string period = shown.reportDate.empty() ? shown.accessionNumber : shown.reportDate;
  if (own) period += own->quarter == 4 && shown.form.starts_with("10-K") ? " (FY)" : " (Q" + std::to_string(own->quarter) + ")";
  const bool isQ4 = std::find(quarters.begin(), quarters.end(), 4) != quarters.end();
  const std::string searched = isQ4 ? "10-K" : "10-Q";
  if (quarters.empty())
    log::warning("[sec] no quarter named with {} for {}; showing the latest, {}", asked, symbol, period);
  else
    log::warning("[sec] no {} for {} among {}'s filings; showing the latest, {}", searched, asked, symbol, period);
}

asio::awaitable<Value> IOpSec::_earnings(std::string symbol, std::optional<int> year,
                                         std::optional<std::vector<int>> quarters, std::optional<long long> periods) {
  client();
  symbol = host::upper(symbol);
  log::info("[sec] Fetching earnings for {} year={} quarters={} periods={}", symbol, optText(year),
            quartersText(quarters), optText(periods));
  if (!_is_single_period(periods)) co_return co_await _earnings_multi_period(symbol, year, quarters, periods);

  const std::vector<int> wanted = quarters ? *quarters : std::vector<int>{};
  std::string failure;
  try {
    const services::edgar::Company company = co_await client().company(symbol);
    std::optional<services::edgar::Filing> filing, filing10k;
    if (!wanted.empty()) std::tie(filing, filing10k) = co_await searchQuarters(company, year, wanted);
    // No filing of the quarter asked: the latest answers, and a warning says so once the answer
    // is known. A year without a quarter is answered by the latest filing as well.
    const bool searchFailed = !filing && !wanted.empty();
    const bool fellBack = searchFailed || (!filing && year);
    if (!filing) std::tie(filing, filing10k) = co_await latestFilings(company);
    if (!filing) fail("No filings found for " + symbol);
    auto xbrl = co_await client().xbrl(*filing);
    if (!xbrl) fail("No XBRL data for " + symbol);

    const bool q4Asked = wanted.empty() || std::find(wanted.begin(), wanted.end(), 4) != wanted.end();
    if (filing10k && q4Asked) {
      // The year asked names the fourth quarter only when the search found its 10-K; the latest
      // 10-K that stands in for it is of its own year.
      std::optional<int> fyYear = searchFailed ? std::nullopt : year;
      if (!fyYear) {
        // The 10-K's own fiscal year; a 10-K whose period cannot be told leaves it absent.
        if (const auto own = co_await filingPeriod(company, *filing10k)) fyYear = own->fiscalYear;
      }
      Value q4 = co_await _calculate_q4_segments(company, fyYear);
      if (!q4.empty()) {
        // The consolidated figures stay the 10-K's own (full-year) periods; only the segments
        // are the derived fourth quarter, named apart.
        const std::string label = "Q4 " + std::to_string(*fyYear);
        auto xbrl10k = co_await client().xbrl(*filing10k);
        Value out;
        try {
          out = co_await _earnings_single_period(symbol, *filing10k, std::move(xbrl10k), std::move(q4));
        } catch (const Failure& f) {
          // The failed fourth quarter's answer names the quarter it was for.
          Value answer = f.result();
          answer["periods"] = Value::array({label});
          throw Failure(f.report(), std::move(answer), f.level());
        }
        out["segments_period"] = label;
        if (fellBack) co_await warnOfOtherPeriod(company, symbol, year, wanted, *filing10k);
        co_return out;
      }
    }
    Value out = co_await _earnings_single_period(symbol, *filing, std::move(xbrl));
    if (fellBack) co_await warnOfOtherPeriod(company, symbol, year, wanted, *filing);
    co_return out;
  } catch (const Failure&) {
    throw;
  } catch (const std::exception& e) {
    if (!isFailure()) throw;
    failure = e.what();
  }
  fail("Failed to fetch XBRL data: " + failure, fmt::format("[sec] Error in XBRL fetch for {}: {}", symbol, failure));
}

asio::awaitable<Value> IOpSec::_earnings_single_period(std::string symbol, const services::edgar::Filing& filing,
                                                       std::shared_ptr<const services::edgar::XbrlData> xbrl,
                                                       std::optional<Value> segments) {
  std::string failure;
  try {
    if (!xbrl) fail("No XBRL data for " + symbol);
    std::optional<hobkit::frame::Frame> table = xbrl->statement(services::edgar::StatementKind::Income);
    if (!table) fail("No income statement found for " + symbol);
    if (table->empty()) fail("Cannot convert income statement to table for " + symbol);
    const std::vector<std::string> periodCols = statement_table::periodColumns(*table, services::edgar::kXbrlColumns);
    if (periodCols.empty()) fail("No period columns found for " + symbol);
    Value consolidated = _extract_metrics(&*table, periodCols);
    warnOfMissingMetrics(symbol, consolidated, "the income statement of " + filing.form + " " + filing.accessionNumber);
    if (periodCols.size() >= 2) _calculate_comparisons(consolidated, periodCols);
    if (!segments) segments = _extract_segments(*table, periodCols);
    Value out = Value::object();
    out["symbol"] = symbol;
    out["periods"] = periodCols;
    out["consolidated"] = std::move(consolidated);
    out["segments"] = std::move(*segments);
    co_return out;
  } catch (const Failure&) {
    throw;
  } catch (const std::exception& e) {
    if (!isFailure()) throw;
    failure = e.what();
  }
  fail("Failed to fetch single period data: " + failure,
       fmt::format("[sec] Error in single period fetch for {}: {}", symbol, failure));
}

asio::awaitable<Value> IOpSec::_earnings_multi_period(std::string symbol, std::optional<int> year,
                                                      std::optional<std::vector<int>> quarters,
                                                      std::optional<long long> periods) {
  const services::edgar::Company company = co_await companyOrFail(client(), symbol);
  std::string failure;

  try {
    auto facts = co_await client().facts(company);
    if (!facts) fail("No facts found for " + symbol);
    std::optional<hobkit::frame::Frame> table = facts->statement(services::edgar::StatementKind::Income, 16, false);
    if (!table) fail("No income statement found for " + symbol);
    const std::vector<std::string> allCols = statement_table::periodColumns(*table, services::edgar::kFactsColumns);
    if (allCols.empty()) fail("No period columns found for " + symbol);
    std::vector<std::string> display = _extract_display_periods(allCols, year, quarters, periods);
    if (display.empty())
      fail("No data found for specified filters (year=" + optText(year) + ", quarters=" + quartersText(quarters) +
           ")");
    warnOfFewerQuarters("sec", company, "the income statement", periods, display.size());
    Value metrics = _extract_metrics(&*table, allCols);
    warnOfMissingMetrics(symbol, metrics, "the company facts' income statement");
    _calculate_comparisons(metrics, allCols);
    Value filter = Value::object();
    filter["year"] = optValue(year);
    filter["quarters"] = optValue(quarters);
    filter["periods"] = optValue(periods);
    Value out = Value::object();
    out["symbol"] = symbol;
    out["filter"] = std::move(filter);
    out["periods"] = std::move(display);
    out["consolidated"] = std::move(metrics);
    co_return out;
  } catch (const Failure&) {
    throw;
  } catch (const std::exception& e) {
    if (!isFailure()) throw;
    failure = e.what();
  }
  fail("Failed to fetch multi-period data: " + failure,
       fmt::format("[sec] Error fetching multi-period data for {}: {}", symbol, failure));
}

// ---------------------------------------------------------------- metrics

std::optional<double> IOpSec::_safe_parse(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) {
    const double x = v.get<double>();
    if (std::isnan(x)) return std::nullopt;
    return x;
  }
  std::string text;
  for (char c : statement_table::textOf(v))
    if (c != '%' && c != ',') text += c;
  const std::string_view t = pytext::strip(text);
  if (t.empty() || t == "-" || t == "N/A" || t == "nan") return std::nullopt;
  try {
    return hobkit::dispatch::detail::parseReal(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Value IOpSec::_extract_metrics(const hobkit::frame::Frame* df, const std::vector<std::string>& period_cols) {
  Value result = Value::object();
  if (!df || df->empty() || period_cols.empty()) return result;
  auto valuesOf = [&](std::size_t row, bool perShare) {
    Value values = Value::object();
    for (const std::string& col : period_cols)
      if (auto x = _safe_parse(statement_table::cellOf(*df, row, col)))
        values[col] = perShare ? *x : *x / statement_table::kMillion;
    return values;
  };
  const auto& rules = secMetricRules();
  const std::vector<std::optional<std::size_t>> rows =
      statement_table::figureRows(*df, rules, [&](std::size_t row) { return !valuesOf(row, true).empty(); });
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rows[i]) continue;
    const bool perShare = rules[i].amounts == statement_table::Amounts::PerShare;
    result[rules[i].name] = Value{{"values", valuesOf(*rows[i], perShare)}};
  }
  static const Value empty = Value::object();
  const Value& oi = result.contains("Operating Income") ? result["Operating Income"]["values"] : empty;
  const Value& rev = result.contains("Revenue") ? result["Revenue"]["values"] : empty;
  if (!oi.empty() && !rev.empty()) {
    Value margins = Value::object();
    for (const std::string& col : period_cols) {
      if (!oi.contains(col) || !rev.contains(col)) continue;
      const double r = rev[col].get<double>();
      if (r != 0) margins[col] = oi[col].get<double>() / r;
    }
    if (!margins.empty()) {
      Value rec = Value::object();
      rec["values"] = std::move(margins);
      rec["is_ratio"] = true;
      result["Operating Margin"] = std::move(rec);
    }
  }
  return result;
}

std::vector<std::string> IOpSec::_missing_metrics(const Value& metrics) {
  std::vector<std::string> out;
  for (const statement_table::FigureRule& rule : secMetricRules())
    if (!metrics.contains(rule.name)) out.push_back(rule.name);
  return out;
}

Value& IOpSec::_calculate_comparisons(Value& metrics, const std::vector<std::string>& period_cols) {
  if (period_cols.size() < 2) return metrics;
  // Each column's partners, by the periods the names stand for (the first fitting column).
  std::vector<std::optional<SecColumnPeriod>> kinds;
  for (const std::string& col : period_cols) kinds.push_back(secColumnPeriod(col));
  std::vector<std::optional<std::size_t>> yearBefore(period_cols.size()), quarterBefore(period_cols.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!kinds[i]) continue;
    for (std::size_t j = 0; j < kinds.size(); ++j) {
      if (j == i || !kinds[j]) continue;
      if (!yearBefore[i] && secYearBefore(*kinds[i], *kinds[j])) yearBefore[i] = j;
      if (!quarterBefore[i] && secQuarterBefore(*kinds[i], *kinds[j])) quarterBefore[i] = j;
    }
  }
  for (auto& [name, record] : metrics.items()) {
    if (!record.is_object() || !record.contains("values")) continue;
    const bool isRatio = record.value("is_ratio", false);
    const Value& values = record["values"];
    Value yoy = Value::object(), qoq = Value::object();
    auto priorAt = [&](std::optional<std::size_t> i) -> std::optional<double> {
      if (!i || !values.contains(period_cols[*i])) return std::nullopt;
      const Value& v = values[period_cols[*i]];
      if (!v.is_number() || v.get<double>() == 0) return std::nullopt;
      return v.get<double>();
    };
    for (std::size_t i = 0; i < period_cols.size(); ++i) {
      const std::string& col = period_cols[i];
      if (!values.contains(col) || !values[col].is_number()) continue;
      const double curr = values[col].get<double>();
      if (auto p = priorAt(quarterBefore[i])) qoq[col] = comparison(curr, *p, period_cols[*quarterBefore[i]], isRatio);
      if (auto p = priorAt(yearBefore[i])) yoy[col] = comparison(curr, *p, period_cols[*yearBefore[i]], isRatio);
    }
    if (!yoy.empty()) record["yoy"] = std::move(yoy);
    if (!qoq.empty()) record["qoq"] = std::move(qoq);
  }
  return metrics;
}

// ---------------------------------------------------------------- segments

Value IOpSec::_extract_segments(const hobkit::frame::Frame& df, const std::vector<std::string>& period_cols,
                                const std::optional<std::string>& seg_col) {
  Value result = Value::object();
  std::set<std::string> seen;
  const bool single = seg_col && !seg_col->empty();
  for (std::size_t row = 0; row < df.size(); ++row) {
    if (!isSegmentRow(df, row)) continue;
    const std::string label = statement_table::textOf(statement_table::cellOf(df, row, "label"));
    const std::string conceptText = statement_table::textOf(statement_table::cellOf(df, row, "concept"));
    if (label.empty() || seen.contains(label)) continue;
    if (single) {
      // A row that is no revenue, cost or operating line leaves its label to a later row.
      if (!containsAny(host::lower(conceptText), std::array<std::string_view, 3>{"revenue", "cost", "operating"}))
        continue;
      seen.insert(label);
      if (auto x = _safe_parse(statement_table::cellOf(df, row, *seg_col)))
        result[label] = *x / statement_table::kMillion;
      continue;
    }
    seen.insert(label);
    Value values = Value::object();
    for (const std::string& col : period_cols)
      if (auto x = _safe_parse(statement_table::cellOf(df, row, col))) values[col] = *x / statement_table::kMillion;
    if (values.empty()) continue;
    const std::string low = host::lower(label);
    const char* kind =
        (statement_table::contains(conceptText, "Revenue") || statement_table::contains(low, "revenue")) ? "revenue"
        : (statement_table::contains(conceptText, "Cost") || statement_table::contains(low, "cost"))     ? "cost"
        : (statement_table::contains(conceptText, "Operating") || statement_table::contains(low, "operating"))
            ? "operating_income"
            : "other";
    if (!result.contains(kind)) result[kind] = Value::object();
    result[kind][label] = Value{{"values", std::move(values)}};
  }
  return result;
}

asio::awaitable<Value> IOpSec::_get_xbrl_segments_for_filing(const services::edgar::Company& company, std::string form,
                                                             int year, int quarter) {
  std::optional<std::vector<services::edgar::Filing>> recent;
  std::string failure;
  try {
    recent = co_await listFilings(company, form, kClientDefaultAmendments, /*fullHistory=*/false);
  } catch (const std::exception& e) {
    if (!isFailure()) throw;
    failure = e.what();
  }
  if (!recent) {
    log::warning("[sec] Failed to get Q{} segments for {}: {}", quarter, company.text(), failure);
    co_return Value::object();
  }
  co_return co_await segmentsOfPeriod(company, form, kClientDefaultAmendments, *recent, year, quarter);
}

asio::awaitable<Value> IOpSec::segmentsOfPeriod(const services::edgar::Company& company, const std::string& form,
                                                bool amendments, const std::vector<services::edgar::Filing>& recent,
                                                int year, int quarter) {
  std::string failure;
  try {
    const std::optional<SecFiscalCalendar> calendar = SecFiscalCalendar::fromText(company.fiscalYearEnd);
    // The recent filings first; the overflow pages' older ones only when none of them answers.
    std::set<std::string> seen;
    std::vector<services::edgar::Filing> everyFiling;
    for (const bool fullHistory : kRecentThenOlder) {
      if (fullHistory) everyFiling = co_await listFilings(company, form, amendments, /*fullHistory=*/true);
      for (const services::edgar::Filing& filing : fullHistory ? everyFiling : recent) {
        if (!seen.insert(filing.accessionNumber).second) continue;
        // The filing of the fiscal year and quarter, by its own period: a first quarter that ends
        // in the calendar year before its fiscal year's is found all the same. Telling the period
        // may already have read the statement; otherwise it is read now, once.
        std::optional<hobkit::frame::Frame> table;
        if (co_await filingPeriod(company, filing, table) != FilingPeriod{year, quarter}) continue;
        // The report of that period as it stands: only its own amendments are read.
        const std::vector<services::edgar::Filing> standing =
            co_await reportOfPeriod(client(), company, filing, amendments, fullHistory);
        for (const services::edgar::Filing& candidate : standing) {
          seen.insert(candidate.accessionNumber);
          std::optional<hobkit::frame::Frame> own;
          if (candidate.accessionNumber == filing.accessionNumber) own = table;
          // Another filing of the listing counts only when it is of the same fiscal period.
          else if (co_await filingPeriod(company, candidate, own) != FilingPeriod{year, quarter})
            continue;
          if (!own) own = co_await incomeTable(candidate);
          if (!own) continue;
          // Its column of that period: the quarter (not the year to date) or the fiscal year.
          if (const auto col = secColumnOfPeriod(*own, calendar, year, quarter))
            co_return _extract_segments(*own, {}, *col);
        }
      }
    }
    co_return Value::object();
  } catch (const std::exception& e) {
    if (!isFailure()) throw;
    failure = e.what();
  }
  log::warning("[sec] Failed to get Q{} segments for {}: {}", quarter, company.text(), failure);
  co_return Value::object();
}

asio::awaitable<Value> IOpSec::_calculate_q4_segments(const services::edgar::Company& company, std::optional<int> year) {
  if (!year) throw std::invalid_argument("_calculate_q4_segments: year must be an integer, not None");
  // Sums of the three quarters per label, and how many quarters gave the label a value. Only a
  // label that all three report is derived, so a quarter without segments (none reported, or
  // its filing not found or not read, with a warning) derives nothing: the quarters after it
  // and the year are not asked for.
  std::map<std::string, std::pair<double, int>> sums;
  const std::string quarterForm = "10-Q";
  for (int q = 1; q <= 3; ++q) {
    Value seg = co_await _get_xbrl_segments_for_filing(company, quarterForm, *year, q);
    if (seg.empty()) co_return Value::object();
    for (auto& [label, v] : seg.items()) {
      auto& [sum, count] = sums[label];
      sum += v.get<double>();
      count += 1;
    }
  }

  // The fiscal year's segments from the original 10-K of that year (amendments are not read).
  std::optional<std::vector<services::edgar::Filing>> annual;
  std::string failure;
  try {
    annual = co_await listFilings(company, "10-K", /*amendments=*/false, /*fullHistory=*/false);
  } catch (const std::exception& e) {
    if (!isFailure()) throw;
    failure = e.what();
  }
  if (!annual) {
    log::warning("[sec] Failed to get FY segments: {}", failure);
    co_return Value::object();
  }
  const Value fy = co_await segmentsOfPeriod(company, "10-K", /*amendments=*/false, *annual, *year, 4);
  if (fy.empty()) co_return Value::object();

  Value kinds = Value::object();
  for (const char* k : {"revenue", "cost", "operating_income"}) kinds[k] = Value::object();
  for (auto& [label, fyValue] : fy.items()) {
    auto it = sums.find(label);
    if (it == sums.end() || it->second.second != 3 || it->second.first == 0) continue;
    const double q4 = pytext::round(fyValue.get<double>() - it->second.first, 3);
    const char* kind =
        (statement_table::contains(label, "Cost") || statement_table::contains(label, "cost")) ? "cost"
        : (statement_table::contains(label, "Operating") || statement_table::contains(label, "operating"))
            ? "operating_income"
            : "revenue";
    kinds[kind][label] = Value{{"values", Value{{"Q4", q4}}}};
  }
  Value out = Value::object();
  for (auto& [k, v] : kinds.items())
    if (!v.empty()) out[k] = v;
  co_return out;
}

namespace sec {
void load() {
  command<IOpSec>({"sec"}, R"(SEC EDGAR financial data from SEC XBRL filings.

  sec SYMBOL [year] [quarter] [periods]

  Revenue, operating income, net income, EPS and operating margin from the income statement,
  with quarter-over-quarter and year-over-year changes; money in millions (a loss negative),
  changes as fractions. A figure the statement does not give is named in a warning.
  p1 (the default) reads one 10-Q or 10-K with its segment breakdown (a fourth quarter adds the
  fourth-quarter segments derived from the 10-K and the three 10-Qs); p4, p8 or all give the trend
  over the company facts' quarters. A year is the fiscal year, named by the calendar year in
  which it ends, in both; changes compare a quarter with the quarter before ("qoq") and a period
  with the same span a year earlier ("yoy").

    sec MSFT            latest filing
    sec MSFT 2024 q2    the 10-Q of fiscal 2024's second quarter
    sec MSFT 2024 q4    the 10-K of fiscal 2024
    sec MSFT p8         the latest eight quarters)");
}
}  // namespace sec

}  // namespace quorvex::cmds::quotes
