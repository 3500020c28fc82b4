/*
 * Gives a command its EDGAR client and answers the questions asked through it: which company,
 * which filing is the latest, and which filings stand for one period. edgarSource takes the client
 * from the factory slot when one is set and otherwise builds a caching one; a mutex guards the
 * slot. Company lookups pass through one coroutine that turns errors into text, which
 * companyOrFail turns back into a failed line. latestReport finds the newest original and hands it
 * to reportOfPeriod, whose first entry is its answer.
 */
#include "quorvex/cmds/quotes/edgar_source.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace {

std::mutex factoryMutex;

// Callers hold factoryMutex while they use the returned reference. The static is built on first
// use, so start-up order does not matter.
EdgarFactory& factorySlot() {
  static EdgarFactory factory;
  return factory;
}

}  // namespace

std::shared_ptr<services::edgar::Edgar> edgarSource(const IOp& op) {
  services::edgar::setIdentity(std::string(services::edgar::kIdentity));
  {
    std::lock_guard lock(factoryMutex);
    // The factory runs with the mutex held, so it must not itself call edgarSource or
    // setEdgarFactory.
    if (factorySlot()) return factorySlot()(op);
  }
  services::edgar::ClientOptions options;
  options.dataDir = (op.state && !op.state->dataDir.empty()) ? op.state->dataDir : std::filesystem::path(".");
  return std::make_shared<services::edgar::Client>(std::move(options));
}

namespace {

// The number a CIK's digits give; std::invalid_argument or std::out_of_range naming the CIK.
std::int64_t cikNumber(const std::string& cik) {
  if (!host::allDigits(cik)) throw std::invalid_argument("CIK '" + cik + "' is not a number");
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(cik.data(), cik.data() + cik.size(), n);
  if (ec == std::errc::result_out_of_range) throw std::out_of_range("CIK '" + cik + "' is out of range");
  // from_chars reports an error for an empty text and stops early at a character that is no digit;
  // both count as no number here.
  if (ec != std::errc() || end != cik.data() + cik.size())
    throw std::invalid_argument("CIK '" + cik + "' is not a number");
  return n;
}

// One lookup of a company, through `ask` (the client's company or companyByCik).
template <typename Ask>
boost::asio::awaitable<CompanyLookup> lookup(Ask ask) {
  // `ask` is taken by value so that the closure and the text it captured live in this coroutine's
  // frame until the request ends.
  CompanyLookup found;
  try {
    found.company = co_await ask();
  } catch (const std::exception& e) {
    // A cancellation is also an exception; kept as failure text, it would let a stopped command
    // run on.
    if (hobkit::blocking::isCancellation(std::current_exception())) throw;
    found.failure = e.what();
  }
  co_return found;
}

}  // namespace

// Not a coroutine itself: the ticker moves into the closure, but the client is held by reference
// and must outlive the awaitable.
boost::asio::awaitable<CompanyLookup> lookupCompany(services::edgar::Edgar& client, std::string ticker) {
  return lookup([&client, ticker = std::move(ticker)]() { return client.company(ticker); });
}

boost::asio::awaitable<CompanyLookup> lookupCompanyByCik(services::edgar::Edgar& client, std::string cik) {
  // The conversion runs inside `ask`, so a bad CIK becomes the lookup's failure. Going through a
  // number also drops leading zeros: "0000001234" is asked as "1234".
  return lookup([&client, cik = std::move(cik)]() { return client.companyByCik(std::to_string(cikNumber(cik))); });
}

boost::asio::awaitable<services::edgar::Company> companyOrFail(services::edgar::Edgar& client, std::string ticker,
                                                               std::string_view word) {
  // The ticker is copied, not moved, because the failure text below still needs it.
  CompanyLookup found = co_await lookupCompany(client, ticker);
  if (found.company) co_return std::move(*found.company);
  const std::string text = "Failed to get company " + ticker + ": " + found.failure;
  throw Failure(word.empty() ? std::string() : fmt::format("[{}] {}", word, text), errorResult(text));
}

void setEdgarFactory(EdgarFactory factory) {
  std::lock_guard lock(factoryMutex);
  factorySlot() = std::move(factory);
}

std::string companyWord(const services::edgar::Company& company) {
  return company.tickers.empty() ? company.name : company.tickers.front();
}

void warnOfFewerQuarters(std::string_view word, const services::edgar::Company& company, std::string_view kind,
                         std::optional<long long> periods, std::size_t shown) {
  // The sign is tested before the cast, which would turn a negative count into a huge one. Asking
  // 12 with 8 shown warns; asking 8 does not.
  if (!periods || *periods <= 0 || static_cast<unsigned long long>(*periods) <= shown) return;
  hobkit::log::warning("[{}] no {} quarters of {} among {}'s company facts; showing the {} they hold", word, *periods,
                       kind, companyWord(company), shown);
}

boost::asio::awaitable<std::vector<services::edgar::Filing>> reportOfPeriod(services::edgar::Edgar& client,
                                                                           const services::edgar::Company& company,
                                                                           const services::edgar::Filing& filing,
                                                                           bool amendments, bool fullHistory) {
  const bool isAmendment = filing.form.ends_with("/A");
  std::vector<services::edgar::Filing> standing;
  if (amendments) {
    // The query is a named local: GCC 12 destroys a braced temporary inside a co_await twice.
    services::edgar::FilingQuery query;
    // The query takes the base form, so "10-K/A" is asked as "10-K" and the amendments flag brings
    // in the rest.
    query.form = isAmendment ? filing.form.substr(0, filing.form.size() - 2) : filing.form;
    query.amendments = true;
    query.fullHistory = fullHistory;
    query.reportDate = filing.reportDate;  // a filing without one: every amendment of the form
    const std::vector<services::edgar::Filing> ofPeriod = co_await client.filings(company, query);
    // The list is newest first: the amendments listed before the period's newest original were
    // filed after it and may restate it; one filed before it amended an earlier report of the
    // period. Without a period of report the list holds every report of the form, and `filing`
    // is the one whose later amendments count.
    const auto anchor = std::find_if(ofPeriod.begin(), ofPeriod.end(), [&](const services::edgar::Filing& f) {
      return filing.reportDate.empty() ? f.accessionNumber == filing.accessionNumber : !f.form.ends_with("/A");
    });
    // With a report date, a list of 10-K/A, 10-K, 10-K/A keeps the first two and stops. Without an
    // anchor the loop reaches the end and keeps every amendment.
    for (auto it = ofPeriod.begin(); it != ofPeriod.end(); ++it) {
      if (it == anchor) {
        standing.push_back(*it);
        break;
      }
      if (it->form.ends_with("/A")) standing.push_back(*it);
    }
  }
  // Adds an original that the list did not hold, or that was not asked for. An amendment passed
  // with `amendments` false gives an empty result.
  if (!isAmendment && std::none_of(standing.begin(), standing.end(), [&](const services::edgar::Filing& f) {
        return f.accessionNumber == filing.accessionNumber;
      }))
    standing.push_back(filing);
  co_return standing;
}

boost::asio::awaitable<std::optional<services::edgar::Filing>> latestReport(services::edgar::Edgar& client,
                                                                            const services::edgar::Company& company,
                                                                            std::string form, bool amendments,
                                                                            bool fullHistory) {
  services::edgar::FilingQuery query;
  query.form = std::move(form);
  // Originals only: a late amendment of an older period could otherwise head the list and pass for
  // the latest report.
  query.amendments = false;
  query.fullHistory = fullHistory;
  const std::vector<services::edgar::Filing> originals = co_await client.filings(company, query);
  if (originals.empty()) co_return std::nullopt;
  std::vector<services::edgar::Filing> standing =
      co_await reportOfPeriod(client, company, originals.front(), amendments, fullHistory);
  co_return std::move(standing.front());  // never empty: the original is among them
}

}  // namespace quorvex::cmds::quotes
