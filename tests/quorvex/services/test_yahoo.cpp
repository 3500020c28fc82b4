/*
 * Runs the Yahoo Finance client against a local HTTP server and checks the requests it sends, the
 * tables and calendars it builds, and the text of its errors. The fixture points the client at
 * that server through environment variables, and each test registers the replies it needs before
 * calling a Ticker. Charts are fetched without a session, while the quote summary first needs a
 * cookie and then a crumb, both kept in state shared by all tickers. That session, the limits, the
 * proxies and the clock outlive a single test, so the fixture resets or restores them around each
 * one. The last group replays recorded answers and is skipped when the recordings are not there.
 */
#include "quorvex/services/yahoo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "support/common.hpp"
#include "support/http_proxy.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace yahoo = quorvex::services::yahoo;
namespace frame = hobkit::frame;
using hobkit::Value;
using testsupport::HttpServer;
using testsupport::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture sets the cookie address to /fc without the final slash, while handlers are
// registered under /fc/. The two spellings have to go on meeting in the request the client really
// sends.
constexpr const char* kCookiePath = "/fc/";
constexpr const char* kCrumbPath = "/v1/test/getcrumb";
constexpr const char* kSummaryPath = "/v10/finance/quoteSummary/AAPL";
constexpr const char* kCrumb = "cRuMb-7Qx2";
// One test looks for the word Secret in an error text to prove that the cookie does not leak. A
// value without that word would let the check pass whatever the message holds.
constexpr const char* kCookieValue = "A3=d-Secret-91";

// The text of the yahoo::Error that `call` throws; a test failure when it throws none.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const yahoo::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no yahoo::Error thrown";
  return {};
}

// The bars' labels as the exchange's wall clock shows them.
std::vector<std::string> labelTexts(const yahoo::PriceHistory& h) {
  std::vector<std::string> out;
  for (const Value& label : h.table.labels()) out.push_back(frame::instantText(frame::cellTime(label), h.zone));
  return out;
}

// The zone is put between quotes here, but the other arguments are pasted in as raw JSON. `extra`
// lands inside "indicators", right after the quote list, so it must begin with its own comma, as
// the adjclose argument of the daily test does.
std::string chartOf(std::string_view zone, std::string_view timestamps, std::string_view quote,
                    std::string_view extra = "") {
  std::ostringstream out;
  out << R"({"chart": {"result": [{"meta": {"symbol": "AAPL", "exchangeTimezoneName": ")" << zone
      << R"("}, "timestamp": )" << timestamps << R"(, "indicators": {"quote": [)" << quote << "]" << extra
      << R"(}}], "error": null}})";
  return out.str();
}

// Gives each test a server of its own and a client with no session, no proxy and short limits. The
// client's settings are global to the process, so they are saved before a test changes them and
// put back afterwards.
class YahooTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yahoo::resetSession();
    saved = yahoo::limits();
    // Short limits let a request that hangs fail within seconds instead of holding up the run. The
    // third number is also how long a failed hand-shake stands, which the tests further down rely
    // on.
    yahoo::setLimits({2, 2, 5});
    savedProxy = yahoo::proxy();
    yahoo::setProxy({});
  }
  void TearDown() override {
    // The clock goes back first, so the calls after it cannot run a clock function that refers to
    // a finished test's locals.
    yahoo::setClock({});
    yahoo::resetSession();
    yahoo::setLimits(saved);
    yahoo::setProxy(savedProxy);
  }

  // A service that grants the session kCookieValue / kCrumb and counts its hand-shakes.
  void grantSession() {
    // The reply is a 404 on purpose: the client has to take the cookies from the headers whatever
    // the status. The comma inside the Expires date also means that a Set-Cookie header cannot be
    // split at commas.
    server.on(kCookiePath, [this](const HttpServer::Request&) {
      ++cookieRequests;
      HttpServer::Reply r = HttpServer::Reply::text("gone", 404);
      r.headers.emplace_back("Set-Cookie", std::string(kCookieValue) + "; Expires=Tue, 1 Jan 2036 00:00:00 GMT; Path=/");
      r.headers.emplace_back("Set-Cookie", "B=two; Path=/; Secure");
      return r;
    });
    server.on(kCrumbPath, [this](const HttpServer::Request& req) {
      ++crumbRequests;
      // The Cookie header must match exactly: name and value pairs only, attributes stripped, in
      // the order they were set, joined by "; ". B is marked Secure and is still expected over
      // this plain HTTP connection. Anything else gets a 401 and no crumb, so a wrong header shows
      // up as a failed hand-shake.
      if (req.header("Cookie") != std::string(kCookieValue) + "; B=two") return HttpServer::Reply::text("", 401);
      return HttpServer::Reply::text(kCrumb);
    });
  }

  std::vector<HttpServer::Request> requestsTo(std::string_view path) const {
    std::vector<HttpServer::Request> out;
    for (auto& r : server.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  yahoo::Limits saved;
  yahoo::Proxies savedProxy;
  // Must be declared before the two environment overrides, because their initialisers ask it for
  // its address. Members are destroyed in reverse order, so the overrides are also undone before
  // the server goes away.
  HttpServer server;
  ScopedEnv url{"QUORVEX_YAHOO_URL", server.base()};
  ScopedEnv cookieUrl{"QUORVEX_YAHOO_COOKIE_URL", server.url("/fc")};
  // Atomic because the handlers raise the counts while the server answers, which need not happen
  // on the thread that reads them.
  std::atomic<int> cookieRequests{0};
  std::atomic<int> crumbRequests{0};
};

// ---- chart ----

TEST_F(YahooTest, IntradayChartDropsBarsWithoutPricesAndLabelsBarsAtTheirInstants) {
  // 2024-03-14 13:30, 13:31 and 13:32 UTC; the middle bar has no prices.
  server.on("/v8/finance/chart/AAPL",
            HttpServer::Reply::json(chartOf("America/New_York", "[1710423000, 1710423060, 1710423120]",
                                            R"({"open": [10, null, 11.5], "high": [10.5, null, 12],
                                                "low": [9.5, null, 11], "close": [10.25, null, 11.75],
                                                "volume": [1000, null, 0]})")));
  const yahoo::PriceHistory h = yahoo::Ticker("AAPL").history("1d", "1m");

  auto reqs = server.requests();
  // A single request shows that a chart needs no cookie or crumb. The check is fatal because the
  // next line reads the first element.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, (HttpServer::Fields{{"range", "1d"},
                                               {"interval", "1m"},
                                               {"includePrePost", "false"},
                                               {"events", "div,splits"}}));
  ASSERT_EQ(h.zone, date::locate_zone("America/New_York"));
  EXPECT_EQ(h.table.columns(), (std::vector<std::string>{"Open", "High", "Low", "Close", "Volume"}));
  EXPECT_EQ(labelTexts(h), (std::vector<std::string>{"2024-03-14 09:30:00-04:00", "2024-03-14 09:32:00-04:00"}));
  EXPECT_EQ(h.table.record(0), Value::parse(R"({"Open": 10.0, "High": 10.5, "Low": 9.5, "Close": 10.25,
                                                "Volume": 1000})"));
  EXPECT_TRUE(h.table.at(0, "Open").is_number_float());  // whole prices come as reals too
  // The last bar traded nothing, and its volume of 0 must stay a number: only absent prices drop a
  // bar, so zero is not treated like null.
  EXPECT_EQ(h.table.at(1, "Volume"), Value(0));
}

TEST_F(YahooTest, DailyChartIsAdjustedAndLabelledAtMidnightOfTheExchangeDate) {
  // 2024-03-14 13:30 UTC, and 2024-03-16 02:00 UTC, which is still the 15th in New York.
  server.on("/v8/finance/chart/AAPL",
            HttpServer::Reply::json(chartOf("America/New_York", "[1710423000, 1710554400]",
                                            R"({"open": [100, 50], "high": [110, 60], "low": [90, 40],
                                                "close": [100, 50], "volume": [5, 6]})",
                                            R"(, "adjclose": [{"adjclose": [50, null]}])")));
  // The daily interval is what makes the labels dates. The second bar is at 22:00 on the 15th in
  // New York, so taking the date in UTC would label it the 16th. The first bar's factor is 50 /
  // 100, which turns a high of 110 into 55 and a low of 90 into 45, while its volume stays 5.
  const yahoo::PriceHistory h = yahoo::Ticker("AAPL").history("5d", "1d");
  EXPECT_EQ(labelTexts(h), (std::vector<std::string>{"2024-03-14 00:00:00-04:00", "2024-03-15 00:00:00-04:00"}));
  // The adjusted close replaces the close, and the ratio 0.5 scales open, high and low.
  EXPECT_EQ(h.table.record(0), Value::parse(R"({"Open": 50.0, "High": 55.0, "Low": 45.0, "Close": 50.0,
                                                "Volume": 5})"));
  // A bar without an adjusted close keeps its prices.
  EXPECT_EQ(h.table.at(1, "Close"), Value(50.0));
  EXPECT_EQ(h.table.at(1, "High"), Value(60.0));
}

// A zone name that the time zone database does not know is no error: the bars are kept and UTC
// stands in, so 1710423000 reads 13:30 instead of a local time.
TEST_F(YahooTest, ChartInAnUnknownZoneIsWrittenInUtc) {
  server.on("/v8/finance/chart/AAPL",
            HttpServer::Reply::json(chartOf("Mars/Olympus", "[1710423000]",
                                            R"({"open": [1], "high": [1], "low": [1], "close": [1], "volume": [1]})")));
  const yahoo::PriceHistory h = yahoo::Ticker("AAPL").history("1d", "1m");
  EXPECT_EQ(h.zone, date::locate_zone("UTC"));
  EXPECT_EQ(labelTexts(h), (std::vector<std::string>{"2024-03-14 13:30:00+00:00"}));
}

// Having no bars is a valid answer and must not throw. The cases reach it in different ways: no
// timestamp list, no result at all, an empty list, timestamps that are text, out of range or null,
// and a bar with a volume of 7 but no price, which shows that volume alone does not keep a bar.
TEST_F(YahooTest, ChartWithoutBarsIsAnEmptyTable) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty 1-minute shape",
       R"({"chart": {"result": [{"meta": {"exchangeTimezoneName": "America/New_York", "dataGranularity": "1m"},
                                 "indicators": {"quote": [{}]}}], "error": null}})"},
      {"null result", R"({"chart": {"result": null, "error": null}})"},
      {"empty timestamps", chartOf("America/New_York", "[]", "{}")},
      {"timestamps that are no instants",
       chartOf("America/New_York", R"(["x", 1e300, null])",
               R"({"open": [1, 1, 1], "high": [1, 1, 1], "low": [1, 1, 1], "close": [1, 1, 1]})")},
      {"every price null",
       chartOf("America/New_York", "[1710423000]",
               R"({"open": [null], "high": [null], "low": [null], "close": [null], "volume": [7]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering a path again replaces its earlier reply, which lets the cases share one server.
    server.on("/v8/finance/chart/AAPL", HttpServer::Reply::json(c.body));
    const yahoo::PriceHistory h = yahoo::Ticker("AAPL").history("1d", "1m");
    EXPECT_TRUE(h.table.empty());
    // The columns are there even without rows, so callers can look them up by name without first
    // testing for an empty table.
    EXPECT_EQ(h.table.columns(), (std::vector<std::string>{"Open", "High", "Low", "Close", "Volume"}));
    // The null result carries no zone name at all, yet the zone must still point at something,
    // since callers use it to write labels.
    EXPECT_NE(h.zone, nullptr);
  }
}

TEST_F(YahooTest, ChartFailuresBecomeErrorsThatSayWhy) {
  // Served with both 404 and 200 below: the description in the error object decides the message,
  // and the HTTP status is named only when there is no such object.
  const std::string delisted =
      R"({"chart": {"result": null, "error": {"code": "Not Found",
          "description": "No data found, symbol may be delisted"}}})";
  const struct {
    const char* name;
    HttpServer::Reply reply;
    std::string expected;
  } cases[] = {
      {"404 with the error object", HttpServer::Reply::json(delisted, 404), "No data found, symbol may be delisted"},
      {"200 with the error object", HttpServer::Reply::json(delisted, 200), "No data found, symbol may be delisted"},
      {"404 without one", HttpServer::Reply::text("nope", 404), "HTTP 404 from the Yahoo Finance chart for AAPL"},
      {"429", HttpServer::Reply::text("Too Many Requests", 429), "Too Many Requests"},
      {"500", HttpServer::Reply::text("oops", 500), "HTTP 500 from the Yahoo Finance chart for AAPL"},
      {"not JSON", HttpServer::Reply::text("<html>hello</html>"), "not a JSON object"},
      {"a JSON list", HttpServer::Reply::json("[1, 2]"), "not a JSON object"},
  };
  // The last two cases come with status 200, so success is not judged by the status alone. "[1,
  // 2]" is valid JSON but no object, and it is refused with the same words as an HTML page.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/v8/finance/chart/AAPL", c.reply);
    EXPECT_THAT(errorOf([] { yahoo::Ticker("AAPL").history("1d", "1m"); }), HasSubstr(c.expected));
  }
}

TEST_F(YahooTest, StalledServiceFailsWithinTheLimits) {
  yahoo::setLimits({0.2, 0.2, 0.2});
  server.on("/v8/finance/chart/AAPL", [](const HttpServer::Request&) {
    HttpServer::Reply r;
    r.stall = true;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string message = errorOf([] { yahoo::Ticker("AAPL").history("1d", "1m"); });
  // The bound is far above the 0.2 second limits, so a slow machine does not fail the test, yet a
  // request that ignored its limits would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(message, HasSubstr("the Yahoo Finance chart for AAPL failed"));
  EXPECT_THAT(message, HasSubstr("time"));
}

TEST_F(YahooTest, ClosedPortIsAnError) {
  // Hides the fixture's override until the end of the scope. It works only because the client
  // reads the variable when it is used and not once at start-up.
  ScopedEnv closed{"QUORVEX_YAHOO_URL", "http://127.0.0.1:" + std::to_string(HttpServer::closedPort())};
  EXPECT_THAT(errorOf([] { yahoo::Ticker("AAPL").history("1d", "1m"); }),
              HasSubstr("the Yahoo Finance chart for AAPL failed"));
  // Only the summary address is closed here; the cookie address still leads to the fixture's
  // server. Which request fails first is therefore left open, and just the common word is checked.
  EXPECT_THAT(errorOf([] { yahoo::Ticker("AAPL").calendar(); }), HasSubstr("failed"));
}

// A slash left as it is would split the symbol into two segments, and a question mark would start
// the query. So "X/Y?z" has to arrive as X%2FY%3Fz, while the dot in BRK.B needs no encoding.
TEST_F(YahooTest, SymbolIsEncodedAsOnePathSegment) {
  const struct {
    const char* symbol;
    const char* path;
  } cases[] = {{"BRK.B", "/v8/finance/chart/BRK.B"}, {"^VIX", "/v8/finance/chart/%5EVIX"},
               {"A B", "/v8/finance/chart/A%20B"}, {"X/Y?z", "/v8/finance/chart/X%2FY%3Fz"}};
  // Answers whatever path arrives, so a wrongly encoded symbol shows up in the path comparison
  // below and not as an error for an unknown path.
  server.otherwise([](const HttpServer::Request&) {
    return HttpServer::Reply::json(R"({"chart": {"result": null, "error": null}})");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    server.clearRequests();
    yahoo::Ticker(c.symbol).history("1d", "1m");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, c.path);
  }
}

TEST_F(YahooTest, RequestsGoThroughTheProxyOfTheirScheme) {
  testsupport::HttpProxy relay;
  // The "https" entry leads nowhere: a request that took it would fail.
  const yahoo::Proxies proxies{{"https", "http://127.0.0.1:" + std::to_string(HttpServer::closedPort())},
                               {"http", relay.url()}};
  yahoo::setProxy(proxies);
  EXPECT_EQ(yahoo::proxy(), proxies);
  server.on("/v8/finance/chart/AAPL", HttpServer::Reply::json(R"({"chart": {"result": null, "error": null}})"));
  EXPECT_TRUE(yahoo::Ticker("AAPL").history("1d", "1m").table.empty());
  ASSERT_EQ(relay.connectCount(), 1u);
  // The relay is asked for the server's own host and port, which shows that the request took the
  // "http" entry, the scheme of the service address, on its way to the fixture's server.
  EXPECT_EQ(relay.connects()[0].target, "127.0.0.1:" + std::to_string(server.port()));

  yahoo::setProxy({});  // an empty setting connects directly
  EXPECT_TRUE(yahoo::Ticker("AAPL").history("1d", "1m").table.empty());
  EXPECT_EQ(relay.connectCount(), 1u);
  // Both charts reached the server although the relay saw only the first, so the second one went
  // there directly.
  EXPECT_EQ(server.requestCount(), 2u);
}

// ---- quote summary: session ----

TEST_F(YahooTest, QuoteSummarySendsCookieAndCrumbAndShakesHandsOnce) {
  grantSession();
  server.on(kSummaryPath, [](const HttpServer::Request& req) {
    // One path serves both modules, and the query parameter alone tells them apart. The empty
    // history list in the other reply is what makes earningsHistory() return no value instead of
    // an empty table.
    if (req.param("modules") == "calendarEvents")
      return HttpServer::Reply::json(
          R"({"quoteSummary": {"result": [{"calendarEvents": {"earnings": {"earningsAverage": 1.5}}}], "error": null}})");
    return HttpServer::Reply::json(R"({"quoteSummary": {"result": [{"earningsHistory": {"history": []}}], "error": null}})");
  });
  yahoo::Ticker ticker("AAPL");
  EXPECT_EQ(ticker.calendar(), Value::parse(R"({"Earnings Average": 1.5})"));
  EXPECT_EQ(ticker.earningsHistory(), std::nullopt);

  // Two summary calls but one cookie and one crumb request: the second call reuses the session
  // that the first one obtained.
  EXPECT_EQ(cookieRequests, 1);
  EXPECT_EQ(crumbRequests, 1);
  auto summaries = requestsTo(kSummaryPath);
  ASSERT_EQ(summaries.size(), 2u);
  for (const auto& r : summaries) {
    EXPECT_EQ(r.param("crumb"), kCrumb);
    EXPECT_EQ(r.header("Cookie"), std::string(kCookieValue) + "; B=two");
  }
  EXPECT_EQ(summaries[0].param("modules"), "calendarEvents");
  EXPECT_EQ(summaries[1].param("modules"), "earningsHistory");
}

TEST_F(YahooTest, ConcurrentCallersShareOneHandShake) {
  grantSession();
  // Replaces the crumb handler that grantSession() has just registered, to add the delay. The
  // cookie check goes with it, so this test looks only at the number of hand-shakes.
  server.on(kCrumbPath, [this](const HttpServer::Request&) {
    ++crumbRequests;
    HttpServer::Reply r = HttpServer::Reply::text(kCrumb);
    r.delay = std::chrono::milliseconds(100);  // keeps the hand-shake open while the others arrive
    return r;
  });
  server.on(kSummaryPath, HttpServer::Reply::json(
                              R"({"quoteSummary": {"result": [{"calendarEvents": {"earnings": {"earningsLow": 1}}}]}})"));
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (yahoo::Ticker("AAPL").calendar() == Value::parse(R"({"Earnings Low": 1})")) ++answered;
    });
  for (auto& t : callers) t.join();
  // EXPECT macros stay out of the threads; each thread only counts its right answer, and the total
  // is compared after the joins. Four answers from one crumb request mean that three callers
  // waited for the first.
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(crumbRequests, 1);
  for (const auto& r : requestsTo(kSummaryPath)) EXPECT_EQ(r.param("crumb"), kCrumb);
}

// A service that never answers: the first caller's hand-shake waits out its time-out, and every
// caller that waited on it takes its failure rather than shaking hands again; so does a caller
// that comes within one time-out after it. Once that span has passed on the (manual) clock, a new
// call shakes hands again. Connections are counted: the silent server reads nothing.
TEST_F(YahooTest, CallersOfAFailedHandShakeTakeItsFailureForOneTimeOut) {
  // The first two limits run in real time and end the silent request after a fraction of a second.
  // Only the life of the failure is measured on the manual clock, so the test never waits 30
  // seconds.
  yahoo::setLimits({0.2, 0.2, 30});  // the failure stands for 30 s of the manual clock
  // Held as a plain tick count so that it can be atomic: the caller threads read it through the
  // clock function. It stays at 0 until they have joined, which puts the failure at time 0.
  std::atomic<std::chrono::steady_clock::time_point::rep> ticks{0};
  yahoo::setClock([&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); });
  testsupport::HttpServer silent({.silent = true});
  ScopedEnv query{"QUORVEX_YAHOO_URL", silent.base()};
  ScopedEnv cookies{"QUORVEX_YAHOO_COOKIE_URL", silent.url("/fc")};

  const std::vector<std::string> symbols = {"AAPL", "MSFT", "NVDA", "ÉLAN", "株式"};
  // Sized before the threads start, so each one writes to its own element and no lock is needed.
  std::vector<std::string> errors(symbols.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    callers.emplace_back([&, i] { errors[i] = errorOf([&] { yahoo::Ticker(symbols[i]).calendar(); }); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(silent.connectionCount(), 1u) << "each caller shook hands of its own";
  EXPECT_THAT(errors[0], HasSubstr("the Yahoo Finance cookie request failed"));
  // The texts can be equal for different symbols because the failure belongs to the cookie
  // request, which names no symbol.
  for (const std::string& e : errors) EXPECT_EQ(e, errors[0]);

  // Within the span: the same failure, nothing asked.
  ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(29)).count();
  EXPECT_EQ(errorOf([] { yahoo::Ticker("TSLA").earningsHistory(); }), errors[0]);
  EXPECT_EQ(silent.connectionCount(), 1u);

  // After it: one new hand-shake, which fails once more.
  ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(31)).count();
  EXPECT_EQ(errorOf([] { yahoo::Ticker("TSLA").calendar(); }), errors[0]);
  EXPECT_EQ(silent.connectionCount(), 2u);
  // The clock function refers to `ticks`, which is gone once this body returns, while TearDown
  // runs only later. It has to be removed here, after the last call that needs it.
  yahoo::setClock({});
}

// A refusal is recognised by status 401 or 403, or by the description "Invalid Crumb" under
// another status such as 400. The client then drops the session, shakes hands again and repeats
// the summary request once.
TEST_F(YahooTest, RefusedSessionIsFetchedAnewOnce) {
  const struct {
    const char* name;
    HttpServer::Reply refusal;
  } cases[] = {
      {"401", HttpServer::Reply::json(R"({"finance": {"result": null, "error": {"code": "Unauthorized",
                                          "description": "Invalid Crumb"}}})", 401)},
      {"403", HttpServer::Reply::text("Forbidden", 403)},
      {"Invalid Crumb with 400", HttpServer::Reply::json(R"({"finance": {"result": null, "error": {"code": "Bad Request",
                                          "description": "Invalid Crumb"}}})", 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case would start with the crumb left over from the first and never
    // ask for "crumb1".
    yahoo::resetSession();
    server.clearRequests();
    std::atomic<int> crumbs{0}, summaries{0};
    server.on(kCookiePath, HttpServer::Reply::text("", 404));
    // The crumbs are numbered so that the requests show which hand-shake they used. The handlers
    // refer to counters of this round, and the next round registers new ones before it makes a
    // call.
    server.on(kCrumbPath, [&](const HttpServer::Request&) {
      return HttpServer::Reply::text("crumb" + std::to_string(++crumbs));
    });
    server.on(kSummaryPath, [&, refusal = c.refusal](const HttpServer::Request&) {
      // Only the first summary request is refused, so the calendar below can come from nothing but
      // the repeated one.
      if (++summaries == 1) return refusal;
      return HttpServer::Reply::json(
          R"({"quoteSummary": {"result": [{"calendarEvents": {"earnings": {"revenueAverage": {"raw": 7, "fmt": "7"}}}}]}})");
    });
    EXPECT_EQ(yahoo::Ticker("AAPL").calendar(), Value::parse(R"({"Revenue Average": 7})"));
    auto sent = requestsTo(kSummaryPath);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].param("crumb"), "crumb1");
    EXPECT_EQ(sent[1].param("crumb"), "crumb2");
    EXPECT_EQ(sent[0].header("Cookie"), std::nullopt);  // the cookie page set none
  }
}

TEST_F(YahooTest, SessionRefusedTwiceFailsWithoutShowingCookieOrCrumb) {
  grantSession();
  server.on(kSummaryPath, HttpServer::Reply::text("Unauthorized", 401));
  const std::string message = errorOf([] { yahoo::Ticker("AAPL").earningsHistory(); });
  EXPECT_THAT(message, HasSubstr("refused"));
  EXPECT_THAT(message, Not(HasSubstr(kCrumb)));
  EXPECT_THAT(message, Not(HasSubstr("Secret")));
  // Two crumbs and two summary requests: one renewal is tried, and the second refusal is final, so
  // a service that keeps refusing cannot cause an endless loop.
  EXPECT_EQ(crumbRequests, 2);
  EXPECT_EQ(requestsTo(kSummaryPath).size(), 2u);
}

TEST_F(YahooTest, CrumbThatIsNoCrumbFailsTheRequest) {
  const struct {
    const char* name;
    HttpServer::Reply reply;
    const char* expected;
  } cases[] = {
      {"empty body", HttpServer::Reply::text(""), "gave no crumb"},
      {"blank body", HttpServer::Reply::text(" \n"), "gave no crumb"},
      {"HTML page", HttpServer::Reply::text("<html><body>Sign in</body></html>", 200, "text/html"), "gave no crumb"},
      {"error status", HttpServer::Reply::text("Too many", 429), "Too Many Requests"},
  };
  // A cookie page that sets no cookie does not stop the hand-shake: the client goes on to ask for
  // the crumb, which is where these cases fail.
  server.on(kCookiePath, HttpServer::Reply::text("", 404));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    yahoo::resetSession();  // the last case's failed hand-shake would stand
    server.clearRequests();
    server.on(kCrumbPath, c.reply);
    EXPECT_THAT(errorOf([] { yahoo::Ticker("AAPL").calendar(); }), HasSubstr(c.expected));
    // Without a usable crumb the summary must not be requested at all.
    EXPECT_TRUE(requestsTo(kSummaryPath).empty());
  }
}

// A ticker serves one line: once the service gave it no session or no answer, its later calls
// fail at once with the same text and ask nothing; a new ticker (the next line) asks again, but
// for a failed hand-shake only once its failure no longer stands (see the test above). An answer
// that is an error (500) is no such failure: the next call asks anew.
TEST_F(YahooTest, TickerThatGotNoSessionOrNoAnswerAsksNoMore) {
  // A failed hand-shake stands for the third limit, here 1 s. The new ticker further down has to
  // call within that second to be given the same failure, and the stalled cases use up only 0.3 s.
  yahoo::setLimits({0.3, 0.3, 1});
  HttpServer::Reply stalled;
  stalled.stall = true;
  const struct {
    const char* name;
    const char* path;  // where the failure is served
    HttpServer::Reply reply;
    const char* cause;
    bool learned;
  } cases[] = {
      {"cookie request unanswered", kCookiePath, stalled, "the Yahoo Finance cookie request failed", true},
      {"crumb unanswered", kCrumbPath, stalled, "the Yahoo Finance crumb request failed", true},
      {"crumb rate limited", kCrumbPath, HttpServer::Reply::text("Too many", 429), "Too Many Requests", true},
      {"no crumb", kCrumbPath, HttpServer::Reply::text("<html>Sign in</html>", 200, "text/html"), "gave no crumb", true},
      {"session refused twice", kSummaryPath, HttpServer::Reply::text("Unauthorized", 401), "refused", true},
      {"quote summary unanswered", kSummaryPath, stalled, "the Yahoo Finance calendarEvents for AAPL failed", true},
      {"quote summary error", kSummaryPath, HttpServer::Reply::text("oops", 500), "HTTP 500", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    yahoo::resetSession();
    grantSession();
    server.on(kSummaryPath, HttpServer::Reply::json(R"({"quoteSummary": {"result": [{}], "error": null}})"));
    // Must come after the working replies above, since the latest registration for a path wins:
    // this breaks exactly one step and leaves the others intact.
    server.on(c.path, c.reply);
    server.clearRequests();
    yahoo::Ticker ticker("AAPL");
    const std::string first = errorOf([&] { ticker.calendar(); });
    EXPECT_THAT(first, HasSubstr(c.cause));
    // Taken after the first failure, because the number of requests made so far differs from case
    // to case. What counts is whether the second call adds to it.
    const std::size_t asked = server.requestCount();
    const std::string second = errorOf([&] { ticker.earningsHistory(); });
    if (c.learned) {
      EXPECT_EQ(second, first);
      EXPECT_EQ(server.requestCount(), asked) << "the line asked again";
      // A chart needs no session, but a service that does not answer is not asked again either.
      if (std::string_view(c.path) == kSummaryPath && c.reply.stall) {
        EXPECT_EQ(errorOf([&] { ticker.history("1d", "1m"); }), first);
        EXPECT_EQ(server.requestCount(), asked);
      }
    } else {
      EXPECT_GT(server.requestCount(), asked);
    }
    // The next line's ticker asks again; after a failed hand-shake, once its failure is gone.
    server.clearRequests();
    // A failure in the cookie or crumb step is shared by all tickers, so a new one gets the same
    // text without a request until the session is reset. A failure of the summary itself belongs
    // to the ticker that met it.
    if (std::string_view(c.path) != kSummaryPath) {
      EXPECT_EQ(errorOf([&] { yahoo::Ticker("AAPL").calendar(); }), first);
      EXPECT_EQ(server.requestCount(), 0u);
      yahoo::resetSession();
    }
    // The faulty reply is still registered, so this call is expected to fail again, and errorOf()
    // would report it if it did not. The check after it is that the service was asked.
    errorOf([&] { yahoo::Ticker("AAPL").calendar(); });
    EXPECT_GT(server.requestCount(), 0u);
  }
}

TEST_F(YahooTest, QuoteSummaryErrorObjectNamesTheService) {
  grantSession();
  server.on("/v10/finance/quoteSummary/NOPE",
            HttpServer::Reply::json(R"({"quoteSummary": {"result": null, "error": {"code": "Not Found",
                                       "description": "Quote not found for symbol: NOPE"}}})", 404));
  // Compared in full: the service's description is the whole message, with no status or prefix
  // added.
  EXPECT_EQ(errorOf([] { yahoo::Ticker("NOPE").calendar(); }), "Quote not found for symbol: NOPE");
  server.on(kSummaryPath, HttpServer::Reply::text("down", 503));
  EXPECT_THAT(errorOf([] { yahoo::Ticker("AAPL").calendar(); }), HasSubstr("HTTP 503 from"));
}

// ---- quote summary: modules ----

TEST_F(YahooTest, CalendarReadsRawValuesAndKeepsNullsApartFromAbsentOnes) {
  grantSession();
  server.on(kSummaryPath, HttpServer::Reply::json(R"({"quoteSummary": {"result": [{"calendarEvents": {"earnings": {
      "earningsDate": [{"raw": 1746010740, "fmt": "2025-04-30"}, 1746446400],
      "earningsAverage": {"raw": 1.61696, "fmt": "1.62"}, "earningsLow": null, "earningsHigh": {},
      "revenueAverage": 94076168920, "revenueLow": {"raw": null}}}}], "error": null}})"));
  // "Earnings Low" was null and "Revenue Low" had a null raw value, so both stay as null.
  // "Earnings High" came as {} and the high revenue did not come at all, so neither has a key. The
  // average is the raw 1.61696 and not the rounded text 1.62.
  EXPECT_EQ(yahoo::Ticker("AAPL").calendar(), Value::parse(R"({"Earnings Date": ["2025-04-30", "2025-05-05"],
      "Earnings Average": 1.61696, "Earnings Low": null, "Revenue Average": 94076168920, "Revenue Low": null})"));
}

// One reader for every date of the service, in both modules: a date is epoch seconds (bare or
// raw) or, without raw seconds, its text; null and {} are no date; anything else cannot be read
// and is empty with a warning naming it, never shown as the value it came as.
TEST_F(YahooTest, DatesAreReadOneWayInBothModules) {
  struct Case {
    const char* cell;
    const char* date;  // nullptr: empty
    bool warned;
  };
  const Case cases[] = {
      {"1746010740", "2025-04-30", false},
      {"1746010740.9", "2025-04-30", false},
      {R"({"raw": 1746010740, "fmt": "2025-04-30"})", "2025-04-30", false},
      {R"({"raw": 1746010740})", "2025-04-30", false},
      {R"({"fmt": "2025-10-29"})", "2025-10-29", false},
      {R"("2025-10-29")", "2025-10-29", false},
      {"null", nullptr, false},
      {"{}", nullptr, false},
      {R"({"raw": null, "fmt": "2025-10-29"})", nullptr, true},
      {R"({"raw": null})", nullptr, true},
      {R"({"raw": "1746010740"})", nullptr, true},
      {R"({"raw": "x"})", nullptr, true},
      {R"({"raw": 1e300})", nullptr, true},
      {R"({"raw": true})", nullptr, true},
      {R"({"raw": {"raw": 1746010740}})", nullptr, true},
      {"1e300", nullptr, true},
      {"-1e300", nullptr, true},
      {"true", nullptr, true},
      {"[1746010740]", nullptr, true},
      {R"({"fmt": "soon"})", nullptr, true},
      {R"({"fmt": "2025-02-30"})", nullptr, true},
      {R"({"fmt": 20251029})", nullptr, true},
      {R"("x")", nullptr, true},
      {R"("2025-10-29 00:00:00")", nullptr, true},
  };
  grantSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    // Created anew for each cell and before the calls, so the warnings counted below belong to
    // this case alone.
    hobkit::log::Capture log;
    // The same cell goes into both modules. The average and the epsActual beside it give the
    // calendar and the row some content of their own, so both results exist even when the date is
    // empty.
    server.on(kSummaryPath, HttpServer::Reply::json(std::string(R"({"quoteSummary": {"result": [{
        "calendarEvents": {"earnings": {"earningsDate": [)") + c.cell + R"(], "earningsAverage": 1.5}},
        "earningsHistory": {"history": [{"epsActual": {"raw": 2.4}, "quarter": )" + c.cell + R"(}]}}],
        "error": null}})"));
    const Value expected = c.date ? Value(c.date) : Value();
    const auto calendar = yahoo::Ticker("AAPL").calendar();
    ASSERT_TRUE(calendar.has_value());
    // An unreadable date leaves a null in its place, and the list keeps its length.
    EXPECT_EQ(calendar->at("Earnings Date"), Value::array({expected}));
    const auto table = yahoo::Ticker("AAPL").earningsHistory();
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->labels(), std::vector<Value>{expected});
    const auto warnings = log.messages(hobkit::log::Level::warning);
    if (!c.warned) {
      EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
      continue;
    }
    // One warning per module, each naming what was unreadable and the value as it came.
    const std::string shown = Value::parse(c.cell).dump();
    ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "Yahoo Finance gave an earnings date of AAPL as " + shown + ", which is no date: left empty");
    EXPECT_EQ(warnings[1], "Yahoo Finance gave the quarter of an earnings-history row of AAPL as " + shown +
                               ", which is no date: left empty");
  }
}

// Rows keep the order of their quarters; those whose quarter is no date follow, unlabelled (not
// by the row's number).
TEST_F(YahooTest, HistoryRowsWithoutADateFollowTheDatedOnes) {
  grantSession();
  server.on(kSummaryPath, HttpServer::Reply::json(R"({"quoteSummary": {"result": [{"earningsHistory": {"history": [
        {"epsActual": {"raw": 2.4}, "quarter": {"fmt": "2024-12-31"}},
        {"epsActual": {"raw": 1.3}, "quarter": {"fmt": "Q3"}},
        {"epsActual": {"raw": 1.5}, "quarter": {"raw": 1711843200}},
        {"epsActual": {"raw": 1.1}},
        {"epsActual": {"raw": 1.4}, "quarter": "2024-06-30"}]}}], "error": null}})"));
  const auto table = yahoo::Ticker("AAPL").earningsHistory();
  ASSERT_TRUE(table.has_value());
  // Sorted by date whichever form the quarter came in: raw 1711843200 is 2024-03-31 and goes
  // before the plain text 2024-06-30. The row with "Q3" and the one with no quarter get null
  // labels and keep their order of arrival, 1.3 before 1.1.
  EXPECT_EQ(table->labels(), (std::vector<Value>{"2024-03-31", "2024-06-30", "2024-12-31", nullptr, nullptr}));
  EXPECT_EQ(table->at(3, "epsActual"), Value(1.3));
  EXPECT_EQ(table->at(4, "epsActual"), Value(1.1));
}

// The last body has an earnings object whose only entry is {}. That counts as absent, so nothing
// is left and the result is no calendar rather than an empty one.
TEST_F(YahooTest, CalendarIsNullWhenTheServiceHasNone) {
  const char* bodies[] = {
      R"({"quoteSummary": {"result": null, "error": null}})",
      R"({"quoteSummary": {"result": [{}], "error": null}})",
      R"({"quoteSummary": {"result": [{"calendarEvents": {"maxAge": 1}}], "error": null}})",
      R"({"quoteSummary": {"result": [{"calendarEvents": {"earnings": {"earningsHigh": {}}}}], "error": null}})",
  };
  grantSession();
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    server.on(kSummaryPath, HttpServer::Reply::json(body));
    EXPECT_EQ(yahoo::Ticker("AAPL").calendar(), std::nullopt);
  }
}

TEST_F(YahooTest, EarningsHistoryIsOldestFirstWithCellsAsTheyCame) {
  grantSession();
  server.on(kSummaryPath, HttpServer::Reply::json(R"({"quoteSummary": {"result": [{"earningsHistory": {"history": [
      {"epsActual": {"raw": 2.4}, "epsEstimate": {"raw": 2.34}, "epsDifference": {"raw": 0.06},
       "surprisePercent": {"raw": 0.0252}, "quarter": {"raw": 1735603200, "fmt": "2024-12-31"}},
      {"epsActual": "n/a", "epsEstimate": {}, "surprisePercent": null, "quarter": {"raw": 1711843200}},
      {"epsActual": 1.4, "epsEstimate": 1.34, "epsDifference": 0.06, "surprisePercent": 0.0441, "quarter": 1719705600}
  ]}}], "error": null}})"));
  const auto table = yahoo::Ticker("AAPL").earningsHistory();
  ASSERT_TRUE(table.has_value());
  // The quarter is not among the columns because it has become the row label.
  EXPECT_EQ(table->columns(), (std::vector<std::string>{"epsActual", "epsEstimate", "epsDifference", "surprisePercent"}));
  EXPECT_EQ(table->labels(), (std::vector<Value>{"2024-03-31", "2024-06-30", "2024-12-31"}));
  // Text such as "n/a" is kept as it came, while {}, null and a key that is not there, like
  // epsDifference in this row, all become null. Unlike the calendar, a table row keeps the column
  // for an absent value.
  EXPECT_EQ(table->record(0), Value::parse(R"({"epsActual": "n/a", "epsEstimate": null, "epsDifference": null,
                                                "surprisePercent": null})"));
  EXPECT_EQ(table->record(2), Value::parse(R"({"epsActual": 2.4, "epsEstimate": 2.34, "epsDifference": 0.06,
                                                "surprisePercent": 0.0252})"));
}

// ---- recorded answers of the service ----

class YahooReferenceTest : public YahooTest {
 protected:
  // The service's document of a recorded answer; skips the test when the recordings are absent.
  std::string recorded(const std::string& name) {
    const auto path = testsupport::referenceData("yahoo") / name;
    std::ifstream in(path);
    // The empty string is the signal that RECORDED_OR_SKIP tests. A recording that exists but
    // lacks the expected keys throws from at() and fails the test instead of skipping it.
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return Value::parse(text.str()).at("response").at("bodyJson").dump();
  }
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside recorded() it
// would not end the test. It expands to a declaration and an if, so `var` stays visible to the
// rest of the test body.
#define RECORDED_OR_SKIP(var, name)                          \
  const std::string var = recorded(name);                    \
  if (var.empty()) GTEST_SKIP() << testsupport::referenceAbsent(testsupport::referenceData("yahoo") / name)

TEST_F(YahooReferenceTest, DailyChartAcrossTheSplit) {
  RECORDED_OR_SKIP(body, "chart-AAPL-2020-08-31-to-2020-11-07.json");
  server.on("/v8/finance/chart/AAPL", HttpServer::Reply::json(body));
  const yahoo::PriceHistory h = yahoo::Ticker("AAPL").history("3mo", "1d");
  ASSERT_EQ(h.table.size(), 49u);
  const auto labels = labelTexts(h);
  // The offset changes from -04:00 to -05:00 between the first and last bar because daylight
  // saving time ended in between. Each label must take the offset of its own date.
  EXPECT_EQ(labels.front(), "2020-08-31 00:00:00-04:00");
  EXPECT_EQ(labels.back(), "2020-11-06 00:00:00-05:00");
  EXPECT_NEAR(h.table.at(0, "Close").get<double>(), 125.8267, 1e-4);
  // The recorded open times adjusted close over close, about 124.40. The tolerance is tight
  // because both sides do the same arithmetic, whereas the closes are compared with rounded
  // figures.
  EXPECT_NEAR(h.table.at(0, "Open").get<double>(), 127.58000183105469 * 125.82673645019531 / 129.0399932861328, 1e-9);
  EXPECT_NEAR(h.table.at(48, "Close").get<double>(), 115.9342, 1e-4);
  EXPECT_EQ(h.table.at(0, "Volume"), Value(225702700));
}

TEST_F(YahooReferenceTest, EmptyMinuteChart) {
  RECORDED_OR_SKIP(body, "chart-AAPL-2025-02-01-to-2025-02-02-includePrePost-false-interval-1m.json");
  server.on("/v8/finance/chart/AAPL", HttpServer::Reply::json(body));
  const yahoo::PriceHistory h = yahoo::Ticker("AAPL").history("1d", "1m");
  EXPECT_TRUE(h.table.empty());
  // The table is empty, but the recorded answer still names its zone, so the UTC fallback must not
  // be used here.
  EXPECT_EQ(h.zone, date::locate_zone("America/New_York"));
}

TEST_F(YahooReferenceTest, CalendarEventsAndEarningsHistory) {
  RECORDED_OR_SKIP(calendar, "quoteSummary-calendarEvents-AAPL.json");
  RECORDED_OR_SKIP(history, "quoteSummary-earningsHistory-AAPL.json");
  grantSession();
  // Picks the recording by the requested module, so one ticker can read both over a single
  // session.
  server.on(kSummaryPath, [&](const HttpServer::Request& req) {
    return HttpServer::Reply::json(req.param("modules") == "calendarEvents" ? calendar : history);
  });
  yahoo::Ticker ticker("AAPL");
  EXPECT_EQ(ticker.calendar(), Value::parse(R"({"Earnings Date": ["2025-04-30", "2025-05-05"],
      "Earnings Average": 1.61696, "Earnings Low": 1.5, "Earnings High": 1.67,
      "Revenue Average": 94076168920, "Revenue Low": 89370000000, "Revenue High": 95903397000})"));
  const auto table = ticker.earningsHistory();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->labels(), (std::vector<Value>{"2024-03-31", "2024-06-30", "2024-09-30", "2024-12-31"}));
  EXPECT_EQ(table->record(0), Value::parse(R"({"epsActual": 1.53, "epsEstimate": 1.49923, "epsDifference": 0.03,
                                                "surprisePercent": 0.020499999})"));
  EXPECT_EQ(table->at(3, "epsActual"), Value(2.4));
}

}  // namespace
