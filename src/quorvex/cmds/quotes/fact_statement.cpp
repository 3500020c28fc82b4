// fact-statement: a company's full financial statements from SEC XBRL data, every line with its
// level and its amounts per period.
//
//   fact-statement AAPL            income statement, 16 quarters of the company facts, 8 named
//   fact-statement AAPL BS p1      balance sheet of the latest 10-Q (or 10-K)
//   fact-statement AAPL ALL all    income statement, balance sheet (and the cash-flow note)
//
// Every EDGAR operation is awaited: requests are asynchronous and parsing runs on the worker pool,
// so the console stays live while a filing or the company facts are read.
#include "quorvex/cmds/quotes/fact_statement.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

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

constexpr long long kDefaultPeriods = 8;
constexpr const char* kCashFlowNote = "Multi-period CF not available via Facts API; use single-period mode";

// The codes a kind stands for: ALL the three statements, any other code itself.
std::vector<std::string> codesOf(const std::string& kind) {
  if (kind == fact_statement::KIND_ALL)
    return {std::string(fact_statement::KIND_IS), std::string(fact_statement::KIND_BS),
            std::string(fact_statement::KIND_CF)};
  return {kind};
}

const fact_statement::StatementMethod& methodOf(const std::string& code) {
  auto it = fact_statement::STATEMENT_METHODS.find(code);
  if (it == fact_statement::STATEMENT_METHODS.end())
    throw std::invalid_argument("Unknown statement kind '" + code + "'");
  return it->second;
}

// A level cell made a whole number, a fraction cut toward zero; std::invalid_argument for what is
// no whole number.
long long levelOf(const Value& cell) {
  if (cell.is_boolean()) return cell.get<bool>() ? 1 : 0;
  if (cell.is_number_integer()) {
    if (cell.is_number_unsigned() && cell.get<unsigned long long>() > std::numeric_limits<long long>::max())
      throw std::invalid_argument("level out of range: " + pytext::str(cell));
    return cell.get<long long>();
  }
  if (cell.is_number_float()) {
    const double x = cell.get<double>();
    if (std::isnan(x)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(x)) throw std::invalid_argument("cannot convert float infinity to integer");
    const double whole = std::trunc(x);
    // 2^63 is the first double past the range of a long long.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0)
      throw std::invalid_argument("level out of range: " + pytext::str(cell));
    return static_cast<long long>(whole);
  }
  if (cell.is_string()) {
    if (auto n = statement_table::readInteger(cell.get_ref<const std::string&>())) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: '" + cell.get<std::string>() + "'");
  }
  throw std::invalid_argument("level is not a number: " + pytext::str(cell));
}

// A fetch's result: "symbol", then one entry per code of `kind`, each made by `entry(code,
// method)`. The failure of one statement is its own entry, logged; a cancellation leaves the fetch.
template <typename Entry>
Value perStatement(const std::string& symbol, const std::string& kind, Entry&& entry) {
  Value result = Value::object();
  result["symbol"] = symbol;
  for (const std::string& code : codesOf(kind)) {
    try {
      result[code] = entry(code, methodOf(code));
    } catch (const std::exception& e) {
      if (hobkit::blocking::isCancellation(std::current_exception())) throw;
      log::error("[fact-statement] Error fetching {}: {}", code, e.what());
      result[code] = errorResult(e.what());
    }
  }
  return result;
}

// The entry of a statement that is absent or has no rows; absent when the table can be read.
std::optional<Value> unusableTable(const std::optional<hobkit::frame::Frame>& table, const std::string& name) {
  if (!table) return errorResult(name + " not available");
  if (table->empty()) return errorResult(name + " data empty");
  return std::nullopt;
}

Value statementEntry(std::string_view name) {
  Value entry = Value::object();
  entry["statement"] = name;
  return entry;
}

Value withLines(Value entry, Value lines) {
  entry["line_count"] = lines.size();
  entry["lines"] = std::move(lines);
  return entry;
}

}  // namespace

// ---------------------------------------------------------------- arguments

std::vector<DArg> IOpFactStatement::argmap() {
  return {
      DArg("symbol", &IOpFactStatement::symbol).defaultValue("").desc("Stock symbol"),
      DArg("kind", &IOpFactStatement::kind).defaultValue("").desc("IS/BS/CF/ALL (default: IS)"),
      DArg("periods_str", &IOpFactStatement::periods_str).defaultValue("").desc("Periods: p1/p4/p8/all"),
  };
}

services::edgar::Edgar& IOpFactStatement::client() {
  if (!edgar_) edgar_ = edgarSource(*this);
  return *edgar_;
}

void IOpFactStatement::checkRunWords() {
  if (symbol.empty() || statement_table::normalised(symbol).empty())
    throw Failure("", errorResult("Symbol is required. Usage: fact-statement <symbol> [kind]"));
  const std::string k = kind.empty() ? std::string(fact_statement::KIND_IS) : statement_table::normalised(kind);
  if (k != fact_statement::KIND_ALL && !fact_statement::STATEMENT_METHODS.contains(k))
    throw Failure("", errorResult("Invalid kind '" + k + "'. Use IS, BS, CF, or ALL."));
  // A periods word that names no count is refused, not read as the default eight quarters.
  if (!periods_str.empty() && !statement_table::isPeriodsWord(periods_str))
    throw Failure("", errorResult(statement_table::notAPeriodsWord(periods_str)));
}

asio::awaitable<Value> IOpFactStatement::run() {
  client();  // sets the access identity, before any word is looked at
  checkRunWords();
  const std::string sym = statement_table::normalised(symbol);
  const std::string k = kind.empty() ? std::string(fact_statement::KIND_IS) : statement_table::normalised(kind);
  const std::optional<long long> periods = _parse_periods(periods_str);

  const services::edgar::Company company = co_await companyOrFail(client(), sym);

  // A filing or the company facts that cannot be fetched or read fail the line with the client's
  // error, which names the address and why, as the answer's "error".
  Value result;
  std::string failure;
  bool failed = false;
  try {
    if (_is_single_period(periods))
      result = co_await _fetch_xbrl(company, sym, k);
    else
      result = co_await _fetch_facts(company, sym, k, periods);
  } catch (const std::exception& e) {
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    failure = e.what();
    failed = true;
  }
  if (failed) throw Failure(fmt::format("[fact-statement] Error for {}: {}", sym, failure), errorResult(failure));
  // No filing, XBRL data or facts (the whole answer an error), or a statement that could not be
  // read (its entry an error, the others kept): the line failed. A statement's own failure was
  // logged where it happened.
  if (result.contains("error") || std::any_of(result.begin(), result.end(), [](const Value& entry) {
        return entry.is_object() && entry.contains("error");
      }))
    throw Failure("", std::move(result));
  co_return result;
}

std::optional<long long> IOpFactStatement::_parse_periods(std::string_view raw) {
  if (raw.empty()) return kDefaultPeriods;
  const std::string p(pytext::strip(host::lower(raw)));
  if (p == "all" || p == "p0") return std::nullopt;
  if (!p.starts_with('p')) return kDefaultPeriods;
  // The rest must read as a whole number by itself: "p" alone, "p1.5" and "px" are the default.
  return statement_table::readInteger(std::string_view(p).substr(1)).value_or(kDefaultPeriods);
}

bool IOpFactStatement::_is_single_period(std::optional<long long> periods) { return periods && *periods == 1; }

// ---------------------------------------------------------------- fetches

asio::awaitable<std::optional<services::edgar::Filing>> IOpFactStatement::_get_latest_filing(services::edgar::Company company) {
  // The latest 10-Q as it stands (an amendment of its period carrying statements stands in),
  // else the latest 10-K.
  const bool amendments = services::edgar::FilingQuery{}.amendments;
  for (const char* form : {"10-Q", "10-K"})
    if (auto filing = co_await latestReport(client(), company, form, amendments, /*fullHistory=*/false)) co_return filing;
  co_return std::nullopt;
}

asio::awaitable<Value> IOpFactStatement::_fetch_xbrl(services::edgar::Company company, std::string symbol, std::string kind) {
  const std::optional<services::edgar::Filing> filing = co_await _get_latest_filing(company);
  if (!filing) co_return errorResult("No filing found");
  const std::shared_ptr<const services::edgar::XbrlData> xbrl = co_await client().xbrl(*filing);
  if (!xbrl) co_return errorResult("No XBRL data");

  co_return perStatement(symbol, kind, [&](const std::string&, const fact_statement::StatementMethod& method) -> Value {
    const std::string name(method.name);
    const std::optional<hobkit::frame::Frame> table = xbrl->statement(method.kind);
    if (auto unusable = unusableTable(table, name)) return *unusable;
    const std::vector<std::string> cols = statement_table::periodColumns(*table, fact_statement::METADATA_COLS);
    Value entry = statementEntry(name);
    entry["period"] = cols.empty() ? std::string() : cols.front();
    return withLines(std::move(entry), _extract_lines(*table, cols));
  });
}

asio::awaitable<Value> IOpFactStatement::_fetch_facts(services::edgar::Company company, std::string symbol, std::string kind,
                                                      std::optional<long long> periods) {
  const std::shared_ptr<const services::edgar::FactsData> facts = co_await client().facts(company);
  if (!facts) co_return errorResult("No company facts available");

  co_return perStatement(
      symbol, kind, [&](const std::string& code, const fact_statement::StatementMethod& method) -> Value {
        const std::string name(method.name);
        // The company facts hold no cash-flow statement: no request is made for one.
        if (code == fact_statement::KIND_CF) {
          Value note = statementEntry(name);
          note["note"] = kCashFlowNote;
          return note;
        }
        const std::optional<hobkit::frame::Frame> table =
            facts->statement(method.kind, statement_table::kFactsPeriods, /*annual=*/false);
        if (auto unusable = unusableTable(table, name)) return *unusable;
        const std::vector<std::string> all =
            statement_table::periodColumns(*table, fact_statement::FACTS_METADATA_COLS);
        if (all.empty()) return errorResult("No period columns");
        Value entry = statementEntry(name);
        std::vector<std::string> shown = IOpSec::_extract_display_periods(all, std::nullopt, std::nullopt, periods);
        warnOfFewerQuarters("fact-statement", company, code, periods, shown.size());
        entry["periods"] = std::move(shown);
        // Every line keeps the amounts of all the periods found; "periods" names the shown ones.
        return withLines(std::move(entry), _extract_lines(*table, all));
      });
}

// ---------------------------------------------------------------- lines

Value IOpFactStatement::_extract_lines(const hobkit::frame::Frame& df, const std::vector<std::string>& period_cols) {
  Value lines = Value::array();
  const std::string levelColumn = df.hasColumn("depth") ? "depth" : "level";
  if (!df.hasColumn(levelColumn)) return lines;
  for (std::size_t row = 0; row < df.size(); ++row) {
    const std::string label = statement_table::textOf(statement_table::cellOf(df, row, "label"));
    if (label.empty() || label == "nan") continue;
    const Value& level = df.at(row, levelColumn);
    if (level.is_null()) continue;
    // Only money is shown in millions; amounts per share, counts of shares and other units stay
    // as reported. The row's unit tells which, its caption where the table has no unit.
    const bool unscaled = statement_table::amountsOf(df, row) != statement_table::Amounts::Money;
    Value values = Value::object();
    for (const std::string& col : period_cols)
      if (auto x = statement_table::readAmount(statement_table::cellOf(df, row, col)))
        values[col] = unscaled ? *x : *x / statement_table::kMillion;
    if (values.empty()) continue;
    Value line = Value::object();
    line["level"] = levelOf(level);
    line["label"] = label;
    line["values"] = std::move(values);
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace fact_statement {
void load() {
  command<IOpFactStatement>({"fact-statement", "factstmt", "factst"}, R"(Full hierarchical financial statements from SEC XBRL.

  fact-statement SYMBOL [kind] [periods]

  Every line of the income statement (IS), balance sheet (BS), cash-flow statement (CF) or all
  three (ALL), with its level in the statement's hierarchy and its amounts per period. Money is
  in millions; amounts per share and share counts as reported. p1 reads the latest 10-Q (or the
  latest 10-K); p4, p8 (the default) or all read 16 quarters of the company facts and name that
  many of them. The company facts hold no cash-flow statement: use p1 for it.

    fact-statement AAPL            income statement over the company facts' quarters
    fact-statement AAPL BS p1      balance sheet of the latest filing
    fact-statement AAPL ALL p1     all three statements of the latest filing)");
}
}  // namespace fact_statement

}  // namespace quorvex::cmds::quotes
