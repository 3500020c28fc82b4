#pragma once
// The listening socket of a loopback test server: 127.0.0.1 on an ephemeral port.
#include <cstdint>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Accepts connections on `acceptor` and hands each to `take`, until the acceptor is closed or its
// loop stops; a failed accept is skipped.
inline boost::asio::awaitable<void> acceptEach(boost::asio::ip::tcp::acceptor& acceptor,
                                               std::function<void(boost::asio::ip::tcp::socket)> take) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (!ec) take(std::move(socket));
  }
}

}  // namespace testsupport
