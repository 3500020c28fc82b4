#include "hobkit/stoppable.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "hobkit/blocking.hpp"

namespace hobkit::stoppable {

namespace asio = boost::asio;

void spawn(asio::any_io_executor ex, asio::awaitable<void> work, std::shared_ptr<asio::cancellation_signal> stop,
           std::function<void(std::exception_ptr failure)> done) {
  auto& slotOwner = *stop;
  auto finished = [stop = std::move(stop), ex, done = std::move(done)](std::exception_ptr e) {
    if (e && hobkit::blocking::isCancellation(e)) e = nullptr;
    if (done) done(e);
    // Let go of the signal only after co_spawn has finished with its slot.
    asio::post(ex, [stop] {});
  };
  asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(slotOwner.slot(), std::move(finished)));
}

}  // namespace hobkit::stoppable
