// tintset: sets the colour style of the console's toolbar, kept per broker client in the cache
// (("colors", "client-<id>") -> {"colors": {"toolbar": style}}) and applied at once. A style with
// a word the toolbar cannot draw is refused, naming the word.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvex/cmds/base.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/state.hpp"
#include "quorvex/host/style.hpp"

namespace quorvex::cmds::quote_mgmt {

class IOpColors : public IOp {
 public:
  std::string style;

  std::vector<DArg> argmap() override { return {DArg("style", &IOpColors::style).withBlanks()}; }

  // A word the toolbar cannot draw is refused, and nothing is stored or applied.
  void checkWords() override {
    if (const std::vector<std::string> unknown = host::unknownStyleWords(style); !unknown.empty()) {
      std::vector<std::string> quoted;
      for (const auto& w : unknown) quoted.push_back("'" + w + "'");
      throw Failure(fmt::format("[tintset] {} {} the toolbar can draw; the style was not changed. Use {}",
                                fmt::join(quoted, ", "), unknown.size() == 1 ? "is no style word" : "are no style words",
                                host::kStyleWords));
    }
  }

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
  tintset "fg:#ff8800 bold"

Words: colours (red, ansiblue, brightred, #rrggbb, #rgb; bg: or fg: before one) and bold,
italic, underline, blink, reverse, hidden; a style with another word is refused. The style
is kept for this console's client id and used again at the next start.)");
}
}  // namespace tintset

}  // namespace quorvex::cmds::quote_mgmt
