#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvex/host/cache.hpp"
#include "support/cache_files.hpp"
#include "support/common.hpp"
#include "support/running_console.hpp"

namespace fs = std::filesystem;
using quorvex::host::Cache;
using quorvex::host::CacheError;
using quorvex::host::CacheKey;
using quorvex::host::Value;
namespace host = quorvex::host;

namespace {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("qvx-cache-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name = "cache.sqlite") const { return path_ / name; }

 private:
  fs::path path_;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class CacheTest : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace

TEST_F(CacheTest, ValuesReadBackAsWrittenAcrossReopen) {
  Value nested = Value::object();
  nested["zeta"] = 1;
  nested["alpha"] = 2.5;
  nested["mid"] = Value::array({1, "two", nullptr, true});

  const std::vector<std::pair<CacheKey, Value>> cases = {
      {{"n", "int"}, 42},
      {{"n", "negative"}, -7},
      {{"n", "big"}, std::int64_t{9'007'199'254'740'993}},  // not exact as a double
      {{"n", "float"}, 1.0},
      {{"n", "text"}, "héllo \"quoted\""},
      {{"n", "null"}, nullptr},
      {{"n", "bool"}, false},
      {{"n", "nested"}, nested},
      {{"n", "empty list"}, Value::array()},
      {{"", ""}, "empty key texts"},
  };
  {
    Cache cache(dir.file());
    for (const auto& [k, v] : cases) cache.set(k, v);
    cache.set({"n", "nan"}, std::nan(""));
  }
  Cache cache(dir.file());
  for (const auto& [k, v] : cases) {
    SCOPED_TRACE(k.first + "/" + k.second);
    Value got = cache.get(k);
    EXPECT_EQ(got, v);
    // 1.0 stays a real, 42 an integer
    EXPECT_EQ(got.is_number_float(), v.is_number_float());
    EXPECT_EQ(got.is_number_integer(), v.is_number_integer());
    EXPECT_EQ(got.dump(), v.dump());
  }
  // Key order of a mapping is kept.
  auto got = cache.get({"n", "nested"});
  std::vector<std::string> order;
  for (auto it = got.begin(); it != got.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  // NaN survives (plain JSON text would have made it null).
  auto nan = cache.get({"n", "nan"});
  ASSERT_TRUE(nan.is_number_float());
  EXPECT_TRUE(std::isnan(nan.get<double>()));
}

TEST_F(CacheTest, GetSetDeleteAndKeys) {
  Cache cache(dir.file());
  EXPECT_TRUE(cache.get({"quotes", "missing"}).is_null());
  EXPECT_EQ(cache.get({"quotes", "missing"}, Value::array()), Value::array());
  EXPECT_FALSE(cache.contains({"quotes", "missing"}));

  cache.set({"quotes", "b"}, 1);
  cache.set({"colors", "client-7"}, 2);
  cache.set({"quotes", "a"}, 3);
  cache.set({"quotes", "b"}, "replaced");
  EXPECT_EQ(cache.get({"quotes", "b"}), "replaced");
  EXPECT_EQ(cache.get({"quotes", "b"}, "fallback"), "replaced");
  // A stored null is a value, not a missing key.
  cache.set({"quotes", "null"}, nullptr);
  EXPECT_EQ(cache.get({"quotes", "null"}, 5), nullptr);
  EXPECT_TRUE(cache.contains({"quotes", "null"}));

  EXPECT_EQ(cache.keys(), (std::vector<CacheKey>{
                              {"colors", "client-7"}, {"quotes", "a"}, {"quotes", "b"}, {"quotes", "null"}}));
  EXPECT_EQ(cache.size(), 4u);

  EXPECT_TRUE(cache.erase({"quotes", "a"}));
  EXPECT_FALSE(cache.erase({"quotes", "a"}));
  EXPECT_FALSE(cache.del({"quotes", "never"}));
  EXPECT_TRUE(cache.get({"quotes", "a"}).is_null());
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(CacheTest, SetsAndContractsKeepTheirShape) {
  ib::Contract aapl = ib::Stock("AAPL");
  aapl.conId = 101;
  aapl.localSymbol = "AAPL";
  ib::Contract spread = ib::Bag("SPY", {{1001, 1, "BUY", "SMART"}, {1002, 2, "SELL", "SMART"}});
  {
    Cache cache(dir.file());
    cache.set({"quotes", "group"}, host::makeSet(std::vector<std::string>{"MSFT", "AAPL", "MSFT", "aapl"}));
    // A set built by hand is normalised on write, also deep inside a value.
    Value v = Value::object();
    v["inner"] = Value::parse(R"({"$set": ["b", "a", "b"]})");
    cache.set({"quotes", "nested"}, v);
    Value snap = Value::object();
    snap["contracts"] = Value::array({host::contractValue(aapl), host::contractValue(spread)});
    cache.set({"quotes", "client-7"}, snap);
  }
  Cache cache(dir.file());
  auto group = cache.get({"quotes", "group"});
  ASSERT_TRUE(host::isSet(group));
  EXPECT_FALSE(group.is_array());
  EXPECT_EQ(host::setMembers(group), (std::set<std::string>{"AAPL", "MSFT", "aapl"}));
  EXPECT_EQ(cache.get({"quotes", "nested"})["inner"], Value::parse(R"({"$set": ["a", "b"]})"));

  auto snap = cache.get({"quotes", "client-7"});
  ASSERT_EQ(snap["contracts"].size(), 2u);
  ASSERT_TRUE(host::isContract(snap["contracts"][0]));
  EXPECT_EQ(host::contractFrom(snap["contracts"][0]), aapl);
  EXPECT_EQ(host::contractFrom(snap["contracts"][1]), spread);

  // Untagged look-alikes are not sets or contracts.
  EXPECT_FALSE(host::isSet(Value::array({"a"})));
  EXPECT_FALSE(host::isSet(Value::parse(R"({"$set": ["a"], "other": 1})")));
  EXPECT_FALSE(host::isContract(Value::parse(R"({"contracts": []})")));
  EXPECT_THROW(host::setMembers(Value::array({"a"})), std::invalid_argument);
  EXPECT_THROW(host::setMembers(Value::parse(R"({"$set": [1]})")), std::invalid_argument);
  EXPECT_THROW(host::contractFrom(Value::parse(R"({"x": 1})")), std::invalid_argument);
}

TEST_F(CacheTest, AFileThatIsNotADatabaseFailsAndIsLeftUntouched) {
  std::string header(16, '\0');
  std::memcpy(header.data(), "SQLite format 3", 15);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", "quotes: AAPL MSFT\nthis is not a database\n"},
      {"short", std::string(50, 'x')},
      {"truncated header", header + std::string(20, '\1')},
      {"header then garbage", header + std::string(8192, '\x5a')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto file = dir.file(name + ".sqlite");
    writeAll(file, bytes);
    try {
      Cache cache(file);
      ADD_FAILURE() << "opened a file that is not a database";
    } catch (const CacheError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(readAll(file), bytes);
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    EXPECT_FALSE(fs::exists(file.string() + "-shm"));
  }
  // A directory where the file should be.
  fs::create_directories(dir.file("adir"));
  EXPECT_THROW(Cache cache(dir.file("adir")), CacheError);
}

TEST_F(CacheTest, AnEmptyFileIsANewCache) {
  writeAll(dir.file(), "");
  Cache cache(dir.file());
  cache.set({"a", "b"}, 1);
  EXPECT_EQ(cache.get({"a", "b"}), 1);
}

// Whatever lies at the cache path is looked at before anything is written to it: another
// program's database is refused, naming the file and what it holds, and is left byte for byte
// as it was with nothing made beside it; an empty file and a file of the console's own shape
// are taken as the cache. Then the console's own file, as a console left it, is taken again.
TEST_F(CacheTest, AFileThatIsNotACacheFileIsRefusedAndLeftAsItWas) {
  for (const auto& c : testsupport::cacheFileCases()) {
    SCOPED_TRACE(c.name);
    const auto sub = dir.path() / c.name;
    fs::create_directories(sub);
    const auto file = sub / "cache.sqlite";
    c.make(file);
    const std::string before = readAll(file);
    if (!c.accepted) {
      try {
        Cache cache(file);
        ADD_FAILURE() << "took another program's file as the cache";
      } catch (const CacheError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cache file " + file.string()), std::string::npos) << what;
        EXPECT_NE(what.find(c.said), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      }
      EXPECT_EQ(readAll(file), before);
      EXPECT_EQ(testsupport::filesIn(sub), std::vector<std::string>{"cache.sqlite"});
      continue;
    }
    {
      Cache cache(file);
      cache.set({"quotes", "g"}, host::makeSet(std::vector<std::string>{"AAPL"}));
    }
    Cache again(file);
    EXPECT_EQ(host::setMembers(again.get({"quotes", "g"})), std::set<std::string>{"AAPL"});
  }
  // The console's own file, kept by a console that is still running and by one that ended.
  Cache running(dir.file());
  running.set({"quotes", "g"}, 1);
  {
    Cache second(dir.file());
    EXPECT_EQ(second.get({"quotes", "g"}), 1);
  }
  running.set({"quotes", "g"}, 2);
}

TEST_F(CacheTest, FileInCreatesTheDataDirectory) {
  auto file = Cache::fileIn(dir.path() / "deeper" / "data");
  EXPECT_TRUE(fs::is_directory(dir.path() / "deeper" / "data"));
  Cache cache(file);
  cache.set({"a", "b"}, 1);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(CacheTest, TwoConsolesShareOneFile) {
  Cache one(dir.file());
  Cache two(dir.file());
  EXPECT_TRUE(two.get({"quotes", "client-1"}).is_null());  // remembered as missing
  one.set({"quotes", "client-1"}, "from one");
  two.set({"quotes", "client-2"}, "from two");
  // The other console's write shows once the reader looks at the file again.
  two.refresh();
  EXPECT_EQ(two.get({"quotes", "client-1"}), "from one");
  one.refresh();
  EXPECT_EQ(one.get({"quotes", "client-2"}), "from two");
  one.erase({"quotes", "client-2"});
  two.refresh();
  EXPECT_FALSE(two.contains({"quotes", "client-2"}));
  EXPECT_EQ(two.keys(), (std::vector<CacheKey>{{"quotes", "client-1"}}));

  // With no sharing window every read sees the file as it is.
  Cache exact(dir.file(), std::chrono::milliseconds{0});
  EXPECT_TRUE(exact.get({"quotes", "client-3"}).is_null());
  one.set({"quotes", "client-3"}, 3);
  EXPECT_EQ(exact.get({"quotes", "client-3"}), 3);
  one.set({"quotes", "client-3"}, 4);
  EXPECT_EQ(exact.get({"quotes", "client-3"}), 4);
}

// What a caller gets back is its own copy: changing it changes nothing stored.
TEST_F(CacheTest, ValuesAreCopies) {
  Cache cache(dir.file());
  Value v = Value::parse(R"({"contracts": [1, 2]})");
  cache.set({"quotes", "x"}, v);
  v["contracts"].push_back(3);
  auto got = cache.get({"quotes", "x"});
  got["contracts"].clear();
  EXPECT_EQ(cache.get({"quotes", "x"}), Value::parse(R"({"contracts": [1, 2]})"));
}

// ---- consoles killed while they write ----

namespace {

// What a writer process reports through its socket: records of two numbers (kind, n); a
// failure record is followed by n bytes of its message.
enum WriterReport : std::int32_t { kOpened = 1, kWritten = 2, kFailed = 3 };

constexpr int kSharedSlots = 5;

// A writer's i-th write: every third one goes to a key space all writers share, the others to
// keys of its own.
bool isShared(int i) { return i % 3 == 2; }
CacheKey writeKey(int writer, int i) {
  if (isShared(i)) return {"shared", "s" + std::to_string((writer + i / 3) % kSharedSlots)};
  return {"w" + std::to_string(writer), std::to_string(i)};
}
// The payload spills over pages, so a write takes a while, and differs from write to write, so a
// torn or mixed-up value shows.
Value writeValue(int writer, int i) {
  Value v = Value::object();
  v["w"] = writer;
  v["i"] = i;
  v["payload"] = std::string(3000, static_cast<char>('a' + (writer * 7 + i) % 26));
  return v;
}

// The body of a writer process: opens the cache, then makes writes 0, 1, 2, ... and reports each
// one only after set() returned, until it is killed. Any failure is reported with its message.
// Before each write it takes one byte from the same socket: the test hands them out a few at a
// time, so a writer is never far ahead of the reports the test has read (while the test checks
// the file, the writers wait rather than run on).
[[noreturn]] void runWriter(const fs::path& file, int writer, int fd) {
  auto report = [fd](std::int32_t kind, std::int32_t n, std::string_view text = {}) {
    std::string rec(sizeof(std::int32_t) * 2, '\0');
    std::memcpy(rec.data(), &kind, sizeof kind);
    std::memcpy(rec.data() + sizeof kind, &n, sizeof n);
    rec += text;  // one small write arrives whole
    if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) ::_exit(3);
  };
  std::string what;
  try {
    Cache cache(file);
    report(kOpened, 0);
    for (int i = 0;; ++i) {
      char go = 0;
      if (::read(fd, &go, 1) != 1) throw std::runtime_error("the test went away");
      cache.set(writeKey(writer, i), writeValue(writer, i));
      report(kWritten, i);
    }
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  what.resize(std::min<std::size_t>(what.size(), 2000));
  report(kFailed, static_cast<std::int32_t>(what.size()), what);
  ::_exit(2);
}

// What the test knows of a writer, alive or gone.
struct WriterLog {
  int lastAck = -1;  // its last write reported complete
  bool ended = false;
  // When it was forked and when it was reaped, on one count of forks and reaps.
  std::uint64_t startedAt = 0;
  std::uint64_t endedAt = 0;
};

struct FileCheck {
  std::size_t ownAcks = 0;     // acknowledged writes to the writers' own keys, each looked up
  std::size_t sharedAcks = 0;  // acknowledged writes to shared keys, each bounding what is stored
  std::size_t corrupt = 0;     // the file did not open, failed its integrity check or a read
  std::size_t lost = 0;        // acknowledged writes missing, changed or overwritten by older ones
  std::size_t strange = 0;     // entries no writer could have stored
  std::vector<std::string> faults;  // the first few, for the failure message

  void fault(std::size_t& count, std::string what) {
    ++count;
    if (faults.size() < 8) faults.push_back(std::move(what));
  }
  bool clean() const { return corrupt + lost + strange == 0; }
};

std::string keyText(const CacheKey& k) { return "(" + k.first + ", " + k.second + ")"; }

// The rows of `PRAGMA integrity_check` on a connection of its own: {"ok"} for a sound file.
std::vector<std::string> integrityCheck(const fs::path& file) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("cannot open: ") + (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close_v2(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("cannot check: ") + sqlite3_errmsg(db));
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    if (rc != SQLITE_DONE) rows.push_back(std::string("check stopped: ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return rows;
}

// Opens the file as a console would, runs SQLite's integrity check on it, and checks every entry
// against what the writers reported. Writers still alive may have completed any number of
// writes past the ones they reported; a writer that has ended at most one (done, not reported).
FileCheck checkAfterKills(const fs::path& file, const std::vector<WriterLog>& writers) {
  FileCheck out;
  std::unique_ptr<Cache> cache;
  try {
    cache = std::make_unique<Cache>(file);
  } catch (const CacheError& e) {
    out.fault(out.corrupt, std::string("does not open: ") + e.what());
    return out;
  }
  if (auto rows = integrityCheck(file); rows != std::vector<std::string>{"ok"})
    out.fault(out.corrupt, "integrity check: " + rows.front());

  const int n = static_cast<int>(writers.size());
  // Whether writer w could have stored its write i (with the right value).
  auto couldHaveWritten = [&](int w, int i, const Value& v) {
    return w >= 0 && w < n && i >= 0 && (!writers[w].ended || i <= writers[w].lastAck + 1) &&
           v == writeValue(w, i);
  };
  // found[w][i]: the acknowledged write i of writer w is stored, with its value.
  std::vector<std::vector<bool>> found(writers.size());
  for (int w = 0; w < n; ++w) found[w].resize(static_cast<std::size_t>(writers[w].lastAck + 1));
  try {
    for (const auto& key : cache->keys()) {
      if (key.first == "shared" && key.second.size() == 2 && key.second[0] == 's' && key.second[1] >= '0' &&
          key.second[1] < '0' + kSharedSlots)
        continue;  // below
      Value v = cache->get(key);
      int w = -1, i = -1;
      if (key.first.size() > 1 && key.first[0] == 'w') {
        w = std::atoi(key.first.c_str() + 1);
        i = std::atoi(key.second.c_str());
      }
      if (isShared(i) || writeKey(w, i) != key || !couldHaveWritten(w, i, v))
        out.fault(out.strange, "unexpected entry " + keyText(key) + " = " + v.dump().substr(0, 80));
      else if (i <= writers[w].lastAck)
        found[w][i] = true;
    }
    for (int w = 0; w < n; ++w) {
      for (int i = 0; i <= writers[w].lastAck; ++i) {
        if (isShared(i)) continue;
        ++out.ownAcks;
        if (!found[w][i])
          out.fault(out.lost, "acknowledged write " + std::to_string(i) + " of writer " + std::to_string(w) +
                                  " is missing or changed");
      }
    }
    // A shared key holds some writer's write to it. Not any one: a writer's own later
    // acknowledged write to the key replaced its earlier ones, and so did an acknowledged write
    // of a writer started after that writer had ended.
    for (int s = 0; s < kSharedSlots; ++s) {
      const CacheKey key{"shared", "s" + std::to_string(s)};
      std::vector<std::pair<int, int>> acked;  // (writer, write)
      for (int w = 0; w < n; ++w)
        for (int i = 2; i <= writers[w].lastAck; i += 3)
          if (writeKey(w, i) == key) acked.emplace_back(w, i);
      out.sharedAcks += acked.size();
      Value v = cache->get(key);
      if (v.is_null()) {
        if (!acked.empty())
          out.fault(out.lost, keyText(key) + " is missing though writer " + std::to_string(acked.front().first) +
                                  " wrote it");
        continue;
      }
      const bool shaped = v.is_object() && v.contains("w") && v["w"].is_number_integer() && v.contains("i") &&
                          v["i"].is_number_integer();
      const int w = shaped ? v["w"].get<int>() : -1;
      const int i = shaped ? v["i"].get<int>() : -1;
      if (!isShared(i) || writeKey(w, i) != key || !couldHaveWritten(w, i, v)) {
        out.fault(out.strange, "unexpected " + keyText(key) + " = " + v.dump().substr(0, 80));
        continue;
      }
      for (auto [x, j] : acked) {
        bool replaced = x == w ? j > i : writers[w].ended && writers[x].startedAt > writers[w].endedAt;
        if (replaced)
          out.fault(out.lost, keyText(key) + " holds write " + std::to_string(i) + " of writer " + std::to_string(w) +
                                  ", older than the acknowledged write " + std::to_string(j) + " of writer " +
                                  std::to_string(x));
      }
    }
  } catch (const CacheError& e) {
    out.fault(out.corrupt, std::string("read failed: ") + e.what());
  }
  return out;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoi(v) : fallback;
}

}  // namespace

// Consoles killed with SIGKILL in the middle of their writes: after every kill the file opens,
// passes SQLite's integrity check and holds every write that had returned before the kill.
//
// Three writers write to the same file at once, each to keys of its own and some to keys they
// share; as one is killed the next starts, so kills land during the others' writes. Each is
// killed at a random point: after a number of its writes (0 to 150) or, one in eight, at
// start-up while it opens the file and may be recovering what a killed one left. The points come
// from a seed printed on failure; QUORVEX_CACHE_SEED repeats them, QUORVEX_CACHE_KILLS sets how
// many writers are killed (the default keeps the test short under the sanitizers).
TEST_F(CacheTest, KilledWritersLoseNoCompletedWrite) {
  constexpr int kConcurrent = 3;
  constexpr int kMostWritesBeforeKill = 150;
  constexpr int kAhead = 2;  // writes a writer may make past those the test has seen
  const int kills = envInt("QUORVEX_CACHE_KILLS", 12);
  ASSERT_GE(kills, 1);
  const char* seedText = std::getenv("QUORVEX_CACHE_SEED");
  const std::uint64_t seed = seedText && *seedText ? std::stoull(seedText) : std::random_device{}();
  SCOPED_TRACE("QUORVEX_CACHE_SEED=" + std::to_string(seed) + " QUORVEX_CACHE_KILLS=" + std::to_string(kills));
  std::mt19937_64 rng(seed);

  auto file = dir.file();
  { Cache init(file); }  // created before the first writer starts

  struct Live {
    int id = 0;
    pid_t pid = -1;
    int fd = -1;
    std::string pending;  // bytes not yet a whole report
    bool opened = false;
    std::string failure;
    // Killed once it has reported killAfter writes; a start-up kill instead comes once the
    // others have reported startupAfter writes since it was forked.
    int killAfter = 0;
    int startupAfter = -1;
    int othersWritten = 0;
  };
  std::vector<WriterLog> logs;
  std::vector<Live> live;
  std::uint64_t events = 0;
  int started = 0, killed = 0, startupKills = 0, killedBeforeOpen = 0, failedWriters = 0;
  std::size_t filesChecked = 0, ackChecks = 0, corrupt = 0, lost = 0, strange = 0;
  FileCheck last;

  // Lets a writer make one more write (it may be gone: no signal then, and nothing to do).
  auto allow = [](const Live& w) { (void)::send(w.fd, "g", 1, MSG_NOSIGNAL); };

  auto start = [&] {
    Live w;
    w.id = started++;
    const bool startupLive =
        std::any_of(live.begin(), live.end(), [](const Live& l) { return l.startupAfter >= 0; });
    if (!startupLive && rng() % 8 == 0)
      w.startupAfter = static_cast<int>(rng() % 5);
    else
      w.killAfter = static_cast<int>(rng() % (kMostWritesBeforeKill + 1));
    int fds[2];  // reports one way, leave to write the other
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Freed heap goes back to the system first: pages the child shares are copied on the test's
    // next write to them, and the file checks would pay that after every fork.
    ::malloc_trim(0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runWriter(file, w.id, fds[1]);
    }
    ::close(fds[1]);
    w.pid = pid;
    w.fd = fds[0];
    for (int k = 0; k < kAhead; ++k) allow(w);
    logs.push_back(WriterLog{.startedAt = ++events});
    live.push_back(std::move(w));
  };

  // Takes the whole reports out of a writer's bytes.
  auto takeReports = [&](Live& w) {
    constexpr std::size_t kHead = sizeof(std::int32_t) * 2;
    while (w.pending.size() >= kHead) {
      std::int32_t kind, n;
      std::memcpy(&kind, w.pending.data(), sizeof kind);
      std::memcpy(&n, w.pending.data() + sizeof kind, sizeof n);
      std::size_t size = kHead + (kind == kFailed ? static_cast<std::size_t>(n) : 0);
      if (w.pending.size() < size) break;
      if (kind == kOpened) w.opened = true;
      if (kind == kWritten) {
        allow(w);
        logs[w.id].lastAck = n;
        for (auto& other : live)
          if (other.id != w.id) ++other.othersWritten;
      }
      if (kind == kFailed) w.failure = w.pending.substr(kHead, static_cast<std::size_t>(n));
      w.pending.erase(0, size);
    }
  };
  // Reads what has arrived; false once the writer has gone.
  auto readReports = [&](Live& w) {
    char buf[4096];
    ssize_t got = ::read(w.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    w.pending.append(buf, static_cast<std::size_t>(got));
    takeReports(w);
    return true;
  };

  // Kills writer `at` (it may have ended on its own), takes the writes it completed meanwhile,
  // reaps it and checks the file.
  auto endWriter = [&](std::size_t at) {
    Live w = std::move(live[at]);
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    ::kill(w.pid, SIGKILL);
    while (readReports(w)) {
    }
    // Killed: its end comes at once (a writer that cannot be reaped shows as a failure).
    const int status = testsupport::waitStatusWithin(w.pid).value_or(-1);
    ::close(w.fd);
    logs[w.id].ended = true;
    logs[w.id].endedAt = ++events;
    if (!w.failure.empty() || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ++failedWriters;
      ADD_FAILURE() << "writer " << w.id << " failed before its kill (status " << status
                    << "): " << (w.failure.empty() ? "no message" : w.failure);
    } else {
      ++killed;
      if (w.startupAfter >= 0) {
        ++startupKills;
        if (!w.opened) ++killedBeforeOpen;
      }
    }
    last = checkAfterKills(file, logs);
    ++filesChecked;
    ackChecks += last.ownAcks;
    corrupt += last.corrupt ? 1 : 0;
    lost += last.lost;
    strange += last.strange;
  };

  while (started < kills && static_cast<int>(live.size()) < kConcurrent) start();
  while (!live.empty()) {
    std::vector<pollfd> fds;
    for (const auto& w : live) fds.push_back({w.fd, POLLIN, 0});
    // A writer reports every write: a while with no report from any is a hang.
    constexpr auto kSilenceBound = std::chrono::minutes(2);
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::milliseconds(kSilenceBound).count()));
    if (ready < 0) {
      ASSERT_EQ(errno, EINTR);
      continue;
    }
    if (ready == 0) {
      for (auto& w : live) {
        ::kill(w.pid, SIGKILL);
        testsupport::waitStatusWithin(w.pid);
        ::close(w.fd);
      }
      FAIL() << "no writer reported anything within " << kSilenceBound.count() << " min";
    }
    std::vector<std::size_t> ending;
    for (std::size_t k = 0; k < live.size(); ++k) {
      if (fds[k].revents != 0 && !readReports(live[k])) ending.push_back(k);  // ended on its own
    }
    for (std::size_t k = 0; k < live.size(); ++k) {
      const auto& w = live[k];
      const bool due = w.startupAfter >= 0 ? w.othersWritten >= w.startupAfter || live.size() == 1
                                           : logs[w.id].lastAck + 1 >= w.killAfter;
      if (due && std::find(ending.begin(), ending.end(), k) == ending.end()) ending.push_back(k);
    }
    std::sort(ending.rbegin(), ending.rend());  // from the back, so the other indices hold
    for (auto k : ending) {
      endWriter(k);
      if (!last.clean()) break;
    }
    if (!last.clean() || failedWriters > 0) {
      for (auto& w : live) {
        ::kill(w.pid, SIGKILL);
        testsupport::waitStatusWithin(w.pid);
        ::close(w.fd);
      }
      live.clear();
      break;
    }
    while (started < kills && static_cast<int>(live.size()) < kConcurrent) start();
  }

  std::cout << "[ cache  ] " << killed << " writers killed (" << startupKills << " at start-up, "
            << killedBeforeOpen << " of them before the cache had opened), " << std::min(kills, kConcurrent)
            << " at once; "
            << filesChecked << " file checks; " << last.ownAcks << " acknowledged writes to own keys and "
            << last.sharedAcks << " to shared keys checked at the end (" << ackChecks << " checks over all kills); "
            << corrupt << " corrupt, " << lost << " lost, " << strange << " unexpected; seed " << seed << "\n";
  for (const auto& f : last.faults) ADD_FAILURE() << f;
  EXPECT_EQ(failedWriters, 0);
  EXPECT_EQ(killed, kills);
  EXPECT_EQ(corrupt, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(strange, 0u);

  // And the file still takes writes.
  Cache cache(file);
  cache.set({"after", "kill"}, true);
  EXPECT_EQ(cache.get({"after", "kill"}), true);
}
