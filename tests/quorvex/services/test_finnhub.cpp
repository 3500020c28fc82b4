/*
 * Runs the Finnhub calendar fetch against a local HTTP server, with the base address and the token
 * set through environment variables. A fetch ends in one of three ways: the service's JSON object
 * handed back, an object holding just an "error" text when the token is missing, the status is bad
 * or the transfer fails, or a thrown BadAnswer when the body is not that endpoint's answer.
 * Cancellation must pass through as itself. The fixture also checks after each test that no
 * captured log line holds the token.
 */
#include "quorvex/services/finnhub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <string>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "support/await.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace finnhub = quorvex::services::finnhub;
using hobkit::Value;
using testsupport::HttpServer;
using testsupport::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive text, so that finding it in a log line can only mean the token was written there.
constexpr const char* kFinnhubToken = "fh-Secret-7Kq2";

class FinnhubTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs after each test body while the capture still exists, which extends the check to
    // whatever that test made the client log.
    for (const auto& m : log.messages()) EXPECT_THAT(m, Not(HasSubstr(kFinnhubToken)));
  }

  // Runs the coroutine to its end and returns its value; a BadAnswer it throws comes out of this
  // call, which the tests below rely on to catch it.
  Value fetch(std::string endpoint, hobkit::http::Params params,
              hobkit::http::Seconds timeout = hobkit::http::Seconds(5)) {
    return testsupport::runUntilDone(ioc, finnhub::fetchCalendar(std::move(endpoint), std::move(params), timeout));
  }
  Value fetchRange(std::string endpoint = "earnings") {
    return fetch(std::move(endpoint), {{"from", "2026-05-01"}, {"to", "2026-05-10"}});
  }

  // The tests compare whole values with this, so an error result with any further member would not
  // match.
  static Value error(const char* message) { return Value{{"error", message}}; }

  hobkit::log::Capture log;
  boost::asio::io_context ioc;
  HttpServer server;
  ScopedEnv token{"FINNHUB_KEY", kFinnhubToken};
  // Must stay declared after `server`: members are initialised in declaration order and this one
  // needs the server's address.
  ScopedEnv url{"QUORVEX_FINNHUB_URL", server.base()};
};

TEST_F(FinnhubTest, RequestGoesToTheEndpointWithTheQueryInOrderAndTheTokenLast) {
  server.on("/earnings", HttpServer::Reply::json(R"({"earningsCalendar": [{"symbol": "GOOGL"}]})"));
  // The caller passes three fields; the fourth, the token, is added by fetchCalendar.
  EXPECT_EQ(fetch("earnings", {{"from", "2026-05-01"}, {"to", "2026-05-10"}, {"symbol", "GOOGL"}}),
            Value::parse(R"({"earningsCalendar": [{"symbol": "GOOGL"}]})"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/earnings");
  EXPECT_EQ(reqs[0].query, (HttpServer::Fields{{"from", "2026-05-01"}, {"to", "2026-05-10"}, {"symbol", "GOOGL"},
                                                {"token", kFinnhubToken}}));
}

TEST_F(FinnhubTest, BaseAddressIsReadAtEachRequestAndMayCarryAPath) {
  server.on("/api/v1/calendar/ipo", HttpServer::Reply::json(R"({"ipoCalendar": []})"));
  // This base ends in a slash and the next one does not, yet both paths below have a single slash
  // before "ipo": the join adds one only where it is missing.
  url.set(server.url("/api/v1/calendar/"));
  EXPECT_EQ(fetchRange("ipo"), Value::parse(R"({"ipoCalendar": []})"));
  url.set(server.base());
  // No reply is set for "/ipo" at the bare base, so the 404 shows that the changed variable took
  // effect.
  EXPECT_EQ(fetchRange("ipo"), error("API error: 404"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/v1/calendar/ipo");
  EXPECT_EQ(reqs[1].path, "/ipo");
}

TEST_F(FinnhubTest, EmptyBaseVariableMeansTheServiceAddress) {
  url.set("");
  token.set(std::nullopt);  // so nothing is sent; the address is only checked through the constant
  EXPECT_EQ(finnhub::FINNHUB_BASE, "https://finnhub.io/api/v1/calendar");
  EXPECT_EQ(fetchRange(), error("FINNHUB_KEY not configured"));
}

TEST_F(FinnhubTest, WithoutATokenNothingIsSent) {
  // With an answer ready, a request sent by mistake would return {} instead of the error.
  server.on("/earnings", HttpServer::Reply::json("{}"));
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    token.set(value);
    EXPECT_EQ(fetchRange(), error("FINNHUB_KEY not configured"));
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(FinnhubTest, StatusesBecomeTheirMessages) {
  struct Case {
    int status;
    const char* message;
  };
  // The replies carry an "error" text of their own, but for these statuses the fixed message wins.
  // A 204 fails as well, although it lies in the success range.
  const Case cases[] = {
      {401, "Invalid API key"},
      {403, "API access forbidden"},
      {429, "Rate limited, try again later"},
      {404, "API error: 404"},
      {500, "API error: 500"},
      {302, "API error: 302"},
      {204, "API error: 204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.on("/economic", HttpServer::Reply::json(R"({"error": "from the service"})", c.status));
    EXPECT_EQ(fetchRange("economic"), error(c.message));
  }
  // Seven statuses give seven requests; a retry or a followed redirect would raise the count.
  EXPECT_EQ(server.requestCount(), std::size(cases));  // 429 included: no retry
}

TEST_F(FinnhubTest, TimeOutAndOtherRequestFailures) {
  HttpServer::Reply stall;
  stall.stall = true;
  server.on("/slow", stall);
  EXPECT_EQ(fetch("slow", {}, hobkit::http::Seconds(0.2)), error("Request timed out"));

  HttpServer::Reply slowBody = HttpServer::Reply::json(R"({"a": 1})");
  // Here the body comes 1.5 s late against a limit of 0.2 s, which shows that the limit also
  // covers reading the body.
  slowBody.bodyDelay = std::chrono::milliseconds(1500);
  server.on("/slowbody", slowBody);
  EXPECT_EQ(fetch("slowbody", {}, hobkit::http::Seconds(0.2)), error("Request timed out"));

  HttpServer::Reply hangUp;
  hangUp.hangUp = true;
  server.on("/hangup", hangUp);
  EXPECT_EQ(fetch("hangup", {}), error("Network error"));

  HttpServer::Reply cut = HttpServer::Reply::json(R"({"economicCalendar": [1, 2, 3]})");
  // Only 5 bytes of the body arrive. A broken transfer is a network error, not a BadAnswer,
  // although the part received is not valid JSON either.
  cut.cutAfter = 5;
  server.on("/cut", cut);
  EXPECT_EQ(fetch("cut", {}), error("Network error"));

  url.set("http://127.0.0.1:" + std::to_string(HttpServer::closedPort()));
  EXPECT_EQ(fetchRange(), error("Network error"));
  // An address that cannot be parsed gets the same fixed text as a failed connection, rather than
  // an exception.
  url.set("not an address");
  EXPECT_EQ(fetchRange(), error("Network error"));
}

// The mapping keeps its fixed text; the warning beside it names where the request went and why it
// failed, never the token.
TEST_F(FinnhubTest, AFailedRequestIsLoggedNamingTheHost) {
  HttpServer::Reply stall;
  stall.stall = true;
  server.on("/slow", stall);
  const std::string refused = "127.0.0.1:" + std::to_string(HttpServer::closedPort());
  struct Case {
    std::string base;
    const char* endpoint;
    const char* error;
    std::string named;  // what the warning names
  };
  // Only the "slow" case uses up the 0.2 s limit. In the last case the endpoint is joined to the
  // base before the address proves unusable, so the warning names both.
  const Case cases[] = {
      {"http://" + refused, "economic", "Network error", refused},
      {server.base(), "slow", "Request timed out", server.base() + "/slow"},
      {"not an address", "ipo", "Network error", "not an address/ipo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    log.clear();
    url.set(c.base);
    EXPECT_EQ(fetch(c.endpoint, {{"from", "2026-05-01"}}, hobkit::http::Seconds(0.2)), error(c.error));
    const auto warnings = log.messages(hobkit::log::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    // For the second case this reads "[finnhub] slow calendar: Request timed out: ", followed by
    // the cause.
    EXPECT_THAT(warnings[0], HasSubstr(std::string("[finnhub] ") + c.endpoint + " calendar: " + c.error + ": "));
    EXPECT_THAT(warnings[0], HasSubstr(c.named));
  }
}

TEST_F(FinnhubTest, AnAnswerHoldingNeitherItsCalendarNorAnErrorFails) {
  // Each endpoint's calendar, or the service's own error, is an answer; null, an empty object, a
  // message or another endpoint's calendar is not.
  for (const std::string endpoint : {"economic", "earnings", "ipo"}) {
    // The expected member is the endpoint's name plus "Calendar", such as "ipoCalendar" for "ipo".
    const std::string list = endpoint + "Calendar";
    server.on("/" + endpoint, HttpServer::Reply::json(fmt::format(R"({{"{}": []}})", list)));
    EXPECT_EQ(fetchRange(endpoint), Value::parse(fmt::format(R"({{"{}": []}})", list)));
    server.on("/" + endpoint, HttpServer::Reply::json(R"({"error": "You don't have access to this resource."})"));
    // This error came with a good status, so the service's own words are handed on instead of a
    // fixed message.
    EXPECT_EQ(fetchRange(endpoint)["error"], "You don't have access to this resource.");
    // Picks a calendar that is never the endpoint's own: "earningsCalendar" for ipo, "ipoCalendar"
    // for the other two.
    const std::string other = endpoint == "ipo" ? "earningsCalendar" : "ipoCalendar";
    // The last body has the right member but holds null, which must fail too: the name alone is
    // not enough, it needs a list.
    for (const std::string& body : {std::string("null"), std::string("{}"), std::string(R"({"message": "Not Found"})"),
                                   fmt::format(R"({{"{}": []}})", other), fmt::format(R"({{"{}": null}})", list)}) {
      SCOPED_TRACE(endpoint + " answered " + body);
      server.on("/" + endpoint, HttpServer::Reply::json(body));
      try {
        fetchRange(endpoint);
        ADD_FAILURE() << "accepted";
      } catch (const finnhub::BadAnswer& e) {
        EXPECT_THAT(e.what(), HasSubstr("the Finnhub " + endpoint + " calendar answered with "));
        EXPECT_THAT(e.what(), HasSubstr("not its \"" + list + "\" list nor an error"));
      }
    }
  }
}

TEST_F(FinnhubTest, AnswersThatAreNoObjectFail) {
  // The first three are not valid JSON; the rest are, but their top level is an array, a number, a
  // string or a boolean.
  const char* bodies[] = {"", "<html>maintenance</html>", R"({"economicCalendar": [)", "[]", "42", "\"text\"", "true"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    server.on("/bad", HttpServer::Reply::json(body));
    try {
      fetch("bad", {});
      ADD_FAILURE() << "accepted";
    } catch (const finnhub::BadAnswer& e) {
      EXPECT_THAT(e.what(), HasSubstr("the Finnhub bad calendar answered with"));
      EXPECT_THAT(e.what(), Not(HasSubstr(kFinnhubToken)));
    }
  }
}

TEST_F(FinnhubTest, NumberBeyondADoubleIsABadAnswerNamingTheEndpoint) {
  // 1e400 is well-formed JSON but lies beyond the largest double, about 1.8e308. It is refused
  // wherever it stands, even as the whole body.
  const char* bodies[] = {R"({"earningsCalendar": [{"epsEstimate": 1e400}]})", R"({"x": -1e400})", "1e400"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    server.on("/earnings", HttpServer::Reply::json(body));
    try {
      fetchRange("earnings");
      ADD_FAILURE() << "accepted";
    } catch (const finnhub::BadAnswer& e) {
      EXPECT_THAT(e.what(), HasSubstr("the Finnhub earnings calendar answered with a number too large to read ("));
      EXPECT_THAT(e.what(), HasSubstr("1e400)"));
      // The JSON library's own error prefix must not show through in the message.
      EXPECT_THAT(e.what(), Not(HasSubstr("json.exception")));
    }
  }
  // The largest doubles, and numbers too small to tell from zero, are read.
  server.on("/earnings", HttpServer::Reply::json(R"({"earningsCalendar": [{"big": 1.7976931348623157e308, "tiny": 1e-400}]})"));
  Value read = fetchRange("earnings")["earningsCalendar"][0];
  EXPECT_EQ(read["big"].get<double>(), 1.7976931348623157e308);
  // 1e-400 is below the smallest double and rounds to zero, which is accepted, while overflow is
  // not.
  EXPECT_EQ(read["tiny"].get<double>(), 0.0);
}

TEST_F(FinnhubTest, CancellationIsNotSwallowed) {
  HttpServer::Reply stall;
  stall.stall = true;
  server.on("/earnings", stall);
  auto ended =
      testsupport::runCancelledOnceRequested(ioc, server, finnhub::fetchCalendar("earnings", {{"from", "2026-05-01"}}));
  ASSERT_TRUE(ended);
  // A cancelled request must not come back as the "Request timed out" or "Network error" object,
  // which would hide from the caller that it was stopped.
  EXPECT_TRUE(hobkit::blocking::isCancellation(*ended));
}

}  // namespace
