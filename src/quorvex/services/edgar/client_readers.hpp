#pragma once
// Pure functions of the EDGAR client, apart from its requests: reading the ticker list, the
// submissions documents and a filing folder's index, choosing a filing's XBRL documents and its
// filings of one form. The client (client.cpp) and its tests use them.
#include <date/date.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The names of the overflow pages listed in the submissions document's "filings.files".
std::vector<std::string> overflowPages(const nlohmann::json& submissions, std::string_view source);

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

// What a document kept under a filing's folder must be: each is checked for its kind before it is
// used or kept, since the archive may answer 200 with an error page or with nothing at all.
enum class DocumentKind {
  FolderIndex,    // index.json: a JSON object
  Instance,       // an XBRL instance: root <xbrl>
  Schema,         // the filer's extension schema: root <schema>
  Linkbase,       // a presentation, label or calculation linkbase: root <linkbase>
  FilingSummary,  // FilingSummary.xml: root <FilingSummary>
  IndexPage,      // "{accession}-index.htm": an HTML page with a document table
  Ownership,      // a Form 3, 4 or 5 XML document: root <ownershipDocument>
  Submission,     // "{accession}.txt", the complete submission: <DOCUMENT> blocks (or a 13F-HR
                  // report's bare XML: root <informationTable> or <edgarSubmission>)
  Any,            // a document of the filing asked for by name: anything but nothing
};
inline constexpr std::array<DocumentKind, 9> kDocumentKinds = {
    DocumentKind::FolderIndex,   DocumentKind::Instance,  DocumentKind::Schema,
    DocumentKind::Linkbase,      DocumentKind::FilingSummary, DocumentKind::IndexPage,
    DocumentKind::Ownership,     DocumentKind::Submission, DocumentKind::Any};
// "an XBRL linkbase", "a folder index (JSON)" ...: for messages.
std::string_view documentKindName(DocumentKind kind);
// Empty when `text` is a document of `kind`; else why it is not ("it is empty", "it is not an
// XBRL linkbase (its root element is <html>)"). XML kinds are told by the local name of the root
// element, read past a byte-order mark, the declaration, comments and a DOCTYPE.
std::string documentKindFault(std::string_view text, DocumentKind kind);

// Tests: the clock that names the daily cache files (empty: the system clock).
void setCacheClock(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace quorvex::services::edgar::detail
