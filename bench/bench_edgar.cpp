// The EDGAR readers on generated documents of a realistic size.
//
// BM_BuildStatement: a filing's statements built from its instance and linkbases.
// BM_ParseCompanyFacts: a companyfacts document read and its quarterly income statement built,
// against BM_ParseCompanyFactsJsonFloor, a plain JSON parse of the same bytes (the floor).
// QUORVEX_BENCH_COMPANYFACTS=path measures a real document instead of the generated one.
// BM_ParseForm4: an insider's Form 4 read and its transaction table built.
// BM_Parse13F: a 13F-HR submission of 255 holdings read (cover, information table, unit check).
// QUORVEX_BENCH_FORM4 / QUORVEX_BENCH_13F=path measure real documents instead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorvex/services/edgar/edgar.hpp"

namespace {

// A generated filing of a 10-Q's shape: `lines` income-statement lines, each reported for the
// quarter and year to date of two years, broken down by two products, plus `noise` further
// concepts over twelve contexts each (the notes' facts, which the statement does not show).
// Everything is made here, so the benchmark needs no file.
quorvex::services::edgar::XbrlDocuments generatedFiling(int lines, int noise) {
  // Index p of this table is the number in the context ids c0 to c3. Entries 0 and 1 are the
  // quarters, 2 and 3 the years to date, so c2 runs from 2025-01-01 to 2025-06-30.
  const char* periods[][2] = {{"2025-04-01", "2025-06-30"},
                              {"2024-04-01", "2024-06-30"},
                              {"2025-01-01", "2025-06-30"},
                              {"2024-01-01", "2024-06-30"}};
  // Index m gives the suffix of a dimensioned context: c1m0 is the product part of period 1, c1m1
  // the service part. The presentation tree below must name the same two members.
  const char* members[] = {"us-gaap:ProductMember", "us-gaap:ServiceMember"};
  // The instance declares the prefix of each element and dimension written into it. A fact under a
  // new prefix needs its declaration here, or the XML is no longer namespace well-formed.
  std::string inst =
      "<?xml version=\"1.0\"?>\n<xbrl xmlns=\"http://www.xbrl.org/2003/instance\" xmlns:gen=\"http://gen.example\" "
      "xmlns:dei=\"http://xbrl.sec.gov/dei/2024\" xmlns:us-gaap=\"http://fasb.org/us-gaap/2024\" "
      "xmlns:srt=\"http://fasb.org/srt/2024\" xmlns:xbrldi=\"http://xbrl.org/2006/xbrldi\">\n";
  // Appends one duration context straight to inst, so a call's place in the code is its place in
  // the document. The entity is the same for every context.
  auto context = [&](const std::string& id, const char* start, const char* end, const char* member) {
    inst += "<context id=\"" + id + "\"><entity><identifier scheme=\"http://www.sec.gov/CIK\">1</identifier>";
    // A null member leaves the segment out, which makes the context the undimensioned total.
    // Otherwise the one axis carries the given member.
    if (member) {
      inst += "<segment><xbrldi:explicitMember dimension=\"srt:ProductOrServiceAxis\">" + std::string(member) +
              "</xbrldi:explicitMember></segment>";
    }
    inst += "</entity><period><startDate>" + std::string(start) + "</startDate><endDate>" + end +
            "</endDate></period></context>\n";
  };
  // Each period gets three contexts, the total and one per product, twelve in all. With the twelve
  // for the notes below, the instance holds 24.
  for (int p = 0; p < 4; ++p) {
    context("c" + std::to_string(p), periods[p][0], periods[p][1], nullptr);
    for (int m = 0; m < 2; ++m) context("c" + std::to_string(p) + "m" + std::to_string(m), periods[p][0], periods[p][1], members[m]);
  }
  // The notes' contexts are the whole years 2010 to 2021, which end before the earliest statement
  // period starts in 2024, so a note's fact shares no period with an income line.
  for (int n = 0; n < 12; ++n) {
    std::string y = std::to_string(2010 + n);
    // The strings behind both c_str() calls live until the call ends, and context copies their
    // text into inst, so no pointer outlives its string.
    context("n" + std::to_string(n), (y + "-01-01").c_str(), (y + "-12-31").c_str(), nullptr);
  }
  inst += "<unit id=\"usd\"><measure>iso4217:USD</measure></unit>\n";
  // These two facts are text without a unit, so they are written by hand and not through fact.
  // They hang on c2, the current year to date, and Q2 agrees with its end on June 30 under a
  // December 31 year end.
  inst += "<dei:DocumentFiscalPeriodFocus contextRef=\"c2\">Q2</dei:DocumentFiscalPeriodFocus>\n";
  inst += "<dei:CurrentFiscalYearEndDate contextRef=\"c2\">--12-31</dei:CurrentFiscalYearEndDate>\n";
  // Every number goes out with the same unit and decimals, so the id usd must match the unit
  // element above, and ctx must be one of the context ids already written.
  auto fact = [&](const std::string& qname, const std::string& ctx, long long v) {
    inst += "<" + qname + " contextRef=\"" + ctx + "\" unitRef=\"usd\" decimals=\"-6\">" + std::to_string(v) + "</" +
            qname + ">\n";
  };
  for (int i = 0; i < lines; ++i) {
    std::string c = "gen:Line" + std::to_string(i);
    for (int p = 0; p < 4; ++p) {
      fact(c, "c" + std::to_string(p), 1000000LL * (i + 1) * (p + 1));
      for (int m = 0; m < 2; ++m) fact(c, "c" + std::to_string(p) + "m" + std::to_string(m), 1000LL * (i + m + 1));
    }
  }
  // Twelve facts for each concept. With 60 lines and 250 notes that makes 250 * 12 = 3,000 facts
  // here beside 60 * 4 * 3 = 720 from the lines above.
  for (int i = 0; i < noise; ++i) {
    for (int n = 0; n < 12; ++n) fact("gen:Note" + std::to_string(i), "n" + std::to_string(n), i * 7 + n);
  }
  inst += "</xbrl>\n";

  // The role URI declared here is the key that ties the definition text to the presentation and
  // calculation links below. All three must spell it alike, or those links belong to a role
  // without a definition.
  std::string xsd =
      "<?xml version=\"1.0\"?>\n<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:link=\"http://www.xbrl.org/2003/linkbase\" xmlns:xbrli=\"http://www.xbrl.org/2003/instance\">\n"
      "<xs:annotation><xs:appinfo><link:roleType roleURI=\"http://gen.example/role/IS\"><link:definition>0000002 - "
      "Statement - STATEMENTS OF OPERATIONS</link:definition></link:roleType></xs:appinfo></xs:annotation>\n";
  // The id, gen_Line0 and so on, is the fragment that a locator's href ends in, so it must keep
  // the form prefix, underscore, local name that loc builds.
  for (int i = 0; i < lines; ++i) {
    xsd += "<xs:element id=\"gen_Line" + std::to_string(i) + "\" name=\"Line" + std::to_string(i) +
           "\" xbrli:balance=\"credit\" xbrli:periodType=\"duration\"/>\n";
  }
  // The notes are declared as concepts but appear in no linkbase, so nothing places them in a
  // statement. They only add to what has to be read.
  for (int i = 0; i < noise; ++i) {
    xsd += "<xs:element id=\"gen_Note" + std::to_string(i) + "\" name=\"Note" + std::to_string(i) + "\"/>\n";
  }
  xsd += "</xs:schema>\n";

  // The common opening of the three linkbases. Each one adds its own extended link to a copy and
  // has to close both that link and the linkbase at the end.
  const std::string lb =
      "<?xml version=\"1.0\"?>\n<link:linkbase xmlns:link=\"http://www.xbrl.org/2003/linkbase\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";
  // Writes the locator that lets arcs refer to a concept: gen:Line3 gets the label L_Line3 and an
  // href ending in gen.xsd#gen_Line3. The name must hold a colon, since both halves are cut at it.
  // The label drops the prefix, so two concepts with one local name would clash within a link.
  auto loc = [](const std::string& qname) {
    auto us = qname.find(':');
    std::string href = qname.substr(0, us) == "gen" ? "gen.xsd#" : "https://xbrl.fasb.org/" + qname.substr(0, us) + ".xsd#";
    return "<link:loc xlink:type=\"locator\" xlink:label=\"L_" + qname.substr(us + 1) + "\" xlink:href=\"" + href +
           qname.substr(0, us) + "_" + qname.substr(us + 1) + "\"/>\n";
  };
  // from and to are local names without a prefix, since L_ is put before them to meet the labels
  // loc makes. Text in extra is glued on after a closing quote, so it must begin with a space.
  auto arc = [](const std::string& kind, const std::string& from, const std::string& to, int order, const std::string& extra) {
    return "<link:" + kind + " xlink:type=\"arc\" xlink:from=\"L_" + from + "\" xlink:to=\"L_" + to + "\" order=\"" +
           std::to_string(order) + "\"" + extra + "/>\n";
  };
  std::string pre = lb + "<link:presentationLink xlink:type=\"extended\" xlink:role=\"http://gen.example/role/IS\">\n";
  // The locators of the statement's frame: the heading, the table, its axis with domain and
  // members, and the line items. Each end of the arcs that follow needs one of these or one from
  // the loop below.
  for (const char* c : {"us-gaap:IncomeStatementAbstract", "us-gaap:StatementTable", "srt:ProductOrServiceAxis",
                        "srt:ProductsAndServicesDomain", "us-gaap:ProductMember", "us-gaap:ServiceMember",
                        "us-gaap:StatementLineItems"})
    pre += loc(c);
  // The arcs build one tree: heading, table, then under the table first the axis (domain, product,
  // service) and second the line items. The generated lines are hung below StatementLineItems, so
  // the axis applies to them.
  pre += arc("presentationArc", "IncomeStatementAbstract", "StatementTable", 1, "");
  pre += arc("presentationArc", "StatementTable", "ProductOrServiceAxis", 1, "");
  pre += arc("presentationArc", "ProductOrServiceAxis", "ProductsAndServicesDomain", 1, "");
  pre += arc("presentationArc", "ProductsAndServicesDomain", "ProductMember", 1, "");
  pre += arc("presentationArc", "ProductsAndServicesDomain", "ServiceMember", 2, "");
  pre += arc("presentationArc", "StatementTable", "StatementLineItems", 2, "");
  std::string cal = lb + "<link:calculationLink xlink:type=\"extended\" xlink:role=\"http://gen.example/role/IS\">\n";
  std::string lab = lb + "<link:labelLink xlink:type=\"extended\" xlink:role=\"http://www.xbrl.org/2003/role/link\">\n";
  for (int i = 0; i < lines; ++i) {
    std::string name = "Line" + std::to_string(i);
    pre += loc("gen:" + name);
    pre += arc("presentationArc", "StatementLineItems", name, i + 1,
               i % 5 == 4 ? " preferredLabel=\"http://www.xbrl.org/2009/role/negatedLabel\"" : "");
    // Line0 is the total that all other lines add into with weight 1. The test keeps it from being
    // its own child.
    if (i > 0) {
      cal += loc("gen:" + name);
      cal += arc("calculationArc", "Line0", name, i, " weight=\"1\"");
    }
    lab += loc("gen:" + name);
    // A label takes three pieces: the locator L_, the text resource T_ and the arc that joins
    // them. The two prefixes keep concept and text apart where both use the same local name.
    lab += "<link:label xlink:type=\"resource\" xlink:label=\"T_" + name +
           "\" xlink:role=\"http://www.xbrl.org/2003/role/label\" xml:lang=\"en-US\">Line number " + std::to_string(i) +
           "</link:label>\n";
    lab += "<link:labelArc xlink:type=\"arc\" xlink:from=\"L_" + name + "\" xlink:to=\"T_" + name + "\"/>\n";
  }
  // Line0 takes part in the calculation only as a parent, so its locator was left out of the loop
  // and is added once here, after the arcs that use it.
  cal += loc("gen:Line0");
  pre += "</link:presentationLink>\n</link:linkbase>\n";
  cal += "</link:calculationLink>\n</link:linkbase>\n";
  lab += "</link:labelLink>\n</link:linkbase>\n";

  // The strings are moved, not copied, so inst, xsd, pre, cal and lab must not be read after this.
  quorvex::services::edgar::XbrlDocuments docs;
  docs.instance = std::move(inst);
  docs.schema = std::move(xsd);
  docs.presentation = std::move(pre);
  docs.calculation = std::move(cal);
  docs.labels = std::move(lab);
  return docs;
}

// An income statement of 60 lines out of an instance of about 3,500 facts.
void BM_BuildStatement(benchmark::State& state) {
  // The documents are made once, outside the timed loop. Each pass then parses the same text
  // afresh and builds the table.
  auto docs = generatedFiling(60, 250);
  for (auto _ : state) {
    auto data = quorvex::services::edgar::parseXbrl(docs);
    auto table = data->statement(quorvex::services::edgar::StatementKind::Income);
    // 180 is 60 lines times three rows, the total and its two products. Changing the line count or
    // the members above means changing this number too. The null test comes first because size()
    // needs a table.
    if (!table || table->size() != 180) state.SkipWithError("unexpected statement");
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_BuildStatement)->Unit(benchmark::kMillisecond);

// ---- company facts

// A companyfacts document of about 1.3 MB: 120 us-gaap concepts, each with ten years of quarterly
// and annual facts, every period repeated by the later filings that report it again (as the
// service does), or the document at QUORVEX_BENCH_COMPANYFACTS when that names a file.
std::string companyFactsDocument() {
  // An empty variable counts as unset.
  if (const char* path = std::getenv("QUORVEX_BENCH_COMPANYFACTS"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened or is empty is passed over without a message and the generated
    // document is used. The bytes counter of the benchmarks shows which one was measured.
    if (in && !text.str().empty()) return text.str();
  }
  // These 14 take the first places, and the rest are named BenchConcept14 to BenchConcept119. They
  // give the income statement concepts it can know, while the others are bulk.
  static const char* const kNamed[] = {"Revenues",
                                       "RevenueFromContractWithCustomerExcludingAssessedTax",
                                       "CostOfRevenue",
                                       "GrossProfit",
                                       "ResearchAndDevelopmentExpense",
                                       "SellingGeneralAndAdministrativeExpense",
                                       "OperatingExpenses",
                                       "OperatingIncomeLoss",
                                       "NetIncomeLoss",
                                       "EarningsPerShareBasic",
                                       "EarningsPerShareDiluted",
                                       "Assets",
                                       "Liabilities",
                                       "StockholdersEquity"};
  // Three braces stay open after this line: the document, facts and us-gaap. The last append
  // before the return closes them.
  std::string out = R"({"cik":1234567,"entityName":"Bench Corp","facts":{"us-gaap":{)";
  constexpr int kConcepts = 120;
  for (int c = 0; c < kConcepts; ++c) {
    const std::string name = c < static_cast<int>(std::size(kNamed)) ? kNamed[c] : fmt::format("BenchConcept{}", c);
    if (c) out += ',';
    // Doubled braces are fmt's escape for a single one. This opens the concept, its units and the
    // USD array, which the append after the year loop closes in the reverse order.
    out += fmt::format(R"("{}":{{"label":"{} label","description":"Generated.","units":{{"USD":[)", name, name);
    // Reset for each concept, because the comma belongs between the facts of one array.
    bool first = true;
    for (int year = 2015; year < 2025; ++year) {
      for (int q = 1; q <= 4; ++q) {
        // Quarter 2 gives month 6, so the period runs from the 1st of month 4 to the 30th of month
        // 6.
        const int endMonth = q * 3;
        const std::string start = fmt::format("{}-{:02}-01", year, endMonth - 2);
        const std::string end = fmt::format("{}-{:02}-{}", year, endMonth, endMonth == 6 || endMonth == 9 ? 30 : 31);
        // The fourth quarter has no fact of its own. In its place stands the whole year from
        // January 1, as an annual report gives it. A year so yields 3 * 2 + 1 = 7 facts, a concept
        // 70, and the document 8,400.
        const bool annual = q == 4;
        // Each quarter is filed once in its own report and again a year later as the prior year.
        for (int filed = 0; filed < (annual ? 1 : 2); ++filed) {
          if (!first) out += ',';
          first = false;
          const std::string from = annual ? fmt::format("{}-01-01", year) : start;
          // Concept 0, second quarter of 2015: the value is 1,000,000 + 2,015,000 + 2 = 3,015,002,
          // filed 2015-07-15 with frame CY2015Q2. The repeat has the same period and value but
          // fiscal year 2016, filed 2016-07-15, and no frame. The annual fact is filed on February
          // 15 of the next year with frame CY2015.
          out += fmt::format(
              R"({{"start":"{}","end":"{}","val":{},"accn":"0001234567-{:02}-{:06}","fy":{},"fp":"{}","form":"{}","filed":"{}-{:02}-15"{}}})",
              from, end, 1'000'000LL * (c + 1) + year * 1000 + q, (year + filed) % 100, c * 100 + q, year + filed,
              annual ? "FY" : fmt::format("Q{}", q), annual ? "10-K" : "10-Q", year + filed + (annual ? 1 : 0),
              annual ? 2 : endMonth + 1 > 12 ? 12 : endMonth + 1,
              filed == 0 ? fmt::format(R"(,"frame":"CY{}{}")", year, annual ? "" : fmt::format("Q{}", q)) : "");
        }
      }
    }
    out += "]}}";
  }
  out += "}}}";
  return out;
}

// The floor: the same bytes through a plain JSON parse and nothing else.
void BM_ParseCompanyFactsJsonFloor(benchmark::State& state) {
  // Both company facts benchmarks take their text from the same function, so their times and byte
  // rates can be set side by side.
  const std::string doc = companyFactsDocument();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseCompanyFactsJsonFloor)->Unit(benchmark::kMillisecond);

// The document read into company facts, and the quarterly income statement of 16 periods built.
void BM_ParseCompanyFacts(benchmark::State& state) {
  const std::string doc = companyFactsDocument();
  for (auto _ : state) {
    // The reading and the statement are both timed, so the difference from the floor covers the
    // work of turning the text into facts and the facts into a table.
    auto facts = quorvex::services::edgar::parseCompanyFacts(doc, "1231");
    auto table = facts->statement(quorvex::services::edgar::StatementKind::Income, 16, false);
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseCompanyFacts)->Unit(benchmark::kMillisecond);

// ---- ownership and 13F-HR reports

// The text of the file `variable` names, or empty.
std::string documentFromEnv(const char* variable) {
  // An unset or empty variable, an unreadable file and an empty file all come back as the empty
  // string, which the callers take as the sign to generate a document.
  const char* path = std::getenv(variable);
  if (!path || !*path) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open leaves the input stream in a failed state, and that state is what is tested
  // here.
  return in ? text.str() : std::string();
}

// A Form 4 of a busy filing day: one officer, an option exercise and five sales of common stock,
// eight indirect holdings, the exercised option's derivative line and sixteen footnotes.
std::string form4Document() {
  if (std::string real = documentFromEnv("QUORVEX_BENCH_FORM4"); !real.empty()) return real;
  std::string out = R"(<?xml version="1.0"?>
<ownershipDocument><schemaVersion>X0306</schemaVersion><documentType>4</documentType>
<periodOfReport>2022-12-13</periodOfReport><notSubjectToSection16>0</notSubjectToSection16>
<issuer><issuerCik>0001234567</issuerCik><issuerName>Bench Corp</issuerName><issuerTradingSymbol>BNCH</issuerTradingSymbol></issuer>
<reportingOwner><reportingOwnerId><rptOwnerCik>0007654321</rptOwnerCik><rptOwnerName>Doe Jane</rptOwnerName></reportingOwnerId>
<reportingOwnerAddress><rptOwnerStreet1>1 Main St</rptOwnerStreet1><rptOwnerCity>Town</rptOwnerCity><rptOwnerState>MT</rptOwnerState><rptOwnerZipCode>59715</rptOwnerZipCode></reportingOwnerAddress>
<reportingOwnerRelationship><isDirector>0</isDirector><isOfficer>1</isOfficer><isTenPercentOwner>0</isTenPercentOwner><isOther>0</isOther><officerTitle>Chief Financial Officer</officerTitle></reportingOwnerRelationship></reportingOwner>
<nonDerivativeTable>
)";
  // The parameters do not come in the order of the placeholders: the note is passed last but
  // formatted before the acquired or disposed code. Every row also refers to footnote F2.
  auto transaction = [&](const char* code, long shares, double price, const char* ad, long after, int note) {
    out += fmt::format(
        "<nonDerivativeTransaction><securityTitle><value>Class A Common Stock</value></securityTitle>"
        "<transactionDate><value>2022-12-13</value></transactionDate><transactionCoding><transactionFormType>4"
        "</transactionFormType><transactionCode>{}</transactionCode><equitySwapInvolved>0</equitySwapInvolved>"
        "<footnoteId id=\"F2\"/></transactionCoding><transactionAmounts><transactionShares><value>{}</value>"
        "</transactionShares><transactionPricePerShare><value>{}</value><footnoteId id=\"F{}\"/>"
        "</transactionPricePerShare><transactionAcquiredDisposedCode><value>{}</value>"
        "</transactionAcquiredDisposedCode></transactionAmounts><postTransactionAmounts>"
        "<sharesOwnedFollowingTransaction><value>{}</value></sharesOwnedFollowingTransaction>"
        "</postTransactionAmounts><ownershipNature><directOrIndirectOwnership><value>D</value>"
        "</directOrIndirectOwnership></ownershipNature></nonDerivativeTransaction>\n",
        code, shares, price, note, ad, after);
  };
  // The share counts form a running balance. The exercise lifts 101,097 to 301,097, the first sale
  // leaves 301,097 - 73,170 = 227,927, and the five sales together dispose of exactly the 200,000
  // exercised, ending at 101,097 again. An edit to one row has to be carried through those after
  // it.
  transaction("M", 200000, 8.88, "A", 301097, 1);
  transaction("S", 73170, 150.841, "D", 227927, 3);
  transaction("S", 74907, 151.814, "D", 153020, 4);
  transaction("S", 41986, 152.655, "D", 111034, 5);
  transaction("S", 5496, 153.872, "D", 105538, 6);
  transaction("S", 4441, 154.76, "D", 101097, 7);
  // Holdings have a balance but no transaction, from 10,000 up to 17,000 shares, and each points
  // to its own footnote, F8 to F15.
  for (int h = 0; h < 8; ++h)
    out += fmt::format(
        "<nonDerivativeHolding><securityTitle><value>Class A Common Stock</value></securityTitle>"
        "<postTransactionAmounts><sharesOwnedFollowingTransaction><value>{}</value>"
        "</sharesOwnedFollowingTransaction></postTransactionAmounts><ownershipNature><directOrIndirectOwnership>"
        "<value>I</value></directOrIndirectOwnership><natureOfOwnership><value>Trust</value>"
        "<footnoteId id=\"F{}\"/></natureOfOwnership></ownershipNature></nonDerivativeHolding>\n",
        10000 + 1000 * h, 8 + h);
  // The derivative side of the exercise repeats the 200,000 shares and the 8.88 price of the first
  // row, but as a disposal. Its exercise date holds only a footnote and no value, a case the
  // reader has to cope with.
  out += R"(</nonDerivativeTable><derivativeTable><derivativeTransaction>
<securityTitle><value>Stock Option (Right to Buy)</value></securityTitle><conversionOrExercisePrice><value>8.88</value></conversionOrExercisePrice>
<transactionDate><value>2022-12-13</value></transactionDate><transactionCoding><transactionFormType>4</transactionFormType><transactionCode>M</transactionCode><equitySwapInvolved>0</equitySwapInvolved></transactionCoding>
<transactionAmounts><transactionShares><value>200000</value></transactionShares><transactionPricePerShare><value>0</value></transactionPricePerShare><transactionAcquiredDisposedCode><value>D</value></transactionAcquiredDisposedCode></transactionAmounts>
<exerciseDate><footnoteId id="F16"/></exerciseDate><expirationDate><value>2029-08-26</value></expirationDate>
<underlyingSecurity><underlyingSecurityTitle><value>Class A Common Stock</value></underlyingSecurityTitle><underlyingSecurityShares><value>200000</value></underlyingSecurityShares></underlyingSecurity>
<postTransactionAmounts><sharesOwnedFollowingTransaction><value>2219299</value></sharesOwnedFollowingTransaction></postTransactionAmounts>
<ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature></derivativeTransaction></derivativeTable>
<footnotes>
)";
  // Sixteen notes match the ids used above: F1 to F7 in the transactions, F8 to F15 in the
  // holdings and F16 in the derivative. The text breaks across a line with an indent, so it
  // carries white space inside it.
  for (int f = 1; f <= 16; ++f)
    out += fmt::format(
        "<footnote id=\"F{}\">The price reported is a weighted-average price. The shares were sold in multiple\n"
        "  transactions ranging from $150.300 to $151.295, inclusive; full information is available on request.</footnote>\n",
        f);
  out += "</footnotes><remarks/><ownerSignature><signatureName>/s/ Attorney-in-Fact</signatureName>"
         "<signatureDate>2022-12-14</signatureDate></ownerSignature></ownershipDocument>\n";
  return out;
}

void BM_ParseForm4(benchmark::State& state) {
  // The document is made or loaded before timing starts. Each pass covers the reading of the
  // report and the building of its transaction table.
  const std::string doc = form4Document();
  for (auto _ : state) {
    quorvex::services::edgar::OwnershipReport report = quorvex::services::edgar::parseOwnership(doc);
    auto table = report.transactions();
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseForm4)->Unit(benchmark::kMicrosecond);

// A complete 13F-HR submission: the SEC header, the cover page and an information table of 255
// holdings in dollars (every tenth one an option line), of about 120 KB.
std::string thirteenFDocument() {
  // A real document replaces the generated one whole, so the row count and totals below do not
  // apply to it.
  if (std::string real = documentFromEnv("QUORVEX_BENCH_13F"); !real.empty()) return real;
  constexpr int kRows = 255;
  std::string table;
  long long total = 0;
  for (int i = 0; i < kRows; ++i) {
    // The value is shares times a price of 20 to 274 dollars, as i stays below 300. Row 9 has
    // 1,000 + 333 = 1,333 shares at 29, a value of 38,657, and is the first of the 25 rows marked
    // as a call.
    const long long shares = 1000 + 37LL * i;
    const long long value = shares * (20 + i % 300);
    // The sum is needed for the cover page, which stands before the table in the submission, so
    // all rows are built before the document is put together.
    total += value;
    table += fmt::format(
        "\t<infoTable>\n\t\t<nameOfIssuer>BENCH ISSUER {} INC</nameOfIssuer>\n\t\t<titleOfClass>COM</titleOfClass>\n"
        "\t\t<cusip>{:09}</cusip>\n\t\t<value>{}</value>\n\t\t<shrsOrPrnAmt>\n\t\t\t<sshPrnamt>{}</sshPrnamt>\n"
        "\t\t\t<sshPrnamtType>SH</sshPrnamtType>\n\t\t</shrsOrPrnAmt>\n{}"
        "\t\t<investmentDiscretion>SOLE</investmentDiscretion>\n\t\t<votingAuthority>\n\t\t\t<Sole>{}</Sole>\n"
        "\t\t\t<Shared>0</Shared>\n\t\t\t<None>0</None>\n\t\t</votingAuthority>\n\t</infoTable>\n",
        i, 100000000 + i * 7919, value, shares, i % 10 == 9 ? "\t\t<putCall>Call</putCall>\n" : "", shares);
  }
  // The whole submission is one format string with three places: entry count and value total on
  // the cover page, then the rows. A literal brace added to this text would have to be doubled.
  // The two XML documents sit in separate DOCUMENT blocks, and the period in the header agrees
  // with the one on the cover page.
  return fmt::format(R"(<SEC-DOCUMENT>0001234567-24-000001.txt : 20240214
<SEC-HEADER>0001234567-24-000001.hdr.sgml : 20240214
ACCESSION NUMBER:		0001234567-24-000001
CONFORMED SUBMISSION TYPE:	13F-HR
PUBLIC DOCUMENT COUNT:		2
CONFORMED PERIOD OF REPORT:	20231231
FILED AS OF DATE:		20240214
</SEC-HEADER>
<DOCUMENT>
<TYPE>13F-HR
<SEQUENCE>1
<FILENAME>primary_doc.xml
<TEXT>
<XML>
<?xml version="1.0" encoding="UTF-8"?>
<edgarSubmission xmlns="http://www.sec.gov/edgar/thirteenffiler" xmlns:com="http://www.sec.gov/edgar/common">
  <headerData><submissionType>13F-HR</submissionType><filerInfo><periodOfReport>12-31-2023</periodOfReport></filerInfo></headerData>
  <formData>
    <coverPage><reportCalendarOrQuarter>12-31-2023</reportCalendarOrQuarter><filingManager><name>Bench Capital LP</name></filingManager>
      <reportType>13F HOLDINGS REPORT</reportType></coverPage>
    <summaryPage><otherIncludedManagersCount>0</otherIncludedManagersCount><tableEntryTotal>{}</tableEntryTotal>
      <tableValueTotal>{}</tableValueTotal><isConfidentialOmitted>false</isConfidentialOmitted></summaryPage>
  </formData>
</edgarSubmission>
</XML>
</TEXT>
</DOCUMENT>
<DOCUMENT>
<TYPE>INFORMATION TABLE
<SEQUENCE>2
<FILENAME>infotable.xml
<TEXT>
<XML>
<?xml version="1.0" encoding="UTF-8"?>
<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">
{}</informationTable>
</XML>
</TEXT>
</DOCUMENT>
</SEC-DOCUMENT>
)",
                     kRows, total, table);
}

void BM_Parse13F(benchmark::State& state) {
  const std::string doc = thirteenFDocument();
  for (auto _ : state) {
    // The parse starts from the full submission text, so finding the two XML parts inside it is
    // timed along with reading them.
    quorvex::services::edgar::ThirteenF report = quorvex::services::edgar::parseThirteenF(doc);
    benchmark::DoNotOptimize(report);
  }
  // Bytes per pass times passes gives the throughput, which lets runs on documents of different
  // sizes be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_Parse13F)->Unit(benchmark::kMicrosecond);

}  // namespace
