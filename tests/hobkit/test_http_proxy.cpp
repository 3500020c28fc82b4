// The HTTP client through an HTTP proxy: CONNECT tunnels to https and plain http targets, proxy
// credentials, keep-alive through the tunnel, and every way a proxy can fail.
#include "hobkit/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/await.hpp"
#include "support/http_proxy.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = hobkit::http;
using testsupport::HttpProxy;
using testsupport::HttpServer;
using testsupport::runAwait;
using Reply = HttpServer::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

class HttpProxyTest : public ::testing::Test {
 protected:
  http::Options through(const std::string& proxyAddress, const HttpServer* tlsServer = nullptr) {
    http::Options o;
    o.proxy = proxyAddress;
    o.timeouts.connect = http::Seconds(2);
    o.timeouts.read = http::Seconds(2);
    if (tlsServer) o.extraCaPem = tlsServer->certificatePem();
    return o;
  }

  http::Response get(const http::Options& options, const std::string& url) {
    http::Client client(ioc.get_executor(), options);
    return runAwait(ioc, client.get(url));
  }

  // The error a request ends with; fails the test when it succeeds.
  http::Error failure(const http::Options& options, const std::string& url) {
    try {
      get(options, url);
    } catch (const http::Error& e) {
      return e;
    }
    ADD_FAILURE() << "request to " << url << " succeeded";
    return http::Error(http::Error::Kind::Status, "none");
  }

  static std::string authority(const HttpServer& s) { return fmt::format("127.0.0.1:{}", s.port()); }

  asio::io_context ioc;
  HttpProxy proxy;
};

TEST_F(HttpProxyTest, HttpsTargetIsReachedThroughATunnelAndKeptAlive) {
  HttpServer server(HttpServer::Options{.tls = true});
  server.on("/t", Reply::text("secure"));
  http::Client client(ioc.get_executor(), through(proxy.url(), &server));

  EXPECT_EQ(runAwait(ioc, client.get(server.url("/t"))).body, "secure");
  EXPECT_EQ(runAwait(ioc, client.get(server.url("/t"), {{"n", "2"}})).body, "secure");

  ASSERT_EQ(proxy.connectCount(), 1u);  // the second request reused the tunnel
  auto c = proxy.connects()[0];
  EXPECT_EQ(c.method, "CONNECT");
  EXPECT_EQ(c.target, authority(server));
  EXPECT_EQ(c.header("Host"), authority(server));
  EXPECT_EQ(c.header("Proxy-Authorization"), std::nullopt);
  EXPECT_EQ(proxy.connectionCount(), 1u);
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(client.idleConnections(), 1u);
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/t?n=2");
}

TEST_F(HttpProxyTest, TlsThroughTheTunnelIsVerifiedAgainstTheTarget) {
  // Trusted, but issued for another name: the tunnel must not weaken the host name check.
  HttpServer other(HttpServer::Options{.tls = true, .certNames = {"elsewhere.test"}});
  other.on("/t", Reply::text("wrong"));
  auto e = failure(through(proxy.url(), &other), other.url("/t"));
  EXPECT_EQ(e.kind(), http::Error::Kind::Tls) << e.what();
  EXPECT_EQ(proxy.connectCount(), 1u);
  EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(HttpProxyTest, PlainHttpTargetIsTunnelledToo) {
  HttpServer server;
  server.on("/p", Reply::text("plain"));
  http::Client client(ioc.get_executor(), through(proxy.url() + "/"));  // as HTTPS_PROXY often ends
  auto resp = runAwait(ioc, client.get(server.url("/p"), {{"q", "a b"}}));
  EXPECT_EQ(resp.body, "plain");
  EXPECT_EQ(resp.url, server.url("/p?q=a%20b"));
  EXPECT_EQ(runAwait(ioc, client.get(server.url("/p"))).body, "plain");

  ASSERT_EQ(proxy.connectCount(), 1u);
  EXPECT_EQ(proxy.connects()[0].target, authority(server));
  // Inside the tunnel the request is the ordinary origin-form one, not a proxy request.
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/p?q=a%20b");
  EXPECT_EQ(server.requests()[0].header("Host"), authority(server));
  EXPECT_EQ(server.connectionCount(), 1u);
}

// "127.0.0.1:3128", as HTTPS_PROXY is often set, is an http proxy, as curl reads it.
TEST_F(HttpProxyTest, AnAddressWithoutASchemeIsAnHttpProxy) {
  HttpServer server;
  server.on("/p", Reply::text("plain"));
  std::string address = proxy.url();
  address.erase(0, address.find("://") + 3);
  http::Client client(ioc.get_executor(), through(address));
  EXPECT_EQ(runAwait(ioc, client.get(server.url("/p"))).body, "plain");
  EXPECT_EQ(proxy.connectCount(), 1u);
}

TEST_F(HttpProxyTest, CredentialsGoToTheProxyOnlyAndNeverIntoErrors) {
  HttpServer server;
  server.on("/p", Reply::text("ok"));
  // The password is percent-decoded before it is encoded for the header.
  auto options = through(proxy.url("trader", "s3cr%40t:x"));
  EXPECT_EQ(get(options, server.url("/p")).body, "ok");
  ASSERT_EQ(proxy.connectCount(), 1u);
  EXPECT_EQ(proxy.connects()[0].header("Proxy-Authorization"), "Basic dHJhZGVyOnMzY3JAdDp4");  // trader:s3cr@t:x
  EXPECT_EQ(server.requests()[0].header("Proxy-Authorization"), std::nullopt);

  proxy.setMode(HttpProxy::Mode::Refuse, 407);
  auto e = failure(options, server.url("/p"));
  EXPECT_EQ(e.kind(), http::Error::Kind::Connect);
  EXPECT_EQ(std::string(e.what()),
            fmt::format("proxy refused CONNECT to {}: 407 Proxy Authentication Required", authority(server)));

  proxy.setMode(HttpProxy::Mode::Stall);
  options.timeouts.connect = http::Seconds(0.1);
  auto bad = through("ftp://trader:s3cr%40t@127.0.0.1:1");
  auto down = through(fmt::format("http://trader:s3cr%40t@127.0.0.1:{}", HttpServer::closedPort()));
  for (const auto& [o, url] : {std::pair{options, server.url("/p")}, std::pair{bad, server.url("/p")},
                               std::pair{down, server.url("/p")}}) {
    auto err = failure(o, url);
    EXPECT_THAT(err.what(), Not(HasSubstr("s3cr"))) << err.what();
  }
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpProxyTest, ProxyFailuresAreConnectOrTimeoutErrors) {
  HttpServer plain;
  HttpServer secure(HttpServer::Options{.tls = true});
  struct Case {
    std::string name;
    HttpProxy::Mode mode;
    int status;
    http::Error::Kind kind;
    std::string fragment;  // {} stands for the target's host:port
  };
  const std::vector<Case> cases{
      {"refused 403", HttpProxy::Mode::Refuse, 403, http::Error::Kind::Connect, "proxy refused CONNECT to {}: 403 Forbidden"},
      {"refused 407", HttpProxy::Mode::Refuse, 407, http::Error::Kind::Connect,
       "proxy refused CONNECT to {}: 407 Proxy Authentication Required"},
      {"hang-up", HttpProxy::Mode::HangUp, 0, http::Error::Kind::Connect, "closed the connection without answering CONNECT to {}"},
      {"stall", HttpProxy::Mode::Stall, 0, http::Error::Kind::Timeout,
       "opening a tunnel to {} through the proxy timed out after 0.2 s"},
  };
  for (const HttpServer* target : {&plain, &secure}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " " + target->base());
      proxy.setMode(c.mode, c.status);
      auto options = through(proxy.url(), target);
      options.timeouts.connect = http::Seconds(0.2);
      auto e = failure(options, target->url("/x"));
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(fmt::format(fmt::runtime(c.fragment), authority(*target))));
    }
    EXPECT_EQ(target->requestCount(), 0u);
  }
  EXPECT_EQ(proxy.connectCount(), 2 * cases.size());

  auto e = failure(through(fmt::format("http://127.0.0.1:{}", HttpServer::closedPort())), plain.url("/x"));
  EXPECT_EQ(e.kind(), http::Error::Kind::Connect);
  EXPECT_THAT(e.what(), HasSubstr("cannot connect to proxy 127.0.0.1:"));
}

TEST_F(HttpProxyTest, UnreadableProxyAddressFailsEveryRequestAsInvalid) {
  HttpServer server;
  struct Case {
    std::string proxy;
    std::string fragment;
  };
  const std::vector<Case> cases{
      {":3128", "invalid proxy address ':3128'"},
      {"https://127.0.0.1:3128", "unsupported proxy scheme 'https'"},
      {"socks5://u:pw@127.0.0.1:1080", "invalid proxy address 'socks5://u:***@127.0.0.1:1080'"},
      {"http://u:pw@:3128", "'http://u:***@:3128': no host"},
      {"http://127.0.0.1:99999", "bad port '99999'"},
      {"http://127.0.0.1:3128/path", "no path"},
      {"http://127.0.0.1:3128 x", "invalid proxy address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    http::Options o;
    o.proxy = c.proxy;
    http::Client client(ioc.get_executor(), o);  // constructing with a bad address is not an error
    for (int i = 0; i < 2; ++i) {
      try {
        runAwait(ioc, client.get(server.url("/x")));
        ADD_FAILURE() << "request succeeded";
      } catch (const http::Error& e) {
        EXPECT_EQ(e.kind(), http::Error::Kind::InvalidUrl);
        EXPECT_THAT(e.what(), HasSubstr(c.fragment));
        EXPECT_THAT(e.what(), Not(HasSubstr(":pw@")));
      }
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(proxy.connectionCount(), 0u);
}

}  // namespace
