// The 13F-HR reader (submission text, cover page, information table, units of the values) and the
// comparison of two quarters' holdings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "quorvex/services/edgar/submission_text.hpp"
#include "support/edgar_reference.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
using edgar::BadDocument;
using edgar::ThirteenF;
using hobkit::Value;
using hobkit::frame::Frame;
namespace fs = std::filesystem;

// ---- building documents

struct Entry {
  // The builders paste these fields into the XML without escaping, so special characters must be
  // written as entities here. An issuer given as "S&amp;P" reaches the table as valid XML and is
  // read back as "S&P"; a bare ampersand would make the document malformed.
  std::string issuer;
  std::string cusip;
  // Amounts are text rather than numbers so that a test can write thousands separators,
  // surrounding spaces or words such as "n/a" exactly as the reader should meet them.
  std::string value;   // as written
  std::string shares;  // as written
  std::string type = "SH";
  std::string putCall = {};       // empty: no element
  std::string otherManager = {};  // empty: no element
  std::string cls = "COM";
  std::string sole = "0", shared = "0", none = "0";
};

// An information table; `prefix` "" for the default namespace, else "ns1" or "n1".
std::string infoTable(const std::vector<Entry>& entries, const std::string& prefix = "ns1") {
  // With prefix "ns1" the tags become "ns1:infoTable" and the namespace is declared as
  // "xmlns:ns1". With an empty prefix the tags are bare and the declaration is plain "xmlns",
  // which makes it the default namespace.
  const std::string p = prefix.empty() ? "" : prefix + ":";
  const std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p + "informationTable " + ns +
                  "=\"http://www.sec.gov/edgar/document/thirteenf/informationtable\">\n";
  // Both tags of an element carry the same prefix, so the output is well formed as long as the
  // text is. Both captures are by reference, which is fine because the lambda is only used inside
  // this function.
  auto el = [&](const std::string& name, const std::string& text) {
    return "<" + p + name + ">" + text + "</" + p + name + ">";
  };
  for (const auto& e : entries) {
    x += "  <" + p + "infoTable>\n";
    x += "    " + el("nameOfIssuer", e.issuer) + "\n    " + el("titleOfClass", e.cls) + "\n    " + el("cusip", e.cusip) +
         "\n    " + el("value", e.value) + "\n";
    x += "    <" + p + "shrsOrPrnAmt>" + el("sshPrnamt", e.shares) + el("sshPrnamtType", e.type) + "</" + p +
         "shrsOrPrnAmt>\n";
    // An empty putCall or otherManager leaves the element out altogether instead of writing an
    // empty one. The reader is expected to give an empty string for such a cell, not null.
    if (!e.putCall.empty()) x += "    " + el("putCall", e.putCall) + "\n";
    x += "    " + el("investmentDiscretion", "SOLE") + "\n";
    if (!e.otherManager.empty()) x += "    " + el("otherManager", e.otherManager) + "\n";
    x += "    <" + p + "votingAuthority>" + el("Sole", e.sole) + el("Shared", e.shared) + el("None", e.none) + "</" +
         p + "votingAuthority>\n";
    x += "  </" + p + "infoTable>\n";
  }
  return x + "</" + p + "informationTable>\n";
}

struct Cover {
  std::string form = "13F-HR";
  std::string period = "09-30-2023";  // empty: no element
  std::string manager = "Acme Capital LP";
  // This count is free text and is not derived from the rows. Fixtures often leave it at "2" with
  // another number of rows, so a test that checks entryTotal has to set it or supply two rows.
  std::string entries = "2";
  std::string total = "0";  // empty: no element
};

// Builds only the parts of a cover page these tests need. The city carries a "com" prefix of its
// own, so the page mixes two namespaces. An empty period or total drops its element, which lets a
// test exercise the reader's fallback or absent value.
std::string coverPage(const Cover& c) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<edgarSubmission xmlns=\"http://www.sec.gov/edgar/thirteenffiler\" "
      "xmlns:com=\"http://www.sec.gov/edgar/common\">\n"
      "  <headerData><submissionType>" +
      c.form + "</submissionType></headerData>\n  <formData>\n    <coverPage>\n";
  if (!c.period.empty()) x += "      <reportCalendarOrQuarter>" + c.period + "</reportCalendarOrQuarter>\n";
  x += "      <filingManager><name>" + c.manager +
       "</name><address><com:city>NEW YORK</com:city></address></filingManager>\n    </coverPage>\n"
       "    <summaryPage>\n      <tableEntryTotal>" +
       c.entries + "</tableEntryTotal>\n";
  if (!c.total.empty()) x += "      <tableValueTotal>" + c.total + "</tableValueTotal>\n";
  return x + "    </summaryPage>\n  </formData>\n</edgarSubmission>\n";
}

// Dates here are YYYYMMDD, while the cover's period is MM-DD-YYYY. The reader turns both into
// YYYY-MM-DD, so "20231114" is expected back as "2023-11-14". A test that changes the quarter
// should set both the header and the cover.
struct Header {
  std::string accession = "0000950123-23-000042";
  std::string type = "13F-HR";
  std::string period = "20230930";
  std::string filed = "20231114";
};

struct Doc {
  std::string type;
  // The body must end with its own line break, because submission() appends the closing tag
  // directly after it. Without the break, the closing tag would share a line with the last of the
  // text.
  std::string body;
  // True wraps the body in <XML> inside <TEXT>, as for the cover and the table. False puts the
  // body straight into <TEXT>, as for a plain exhibit.
  bool xml = true;
  std::string filename = "doc.xml";
  std::string description = {};  // empty: no line
};

// A complete submission text; `eol` "\r\n" writes every line end that way.
std::string submission(const std::vector<Doc>& docs, const Header& h = {}, const std::string& eol = "\n") {
  std::string s = "<SEC-DOCUMENT>" + h.accession + ".txt : " + h.filed + "\n<SEC-HEADER>" + h.accession +
                  ".hdr.sgml : " + h.filed + "\nACCESSION NUMBER:\t\t" + h.accession +
                  "\nCONFORMED SUBMISSION TYPE:\t" + h.type + "\nPUBLIC DOCUMENT COUNT:\t\t" +
                  std::to_string(docs.size()) + "\nCONFORMED PERIOD OF REPORT:\t" + h.period +
                  "\nFILED AS OF DATE:\t\t" + h.filed +
                  "\n\nFILER:\n\n\tCOMPANY DATA:\t\n\t\tCOMPANY CONFORMED NAME:\t\t\tAcme Capital LP\n</SEC-HEADER>\n";
  // Sequence numbers follow the order of the vector and start at 1, so the third document is
  // written as "<SEQUENCE>3".
  int seq = 0;
  for (const auto& d : docs) {
    s += "<DOCUMENT>\n<TYPE>" + d.type + "\n<SEQUENCE>" + std::to_string(++seq) + "\n<FILENAME>" + d.filename + "\n";
    if (!d.description.empty()) s += "<DESCRIPTION>" + d.description + "\n";
    s += d.xml ? "<TEXT>\n<XML>\n" + d.body + "</XML>\n</TEXT>\n" : "<TEXT>\n" + d.body + "</TEXT>\n";
    s += "</DOCUMENT>\n";
  }
  s += "</SEC-DOCUMENT>\n";
  // Line ends are converted once, over the finished text. Header, tag lines and document bodies
  // therefore all use the same ending, and the code above can write "\n" throughout.
  if (eol != "\n") {
    std::string out;
    for (char c : s) {
      if (c == '\n') {
        out += eol;
      } else {
        out += c;
      }
    }
    return out;
  }
  return s;
}

// Puts the cover first and the table second, with the default "ns1" prefix. Tests that cut or
// damage the text by searching for "</ns1:" markers depend on that prefix and that order.
std::string report(const Cover& cover, const std::vector<Entry>& entries, const Header& h = {}) {
  return submission({{"13F-HR", coverPage(cover), true, "primary_doc.xml"},
                     {"INFORMATION TABLE", infoTable(entries), true, "infotable.xml"}},
                    h);
}

// Cells are compared in their displayed form, so whole numbers come back grouped: a value of 5000
// is expected as "5,000".
std::vector<std::string> column(const Frame& f, const std::string& name) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < f.size(); ++r) out.push_back(hobkit::frame::cellText(f.at(r, name)));
  return out;
}

// Meant for tables whose values were all read, since each cell is taken as a 64-bit integer. A
// null left by an unreadable amount has no such number to give.
std::int64_t valueSum(const Frame& f) {
  std::int64_t sum = 0;
  for (std::size_t r = 0; r < f.size(); ++r) sum += f.at(r, "Value").get<std::int64_t>();
  return sum;
}

// The column lists are copied into vectors so they compare directly with Frame::columns().
// quarter() also builds its frames from the first one, so hand-made holdings have the same columns
// as parsed ones.
const std::vector<std::string> kHoldingNames(edgar::kHoldingColumns.begin(), edgar::kHoldingColumns.end());
const std::vector<std::string> kComparisonNames(edgar::kComparisonColumns.begin(), edgar::kComparisonColumns.end());

// ---- the submission text

TEST(ThirteenFSubmission, SplitsDocumentsWithTheirTagsUnderEitherLineEnd) {
  for (std::string eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol == "\n" ? "LF" : "CRLF");
    const std::string text = submission({{"13F-HR", "<edgarSubmission/>\n", true, "primary_doc.xml"},
                                         {"INFORMATION TABLE", "<informationTable/>\n", true, "t.xml", "Q3 table"},
                                         {"EX-99", "line one\n  indented two\n", false, "notes.txt"}},
                                        {}, eol);
    // The returned texts point into `text`, so the submission string has to stay alive and
    // unchanged for as long as `docs` is used.
    auto docs = quorvex::services::edgar::detail::splitSubmission(text);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_EQ(docs[0].type, "13F-HR");
    EXPECT_EQ(docs[0].sequence, "1");
    EXPECT_EQ(docs[0].filename, "primary_doc.xml");
    EXPECT_EQ(docs[0].description, "");
    // The line break after <XML> and the one before </XML> belong to the tags and are dropped. The
    // body "<edgarSubmission/>\n" therefore comes back without its final line break.
    EXPECT_EQ(docs[0].text, "<edgarSubmission/>");  // what sits between <XML> and </XML>
    EXPECT_EQ(docs[1].type, "INFORMATION TABLE");
    EXPECT_EQ(docs[1].description, "Q3 table");
    EXPECT_EQ(docs[1].text, "<informationTable/>");
    EXPECT_EQ(docs[2].type, "EX-99");
    EXPECT_EQ(docs[2].sequence, "3");
    // A plain text keeps its inner lines and indentation, only the line ends at the tags dropped.
    EXPECT_EQ(docs[2].text, "line one" + eol + "  indented two");
    // The texts are views into the submission, not copies.
    for (const auto& d : docs) {
      // Together the two bounds show that each view begins and ends inside the submission's own
      // buffer. A copied string would normally lie elsewhere in memory.
      EXPECT_GE(d.text.data(), text.data());
      EXPECT_LE(d.text.data() + d.text.size(), text.data() + text.size());
    }
  }
}

TEST(ThirteenFSubmission, TextWithoutDocumentsAndDocumentWithoutText) {
  // Text without any <DOCUMENT> block gives an empty list and no exception, which is how a bare
  // information table differs from a damaged submission.
  EXPECT_TRUE(quorvex::services::edgar::detail::splitSubmission("").empty());
  EXPECT_TRUE(quorvex::services::edgar::detail::splitSubmission("<informationTable/>").empty());
  // A document that is properly closed but has no <TEXT> block is still listed, with an empty
  // text. Only an unclosed block counts as an error.
  auto docs = quorvex::services::edgar::detail::splitSubmission("<DOCUMENT>\n<TYPE>GRAPHIC\n</DOCUMENT>\n");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].type, "GRAPHIC");
  EXPECT_TRUE(docs[0].text.empty());
}

TEST(ThirteenFSubmission, UnclosedBlocksAreTruncatedDocuments) {
  const std::string good = submission({{"13F-HR", coverPage({}), true, "primary_doc.xml"},
                                       {"INFORMATION TABLE", infoTable({}), true, "t.xml"}});
  // This control shows that the uncut text splits into two documents, so an exception in the cases
  // built from it comes from the cut itself.
  ASSERT_EQ(quorvex::services::edgar::detail::splitSubmission(good).size(), 2u);
  struct Case {
    const char* what;
    std::string text;
  };
  // Keeps everything before the last occurrence of the marker. Searching from the end puts the cut
  // in the second document, so the first one is still complete when the error is met. The case
  // that cuts right after <DOCUMENT> adds 10, the length of that tag.
  auto cut = [&](const std::string& marker) { return good.substr(0, good.rfind(marker)); };
  const std::vector<Case> cases = {
      {"cut inside the second document's XML", cut("</ns1:informationTable>")},
      {"cut after </XML>", cut("</TEXT>")},
      {"cut after </TEXT>", cut("</DOCUMENT>")},
      {"cut in the tag lines", good.substr(0, good.rfind("<SEQUENCE>2"))},
      {"cut right after <DOCUMENT>", good.substr(0, good.rfind("<DOCUMENT>") + 10)},
      {"a document opened before the last one closed",
       "<DOCUMENT>\n<TYPE>A\n<DOCUMENT>\n<TYPE>B\n<TEXT>\nx\n</TEXT>\n</DOCUMENT>\n"},
      {"<XML> without </XML>", "<DOCUMENT>\n<TYPE>A\n<TEXT>\n<XML>\n<a/>\n</TEXT>\n</DOCUMENT>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(quorvex::services::edgar::detail::splitSubmission(c.text), BadDocument);
  }
}

// ---- the reader

TEST(ThirteenFReader, ReadsCoverHeaderAndEveryColumnOfTheRows) {
  // The value has spaces around it and commas inside, and must still be read as 17479000.
  Entry amazon{"AMAZON COM INC", "023135106", " 17,479,000 ", "137,500"};
  amazon.sole = "137,500";
  // The other manager "1,2" looks like a grouped number but is a list, so its comma must survive.
  // The ampersand is written as an entity and must come back decoded.
  Entry put{"SPDR S&amp;P 500 ETF TR", "78462F103", "4,245,201", "9866", "SH", "Put", "1,2"};
  put.cls = "PUT";
  put.sole = "100";
  put.shared = "9,000";
  put.none = "766";
  Cover cover;
  // This equals the sum of the two rows, 17,479,000 + 4,245,201. The implied prices are about $127
  // and $430 a share, so rows and total are both taken as dollars and stay as written.
  cover.total = "21,724,201";
  auto r = edgar::parseThirteenF(report(cover, {amazon, put}));

  EXPECT_EQ(r.accessionNumber, "0000950123-23-000042");
  EXPECT_EQ(r.form, "13F-HR");
  EXPECT_EQ(r.filingDate, "2023-11-14");
  EXPECT_EQ(r.filerName, "Acme Capital LP");
  EXPECT_EQ(r.reportPeriod, "2023-09-30");
  EXPECT_EQ(r.entryTotal, 2);
  EXPECT_EQ(r.totalValue, 21724201);
  EXPECT_FALSE(r.reportedInThousands);

  const Frame& h = r.holdings;
  EXPECT_EQ(h.columns(), kHoldingNames);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.record(0), Value::parse(R"({"Issuer":"AMAZON COM INC","Class":"COM","Cusip":"023135106",
      "Value":17479000,"SharesPrnAmount":137500.0,"Type":"SH","PutCall":"","InvestmentDiscretion":"SOLE",
      "OtherManager":"","SoleVoting":137500,"SharedVoting":0,"NonVoting":0})"));
  EXPECT_EQ(h.record(1), Value::parse(R"({"Issuer":"SPDR S&P 500 ETF TR","Class":"PUT","Cusip":"78462F103",
      "Value":4245201,"SharesPrnAmount":9866.0,"Type":"SH","PutCall":"Put","InvestmentDiscretion":"SOLE",
      "OtherManager":"1,2","SoleVoting":100,"SharedVoting":9000,"NonVoting":766})"));
  // These checks pin the kind of number as well as its size. Values and votes are integers, while
  // the share or principal amount is floating point even when it is whole.
  EXPECT_TRUE(h.at(0, "Value").is_number_integer());
  EXPECT_TRUE(h.at(0, "SharesPrnAmount").is_number_float());
  EXPECT_TRUE(h.at(0, "SoleVoting").is_number_integer());
}

TEST(ThirteenFReader, ElementsAreMatchedByLocalNameWhateverTheNamespace) {
  // Both rows work out at 100 a share, 5000 / 50 and 900 / 9, which reads as dollars. The expected
  // values are therefore the written ones, and only the prefix varies between runs.
  const std::vector<Entry> entries = {{"ALPHA INC", "000000001", "5000", "50"}, {"BETA CORP", "000000002", "900", "9"}};
  for (std::string prefix : {"", "ns1", "n1", "infotable"}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    auto r = edgar::parseThirteenF(infoTable(entries, prefix));
    EXPECT_EQ(column(r.holdings, "Issuer"), (std::vector<std::string>{"ALPHA INC", "BETA CORP"}));
    EXPECT_EQ(column(r.holdings, "Value"), (std::vector<std::string>{"5,000", "900"}));
  }
}

TEST(ThirteenFReader, BareInformationTableHasNoCoverFields) {
  // With no header or cover around the table, the text fields come back empty and the two totals
  // come back without a value, so a missing total can be told from a total of zero.
  auto r = edgar::parseThirteenF(infoTable({{"ALPHA INC", "000000001", "5000", "50"}}, ""));
  EXPECT_EQ(r.accessionNumber, "");
  EXPECT_EQ(r.form, "");
  EXPECT_EQ(r.filingDate, "");
  EXPECT_EQ(r.filerName, "");
  EXPECT_EQ(r.reportPeriod, "");
  EXPECT_FALSE(r.entryTotal);
  EXPECT_FALSE(r.totalValue);
  EXPECT_EQ(r.holdings.size(), 1u);
}

TEST(ThirteenFReader, UnreadableNumbersLeaveNullCellsAndKeepTheRow) {
  // The share count holds the letter O between two digits, so it is not a number. The voting
  // counts below add an empty element, which gives null, and "12 345", whose inner space is taken
  // as a digit separator and gives 12345.
  Entry bad{"GAMMA LTD", "000000003", "n/a", "1O0", "SH"};
  bad.sole = "";
  bad.shared = "12 345";
  // This is the one row with both a readable value and a readable share count. At 100 a share it
  // reads as dollars, so its value is expected back as 10000.
  Entry good{"DELTA PLC", "000000004", "10000", "100"};
  // Numbers past 64 bits are unreadable like words; the largest whole number that fits is read.
  Entry huge{"EPSILON SA", "000000005", "100,000,000,000,000,000,000", "1e20"};
  // This is 2^63, one more than a signed 64-bit integer can hold, so the cell is null. The next
  // line has 2^63 - 1, the largest that fits, and must be read exactly.
  huge.sole = "9,223,372,036,854,775,808";
  huge.shared = "9,223,372,036,854,775,807";
  huge.none = "1e19";
  auto r = edgar::parseThirteenF(infoTable({bad, good, huge}));
  ASSERT_EQ(r.holdings.size(), 3u);
  EXPECT_EQ(r.holdings.at(2, "Issuer"), "EPSILON SA");
  EXPECT_EQ(r.holdings.at(2, "Cusip"), "000000005");
  EXPECT_TRUE(r.holdings.at(2, "Value").is_null());
  // The share column holds floating point numbers, which could represent 1e20, yet the amount is
  // still refused. The 64-bit limit applies to this column too.
  EXPECT_TRUE(r.holdings.at(2, "SharesPrnAmount").is_null());
  EXPECT_TRUE(r.holdings.at(2, "SoleVoting").is_null());
  EXPECT_EQ(r.holdings.at(2, "SharedVoting"), 9223372036854775807LL);
  EXPECT_TRUE(r.holdings.at(2, "NonVoting").is_null());
  EXPECT_TRUE(r.holdings.at(0, "Value").is_null());
  EXPECT_TRUE(r.holdings.at(0, "SharesPrnAmount").is_null());
  EXPECT_TRUE(r.holdings.at(0, "SoleVoting").is_null());
  EXPECT_EQ(r.holdings.at(0, "SharedVoting"), 12345);
  EXPECT_EQ(r.holdings.at(0, "Issuer"), "GAMMA LTD");
  EXPECT_EQ(r.holdings.at(1, "Value"), 10000);
}

TEST(ThirteenFReader, CoverWithoutInformationTableGivesEmptyHoldings) {
  Cover nt;
  // A complete 13F-NT with a cover and no table is accepted. The result still has the full set of
  // columns, so callers can look them up without treating this form separately.
  nt.form = "13F-NT";
  nt.entries = "0";
  Header h;
  h.type = "13F-NT";
  auto r = edgar::parseThirteenF(submission({{"13F-NT", coverPage(nt), true, "primary_doc.xml"}}, h));
  EXPECT_EQ(r.form, "13F-NT");
  EXPECT_EQ(r.reportPeriod, "2023-09-30");
  EXPECT_EQ(r.filerName, "Acme Capital LP");
  EXPECT_TRUE(r.holdings.empty());
  EXPECT_EQ(r.holdings.columns(), kHoldingNames);
  EXPECT_FALSE(r.reportedInThousands);
}

TEST(ThirteenFReader, AmendmentTypesMatchWithoutCaseAndPeriodFallsBackToTheHeader) {
  Cover cover;
  cover.form = "13F-HR/A";
  // The header period is changed from the fixture's default as well, so the expected 2023-06-30
  // can only come from the header.
  cover.period = "";  // the cover gives none: the header's period is used
  Header h;
  h.type = "13F-HR/A";
  h.period = "20230630";
  auto text = submission({{"13F-HR/A", coverPage(cover), true, "primary_doc.xml"},
                          {"Information Table", infoTable({{"ALPHA INC", "000000001", "5000", "50"}}), true, "t.xml"}},
                         h);
  auto r = edgar::parseThirteenF(text);
  EXPECT_EQ(r.form, "13F-HR/A");
  EXPECT_EQ(r.reportPeriod, "2023-06-30");
  EXPECT_EQ(r.holdings.size(), 1u);
}

TEST(ThirteenFReader, BadDocuments) {
  // The default cover claims two entries and a total of 0, while the table has one row worth 5000.
  // The control below shows that such a mismatch does not make a document bad.
  const std::string good = report({}, {{"ALPHA INC", "000000001", "5000", "50"}});
  ASSERT_NO_THROW(edgar::parseThirteenF(good));
  std::string broken = good;
  // Replacing the five characters "</ns1" with "</ns" turns the closing tag into
  // "</ns:informationTable>". The submission's blocks stay intact, so the error has to come from
  // parsing the table's XML.
  broken.replace(broken.find("</ns1:informationTable>"), 5, "</ns");  // a closing tag that does not match
  struct Case {
    const char* what;
    std::string text;
  };
  // The groups cover text of the wrong kind, malformed XML, cut submissions and complete
  // submissions whose documents are unsuitable. The cut between documents leaves a whole 13F-HR
  // cover with no table, and that is rejected although a 13F-NT with only a cover is accepted.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain words", "no filing here"},
      {"another XML document", "<html><body><p>hello</p></body></html>"},
      {"malformed bare table", "<informationTable><infoTable><value>1</value></informationTable>"},
      {"malformed table in a submission", broken},
      {"submission cut inside the table", good.substr(0, good.find("</ns1:infoTable>"))},
      {"submission cut between documents", good.substr(0, good.rfind("<DOCUMENT>"))},
      {"submission header only", good.substr(0, good.find("<DOCUMENT>"))},
      {"submission without a 13F document", submission({{"EX-99", "text\n", false, "x.txt"}})},
      {"cover page not XML", submission({{"13F-HR", "FORM 13F COVER PAGE\n", false, "cover.txt"}})},
      {"cover page of another kind", submission({{"13F-HR", "<ownershipDocument/>\n", true, "primary_doc.xml"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(edgar::parseThirteenF(c.text), BadDocument);
  }
}

// ---- the unit of the values

struct TableLine {
  std::int64_t value;
  std::int64_t shares;
  // "PRN" marks a principal amount, as for a bond. Value divided by amount is then not a share
  // price, so such a line gives no evidence about the unit.
  const char* type = "SH";
};

struct UnitCase {
  const char* what;
  std::vector<TableLine> lines;
  std::string total;  // the cover's, as written; empty: none
  std::string filed;  // YYYYMMDD
  std::string period;
  // Applies to the rows alone. The cover total may be in another unit, so its result is stated
  // separately below, in dollars.
  bool rowsInThousands;
  std::optional<std::int64_t> expectedTotal;
};

std::string unitFixture(const UnitCase& c) {
  std::vector<Entry> entries;
  int n = 0;
  for (const auto& l : c.lines) {
    ++n;
    entries.push_back({"ISSUER " + std::to_string(n), "00000000" + std::to_string(n), std::to_string(l.value),
                       std::to_string(l.shares), l.type});
  }
  Cover cover;
  cover.total = c.total;
  // Rearranges YYYYMMDD into the cover's MM-DD-YYYY, so "20211231" becomes "12-31-2021". The
  // period must have all eight digits, because substr throws when its start lies past the end.
  cover.period = c.period.substr(4, 2) + "-" + c.period.substr(6, 2) + "-" + c.period.substr(0, 4);
  Header h;
  h.filed = c.filed;
  h.period = c.period;
  return report(cover, entries, h);
}

// `n` entries of `position` each, at implied prices rising evenly from `lowest` to 6⅓ times it
// ($0.30 to $1.90 for 0.30).
std::vector<TableLine> pennyBook(int n, std::int64_t position, double lowest) {
  std::vector<TableLine> lines;
  for (int i = 0; i < n; ++i) {
    // `n` must be at least 2, since the spread is divided by n - 1. With 30 entries from 0.30, the
    // first price is 0.30 and the last is 0.30 + 1.60 = 1.90. The product is already a double when
    // it is divided, so no step is lost to integer division.
    const double price = lowest + lowest * (16.0 / 3.0) * i / (n - 1);
    // The share count is worked back from the price: 4,000,000 at 0.30 gives 13,333,333 shares,
    // and at 1.90 gives 2,105,263. Rounding to whole shares shifts the implied price only
    // slightly.
    lines.push_back({position, std::llround(static_cast<double>(position) / price)});
  }
  return lines;
}

TEST(ThirteenFUnits, TheFiguresDecideWhetherValuesAreThousands) {
  // The main evidence is value divided by shares. In the first case 2,049,983 / 98,000 is about
  // $21, an ordinary price, so the rows are dollars. In the second 287 / 2,397 is about 0.12,
  // which makes sense as $120 in thousands. The other cases take away that easy answer, so
  // position size, the cover total, the portfolio's size or the filing date has to settle it.
  const std::vector<UnitCase> cases = {
      // Ordinary prices in dollars, though the quarter is from the thousands years (a late filing).
      {"dollars, old quarter filed late", {{2'049'983, 98'000}, {4'245'201, 9'866}, {598'969, 12'592}},
       "6894153", "20230323", "20211231", false, 6'894'153},
      // Prices about a thousandth of a share's, filed after the change to dollars.
      {"thousands filed after the change", {{287, 2'397}, {580, 8'065}, {1'200, 9'000}},
       "2067", "20230228", "20221231", true, 2'067'000},
      // Penny stocks in dollars: prices of dimes, but each position worth millions, filed when
      // reports were still due in thousands.
      {"penny stocks in dollars",
       {{4'800'000, 40'000'000}, {10'500'000, 30'000'000}, {10'000'000, 20'000'000}, {9'600'000, 12'000'000},
        {9'500'000, 10'000'000}},
       "44400000", "20220214", "20211231", false, 44'400'000},
      // High-priced stocks in thousands ($700 to $4,600 a share): implied prices near one dollar, but
      // small positions; filed after the change to dollars.
      {"high-priced stocks in thousands",
       {{1'100, 1'000}, {3'000, 2'000}, {1'200, 500}, {1'380, 300}, {3'500, 5'000}},
       "10180", "20230510", "20230331", true, 10'180'000},
      // The entries in thousands against a cover total in dollars: only the entries are scaled,
      // even though their prices ($3,000 a share) alone would read as dollars.
      {"entries in thousands, total in dollars", {{300, 100}, {600, 200}}, "900000", "20230801", "20230630", true,
       900'000},
      // The entries in dollars against a cover total in thousands: only the total is scaled.
      {"entries in dollars, total in thousands", {{1'000'000, 10'000}, {2'500'000, 25'000}}, "3500", "20230801",
       "20230630", false, 3'500'000},
      // The cover total a little off the entries' sum (omitted entries, rounding): still one unit.
      {"total near the sum", {{150, 1'000}, {260, 2'000}}, "400", "20230801", "20230630", true, 400'000},
      // No share entries: the date decides.
      {"bonds only, filed before the change", {{5'000, 5'000'000, "PRN"}}, "5000", "20221114", "20220930", true,
       5'000'000},
      {"bonds only, filed after the change", {{5'000'000, 5'000'000, "PRN"}}, "5000000", "20230515", "20230331",
       false, 5'000'000},
      // Penny stocks in dollars, filed in the dollar years: prices of $0.30 to $1.90 and positions
      // under $5 million, but $120 million in all, an ordinary filer's portfolio (read as
      // thousands, $120 billion of penny stocks).
      {"penny stocks in dollars, a filer's total", pennyBook(30, 4'000'000, 0.30), "120000000", "20241112",
       "20240930", false, 120'000'000},
      // The same figures filed in the thousands years keep the thousands of those years.
      {"the same figures filed before the change", pennyBook(30, 4'000'000, 0.30), "120000000", "20221114",
       "20220930", true, 120'000'000'000},
      // A small filer still in thousands after the change: as dollars its $150 million would be
      // $150,000, too small for a filer.
      {"a small filer in thousands after the change", pennyBook(30, 5'000, 0.05), "150000", "20241112", "20240930",
       true, 150'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = edgar::parseThirteenF(unitFixture(c));
    EXPECT_EQ(r.reportedInThousands, c.rowsInThousands);
    // The total is the cover's own figure brought to dollars, not the sum of the rows. In the case
    // where the rows add up to 410 and the cover says 400, the result is 400,000.
    EXPECT_EQ(r.totalValue, c.expectedTotal);
    ASSERT_EQ(r.holdings.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Rows are scaled as a whole or not at all. An entry written as 300 in a thousands table is
      // expected as 300,000, even where the cover total was already in dollars and stayed put.
      EXPECT_EQ(r.holdings.at(i, "Value"), c.lines[i].value * (c.rowsInThousands ? 1000 : 1)) << "row " << i;
    }
  }
}

TEST(ThirteenFUnits, BareTableWithoutShareEntriesStaysAsWritten) {
  // There is neither a share price nor a filing date to go by here, so the value is left alone.
  // The same kind of row inside a dated submission would have its unit decided by the date.
  auto r = edgar::parseThirteenF(infoTable({{"BOND ISSUER", "000000009", "5000", "5000000", "PRN"}}));
  EXPECT_FALSE(r.reportedInThousands);
  EXPECT_EQ(r.holdings.at(0, "Value"), 5000);
}

// ---- the real filings

fs::path thirteenFFile(const std::string& name) {
  return testsupport::referenceData("sec-13f") / name;
}

// The parsed reference document; absent when the folder is not here.
std::optional<ThirteenF> referenceReport(const std::string& name) {
  auto text = testsupport::slurp(thirteenFFile(name));
  // Empty text is taken to mean that the document is absent, and callers then skip their test. A
  // document that is present but cannot be parsed still throws, so it fails the test instead of
  // being skipped.
  if (text.empty()) return std::nullopt;
  return edgar::parseThirteenF(text);
}

TEST(ThirteenFReference, LtsOneManagementInDollars) {
  auto r = referenceReport("13F-HR-0001894188-23-000007-LTS-One-Management.txt");
  if (!r) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-13f"));
  EXPECT_EQ(r->accessionNumber, "0001894188-23-000007");
  EXPECT_EQ(r->form, "13F-HR");
  EXPECT_EQ(r->filingDate, "2023-11-14");
  EXPECT_EQ(r->filerName, "LTS One Management LP");
  EXPECT_EQ(r->reportPeriod, "2023-09-30");
  EXPECT_EQ(r->entryTotal, 14);
  EXPECT_EQ(r->totalValue, 454'926'000);
  EXPECT_FALSE(r->reportedInThousands);
  ASSERT_EQ(r->holdings.size(), 14u);
  // The rows add up to exactly the cover total, so both were read in the same unit and no row was
  // lost or counted twice.
  EXPECT_EQ(valueSum(r->holdings), 454'926'000);
  EXPECT_EQ(r->holdings.at(0, "Issuer"), "AMAZON COM INC");
  EXPECT_EQ(r->holdings.at(0, "Cusip"), "023135106");
  EXPECT_EQ(r->holdings.at(0, "Value"), 17'479'000);
  EXPECT_EQ(r->holdings.at(0, "SharesPrnAmount"), 137'500.0);
  EXPECT_EQ(r->holdings.at(0, "Type"), "SH");
}

TEST(ThirteenFReference, MetLifeLateFilingInDollarsIsNotScaled) {
  auto r = referenceReport("13F-HR-0001140361-23-013281-MetLife.txt");
  if (!r) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-13f"));
  EXPECT_EQ(r->filerName, "METLIFE INC");
  EXPECT_EQ(r->reportPeriod, "2021-12-31");
  EXPECT_EQ(r->filingDate, "2023-03-23");
  // The quarter dates from the thousands years but the filing does not, and 4,245,201 for 9,866
  // shares is about $430 each. Scaling because of the quarter would make every figure a thousand
  // times too large.
  EXPECT_FALSE(r->reportedInThousands);
  EXPECT_EQ(r->totalValue, 11'019'796);
  ASSERT_EQ(r->holdings.size(), 6u);
  EXPECT_EQ(valueSum(r->holdings), 11'019'796);
  EXPECT_EQ(r->holdings.at(5, "Issuer"), "SPDR S&P ETF TRUST");
  EXPECT_EQ(r->holdings.at(5, "InvestmentDiscretion"), "DFND");
  EXPECT_EQ(r->holdings.at(5, "SharedVoting"), 9866);
}

TEST(ThirteenFReference, BullStreetFiledAfterTheChangeStillInThousands) {
  auto r = referenceReport("13F-HR-0001790837-23-000002-Bull-Street-Advisors.txt");
  if (!r) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-13f"));
  EXPECT_EQ(r->filingDate, "2023-02-28");
  EXPECT_EQ(r->reportPeriod, "2022-12-31");
  EXPECT_TRUE(r->reportedInThousands);
  EXPECT_EQ(r->entryTotal, 90);
  EXPECT_EQ(r->totalValue, 192'767'000);
  ASSERT_EQ(r->holdings.size(), 90u);
  EXPECT_EQ(valueSum(r->holdings), 192'767'000);
  EXPECT_EQ(r->holdings.at(0, "Issuer"), "3M Company");
  // The filing has 287 for 2,397 shares, about 12 cents each. Scaled to 287,000 it becomes about
  // $120 a share, which is why these rows count as thousands despite the later filing date.
  EXPECT_EQ(r->holdings.at(0, "Value"), 287'000);
  EXPECT_EQ(r->holdings.at(0, "SharesPrnAmount"), 2397.0);
}

TEST(ThirteenFReference, BareTableOf255EntriesIsInDollars) {
  auto r = referenceReport("13F-HR-infotable-255-entries.xml");
  if (!r) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-13f"));
  // 3M at 409,469 for 2,334 shares is $175 a share: the values are dollars.
  EXPECT_FALSE(r->reportedInThousands);
  ASSERT_EQ(r->holdings.size(), 255u);
  // A bare table has no cover total to compare with, so the sum of the rows is what shows that all
  // 255 were read and left unscaled.
  EXPECT_EQ(valueSum(r->holdings), 350'153'407);
  EXPECT_EQ(column(r->holdings, "Issuer")[0], "3M CO");
  EXPECT_EQ(r->holdings.at(0, "Cusip"), "88579Y101");
  EXPECT_EQ(r->holdings.at(1, "Issuer"), "ABBOTT LABS");
  EXPECT_EQ(r->holdings.at(2, "Issuer"), "ABBVIE INC");
}

TEST(ThirteenFReference, SubmissionSplitsIntoCoverAndTable) {
  auto text = testsupport::slurp(thirteenFFile("13F-HR-0001790837-23-000002-Bull-Street-Advisors.txt"));
  if (text.empty()) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-13f"));
  auto docs = quorvex::services::edgar::detail::splitSubmission(text);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].type, "13F-HR");
  EXPECT_EQ(docs[0].filename, "primary_doc.xml");
  // An XML declaration is only allowed at the very start of a document, so a line break left in
  // front of it would make the extracted cover unparsable.
  EXPECT_TRUE(docs[0].text.starts_with("<?xml"));
  EXPECT_TRUE(docs[0].text.ends_with("</edgarSubmission>"));
  EXPECT_EQ(docs[1].type, "INFORMATION TABLE");
  EXPECT_EQ(docs[1].filename, "BSA13FDec2022.xml");
  EXPECT_EQ(docs[1].description, "BSA 13F 12-31-2022");
  EXPECT_TRUE(docs[1].text.ends_with("</ns1:informationTable>"));
}

// ---- comparing two quarters

Value holding(const std::string& issuer, const std::string& cls, const std::string& cusip, const std::string& putCall,
              Value value, Value shares) {
  // Sets only the columns used in the comparison tests and leaves out discretion, other manager
  // and voting. Value and shares are passed as Value so that a test can hand in nullptr for an
  // amount that could not be read.
  Value r = Value::object();
  r["Issuer"] = issuer;
  r["Class"] = cls;
  r["Cusip"] = cusip;
  r["Value"] = std::move(value);
  r["SharesPrnAmount"] = std::move(shares);
  r["Type"] = "SH";
  r["PutCall"] = putCall;
  return r;
}

std::shared_ptr<const ThirteenF> quarter(const std::vector<Value>& rows) {
  auto q = std::make_shared<ThirteenF>();
  // The columns are set before any row is added, so quarter({}) gives a real quarter with no
  // positions, which is different from having no quarter at all.
  q->holdings = Frame(kHoldingNames);
  for (const auto& r : rows) q->holdings.addRow(r);
  return q;
}

TEST(ThirteenFComparison, PairsSumsAndOrdersPositions) {
  auto previous = quarter({
      holding("EPSILON", "COM", "000000005", "", 5'000, 50.0),     // closed
      holding("ALPHA", "COM", "000000001", "", 10'000, 100.0),     // split in two this quarter
      holding("BETA", "COM", "000000002", "", 4'000, 40.0),        // decreased
      holding("BETA", "COM", "000000002", "Put", 900, 10.0),       // its put, a position of its own
      holding("GAMMA", "Com", "000000003", "", 7'000, 70.0),       // unchanged; class written otherwise
      holding("ZETA", "COM", "000000006", "", 1'000, 10.0),        // closed
  });
  // The quarter is copied out of its shared pointer because compareHoldings takes the current
  // report directly and only the previous one as a pointer.
  ThirteenF current = *quarter({
      holding("ALPHA", "COM", "000000001", "", 9'000, 90.0),
      holding("BETA", "COM", "000000002", "", 2'000, 20.0),
      holding("DELTA", "COM", "000000004", "", 3'000, 30.0),  // new
      holding("ALPHA INC", "COM", "000000001", "", 3'500, 30.0),
      holding("GAMMA", "COM", "000000003", "", 7'700, 70.0),
      holding("BETA", "COM", "000000002", "Put", 1'200, 15.0),
  });
  auto cmp = edgar::compareHoldings(current, previous);
  // The result holds the very same object that was passed in, since comparing shared pointers
  // compares addresses and not contents.
  EXPECT_EQ(cmp.previous, previous);
  const Frame& t = cmp.table;
  EXPECT_EQ(t.columns(), kComparisonNames);
  // Positions held now come first, in the order they first appear, and closed ones follow in the
  // previous quarter's order. The two ALPHA entries share one row although the second names the
  // issuer "ALPHA INC", so the name does not decide the pairing. BETA's put keeps a row apart from
  // its shares.
  EXPECT_EQ(column(t, "Issuer"), (std::vector<std::string>{"ALPHA", "BETA", "DELTA", "GAMMA", "BETA", "EPSILON", "ZETA"}));
  EXPECT_EQ(column(t, "PutCall"), (std::vector<std::string>{"", "", "", "", "Put", "", ""}));
  // The status follows the share count and not the value: GAMMA is worth 700 more but counts as
  // unchanged because it still has 70 shares. A new position counts as increased and a closed one
  // as decreased.
  EXPECT_EQ(column(t, "Status"), (std::vector<std::string>{"INCREASED", "DECREASED", "INCREASED", "UNCHANGED",
                                                           "INCREASED", "DECREASED", "DECREASED"}));

  // ALPHA: both entries of the quarter summed, the first one's name kept.
  EXPECT_EQ(t.record(0), Value::parse(R"({"Issuer":"ALPHA","Class":"COM","Cusip":"000000001","PutCall":"",
      "Value":12500,"Shares":120.0,"PrevValue":10000,"PrevShares":100.0,"ShareChange":20.0,"ShareChangePct":20.0,
      "ValueChange":2500,"ValueChangePct":25.0,"Status":"INCREASED","Type":"SH"})"));
  EXPECT_TRUE(t.at(0, "Value").is_number_integer());
  EXPECT_TRUE(t.at(0, "ValueChange").is_number_integer());
  EXPECT_TRUE(t.at(0, "Shares").is_number_float());
  // BETA halved.
  EXPECT_EQ(t.at(1, "ShareChange"), -20.0);
  // Percentages are relative to the previous quarter: 20 shares now against 40 before is -20 / 40,
  // or -50%.
  EXPECT_EQ(t.at(1, "ShareChangePct"), -50.0);
  EXPECT_EQ(t.at(1, "ValueChangePct"), -50.0);
  // DELTA new: nothing before, percentages not a number.
  EXPECT_EQ(t.at(2, "PrevValue"), 0);
  EXPECT_EQ(t.at(2, "PrevShares"), 0.0);
  EXPECT_EQ(t.at(2, "ShareChange"), 30.0);
  EXPECT_EQ(t.at(2, "ValueChange"), 3'000);
  // With nothing held before, the percentage would divide by zero. NaN marks it as undefined,
  // while the plain changes are still given in full.
  EXPECT_TRUE(std::isnan(t.at(2, "ShareChangePct").get<double>()));
  EXPECT_TRUE(std::isnan(t.at(2, "ValueChangePct").get<double>()));
  // GAMMA paired though its class was written "Com" last quarter: same shares, higher value.
  EXPECT_EQ(t.at(3, "PrevValue"), 7'000);
  EXPECT_EQ(t.at(3, "ValueChange"), 700);
  EXPECT_EQ(t.at(3, "ShareChange"), 0.0);
  // EPSILON closed: nothing now, all of it gone.
  EXPECT_EQ(t.at(5, "Value"), 0);
  EXPECT_EQ(t.at(5, "Shares"), 0.0);
  EXPECT_EQ(t.at(5, "PrevValue"), 5'000);
  EXPECT_EQ(t.at(5, "ShareChange"), -50.0);
  EXPECT_EQ(t.at(5, "ShareChangePct"), -100.0);
  EXPECT_EQ(t.at(5, "ValueChange"), -5'000);
}

TEST(ThirteenFComparison, NoPreviousQuarterGivesAnEmptyTable) {
  ThirteenF current = *quarter({holding("ALPHA", "COM", "000000001", "", 9'000, 90.0)});
  // With no quarter to compare against, nothing can be called new, so the table has its columns
  // and no rows. An existing but empty quarter, tested below, does list the position as increased.
  auto cmp = edgar::compareHoldings(current, nullptr);
  EXPECT_EQ(cmp.previous, nullptr);
  EXPECT_TRUE(cmp.table.empty());
  EXPECT_EQ(cmp.table.columns(), kComparisonNames);

  // A previous quarter without holdings: every position is new.
  auto none = edgar::compareHoldings(current, quarter({}));
  ASSERT_EQ(none.table.size(), 1u);
  EXPECT_EQ(none.table.at(0, "Status"), "INCREASED");
  EXPECT_EQ(none.table.at(0, "PrevShares"), 0.0);
}

TEST(ThirteenFComparison, UnreadableAmountsStayMissing) {
  // The current value could not be read: no value change, but the shares still tell the status.
  auto previous = quarter({holding("ALPHA", "COM", "000000001", "", 10'000, 100.0)});
  ThirteenF current = *quarter({holding("ALPHA", "COM", "000000001", "", nullptr, 80.0)});
  auto t = edgar::compareHoldings(current, previous).table;
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.at(0, "Value").is_null());
  // A missing value must not be treated as zero, which would show a loss of the whole 10,000. The
  // change is null, while its percentage is NaN, the same mark used when there is no earlier
  // amount.
  EXPECT_TRUE(t.at(0, "ValueChange").is_null());
  EXPECT_TRUE(std::isnan(t.at(0, "ValueChangePct").get<double>()));
  EXPECT_EQ(t.at(0, "ShareChange"), -20.0);
  EXPECT_EQ(t.at(0, "Status"), "DECREASED");
}

TEST(ThirteenFComparison, QuartersReportedInDifferentUnitsCompareInDollars) {
  // The same position, reported in thousands one quarter and in dollars the next.
  Header before;
  // Filed while reports were still due in thousands, and 17,000 for 150,000 shares is about 0.11
  // each, or $113 when scaled. Price and date both point to thousands.
  before.filed = "20221110";
  before.period = "20220930";
  Cover oldCover;
  oldCover.period = "09-30-2022";
  oldCover.entries = "1";
  oldCover.total = "17,000";
  auto previous = std::make_shared<ThirteenF>(
      edgar::parseThirteenF(report(oldCover, {{"AMAZON COM INC", "023135106", "17,000", "150,000"}}, before)));
  Cover newCover;
  newCover.entries = "1";
  newCover.total = "17,479,000";
  auto current = edgar::parseThirteenF(report(newCover, {{"AMAZON COM INC", "023135106", "17,479,000", "137,500"}}));
  // The comparison only tests what its name says if the two reports really were read in different
  // units, so that is settled before the tables are compared.
  ASSERT_TRUE(previous->reportedInThousands);
  ASSERT_FALSE(current.reportedInThousands);
  auto t = edgar::compareHoldings(current, previous).table;
  ASSERT_EQ(t.size(), 1u);
  // parseThirteenF has already brought the earlier 17,000 to dollars, so the change is 17,479,000
  // - 17,000,000 = 479,000. The value rose while the shares fell by 12,500, and the status below
  // follows the shares.
  EXPECT_EQ(t.at(0, "PrevValue"), 17'000'000);
  EXPECT_EQ(t.at(0, "ValueChange"), 479'000);
  EXPECT_EQ(t.at(0, "ShareChange"), -12'500.0);
  EXPECT_EQ(t.at(0, "Status"), "DECREASED");
}

}  // namespace
