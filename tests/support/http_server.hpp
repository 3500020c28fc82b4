#pragma once
// A scripted HTTP(S) server on 127.0.0.1 and an ephemeral port, running on a thread of its own so
// that it serves asynchronous clients, blocking code and child processes alike. Tests script what
// it answers (bodies, statuses, headers, delays, stalls, hang-ups, bodies cut short, bodies ended
// by closing) and read back every request it received. Nothing here reaches the network.
//
//   HttpServer server;
//   server.on("/quote", HttpServer::Reply::text("{\"px\": 1}"));
//   server.on("/slow", [](const HttpServer::Request&) { HttpServer::Reply r; r.stall = true; return r; });
//   client.get(server.url("/quote"));
//   server.requests()[0].query  // the query parameters, decoded, in order
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace testsupport {

class HttpServer {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string target;  // as sent: path and raw query
    std::string path;    // raw path (still percent-encoded)
    Fields query;        // decoded name/value pairs in the order sent
    Fields headers;
    std::string body;
    std::size_t connection = 0;  // 1-based number of the connection it came on

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    std::optional<std::string> param(std::string_view name) const;   // first of that name
  };

  struct Reply {
    int status = 200;
    std::string reason;  // empty: the usual reason phrase of the status
    Fields headers;
    std::string body;
    bool chunked = false;    // Transfer-Encoding: chunked
    bool keepAlive = true;   // false: Connection: close, and the server closes after answering
    bool noLength = false;   // neither length nor chunks: the body ends when the server closes
    std::optional<std::size_t> cutAfter;  // the head announces the whole body; only this many
                                          // body bytes are sent, then the connection is closed
    std::chrono::milliseconds delay{0};   // wait this long before answering
    std::chrono::milliseconds bodyDelay{0};  // send the head, wait this long, then the body
    bool stall = false;      // read the request and never answer
    bool hangUp = false;     // read the request and close without answering

    static Reply text(std::string body, int status = 200, std::string contentType = "text/plain");
    static Reply json(std::string body, int status = 200);
  };

  using Handler = std::function<Reply(const Request&)>;

  struct Options {
    bool tls = false;                  // serve HTTPS with a self-signed certificate
    std::vector<std::string> certNames{"localhost", "127.0.0.1"};  // names the certificate holds
    bool silent = false;               // accept connections, never read or write (no TLS either)
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();  // closes every connection, stalled ones included, and joins the thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers for a path (exact match, query ignored); later calls for the same path replace.
  void on(std::string path, Handler handler);
  void on(std::string path, Reply reply);
  // Answers for every path without its own (by default 404 "not found").
  void otherwise(Handler handler);
  // Answers served once each, in order, before any route; for scripting a sequence.
  void enqueue(Reply reply);

  std::uint16_t port() const;
  std::string base() const;                      // "http://127.0.0.1:PORT" (https with tls)
  std::string url(std::string_view path) const;  // base() + path
  const std::string& certificatePem() const;     // the certificate to trust (tls only)

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  std::size_t connectionCount() const;
  void clearRequests();

  // A port on 127.0.0.1 where nothing listens (connections are refused).
  static std::uint16_t closedPort();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Emits a terminal cancellation on `signal` as soon as `server` has received a request: for tests
// of a call that is cancelled while the server holds it.
void cancelOnceRequested(boost::asio::io_context& ioc, const HttpServer& server,
                         boost::asio::cancellation_signal& signal);

// Runs `work` on `ioc` and cancels it as soon as `server` has received a request; gives what it
// ended with (a null pointer when it ended without a failure), or absent when it did not end
// within a few seconds.
template <typename T>
std::optional<std::exception_ptr> runCancelledOnceRequested(boost::asio::io_context& ioc, const HttpServer& server,
                                                            boost::asio::awaitable<T> work) {
  boost::asio::cancellation_signal signal;
  std::optional<std::exception_ptr> ended;
  boost::asio::co_spawn(ioc, std::move(work),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [&ended](std::exception_ptr e, auto&&...) { ended = std::move(e); }));
  cancelOnceRequested(ioc, server, signal);
  ioc.restart();
  while (!ended && ioc.run_one_for(std::chrono::seconds(5)) != 0) {
  }
  return ended;
}

}  // namespace testsupport
