#pragma once
// What the quote group commands share: the cache entries under the first key "quotes".
//
//   ("quotes", group name)        a quote group: a set of symbol texts as typed
//   ("quotes", "client-<id>")     a client's quote snapshot: {"contracts": [contract, ...]}
//
// The two kinds share one namespace (a group named "client-7" is client 7's snapshot), so
// every reader tells the shapes apart: a set, a snapshot mapping, a plain list of texts (no
// writer here makes one, but readers accept it), or anything else.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/dispatch.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "quorvex/host/cache.hpp"

namespace quorvex::host {
class State;
}

namespace quorvex::cmds::quote_mgmt {

using hobkit::Value;

// ("quotes", name).
host::CacheKey groupKey(std::string_view name);

// Whether a word names a quote group: an empty or blank word names none.
bool namesAGroup(const std::string& name);
// The argument "group" of every command that names one quote group to read or write: a word that
// names none is refused, naming it, before anything is read, asked or written.
template <class T>
hobkit::dispatch::DArg groupWord(std::string T::*field) {
  return hobkit::dispatch::DArg("group", field)
      .verify([](const std::string& name) { return namesAGroup(name); })
      .errmsg("a quote group is named by a word that is not empty or blank (gsave tech AAPL MSFT)");
}
// "client-" and the id in decimal: the snapshot name of a client.
std::string snapshotName(std::int64_t clientId);

// What to say of a group whose entry cannot be read (damaged, or another version's): the
// cause, and how to clear it.
std::string unreadableGroup(std::string_view name, const host::UndecodableEntry& e);
// The stored value of a group (null when missing); an entry that cannot be read fails the line
// with unreadableGroup's words, answering `failed`.
Value storedGroup(const host::Cache& cache, std::string_view name, Value failed = nullptr);

// Truth of a stored value: null, an empty set and what Python counts as false are false.
bool storedTruthy(const Value& v);

// A snapshot value: a mapping (not a tagged set or contract) that holds "contracts".
bool isSnapshot(const Value& v);
// The snapshot value of a list of contracts.
Value snapshotValue(const std::vector<ib::Contract>& contracts);
// The contracts of a snapshot value's "contracts" list, in order. An element that is not a
// stored contract throws std::invalid_argument naming it; so does a "contracts" that is not a list.
std::vector<ib::Contract> snapshotContracts(const Value& snapshot);

// The texts of a plain list value, in order (elements that are not texts are left out).
std::vector<std::string> listTexts(const Value& v);

// A stored value as the log shows it, in Python's literal forms: a set as {'A', 'B'}, a list
// as ['A'], a contract as Contract(conId=..., symbol='...', ...).
std::string pretty(const Value& v);

// A text as a Python literal: 'AAPL'.
std::string pyQuoted(std::string_view text);

// The typed symbols that the broker qualifies (a contract with a nonzero id), and the others,
// each list in typed order, each symbol once however often and in whatever case it was typed
// (words the same upper-cased name one symbol: it is asked for, warned about and listed once, in
// the spelling typed first). All symbols are qualified in one request; a text that names no contract at
// all is rejected without asking the broker.
struct QualifiedSymbols {
  std::vector<std::string> added;
  std::vector<std::string> failed;
};
boost::asio::awaitable<QualifiedSymbols> qualifySymbols(host::State& state, std::vector<std::string> symbols);

// A word that the host's line splitting hands over unchanged when written between double
// quotes: it holds no double quote of its own.
bool quotable(std::string_view word);
// `word` between double quotes.
std::string inQuotes(std::string_view word);

}  // namespace quorvex::cmds::quote_mgmt
