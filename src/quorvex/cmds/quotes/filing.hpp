#pragma once
// filing: a company's SEC EDGAR filings, or one filing's detail with its exhibits. Declared here
// so that tests reach the list and detail steps and the cell conversions directly.
//
//   filing SYMBOL [FORM]                    up to 30 filings, of every form or of FORM only
//   filing SYMBOL detail ACCESSION-NUMBER   one filing's metadata and exhibits
//
// Every EDGAR request is awaited, so the console stays live. Failures are {"error": text}; a
// cancellation of the command always passes on.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::cmds::quotes {

namespace filing {

// At most this many filings in a list result.
inline constexpr std::size_t kMaxListed = 30;

void load();

}  // namespace filing

class IOpSecFiling : public IOp {
 public:
  std::string symbol;    // first word, as typed
  std::string type_arg;  // a form name (10-K, 10-Q, 8-K ...) or the word detail
  std::string accession;  // the accession number, for detail mode

  std::vector<DArg> argmap() override;
  // Sets the access identity first, then reads the words: fails with {"error": ...} for an empty
  // symbol, a company lookup that fails (logged), a filing not found in detail mode, or any
  // failure while listing or detailing (logged); otherwise the list result (also of no filings)
  // or the detail result.
  boost::asio::awaitable<Value> run() override;
  // The words' checks, which run() makes once the client (and its access identity) is set: a
  // word that names nothing fails the line with {"error": ...} before anything is asked.
  void checkRunWords() override;


  // {"symbol", "count", "filings"}: the first 30 rows of the filing table of the company's
  // recent filings (of `form_filter` only, unless it is empty), in the table's order. "symbol"
  // is the company's first ticker, else `symbol`.
  boost::asio::awaitable<Value> _list_filings(services::edgar::Company company, std::string symbol, std::string form_filter);
  // The filing of that accession number: {"symbol", "company", "cik", "form", "filing_date",
  // "period_of_report", "accession_number", "is_xbrl", "url", "exhibits"}, or
  // {"error": "Filing not found: <number>"} when the number is no accession number (no request
  // is made then) or the company has no such recent filing. A failing exhibits request throws.
  boost::asio::awaitable<Value> _get_detail(services::edgar::Company company, std::string accession_number);

  // One filing row of a list result from row `row` of a filing table: "form", "filing_date",
  // "period_of_report", "accession_number", "is_xbrl", "is_inline_xbrl", "size",
  // "primary_document". A column the table lacks counts as an absent cell. Texts through
  // _safe_str; a flag is true only for a true boolean or a non-zero number; "size" is a whole
  // number (a fraction cut toward zero, 0 when not available). std::invalid_argument for a
  // size that is no number (a text that is no whole number, a list ...) or is infinite.
  static Value _filing_row(const hobkit::frame::Frame& table, std::size_t row);
  // A cell as text: null and NaN give "", a text itself (not trimmed), anything else its plain
  // text form (12, 1.5, True).
  static std::string _safe_str(const Value& value);

 private:
  // The client of this run (made on first use; edgarSource sets the access identity).
  services::edgar::Edgar& client();

  std::shared_ptr<services::edgar::Edgar> edgar_;
};

}  // namespace quorvex::cmds::quotes
