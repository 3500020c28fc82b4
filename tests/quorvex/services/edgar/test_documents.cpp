// Reading a filing's index page for its exhibits, accession numbers in either form, the filings
// table, and the quarter a 13F-HR report is compared with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/client_readers.hpp"
#include "support/common.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// "number | description | document | type", one text an exhibit, for readable comparisons.
std::vector<std::string> rows(const std::vector<edgar::Exhibit>& exhibits) {
  // An empty field still keeps its place between the separators, so an exhibit without a
  // description reads "97.1 |  | a10-kexhibit9712025.htm | EX-97.1", with two blanks in the
  // middle. An expected text that drops one of them does not match.
  std::vector<std::string> out;
  for (const auto& e : exhibits) out.push_back(e.number + " | " + e.description + " | " + e.document + " | " + e.type);
  return out;
}

// Whole vectors are compared, so a missing, extra or moved row fails the test just as a wrong
// field does. A row with an empty description still counts as an exhibit, as 97.1 shows.
TEST(EdgarFilingIndex, ExhibitsOfBothDocumentTablesInPageOrder) {
  const std::string page = testsupport::fixtureText("edgar/documents/10k-index.htm");
  // Stop here if the fixture gave no text: parseFilingIndex throws BadDocument for an empty page,
  // and the failure would then look like a parsing problem.
  ASSERT_FALSE(page.empty());
  // The main document, the graphic, the instance and the complete submission are no exhibits;
  // neither are the rows of the commented-out table, the script's text or the layout table.
  EXPECT_EQ(rows(edgar::parseFilingIndex(page)),
            (std::vector<std::string>{
                "21.1 | SUBSIDIARIES OF THE REGISTRANT | a10-kexhibit2112025.htm | EX-21.1",
                "23.1 | CONSENT OF INDEPENDENT REGISTERED PUBLIC ACCOUNTING FIRM | a10-kexhibit2312025.htm | EX-23.1",
                "31.1 | RULE 13a-14(a) / 15d-14(a) CERTIFICATION OF CEO & CFO \u2014 \"SOX\" | a10-kexhibit3112025.htm | "
                "EX-31.1",
                "97.1 |  | a10-kexhibit9712025.htm | EX-97.1",
                "101.SCH | XBRL TAXONOMY EXTENSION SCHEMA DOCUMENT | aapl-20250927.xsd | EX-101.SCH",
                "101.CAL | XBRL TAXONOMY EXTENSION CALCULATION LINKBASE DOCUMENT | aapl-20250927_cal.xml | EX-101.CAL",
            }));
}

TEST(EdgarFilingIndex, ToleratesLooseHtml) {
  // Shared by the cases except the one that names its own columns. The size column is not needed
  // for an exhibit, so rows that end after the type cell are still read.
  const std::string header = "<tr><th>Seq</th><th>Description</th><th>Document</th><th>Type</th><th>Size</th></tr>";
  struct Case {
    const char* what;
    std::string page;
    std::vector<std::string> expected;
  };
  // The number is the type without its EX- prefix. The prefix is matched in either case, but the
  // type keeps its spelling: ex-99.1 gives number 99.1 and type ex-99.1. Cells are found through
  // the header, so under Type, Document, Description the first cell, EX-4.1, becomes the type. A
  // row of two cells ends before the document and type columns and is dropped without an error.
  const std::vector<Case> cases = {
      {"upper-case tags and attributes, the class among others, unquoted values",
       "<HTML><BODY><TABLE SUMMARY=x CLASS='wide TableFile'>" + header +
           "<TR CLASS=evenRow><TD>1</TD><TD>Plan</TD><TD><A HREF=/a/b/plan.htm>plan.htm</A></TD><TD>EX-10.1</TD>"
           "<TD>9</TD></TR></TABLE>",
       {"10.1 | Plan | plan.htm | EX-10.1"}},
      {"cells and rows never closed, the type in lower case",
       "<table class=\"tableFile\">" + header +
           "<tr><td>1<td>Letter<td><a href=\"l.htm\">l.htm</a><td>ex-99.1<td>5"
           "<tr><td>2<td>Press release<td>p.htm<td>EX-99.2<td>6</table>",
       {"99.1 | Letter | l.htm | ex-99.1", "99.2 | Press release | p.htm | EX-99.2"}},
      {"numeric and named references, tags inside cells, line breaks",
       "<table class=\"tableFile\">" + header +
           "<tr><td>1</td><td><b>Smith</b> &#38; <i>Sons</i>&#x2019;<br>agreement &LT;draft&gt;</td>"
           "<td><a href=\"s.htm\"><span>s</span>.htm</a></td><td>&nbsp;EX-2.1&#160;</td><td>1</td></tr></table>",
       {"2.1 | Smith & Sons\u2019 agreement <draft> | s.htm | EX-2.1"}},
      {"columns placed as the header names them",
       "<table class=\"tableFile\"><tr><th>Type</th><th>Document</th><th>Description</th></tr>"
       "<tr><td>EX-4.1</td><td><a href=\"d.htm\">d.htm</a></td><td>Indenture</td></tr></table>",
       {"4.1 | Indenture | d.htm | EX-4.1"}},
      {"a document cell without a link gives its text; a short row is skipped",
       "<table class=\"tableFile\">" + header + "<tr><td>1</td><td>Code</td><td> c.htm </td><td>EX-14</td></tr>"
           "<tr><td>2</td><td>Broken</td></tr></table>",
       {"14 | Code | c.htm | EX-14"}},
      {"rows of a table nested in a cell are not the page's",
       "<table class=\"tableFile\">" + header +
           "<tr><td>1</td><td>Outer<table><tr><td>9</td><td>In</td><td>in.htm</td><td>EX-9</td></tr></table></td>"
           "<td><a href=\"o.htm\">o.htm</a></td><td>EX-3.1</td><td>1</td></tr></table>",
       {"3.1 | Outer 9 In in.htm EX-9 | o.htm | EX-3.1"}},
      {"a document table without exhibits", "<table class=\"tableFile\">" + header +
                                                "<tr><td>1</td><td>8-K</td><td>a.htm</td><td>8-K</td></tr></table>",
       {}},
      {"a page cut short inside the table keeps the rows read",
       "<table class=\"tableFile\">" + header + "<tr><td>1</td><td>Deed</td><td>d.htm</td><td>EX-10.2</td><td>4</td></tr><tr><td>2",
       {"10.2 | Deed | d.htm | EX-10.2"}},
      {"a stray '<' and an unterminated tag at the end",
       "<table class=\"tableFile\">" + header + "<tr><td>1</td><td>a < b</td><td>x.htm</td><td>EX-1</td></tr></table><a href=\"",
       {"1 | a < b | x.htm | EX-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty expected list also demands that nothing was thrown, because an escaping BadDocument
    // would fail the test. A document table without exhibits is therefore a valid result, unlike a
    // page that has no such table.
    EXPECT_EQ(rows(edgar::parseFilingIndex(c.page)), c.expected);
  }
}

// The table is known by its class and not by its contents: the layout table holds a row that looks
// like exhibit EX-1 and still leads to the error, and a table inside an HTML comment does not
// count. Throwing instead of returning an empty list lets a caller tell a wrong page from a filing
// without exhibits.
TEST(EdgarFilingIndex, APageWithoutADocumentTableIsABadDocument) {
  for (const char* page : {"", "<html><body>Service Unavailable</body></html>",
                           "<table class=\"layout\"><tr><td>1</td><td>x</td><td>x.htm</td><td>EX-1</td></tr></table>",
                           "<!-- <table class=\"tableFile\"> -->", "{\"directory\": {}}"}) {
    SCOPED_TRACE(page);
    try {
      edgar::parseFilingIndex(page);
      // Reached only when the call returns normally. An exception of another type passes the catch
      // below and is reported by GoogleTest as a failure of its own.
      ADD_FAILURE() << "no error";
    } catch (const edgar::BadDocument& e) {
      EXPECT_THAT(e.what(), HasSubstr("no document table"));
    }
  }
}

TEST(EdgarAccession, NormalFormFromEitherWriting) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // The normal form is 18 digits grouped 10-2-6, so 000032019325000057 becomes
  // 0000320193-25-000057. Blanks and tabs around the text are dropped, but nothing else is: a
  // trailing "-index.htm" makes the whole text invalid. The right number of digits is not enough
  // either, since 0000320193-2-5000057 also has 18 and is refused for its grouping.
  const std::vector<Case> cases = {
      {"0000320193-25-000057", "0000320193-25-000057"},
      {"000032019325000057", "0000320193-25-000057"},
      {"  0001894188-23-000007\t", "0001894188-23-000007"},
      {"", std::nullopt},
      {"123", std::nullopt},
      {"../x", std::nullopt},
      {"0000320193250000571234567", std::nullopt},  // 25 digits
      {"00003201932500005", std::nullopt},          // 17 digits
      {"0000320193-2-5000057", std::nullopt},       // dashes misplaced
      {"0000320193-25-00005x", std::nullopt},
      {"0000320193_25_000057", std::nullopt},
      {"0000320193-25-000057-index.htm", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(edgar::normalAccession(c.text), c.expected);
  }
}

TEST(EdgarFilingTable, ColumnsAndOneRowPerFiling) {
  // The report date and the inline flag are left unset on purpose for the checks below, which
  // expect the defaults "" and false in the table.
  edgar::Filing f;
  f.cik = "0000320193";
  f.accessionNumber = "0000320193-25-000079";
  f.form = "10-K";
  f.filingDate = "2025-10-31";
  f.acceptanceDateTime = "2025-10-31T18:04:00.000Z";
  f.primaryDocument = "aapl-20250927.htm";
  f.primaryDocDescription = "10-K";
  f.items = "";
  f.fileNumber = "001-36743";
  f.isXBRL = true;
  f.size = 9658213;
  // The second filing differs from the first in accession number, form and XBRL flag, so the
  // checks on row 1 show that each row is filled from its own filing and in the order given.
  edgar::Filing g = f;
  g.accessionNumber = "0001059235-26-000004";
  g.form = "4";
  g.isXBRL = false;

  const hobkit::frame::Frame table = edgar::filingTable({f, g});
  // The names mix two spellings, filing_date beside reportDate. Code that looks cells up by name
  // depends on the exact spelling, and this comparison fixes the order as well.
  EXPECT_EQ(table.columns(), (std::vector<std::string>{"form", "filing_date", "reportDate", "accession_number", "isXBRL",
                                                       "isInlineXBRL", "size", "primaryDocument", "acceptanceDateTime",
                                                       "primaryDocDescription", "items", "fileNumber"}));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(0, "form"), "10-K");
  EXPECT_EQ(table.at(0, "filing_date"), "2025-10-31");
  EXPECT_EQ(table.at(0, "reportDate"), "");  // none given: the empty text, not null
  EXPECT_EQ(table.at(0, "accession_number"), "0000320193-25-000079");
  EXPECT_EQ(table.at(0, "isXBRL"), true);
  EXPECT_EQ(table.at(0, "isInlineXBRL"), false);
  EXPECT_EQ(table.at(0, "size"), 9658213);
  EXPECT_EQ(table.at(0, "primaryDocument"), "aapl-20250927.htm");
  EXPECT_EQ(table.at(0, "fileNumber"), "001-36743");
  EXPECT_EQ(table.at(1, "accession_number"), "0001059235-26-000004");
  EXPECT_EQ(table.at(1, "form"), "4");
  // No filings give a table without rows, not an error.
  EXPECT_TRUE(edgar::filingTable({}).empty());
}

// The two parts of the path use different forms: the folder has the CIK without leading zeros
// (0000320193 becomes 320193) and the accession number without dashes, while the file name has the
// dashes. Either way of writing the accession number must lead to the same address.
TEST(EdgarFilingUrls, IndexPageAndCompleteSubmissionAreNamedByTheDashedAccession) {
  edgar::Filing f;
  f.cik = "0000320193";
  for (const char* accession : {"0000320193-25-000079", "000032019325000079"}) {
    SCOPED_TRACE(accession);
    f.accessionNumber = accession;
    EXPECT_THAT(f.indexUrl(), ::testing::EndsWith("/Archives/edgar/data/320193/000032019325000079/"
                                                  "0000320193-25-000079-index.htm"));
    EXPECT_THAT(f.submissionUrl(), ::testing::EndsWith("/Archives/edgar/data/320193/000032019325000079/"
                                                       "0000320193-25-000079.txt"));
  }
}

TEST(EdgarThirteenFQuarter, TheQuarterEndBeforeTheReportsQuarter) {
  struct Case {
    const char* date;
    std::optional<std::string> expected;
  };
  // A date belongs to the quarter it falls in, last day included. 2024-05-15 lies in the quarter
  // that starts on 2024-04-01, and the day before that is 2024-03-31; a date in the first quarter
  // goes back to December of the year before. The text must be a real calendar date written
  // YYYY-MM-DD in full, so 2024-02-29 is accepted, while 2023-02-29, a one-digit month and an
  // added time give no value.
  const std::vector<Case> cases = {
      {"2025-03-31", "2024-12-31"}, {"2025-06-30", "2025-03-31"}, {"2025-09-30", "2025-06-30"},
      {"2025-12-31", "2025-09-30"},
      // Not a quarter end: the quarter end before the start of its quarter.
      {"2025-01-01", "2024-12-31"}, {"2025-02-14", "2024-12-31"}, {"2024-05-15", "2024-03-31"},
      {"2024-07-01", "2024-06-30"}, {"2024-11-30", "2024-09-30"}, {"2024-02-29", "2023-12-31"},
      {"", std::nullopt},           {"2025-13-31", std::nullopt}, {"2025-06-31", std::nullopt},
      {"2023-02-29", std::nullopt}, {"09-30-2023", std::nullopt}, {"2025-9-30", std::nullopt},
      {"2025-09-30T00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(edgar::detail::previousQuarterEnd(c.date), c.expected);
  }
}

}  // namespace
