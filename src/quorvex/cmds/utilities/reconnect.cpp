// reconnect: drops the broker connection. The host then connects again by itself
// (State::onDisconnected), unless a stop word marked the console as exiting first.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;

class IOpReconnect : public IOp {
 public:
  bool shutdown = false;

  std::vector<DArg> argmap() override {
    return {DArg("shutdown", &IOpReconnect::shutdown)
                .defaultValue(false)
                .convert([](const std::string& word) {
                  // Any word that is not a stop word means no stop.
                  const std::string w = host::upper(word);
                  return w == "STOP" || w == "TRUE" || w == "SHUTDOWN" || w == "GOODBYE" || w == "BYE";
                })
                .desc("Whether to disconnect but NOT reconnect")};
  }

  boost::asio::awaitable<Value> run() override {
    // The leave is asked first: the host's handling of the dropped connection reads it, and from
    // then on no further line starts and no order goes out (a rule's next action among them).
    if (shutdown) state->leave.ask(host::Leave::Why::exiting);
    const std::string what = ib->disconnect();
    log::warning("{}", what);
    co_return nullptr;
  }
};

namespace reconnect {
void load() {
  command<IOpReconnect>({"reconnect"}, R"(Run a full gateway reconnect cycle.

  reconnect        drops the connection; the console connects again by itself
  reconnect stop   drops it for good and leaves the console (also: true, shutdown, goodbye, bye))");
}
}  // namespace reconnect

}  // namespace quorvex::cmds::utilities
