#pragma once
// Rule watching: the host side of the rule runtime. On every market step the watcher
// evaluates the condition of each active rule against its symbol's live quote and, when it
// holds, runs the rule's command lines through the dispatcher.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dealwire/whenrule_runtime.hpp"
#include "hobkit/value.hpp"

namespace quorvex::host {

class State;

// Runs one console command line for a rule and gives its result; its failure reaches the caller.
using ActionRunner = std::function<boost::asio::awaitable<hobkit::Value>(std::string line)>;

class RuleWatcher {
 public:
  explicit RuleWatcher(State& state);
  ~RuleWatcher();
  RuleWatcher(const RuleWatcher&) = delete;
  RuleWatcher& operator=(const RuleWatcher&) = delete;

  // How rule actions run (the host installs its dispatcher).
  void setActionRunner(ActionRunner run);

  // Readies a parsed rule for watching under the quote key of its subject symbol.
  void setup(const dealwire::whenrule_runtime::Predicate& rule, std::string quoteKey);

  // One market step: evaluates the active rules and fires those whose condition holds.
  void step();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvex::host
