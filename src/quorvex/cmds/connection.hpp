#pragma once
// Broker connection bookkeeping shared by commands: request ids for broker requests that
// carry one. The command table loads this module before any command module.
#include <cstdint>

namespace quorvex::cmds {

// The next request id of this process (1, 2, 3, ...).
std::int64_t rid();

namespace connection {
void load();
}

}  // namespace quorvex::cmds
