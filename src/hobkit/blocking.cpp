#include "hobkit/blocking.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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

boost::asio::awaitable<void> run_on_pool(std::function<void()> work) {
  namespace asio = boost::asio;
  // The caller's cancellation becomes a stop request that the work may watch (stopToken()). The
  // work still runs to its end, since the caller's frame (which `work` refers to) must outlive
  // it. The pool's coroutine itself is not tied to the caller's cancellation: cancelled, its
  // hand-back would throw on the pool's thread, where nothing catches it (std::terminate).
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

  // Only references are captured: a temporary with a destructor inside a co_await expression is
  // destroyed twice under GCC 12.
  co_await asio::co_spawn(
      pool().get_executor(),
      [&work, &stop]() -> asio::awaitable<void> {
        StopScope scope(stop->get_token());
        work();
        co_return;
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // A stopped caller does not go on as if nothing happened, whatever the work gave.
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace hobkit::blocking
