/*
 * Answers whether and why a leave is asked: a reason stored by ask() outranks the signal, which is
 * read afresh each time.
 */
#include "quorvex/host/leave.hpp"

#include "hobkit/signals.hpp"

namespace quorvex::host {

Leave::Why Leave::why() const {
  if (why_ != Why::none) return why_;
  return hobkit::signals::leaveSignal() != 0 ? Why::signal : Why::none;
}

int Leave::askingSignal() const { return hobkit::signals::leaveSignal(); }

void Leave::ask(Why why) {
  if (why == Why::none || asked()) return;
  why_ = why;
  if (listener_) listener_();
}

}  // namespace quorvex::host
