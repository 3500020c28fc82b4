#include "hobkit/blocking.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace hobkit::blocking {
namespace {

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool workers(kWorkerThreads);
  return workers;
}

// The stop token of the work running on this pool thread.
thread_local std::stop_token currentStop;

// Makes `token` the thread's stop token for the life of the scope.
class StopScope {
 public:
  explicit StopScope(std::stop_token token) : saved_(std::exchange(currentStop, std::move(token))) {}
  ~StopScope() { currentStop = std::move(saved_); }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token saved_;
};

}  // namespace

std::stop_token stopToken() { return currentStop; }

bool isCancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool handlingSaidStop() {
  const std::exception_ptr handled = std::current_exception();
  if (!handled) return false;
  try {
    std::rethrow_exception(handled);
  } catch (const SaidStop&) {
    return true;
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<void> run_on_pool(std::function<void()> work) {
  namespace asio = boost::asio;
  // The caller's cancellation becomes a stop request that the work may watch (stopToken()). The
  // work still runs to its end, since the caller's frame (which `work` refers to) must outlive
  // it: the hand-back below takes no cancellation.
  auto stop = std::make_shared<std::stop_source>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
  struct Release {
    asio::cancellation_slot& slot;
    ~Release() {
      if (slot.is_connected()) slot.clear();
    }
  } release{slot};

  // The work runs on a pool thread and the caller resumes on its own executor. The pool thread
  // keeps nothing of the caller's event loop once it has handed the caller back: its copy of the
  // caller's executor tracks no outstanding work, and the caller's handler is moved into the
  // hand-back. (A pool coroutine's own hand-back held a work-tracking copy of the caller's
  // executor until just after the caller could already run, so a caller that then ended its
  // event loop and destroyed it raced the pool thread's release of that copy.) Only references
  // are captured into the work: a temporary with a destructor inside a co_await expression is
  // destroyed twice under GCC 12.
  std::exception_ptr failed;
  const auto caller = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.untracked);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&work, &stop, &failed, caller](auto handler) {
        asio::post(pool(), [&work, &stop, &failed, caller, handler = std::move(handler)]() mutable {
          {
            StopScope scope(stop->get_token());
            try {
              work();
            } catch (...) {
              failed = std::current_exception();
            }
          }
          asio::post(caller, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
      },
      asio::use_awaitable);
  if (failed) std::rethrow_exception(failed);
  // A stopped caller does not go on as if nothing happened, whatever the work gave.
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace hobkit::blocking
