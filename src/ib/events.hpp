#pragma once
// A small synchronous event: handlers connect and are called in connection order when the
// event is emitted. Emitting runs on the caller's thread (the event loop); a handler may
// disconnect itself or others while being called.
//
// A handler that fails is logged and the others still run: the broker emits from its market
// step on the event loop, where a failure would otherwise stop the loop (and the console).
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "hobkit/log.hpp"

namespace ib {

template <typename... Args>
class Event {
 public:
  using Handler = std::function<void(Args...)>;
  using Id = std::uint64_t;

  Id connect(Handler h) {
    Id id = ++next_;
    slots_->push_back({id, std::make_shared<Handler>(std::move(h))});
    return id;
  }

  void disconnect(Id id) {
    auto& s = *slots_;
    for (auto it = s.begin(); it != s.end(); ++it) {
      if (it->id == id) {
        s.erase(it);
        return;
      }
    }
  }

  void clear() { slots_->clear(); }
  std::size_t size() const { return slots_->size(); }

  // Calls every handler connected when the emit began and still connected when its turn comes.
  void emit(Args... args) const {
    auto snapshot = *slots_;
    for (const auto& slot : snapshot) {
      if (!connected(slot.id)) continue;
      try {
        (*slot.fn)(args...);
      } catch (const std::exception& e) {
        hobkit::log::error("Event handler failed: {}", e.what());
      }
    }
  }

 private:
  struct Slot {
    Id id;
    std::shared_ptr<Handler> fn;
  };
  bool connected(Id id) const {
    for (const auto& s : *slots_)
      if (s.id == id) return true;
    return false;
  }
  std::shared_ptr<std::vector<Slot>> slots_ = std::make_shared<std::vector<Slot>>();
  Id next_ = 0;
};

}  // namespace ib
