#include "hobkit/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace hobkit::blocking {
namespace {

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool workers(kWorkerThreads);
  return workers;
}

}  // namespace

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
  // The work runs to its end even if the caller is cancelled meanwhile: a blocking call cannot
  // be interrupted, and the caller's frame (which `work` refers to) stays alive until it ends.
  co_await boost::asio::co_spawn(
      pool().get_executor(),
      [&work]() -> boost::asio::awaitable<void> {
        work();
        co_return;
      },
      boost::asio::use_awaitable);
}

}  // namespace hobkit::blocking
