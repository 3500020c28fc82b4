// gsave: replaces the symbols of a quote group with the symbols given, each kept only after
// the broker qualified a contract for it, and once: words the same upper-cased name one symbol,
// kept in the spelling typed first. The line fails when a symbol was not kept; when none of the
// symbols given was, the group is left as it was. A line without symbols is refused (gdelete
// drops a group).
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/dispatch.hpp"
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
    return {groupWord(&IOpQuoteSave::group), DArg("*symbols", &IOpQuoteSave::symbols)};
  }

  // A group saved from no symbols would be emptied: no one asks that of a command that saves
  // symbols, so the line is refused, saying what it takes and what drops a group.
  void checkWords() override {
    if (symbols.empty())
      throw hobkit::dispatch::ArgError(fmt::format(
          "no symbols to save: gsave {} SYMBOL ... saves the symbols given as the group (at least one); "
          "gdelete {} drops the group. The group is left as it was.",
          group, group));
  }

  boost::asio::awaitable<Value> run() override {
    QualifiedSymbols q = co_await qualifySymbols(*state, symbols);
    Value out = Value::object();
    out["added"] = q.added;
    out["failed"] = q.failed;
    // Symbols given of which the broker knows none (a slip of the keyboard) replace nothing: the
    // group stays as it was, and the line names the words refused.
    if (q.added.empty() && !q.failed.empty())
      throw Failure(fmt::format("[{}] No symbol the broker knows among {}; the group is left as it was", group,
                                fmt::join(q.failed, " ")),
                    std::move(out));
    cache->set(groupKey(group), host::makeSet(q.added));
    log::info("[{}] {}", group, pretty(Value(q.added)));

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
and AAPL are one symbol, kept as first typed. When the broker knows none of them, the group is
left as it was. At least one symbol is given; gdelete drops a group.)");
}
}  // namespace gsave

}  // namespace quorvex::cmds::quote_mgmt
