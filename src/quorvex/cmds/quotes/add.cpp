// add: starts live quotes for symbols, reports which quotes were added (by display name) and
// which requested symbols found none, and refreshes the client snapshot when at least one
// quote was added. A line with a symbol that found no quote has failed (its answer is the same
// mapping): a script that adds quotes learns that one of them is missing.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/text.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quotes {

namespace {

// The first blank-separated word of a text.
std::string firstWord(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  auto e = text.find_first_of(" \t\r\n\v\f", b);
  return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

class IOpQuotesAdd : public IOp {
 public:
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols", &IOpQuotesAdd::symbols).convert(host::expand_symbols)};
  }

  boost::asio::awaitable<Value> run() override {
    // Each symbol once, however often and in whatever case it was typed: it is added, and
    // listed as added or failed, once.
    const std::vector<std::string> words = hobkit::text::distinctUpper(symbols);
    std::vector<std::optional<ib::Contract>> contracts = co_await state->addQuotes(words);

    Value added = Value::array();
    // The names under which a request counts as added: the first word of each display name
    // and each quote key (an option may show under a name that does not begin with the
    // symbol typed for it), upper-cased.
    std::set<std::string> addedWords;
    for (const auto& c : contracts) {
      if (!c) continue;
      std::string name = host::nameForContract(*c);
      addedWords.insert(host::upper(firstWord(name)));
      addedWords.insert(host::upper(host::lookupKey(*c)));
      added.push_back(std::move(name));
    }
    // The host answers one entry per symbol, in order: a symbol whose entry is a contract was
    // added whatever its names look like (a row reference ":2", a continuous future).
    if (contracts.size() == words.size())
      for (std::size_t i = 0; i < words.size(); ++i)
        if (contracts[i]) addedWords.insert(host::upper(words[i]));

    // Each requested symbol once, in the order typed.
    Value failed = Value::array();
    std::set<std::string> reported;
    for (const auto& symbol : words) {
      std::string want = host::upper(symbol);
      if (!addedWords.count(want) && reported.insert(want).second) failed.push_back(std::move(want));
    }

    // The host answers one entry per symbol, absent ones included: only a quote actually added
    // changes the list, and the snapshot (whose key a group may share) is written only then.
    if (!added.empty()) co_await runoplive("gsnapshot", "");

    const bool someFailed = !failed.empty();
    Value out = Value::object();
    out["added"] = std::move(added);
    out["failed"] = std::move(failed);
    // No log line of its own: the answer names the symbols.
    if (someFailed) throw Failure("", std::move(out));
    co_return out;
  }
};

namespace add {
void load() {
  command<IOpQuotesAdd>({"add"}, R"(Add live quotes to the display for real-time monitoring.

  add AAPL MSFT              stocks (and ETFs)
  add SPX /ES                an index, the front-month future
  add SPY240412C00500000     an option by its compact symbol
  add {AAPL,MSFT,NVDA}       brace groups expand to several symbols

Answers the display names added and the requested symbols that found no quote.)");
}
}  // namespace add

}  // namespace quorvex::cmds::quotes
