// whenclear: stops every active predicate of the host's rule runtime (they stay stored and can
// be activated again), or, given any word at all, deletes every stored predicate.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::predicates {

namespace log = hobkit::log;

class IOpPredicateClearAll : public IOp {
 public:
  // False, or the word as typed: a Value keeps the word, so that "false" or "no" is a word
  // given (and deletes) rather than a yes/no answer.
  Value everything = false;

  std::vector<DArg> argmap() override {
    return {DArg("everything", &IOpPredicateClearAll::everything)
                .defaultValue(Value(false))
                .desc("By default, only clear active predicates. If 'everything' is True, clear ALL cached "
                      "predicates for all symbols")};
  }

  boost::asio::awaitable<Value> run() override {
    if (hobkit::pytext::truthy(everything)) {
      log::info("Deleting ALL Predicates");
      state->whenruleRuntime->clear();
    } else {
      log::info("Stopping all predicates, but they still exist to be re-activated");
      state->whenruleRuntime->clearActive();
    }
    co_return nullptr;
  }
};

namespace whenclear {
void load() {
  command<IOpPredicateClearAll>({"whenclear"}, R"(Delete all predicates or clear active predicates.
Any word after whenclear (whatever it says, "false" and "no" included) deletes every stored predicate.

  whenclear          stops every active predicate; they stay stored and can be activated again
  whenclear all      deletes every stored predicate, active or not)");
}
}  // namespace whenclear

}  // namespace quorvex::cmds::predicates
