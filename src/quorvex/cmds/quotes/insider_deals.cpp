// insider-deals: recent insider transactions of a company from its Form 4 filings.
//
//   insider-deals AAPL          the 20 latest transactions
//   insider AAPL 50             the 50 latest
//
// Every EDGAR operation is awaited: requests are asynchronous and parsing runs on the worker pool,
// so the console stays live while the reports are read. Reports are read one at a time, and none
// after the wanted number of transactions is reached.
#include "quorvex/cmds/quotes/insider_deals.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/dispatch.hpp"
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

Value emptyOf(IOpInsiderDeals::SafeType type) {
  switch (type) {
    case IOpInsiderDeals::SafeType::Text:
      return "";
    case IOpInsiderDeals::SafeType::Integer:
      return 0;
    case IOpInsiderDeals::SafeType::Float:
      break;
  }
  return 0.0;
}

// Python int() of a cell; absent where Python raises a value or type error, and for a real or
// text beyond 64 bits (an unreadable count, as the EDGAR readers treat one). An infinite real
// throws std::overflow_error.
std::optional<Value> integerOf(const Value& v) {
  if (v.is_boolean()) return Value(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer()) return v;
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isnan(x)) return std::nullopt;
    if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
    const double whole = std::trunc(x);
    // 2^63 is the first double past the range of a long long.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
    return Value(static_cast<long long>(whole));
  }
  if (v.is_string()) {
    try {
      return Value(hobkit::dispatch::detail::parseInteger(pytext::strip(v.get_ref<const std::string&>())));
    } catch (const std::exception&) {
      return std::nullopt;  // not a whole number, or one too long for 64 bits
    }
  }
  return std::nullopt;
}

// Python float() of a cell; absent where Python raises a value or type error.
std::optional<Value> floatOf(const Value& v) {
  if (auto x = statement_table::realOf(v)) return Value(*x);
  return std::nullopt;
}

// ---------------------------------------------------------------- dates

// Reads exactly `width` ASCII digits at `at`, moving past them.
std::optional<int> digitsAt(std::string_view s, std::size_t& at, std::size_t width) {
  if (at + width > s.size()) return std::nullopt;
  int n = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + (s[i] - '0');
  }
  at += width;
  return n;
}

bool charAt(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

// "HH:MM[:SS[.fraction]]" at `at`; false when it is not a time of day.
bool timeAt(std::string_view s, std::size_t& at) {
  const auto hh = digitsAt(s, at, 2);
  if (!hh || *hh > 23 || !charAt(s, at, ':')) return false;
  const auto mm = digitsAt(s, at, 2);
  if (!mm || *mm > 59) return false;
  if (charAt(s, at, ':')) {
    const auto ss = digitsAt(s, at, 2);
    if (!ss || *ss > 59) return false;
    if (charAt(s, at, '.')) {
      const std::size_t from = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == from) return false;
    }
  }
  return true;
}

// "Z", "±HH", "±HHMM" or "±HH:MM" filling the rest of `s` from `at`.
bool zoneAt(std::string_view s, std::size_t at) {
  if (charAt(s, at, 'Z')) return at == s.size();
  if (!charAt(s, at, '+') && !charAt(s, at, '-')) return false;
  const auto hh = digitsAt(s, at, 2);
  if (!hh || *hh > 23) return false;
  if (at == s.size()) return true;
  charAt(s, at, ':');
  const auto mm = digitsAt(s, at, 2);
  return mm && *mm <= 59 && at == s.size();
}

std::string dateTextOf(std::string_view typed) {
  const std::string_view s = pytext::strip(typed);
  const auto fail = [&]() -> std::string {
    throw std::invalid_argument("not a date: '" + std::string(typed) + "'");
  };
  std::size_t at = 0;
  const auto y = digitsAt(s, at, 4);
  if (!y || !charAt(s, at, '-')) return fail();
  const auto m = digitsAt(s, at, 2);
  if (!m || !charAt(s, at, '-')) return fail();
  const auto d = digitsAt(s, at, 2);
  if (!d) return fail();
  const date::year_month_day ymd{date::year(*y), date::month(static_cast<unsigned>(*m)),
                                 date::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return fail();
  if (at < s.size() && (s[at] == 'T' || s[at] == ' ')) {
    ++at;
    if (!timeAt(s, at)) return fail();
  }
  if (at < s.size() && !zoneAt(s, at)) return fail();
  return date::format(std::string(insider_deals::DATE_FORMAT), ymd);
}

// A count of digits beyond the largest count.
bool countBeyondMax(std::string_view digits) {
  unsigned long long n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc::result_out_of_range ||
         (ec == std::errc() && n > static_cast<unsigned long long>(insider_deals::MAX_COUNT));
}

}  // namespace

// ---------------------------------------------------------------- arguments

std::vector<DArg> IOpInsiderDeals::argmap() {
  return {
      DArg("symbol", &IOpInsiderDeals::symbol).defaultValue("").desc("Stock symbol"),
      DArg("count_str", &IOpInsiderDeals::count_str).defaultValue("").desc("Number of trades (default 20)"),
  };
}

services::edgar::Edgar& IOpInsiderDeals::client() {
  if (!edgar_) edgar_ = edgarSource(*this);
  return *edgar_;
}

long long IOpInsiderDeals::_parse_count(std::string_view raw) {
  if (raw.empty()) return insider_deals::DEFAULT_COUNT;
  for (char c : raw)
    if (c < '0' || c > '9') return insider_deals::DEFAULT_COUNT;
  unsigned long long n = 0;
  const auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec == std::errc::result_out_of_range) return insider_deals::MAX_COUNT;
  if (ec != std::errc() || ptr != raw.data() + raw.size()) return insider_deals::DEFAULT_COUNT;
  return n > static_cast<unsigned long long>(insider_deals::MAX_COUNT) ? insider_deals::MAX_COUNT
                                                                       : static_cast<long long>(n);
}

// ---------------------------------------------------------------- cells

Value IOpInsiderDeals::_safe(const Value& val, SafeType to_type) {
  if (val.is_null()) return emptyOf(to_type);
  std::optional<Value> out;
  switch (to_type) {
    case SafeType::Text:
      out = statement_table::availableText(val);
      break;
    case SafeType::Integer:
      out = integerOf(val);
      break;
    case SafeType::Float:
      out = floatOf(val);
      break;
  }
  return out ? std::move(*out) : emptyOf(to_type);
}

std::string IOpInsiderDeals::_format_date(const Value& cell) {
  if (hobkit::frame::isMissing(cell)) return "";
  if (cell.is_string()) {
    // The ownership reader gives a transaction without a readable date (a footnote only, an
    // empty cell, another shape, a day the calendar lacks) the empty text: a missing date.
    const std::string& text = cell.get_ref<const std::string&>();
    if (pytext::isBlank(text)) return "";
    return dateTextOf(text);
  }
  if (cell.is_number_integer()) {
    const auto day = std::chrono::floor<date::days>(hobkit::frame::cellTime(cell));
    return date::format(std::string(insider_deals::DATE_FORMAT), day);
  }
  throw std::invalid_argument("not a date: " + pytext::str(cell));
}

Value IOpInsiderDeals::_transaction(const hobkit::frame::Frame& table, std::size_t row) {
  const auto cell = [&](std::string_view column) { return statement_table::cellOf(table, row, column); };
  std::string date = _format_date(cell("Date"));
  Value entry = Value::object();
  entry["transaction_type"] = _safe(cell("Transaction Type"), SafeType::Text);
  entry["code"] = _safe(cell("Code"), SafeType::Text);
  entry["shares"] = _safe(cell("Shares"), SafeType::Integer);
  entry["price"] = _safe(cell("Price"), SafeType::Float);
  entry["value"] = _safe(cell("Value"), SafeType::Float);
  entry["date"] = std::move(date);
  entry["insider"] = _safe(cell("Insider"), SafeType::Text);
  entry["position"] = _safe(cell("Position"), SafeType::Text);
  entry["remaining_shares"] = _safe(cell("Remaining Shares"), SafeType::Integer);
  return entry;
}

// ---------------------------------------------------------------- run

void IOpInsiderDeals::checkRunWords() {
  if (pytext::strip(symbol).empty())
    throw Failure("", errorResult("Symbol is required. Usage: insider-deals <symbol> [count]"));
}

asio::awaitable<Value> IOpInsiderDeals::run() {
  client();  // sets the access identity, before any word is looked at
  checkRunWords();
  const std::string sym(pytext::strip(host::upper(symbol)));
  const long long limit = _parse_count(count_str);

  const services::edgar::Company company = co_await companyOrFail(client(), sym);
  // A count that is not read as typed: the line answers another number of trades, and says so.
  if (!count_str.empty() && !host::allDigits(count_str))
    log::warning("[insider-deals] '{}' is no count of trades; showing the latest {} of {}", count_str, limit, sym);
  else if (!count_str.empty() && countBeyondMax(count_str))
    log::warning("[insider-deals] {} trades asked of {}; showing at most the latest {}", count_str, sym, limit);

  std::optional<std::vector<services::edgar::Filing>> filings;
  std::string failure;
  try {
    // The query is a named local: GCC 12 destroys a braced temporary inside a co_await twice.
    services::edgar::FilingQuery query;
    query.form = insider_deals::FORM;
    query.fullHistory = false;
    filings = co_await client().filings(company, query);
  } catch (const std::exception& e) {
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    failure = e.what();
  }
  if (!filings) throw Failure("", errorResult("Failed to get Form 4 filings: " + failure));

  Value trades = Value::array();
  // The filings that could not be fetched or read: each named with its address and why. A
  // filing read that holds no Form 4 report is no such filing.
  Value unread = Value::array();
  int filingsRead = 0;
  bool stopped = false;  // by too many filings that could not be read
  const auto full = [&] { return static_cast<long long>(trades.size()) >= limit; };
  for (const services::edgar::Filing& filing : *filings) {
    if (full()) break;
    try {
      const std::shared_ptr<const services::edgar::OwnershipReport> report = co_await client().ownership(filing);
      if (report && report->isForm4()) {
        const hobkit::frame::Frame table = report->transactions();
        for (std::size_t row = 0; row < table.size() && !full(); ++row) trades.push_back(_transaction(table, row));
      }
      ++filingsRead;
    } catch (const std::exception& e) {
      if (hobkit::blocking::isCancellation(std::current_exception())) throw;
      // Rows already taken from this filing stay; the filing is named as not read whole.
      const std::string address = filing.folderUrl();
      log::warning("[insider-deals] Form 4 filing {} ({}) could not be read: {}", filing.accessionNumber, address,
                   e.what());
      Value entry = Value::object();
      entry["accession_number"] = filing.accessionNumber;
      entry["address"] = address;
      entry["error"] = e.what();
      unread.push_back(std::move(entry));
      if (static_cast<int>(unread.size()) > insider_deals::MAX_PARSE_ERRORS) {
        stopped = true;
        break;
      }
    }
  }

  if (stopped) log::warning("[insider-deals] Too many parse errors, stopping");
  // Not one filing could be read: no list of trades stands for the company's.
  if (!unread.empty() && filingsRead == 0 && trades.empty()) {
    throw Failure("", errorResult(fmt::format("Failed to read Form 4 filings of {}: {} could not be read", sym,
                                              unread.size())));
  }
  Value result = Value::object();
  result["symbol"] = sym;
  result["count"] = trades.size();
  result["trades"] = std::move(trades);
  // Some filings could not be read: the trades read are the answer, the unread ones are listed
  // with it, and the line failed (it is not the company's whole list).
  if (!unread.empty()) {
    result["unread"] = std::move(unread);
    throw Failure("", std::move(result));
  }
  co_return result;
}

namespace insider_deals {
void load() {
  command<IOpInsiderDeals>({"insider-deals", "insider"}, R"(SEC Form 4 insider transaction history.

  insider-deals SYMBOL [count]

  The company's latest insider transactions, newest filings first, as their Form 4 reports list
  them: transaction type and code, shares, price, value, date, insider, position and the shares
  held afterwards. count is how many transactions to return: 20 by default, at most 200. A filing
  whose report cannot be fetched or read is named with its address and why, and the line fails:
  with the trades read and the unread filings listed under "unread" when some were read, with an
  error when none could be (after six such, the list stops where it is).

    insider-deals AAPL         the 20 latest transactions
    insider MSFT 50            the 50 latest)");
}
}  // namespace insider_deals

}  // namespace quorvex::cmds::quotes
