#pragma once
// The console's persistent cache: keys are pairs of texts, values are plain data (`Value`).
//
// One SQLite file in the data directory, in WAL mode, one transaction per write: a console
// killed at any moment leaves a file that opens and holds every write that had returned.
// Values are stored in a binary encoding that keeps what JSON text would lose (integers apart
// from reals, NaN, key order).
//
// Plain data cannot tell a set of texts from a list, nor a broker contract from a mapping, so
// such values are tagged: a set is {"$set": [...]} (members sorted, each once) and a contract is
// {"$contract": {...}}. The tagged form is what callers build (`makeSet`, `contractValue`) and
// what `get` gives back, so a set written is a set read.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hobkit/value.hpp"
#include "ib/records.hpp"

namespace quorvex::host {

using hobkit::Value;

// (first, second): ("quotes", group name), ("colors", "client-7"), ...
using CacheKey = std::pair<std::string, std::string>;

// Any failure of the cache file: open, read or write. The message names the file.
class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An entry whose stored bytes cannot be read as a value: damaged, or written in a form this
// version does not read. The other entries are readable all the same; `set` and `erase`
// replace or delete it.
class UndecodableEntry : public CacheError {
 public:
  UndecodableEntry(const std::string& what, CacheKey key) : CacheError(what), key_(std::move(key)) {}
  const CacheKey& key() const { return key_; }

 private:
  CacheKey key_;
};

class Cache {
 public:
  // Opens (or creates) the cache file. Throws CacheError naming the file and the cause when it
  // is not a database, cannot be written (nor its directory), or there is no room (a full disk,
  // the process's file-size limit); the file is then left exactly as it was, and what the
  // failed start made beside it is removed. Starts on one directory run one at a time.
  //
  // Values read or written here are remembered, so repeated reads skip the file. Writes that
  // another connection (another console on the same data directory) commits become visible
  // within `shareWindow` (0: at once, at the cost of a file lock per read).
  explicit Cache(std::filesystem::path file, std::chrono::milliseconds shareWindow = std::chrono::milliseconds{50});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The cache file of a data directory (the directory is created when missing).
  static std::filesystem::path fileIn(const std::filesystem::path& dataDir);

  const std::filesystem::path& path() const { return path_; }

  // The stored value, or null when the key is missing. UndecodableEntry when its bytes cannot
  // be read.
  Value get(const CacheKey& key) const;
  // The stored value, or `fallback` when the key is missing.
  Value get(const CacheKey& key, Value fallback) const;
  bool contains(const CacheKey& key) const;

  // Stores `value` under `key`, replacing what was there. Sets inside the value are
  // normalised (members sorted, each once) before they are written.
  void set(const CacheKey& key, const Value& value);

  // A read-modify-write of one entry that no other connection can come between: in one write
  // transaction, the entry is read from the file (not from the remembered values), `change` is
  // given it (nullopt when the key is missing) and what `change` returns is written. nullopt
  // from `change` writes nothing. Gives the value stored afterwards (nullopt: none).
  //
  // Another connection holding the write lock is waited for, as for every write, up to 5 s;
  // then, as on any other failure (also an exception from `change`), nothing is written and
  // CacheError (or `change`'s exception) is thrown. `change` must not use this cache.
  //
  // An entry that cannot be decoded throws UndecodableEntry, or, with `replaceUndecodable`, is
  // given to `change` as missing (what `change` returns replaces it).
  using Change = std::function<std::optional<Value>(std::optional<Value> stored)>;
  std::optional<Value> update(const CacheKey& key, const Change& change, bool replaceUndecodable = false);

  // Deletes the entry; true when there was one.
  bool erase(const CacheKey& key);
  bool del(const CacheKey& key) { return erase(key); }

  // Makes another connection's committed writes visible now (see shareWindow).
  void refresh() const;

  // Every key, in key order (first element, then second).
  std::vector<CacheKey> keys() const;
  std::size_t size() const;

 private:
  struct Impl;
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

// ---- tagged values ----

// {"$set": [...]}: the members sorted, each once.
Value makeSet(const std::vector<std::string>& members);
Value makeSet(const std::set<std::string>& members);
bool isSet(const Value& v);
// The member texts of a tagged set. Throws std::invalid_argument when `v` is not a set of texts.
std::set<std::string> setMembers(const Value& v);

// {"$contract": {...}}: a broker contract as plain data.
Value contractValue(const ib::Contract& c);
bool isContract(const Value& v);
// The contract of a tagged value (a plain mapping with the contract fields is read too).
// Throws std::invalid_argument when `v` is neither.
ib::Contract contractFrom(const Value& v);

// Sorts and de-duplicates the members of every set inside `v`, in place.
void normaliseSets(Value& v);

// ---- stored form ----

// Deepest nesting of lists and mappings that the cache stores and reads back (a list of lists
// nests two deep). Bounding it keeps a damaged entry from exhausting the stack.
inline constexpr std::size_t kMaxStoredDepth = 512;

// What the cache stores for `v` (then in its binary encoding): a copy with its sets normalised.
// std::invalid_argument when `v` nests deeper than kMaxStoredDepth.
Value storedForm(const Value& v);

// The value that `blob` holds. std::invalid_argument when the bytes are not one whole encoded
// value or it nests deeper than kMaxStoredDepth.
Value decodeStored(std::span<const std::uint8_t> blob);

}  // namespace quorvex::host
