// tintset: sets the colour style of the console's toolbar, kept per broker client in the cache
// (("colors", "client-<id>") -> {"colors": {"toolbar": style}}) and applied at once.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "quorvex/cmds/base.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

class IOpColors : public IOp {
 public:
  std::string style;

  std::vector<DArg> argmap() override { return {DArg("style", &IOpColors::style)}; }

  boost::asio::awaitable<Value> run() override {
    host::CacheKey cacheKey{"colors", fmt::format("client-{}", state->clientId)};
    Value cacheVal = Value::object();
    cacheVal["toolbar"] = style;
    Value stored = Value::object();
    stored["colors"] = std::move(cacheVal);
    cache->set(cacheKey, stored);
    state->updateToolbarStyle(style);
    co_return nullptr;
  }
};

namespace tintset {
void load() {
  command<IOpColors>({"tintset"}, R"(Set the color scheme for quotes display.

  tintset bg:ansiblue

The style is kept for this console's client id and used again at the next start.)");
}
}  // namespace tintset

}  // namespace quorvex::cmds::quote_mgmt
