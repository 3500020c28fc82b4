// The host's side of a dropped broker connection: unless the console is exiting, it connects
// again after a pause, retrying until it is back, and then restarts the live quotes and the
// per-position profit records whose subscriptions ended with the connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

#include "hobkit/log.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;

// One state's reconnection: whether one is under way, and the timer of its pause. The state
// owns it; the reconnect coroutine holds it only weakly and leaves as soon as it is gone.
struct Reconnection {
  Reconnection(State& s, asio::any_io_executor ex) : state(s), pause(std::move(ex)) {}
  State& state;
  bool pending = false;
  asio::steady_timer pause;  // destroyed with the state: a wait under way ends at once
};

namespace {

void notReestablished() {
  log::warning("Connection down: not re-established, the console is exiting");
}

// The live quotes and profit records get new subscriptions; each record keeps its statistics
// and takes the broker's new ticker, so nothing holds on to the ended one.
std::size_t restoreSubscriptions(State& state) {
  std::size_t restored = 0;
  for (auto& [key, record] : state.quoteState) {
    if (!record) continue;
    try {
      if (auto ticker = state.ib.reqMktData(record->ticker->contract)) {
        state.quoteState.replaceTicker(key, std::move(ticker));
        ++restored;
      }
    } catch (const std::exception& e) {
      log::warning("[{}] Live quote not restored: {}", key, e.what());
    }
  }
  for (auto& [conId, pnl] : state.pnlSingle) {
    if (!pnl) continue;
    try {
      pnl = state.ib.reqPnLSingle(pnl->account, pnl->modelCode, conId);
    } catch (const std::exception& e) {
      log::warning("[{}] Profit updates not restored: {}", conId, e.what());
    }
  }
  return restored;
}

asio::awaitable<void> reconnectLoop(std::weak_ptr<Reconnection> weak) {
  for (;;) {
    {
      auto r = weak.lock();
      if (!r) co_return;
      r->pause.expires_after(r->state.reconnectPause);
    }
    // Holds nothing of the state while it waits: the state may go meanwhile.
    boost::system::error_code ec;
    {
      auto r = weak.lock();
      if (!r) co_return;
      auto& timer = r->pause;
      r.reset();
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto r = weak.lock();
    if (!r) co_return;
    State& state = r->state;
    if (state.leave.asked()) {
      r->pending = false;
      notReestablished();
      co_return;
    }
    const int clientId = state.clientId;
    std::string failure;
    r.reset();
    try {
      co_await state.ib.connectAsync(clientId);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    r = weak.lock();
    if (!r) co_return;
    if (!failure.empty() || !state.ib.isConnected()) {
      log::warning("Reconnect failed: {}; trying again", failure.empty() ? "still not connected" : failure);
      continue;
    }
    r->pending = false;
    const std::size_t restored = restoreSubscriptions(state);
    log::info("Reconnected: {} live quotes restored", restored);
    co_return;
  }
}

}  // namespace

void State::onDisconnected() {
  if (leave.asked()) {
    notReestablished();
    return;
  }
  if (!reconnection_) reconnection_ = std::make_shared<Reconnection>(*this, ex_);
  auto& r = reconnection_;
  if (r->pending) return;  // the reconnect under way covers this drop too
  r->pending = true;
  log::warning("Connection lost: reconnecting as client {}", clientId);
  asio::co_spawn(ex_, reconnectLoop(r), asio::detached);
}

}  // namespace quorvex::host
