#pragma once
// A host whose Yahoo Finance client talks to a loopback server: the query service and the
// cookie hand-shake both point at it, HTTPS_PROXY is unset, the client's session is forgotten
// before and after each test and its time-outs are restored. The server answers the cookie
// request and the crumb by default; tests script the chart and quote-summary answers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hobkit/value.hpp"
#include "quorvex/services/yahoo.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/utc.hpp"
#include "support/common.hpp"

namespace quorvex::test {

using testsupport::keysOf;

class YahooHostTest : public HostTest {
 protected:
  using Reply = testsupport::HttpServer::Reply;
  using Request = testsupport::HttpServer::Request;

  YahooHostTest() {
    Reply cookie = Reply::text("");
    cookie.headers.emplace_back("Set-Cookie", "A3=d=session; Path=/");
    server.on("/", cookie);
    server.on("/v1/test/getcrumb", Reply::text("crumb-1"));
    // Noon UTC: the same date on the machine's clock in every zone from UTC-12 to UTC+11.
    th.clock().set(testsupport::utc(2024, 4, 10, 12));
    services::yahoo::resetSession();
    services::yahoo::setLimits({2, 2, 5});
  }
  ~YahooHostTest() override {
    services::yahoo::resetSession();
    services::yahoo::setLimits(savedLimits);
  }

  // The requests that reached a path.
  std::size_t requestsTo(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path == path) ++n;
    return n;
  }

  // A recorded answer's JSON document from the shared reference data, when it is there.
  static std::optional<std::string> referenceBody(const std::string& file) {
    std::ifstream in(testsupport::referenceData("yahoo") / file);
    if (!in) return std::nullopt;
    hobkit::Value doc = hobkit::Value::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("response")) return std::nullopt;
    return doc["response"]["bodyJson"].dump();
  }

  testsupport::HttpServer server;
  services::yahoo::Limits savedLimits = services::yahoo::limits();
  testsupport::ScopedEnv queryUrl{"QUORVEX_YAHOO_URL", server.base()};
  testsupport::ScopedEnv cookieUrl{"QUORVEX_YAHOO_COOKIE_URL", server.base()};
  testsupport::ScopedEnv proxy{"HTTPS_PROXY", std::nullopt};
};

}  // namespace quorvex::test
