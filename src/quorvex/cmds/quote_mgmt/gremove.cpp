// gremove (qrm): takes entries out of a quote group: every stored entry that one of the
// patterns matches (* ? [...], letter case counts). The group is stored back in the shape it
// had. For a client snapshot, whose entries are contracts matched by their symbol, the live
// quotes of the dropped contracts are removed too, by running `remove` with their ids.
//
// A group that is not stored stands for the live quote list: the patterns then pick live
// quotes by their quote keys, and those are removed (the cache is not written). A stored group
// that is empty is a group like any other and matches nothing.
//
// The line fails when the patterns given match nothing at all in a stored group, and when the
// stored value cannot be worked on. A line without patterns asks for nothing: it warns that
// nothing matched and is done (`gclean` runs one so when nothing expired). On the live list,
// patterns that match no live quote warn and are done, as `remove` of a word that names no quote
// is (the alias clear-quotes, "gremove blahblah SPXW*", on a list without SPXW quotes).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/glob.hpp"
#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

class IOpQuoteRemove : public IOp {
 public:
  std::string group;
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {groupWord(&IOpQuoteRemove::group), DArg("*symbols", &IOpQuoteRemove::symbols)};
  }

  boost::asio::awaitable<Value> run() override {
    const auto cacheKey = groupKey(group);
    // Only a group with no entry at all stands for the live list: a stored group that is empty
    // (its last member removed, or written so) matches nothing and is stored back as it is.
    // The entry is read and written back in one write transaction, so a member that another
    // console adds meanwhile is not lost.
    bool missing = false;
    std::string unchanged;  // why the stored value was left as it is
    try {
      cache->update(cacheKey, [&](std::optional<Value> stored) -> std::optional<Value> {
        goodbye.clear();
        idleKeys.clear();
        if (!stored) {
          missing = true;
          return std::nullopt;
        }
        if (auto why = dropMatches(*stored)) {
          unchanged = std::move(*why);
          return std::nullopt;
        }
        return stored;
      });
    } catch (const host::UndecodableEntry& e) {
      throw Failure(unreadableGroup(group, e));
    }
    if (missing) co_return co_await removeLive();
    if (!unchanged.empty()) throw Failure(std::move(unchanged));

    if (goodbye.empty()) {
      nothingMatched();
      co_return nullptr;
    }

    std::vector<std::string> shown;
    std::vector<std::string> words;
    for (const auto& [symbol, id] : goodbye) {
      if (!id) continue;
      shown.push_back(fmt::format("{} -> {}", symbol, *id));
      words.push_back(std::to_string(*id));
    }
    for (const auto& key : idleKeys) words.push_back(inQuotes(key));
    if (words.empty()) co_return nullptr;
    if (!shown.empty()) log::info("Removing quotes: {}", fmt::join(shown, ", "));
    std::string text = fmt::format("{}", fmt::join(words, " "));
    log::info("rm {}", text);
    co_await runoplive("remove", text);
    co_return nullptr;
  }

 private:
  // The matched entries, each once, in the order found: (symbol, contract id when the entry is
  // a contract).
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> goodbye;
  std::vector<std::string> idleKeys;  // live quote keys of matched contracts without an id

  // "No matching symbols found?": a failure of the line when patterns were given to a stored
  // group. On the live list (`live`) it is a warning only: nothing to remove is no failure, as
  // with `remove` of a word that names no quote.
  void nothingMatched(bool live = false) const {
    static constexpr const char* kNoMatch = "No matching symbols found?";
    if (!symbols.empty() && !live) throw Failure(kNoMatch, nullptr, hobkit::log::Level::warning);
    log::warning("{}", kNoMatch);
  }

  // Takes the entries that the patterns match out of a stored value, noting them in `goodbye`
  // and `idleKeys`. The error line when the value is to be left unchanged, else nothing.
  std::optional<std::string> dropMatches(Value& value) {
    std::vector<hobkit::glob::Pattern> patterns;
    for (const auto& s : symbols) patterns.emplace_back(s);

    auto note = [&](const std::string& symbol, std::optional<std::int64_t> id) {
      log::info("Dropping quote: {}", symbol);
      for (const auto& g : goodbye)
        if (g.first == symbol && g.second == id) return;
      goodbye.emplace_back(symbol, id);
    };

    if (host::isSet(value)) {
      std::set<std::string> members;
      for (const auto& m : *value.begin())
        if (m.is_string()) members.insert(m.get<std::string>());
      std::set<std::string> drop;
      for (const auto& p : patterns)
        for (const auto& m : members)
          if (p.match(m)) {
            note(m, std::nullopt);
            drop.insert(m);
          }
      Value kept = Value::array();
      for (const auto& m : *value.begin())
        if (!m.is_string() || !drop.count(m.get<std::string>())) kept.push_back(m);
      value.begin().value() = std::move(kept);
    } else if (isSnapshot(value)) {
      Value& list = value["contracts"];
      if (!list.is_array())
        return fmt::format("[{}] The snapshot's contracts are not a list: {}; left unchanged", group, pretty(list));
      // Records that cannot be read as contracts match nothing and stay as they are.
      std::vector<std::optional<ib::Contract>> contracts;
      for (const auto& entry : list) {
        try {
          contracts.emplace_back(host::contractFrom(entry));
        } catch (const std::invalid_argument&) {
          log::warning("[{}] Not a contract, kept as it is: {}", group, pretty(entry));
          contracts.emplace_back(std::nullopt);
        }
      }
      std::vector<bool> matched(contracts.size(), false);
      for (const auto& p : patterns)
        for (std::size_t i = 0; i < contracts.size(); ++i)
          if (contracts[i] && p.match(contracts[i]->symbol)) {
            matched[i] = true;
            if (contracts[i]->conId != 0) {
              note(contracts[i]->symbol, contracts[i]->conId);
            } else {
              // Not qualified: the id 0 names no contract, so only this record goes, and its
              // live quote (if any) is found by its key.
              note(contracts[i]->symbol, std::nullopt);
              std::string key = host::lookupKey(*contracts[i]);
              if (state->quoteState.contains(key) && std::find(idleKeys.begin(), idleKeys.end(), key) == idleKeys.end())
                idleKeys.push_back(key);
            }
          }
      // Every record carrying a dropped id goes; of the records without an id only the
      // matched ones.
      std::unordered_set<std::int64_t> conIdsToRemove;
      for (const auto& g : goodbye)
        if (g.second) conIdsToRemove.insert(*g.second);
      Value kept = Value::array();
      for (std::size_t i = 0; i < contracts.size(); ++i) {
        bool drop = contracts[i] && (contracts[i]->conId != 0 ? conIdsToRemove.count(contracts[i]->conId) > 0 : matched[i]);
        if (!drop) kept.push_back(list[i]);
      }
      list = std::move(kept);
    } else if (value.is_array()) {
      std::vector<std::string> texts;
      for (const auto& t : listTexts(value))
        if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
      std::set<std::string> drop;
      for (const auto& p : patterns)
        for (const auto& t : texts)
          if (p.match(t)) {
            note(t, std::nullopt);
            drop.insert(t);
          }
      Value kept = Value::array();
      for (const auto& e : value)
        if (!e.is_string() || !drop.count(e.get<std::string>())) kept.push_back(e);
      value = std::move(kept);
    }
    return std::nullopt;
  }

  // No group of that name: the patterns pick live quotes by their keys. The line goes on and is
  // done, so what it says is a warning, not an error.
  boost::asio::awaitable<Value> removeLive() {
    log::warning("[{}] No quote group found so using live quote list...", group);
    const auto live = state->quoteState.keys();
    std::vector<std::string> keys;
    for (const auto& s : symbols) {
      hobkit::glob::Pattern p(s);
      for (const auto& key : live)
        if (p.match(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) {
          log::info("Dropping quote: {}", key);
          keys.push_back(key);
        }
    }
    if (keys.empty()) {
      nothingMatched(true);
      co_return nullptr;
    }
    std::vector<std::string> words;
    for (const auto& k : keys)
      if (quotable(k)) words.push_back(inQuotes(k));
    std::string text = fmt::format("{}", fmt::join(words, " "));
    log::info("rm {}", text);
    co_await runoplive("remove", text);
    co_return nullptr;
  }
};

namespace gremove {
void load() {
  command<IOpQuoteRemove>({"gremove", "qrm"}, R"(Remove symbols from a saved quote group.

  gremove tech NVDA AMD     drops those members of the group "tech"
  gremove tech AAPL*        drops every member matching the pattern (* ? [...])
  gremove client-7 SPY      drops SPY contracts from client 7's snapshot and their live quotes
  gremove nosuch SPXW*      no such group: removes the live quotes whose keys match)");
}
}  // namespace gremove

}  // namespace quorvex::cmds::quote_mgmt
