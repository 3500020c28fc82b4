// whenrule: the rest of the line becomes one rule of the host's rule runtime, set up for
// watching and active for a single triggering. The runtime parses the text; the host makes the
// symbol's quote live and compiles the condition (predicateSetup); only then is it activated.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "dealwire/whenrule_runtime.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/text.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/rules.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::predicates {

namespace log = hobkit::log;
namespace wr = dealwire::whenrule_runtime;

namespace {

bool whenruleBlank(char c) { return hobkit::text::isAsciiSpace(c); }

// Whether a word ends the rule's condition: it holds the colon that the runtime splits the rule
// at, one followed by white space or ending the word.
bool whenruleEndsCondition(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i)
    if (word[i] == ':' && (i + 1 == word.size() || whenruleBlank(word[i + 1]))) return true;
  return false;
}

// A word of an action as it must be written for the action to run as typed: the line's words
// were split at white space with double-quoted parts kept whole and their quotes removed (a
// word never holds a double quote), and an action line is split the same way when the rule
// fires. So a word that is empty or holds white space goes back in double quotes, and so does
// one holding an apostrophe, which the rule runtime reads as a quote of its own. Trailing
// semicolons stay outside the quotes: they separate the word's action from the next one.
std::string whenruleActionWord(std::string_view word) {
  const bool needsQuotes =
      word.empty() || std::any_of(word.begin(), word.end(), [](char c) { return whenruleBlank(c) || c == '\''; });
  if (!needsQuotes) return std::string(word);
  std::size_t end = word.size();
  while (end > 0 && word[end - 1] == ';') --end;
  return "\"" + std::string(word.substr(0, end)) + "\"" + std::string(word.substr(end));
}

// The rule text from the typed words, joined by single blanks, white space at both ends removed.
// The symbol and the condition go in as typed; the words after the condition's colon are
// written with whenruleActionWord, so that each action, split into words again, gives back the
// words typed.
std::string whenruleText(const std::vector<std::string>& words) {
  std::string text;
  bool inActions = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += inActions ? whenruleActionWord(words[i]) : words[i];
    if (!inActions && whenruleEndsCondition(words[i])) inActions = true;
  }
  return std::string(hobkit::pytext::strip(text));
}

}  // namespace

class IOpPredicateCreate : public IOp {
 public:
  // The whole rule: the words joined by single blanks (those of the actions quoted where they
  // need it, see whenruleText), white space at both ends removed.
  std::string predicate;

  std::vector<DArg> argmap() override {
    return {DArg("*predicate", &IOpPredicateCreate::predicate)
                .convert([](const std::vector<std::string>& words) { return whenruleText(words); })
                .verify([](const std::string& text) { return hobkit::pytext::charCount(text) > 10; })
                .desc("the rule, more than 10 characters")};
  }

  // The rule text read as the runtime reads it (its syntax), not stored: a rule refused takes no
  // id and is never said parsed.
  void checkRunWords() override { read_ = wr::readRule(predicate); }

  // Each action meets now what its line meets before its command does anything when the rule
  // fires (its command word, its words bound and the command's own checks of them, those
  // against the contract an order names included, as typed alone): one that would be refused
  // then could only fail then, so the rule is refused, naming each such action's refusal, and
  // nothing of it stays.
  boost::asio::awaitable<void> checkLookedUpWords() override {
    if (!read_) checkRunWords();
    std::vector<std::string> refusals;
    for (const std::string& action : read_->actions) {
      std::string refusal = co_await host::checkAction(*dispatcher(), action);
      if (refusal.empty()) continue;
      // An unknown word is the dispatcher's own line; any other refusal names its action.
      if (!refusal.starts_with("Unknown command: "))
        refusal = fmt::format("Rule action refused: {}: {}", hobkit::pytext::strip(action), refusal);
      if (std::find(refusals.begin(), refusals.end(), refusal) == refusals.end()) refusals.push_back(std::move(refusal));
    }
    if (refusals.empty()) co_return;
    std::string text;
    for (const std::string& refusal : refusals) text += (text.empty() ? "" : "; ") + refusal;
    throw Failure("", errorResult(text));
  }

  boost::asio::awaitable<Value> run() override {
    log::info("[{}] Configuring predicate...", predicate);
    wr::WhenRuleRuntime& runtime = *state->whenruleRuntime;
    checkRunWords();
    co_await checkLookedUpWords();
    const wr::PredicateId id = runtime.parse(predicate);
    const wr::Predicate* found = runtime[id];
    log::info("[{}] Parsed: {}", wr::to_string(id), found ? wr::describe(*found) : std::string("None"));
    // Parsed but not there to look up: the runtime misbehaves; nothing to set up or activate.
    if (!found) throw std::runtime_error("");
    // A copy: other commands run while the set-up waits and may delete the stored one.
    const wr::Predicate parsed = *found;
    co_await state->predicateSetup(parsed);
    runtime.activate(id, /*once=*/true);
    co_return nullptr;
  }

 private:
  std::optional<wr::Predicate> read_;  // as checkRunWords read it
};

namespace whenrule {
void load() {
  command<IOpPredicateCreate>({"whenrule"}, R"(Create a predicate that triggers a command when a condition on a symbol's quote holds.

  whenrule SYMBOL CONDITION: COMMAND; COMMAND ...

  SYMBOL      the quote the condition watches (made live when it is not)
  CONDITION   comparisons FIELD OP NUMBER joined by 'and' / 'or' ('and' binds tighter),
              grouped with parentheses
  FIELD       bid ask last open high low close volume vwap bidsize asksize,
              mid (between bid and ask), price (the current market price)
  OP          > >= < <= == !=
  COMMAND     console command lines, run one after the other when the rule fires; a rule
              whose command word names no command is refused, and so is one with a word
              its command refuses when typed alone

  The rule fires once: on the first market step at which its condition holds.
  Example: whenrule AAPL last > 300: buy AAPL 100 AF)");
}
}  // namespace whenrule

}  // namespace quorvex::cmds::predicates
