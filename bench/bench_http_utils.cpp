// Signing, rate-gate admission and loopback HTTP round trips.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hobkit/callgate.hpp"
#include "hobkit/http.hpp"
#include "hobkit/reqsigner.hpp"
// The benchmark programs link no test library: the loopback server is compiled in here.
#include "support/http_server.cpp"

namespace {

namespace asio = boost::asio;

void BM_SignatureV4Headers(benchmark::State& state) {
  hobkit::SignatureV4 sig("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                          "examplebucket.s3.us-east-1.amazonaws.com");
  for (auto _ : state) {
    auto headers = sig.getHeaders("GET", "/photos/2024/some key.jpg");
    benchmark::DoNotOptimize(headers);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignatureV4Headers);

// Admission while the window never fills: the test, the expiry of old entries and the record.
void BM_CallGateGuard(benchmark::State& state) {
  hobkit::CallGate gate(1'000'000'000, 1);
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          bool waited = co_await gate.guard();
          benchmark::DoNotOptimize(waited);
        }
      },
      asio::detached);
  ioc.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallGateGuard);

// Sequential GETs of a 1 KiB body. Arg 0: one kept-alive connection for all requests.
// Arg 1: the server closes after each answer, so every request opens a new connection.
void BM_HttpGetLoopback(benchmark::State& state) {
  const bool newConnection = state.range(0) == 1;
  testsupport::HttpServer server;
  auto reply = testsupport::HttpServer::Reply::text(std::string(1024, 'x'));
  reply.keepAlive = !newConnection;
  server.on("/doc", reply);
  asio::io_context ioc;
  hobkit::http::Client client(ioc.get_executor());
  const std::string url = server.url("/doc");
  std::size_t bytes = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto resp = co_await client.get(url);
          bytes += resp.body.size();
        }
      },
      [&](std::exception_ptr e) {
        if (e) state.SkipWithError("request failed");
      });
  ioc.run();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["connections"] = static_cast<double>(server.connectionCount());
}
BENCHMARK(BM_HttpGetLoopback)->ArgName("new_connection")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
