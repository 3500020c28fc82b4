#pragma once
// Pure functions of the EDGAR client, apart from its requests: reading the ticker list, the
// submissions documents and a filing folder's index, choosing a filing's XBRL documents and its
// filings of one form. The client (client.cpp) and its tests use them.
#include <date/date.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::services::edgar::detail {

// A CIK as ten digits with leading zeros from up to ten digits ("320193" -> "0000320193"),
// blanks around allowed; absent for anything else.
std::optional<std::string> tenDigitCik(std::string_view text);

// A ticker as compared: blanks around removed, upper-cased, dots written as dashes ("brk.b" ->
// "BRK-B"), the form the ticker list uses.
std::string tickerKey(std::string_view ticker);

// The ticker list (an object of {"cik_str", "ticker", "title"} rows) as tickerKey -> ten-digit
// CIK; a ticker listed twice keeps its first row. BadDocument (naming `source`) for a list of
// another shape.
std::unordered_map<std::string, std::string> tickerIndex(const nlohmann::json& tickerList, std::string_view source);

// The company of a submissions document. BadDocument when it is no object or has no CIK.
Company parseCompany(const nlohmann::json& submissions, std::string_view source);

// The filings of one block of column arrays (the submissions document's "filings.recent", or an
// overflow page), in the document's order. Columns "accessionNumber", "filingDate" and "form"
// are required; every column present must be as long as "accessionNumber" and hold the right
// type (texts; "size" a whole number; "isXBRL"/"isInlineXBRL" 0/1 or true/false). BadDocument
// otherwise. An empty block (a filer without filings) gives none.
std::vector<Filing> parseFilingColumns(const nlohmann::json& columns, const Company& company, std::string_view source);

// An overflow page listed in the submissions document's "filings.files": its name, and the
// number of filings the listing says it holds ("filingCount"; absent when not stated).
struct OverflowPage {
  std::string name;
  std::optional<std::size_t> filingCount;
};
std::vector<OverflowPage> overflowPages(const nlohmann::json& submissions, std::string_view source);

// The filings of the query's form ("" takes every form), its amendments ("<form>/A") only when
// asked for, of the query's period of report when it names one; newest first by filing date, then acceptance time; an accession listed twice is
// kept once (its first listing).
std::vector<Filing> selectFilings(const std::vector<Filing>& filings, const FilingQuery& query);

// Whether `form` is a financial report whose amendments count only when they carry financial
// statements of their own: "10-K", "10-Q", "10-KT", "10-QT", "20-F", "40-F".
bool isFinancialReport(std::string_view form);

// Whether XBRL data carries financial statements: an income statement, a balance sheet or a
// cash-flow statement. What the data's statement() throws passes through.
bool carriesStatements(const XbrlData& data);

// The names of a folder's directory listing (index.json: "directory.item[].name").
std::vector<std::string> folderIndexNames(const nlohmann::json& index, std::string_view source);

// The names of a filing's XBRL documents within its folder; empty where the folder has none.
struct XbrlDocumentNames {
  std::string instance;
  std::string schema;
  std::string presentation;
  std::string labels;
  std::string calculation;
  std::string filingSummary;
};
// The instance is the "*_htm.xml" extracted from an inline document when the folder has one,
// else the ".xml" that is no linkbase (_pre, _lab, _cal, _def, _ref), no FilingSummary.xml and
// no rendered page (R1.xml ...), preferring the one named like the schema. Schema and linkbases
// prefer the instance's stem.
XbrlDocumentNames chooseXbrlDocuments(const std::vector<std::string>& names);

// The day of a text of exactly the form "YYYY-MM-DD"; absent for any other text and for a day
// the calendar does not have ("2023-02-29").
std::optional<date::year_month_day> isoDay(std::string_view text);

// The end of the quarter before the one `date` ("YYYY-MM-DD") falls in: "2025-03-31" and
// "2025-02-14" give "2024-12-31", "2025-09-30" gives "2025-06-30". Absent for text that is no
// calendar date.
std::optional<std::string> previousQuarterEnd(std::string_view date);

// True for a plain file name that may be stored under a filing's folder: not ".", and nothing
// that the console's check of file-name words refuses (empty, a path separator, "..", a control
// character).
bool isDocumentName(std::string_view name);

// What a document the client keeps must be: each is checked before it is used or kept (for good
// under a filing's folder, or for the day in the daily cache), since the service may answer 200
// with an error page, with nothing at all, or with a document of the right kind that holds less
// than its listing says.
enum class DocumentKind {
  TickerList,     // company_tickers.json: a JSON object of at least one row
  Submissions,    // a company's submissions: a JSON object naming its "cik"
  OverflowPage,   // an overflow page of the submissions: filing columns of the rows its listing counts
  CompanyFacts,   // a company's facts: a JSON object whose "facts" hold at least one fact
  FolderIndex,    // index.json: a folder listing naming the filing's primary document
  Instance,       // an XBRL instance: root <xbrl>, closed at the end
  Schema,         // the filer's extension schema: root <schema>, closed at the end
  Linkbase,       // a presentation, label or calculation linkbase: root <linkbase>, closed at the end
  FilingSummary,  // FilingSummary.xml: root <FilingSummary>, closed at the end
  IndexPage,      // "{accession}-index.htm": a whole HTML page (it ends with </html>) with a document table
  Ownership,      // a Form 3, 4 or 5 XML document: root <ownershipDocument>, closed at the end
  Submission,     // "{accession}.txt", the complete submission: whole <DOCUMENT> blocks
  HoldingsReport, // a 13F-HR report: a complete submission or its bare XML (root <informationTable>
                  // or <edgarSubmission>), holding the information table entries its cover states
};
inline constexpr std::array<DocumentKind, 13> kDocumentKinds = {
    DocumentKind::TickerList, DocumentKind::Submissions,   DocumentKind::OverflowPage, DocumentKind::CompanyFacts,
    DocumentKind::FolderIndex, DocumentKind::Instance,     DocumentKind::Schema,       DocumentKind::Linkbase,
    DocumentKind::FilingSummary, DocumentKind::IndexPage,  DocumentKind::Ownership,    DocumentKind::Submission,
    DocumentKind::HoldingsReport};
// "an XBRL linkbase", "a folder index (JSON)" ...: for messages.
std::string_view documentKindName(DocumentKind kind);

// What a document is asked for as: its kind, and what the listing that named it says it holds.
struct DocumentRequest {
  DocumentRequest(DocumentKind kind, std::string primaryDocument = {}, std::optional<std::size_t> rows = {})
      : kind(kind), primaryDocument(std::move(primaryDocument)), rows(rows) {}

  DocumentKind kind;
  // FolderIndex: the primary document the submissions name for the filing (a document in a
  // subfolder, "xslF345X05/form4.xml", is listed by its subfolder); empty: any listing of at
  // least one item.
  std::string primaryDocument;
  // OverflowPage: the filings its listing counts; absent: at least one.
  std::optional<std::size_t> rows;
};

// Empty when `text` is a document of the request's kind holding what the request says; else why
// it is not ("it is empty", "it is not an XBRL linkbase (its root element is <html>)", "it holds 0
// filings where its listing counts 720"). XML kinds are told by the local name of the root element,
// read past a byte-order mark, the declaration, comments and a DOCTYPE, and must end with that
// element's end tag.
std::string documentFault(std::string_view text, const DocumentRequest& request);

// Tests: the clock that names the daily cache files (empty: the system clock).
void setCacheClock(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace quorvex::services::edgar::detail
