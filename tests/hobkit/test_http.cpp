/*
 * Drives the hobkit HTTP client against a scripted server on the loopback address and checks both
 * what the caller receives and what the server recorded. A test registers or queues replies first,
 * then runs a request to completion on an io_context, and only afterwards reads the server's
 * request and connection counts. Those counts are the evidence for behaviour that a response can't
 * show, such as connection reuse, a retry, or a refusal made before anything was sent. The plain
 * HTTP tests share one fixture with a ready server and client, while the tests needing TLS or a
 * silent peer build their own from specific options.
 */
#include "hobkit/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/await.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = hobkit::http;
using testsupport::HttpServer;
using testsupport::runAwait;
using Reply = HttpServer::Reply;
using ::testing::HasSubstr;

// Makes a body in which lost, repeated or shifted bytes show up in a comparison. Since 7 and 26
// share no factor, each full run of 26 bytes holds every letter once, and i / 26 shifts the next
// run by one: index 0 gives 'a', index 1 gives 'h', and index 26 gives (182 + 1) % 26 = 1, so 'b'.
// The text repeats only after 26 * 26 = 676 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  http::Response get(const std::string& url, http::Params params = {}, http::Headers headers = {}) {
    return runAwait(ioc, client.get(url, std::move(params), std::move(headers)));
  }
  http::Response send(http::Request rq) { return runAwait(ioc, client.request(std::move(rq))); }

  // The error a request ends with; fails the test when it succeeds.
  http::Error failure(http::Request rq) {
    // Only http::Error is caught. Another exception type, such as the std::invalid_argument for
    // malformed header text, passes through and fails the calling test.
    try {
      send(std::move(rq));
    } catch (const http::Error& e) {
      return e;
    }
    ADD_FAILURE() << "request to " << rq.url << " succeeded";
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned for the caller's own checks.
    return http::Error(http::Error::Kind::Status, "none");
  }

  // The short read limit keeps the stalled-server cases fast. Its value also appears in an
  // expected message, "timed out after 0.2 s", so the two must change together.
  static http::Timeouts quick() {
    http::Timeouts t;
    t.connect = http::Seconds(2);
    t.write = http::Seconds(2);
    t.read = http::Seconds(0.2);
    return t;
  }

  // Declaration order matters: the client is built from the context's executor, and members are
  // destroyed in reverse, so the context outlives both client and server.
  asio::io_context ioc;
  HttpServer server;
  http::Client client{ioc.get_executor()};
};

// The CRLF inside the body must survive untouched, and headers sent as "X-Two" must be found as
// "x-two", because header names ignore case. A missing header gives nullopt rather than an empty
// string.
TEST_F(HttpClientTest, ReportsStatusHeadersAndBodyAsTheyCame) {
  Reply r = Reply::text("hello\r\nworld", 200, "text/x-test");
  r.headers.emplace_back("X-One", "1");
  r.headers.emplace_back("X-Two", "2");
  server.on("/doc", r);
  auto resp = get(server.url("/doc"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.reason, "OK");
  EXPECT_EQ(resp.text(), "hello\r\nworld");
  EXPECT_EQ(resp.header("content-type"), "text/x-test");
  EXPECT_EQ(resp.header("x-two"), "2");
  EXPECT_EQ(resp.header("x-three"), std::nullopt);
  EXPECT_TRUE(resp.ok());
  EXPECT_EQ(resp.url, server.url("/doc"));
}

TEST_F(HttpClientTest, SendsParamsAndHeadersInOrder) {
  server.on("/q", Reply::text("ok"));
  // Parameters are appended after the query already in the URL, in the given order and without
  // sorting. Reserved characters are escaped, so the "&" and "=" in "x&y=z" become %26 and %3D and
  // can't split the value into further parameters.
  auto resp = get(server.url("/q?first=1"), {{"z", "last letter"}, {"a", "x&y=z"}, {"m", "ü/+"}},
                  {{"X-B", "b"}, {"X-A", "a"}, {"User-Agent", "custom"}});
  ASSERT_EQ(server.requestCount(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, (HttpServer::Fields{{"first", "1"}, {"z", "last letter"}, {"a", "x&y=z"}, {"m", "ü/+"}}));
  EXPECT_EQ(req.target, "/q?first=1&z=last%20letter&a=x%26y%3Dz&m=%C3%BC%2F%2B");
  EXPECT_EQ(req.header("host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(req.header("user-agent"), "custom");
  std::vector<std::string> names;
  for (const auto& [n, v] : req.headers)
    if (n.rfind("X-", 0) == 0) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"X-B", "X-A"}));
  EXPECT_EQ(resp.url, server.url("/q?first=1&z=last%20letter&a=x%26y%3Dz&m=%C3%BC%2F%2B"));
}

TEST_F(HttpClientTest, PathDefaultsToSlash) {
  get(server.base());
  EXPECT_EQ(server.requests().at(0).target, "/");
}

// A 3xx, 4xx or 5xx answer is an ordinary response with its body intact. It becomes an exception
// only when the caller passes it to raiseForStatus.
TEST_F(HttpClientTest, StatusesAreReportedNotRaisedOrFollowed) {
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{301, "moved"}, {404, "no such page"}, {500, "boom"}}) {
    SCOPED_TRACE(c.status);
    Reply r = Reply::text(c.body, c.status);
    if (c.status == 301) r.headers.emplace_back("Location", "/elsewhere");
    server.on("/s", r);
    auto resp = get(server.url("/s?k=secret"));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.text(), c.body);
    EXPECT_FALSE(resp.ok());
    try {
      http::raiseForStatus(resp);
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::Error::Kind::Status);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(c.status)));
      // The request's query held k=secret. Error text must leave the query out, since such
      // messages tend to end up in logs.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("secret")));
    }
  }
  EXPECT_EQ(server.requestCount(), 3u);  // the redirect was not followed

  server.on("/s", Reply::text("", 204));
  auto noContent = get(server.url("/s"));
  EXPECT_EQ(noContent.status, 204);
  EXPECT_TRUE(noContent.ok());
  EXPECT_NO_THROW(http::raiseForStatus(noContent));
}

// The same body is sent with a length, in chunks, and ended by closing the connection, because the
// client finds the end differently in each. At 300 KiB it is unlikely to arrive in a single read.
TEST_F(HttpClientTest, BodyFramingsArriveWhole) {
  std::string big = pattern(300 * 1024);
  struct Case {
    std::string name;
    Reply reply;
  };
  Reply length = Reply::text(big);
  Reply chunked = Reply::text(big);
  chunked.chunked = true;
  Reply closeDelimited = Reply::text(big);
  closeDelimited.noLength = true;
  Reply empty = Reply::text("");
  for (const Case& c : std::vector<Case>{{"length", length}, {"chunked", chunked}, {"close", closeDelimited},
                                         {"empty", empty}}) {
    SCOPED_TRACE(c.name);
    server.on("/b", c.reply);
    EXPECT_EQ(get(server.url("/b")).body, c.reply.body);
  }
}

TEST_F(HttpClientTest, PostSendsBodyAndContentType) {
  server.on("/p", Reply::json("{\"ok\":true}", 201));
  auto resp = runAwait(ioc, client.post(server.url("/p"), "{\"a\":1}", "application/json", {{"X-K", "v"}}));
  EXPECT_EQ(resp.status, 201);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{\"a\":1}");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // The body {"a":1} is 7 bytes long; the client works out this header, as the test passes none.
  EXPECT_EQ(req.header("content-length"), "7");
  EXPECT_EQ(req.header("x-k"), "v");
}

TEST_F(HttpClientTest, KeepAliveConnectionIsReused) {
  server.on("/k", Reply::text("k"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(server.url("/k")).body, "k");
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(client.idleConnections(), 1u);

  Reply closing = Reply::text("c");
  closing.keepAlive = false;
  server.on("/c", closing);
  get(server.url("/c"));  // on the kept connection, which the server then closes
  // A connection the server has closed must not return to the idle pool. The next request
  // therefore opens the second connection, which is closed in turn and leaves the pool empty
  // again.
  EXPECT_EQ(client.idleConnections(), 0u);
  get(server.url("/c"));
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_EQ(client.idleConnections(), 0u);
}

// The queued replies are used up in order: "one" on the first connection, a hang-up when that
// connection is reused, then "two" for the repeat on a new connection. That makes three requests
// over two connections for two calls by the user.
TEST_F(HttpClientTest, ConnectionClosedWhileIdleIsRetriedOnANewOne) {
  server.enqueue(Reply::text("one"));
  Reply hangUp;
  hangUp.hangUp = true;
  server.enqueue(hangUp);
  server.enqueue(Reply::text("two"));
  EXPECT_EQ(get(server.url("/x")).body, "one");
  EXPECT_EQ(get(server.url("/x")).body, "two");
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_EQ(server.requestCount(), 3u);
}

// Unlike a hang-up on a reused connection, this one can't be explained by a connection that went
// stale while idle. It is reported at once, and the count of one request proves there was no
// retry.
TEST_F(HttpClientTest, HangUpOnAFreshConnectionIsAnError) {
  Reply hangUp;
  hangUp.hangUp = true;
  server.on("/h", hangUp);
  http::Request rq;
  rq.url = server.url("/h");
  auto e = failure(rq);
  EXPECT_EQ(e.kind(), http::Error::Kind::Read);
  EXPECT_THAT(e.what(), HasSubstr("closed the connection without answering"));
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpClientTest, BadInputAndBrokenServersGiveClearErrors) {
  Reply stall;
  stall.stall = true;
  server.on("/stall", stall);
  Reply midBody = Reply::text(pattern(1000));
  // With the body held back for an hour, the read limit has to apply while the body is awaited,
  // not just until the headers arrive.
  midBody.bodyDelay = std::chrono::hours(1);
  server.on("/midbody", midBody);
  Reply cut = Reply::text(pattern(1000));
  cut.cutAfter = 400;
  server.on("/cut", cut);
  Reply cutChunked = cut;
  cutChunked.chunked = true;
  server.on("/cutchunked", cutChunked);
  server.on("/big", Reply::text(pattern(5000)));
  // Chunked and close-delimited replies announce no total size, so the limit of 4096 has to be
  // enforced on the bytes as they arrive. The version with a length covers the case where the size
  // is known beforehand.
  Reply bigChunked = Reply::text(pattern(5000));
  bigChunked.chunked = true;
  server.on("/bigchunked", bigChunked);
  Reply bigClose = Reply::text(pattern(5000));
  bigClose.noLength = true;
  server.on("/bigclose", bigClose);
  std::string closed = fmt::format("http://127.0.0.1:{}/x", HttpServer::closedPort());

  struct Case {
    std::string url;
    http::Error::Kind kind;
    std::string fragment;
  };
  const std::vector<Case> cases{
      {"/say", http::Error::Kind::InvalidUrl, "invalid URL '/say': no scheme or host"},
      {"example.com/path", http::Error::Kind::InvalidUrl, "no scheme or host"},
      {"ftp://127.0.0.1/x", http::Error::Kind::InvalidUrl, "unsupported scheme 'ftp'"},
      {"http:///nohost", http::Error::Kind::InvalidUrl, "no host"},
      {"http://127.0.0.1:99999/", http::Error::Kind::InvalidUrl, "bad port"},
      {closed, http::Error::Kind::Connect, "cannot connect to 127.0.0.1"},
      {server.url("/stall"), http::Error::Kind::Timeout, "waiting for the response from"},
      {server.url("/midbody"), http::Error::Kind::Timeout, "timed out after 0.2 s"},
      {server.url("/cut"), http::Error::Kind::Truncated, "cut short after 400 bytes"},
      {server.url("/cutchunked"), http::Error::Kind::Truncated, "cut short"},
      {server.url("/big"), http::Error::Kind::TooLarge, "larger than the limit of 4096 bytes"},
      {server.url("/bigchunked"), http::Error::Kind::TooLarge, "larger than the limit of 4096 bytes"},
      {server.url("/bigclose"), http::Error::Kind::TooLarge, "larger than the limit of 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    http::Request rq;
    rq.url = c.url;
    rq.timeouts = quick();
    rq.maxBody = 4096;
    auto e = failure(rq);
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(c.fragment));
  }
}

TEST_F(HttpClientTest, TotalTimeoutBoundsADripFeed) {
  Reply slow = Reply::text("x");
  slow.delay = std::chrono::hours(1);
  server.on("/slow", slow);
  http::Request rq;
  rq.url = server.url("/slow");
  // The optional has to be filled before the lines below reach through it with the arrow operator.
  rq.timeouts = http::Timeouts{};
  rq.timeouts->read.reset();  // no phase limit: only the total bounds it
  rq.timeouts->total = http::Seconds(0.2);
  auto e = failure(rq);
  EXPECT_EQ(e.kind(), http::Error::Kind::Timeout);
  EXPECT_THAT(e.what(), HasSubstr("exceeded its total time-out of 0.2 s"));
}

// A line break in a header value or method would let a caller's text add lines to the request, and
// a space or an empty string is no valid header name. These are caller mistakes, so they raise
// std::invalid_argument instead of http::Error, and the request count of zero shows nothing was
// sent.
TEST_F(HttpClientTest, UnsafeHeaderTextIsRefusedBeforeSending) {
  for (auto headers : std::vector<http::Headers>{{{"X-A", "v\r\nInjected: 1"}}, {{"X A", "v"}}, {{"", "v"}}}) {
    http::Request rq;
    rq.url = server.url("/h");
    rq.headers = headers;
    EXPECT_THROW(send(rq), std::invalid_argument);
  }
  http::Request rq;
  rq.url = server.url("/h");
  rq.method = "GET /x HTTP/1.1\r\n";
  EXPECT_THROW(send(rq), std::invalid_argument);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClientTest, StreamedBodyComesInBoundedChunks) {
  std::string body = pattern(100 * 1000 + 7);
  Reply r = Reply::text(body);
  r.chunked = true;
  server.on("/s", r);
  // The coroutine reads its captures through the temporary lambda, which lives until the end of
  // this full expression. That is enough because runAwait finishes the coroutine within the same
  // expression; storing the awaitable and running it later would leave the references dangling.
  auto collected = runAwait(ioc, [&]() -> asio::awaitable<std::pair<int, std::string>> {
    http::Request rq;
    rq.url = server.url("/s");
    auto stream = co_await client.open(rq);
    int status = stream->head().status;
    std::string all;
    for (;;) {
      auto chunk = co_await stream->read(4096);
      // Use EXPECT, not ASSERT, in here: a fatal assertion expands to a plain return, which a
      // coroutine may not contain.
      EXPECT_LE(chunk.size(), 4096u);
      // An empty chunk marks the end of the body. The 100007 bytes need at least 25 reads of up to
      // 4096.
      if (chunk.empty()) break;
      all += chunk;
    }
    EXPECT_TRUE(stream->done());
    co_return std::make_pair(status, all);
  }());
  EXPECT_EQ(collected.first, 200);
  EXPECT_EQ(collected.second, body);
}

TEST_F(HttpClientTest, CancellationIsNotAnHttpError) {
  Reply stall;
  stall.stall = true;
  server.on("/stall", stall);
  auto ended = testsupport::runCancelledOnceRequested(ioc, server, client.get(server.url("/stall")));
  ASSERT_TRUE(ended);
  std::exception_ptr error = *ended;
  // A null exception pointer would mean the request ended normally, and rethrowing one is
  // undefined behaviour, so the test has to stop here.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const http::Error& e) {
    ADD_FAILURE() << "cancellation reported as an HTTP error: " << e.what();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// Holds just the context, since each test needs a server and clients with options of their own.
class HttpsTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
};

TEST_F(HttpsTest, VerifiesTheCertificateAndHostName) {
  HttpServer server(HttpServer::Options{.tls = true});
  server.on("/t", Reply::text("secure"));

  http::Options trusting;
  trusting.extraCaPem = server.certificatePem();
  http::Client good(ioc.get_executor(), trusting);
  auto resp = runAwait(ioc, good.get(server.url("/t")));
  EXPECT_EQ(resp.body, "secure");
  runAwait(ioc, good.get(server.url("/t")));
  EXPECT_EQ(server.connectionCount(), 1u);  // TLS connections are kept alive too

  http::Client untrusting(ioc.get_executor());
  try {
    runAwait(ioc, untrusting.get(server.url("/t")));
    ADD_FAILURE() << "an unknown certificate was accepted";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::Tls);
    EXPECT_THAT(e.what(), HasSubstr("certificate verify failed"));
  }

  // This certificate is trusted through extraCaPem, so only its name, elsewhere.test, can cause
  // the refusal. The request count of zero shows that the handshake failed before any request went
  // out.
  HttpServer other(HttpServer::Options{.tls = true, .certNames = {"elsewhere.test"}});
  http::Options trustOther;
  trustOther.extraCaPem = other.certificatePem();
  http::Client wrongName(ioc.get_executor(), trustOther);
  EXPECT_THROW(runAwait(ioc, wrongName.get(other.url("/t"))), http::Error);
  EXPECT_EQ(other.requestCount(), 0u);
}

// The peer accepts the TCP connection but never answers the TLS handshake, so the connect limit
// has to cover the handshake as well. Here the limit comes from the client's options rather than
// from the request.
TEST_F(HttpsTest, SilentPeerTimesOutInTheConnectPhase) {
  HttpServer silent(HttpServer::Options{.silent = true});
  http::Options opts;
  opts.timeouts.connect = http::Seconds(0.2);
  http::Client client(ioc.get_executor(), opts);
  try {
    runAwait(ioc, client.get(fmt::format("https://127.0.0.1:{}/", silent.port())));
    ADD_FAILURE() << "no time-out";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::Timeout);
    EXPECT_THAT(e.what(), HasSubstr("connecting to 127.0.0.1"));
  }
}

TEST_F(HttpsTest, PeerThatNeverReadsTimesOutInTheWritePhase) {
  // The server accepts but never reads: once the socket buffers are full, sending stalls.
  HttpServer silent(HttpServer::Options{.silent = true});
  http::Client client(ioc.get_executor());
  http::Request rq;
  rq.method = "POST";
  rq.url = fmt::format("http://127.0.0.1:{}/upload", silent.port());
  // 64 MiB, meant to exceed what the socket buffers at both ends can absorb; a small body would
  // fit in them, and the wait would then move to the read phase. The URL is plain http because
  // https would already stall in the handshake.
  rq.body = std::string(64u << 20, 'u');
  rq.timeouts = http::Timeouts{};
  rq.timeouts->write = http::Seconds(0.2);
  try {
    runAwait(ioc, client.request(std::move(rq)));
    ADD_FAILURE() << "no time-out";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::Error::Kind::Timeout);
    EXPECT_THAT(e.what(), HasSubstr("sending the request to"));
    EXPECT_THAT(e.what(), HasSubstr("timed out after 0.2 s"));
  }
}

}  // namespace
