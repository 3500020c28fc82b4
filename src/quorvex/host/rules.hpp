#pragma once
// Rule watching: the host side of the rule runtime. On every market step the watcher
// evaluates the condition of each active rule against its symbol's live quote and, when it
// holds, runs the rule's command lines through the dispatcher.
//
// A condition is comparisons of a quote field with a number, joined by `and` / `or` (`and`
// binds tighter; parentheses group; words in any letter case):
//
//     last > 300
//     bid >= 10.5 and ask <= 10.7 or (volume > 1_000_000 and price != 0)
//
// Fields of the live quote record: bid ask last open high low close volume vwap bidsize asksize,
// mid ((bid + ask) / 2) and price (the current market price). Operators: > >= < <= == !=.
// Numbers as commands read them (Python's float(), finite only). A field whose value is not
// known yet (NaN) makes its comparison false, whatever the operator.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dealwire/whenrule_runtime.hpp"
#include "hobkit/value.hpp"

namespace hobkit::dispatch {
class Dispatch;
}

namespace quorvex::host {

class State;
class ITicker;

// A rule condition compiled to a flat list of comparisons, each naming the comparison to go on
// with when it holds and when it does not (and/or short-circuit as jumps), so that evaluating
// it needs neither a stack nor an allocation.
class RuleCondition {
 public:
  enum class Field : std::uint8_t { bid, ask, last, open, high, low, close, volume, vwap, bidsize, asksize, mid, price };
  enum class Op : std::uint8_t { gt, ge, lt, le, eq, ne };

  // Throws std::invalid_argument whose message says what is wrong and quotes the text:
  // "unknown field 'foo' in condition: foo > 1".
  static RuleCondition compile(std::string_view text);

  // Whether the condition holds for the quote's current values.
  bool holds(const ITicker& quote) const noexcept;

  // The value of a field on a quote (NaN while not known).
  static double valueOf(Field field, const ITicker& quote) noexcept;

  const std::string& text() const { return text_; }
  // How many comparisons the condition makes at most.
  std::size_t size() const { return steps_.size(); }

 private:
  // A jump target below 0 ends the evaluation: kTrue or kFalse.
  static constexpr std::int32_t kTrue = -1;
  static constexpr std::int32_t kFalse = -2;
  struct Step {
    Field field;
    Op op;
    double number;
    std::int32_t onTrue;
    std::int32_t onFalse;
  };
  friend class ConditionCompiler;

  std::vector<Step> steps_;
  std::int32_t entry_ = kFalse;
  std::string text_;
};

// Runs one console command line for a rule and gives its result; its failure reaches the caller.
using ActionRunner = std::function<boost::asio::awaitable<hobkit::Value>(std::string line)>;

// The runner over a dispatcher (borrowed; it must outlive the runner): the line's first word is
// the command word and the rest, as written, its text, run as a command's nested line that must
// succeed (runopliveOrFail), so a line that cannot start or whose command fails throws: a
// Failure too (a `buy` the broker refuses), as dispatch::LineFailed. Such a failure counts as a
// failed line of the dispatcher (Dispatch::countFailedRun), so that the run of -c lines or piped
// input that armed the rule fails (exit status 1); a stopped line does not count.
ActionRunner dispatcherActionRunner(hobkit::dispatch::Dispatch& dispatch);

// How many rules of `runtime` are active now: rules only, as a flow's members are counted
// themselves. They live in memory and end with the console.
std::size_t activeRules(const dealwire::whenrule_runtime::WhenRuleRuntime& runtime);

// The command word of an action line as that runner reads it: the line's first word, up to the
// first white space (leading white space skipped).
std::string actionCommandWord(std::string_view line);

// What the action line meets before its command does anything, read as that runner reads it,
// without running it (Dispatch::checkLive: its words, and what they say of the contract they
// name): the refusal the line would end with ("Unknown command: nosuch", "[scale] unknown
// setting 'tikhigh=1'; ..."), or empty when it would start.
boost::asio::awaitable<std::string> checkAction(hobkit::dispatch::Dispatch& dispatch, std::string line);

// Which active rules fire, and when:
// - a rule activated once fires on the first step at which its condition holds; it is
//   deactivated in the runtime at once, before any of its actions runs;
// - a rule active for good fires on each step at which its condition turns from not holding to
//   holding (a rule that becomes active counts as not holding before its first evaluation),
//   and never while the actions of its previous firing still run.
// A rule is evaluated only while its quote is live (looked up on every step by its quote key:
// the key set up by predicateSetup, else its symbol); a step without the quote changes nothing.
// A firing runs the rule's command lines one after the other in a coroutine of its own on the
// state's executor; a failing line is logged and ends that firing. Firings still running when
// the watcher goes are cancelled and touch nothing of it afterwards.
class RuleWatcher {
 public:
  explicit RuleWatcher(State& state);
  ~RuleWatcher();
  RuleWatcher(const RuleWatcher&) = delete;
  RuleWatcher& operator=(const RuleWatcher&) = delete;

  // How rule actions run (the host installs its dispatcher). Without one, no rule fires (an
  // error line says so once).
  void setActionRunner(ActionRunner run);

  // Readies a parsed rule for watching under the quote key of its subject symbol: compiles its
  // condition (std::invalid_argument when it cannot) and keeps it with the key.
  void setup(const dealwire::whenrule_runtime::Predicate& rule, std::string quoteKey);

  // One market step: evaluates the active rules and fires those whose condition holds. The
  // list of active rules is rebuilt only when the runtime's version moved (or a set-up came).
  // Rules loaded into the runtime without a set-up are compiled here on first sight; one whose
  // condition does not compile is logged once at warning and skipped.
  void step();

  // Firings whose actions still run.
  std::size_t firingsRunning() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvex::host
