#pragma once
// The listening socket of a loopback test server: 127.0.0.1 on an ephemeral port.
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace testsupport {

// Opens, binds and starts `acceptor` listening on 127.0.0.1 and a port the system chooses;
// gives that port.
inline std::uint16_t listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using tcp = boost::asio::ip::tcp;
  const tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(64);
  return acceptor.local_endpoint().port();
}

}  // namespace testsupport
