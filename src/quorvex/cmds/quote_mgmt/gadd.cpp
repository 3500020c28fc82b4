// gadd: adds symbols to a quote group kept in the cache, ("quotes", group) -> set of the symbol
// texts as typed. A symbol joins only after the broker qualified a contract for it, and only
// once: words the same upper-cased name one symbol, kept in the spelling the group holds or, when
// new, the one typed first. The line fails when the name holds something other than a quote
// group, and when a symbol was not added.
#include <optional>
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

class IOpQuoteAppend : public IOp {
 public:
  std::string group;
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {groupWord(&IOpQuoteAppend::group), DArg("*symbols", &IOpQuoteAppend::symbols)};
  }

  boost::asio::awaitable<Value> run() override {
    const auto cacheKey = groupKey(group);

    // The members of a stored value; nullopt when it holds something other than a quote group,
    // which is then left exactly as it is.
    auto membersOf = [&](const Value& stored, bool announceNew) -> std::optional<std::set<std::string>> {
      if (!storedTruthy(stored)) {
        // A new group is made and the line is done: a warning (perhaps a mistyped name), no error.
        if (announceNew) log::warning("[{}] No quote group found. Creating new quote group!", group);
        return std::set<std::string>{};
      }
      if (host::isSet(stored)) {
        try {
          return host::setMembers(stored);
        } catch (const std::invalid_argument&) {
          // a set holding something other than texts: not a quote group
        }
      }
      return std::nullopt;
    };
    auto notAGroup = [&](const Value& stored) {
      return Failure(fmt::format("[{}] Not a quote group (it holds {}); left unchanged", group, pretty(stored)));
    };

    // An entry that cannot be read (damaged, or another version's) is replaced: the group then
    // holds the symbols added.
    std::string unreadable;
    try {
      if (const Value stored = cache->get(cacheKey); !membersOf(stored, true)) throw notAGroup(stored);
    } catch (const host::UndecodableEntry& e) {
      unreadable = e.what();
    }

    QualifiedSymbols q = co_await qualifySymbols(*state, symbols);
    Value out = Value::object();
    out["added"] = q.added;
    out["failed"] = q.failed;
    // An unreadable entry is replaced only by symbols the broker knows: when it knows none of
    // those given, the entry stays as it was, for a later version or gdelete to deal with.
    if (!unreadable.empty() && q.added.empty() && !q.failed.empty())
      throw Failure(fmt::format("[{}] The stored group could not be read ({}); no symbol the broker knows among {}, so "
                                "it is left as it was",
                                group, unreadable, fmt::join(q.failed, " ")),
                    std::move(out));

    // Read again after the wait, and in the same write transaction as the write: another
    // command, or another console, may have changed the group meanwhile, and the new symbols
    // join what is stored now.
    std::optional<Value> changedMeanwhile;
    cache->update(cacheKey, [&](std::optional<Value> stored) -> std::optional<Value> {
      auto members = membersOf(stored ? *stored : Value(), false);
      if (!members) {
        changedMeanwhile = stored ? *stored : Value();
        return std::nullopt;
      }
      // A symbol the group holds already, in whatever case ("AAPL" for "aapl"), stays as stored.
      std::set<std::string> held;
      for (const auto& m : *members) held.insert(host::upper(m));
      for (const auto& s : q.added)
        if (held.insert(host::upper(s)).second) members->insert(s);
      return host::makeSet(*members);
    }, !unreadable.empty());
    if (changedMeanwhile) throw notAGroup(*changedMeanwhile);
    if (!unreadable.empty())
      log::warning("[{}] The stored group could not be read ({}); it now holds the symbols added", group, unreadable);

    // A symbol the broker does not know fails the line; the answer names it (no line is logged
    // for it), and the symbols it does know are in the group all the same.
    if (!q.failed.empty()) throw Failure("", std::move(out));
    co_return out;
  }
};

namespace gadd {
void load() {
  command<IOpQuoteAppend>({"gadd"}, R"(Add symbols to a quote group.

  gadd tech AAPL MSFT NVDA

Each symbol is kept as typed once the broker knows a contract for it, and once: aapl and AAPL
are one symbol, kept as the group already spells it or as first typed. A new group is created
when none of that name exists. grestore makes the group's quotes live, glist shows it.)");
}
}  // namespace gadd

}  // namespace quorvex::cmds::quote_mgmt
