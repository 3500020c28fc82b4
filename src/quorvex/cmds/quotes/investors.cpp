// investors: an institutional manager's 13F-HR holdings and their changes from the quarter before.
//
//   investors 1067983              every holding of the latest 13F-HR, in the filing's order
//   investors BRK-B top 10         its first ten holdings
//   inv 0001067983 changes         the holdings grouped as increased, reduced and unchanged
//
// Every EDGAR operation is awaited: requests are asynchronous and the 13F documents are parsed on
// the worker pool, so the console stays live while a large information table is read.
#include "quorvex/cmds/quotes/investors.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "quorvex/cmds/quotes/statement_table.hpp"
#include "quorvex/host/helpers.hpp"

namespace quorvex::cmds::quotes {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace pytext = hobkit::pytext;

namespace {

// "0001067983" as "1067983"; zeros only as "0"; the empty text stays empty.
std::string withoutLeadingZeros(std::string_view cik) {
  if (cik.empty()) return {};
  const std::size_t first = cik.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(cik.substr(first));
}

// The name the user typed a ticker for, else the filer's name on the report, else "".
std::string managerName(const std::optional<std::string>& company_name, const services::edgar::ThirteenF& report) {
  if (company_name && !company_name->empty()) return *company_name;
  return report.filerName;
}

// The keys both formatters begin with.
Value header(const services::edgar::Company& company, const std::optional<std::string>& company_name,
             const services::edgar::ThirteenF& report) {
  Value out = Value::object();
  out["manager"] = managerName(company_name, report);
  out["cik"] = withoutLeadingZeros(company.cik);
  out["report_period"] = report.reportPeriod;
  return out;
}

// The category of a comparison row's status: INCREASED, DECREASED and UNCHANGED in any case,
// every other text (blanks around included) unchanged.
const char* categoryOf(const std::string& status) {
  const std::string s = host::upper(status);
  if (s == "INCREASED") return "increased";
  if (s == "DECREASED") return "reduced";
  return "unchanged";
}

// Cover total and holdings' sum further apart than this (either way) disagree beyond the
// thousandfold of a unit mix-up, which the 13F reader reconciles.
constexpr double kTotalMismatch = 1000 * services::edgar::kThirteenFRatioSlack;

// The sum of the holdings' values as the snapshot cleans them; an infinite cell adds nothing.
double investorsValueSum(const hobkit::frame::Frame& table) {
  double sum = 0;
  for (std::size_t row = 0; row < table.size(); ++row) {
    const Value v = statement_table::cellOf(table, row, "Value");
    if (v.is_number_float() && std::isinf(v.get<double>())) continue;
    sum += static_cast<double>(IOpInvestors::_safe_int(v));
  }
  return sum;
}

}  // namespace

// ---------------------------------------------------------------- arguments

std::vector<DArg> IOpInvestors::argmap() {
  return {
      DArg("symbol_or_cik", &IOpInvestors::symbol_or_cik)
          .defaultValue("")
          .desc("CIK number or ticker (e.g., 1067983 or BRK-B)"),
      DArg("action", &IOpInvestors::action).defaultValue("").desc("'changes' for QoQ or 'top' for top N"),
      DArg("limit_val", &IOpInvestors::limit_val).defaultValue("").desc("Number of positions (for 'top' action)"),
  };
}

services::edgar::Edgar& IOpInvestors::client() {
  if (!edgar_) edgar_ = edgarSource(*this);
  return *edgar_;
}

// ---------------------------------------------------------------- the run

asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> IOpInvestors::_resolve_cik(
    std::string raw) {
  using Resolved = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const std::string text = host::upper(pytext::strip(raw));
  if (text.empty()) co_return Resolved();
  if (host::allDigits(text)) {
    // A CIK as typed: zeros only are kept as they are (the client is asked for the number 0).
    const std::size_t first = text.find_first_not_of('0');
    co_return Resolved(first == std::string::npos ? text : text.substr(first), std::nullopt);
  }
  // A ticker that cannot be looked up names no CIK, whatever the reason.
  const CompanyLookup found = co_await lookupCompany(client(), text);
  if (!found.company) co_return Resolved();
  co_return Resolved(withoutLeadingZeros(found.company->cik), found.company->name);
}

void IOpInvestors::checkRunWords() {
  if (pytext::strip(symbol_or_cik).empty())
    throw Failure("", errorResult("CIK or ticker is required. Usage: investors <cik_or_ticker>"));
  // A word that names nothing is refused, naming it, before EDGAR is asked: an answer of other
  // holdings than asked would pass for the ones asked.
  const std::string word(pytext::strip(action));
  const std::string mode = host::lower(word);
  const std::string number(pytext::strip(limit_val));
  const std::string usage = "investors CIK_OR_TICKER [top [N] | changes]";
  if (!mode.empty() && mode != "top" && mode != "changes")
    throw Failure("", errorResult(fmt::format("'{}' is no mode (top or changes). Usage: {}", word, usage)));
  if (mode == "changes" && !number.empty())
    throw Failure("", errorResult(fmt::format("'{}' names nothing after changes (a count follows top). Usage: {}",
                                              number, usage)));
  if (mode == "top" && !number.empty() && !host::allDigits(number))
    throw Failure("", errorResult(fmt::format("'{}' is no number of holdings (a whole number in digits; 0 for every "
                                              "holding). Usage: {}",
                                              number, usage)));
}

asio::awaitable<Value> IOpInvestors::run() {
  client();  // sets the access identity, before any word is looked at
  checkRunWords();
  const std::string raw(pytext::strip(symbol_or_cik));

  const auto resolved = co_await _resolve_cik(raw);
  const std::optional<std::string>& company_name = resolved.second;
  if (!resolved.first || resolved.first->empty())
    throw Failure("", errorResult("Could not resolve CIK from: " + raw));
  const std::string cik = *resolved.first;

  const CompanyLookup found = co_await lookupCompanyByCik(client(), cik);
  if (!found.company)
    throw Failure("", errorResult("Failed to get company for CIK " + cik + ": " + found.failure));
  const services::edgar::Company& company = *found.company;

  // The latest 13F-HR: amendments are left out, since one is often a partial restatement rather
  // than the manager's holdings.
  std::shared_ptr<const services::edgar::ThirteenF> report;
  std::string failure;
  bool noFilings = false;
  try {
    services::edgar::FilingQuery query;
    query.form = std::string(investors::FORM_13F);
    query.amendments = false;
    query.fullHistory = false;
    const std::vector<services::edgar::Filing> filings = co_await client().filings(company, query);
    if (filings.empty()) {
      noFilings = true;
    } else {
      report = co_await client().thirteenF(filings.front());
      if (!report) throw services::edgar::BadDocument("no 13F report in filing " + filings.front().accessionNumber);
    }
  } catch (const std::exception& e) {
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    failure = e.what();
  }
  if (noFilings) throw Failure("", errorResult("No 13F filings found for CIK " + cik));
  if (!report)
    throw Failure(fmt::format("[investors] Failed to load 13F for CIK {}: {}", cik, failure),
                  errorResult("Failed to load 13F data: " + failure));

  Value result;
  try {
    const std::string mode = host::lower(pytext::strip(action));
    if (mode == "changes") {
      std::optional<services::edgar::HoldingsComparison> comparison;
      std::shared_ptr<const services::edgar::ThirteenF> previous = co_await client().previousThirteenF(company, *report);
      if (previous) comparison = services::edgar::compareHoldings(*report, std::move(previous));
      result = _format_changes(company, company_name, *report, comparison);
    } else {
      // The words were checked above: a mode of top or none, a count in digits or none.
      const long long limit = mode == "top" ? _parse_limit(pytext::strip(limit_val)) : 0;
      result = _format_portfolio(company, company_name, *report, limit);
    }
  } catch (const std::exception& e) {
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    throw Failure(fmt::format("[investors] Error formatting data: {}", e.what()), errorResult(e.what()));
  }
  // The formatter's own error: no holdings, or no previous quarter to compare with.
  if (result.contains("error")) throw Failure("", std::move(result));
  co_return result;
}

long long IOpInvestors::_parse_limit(std::string_view val) {
  if (!host::allDigits(val)) return investors::DEFAULT_LIMIT;
  long long n = 0;
  const auto [end, ec] = std::from_chars(val.data(), val.data() + val.size(), n);
  // A count past 64 bits is still a count at or above every table's length.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  return n;
}

// ---------------------------------------------------------------- formatting

Value IOpInvestors::_format_portfolio(const services::edgar::Company& company, const std::optional<std::string>& company_name,
                                      const services::edgar::ThirteenF& report, long long limit) {
  const hobkit::frame::Frame& table = report.holdings;
  if (table.empty()) return errorResult("No holdings data in 13F filing");
  const std::int64_t total = report.totalValue.value_or(0);
  // The share of the portfolio is of the cover total; when the holdings' own sum is further from
  // it than a unit's thousandfold (a cover of 111 over holdings of 7.45 billion), every share
  // would be absurd, so they are of the sum instead and a warning names both figures.
  double base = static_cast<double>(total);
  if (total > 0) {
    const double sum = investorsValueSum(table);
    if (sum > 0 && (sum / base > kTotalMismatch || base / sum > kTotalMismatch)) {
      log::warning("[investors] The cover's total value {} disagrees with the holdings' sum {:.0f}: "
                   "portfolio shares are of the sum",
                   total, sum);
      base = sum;
    }
  }
  std::size_t kept = table.size();
  if (limit > 0 && static_cast<unsigned long long>(limit) < kept) kept = static_cast<std::size_t>(limit);

  Value holdings = Value::array();
  for (std::size_t row = 0; row < kept; ++row) {
    const long long value = _safe_int(statement_table::cellOf(table, row, "Value"));
    const double shares = _safe_float(statement_table::cellOf(table, row, "SharesPrnAmount"));
    Value record = Value::object();
    record["issuer"] = _safe_str(statement_table::cellOf(table, row, "Issuer"));
    record["ticker"] = _safe_str(statement_table::cellOf(table, row, "Ticker"));
    record["cusip"] = _safe_str(statement_table::cellOf(table, row, "Cusip"));
    record["value"] = value;
    record["shares"] = shares;
    // The share of the total uses the cleaned whole value; without a total it is the number 0.
    if (total != 0)
      record["pct_portfolio"] = pytext::round(static_cast<double>(value) / base * 100.0, 2);
    else
      record["pct_portfolio"] = 0;
    record["put_call"] = _safe_str(statement_table::cellOf(table, row, "PutCall"));
    holdings.push_back(std::move(record));
  }

  Value out = header(company, company_name, report);
  out["total_holdings"] = report.entryTotal.value_or(0);
  out["total_value"] = total;
  out["count"] = static_cast<std::int64_t>(holdings.size());
  out["holdings"] = std::move(holdings);
  return out;
}

Value IOpInvestors::_format_changes(const services::edgar::Company& company, const std::optional<std::string>& company_name,
                                    const services::edgar::ThirteenF& report,
                                    const std::optional<services::edgar::HoldingsComparison>& comparison) {
  if (!comparison) return errorResult("Previous quarter holdings unavailable for comparison");
  const hobkit::frame::Frame& table = comparison->table;
  if (table.empty()) return errorResult("No comparison data available");

  // Categories in the order of their first row; the comparison itself is the client's work.
  Value categories = Value::object();
  for (std::size_t row = 0; row < table.size(); ++row) {
    const char* category = categoryOf(_safe_str(statement_table::cellOf(table, row, "Status")));
    Value record = Value::object();
    record["issuer"] = _safe_str(statement_table::cellOf(table, row, "Issuer"));
    record["ticker"] = _safe_str(statement_table::cellOf(table, row, "Ticker"));
    record["cusip"] = _safe_str(statement_table::cellOf(table, row, "Cusip"));
    record["value"] = _safe_int(statement_table::cellOf(table, row, "Value"));
    record["shares"] = _safe_float(statement_table::cellOf(table, row, "Shares"));
    record["prev_value"] = _safe_int(statement_table::cellOf(table, row, "PrevValue"));
    record["prev_shares"] = _safe_float(statement_table::cellOf(table, row, "PrevShares"));
    record["share_change"] = _safe_float(statement_table::cellOf(table, row, "ShareChange"));
    record["share_change_pct"] = pytext::round(_safe_float(statement_table::cellOf(table, row, "ShareChangePct")), 2);
    record["value_change"] = _safe_int(statement_table::cellOf(table, row, "ValueChange"));
    record["value_change_pct"] = pytext::round(_safe_float(statement_table::cellOf(table, row, "ValueChangePct")), 2);
    if (!categories.contains(category)) categories[category] = Value::array();
    categories[category].push_back(std::move(record));
  }

  Value out = header(company, company_name, report);
  for (auto it = categories.begin(); it != categories.end(); ++it) {
    Value entry = Value::object();
    entry["count"] = static_cast<std::int64_t>(it.value().size());
    entry["items"] = std::move(it.value());
    out[it.key()] = std::move(entry);
  }
  if (comparison->previous) out["previous_period"] = comparison->previous->reportPeriod;
  return out;
}

// ---------------------------------------------------------------- cell cleaners

std::string IOpInvestors::_safe_str(const Value& val) {
  return statement_table::availableText(val);
}

long long IOpInvestors::_safe_int(const Value& val) {
  if (val.is_boolean()) return val.get<bool>() ? 1 : 0;
  if (val.is_number_unsigned()) {
    const auto n = val.get<unsigned long long>();
    return n > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) ? 0 : static_cast<long long>(n);
  }
  if (val.is_number_integer()) return val.get<long long>();
  if (val.is_number_float()) {
    const double x = val.get<double>();
    if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
    if (std::isnan(x)) return 0;
    const double whole = std::trunc(x);
    // 2^63 is the first double past the range of a long long.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return 0;
    return static_cast<long long>(whole);
  }
  if (val.is_string()) {
    try {
      return hobkit::dispatch::detail::parseInteger(pytext::strip(val.get_ref<const std::string&>()));
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

double IOpInvestors::_safe_float(const Value& val) { return statement_table::realOf(val).value_or(0.0); }

namespace investors {
void load() {
  command<IOpInvestors>({"investors", "inv"}, R"(SEC 13F institutional investor portfolio.

  investors CIK_OR_TICKER [top [N] | changes]

  The holdings an institutional investment manager reported in its latest 13F-HR filing, in the
  filing's order: issuer, CUSIP, value, shares, share of the portfolio and put/call. The manager
  is named by its CIK number or by a ticker. "top" keeps the first N holdings (20 without a
  number, every holding for 0); "changes" compares the holdings with the quarter before and
  groups them as increased, reduced and unchanged.

    investors 1067983              every holding of the latest filing
    investors BRK-B top 10         the first ten holdings
    inv 1067983 changes            the changes from the quarter before)");
}
}  // namespace investors

}  // namespace quorvex::cmds::quotes
