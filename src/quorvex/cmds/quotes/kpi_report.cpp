// kpi-report: key figures of a listed company from its SEC XBRL statements.
//
//   kpi-report AAPL          income statement, balance sheet and cash flow of the latest 10-Q
//   kpi-report AAPL IS p8    the income statement's KPIs over the company facts' quarters
//
// Every EDGAR operation is awaited (requests are asynchronous, parsing runs on the worker pool),
// so the console stays live while the kinds are fetched one after another.
#include "quorvex/cmds/quotes/kpi_report.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "quorvex/cmds/quotes/sec.hpp"
#include "quorvex/cmds/quotes/statement_table.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::cmds::quotes {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace kpi_report {

// Each KPI: its keywords (with the exclusions that keep look-alike lines out), then its standard
// concepts, which are looked for first. Revenue, operating income and net income are the rules
// the statement commands share, a loss's captions included.
const std::map<std::string, kpi_report::KpiRules, std::less<>> KPI_KEYWORDS = {
    {"IS",
     {
         statement_table::revenueFigure(),
         {"Gross Profit", {"gross profit"}, {}, false, {"us-gaap:GrossProfit"}},
         statement_table::operatingIncomeFigure(),
         statement_table::netIncomeFigure(),
         // Filings label the per-share lines "Diluted" and "Basic" under an "Earnings per share"
         // heading: the run-together concept names find them ("us-gaap:EarningsPerShareDiluted").
         {"EPS (Diluted)",
          {"diluted earnings per share", "eps diluted", "earningspersharediluted", "earningspersharebasicanddiluted"},
          {},
          false,
          {"us-gaap:EarningsPerShareDiluted", "us-gaap:EarningsPerShareBasicAndDiluted"}},
         {"EPS (Basic)",
          {"basic earnings per share", "earnings per share basic", "earningspersharebasic"},
          {},
          false,
          {"us-gaap:EarningsPerShareBasic", "us-gaap:EarningsPerShareBasicAndDiluted"}},
     }},
    {"BS",
     {
         {"Total Assets", {"total assets"}, {}, false, {"us-gaap:Assets"}},
         {"Total Liabilities", {"total liabilities"}, {"equity", "shareholders"}, false, {"us-gaap:Liabilities"}},
         // Typographic apostrophes are plain ones in the label text: "shareholders’" reads
         // "shareholders'". The line of liabilities and equity together is no equity total.
         {"Total Equity",
          {"total equity", "total shareholders equity", "total stockholders equity", "total shareholders' equity",
           "total stockholders' equity"},
          {"liabilities"},
          false,
          {"us-gaap:StockholdersEquity",
           "us-gaap:StockholdersEquityIncludingPortionAttributableToNoncontrollingInterest"}},
         {"Cash & Equivalents",
          {"cash and cash equivalents"},
          {},
          false,
          {"us-gaap:CashAndCashEquivalentsAtCarryingValue", "us-gaap:Cash"}},
         // The part of the debt due within a year is no long-term debt ("Current portion of
         // long-term debt", "Long-term debt, current maturities"); "net of current portion" is.
         {"Long-term Debt",
          {"long-term debt"},
          {"current portion of", "current maturities of", "long-term debt current", "due within one year",
           "longtermdebtcurrent"},
          false,
          {"us-gaap:LongTermDebtNoncurrent", "us-gaap:LongTermDebtAndCapitalLeaseObligations"}},
         // Intangible assets "excluding goodwill" name the word but are not goodwill.
         {"Goodwill", {"goodwill"}, {"excluding goodwill", "excludinggoodwill"}, false, {"us-gaap:Goodwill"}},
     }},
    {"CF",
     {
         {"Operating Cash Flow",
          {"net cash provided by operating activities", "net cash from operating"},
          {},
          false,
          {"us-gaap:NetCashProvidedByUsedInOperatingActivities",
           "us-gaap:NetCashProvidedByUsedInOperatingActivitiesContinuingOperations"}},
         {"Capital Expenditure",
          {"capital expenditures", "purchase of property", "purchases of property", "additions to property"},
          {},
          false,
          {"us-gaap:PaymentsToAcquirePropertyPlantAndEquipment", "us-gaap:PaymentsToAcquireProductiveAssets"}},
         {"Investing Cash Flow",
          {"net cash used in investing activities", "net cash provided by investing"},
          {},
          false,
          {"us-gaap:NetCashProvidedByUsedInInvestingActivities",
           "us-gaap:NetCashProvidedByUsedInInvestingActivitiesContinuingOperations"}},
         {"Financing Cash Flow",
          {"net cash used in financing activities", "net cash provided by financing"},
          {},
          false,
          {"us-gaap:NetCashProvidedByUsedInFinancingActivities",
           "us-gaap:NetCashProvidedByUsedInFinancingActivitiesContinuingOperations"}},
         {"Share Buybacks",
          {"repurchase of common stock", "share repurchase"},
          {},
          false,
          {"us-gaap:PaymentsForRepurchaseOfCommonStock"}},
     }},
};

const std::map<std::string, services::edgar::StatementKind, std::less<>> STATEMENT_METHODS = {
    {"IS", services::edgar::StatementKind::Income},
    {"BS", services::edgar::StatementKind::Balance},
    {"CF", services::edgar::StatementKind::CashFlow},
};

}  // namespace kpi_report

namespace {

// Inside a guard's catch: whether the failure is a cancellation, which must pass on.
bool isCancelled() { return hobkit::blocking::isCancellation(std::current_exception()); }

// The company-facts statement of a kind code; none for a kind the facts do not build.
std::optional<services::edgar::StatementKind> factsStatementOf(std::string_view kind) {
  if (kind == kpi_report::KIND_IS) return services::edgar::StatementKind::Income;
  if (kind == kpi_report::KIND_BS) return services::edgar::StatementKind::Balance;
  return std::nullopt;
}

// The first `periods` columns; 0 or none: all of them; -n: all but the last n (as sec shows them).
std::vector<std::string> shownColumns(const std::vector<std::string>& all, std::optional<long long> periods) {
  return IOpSec::_extract_display_periods(all, std::nullopt, std::nullopt, periods);
}

}  // namespace

// ---------------------------------------------------------------- words

std::vector<DArg> IOpKpiReport::argmap() {
  return {
      DArg("symbol", &IOpKpiReport::symbol).defaultValue("").desc("Stock symbol"),
      DArg("kind", &IOpKpiReport::kind).defaultValue("").desc("Statement kind: IS/BS/CF (default: all)"),
      DArg("periods_str", &IOpKpiReport::periods_str).defaultValue("").desc("Periods: p1/p4/p8/all"),
  };
}

std::optional<long long> IOpKpiReport::_parse_periods(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  const std::string word(pytext::strip(host::lower(raw)));
  if (word == "all" || word == "p0" || !word.starts_with('p')) return std::nullopt;
  try {
    return hobkit::dispatch::detail::parseInteger(pytext::strip(std::string_view(word).substr(1)));
  } catch (const std::exception&) {
    return std::nullopt;  // not a whole number, or one beyond 64 bits
  }
}

bool IOpKpiReport::_is_multi_period(std::optional<long long> periods) { return periods.has_value(); }

std::string IOpKpiReport::periodLabel(std::string_view column) {
  return std::string(column.substr(0, column.find(" (")));
}

// ---------------------------------------------------------------- run

services::edgar::Edgar& IOpKpiReport::client() {
  if (!edgar_) edgar_ = edgarSource(*this);
  return *edgar_;
}

void IOpKpiReport::checkRunWords() {
  if (statement_table::normalised(symbol).empty())
    throw Failure("", errorResult("Symbol is required. Usage: kpi-report <symbol> [kind]"));
  const std::string kindCode = statement_table::normalised(kind);
  if (!kindCode.empty() && !kpi_report::STATEMENT_METHODS.contains(kindCode))
    throw Failure("", errorResult("Invalid kind '" + kindCode + "'. Use IS, BS, CF, or omit for all."));
  // A periods word that names no count is refused, not read as the latest filing.
  if (!periods_str.empty() && !statement_table::isPeriodsWord(periods_str))
    throw Failure("", errorResult(statement_table::notAPeriodsWord(periods_str)));
}

asio::awaitable<Value> IOpKpiReport::run() {
  // The client and its access identity come first, whatever the words.
  client();
  checkRunWords();
  const std::string sym = statement_table::normalised(symbol);
  const std::string kindCode = statement_table::normalised(kind);
  const std::optional<long long> periods = _parse_periods(periods_str);
  const std::vector<std::string> kinds =
      kindCode.empty() ? std::vector<std::string>{std::string(kpi_report::KIND_IS), std::string(kpi_report::KIND_BS),
                                                  std::string(kpi_report::KIND_CF)}
                       : std::vector<std::string>{kindCode};

  const services::edgar::Company company = co_await companyOrFail(client(), sym);

  Value result = Value::object();
  result["symbol"] = sym;
  bool kindFailed = false;
  for (const std::string& k : kinds) {
    try {
      Value entry = co_await _fetch_kpis(company, k, periods);
      kindFailed = kindFailed || (entry.is_object() && entry.contains("error"));
      if (entry.is_object() && !entry.empty()) result[k] = std::move(entry);
    } catch (const std::exception& e) {
      if (isCancelled()) throw;
      log::error("[kpi-report] Error fetching {}: {}", k, e.what());
      result[k] = errorResult(e.what());
      kindFailed = true;
    }
  }
  // A kind that could not be reported fails the line, whatever the others gave; each kind's
  // failure was logged where it happened, and the report with every kind is the answer.
  if (kindFailed) throw Failure("", std::move(result));
  co_return result;
}

asio::awaitable<Value> IOpKpiReport::_fetch_kpis(const services::edgar::Company& company, std::string kind,
                                                 std::optional<long long> periods) {
  const services::edgar::StatementKind method = kpi_report::STATEMENT_METHODS.at(kind);
  const kpi_report::KpiRules& keywords = kpi_report::KPI_KEYWORDS.at(kind);
  if (_is_multi_period(periods)) co_return co_await _fetch_multi_period(company, kind, method, keywords, periods);
  co_return co_await _fetch_single_period(company, kind, method, keywords);
}

// ---------------------------------------------------------------- fetch

asio::awaitable<std::optional<services::edgar::Filing>> IOpKpiReport::_get_latest_filing(
    services::edgar::Edgar& client, const services::edgar::Company& company) {
  // The latest 10-Q as it stands (an amendment of its period carrying statements stands in).
  const bool amendments = services::edgar::FilingQuery{}.amendments;
  if (auto tenQ = co_await latestReport(client, company, "10-Q", amendments, /*fullHistory=*/false)) co_return tenQ;
  // A company without a 10-Q among its recent filings reports every statement, the cash flow
  // included, from its latest 10-K.
  co_return co_await latestReport(client, company, "10-K", amendments, /*fullHistory=*/false);
}

asio::awaitable<Value> IOpKpiReport::_fetch_single_period(const services::edgar::Company& company, std::string kind,
                                                          services::edgar::StatementKind method,
                                                          const kpi_report::KpiRules& keywords) {
  std::string failure;
  try {
    const std::optional<services::edgar::Filing> filing = co_await _get_latest_filing(client(), company);
    if (!filing) co_return errorResult("No filing found for " + kind);
    const std::shared_ptr<const services::edgar::XbrlData> xbrl = co_await client().xbrl(*filing);
    if (!xbrl) co_return errorResult("No XBRL data for " + kind);
    const std::optional<hobkit::frame::Frame> table = xbrl->statement(method);
    if (!table) co_return errorResult(kind + " not available in latest filing");
    if (table->empty()) co_return errorResult(kind + " data empty");
    const std::vector<std::string> periodCols = statement_table::periodColumns(*table, services::edgar::kXbrlColumns);
    if (periodCols.empty()) co_return errorResult("No period columns found");
    // The first period column is the latest period.
    const std::string& latest = periodCols.front();
    Value out = Value::object();
    out["period"] = periodLabel(latest);
    out["metrics"] = _extract_kpis(*table, keywords, {latest});
    co_return out;
  } catch (const std::exception& e) {
    if (isCancelled()) throw;
    failure = e.what();
  }
  log::error("[kpi-report] Error in single period {}: {}", kind, failure);
  co_return errorResult(failure);
}

asio::awaitable<Value> IOpKpiReport::_fetch_multi_period(const services::edgar::Company& company, std::string kind,
                                                         services::edgar::StatementKind method,
                                                         const kpi_report::KpiRules& keywords,
                                                         std::optional<long long> periods) {
  std::string failure;
  try {
    const std::shared_ptr<const services::edgar::FactsData> facts = co_await client().facts(company);
    if (!facts) co_return errorResult("No facts for " + kind);
    // The company facts carry no cash-flow statement: its KPIs come from the latest filing, and
    // a warning says that this is not the quarters asked.
    if (kind == kpi_report::KIND_CF) {
      Value latest = co_await _fetch_single_period(company, kind, method, keywords);
      if (latest.is_object() && latest.contains("period"))
        log::warning("[kpi-report] no cash flow for p{} among {}'s company facts; showing the latest filing's, {}",
                     periods.value_or(0), companyWord(company), latest["period"].get<std::string>());
      co_return latest;
    }
    std::optional<hobkit::frame::Frame> table;
    if (const auto statement = factsStatementOf(kind))
      table = facts->statement(*statement, statement_table::kFactsPeriods, /*annual=*/false);
    if (!table) co_return errorResult(kind + " not available");
    if (table->empty()) co_return errorResult(kind + " data empty");
    const std::vector<std::string> allCols = statement_table::periodColumns(*table, services::edgar::kFactsColumns);
    if (allCols.empty()) co_return errorResult("No period columns found");
    std::vector<std::string> labels;
    for (const std::string& c : shownColumns(allCols, periods)) labels.push_back(periodLabel(c));
    warnOfFewerQuarters("kpi-report", company, kind, periods, labels.size());
    Value out = Value::object();
    out["periods"] = std::move(labels);
    // Every column's values, also of the columns not shown.
    out["metrics"] = _extract_kpis(*table, keywords, allCols);
    co_return out;
  } catch (const std::exception& e) {
    if (isCancelled()) throw;
    failure = e.what();
  }
  log::error("[kpi-report] Error in multi period {}: {}", kind, failure);
  co_return errorResult(failure);
}

// ---------------------------------------------------------------- extraction

Value IOpKpiReport::_extract_kpis(const hobkit::frame::Frame& df, const kpi_report::KpiRules& keywords,
                                  const std::vector<std::string>& period_cols) {
  struct Found {
    Value values;
    bool perShare = false;
  };
  // The row's values over the columns read, or none when it has no number there.
  auto valuesOf = [&](std::size_t row) -> std::optional<Found> {
    const bool perShare = statement_table::amountsOf(df, row) == statement_table::Amounts::PerShare;
    Value values = Value::object();
    for (const std::string& col : period_cols) {
      const std::optional<double> x = statement_table::readAmount(statement_table::cellOf(df, row, col));
      if (!x) continue;
      values[col] = perShare ? *x : pytext::round(*x / statement_table::kMillion, 3);
    }
    if (values.empty()) return std::nullopt;
    return Found{std::move(values), perShare};
  };

  const std::vector<std::optional<std::size_t>> rows =
      statement_table::figureRows(df, keywords, [&](std::size_t row) { return valuesOf(row).has_value(); });
  Value result = Value::object();
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (!rows[i]) continue;
    Found found = *valuesOf(*rows[i]);
    Value entry = Value::object();
    entry["values"] = std::move(found.values);
    entry["unit"] = found.perShare ? "USD/share" : "USD million";
    result[keywords[i].name] = std::move(entry);
  }
  return result;
}

namespace kpi_report {
void load() {
  command<IOpKpiReport>({"kpi-report", "kpireport", "krep"}, R"(Financial KPI summary from SEC XBRL filings.

  kpi-report SYMBOL [IS|BS|CF] [p1|p4|p8|all]

  Key figures of the income statement (IS), balance sheet (BS) and cash-flow statement (CF), or
  of one of them: money in millions, per-share amounts as reported. Without a period count (or
  with all or p0) each comes from the latest 10-Q (the latest 10-K when there is no 10-Q); pN
  gives the company facts' latest N quarters (the cash flow still from the latest filing). A
  period word other than these is refused.

    kpi-report AAPL           all three, latest filing
    kpi-report AAPL IS p8     income statement, eight quarters)");
}
}  // namespace kpi_report

}  // namespace quorvex::cmds::quotes
