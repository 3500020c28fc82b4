// The EDGAR client against a loopback server: identity and rate gate on every request, companies
// by ticker and CIK, filings with overflow pages, statuses, retries and time-outs, caches on
// disk, the choice of a filing's XBRL documents, and a filing's exhibits, ownership and 13F-HR
// reports.
#include "quorvex/services/edgar/edgar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hobkit/blocking.hpp"
#include "hobkit/callgate.hpp"
#include "hobkit/log.hpp"
#include "quorvex/services/edgar/client_readers.hpp"
#include "support/await.hpp"
#include "support/edgar_standin.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/common.hpp"

namespace {

namespace asio = boost::asio;
namespace edgar = quorvex::services::edgar;
namespace fs = std::filesystem;
using testsupport::HttpServer;
using testsupport::occurrences;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;
using Reply = HttpServer::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Rows are keyed by position and cik_str is a bare number, while the rest of the client works with
// ten digits: 320193 here leads to the address /submissions/CIK0000320193.json. The ticker with a
// dash is there for the test that looks it up with a dot, in lower case and with blanks around it.
constexpr const char* kTickers = R"({
  "0": {"cik_str": 789019, "ticker": "MSFT", "title": "MICROSOFT CORP"},
  "1": {"cik_str": 320193, "ticker": "AAPL", "title": "Apple Inc."},
  "2": {"cik_str": 1067983, "ticker": "BRK-B", "title": "BERKSHIRE HATHAWAY INC"}
})";

// Columns of one filings block, in the service's layout.
std::string columns(const std::vector<std::vector<std::string>>& rows) {
  // row: accession, form, filingDate, acceptanceDateTime, reportDate, isXBRL, isInlineXBRL, primaryDocument
  std::string acc, form, fd, acc_t, rd, x, ix, pd, size;
  // One pass builds the nine column texts, so row i stands at index i in each of them; the reader
  // can join a filing's fields only by that position. A row must hold at least eight texts, since
  // r[0] to r[7] are taken without a check.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // No comma goes before the first entry, as a leading one would make the JSON invalid. With no
    // rows at all each column stays an empty list.
    const char* sep = i ? ", " : "";
    const auto& r = rows[i];
    acc += fmt::format("{}\"{}\"", sep, r[0]);
    form += fmt::format("{}\"{}\"", sep, r[1]);
    fd += fmt::format("{}\"{}\"", sep, r[2]);
    acc_t += fmt::format("{}\"{}\"", sep, r[3]);
    rd += fmt::format("{}\"{}\"", sep, r[4]);
    // The two flags are written without quotes, so "1" in a row becomes the number 1 in the JSON.
    // A flag given as text is refused by the reader, which the malformed submissions below check
    // with "yes".
    x += fmt::format("{}{}", sep, r[5]);
    ix += fmt::format("{}{}", sep, r[6]);
    pd += fmt::format("{}\"{}\"", sep, r[7]);
    // The size is not part of a row: row i gets 1000 + i, so a filing's size tells which row it
    // was read from. The 10-K is the fifth row of kRecent, index 4, hence the size 1004 that a
    // test below expects.
    size += fmt::format("{}{}", sep, 1000 + i);
  }
  // Doubled braces are fmt's way to write a literal one. The arguments follow the order of the
  // placeholders, which is not the order of a row: the form comes after the dates. The "act"
  // column stays empty whatever the number of rows, and the filings are read in spite of its other
  // length.
  return fmt::format(
      R"({{"accessionNumber": [{}], "filingDate": [{}], "reportDate": [{}], "acceptanceDateTime": [{}],
          "act": [], "form": [{}], "size": [{}], "isXBRL": [{}], "isInlineXBRL": [{}], "primaryDocument": [{}]}})",
      acc, fd, rd, acc_t, form, size, x, ix, pd);
}

// Apple-like submissions: recent filings out of order, one overflow page.
const std::vector<std::vector<std::string>> kRecent = {
    {"0001059235-26-000004", "4", "2026-02-26", "2026-02-26T18:30:00.000Z", "2026-02-24", "0", "0", "form4.xml"},
    {"0000320193-25-000057", "10-Q", "2025-05-02", "2025-05-01T20:01:00.000Z", "2025-03-29", "1", "1", "aapl-20250329.htm"},
    {"0000320193-26-000006", "10-Q", "2026-01-30", "2026-01-30T18:01:00.000Z", "2025-12-27", "1", "1", "aapl-20251227.htm"},
    {"0000320193-25-000090", "10-Q/A", "2025-05-02", "2025-05-02T09:00:00.000Z", "2025-03-29", "1", "1", "aapl-a.htm"},
    {"0000320193-25-000079", "10-K", "2025-10-31", "2025-10-31T18:04:00.000Z", "2025-09-27", "1", "1", "aapl-20250927.htm"},
};
// The three rows are also the count that appleSubmissions() announces for this page by default. A
// test that serves a page with more or fewer rows has to pass its own count, or the client refuses
// the page. For 10-Qs with amendments the page adds two filings to the recent three, as one of its
// rows is a repeat.
const std::vector<std::vector<std::string>> kOlder = {
    {"0000320193-12-000010", "10-Q", "2012-01-25", "2012-01-24T21:00:00.000Z", "2011-12-31", "1", "0", "q1.htm"},
    // listed on the recent page as well: kept once
    {"0000320193-25-000057", "10-Q", "2025-05-02", "2025-05-01T20:01:00.000Z", "2025-03-29", "1", "1", "aapl-20250329.htm"},
    {"0000320193-13-000003", "10-Q/A", "2013-01-30", "2013-01-30T10:00:00.000Z", "2012-12-29", "0", "0", "qa.htm"},
};

// `recent` is pasted in as it is, so a test can put a broken block inside an otherwise good
// document. `olderCount` must agree with the rows the test serves as the overflow page: with 3
// announced and 2 served, reading the page fails with "it holds 2 filings where its listing counts
// 3".
std::string appleSubmissions(std::string recent = columns(kRecent), std::size_t olderCount = kOlder.size()) {
  return R"({"cik": "0000320193", "name": "Apple Inc.", "tickers": ["AAPL"], "exchanges": ["Nasdaq"],
    "sic": "3571", "sicDescription": "Electronic Computers", "fiscalYearEnd": "0926",
    "stateOfIncorporation": "CA", "addresses": {"business": {"city": "CUPERTINO"}},
    "filings": {"recent": )" +
         recent + R"(, "files": [{"name": "CIK0000320193-submissions-001.json", "filingCount": )" +
         std::to_string(olderCount) + "}]}}";
}

// The order is kept as the client gave it, so comparing the result with a list checks the sorting
// as well as the choice of filings.
std::vector<std::string> accessions(const std::vector<edgar::Filing>& filings) {
  std::vector<std::string> out;
  for (const auto& f : filings) out.push_back(f.accessionNumber);
  return out;
}

using testsupport::slurp;

// A query of `form` with its flags in the order of FilingQuery's fields.
edgar::FilingQuery queryOf(std::string form, bool amendments, bool fullHistory, bool everyAmendment = false,
                           bool recentSuffices = false) {
  // The accession keeps its default, so these queries choose by form. The tests that look for one
  // accession fill the struct by braces instead, as {form, amendments, fullHistory, accession},
  // which leaves the two later flags at their defaults.
  edgar::FilingQuery q;
  q.form = std::move(form);
  q.amendments = amendments;
  q.fullHistory = fullHistory;
  q.everyAmendment = everyAmendment;
  q.recentSuffices = recentSuffices;
  return q;
}


// Every regular file under `dir`, relative to it.
std::set<std::string> filesUnder(const fs::path& dir) {
  // Only regular files count: a cache folder that was made but holds nothing still compares equal
  // to the empty set, which is how the tests state that nothing was kept. The generic form has
  // forward slashes, so the expected names are written one way on each platform.
  std::set<std::string> out;
  // The directory iterator throws on a path that does not exist, so a folder nobody has made yet
  // is answered here as an empty one.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

// The real documents of the service, when the reference copies are at hand.
fs::path edgarApiFile(const std::string& name) {
  // This only builds the path; the file may be absent. Callers check for it first and skip their
  // test when it is not there.
  return testsupport::referenceData("sec-edgar-api") / name;
}

// GoogleTest builds a new fixture for each test, so server, data folder, gate and log start empty
// every time. Several clients made within one test share them, and that is how the tests tell what
// a client remembers in memory (gone with the client) from what lies on disk (there for the next
// one). The clock of the daily cache and the identity are set through free functions, not held
// here, so they are set and put back by hand.
class EdgarClientTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the server is listening and the two
  // addresses are set. The clock is 15:00 UTC, which is 10:00 in New York on winter time (UTC-5).
  // It fixes the "-2026-03-05" at the end of the daily cache's file names, so the tests can spell
  // those names out whatever the day they run on.
  EdgarClientTest() {
    // The daily cache names its files by this moment: 2026-03-05 10:00 in New York.
    edgar::detail::setCacheClock([] { return date::sys_days(date::year{2026} / 3 / 5) + std::chrono::hours(15); });
    // A text of the tests' own, different from the built-in one, so that finding it in the
    // User-Agent header proves the header comes from setIdentity().
    edgar::setIdentity("Quorvex tests@example.com");
    // These three answers are the default service. A test changes one of them by calling on()
    // again for the same path, which takes the place of the earlier answer.
    server.on("/files/company_tickers.json", Reply::json(kTickers));
    server.on("/submissions/CIK0000320193.json", Reply::json(appleSubmissions()));
    server.on("/submissions/CIK0000320193-submissions-001.json", Reply::json(columns(kOlder)));
  }
  // Both settings outlive the fixture, so without this the next test in the process would start
  // with this one's clock and identity. An empty function gives the clock back to the client's
  // own, and kIdentity is the built-in identity.
  ~EdgarClientTest() override {
    edgar::detail::setCacheClock({});
    edgar::setIdentity(std::string(edgar::kIdentity));
  }

  // The clients built from these options share one data folder and one gate. Two retries mean at
  // most three requests for a document, and the cap of 0.01 s on the wait keeps the retry tests
  // quick. Tests that need an empty cache put another ScratchDir in dataDir.
  edgar::ClientOptions options() {
    edgar::ClientOptions o;
    o.dataDir = dir.path();
    o.gate = gate;
    o.connectTimeout = 5;
    o.ioTimeout = 5;
    o.totalTimeout = 10;
    o.retries = 2;
    o.maxRetryWait = 0.01;
    return o;
  }

  // An Asio awaitable does nothing until it is run, so the request goes out here and not where
  // client.company() is written. The coroutine's result is returned and its exception is thrown
  // from this call, which failure() relies on.
  template <typename T>
  T run(asio::awaitable<T> awaitable) {
    return testsupport::runUntilDone(ioc, std::move(awaitable));
  }

  // Runs `awaitable`, expecting an edgar error of type E; gives its text.
  template <typename E, typename T>
  std::string failure(asio::awaitable<T> awaitable) {
    // Only E and the types derived from it are caught; an error of another type leaves the test
    // body and GoogleTest reports it. Because edgar::Error also matches NotFound and BadDocument,
    // tests that ask for edgar::Error compare the text to tell them apart.
    try {
      run(std::move(awaitable));
    } catch (const E& e) {
      return e.what();
    }
    // Reached when the awaitable ended without an error. ADD_FAILURE does not leave the function,
    // so an empty text is returned and the caller's own comparison then runs on that.
    ADD_FAILURE() << "no error of the expected type";
    return {};
  }

  // Form, dates and primary document stay empty. An empty primary document matters for the XBRL
  // tests: a folder index is refused when it does not list the primary document the filing names,
  // and with none named there is nothing to hold against it.
  edgar::Filing appleFiling(std::string accession, bool xbrl = true) {
    edgar::Filing f;
    f.cik = "0000320193";
    f.accessionNumber = std::move(accession);
    f.isXBRL = xbrl;
    f.isInlineXBRL = xbrl;
    return f;
  }

  // The gate records a time stamp per admission and its clock stands still, so none grows old and
  // drops out. The count is the total over all clients of the test; for the share of one step,
  // take the count before it and subtract.
  std::size_t gatePasses() const { return gate->timestamps().size(); }

  // Declared first, so it is built before the other members and destroyed after them, and it
  // covers what is logged while they work.
  hobkit::log::Capture log;
  asio::io_context ioc;
  HttpServer server;
  // Both initialisers call server.base(), so these two must stay below the server in the class.
  // The client looks the addresses up when it makes a request: a test below changes one after its
  // client was built, and the next request goes to the new address.
  ScopedEnv secUrl{"QUORVEX_SEC_URL", server.base()};
  ScopedEnv dataUrl{"QUORVEX_SEC_DATA_URL", server.base()};
  ScratchDir dir;
  // A virtual clock that never moves and a window wide enough: every admission stays recorded.
  std::shared_ptr<hobkit::CallGate> gate = std::make_shared<hobkit::CallGate>(
      1000, 1, 0.0, [] { return 0.0; }, [](double) -> asio::awaitable<void> { co_return; });
};

// A ticker takes two requests: the list turns it into a CIK, and the submissions at that CIK give
// the company's fields. Identity and gate are checked on both, then once more after the identity
// has changed.
TEST_F(EdgarClientTest, CompanyByTickerCarriesTheIdentityAndPassesTheGateOncePerRequest) {
  edgar::Client client(options());
  // Lower case on purpose: the list has the ticker in capitals.
  edgar::Company apple = run(client.company("aapl"));
  EXPECT_EQ(apple.cik, "0000320193");
  EXPECT_EQ(apple.name, "Apple Inc.");
  EXPECT_EQ(apple.text(), "Apple Inc. [0000320193]");
  EXPECT_THAT(apple.tickers, ElementsAre("AAPL"));
  EXPECT_EQ(apple.fiscalYearEnd, "0926");
  EXPECT_EQ(apple.sicDescription, "Electronic Computers");
  EXPECT_EQ(apple.stateOfIncorporation, "CA");
  EXPECT_EQ(apple.addresses["business"]["city"], "CUPERTINO");

  // The order is fixed, since the address of the second request is built from the CIK that the
  // first one brings.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/files/company_tickers.json");
  EXPECT_EQ(reqs[1].path, "/submissions/CIK0000320193.json");
  for (const auto& r : reqs) EXPECT_EQ(r.header("User-Agent"), "Quorvex tests@example.com");
  EXPECT_EQ(gatePasses(), 2u);

  // The identity is read at each request; what the client read once it does not read again.
  edgar::setIdentity("Quorvex other@example.com");
  // The filings block is an empty object without a single column, and the company still reads: no
  // columns mean no filings, not a bad document.
  server.on("/submissions/CIK0000789019.json",
            Reply::json(R"({"cik": "0000789019", "name": "MICROSOFT CORP", "filings": {"recent": {}}})"));
  EXPECT_EQ(run(client.company("MSFT")).name, "MICROSOFT CORP");
  EXPECT_EQ(run(client.company("AAPL")).name, "Apple Inc.");
  reqs = server.requests();
  // Two lookups added one request: the list was already in the client's memory for both, and the
  // second company's submissions had been read at the start of the test.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/submissions/CIK0000789019.json");
  EXPECT_EQ(reqs[2].header("User-Agent"), "Quorvex other@example.com");
  EXPECT_EQ(gatePasses(), 3u);
}

// The three spellings come down to one key: blanks trimmed, case folded, and the dot taken as the
// dash of the list. So " Brk.b " finds the row "BRK-B".
TEST_F(EdgarClientTest, TickersCompareWithoutCaseAndDotsMatchDashes) {
  server.on("/submissions/CIK0001067983.json",
            Reply::json(R"({"cik": "0001067983", "name": "BERKSHIRE HATHAWAY INC", "filings": {"recent": {}}})"));
  edgar::Client client(options());
  for (const char* ticker : {"BRK.B", "brk-b", " Brk.b "}) {
    SCOPED_TRACE(ticker);
    EXPECT_EQ(run(client.company(ticker)).cik, "0001067983");
  }
  // These must not come near a match: "BRK" is only the start of a listed ticker, "AAPL.X" is a
  // listed one with something after the dot, and the empty text must not find the first row. The
  // message quotes the ticker as it was typed, not the folded key.
  for (const char* ticker : {"XYZ", "", "BRK", "AAPL.X"}) {
    SCOPED_TRACE(ticker);
    EXPECT_EQ(failure<edgar::NotFound>(client.company(ticker)), fmt::format("No company found for ticker '{}'", ticker));
  }
  // The ticker list was read once for the whole run.
  std::size_t listReads = 0;
  // The comparison adds 0 or 1. Seven lookups, four of them without a match, share one read: a
  // ticker that is not found does not make the client fetch the list again.
  for (const auto& r : server.requests()) listReads += r.path == "/files/company_tickers.json";
  EXPECT_EQ(listReads, 1u);
}

// A CIK is padded to ten digits before anything else, so both writings below lead to the same
// submissions and the second call is answered from memory.
TEST_F(EdgarClientTest, CompanyByCikTakesDigitsWithOrWithoutLeadingZeros) {
  edgar::Client client(options());
  EXPECT_EQ(run(client.companyByCik("320193")).name, "Apple Inc.");
  EXPECT_EQ(run(client.companyByCik("0000320193")).name, "Apple Inc.");
  EXPECT_EQ(server.requestCount(), 1u);  // the submissions are kept for the client's lifetime

  // The service has no such CIK (the server answers 404 for unknown paths).
  EXPECT_THAT(failure<edgar::NotFound>(client.companyByCik("1234")), HasSubstr("'0000001234'"));
  // "1234" is a possible CIK, so it takes a request to learn that nobody has it, and the message
  // quotes the padded "0000001234". The texts below are no CIK, so they are quoted as typed.
  EXPECT_EQ(server.requestCount(), 2u);
  // Not a CIK at all: no request.
  for (const char* text : {"abc", "", "12345678901", "-5"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure<edgar::NotFound>(client.companyByCik(text)), fmt::format("No company found for CIK '{}'", text));
  }
  EXPECT_EQ(server.requestCount(), 2u);
}

// One client answers all the queries, so the request count at the end speaks for the whole table:
// the submissions once and the overflow page once, however many queries needed the older filings.
TEST_F(EdgarClientTest, FilingsOfOneFormNewestFirstWithAmendmentsAndHistoryAsAsked) {
  edgar::Client client(options());
  edgar::Company apple = run(client.companyByCik("320193"));
  struct Case {
    edgar::FilingQuery query;
    std::vector<std::string> expected;
  };
  // Every amendment as filed (whether it carries statements is a test of its own below).
  const std::vector<Case> cases = {
      // Same filing date: the later acceptance first.
      {queryOf("10-Q", true, false, true),
       {"0000320193-26-000006", "0000320193-25-000090", "0000320193-25-000057"}},
      {{"10-Q", false, false, ""}, {"0000320193-26-000006", "0000320193-25-000057"}},
      {{"10-K", true, false, ""}, {"0000320193-25-000079"}},
      {{"10-Q/A", true, false, ""}, {"0000320193-25-000090"}},
      {{"8-K", true, true, ""}, {}},
      // Recent and the overflow page; the accession on both pages comes once.
      {queryOf("10-Q", true, true, true),
       {"0000320193-26-000006", "0000320193-25-000090", "0000320193-25-000057", "0000320193-13-000003",
        "0000320193-12-000010"}},
      {{"10-Q", false, true, ""}, {"0000320193-26-000006", "0000320193-25-000057", "0000320193-12-000010"}},
  };
  // The sort, in numbers: the amendment ending 000090 and the report ending 000057 were both filed
  // on 2025-05-02, but accepted on 05-02 at 09:00 and on 05-01 at 20:01, so the amendment comes
  // first. With the whole history there are three recent and three older 10-Q rows, one of them on
  // both pages, which leaves five filings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.form + (c.query.amendments ? " +A" : "") + (c.query.fullHistory ? " full" : " recent"));
    EXPECT_EQ(accessions(run(client.filings(apple, c.query))), c.expected);
  }
  // The overflow page was read once, and only when the whole history was asked for.
  auto reqs = server.requests();
  // The first request is the company's submissions, made before the loop. The second is the
  // overflow page, which the queries without fullHistory would not have caused.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/submissions/CIK0000320193-submissions-001.json");

  const auto tenK = run(client.filings(apple, {"10-K", true, false, ""}));
  ASSERT_EQ(tenK.size(), 1u);
  // A reference into tenK, so that list has to stay alive for the checks below.
  const edgar::Filing& f = tenK[0];
  EXPECT_EQ(f.cik, "0000320193");
  EXPECT_EQ(f.companyName, "Apple Inc.");
  EXPECT_EQ(f.reportDate, "2025-09-27");
  EXPECT_EQ(f.acceptanceDateTime, "2025-10-31T18:04:00.000Z");
  EXPECT_TRUE(f.isXBRL);
  EXPECT_TRUE(f.isInlineXBRL);
  // The row's index in kRecent plus 1000, as columns() makes it. It shows that the size was taken
  // from the same position as the other fields after the list had been sorted.
  EXPECT_EQ(f.size, 1004);
  // The archive's folder names drop what the submissions write out: the CIK loses its leading
  // zeros (0000320193 becomes 320193) and the accession number its dashes (0000320193-25-000079
  // becomes 000032019325000079).
  EXPECT_EQ(f.folderUrl(), server.base() + "/Archives/edgar/data/320193/000032019325000079");
  EXPECT_EQ(f.primaryDocumentUrl(), server.base() + "/Archives/edgar/data/320193/000032019325000079/aapl-20250927.htm");
}

TEST_F(EdgarClientTest, MalformedSubmissionsAreBadDocumentsAndAreNotKept) {
  const std::string good = columns(kRecent);
  struct Case {
    const char* what;
    std::string body;
  };
  // Each body breaks one expectation, from text that is no JSON to single columns. Two accession
  // numbers beside one filing date cannot be joined by position, so unequal columns have to fail
  // as a whole; reading the shorter part would pair fields of different filings.
  const std::vector<Case> cases = {
      {"not JSON", "<html>maintenance</html>"},
      {"truncated JSON", appleSubmissions().substr(0, 200)},
      {"not an object", "[1, 2]"},
      {"no cik", R"({"name": "Apple Inc."})"},
      {"rows of unequal length",
       appleSubmissions(R"({"accessionNumber": ["a", "b"], "filingDate": ["2025-01-01"], "form": ["4", "4"]})")},
      {"a flag of the wrong type",
       appleSubmissions(
           R"({"accessionNumber": ["a"], "filingDate": ["2025-01-01"], "form": ["4"], "isXBRL": ["yes"]})")},
      {"a text column of numbers",
       appleSubmissions(R"({"accessionNumber": ["a"], "filingDate": [20250101], "form": ["4"]})")},
      {"no form column", appleSubmissions(R"({"accessionNumber": ["a"], "filingDate": ["2025-01-01"]})")},
  };
  // The rounds share the data folder, so the check for an empty folder guards the table too: a
  // body that had been kept would answer the next round, and that round's own body would never be
  // read. The new client in each round rules out memory in the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.on("/submissions/CIK0000320193.json", Reply::json(c.body));
    edgar::Client client(options());
    EXPECT_THAT(failure<edgar::BadDocument>(client.companyByCik("320193")), HasSubstr("/submissions/CIK0000320193.json"));
    // Nothing unreadable stays in the cache: the next client asks again.
    EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{});
  }
  // The submissions are good again, and now the overflow page is bad: its accession column is a
  // number where a list belongs.
  server.on("/submissions/CIK0000320193.json", Reply::json(appleSubmissions()));
  server.on("/submissions/CIK0000320193-submissions-001.json", Reply::json(R"({"accessionNumber": 5})"));
  edgar::Client client(options());
  edgar::Company apple = run(client.companyByCik("320193"));
  // Without fullHistory the client has no need of the overflow page, so a bad page must not stop
  // this list.
  EXPECT_EQ(run(client.filings(apple, queryOf("10-Q", true, false, true))).size(),
            3u);  // the recent page alone is fine
  EXPECT_THAT(failure<edgar::BadDocument>(client.filings(apple, {"10-Q", true, true, ""})),
              HasSubstr("CIK0000320193-submissions-001.json"));
}

TEST_F(EdgarClientTest, MalformedTickerListIsABadDocument) {
  // An unfinished object, a row without a CIK, a ticker that is a number, and a list where an
  // object belongs. All are answered with status 200, so only the check of the content can turn
  // them down.
  for (const char* body : {"{", R"({"0": {"ticker": "AAPL"}})", R"({"0": {"cik_str": 1, "ticker": 7}})", "[]"}) {
    SCOPED_TRACE(body);
    server.on("/files/company_tickers.json", Reply::json(body));
    edgar::Client client(options());
    EXPECT_THAT(failure<edgar::BadDocument>(client.company("AAPL")), HasSubstr("/files/company_tickers.json"));
    EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{});
  }
}

TEST_F(EdgarClientTest, ACacheFolderThatCannotBeMadeIsACacheFailureAndNothingIsAsked) {
  // A plain file where the daily cache's folder belongs.
  std::ofstream(dir.path() / ".cache") << "not a folder";
  // The client is built without complaint; the folder is needed at the first document, and the
  // failure comes from there.
  edgar::Client client(options());
  EXPECT_THAT(failure<edgar::Error>(client.company("AAPL")),
              HasSubstr("SEC EDGAR cache failed for " + server.url("/files/company_tickers.json")));
  // No admission was recorded, so the cache folder is tried before the request goes to the gate. A
  // data folder that cannot be used therefore costs the service nothing.
  EXPECT_EQ(gatePasses(), 0u);
}

// Each case gives the replies in the order the server sends them and the number of requests they
// should cause. With two retries the limit is three requests, so in "503 after every retry" the
// good page standing fourth is not reached.
TEST_F(EdgarClientTest, StatusesFailAtOnceExcept429And503WhichAreRetried) {
  const std::string doc = "/Archives/edgar/data/320193/000032019325000057/0000320193-25-000057-index.htm";
  const edgar::Filing filing = appleFiling("0000320193-25-000057");
  // A real index page, because exhibits() reads what it fetched: a page without a document table
  // would fail the cases that should succeed.
  const std::string page = testsupport::fixtureText("edgar/documents/10k-index.htm");
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::size_t requests;
    std::string error;  // empty: the document arrives
  };
  // A null retryAfter leaves the header out. The text is passed on as it is, so a value such as
  // "soon", which is no number, can be sent as well.
  auto tooMany = [](const char* retryAfter) {
    Reply r = Reply::text("slow down", 429);
    if (retryAfter) r.headers.emplace_back("Retry-After", retryAfter);
    return r;
  };
  const std::vector<Case> cases = {
      {"404", {Reply::text("no", 404)}, 1, "SEC EDGAR request failed: 404 Not Found for " + server.url(doc)},
      {"500", {Reply::text("boom", 500)}, 1, "SEC EDGAR request failed: 500 Internal Server Error for " + server.url(doc)},
      {"429 then 200", {tooMany("0"), Reply::text(page)}, 2, ""},
      {"503 twice then 200", {Reply::text("", 503), Reply::text("", 503), Reply::text(page)}, 3, ""},
      {"503 after every retry",
       {Reply::text("", 503), Reply::text("", 503), Reply::text("", 503), Reply::text(page)},
       3,
       "SEC EDGAR request failed: 503 Service Unavailable for " + server.url(doc)},
      {"a long Retry-After is capped", {tooMany("3600"), Reply::text(page)}, 2, ""},
      {"an unreadable Retry-After", {tooMany("soon"), Reply::text(page)}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder for each case: the first case that succeeds keeps the page on disk, and in a shared
    // folder the later ones would be answered from there without a request.
    ScratchDir fresh;
    edgar::ClientOptions o = options();
    o.dataDir = fresh.path();
    edgar::Client client(o);
    server.clearRequests();
    // The gate is shared by the whole test, unlike the server's list of requests, which is
    // cleared; so the admissions are counted as a difference.
    const std::size_t passes = gatePasses();
    std::size_t i = 0;
    // Reply i goes to request i, and the last one repeats after that: with two replies, requests
    // 0, 1 and 2 get replies 0, 1 and 1. The handler holds `i` and `c` by reference, so it serves
    // this round alone, and the next round replaces it.
    server.on(doc, [&](const HttpServer::Request&) { return c.replies.at(std::min(i++, c.replies.size() - 1)); });
    if (c.error.empty()) {
      EXPECT_FALSE(run(client.exhibits(filing)).empty());
    } else {
      EXPECT_EQ(failure<edgar::Error>(client.exhibits(filing)), c.error);
      EXPECT_EQ(filesUnder(fresh.path()), std::set<std::string>{});  // a failed request writes nothing
    }
    EXPECT_EQ(server.requestCount(), c.requests);
    EXPECT_EQ(gatePasses() - passes, c.requests);  // every attempt passes the gate
  }
  // The wait: the service's Retry-After, capped at maxRetryWait (0.01 s here).
  EXPECT_TRUE(log.contains("SEC EDGAR answered 429 for " + server.url(doc) + "; retrying in 0 s"));
  EXPECT_TRUE(log.contains("SEC EDGAR answered 429 for " + server.url(doc) + "; retrying in 0.01 s"));
}

// Submissions pass through the daily cache, another way than the filing documents of the test
// above, so the retry is checked here on its own. With the cap raised to 30 s, the logged wait of
// 0 s can only be the header's value and not the cap.
TEST_F(EdgarClientTest, ARetryAfterFromTheDailyCacheIsHonoured) {
  edgar::ClientOptions o = options();
  o.maxRetryWait = 30;
  edgar::Client client(o);
  Reply busy = Reply::text("", 429);
  busy.headers.emplace_back("Retry-After", "0");
  // An enqueued reply is used once and comes before the path's own answer: the first request gets
  // the 429, the retry gets the fixture's submissions. Hence one name and two requests.
  server.enqueue(busy);
  EXPECT_EQ(run(client.companyByCik("320193")).name, "Apple Inc.");
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_TRUE(log.contains("retrying in 0 s"));
}

// Three ways for a transfer to fail: no answer in time, an answer that breaks off, and nobody
// listening. Each error must hold the full address exactly once, whether or not the transport's
// own message already names the peer.
TEST_F(EdgarClientTest, TransportFailuresNameTheAddressAndKeepNothing) {
  edgar::ClientOptions o = options();
  // Short limits, so that the reply that never comes ends the wait after a fraction of a second.
  o.ioTimeout = 0.2;
  o.totalTimeout = 1;
  const std::string path = "/Archives/edgar/data/320193/000032019325000057/0000320193-25-000057-index.htm";
  const edgar::Filing filing = appleFiling("0000320193-25-000057");

  Reply stall;
  // The server takes the request and then holds the answer back, so the connection is made and it
  // is the wait for data that runs out.
  stall.stall = true;
  server.on(path, stall);
  edgar::Client client(o);
  std::string text = failure<edgar::Error>(client.exhibits(filing));
  EXPECT_THAT(text, HasSubstr("SEC EDGAR request failed: "));
  EXPECT_THAT(text, HasSubstr("timed out"));
  EXPECT_EQ(occurrences(text, server.url(path)), 1u) << text;  // the address, once
  EXPECT_EQ(server.requestCount(), 1u);  // a time-out is not retried

  Reply cut = Reply::text(std::string(5000, 'x'));
  // The reply ends long before its 5000 characters are out. A short body has to be an error, or a
  // part of a page would be read and kept as if it were the whole.
  cut.cutAfter = 100;
  server.on(path, cut);
  text = failure<edgar::Error>(client.exhibits(filing));
  EXPECT_EQ(occurrences(text, server.url(path)), 1u) << text;

  // The same break in a document of the daily cache. The check for an empty folder after it covers
  // all the failures so far.
  Reply cutJson = Reply::json(appleSubmissions());
  cutJson.cutAfter = 300;
  server.on("/submissions/CIK0000320193.json", cutJson);
  EXPECT_THAT(failure<edgar::Error>(client.companyByCik("320193")), HasSubstr("/submissions/CIK0000320193.json"));
  EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{});

  // A refused connection names the peer: the address follows.
  const std::string closedBase = "http://127.0.0.1:" + std::to_string(HttpServer::closedPort());
  // This covers the fixture's setting until the end of the test and is undone before the fixture's
  // own is. The client built earlier picks it up, as the address is read at the request.
  ScopedEnv closed{"QUORVEX_SEC_DATA_URL", closedBase};
  text = failure<edgar::Error>(client.companyByCik("789019"));
  EXPECT_THAT(text, HasSubstr("SEC EDGAR request failed: "));
  EXPECT_EQ(occurrences(text, closedBase + "/submissions/CIK0000789019.json"), 1u) << text;
}

// A 404 for the same address means two things. After the ticker list has named the company it is a
// failed request; for a CIK somebody typed it is the answer that there is no such company.
TEST_F(EdgarClientTest, ASubmissionsFailureOfAListedTickerNamesTheAddress) {
  const std::string path = "/submissions/CIK0000320193.json";
  server.on(path, Reply::text("not here", 404));
  edgar::Client client(options());
  // The ticker list knows the company: what failed is the request for its submissions.
  try {
    // NotFound is caught first because it is an edgar::Error as well: in the other order the
    // general clause would take it, and the wrong kind of error would show only as a text that
    // differs.
    run(client.company("AAPL"));
    ADD_FAILURE() << "no error";
  } catch (const edgar::NotFound& e) {
    ADD_FAILURE() << "taken for an unknown ticker: " << e.what();
  } catch (const edgar::Error& e) {
    EXPECT_EQ(std::string(e.what()), "SEC EDGAR request failed: 404 Not Found for " + server.url(path));
  }
  // Asked by CIK, the service's 404 is its answer that it knows no such company.
  EXPECT_EQ(failure<edgar::NotFound>(client.companyByCik("320193")), "No company found for CIK '0000320193'");
}

// A cancelled command must see the cancellation itself. Were the client to wrap it in an
// edgar::Error, as it does with failed transfers, callers could not tell a stop they asked for
// from trouble with the service.
TEST_F(EdgarClientTest, CancellationPassesThroughUntouched) {
  // The answer is held back so that the request is still open when the cancellation comes.
  Reply stall;
  stall.stall = true;
  server.on("/submissions/CIK0000320193.json", stall);
  edgar::Client client(options());
  auto ended = testsupport::runCancelledOnceRequested(ioc, server, client.companyByCik("320193"));
  // Stops the test when there is no error to look at, since the next line dereferences it.
  ASSERT_TRUE(ended);
  EXPECT_TRUE(hobkit::blocking::isCancellation(*ended));
}

TEST_F(EdgarClientTest, ASecondClientInTheSameDataDirectoryReadsEverythingFromDisk) {
  const std::string folder = "/Archives/edgar/data/320193/000032019325000057";
  // The folder lists nothing that could be an XBRL instance, so xbrl() ends with null after
  // reading this index; no further document is asked for.
  server.on(folder + "/index.json", Reply::json(R"({"directory": {"item": [{"name": "a.htm"}, {"name": "b.txt"}]}})"));
  const std::string page = testsupport::fixtureText("edgar/documents/10k-index.htm");
  server.on(folder + "/0000320193-25-000057-index.htm", Reply::text(page));
  server.on("/api/xbrl/companyfacts/CIK0000320193.json", Reply::json("{}"));
  const edgar::Filing filing = appleFiling("0000320193-25-000057");

  // The client lives inside the lambda, so each call starts with an empty memory. What the second
  // call does not request can only have come from the disk.
  auto runAll = [&] {
    edgar::Client client(options());
    edgar::Company apple = run(client.company("AAPL"));
    EXPECT_EQ(run(client.filings(apple, queryOf("10-Q", true, true, true))).size(), 5u);
    EXPECT_FALSE(run(client.exhibits(filing)).empty());
    EXPECT_EQ(run(client.xbrl(filing)), nullptr);  // the folder has no instance
  };
  runAll();
  // The five are the ticker list, the submissions, the overflow page, the filing's index page and
  // the folder's index.json.
  EXPECT_EQ(server.requestCount(), 5u);
  // Two places with two lifetimes. The lists that grow are under .cache with the day in the name,
  // so another day looks for another file. A filing's documents are under the ten-digit CIK and
  // the accession number without dashes, with no date, because they do not change.
  const std::set<std::string> expected = {
      ".cache/edgar-company_tickers-2026-03-05",
      ".cache/edgar-submissions-CIK0000320193-2026-03-05",
      ".cache/edgar-submissions-CIK0000320193-submissions-001-2026-03-05",
      "edgar/0000320193/000032019325000057/0000320193-25-000057-index.htm",
      "edgar/0000320193/000032019325000057/index.json",
  };
  EXPECT_EQ(filesUnder(dir.path()), expected);  // no temporary file left behind
  // The file holds the page byte for byte, not a converted form, so a later client reads it with
  // the same reader as a fresh answer.
  EXPECT_EQ(slurp(dir / "edgar/0000320193/000032019325000057/0000320193-25-000057-index.htm"), page);

  const std::size_t passes = gatePasses();
  runAll();
  EXPECT_EQ(server.requestCount(), 5u);
  EXPECT_EQ(gatePasses(), passes);  // a cached answer passes no gate
  EXPECT_EQ(filesUnder(dir.path()), expected);
}

// One folder is followed from its index to the choice of documents and the first failed read. It
// shows that documents are kept one by one: the index that could be read stays, the instance that
// could not does not.
TEST_F(EdgarClientTest, XbrlFetchesTheChosenDocumentsOnceAndKeepsThemOnDisk) {
  const std::string folder = "/Archives/edgar/data/320193/000032019325000057";
  server.on(folder + "/index.json", Reply::json(R"({"directory": {"name": "x", "item": [
      {"name": "0000320193-25-000057-index.html"}, {"name": "aapl-20250329.htm"}, {"name": "aapl-20250329_htm.xml"},
      {"name": "aapl-20250329.xsd"}, {"name": "aapl-20250329_pre.xml"}, {"name": "aapl-20250329_lab.xml"},
      {"name": "aapl-20250329_cal.xml"}, {"name": "aapl-20250329_def.xml"}, {"name": "FilingSummary.xml"},
      {"name": "R2.htm"}]}})"));
  // Answers the paths that have no answer of their own, so here whichever document the client
  // chooses from the folder. The text is XML, but its root is not that of an XBRL instance.
  server.otherwise([](const HttpServer::Request& r) { return Reply::text("<unreadable/>" + r.path); });

  edgar::Client client(options());
  // Neither XBRL nor inline XBRL: nothing to read, no request.
  EXPECT_EQ(run(client.xbrl(appleFiling("0000320193-25-000057", false))), nullptr);
  // The flags of the filing decide this before the folder is looked at: both are false, so null is
  // returned.
  EXPECT_EQ(server.requestCount(), 0u);

  // Documents that are no XBRL make a bad document: the first chosen one, the instance, is no
  // XBRL instance, so reading stops there and it is not kept; the next run fetches it again (the
  // folder index, which was read, stays).
  EXPECT_THAT(failure<edgar::BadDocument>(client.xbrl(appleFiling("0000320193-25-000057"))),
              HasSubstr("aapl-20250329_htm.xml is not as expected: it is not an XBRL instance"));
  // Each path is cut down to the name behind the folder and its slash. The set folds repeated
  // requests together, so it tells which documents were asked for and not how often.
  std::set<std::string> paths;
  for (const auto& r : server.requests()) paths.insert(r.path.substr(folder.size() + 1));
  EXPECT_EQ(paths, (std::set<std::string>{"index.json", "aapl-20250329_htm.xml"}));
  EXPECT_FALSE(fs::exists(dir / "edgar/0000320193/000032019325000057/aapl-20250329_pre.xml"));
  EXPECT_FALSE(fs::exists(dir / "edgar/0000320193/000032019325000057/aapl-20250329_htm.xml"));
  EXPECT_TRUE(fs::exists(dir / "edgar/0000320193/000032019325000057/index.json"));
  const std::size_t before = server.requestCount();
  EXPECT_THAT(failure<edgar::BadDocument>(client.xbrl(appleFiling("0000320193-25-000057"))), ::testing::Not(""));
  // One request more: the index comes from the disk and the instance is fetched again.
  EXPECT_EQ(server.requestCount(), before + 1);

  // A folder index of another shape.
  server.on("/Archives/edgar/data/320193/000032019325000058/index.json", Reply::json(R"({"directory": {}})"));
  EXPECT_THAT(failure<edgar::BadDocument>(client.xbrl(appleFiling("0000320193-25-000058"))), HasSubstr("index.json"));
  EXPECT_FALSE(fs::exists(dir / "edgar/0000320193/000032019325000058/index.json"));
}

TEST_F(EdgarClientTest, FactsAreNullWhenTheServiceHasNone) {
  edgar::Client client(options());
  // Built by hand instead of read from the service: facts() makes its address from the CIK, so no
  // submissions are needed.
  edgar::Company company;
  company.cik = "0000000042";
  EXPECT_EQ(run(client.facts(company)), nullptr);
  // The server answers 404 here, and for the facts that means the company has none: null comes
  // back and no error.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/xbrl/companyfacts/CIK0000000042.json");

  // The same client goes back to the server for the same company, so the null it gave before is
  // not remembered. An answer that is there but cannot be read is an error, not null.
  server.on("/api/xbrl/companyfacts/CIK0000000042.json", Reply::json("{not json"));
  EXPECT_THAT(failure<edgar::BadDocument>(client.facts(company)), ::testing::Not(""));
  EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{});  // the unreadable answer is not kept
}

TEST_F(EdgarClientTest, RealCompanyFactsReadThroughTheClient) {
  const fs::path file = edgarApiFile("companyfacts-CIK0001835632-MRVL.json");
  if (!fs::exists(file)) GTEST_SKIP() << testsupport::referenceAbsent(file);
  // The kept copy is served under the service's own path, so the document passes through fetching,
  // checking, caching and reading as in a real run.
  server.on("/api/xbrl/companyfacts/CIK0001835632.json", Reply::json(slurp(file)));
  edgar::Company marvell;
  marvell.cik = "0001835632";
  marvell.fiscalYearEnd = "0130";
  // Round 0 fetches the facts and round 1 finds them on disk. The statement is checked in both, so
  // the kept file must read the same as the fresh answer.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    edgar::Client client(options());  // the second client reads the day's cache file
    auto facts = run(client.facts(marvell));
    ASSERT_NE(facts, nullptr);
    auto years = facts->statement(edgar::StatementKind::Income, 3, true);
    ASSERT_TRUE(years);
    EXPECT_THAT(years->columns(), ::testing::Contains("FY 2026"));
  }
  // One request for two rounds, the one of round 0.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(EdgarClientTest, RealFilingStatementsReadThroughTheClient) {
  const fs::path folder = testsupport::referenceData("sec-xbrl") /
                          "aapl-10q-2025-03-29";
  if (!fs::exists(folder / "aapl-20250329_htm.xml")) GTEST_SKIP() << testsupport::referenceAbsent(folder);
  const std::string base = "/Archives/edgar/data/320193/000032019325000057";
  std::string items;
  // The index is built from the very files that are served, so it cannot name a document the
  // server does not have, and whatever the client chooses from it is there.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    items += (items.empty() ? "" : ", ") + fmt::format(R"({{"name": "{}"}})", name);
    server.on(base + "/" + name, Reply::text(slurp(e.path())));
  }
  server.on(base + "/index.json", Reply::json(R"({"directory": {"item": [)" + items + "]}}"));
  const edgar::Filing filing = appleFiling("0000320193-25-000057");

  edgar::Client client(options());
  auto data = run(client.xbrl(filing));
  ASSERT_NE(data, nullptr);
  auto income = data->statement(edgar::StatementKind::Income);
  ASSERT_TRUE(income);
  EXPECT_THAT(income->columns(), ::testing::Contains("2025-03-29 (Q2)"));
  const std::size_t requests = server.requestCount();
  EXPECT_EQ(requests, 7u);  // the index and the six documents
  // Compares the pointers: the second call hands out the same object and has not read the
  // documents again into an equal one.
  EXPECT_EQ(run(client.xbrl(filing)), data);  // read once per client

  // A client with an empty memory: it has to read the kept documents again, which shows that they
  // were stored whole.
  edgar::Client second(options());
  ASSERT_NE(run(second.xbrl(filing)), nullptr);
  EXPECT_EQ(server.requestCount(), requests);  // from the documents kept on disk
}

// Company facts that hold a fact but cannot be read fail naming their address, as every other
// document's failure does, and are not kept.
TEST_F(EdgarClientTest, CompanyFactsThatCannotBeReadNameTheirAddress) {
  const std::string path = "/api/xbrl/companyfacts/CIK0000320193.json";
  // One value is good, so the check that the document holds facts lets it pass; the other concept
  // has a number where its units belong and fails in the reader. This covers the step after the
  // content check, which must name the address too.
  server.on(path, Reply::json(R"({"cik": 320193, "facts": {"us-gaap": {
      "Revenues": {"units": {"USD": [{"end": "2024-12-28", "val": 1, "fy": 2025, "fp": "Q1", "form": "10-Q"}]}},
      "Assets": {"units": 5}}}})"));
  edgar::Client client(options());
  const edgar::Company apple = run(client.companyByCik("320193"));
  const std::string text = failure<edgar::BadDocument>(client.facts(apple));
  EXPECT_THAT(text, ::testing::StartsWith("SEC EDGAR document " + server.url(path) + " is not as expected: company facts: "));
  // The document had passed the first check, but it is kept only once it has been read as well.
  EXPECT_FALSE(fs::exists(dir / ".cache/edgar-companyfacts-CIK0000320193-2026-03-05"));
}

TEST_F(EdgarClientTest, DocumentNamesMustBePlainFileNames) {
  // The folder's index names the instance: a separator or "..", and a control character, as in
  // every word that becomes a file name, are refused before anything is asked for by that name.
  const std::string index = "/Archives/edgar/data/320193/000032019325000057/index.json";
  // The names end in "_htm.xml" so that the client chooses them as the filing's instance; under
  // another name they might just be passed over, and the refusal would not be tried.
  for (const std::string name : {"../../etc/passwd_htm.xml", "a/b_htm.xml", "..\\b_htm.xml", "a\\b_htm.xml",
                                 "a\nb_htm.xml", "a\tb_htm.xml", "a\x1b_htm.xml", "a\x7f_htm.xml", "a\u0085_htm.xml"}) {
    SCOPED_TRACE(name);
    ScratchDir fresh;
    edgar::ClientOptions o = options();
    o.dataDir = fresh.path();
    edgar::Client client(o);
    server.clearRequests();
    // The index is built with the JSON library because it escapes the backslashes and control
    // characters. Pasted into a text they would make the index itself invalid, and the test would
    // meet a bad document instead of a bad name.
    nlohmann::json item = nlohmann::json::object();
    item["name"] = name;
    nlohmann::json listing;
    listing["directory"]["item"] = nlohmann::json::array({item});
    server.on(index, Reply::json(listing.dump()));
    EXPECT_THAT(failure<edgar::Error>(client.xbrl(appleFiling("0000320193-25-000057"))), HasSubstr("Not a document name"));
    EXPECT_EQ(server.requestCount(), 1u);  // the index alone
  }
  // A filing whose CIK or accession number is not digits names no folder.
  server.clearRequests();
  edgar::Client client(options());
  // The accession number becomes a part of the folder's address and of the path on disk, so one
  // that is not made of digits is refused before either is built.
  edgar::Filing odd = appleFiling("../../x");
  EXPECT_THAT(failure<edgar::Error>(client.xbrl(odd)), HasSubstr("Not a filing of the archive"));
  EXPECT_EQ(server.requestCount(), 0u);
}

// This choice works on a list of names alone, with no server and no files. The name of the schema
// finds the instance: with msft-20100930.xsd in the folder, msft-20100930.xml is taken and
// ex101.xml is not, though it stands first.
TEST(EdgarXbrlDocuments, TheInstanceSchemaAndLinkbasesAreChosenFromTheFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    edgar::detail::XbrlDocumentNames expected;
  };
  // The expected names stand in the order instance, schema, presentation, labels, calculation,
  // filing summary. A document the folder does not have stays an empty text. The definition
  // linkbase ("_def.xml") is listed in two of the folders and chosen in neither.
  const std::vector<Case> cases = {
      {"inline filing",
       {"aapl-20250329.htm", "aapl-20250329_htm.xml", "aapl-20250329.xsd", "aapl-20250329_cal.xml",
        "aapl-20250329_def.xml", "aapl-20250329_lab.xml", "aapl-20250329_pre.xml", "FilingSummary.xml", "R2.htm",
        "MetaLinks.json"},
       {"aapl-20250329_htm.xml", "aapl-20250329.xsd", "aapl-20250329_pre.xml", "aapl-20250329_lab.xml",
        "aapl-20250329_cal.xml", "FilingSummary.xml"}},
      {"plain XBRL with rendered pages and linkbases listed first",
       {"R1.xml", "R12.xml", "aapl-20180929_def.xml", "aapl-20180929_lab.xml", "aapl-20180929.xml",
        "aapl-20180929.xsd", "aapl-20180929_pre.xml", "FilingSummary.xml", "Financial_Report.xlsx"},
       {"aapl-20180929.xml", "aapl-20180929.xsd", "aapl-20180929_pre.xml", "aapl-20180929_lab.xml", "", "FilingSummary.xml"}},
      {"an exhibit xml besides the instance: the schema's namesake wins",
       {"ex101.xml", "msft-20100930.xml", "msft-20100930.xsd"},
       {"msft-20100930.xml", "msft-20100930.xsd", "", "", "", ""}},
      {"no instance", {"form10q.htm", "ex31.htm", "FilingSummary.xml"}, {"", "", "", "", "", "FilingSummary.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = edgar::detail::chooseXbrlDocuments(c.names);
    // Compared field by field, so a failure says which of the documents was chosen wrongly.
    EXPECT_EQ(got.instance, c.expected.instance);
    EXPECT_EQ(got.schema, c.expected.schema);
    EXPECT_EQ(got.presentation, c.expected.presentation);
    EXPECT_EQ(got.labels, c.expected.labels);
    EXPECT_EQ(got.calculation, c.expected.calculation);
    EXPECT_EQ(got.filingSummary, c.expected.filingSummary);
  }
}


// The real documents of the archive pass the check every kept document passes: each holds what
// its listing says (the overflow page the rows its listing counts, a 13F-HR the entries its cover
// states, each XML document its root's end tag at its end).
TEST(EdgarReferenceDocuments, RealDocumentsHoldWhatTheirListingsSay) {
  namespace d = edgar::detail;
  using Kind = d::DocumentKind;
  const fs::path ref = testsupport::referenceData();
  if (!fs::exists(ref / "sec-edgar-api")) GTEST_SKIP() << testsupport::referenceAbsent(ref);
  struct Case {
    const char* file;
    d::DocumentRequest request;
  };
  // The request says what a document should be; the overflow page also carries the count from its
  // listing, 720. The last check of this test takes cases[3] to be that page, so it has to stay
  // the fourth row.
  const std::vector<Case> cases = {
      {"sec-edgar-api/company_tickers.json", {Kind::TickerList}},
      {"sec-edgar-api/submissions-CIK0001318605-TSLA.json", {Kind::Submissions}},
      {"sec-edgar-api/submissions-CIK0000320193-AAPL.json", {Kind::Submissions}},
      {"sec-edgar-api/submissions-CIK0001318605-TSLA-submissions-001.json", {Kind::OverflowPage, {}, 720}},
      {"sec-edgar-api/companyfacts-CIK0001835632-MRVL.json", {Kind::CompanyFacts}},
      {"sec-edgar-api/companyfacts-CIK0000320193-AAPL-revenue-slice.json", {Kind::CompanyFacts}},
      {"sec-13f/13F-HR-0001894188-23-000007-LTS-One-Management.txt", {Kind::HoldingsReport}},
      {"sec-13f/13F-HR-0001140361-23-013281-MetLife.txt", {Kind::HoldingsReport}},
      {"sec-13f/13F-HR-0001790837-23-000002-Bull-Street-Advisors.txt", {Kind::HoldingsReport}},
      {"sec-13f/13F-HR-infotable-255-entries.xml", {Kind::HoldingsReport}},
      {"sec-form4/form4-SNOW-Scarpelli-2022-12-13.xml", {Kind::Ownership}},
      {"sec-form4/form4-SCWO-Melkote-2025-04-30.xml", {Kind::Ownership}},
      {"sec-xbrl/aapl-10q-2025-03-29/aapl-20250329_htm.xml", {Kind::Instance}},
      {"sec-xbrl/aapl-10q-2025-03-29/aapl-20250329.xsd", {Kind::Schema}},
      {"sec-xbrl/aapl-10q-2025-03-29/aapl-20250329_pre.xml", {Kind::Linkbase}},
      {"sec-xbrl/aapl-10q-2025-03-29/aapl-20250329_lab.xml", {Kind::Linkbase}},
      {"sec-xbrl/aapl-10q-2025-03-29/aapl-20250329_cal.xml", {Kind::Linkbase}},
      {"sec-xbrl/aapl-10q-2025-03-29/FilingSummary.xml", {Kind::FilingSummary}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = slurp(ref / c.file);
    // An empty text means that nothing is wrong with the document; otherwise the text says what
    // is.
    EXPECT_EQ(d::documentFault(text, c.request), "");
    // Cut in half, none of them passes.
    EXPECT_NE(d::documentFault(text.substr(0, text.size() / 2), c.request), "");
  }
  // The overflow page is one row short of another listing's count.
  EXPECT_EQ(d::documentFault(slurp(ref / cases[3].file), {Kind::OverflowPage, {}, 721}),
            "it holds 720 filings where its listing counts 721");
}

TEST(EdgarReferenceDocuments, RealSubmissionsAndTickerListRead) {
  const fs::path tsla = edgarApiFile("submissions-CIK0001318605-TSLA.json");
  const fs::path page = edgarApiFile("submissions-CIK0001318605-TSLA-submissions-001.json");
  const fs::path tickers = edgarApiFile("company_tickers.json");
  if (!fs::exists(tsla) || !fs::exists(page) || !fs::exists(tickers)) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("sec-edgar-api"));
  namespace d = edgar::detail;
  // From here the readers are called one by one on the real files, without a client: the company,
  // its recent filings, the list of further pages, and the filings of such a page.
  const auto doc = nlohmann::json::parse(slurp(tsla));
  const edgar::Company company = d::parseCompany(doc, "tsla");
  EXPECT_EQ(company.cik, "0001318605");
  EXPECT_EQ(company.name, "Tesla, Inc.");
  EXPECT_EQ(company.stateOfIncorporation, "TX");
  const auto recent = d::parseFilingColumns(doc["filings"]["recent"], company, "tsla");
  EXPECT_EQ(recent.size(), 1002u);
  const auto pages = d::overflowPages(doc, "tsla");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].name, "CIK0001318605-submissions-001.json");
  // The count is optional because a listing may leave it out. Here it is 720 and agrees with the
  // rows read from the page below.
  EXPECT_EQ(pages[0].filingCount, std::optional<std::size_t>(720));
  const auto older = d::parseFilingColumns(nlohmann::json::parse(slurp(page)), company, "page");
  EXPECT_EQ(older.size(), 720u);
  // The two lists are joined by hand, as selectFilings() works on what it is given and fetches
  // nothing.
  std::vector<edgar::Filing> all = recent;
  all.insert(all.end(), older.begin(), older.end());
  const auto tenKs = d::selectFilings(all, {"10-K", false, true, ""});
  ASSERT_FALSE(tenKs.empty());
  EXPECT_EQ(tenKs.front().accessionNumber, "0001628280-26-003952");
  EXPECT_EQ(tenKs.front().filingDate, "2026-01-29");
  // Dates written as year, month and day sort as text in the order of time, so a plain comparison
  // will do. It shows that the list reaches back behind that day.
  EXPECT_LT(tenKs.back().filingDate, "2018-02-12");

  // The index maps a ticker's key to the CIK padded to ten digits. Look-ups have to go through
  // tickerKey(), which turns "brk.b" into the key under which the list's "BRK-B" is stored.
  const auto index = d::tickerIndex(nlohmann::json::parse(slurp(tickers)), "tickers");
  EXPECT_EQ(index.at("AAPL"), "0000320193");
  EXPECT_EQ(index.at("MSFT"), "0000789019");
  EXPECT_EQ(index.at(d::tickerKey("brk.b")), "0001067983");
}


// ---------------------------------------------------------------------------------------------
// Filing documents: exhibits, ownership and 13F-HR reports, filings by accession

// A Form 4 as the archive keeps it at the filing folder's root.
std::string form4Xml(const std::string& owner) {
  // `owner` goes into the XML as it is, so it must not hold characters such as < or &. The report
  // has one owner and one transaction, which the tests count as one owner and one line.
  return R"(<?xml version="1.0"?>
<ownershipDocument>
  <schemaVersion>X0508</schemaVersion>
  <documentType>4</documentType>
  <periodOfReport>2025-04-01</periodOfReport>
  <issuer><issuerCik>0000320193</issuerCik><issuerName>Apple Inc.</issuerName>
    <issuerTradingSymbol>AAPL</issuerTradingSymbol></issuer>
  <reportingOwner>
    <reportingOwnerId><rptOwnerCik>0001214156</rptOwnerCik><rptOwnerName>)" +
         owner + R"(</rptOwnerName></reportingOwnerId>
    <reportingOwnerRelationship><isOfficer>1</isOfficer><officerTitle>Chief Executive Officer</officerTitle>
    </reportingOwnerRelationship>
  </reportingOwner>
  <nonDerivativeTable>
    <nonDerivativeTransaction>
      <securityTitle><value>Common Stock</value></securityTitle>
      <transactionDate><value>2025-04-01</value></transactionDate>
      <transactionCoding><transactionFormType>4</transactionFormType><transactionCode>S</transactionCode>
        <equitySwapInvolved>0</equitySwapInvolved></transactionCoding>
      <transactionAmounts><transactionShares><value>1000</value></transactionShares>
        <transactionPricePerShare><value>220.5</value></transactionPricePerShare>
        <transactionAcquiredDisposedCode><value>D</value></transactionAcquiredDisposedCode></transactionAmounts>
      <postTransactionAmounts><sharesOwnedFollowingTransaction><value>3280000</value></sharesOwnedFollowingTransaction>
      </postTransactionAmounts>
      <ownershipNature><directOrIndirectOwnership><value>D</value></directOrIndirectOwnership></ownershipNature>
    </nonDerivativeTransaction>
  </nonDerivativeTable>
</ownershipDocument>
)";
}

// A complete submission text of the given documents (type, text), an XML text inside <XML>.
std::string submissionText(const std::vector<std::pair<std::string, std::string>>& documents) {
  // The header names a fixed accession number and a fixed type whatever documents are passed in;
  // only the blocks after it change.
  std::string out = "<SEC-DOCUMENT>0001059235-26-000004.txt : 20260226\n<SEC-HEADER>0001059235-26-000004.hdr.sgml\n"
                    "CONFORMED SUBMISSION TYPE:\t4\n</SEC-HEADER>\n";
  int sequence = 0;
  for (const auto& [type, text] : documents) {
    ++sequence;
    // The text decides, not the type: one that holds an XML declaration is named .xml and wrapped
    // in <XML>, another is named .txt and left bare. With a letter first and a report second, the
    // files are doc1.txt and doc2.xml.
    const bool xml = text.find("<?xml") != std::string::npos;
    out += fmt::format("<DOCUMENT>\n<TYPE>{}\n<SEQUENCE>{}\n<FILENAME>doc{}.{}\n<TEXT>\n{}{}{}\n</TEXT>\n</DOCUMENT>\n", type,
                       sequence, sequence, xml ? "xml" : "txt", xml ? "<XML>\n" : "", text, xml ? "</XML>" : "");
  }
  // The closing tag makes the submission complete in its outer form. A test can then cut short the
  // report inside it and be sure that it is the report that gets refused.
  return out + "</SEC-DOCUMENT>\n";
}

TEST_F(EdgarClientTest, ExhibitsAreReadFromTheIndexPageAndKeptOnDisk) {
  const std::string folder = "/Archives/edgar/data/320193/000032019325000079";
  server.on(folder + "/0000320193-25-000079-index.htm", Reply::text(testsupport::fixtureText("edgar/documents/10k-index.htm"), 200, "text/html"));
  // The path on disk has the CIK in ten digits, while the address above has it without leading
  // zeros; the accession folder has no dashes in either.
  const std::string kept = "edgar/0000320193/000032019325000079/0000320193-25-000079-index.htm";

  edgar::Client client(options());
  const auto exhibits = run(client.exhibits(appleFiling("0000320193-25-000079")));
  ASSERT_EQ(exhibits.size(), 6u);
  EXPECT_EQ(exhibits[0].number, "21.1");
  EXPECT_EQ(exhibits[0].description, "SUBSIDIARIES OF THE REGISTRANT");
  EXPECT_EQ(exhibits[0].document, "a10-kexhibit2112025.htm");
  EXPECT_EQ(exhibits[0].type, "EX-21.1");
  // An exhibit's number is its type without the "EX-", so it is a text and not a number: "21.1"
  // and "101.CAL" both occur.
  EXPECT_EQ(exhibits[5].number, "101.CAL");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{kept});

  // The page never changes: a second client reads it from disk, whichever way the accession
  // number is written.
  edgar::Client second(options());
  // The accession number comes without dashes this time. It leads to the same folder and the same
  // file name, which has the dashes, so the kept page is found.
  EXPECT_EQ(run(second.exhibits(appleFiling("000032019325000079"))).size(), 6u);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(EdgarClientTest, AnIndexPageThatDoesNotParseIsNotKept) {
  const std::string path = "/Archives/edgar/data/320193/000032019325000057/0000320193-25-000057-index.htm";
  // The service answers 200 with a page that is well-formed but lists no documents. Kept under the
  // filing's folder it would answer for good, as nothing there expires by date.
  server.on(path, Reply::text("<html><body>We are busy</body></html>", 200, "text/html"));
  edgar::Client client(options());
  const edgar::Filing filing = appleFiling("0000320193-25-000057");
  const std::string text = failure<edgar::BadDocument>(client.exhibits(filing));
  EXPECT_THAT(text, HasSubstr(server.url(path)));
  EXPECT_THAT(text, HasSubstr("no document table"));
  EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{});
  // The next call asks again, and takes the page once it is good.
  server.on(path, Reply::text(testsupport::fixtureText("edgar/documents/10k-index.htm"), 200, "text/html"));
  // The same client asks again: a failed index page is not remembered, unlike a failed overflow
  // page or a failed look at an amendment, which hold for the client's life.
  EXPECT_EQ(run(client.exhibits(filing)).size(), 6u);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(EdgarClientTest, OwnershipReadsTheXmlAtTheFolderRootForARenderedPrimaryDocument) {
  const std::string folder = "/Archives/edgar/data/320193/000105923526000004";
  // The folder has the report twice under one file name: the XML at the root and a page rendered
  // from it in a subfolder. Both are served, so taking the wrong one would show as a document that
  // does not parse and not as a 404.
  server.on(folder + "/wk-form4_1746050000.xml", Reply::text(form4Xml("Cook Timothy D"), 200, "application/xml"));
  server.on(folder + "/xslF345X05/wk-form4_1746050000.xml", Reply::text("<html>rendered</html>", 200, "text/html"));
  edgar::Filing filing = appleFiling("0001059235-26-000004", false);
  filing.form = "4";
  // The submissions name the rendered page as the primary document. The client drops the folder in
  // front and asks for the XML at the root.
  filing.primaryDocument = "xslF345X05/wk-form4_1746050000.xml";

  edgar::Client client(options());
  const auto report = run(client.ownership(filing));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->documentType, "4");
  EXPECT_EQ(report->issuerSymbol, "AAPL");
  ASSERT_EQ(report->owners.size(), 1u);
  EXPECT_EQ(report->owners[0].name, "Cook Timothy D");
  EXPECT_EQ(report->lines.size(), 1u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, folder + "/wk-form4_1746050000.xml");

  // Remembered for the client's lifetime; kept on disk for the next client.
  EXPECT_EQ(run(client.ownership(filing)), report);
  EXPECT_EQ(filesUnder(dir.path()),
            std::set<std::string>{"edgar/0000320193/000105923526000004/wk-form4_1746050000.xml"});
  // A new client has nothing in memory and parses the kept XML; the request count stays at one.
  edgar::Client second(options());
  ASSERT_NE(run(second.ownership(filing)), nullptr);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(EdgarClientTest, OwnershipOtherwiseComesFromTheCompleteSubmissionOrIsNull) {
  const std::string base = "/Archives/edgar/data/320193/";
  // A power of attorney first, then the report.
  server.on(base + "000105923526000004/0001059235-26-000004.txt",
            Reply::text(submissionText({{"EX-24", "POWER OF ATTORNEY\nKnow all by these presents ..."},
                                        {"4", form4Xml("Adams Katherine L")}})));
  // A filing without any ownership document.
  server.on(base + "000032019325000071/0000320193-25-000071.txt",
            Reply::text(submissionText({{"8-K", "<html>current report</html>"}, {"EX-99.1", "press release"}})));

  edgar::Client client(options());
  // A primary document that is no XML, and none at all: neither leads to a report, so both times
  // the complete submission text is fetched and searched for one.
  for (const char* primary : {"form4.htm", ""}) {
    SCOPED_TRACE(primary);
    edgar::Filing filing = appleFiling("0001059235-26-000004", false);
    filing.primaryDocument = primary;
    // A new client in each pass, so the second pass cannot answer from memory and the single
    // request below shows that it read the file on disk.
    edgar::Client fresh(options());
    const auto report = run(fresh.ownership(filing));
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->owners.size(), 1u);
    EXPECT_EQ(report->owners[0].name, "Adams Katherine L");
  }
  EXPECT_EQ(server.requestCount(), 1u);  // the submission was kept on disk

  // The submission was read and holds no ownership report, which is an answer: null and no error.
  edgar::Filing none = appleFiling("0000320193-25-000071", false);
  none.primaryDocument = "aapl-8k.htm";
  EXPECT_EQ(run(client.ownership(none)), nullptr);
  EXPECT_EQ(run(client.ownership(none)), nullptr);
  EXPECT_EQ(server.requestCount(), 2u);  // the answer is remembered as well
}

TEST_F(EdgarClientTest, AnOwnershipDocumentThatDoesNotParseIsNotKept) {
  struct Case {
    const char* what;
    std::string accession;
    std::string primary;
    std::string path;  // the document fetched
    std::string body;
  };
  const std::string base = "/Archives/edgar/data/320193/";
  // The first two are fetched as XML from the folder's root, the last two as a complete
  // submission. In the third the outer text is complete and only the report inside it breaks off;
  // in the fourth the submission itself ends early.
  const std::vector<Case> cases = {
      {"the XML is no XML", "0001059235-26-000005", "xslF345X05/form4.xml", base + "000105923526000005/form4.xml",
       "<html>maintenance"},
      {"the XML is another document", "0001059235-26-000006", "form4.xml", base + "000105923526000006/form4.xml",
       "<?xml version=\"1.0\"?><edgarSubmission/>"},
      {"the submission's report is cut short", "0001059235-26-000007", "form4.htm",
       base + "000105923526000007/0001059235-26-000007.txt",
       submissionText({{"4", "<?xml version=\"1.0\"?>\n<ownershipDocument><documentType>4</documentType>"}})},
      {"the submission is cut short", "0001059235-26-000008", "form4.htm",
       base + "000105923526000008/0001059235-26-000008.txt",
       "<SEC-DOCUMENT>\n<DOCUMENT>\n<TYPE>4\n<TEXT>\n<XML>\n<?xml version=\"1.0\"?>\n<ownershipDocument>"},
  };
  // One client serves all the rows. Each has its own accession number, so nothing learned for one
  // can answer another.
  edgar::Client client(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.on(c.path, Reply::text(c.body));
    edgar::Filing filing = appleFiling(c.accession, false);
    filing.primaryDocument = c.primary;
    const std::size_t before = server.requestCount();
    EXPECT_THAT(failure<edgar::BadDocument>(client.ownership(filing)), HasSubstr(server.url(c.path)));
    EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{});
    // Not remembered either: the next call fetches the document again.
    EXPECT_THAT(failure<edgar::BadDocument>(client.ownership(filing)), HasSubstr(server.url(c.path)));
    // Two calls and two requests. A remembered failure would give one, and a kept document would
    // give none on the second call.
    EXPECT_EQ(server.requestCount(), before + 2);
  }
}

// A bare information table: what a complete submission's holdings come down to.
constexpr const char* kInfoTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">
  <infoTable><nameOfIssuer>APPLE INC</nameOfIssuer><titleOfClass>COM</titleOfClass><cusip>037833100</cusip>
    <value>150000</value><shrsOrPrnAmt><sshPrnamt>1000</sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt>
    <investmentDiscretion>SOLE</investmentDiscretion>
    <votingAuthority><Sole>1000</Sole><Shared>0</Shared><None>0</None></votingAuthority></infoTable>
</informationTable>
)";

// The dates are left empty so that a test can set those that should come from the filings list.
// With none set, the report shows the dates found in the document.
edgar::Filing managerFiling(std::string accession) {
  edgar::Filing f;
  f.cik = "0001894188";
  f.accessionNumber = std::move(accession);
  f.form = "13F-HR";
  return f;
}

TEST_F(EdgarClientTest, ThirteenFIsReadOnceWithTheFilingsOwnFields) {
  const std::string path = "/Archives/edgar/data/1894188/000189418823000007/0001894188-23-000007.txt";
  server.on(path, Reply::text(testsupport::fixtureText("edgar/documents/13f-submission.txt")));
  edgar::Filing filing = managerFiling("0001894188-23-000007");
  filing.filingDate = "2023-11-15";  // the list's date wins over the document's header
  filing.reportDate = "2023-06-30";  // the document's period wins over the list's

  // The two dates set above conflict with the document on purpose. The result shows which source
  // wins: the filing date of the list, 2023-11-15, and the period of the document, 2023-09-30.
  edgar::Client client(options());
  const auto report = run(client.thirteenF(filing));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->accessionNumber, "0001894188-23-000007");
  EXPECT_EQ(report->form, "13F-HR");
  EXPECT_EQ(report->filingDate, "2023-11-15");
  EXPECT_EQ(report->reportPeriod, "2023-09-30");
  EXPECT_EQ(report->filerName, "Northwind Capital LP");
  EXPECT_EQ(report->entryTotal, 2);
  EXPECT_EQ(report->totalValue, 170000);
  EXPECT_EQ(report->holdings.size(), 2u);
  // Pointers again: the second call hands out the report already read.
  EXPECT_EQ(run(client.thirteenF(filing)), report);  // remembered per accession
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(filesUnder(dir.path()),
            std::set<std::string>{"edgar/0001894188/000189418823000007/0001894188-23-000007.txt"});

  // A second client reads the kept submission; a filing whose list gives no form or dates keeps
  // the document's.
  edgar::Client second(options());
  // Asked for without dashes, found in the kept file, and reported with dashes: the report's
  // accession number has one form whichever way the caller wrote it.
  const auto again = run(second.thirteenF(managerFiling("000189418823000007")));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->accessionNumber, "0001894188-23-000007");
  EXPECT_EQ(again->reportPeriod, "2023-09-30");
  EXPECT_EQ(server.requestCount(), 1u);

  // A bare information table gives no period: the list's report date fills it.
  const std::string bare = "/Archives/edgar/data/1894188/000189418823000005/0001894188-23-000005.txt";
  server.on(bare, Reply::text(kInfoTable));
  // The bare table holds holdings and nothing else, so the form, the filing date and the period
  // all have to come from this filing.
  edgar::Filing undated = managerFiling("0001894188-23-000005");
  undated.form = "13F-HR/A";
  undated.filingDate = "2023-08-14";
  undated.reportDate = "2023-06-30";
  const auto fromList = run(client.thirteenF(undated));
  ASSERT_NE(fromList, nullptr);
  EXPECT_EQ(fromList->form, "13F-HR/A");
  EXPECT_EQ(fromList->filingDate, "2023-08-14");
  EXPECT_EQ(fromList->reportPeriod, "2023-06-30");
  EXPECT_EQ(fromList->holdings.size(), 1u);
}

TEST_F(EdgarClientTest, AThirteenFThatDoesNotParseIsNotKept) {
  const std::string path = "/Archives/edgar/data/1894188/000189418823000007/0001894188-23-000007.txt";
  // An error page sent with status 200, so that only reading it can tell it from a submission.
  server.on(path, Reply::text("<html>Request rate threshold exceeded</html>"));
  const edgar::Filing filing = managerFiling("0001894188-23-000007");
  edgar::Client client(options());
  EXPECT_THAT(failure<edgar::BadDocument>(client.thirteenF(filing)), HasSubstr(server.url(path)));
  EXPECT_EQ(filesUnder(dir.path()), std::set<std::string>{});
  server.on(path, Reply::text(testsupport::fixtureText("edgar/documents/13f-submission.txt")));
  // The good submission is taken by the same client, so the failure before was neither kept on
  // disk nor remembered.
  ASSERT_NE(run(client.thirteenF(filing)), nullptr);
  EXPECT_EQ(server.requestCount(), 2u);
}

// The quarter before is worked out from the report's period, and the newest 13F-HR for that
// quarter is taken, leaving out amendments and the report itself. For the period 2023-09-30 that
// is the quarter ending 2023-06-30, which three rows have: an amendment, and originals filed on
// 08-14 and 08-10.
TEST_F(EdgarClientTest, PreviousThirteenFIsTheNewestOriginalReportOfTheQuarterBefore) {
  // The manager's recent filings, newest first, and one overflow page with an older quarter.
  const std::vector<std::vector<std::string>> recent = {
      {"0001894188-24-000002", "13F-HR", "2024-02-14", "2024-02-14T16:00:00.000Z", "2023-12-31", "0", "0", "primary_doc.xml"},
      {"0001894188-23-000007", "13F-HR", "2023-11-14", "2023-11-14T16:05:12.000Z", "2023-09-30", "0", "0", "primary_doc.xml"},
      {"0001894188-23-000006", "13F-HR/A", "2023-09-01", "2023-09-01T09:00:00.000Z", "2023-06-30", "0", "0", "primary_doc.xml"},
      {"0001894188-23-000005", "13F-HR", "2023-08-14", "2023-08-14T12:00:00.000Z", "2023-06-30", "0", "0", "primary_doc.xml"},
      {"0001894188-23-000004", "13F-HR", "2023-08-10", "2023-08-10T12:00:00.000Z", "2023-06-30", "0", "0", "primary_doc.xml"},
      {"0001894188-23-000008", "4", "2023-06-01", "2023-06-01T12:00:00.000Z", "2023-03-31", "0", "0", "form4.xml"},
      {"0001894188-23-000003", "13F-HR", "2023-05-15", "2023-05-15T12:00:00.000Z", "2023-03-31", "0", "0", "primary_doc.xml"},
  };
  const std::vector<std::vector<std::string>> older = {
      {"0001894188-23-000001", "13F-HR", "2023-02-14", "2023-02-14T12:00:00.000Z", "2022-12-31", "0", "0", "primary_doc.xml"},
  };
  const std::string page = "/submissions/CIK0001894188-submissions-001.json";
  // This entry for the overflow page gives no number of filings, so the page is taken with the
  // rows it holds; there is no count to check them against.
  server.on("/submissions/CIK0001894188.json",
            Reply::json(R"({"cik": "0001894188", "name": "Northwind Capital LP", "filings": {"recent": )" +
                        columns(recent) + R"(, "files": [{"name": "CIK0001894188-submissions-001.json"}]}})"));
  server.on(page, Reply::json(columns(older)));
  // Whichever submission is asked for, the answer is the same bare table, which names no accession
  // number. The number in the result therefore comes from the filing that was chosen, and
  // comparing it tests the choice.
  server.otherwise([](const HttpServer::Request& r) {
    return r.path.ends_with(".txt") ? Reply::text(kInfoTable) : Reply::text("not found", 404);
  });
  // Counts the requests for the overflow page since the test began. It is a running total, so the
  // table below gives the number reached by each row and not that row's own share.
  auto pageReads = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == page;
    return n;
  };

  // One client goes through the whole table, so the order of the rows matters: the page is read in
  // the fifth row and remembered, and the count stays at 1 after it.
  edgar::Client client(options());
  edgar::Company manager = run(client.companyByCik("1894188"));
  struct Case {
    const char* what;
    std::string accession;  // the report's own
    std::string period;
    std::string expected;  // the previous report's accession; empty: none
    std::size_t pageReads;  // the overflow page read by now
  };
  // Worked through: 2023-12-31 looks for 2023-09-30. The odd day 2023-05-20 lies in the second
  // quarter and looks for 2023-03-31, where a Form 4 with the same report date is passed over for
  // its form. 2023-03-31 looks for 2022-12-31, which only the older page has. A period that is
  // empty or no date gives null and reads nothing.
  const std::vector<Case> cases = {
      {"the amendment and the older original are passed over", "0001894188-23-000007", "2023-09-30",
       "0001894188-23-000005", 0},
      {"the report's own filing is passed over", "0001894188-23-000005", "2023-09-30", "0001894188-23-000004", 0},
      {"the year's last quarter", "0001894188-24-000002", "2023-12-31", "0001894188-23-000007", 0},
      {"a period that is no quarter end", "", "2023-05-20", "0001894188-23-000003", 0},
      {"only the overflow page reaches back", "0001894188-23-000003", "2023-03-31", "0001894188-23-000001", 1},
      {"no report of that quarter", "0001894188-23-000001", "2022-12-31", "", 1},
      {"no period", "0001894188-23-000007", "", "", 1},
      {"a period that is no date", "0001894188-23-000007", "Q3 2023", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    edgar::ThirteenF report;
    // Only these two fields are filled in: the accession number lets the search leave out the
    // report itself, and the period says which quarter to look for.
    report.accessionNumber = c.accession;
    report.reportPeriod = c.period;
    const auto previous = run(client.previousThirteenF(manager, report));
    if (c.expected.empty()) {
      EXPECT_EQ(previous, nullptr);
    } else {
      ASSERT_NE(previous, nullptr);
      EXPECT_EQ(previous->accessionNumber, c.expected);
    }
    EXPECT_EQ(pageReads(), c.pageReads);
  }

  // A manager without overflow pages (another day's data directory): nothing more to read.
  server.on("/submissions/CIK0001894188.json",
            Reply::json(R"({"cik": "0001894188", "name": "Northwind Capital LP", "filings": {"recent": )" +
                        columns(recent) + "}}"));
  // A new folder, because the day's copy of the submissions in the first one still names the
  // overflow page and would be read in place of the answer set above.
  ScratchDir fresh;
  edgar::ClientOptions o = options();
  o.dataDir = fresh.path();
  edgar::Client plain(o);
  edgar::ThirteenF early;
  early.reportPeriod = "2023-03-31";
  EXPECT_EQ(run(plain.previousThirteenF(manager, early)), nullptr);
  // Still the one read from the table above. The quarter was not found among the recent filings,
  // and with no further page listed there was nothing more to ask for.
  EXPECT_EQ(pageReads(), 1u);
}

TEST_F(EdgarClientTest, FilingsByAccessionInEitherWriting) {
  edgar::Client client(options());
  edgar::Company apple = run(client.companyByCik("320193"));
  struct Case {
    edgar::FilingQuery query;
    std::vector<std::string> expected;
  };
  // An empty form means all forms; a form that is given still has to match, and so does the choice
  // about amendments. Dashes and surrounding blanks do not count. Text that cannot be an accession
  // number, being too short, too long or not digits, gives an empty list and not an error.
  const std::vector<Case> cases = {
      {{"", true, false, "0000320193-25-000057"}, {"0000320193-25-000057"}},
      {{"", true, false, "000032019325000057"}, {"0000320193-25-000057"}},
      {{"10-Q", true, false, " 0000320193-25-000057 "}, {"0000320193-25-000057"}},
      {{"10-K", true, false, "0000320193-25-000057"}, {}},               // another form
      {{"10-Q", false, false, "0000320193-25-000090"}, {}},              // an amendment not asked for
      {{"", true, false, "0000320193-12-000010"}, {}},                   // on the overflow page only
      {{"", true, true, "000032019312000010"}, {"0000320193-12-000010"}},
      {{"", true, true, "123"}, {}},
      {{"", true, true, "../x"}, {}},
      {{"", true, true, "   "}, {}},
      {{"", true, true, "0000320193250000571234567"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.form + " '" + c.query.accession + "'" + (c.query.fullHistory ? " full" : ""));
    EXPECT_EQ(accessions(run(client.filings(apple, c.query))), c.expected);
  }
}

TEST_F(EdgarClientTest, ACikOfZerosIsNoCompanyAndIsNotAskedFor) {
  edgar::Client client(options());
  // Each of these is made of digits and could be padded to ten, so the check on the form alone
  // would let it through. The message quotes the text as typed, blanks included.
  for (const char* cik : {"0", "0000", "0000000000", " 00 "}) {
    SCOPED_TRACE(cik);
    EXPECT_EQ(failure<edgar::NotFound>(client.companyByCik(cik)), fmt::format("No company found for CIK '{}'", cik));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Amendments, and the newest filing without the whole history

// Serves a fixture folder of XBRL documents (tests/fixtures/edgar/xbrl/<fixture>) as an Apple
// filing's folder, with its index.json naming the primary document as well.
void serveAppleFolder(HttpServer& server, const std::string& accessionDigits, const std::string& fixture,
                      const std::string& primary) {
  const std::string folder = "/Archives/edgar/data/320193/" + accessionDigits;
  // The primary document is listed because the client refuses an index without the one the
  // submissions name. It is only listed: this function sets no answer for its own address.
  std::string items = fmt::format(R"({{"name": "{}"}})", primary);
  for (const auto& [name, text] : testsupport::xbrlFixture(fixture)) {
    items += (items.empty() ? "" : ", ") + fmt::format(R"({{"name": "{}"}})", name);
    server.on(folder + "/" + name, Reply::text(text));
  }
  server.on(folder + "/index.json", Reply::json(R"({"directory": {"item": [)" + items + "]}}"));
}

// An amendment to a 10-Q joins the list of 10-Qs only when it brings statements, since otherwise a
// newer filing without figures would stand in front of the report. To find out, the client has to
// open the amendment's XBRL documents.
TEST_F(EdgarClientTest, AnAmendmentOfAReportCountsOnlyWithStatementsOfItsOwn) {
  const std::vector<std::vector<std::string>> recent = {
      // Filed to add an exhibit, before cover pages were tagged: no XBRL at all.
      {"0000320193-25-000101", "10-Q/A", "2025-09-20", "2025-09-20T16:00:00.000Z", "2025-06-28", "0", "0", "ex.htm"},
      // An amendment whose XBRL tags its cover page alone (as Part III and exhibit amendments do).
      {"0000320193-25-000102", "10-Q/A", "2025-09-10", "2025-09-10T16:00:00.000Z", "2025-06-28", "1", "1", "c.htm"},
      // A restatement: statements of its own.
      {"0000320193-25-000103", "10-Q/A", "2025-09-05", "2025-09-05T16:00:00.000Z", "2025-06-28", "1", "1", "r.htm"},
      {"0000320193-25-000105", "4/A", "2025-08-15", "2025-08-15T16:00:00.000Z", "2025-08-12", "0", "0", "form4.xml"},
      {"0000320193-25-000100", "10-Q", "2025-08-01", "2025-08-01T16:00:00.000Z", "2025-06-28", "1", "1", "q.htm"},
  };
  // The submissions still announce an overflow page, but none of the queries here asks for the
  // whole history, so it is not read.
  server.on("/submissions/CIK0000320193.json", Reply::json(appleSubmissions(columns(recent))));
  // Only the folders of the two amendments with XBRL are served. Looking into another filing's
  // folder would meet a 404, so a look that is not needed would fail the list.
  serveAppleFolder(server, "000032019325000102", "cover10qa", "c.htm");
  serveAppleFolder(server, "000032019325000103", "tiny10q", "r.htm");

  edgar::Client client(options());
  const edgar::Company apple = run(client.companyByCik("320193"));
  struct Case {
    const char* what;
    edgar::FilingQuery query;
    std::vector<std::string> expected;
  };
  // The look inside is made only when amendments come along with their report. Asked for by their
  // own form, or with everyAmendment set, they are listed as filed; for a Form 4 there are no
  // statements to look for.
  const std::vector<Case> cases = {
      {"the report and the amendment that restates it",
       queryOf("10-Q", true, false),
       {"0000320193-25-000103", "0000320193-25-000100"}},
      {"every amendment as filed",
       queryOf("10-Q", true, false, true),
       {"0000320193-25-000101", "0000320193-25-000102", "0000320193-25-000103", "0000320193-25-000100"}},
      {"no amendments", queryOf("10-Q", false, false), {"0000320193-25-000100"}},
      {"the amendments asked for by their own form",
       queryOf("10-Q/A", true, false),
       {"0000320193-25-000101", "0000320193-25-000102", "0000320193-25-000103"}},
      {"an ownership report's amendment: no statements to look for",
       queryOf("4", true, false),
       {"0000320193-25-000105"}},
  };
  // All the queries share one client, so the counts after the loop cover the whole table: the
  // second look that a later query might need is answered from memory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(accessions(run(client.filings(apple, c.query))), c.expected);
  }

  // An amendment without XBRL, the original report and the Form 4 were not read; an amendment
  // with XBRL was looked at once.
  auto reads = [&](const std::string& accessionDigits) {
    // Counts the requests for anything in the filing's folder. The 18 digits have a fixed length,
    // so one folder's prefix cannot match another's.
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with("/Archives/edgar/data/320193/" + accessionDigits);
    return n;
  };
  EXPECT_EQ(reads("000032019325000101"), 0u);
  EXPECT_EQ(reads("000032019325000100"), 0u);
  EXPECT_EQ(reads("000032019325000105"), 0u);
  EXPECT_EQ(reads("000032019325000102"), 4u);  // index.json, instance, schema, presentation
}

// An amendment whose XBRL data cannot be fetched or read may restate the report: it neither
// stands in for the report nor is passed over for it. The list that needs it fails with the error
// naming the address and the cause, and the client keeps that failure for its life (one command
// line), as it keeps the overflow pages': the folder is asked for once however often the line
// lists the 10-Qs. A list that does not look at amendments is not held up by it.
TEST_F(EdgarClientTest, AnAmendmentThatCannotBeFetchedFailsTheListOncePerClient) {
  const std::string failingFolder = "/Archives/edgar/data/320193/000032019325000104";
  struct Case {
    const char* what;
    Reply reply;        // the failing folder's index.json
    std::string cause;  // the failure's text after "SEC EDGAR ", before its address
    std::size_t asked;  // requests for the folder in one try (a 503 is retried twice)
  };
  // The cause stops just before the address. After a failed request the address ends the message;
  // after "document" it is followed by the reason, so the test compares only the beginning.
  const std::vector<Case> cases = {
      {"its folder is not there", Reply::text("gone", 404), "request failed: 404 Not Found for ", 1},
      {"unavailable after the retries", Reply::text("busy", 503), "request failed: 503 Service Unavailable for ", 3},
      {"its folder index does not read", Reply::json("{\"directory\": "), "document ", 1},
  };
  // The rounds share one data folder. The submissions are the same in each and may come from the
  // day's cache; the failing index is not kept, so each round meets its own reply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRequests();
    const std::vector<std::vector<std::string>> recent = {
        {"0000320193-25-000104", "10-Q/A", "2025-09-01", "2025-09-01T16:00:00.000Z", "2025-06-28", "1", "1", "g.htm"},
        {"0000320193-25-000100", "10-Q", "2025-08-01", "2025-08-01T16:00:00.000Z", "2025-06-28", "1", "1", "q.htm"},
    };
    server.on("/submissions/CIK0000320193.json", Reply::json(appleSubmissions(columns(recent))));
    server.on(failingFolder + "/index.json", c.reply);
    // Limited to the failing folder, as the clients also ask for the submissions and those must
    // not change the count.
    auto reads = [&] {
      std::size_t n = 0;
      for (const auto& r : server.requests()) n += r.path.starts_with(failingFolder + "/");
      return n;
    };
    const std::string expected = "SEC EDGAR " + c.cause + server.url(failingFolder + "/index.json");

    edgar::Client client(options());
    const edgar::Company apple = run(client.companyByCik("320193"));
    // Both listings fail with the same text, but the count stays at what one try takes: 1 for the
    // 404 and the bad index, 3 for the 503 with its two retries.
    for (int listing = 1; listing <= 2; ++listing) {
      SCOPED_TRACE(listing);
      EXPECT_THAT(failure<edgar::Error>(client.filings(apple, queryOf("10-Q", true, false))),
                  ::testing::StartsWith(expected));
      EXPECT_EQ(reads(), c.asked);
    }
    // Neither of these two lists has to know what the amendment holds: the first leaves amendments
    // out, the second takes them as filed. Both succeed while the failure is remembered, and add
    // no request.
    EXPECT_EQ(accessions(run(client.filings(apple, queryOf("10-Q", false, false)))),
              std::vector<std::string>{"0000320193-25-000100"});
    EXPECT_EQ(accessions(run(client.filings(apple, queryOf("10-Q", true, false, true)))),
              (std::vector<std::string>{"0000320193-25-000104", "0000320193-25-000100"}));
    EXPECT_EQ(reads(), c.asked);

    // The failure is the client's own: another client asks for the folder again (it may be there
    // by now).
    edgar::Client second(options());
    const edgar::Company again = run(second.companyByCik("320193"));
    EXPECT_THAT(failure<edgar::Error>(second.filings(again, queryOf("10-Q", true, false))),
                ::testing::StartsWith(expected));
    // The second client made its own try, so the total doubles: from 3 to 6 for the 503, and from
    // 1 to 2 for the others.
    EXPECT_EQ(reads(), 2 * c.asked);
  }
}

// With recentSuffices set, the recent filings answer when they hold the form, and the older pages
// are read only when they do not. So a broken overflow page troubles only those queries that have
// to look behind the recent ones.
TEST_F(EdgarClientTest, TheNewestFilingReadsTheOverflowPagesOnlyWhenTheRecentOnesHoldNone) {
  const std::string page = "/submissions/CIK0000320193-submissions-001.json";
  std::vector<std::vector<std::string>> older = kOlder;
  // A form that none of the recent filings has, so a query for it cannot be answered without the
  // page.
  older.push_back(
      {"0000320193-01-000009", "10-K405", "2001-12-21", "2001-12-21T12:00:00.000Z", "2001-09-29", "0", "0", "k.txt"});
  server.on(page, Reply::json(columns(older)));
  // The page now has four rows, so its count is passed along; with the default of 3 the client
  // would refuse the page as not matching its listing.
  server.on("/submissions/CIK0000320193.json", Reply::json(appleSubmissions(columns(kRecent), older.size())));
  auto pageReads = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == page;
    return n;
  };
  struct Case {
    const char* form;
    std::string newest;
  };
  // The recent filings hold a 10-Q and a 10-K: they answer.
  const std::vector<Case> recent = {{"10-Q", "0000320193-26-000006"}, {"10-K", "0000320193-25-000079"}};

  edgar::Client client(options());
  const edgar::Company apple = run(client.companyByCik("320193"));
  for (const Case& c : recent) {
    SCOPED_TRACE(c.form);
    // The whole history is asked for, but recentSuffices allows the list to stop at the recent
    // filings. Only the first entry is checked, as that is the one the caller of such a query
    // wants.
    const auto listed = run(client.filings(apple, queryOf(c.form, false, true, false, true)));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().accessionNumber, c.newest);
  }
  EXPECT_EQ(pageReads(), 0u);
  // A form that only the overflow page holds: it is read.
  EXPECT_EQ(accessions(run(client.filings(apple, queryOf("10-K405", true, true, false, true)))),
            std::vector<std::string>{"0000320193-01-000009"});
  EXPECT_EQ(pageReads(), 1u);

  // The overflow page fails: nothing notices while the recent filings answer; where they do not,
  // the failure is reported with the page's address.
  server.on(page, Reply::text("gone", 404));
  // The first client has kept the good page in the fixture's folder, and there it would hide the
  // failure; a new folder makes the second client ask the server.
  ScratchDir fresh;
  edgar::ClientOptions o = options();
  o.dataDir = fresh.path();
  edgar::Client second(o);
  const edgar::Company again = run(second.companyByCik("320193"));
  for (const Case& c : recent) {
    SCOPED_TRACE(c.form);
    const auto listed = run(second.filings(again, queryOf(c.form, false, true, false, true)));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.front().accessionNumber, c.newest);
  }
  EXPECT_EQ(pageReads(), 1u);
  EXPECT_EQ(failure<edgar::Error>(second.filings(again, queryOf("10-K405", true, true, false, true))),
            "SEC EDGAR request failed: 404 Not Found for " + server.url(page));
  // The first client read the page once, and this is the second client's only try; a 404 is not
  // retried.
  EXPECT_EQ(pageReads(), 2u);
  // What the client learned holds for its life (a command line): every later need of the older
  // filings fails the same way without asking for the page again.
  for (const auto& query : {queryOf("10-K405", true, true, false, true), queryOf("10-Q", false, true),
                             queryOf("", true, true, true)}) {
    SCOPED_TRACE(query.form);
    // The second query has no recentSuffices and the third takes all forms, so both need the page
    // although the recent filings hold matches. They fail as a whole: a list without its older
    // part would look complete.
    EXPECT_EQ(failure<edgar::Error>(second.filings(again, query)),
              "SEC EDGAR request failed: 404 Not Found for " + server.url(page));
  }
  EXPECT_EQ(pageReads(), 2u);
  // Another client (the next line) asks again: the page may be back.
  server.on(page, Reply::json(columns(older)));
  // It shares the data folder with the client that failed and still asks again, so the failure was
  // held in memory and not written to disk.
  edgar::Client third(o);
  const edgar::Company later = run(third.companyByCik("320193"));
  EXPECT_EQ(accessions(run(third.filings(later, queryOf("10-K405", true, true, false, true)))),
            std::vector<std::string>{"0000320193-01-000009"});
  EXPECT_EQ(pageReads(), 3u);
}

// Every kind of document the client keeps (for good under a filing's folder, or for the day in the
// daily cache) is checked for what it holds: answered 200 with an error page, with nothing, cut
// in half, or with a document of its kind that holds less than its listing says (an empty list,
// a count that disagrees), it fails the call naming its address and why and is not kept; the next
// run, EDGAR healthy again, fetches and keeps it; and a kept copy that is not what it should be
// (left by an older run) is dropped and fetched again.
TEST_F(EdgarClientTest, EveryKeptDocumentKindIsCheckedBeforeItIsUsedOrKept) {
  using Kind = edgar::detail::DocumentKind;
  // A body that is well-formed, or nearly so, but holds too little, with the words the error must
  // contain. The words matter: they show that the check for this very fault caught it and not
  // another one earlier on.
  struct Hollow {
    std::string body;
    std::string why;  // what the failure says of it
  };
  struct Row {
    std::string path;  // the document that goes bad, as the server serves it
    std::string kept;  // where it is kept, under the data folder
    std::function<std::string(edgar::Client&)> use;  // reads it (and what depends on it); a summary
    std::vector<Hollow> hollows;  // what its kind may hold that is less than its listing says
  };
  const std::string xbrlAccession = "0000320193-25-000057";
  const std::string xbrlFolder = "/Archives/edgar/data/320193/000032019325000057";
  const std::string xbrlKept = "edgar/0000320193/000032019325000057/";
  const std::string formFourAccession = "0000320193-25-000058";  // an older Form 4, in its submission text
  const std::string formFourFolder = "/Archives/edgar/data/320193/000032019325000058";
  const std::map<std::string, std::string> xbrlDocs = testsupport::xbrlFixture("tiny10q");
  const std::string primary = "acme-20250630.htm";
  // Names its primary document, unlike a plain appleFiling(), because the folder index is checked
  // against that name.
  const auto xbrlFiling = [&] {
    edgar::Filing f = appleFiling(xbrlAccession);
    f.primaryDocument = primary;
    return f;
  };
  // Gives an empty text when there is no data or no income statement. The test asks for a
  // non-empty answer from the healthy service, so a folder that reads without statements counts as
  // a failure.
  const auto readXbrl = [&](edgar::Client& c) {
    const auto data = run(c.xbrl(xbrlFiling()));
    return data && data->statement(edgar::StatementKind::Income) ? std::string("income statement") : std::string();
  };
  const auto half = [](const std::string& text) { return text.substr(0, text.size() / 2); };

  // The healthy service: Apple's ticker list, submissions, overflow page and facts; the XBRL folder
  // with its primary document, an index page, a Form 4, a 13F-HR submission; an older Form 4 kept
  // in its complete submission text.
  std::map<std::string, std::string> healthy;
  // One map from path to body feeds both the server and the comparison with the files on disk, so
  // what is expected to be kept is exactly what was served.
  healthy["/files/company_tickers.json"] = kTickers;
  healthy["/submissions/CIK0000320193.json"] = appleSubmissions();
  healthy["/submissions/CIK0000320193-submissions-001.json"] = columns(kOlder);
  healthy["/api/xbrl/companyfacts/CIK0000320193.json"] = R"({"cik": 320193, "entityName": "Apple Inc.", "facts": {
      "us-gaap": {"Revenues": {"label": "Revenues", "units": {"USD": [{"start": "2024-09-29", "end": "2024-12-28",
      "val": 124300000000, "accn": "0000320193-25-000008", "fy": 2025, "fp": "Q1", "form": "10-Q", "filed": "2025-01-31"}]}}}}})";
  for (const auto& [name, text] : xbrlDocs) healthy[xbrlFolder + "/" + name] = text;
  healthy[xbrlFolder + "/" + primary] = "<html><body>ten-q</body></html>";
  healthy[xbrlFolder + "/0000320193-25-000057-index.htm"] = testsupport::fixtureText("edgar/documents/10k-index.htm");
  healthy[xbrlFolder + "/form4.xml"] = form4Xml("Cook Timothy D");
  healthy[xbrlFolder + "/0000320193-25-000057.txt"] = testsupport::fixtureText("edgar/documents/13f-submission.txt");
  healthy[formFourFolder + "/0000320193-25-000058.txt"] =
      "<SEC-DOCUMENT>0000320193-25-000058.txt : 20250501\n<SEC-HEADER>\nACCESSION NUMBER:\t0000320193-25-000058\n"
      "</SEC-HEADER>\n<DOCUMENT>\n<TYPE>4\n<SEQUENCE>1\n<FILENAME>form4.xml\n<TEXT>\n<XML>\n" +
      form4Xml("Cook Timothy D") + "\n</XML>\n</TEXT>\n</DOCUMENT>\n</SEC-DOCUMENT>\n";
  // The list begins with the primary document and goes on with the fixture's files, each with its
  // comma in front, so that the healthy index names all that is served for the XBRL documents.
  std::string items = R"({"name": ")" + primary + R"("})";
  for (const auto& [name, text] : xbrlDocs) items += fmt::format(R"(, {{"name": "{}"}})", name);
  healthy[xbrlFolder + "/index.json"] = R"({"directory": {"item": [)" + items + "]}}";
  // Sets the answers of all paths again, replacing only the body of `bad`, so damage from an
  // earlier round does not stay. Called with two empty texts it matches no path and the whole
  // service is healthy. The status is 200 in each case: the content alone goes wrong.
  const auto serve = [&](const std::string& bad, const std::string& body) {
    for (const auto& [path, text] : healthy) server.on(path, Reply::text(path == bad ? body : text));
  };

  // Keeps the header and the first document, the cover, up to where the second document starts,
  // and then closes the submission. The outer form is complete, so the fault to be found is the
  // count: the cover states 2 entries and the table is gone.
  const std::string thirteenF = healthy.at(xbrlFolder + "/0000320193-25-000057.txt");
  const std::string coverAlone = thirteenF.substr(0, thirteenF.find("<DOCUMENT>", thirteenF.find("</DOCUMENT>"))) +
                                 "</SEC-DOCUMENT>\n";
  std::string oneEntryShort = thirteenF;
  {
    // Cuts from the first entry up to the start of the second, so one whole entry goes and the XML
    // stays well-formed. The fixture must have at least two entries for the second search to find
    // its mark.
    const std::size_t first = oneEntryShort.find("<infoTable>");
    oneEntryShort.erase(first, oneEntryShort.find("<infoTable>", first + 1) - first);
  }
  const std::string indexPage = healthy.at(xbrlFolder + "/0000320193-25-000057-index.htm");
  // The page with its document tables' headings but no rows.
  std::string emptyTable = indexPage;
  // For each table, finds the end of its heading row and removes what follows up to the table's
  // end. The 5 is the length of "</tr>", which keeps that tag in place and the markup closed.
  for (const char* table : {R"(summary="Document Format Files")", R"(summary="Data Files")"}) {
    const std::size_t rows = emptyTable.find("</tr>", emptyTable.find(table)) + 5;
    emptyTable.erase(rows, emptyTable.find("</table>", rows) - rows);
  }

  // Gives the documents to spoil for one kind, each with the way to read it. A kind without a case
  // falls through to the empty list and stops the test below, so a new kind of document cannot be
  // added without a row here.
  const auto rowsOf = [&](Kind kind) -> std::vector<Row> {
    const auto cutShort = [&](const std::string& path) { return Hollow{half(healthy.at(path)), "cut short"}; };
    switch (kind) {
      // "{}" is valid JSON and could pass for a list without tickers; the user would then be told
      // that the company does not exist, and the empty list would be kept for the day.
      case Kind::TickerList:
        return {{"/files/company_tickers.json", ".cache/edgar-company_tickers-2026-03-05",
                 [&](edgar::Client& c) { return run(c.company("AAPL")).name; },
                 {{"{}", "it holds no rows"}, {half(kTickers), "does not parse as JSON"}}}};
      case Kind::Submissions:
        return {{"/submissions/CIK0000320193.json", ".cache/edgar-submissions-CIK0000320193-2026-03-05",
                 [&](edgar::Client& c) { return run(c.companyByCik("320193")).name; },
                 {{"{}", "it names no \"cik\""}, {half(appleSubmissions()), "does not parse as JSON"}}}};
      // The second body is a sound page with two of the three rows. Nothing in it is wrong by
      // itself; only the count in the submissions tells that a filing is absent.
      case Kind::OverflowPage:
        return {{"/submissions/CIK0000320193-submissions-001.json",
                 ".cache/edgar-submissions-CIK0000320193-submissions-001-2026-03-05",
                 [&](edgar::Client& c) {
                   const edgar::Company apple = run(c.companyByCik("320193"));
                   return std::to_string(run(c.filings(apple, queryOf("", true, true, true))).size()) + " filings";
                 },
                 {{"{}", "it holds 0 filings where its listing counts 3"},
                  {columns({kOlder[0], kOlder[2]}), "it holds 2 filings where its listing counts 3"},
                  {half(columns(kOlder)), "does not parse as JSON"}}}};
      // The first three bodies are valid JSON without a single value: no facts at all, an empty
      // set, and a concept whose list of values is empty. Each would otherwise read as a company
      // that reports nothing.
      case Kind::CompanyFacts: {
        const std::string path = "/api/xbrl/companyfacts/CIK0000320193.json";
        return {{path, ".cache/edgar-companyfacts-CIK0000320193-2026-03-05",
                 [&](edgar::Client& c) {
                   const auto facts = run(c.facts(run(c.companyByCik("320193"))));
                   return facts ? std::string("facts") : std::string();
                 },
                 {{"{}", "it holds no facts"},
                  {R"({"cik": 320193, "entityName": "Apple Inc.", "facts": {}})", "it holds no facts"},
                  {R"({"cik": 320193, "facts": {"us-gaap": {"Revenues": {"units": {"USD": []}}}}})", "it holds no facts"},
                  {half(healthy.at(path)), "does not parse as JSON"}}}};
      }
      case Kind::FolderIndex: {
        // All the fixture's documents except the primary one. Such an index would still be enough
        // to choose the XBRL documents from, so only the comparison with the filing's own field
        // finds the fault.
        std::string withoutPrimary;
        for (const auto& [name, text] : xbrlDocs)
          withoutPrimary += fmt::format(R"({}{{"name": "{}"}})", withoutPrimary.empty() ? "" : ", ", name);
        return {{xbrlFolder + "/index.json", xbrlKept + "index.json", readXbrl,
                 {{R"({"directory": {"item": []}})", "it lists no documents"},
                  {R"({"directory": {"item": [)" + withoutPrimary + "]}}",
                   "it does not list the primary document acme-20250630.htm that the submissions name"},
                  {half(healthy.at(xbrlFolder + "/index.json")), "does not parse as JSON"}}}};
      }
      // These four kinds are XML documents of the same folder and are read by the same call, so
      // they differ only in their names. The fault they share is a text cut in half, without the
      // root's end tag.
      case Kind::Instance:
      case Kind::Schema:
      case Kind::Linkbase:
      case Kind::FilingSummary: {
        const std::map<Kind, std::vector<std::string>> names = {
            {Kind::Instance, {"acme-20250630_htm.xml"}},
            {Kind::Schema, {"acme-20250630.xsd"}},
            {Kind::Linkbase, {"acme-20250630_pre.xml", "acme-20250630_lab.xml", "acme-20250630_cal.xml"}},
            {Kind::FilingSummary, {"FilingSummary.xml"}}};
        std::vector<Row> rows;
        for (const std::string& name : names.at(kind))
          rows.push_back({xbrlFolder + "/" + name, xbrlKept + name, readXbrl, {cutShort(xbrlFolder + "/" + name)}});
        return rows;
      }
      // The emptied page still has its tables and headings, so it is known as an index page; what
      // it does not have is a document.
      case Kind::IndexPage:
        return {{xbrlFolder + "/0000320193-25-000057-index.htm", xbrlKept + "0000320193-25-000057-index.htm",
                 [&](edgar::Client& c) {
                   return std::to_string(run(c.exhibits(appleFiling(xbrlAccession))).size()) + " exhibits";
                 },
                 {{emptyTable, "it lists no documents"}, cutShort(xbrlFolder + "/0000320193-25-000057-index.htm")}}};
      // The filing names the rendered page in its subfolder, so the request goes to form4.xml at
      // the folder's root, the path that is spoiled.
      case Kind::Ownership:
        return {{xbrlFolder + "/form4.xml", xbrlKept + "form4.xml",
                 [&](edgar::Client& c) {
                   edgar::Filing f = appleFiling(xbrlAccession, false);
                   f.primaryDocument = "xslF345X05/form4.xml";
                   const auto report = run(c.ownership(f));
                   return report ? report->documentType : std::string("none");
                 },
                 {cutShort(xbrlFolder + "/form4.xml")}}};
      // The primary document is no XML, which sends ownership() to the complete submission. This
      // filing has its own folder because the other filing's .txt address already serves the
      // 13F-HR text.
      case Kind::Submission:
        return {{formFourFolder + "/0000320193-25-000058.txt", "edgar/0000320193/000032019325000058/0000320193-25-000058.txt",
                 [&](edgar::Client& c) {
                   edgar::Filing f = appleFiling(formFourAccession, false);
                   f.primaryDocument = "xslF345X05/form4.htm";
                   const auto report = run(c.ownership(f));
                   return report ? report->documentType : std::string("none");
                 },
                 {cutShort(formFourFolder + "/0000320193-25-000058.txt")}}};
      // Two ways to disagree with the cover's count of 2, with 0 entries and with 1, and the text
      // cut in half, which is found by its end and not by counting.
      case Kind::HoldingsReport:
        return {{xbrlFolder + "/0000320193-25-000057.txt", xbrlKept + "0000320193-25-000057.txt",
                 [&](edgar::Client& c) {
                   return std::to_string(run(c.thirteenF(appleFiling(xbrlAccession, false)))->holdings.size()) +
                          " holdings";
                 },
                 {{coverAlone, "it holds 0 information table entries where its cover states 2"},
                  {oneEntryShort, "it holds 1 information table entries where its cover states 2"},
                  cutShort(xbrlFolder + "/0000320193-25-000057.txt")}}};
    }
    return {};
  };

  // Runs over the client's own list of kinds. For each body, one data folder goes through four
  // runs: two that fail, one that recovers, and one that finds a spoiled file.
  for (const Kind kind : edgar::detail::kDocumentKinds) {
    const std::vector<Row> rows = rowsOf(kind);
    ASSERT_FALSE(rows.empty()) << "no row for " << edgar::detail::documentKindName(kind);
    for (const Row& row : rows) {
      ASSERT_FALSE(row.hollows.empty()) << "no hollow form for " << row.path;
      // What the service may answer 200 with that is no document of the kind, then what the kind
      // may hold that is less than its listing says.
      std::vector<Hollow> bodies = {{"", "it is empty"},
                                    {" \r\n", "white space"},
                                    {"<!DOCTYPE html>\n<html><body><h1>Service Unavailable</h1></body></html>", "it is not "}};
      // The three bodies above fit every kind; the kind's own are added behind them.
      bodies.insert(bodies.end(), row.hollows.begin(), row.hollows.end());
      for (const Hollow& body : bodies) {
        SCOPED_TRACE(row.path + " answered with '" + body.body.substr(0, 80) + "'");
        // A folder for each body, as the recovery at the end of the round leaves good files that
        // would answer the next one.
        ScratchDir data;
        auto opts = options();
        opts.dataDir = data.path();
        // Only this document is spoiled. What has to be read on the way to it, such as the
        // submissions before an overflow page, stays good and may be kept.
        serve(row.path, body.body);
        server.clearRequests();
        {
          // The block ends the client's life before the next one starts, so only the data folder
          // carries over from one run to the next.
          edgar::Client client(opts);
          std::string text;
          // Written out because failure() takes an awaitable, while `use` runs its requests itself
          // and returns a summary. If no error comes, the text stays empty and the two checks
          // below fail as well.
          try {
            row.use(client);
            ADD_FAILURE() << "no error";
          } catch (const edgar::Error& e) {
            text = e.what();
          }
          EXPECT_THAT(text, HasSubstr("SEC EDGAR document " + server.url(row.path) + " is not as expected: "));
          EXPECT_THAT(text, HasSubstr(body.why));
        }
        const fs::path kept = data.path() / row.kept;
        EXPECT_FALSE(fs::exists(kept));
        // The next run asks again (nothing was kept to answer it) and fails the same way.
        {
          // Only "more than before" is asked for, as the number differs by kind: the documents
          // that lead to the bad one may be on disk by now and need no request.
          const std::size_t asked = server.requestCount();
          edgar::Client client(opts);
          EXPECT_THROW(row.use(client), edgar::Error);
          EXPECT_GT(server.requestCount(), asked);
          EXPECT_FALSE(fs::exists(kept));
        }
        // EDGAR healthy again: the same data folder answers and keeps the document.
        serve("", "");
        std::string answer;
        {
          edgar::Client client(opts);
          answer = row.use(client);
          EXPECT_FALSE(answer.empty());
        }
        // The kept file is compared with what the server sent, byte for byte.
        EXPECT_EQ(slurp(kept), healthy.at(row.path));
        // A kept copy that is not what it should be is dropped and fetched again.
        { std::ofstream(kept, std::ios::binary | std::ios::trunc) << body.body; }
        // The file was closed at the end of the statement above, so this client finds the spoiled
        // copy on disk. The server is still healthy: the client has to turn the copy down by the
        // same check as a fresh answer, and fetch the document instead of failing.
        edgar::Client again(opts);
        EXPECT_EQ(row.use(again), answer);
        // The good document has taken the spoiled copy's place, so the next run needs no repair.
        EXPECT_EQ(slurp(kept), healthy.at(row.path));
      }
    }
  }
}

}  // namespace

