#pragma once
// The EDGAR client a command run reads SEC EDGAR through: the real client, caching under the
// console's data directory, unless a test has put a stand-in in its place.
#include <functional>
#include <memory>

#include "quorvex/services/edgar/edgar.hpp"

namespace quorvex::cmds {
class IOp;
}

namespace quorvex::cmds::quotes {

// Sets the access identity and gives the client for this run. A command without a state, or a
// state without a data directory, caches under the working directory.
std::shared_ptr<services::edgar::Edgar> edgarSource(const IOp& op);

// Tests: every later edgarSource() call answers with what `factory` makes; an empty factory
// restores the real client.
using EdgarFactory = std::function<std::shared_ptr<services::edgar::Edgar>(const IOp&)>;
void setEdgarFactory(EdgarFactory factory);

}  // namespace quorvex::cmds::quotes
