#pragma once
// Our client of SEC EDGAR: companies by ticker or CIK, their filings, a filing's XBRL financial
// statements, and a company's XBRL facts turned into multi-period statements.
//
// Two services are read, each base address at every request:
//   QUORVEX_SEC_URL       the archive and the ticker list   (default "https://www.sec.gov")
//     {base}/files/company_tickers.json
//     {base}/Archives/edgar/data/{cik}/{accession without dashes}/{file}
//   QUORVEX_SEC_DATA_URL  submissions and company facts      (default "https://data.sec.gov")
//     {base}/submissions/CIK##########.json, and its overflow pages {base}/submissions/{name}
//     {base}/api/xbrl/companyfacts/CIK##########.json
//
// Every request carries the access identity (`identity()`) as its User-Agent and passes one
// process-wide rate gate (at most `kRequestsPerSecond` requests in any second). The ticker list,
// submissions and company facts go through the daily fetch cache (hobkit::FetchCache) under
// `<dataDir>/.cache`; documents under a filing's folder never change and are kept on disk under
// `<dataDir>/edgar/`, written whole or not at all. A failed request is never cached.
//
// The operations are awaitables on the caller's event loop: requests are asynchronous and the
// parsing of large documents runs on the worker pool (hobkit::blocking), so the console stays
// live. A cancellation of the awaiting command leaves as Asio's operation_aborted.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"

namespace hobkit {
class CallGate;
}

namespace quorvex::edgar {

inline constexpr int kRequestsPerSecond = 10;
inline constexpr std::string_view kDefaultSecUrl = "https://www.sec.gov";
inline constexpr std::string_view kDefaultSecDataUrl = "https://data.sec.gov";

// The access identity sent as the User-Agent of every request: "Quorvex" and a contact address.
inline constexpr std::string_view kIdentity = "Quorvex quorvex@example.com";
// The process-wide identity (kIdentity until set). Setting it is safe from any thread.
void setIdentity(std::string identity);
std::string identity();

// A request or document that failed: transport failure, time-out, an error status after the
// retries, or a document that cannot be read. The text says which and names the address.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No company answers to the ticker or CIK ("No company found for ticker 'XYZ'").
class NotFound : public Error {
 public:
  using Error::Error;
};
// A document that is malformed, truncated or not of the expected shape; the text names it.
class BadDocument : public Error {
 public:
  using Error::Error;
};

struct Company {
  std::string cik;  // ten digits with leading zeros, "0000320193"
  std::string name;
  std::vector<std::string> tickers;
  std::vector<std::string> exchanges;
  std::string fiscalYearEnd;  // "MMDD", "0926"; empty when the service gives none
  std::string sic;
  std::string sicDescription;
  std::string stateOfIncorporation;
  hobkit::Value addresses;  // the service's "addresses" mapping ("mailing", "business"), or null
  // "Apple Inc. [0000320193]", the handle's text form in log lines.
  std::string text() const;
};

// One filing as the submissions document lists it.
struct Filing {
  std::string cik;  // ten digits, the filer's
  std::string companyName;
  std::string accessionNumber;  // "0000320193-25-000057"
  std::string form;             // "10-Q", "10-K/A", "4", "13F-HR" ...
  std::string filingDate;       // "YYYY-MM-DD"
  std::string reportDate;       // "YYYY-MM-DD", or empty
  std::string acceptanceDateTime;
  std::string primaryDocument;
  std::string primaryDocDescription;
  std::string items;
  std::string fileNumber;
  std::string filmNumber;
  bool isXBRL = false;
  bool isInlineXBRL = false;
  std::int64_t size = 0;
  // The filing's folder, "{QUORVEX_SEC_URL}/Archives/edgar/data/{cik as a number}/{accession
  // without dashes}", and its primary document's address.
  std::string folderUrl() const;
  std::string primaryDocumentUrl() const;
};

struct FilingQuery {
  std::string form;             // exact form, "10-Q"; its amendments are "10-Q/A"
  bool amendments = true;       // include the form's amendments
  bool fullHistory = true;      // false: only the submissions document's recent filings,
                                // without its overflow pages
};

enum class StatementKind { Income, Balance, CashFlow };

// Metadata columns of a filing statement table (in this order, before the period columns).
inline constexpr std::array<std::string_view, 16> kXbrlColumns = {
    "label",         "concept",          "standard_concept",       "level",           "abstract",
    "dimension",     "is_breakdown",     "dimension_axis",         "dimension_member", "dimension_member_label",
    "dimension_label", "balance",        "weight",                 "preferred_sign",  "parent_concept",
    "parent_abstract_concept"};
// Metadata columns of a company-facts statement table.
inline constexpr std::array<std::string_view, 6> kFactsColumns = {"label",   "depth",   "is_abstract",
                                                                  "is_total", "section", "confidence"};

// A filing's XBRL financial data: its statements in the detailed view.
//
// Table of one statement: one row a line item in presentation order (labels 0, 1, 2 ...), the 16
// `kXbrlColumns`, then one period column per reported period, newest first within each period
// length (quarters before year-to-date spans). Period column names begin with the period's end
// date "YYYY-MM-DD": a quarter " (Qn)" with the fiscal quarter, a fiscal year " (FY)", a
// year-to-date span " (Qn) YTD", an instant nothing more ("2025-03-29 (Q2)", "2024-09-28 (FY)",
// "2025-03-29 (Q2) YTD", "2025-03-29"). Cells: the fact's number as reported (not scaled, not
// negated; "preferred_sign" says how the filer shows it), null where the period has no fact.
// A dimensional breakdown row follows the line it breaks down: "dimension" and "is_breakdown"
// true, "label" and "dimension_member_label" the member's label, "dimension_axis" the axis
// ("srt:ProductOrServiceAxis"), "dimension_member" the member ("us-gaap:ProductMember").
class XbrlData {
 public:
  virtual ~XbrlData() = default;
  // The statement's table, or absent when the filing has no such statement.
  virtual std::optional<hobkit::frame::Frame> statement(StatementKind kind) const = 0;
};

// Documents of a filing's XBRL data, as fetched from its folder (empty when the folder has none).
struct XbrlDocuments {
  std::string instance;      // the instance, or the one extracted from the inline document
  std::string schema;        // the filer's extension schema
  std::string presentation;  // *_pre.xml
  std::string labels;        // *_lab.xml
  std::string calculation;   // *_cal.xml
  std::string filingSummary; // FilingSummary.xml, when the folder has one
};
// Parses the documents once; the statements are built from the parsed data. Throws BadDocument
// for a malformed or truncated document or an instance without facts.
std::shared_ptr<const XbrlData> parseXbrl(const XbrlDocuments& documents);

// A company's facts (the companyfacts document) as multi-period statements.
//
// Table of one statement: one row a line item of a standard layout (labels 0, 1, 2 ...), the 6
// `kFactsColumns`, then `periods` period columns, newest first: quarters "Q2 2025", fiscal years
// "FY 2025", named by fiscal quarter and fiscal year (the year in which the fiscal year ends).
// A fourth quarter that the company reported only as its fiscal year is that year less its three
// quarters, made only when all three are reported, and its column says so: "Q4 2025 (derived)".
// Cells: numbers as reported (not scaled), null where the period has no value.
class FactsData {
 public:
  virtual ~FactsData() = default;
  // The income statement or balance sheet over the latest `periods` periods (quarterly unless
  // `annual`); absent for the cash-flow statement and when no line has a value.
  virtual std::optional<hobkit::frame::Frame> statement(StatementKind kind, int periods, bool annual) const = 0;
};
// `fiscalYearEnd` is the company's "MMDD" (empty: taken from its annual facts). Throws
// BadDocument for a malformed document.
std::shared_ptr<const FactsData> parseCompanyFacts(std::string_view json, std::string_view fiscalYearEnd);

// What the commands read SEC EDGAR through. `Client` is the real one; tests stand in for it.
class Edgar {
 public:
  virtual ~Edgar() = default;
  // Throws NotFound for a ticker or CIK that no company has, Error for a failed request.
  virtual boost::asio::awaitable<Company> company(std::string ticker) = 0;
  virtual boost::asio::awaitable<Company> companyByCik(std::string cik) = 0;
  // The company's filings of the query's form, newest first (by filing date, then acceptance).
  virtual boost::asio::awaitable<std::vector<Filing>> filings(const Company& company, FilingQuery query) = 0;
  // The filing's XBRL data; null when the filing has none.
  virtual boost::asio::awaitable<std::shared_ptr<const XbrlData>> xbrl(const Filing& filing) = 0;
  // The company's facts; null when the service has none for it.
  virtual boost::asio::awaitable<std::shared_ptr<const FactsData>> facts(const Company& company) = 0;
};

struct ClientOptions {
  std::filesystem::path dataDir;  // caches live under it
  // The rate gate; null: the process-wide gate of kRequestsPerSecond a second.
  std::shared_ptr<hobkit::CallGate> gate;
  double connectTimeout = 10;  // seconds, each connect
  double ioTimeout = 30;       // seconds, each wait while sending or receiving
  double totalTimeout = 120;   // seconds, a whole exchange
  // 429 and 503 answers are retried this many times: after the Retry-After the service names
  // (capped at maxRetryWait seconds), else after 1, 2, 4 ... seconds.
  int retries = 3;
  double maxRetryWait = 30;
};

class Client : public Edgar {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;

  boost::asio::awaitable<Company> company(std::string ticker) override;
  boost::asio::awaitable<Company> companyByCik(std::string cik) override;
  boost::asio::awaitable<std::vector<Filing>> filings(const Company& company, FilingQuery query) override;
  boost::asio::awaitable<std::shared_ptr<const XbrlData>> xbrl(const Filing& filing) override;
  boost::asio::awaitable<std::shared_ptr<const FactsData>> facts(const Company& company) override;

  // The text of a document under a filing's folder (cached on disk): for the filing commands.
  boost::asio::awaitable<std::string> filingDocument(const Filing& filing, std::string name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide rate gate of kRequestsPerSecond requests a second.
std::shared_ptr<hobkit::CallGate> sharedGate();

}  // namespace quorvex::edgar
