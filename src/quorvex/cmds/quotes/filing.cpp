// filing: a company's SEC EDGAR filings, or one filing's detail with its exhibits.
//
//   filing AAPL                                  the 30 latest filings, every form
//   filing AAPL 10-k                             the latest 10-K filings (and amendments)
//   filing AAPL detail 0000320193-25-000057      that filing's metadata and exhibits
//
// Only the company's recent filings are read (no full-history load). Every EDGAR request is
// awaited, so the console stays live while the submissions or an index page are fetched.
#include "quorvex/cmds/quotes/filing.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

namespace {

// True only for an available true boolean or non-zero number.
bool flagOf(const Value& cell) {
  if (hobkit::frame::isMissing(cell)) return false;
  if (cell.is_boolean()) return cell.get<bool>();
  if (cell.is_number()) return cell.get<double>() != 0;
  return false;
}

// An available cell as a whole number, a fraction cut toward zero; 0 when not available.
Value sizeOf(const Value& cell) {
  if (hobkit::frame::isMissing(cell)) return 0;
  if (cell.is_boolean()) return cell.get<bool>() ? 1 : 0;
  if (cell.is_number_integer()) return cell;
  if (cell.is_number_float()) {
    const double x = cell.get<double>();
    if (std::isinf(x)) throw std::invalid_argument("cannot convert float infinity to integer");
    const double whole = std::trunc(x);
    // 2^63 is the first double past the range of a long long.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0)
      throw std::invalid_argument("size out of range: " + pytext::str(cell));
    return static_cast<long long>(whole);
  }
  if (cell.is_string()) {
    const std::string& text = cell.get_ref<const std::string&>();
    try {
      return hobkit::dispatch::detail::parseInteger(pytext::strip(text));
    } catch (const std::exception&) {
      throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    }
  }
  throw std::invalid_argument("size is not a number: " + pytext::str(cell));
}

// The company's first ticker, or `fallback` when it has none.
std::string firstTicker(const services::edgar::Company& company, const std::string& fallback) {
  return company.tickers.empty() ? fallback : company.tickers.front();
}

}  // namespace

// ---------------------------------------------------------------- arguments

std::vector<DArg> IOpSecFiling::argmap() {
  return {
      DArg("symbol", &IOpSecFiling::symbol).defaultValue("").desc("Stock symbol"),
      DArg("type_arg", &IOpSecFiling::type_arg).defaultValue("").desc("Filing type: 10-K/10-Q/8-K or 'detail'"),
      DArg("accession", &IOpSecFiling::accession).defaultValue("").desc("Accession number (for detail mode)"),
  };
}

services::edgar::Edgar& IOpSecFiling::client() {
  if (!edgar_) edgar_ = edgarSource(*this);
  return *edgar_;
}

void IOpSecFiling::checkRunWords() {
  if (pytext::strip(symbol).empty()) throw Failure("", errorResult("Symbol is required. Usage: filing <symbol> [type]"));
  const std::string typeWord(pytext::strip(type_arg));
  const bool detail = host::lower(typeWord) == "detail";
  // A word that names a period (a year, a quarter, a count of periods) names no form: the list
  // would be empty of a form no filing has. It is refused, naming it, before anything is asked.
  if (!detail && (IOpSec::_parse_year(typeWord) || IOpSec::_is_quarter_word(typeWord) ||
                  statement_table::isPeriodsWord(typeWord)))
    throw Failure("", errorResult(fmt::format("'{}' names no form: filing lists a company's recent filings of every "
                                              "form or of one (10-K, 10-Q, 8-K, ...), or shows one with detail "
                                              "and its accession number",
                                              typeWord)));
  // Detail shows one filing: without its accession number there is none to show.
  if (detail && pytext::strip(accession).empty())
    throw Failure("", errorResult(fmt::format("detail needs the filing's accession number: filing {} detail "
                                              "0001234567-25-000001 (filing {} lists the recent ones)",
                                              host::upper(pytext::strip(symbol)), host::upper(pytext::strip(symbol)))));
}

asio::awaitable<Value> IOpSecFiling::run() {
  client();  // sets the access identity, before any word is looked at
  checkRunWords();
  const std::string sym(pytext::strip(host::upper(symbol)));
  const std::string typeWord(pytext::strip(type_arg));
  const std::string number(pytext::strip(accession));
  const bool detail = host::lower(typeWord) == "detail";
  // Any word but detail is the form asked for, upper-cased and not checked against a list.
  const std::string formFilter = !typeWord.empty() && !detail ? host::upper(typeWord) : std::string();

  const services::edgar::Company company = co_await companyOrFail(client(), sym, "filing");

  Value result;
  std::string failure;
  bool failed = false;
  try {
    if (detail) {
      result = co_await _get_detail(company, number);
    } else {
      result = co_await _list_filings(company, sym, formFilter);
    }
  } catch (const std::exception& e) {
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    failure = e.what();
    failed = true;
  }
  if (failed)
    throw Failure(fmt::format("[filing] Error for {}: {}", sym, failure), errorResult(failure));
  // A word not read as typed in list mode: an accession number after a form names one filing,
  // which only detail mode shows; the list answers instead, and says so. (One in the form's place
  // matches no filing's form, and the list fails naming it.)
  if (!detail) {
    const std::string listed = formFilter.empty() ? "filings" : formFilter + " filings";
    if (!number.empty())
      log::warning("[filing] '{}' is read only after detail; showing {}'s {}", number, sym, listed);
  }
  // No filing of that accession number in detail mode.
  if (result.contains("error")) throw Failure("", std::move(result));
  co_return result;
}

// ---------------------------------------------------------------- list mode

asio::awaitable<Value> IOpSecFiling::_list_filings(services::edgar::Company company, std::string symbol,
                                                   std::string form_filter) {
  // The query is a named local: GCC 12 destroys a braced temporary inside a co_await twice.
  services::edgar::FilingQuery query;
  query.form = form_filter;
  query.fullHistory = false;
  query.everyAmendment = true;  // a list of filings as filed, exhibit-only amendments too
  const std::vector<services::edgar::Filing> filings = co_await client().filings(company, query);
  // Forms are open-ended, so a form word is not checked against a list: when it matches none of
  // the recent filings, the line fails naming the forms that are there (a mistyped "10Q" for
  // "10-Q" would otherwise answer an empty list).
  if (filings.empty() && !form_filter.empty()) {
    services::edgar::FilingQuery every;
    every.fullHistory = false;
    every.everyAmendment = true;
    const std::vector<services::edgar::Filing> listed = co_await client().filings(company, every);
    std::vector<std::string> forms;
    for (const services::edgar::Filing& f : listed)
      if (std::find(forms.begin(), forms.end(), f.form) == forms.end()) forms.push_back(f.form);
    const std::string asked =
        services::edgar::normalAccession(form_filter)
            ? fmt::format("{} is an accession number, not a form (that filing: filing {} detail {})", form_filter,
                          symbol, form_filter)
            : fmt::format("no {} filing", form_filter);
    if (forms.empty())
      throw std::runtime_error(fmt::format("{}: {} lists no recent filing of any form", asked, symbol));
    throw std::runtime_error(fmt::format("{} among {}'s {} recent filings; the forms there: {}", asked, symbol,
                                         listed.size(), fmt::join(forms, ", ")));
  }
  const hobkit::frame::Frame table = services::edgar::filingTable(filings);

  Value rows = Value::array();
  for (std::size_t row = 0; row < table.size() && row < filing::kMaxListed; ++row)
    rows.push_back(_filing_row(table, row));

  Value result = Value::object();
  result["symbol"] = firstTicker(company, symbol);
  result["count"] = rows.size();
  result["filings"] = std::move(rows);
  co_return result;
}

Value IOpSecFiling::_filing_row(const hobkit::frame::Frame& table, std::size_t row) {
  Value out = Value::object();
  out["form"] = _safe_str(statement_table::cellOf(table, row, "form"));
  out["filing_date"] = _safe_str(statement_table::cellOf(table, row, "filing_date"));
  out["period_of_report"] = _safe_str(statement_table::cellOf(table, row, "reportDate"));
  out["accession_number"] = _safe_str(statement_table::cellOf(table, row, "accession_number"));
  out["is_xbrl"] = flagOf(statement_table::cellOf(table, row, "isXBRL"));
  out["is_inline_xbrl"] = flagOf(statement_table::cellOf(table, row, "isInlineXBRL"));
  out["size"] = sizeOf(statement_table::cellOf(table, row, "size"));
  out["primary_document"] = _safe_str(statement_table::cellOf(table, row, "primaryDocument"));
  return out;
}

std::string IOpSecFiling::_safe_str(const Value& value) {
  // Neither null nor NaN may show as a placeholder text.
  return statement_table::availableText(value);
}

// ---------------------------------------------------------------- detail mode

asio::awaitable<Value> IOpSecFiling::_get_detail(services::edgar::Company company, std::string accession_number) {
  const std::string notFound = "Filing not found: " + accession_number;
  // Only an accession number can name a filing: anything else is not asked of the service.
  const std::optional<std::string> normal = services::edgar::normalAccession(accession_number);
  if (!normal) co_return errorResult(notFound);

  services::edgar::FilingQuery query;
  query.accession = *normal;
  query.fullHistory = false;
  const std::vector<services::edgar::Filing> filings = co_await client().filings(company, query);
  if (filings.empty()) co_return errorResult(notFound);
  const services::edgar::Filing filing = filings.front();

  const std::vector<services::edgar::Exhibit> listed = co_await client().exhibits(filing);
  Value exhibits = Value::array();
  for (const services::edgar::Exhibit& e : listed) {
    Value entry = Value::object();
    entry["number"] = e.number;
    entry["description"] = e.description;
    exhibits.push_back(std::move(entry));
  }

  Value result = Value::object();
  result["symbol"] = firstTicker(company, std::string());
  result["company"] = company.name;
  result["cik"] = company.cik;
  result["form"] = filing.form;
  result["filing_date"] = filing.filingDate;
  result["period_of_report"] = filing.reportDate;
  result["accession_number"] = filing.accessionNumber;
  result["is_xbrl"] = filing.isXBRL;
  result["url"] = filing.indexUrl();
  result["exhibits"] = std::move(exhibits);
  co_return result;
}

namespace filing {
void load() {
  command<IOpSecFiling>({"filing", "filings"}, R"(SEC EDGAR filing listing.

  filing SYMBOL [form]
  filing SYMBOL detail ACCESSION-NUMBER

  Lists up to 30 of the company's recent filings, newest first, of every form or of one form
  (10-K, 10-Q, 8-K or any other form name; its amendments too), each with its dates, accession
  number, XBRL flags, size and primary document. A form none of the recent filings is of fails,
  naming the forms there. With the word detail and an accession number
  (0000320193-25-000057, or its 18 digits), shows that filing with its address on EDGAR and
  its exhibits.

    filing AAPL                                  latest filings of every form
    filing AAPL 10-K                             latest annual reports
    filing AAPL detail 0000320193-25-000057      one filing and its exhibits)");
}
}  // namespace filing

}  // namespace quorvex::cmds::quotes
