// jobcancel: stops background tasks by the ids that joblist shows. Each id is handed to the
// host exactly as typed (the host matches it against the id's decimal text), once per
// occurrence; the answer sorts the typed ids into "cancelled" and "failed" in typed order, and
// one line per id says what happened: the task stopped, or no running task has that id.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::tasks {

namespace log = hobkit::log;

class IOpJobCancel : public IOp {
 public:
  std::vector<std::string> ids;

  std::vector<DArg> argmap() override { return {DArg("*ids", &IOpJobCancel::ids)}; }

  boost::asio::awaitable<Value> run() override {
    Value cancelled = Value::array();
    Value failed = Value::array();
    for (const auto& id : ids) {
      // The task's record, for its name in the line; the stop itself decides the outcome.
      std::optional<host::HostTaskInfo> task;
      for (const auto& t : state->tasks())
        if (std::to_string(t.id) == id) task = t;
      if (state->task_stop_id(std::string_view(id))) {
        log::info("[{}] Stopped {}", id, task ? host::to_string(*task) : "task " + id);
        cancelled.push_back(id);
      } else {
        log::warning("[{}] No running task has the id {}; nothing stopped (joblist lists the ids)", id, id);
        failed.push_back(id);
      }
    }
    co_return Value{{"cancelled", std::move(cancelled)}, {"failed", std::move(failed)}};
  }
};

namespace jobcancel {
void load() {
  command<IOpJobCancel>({"jobcancel"}, R"(Cancel one or more background tasks by ID.

  jobcancel 3 5   stops tasks 3 and 5 (ids as joblist shows them); returns
                  {"cancelled": [...], "failed": [...]} with the ids as typed.)");
}
}  // namespace jobcancel

}  // namespace quorvex::cmds::tasks
