// unset: removes a console variable (the host keeps them in its state).
#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

class IOpUnSetEnvironment : public IOp {
 public:
  std::string key;

  std::vector<DArg> argmap() override { return {DArg("key", &IOpUnSetEnvironment::key).defaultValue("")}; }

  // No name: nothing is removed, and the line fails saying so.
  void checkWords() override {
    if (key.empty()) throw Failure("No variable name given");
  }

  boost::asio::awaitable<Value> run() override {
    // A name that no variable has is no failure: afterwards there is no such variable either.
    state->updateGlobalStateVariable(key, "");
    co_return nullptr;
  }
};

namespace unset {
void load() {
  command<IOpUnSetEnvironment>({"unset"}, R"(Remove an environment variable.

  unset NAME   removes the console variable NAME.)");
}
}  // namespace unset

}  // namespace quorvex::cmds::utilities
