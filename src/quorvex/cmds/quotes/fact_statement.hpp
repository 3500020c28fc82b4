#pragma once
// fact-statement: a company's whole income statement, balance sheet or cash-flow statement from
// SEC XBRL data, line by line with each line's level in the statement's hierarchy and its amounts
// per period. Declared here so that tests reach the period parsing, the filing choice, both
// fetches and the line extraction directly.
//
//   fact-statement SYMBOL [IS|BS|CF|ALL] [p1|p4|p8|all]
//
// p1 reads the statements of the latest 10-Q (the latest 10-K when the company has no 10-Q);
// every other count reads 16 quarters built from the company facts and names that many of them.
// Money is in millions (the cell divided by 1,000,000); amounts per share and share counts stay
// as reported. A failure of one statement is that statement's {"error": text} entry and leaves
// the others, and fails the line; a cancellation of the command always passes on.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::cmds::quotes {

// The module's constants live in its own namespace: the kpi-report module has kinds and a
// statement table of the same names.
namespace fact_statement {

inline constexpr std::string_view KIND_IS = "IS";
inline constexpr std::string_view KIND_BS = "BS";
inline constexpr std::string_view KIND_CF = "CF";
inline constexpr std::string_view KIND_ALL = "ALL";  // IS, BS and CF, in this order

// Metadata columns of a filing statement table and of a company-facts statement table; every
// other column of such a table is a period column.
inline constexpr const auto& METADATA_COLS = services::edgar::kXbrlColumns;
inline constexpr const auto& FACTS_METADATA_COLS = services::edgar::kFactsColumns;

// The client's statement for a kind code, and the statement's display name (its title).
struct StatementMethod {
  services::edgar::StatementKind kind;
  std::string_view name;
};
inline const std::map<std::string, StatementMethod, std::less<>> STATEMENT_METHODS = {
    {"IS", {services::edgar::StatementKind::Income, "Income Statement"}},
    {"BS", {services::edgar::StatementKind::Balance, "Balance Sheet"}},
    {"CF", {services::edgar::StatementKind::CashFlow, "Cash Flow Statement"}},
};

void load();

}  // namespace fact_statement

class IOpFactStatement : public IOp {
 public:
  std::string symbol;       // first word, as typed
  std::string kind;         // IS, BS, CF or ALL as typed (empty: IS)
  std::string periods_str;  // p1, p4, p8, all ... as typed (empty: 8)

  std::vector<DArg> argmap() override;
  // Sets the access identity first, then checks the words: fails with {"error": ...} for an
  // empty symbol, an unknown kind or a company lookup that fails; otherwise what the chosen fetch
  // returns, a Failure's answer when it holds an error (as a whole or in a statement's entry).
  boost::asio::awaitable<Value> run() override;
  // The words' checks, which run() makes once the client (and its access identity) is set: a
  // word that names nothing fails the line with {"error": ...} before anything is asked.
  void checkRunWords() override;


  // "" gives 8; "all" and "p0" absent (every period); "pN" gives N as read, sign included; any
  // other text, and a count beyond 64 bits, gives 8. Never throws.
  static std::optional<long long> _parse_periods(std::string_view raw);
  // True exactly for a count of 1.
  static bool _is_single_period(std::optional<long long> periods);

  // The latest 10-Q, else the latest 10-K, else absent. A failing list request throws.
  boost::asio::awaitable<std::optional<services::edgar::Filing>> _get_latest_filing(services::edgar::Company company);
  // {"symbol", then per code {"statement", "period", "line_count", "lines"} or {"error"}}, or
  // {"error": "No filing found"} / {"error": "No XBRL data"}.
  boost::asio::awaitable<Value> _fetch_xbrl(services::edgar::Company company, std::string symbol, std::string kind);
  // {"symbol", then per code {"statement", "periods", "line_count", "lines"}, the cash-flow note,
  // or {"error"}}, or {"error": "No company facts available"}. `periods` chooses the shown
  // periods: N > 0 the first N, absent or 0 all, -N all but the last N.
  boost::asio::awaitable<Value> _fetch_facts(services::edgar::Company company, std::string symbol, std::string kind,
                                             std::optional<long long> periods);
  // One line {"level", "label", "values"} per row that has a label, a level and at least one
  // amount in `period_cols`. The level is read from "depth" when the table has that column, else
  // from "level"; std::invalid_argument for a level that is no whole number (NaN, infinite, a
  // text that is no integer).
  static Value _extract_lines(const hobkit::frame::Frame& df, const std::vector<std::string>& period_cols);

 private:
  // The client of this run (made on first use; edgarSource sets the access identity).
  services::edgar::Edgar& client();

  std::shared_ptr<services::edgar::Edgar> edgar_;
};

}  // namespace quorvex::cmds::quotes
