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
#include "ib/sim/market.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "quorvex/host/state.hpp"
#include "support/await.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::services::tradier {
// Failure messages show an option as {strike, side, open interest}.
void PrintTo(const OpenInterest& o, std::ostream* os) { *os << "{" << o.strike << ", " << o.side << ", " << o.openInterest << "}"; }
}  // namespace quorvex::services::tradier

namespace {

namespace host = quorvex::host;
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
  auto chain = parseTradierChain(R"({"options": {"option": [
      {"symbol": "SPY260417P00505000", "strike": 505.0, "option_type": "put", "open_interest": 20, "bid": 1.2},
      {"symbol": "SPY260417C00500000", "strike": 500, "option_type": "call", "open_interest": 1234},
      {"symbol": "SPY260417P00500000", "strike": 500.5, "option_type": "put"},
      {"symbol": "SPY260417C00510000", "strike": 510.0, "option_type": "call", "open_interest": null},
      {"symbol": "SPY260417C00515000", "strike": 515.0, "option_type": "call", "open_interest": 7.0}
  ]}})");
  EXPECT_EQ(chain, (OIChain{{505.0, "put", 20}, {500.0, "call", 1234}, {500.5, "put", 0}, {510.0, "call", 0},
                            {515.0, "call", 7}}));
}

TEST(TradierParse, SingleOptionObjectAndEmptyShapes) {
  EXPECT_EQ(parseTradierChain(R"({"options": {"option": {"strike": 500.0, "option_type": "call", "open_interest": 9}}})"),
            (OIChain{{500.0, "call", 9}}));
  EXPECT_TRUE(parseTradierChain(R"({"options": null})").empty());
  EXPECT_TRUE(parseTradierChain(R"({"options": {"option": null}})").empty());
  EXPECT_TRUE(parseTradierChain(R"({"options": {"option": []}})").empty());
}

TEST(TradierParse, BodiesThatAreNoChainsAnswerAreRefusedWithTheirCause) {
  struct Case {
    const char* body;
    const char* cause;
  };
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
  std::vector<std::string> skipped;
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
constexpr const char* kChainsPath = "/v1/markets/options/chains";

const char* kChainBody = R"({"options": {"option": [
    {"symbol": "SPY260417C00500000", "description": "SPY Apr 17 2026 $500.00 Call", "strike": 500.0,
     "option_type": "call", "open_interest": 1234, "root_symbol": "SPY"},
    {"symbol": "SPY260417P00500000", "description": "SPY Apr 17 2026 $500.00 Put", "strike": 500.0,
     "option_type": "put", "open_interest": 4321, "root_symbol": "SPY"},
    {"symbol": "SPY260417C00505000", "description": "SPY Apr 17 2026 $505.00 Call", "strike": 505.0,
     "option_type": "call", "open_interest": 0, "root_symbol": "SPY"}
]}})";

class TradierServiceTest : public quorvex::test::HostTest {
 protected:
  void TearDown() override {
    for (const auto& m : log.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr(kTradierToken)));
  }

  OIChain fetch(std::string symbol = "SPY", std::string expiration = "2026-04-17") {
    return th->wait(services::tradier::getOptionChainOIFromTradier(state(), std::move(symbol), std::move(expiration)));
  }

  HttpServer server;
  ScopedEnv token{"TRADIER_TOKEN", kTradierToken};
  ScopedEnv url{"QUORVEX_TRADIER_URL", server.base()};
  ScopedEnv timeout{"QUORVEX_TRADIER_TIMEOUT_MS", "300"};
};

TEST_F(TradierServiceTest, ChainRequestCarriesSymbolExpirationAndToken) {
  server.on(kChainsPath, HttpServer::Reply::json(kChainBody));
  EXPECT_EQ(fetch(), (OIChain{{500.0, "call", 1234}, {500.0, "put", 4321}, {505.0, "call", 0}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kChainsPath);
  EXPECT_EQ(reqs[0].query, (HttpServer::Fields{{"symbol", "SPY"}, {"expiration", "2026-04-17"}}));
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kTradierToken);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_TRUE(warningsOf(log).empty());
}

TEST_F(TradierServiceTest, OneOptionAndNoOptions) {
  server.enqueue(HttpServer::Reply::json(R"({"options": {"option": {"symbol": "XYZ260417C00010000", "strike": 10.0,
      "option_type": "call", "open_interest": 5}}})"));
  server.enqueue(HttpServer::Reply::json(R"({"options": null})"));
  EXPECT_EQ(fetch("XYZ"), (OIChain{{10.0, "call", 5}}));
  EXPECT_TRUE(warningsOf(log).empty());
  EXPECT_TRUE(fetch("XYZ", "2026-04-18").empty());
  EXPECT_THAT(warningsOf(log),
              ::testing::ElementsAre("[tradier] XYZ 2026-04-18: the service lists no options for that expiration"));
}

TEST_F(TradierServiceTest, BaseAddressIsReadAtEachCallAndMayCarryAPath) {
  HttpServer other;
  other.on("/sandbox/v1/markets/options/chains", HttpServer::Reply::json(kChainBody));
  server.on(kChainsPath, HttpServer::Reply::json(R"({"options": null})"));
  url.set(other.url("/sandbox/"));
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
  cut.cutAfter = 40;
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
    log.clear();
    EXPECT_TRUE(fetch().empty());
    auto warnings = warningsOf(log);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::AllOf(::testing::StartsWith("[tradier] SPY 2026-04-17: "), HasSubstr(c.warning)));
  }
}

TEST_F(TradierServiceTest, SkippedOptionsAreOneWarningNamingTheFirstFew) {
  std::string body = R"({"options": {"option": [{"strike": 1.0, "option_type": "call", "open_interest": 3})";
  for (int i = 1; i <= 7; ++i)
    body += fmt::format(R"(, {{"symbol": "SPY260417P{:08}", "strike": {}, "option_type": "put", "open_interest": -{}}})",
                        i * 1000, i, i);
  body += "]}}";
  server.on(kChainsPath, HttpServer::Reply::json(body));
  EXPECT_EQ(fetch(), (OIChain{{1.0, "call", 3}}));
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
  EXPECT_TRUE(fetch().empty());
  EXPECT_THAT(warningsOf(log), ::testing::ElementsAre(
                                   "[tradier] SPY 2026-04-17: 1 option skipped: option #1: \"open_interest\" -1 is negative"));
}

// A token that a header cannot carry is refused before anything reaches the service: one
// warning, an empty answer, no connection.
TEST_F(TradierServiceTest, TokenWithALineBreakSendsNothing) {
  server.on(kChainsPath, HttpServer::Reply::json(kChainBody));
  for (const std::string& bad : {std::string(kTradierToken) + "\r\nX-Injected: 1", std::string(kTradierToken) + "\n",
                                "\r" + std::string(kTradierToken)}) {
    token.set(bad);
    log.clear();
    EXPECT_TRUE(fetch().empty());
    EXPECT_THAT(warningsOf(log), ::testing::ElementsAre(
                                     "[tradier] SPY 2026-04-17: TRADIER_TOKEN holds a line break or NUL: nothing sent"));
  }
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TradierServiceTest, ClosedPortIsAWarning) {
  url.set("http://127.0.0.1:" + std::to_string(HttpServer::closedPort()));
  EXPECT_TRUE(fetch().empty());
  auto warnings = warningsOf(log);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("[tradier] SPY 2026-04-17: cannot connect"));
}

TEST_F(TradierServiceTest, AnAnswerEchoingTheTokenIsLoggedWithoutIt) {
  server.on(kChainsPath, [](const HttpServer::Request& r) {
    return HttpServer::Reply::text("rejected " + r.header("Authorization").value_or(""), 401);
  });
  EXPECT_TRUE(fetch().empty());
  EXPECT_THAT(warningsOf(log), ::testing::ElementsAre("[tradier] SPY 2026-04-17: status 401 (rejected Bearer ***)"));
  // The fixture checks, for this and every other test, that no line holds the token.
}

TEST_F(TradierServiceTest, UnreadableTimeoutOverrideIsReportedAndTheDefaultsServe) {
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
  timeout.set("5000");
  auto ended = testsupport::runCancelledOnceRequested(
      th->io(), server, services::tradier::getOptionChainOIFromTradier(state(), "SPY", "2026-04-17"));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(hobkit::blocking::isCancellation(*ended));
  EXPECT_TRUE(warningsOf(log).empty());
}

// ---------------------------------------------------------------- without a token

class TradierSimulatedTest : public quorvex::test::HostTest {
 protected:
  OIChain fetch(quorvex::test::TestHost& h, std::string symbol, std::string expiration) {
    return h->wait(services::tradier::getOptionChainOIFromTradier(h->state(), std::move(symbol), std::move(expiration)));
  }
  OIChain fetch(std::string symbol, std::string expiration) { return fetch(th, std::move(symbol), std::move(expiration)); }

  ScopedEnv token{"TRADIER_TOKEN", std::nullopt};
  ScopedEnv url{"QUORVEX_TRADIER_URL", "http://127.0.0.1:9"};  // never asked
};

// Wednesday 2024-04-10 is the fixture's day: 2024-04-19 is that month's third Friday.
TEST_F(TradierSimulatedTest, AnswersTheSimulatedMarketsOpenInterestOfThatChain) {
  auto chain = fetch("SPY", "2024-04-19");
  ASSERT_FALSE(chain.empty());
  EXPECT_THAT(log.messages(hobkit::log::Level::info),
              ::testing::Contains("[tradier] TRADIER_TOKEN is not set: using the simulated market's open interest "
                                  "for SPY 2024-04-19"));
  EXPECT_TRUE(warningsOf(log).empty());

  // Every option of the series, strikes ascending, the call before the put, each with the
  // open interest the market quotes for it.
  const auto& market = th->sim().market();
  ib::Contract want;
  want.symbol = "SPY";
  want.secType = "OPT";
  want.lastTradeDateOrContractMonth = "20240419";
  auto options = market.matches(want);
  ASSERT_EQ(chain.size(), options.size());
  long long total = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i].strike, options[i].strike);
    EXPECT_EQ(chain[i].side, i % 2 == 0 ? "call" : "put");
    EXPECT_EQ(chain[i].side, options[i].right == "C" ? "call" : "put");
    EXPECT_EQ(chain[i].openInterest, static_cast<long long>(market.quote(options[i]).openInterest));
    if (i >= 2) {
      EXPECT_GE(chain[i].strike, chain[i - 2].strike);
    }
    total += chain[i].openInterest;
  }
  EXPECT_GT(total, 0);

  // The same chain after the market has moved, and from another console with the same seed.
  th->sim().step(25);
  EXPECT_EQ(fetch("spy", "2024-04-19"), chain);
  quorvex::test::TestHost twin;
  EXPECT_EQ(fetch(twin, "SPY", "2024-04-19"), chain);
}

TEST_F(TradierSimulatedTest, FuturesOptionsOfARoot) {
  auto chain = fetch("ES", "2024-06-21");
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0].side, "call");
  EXPECT_EQ(chain[1].side, "put");
}

TEST_F(TradierSimulatedTest, ChainsTheMarketDoesNotListAnswerEmptyAfterAWarning) {
  struct Case {
    const char* symbol;
    const char* expiration;
  };
  const Case cases[] = {
      {"NOSUCH", "2024-04-19"}, {"SPY", "2024-04-20"},  // a Saturday
      {"SPY", "2024-04-05"},                            // already expired
      {"SPY", "20240419"},     {"SPY", "26APR19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.expiration);
    log.clear();
    EXPECT_TRUE(fetch(c.symbol, c.expiration).empty());
    EXPECT_THAT(warningsOf(log),
                ::testing::ElementsAre(std::string("[tradier] TRADIER_TOKEN is not set and the simulated market lists no "
                                                   "options of ") +
                                       c.symbol + " expiring " + c.expiration));
    EXPECT_TRUE(log.messages(hobkit::log::Level::info).empty());
  }
}

TEST_F(TradierSimulatedTest, FollowsTheHostsClock) {
  ASSERT_FALSE(fetch("SPY", "2024-04-12").empty());
  th.clock().set(host::Clock::fromEastern(2024, 4, 15, 10, 0));  // the Monday after
  EXPECT_TRUE(fetch("SPY", "2024-04-12").empty());
}

TEST_F(TradierSimulatedTest, AnEmptyTokenCountsAsUnset) {
  token.set("");
  EXPECT_FALSE(fetch("SPY", "2024-04-19").empty());
}

TEST(TradierNoToken, AnotherBrokerAnswersEmptyAfterAWarning) {
  ScopedEnv token{"TRADIER_TOKEN", std::nullopt};
  hobkit::log::Capture log;
  boost::asio::io_context ioc;
  hosttest::FakeBroker broker{ioc};
  testsupport::ScratchDir dir;
  host::Cache cache(dir / "cache.sqlite");
  host::State state(ioc.get_executor(), broker, cache, 7, host::Clock::fixed(quorvex::test::defaultTestTime()));
  auto chain = testsupport::runAwait(ioc, services::tradier::getOptionChainOIFromTradier(state, "SPY", "2024-04-19"));
  EXPECT_TRUE(chain.empty());
  EXPECT_THAT(warningsOf(log), ::testing::ElementsAre("[tradier] TRADIER_TOKEN is not set"));
}

}  // namespace
