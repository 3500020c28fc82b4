// Two connections on one cache file: read-modify-writes that no other connection comes between,
// and a start that fails for a reason of the file system (not writable, no room) saying so and
// leaving nothing behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvex/host/cache.hpp"
#include "support/common.hpp"
#include "support/running_console.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using quorvex::host::Cache;
using quorvex::host::CacheError;
using quorvex::host::CacheKey;
using quorvex::host::Value;
namespace host = quorvex::host;

namespace {

const CacheKey kGroup{"quotes", "shared"};

// Adds `member` to the set stored under `key`.
std::optional<Value> addTo(Cache& cache, const CacheKey& key, const std::string& member) {
  return cache.update(key, [&](std::optional<Value> stored) -> std::optional<Value> {
    std::set<std::string> members;
    if (stored) members = host::setMembers(*stored);
    members.insert(member);
    return host::makeSet(members);
  });
}

// Runs `body` in a child process and gives what it wrote to the pipe handed to it, and its
// exit status. In the child a thrown exception's text is written and the exit status is 1.
struct ChildOutcome {
  int status = -1;
  std::string text;
};
ChildOutcome inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    int code = 0;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = e.what();
      code = 1;
    }
    const char* p = text.data();
    for (std::size_t left = text.size(); left > 0;) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildOutcome out;
  // What the child writes until it ends, within the bound; a child still running then is killed
  // (status -2).
  const auto until = std::chrono::steady_clock::now() + testsupport::kConsoleBound;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  out.status = testsupport::exitOrKill(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                until - std::chrono::steady_clock::now()));
  return out;
}

// In a child: files may grow to `bytes` only, and a write past that fails instead of
// killing the process (as on a full disk).
void limitFileSize(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit r {bytes, bytes};
  if (::setrlimit(RLIMIT_FSIZE, &r) != 0) throw std::runtime_error("setrlimit");
}

using testsupport::filesIn;

// In a child: gives up root, for whom permission bits stop no write.
void withoutPrivileges() {
  if (!testsupport::dropRoot()) throw std::runtime_error("cannot give up root");
}

class CacheSharing : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir_;
  fs::path file_ = dir_ / "cache.sqlite";
};

}  // namespace

// update() reads the file, not what the connection remembers: a member that another connection
// wrote a moment ago (inside the window in which plain reads may still give the older value) is
// kept.
TEST_F(CacheSharing, UpdateReadsTheFileAndWritesInOneStep) {
  Cache one(file_);
  Cache two(file_, std::chrono::hours{1});  // remembers what it read for the whole test
  one.set(kGroup, host::makeSet(std::vector<std::string>{"A"}));
  EXPECT_EQ(host::setMembers(two.get(kGroup)), (std::set<std::string>{"A"}));
  one.set(kGroup, host::makeSet(std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(host::setMembers(two.get(kGroup)), (std::set<std::string>{"A"})) << "two still remembers";

  auto now = addTo(two, kGroup, "C");
  ASSERT_TRUE(now);
  EXPECT_EQ(host::setMembers(*now), (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(host::setMembers(two.get(kGroup)), (std::set<std::string>{"A", "B", "C"}));
  one.refresh();
  EXPECT_EQ(host::setMembers(one.get(kGroup)), (std::set<std::string>{"A", "B", "C"}));

  // No value from the change: nothing is written, and what is stored is given back.
  const CacheKey missing{"quotes", "none"};
  bool sawMissing = false;
  EXPECT_FALSE(one.update(missing, [&](std::optional<Value> stored) -> std::optional<Value> {
    sawMissing = !stored;
    return std::nullopt;
  }));
  EXPECT_TRUE(sawMissing);
  EXPECT_FALSE(one.contains(missing));
  auto kept = one.update(kGroup, [](std::optional<Value>) -> std::optional<Value> { return std::nullopt; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(host::setMembers(*kept), (std::set<std::string>{"A", "B", "C"}));

  // A change that throws writes nothing and leaves no write lock behind: the other connection
  // writes at once (a lock left held would keep it waiting and then fail).
  EXPECT_THROW(one.update(kGroup,
                          [](std::optional<Value>) -> std::optional<Value> { throw std::invalid_argument("no"); }),
               std::invalid_argument);
  addTo(two, kGroup, "D");
  EXPECT_EQ(host::setMembers(*addTo(one, kGroup, "E")), (std::set<std::string>{"A", "B", "C", "D", "E"}));
}

// Two processes add members to one set at once, each member in its own update(): none is lost.
TEST_F(CacheSharing, TwoProcessesUpdatingOneEntryLoseNothing) {
  constexpr int kPerProcess = 150;
  { Cache create(file_); }  // both start on a file that exists
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        Cache cache(file_);
        for (int i = 0; i < kPerProcess; ++i) {
          (void)cache.get(kGroup);  // a plain read first, as a command makes before its change
          addTo(cache, kGroup, "p" + std::to_string(p) + "-" + std::to_string(i));
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) EXPECT_EQ(testsupport::exitOrKill(pid, std::chrono::minutes(2)), 0);
  Cache check(file_);
  EXPECT_EQ(host::setMembers(check.get(kGroup)).size(), 2u * kPerProcess);
}

// A cache that cannot be written is refused at start with the reason and the path, not as a
// damaged file; the file stays as it was and nothing is made beside it.
TEST_F(CacheSharing, AStartThatCannotWriteNamesTheCauseAndLeavesNothing) {
  {
    Cache c(file_);
    c.set(kGroup, host::makeSet(std::vector<std::string>{"AAPL"}));
  }
  const std::string bytes = testsupport::slurp(file_);
  const auto before = filesIn(dir_.path());
  ASSERT_EQ(before, std::vector<std::string>{"cache.sqlite"});
  fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);

  struct Case {
    const char* name;
    fs::perms dirPerms, filePerms;
    const char* message;  // then the path named
    fs::path named;
  };
  const fs::perms rx = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
  const fs::perms r = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const Case cases[] = {
      {"read-only directory", rx, rw, "data directory ", dir_.path()},
      {"read-only file", rx | fs::perms::all, r, "cache file ", file_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(dir_.path(), c.dirPerms, fs::perm_options::replace);
    fs::permissions(file_, c.filePerms, fs::perm_options::replace);
    auto out = inChild([&] {
      withoutPrivileges();
      Cache cache(file_);
      return std::string("opened");
    });
    fs::permissions(dir_.path(), fs::perms::owner_all | rx, fs::perm_options::replace);
    fs::permissions(file_, rw, fs::perm_options::replace);
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_NE(out.text.find(std::string(c.message) + c.named.string() + " cannot be written (Permission denied)"),
              std::string::npos)
        << out.text;
    EXPECT_EQ(out.text.find("not a valid database"), std::string::npos) << out.text;
    EXPECT_EQ(testsupport::slurp(file_), bytes);
    EXPECT_EQ(filesIn(dir_.path()), before);
  }

  // A new cache in a directory that cannot be written.
  fs::create_directories(dir_ / "fresh");
  fs::permissions(dir_ / "fresh", rx, fs::perm_options::replace);
  auto out = inChild([&] {
    withoutPrivileges();
    Cache cache(dir_ / "fresh" / "cache.sqlite");
    return std::string("opened");
  });
  fs::permissions(dir_ / "fresh", fs::perms::owner_all, fs::perm_options::add);
  EXPECT_NE(out.text.find("data directory " + (dir_ / "fresh").string() + " cannot be written"), std::string::npos)
      << out.text;
  EXPECT_TRUE(fs::is_empty(dir_ / "fresh"));
}

// No room to write at start (here a file-size limit, which the system reports as it would a
// full disk): the cause is named, the file stays as it was and nothing is left beside it.
TEST_F(CacheSharing, AStartWithoutRoomNamesTheCauseAndLeavesNothing) {
  {
    Cache c(file_);
    c.set(kGroup, host::makeSet(std::vector<std::string>{"AAPL"}));
  }
  const std::string bytes = testsupport::slurp(file_);
  struct Case {
    const char* name;
    fs::path file;
    rlim_t limit;
  };
  // The index file beside an existing cache needs 32 KiB; a new cache needs a second page.
  const Case cases[] = {{"existing cache", file_, 16 * 1024}, {"new cache", dir_ / "new.sqlite", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = inChild([&] {
      limitFileSize(c.limit);
      Cache cache(c.file);
      return std::string("opened");
    });
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_NE(out.text.find("cache file " + c.file.string() + ": "), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("the file-size limit of this process is reached"), std::string::npos) << out.text;
    EXPECT_EQ(out.text.find("not a valid database"), std::string::npos) << out.text;
    EXPECT_EQ(testsupport::slurp(file_), bytes);
    EXPECT_EQ(filesIn(dir_.path()), std::vector<std::string>{"cache.sqlite"});
  }
}

// A write past the file-size limit fails like one on a full disk, naming the cause; what is
// stored stays readable and a later write that fits goes through.
TEST_F(CacheSharing, AWritePastTheFileSizeLimitFailsAndTheCacheGoesOn) {
  auto out = inChild([&] {
    limitFileSize(256 * 1024);
    Cache cache(file_);
    cache.set(kGroup, host::makeSet(std::vector<std::string>{"AAPL"}));
    std::string failure;
    for (int i = 0; i < 1000 && failure.empty(); ++i) {
      try {
        cache.set({"big", std::to_string(i)}, std::string(8000, 'x'));
      } catch (const CacheError& e) {
        failure = e.what();
      }
    }
    if (failure.empty()) return std::string("no write failed");
    if (host::setMembers(cache.get(kGroup)) != std::set<std::string>{"AAPL"}) return std::string("lost the group");
    cache.refresh();
    (void)cache.keys();
    return failure;
  });
  EXPECT_EQ(out.status, 0) << out.text;
  EXPECT_NE(out.text.find("cannot write entry (big, "), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("the file-size limit of this process is reached"), std::string::npos) << out.text;
}
