// joblist: the host's background tasks (scale-in routines, recurring reporters, ...) still
// running, oldest first, as {"tasks": [{"name", "id"}, ...]}. Logs nothing.
#include <boost/asio/awaitable.hpp>

#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::tasks {

class IOpJobList : public IOp {
 public:
  boost::asio::awaitable<Value> run() override {
    Value tasks = Value::array();
    for (const auto& task : state->tasks()) tasks.push_back(Value{{"name", task.name}, {"id", task.id}});
    co_return Value{{"tasks", std::move(tasks)}};
  }
};

namespace joblist {
void load() {
  command<IOpJobList>({"joblist"}, R"(List all running background tasks.

  joblist   returns {"tasks": [{"name": ..., "id": ...}, ...]}, oldest first; jobcancel takes
            the ids.)");
}
}  // namespace joblist

}  // namespace quorvex::cmds::tasks
