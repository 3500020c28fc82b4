/*
 * Sends HTTP/1.1 requests over Boost.Asio coroutines, plain or with TLS, directly or through an
 * HTTP proxy tunnel, and reuses kept-alive connections. A request passes through start, which
 * parses the URL, builds the message, takes an idle connection or connects, sends, and reads the
 * response head. Then the body is pulled through readSome, either collected by run or handed out
 * piece by piece by ResponseStream::read. The Exchange carries the connection, parser and limits
 * through these steps, and finish gives the connection back to the client's pool. The pool has no
 * lock, so one client's coroutines must not run in parallel.
 */
#include "hobkit/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "hobkit/settings.hpp"
#include "hobkit/text.hpp"

namespace hobkit::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Completion results come back as tuples instead of exceptions, so the code can tell time-outs,
// cancellation and closed connections apart before choosing what to throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Applied to the proxy's answer head as well as to the response head.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) { return hobkit::text::equalsNoCase(a, b); }

// Where a request goes, taken from its URL.
struct Target {
  bool tls = false;
  std::string host;        // for resolving and TLS checks; an IPv6 address without brackets
  std::string port;
  std::string hostHeader;  // host and port as the URL writes them
  std::string target;      // path and query as sent
  // Copied into Response::url; raiseForStatus cuts the query off again before quoting it.
  std::string url;         // the whole address with the query parameters
  std::string shown;       // scheme, authority and path: what error messages name (no query,
                           // since parameters may hold access tokens)
  std::string key;         // keep-alive pool key
  std::string peer;        // what connect errors name: "host:port", or "proxy host:port"
  bool proxy = false;      // the address of a proxy rather than of a request's target
};

// "host:port" as CONNECT and its Host header write it: an IPv6 address in brackets.
std::string authorityOf(const Target& t) {
  return t.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.host, t.port)
                                               : fmt::format("{}:{}", t.host, t.port);
}

Target parseTarget(const std::string& url, const Params& params) {
  auto invalid = [&](std::string_view why) {
    return Error(Error::Kind::InvalidUrl, fmt::format("invalid URL '{}': {}", url, why));
  };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // A text such as "example.com/x" has no scheme and fails here, while "localhost:8080/x" parses
    // with "localhost" as its scheme and is refused below as unsupported.
    if (url.find("://") == std::string::npos) throw invalid("no scheme or host");
    throw invalid(parsed.error().message());
  }
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::http) {
    t.tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else {
    throw invalid(fmt::format("unsupported scheme '{}'", std::string_view(u.scheme())));
  }
  if (!u.has_authority() || u.encoded_host().empty()) throw invalid("no host");
  t.host = u.host_address();
  t.port = (u.has_port() && !u.port().empty()) ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.hostHeader = std::string(u.encoded_host_and_port());
  // A request line needs a path, so an empty one becomes "/".
  std::string path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  // Parameters go after the query already in the URL, in the order given. The URL's own query is
  // kept in its encoded form; only the added names and values are encoded here.
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += encodeQueryComponent(name);
    query += '=';
    query += encodeQueryComponent(value);
  }
  t.target = query.empty() ? path : path + "?" + query;
  std::string origin = fmt::format("{}://{}", std::string_view(u.scheme()), t.hostHeader);
  t.url = origin + t.target;
  t.shown = origin + path;
  t.key = fmt::format("{}://{}|{}", t.tls ? "https" : "http", t.host, t.port);
  t.peer = fmt::format("{}:{}", t.host, t.port);
  return t;
}

// A proxy address as it may be shown: the password, when there is one, replaced by "***". Works
// on text that does not parse too, since that is what an error about it quotes.
std::string redactProxy(std::string_view text) {
  auto scheme = text.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  auto colon = text.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return fmt::format("{}***{}", text.substr(0, start + colon + 1), text.substr(at));
}

// Encodes with padding. EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 5 input
// bytes need 4 * 2 + 1 = 9, and the resize to the returned length leaves 8 characters.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The HTTP proxy every connection is tunnelled through.
struct Proxy {
  Target hop;                 // the proxy's own address (host, port, peer text, redacted address)
  // Goes into the CONNECT request and into the pool key, not into the request sent to the target.
  std::string authorization;  // the Proxy-Authorization value, empty without credentials
};

// Reads Options::proxy: "http://[user[:password]@]host[:port][/]", the port 80 when not given.
// An address without a scheme ("127.0.0.1:3128") is an http proxy, as curl and other HTTP stacks
// read it.
Proxy parseProxy(const std::string& given) {
  // Error texts quote this redacted form, not the address as given.
  std::string shown = redactProxy(given);
  auto invalid = [&](std::string_view why) {
    return Error(Error::Kind::InvalidUrl, fmt::format("invalid proxy address '{}': {}", shown, why));
  };
  // Kept in a named variable because the parsed view points into this text and is used to the end
  // of the function.
  const std::string text = given.find("://") == std::string::npos ? "http://" + given : given;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw invalid(parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http)
    throw invalid(fmt::format("unsupported proxy scheme '{}' (only http is)", std::string_view(u.scheme())));
  if (!u.has_authority() || u.encoded_host().empty()) throw invalid("no host");
  if (!(u.encoded_path().empty() || u.encoded_path() == "/") || u.has_query() || u.has_fragment())
    throw invalid("a proxy address has no path, query or fragment");
  Proxy p;
  p.hop.proxy = true;
  p.hop.host = u.host_address();
  p.hop.port = (u.has_port() && !u.port().empty()) ? std::string(u.port()) : "80";
  // The length is tested first so that std::stoul cannot overflow on a long run of digits; "99999"
  // passes that test and is then refused as above 65535.
  if (p.hop.port.size() > 5 || std::stoul(p.hop.port) > 65535) throw invalid(fmt::format("bad port '{}'", p.hop.port));
  p.hop.hostHeader = std::string(u.encoded_host_and_port());
  p.hop.shown = fmt::format("http://{}", p.hop.hostHeader);
  p.hop.url = p.hop.shown;
  p.hop.peer = fmt::format("proxy {}:{}", p.hop.host, p.hop.port);
  // user() and password() give the text with its percent escapes decoded, as Basic credentials
  // need. A user without a password is encoded as "user:".
  if (u.has_userinfo()) p.authorization = "Basic " + base64(fmt::format("{}:{}", u.user(), u.password()));
  // Connections through different proxies, or as different proxy users, are never shared.
  p.hop.key = fmt::format("proxy {}|{}|{}", p.hop.host, p.hop.port, p.authorization);
  return p;
}

// A line break inside a name or value would end the header field early and start another one. The
// explicit length 3 makes the NUL part of the searched set; without it the literal would end
// before the NUL.
void checkFieldText(std::string_view text, std::string_view what) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw std::invalid_argument(fmt::format("HTTP {} holds a line break or NUL: refused", what));
}

// Accepts a non-empty run of ASCII letters, digits, "-", "_" and ".", so a method cannot hold a
// blank or line break that would split the request line.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return hobkit::text::isAsciiAlnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// The end of a whole exchange, fixed once in start. max() means no limit; span keeps the
// configured length for the time-out message.
struct Deadline {
  SteadyClock::time_point at = SteadyClock::time_point::max();
  std::optional<Seconds> span;
};

SteadyClock::time_point after(Seconds s) {
  // Limits beyond a century are as good as none and would overflow the clock.
  if (s > Seconds(3.0e9)) return SteadyClock::time_point::max();
  // The cast is needed because Seconds counts in fractions, while the clock counts in whole ticks.
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(s);
}

// One connection, plain or TLS, with the bytes read past the last message.
struct Conn {
  // The pool key under which putIdle files the connection; taken from the target, also when a
  // proxy is the peer.
  std::string key;
  // connect sets exactly one of plain and tls, and lowest and visit choose by whether tls is set.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  // Belongs to the connection, not to one message: reads may take in more than the current
  // message, and the next read must begin with those bytes.
  beast::flat_buffer buffer;

  // The TCP stream under either kind; expiry times and socket options are set on it, also for TLS.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs f on the stream in use. Both calls must return the same type, so f is a generic lambda
  // that starts an operation whose awaitable type does not depend on the stream.
  template <typename F>
  auto visit(F&& f) {
    return tls ? f(*tls) : f(*plain);
  }
};

// The phases a time-out can name.
enum class Phase { Resolve, Connect, Tunnel, Write, Read };

// The stream's expiry for the next operations: the phase's limit or the whole exchange's
// deadline, whichever comes first. Returns whether the deadline is the earlier one.
bool arm(beast::tcp_stream& stream, const std::optional<Seconds>& limit, const Deadline& deadline) {
  // The time is absolute and counted from now, so a phase that should get a fresh limit must call
  // this again. With a limit of 10 s and a deadline 4 s away, the stream expires in 4 s and the
  // result is true; on a tie the phase limit is named.
  auto at = limit ? after(*limit) : SteadyClock::time_point::max();
  bool total = false;
  if (deadline.at < at) {
    at = deadline.at;
    total = true;
  }
  if (at == SteadyClock::time_point::max())
    stream.expires_never();
  else
    stream.expires_at(at);
  return total;
}

// The total flag is what arm returned for the operation that timed out. When it is set the phase
// does not matter, and the message names the whole request and its total limit.
Error timeoutError(const Target& t, Phase phase, const std::optional<Seconds>& limit, bool total,
                   const Deadline& deadline) {
  if (total)
    return Error(Error::Kind::Timeout, fmt::format("request to {} exceeded its total time-out of {:g} s",
                                                   t.shown, deadline.span ? deadline.span->count() : 0.0));
  std::string what;
  switch (phase) {
    case Phase::Resolve: what = fmt::format("resolving {} '{}'", t.proxy ? "proxy host" : "host", t.host); break;
    case Phase::Connect: what = fmt::format("connecting to {}", t.peer); break;
    case Phase::Tunnel: what = fmt::format("opening a tunnel to {}:{} through the proxy", t.host, t.port); break;
    case Phase::Write: what = fmt::format("sending the request to {}", t.shown); break;
    case Phase::Read: what = fmt::format("waiting for the response from {}", t.shown); break;
  }
  return Error(Error::Kind::Timeout, fmt::format("{} timed out after {:g} s", what, limit ? limit->count() : 0.0));
}

// Cancellation leaves as a system_error rather than an Error, so a caller can tell its own cancel
// from a failed request. Time-outs are tested before this, since they have their own error code.
[[noreturn]] void rethrowCancelled(const error_code& ec) { throw boost::system::system_error(ec); }

bool isCancel(const error_code& ec) { return ec == asio::error::operation_aborted; }

}  // namespace

std::string withoutSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Continues 3 characters on, just past the inserted "***", so the replacement is not searched
  // again and the loop ends even when the secret consists of asterisks.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

std::string baseAddressFromEnv(const char* name, std::string_view fallback) {
  std::string base = settings::text(name);
  if (base.empty()) base = fallback;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Everything outside the unreserved characters is percent-encoded: a space becomes "%20", and "&"
// or "=" inside a value cannot be taken for a separator.
std::string encodeQueryComponent(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// Ignores the case of the name and returns the first match when a field occurs more than once.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

namespace {

// Retry-After as delta seconds: digits with optional surrounding blanks. An HTTP date or any
// other text gives nothing, as does a number too large to be a sensible wait.
std::optional<Seconds> retryAfterSeconds(const Response& response) {
  std::optional<std::string> value = response.header("Retry-After");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Nine digits are the most accepted, so the sum below stays under 1,000,000,000 and cannot
  // overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return Seconds(static_cast<double>(seconds));
}

}  // namespace

void raiseForStatus(const Response& response) {
  if (response.ok()) return;
  // The query is cut off because url includes the parameters, which may hold access tokens.
  std::string where = response.url;
  if (auto q = where.find('?'); q != std::string::npos) where.resize(q);
  throw Error(Error::Kind::Status,
              fmt::format("HTTP status {}{}{} from {}", response.status, response.reason.empty() ? "" : " ",
                          response.reason, where),
              response.status, retryAfterSeconds(response));
}

// ---------------------------------------------------------------------------------------------

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  Impl(asio::any_io_executor ex, Options opts) : executor(std::move(ex)), options(std::move(opts)) {
    // An unreadable proxy address fails each request (as a bad URL does), not the construction.
    if (!options.proxy.empty()) {
      try {
        proxy = parseProxy(options.proxy);
      } catch (const Error& e) {
        // Kept until a request is made; start throws a copy of it before doing anything else.
        proxyError = e;
      }
    }
  }

  // Made at the first HTTPS connection: loading the system's trusted certificates takes longer
  // than a whole plain request, and many clients never speak TLS.
  ssl::context& tlsContext() {
    // The context stays in the Impl for all later TLS connections. Certificates from extraCaPem
    // are added to the system's trusted ones, not used in their place.
    if (!tls) {
      tls.emplace(ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
      if (!options.extraCaPem.empty()) tls->add_certificate_authority(asio::buffer(options.extraCaPem));
    }
    return *tls;
  }

  // Removes the connection from the pool before handing it over, so two exchanges can't use it at
  // once. Nothing checks here whether the server has closed it meanwhile; sendAndReadHead finds
  // that out and start then retries.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto conn = std::move(it->second);
    idle.erase(it);
    return conn;
  }

  // With maxIdlePerHost connections already waiting under this key, conn is destroyed on return,
  // which closes it. Otherwise the limit of its last operation is cleared, as it belonged to the
  // finished exchange.
  void putIdle(std::unique_ptr<Conn> conn) {
    if (idle.count(conn->key) >= options.maxIdlePerHost) return;
    conn->lowest().expires_never();
    std::string key = conn->key;
    idle.emplace(std::move(key), std::move(conn));
  }

  asio::any_io_executor executor;
  Options options;
  std::optional<Proxy> proxy;
  std::optional<Error> proxyError;
  std::optional<ssl::context> tls;
  // Several idle connections may share one key, hence the multimap.
  std::unordered_multimap<std::string, std::unique_ptr<Conn>> idle;
};

namespace {

using ClientImpl = Client::Impl;

// One request and its response on one connection.
struct Exchange {
  // Owning the client keeps its pool and TLS context alive while an exchange runs, even when the
  // Client object is gone.
  std::shared_ptr<ClientImpl> client;
  // Destroying the exchange before finish has run closes the connection, so a half-read response
  // cannot reach the pool.
  std::unique_ptr<Conn> conn;
  bool reused = false;
  Target target;
  Timeouts timeouts;
  Deadline deadline;
  std::uint64_t maxBody = kNoBodyLimit;
  // Filled anew for the response in sendAndReadHead. With buffer_body the parser writes body bytes
  // into memory that readSome supplies for each read.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::uint64_t received = 0;
  Response head;
  bool finished = false;
};

// Turns host and port into addresses. A literal IP address is returned at once without a lookup.
// The lookup gets the full connect limit for itself: connect arms a fresh one afterwards, so with
// 5 s the lookup may take up to 5 s and the connecting another 5 s.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const Target& t, const Timeouts& to, const Deadline& deadline) {
  unsigned long portNumber = 0;
  try {
    portNumber = std::stoul(t.port);
  } catch (const std::exception&) {
    // Text that is not a number, or is too large for one, is mapped just past the range so that
    // the check below refuses it too.
    portNumber = 65536;
  }
  if (portNumber > 65535)
    throw Error(Error::Kind::InvalidUrl, fmt::format("invalid URL '{}': bad port '{}'", t.shown, t.port));
  error_code ec;
  auto address = asio::ip::make_address(t.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, static_cast<unsigned short>(portNumber))};

  auto ex = co_await asio::this_coro::executor;
  // The resolver has no expiry of its own, so a timer cancels it. The wait handler can run after
  // this coroutine has ended, which is why it shares ownership of the resolver and the flag.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto fired = std::make_shared<bool>(false);
  auto at = to.connect ? after(*to.connect) : SteadyClock::time_point::max();
  bool total = false;
  if (deadline.at < at) {
    at = deadline.at;
    total = true;
  }
  if (at != SteadyClock::time_point::max()) {
    timer->expires_at(at);
    timer->async_wait([resolver, fired](error_code e) {
      if (!e) {
        *fired = true;
        resolver->cancel();
      }
    });
  }
  auto [rec, results] = co_await resolver->async_resolve(t.host, t.port, kTuple);
  timer->cancel();
  // Must come before the cancel test: a lookup stopped by the timer reports the same
  // operation_aborted as a cancel from outside, and only the flag tells them apart.
  if (*fired)
    throw timeoutError(t, Phase::Resolve, to.connect, total, deadline);
  if (isCancel(rec)) rethrowCancelled(rec);
  if (rec)
    throw Error(Error::Kind::Resolve, fmt::format("cannot resolve {} '{}': {}", t.proxy ? "proxy host" : "host",
                                                  t.host, rec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) endpoints.push_back(r.endpoint());
  co_return endpoints;
}

// Asks the proxy at the other end of conn for a tunnel to t: CONNECT, then the proxy's answer head.
// Runs within the connect phase's expiry, already armed on the stream. Bytes the proxy sent past
// its answer stay in conn's buffer, where the plain HTTP response that follows is read from.
asio::awaitable<void> openTunnel(ClientImpl& client, Conn& conn, const Target& t, const Proxy& proxy,
                                 const Timeouts& to, bool total, const Deadline& deadline) {
  std::string authority = authorityOf(t);
  // CONNECT takes "host:port" as its request target, not a path; 11 stands for HTTP/1.1.
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
  req.set(bhttp::field::host, authority);
  req.set(bhttp::field::user_agent, client.options.userAgent);
  if (!proxy.authorization.empty()) req.set(bhttp::field::proxy_authorization, proxy.authorization);
  auto& stream = conn.lowest();

  auto [wec, written] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec == beast::error::timeout) throw timeoutError(t, Phase::Tunnel, to.connect, total, deadline);
  if (isCancel(wec)) rethrowCancelled(wec);
  if (wec)
    throw Error(Error::Kind::Connect,
                fmt::format("sending CONNECT {} to {} failed: {}", authority, proxy.hop.peer, wec.message()));

  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  // Reads the head alone, since after a successful CONNECT the bytes that follow belong to the
  // tunnel.
  auto [rec, n] = co_await bhttp::async_read_header(stream, conn.buffer, parser, kTuple);
  if (rec == beast::error::timeout) throw timeoutError(t, Phase::Tunnel, to.connect, total, deadline);
  if (isCancel(rec)) rethrowCancelled(rec);
  if (rec == bhttp::error::end_of_stream || rec == asio::error::eof || rec == asio::error::connection_reset)
    throw Error(Error::Kind::Connect, fmt::format("{} closed the connection without answering CONNECT to {}",
                                                  proxy.hop.peer, authority));
  if (rec)
    throw Error(Error::Kind::Connect, fmt::format("reading the answer of {} to CONNECT {} failed: {}",
                                                  proxy.hop.peer, authority, rec.message()));
  const auto& answer = parser.get();
  unsigned status = answer.result_int();
  if (status < 200 || status > 299)
    throw Error(Error::Kind::Connect, fmt::format("proxy refused CONNECT to {}: {}{}{}", authority, status,
                                                  answer.reason().empty() ? "" : " ", std::string_view(answer.reason())));
  // The TLS stream reads from the socket, not from conn.buffer. Bytes left here would be missing
  // from the handshake and would later be taken for the start of a response.
  if (t.tls && conn.buffer.size() != 0)
    throw Error(Error::Kind::Connect, fmt::format("{} sent data through the tunnel to {} before the TLS handshake",
                                                  proxy.hop.peer, authority));
}

// A new connection to t, through the client's proxy when it has one: TCP (and CONNECT) to the
// proxy, and TLS to the target over that tunnel for https.
asio::awaitable<std::unique_ptr<Conn>> connect(ClientImpl& client, const Target& t, const Timeouts& to,
                                               const Deadline& deadline) {
  const Proxy* proxy = client.proxy ? &*client.proxy : nullptr;
  // The TCP connection goes to hop, while the pool key, the server name and the certificate check
  // stay with t.
  const Target& hop = proxy ? proxy->hop : t;
  auto endpoints = co_await resolve(hop, to, deadline);
  auto conn = std::make_unique<Conn>();
  conn->key = t.key;
  if (t.tls)
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(client.executor, client.tlsContext());
  else
    conn->plain = std::make_unique<beast::tcp_stream>(client.executor);

  // Armed once for TCP connect, tunnel and TLS handshake together. Arming again between them would
  // give each step a full limit of its own.
  bool total = arm(conn->lowest(), to.connect, deadline);
  auto [ec, endpoint] = co_await conn->lowest().async_connect(endpoints, kTuple);
  // The whole exchange's deadline names the request's address, a phase limit the peer's.
  if (ec == beast::error::timeout) throw timeoutError(total ? t : hop, Phase::Connect, to.connect, total, deadline);
  if (isCancel(ec)) rethrowCancelled(ec);
  if (ec) throw Error(Error::Kind::Connect, fmt::format("cannot connect to {}: {}", hop.peer, ec.message()));
  // The option only affects speed, so failing to set it does not fail the connection.
  error_code ignored;
  conn->lowest().socket().set_option(tcp::no_delay(true), ignored);
  if (proxy) co_await openTunnel(client, *conn, t, *proxy, to, total, deadline);

  if (t.tls) {
    error_code notIp;
    // An error here means the host is a name. The server name is sent for names alone, because TLS
    // does not allow IP addresses in that field.
    asio::ip::make_address(t.host, notIp);
    if (notIp && !SSL_set_tlsext_host_name(conn->tls->native_handle(), t.host.c_str()))
      throw Error(Error::Kind::Tls, fmt::format("cannot set the TLS server name '{}'", t.host));
    conn->tls->set_verify_mode(ssl::verify_peer);
    // Checks the certificate against the target's host, also through a proxy, and must be set
    // before the handshake starts.
    conn->tls->set_verify_callback(ssl::host_name_verification(t.host));
    // The handshake belongs to the connect phase and shares its expiry.
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec == beast::error::timeout) throw timeoutError(t, Phase::Connect, to.connect, total, deadline);
    if (isCancel(hec)) rethrowCancelled(hec);
    if (hec)
      throw Error(Error::Kind::Tls,
                  fmt::format("TLS handshake with {}:{} failed: {}", t.host, t.port, hec.message()));
  }
  co_return conn;
}

// Builds the message without touching the network. Bad methods and headers throw
// std::invalid_argument rather than Error, because they are mistakes of the caller and not of the
// exchange.
bhttp::request<bhttp::string_body> buildRequest(const ClientImpl& client, const Request& rq, const Target& t) {
  if (!validMethod(rq.method)) throw std::invalid_argument(fmt::format("invalid HTTP method '{}'", rq.method));
  bhttp::request<bhttp::string_body> req;
  // Matching is case-sensitive, so "get" is unknown to Beast and is sent just as written through
  // method_string.
  auto verb = bhttp::string_to_verb(rq.method);
  if (verb == bhttp::verb::unknown)
    req.method_string(rq.method);
  else
    req.method(verb);
  req.target(t.target);
  req.version(11);
  req.set(bhttp::field::host, t.hostHeader);
  req.set(bhttp::field::user_agent, client.options.userAgent);
  req.set(bhttp::field::accept, "*/*");
  auto add = [&](const Headers& headers) {
    for (const auto& [name, value] : headers) {
      checkFieldText(name, "header name");
      checkFieldText(value, "header value");
      if (name.empty() || name.find_first_of(" \t:") != std::string::npos)
        throw std::invalid_argument(fmt::format("invalid HTTP header name '{}'", name));
      // These three already have a value, so a given one replaces it, and the request's replaces
      // the client's. Other names are added: "X-A: 1" from the client and "X-A: 2" from the
      // request are both sent.
      if (iequals(name, "host") || iequals(name, "user-agent") || iequals(name, "accept"))
        req.set(name, value);
      else
        req.insert(name, value);
    }
  };
  add(client.options.headers);
  add(rq.headers);
  bool sendsBody = verb == bhttp::verb::post || verb == bhttp::verb::put || verb == bhttp::verb::patch;
  // Runs after the headers are added, so the computed body length has the last word. A POST with
  // an empty body goes out with "Content-Length: 0".
  if (!rq.body.empty() || sendsBody) {
    req.body() = rq.body;
    req.prepare_payload();
  }
  req.keep_alive(true);
  return req;
}

// Sends the request and reads the response head. Returns false when a reused connection turned
// out to have been closed by the server before it answered (the caller retries on a new one).
asio::awaitable<bool> sendAndReadHead(Exchange& x, bhttp::request<bhttp::string_body>& req) {
  const Target& t = x.target;
  Conn& conn = *x.conn;

  bool total = arm(conn.lowest(), x.timeouts.write, x.deadline);
  auto [wec, written] = co_await conn.visit([&](auto& s) { return bhttp::async_write(s, req, kTuple); });
  if (wec == beast::error::timeout) throw timeoutError(t, Phase::Write, x.timeouts.write, total, x.deadline);
  if (isCancel(wec)) rethrowCancelled(wec);
  if (wec) {
    // A write failure on a pooled connection is taken as the server having closed it while idle.
    // Time-outs and cancellation were thrown above and lead to no retry.
    if (x.reused) co_return false;
    throw Error(Error::Kind::Write, fmt::format("sending the request to {} failed: {}", t.shown, wec.message()));
  }

  x.parser.emplace();
  auto& p = *x.parser;
  p.header_limit(kHeaderLimit);
  // Set in both cases, because Beast's parser would otherwise apply a default limit of its own; an
  // empty optional means no limit.
  p.body_limit(x.maxBody == kNoBodyLimit ? boost::optional<std::uint64_t>() : boost::optional<std::uint64_t>(x.maxBody));
  // The answer to HEAD may announce a length but carries no body. Without this the parser would
  // wait for bytes that never come.
  if (req.method() == bhttp::verb::head) p.skip(true);

  total = arm(conn.lowest(), x.timeouts.read, x.deadline);
  auto [rec, n] =
      co_await conn.visit([&](auto& s) { return bhttp::async_read_header(s, conn.buffer, p, kTuple); });
  if (rec == beast::error::timeout) throw timeoutError(t, Phase::Read, x.timeouts.read, total, x.deadline);
  if (isCancel(rec)) rethrowCancelled(rec);
  if (rec) {
    // True when not one byte of an answer has arrived. Only then may a reused connection be given
    // up for a retry; after a partial head the failure is reported.
    bool nothing = !p.got_some() && conn.buffer.size() == 0;
    bool closed = rec == bhttp::error::end_of_stream || rec == asio::error::connection_reset ||
                  (rec == ssl::error::stream_truncated && nothing);
    if (closed && x.reused && nothing) co_return false;
    if (closed && nothing)
      throw Error(Error::Kind::Read,
                  fmt::format("{}:{} closed the connection without answering {}", t.host, t.port, t.shown));
    if (rec == bhttp::error::header_limit)
      throw Error(Error::Kind::Read, fmt::format("response head from {} is larger than {} bytes", t.shown, kHeaderLimit));
    // The parser can refuse an announced Content-Length above the limit as soon as the head is
    // read.
    if (rec == bhttp::error::body_limit)
      throw Error(Error::Kind::TooLarge, fmt::format("response body from {} is larger than the limit of {} bytes",
                                                     t.shown, x.maxBody));
    throw Error(Error::Kind::Read, fmt::format("reading the response from {} failed: {}", t.shown, rec.message()));
  }

  const auto& msg = p.get();
  x.head.status = static_cast<int>(msg.result_int());
  x.head.reason = std::string(msg.reason());
  // The fields are copied, since the head may outlive the parser; repeated fields each get an
  // entry.
  for (const auto& field : msg) x.head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  x.head.url = t.url;
  co_return true;
}

// Reads the next chunk of the body into buf; 0 once the body has ended.
asio::awaitable<std::size_t> readSome(Exchange& x, char* buf, std::size_t size) {
  auto& p = *x.parser;
  const Target& t = x.target;
  Conn& conn = *x.conn;
  // One read may take in only chunk framing and yield no body bytes, so the loop goes on until
  // there are some or the body ends. Returning 0 earlier would look like the end.
  while (!p.is_done()) {
    p.get().body().data = buf;
    p.get().body().size = size;
    // Armed for each read, so the read limit bounds one wait for data and not the whole body. A
    // slow but steady body is stopped only by the total deadline.
    bool total = arm(conn.lowest(), x.timeouts.read, x.deadline);
    auto [ec, n] = co_await conn.visit([&](auto& s) { return bhttp::async_read_some(s, conn.buffer, p, kTuple); });
    // After the read, body().size holds the space left over: with size 65536 and 65036 left, 500
    // bytes arrived.
    std::size_t got = size - p.get().body().size;
    // The parser reports need_buffer when the given memory is full, which is the normal end of a
    // read here.
    if (ec == bhttp::error::need_buffer) ec = {};
    // Applies only to a body with neither a Content-Length nor chunked coding. In other cases the
    // same error means missing bytes and is reported as Truncated below.
    if (ec == ssl::error::stream_truncated && p.need_eof()) {
      // A TLS peer that closes without a close_notify ends a body delimited by the close.
      ec = {};
      p.put_eof(ec);
    }
    x.received += got;
    if (ec == beast::error::timeout) throw timeoutError(t, Phase::Read, x.timeouts.read, total, x.deadline);
    if (isCancel(ec)) rethrowCancelled(ec);
    // A body of exactly maxBody bytes passes. The own count backs up the parser's limit.
    if (ec == bhttp::error::body_limit || (x.maxBody != kNoBodyLimit && x.received > x.maxBody))
      throw Error(Error::Kind::TooLarge,
                  fmt::format("response body from {} is larger than the limit of {} bytes", t.shown, x.maxBody));
    if (ec == bhttp::error::partial_message || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset || ec == asio::error::eof)
      throw Error(Error::Kind::Truncated, fmt::format("response body from {} was cut short after {} bytes: {}",
                                                      t.shown, x.received, ec.message()));
    if (ec)
      throw Error(Error::Kind::Read, fmt::format("reading the response from {} failed: {}", t.shown, ec.message()));
    if (got) co_return got;
  }
  co_return 0;
}

// Returns the connection to the pool when the server keeps it open and nothing is left over.
void finish(Exchange& x) {
  // A second call does nothing, and read returns an empty string once this has run.
  if (x.finished) return;
  x.finished = true;
  // All conditions must hold for reuse: bytes left in the buffer or an unfinished body would be
  // taken for the start of the next response. In the other cases the reset below closes the
  // connection.
  if (x.conn && x.parser && x.parser->is_done() && x.parser->keep_alive() && x.conn->buffer.size() == 0)
    x.client->putIdle(std::move(x.conn));
  x.conn.reset();
}

// Sizes the buffer for one read by what is still to come: 300 bytes left with a cap of 65536 give
// 300. Without a known remaining length the cap is used.
std::size_t nextChunk(const Exchange& x, std::size_t cap) {
  if (auto left = x.parser->content_length_remaining()) {
    // A buffer of one byte, not zero, so that readSome still has room to run and can report the
    // end of the body.
    if (*left == 0) return 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*left, cap));
  }
  return cap;
}

asio::awaitable<std::unique_ptr<Exchange>> start(std::shared_ptr<ClientImpl> client, Request rq) {
  if (client->proxyError) throw *client->proxyError;
  Target t = parseTarget(rq.url, rq.params);
  // Keeps tunnelled connections apart by proxy and proxy user, since the target's own key knows
  // nothing of them.
  if (client->proxy) t.key += "|via " + client->proxy->hop.key;
  auto req = buildRequest(*client, rq, t);
  Timeouts to = rq.timeouts.value_or(client->options.timeouts);
  Deadline deadline;
  // Computed before the loop, so a second attempt gets the time left over and not a new total.
  if (to.total) {
    deadline.at = after(*to.total);
    deadline.span = to.total;
  }
  for (int attempt = 0;; ++attempt) {
    auto x = std::make_unique<Exchange>();
    x->client = client;
    x->target = t;
    x->timeouts = to;
    x->deadline = deadline;
    x->maxBody = rq.maxBody.value_or(client->options.maxBody);
    // Only the first attempt may use the pool. A second one has a new connection, for which
    // sendAndReadHead either succeeds or throws, so the loop makes two passes at most.
    if (attempt == 0) x->conn = client->takeIdle(t.key);
    x->reused = x->conn != nullptr;
    if (!x->conn) x->conn = co_await connect(*client, t, to, deadline);
    if (co_await sendAndReadHead(*x, req)) co_return x;
    // The server had closed the kept-alive connection: one more try on a new connection.
  }
}

// Collects the whole body in memory. If a read throws, the exchange is destroyed on the way out
// and its connection is closed instead of pooled.
asio::awaitable<Response> run(std::shared_ptr<ClientImpl> client, Request rq) {
  auto x = co_await start(std::move(client), std::move(rq));
  Response r = std::move(x->head);
  // The announced length is only a hint for reserving, capped at 64 MiB, so a huge Content-Length
  // does not claim its memory before any data arrives. Longer bodies grow the string as they come.
  if (auto announced = x->parser->content_length_remaining())
    r.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, 64u << 20)));
  std::vector<char> scratch(kReadChunk);
  for (;;) {
    std::size_t n = co_await readSome(*x, scratch.data(), scratch.size());
    if (n == 0) break;
    r.body.append(scratch.data(), n);
  }
  finish(*x);
  co_return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class ResponseStream::Impl {
 public:
  std::unique_ptr<Exchange> exchange;
  std::vector<char> scratch;  // reused by every read: one allocation per stream, not per chunk
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() = default;

// The reference points into the stream and is valid for as long as the stream lives. The body in
// it stays empty, since the data comes from read.
const Response& ResponseStream::head() const { return impl_->exchange->head; }

// Can be true before the first read, as after a HEAD request. It does not return the connection to
// the pool: that happens in the read that gives back an empty string, so callers that want reuse
// read until then.
bool ResponseStream::done() const {
  return impl_->exchange->finished || (impl_->exchange->parser && impl_->exchange->parser->is_done());
}

// An empty string marks the end of the body, except when maxBytes is 0, where nothing is read.
// Reads must not overlap, because they share the scratch memory and the parser.
asio::awaitable<std::string> ResponseStream::read(std::size_t maxBytes) {
  Exchange& x = *impl_->exchange;
  if (x.finished || maxBytes == 0) co_return std::string();
  std::size_t want = nextChunk(x, maxBytes);
  auto& scratch = impl_->scratch;
  // Grows but does not shrink, so it ends up as large as the largest read so far. Without a known
  // length that is the full maxBytes.
  if (scratch.size() < want) scratch.resize(want);
  std::size_t n = co_await readSome(x, scratch.data(), want);
  if (n == 0) finish(x);
  co_return std::string(scratch.data(), n);
}

// ---------------------------------------------------------------------------------------------

Client::Client(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Client::~Client() = default;

// Not a coroutine itself: it hands run a shared pointer to the Impl and the request by value, so
// the returned awaitable does not depend on this Client object or on the arguments.
asio::awaitable<Response> Client::get(std::string url, Params params, Headers headers) {
  Request rq;
  rq.url = std::move(url);
  rq.params = std::move(params);
  rq.headers = std::move(headers);
  return run(impl_, std::move(rq));
}

asio::awaitable<Response> Client::post(std::string url, std::string body, std::string contentType, Headers headers) {
  Request rq;
  rq.method = "POST";
  rq.url = std::move(url);
  rq.body = std::move(body);
  // Added ahead of the caller's headers. buildRequest inserts this name without replacing, so the
  // type belongs in contentType and not in headers as well.
  rq.headers.emplace_back("Content-Type", std::move(contentType));
  for (auto& h : headers) rq.headers.push_back(std::move(h));
  return run(impl_, std::move(rq));
}

asio::awaitable<Response> Client::request(Request request) { return run(impl_, std::move(request)); }

namespace {
// A separate coroutine that takes its arguments by value, so they live in its frame until awaited.
// It completes once the response head has arrived; failures up to then are thrown here and not
// from read.
asio::awaitable<std::unique_ptr<ResponseStream>> openStream(std::shared_ptr<ClientImpl> client, Request rq) {
  auto impl = std::make_unique<ResponseStream::Impl>();
  impl->exchange = co_await start(std::move(client), std::move(rq));
  co_return std::make_unique<ResponseStream>(std::move(impl));
}
}  // namespace

asio::awaitable<std::unique_ptr<ResponseStream>> Client::open(Request request) {
  return openStream(impl_, std::move(request));
}

const Options& Client::options() const { return impl_->options; }
asio::any_io_executor Client::executor() const { return impl_->executor; }
// Counts over all hosts, including connections the server may have closed since, as those leave
// the pool only when a request takes them.
std::size_t Client::idleConnections() const { return impl_->idle.size(); }

}  // namespace hobkit::http
