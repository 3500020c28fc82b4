#pragma once
// A coroutine started on its own, beside whatever started it, that its owner can stop: emitting
// its signal ends it at its next wait. The host's tasks, scheduled events and rule firings, and
// the lines that `gather` runs together, all start their work this way.
//
// Every such coroutine is known to its loop until it ends, so that whoever ends the loop can stop
// what still runs there, and let it wind down, before it takes away what those runs use (a run
// destroyed after the objects it refers to would reach them through its guards as it goes).
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>

namespace hobkit::stoppable {

// Starts `work` on `ex`, stopped by `stop`. Called on the loop's thread, the work runs at once up
// to its first wait, so the owner records `stop` before the call. `done` runs on `ex` after the
// call has returned, once the work has ended, with its failure, or null when it ended normally or
// was stopped (a stop is never a failure). The signal stays alive until the coroutine has let go
// of it, however early the owner drops its copy; emitting it after the work ended does nothing.
// On a loop closed by stopAll, `work` never starts: `done` is told, with null.
void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work,
           std::shared_ptr<boost::asio::cancellation_signal> stop,
           std::function<void(std::exception_ptr failure)> done);

// How many coroutines spawn() started on `loop` have not ended yet.
std::size_t running(boost::asio::execution_context& loop);

// Stops every coroutine spawn() started on `loop` that has not ended, as its owner's stop would
// (each ends at its next wait, once the loop runs), and closes the loop to new ones until
// reopen(): while what was stopped winds down, nothing new starts (a rule firing, a task).
// Gives how many were stopped. Called on the loop's thread, as is reopen().
std::size_t stopAll(boost::asio::execution_context& loop);
void reopen(boost::asio::execution_context& loop);

}  // namespace hobkit::stoppable
