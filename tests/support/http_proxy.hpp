#pragma once
// A scripted HTTP proxy on 127.0.0.1 and an ephemeral port, on a thread of its own like
// HttpServer. It takes "CONNECT host:port" requests, answers "200 Connection established" and
// relays bytes both ways between the client and the target; it records every CONNECT it receives
// (target, Host and Proxy-Authorization headers). Scripted modes make it refuse (403, 407 or any
// status), hang up or stall instead. It only ever connects to loopback addresses: a CONNECT to
// anything else is answered 403, so nothing here reaches the network.
//
//   HttpProxy proxy;
//   options.proxy = proxy.url();           // "http://127.0.0.1:PORT"
//   ... requests through the client ...
//   proxy.connects()[0].target             // "127.0.0.1:443"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class HttpProxy {
 public:
  enum class Mode {
    Relay,   // open the tunnel and relay
    Refuse,  // answer the CONNECT with refuseStatus and close
    HangUp,  // read the CONNECT and close without answering
    Stall,   // read the CONNECT and never answer
  };

  struct Connect {
    std::string method;  // what the client sent ("CONNECT" from a well-behaved one)
    std::string target;  // the request target: "host:port"
    std::vector<std::pair<std::string, std::string>> headers;

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  };

  HttpProxy();
  explicit HttpProxy(Mode mode, int refuseStatus = 407);
  ~HttpProxy();  // closes every connection, tunnels and stalled ones included, and joins the thread
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  // Applies to the CONNECT requests that arrive from now on.
  void setMode(Mode mode, int refuseStatus = 407);

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  // "http://user:password@127.0.0.1:PORT", both parts as given (the caller percent-encodes).
  std::string url(std::string_view user, std::string_view password) const;

  std::vector<Connect> connects() const;
  std::size_t connectCount() const;
  std::size_t connectionCount() const;  // TCP connections accepted

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
