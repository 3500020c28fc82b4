#pragma once
// Shared helpers of the rule template tests: a hand-set clock, a runtime whose removals and
// parses can be made to fail, scratch directories and fixture files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include "dealwire/whenrule_templates.hpp"

namespace whenrule_test {

namespace wt = dealwire::whenrule_templates;
namespace wr = dealwire::whenrule_runtime;
using wt::DateTime;
using wt::Value;

// A template of one rule on the symbol its arguments name, and those arguments for SPY.
inline const char* kWatch = "# watch\nr = \"if {{ sym }} price > 1: say {{ sym }} up\"\nstart: r";
inline Value spy() { return Value{{"sym", "SPY"}}; }

inline DateTime at(const char* iso) {
  auto t = wt::parse_isoformat(iso);
  if (!t) throw std::invalid_argument(std::string("bad test time ") + iso);
  return *t;
}

// A clock that stands still until the test moves it.
struct ManualClock {
  DateTime now = at("2025-03-03T10:00:00");
  wt::Clock clock() {
    return [this] { return now; };
  }
  void advance(std::chrono::microseconds d) { now += d; }
};

// The in-memory runtime, with removals and parses that fail on request and a log of removals.
class ScriptedRuntime : public wr::MemoryWhenRuleRuntime {
 public:
  std::set<wr::PredicateId> failRemove;  // ids whose removal throws (once each)
  std::string failParseContaining;       // a parse of a text holding this throws
  std::vector<wr::PredicateId> removed;

  wr::PredicateId parse(std::string_view text, std::string name = {}) override {
    if (!failParseContaining.empty() && text.find(failParseContaining) != std::string_view::npos)
      throw std::runtime_error("runtime refused rule " + name);
    return MemoryWhenRuleRuntime::parse(text, std::move(name));
  }
  bool remove(wr::PredicateId id) override {
    if (failRemove.erase(id)) throw std::runtime_error("remove failed for " + wr::to_string(id));
    removed.push_back(id);
    return MemoryWhenRuleRuntime::remove(id);
  }
};

// A fresh directory that is removed again; optionally the working directory while it lives.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "whenrule-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void enter() {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  std::filesystem::path write(const std::string& relative, const std::string& bytes) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path oldCwd_;
};

inline std::string fixture(const std::string& relative) {
  std::ifstream in(std::string(QUORVEX_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string builtinText(std::string_view name) { return std::string(*wt::find_builtin_template(name)); }

// Runs `fn` and returns the message of the exception of type E it throws ("" when none).
template <class E, class F>
std::string messageOf(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

}  // namespace whenrule_test
