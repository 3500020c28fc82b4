// gsnapshot: stores the contracts of every live quote of this console as its client snapshot,
// ("quotes", "client-<id>"), so that the quote list can be loaded again (gloadsnapshot).
// add, ordadd and remove run it after changing the quote list, so the snapshot follows it.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

class IOpQuoteSaveClientSnapshot : public IOp {
 public:
  std::vector<DArg> argmap() override { return {}; }

  boost::asio::awaitable<Value> run() override {
    // One contract per contract id, in quote-table order. Contracts not yet qualified all
    // carry the id 0 and are told apart by nothing here, so every one of them is kept.
    std::vector<ib::Contract> unique;
    std::unordered_set<std::int64_t> seen;
    for (const auto& [key, record] : state->quoteState) {
      if (!record || !record->ticker) continue;
      const ib::Contract& c = record->ticker->contract;
      if (c.conId != 0 && !seen.insert(c.conId).second) continue;
      unique.push_back(c);
    }
    cache->set(groupKey(snapshotName(state->clientId)), snapshotValue(unique));
    co_return nullptr;
  }
};

namespace gsnapshot {
void load() {
  command<IOpQuoteSaveClientSnapshot>({"gsnapshot"}, R"(Save current live quote state to auto-reload on next startup.

Stores the contracts of every live quote under this console's client snapshot
("client-" and the client id), replacing what was stored; gloadsnapshot loads it again.)");
}
}  // namespace gsnapshot

}  // namespace quorvex::cmds::quote_mgmt
