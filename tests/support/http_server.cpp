#include "support/http_server.hpp"

#include "hobkit/text.hpp"
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) { return hobkit::text::equalsNoCase(a, b); }

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hobkit::text::isAsciiXDigit(s[i + 1]) &&
               hobkit::text::isAsciiXDigit(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

HttpServer::Fields parseQuery(std::string_view q) {
  HttpServer::Fields out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(percentDecode(part), "");
      else
        out.emplace_back(percentDecode(part.substr(0, eq)), percentDecode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

struct Certificate {
  std::string certPem;
  std::string keyPem;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for the given host names and addresses, made fresh for each server.
Certificate makeCertificate(const std::vector<std::string>& names) {
  auto fail = [](const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("key generation");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvex test"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), subject);

  std::string san;
  for (const auto& n : names) {
    error_code ec;
    asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("extension");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!san.empty()) addExt(NID_subject_alt_name, san);
  addExt(NID_basic_constraints, "critical,CA:TRUE");
  addExt(NID_key_usage, "critical,digitalSignature,keyCertSign");
  if (!X509_sign(x.get(), key.get(), EVP_sha256())) fail("signing");

  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certBio.get(), x.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(certBio.get()), bioText(keyBio.get())};
}

std::string headText(const HttpServer::Reply& r) {
  std::string reason = r.reason;
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status)));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
  bool hasLength = false;
  for (const auto& [n, v] : r.headers) {
    head += fmt::format("{}: {}\r\n", n, v);
    if (iequals(n, "content-length") || iequals(n, "transfer-encoding")) hasLength = true;
  }
  if (!hasLength && !r.noLength) {
    if (r.chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += fmt::format("Content-Length: {}\r\n", r.body.size());
  }
  if (!r.keepAlive || r.noLength) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// The body as it goes on the wire (chunked when asked), and whether it is complete.
std::string bodyText(const HttpServer::Reply& r) {
  std::string_view body = r.body;
  bool cut = r.cutAfter && *r.cutAfter < body.size();
  if (cut) body = body.substr(0, *r.cutAfter);
  if (!r.chunked) return std::string(body);
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += 1000) {
    auto chunk = body.substr(i, 1000);
    out += fmt::format("{:x}\r\n", chunk.size());
    out += chunk;
    out += "\r\n";
  }
  if (!cut) out += "0\r\n\r\n";
  return out;
}

}  // namespace

std::optional<std::string> HttpServer::Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<std::string> HttpServer::Request::param(std::string_view name) const {
  for (const auto& [n, v] : query)
    if (n == name) return v;
  return std::nullopt;
}

HttpServer::Reply HttpServer::Reply::text(std::string body, int status, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

HttpServer::Reply HttpServer::Reply::json(std::string body, int status) {
  return text(std::move(body), status, "application/json");
}

class HttpServer::Impl {
 public:
  explicit Impl(Options opts) : options(std::move(opts)), acceptor(ioc) {
    if (options.tls) {
      auto cert = makeCertificate(options.certNames);
      certPem = cert.certPem;
      sslContext = std::make_unique<ssl::context>(ssl::context::tls_server);
      sslContext->use_certificate_chain(asio::buffer(cert.certPem));
      sslContext->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    }
    port = listenOnLoopback(acceptor);
    asio::co_spawn(ioc, acceptLoop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> acceptLoop() {
    co_await acceptEach(acceptor, [this](tcp::socket sock) {
      std::size_t number;
      {
        std::lock_guard lock(mu);
        number = ++connections;
      }
      asio::co_spawn(ioc, session(std::move(sock), number), asio::detached);
    });
  }

  asio::awaitable<void> waitForever() {
    asio::steady_timer t(ioc, asio::steady_timer::time_point::max());
    co_await t.async_wait(kTuple);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(ioc, d);
    co_await t.async_wait(kTuple);
  }

  asio::awaitable<void> session(tcp::socket sock, std::size_t number) {
    if (options.silent) {
      co_await waitForever();
      co_return;
    }
    if (options.tls) {
      ssl::stream<tcp::socket> stream(std::move(sock), *sslContext);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return;
      co_await serve(stream, stream.next_layer(), number);
    } else {
      co_await serve(sock, sock, number);
    }
  }

  Reply pick(const Request& r) {
    Handler h;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        Reply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
      }
      auto it = routes.find(r.path);
      h = it != routes.end() ? it->second : fallback;
    }
    if (!h) return Reply::text("not found", 404);
    try {
      return h(r);
    } catch (const std::exception& e) {
      return Reply::text(std::string("handler failed: ") + e.what(), 500);
    }
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket, std::size_t number) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = parseQuery(std::string_view(req.target).substr(q + 1));
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      req.connection = number;
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      Reply reply = pick(req);
      co_await pause(reply.delay);
      if (reply.stall) {
        co_await waitForever();
        co_return;
      }
      if (reply.hangUp) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      std::string head = headText(reply);
      std::string body = bodyText(reply);
      if (reply.bodyDelay.count() > 0) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
        if (wec) co_return;
        co_await pause(reply.bodyDelay);
        auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(body), kTuple);
        if (bec) co_return;
      } else {
        std::string all = head + body;
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(all), kTuple);
        if (wec) co_return;
      }
      bool cut = reply.cutAfter && *reply.cutAfter < reply.body.size();
      if (!reply.keepAlive || reply.noLength || cut) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  Options options;
  std::string certPem;
  std::unique_ptr<ssl::context> sslContext;  // outlives the io_context and its streams
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
  Handler fallback;
  std::deque<Reply> queue;
  std::vector<Request> requests;
  std::size_t connections = 0;
};

HttpServer::HttpServer() : HttpServer(Options{}) {}
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpServer::~HttpServer() = default;

void HttpServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::on(std::string path, Reply reply) {
  on(std::move(path), [reply](const Request&) { return reply; });
}

void HttpServer::otherwise(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void HttpServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::base() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

std::string HttpServer::url(std::string_view path) const { return base() + std::string(path); }

const std::string& HttpServer::certificatePem() const { return impl_->certPem; }

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

std::size_t HttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void HttpServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::uint16_t HttpServer::closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return port;
}

void cancelOnceRequested(asio::io_context& ioc, const HttpServer& server, asio::cancellation_signal& signal) {
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ioc);
        while (server.requestCount() == 0) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        signal.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
}

}  // namespace testsupport
