// whenrule: the rest of the line becomes one rule of the host's rule runtime, set up for
// watching and active for a single triggering. The runtime parses the text; the host makes the
// symbol's quote live and compiles the condition (predicateSetup); only then is it activated.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "dealwire/whenrule_runtime.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::predicates {

namespace log = hobkit::log;
namespace wr = dealwire::whenrule_runtime;

class IOpPredicateCreate : public IOp {
 public:
  // The whole rule: the words joined by single blanks, white space at both ends removed.
  std::string predicate;

  std::vector<DArg> argmap() override {
    return {DArg("*predicate", &IOpPredicateCreate::predicate)
                .convert([](const std::vector<std::string>& words) {
                  return std::string(hobkit::pytext::strip(fmt::format("{}", fmt::join(words, " "))));
                })
                .verify([](const std::string& text) { return hobkit::pytext::charCount(text) > 10; })};
  }

  boost::asio::awaitable<Value> run() override {
    log::info("[{}] Configuring predicate...", predicate);
    wr::WhenRuleRuntime& runtime = *state->whenruleRuntime;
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
  COMMAND     console command lines, run one after the other when the rule fires

  The rule fires once: on the first market step at which its condition holds.
  Example: whenrule AAPL last > 300: buy AAPL 100 AF)");
}
}  // namespace whenrule

}  // namespace quorvex::cmds::predicates
