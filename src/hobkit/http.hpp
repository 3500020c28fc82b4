#pragma once
// The one asynchronous HTTP(S) client of the project. Every outside-service client builds on it.
//
// - Runs on a caller-given executor (the console's event loop); every operation is an awaitable.
// - TLS through OpenSSL with certificate and host name verification, always on.
// - Separate connect (resolve + TCP connect + TLS handshake), write and read time-outs, and an
//   optional limit on the whole exchange. A time-out is an `Error` of kind `Timeout` that names
//   the phase; nothing waits without the bound the caller chose.
// - Query parameters are appended in the caller's order; headers are sent in the caller's order.
// - Status, reason, headers and body are reported as they came: redirects are not followed and
//   no status is turned into an error (see `raiseForStatus` for callers that want that).
// - A response body larger than the limit, or cut short by the server, is an error.
// - Keep-alive connections are reused per scheme, host and port.
//
// A cancellation of the awaiting task is not an `Error`: it leaves as the executor's own
// `boost::system::system_error` with `operation_aborted`, so callers can tell the two apart.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hobkit/service_error.hpp"

namespace hobkit::http {

using Seconds = std::chrono::duration<double>;

// Ordered name/value pairs: the order given is the order sent.
using Fields = std::vector<std::pair<std::string, std::string>>;
using Params = Fields;
using Headers = Fields;

// Each limit is absent for "no limit".
struct Timeouts {
  std::optional<Seconds> connect = Seconds(10);  // resolve, TCP connect, TLS handshake
  std::optional<Seconds> write = Seconds(30);    // sending the request
  std::optional<Seconds> read = Seconds(30);     // the response head, then each wait for body bytes
  std::optional<Seconds> total;                  // the whole exchange, all phases together
};

inline constexpr std::uint64_t kNoBodyLimit = UINT64_MAX;

struct Options {
  Timeouts timeouts;
  std::uint64_t maxBody = 64ull << 20;  // largest response body accepted (kNoBodyLimit: none)
  Headers headers;                      // sent with every request, before the request's own
  std::string userAgent = "quorvex/1.0";
  std::string extraCaPem;               // PEM certificates trusted besides the system's
  std::size_t maxIdlePerHost = 4;       // keep-alive connections kept per scheme/host/port
  // An HTTP proxy, "http://host:port" (port 80 when left out; "http://user:password@host:port"
  // sends "Proxy-Authorization: Basic ..."). Every connection, to https and http targets alike,
  // is opened to the proxy and tunnelled with "CONNECT host:port"; TLS then runs over the tunnel
  // to the target, verified against the target's name. The connect time-out bounds the proxy's
  // answer too; a refusal (non-2xx) is an Error of kind Connect naming the proxy's status. Idle
  // connections are kept per target and proxy. An address of another scheme or that cannot be
  // read makes every request fail with InvalidUrl. The password appears in no error text.
  // Empty: connect directly.
  std::string proxy;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Params params;      // appended to the URL's own query, in this order
  Headers headers;    // a name also set by default (Host, User-Agent, Accept) replaces it
  std::string body;   // sent with a Content-Length when not empty (or the method sends one)
  std::optional<Timeouts> timeouts;      // replaces the client's for this request
  std::optional<std::uint64_t> maxBody;  // replaces the client's for this request
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  std::string url;  // the address requested, with the query parameters appended

  const std::string& text() const { return body; }
  bool ok() const { return status >= 200 && status < 300; }
  // First header of that name (case-insensitive), absent when there is none.
  std::optional<std::string> header(std::string_view name) const;
};

class Error : public ServiceError {
 public:
  enum class Kind { InvalidUrl, Resolve, Connect, Tls, Timeout, Write, Read, Truncated, TooLarge, Status };
  Error(Kind kind, const std::string& message, int status = 0, std::optional<Seconds> retryAfter = std::nullopt)
      : ServiceError(message), kind_(kind), status_(status), retryAfter_(retryAfter) {}
  Kind kind() const { return kind_; }
  int status() const { return status_; }  // the HTTP status, for kind Status
  // The wait the answer asked for in its Retry-After header (delta seconds), for kind Status;
  // absent when it named none or one that cannot be read (an HTTP date included).
  std::optional<Seconds> retryAfter() const { return retryAfter_; }

 private:
  Kind kind_;
  int status_;
  std::optional<Seconds> retryAfter_;
};

// Throws Error(Status) naming the status and the address unless the status is 2xx; the error
// keeps the answer's Retry-After.
void raiseForStatus(const Response& response);

// A service's base address: the environment variable `name` when it is set and not empty, else
// `fallback`; read at each call, trailing "/" removed.
std::string baseAddressFromEnv(const char* name, std::string_view fallback);

// `text` with every occurrence of `secret` (an access token) replaced by "***", so that no error
// text or warning can carry it (an error answer may echo the request's header).
std::string withoutSecret(std::string text, std::string_view secret);

// Percent-encodes one query name or value: unreserved characters stay, everything else
// (a blank included) becomes %XX with upper-case digits.
std::string encodeQueryComponent(std::string_view text);

// A response whose body is read chunk by chunk (large downloads written straight to a file).
// The connection belongs to the stream and is closed with it.
class ResponseStream {
 public:
  class Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Status, reason, headers and url; `body` stays empty.
  const Response& head() const;
  // The next chunk of the body, at most maxBytes long; empty once the body has ended.
  boost::asio::awaitable<std::string> read(std::size_t maxBytes);
  bool done() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<Response> get(std::string url, Params params = {}, Headers headers = {});
  boost::asio::awaitable<Response> post(std::string url, std::string body, std::string contentType,
                                        Headers headers = {});
  boost::asio::awaitable<Response> request(Request request);
  // Sends the request and returns once the response head has arrived.
  boost::asio::awaitable<std::unique_ptr<ResponseStream>> open(Request request);

  const Options& options() const;
  boost::asio::any_io_executor executor() const;
  // Keep-alive connections waiting for reuse.
  std::size_t idleConnections() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace hobkit::http
