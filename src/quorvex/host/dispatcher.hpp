#pragma once
// The dispatcher as the host runs it, apart from host.hpp so that the command side's dispatcher
// adapter, which is one, need not include the whole host.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "hobkit/dispatch.hpp"
#include "hobkit/value.hpp"

namespace quorvex::host {

// A dispatcher as the host runs it: the host library's dispatcher `d`, and runop, which hands it
// command lines.
class Dispatcher {
 public:
  Dispatcher(hobkit::dispatch::CmdTable table, hobkit::dispatch::Dispatch::Prepare prepare)
      : d(std::move(table), std::move(prepare)) {}

  // Passes its arguments unchanged to d.runop and returns its awaitable without awaiting it:
  // runop(line), or runop(word, text).
  template <typename... Args>
  boost::asio::awaitable<hobkit::Value> runop(Args&&... args) {
    return d.runop(std::forward<Args>(args)...);
  }

  hobkit::dispatch::Dispatch d;
};

}  // namespace quorvex::host
