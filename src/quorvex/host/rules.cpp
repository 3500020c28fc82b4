#include "quorvex/host/rules.hpp"

#include "quorvex/host/state.hpp"

namespace quorvex::host {

struct RuleWatcher::Impl {
  explicit Impl(State& s) : state(s) {}
  State& state;
  ActionRunner run;
};

RuleWatcher::RuleWatcher(State& state) : impl_(std::make_unique<Impl>(state)) {}
RuleWatcher::~RuleWatcher() = default;
void RuleWatcher::setActionRunner(ActionRunner run) { impl_->run = std::move(run); }
void RuleWatcher::setup(const dealwire::whenrule_runtime::Predicate&, std::string) {}
void RuleWatcher::step() {}

boost::asio::awaitable<void> State::predicateSetup(const dealwire::whenrule_runtime::Predicate&) { co_return; }

}  // namespace quorvex::host
