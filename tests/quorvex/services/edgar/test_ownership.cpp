// The ownership-report reader: Form 4 documents, their lines and the transaction table.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hobkit/frame.hpp"
#include "hobkit/value.hpp"
#include "quorvex/services/edgar/edgar.hpp"
#include "support/edgar_reference.hpp"

namespace {

namespace edgar = quorvex::services::edgar;
using edgar::BadDocument;
using edgar::OwnershipLine;
using edgar::OwnershipReport;
using edgar::parseOwnership;
using hobkit::Value;
using hobkit::frame::Frame;
namespace fs = std::filesystem;

// ---- building documents

const std::string kOneOwner = R"(
  <reportingOwner>
    <reportingOwnerId><rptOwnerCik>0000000001</rptOwnerCik><rptOwnerName>Doe Jane</rptOwnerName></reportingOwnerId>
    <reportingOwnerRelationship><isOfficer>1</isOfficer><officerTitle>CEO</officerTitle></reportingOwnerRelationship>
  </reportingOwner>)";

// An ownership document around `tables` (the non-derivative and derivative tables, footnotes...).
std::string document(std::string_view tables, std::string_view documentType = "4",
                     std::string_view owners = kOneOwner) {
  // The arguments are put in as they are, without escaping, so they must be well-formed XML
  // themselves unless a test wants a broken document. The period 2024-03-01 and the issuer with
  // CIK 0000999999 are fixed, and tests check against them. There is no XML prolog; a test that
  // needs one puts it in front.
  std::string doc = "<ownershipDocument>\n  <schemaVersion>X0508</schemaVersion>\n  <documentType>";
  doc += documentType;
  doc += R"(</documentType>
  <periodOfReport>2024-03-01</periodOfReport>
  <issuer><issuerCik>0000999999</issuerCik><issuerName>Acme Widgets Inc.</issuerName>
    <issuerTradingSymbol>ACME</issuerTradingSymbol></issuer>)";
  doc += owners;
  doc += tables;
  doc += "\n</ownershipDocument>\n";
  return doc;
}

// One non-derivative transaction with the given cells (inner XML of each amount element).
std::string oneSale(std::string_view shares, std::string_view price = "<value>10</value>",
                    std::string_view date = "<value>2024-03-01</value>", std::string_view code = "S") {
  // Shares, price and date are passed with their value element, so that a test can also hand in a
  // footnote reference or nothing at all. The code is passed as bare text, because transactionCode
  // holds its text directly. The line carries no amounts owned afterwards.
  std::string t = "<nonDerivativeTable><nonDerivativeTransaction>"
                  "<securityTitle><value>Common Stock</value></securityTitle><transactionDate>";
  t += date;
  t += "</transactionDate><transactionCoding><transactionFormType>4</transactionFormType><transactionCode>";
  t += code;
  t += "</transactionCode></transactionCoding><transactionAmounts><transactionShares>";
  t += shares;
  t += "</transactionShares><transactionPricePerShare>";
  t += price;
  t += "</transactionPricePerShare><transactionAcquiredDisposedCode><value>D</value>"
       "</transactionAcquiredDisposedCode></transactionAmounts>"
       "<ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>"
       "</nonDerivativeTransaction></nonDerivativeTable>";
  return t;
}

// Two insiders filing jointly; holdings between the transactions; a price given only in a
// footnote; a zone-suffixed date; an amount that is not a number; footnote texts over lines.
const std::string kJoint = document(R"(
  <nonDerivativeTable>
    <nonDerivativeTransaction>
      <securityTitle><value>Common Stock</value></securityTitle>
      <transactionDate><value>2024-02-28-05:00</value></transactionDate>
      <transactionCoding>
        <transactionFormType>4</transactionFormType>
        <transactionCode>P</transactionCode>
        <equitySwapInvolved>false</equitySwapInvolved>
        <footnoteId id="F2"/>
      </transactionCoding>
      <transactionAmounts>
        <transactionShares><value> 1500 </value></transactionShares>
        <transactionPricePerShare><footnoteId id="F1"/></transactionPricePerShare>
        <transactionAcquiredDisposedCode><value>A</value></transactionAcquiredDisposedCode>
      </transactionAmounts>
      <postTransactionAmounts>
        <sharesOwnedFollowingTransaction><value>11500</value><footnoteId id="F2"/></sharesOwnedFollowingTransaction>
      </postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>
    </nonDerivativeTransaction>
    <nonDerivativeHolding>
      <securityTitle><value>Common Stock</value></securityTitle>
      <postTransactionAmounts><sharesOwnedFollowingTransaction><value>4000</value></sharesOwnedFollowingTransaction>
      </postTransactionAmounts>
      <ownershipNature>
        <directOrIndirectOwnership><value>I</value></directOrIndirectOwnership>
        <natureOfOwnership><value>By spouse</value><footnoteId id="F3"/></natureOfOwnership>
      </ownershipNature>
    </nonDerivativeHolding>
    <nonDerivativeTransaction>
      <securityTitle><value>Common Stock</value></securityTitle>
      <transactionDate><value>2024-02-29</value></transactionDate>
      <transactionCoding><transactionFormType>4</transactionFormType><transactionCode>S</transactionCode>
      </transactionCoding>
      <transactionAmounts>
        <transactionShares><value>see note</value></transactionShares>
        <transactionPricePerShare><value>12.5</value></transactionPricePerShare>
        <transactionAcquiredDisposedCode><value>D</value></transactionAcquiredDisposedCode>
      </transactionAmounts>
      <postTransactionAmounts><valueOwnedFollowingTransaction><value>2500.75</value>
      </valueOwnedFollowingTransaction></postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>
    </nonDerivativeTransaction>
  </nonDerivativeTable>
  <derivativeTable>
    <derivativeHolding>
      <securityTitle><value>Warrant</value></securityTitle>
      <conversionOrExercisePrice><value>4</value></conversionOrExercisePrice>
      <postTransactionAmounts><sharesOwnedFollowingTransaction><value>50</value></sharesOwnedFollowingTransaction>
      </postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>
    </derivativeHolding>
    <derivativeTransaction>
      <securityTitle><value>Stock Option</value></securityTitle>
      <conversionOrExercisePrice><value>2.5</value></conversionOrExercisePrice>
      <transactionDate><value>2024-02-28</value></transactionDate>
      <transactionCoding><transactionFormType>4</transactionFormType><transactionCode>X</transactionCode>
        <equitySwapInvolved>1</equitySwapInvolved></transactionCoding>
      <transactionAmounts>
        <transactionShares><value>1500</value></transactionShares>
        <transactionPricePerShare><value>0</value></transactionPricePerShare>
        <transactionAcquiredDisposedCode><value>D</value></transactionAcquiredDisposedCode>
      </transactionAmounts>
      <exerciseDate><footnoteId id="F4"/></exerciseDate>
      <expirationDate><value>2030-01-15-04:00</value></expirationDate>
      <underlyingSecurity>
        <underlyingSecurityTitle><value>Common Stock</value></underlyingSecurityTitle>
        <underlyingSecurityShares><value>1500</value></underlyingSecurityShares>
      </underlyingSecurity>
      <postTransactionAmounts><sharesOwnedFollowingTransaction><value>0</value></sharesOwnedFollowingTransaction>
      </postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>I</value></directOrIndirectOwnership>
        <natureOfOwnership><value>Trust</value></natureOfOwnership></ownershipNature>
    </derivativeTransaction>
  </derivativeTable>
  <footnotes>
    <footnote id="F1">Weighted-average price;
        the range was $9.50   to $10.10.</footnote>
    <footnote id="F2">Bought jointly.</footnote>
    <footnote id="F3">  Held by the spouse. </footnote>
    <footnote id="F4">Exercisable now.</footnote>
  </footnotes>
  <remarks>  Joint filing
    of two insiders. </remarks>)",
                                    "4", R"(
  <reportingOwner>
    <reportingOwnerId><rptOwnerCik>0000000001</rptOwnerCik><rptOwnerName>Doe Jane</rptOwnerName></reportingOwnerId>
    <reportingOwnerRelationship>
      <isDirector>1</isDirector><isOfficer>0</isOfficer><isTenPercentOwner>1</isTenPercentOwner><isOther>0</isOther>
    </reportingOwnerRelationship>
  </reportingOwner>
  <reportingOwner>
    <reportingOwnerId><rptOwnerCik>0000000002</rptOwnerCik><rptOwnerName>Doe Holdings LLC</rptOwnerName>
    </reportingOwnerId>
    <reportingOwnerRelationship>
      <isOfficer>true</isOfficer><isOther>TRUE</isOther><otherText>Member of 13(d) group</otherText>
    </reportingOwnerRelationship>
  </reportingOwner>)");

// Short form for the column checks, so that both sides of the comparison are vectors of strings.
std::vector<std::string> columnsOf(const Frame& f) { return f.columns(); }
std::vector<std::string> expectedColumns() {
  // Taken from the library's own list, so these checks show that a table follows that list, not
  // that the names in it are right. The names are spelled out in the record comparison of
  // JointTransactionTable.
  return {edgar::kTransactionColumns.begin(), edgar::kTransactionColumns.end()};
}

// ---- reference documents (skipped when the shared data is absent)

fs::path form4Folder() {
  // Gives the folder without looking whether it exists; referenceForm4 checks for each file.
  return testsupport::referenceData("sec-form4");
}

std::string referenceForm4(const std::string& name) {
  auto file = form4Folder() / name;
  // An absent file becomes an empty text, which the tests must turn into a skip before parsing.
  // Passed on to parseOwnership it would raise BadDocument and show up as a failure.
  if (!fs::exists(file)) return {};
  return testsupport::slurp(file);
}

TEST(OwnershipReader, SnowflakeReferenceLines) {
  auto xml = referenceForm4("form4-SNOW-Scarpelli-2022-12-13.xml");
  // GTEST_SKIP returns from the function it stands in, so it has to be in the test body and not in
  // the helper that reads the file.
  if (xml.empty()) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-form4"));
  auto r = parseOwnership(xml);
  EXPECT_EQ(r.documentType, "4");
  EXPECT_TRUE(r.isForm4());
  EXPECT_EQ(r.periodOfReport, "2022-12-13");
  EXPECT_EQ(r.issuerCik, "0001640147");
  EXPECT_EQ(r.issuerName, "Snowflake Inc.");
  EXPECT_EQ(r.issuerSymbol, "SNOW");
  ASSERT_EQ(r.owners.size(), 1u);
  EXPECT_EQ(r.owners[0].name, "Scarpelli Michael");
  EXPECT_EQ(r.owners[0].cik, "0001402349");
  EXPECT_EQ(r.owners[0].position(), "Chief Financial Officer");

  std::vector<const OwnershipLine*> trans, holdings, deriv;
  // The derivative flag is asked first, so a derivative holding would be put with the derivative
  // lines and not with the holdings. The pointers refer into r.lines and hold as long as that
  // vector is not changed.
  for (const auto& l : r.lines) (l.derivative ? deriv : l.holding ? holdings : trans).push_back(&l);
  // Six transactions, eight holdings and one derivative line make up the report. These are
  // assertions because the elements are accessed by index below.
  ASSERT_EQ(trans.size(), 6u);
  ASSERT_EQ(holdings.size(), 8u);
  ASSERT_EQ(deriv.size(), 1u);
  // Non-derivative lines all come before the derivative one.
  EXPECT_TRUE(r.lines.back().derivative);

  const auto& m = *trans[0];
  EXPECT_EQ(m.code, "M");
  EXPECT_EQ(m.date, "2022-12-13");
  // Amounts are optional, so comparing with a number also demands that there is one. The equality
  // is exact: the text in the file and the literal here must come out as the same double.
  EXPECT_EQ(m.shares, 200000.0);
  EXPECT_EQ(m.price, 8.88);
  EXPECT_EQ(m.acquiredDisposed, "A");
  EXPECT_EQ(m.sharesAfter, 301097.0);
  EXPECT_EQ(m.footnotes, std::vector<std::string>{"F1"});
  const auto& s1 = *trans[1];
  EXPECT_EQ(s1.code, "S");
  EXPECT_EQ(s1.shares, 73170.0);
  EXPECT_EQ(s1.price, 150.841);
  // A line lists the ids of its footnotes, not their texts; the texts are kept once, in the
  // footnotes of the report.
  EXPECT_EQ(s1.footnotes, (std::vector<std::string>{"F2", "F3"}));
  const auto& last = *trans[5];
  EXPECT_EQ(last.shares, 4441.0);
  EXPECT_EQ(last.price, 154.76);
  EXPECT_EQ(last.sharesAfter, 101097.0);
  EXPECT_EQ(last.directIndirect, "D");
  EXPECT_EQ(last.acquiredDisposed, "D");

  EXPECT_EQ(holdings[0]->sharesAfter, 577218.0);
  EXPECT_EQ(holdings[0]->directIndirect, "I");
  // A holding has no transaction behind it, so code and date stay empty texts.
  EXPECT_TRUE(holdings[0]->code.empty());
  EXPECT_TRUE(holdings[0]->date.empty());
  EXPECT_EQ(holdings[7]->natureOfOwnership, "Trust");
  EXPECT_EQ(holdings[7]->footnotes, std::vector<std::string>{"F15"});

  const auto& o = *deriv[0];
  EXPECT_EQ(o.securityTitle, "Stock Option (Right to Buy)");
  EXPECT_EQ(o.code, "M");
  EXPECT_EQ(o.shares, 200000.0);
  // Price and exercise price are separate cells: the option line itself was priced at 0, and 8.88
  // is what exercising costs per share. A price of 0 is a value that was given, not a missing one.
  EXPECT_EQ(o.price, 0.0);
  EXPECT_EQ(o.exercisePrice, 8.88);
  EXPECT_EQ(o.exerciseDate, "");  // given only as a footnote
  EXPECT_EQ(o.expirationDate, "2029-08-26");
  EXPECT_EQ(o.underlyingTitle, "Class A Common Stock");
  EXPECT_EQ(o.underlyingShares, 200000.0);
  EXPECT_EQ(o.sharesAfter, 2219299.0);
  EXPECT_EQ(o.footnotes, std::vector<std::string>{"F16"});

  ASSERT_EQ(r.footnotes.size(), 16u);
  // The footnotes are a list of id and text pairs in document order, so F10 follows F9, where a
  // map sorted by text would put it right after F1.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(r.footnotes[i].first, "F" + std::to_string(i + 1));
  EXPECT_EQ(r.footnotes[0].second,
            "Includes shares to be issued in connection with the vesting of one or more restricted stock units.");
  EXPECT_EQ(r.remarks, "");
}

TEST(OwnershipReader, SnowflakeReferenceTransactionTable) {
  auto xml = referenceForm4("form4-SNOW-Scarpelli-2022-12-13.xml");
  if (xml.empty()) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-form4"));
  // The report is a temporary that is gone at the end of this statement, so the table must hold
  // its own data and must not refer back to the lines.
  auto t = parseOwnership(xml).transactions();
  EXPECT_EQ(columnsOf(t), expectedColumns());
  ASSERT_EQ(t.size(), 7u);  // six non-derivative transactions, then the option
  // The table replaces the code with its meaning: M reads as Exercise here, and the same code on
  // the derivative line in row 6 gets the suffix "(derivative)".
  EXPECT_EQ(t.at(0, "Transaction Type"), "Exercise");
  EXPECT_EQ(t.at(0, "Insider"), "Scarpelli Michael");
  EXPECT_EQ(t.at(0, "Position"), "Chief Financial Officer");
  // A whole share count stays a real that reads back as the same whole number.
  ASSERT_TRUE(t.at(0, "Shares").is_number_float());
  EXPECT_EQ(t.at(0, "Shares").get<double>(), 200000.0);
  // 200,000 × 8.88 is 1,776,000. The product of two doubles can be off in its last digits, and
  // rounding to cents is what makes an exact comparison possible here and for the values below.
  EXPECT_EQ(t.at(0, "Value"), 1776000.0);
  EXPECT_EQ(t.at(0, "Remaining Shares"), 301097.0);
  EXPECT_EQ(t.at(0, "Footnotes"), "F1");
  EXPECT_EQ(t.at(1, "Transaction Type"), "Sale");
  EXPECT_EQ(t.at(1, "Value"), 11037035.97);  // 73,170 × 150.841 to the cent
  EXPECT_EQ(t.at(1, "Footnotes"), "F2, F3");
  EXPECT_EQ(t.at(5, "Shares"), 4441.0);
  EXPECT_EQ(t.at(5, "Price"), 154.76);
  // 4,441 × 154.76 is 687,289.16.
  EXPECT_EQ(t.at(5, "Value"), 687289.16);
  EXPECT_EQ(t.at(5, "Remaining Shares"), 101097.0);
  EXPECT_EQ(t.at(5, "Ownership"), "D");
  for (std::size_t row = 0; row < 6; ++row) EXPECT_EQ(t.at(row, "Derivative"), false) << row;

  EXPECT_EQ(t.at(6, "Transaction Type"), "Exercise (derivative)");
  EXPECT_EQ(t.at(6, "Derivative"), true);
  EXPECT_EQ(t.at(6, "Security"), "Stock Option (Right to Buy)");
  EXPECT_EQ(t.at(6, "Price"), 0.0);
  // A price of 0 gives a value of 0. Null is kept for a line where the shares or the price cannot
  // be read.
  EXPECT_EQ(t.at(6, "Value"), 0.0);
  EXPECT_EQ(t.at(6, "Exercise Price"), 8.88);
  EXPECT_EQ(t.at(6, "Remaining Shares"), 2219299.0);
  // A non-derivative line has no exercise price, and the cell is null so that it cannot be taken
  // for a price of 0.
  EXPECT_TRUE(t.at(0, "Exercise Price").is_null());
}

TEST(OwnershipReader, WaterReferenceWithPrologAndTrueFlags) {
  auto xml = referenceForm4("form4-SCWO-Melkote-2025-04-30.xml");
  if (xml.empty()) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-form4"));
  auto r = parseOwnership(xml);
  EXPECT_EQ(r.documentType, "4");
  EXPECT_EQ(r.issuerName, "374Water Inc.");
  EXPECT_EQ(r.issuerSymbol, "SCWO");
  ASSERT_EQ(r.owners.size(), 1u);
  // Flags come as 1 and 0 or as words, depending on the document, and a flag that is left out
  // counts as not set.
  EXPECT_TRUE(r.owners[0].isOfficer);  // written "true"
  EXPECT_FALSE(r.owners[0].isDirector);  // not given at all
  EXPECT_EQ(r.owners[0].position(), "Chief Technology Officer");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_FALSE(r.lines[0].equitySwap);

  auto t = r.transactions();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at(0, "Transaction Type"), "Grant/Award");
  // The first line has 757,756 shares and the second 757,576, with 757,756 remaining after it. The
  // figures differ by two swapped digits and are passed on as they stand; the reader does not
  // reconcile them.
  EXPECT_EQ(t.at(0, "Shares"), 757756.0);
  EXPECT_EQ(t.at(0, "Price"), 0.0);
  EXPECT_EQ(t.at(0, "Value"), 0.0);
  EXPECT_EQ(t.at(1, "Transaction Type"), "Grant/Award (derivative)");
  EXPECT_EQ(t.at(1, "Shares"), 757576.0);
  EXPECT_EQ(t.at(1, "Exercise Price"), 0.33);
  EXPECT_EQ(t.at(1, "Remaining Shares"), 757756.0);  // as filed
  EXPECT_EQ(t.at(1, "Footnotes"), "F1");
  // The table has no column for the expiration date, so it is read from the line.
  EXPECT_EQ(r.lines[1].expirationDate, "2035-04-29");
}

// ---- small documents

TEST(OwnershipReader, JointOwnersHoldingsAndOddCells) {
  auto r = parseOwnership(kJoint);
  EXPECT_EQ(r.periodOfReport, "2024-03-01");
  EXPECT_EQ(r.issuerCik, "0000999999");
  ASSERT_EQ(r.owners.size(), 2u);
  // The parts of a position come in a fixed order, joined by commas. This owner is given as
  // officer with 0, which must not count just because the element is there.
  EXPECT_EQ(r.owners[0].position(), "Director, 10% Owner");
  // The flags are written "true" and "TRUE", so case does not matter. Without an officer title the
  // word Officer stands in, and the free text follows Other after a colon.
  EXPECT_EQ(r.owners[1].position(), "Officer, Other: Member of 13(d) group");

  // Three non-derivative lines, then two derivative ones. Within each table the document order is
  // kept, so the holding stays between the two transactions.
  ASSERT_EQ(r.lines.size(), 5u);
  const auto& p = r.lines[0];
  EXPECT_FALSE(p.holding);
  EXPECT_EQ(p.date, "2024-02-28");  // zone suffix dropped
  EXPECT_EQ(p.shares, 1500.0);      // blanks around the number
  EXPECT_FALSE(p.price);            // only a footnote
  // F2 is met first in the coding block, then F1 in the price, then F2 again in the amount owned
  // afterwards. The second F2 is dropped and the order of first appearance stays.
  EXPECT_EQ(p.footnotes, (std::vector<std::string>{"F2", "F1"}));  // document order, F2 once

  const auto& h = r.lines[1];
  EXPECT_TRUE(h.holding);
  EXPECT_FALSE(h.derivative);
  EXPECT_EQ(h.sharesAfter, 4000.0);
  EXPECT_EQ(h.natureOfOwnership, "By spouse");

  const auto& s = r.lines[2];
  EXPECT_FALSE(s.shares);  // "see note"
  EXPECT_EQ(s.price, 12.5);
  // This line reports what is owned afterwards as a value in money and not as a count. The two go
  // into different fields, so 2500.75 cannot pass for a number of shares.
  EXPECT_FALSE(s.sharesAfter);
  EXPECT_EQ(s.valueAfter, 2500.75);

  EXPECT_TRUE(r.lines[3].holding);
  // Holding and derivative are independent flags: a warrant that is only held sets both.
  EXPECT_TRUE(r.lines[3].derivative);
  EXPECT_EQ(r.lines[3].exercisePrice, 4.0);
  const auto& x = r.lines[4];
  EXPECT_TRUE(x.derivative);
  EXPECT_TRUE(x.equitySwap);
  // The exercise date is given only by footnote F4, so the date stays empty, while the id is still
  // collected for the line.
  EXPECT_EQ(x.exerciseDate, "");
  EXPECT_EQ(x.expirationDate, "2030-01-15");
  EXPECT_EQ(x.underlyingShares, 1500.0);

  ASSERT_EQ(r.footnotes.size(), 4u);
  // Line breaks and runs of blanks inside a text shrink to one blank, and blanks at both ends go.
  // Remarks are treated the same way.
  EXPECT_EQ(r.footnotes[0], (std::pair<std::string, std::string>{"F1", "Weighted-average price; the range was $9.50 to $10.10."}));
  EXPECT_EQ(r.footnotes[2].second, "Held by the spouse.");
  EXPECT_EQ(r.remarks, "Joint filing of two insiders.");
}

TEST(OwnershipReader, JointTransactionTable) {
  auto t = parseOwnership(kJoint).transactions();
  EXPECT_EQ(columnsOf(t), expectedColumns());
  ASSERT_EQ(t.size(), 3u);  // the two holdings left out
  for (std::size_t row = 0; row < t.size(); ++row) {
    // A joint report gives one row for each transaction, not one for each owner, and every row
    // carries all owners. They are separated by semicolons because a position can contain commas
    // itself.
    EXPECT_EQ(t.at(row, "Insider"), "Doe Jane; Doe Holdings LLC") << row;
    EXPECT_EQ(t.at(row, "Position"), "Director, 10% Owner; Officer, Other: Member of 13(d) group") << row;
  }
  // Missing cells come in two forms: a number that is not given is null, a text that is not given
  // is "". Price is null as it was only a footnote, so Value is null too, although the shares are
  // known. Nature was not given and is empty.
  EXPECT_EQ(t.record(0), (Value{{"Date", "2024-02-28"},
                                {"Insider", "Doe Jane; Doe Holdings LLC"},
                                {"Position", "Director, 10% Owner; Officer, Other: Member of 13(d) group"},
                                {"Transaction Type", "Purchase"},
                                {"Code", "P"},
                                {"Shares", 1500.0},
                                {"Price", nullptr},
                                {"Value", nullptr},
                                {"Remaining Shares", 11500.0},
                                {"Security", "Common Stock"},
                                {"Derivative", false},
                                {"Acquired/Disposed", "A"},
                                {"Ownership", "D"},
                                {"Nature", ""},
                                {"Exercise Price", nullptr},
                                {"Footnotes", "F2, F1"}}));
  EXPECT_EQ(t.at(1, "Transaction Type"), "Sale");
  // The shares read "see note", so there is nothing to multiply the price of 12.5 with and the
  // value is null as well. Remaining Shares is also null: the 2500.75 owned in money is not put in
  // its place.
  EXPECT_TRUE(t.at(1, "Shares").is_null());
  EXPECT_EQ(t.at(1, "Price"), 12.5);
  EXPECT_TRUE(t.at(1, "Value").is_null());
  EXPECT_TRUE(t.at(1, "Remaining Shares").is_null());
  EXPECT_EQ(t.at(2, "Transaction Type"), "Exercise (in the money) (derivative)");
  EXPECT_EQ(t.at(2, "Exercise Price"), 2.5);
  EXPECT_EQ(t.at(2, "Ownership"), "I");
  EXPECT_EQ(t.at(2, "Nature"), "Trust");
  // F4 is attached to the exercise date, which is no column of the table. The footnotes of a row
  // can therefore stem from cells that the row does not show.
  EXPECT_EQ(t.at(2, "Footnotes"), "F4");
}

TEST(OwnershipReader, HoldingsOnlyReportHasAnEmptyTable) {
  // The default owner and header are used with document type 3 and one holding, so the report has
  // a line but no transaction.
  auto r = parseOwnership(document(R"(
    <nonDerivativeTable><nonDerivativeHolding>
      <securityTitle><value>Common Stock</value></securityTitle>
      <postTransactionAmounts><sharesOwnedFollowingTransaction><value>100</value></sharesOwnedFollowingTransaction>
      </postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>
    </nonDerivativeHolding></nonDerivativeTable>)",
                                   "3"));
  EXPECT_FALSE(r.isForm4());
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].holding);
  auto t = r.transactions();
  EXPECT_TRUE(t.empty());
  // The columns are there even without rows, so a caller can address them by name without a
  // special case for an empty report.
  EXPECT_EQ(columnsOf(t), expectedColumns());
}

TEST(OwnershipReader, DerivativeTableWrittenFirstStillComesLast) {
  std::string sale = oneSale("<value>5</value>");
  // The option has a title, a date and a code but no amounts block. It must still become a line,
  // with null for its shares.
  std::string option = R"(<derivativeTable><derivativeTransaction>
      <securityTitle><value>Option</value></securityTitle>
      <transactionDate><value>2024-03-01</value></transactionDate>
      <transactionCoding><transactionCode>M</transactionCode></transactionCoding>
    </derivativeTransaction></derivativeTable>)";
  // The option is placed ahead of the sale in the text, yet the sale is expected in row 0. Lines
  // are ordered by table first and by their place in the document only within a table.
  auto t = parseOwnership(document(option + sale)).transactions();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.at(0, "Code"), "S");
  EXPECT_EQ(t.at(1, "Transaction Type"), "Exercise (derivative)");
  EXPECT_TRUE(t.at(1, "Shares").is_null());
}

TEST(OwnershipReader, AmendmentAndDocumentTypes) {
  struct Case {
    std::string type;
    bool form4;
  };
  // The whole type is compared after blanks around it are dropped. A check of the first character
  // would let "40" pass, and a check for the /A ending would let "5/A" pass.
  for (const auto& c : std::vector<Case>{{"4", true}, {"4/A", true}, {" 4/A ", true}, {"3", false}, {"5", false},
                                         {"5/A", false}, {"40", false}, {"", false}}) {
    auto r = parseOwnership(document(oneSale("<value>1</value>"), c.type));
    EXPECT_EQ(r.isForm4(), c.form4) << "'" << c.type << "'";
  }
  // A document without any table is still a valid report. The type keeps its /A, so a caller can
  // tell an amendment from a first report although isForm4 is true for both.
  EXPECT_EQ(parseOwnership(document("", "4/A")).documentType, "4/A");
}

TEST(OwnershipReader, NumberCells) {
  struct Case {
    std::string cell;
    std::optional<double> shares;
  };
  // The whole cell must be a number once blanks are trimmed, so "12abc" and "1,000" give nothing
  // rather than 12 or 1. The words nan and inf need their own refusal, because the C++ number
  // parsers accept them, and a leading plus needs care, because std::from_chars does not. The
  // upper limit lies at 2 to the power 63: 9223372036854775808 is exactly that and is refused,
  // while 9.2e18 is just below and passes.
  for (const auto& c : std::vector<Case>{{"<value>73170</value>", 73170.0},
                                         {"<value>\n   200000.0 \t</value>", 200000.0},
                                         {"<value>0.5</value>", 0.5},
                                         {"<value>-12.25</value>", -12.25},
                                         {"<value>+3</value>", 3.0},
                                         {"<value></value>", std::nullopt},
                                         {"<value>n/a</value>", std::nullopt},
                                         {"<value>1,000</value>", std::nullopt},
                                         {"<value>12abc</value>", std::nullopt},
                                         {"<value>nan</value>", std::nullopt},
                                         {"<value>inf</value>", std::nullopt},
                                         {"<value>-</value>", std::nullopt},
                                         {"<value>1e3</value>", 1000.0},
                                         // Past 64 bits: no count or price a filing can mean.
                                         {"<value>1e20</value>", std::nullopt},
                                         {"<value>-1e20</value>", std::nullopt},
                                         {"<value>100000000000000000000</value>", std::nullopt},
                                         {"<value>9223372036854775808</value>", std::nullopt},
                                         {"<value>9.2e18</value>", 9.2e18},
                                         {"<footnoteId id=\"F9\"/>", std::nullopt},
                                         {"", std::nullopt}}) {
    auto r = parseOwnership(document(oneSale(c.cell)));
    // A bad amount costs only its own cell. The line stays, so the transaction does not vanish
    // from the report.
    ASSERT_EQ(r.lines.size(), 1u) << c.cell;
    // Both sides are optionals, so a missing number equals only a missing number and a 0 in its
    // place would fail.
    EXPECT_EQ(r.lines[0].shares, c.shares) << c.cell;
    // The other cells of the line are read all the same.
    EXPECT_EQ(r.lines[0].price, 10.0) << c.cell;
  }
}

TEST(OwnershipReader, DateCells) {
  struct Case {
    std::string cell;
    std::string date;
  };
  // Ten characters YYYY-MM-DD are expected, with an optional zone after them that is cut off
  // without shifting the day. The date must exist: 2024-02-29 is kept, but 2023-02-29 and month 13
  // give an empty text, as does 2022-12-1 for its one-digit day.
  for (const auto& c : std::vector<Case>{{"<value>2022-12-13</value>", "2022-12-13"},
                                         {"<value>2022-12-13-05:00</value>", "2022-12-13"},
                                         {"<value> 2022-12-13Z </value>", "2022-12-13"},
                                         {"<value>2024-02-29</value>", "2024-02-29"},
                                         {"<value>2023-02-29</value>", ""},
                                         {"<value>2022-13-01</value>", ""},
                                         {"<value>12/13/2022</value>", ""},
                                         {"<value>2022-12-1</value>", ""},
                                         {"<footnoteId id=\"F1\"/>", ""},
                                         {"", ""}}) {
    auto r = parseOwnership(document(oneSale("<value>1</value>", "<value>1</value>", c.cell)));
    ASSERT_EQ(r.lines.size(), 1u) << c.cell;
    EXPECT_EQ(r.lines[0].date, c.date) << c.cell;
    // Unlike an amount, a date that cannot be read is an empty text in the table too, not null.
    EXPECT_EQ(r.transactions().at(0, "Date"), c.date) << c.cell;
  }
}

TEST(OwnershipReader, ValueIsSharesTimesPriceRoundedHalfEven) {
  struct Case {
    std::string shares, price;
    double value;
  };
  // 0.125 and 0.375 are exact halves of a cent: half-even gives 0.12 and 0.38.
  for (const auto& c : std::vector<Case>{{"1", "0.125", 0.12}, {"3", "0.125", 0.38},
                                         {"1000", "12.3456", 12345.6}}) {
    auto t = parseOwnership(document(oneSale("<value>" + c.shares + "</value>", "<value>" + c.price + "</value>")))
                 .transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at(0, "Value"), c.value) << c.shares << " x " << c.price;
  }
}

TEST(OwnershipReader, TransactionTypeOfEachCode) {
  struct Case {
    std::string code, meaning;
  };
  // A code that is not in the list stands for itself, as Q does. The lookup heeds case, so a small
  // s is not a sale. The lines built here are non-derivative, so no suffix follows the meaning.
  const std::vector<Case> cases = {
      {"P", "Purchase"},         {"S", "Sale"},
      {"A", "Grant/Award"},      {"D", "Disposition to Issuer"},
      {"F", "Tax Withholding"},  {"I", "Discretionary"},
      {"M", "Exercise"},         {"C", "Conversion"},
      {"E", "Expiration (short)"}, {"H", "Expiration (long)"},
      {"O", "Exercise (out of the money)"}, {"X", "Exercise (in the money)"},
      {"G", "Gift"},             {"L", "Small Acquisition"},
      {"W", "Will/Inheritance"}, {"Z", "Voting Trust"},
      {"J", "Other"},            {"K", "Equity Swap"},
      {"U", "Tender of Shares"}, {"V", "Voluntary Report"},
      {"Q", "Q"},                {"s", "s"},
  };
  for (const auto& c : cases) {
    auto t = parseOwnership(document(oneSale("<value>1</value>", "<value>1</value>", "<value>2024-03-01</value>",
                                             c.code)))
                 .transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at(0, "Transaction Type"), c.meaning) << c.code;
    // The code is kept as filed next to its meaning, so nothing is lost when the meaning is
    // unknown.
    EXPECT_EQ(t.at(0, "Code"), c.code);
  }
}

TEST(OwnershipReader, PositionOfAnOwner) {
  // Builds an owner directly, without XML, so that position() is tested apart from the reader. The
  // four flags go by position: director, officer, ten percent owner, other.
  auto owner = [](bool director, bool officer, bool ten, bool other, std::string title = "", std::string text = "") {
    edgar::ReportingOwner o;
    o.isDirector = director;
    o.isOfficer = officer;
    o.isTenPercentOwner = ten;
    o.isOther = other;
    o.officerTitle = std::move(title);
    o.otherText = std::move(text);
    return o;
  };
  struct Case {
    edgar::ReportingOwner owner;
    std::string position;
  };
  // The flags decide what is shown and the texts only refine it: a title without the officer flag
  // is ignored. A title replaces the word Officer, whereas the other text is added after "Other:
  // ". With all flags set the order is director, officer, ten percent owner, other.
  for (const auto& c : std::vector<Case>{
           {owner(false, false, false, false, "Ignored title"), ""},
           {owner(true, false, false, false), "Director"},
           {owner(false, true, false, false), "Officer"},
           {owner(false, true, false, false, "Chief Financial Officer"), "Chief Financial Officer"},
           {owner(false, false, true, false), "10% Owner"},
           {owner(false, false, false, true), "Other"},
           {owner(false, false, false, true, "", "Trustee"), "Other: Trustee"},
           {owner(true, true, true, true, "President", "Group member"),
            "Director, President, 10% Owner, Other: Group member"},
       }) {
    EXPECT_EQ(c.owner.position(), c.position);
  }
}

TEST(OwnershipReader, WrappedSubmissionTextWithPrologAndBlanks) {
  // The text between <XML> and </XML> of a complete submission: a line break, then the prolog.
  auto xml = "\n  \n<?xml version=\"1.0\"?>\n" + document(oneSale("<value>7</value>"));
  // XML allows the prolog only at the very start of a text, so the blanks in front must be removed
  // before parsing; otherwise this document would be refused as not well-formed.
  auto r = parseOwnership(xml);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].shares, 7.0);
  EXPECT_EQ(r.issuerSymbol, "ACME");
}

TEST(OwnershipReader, BadDocuments) {
  struct Case {
    std::string text;
    std::string says;
  };
  // Three kinds of failure have their own wording. A text of blanks counts as empty, broken XML is
  // called not well-formed, and sound XML with another root is refused with the name of that root.
  // Cutting the document after 300 characters leaves the root element open, as a download that
  // broke off would.
  for (const auto& c : std::vector<Case>{
           {"", "empty"},
           {" \n\t ", "empty"},
           {"this is not XML", "not well-formed"},
           {"<ownershipDocument><issuer></ownershipDocument>", "not well-formed"},
           {document(oneSale("<value>1</value>")).substr(0, 300), "not well-formed"},
           {"<html><body>Form 4</body></html>", "<html>"},
           {"<?xml version=\"1.0\"?><informationTable/>", "<informationTable>"},
       }) {
    try {
      // The result is not needed; only the exception counts. If none is thrown, the next line
      // records the failure and the loop goes on with the remaining cases.
      parseOwnership(c.text);
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const BadDocument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // Each message also says what kind of document was being read, so an error seen far from
      // this call can still be placed.
      EXPECT_NE(std::string(e.what()).find("Ownership document"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
