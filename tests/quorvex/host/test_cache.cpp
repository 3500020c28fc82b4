#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvex/host/cache.hpp"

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

// A console killed with SIGKILL in the middle of its writes: the file opens again and holds
// every write that had returned before the kill. Several consoles in turn are killed at
// different points on the same file (one of them before it has written anything, possibly
// while it is still opening and recovering the previous one's log), and each later one
// starts from what the earlier ones left.
TEST_F(CacheTest, KilledWritersLoseNoCompletedWrite) {
  auto file = dir.file();
  { Cache init(file); }  // created before the first child starts

  // Runs one writer that stores ("k<round>", i) = {"i": i, ...} for i = 0, 1, ... and is killed
  // once `killAfter` writes have been reported. Gives the last write reported complete (-1: none).
  auto killedWriter = [&](int round, int killAfter) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      try {
        Cache cache(file);
        Value big = Value::object();
        big["payload"] = std::string(3000, 'p');  // spills over pages, so writes take a while
        for (int i = 0;; ++i) {
          big["i"] = i;
          cache.set({"k" + std::to_string(round), std::to_string(i)}, big);
          // Reported as completed only after set() returned.
          if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(3);
        }
      } catch (...) {
        ::_exit(2);
      }
    }
    ::close(fds[1]);
    int last = -1;
    int i = 0;
    while (last + 1 < killAfter && ::read(fds[0], &i, sizeof i) == sizeof i) last = i;
    ::kill(pid, SIGKILL);
    // Writes that finished while the kill was under way count too.
    while (::read(fds[0], &i, sizeof i) == sizeof i) last = i;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    return last;
  };

  std::vector<int> lastOf;
  for (int killAfter : {301, 0, 37, 120}) {
    const int round = static_cast<int>(lastOf.size());
    SCOPED_TRACE("round " + std::to_string(round));
    lastOf.push_back(killedWriter(round, killAfter));
    EXPECT_GE(lastOf.back() + 1, killAfter);

    Cache cache(file);
    for (int r = 0; r <= round; ++r) {
      for (int k = 0; k <= lastOf[r]; ++k) {
        auto v = cache.get({"k" + std::to_string(r), std::to_string(k)});
        ASSERT_TRUE(v.is_object()) << "completed write " << k << " of round " << r << " is missing";
        ASSERT_EQ(v["i"], k);
      }
    }
  }
  // And the file still takes writes.
  Cache cache(file);
  cache.set({"after", "kill"}, true);
  EXPECT_EQ(cache.get({"after", "kill"}), true);
}
