#pragma once
// The dispatcher adapter: the host's dispatcher over CMD_TABLE, whose commands borrow the
// objects of an OpContext.
#include "hobkit/dispatch.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/dispatcher.hpp"

namespace quorvex::cmds {

// What a dispatcher does to every command it makes, before its arguments bind: gives an IOp the
// context's state, broker client and cache (null pointers where the context has none).
hobkit::dispatch::Dispatch::Prepare lendTo(OpContext context);

class Dispatch : public host::Dispatcher {
 public:
  // Over CMD_TABLE (throws ModuleLoadError when the command table has not loaded); commands
  // get the context's state, broker client and cache (null pointers without one).
  Dispatch();
  explicit Dispatch(OpContext context);
  // Over `table` instead (CMD_TABLE with modules added: cmdTableWith).
  Dispatch(OpContext context, hobkit::dispatch::CmdTable table);
};

namespace dispatch {
void load();
}

}  // namespace quorvex::cmds
