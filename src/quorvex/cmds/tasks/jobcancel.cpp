// jobcancel: stops background tasks by the ids that joblist shows. Each id is handed to the
// host exactly as typed (the host matches it against the id's decimal text), once per
// occurrence; the answer sorts the typed ids into "cancelled" and "failed" in typed order.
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
      log::info("[{}] Stopping task...", id);
      (state->task_stop_id(std::string_view(id)) ? cancelled : failed).push_back(id);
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
