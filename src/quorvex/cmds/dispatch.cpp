#include "quorvex/cmds/dispatch.hpp"

#include <utility>

#include "quorvex/cmds/_cmdtable.hpp"

namespace quorvex::cmds {

hobkit::dispatch::Dispatch::Prepare lendTo(OpContext context) {
  return [context](hobkit::dispatch::Op& op) {
    if (auto* iop = dynamic_cast<IOp*>(&op)) {
      iop->state = context.state;
      iop->ib = context.ib;
      iop->cache = context.cache;
    }
  };
}

Dispatch::Dispatch() : Dispatch(OpContext{}) {}

// CMD_TABLE is read here, when an adapter is made, never when this module loads: the command
// table module loads this one before the table exists.
Dispatch::Dispatch(OpContext context) : host::Dispatcher(CMD_TABLE(), lendTo(context)) {}

Dispatch::Dispatch(OpContext context, hobkit::dispatch::CmdTable table)
    : host::Dispatcher(std::move(table), lendTo(context)) {}

namespace dispatch {
void load() {}
}  // namespace dispatch

}  // namespace quorvex::cmds
