#pragma once
// kpi-report: a company's key figures (KPIs) from its SEC XBRL statements, for one statement
// kind or all three (income statement, balance sheet, cash-flow statement), from the latest
// filing or over the company facts' quarters. Declared here so that tests reach the keyword
// table, the period parsing, the extraction and the fetch steps directly.
//
//   kpi-report SYMBOL [IS|BS|CF] [p1|p4|p8|all]
//
// Without a period count every kind comes from the latest 10-Q (a 10-K only when the company has
// no 10-Q); "p" with a whole number gives the company facts' quarters (the cash-flow statement,
// which the facts do not carry, still from the latest filing). Money is in millions rounded to
// three places, per-share amounts as reported. Each kind's failure is that kind's
// {"error": text}, and fails the line; a cancellation of the command always passes on.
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
#include "quorvex/cmds/quotes/statement_table.hpp"
#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::cmds::quotes {

namespace kpi_report {

// Statement kinds; also the keys of the per-kind entries of a report.
inline constexpr std::string_view KIND_IS = "IS";
inline constexpr std::string_view KIND_BS = "BS";
inline constexpr std::string_view KIND_CF = "CF";

// Which row of a statement gives one KPI: the statement commands' figure rule
// (statement_table::FigureRule): its standard concepts first, in order, then the topmost row its
// caption words pick; breakdown rows never give a KPI.
using KpiRule = statement_table::FigureRule;
// One kind's KPIs in report order.
using KpiRules = std::vector<KpiRule>;

// Kind code -> its KPIs.
extern const std::map<std::string, KpiRules, std::less<>> KPI_KEYWORDS;
// Kind code -> the statement the EDGAR client gives for it.
extern const std::map<std::string, services::edgar::StatementKind, std::less<>> STATEMENT_METHODS;

void load();

}  // namespace kpi_report

class IOpKpiReport : public IOp {
 public:
  std::string symbol;       // as typed
  std::string kind;         // IS, BS, CF, or empty for all three
  std::string periods_str;  // p1, p4, p8, all, or empty

  std::vector<DArg> argmap() override;
  // Fails with {"error": text} when the words or the company lookup fail; otherwise "symbol" and
  // one entry per kind fetched (a KPI report or that kind's {"error": text}), a Failure's answer
  // when any kind holds an error.
  boost::asio::awaitable<Value> run() override;
  // The words' checks, which run() makes once the client (and its access identity) is set: a
  // word that names nothing fails the line with {"error": ...} before anything is asked.
  void checkRunWords() override;


  // ---- words (no side effects, never throw)

  // "p" and a whole number gives that number (0 and negative counts included); empty, "all",
  // "p0", and anything else (also a number beyond 64 bits) gives none.
  static std::optional<long long> _parse_periods(std::string_view raw);
  // True exactly when a count is present.
  static bool _is_multi_period(std::optional<long long> periods);

  // ---- fetch

  // One kind's report: the multi-period fetch when a count is present, else the single-period
  // fetch. Virtual so that tests can stand in for a kind's fetch.
  virtual boost::asio::awaitable<Value> _fetch_kpis(const services::edgar::Company& company, std::string kind,
                                                    std::optional<long long> periods);
  // {"period": label of the latest column, "metrics": KPIs of that column}, from the latest
  // filing's statement; or {"error": text}.
  boost::asio::awaitable<Value> _fetch_single_period(const services::edgar::Company& company, std::string kind,
                                                     services::edgar::StatementKind method, const kpi_report::KpiRules& keywords);
  // {"periods": labels of the first `periods` columns (0 or none: all; -n: all but the last n),
  // "metrics": KPIs over every column}, from the company facts' 16 quarters; for "CF" the
  // single-period report; or {"error": text}.
  boost::asio::awaitable<Value> _fetch_multi_period(const services::edgar::Company& company, std::string kind,
                                                    services::edgar::StatementKind method, const kpi_report::KpiRules& keywords,
                                                    std::optional<long long> periods);
  // The latest 10-Q, else the latest 10-K (for every kind), else none.
  static boost::asio::awaitable<std::optional<services::edgar::Filing>> _get_latest_filing(
      services::edgar::Edgar& client, const services::edgar::Company& company);

  // ---- extraction

  // KPI name -> {"values": {column: amount}, "unit": "USD million" | "USD/share"} in the rules'
  // order, from the row each rule picks among those that have a number in `period_cols`. Money is
  // the cell in millions rounded half-even to three places; a per-share row (by its unit, else
  // its caption) keeps its cells as read.
  static Value _extract_kpis(const hobkit::frame::Frame& df, const kpi_report::KpiRules& keywords,
                             const std::vector<std::string>& period_cols);
  // A period column's name up to its first " (": "2025-03-29 (Q2)" is "2025-03-29".
  static std::string periodLabel(std::string_view column);

 private:
  // The client of this run (made once, on first use; edgarSource sets the access identity).
  services::edgar::Edgar& client();

  std::shared_ptr<services::edgar::Edgar> edgar_;
};

}  // namespace quorvex::cmds::quotes
