#pragma once
// The console's rule runtime and the loader of whole rule programs.
//
// The runtime stores predicates: rules ("AAPL last > 300: buy AAPL 100 AF", a subject symbol,
// its condition and one or more console command lines separated by "; ") and flows that
// group rules and other flows. A predicate is parsed (stored), then activated, either for
// good or for a single triggering; it can be deactivated again (deactivate, clearActive) or
// deleted (remove, clear). Condition evaluation belongs to the host that watches the quotes; the
// runtime keeps what is stored and what is active.
//
// `WhenRuleRuntime` is the interface that everything else borrows (the console's state owns
// one runtime, the rule commands and the rule template manager use it); `MemoryWhenRuleRuntime`
// keeps the predicates in memory.
//
// `WhenRuleDSLLoader` loads a rule program into a runtime:
//
//     # comment
//     name = "if SYMBOL CONDITION: ACTION; ACTION"
//     flow primary:
//         check_short | check_long          (alternatives)
//     flow entrypoint:
//         primary -> unstopped -> @         (a chain; "@" at its end starts it over)
//     start: entrypoint, other_flow
//
// A load is all or nothing: when any part of the program fails, every predicate that the load
// had created is removed again before the error reaches the caller.
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dealwire::whenrule_runtime {

// Opaque identifier of one stored predicate.
struct PredicateId {
  std::uint64_t value = 0;
  auto operator<=>(const PredicateId&) const = default;
};

std::string to_string(PredicateId id);  // "#17"

// A rule text or rule program that cannot be read. line() is 1-based within a program,
// 0 for a single rule text.
class WhenRuleSyntaxError : public std::invalid_argument {
 public:
  explicit WhenRuleSyntaxError(const std::string& message, int line = 0);
  int line() const noexcept { return line_; }

 private:
  int line_;
};

struct Predicate {
  enum class Kind { rule, flow };
  enum class Mode { alternatives, chain };

  PredicateId id;
  Kind kind = Kind::rule;
  std::string name;  // the name given in a program; empty for a rule parsed on its own

  // rules
  std::string symbol;                // subject symbol
  std::string condition;             // condition text after the symbol
  std::vector<std::string> actions;  // console command lines

  // flows
  Mode mode = Mode::alternatives;
  std::vector<PredicateId> members;
  bool repeat = false;  // a chain that ends with "@"

  bool active = false;
  bool once = false;  // active for a single triggering
};

// Reads one rule text as WhenRuleRuntime::parse does, without storing it (its id is 0): what a
// rule would hold can be judged before it takes an id. Throws WhenRuleSyntaxError as parse does.
Predicate readRule(std::string_view text);

// One line describing a predicate, for logs: "#3 rule check_short: /NQM5 { ... } -> cancel MNQ*; ..."
std::string describe(const Predicate& p);

class WhenRuleRuntime {
 public:
  virtual ~WhenRuleRuntime() = default;

  // Parses one rule text ("SYMBOL CONDITION: ACTIONS", optionally led by "if ") and stores it
  // inactive; returns its id. Throws WhenRuleSyntaxError for a text it cannot read.
  virtual PredicateId parse(std::string_view text, std::string name = {}) = 0;
  // Stores a flow over stored predicates, inactive. Throws std::out_of_range for an unknown member.
  virtual PredicateId addFlow(std::string name, Predicate::Mode mode, std::vector<PredicateId> members,
                              bool repeat) = 0;
  // The stored predicate, or nullptr.
  virtual const Predicate* find(PredicateId id) const = 0;
  const Predicate* operator[](PredicateId id) const { return find(id); }
  // Activates a stored predicate (a flow with all its members); `once` for a single triggering.
  // Throws std::out_of_range for an unknown id.
  virtual void activate(PredicateId id, bool once = false) = 0;
  // Deletes a stored predicate; false when the id is not stored.
  virtual bool remove(PredicateId id) = 0;
  // Deletes every stored predicate.
  virtual void clear() = 0;
  // Deactivates every active predicate and keeps them stored.
  virtual void clearActive() = 0;
  // Turns one predicate back into a stored, inactive one (a flow alone, not its members); an
  // id that is not stored, or a predicate not active, is left as it is (no error).
  virtual void deactivate(PredicateId id) = 0;
  // Ids of the stored predicates, oldest first.
  virtual std::vector<PredicateId> ids() const = 0;
  // A counter that moves with every change of what is stored or active (parse, addFlow,
  // activate, deactivate, remove, clear, clearActive that changed something), so that a watcher
  // can tell cheaply whether its view of the active predicates is still current.
  virtual std::uint64_t version() const = 0;
};

class MemoryWhenRuleRuntime : public WhenRuleRuntime {
 public:
  PredicateId parse(std::string_view text, std::string name = {}) override;
  PredicateId addFlow(std::string name, Predicate::Mode mode, std::vector<PredicateId> members,
                      bool repeat) override;
  const Predicate* find(PredicateId id) const override;
  void activate(PredicateId id, bool once = false) override;
  bool remove(PredicateId id) override;
  void clear() override;
  void clearActive() override;
  void deactivate(PredicateId id) override;
  std::vector<PredicateId> ids() const override;
  std::uint64_t version() const override { return version_; }

 private:
  PredicateId store(Predicate p);

  std::map<PredicateId, Predicate> predicates_;
  std::uint64_t next_ = 1;
  std::uint64_t version_ = 0;
};

// What a load created: the number of predicates, the ids of the start predicates and the ids of all.
struct LoadResult {
  std::int64_t created_count = 0;
  std::set<PredicateId> start_ids;
  std::set<PredicateId> all_ids;
  bool operator==(const LoadResult&) const = default;
};

class WhenRuleDSLLoader {
 public:
  WhenRuleDSLLoader() = default;

  // The runtime that loads go into; borrowed, set by whoever makes the loader.
  WhenRuleRuntime* whenruleRuntime = nullptr;

  // Loads a whole program; with `activate` the start predicates are activated.
  // Throws WhenRuleSyntaxError for a program it cannot read, std::logic_error when no runtime
  // is bound, and passes the runtime's errors on; in every case nothing of the program stays.
  LoadResult load(std::string_view text, bool activate = true);
};

}  // namespace dealwire::whenrule_runtime
