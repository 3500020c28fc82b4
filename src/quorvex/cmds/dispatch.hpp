#pragma once
// The dispatcher adapter: builds the host library's dispatcher over CMD_TABLE and hands command
// lines to it. The host makes one per console with the objects that commands borrow.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "hobkit/dispatch.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds {

class Dispatch {
 public:
  // Over CMD_TABLE (throws ModuleLoadError when the command table has not loaded); commands
  // get the context's state, broker client and cache (null pointers without one).
  Dispatch();
  explicit Dispatch(OpContext context);
  // Over `table` instead (CMD_TABLE with modules added: cmdTableWith).
  Dispatch(OpContext context, hobkit::dispatch::CmdTable table);

  // Passes its arguments unchanged to d.runop and returns its awaitable without awaiting it:
  // runop(line), or runop(word, text).
  template <typename... Args>
  boost::asio::awaitable<Value> runop(Args&&... args) {
    return d.runop(std::forward<Args>(args)...);
  }

  hobkit::dispatch::Dispatch d;
};

namespace dispatch {
void load();
}

}  // namespace quorvex::cmds
