#pragma once
// A coroutine started on its own, beside whatever started it, that its owner can stop: emitting
// its signal ends it at its next wait. The host's tasks, scheduled events and rule firings all
// start their work this way.
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace hobkit::stoppable {

// Starts `work` on `ex`, stopped by `stop`. Called on the loop's thread, the work runs at once up
// to its first wait, so the owner records `stop` before the call. `done` runs on `ex` after the
// call has returned, once the work has ended, with its failure, or null when it ended normally or
// was stopped (a stop is never a failure). The signal stays alive until the coroutine has let go
// of it, however early the owner drops its copy; emitting it after the work ended does nothing.
void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work,
           std::shared_ptr<boost::asio::cancellation_signal> stop,
           std::function<void(std::exception_ptr failure)> done);

}  // namespace hobkit::stoppable
