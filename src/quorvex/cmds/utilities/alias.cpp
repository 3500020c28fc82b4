// alias: fixed names for short bundles of command lines. Alone it lists them; with a name it
// runs that alias's lines all at once and answers their results in line order. A name that is
// not in the table fails the line (one error line, the error mapping as its answer); a line of
// the alias that fails fails the alias's line too.
#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/cmds/base.hpp"

namespace quorvex::cmds::utilities {

namespace log = hobkit::log;

class IOpAlias : public IOp {
 public:
  std::string cmd;
  std::vector<std::string> args;

  std::vector<DArg> argmap() override {
    return {DArg("cmd", &IOpAlias::cmd).defaultValue(""), DArg("*args", &IOpAlias::args)};
  }

  // A name that is not in the table is refused before anything runs: the line fails, its
  // answer the error mapping.
  void checkWords() override {
    const Value aliases = table();
    if (cmd.empty() || aliases.contains(cmd)) return;
    std::vector<std::string> names;
    for (auto it = aliases.begin(); it != aliases.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    Value out = Value::object();
    out["error"] = "Alias '" + cmd + "' not found";
    out["available_aliases"] = names;
    out["action"] = "error";
    throw Failure(fmt::format("[alias {}] Not found? Available aliases: {}", cmd, hobkit::pytext::str(Value(names))),
                  std::move(out));
  }

  boost::asio::awaitable<Value> run() override {
    const Value aliases = table();

    if (cmd.empty()) {
      Value out = Value::object();
      out["aliases"] = aliases;
      out["action"] = "list";
      co_return out;
    }

    const Value& entry = aliases[cmd];
    log::info("[alias {}] Running: {}", cmd, hobkit::pytext::str(entry));

    std::vector<boost::asio::awaitable<Value>> runs;
    for (const auto& line : entry["async"]) {
      std::istringstream in(line.get<std::string>());
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.empty()) continue;
      std::string text = fmt::format("{}", fmt::join(words.begin() + 1, words.end(), " "));
      runs.push_back(runoplive(words.front(), text));
    }
    std::vector<Value> results = co_await hobkit::dispatch::gather(std::move(runs));

    Value out = Value::object();
    out["alias"] = cmd;
    out["commands"] = entry["async"];
    out["results"] = Value(std::move(results));
    out["action"] = "execute";
    co_return out;
  }

 private:
  // Alias name -> {"async": [command lines run together]}.
  static Value table() {
    auto lines = [](std::initializer_list<const char*> ls) {
      Value entry = Value::object();
      entry["async"] = Value::array();
      for (const char* l : ls) entry["async"].push_back(l);
      return entry;
    };
    Value t = Value::object();
    t["buy-spx"] = lines({"fast spx c :1 0 :2*"});
    t["sell-spx"] = lines({"evict SPXW* -1 0"});
    t["evict"] = lines({"evict * -1 0"});
    t["clear-quotes"] = lines({"gremove blahblah SPXW*"});
    return t;
  }
};

namespace alias {
void load() {
  command<IOpAlias>({"alias"}, R"(Execute or list command aliases.

  alias                 lists the aliases and their command lines
  alias clear-quotes    runs the alias's lines together and answers their results

Aliases: buy-spx (fast spx c :1 0 :2*), sell-spx (evict SPXW* -1 0),
evict (evict * -1 0), clear-quotes (gremove blahblah SPXW*).)");
}
}  // namespace alias

}  // namespace quorvex::cmds::utilities
