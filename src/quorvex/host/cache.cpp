#include "quorvex/host/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvex::host {
namespace {

constexpr std::string_view kSetTag = "$set";
constexpr std::string_view kContractTag = "$contract";
constexpr std::string_view kFileName = "cache.sqlite";

// Every SQLite database file starts with these 16 bytes.
constexpr std::array<char, 16> kSqliteMagic = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                               'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr std::uintmax_t kSqliteHeaderSize = 100;

// A value in an error message. Texts read from the file need not be UTF-8, which dump()
// refuses with an exception of its own: bad bytes are shown as U+FFFD instead.
std::string shown(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

bool isTagged(const Value& v, std::string_view tag) {
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.begin();
  return it.key() == tag;
}

// Refuses, before SQLite sees it, a file that is not a database: SQLite would otherwise
// only notice at the first statement, after it may have created journal files beside it.
void checkHeader(const std::filesystem::path& file) {
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return;  // a new file
  if (!std::filesystem::is_regular_file(status))
    throw CacheError(fmt::format("cache file {} is not a regular file", file.string()));
  auto size = std::filesystem::file_size(file, ec);
  if (ec) throw CacheError(fmt::format("cache file {} cannot be read: {}", file.string(), ec.message()));
  if (size == 0) return;  // SQLite treats an empty file as an empty database
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CacheError(fmt::format("cache file {} cannot be read", file.string()));
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  if (size < kSqliteHeaderSize || in.gcount() != static_cast<std::streamsize>(head.size()) ||
      head != kSqliteMagic)
    throw CacheError(fmt::format(
        "cache file {} is not a valid database; it was left untouched (move it away to start a new cache)",
        file.string()));
}

std::string systemText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Refuses, before SQLite creates anything, a cache that this process cannot write: the file
// itself, or the directory where SQLite keeps its log (-wal) and index (-shm) files beside it.
// SQLite would otherwise open the file read-only and fail at the first read, in terms that
// sound like a damaged file.
void checkWritable(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec) && ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    throw CacheError(fmt::format("cache file {} cannot be written ({}); it was left untouched", file.string(),
                                 systemText(errno)));
  auto dir = file.parent_path();
  if (dir.empty()) dir = ".";
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    throw CacheError(fmt::format("data directory {} cannot be written ({}): the cache file {} needs its log files beside it",
                                 dir.string(), systemText(errno), file.string()));
}

// The files beside the cache file that SQLite makes while a connection is open.
std::array<std::filesystem::path, 2> sideFiles(const std::filesystem::path& file) {
  return {std::filesystem::path(file.string() + "-wal"), std::filesystem::path(file.string() + "-shm")};
}

// Held while a connection starts, so that the starts on one data directory run one at a
// time: two connections switching a new file to WAL at once find it locked, and a start that
// fails must know that the files it removes are its own. A lock of the directory (flock), so
// that it meets nothing of the record locks SQLite takes on the files in it.
class StartLock {
 public:
  explicit StartLock(const std::filesystem::path& file) {
    auto dir = file.parent_path();
    if (dir.empty()) dir = ".";
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
      throw CacheError(fmt::format("data directory {} cannot be opened ({})", dir.string(), systemText(errno)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK && err != EINTR) {
        ::close(fd_);
        throw CacheError(fmt::format("data directory {} cannot be locked ({})", dir.string(), systemText(err)));
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::close(fd_);
        throw CacheError(fmt::format("cache file {}: another console has been opening it for more than 5 s",
                                     file.string()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
  }
  ~StartLock() { ::close(fd_); }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

// After a failed start (its connection closed, the start lock still held): removes the cache
// file and its side files that the start made. A connection that is open keeps the index file
// (-shm) there; when there was none before, no other console uses the file, and none has
// started since.
void removeStrays(const std::filesystem::path& file, bool hadFile, const std::array<bool, 2>& hadSide) {
  if (hadSide[1]) return;
  const auto side = sideFiles(file);
  std::error_code ec;
  if (!hadSide[0]) std::filesystem::remove(side[0], ec);
  std::filesystem::remove(side[1], ec);
  if (!hadFile) std::filesystem::remove(file, ec);
}

// The table that holds the entries. A cache file holds this table and nothing else.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS cache ("
    " k1 TEXT NOT NULL, k2 TEXT NOT NULL, v BLOB NOT NULL,"
    " PRIMARY KEY (k1, k2)) WITHOUT ROWID";

// What the schema of a database says about whose it is.
struct Shape {
  bool ours = false;    // empty, or the cache table alone
  std::string foreign;  // when not ours: what is there, for the message
};

// Reads the schema through `db` and decides: a database with nothing in it (what a start
// interrupted before its first write leaves) or with the cache table alone, in the columns this
// console makes, is a cache file; anything else belongs to another program. Throws nothing:
// a failed read gives nullopt.
std::optional<Shape> readShape(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name FROM sqlite_master ORDER BY type, name", -1, &st, nullptr) !=
      SQLITE_OK)
    return std::nullopt;
  std::vector<std::string> objects;  // every object but the cache table, as "type name"
  bool cacheTable = false, internal = false;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int col) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      return p ? std::string(p) : std::string();
    };
    const auto type = text(0), name = text(1);
    if (type == "table" && name == "cache") cacheTable = true;
    else if (name.starts_with("sqlite_")) internal = true;  // SQLite's own, for another layout
    else objects.push_back(fmt::format("{} {}", type, name));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::nullopt;
  Shape shape;
  if (!cacheTable) {
    shape.ours = objects.empty() && !internal;
    if (!shape.ours)
      shape.foreign = objects.empty() ? "it holds tables of SQLite's own"
                                      : fmt::format("it holds {}", fmt::join(objects, ", "));
    return shape;
  }
  // The columns of the cache table: name, declared type, NOT NULL, place in the primary key.
  if (sqlite3_prepare_v2(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('cache')", -1, &st,
                         nullptr) != SQLITE_OK)
    return std::nullopt;
  std::vector<std::string> columns, names;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    auto* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    names.emplace_back(name ? name : "");
    columns.push_back(fmt::format("{} {} {} {}", names.back(), type ? type : "", sqlite3_column_int(st, 2),
                                  sqlite3_column_int(st, 3)));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::nullopt;
  static const std::vector<std::string> kOurs = {"k1 TEXT 1 1", "k2 TEXT 1 2", "v BLOB 1 0"};
  if (columns != kOurs) shape.foreign = fmt::format("its table cache has other columns ({})", fmt::join(names, ", "));
  else if (!objects.empty()) shape.foreign = fmt::format("beside the table cache it holds {}", fmt::join(objects, ", "));
  else if (internal) shape.foreign = "its table cache is laid out otherwise";  // a table with row ids
  else shape.ours = true;
  return shape;
}

[[noreturn]] void refuseForeign(const std::filesystem::path& file, const Shape& shape) {
  throw CacheError(fmt::format(
      "cache file {} is a database of another program ({}); it was left untouched (move it away or choose another "
      "data directory)",
      file.string(), shape.foreign));
}

// The absolute path of `file` as the path of a SQLite URI: "%", "?" and "#" escaped.
std::string uriPath(const std::filesystem::path& file) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  std::string out;
  for (char c : (ec ? file : abs).string()) {
    if (c == '%' || c == '?' || c == '#') out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

// Looks at an existing database before anything opens it for writing: read-only and
// "immutable", so that SQLite neither takes a lock nor makes a log or index file beside it.
// Sees only the main file (not what another connection's log holds yet), so a verdict of
// "ours" is checked again under the write lock; nullopt when the file cannot be read this way.
std::optional<Shape> peekShape(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::optional<Shape> shape;
  const auto uri = fmt::format("file://{}?immutable=1", uriPath(file));
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK)
    shape = readShape(db);
  sqlite3_close_v2(db);
  return shape;
}

}  // namespace

struct Cache::Impl {
  struct KeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
      auto h = std::hash<std::string>{}(k.first);
      return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  // Most entries remembered before the memo starts over.
  static constexpr std::size_t kMemoLimit = 4096;

  sqlite3* db = nullptr;
  sqlite3_stmt* versionStmt = nullptr;
  sqlite3_stmt* getStmt = nullptr;
  sqlite3_stmt* setStmt = nullptr;
  sqlite3_stmt* delStmt = nullptr;
  sqlite3_stmt* keysStmt = nullptr;
  sqlite3_stmt* countStmt = nullptr;
  std::string file;
  std::mutex mu;

  // Values read or written through this connection; absent = known to be missing. Another
  // connection's commit is noticed by the file's data version, checked at most once a window.
  std::unordered_map<CacheKey, std::optional<Value>, KeyHash> memo;
  std::chrono::milliseconds window{0};
  std::chrono::steady_clock::time_point checkedAt{};
  std::int64_t dataVersion = -1;

  ~Impl() { close(); }

  // Opens the file (`create`: a new one) and prepares the statements; CacheError naming the
  // cause. Refuses a database that is not a cache file without writing to it.
  void open(bool create);
  void close();

  // Why the last call failed, in the user's terms. SQLite calls a write that the system
  // refused a "disk I/O error", and the system's error number is often gone by then (the
  // rollback that follows makes calls of its own), so the file system is asked: a full disk
  // and a file that reached the process's file-size limit (met like a full disk) are named.
  std::string cause() const {
    if (!db) return "no database";
    const int code = sqlite3_extended_errcode(db);
    const int primary = code & 0xff;
    const bool system = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY ||
                        primary == SQLITE_FULL;
    const int err = system ? sqlite3_system_errno(db) : 0;
    if (primary == SQLITE_FULL || err == ENOSPC || (primary == SQLITE_IOERR && diskFull())) return "the disk is full";
    if (err == EFBIG || (primary == SQLITE_IOERR && atFileSizeLimit()))
      return "the file-size limit of this process is reached (the disk counts as full)";
    if (err == EACCES || err == EPERM || err == EROFS) return fmt::format("it cannot be written ({})", systemText(err));
    if (primary == SQLITE_READONLY) return fmt::format("it cannot be written ({})", sqlite3_errmsg(db));
    if (primary == SQLITE_NOTADB)
      return "it is not a valid database; it was left untouched (move it away to start a new cache)";
    if (err != 0) return fmt::format("{} ({})", sqlite3_errmsg(db), systemText(err));
    return sqlite3_errmsg(db);
  }

  // No free block left on the file system of the cache file.
  bool diskFull() const {
    struct statvfs fs {};
    auto dir = std::filesystem::path(file).parent_path();
    return ::statvfs(dir.empty() ? "." : dir.c_str(), &fs) == 0 && fs.f_bavail == 0;
  }

  // The cache file or one beside it is within a write (a few pages, or a step of the index
  // file) of the process's file-size limit.
  bool atFileSizeLimit() const {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    constexpr std::uintmax_t kLargestWrite = 64 * 1024;
    const std::filesystem::path f(file);
    for (const auto& p : {f, sideFiles(f)[0], sideFiles(f)[1]}) {
      std::error_code ec;
      auto size = std::filesystem::file_size(p, ec);
      if (!ec && size + kLargestWrite > limit.rlim_cur) return true;
    }
    return false;
  }

  [[noreturn]] void fail(std::string_view what) const {
    throw CacheError(fmt::format("cache file {}: {}: {}", file, what, cause()));
  }

  void exec(const char* sql, std::string_view what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      fail("cannot prepare statement (is this a cache file of another program?)");
    return st;
  }

  void bindKey(sqlite3_stmt* st, const CacheKey& key) const {
    sqlite3_bind_text(st, 1, key.first.data(), static_cast<int>(key.first.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, key.second.data(), static_cast<int>(key.second.size()), SQLITE_STATIC);
  }

  // Forgets the remembered values when another connection has committed since the last check.
  void checkOthers(bool force);
  // The stored value, or absent; the caller holds `mu`.
  std::optional<Value> lookup(const CacheKey& key);
  // The same, read from the file whatever is remembered; the caller holds `mu`.
  std::optional<Value> read(const CacheKey& key);
  // Writes the stored form of a value; the caller holds `mu` and remembers it.
  void write(const CacheKey& key, const Value& stored);

  void remember(const CacheKey& key, std::optional<Value> v) {
    if (memo.size() >= kMemoLimit) memo.clear();
    memo.insert_or_assign(key, std::move(v));
  }

  static std::string columnText(sqlite3_stmt* st, int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : std::string();
  }
};

namespace {
// Resets a statement when the scope ends, whatever happens.
struct Reset {
  sqlite3_stmt* st;
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};
}  // namespace

void Cache::Impl::checkOthers(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && dataVersion >= 0 && now - checkedAt < window) return;
  Reset reset{versionStmt};
  if (sqlite3_step(versionStmt) != SQLITE_ROW) fail("cannot read the data version");
  auto v = sqlite3_column_int64(versionStmt, 0);
  if (v != dataVersion) memo.clear();
  dataVersion = v;
  checkedAt = now;
}

Cache::Cache(std::filesystem::path file, std::chrono::milliseconds shareWindow)
    : path_(std::move(file)), impl_(std::make_unique<Impl>()) {
  impl_->file = path_.string();
  impl_->window = shareWindow;
  checkWritable(path_);
  StartLock starting(path_);
  checkHeader(path_);

  // What is there before SQLite opens the file: on a failed start, what this start made is
  // removed again, so that it leaves nothing behind.
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool hadFile = fs::exists(path_, ec);
  const auto side = sideFiles(path_);
  const std::array<bool, 2> hadSide = {fs::exists(side[0], ec), fs::exists(side[1], ec)};
  // Another program's database is refused before anything opens it for writing; one that
  // cannot be read this way is looked at again under the write lock.
  if (hadFile && fs::file_size(path_, ec) > 0 && !ec) {
    if (auto shape = peekShape(path_); shape && !shape->ours) refuseForeign(path_, *shape);
  }
  try {
    impl_->open(!hadFile);
  } catch (const CacheError&) {
    impl_->close();
    removeStrays(path_, hadFile, hadSide);
    throw;
  }
}

void Cache::Impl::close() {
  for (auto** s : {&versionStmt, &getStmt, &setStmt, &delStmt, &keysStmt, &countStmt}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

void Cache::Impl::open(bool create) {
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) fail("cannot open it");
  sqlite3_extended_result_codes(db, 1);
  // Another console on the same data directory may hold the write lock for a moment.
  sqlite3_busy_timeout(db, 5000);

  // Read before anything is written: a damaged file fails here and stays as it was.
  exec("SELECT count(*) FROM sqlite_master", "cannot read it");

  // The shape is checked again under the write lock, now with what another connection's log
  // holds, and the table made in the same transaction: nothing is written to a database that
  // is not a cache file, and two consoles starting on a new file make the table once.
  exec("BEGIN IMMEDIATE", "cannot start writing it");
  auto shape = readShape(db);
  if (!shape || !shape->ours) {
    const std::string why = shape ? std::string() : cause();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Closing must not copy a log that another program left into its database.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!shape) throw CacheError(fmt::format("cache file {}: cannot read it: {}", file, why));
    refuseForeign(file, *shape);
  }
  exec(kCreateTable, "cannot create the cache table");
  exec("COMMIT", "cannot create the cache table");

  // WAL with synchronous=NORMAL: every committed write is in the log file before the call
  // returns, so a killed process loses nothing that completed. Switched only once the file is
  // known to be a cache file.
  exec("PRAGMA journal_mode=WAL", "cannot switch to WAL");
  exec("PRAGMA synchronous=NORMAL", "cannot set synchronous mode");

  versionStmt = prepare("PRAGMA data_version");
  getStmt = prepare("SELECT v FROM cache WHERE k1 = ?1 AND k2 = ?2");
  setStmt = prepare("INSERT OR REPLACE INTO cache (k1, k2, v) VALUES (?1, ?2, ?3)");
  delStmt = prepare("DELETE FROM cache WHERE k1 = ?1 AND k2 = ?2");
  keysStmt = prepare("SELECT k1, k2 FROM cache ORDER BY k1, k2");
  countStmt = prepare("SELECT count(*) FROM cache");
}

Cache::~Cache() = default;

std::filesystem::path Cache::fileIn(const std::filesystem::path& dataDir) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec)
    throw CacheError(fmt::format("data directory {} cannot be created: {}", dataDir.string(), ec.message()));
  return dataDir / kFileName;
}

Value Cache::get(const CacheKey& key) const { return get(key, Value()); }

std::optional<Value> Cache::Impl::lookup(const CacheKey& key) {
  checkOthers(false);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  auto v = read(key);
  remember(key, v);
  return v;
}

std::optional<Value> Cache::Impl::read(const CacheKey& key) {
  Reset reset{getStmt};
  bindKey(getStmt, key);
  int rc = sqlite3_step(getStmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(fmt::format("cannot read entry ({}, {})", key.first, key.second));
  auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(getStmt, 0));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(getStmt, 0));
  try {
    return decodeStored({data, n});
  } catch (const std::exception& e) {
    throw UndecodableEntry(
        fmt::format("cache file {}: entry ({}, {}) cannot be decoded: {}", file, key.first, key.second, e.what()),
        key);
  }
}

void Cache::Impl::write(const CacheKey& key, const Value& stored) {
  auto blob = Value::to_cbor(stored);
  Reset reset{setStmt};
  bindKey(setStmt, key);
  sqlite3_bind_blob(setStmt, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  if (sqlite3_step(setStmt) != SQLITE_DONE) {
    memo.erase(key);
    fail(fmt::format("cannot write entry ({}, {})", key.first, key.second));
  }
}

Value Cache::get(const CacheKey& key, Value fallback) const {
  std::lock_guard lock(impl_->mu);
  auto v = impl_->lookup(key);
  return v ? std::move(*v) : std::move(fallback);
}

bool Cache::contains(const CacheKey& key) const {
  std::lock_guard lock(impl_->mu);
  return impl_->lookup(key).has_value();
}

void Cache::set(const CacheKey& key, const Value& value) {
  Value stored = storedForm(value);
  std::lock_guard lock(impl_->mu);
  impl_->write(key, stored);
  impl_->remember(key, std::move(stored));
}

std::optional<Value> Cache::update(const CacheKey& key, const Change& change, bool replaceUndecodable) {
  std::lock_guard lock(impl_->mu);
  auto& d = *impl_;
  // IMMEDIATE takes the write lock before the read, so no other connection commits between
  // the read and the write (a deferred transaction would only find that out at its write).
  d.exec("BEGIN IMMEDIATE", fmt::format("cannot start a write of entry ({}, {})", key.first, key.second));
  bool open = true;
  struct Rollback {
    sqlite3* db;
    bool& open;
    ~Rollback() {
      if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } rollback{d.db, open};
  try {
    std::optional<Value> stored;
    bool undecodable = false;
    try {
      stored = d.read(key);
    } catch (const UndecodableEntry&) {
      if (!replaceUndecodable) throw;
      undecodable = true;
    }
    auto next = change(stored);
    if (next) {
      stored = storedForm(*next);
      d.write(key, *stored);
    }
    d.exec("COMMIT", fmt::format("cannot write entry ({}, {})", key.first, key.second));
    open = false;
    if (undecodable && !next) d.memo.erase(key);  // still there, still unreadable
    else d.remember(key, stored);
    return stored;
  } catch (...) {
    d.memo.erase(key);
    throw;
  }
}

bool Cache::erase(const CacheKey& key) {
  std::lock_guard lock(impl_->mu);
  auto* st = impl_->delStmt;
  Reset reset{st};
  impl_->bindKey(st, key);
  if (sqlite3_step(st) != SQLITE_DONE) {
    impl_->memo.erase(key);
    impl_->fail(fmt::format("cannot delete entry ({}, {})", key.first, key.second));
  }
  bool had = sqlite3_changes(impl_->db) > 0;
  impl_->remember(key, std::nullopt);
  return had;
}

std::vector<CacheKey> Cache::keys() const {
  std::lock_guard lock(impl_->mu);
  auto* st = impl_->keysStmt;
  Reset reset{st};
  std::vector<CacheKey> out;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) impl_->fail("cannot list keys");
    out.emplace_back(Impl::columnText(st, 0), Impl::columnText(st, 1));
  }
  return out;
}

void Cache::refresh() const {
  std::lock_guard lock(impl_->mu);
  impl_->checkOthers(true);
}

std::size_t Cache::size() const {
  std::lock_guard lock(impl_->mu);
  auto* st = impl_->countStmt;
  Reset reset{st};
  if (sqlite3_step(st) != SQLITE_ROW) impl_->fail("cannot count entries");
  return static_cast<std::size_t>(sqlite3_column_int64(st, 0));
}

// ---- tagged values ----

Value makeSet(const std::vector<std::string>& members) {
  return makeSet(std::set<std::string>(members.begin(), members.end()));
}

Value makeSet(const std::set<std::string>& members) {
  Value list = Value::array();
  for (const auto& m : members) list.push_back(m);
  Value out = Value::object();
  out[std::string(kSetTag)] = std::move(list);
  return out;
}

bool isSet(const Value& v) { return isTagged(v, kSetTag) && v.begin()->is_array(); }

std::set<std::string> setMembers(const Value& v) {
  if (!isSet(v)) throw std::invalid_argument("value is not a set: " + shown(v));
  std::set<std::string> out;
  for (const auto& m : *v.begin()) {
    if (!m.is_string()) throw std::invalid_argument("set member is not a text: " + shown(m));
    out.insert(m.get<std::string>());
  }
  return out;
}

Value contractValue(const ib::Contract& c) {
  Value out = Value::object();
  out[std::string(kContractTag)] = ib::toValue(c);
  return out;
}

bool isContract(const Value& v) { return isTagged(v, kContractTag) && v.begin()->is_object(); }

ib::Contract contractFrom(const Value& v) {
  if (isContract(v)) return ib::contractFromValue(*v.begin());
  if (ib::looksLikeContract(v)) return ib::contractFromValue(v);
  throw std::invalid_argument("value is not a contract: " + shown(v));
}

namespace {

// The order of set members: the JSON library's order of kinds (null, booleans, numbers,
// mappings, lists, texts, bytes) and of texts and bytes, but numbers by their exact value and
// NaN after every other number. The library's own order leaves NaN unordered and rounds an
// integer to a real when it meets one, so it is no strict weak order, and sorting with it is
// undefined behaviour. Lists and mappings compare member by member with this order.
int compareMembers(const Value& a, const Value& b) {
  auto kind = [](const Value& v) {
    switch (v.type()) {
      case Value::value_t::null: return 0;
      case Value::value_t::boolean: return 1;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float: return 2;
      case Value::value_t::object: return 3;
      case Value::value_t::array: return 4;
      case Value::value_t::string: return 5;
      default: return 6;
    }
  };
  auto threeWay = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (kind(a) != kind(b)) return kind(a) < kind(b) ? -1 : 1;
  switch (kind(a)) {
    case 2: {
      // long double holds every 64-bit integer and every double exactly.
      auto exact = [](const Value& n) {
        if (n.is_number_unsigned()) return static_cast<long double>(n.get<std::uint64_t>());
        if (n.is_number_integer()) return static_cast<long double>(n.get<std::int64_t>());
        return static_cast<long double>(n.get<double>());
      };
      const long double x = exact(a), y = exact(b);
      if (std::isnan(x) || std::isnan(y)) return threeWay(std::isnan(x), std::isnan(y));
      return threeWay(x, y);
    }
    case 3:
    case 4: {
      auto i = a.begin(), j = b.begin();
      for (; i != a.end() && j != b.end(); ++i, ++j) {
        if (a.is_object() && i.key() != j.key()) return threeWay(i.key(), j.key());
        if (int c = compareMembers(*i, *j)) return c;
      }
      return threeWay(a.size(), b.size());
    }
    default: return threeWay(a, b);
  }
}

}  // namespace

void normaliseSets(Value& v) {
  if (v.is_array()) {
    for (auto& e : v) normaliseSets(e);
    return;
  }
  if (!v.is_object()) return;
  if (isSet(v)) {
    auto& list = *v.begin();
    for (auto& e : list) normaliseSets(e);
    std::vector<Value> members(list.begin(), list.end());
    std::sort(members.begin(), members.end(), [](const Value& a, const Value& b) { return compareMembers(a, b) < 0; });
    members.erase(std::unique(members.begin(), members.end(),
                              [](const Value& a, const Value& b) { return compareMembers(a, b) == 0; }),
                  members.end());
    list = Value(members);
    return;
  }
  for (auto& e : v) normaliseSets(e);
}

// ---- stored form ----

namespace {

[[noreturn]] void tooDeep() {
  throw std::invalid_argument(fmt::format("value nests deeper than {} levels", kMaxStoredDepth));
}

// Builds the value as the library's own reader does, but stops at the first list or mapping
// nested deeper than kMaxStoredDepth: the reader descends one call per level.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
  using Base = nlohmann::detail::json_sax_dom_parser<Value>;

 public:
  explicit BoundedBuilder(Value& out) : Base(out, true) {}
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    if (++depth_ > kMaxStoredDepth) tooDeep_ = true;
    return !tooDeep_;
  }
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

Value storedForm(const Value& v) {
  if (hobkit::nestedDeeper(v, kMaxStoredDepth)) tooDeep();
  Value out = v;
  normaliseSets(out);
  return out;
}

Value decodeStored(std::span<const std::uint8_t> blob) {
  Value out;
  BoundedBuilder builder(out);
  try {
    Value::sax_parse(blob.begin(), blob.end(), &builder, nlohmann::json::input_format_t::cbor);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  if (builder.tooDeep()) tooDeep();
  return out;
}

}  // namespace quorvex::host
