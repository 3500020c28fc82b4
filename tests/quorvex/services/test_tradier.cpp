/*
 * Tests how a Tradier option chain answer becomes rows of strike, side and open interest, first
 * through the parser alone and then through the whole request. The parser throws invalid_argument
 * naming the cause when a body is not a chain, and leaves out single options whose open interest
 * cannot be counted. The service coroutine turns failures into an empty chain and a warning, so
 * its tests read the result and the captured log together. Address, token and time-out come from
 * environment variables that are set before the call. Cancellation alone must leave the coroutine
 * as an error.
 */
#include "quorvex/services/tradier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "support/await.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

namespace quorvex::services::tradier {
// Failure messages show an option as {strike, side, open interest}.
void PrintTo(const OpenInterest& o, std::ostream* os) { *os << "{" << o.strike << ", " << o.side << ", " << o.openInterest << "}"; }
}  // namespace quorvex::services::tradier

namespace {

namespace services = quorvex::services;
using services::tradier::OIChain;
using services::tradier::OpenInterest;
using services::tradier::parseTradierChain;
using testsupport::HttpServer;
using testsupport::ScopedEnv;
using ::testing::HasSubstr;


std::vector<std::string> warningsOf(const hobkit::log::Capture& log) { return log.messages(hobkit::log::Level::warning); }

// ---------------------------------------------------------------- parsing

TEST(TradierParse, OptionListKeepsTheAnswersOrder) {
  // The strikes are out of order on purpose, so a parser that sorted them would fail. The list
  // also mixes whole and fractional strikes, and open interest that is missing, null or written as
  // 7.0.
  auto chain = parseTradierChain(R"({"options": {"option": [
      {"symbol": "SPY260417P00505000", "strike": 505.0, "option_type": "put", "open_interest": 20, "bid": 1.2},
      {"symbol": "SPY260417C00500000", "strike": 500, "option_type": "call", "open_interest": 1234},
      {"symbol": "SPY260417P00500000", "strike": 500.5, "option_type": "put"},
      {"symbol": "SPY260417C00510000", "strike": 510.0, "option_type": "call", "open_interest": null},
      {"symbol": "SPY260417C00515000", "strike": 515.0, "option_type": "call", "open_interest": 7.0}
  ]}})");
  // Missing and null open interest both count as 0 and keep their option in the chain; 7.0 is
  // accepted as the whole number 7.
  EXPECT_EQ(chain, (OIChain{{505.0, "put", 20}, {500.0, "call", 1234}, {500.5, "put", 0}, {510.0, "call", 0},
                            {515.0, "call", 7}}));
}

TEST(TradierParse, SingleOptionObjectAndEmptyShapes) {
  // A lone option may come as a bare object instead of a list; it gives the same result as a list
  // of one.
  EXPECT_EQ(parseTradierChain(R"({"options": {"option": {"strike": 500.0, "option_type": "call", "open_interest": 9}}})"),
            (OIChain{{500.0, "call", 9}}));
  // These three shapes are valid answers that hold no options. They differ from a body where
  // "options" or "option" is absent altogether, which the next test expects to be refused.
  EXPECT_TRUE(parseTradierChain(R"({"options": null})").empty());
  EXPECT_TRUE(parseTradierChain(R"({"options": {"option": null}})").empty());
  EXPECT_TRUE(parseTradierChain(R"({"options": {"option": []}})").empty());
}

TEST(TradierParse, BodiesThatAreNoChainsAnswerAreRefusedWithTheirCause) {
  struct Case {
    const char* body;
    const char* cause;
  };
  // The cases go from the outermost shape inwards. An error names the option by its symbol if it
  // has one, otherwise by its position counted from 1. One malformed option refuses the whole
  // body, even when the options before it are good.
  const Case cases[] = {
      {"", "not JSON"},
      {"Invalid Access Token", "not JSON"},
      {R"({"options": {"option": [{"strike": 500.0, "option_type": "call", "open_int)", "not JSON"},
      {"[]", "no \"options\" member"},
      {"{}", "no \"options\" member"},
      {R"({"options": 5})", "\"options\" is neither an object nor null"},
      {R"({"options": {}})", "\"options\" has no \"option\" member"},
      {R"({"options": {"option": "none"}})", "\"option\" is neither a list nor an object"},
      {R"({"options": {"option": [1]}})", "option #1 is not an object"},
      {R"({"options": {"option": [{"option_type": "call"}]}})", "option #1 has no numeric \"strike\""},
      {R"({"options": {"option": [{"strike": 1, "option_type": "put"}, {"strike": "500", "option_type": "call"}]}})",
       "option #2 has no numeric \"strike\""},
      {R"({"options": {"option": [{"symbol": "SPY260417C00500000", "strike": 500.0}]}})",
       "option SPY260417C00500000 has no \"option_type\" text"},
      {R"({"options": {"option": [{"strike": 500.0, "option_type": "call", "open_interest": "12"}]}})",
       "option #1: \"open_interest\" is not a whole number"},
      {R"({"options": {"option": [{"strike": 500.0, "option_type": "call", "open_interest": 1.5}]}})",
       "option #1: \"open_interest\" is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      parseTradierChain(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.cause));
    }
  }
}

// Open interest that cannot be counted (negative, or past what the chain's sum can hold) leaves
// its option out, named; the rest of the chain stands.
TEST(TradierParse, OpenInterestThatCannotBeSummedIsLeftOutAndNamed) {
  // The second argument is optional: given a vector, the parser adds one line to it for each
  // option it leaves out.
  std::vector<std::string> skipped;
  // One running sum covers calls and puts, and it must fit a signed 64-bit integer. The first
  // option brings it to 9e18; the second would make 1.8e19, so it is left out and not added. That
  // leaves room for exactly 223372036854775807 at strike 520, after which even 1 is too many,
  // while 0 still fits.
  auto chain = parseTradierChain(R"({"options": {"option": [
      {"symbol": "SPY260417C00500000", "strike": 500.0, "option_type": "call", "open_interest": 9000000000000000000},
      {"symbol": "SPY260417C00505000", "strike": 505.0, "option_type": "call", "open_interest": 9000000000000000000},
      {"strike": 500.0, "option_type": "put", "open_interest": -7},
      {"strike": 505.0, "option_type": "put", "open_interest": -2.0},
      {"strike": 510.0, "option_type": "put", "open_interest": 18446744073709551615},
      {"strike": 515.0, "option_type": "put", "open_interest": 1e19},
      {"strike": 520.0, "option_type": "put", "open_interest": 223372036854775807},
      {"strike": 525.0, "option_type": "put", "open_interest": 1},
      {"strike": 530.0, "option_type": "put", "open_interest": 0}
  ]}})",
                                 &skipped);
  // 9e18 + 223372036854775807 is the largest count; one more does not fit
  EXPECT_EQ(chain, (OIChain{{500.0, "call", 9000000000000000000}, {520.0, "put", 223372036854775807},
                            {530.0, "put", 0}}));
  // Positions count every option in the list, including those that have a symbol, so the third one
  // is #3. The fifth and sixth values are beyond a signed 64-bit integer on their own, whatever
  // the sum.
  EXPECT_THAT(skipped, ::testing::ElementsAre(
                           "option SPY260417C00505000: \"open_interest\" 9000000000000000000 is too large to sum",
                           "option #3: \"open_interest\" -7 is negative",
                           "option #4: \"open_interest\" -2.0 is negative",
                           "option #5: \"open_interest\" 18446744073709551615 is too large to sum",
                           "option #6: \"open_interest\" 1e+19 is too large to sum",
                           "option #8: \"open_interest\" 1 is too large to sum"));
}

// ---------------------------------------------------------------- the service

constexpr const char* kTradierToken = "tk-9Zq7-SECRET";
// The path the client is expected to add to the base address; the replies below are registered
// under it.
constexpr const char* kChainsPath = "/v1/markets/options/chains";

// Holds fields the parser does not need, a call and a put at the same strike, and an option with
// zero open interest, which must stay in the chain.
// FailuresAnswerEmptyAfterOneWarningNamingTheCause cuts this text at 40 and at 120 characters, so
// it has to stay longer than that.
const char* kChainBody = R"({"options": {"option": [
    {"symbol": "SPY260417C00500000", "description": "SPY Apr 17 2026 $500.00 Call", "strike": 500.0,
     "option_type": "call", "open_interest": 1234, "root_symbol": "SPY"},
    {"symbol": "SPY260417P00500000", "description": "SPY Apr 17 2026 $500.00 Put", "strike": 500.0,
     "option_type": "put", "open_interest": 4321, "root_symbol": "SPY"},
    {"symbol": "SPY260417C00505000", "description": "SPY Apr 17 2026 $505.00 Call", "strike": 505.0,
     "option_type": "call", "open_interest": 0, "root_symbol": "SPY"}
]}})";

// Runs the service coroutine on the io_context of `th`, which comes from the base fixture, with a
// local server in Tradier's place.
class TradierServiceTest : public quorvex::test::HostTest {
 protected:
  void TearDown() override {
    // Checks the log of every test on this fixture, including those that expect no warning about
    // the token.
    for (const auto& m : log.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr(kTradierToken)));
  }

  // Waits for the coroutine and returns its chain. The default symbol and expiration also appear
  // in the warnings, which is why most expected texts start with them.
  OIChain fetch(std::string symbol = "SPY", std::string expiration = "2026-04-17") {
    return th->wait(services::tradier::getOptionChainOIFromTradier(th->io().get_executor(), std::move(symbol),
                                                                     std::move(expiration)));
  }

  HttpServer server;
  ScopedEnv token{"TRADIER_TOKEN", kTradierToken};
  // Needs `server` to be constructed already, so it must stay declared below it.
  ScopedEnv url{"QUORVEX_TRADIER_URL", server.base()};
  // A short limit keeps the stalled request quick; it shows up in that warning as "0.3 s".
  ScopedEnv timeout{"QUORVEX_TRADIER_TIMEOUT_MS", "300"};
};

TEST_F(TradierServiceTest, ChainRequestCarriesSymbolExpirationAndToken) {
  server.on(kChainsPath, HttpServer::Reply::json(kChainBody));
  EXPECT_EQ(fetch(), (OIChain{{500.0, "call", 1234}, {500.0, "put", 4321}, {505.0, "call", 0}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kChainsPath);
  // An exact match: the token must travel in the Authorization header and not among the query
  // fields.
  EXPECT_EQ(reqs[0].query, (HttpServer::Fields{{"symbol", "SPY"}, {"expiration", "2026-04-17"}}));
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kTradierToken);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_TRUE(warningsOf(log).empty());
}

TEST_F(TradierServiceTest, OneOptionAndNoOptions) {
  // The queued replies are used up in order, so the first fetch gets the single option and the
  // second gets the null.
  server.enqueue(HttpServer::Reply::json(R"({"options": {"option": {"symbol": "XYZ260417C00010000", "strike": 10.0,
      "option_type": "call", "open_interest": 5}}})"));
  server.enqueue(HttpServer::Reply::json(R"({"options": null})"));
  EXPECT_EQ(fetch("XYZ"), (OIChain{{10.0, "call", 5}}));
  EXPECT_TRUE(warningsOf(log).empty());
  EXPECT_TRUE(fetch("XYZ", "2026-04-18").empty());
  // An expiration without options is a valid answer, but it is still reported, so that an empty
  // chain does not go unexplained.
  EXPECT_THAT(warningsOf(log),
              ::testing::ElementsAre("[tradier] XYZ 2026-04-18: the service lists no options for that expiration"));
}

TEST_F(TradierServiceTest, BaseAddressIsReadAtEachCallAndMayCarryAPath) {
  HttpServer other;
  other.on("/sandbox/v1/markets/options/chains", HttpServer::Reply::json(kChainBody));
  server.on(kChainsPath, HttpServer::Reply::json(R"({"options": null})"));
  // This base ends in a slash, which must not be doubled when the path is joined to it.
  url.set(other.url("/sandbox/"));
  // The two servers answer differently, so three options or none tells which one was asked.
  EXPECT_EQ(fetch().size(), 3u);
  url.set(server.base());
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(other.requestCount(), 1u);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TradierServiceTest, FailuresAnswerEmptyAfterOneWarningNamingTheCause) {
  struct Case {
    const char* name;
    HttpServer::Reply reply;
    const char* warning;  // part of what follows "[tradier] SPY 2026-04-17: "
  };
  HttpServer::Reply stall;
  stall.stall = true;
  HttpServer::Reply cut = HttpServer::Reply::json(kChainBody);
  // The connection ends after 40 bytes of the body, and the warning gives that number.
  cut.cutAfter = 40;
  // A status warning quotes the first line of the reply's body: "second line" must not follow
  // "upstream failed". The "truncated json" reply arrives complete but holds only the first 120
  // characters, so it fails in the parser and not in the transfer as "cut short" does.
  const Case cases[] = {
      {"401", HttpServer::Reply::text("Invalid Access Token", 401), "status 401 (Invalid Access Token)"},
      {"429", HttpServer::Reply::text("", 429), "status 429"},
      {"500", HttpServer::Reply::text("upstream failed\nsecond line", 500), "status 500 (upstream failed)"},
      {"redirect", HttpServer::Reply::text("", 302), "status 302"},
      {"stall", stall, "timed out after 0.3 s"},
      {"cut short", cut, "was cut short after 40 bytes"},
      {"truncated json", HttpServer::Reply::json(std::string(kChainBody).substr(0, 120)),
       "answer is not a chains answer: not JSON"},
      {"not json", HttpServer::Reply::text("<html>maintenance</html>"), "answer is not a chains answer: not JSON"},
      {"wrong shape", HttpServer::Reply::json(R"({"fault": {"faultstring": "x"}})"),
       "answer is not a chains answer: no \"options\" member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(kChainsPath, c.reply);
    // Without this the warnings of earlier cases would be counted again in the check for exactly
    // one.
    log.clear();
    EXPECT_TRUE(fetch().empty());
    auto warnings = warningsOf(log);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::AllOf(::testing::StartsWith("[tradier] SPY 2026-04-17: "), HasSubstr(c.warning)));
  }
}

TEST_F(TradierServiceTest, SkippedOptionsAreOneWarningNamingTheFirstFew) {
  // The list is left open here; the loop appends its options and the line after it closes the
  // brackets. This first option is the only countable one.
  std::string body = R"({"options": {"option": [{"strike": 1.0, "option_type": "call", "open_interest": 3})";
  // Option i has the symbol number i * 1000 padded to eight digits and an open interest of -i: for
  // i = 1, "00001000" and -1. These are the names and values in the expected warning.
  for (int i = 1; i <= 7; ++i)
    body += fmt::format(R"(, {{"symbol": "SPY260417P{:08}", "strike": {}, "option_type": "put", "open_interest": -{}}})",
                        i * 1000, i, i);
  body += "]}}";
  server.on(kChainsPath, HttpServer::Reply::json(body));
  // The skipped options do not empty the answer: the one good option still comes back.
  EXPECT_EQ(fetch(), (OIChain{{1.0, "call", 3}}));
  // Seven are skipped; the first five are spelled out and the other two only counted, which keeps
  // the line short for a long chain.
  EXPECT_THAT(warningsOf(log),
              ::testing::ElementsAre("[tradier] SPY 2026-04-17: 7 options skipped: "
                                     "option SPY260417P00001000: \"open_interest\" -1 is negative; "
                                     "option SPY260417P00002000: \"open_interest\" -2 is negative; "
                                     "option SPY260417P00003000: \"open_interest\" -3 is negative; "
                                     "option SPY260417P00004000: \"open_interest\" -4 is negative; "
                                     "option SPY260417P00005000: \"open_interest\" -5 is negative; and 2 more"));

  // Nothing left: that one warning says why the answer is empty.
  server.on(kChainsPath, HttpServer::Reply::json(
                             R"({"options": {"option": {"strike": 1.0, "option_type": "put", "open_interest": -1}}})"));
  log.clear();
  // The chain is empty because its single option was skipped, not because the service listed none,
  // so the "lists no options" warning must not appear as well.
  EXPECT_TRUE(fetch().empty());
  EXPECT_THAT(warningsOf(log), ::testing::ElementsAre(
                                   "[tradier] SPY 2026-04-17: 1 option skipped: option #1: \"open_interest\" -1 is negative"));
}

// A token that a header cannot carry is refused before anything reaches the service: one
// warning, an empty answer, no connection.
TEST_F(TradierServiceTest, TokenWithALineBreakSendsNothing) {
  server.on(kChainsPath, HttpServer::Reply::json(kChainBody));
  // A break inside the value, one at its end and one at its start: each would end the header line
  // early, so the value is refused rather than trimmed.
  for (const std::string& bad : {std::string(kTradierToken) + "\r\nX-Injected: 1", std::string(kTradierToken) + "\n",
                                "\r" + std::string(kTradierToken)}) {
    token.set(bad);
    log.clear();
    EXPECT_TRUE(fetch().empty());
    // The warning names the variable and not its value, which contains the token that TearDown
    // searches for.
    EXPECT_THAT(warningsOf(log), ::testing::ElementsAre(
                                     "[tradier] SPY 2026-04-17: TRADIER_TOKEN holds a line break or NUL: nothing sent"));
  }
  // Counting connections as well as requests shows that the check comes before connecting, not
  // just before sending.
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TradierServiceTest, ClosedPortIsAWarning) {
  url.set("http://127.0.0.1:" + std::to_string(HttpServer::closedPort()));
  EXPECT_TRUE(fetch().empty());
  auto warnings = warningsOf(log);
  ASSERT_EQ(warnings.size(), 1u);
  // The cause must follow the symbol and expiration directly, without a status, as no answer was
  // received.
  EXPECT_THAT(warnings[0], ::testing::StartsWith("[tradier] SPY 2026-04-17: cannot connect"));
}

TEST_F(TradierServiceTest, AnAnswerEchoingTheTokenIsLoggedWithoutIt) {
  // Sends the request's own Authorization header back as the body. As a status warning quotes the
  // body's first line, the token would reach the log if it were not masked.
  server.on(kChainsPath, [](const HttpServer::Request& r) {
    return HttpServer::Reply::text("rejected " + r.header("Authorization").value_or(""), 401);
  });
  EXPECT_TRUE(fetch().empty());
  // Only the token itself is replaced by asterisks; the words around it stay readable.
  EXPECT_THAT(warningsOf(log), ::testing::ElementsAre("[tradier] SPY 2026-04-17: status 401 (rejected Bearer ***)"));
  // The fixture checks, for this and every other test, that no line holds the token.
}

TEST_F(TradierServiceTest, UnreadableTimeoutOverrideIsReportedAndTheDefaultsServe) {
  // "fast" is not a number. A bad override must not fail the request: the chain still arrives, and
  // the warning quotes the value that was ignored.
  timeout.set("fast");
  server.on(kChainsPath, HttpServer::Reply::json(kChainBody));
  EXPECT_EQ(fetch().size(), 3u);
  EXPECT_THAT(warningsOf(log), ::testing::ElementsAre("[tradier] QUORVEX_TRADIER_TIMEOUT_MS is not a positive number "
                                                      "of milliseconds: 'fast'; using the default time-outs"));
}

TEST_F(TradierServiceTest, CancellationIsNotSwallowed) {
  HttpServer::Reply stall;
  stall.stall = true;
  server.on(kChainsPath, stall);
  // Raised well above the fixture's 300 ms so that the time-out cannot end the stalled request
  // first; that would give an empty chain and a warning instead of a cancellation.
  timeout.set("5000");
  auto ended = testsupport::runCancelledOnceRequested(
      th->io(), server, services::tradier::getOptionChainOIFromTradier(th->io().get_executor(), "SPY", "2026-04-17"));
  ASSERT_TRUE(ended);
  // The error has to be recognised as a cancellation, so that a caller can tell a stopped request
  // from an expiration without options.
  EXPECT_TRUE(hobkit::blocking::isCancellation(*ended));
  EXPECT_TRUE(warningsOf(log).empty());
}

// ---------------------------------------------------------------- without a token

// The client knows no broker: without a token it sends nothing and answers empty after a warning.
TEST(TradierNoToken, NothingIsSentAndTheAnswerIsEmptyAfterAWarning) {
  // An empty variable must be treated like one that is not set.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Declared inside the loop so that each pass starts with its own token setting, server and
    // log, and nothing is carried over from the pass before.
    ScopedEnv token{"TRADIER_TOKEN", unset};
    HttpServer server;
    ScopedEnv url{"QUORVEX_TRADIER_URL", server.base()};
    // A full chain is ready, so the empty result below cannot come from the server having nothing
    // to give.
    server.on(kChainsPath, HttpServer::Reply::json(kChainBody));
    hobkit::log::Capture log;
    boost::asio::io_context ioc;
    // hasToken() must agree with the fetch, so that callers can ask first and avoid the warning.
    EXPECT_FALSE(services::tradier::hasToken());
    auto chain = testsupport::runAwait(ioc, services::tradier::getOptionChainOIFromTradier(ioc.get_executor(), "SPY",
                                                                                           "2024-04-19"));
    EXPECT_TRUE(chain.empty());
    EXPECT_THAT(warningsOf(log), ::testing::ElementsAre("[tradier] TRADIER_TOKEN is not set"));
    EXPECT_EQ(server.connectionCount(), 0u);
  }
}

}  // namespace
