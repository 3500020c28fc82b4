// gsave: replaces the symbols of a quote group with the symbols given, each kept only after
// the broker qualified a contract for it, and once: words the same upper-cased name one symbol,
// kept in the spelling typed first. The line fails when a symbol was not kept.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

class IOpQuoteSave : public IOp {
 public:
  std::string group;
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("group", &IOpQuoteSave::group), DArg("*symbols", &IOpQuoteSave::symbols)};
  }

  boost::asio::awaitable<Value> run() override {
    QualifiedSymbols q = co_await qualifySymbols(*state, symbols);
    cache->set(groupKey(group), host::makeSet(q.added));
    log::info("[{}] {}", group, pretty(Value(q.added)));

    Value out = Value::object();
    out["added"] = q.added;
    out["failed"] = q.failed;
    // A symbol the broker does not know fails the line; the answer names it, and the group
    // holds the symbols it does know.
    if (!q.failed.empty()) throw Failure("", std::move(out));
    co_return out;
  }
};

namespace gsave {
void load() {
  command<IOpQuoteSave>({"gsave"}, R"(Save current quotes to a named group for later restoration.

  gsave tech AAPL MSFT NVDA

The group holds exactly the symbols given that the broker knows, replacing what it held; aapl
and AAPL are one symbol, kept as first typed.)");
}
}  // namespace gsave

}  // namespace quorvex::cmds::quote_mgmt
