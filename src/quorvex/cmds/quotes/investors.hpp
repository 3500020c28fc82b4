#pragma once
// investors: the holdings an institutional investment manager reported in its latest 13F-HR
// filing at SEC EDGAR — the whole table, its first N positions, or the changes from the quarter
// before. Declared here so that tests reach the CIK resolution, the limit parsing, both
// formatters and the cell cleaners directly.
//
//   investors CIK_OR_TICKER [top [N] | changes]
//
// A manager is named by its CIK number ("1067983", leading zeros allowed) or by a ticker
// ("BRK-B"), which costs one more lookup. Only the latest 13F-HR (amendments left out) is read.
// Every failure fails the line with {"error": text} as its answer; a cancellation of the command
// always passes on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/value.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::cmds::quotes {

namespace investors {

inline constexpr std::string_view FORM_13F = "13F-HR";
inline constexpr long long DEFAULT_LIMIT = 20;  // positions of "top" without a usable number

void load();

}  // namespace investors

class IOpInvestors : public IOp {
 public:
  std::string symbol_or_cik;  // CIK number or ticker, as typed
  std::string action;         // "top", "changes", or anything else for the whole table
  std::string limit_val;      // positions for "top", as typed

  std::vector<DArg> argmap() override;

  // A CIK number (digits only) and absent, without asking the client: leading zeros dropped, a
  // text of zeros kept as it is. Any other text is a ticker, looked up upper-cased: the company's
  // CIK number without leading zeros and its name ("" when it has none). Blank text, and a ticker
  // the lookup fails for, give (absent, absent); only a cancellation leaves.
  boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> _resolve_cik(
      std::string raw);

  // Sets the access identity first, then resolves the manager, reads its latest 13F-HR report
  // and returns the chosen formatter's mapping; fails with {"error": text} (also a formatter's).
  boost::asio::awaitable<Value> run() override;
  // The words' checks, which run() makes once the client (and its access identity) is set: a
  // word that names nothing fails the line with {"error": ...} before anything is asked.
  void checkRunWords() override;


  // {"manager", "cik", "report_period", "total_holdings", "total_value", "count", "holdings"};
  // `limit` > 0 keeps only the first `limit` rows in table order. "pct_portfolio" is of the
  // report's total; when the holdings' sum (all rows) and that total are more than 1250 times
  // apart either way, of the sum, with a warning naming both. {"error": ...} for a report
  // without holdings. Throws std::overflow_error for an infinite "Value" cell in a kept row.
  static Value _format_portfolio(const services::edgar::Company& company, const std::optional<std::string>& company_name,
                                 const services::edgar::ThirteenF& report, long long limit = 0);
  // {"manager", "cik", "report_period", then "increased" / "reduced" / "unchanged" as each first
  // occurs: {"count", "items"}, then "previous_period" when the comparison has a previous report}.
  // {"error": ...} for an absent comparison (no previous quarter) or an empty one.
  static Value _format_changes(const services::edgar::Company& company, const std::optional<std::string>& company_name,
                               const services::edgar::ThirteenF& report,
                               const std::optional<services::edgar::HoldingsComparison>& comparison);

  // Digits only (leading zeros allowed) give their number; a number beyond 64 bits keeps every
  // position (the largest number); anything else, the empty text included, gives 20.
  static long long _parse_limit(std::string_view val);

  // Cell cleaners: never fail on an absent or malformed cell, except an infinite double made a
  // whole number (std::overflow_error).
  // null and NaN give ""; a text itself (blanks kept); anything else its Python text form.
  static std::string _safe_str(const Value& val);
  // null 0; a whole number itself; a double cut toward zero; a text holding an optionally signed
  // whole number (blanks around allowed); true 1. Anything else, and a number beyond 64 bits, 0.
  static long long _safe_int(const Value& val);
  // null 0.0; a number as a double (NaN and infinities kept); a text holding a decimal number,
  // "inf", "infinity" or "nan" in any case (blanks around allowed); true 1.0. Anything else 0.0.
  static double _safe_float(const Value& val);

 private:
  // The client of this run (made on first use; edgarSource sets the access identity).
  services::edgar::Edgar& client();

  std::shared_ptr<services::edgar::Edgar> edgar_;
};

}  // namespace quorvex::cmds::quotes
