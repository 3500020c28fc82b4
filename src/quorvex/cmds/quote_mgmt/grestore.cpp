// grestore: makes a stored quote group live again by running `add` with its members. A client
// snapshot named instead ("client-<id>") has its stored contracts quoted directly.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

class IOpQuoteRestore : public IOp {
 public:
  std::string group;

  std::vector<DArg> argmap() override { return {DArg("group", &IOpQuoteRestore::group)}; }

  boost::asio::awaitable<Value> run() override {
    Value value = cache->get(groupKey(group));
    if (!storedTruthy(value)) {
      log::error("No quote group found for name: {}", group);
      co_return false;
    }

    if (isSnapshot(value)) co_return co_await restoreSnapshot(value);

    std::vector<std::string> members;
    if (host::isSet(value)) {
      for (const auto& m : *value.begin())
        if (m.is_string()) members.push_back(m.get<std::string>());
    } else if (value.is_array()) {
      members = listTexts(value);
    } else {
      log::error("[{}] Not a quote group (it holds {})", group, pretty(value));
      co_return false;
    }

    // One word per member: each between double quotes, so a member holding blanks stays whole.
    std::string text;
    for (const auto& m : members) {
      if (!quotable(m)) {
        log::warning("[{}] Member cannot be restored as one word, left out: {}", group, m);
        continue;
      }
      if (!text.empty()) text += ' ';
      text += inQuotes(m);
    }
    co_await runoplive("add", text);
    co_return true;
  }

 private:
  // A snapshot holds contracts, not symbol texts: each readable contract gets its live quote,
  // and the client snapshot then follows the quote list as after `add`.
  boost::asio::awaitable<Value> restoreSnapshot(const Value& value) {
    const Value& stored = value["contracts"];
    if (!stored.is_array()) {
      log::error("[{}] The snapshot's contracts are not a list: {}", group, pretty(stored));
      co_return false;
    }
    std::size_t started = 0;
    for (const auto& entry : stored) {
      try {
        state->addQuoteFromContract(host::contractFrom(entry));
        ++started;
      } catch (const std::invalid_argument& e) {
        log::warning("[{}] Contract not restored: {} ({})", group, pretty(entry), e.what());
      }
    }
    log::info("[{}] Restored {} quotes from snapshot", group, started);
    if (started > 0) co_await runoplive("gsnapshot", "");
    co_return true;
  }
};

namespace grestore {
void load() {
  command<IOpQuoteRestore>({"grestore"}, R"(Restore quotes from a saved group.

  grestore tech        runs add with every member of the group "tech"
  grestore client-7    quotes every contract of client 7's snapshot)");
}
}  // namespace grestore

}  // namespace quorvex::cmds::quote_mgmt
