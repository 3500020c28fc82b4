// grestore: makes a stored quote group live again by running `add` with its members. A client
// snapshot named instead ("client-<id>") has its stored contracts quoted directly.
//
// The line fails (answering false) when there is no group of that name or what is stored is no
// group; it fails answering true when some members were restored but others could not be (a
// member that cannot be passed on as one word, a snapshot record that is no contract), and
// when `add` failed for a member.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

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

  std::vector<DArg> argmap() override { return {groupWord(&IOpQuoteRestore::group)}; }

  boost::asio::awaitable<Value> run() override {
    Value value = storedGroup(*cache, group, false);
    if (!storedTruthy(value)) throw Failure(fmt::format("No quote group found for name: {}", group), false);

    if (isSnapshot(value)) co_return co_await restoreSnapshot(value);

    std::vector<std::string> members;
    if (host::isSet(value)) {
      for (const auto& m : *value.begin())
        if (m.is_string()) members.push_back(m.get<std::string>());
    } else if (value.is_array()) {
      members = listTexts(value);
    } else {
      throw Failure(fmt::format("[{}] Not a quote group (it holds {})", group, pretty(value)), false);
    }

    // One word per member: each between double quotes, so a member holding blanks stays whole.
    std::string text;
    bool leftOut = false;
    for (const auto& m : members) {
      if (!quotable(m)) {
        log::warning("[{}] Member cannot be restored as one word, left out: {}", group, m);
        leftOut = true;
        continue;
      }
      if (!text.empty()) text += ' ';
      text += inQuotes(m);
    }
    co_await runoplive("add", text);
    // The warnings above named the members left out.
    if (leftOut) throw Failure("", true);
    co_return true;
  }

 private:
  // A snapshot holds contracts, not symbol texts: each readable contract gets its live quote,
  // and the client snapshot then follows the quote list as after `add`.
  boost::asio::awaitable<Value> restoreSnapshot(const Value& value) {
    const Value& stored = value["contracts"];
    if (!stored.is_array())
      throw Failure(fmt::format("[{}] The snapshot's contracts are not a list: {}", group, pretty(stored)), false);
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
    // The warnings above named the records not restored.
    if (started < stored.size()) throw Failure("", true);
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
