#pragma once
// Whether the console is asked to leave, and why: the one leave state of a host. Every way of
// asking sets it: a signal (SIGTERM, SIGHUP, Ctrl-C without a prompt), noted by its plain handler
// the moment it comes (hobkit::signals::leaveSignal), also while the loop is held in a write; a
// write to standard output that failed; and the host exiting (`reconnect bye`, the host going).
// Every place that must not go on once a leave is asked reads it here: the console's loops, the
// dispatcher's gate for new lines, the broker's door for orders, a dropped connection's
// reconnect. Once asked it stays asked; the first asking decides why.
#include <functional>

namespace quorvex::host {

class Leave {
 public:
  enum class Why {
    none,
    signal,      // SIGTERM, SIGHUP, or Ctrl-C without a prompt (askingSignal() says which)
    outputLost,  // a write to standard output failed
    exiting,     // the host is exiting: `reconnect bye`, or the host goes
  };

  // Whether a leave is asked, however it was.
  bool asked() const { return why() != Why::none; }
  Why why() const;
  // The signal that asked, or 0.
  int askingSignal() const;

  // Asks for a leave (the first asking decides why) and tells whoever listens, once, at the first
  // asking; a signal's leave is told by the console's watch of it.
  void ask(Why why);
  // Whom ask() tells (the console, which wakes its loop); empty for no one.
  void onAsked(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  Why why_ = Why::none;
  std::function<void()> listener_;
};

}  // namespace quorvex::host
