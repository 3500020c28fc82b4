// gdelete: deletes whole quote groups (or client snapshots) from the cache.
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quote_mgmt/groups.hpp"
#include "quorvex/host/cache.hpp"

namespace quorvex::cmds::quote_mgmt {

namespace log = hobkit::log;

// Collects the typed words as a set of names and erases each name's cache entry without reading it
// first, so a group and a snapshot are treated alike and live quotes keep running.
class IOpQuoteGroupDelete : public IOp {
 public:
  // Duplicates collapse and names come out ascending: "tech energy tech" deletes energy, then
  // tech.
  std::set<std::string> groups;

  std::vector<DArg> argmap() override {
    return {DArg("*groups", &IOpQuoteGroupDelete::groups)
                .convert([](const hobkit::dispatch::Words& words) { return std::set<std::string>(words.begin(), words.end()); })
                .desc("quote group names to delete.")};
  }

  // Nothing to delete was named: the line fails.
  void checkWords() override {
    if (groups.empty()) throw Failure("No groups provided!");
  }

  boost::asio::awaitable<Value> run() override {
    for (const auto& name : groups) {
      log::info("Deleting quote group: {}", name);
      // One call per name: if one throws, earlier names were already erased and later ones are not
      // tried.
      cache->erase(groupKey(name));
    }
    co_return nullptr;
  }
};

namespace gdelete {
void load() {
  command<IOpQuoteGroupDelete>({"gdelete"}, R"(Delete an entire quote group.

  gdelete tech energy)");
}
}  // namespace gdelete

}  // namespace quorvex::cmds::quote_mgmt
