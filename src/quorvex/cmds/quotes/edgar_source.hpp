#pragma once
// The EDGAR client a command run reads SEC EDGAR through: the real client, caching under the
// console's data directory, unless a test has put a stand-in in its place.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::cmds {
class IOp;
}

namespace quorvex::cmds::quotes {

// Sets the access identity and gives the client for this run. A command without a state, or a
// state without a data directory, caches under the working directory.
std::shared_ptr<services::edgar::Edgar> edgarSource(const IOp& op);

// A company looked up through the client, or the text of the error that kept it from the
// command (a ticker the client does not know, EDGAR unreachable or failing).
struct CompanyLookup {
  std::optional<services::edgar::Company> company;
  std::string failure;  // the error's text where there is no company
};

// The company of a ticker, or of a CIK (its digits; one that is no number, or too large for one,
// is the lookup's failure). Every error of the client becomes the lookup's failure; a
// cancellation of the line passes through.
boost::asio::awaitable<CompanyLookup> lookupCompany(services::edgar::Edgar& client, std::string ticker);
boost::asio::awaitable<CompanyLookup> lookupCompanyByCik(services::edgar::Edgar& client, std::string cik);

// The company of a ticker; without one the line fails, answering {"error": "Failed to get
// company TICKER: why"}. `word` not empty: that answer is also logged, after "[word] ".
boost::asio::awaitable<services::edgar::Company> companyOrFail(services::edgar::Edgar& client, std::string ticker,
                                                               std::string_view word = {});

// The company's latest report of `form` ("10-Q", "10-K") as it stands: its newest original filing,
// or, with `amendments`, the newest amendment of that filing's period of report that the client
// lists (one carrying statements of its own). Only the amendments of that period are asked for:
// an older report's amendment, readable or not, cannot change the latest. Absent without a filing.
boost::asio::awaitable<std::optional<services::edgar::Filing>> latestReport(services::edgar::Edgar& client,
                                                                            const services::edgar::Company& company,
                                                                            std::string form, bool amendments,
                                                                            bool fullHistory);
// The filings that stand for the report of `filing`'s period, newest first: with `amendments`,
// those of its period of report that the client lists (the amendments carrying statements of their
// own, only those not filed before the period's newest original report, and the original itself);
// else `filing` alone when it is an original. Only the amendments of that period are asked for.
boost::asio::awaitable<std::vector<services::edgar::Filing>> reportOfPeriod(services::edgar::Edgar& client,
                                                                           const services::edgar::Company& company,
                                                                           const services::edgar::Filing& filing,
                                                                           bool amendments, bool fullHistory);

// How a warning names a company: its first ticker, else its name.
std::string companyWord(const services::edgar::Company& company);

// Warns, under "[word] ", when a count of quarters `periods` asked of the company facts is more
// than the `shown` quarters they hold for the statement `kind`: a line never answers fewer
// periods than asked without a word.
void warnOfFewerQuarters(std::string_view word, const services::edgar::Company& company, std::string_view kind,
                         std::optional<long long> periods, std::size_t shown);

// Tests: every later edgarSource() call answers with what `factory` makes; an empty factory
// restores the real client.
using EdgarFactory = std::function<std::shared_ptr<services::edgar::Edgar>(const IOp&)>;
void setEdgarFactory(EdgarFactory factory);

}  // namespace quorvex::cmds::quotes
