#pragma once
// Our client of SEC EDGAR: companies by ticker or CIK, their filings and a filing's exhibits, a
// filing's XBRL financial statements, a company's XBRL facts turned into multi-period statements,
// ownership reports (Form 4) and 13F-HR holdings reports with their quarter-over-quarter changes.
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
#include "hobkit/service_error.hpp"
#include "hobkit/value.hpp"

namespace hobkit {
class CallGate;
}

namespace quorvex::services::edgar {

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
class Error : public hobkit::ServiceError {
 public:
  using hobkit::ServiceError::ServiceError;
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
  // The filing's index page, "{folder}/{accession}-index.htm": its address on EDGAR.
  std::string indexUrl() const;
  // The complete submission, "{folder}/{accession}.txt": every document of the filing in one text.
  std::string submissionUrl() const;
};

// An accession number in the form EDGAR writes it, "0000320193-25-000057", from that form or
// its 18 digits without dashes (white space around is ignored); absent for anything else.
std::optional<std::string> normalAccession(std::string_view text);

struct FilingQuery {
  std::string form;             // exact form, "10-Q"; its amendments are "10-Q/A"
  // Include the form's amendments. The amendment of a financial report (10-K, 10-Q, 10-KT,
  // 10-QT, 20-F, 40-F) is included only when it carries financial statements of its own: its
  // XBRL data holds an income statement, a balance sheet or a cash-flow statement. An exhibit-only
  // or Part III amendment (often tagged with a cover page alone) does not stand in for the report
  // it amends, so the newest filing of such a list is the latest report. An amendment whose XBRL
  // data cannot be fetched or read fails the listing with the Error naming its address and why
  // (whether it restates the report is not known); the client gives that Error again to every
  // later listing that needs the amendment.
  bool amendments = true;
  bool fullHistory = true;      // false: only the submissions document's recent filings,
                                // without its overflow pages
  std::string accession;        // not empty: only the filing of this accession number (either
                                // form of normalAccession; any other text matches nothing)
  bool everyAmendment = false;  // with `amendments`: every amendment, also one without statements
                                // (the filings as filed, for a list of them)
  // Not empty: only the filings whose period of report is this day ("YYYY-MM-DD"), so that only
  // the amendments of one report are read (an old amendment that cannot be read then blocks no
  // other period's report).
  std::string reportDate{};
  // With `fullHistory`: the recent filings answer when they hold any filing of the query, and the
  // overflow pages (which hold older filings only) are read only when they hold none. Enough where
  // only the newest filing is wanted.
  bool recentSuffices = false;
};

// The filings as a table, one row a filing in the list's order, with the columns "form",
// "filing_date", "reportDate", "accession_number", "isXBRL", "isInlineXBRL", "size",
// "primaryDocument", "acceptanceDateTime", "primaryDocDescription", "items", "fileNumber".
// A date the service gives none of is the empty text.
hobkit::frame::Frame filingTable(const std::vector<Filing>& filings);

// One exhibit of a filing, as its index page lists it: the document type "EX-21.1" gives the
// number "21.1". Empty texts for what the page leaves out.
struct Exhibit {
  std::string number;
  std::string description;
  std::string document;  // the file name under the filing's folder
  std::string type;      // "EX-21.1"
};
// The exhibits of a filing index page (HTML), in the page's order: the rows of its document
// tables whose type begins with "EX-". Throws BadDocument for a page without a document table.
std::vector<Exhibit> parseFilingIndex(std::string_view html);

// ---------------------------------------------------------------------------------------------
// Ownership reports (Forms 3, 4 and 5): the filing's XML document.

// A reporting owner and how the owner relates to the issuer.
struct ReportingOwner {
  std::string cik;
  std::string name;
  bool isDirector = false;
  bool isOfficer = false;
  bool isTenPercentOwner = false;
  bool isOther = false;
  std::string officerTitle;
  std::string otherText;
  // "Chief Financial Officer", "Director, 10% Owner", "Other: ..."; the roles in the order
  // director, officer (its title, else "Officer"), 10% owner, other; empty when none is given.
  std::string position() const;
};

// One line of a non-derivative or derivative table: a transaction, or a holding (no transaction).
// Numbers are absent where the filer gives none (a price often only in a footnote).
struct OwnershipLine {
  bool derivative = false;
  bool holding = false;           // a holding line: no date, code or amounts of a transaction
  std::string securityTitle;
  std::string date;               // "YYYY-MM-DD" (a zone suffix of the filing dropped), or empty
  std::string formType;           // the transaction's form type, "4"
  std::string code;               // the transaction code: "S", "P", "M", "A", "F", "G" ...
  bool equitySwap = false;
  std::optional<double> shares;   // the transaction's shares (or units of the derivative)
  std::optional<double> price;    // per share
  std::string acquiredDisposed;   // "A" or "D"
  std::optional<double> sharesAfter;  // owned after the transaction (or the holding)
  std::optional<double> valueAfter;   // for securities reported by value, not shares
  std::string directIndirect;     // "D" or "I"
  std::string natureOfOwnership;  // "Trust", "By spouse" ...
  // Derivative lines only.
  std::optional<double> exercisePrice;
  std::string exerciseDate;
  std::string expirationDate;
  std::string underlyingTitle;
  std::optional<double> underlyingShares;
  std::vector<std::string> footnotes;  // ids referenced anywhere in the line, in document order
};

// The columns of an ownership report's transaction table, in this order.
inline constexpr std::array<std::string_view, 16> kTransactionColumns = {
    "Date",   "Insider", "Position", "Transaction Type", "Code",    "Shares",          "Price",   "Value",
    "Remaining Shares", "Security", "Derivative", "Acquired/Disposed", "Ownership", "Nature", "Exercise Price",
    "Footnotes"};

struct OwnershipReport {
  virtual ~OwnershipReport() = default;

  std::string documentType;  // "4", "4/A", "3", "5" ...
  std::string periodOfReport;
  std::string issuerCik;
  std::string issuerName;
  std::string issuerSymbol;
  std::vector<ReportingOwner> owners;
  std::vector<OwnershipLine> lines;  // the non-derivative table's lines, then the derivative's
  std::vector<std::pair<std::string, std::string>> footnotes;  // id, text (white space folded)
  std::string remarks;

  // A Form 4 or its amendment.
  bool isForm4() const;
  // The transactions (holdings left out), non-derivative first, one row each, columns
  // `kTransactionColumns`: "Date" the date text, "Insider" the owners' names ("; " between),
  // "Position" their positions, "Transaction Type" the code's meaning ("Sale", "Purchase",
  // "Exercise" ...; a derivative line's with " (derivative)" after it), "Code" the code,
  // "Shares"/"Price" the numbers, "Value" shares times price to the cent, "Remaining Shares" the
  // amount owned after; a number the filer gives none of is null. Virtual so that tests can
  // hand a command a table of their own.
  virtual hobkit::frame::Frame transactions() const;
};
// Throws BadDocument for a malformed document or one without an ownership document.
OwnershipReport parseOwnership(std::string_view xml);

// ---------------------------------------------------------------------------------------------
// 13F-HR holdings reports: the cover page and the information table of the complete submission.

// The columns of a holdings table, in this order. "Value" is whole dollars, "SharesPrnAmount"
// the number of shares or the principal amount ("Type" SH or PRN), the voting columns shares.
inline constexpr std::array<std::string_view, 12> kHoldingColumns = {
    "Issuer",     "Class",        "Cusip",      "Value",     "SharesPrnAmount", "Type",
    "PutCall",    "InvestmentDiscretion", "OtherManager", "SoleVoting", "SharedVoting", "NonVoting"};
// The columns of a comparison of two quarters' holdings, in this order.
inline constexpr std::array<std::string_view, 14> kComparisonColumns = {
    "Issuer",      "Class",          "Cusip",       "PutCall",        "Value",  "Shares",   "PrevValue",
    "PrevShares", "ShareChange",    "ShareChangePct", "ValueChange", "ValueChangePct", "Status", "Type"};

struct ThirteenF {
  std::string accessionNumber;
  std::string form;           // "13F-HR", "13F-HR/A"
  std::string filingDate;     // "YYYY-MM-DD", or empty
  std::string filerName;      // the filing manager
  std::string reportPeriod;   // "YYYY-MM-DD", the quarter's end; empty when the cover gives none
  std::optional<std::int64_t> entryTotal;  // the cover's stated number of entries
  std::optional<std::int64_t> totalValue;  // the cover's total, in dollars
  bool reportedInThousands = false;        // the filing's values were in thousands (now scaled)
  hobkit::frame::Frame holdings;           // `kHoldingColumns`, one row an entry, in the filing's order
};
// Reads a complete submission text (its 13F-HR cover page and information table), or a bare
// information table. Values and the total are made dollars: a filing that reports in thousands
// is told from its own figures (prices implied by value and shares, the entries' sum against the
// cover total), not from its date alone. Throws BadDocument for a malformed document.
ThirteenF parseThirteenF(std::string_view text);
// How far from exactly 1000 apart (either way) the entries' sum and the cover total may be and
// still be read as one of them in thousands: parseThirteenF reconciles totals within 1000 times
// this factor, and a reader of its result knows totals further apart disagree beyond a unit.
inline constexpr double kThirteenFRatioSlack = 1.25;

// Two quarters' holdings compared, paired by CUSIP, class and put/call (entries of one key
// summed within a quarter): one row per key of the current quarter in its order, then the keys
// only the previous quarter held. "Status" INCREASED, DECREASED or UNCHANGED by the shares (a new
// position increased, a closed one decreased); change percentages against the previous quarter,
// NaN where it held none.
struct HoldingsComparison {
  hobkit::frame::Frame table;               // `kComparisonColumns`
  std::shared_ptr<const ThirteenF> previous;
};
HoldingsComparison compareHoldings(const ThirteenF& current, std::shared_ptr<const ThirteenF> previous);

enum class StatementKind { Income, Balance, CashFlow };

// Metadata columns of a filing statement table (in this order, before the period columns).
inline constexpr std::array<std::string_view, 17> kXbrlColumns = {
    "label",         "concept",          "standard_concept",       "level",           "abstract",
    "dimension",     "is_breakdown",     "dimension_axis",         "dimension_member", "dimension_member_label",
    "dimension_label", "balance",        "weight",                 "preferred_sign",  "parent_concept",
    "parent_abstract_concept", "unit"};
// Metadata columns of a company-facts statement table.
inline constexpr std::array<std::string_view, 7> kFactsColumns = {"label",   "depth",   "is_abstract", "is_total",
                                                                  "section", "confidence", "unit"};

// A filing's XBRL financial data: its statements in the detailed view.
//
// Table of one statement: one row a line item in presentation order (labels 0, 1, 2 ...), the 17
// `kXbrlColumns`, then one period column per reported period (a period is its start and end:
// periods that share an end date are separate columns), newest first within each period length
// (quarters before year-to-date spans), the filing's own period first (the shortest span ending
// on the document's period end date). Period column names begin with the period's end date
// "YYYY-MM-DD": a quarter " (Qn)" with the fiscal quarter, a fiscal year " (FY)", a year-to-date
// span " (Qn) YTD", an instant nothing more ("2025-03-29 (Q2)", "2024-09-28 (FY)",
// "2025-03-29 (Q2) YTD", "2025-03-29"); any other span (shorter than a quarter, or ending where
// the filing's periods do not, as a predecessor's period up to a merger) its length in days
// ("2023-07-21 (201 days)"). Cells: the fact's number as reported (not scaled, not
// negated; "preferred_sign" says how the filer shows it), null where the period has no fact.
// "unit": the unit of the line's facts written as the company facts write units ("USD",
// "USD/shares", "shares", "pure"), null for a heading, a line without facts, or a concept
// reported in more than one unit.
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
// Table of one statement: one row a line item of a standard layout (labels 0, 1, 2 ...), the 7
// `kFactsColumns`, then `periods` period columns, newest first: quarters "Q2 2025", fiscal years
// "FY 2025", named by fiscal quarter and fiscal year (the year in which the fiscal year ends).
// A fourth quarter that the company reported only as its fiscal year is that year less its three
// quarters, made only when all three are reported, and its column says so: "Q4 2025 (derived)".
// Cells: numbers as reported (not scaled), null where the period has no value. "unit": the unit
// of the line's values ("USD", "USD/shares", "shares"), null for a heading.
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
  // The filing's XBRL data; null when the filing has none. Error (naming the address and why)
  // for a folder or document that cannot be fetched or read.
  virtual boost::asio::awaitable<std::shared_ptr<const XbrlData>> xbrl(const Filing& filing) = 0;
  // The company's facts; null when the service has none for it.
  virtual boost::asio::awaitable<std::shared_ptr<const FactsData>> facts(const Company& company) = 0;
  // The exhibits its index page lists, in the page's order.
  virtual boost::asio::awaitable<std::vector<Exhibit>> exhibits(const Filing& filing) = 0;
  // The filing's ownership report (Forms 3, 4, 5 and amendments); null when the filing has no
  // ownership XML document.
  virtual boost::asio::awaitable<std::shared_ptr<const OwnershipReport>> ownership(const Filing& filing) = 0;
  // The filing's 13F-HR report.
  virtual boost::asio::awaitable<std::shared_ptr<const ThirteenF>> thirteenF(const Filing& filing) = 0;
  // The same manager's report of the quarter before `report`'s; null when it filed none.
  virtual boost::asio::awaitable<std::shared_ptr<const ThirteenF>> previousThirteenF(const Company& company,
                                                                                      const ThirteenF& report) = 0;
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
  boost::asio::awaitable<std::vector<Exhibit>> exhibits(const Filing& filing) override;
  boost::asio::awaitable<std::shared_ptr<const OwnershipReport>> ownership(const Filing& filing) override;
  boost::asio::awaitable<std::shared_ptr<const ThirteenF>> thirteenF(const Filing& filing) override;
  boost::asio::awaitable<std::shared_ptr<const ThirteenF>> previousThirteenF(const Company& company,
                                                                              const ThirteenF& report) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide rate gate of kRequestsPerSecond requests a second.
std::shared_ptr<hobkit::CallGate> sharedGate();

}  // namespace quorvex::services::edgar
