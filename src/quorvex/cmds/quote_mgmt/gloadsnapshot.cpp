// gloadsnapshot: starts a live quote for every contract of a client snapshot: this console's,
// or another client's when its id is given.
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

class IOpQuoteLoadSnapshot : public IOp {
 public:
  int otherClientId = 0;

  std::vector<DArg> argmap() override {
    return {DArg("*otherClientId", &IOpQuoteLoadSnapshot::otherClientId)
                .convert([](const hobkit::dispatch::Words& words, IOpQuoteLoadSnapshot& self) -> int {
                  // The first word as a whole number (further words are ignored); none: this
                  // console's own client id.
                  if (words.empty()) return self.state->clientId;
                  long long id = hobkit::dispatch::detail::parseInteger(words.front());
                  if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max())
                    throw std::out_of_range("client id out of range");
                  return static_cast<int>(id);
                })
                .desc("Optional Client ID if loading another client's snapshot")};
  }

  // Answers false, logging nothing, when there is nothing to load: no snapshot under the name is
  // no error (every console starts with this line, also the first one in a new data directory).
  // Fails answering false when the snapshot could not be loaded whole. Each stored contract is
  // checked as `add` checks a typed symbol (host::checkContractForm): the file may have been
  // written by anyone, and its texts are drawn in the quote list and reach the broker. One that
  // is not of a contract's form is named in a warning and left out, the others restored; the
  // line then fails (its warnings said why).
  boost::asio::awaitable<Value> run() override {
    const auto name = snapshotName(otherClientId);
    Value cons = storedGroup(*cache, name, false);
    if (!storedTruthy(cons)) co_return false;
    // A quote group of symbol texts stored under the same name is no snapshot: nothing to load.
    if (host::isSet(cons)) co_return false;
    std::string notLoaded;
    std::size_t leftOut = 0;
    try {
      if (!cons.is_object() || host::isContract(cons)) throw std::invalid_argument("not a snapshot: " + pretty(cons));
      std::vector<ib::Contract> cs;
      if (cons.contains("contracts")) cs = snapshotContracts(cons);
      std::size_t restored = 0;
      for (const auto& c : cs) {
        try {
          host::checkContractForm(c);
        } catch (const std::invalid_argument& e) {
          log::warning("[{}] Left out of the snapshot's quotes: {}", name, e.what());
          ++leftOut;
          continue;
        }
        state->addQuoteFromContract(c);
        ++restored;
      }
      log::info("Restored {} quotes from snapshot", restored);
    } catch (const std::exception& e) {
      // The quotes started so far stay; the stored entry is left as it is.
      notLoaded = fmt::format("[{}] Snapshot not loaded: {}", name, e.what());
    }
    if (!notLoaded.empty()) throw Failure(std::move(notLoaded), false, log::Level::warning);
    if (leftOut > 0) throw Failure("", false, log::Level::warning);
    co_return true;
  }
};

namespace gloadsnapshot {
void load() {
  command<IOpQuoteLoadSnapshot>({"gloadsnapshot"}, R"(Load snapshot from another client.

  gloadsnapshot        loads this console's own client snapshot
  gloadsnapshot 3      loads the snapshot of client 3

Starts a live quote for every stored contract; true when the snapshot was loaded.)");
}
}  // namespace gloadsnapshot

}  // namespace quorvex::cmds::quote_mgmt
