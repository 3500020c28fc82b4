// glist: lists the quote groups (and client snapshots) of the cache with their members, and
// which members have a live quote now.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

class IOpQuoteList : public IOp {
 public:
  std::set<std::string> groups;

  std::vector<DArg> argmap() override {
    return {DArg("*groups", &IOpQuoteList::groups)
                .convert([](const hobkit::dispatch::Words& words) { return std::set<std::string>(words.begin(), words.end()); })
                .desc("optional groups to fetch. if not provided, return all groups and their members.")};
  }

  boost::asio::awaitable<Value> run() override {
    // Names in ascending order: the ones asked for, or every "quotes" entry of the cache.
    std::vector<std::string> names(groups.begin(), groups.end());
    if (names.empty()) {
      for (const auto& key : cache->keys())
        if (key.first == "quotes") names.push_back(key.second);
      std::sort(names.begin(), names.end());
    }
    log::info("Groups: {}", pretty(Value(names)));

    // Each entry's members, and the stored value as the log shows it.
    // An entry that cannot be read is named with how to clear it, and the others are listed.
    std::vector<std::vector<std::string>> memberLists;
    std::vector<bool> readable;
    for (const auto& name : names) {
      Value value;
      try {
        value = cache->get(groupKey(name), Value::array());
      } catch (const host::UndecodableEntry& e) {
        log::warning("{}", unreadableGroup(name, e));
        readable.push_back(false);
        memberLists.emplace_back();
        continue;
      }
      readable.push_back(true);
      std::vector<std::string> members;
      if (isSnapshot(value)) {
        // The readable contracts; anything else in the list is named and left out.
        std::vector<ib::Contract> contracts;
        const Value& stored = value["contracts"];
        if (stored.is_array()) {
          for (const auto& c : stored) {
            try {
              contracts.push_back(host::contractFrom(c));
            } catch (const std::exception&) {
              log::warning("[{}] Not a contract, left out: {}", name, pretty(c));
            }
          }
        } else {
          log::warning("[{}] The snapshot's contracts are not a list: {}", name, pretty(stored));
        }
        std::vector<ib::Contract> bySymbol = contracts;
        std::stable_sort(bySymbol.begin(), bySymbol.end(), [](const ib::Contract& a, const ib::Contract& b) {
          return host::withoutBlanks(a.localSymbol) < host::withoutBlanks(b.localSymbol);
        });
        std::vector<std::string> ids;
        for (const auto& c : bySymbol) ids.push_back(std::to_string(c.conId));
        log::info("[{}] Members (conIds): {}", name, fmt::join(ids, " "));
        log::info("[{}] Members: {}", name, pretty(value));
        for (const auto& c : contracts) members.push_back(host::nameForContract(c));
      } else if (host::isSet(value)) {
        log::info("[{}] Members: {}", name, pretty(value));
        for (const auto& m : *value.begin())
          if (m.is_string()) members.push_back(m.get<std::string>());
      } else if (value.is_array()) {
        Value sorted = value;
        std::sort(sorted.begin(), sorted.end());
        log::info("[{}] Members: {}", name, pretty(sorted));
        members = listTexts(value);
      } else {
        log::info("[{}] Members: {}", name, pretty(value));
      }
      std::sort(members.begin(), members.end());
      memberLists.push_back(std::move(members));
    }

    // Display names of the live quotes.
    std::set<std::string> live;
    for (const auto& [key, record] : state->quoteState)
      if (record && record->ticker) live.insert(host::nameForContract(record->ticker->contract));

    Value listed = Value::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!readable[i]) continue;
      Value symbols = Value::array();
      Value liveMembers = Value::array();
      for (const auto& m : memberLists[i]) {
        symbols.push_back(m);
        if (live.count(m)) liveMembers.push_back(m);
      }
      Value entry = Value::object();
      entry["symbols"] = std::move(symbols);
      entry["live"] = std::move(liveMembers);
      listed[names[i]] = std::move(entry);
    }
    Value result = Value::object();
    result["groups"] = std::move(listed);
    Value out = Value::object();
    out["result"] = std::move(result);
    // The listing is short of the groups named in the warnings: the line fails with it.
    if (std::find(readable.begin(), readable.end(), false) != readable.end()) throw Failure("", std::move(out));
    co_return out;
  }
};

namespace glist {
void load() {
  command<IOpQuoteList>({"glist"}, R"(Show current quote group names usable by other g* commands.

  glist              every group (and client snapshot) with its members
  glist tech energy  only the groups named

Answers, per group, its members and those of them that are live quotes now.)");
}
}  // namespace glist

}  // namespace quorvex::cmds::quote_mgmt
