/*
 * Runs an HTTP CONNECT proxy on a loopback port, on a thread of its own, for tests of clients that
 * go through a proxy. Each accepted connection gets a session that reads one request header,
 * records it, and then acts on the mode set at that moment: stall, hang up, refuse or relay.
 * Relaying connects to the target and leaves two pumps copying bytes, one per direction. The
 * test's thread and the loop's thread share the mode, the records and the counters, all under one
 * mutex.
 */
#include "support/http_proxy.hpp"
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Hands the error code back as a tuple element rather than throwing, so a dropped connection ends
// a session or pump through a plain check.
constexpr auto kProxyTuple = asio::as_tuple(asio::use_awaitable);

// The loopback endpoint a CONNECT target names; absent for anything else (a name other than
// localhost, an address off this machine, a bad port), which the proxy never connects to.
std::optional<tcp::endpoint> loopbackEndpoint(std::string_view target) {
  // Searching from the right keeps IPv6 hosts whole: "[::1]:8443" splits into "[::1]" and "8443",
  // and the brackets come off below.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= target.size()) return std::nullopt;
  std::string host(target.substr(0, colon));
  std::string_view portText = target.substr(colon + 1);
  // At most five digits reach `stoul`, so it cannot overflow; 99999 passes here and is turned down
  // by the range check.
  if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long port = std::stoul(std::string(portText));
  if (port == 0 || port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Mapped by hand because `make_address` parses only literal addresses; no name is ever resolved.
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Each line in `extraHeaders` must bring its own CRLF, as it is pasted in before Content-Type. For
// 403 the body is "403 Forbidden\n", giving a Content-Length of 14.
std::string answer(int status, std::string_view extraHeaders = {}) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string body = fmt::format("{} {}\n", status, std::string_view(reason));
  return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, std::string_view(reason), extraHeaders, body.size(), body);
}

}  // namespace

// Compares names without regard to case and returns the first match when a header is repeated.
std::optional<std::string> HttpProxy::Connect::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (boost::beast::iequals(n, name)) return v;
  return std::nullopt;
}

class HttpProxy::Impl {
 public:
  Impl(Mode m, int status) : mode(m), refuseStatus(status), acceptor(ioc) {
    // The port is set before the thread starts and not changed afterwards, so `port()` and `url()`
    // read it without the lock.
    port = listenOnLoopback(acceptor);
    asio::co_spawn(ioc, acceptLoop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // Stopping the loop makes `run()` return even with stalled sessions or open tunnels pending;
    // without it the join would wait on them.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> acceptLoop() {
    co_await acceptEach(acceptor, [this](tcp::socket sock) {
      {
        std::lock_guard lock(mu);
        // Counted before anything is read, so a client that connects but sends no complete header
        // shows up here and not in `connects`.
        ++connections;
      }
      asio::co_spawn(ioc, session(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
    });
  }

  static void close(tcp::socket& s) {
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  // `text` is taken by value so that it lives in the coroutine's frame while the write is pending.
  asio::awaitable<void> reply(std::shared_ptr<tcp::socket> client, std::string text) {
    co_await asio::async_write(*client, asio::buffer(text), kProxyTuple);
    close(*client);
  }

  asio::awaitable<void> session(std::shared_ptr<tcp::socket> client) {
    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(64 * 1024);
    // Only the header is consumed; bytes that arrived behind it stay in `buffer` for the tunnel.
    auto [ec, n] = co_await bhttp::async_read_header(*client, buffer, parser, kProxyTuple);
    if (ec) co_return;
    const auto& msg = parser.get();
    Connect c;
    c.method = std::string(msg.method_string());
    c.target = std::string(msg.target());
    for (const auto& f : msg) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    Mode m;
    int status;
    {
      // The request is recorded before the mode is acted on, so refused and stalled ones are
      // listed too. The mode is copied out so that the lock is not held across a `co_await`.
      std::lock_guard lock(mu);
      connects.push_back(c);
      m = mode;
      status = refuseStatus;
    }
    switch (m) {
      case Mode::Stall: {
        // This timer never expires in practice; the suspended session keeps the client's socket
        // open and unanswered.
        asio::steady_timer forever(ioc, asio::steady_timer::time_point::max());
        co_await forever.async_wait(kProxyTuple);
        co_return;
      }
      case Mode::HangUp:
        close(*client);
        co_return;
      case Mode::Refuse:
        co_await reply(client, answer(status, status == 407 ? "Proxy-Authenticate: Basic realm=\"test\"\r\n" : ""));
        co_return;
      case Mode::Relay:
        break;
    }
    // Only relaying looks at the method; the other modes treat any request alike.
    if (msg.method() != bhttp::verb::connect) {
      co_await reply(client, answer(405));
      co_return;
    }
    auto endpoint = loopbackEndpoint(c.target);
    if (!endpoint) {
      co_await reply(client, answer(403));
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(ioc);
    auto [cec] = co_await upstream->async_connect(*endpoint, kProxyTuple);
    if (cec) {
      co_await reply(client, answer(502));
      co_return;
    }
    // Sent only once the upstream connection stands, and before the pumps start, so no tunnel
    // bytes can precede it.
    std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(established), kProxyTuple);
    if (wec) co_return;
    // Bytes the client sent right behind its CONNECT already belong to the tunnel.
    if (buffer.size() != 0) {
      auto [fec, fn] = co_await asio::async_write(*upstream, buffer.data(), kProxyTuple);
      if (fec) co_return;
    }
    // Both pumps share ownership of both sockets, which therefore outlive this session and close
    // when the second pump finishes.
    asio::co_spawn(ioc, pump(client, upstream), asio::detached);
    asio::co_spawn(ioc, pump(upstream, client), asio::detached);
  }

  // Copies from one side to the other until `from` ends, then ends the sending half of `to`, so
  // that a close on one side reaches the other as it would without the proxy.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16 * 1024> chunk;
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(chunk), kProxyTuple);
      // Received bytes are forwarded before the read's error is examined, so none delivered with
      // it are lost.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(chunk.data(), n), kProxyTuple);
        if (wec) break;
      }
      if (rec) break;
    }
    error_code ignored;
    // Only one direction ends here: a client that finishes sending can still receive the rest of
    // the upstream's answer through the other pump.
    to->shutdown(tcp::socket::shutdown_send, ignored);
    from->shutdown(tcp::socket::shutdown_receive, ignored);
  }

  mutable std::mutex mu;
  Mode mode;
  int refuseStatus;
  std::vector<Connect> connects;
  std::size_t connections = 0;

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
};

HttpProxy::HttpProxy() : HttpProxy(Mode::Relay) {}
HttpProxy::HttpProxy(Mode mode, int refuseStatus) : impl_(std::make_unique<Impl>(mode, refuseStatus)) {}
HttpProxy::~HttpProxy() = default;

// Affects requests whose header is read from now on; tunnels already open keep relaying and
// stalled sessions stay stalled.
void HttpProxy::setMode(Mode mode, int refuseStatus) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
  impl_->refuseStatus = refuseStatus;
}

std::uint16_t HttpProxy::port() const { return impl_->port; }

std::string HttpProxy::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

// The credentials go in as given, so characters with a meaning in URLs, such as '@', must already
// be percent-encoded.
std::string HttpProxy::url(std::string_view user, std::string_view password) const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", user, password, impl_->port);
}

// Returns a copy made under the lock, so the caller can walk it while new sessions append.
std::vector<HttpProxy::Connect> HttpProxy::connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

std::size_t HttpProxy::connectCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects.size();
}

std::size_t HttpProxy::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace testsupport
