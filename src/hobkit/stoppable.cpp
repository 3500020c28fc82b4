#include "hobkit/stoppable.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "hobkit/blocking.hpp"

namespace hobkit::stoppable {

namespace asio = boost::asio;

namespace {

// The coroutines of one loop that spawn() started and that have not ended, by the order they
// started in. Only the loop's thread touches it.
class LoopRuns : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopRuns(asio::execution_context& loop) : asio::execution_context::service(loop) {}

  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> runs;
  std::uint64_t next = 0;
  bool closed = false;

 private:
  // The loop is going: whatever it still held is destroyed with it and never ends.
  void shutdown() override {
    closed = true;
    runs.clear();
  }
};

LoopRuns& runsOf(const asio::any_io_executor& ex) {
  return asio::use_service<LoopRuns>(asio::query(ex, asio::execution::context));
}

}  // namespace

void spawn(asio::any_io_executor ex, asio::awaitable<void> work, std::shared_ptr<asio::cancellation_signal> stop,
           std::function<void(std::exception_ptr failure)> done) {
  LoopRuns& loop = runsOf(ex);
  if (loop.closed) {
    // The loop is being ended: the work is dropped unstarted, which is how a stop before its
    // first step would have ended it.
    asio::post(ex, [done = std::move(done)] {
      if (done) done(nullptr);
    });
    return;
  }
  const std::uint64_t key = loop.next++;
  loop.runs.emplace(key, stop);
  auto& slotOwner = *stop;
  auto finished = [stop = std::move(stop), ex, done = std::move(done), loop = &loop, key](std::exception_ptr e) {
    loop->runs.erase(key);
    if (e && hobkit::blocking::isCancellation(e)) e = nullptr;
    if (done) done(e);
    // Let go of the signal only after co_spawn has finished with its slot.
    asio::post(ex, [stop] {});
  };
  asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(slotOwner.slot(), std::move(finished)));
}

std::size_t running(asio::execution_context& loop) { return asio::use_service<LoopRuns>(loop).runs.size(); }

std::size_t stopAll(asio::execution_context& loop) {
  LoopRuns& runs = asio::use_service<LoopRuns>(loop);
  runs.closed = true;
  // A copy: a run may end while it is being stopped, and leave the map.
  std::vector<std::shared_ptr<asio::cancellation_signal>> stops;
  stops.reserve(runs.runs.size());
  for (const auto& [key, stop] : runs.runs) stops.push_back(stop);
  for (const auto& stop : stops) stop->emit(asio::cancellation_type::all);
  return stops.size();
}

void reopen(asio::execution_context& loop) { asio::use_service<LoopRuns>(loop).closed = false; }

}  // namespace hobkit::stoppable
