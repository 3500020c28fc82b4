// agenda-list (slist): lists the host scheduler's events. Logs how many there are, lets the
// scheduler report them (name, when, how far off) and returns their names in the scheduler's
// order. Reads the scheduler only; nothing is awaited.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::schedule {

namespace log = hobkit::log;

class IOpScheduleEventList : public IOp {
 public:
  boost::asio::awaitable<Value> run() override {
    const auto& scheduler = state->scheduler;
    log::info("Listing {} scheduled events by name...", scheduler.size());
    scheduler.report();

    Value names = Value::array();
    for (const auto& event : scheduler) names.push_back(event.name);
    const auto count = static_cast<std::int64_t>(names.size());
    co_return Value{{"events", std::move(names)}, {"count", count}};
  }
};

namespace agenda_list {
void load() {
  command<IOpScheduleEventList>({"agenda-list", "slist"}, R"(List all scheduled events.

  agenda-list   logs the host's scheduled events (when each runs, US/Eastern) and returns
                {"events": their names in the order they run, "count": how many}.)");
}
}  // namespace agenda_list

}  // namespace quorvex::cmds::schedule
