/*
 * Checks the client that asks a Chimebox server over HTTP to speak a text or play a sound. Each
 * test builds a client through the fixture, runs its coroutines on the fixture's io_context, then
 * compares the requests the local server received with the warnings captured. Failures do not
 * reach the caller as exceptions: they show up as warnings and, for speech, as entries in
 * errorHistory, which the throttling reads. The client takes its time from the fixture's `now`, so
 * tests move the clock without waiting.
 */
#include "quorvex/services/chimebox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "hobkit/log.hpp"
#include "support/await.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = hobkit::http;
using quorvex::services::chimebox::ChimeboxClient;
using testsupport::HttpServer;
using testsupport::runAwait;
using Fields = HttpServer::Fields;
using ::testing::HasSubstr;

class ChimeboxTest : public ::testing::Test {
 protected:
  // The 30 is the throttle period in seconds that SpeakingWarningsAreThrottledPerText counts on.
  // The clock lambda holds `this`, so a client sees later changes to `now` and must not outlive
  // the fixture.
  ChimeboxClient make(std::optional<std::string> url) {
    return ChimeboxClient(ioc.get_executor(), std::move(url), nullptr, {}, 30, [this] { return now; });
  }
  std::vector<std::string> warnings() const { return capture.messages(hobkit::log::Level::warning); }

  asio::io_context ioc;
  HttpServer server;
  hobkit::log::Capture capture;
  double now = 1'700'000'000.0;
};

TEST_F(ChimeboxTest, SayAndSoundSendTheirRequests) {
  auto box = make(server.base());
  runAwait(ioc, box.say());
  // Further parameters must follow the four fixed ones. The tag holds a space and an ampersand,
  // which would split or spoil the query if they were sent unescaped.
  runAwait(ioc, box.say("Samantha", "Order filled", 180, {{"channel", "2"}, {"tag", "a b&c"}}));
  runAwait(ioc, box.sound());
  runAwait(ioc, box.sound("ding"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/say");
  EXPECT_EQ(reqs[0].query, (Fields{{"voice", "Alex"}, {"say", "Hello World"}, {"speed", "250"}, {"prio", "-100"}}));
  EXPECT_EQ(reqs[1].query, (Fields{{"voice", "Samantha"},
                                   {"say", "Order filled"},
                                   {"speed", "180"},
                                   {"prio", "-100"},
                                   {"channel", "2"},
                                   {"tag", "a b&c"}}));
  EXPECT_EQ(reqs[2].path, "/play");
  EXPECT_EQ(reqs[2].query, (Fields{{"sound", "blip"}}));
  EXPECT_EQ(reqs[3].query, (Fields{{"sound", "ding"}}));
  for (const auto& r : reqs) EXPECT_EQ(r.method, "GET");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ChimeboxTest, BaseAddressIsUsedUnchanged) {
  auto box = make(server.url("/voice/"));
  runAwait(ioc, box.say());
  // The client appends "/say" to the base as it stands, so a base ending in a slash gives a
  // doubled one: "/voice/" + "/say".
  EXPECT_EQ(server.requests().at(0).path, "/voice//say");
}

TEST_F(ChimeboxTest, ErrorStatusCountsAsSuccess) {
  server.otherwise([](const HttpServer::Request&) { return HttpServer::Reply::text("busy", 500); });
  auto box = make(server.base());
  runAwait(ioc, box.say());
  runAwait(ioc, box.sound());
  EXPECT_TRUE(warnings().empty());
  // An empty history means that no throttle period was started for the text either.
  EXPECT_TRUE(box.errorHistory.empty());
}

TEST_F(ChimeboxTest, PrioCollisionSendsNothingAndWarns) {
  auto box = make(server.base());
  // say() already sends a fixed prio of -100, so this one collides with it. The call itself
  // succeeds and the failure is handled like a failed request, with a warning.
  runAwait(ioc, box.say("Alex", "Hello World", 250, {{"prio", "5"}}));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"Speaking failed (parameter 'prio' given twice) for: Hello World"});
}

// voice, say and speed are parameters of say() itself: naming one again among the further
// parameters gives it twice, an argument error at the call that sends and logs nothing (unlike
// prio, which only collides with the fixed priority).
TEST_F(ChimeboxTest, AnArgumentGivenTwiceIsRefusedAtTheCall) {
  auto box = make(server.base());
  for (const char* name : {"voice", "say", "speed"}) {
    SCOPED_TRACE(name);
    // The returned coroutine is never awaited, so only an exception thrown by the call itself can
    // reach the handler. One raised inside the coroutine body would go unseen and the test would
    // fail.
    try {
      (void)box.say("Alex", "Hello World", 250, {{"channel", "2"}, {name, "again"}});
      ADD_FAILURE() << "expected an argument error";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(fmt::format("'{}'", name)));
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(box.errorHistory.empty());
}

TEST_F(ChimeboxTest, FailuresNeverReachTheCaller) {
  struct Case {
    std::optional<std::string> url;
    std::string fragment;
  };
  // Without a base the request address is the bare path "/say", which has no host. The second case
  // has a valid address where nothing listens; its fragment stops before the port, which is only
  // known at run time.
  const std::vector<Case> cases{
      {std::nullopt, "Speaking failed (invalid url '/say': no scheme or host) for: Up"},
      {fmt::format("http://127.0.0.1:{}", HttpServer::closedPort()), "Speaking failed (cannot connect to 127.0.0.1"},
  };
  for (const Case& c : cases) {
    capture.clear();
    // Both cases speak the same text, so each needs a client with an empty history; otherwise the
    // second warning would be throttled.
    auto box = make(c.url);
    EXPECT_NO_THROW(runAwait(ioc, box.say("Alex", "Up")));
    EXPECT_NO_THROW(runAwait(ioc, box.sound()));
    auto w = warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_THAT(w[0], HasSubstr(c.fragment));
    EXPECT_EQ(w[1], "Sound failed to send!");
  }
}

TEST_F(ChimeboxTest, SpeakingWarningsAreThrottledPerText) {
  auto box = make(std::nullopt);
  struct Step {
    double at;           // seconds after the start
    std::string text;
    bool logs;
  };
  const std::vector<Step> steps{
      {0, "Filled", true},     {10, "Filled", false},  {20, "Filled", false}, {29.999, "Filled", false},
      {30, "Filled", true},    // exactly the throttle period after the last warning
      {31, "filled", true},    // another text, by letter case
      {50, "Filled", false},   // the failure at 20 s did not move the period
      {60, "Filled", true},
  };
  const double start = now;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    capture.clear();
    now = start + s.at;
    runAwait(ioc, box.say("Alex", s.text));
    EXPECT_EQ(warnings().size(), s.logs ? 1u : 0u);
  }
  // The history keeps the time of the last warning that was logged, not of the last failure.
  // "Filled" logs at 0, 30 and 60 s; at 50 s only 20 s have passed since the one at 30 s.
  EXPECT_DOUBLE_EQ(box.errorHistory.at("Filled"), start + 60);
  EXPECT_DOUBLE_EQ(box.errorHistory.at("filled"), start + 31);

  capture.clear();
  for (int i = 0; i < 3; ++i) runAwait(ioc, box.sound());
  EXPECT_EQ(warnings().size(), 3u);  // sounds are never throttled
}

TEST_F(ChimeboxTest, ConcurrentFailuresOfOneTextWarnOnce) {
  auto box = make(fmt::format("http://127.0.0.1:{}", HttpServer::closedPort()));
  int finished = 0;
  // All five are queued before the io_context runs, so their requests overlap. `now` stands still
  // meanwhile, which puts every failure after the first inside its throttle period.
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(ioc, box.say("Alex", "same"), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++finished;
    });
  // The time bound turns a hang into a wrong count below rather than a test that never ends.
  ioc.run_for(testsupport::kAwaitBound);
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(ChimeboxTest, CancellationPropagatesAndLogsNothing) {
  HttpServer::Reply stall;
  // The server holds back its answer, so the cancellation arrives while the request is still
  // waiting.
  stall.stall = true;
  server.on("/say", stall);
  auto box = make(server.base());
  auto ended = testsupport::runCancelledOnceRequested(ioc, server, box.say());
  ASSERT_TRUE(ended);
  // The coroutine must end with an error here, unlike other failures, which it turns into a
  // warning.
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(box.errorHistory.empty());
}

TEST_F(ChimeboxTest, ConstructionDefaults) {
  const char* saved = std::getenv("QUORVEX_CHIMEBOX_URL");
  // Copied into a string because setenv and unsetenv may invalidate the pointer getenv returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QUORVEX_CHIMEBOX_URL", "http://127.0.0.1:9/base", 1);
  ChimeboxClient fromEnv(ioc.get_executor());
  ::unsetenv("QUORVEX_CHIMEBOX_URL");
  ChimeboxClient unset(ioc.get_executor());
  if (restore) ::setenv("QUORVEX_CHIMEBOX_URL", restore->c_str(), 1);

  // The variable is read at construction: this client keeps the address although the variable was
  // unset before the check.
  EXPECT_EQ(fromEnv.url, "http://127.0.0.1:9/base");
  EXPECT_EQ(unset.url, std::nullopt);
  EXPECT_EQ(fromEnv.error_throttle_seconds, 30);
  EXPECT_TRUE(fromEnv.errorHistory.empty());
  ASSERT_TRUE(fromEnv.client);
  EXPECT_NE(fromEnv.client, unset.client);  // each object makes its own HTTP client
  const auto& t = fromEnv.client->options().timeouts;
  EXPECT_EQ(t.connect, http::Seconds(0.333));
  EXPECT_EQ(t.write, http::Seconds(0.333));
  EXPECT_EQ(t.read, std::nullopt);
}

}  // namespace
