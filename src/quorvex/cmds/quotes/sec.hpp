#pragma once
// sec: a company's income-statement figures (revenue, operating income, net income, EPS,
// operating margin) with their quarter-over-quarter and year-over-year changes and a segment
// breakdown, from its SEC XBRL filings (one filing) or its company facts (a trend over several
// quarters), read through the EDGAR client. Declared here so that tests reach the word parsing,
// the period helpers, the metrics and the segment steps directly.
//
//   sec SYMBOL [year] [quarter] [periods]
//
// A year is a fiscal year, named by the calendar year in which it ends, in both modes: the filing
// of `sec XYZ 2024 q1` reports the quarter that the company facts name "Q1 2024", also when that
// quarter ended in 2023.
//
// Money is in millions (a statement value divided by 1,000,000), per-share amounts as stated,
// margins and changes unrounded fractions (0.25 for 25 %). A line that cannot be answered fails
// (a Failure) with {"error": text} as its answer; a cancellation of the command always passes on.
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

class IOpSec : public IOp {
 public:
  std::string symbol;         // first word, as typed
  std::string year_input;     // a year, a quarter word (q2, q1q3) or a periods word (p8)
  std::string quarter_input;  // a quarter word (q2, q1q3) or a periods word (p8, all)
  std::string periods_input;  // p1, p4, p8, all, or a count

  std::vector<DArg> argmap() override;
  // Fails with {"error": usage} for an empty symbol, and with {"error": why} naming a word its
  // place does not take, before anything is asked.
  void checkWords() override;
  // The result of _earnings.
  boost::asio::awaitable<Value> run() override;

  // ---- words and periods (no side effects, never throw)

  // A year from 1900 to 2100, else absent (also for a quarter word).
  static std::optional<int> _parse_year(std::string_view y_str);
  // Whether the word names quarters: "q" and the digits 1 to 4, each perhaps after a "q" of its
  // own ("q2", "q1q3", "Q13"), in any case, blanks around it allowed.
  static bool _is_quarter_word(std::string_view word);
  // The digits 1 to 4 of the text with every "q" removed, in their order, repeats kept.
  static std::vector<int> _parse_quarter(std::string_view q_str);
  // "" gives 1; "all" and "p0" absent (all periods); "pN" or "N" gives N as read (0 and negative
  // counts included); any other text, and a count beyond 64 bits, gives 4.
  static std::optional<long long> _parse_periods(std::string_view p_str);
  static bool _is_single_period(std::optional<long long> periods);
  // The names (in their order) that hold the year's digits, when a year (not 0) is given, and
  // whose lower-case form holds "q" and one of the quarters, when quarters are given.
  static std::vector<std::string> _filter_periods(const std::vector<std::string>& period_cols,
                                                  std::optional<int> year, const std::vector<int>& quarters);
  // The filtered names cut to the first `periods` (a negative count drops that many from the end;
  // absent or 0 keeps all).
  static std::vector<std::string> _extract_display_periods(const std::vector<std::string>& all_period_cols,
                                                           std::optional<int> year,
                                                           const std::optional<std::vector<int>>& quarters,
                                                           std::optional<long long> periods);

  // ---- fetch modes

  // Single-period mode (periods exactly 1): one 10-Q or 10-K chosen by the quarters and the year,
  // or the latest one; a fourth quarter reports the 10-K's figures with the derived fourth-quarter
  // segments. Any other count: the trend over the company facts.
  boost::asio::awaitable<Value> _earnings(std::string symbol, std::optional<int> year = std::nullopt,
                                          std::optional<std::vector<int>> quarters = std::nullopt,
                                          std::optional<long long> periods = 8);
  // "symbol", "periods" (the statement's period columns), "consolidated", "segments" (the given
  // ones, else those of the statement); or a Failure with an error mapping.
  boost::asio::awaitable<Value> _earnings_single_period(std::string symbol, const services::edgar::Filing& filing,
                                                        std::shared_ptr<const services::edgar::XbrlData> xbrl,
                                                        std::optional<Value> segments = std::nullopt);
  // "symbol", "filter" ("year", "quarters", "periods" as received), "periods" (the display
  // periods), "consolidated" (over all period columns); or a Failure with an error mapping.
  boost::asio::awaitable<Value> _earnings_multi_period(std::string symbol, std::optional<int> year,
                                                       std::optional<std::vector<int>> quarters,
                                                       std::optional<long long> periods);

  // ---- metrics

  // Python-like float() of a cell: absent for null, NaN, "", "-", "N/A", "nan" and text that is
  // no number; "%" and "," are removed first.
  static std::optional<double> _safe_parse(const Value& v);
  // Revenue, Operating Income, Net Income, EPS and Operating Margin, in this order. Each metric
  // from the row of its first standard concept that has a number (us-gaap:OperatingIncomeLoss;
  // us-gaap:NetIncomeLoss, then us-gaap:ProfitLoss; ...), else from the first row with a number
  // whose caption names it, a loss's captions included ("Loss from operations", "Net loss", "Loss
  // and comprehensive loss"); never from a breakdown row, a cost line for Revenue, an amount per
  // share or a count of shares for the money metrics (statement_table::figureRows). Money in
  // millions, EPS as stated. Empty for no table, an empty one, or no period column.
  static Value _extract_metrics(const hobkit::frame::Frame* df, const std::vector<std::string>& period_cols);
  // The names of the metrics above (Operating Margin aside) that `metrics` lacks, in their order.
  static std::vector<std::string> _missing_metrics(const Value& metrics);
  // Adds "yoy" and "qoq" to every record, in place; needs two period columns. Columns are paired by
  // the periods their names stand for (a filing's "2025-03-29 (Q2)", "... (Q2) YTD", "... (FY)";
  // the company facts' "Q2 2025", "Q4 2024 (derived)", "FY 2025"), wherever they stand in the
  // list: "yoy" against the same span a year earlier (quarter with quarter, year to date with year
  // to date, year with year), "qoq" a quarter against the quarter just before. A column without
  // such a partner, or whose partner has no value or 0, gets no entry. A ratio compares by
  // difference, anything else by (current - prior) / |prior|.
  static Value& _calculate_comparisons(Value& metrics, const std::vector<std::string>& period_cols);

  // ---- segments

  // With `seg_col`: label -> value in millions of that column (rows whose concept names revenue,
  // cost or operating). Without: metric type -> label -> {"values": {column: millions}}.
  static Value _extract_segments(const hobkit::frame::Frame& df, const std::vector<std::string>& period_cols,
                                 const std::optional<std::string>& seg_col = std::nullopt);
  // The flat segment mapping of fiscal quarter `quarter` (4: the fiscal year) of fiscal year
  // `year`, from the first filing of `form` whose own period that is (`filingPeriod`); empty when
  // none is, or on a failure (logged).
  boost::asio::awaitable<Value> _get_xbrl_segments_for_filing(const services::edgar::Company& company, std::string form,
                                                              int year, int quarter);
  // Fourth-quarter segments: the fiscal year's values less the three quarters' sums, for labels
  // that all three quarters report; empty unless all three quarters and the fiscal year (from the
  // 10-K of that year, amendments left out) were found. std::invalid_argument for an absent year.
  boost::asio::awaitable<Value> _calculate_q4_segments(const services::edgar::Company& company, std::optional<int> year);

  // Warns that the filing `shown` (the latest) answers a line that asked for `year` and
  // `quarters`, which no filing matched: what was asked and what is shown.
  boost::asio::awaitable<void> warnOfOtherPeriod(const services::edgar::Company& company, const std::string& symbol,
                                                 std::optional<int> year, const std::vector<int>& quarters,
                                                 const services::edgar::Filing& shown);

  // A filing's own period: its fiscal year (named, as the company-facts columns are, by the
  // calendar year in which the fiscal year ends) and fiscal quarter (4 for a 10-K's year).
  struct FilingPeriod {
    int fiscalYear = 0;
    int quarter = 0;
    bool operator==(const FilingPeriod&) const = default;
  };
  // Its period of report placed in the company's fiscal calendar; where the submissions give no
  // period of report or no fiscal year end, the period of the statement's first column marked
  // with a quarter or a year. Its comparative columns never count. Absent when neither tells (a
  // filing without XBRL data or income statement); a filing that cannot be fetched or read
  // throws the client's error, which names its address and why.
  boost::asio::awaitable<std::optional<FilingPeriod>> filingPeriod(const services::edgar::Company& company,
                                                                   const services::edgar::Filing& filing);

 private:
  // filingPeriod that also hands over the income statement when it had to read it (`statement`
  // stays absent when the submissions told the period), so that a caller goes on without a
  // second read.
  boost::asio::awaitable<std::optional<FilingPeriod>> filingPeriod(const services::edgar::Company& company,
                                                                   const services::edgar::Filing& filing,
                                                                   std::optional<hobkit::frame::Frame>& statement);
  // _get_xbrl_segments_for_filing over the company's filings of `form`, newest first: the recent
  // ones `recent` as listed, then, only when none of them answers, the older ones of the overflow
  // pages. A failure (a filing of the period or a page that cannot be fetched) is logged, naming
  // its address, and gives an empty mapping.
  boost::asio::awaitable<Value> segmentsOfPeriod(const services::edgar::Company& company, const std::string& form,
                                                 bool amendments, const std::vector<services::edgar::Filing>& recent,
                                                 int year, int quarter);
  // The client of this run (made once, on first use; edgarSource sets the access identity).
  services::edgar::Edgar& client();
  // The company's filings of `form`, newest first: the submissions' recent ones, or with
  // `fullHistory` every one (the overflow pages of older filings read too). With `amendments`,
  // every amendment as filed, none of them read: a search reads only the amendments of the
  // period it finds (reportOfPeriod).
  boost::asio::awaitable<std::vector<services::edgar::Filing>> listFilings(const services::edgar::Company& company,
                                                                 std::string_view form, bool amendments,
                                                                 bool fullHistory);
  // The filing's income statement as a table; absent when the filing has no XBRL data or no
  // income statement. A filing that cannot be fetched or read throws the client's error.
  boost::asio::awaitable<std::optional<hobkit::frame::Frame>> incomeTable(const services::edgar::Filing& filing);
  // The latest-filing choice: (filing, filing_10k).
  boost::asio::awaitable<std::pair<std::optional<services::edgar::Filing>, std::optional<services::edgar::Filing>>> latestFilings(
      const services::edgar::Company& company);
  // The quarter search, by the filings' own periods: (filing, filing_10k).
  boost::asio::awaitable<std::pair<std::optional<services::edgar::Filing>, std::optional<services::edgar::Filing>>> searchQuarters(
      const services::edgar::Company& company, std::optional<int> year, const std::vector<int>& quarters);

  std::shared_ptr<services::edgar::Edgar> edgar_;
};

namespace sec {
void load();
}

}  // namespace quorvex::cmds::quotes
