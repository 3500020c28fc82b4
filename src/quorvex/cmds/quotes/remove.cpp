// remove (rm): stops live quotes and takes them out of the quote table. Each word names quotes
// in one of four ways, the first that fits:
//
//   :N          row N of the displayed quote list
//   SPY*        a pattern (with * ? or [...]) over the quote keys, letters in any case
//   AAPL        a quote key
//   anything else the host resolves to a contract (a contract id, a symbol) that is live
//
// Every word is resolved first, against the quote list as it stood when the command started
// (so ":1 :2" names the rows the user saw, whatever the first removal does); then the quotes
// found are removed in word order. A word given several times is resolved once, at its first
// place: a repeat could only name what the first one already removed, and one unknown word
// repeated must not ask the broker (and log its warning) once per repeat. Only a quote actually
// in the table has its market data cancelled. The answer lists the removed quote keys, and under
// "failed" each distinct word that removed nothing, once, in first-seen order. The client
// snapshot is refreshed at the end.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/glob.hpp"
#include "hobkit/log.hpp"
#include "hobkit/text.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace log = hobkit::log;

class IOpQuotesRemove : public IOp {
 public:
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override { return {DArg("*symbols", &IOpQuotesRemove::symbols)}; }

  boost::asio::awaitable<Value> run() override {
    // The distinct words (words the same upper-cased name one symbol), in first-seen order.
    const std::vector<std::string> words = hobkit::text::distinctUpper(host::expand_symbols(symbols));

    enum class Way { positional, glob, key, resolved };
    struct Target {
      std::size_t word;  // position in `words`
      std::string key;
      Way way;
    };
    std::vector<Target> targets;
    std::vector<std::size_t> pending;  // words for the host to resolve

    // Everything that needs no wait is resolved in one step, so no other command changes the
    // quote list in between.
    const std::vector<std::string> startKeys = state->quoteState.keys();
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string symUpper = host::upper(words[i]);
      if (symUpper.starts_with(":")) {
        auto [found, contract] = state->quoteResolve(symUpper);
        if (contract) targets.push_back({i, host::lookupKey(*contract), Way::positional});
      } else if (hobkit::glob::hasMagic(symUpper)) {
        hobkit::glob::Pattern pattern(symUpper);
        for (const auto& key : startKeys)
          if (pattern.match(host::upper(key))) targets.push_back({i, key, Way::glob});
      } else if (state->quoteState.contains(symUpper)) {
        targets.push_back({i, symUpper, Way::key});
      } else {
        pending.push_back(i);
      }
    }
    for (std::size_t i : pending) {
      // Resolved only: a contract that is not on the list is not subscribed on the way.
      auto [found, contract] = co_await state->resolveQuote(host::upper(words[i]));
      if (contract) targets.push_back({i, host::lookupKey(*contract), Way::resolved});
    }
    std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) { return a.word < b.word; });

    Value removed = Value::array();
    std::vector<bool> removedSome(words.size(), false);
    for (const auto& t : targets) {
      // A quote that an earlier word removed, or a contract quoted under another key: there
      // is nothing here to remove, and its market data is left alone.
      auto record = state->quoteState.get(t.key);
      if (!record) continue;
      const ib::Contract contract = record->ticker->contract;
      if (!ib->cancelMktData(contract)) log::error("Failed to unsubscribe for: {}", ib::describe(contract));
      state->quoteState.erase(t.key);
      removed.push_back(t.key);
      removedSome[t.word] = true;
      switch (t.way) {
        case Way::positional:
        case Way::resolved: log::info("[{}] Removed: {}", t.key, host::nameForContract(contract)); break;
        case Way::glob: log::info("[{}] Removed (glob)", t.key); break;
        case Way::key: log::info("[{}] Removed", t.key); break;
      }
    }

    Value failed = Value::array();
    for (std::size_t i = 0; i < words.size(); ++i)
      if (!removedSome[i]) failed.push_back(words[i]);

    state->complyITickersSharedState();
    co_await runoplive("gsnapshot", "");

    Value result = Value::object();
    result["removed"] = std::move(removed);
    result["failed"] = std::move(failed);
    Value out = Value::object();
    out["result"] = std::move(result);
    co_return out;
  }
};

namespace remove {
void load() {
  command<IOpQuotesRemove>({"remove", "rm"}, R"(Remove live quotes from display.

  rm :3            the quote on row 3 of the list
  rm AAPL          the quote keyed AAPL
  rm SPY*          every quote whose key matches the pattern (* ? [...]; any letter case)
  rm 265598        the live quote of a contract id (or any symbol the host resolves)

Answers the removed quote keys, and the words that removed nothing under "failed".)");
}
}  // namespace remove

}  // namespace quorvex::cmds::quotes
