// Scheduler: each pending event waits on its own steady timer in a coroutine with a
// cancellation signal of its own, so withdrawing one event touches no other.
#include "quorvex/host/scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <unordered_map>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <date/date.h>
#include <date/tz.h>

#include "hobkit/log.hpp"
#include "hobkit/stoppable.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/tasks.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;

struct Scheduler::Impl {
  Impl(asio::any_io_executor e, Clock c) : ex(std::move(e)), clock(std::move(c)) {}

  asio::any_io_executor ex;
  Clock clock;
  std::vector<ScheduledEvent> events;  // by (at, seq)
  // The stop of every wait still pending and every run under way, by seq. Each signal is
  // shared with its coroutine's completion handler, since the coroutine's slot lives in it.
  std::unordered_map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> stops;
  std::uint64_t nextSeq = 1;

  std::vector<ScheduledEvent>::iterator byName(std::string_view name) {
    return std::find_if(events.begin(), events.end(), [name](const ScheduledEvent& e) { return e.name == name; });
  }
  std::vector<ScheduledEvent>::iterator bySeq(std::uint64_t seq) {
    return std::find_if(events.begin(), events.end(), [seq](const ScheduledEvent& e) { return e.seq == seq; });
  }

  void stop(std::uint64_t seq) {
    auto it = stops.find(seq);
    if (it == stops.end()) return;
    auto signal = it->second;  // alive while it emits: the coroutine may end inside emit()
    stops.erase(it);
    signal->emit(asio::cancellation_type::all);
  }

  static bool alive(const std::weak_ptr<Impl>& owner, std::uint64_t seq) {
    auto self = owner.lock();
    return self && self->bySeq(seq) != self->events.end();
  }

  // Waits `left`, then takes the event off the list and runs its work (nothing when the event
  // was withdrawn meanwhile or the scheduler is gone).
  static asio::awaitable<void> waitAndRun(std::weak_ptr<Impl> owner, std::uint64_t seq, Clock::duration left) {
    if (!alive(owner, seq)) co_return;  // withdrawn before this coroutine began
    if (left > Clock::duration::zero()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(left));
      co_await timer.async_wait(asio::use_awaitable);
    }
    ScheduledWork work;
    {
      auto self = owner.lock();
      if (!self) co_return;
      auto it = self->bySeq(seq);
      if (it == self->events.end()) co_return;
      work = std::move(it->work);
      self->events.erase(it);
    }
    co_await work();
  }
};

Scheduler::Scheduler(asio::any_io_executor ex, Clock clock)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(clock))) {}

Scheduler::~Scheduler() {
  // The coroutines see the stop at their next wait and find the scheduler gone.
  auto stops = std::move(impl_->stops);
  impl_->stops.clear();
  impl_->events.clear();
  for (auto& [seq, signal] : stops) signal->emit(asio::cancellation_type::all);
}

void Scheduler::add(std::string name, Clock::time_point at, ScheduledWork work) {
  if (name.empty()) throw std::invalid_argument("A scheduled event needs a name");
  if (!work) throw std::invalid_argument(fmt::format("Scheduled event {} has no work", name));
  cancel(name);

  const std::uint64_t seq = impl_->nextSeq++;
  auto& events = impl_->events;
  // After every event due at the same time or earlier: ties keep the order added.
  auto pos = std::upper_bound(events.begin(), events.end(), at,
                              [](Clock::time_point t, const ScheduledEvent& e) { return t < e.at; });
  events.insert(pos, ScheduledEvent{name, at, std::move(work), seq});

  auto stop = std::make_shared<asio::cancellation_signal>();
  impl_->stops.emplace(seq, stop);
  std::weak_ptr<Impl> owner = impl_;
  hobkit::stoppable::spawn(impl_->ex, Impl::waitAndRun(owner, seq, at - impl_->clock.now()), std::move(stop),
                           [owner, seq, name](std::exception_ptr e) {
                             if (auto self = owner.lock()) self->stops.erase(seq);
                             if (e) log::error("Scheduled event {} failed: {}", name, failureText(e));
                           });
}

bool Scheduler::cancel(std::string_view name) {
  auto it = impl_->byName(name);
  if (it == impl_->events.end()) return false;
  const std::uint64_t seq = it->seq;
  impl_->events.erase(it);
  impl_->stop(seq);
  return true;
}

std::size_t Scheduler::size() const { return impl_->events.size(); }

Scheduler::const_iterator Scheduler::begin() const { return impl_->events.cbegin(); }
Scheduler::const_iterator Scheduler::end() const { return impl_->events.cend(); }

void Scheduler::report() const {
  if (impl_->events.empty()) {
    log::info("No events are scheduled.");
    return;
  }
  const auto now = impl_->clock.now();
  for (const auto& e : impl_->events) {
    const auto local = date::floor<std::chrono::seconds>(Clock::eastern()->to_local(e.at));
    const double left = std::chrono::duration<double>(e.at - now).count();
    log::info("Scheduled event {}: runs {} US/Eastern ({})", e.name, date::format("%Y-%m-%d %H:%M:%S", local),
              left >= 0 ? "in " + as_duration(left) : "due " + as_duration(-left) + " ago");
  }
}

}  // namespace quorvex::host
