/*
 * Builds the cache keys and stored values behind quote groups and client snapshots, tells the two
 * apart when read back, and sorts typed symbols by whether the broker knows them. A reader fetches
 * with storedGroup, drops null or empty results with storedTruthy, then picks a path with
 * isSnapshot before unpacking. The functions keep no state between calls; qualifySymbols alone
 * suspends, while it waits for the broker.
 */
#include "quorvex/cmds/quote_mgmt/groups.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

host::CacheKey groupKey(std::string_view name) { return {"quotes", std::string(name)}; }

bool namesAGroup(const std::string& name) { return !hobkit::pytext::strip(name).empty(); }

std::string snapshotName(std::int64_t clientId) { return fmt::format("client-{}", clientId); }

std::string unreadableGroup(std::string_view name, const host::UndecodableEntry& e) {
  // A client's snapshot is no group of symbols: gsave would put one in its place.
  if (name.starts_with("client-")) return fmt::format("[{}] Cannot be read ({}); gdelete {} deletes it", name, e.what(), name);
  return fmt::format("[{}] Cannot be read ({}); gdelete {} deletes it, gsave {} SYMBOLS replaces it", name, e.what(),
                     name, name);
}

// A missing entry comes back as null without an error, so callers test the result themselves. An
// undecodable one ends the command, with `failed` as its answer.
Value storedGroup(const host::Cache& cache, std::string_view name, Value failed) {
  try {
    return cache.get(groupKey(name));
  } catch (const host::UndecodableEntry& e) {
    throw hobkit::dispatch::Failure(unreadableGroup(name, e), std::move(failed));
  }
}

bool storedTruthy(const Value& v) {
  // A set is stored wrapped, its members being the wrapper's first value. The wrapper itself is
  // not empty even when the set is, so the members are what must be tested.
  if (host::isSet(v)) return !v.begin()->empty();
  return hobkit::pytext::truthy(v);
}

// The type of "contracts" is not checked here; whoever unpacks it must do that.
bool isSnapshot(const Value& v) {
  return v.is_object() && !host::isSet(v) && !host::isContract(v) && v.contains("contracts");
}

Value snapshotValue(const std::vector<ib::Contract>& contracts) {
  Value list = Value::array();
  for (const auto& c : contracts) list.push_back(host::contractValue(c));
  Value out = Value::object();
  out["contracts"] = std::move(list);
  return out;
}

// All or nothing: one bad element throws and the contracts already read are lost. grestore reads
// element by element instead, to keep the good ones.
std::vector<ib::Contract> snapshotContracts(const Value& snapshot) {
  const Value& list = snapshot.at("contracts");
  if (!list.is_array()) throw std::invalid_argument("the snapshot's \"contracts\" is not a list: " + pretty(list));
  std::vector<ib::Contract> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(host::contractFrom(c));
  return out;
}

std::vector<std::string> listTexts(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string pyQuoted(std::string_view text) {
  // Printing a one-element list makes the Python formatter choose the quotes and escapes: AAPL
  // gives ['AAPL'], and cutting the first and last character leaves 'AAPL'.
  std::string s = hobkit::pytext::str(Value::array({std::string(text)}));
  return s.substr(1, s.size() - 2);
}

namespace {

// The items of an array, each shown by `pretty`, between `open` and `close`.
std::string prettyItems(const Value& items, std::string_view open, std::string_view close) {
  std::string out(open);
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ", ";
    first = false;
    out += pretty(e);
  }
  return out.append(close);
}

}  // namespace

// Sets and contracts must be tested before the plain mapping branch, which would otherwise print
// their stored wrapping. Nested values come back here through prettyItems.
std::string pretty(const Value& v) {
  if (host::isSet(v)) {
    const Value& members = *v.begin();
    return members.empty() ? "set()" : prettyItems(members, "{", "}");
  }
  if (host::isContract(v)) {
    try {
      ib::Contract c = host::contractFrom(v);
      return fmt::format("Contract(conId={}, symbol={}, secType={}, localSymbol={})", c.conId, pyQuoted(c.symbol),
                         pyQuoted(c.secType), pyQuoted(c.localSymbol));
    } catch (const std::invalid_argument&) {
      // not readable as a contract: shown as the plain data it is
    }
  }
  if (v.is_array()) return prettyItems(v, "[", "]");
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += pyQuoted(it.key()) + ": " + pretty(*it);
    }
    return out + "}";
  }
  if (v.is_string()) return pyQuoted(v.get_ref<const std::string&>());
  return hobkit::pytext::str(v);
}

// `typed` is taken by value so that it lives in the coroutine's frame; `state` is a reference and
// must outlive the wait.
boost::asio::awaitable<QualifiedSymbols> qualifySymbols(host::State& state, std::vector<std::string> typed) {
  // A symbol typed again, in any case ("aapl AAPL"), is asked for, warned about and listed once,
  // in the spelling typed first.
  const std::vector<std::string> symbols = hobkit::text::distinctUpper(std::move(typed));
  std::vector<ib::Contract> contracts;
  std::vector<std::size_t> at;  // position in `symbols` of each contract
  contracts.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    try {
      contracts.push_back(host::contractForName(symbols[i]));
      // Reached only if contractForName did not throw, so `at` and `contracts` grow together. With
      // three symbols and the second rejected, `at` is {0, 2}, and answer 1 belongs to symbol 2.
      at.push_back(i);
    } catch (const std::invalid_argument& e) {
      log::warning("[{}] Not a symbol: {}", symbols[i], e.what());
    }
  }

  // Starting from false puts rejected texts, and symbols a short answer does not reach, among the
  // failed.
  std::vector<bool> accepted(symbols.size(), false);
  if (!contracts.empty()) {
    auto qualified = co_await state.qualify(std::move(contracts), false);
    for (std::size_t j = 0; j < at.size() && j < qualified.size(); ++j)
      accepted[at[j]] = qualified[j].has_value() && qualified[j]->conId != 0;
  }

  QualifiedSymbols out;
  for (std::size_t i = 0; i < symbols.size(); ++i) (accepted[i] ? out.added : out.failed).push_back(symbols[i]);
  co_return out;
}

// inQuotes escapes nothing, so a double quote inside the word would end it early; test with this
// first.
bool quotable(std::string_view word) { return word.find('"') == std::string_view::npos; }

std::string inQuotes(std::string_view word) { return fmt::format("\"{}\"", word); }

}  // namespace quorvex::cmds::quote_mgmt
