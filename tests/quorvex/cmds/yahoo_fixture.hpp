#pragma once
// A host whose Yahoo Finance client talks to a loopback server: the query service and the
// cookie hand-shake both point at it, HTTPS_PROXY is unset, the client's session is forgotten
// before and after each test and its time-outs are restored. The server answers the cookie
// request and the crumb by default; tests script the chart and quote-summary answers.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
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

  // Runs `line` through the host's dispatcher as the console runs a line and stops it as Ctrl-C
  // does, by emitting the line's cancellation signal, once a request to `path` has reached the
  // server (which holds it unanswered). Gives what the line ended with (null: it ended without a
  // failure), or absent when it had not ended a few seconds after the stop.
  std::optional<std::exception_ptr> runStoppedAt(std::string line, std::string path) {
    namespace asio = boost::asio;
    auto& io = th->io();
    // Shared with the line's handler, which may outlive this call when the line does not stop.
    struct Run {
      asio::cancellation_signal stop;
      std::optional<std::exception_ptr> ended;
      bool stopped = false;
    };
    auto run = std::make_shared<Run>();
    asio::co_spawn(io, th->dispatch().runop(std::move(line)),
                   asio::bind_cancellation_slot(run->stop.slot(),
                                                [run](std::exception_ptr e, hobkit::Value) { run->ended = e; }));
    asio::co_spawn(
        io,
        [this, run, path, &io]() -> asio::awaitable<void> {
          asio::steady_timer poll(io);
          for (int i = 0; i < 1000 && requestsTo(path) == 0; ++i) {
            poll.expires_after(std::chrono::milliseconds(5));
            co_await poll.async_wait(asio::use_awaitable);
          }
          run->stopped = true;
          run->stop.emit(asio::cancellation_type::all);
        },
        asio::detached);
    // Bounds only: the line either ends at once after the stop or the case fails.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(run->ended && run->stopped) && std::chrono::steady_clock::now() < giveUp) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(requestsTo(path), 1u) << "the line did not reach " << path;
    return run->ended;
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
