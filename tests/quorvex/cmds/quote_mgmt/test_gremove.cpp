#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class GremoveTest : public QuotesTest {
 protected:
  void setGroup(const std::string& name, std::vector<std::string> members) {
    cache().set({"quotes", name}, host::makeSet(members));
  }
  Value members(const std::string& group) {
    Value v = stored(group);
    return host::isSet(v) ? *v.begin() : v;
  }
};

TEST_F(GremoveTest, PatternsDropMatchingMembersOfASet) {
  struct Case {
    const char* line;
    Value left;
    std::size_t dropped;
  };
  const std::vector<std::string> group = {"AAPL", "AAPL260716C00155000", "AAPL260716C00160000", "MSFT"};
  const Case cases[] = {
      {"gremove mygroup AAPL*", texts({"MSFT"}), 3},
      {"gremove mygroup AAPL", texts({"AAPL260716C00155000", "AAPL260716C00160000", "MSFT"}), 1},
      {"qrm mygroup AAPL2607??C* MS[A-Z]T", texts({"AAPL"}), 3},
      {"gremove mygroup AAPL AAPL", texts({"AAPL260716C00155000", "AAPL260716C00160000", "MSFT"}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    setGroup("mygroup", group);
    log.clear();
    EXPECT_TRUE(run(c.line).is_null());
    EXPECT_EQ(members("mygroup"), c.left);
    std::size_t dropped = 0;
    for (const auto& m : messages(Level::info)) dropped += m.rfind("Dropping quote: ", 0) == 0;
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_FALSE(log.contains("Removing quotes")) << "symbol texts carry no ids: remove does not run";
  }
}

TEST_F(GremoveTest, NothingMatchedStoresTheGroupBackAndWarns) {
  setGroup("mygroup", {"AAPL", "MSFT"});
  for (const char* line : {"gremove mygroup aapl", "gremove mygroup"}) {
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    run(line);
    EXPECT_EQ(members("mygroup"), texts({"AAPL", "MSFT"})) << line;
    EXPECT_EQ(messages(Level::warning), std::vector<std::string>{"No matching symbols found?"}) << line;
    // A pattern that matches nothing fails the line; no pattern asks for nothing.
    EXPECT_EQ(th->dispatch().d.failures() - failures, std::string(line) == "gremove mygroup" ? 0u : 1u) << line;
  }
  // Emptied, the entry stays.
  run("gremove mygroup *");
  EXPECT_EQ(members("mygroup"), Value::array());
}

TEST_F(GremoveTest, AListShapedGroupKeepsItsShape) {
  cache().set({"quotes", "listed"}, Value::parse(R"(["A", "B", "A"])"));
  run("gremove listed A");
  EXPECT_EQ(stored("listed"), Value::parse(R"(["B"])"));
  cache().set({"quotes", "listed"}, Value::parse(R"(["A", "B", "A"])"));
  run("gremove listed B");
  EXPECT_EQ(stored("listed"), Value::parse(R"(["A", "A"])"));
  cache().set({"quotes", "odd"}, Value::parse(R"({"x": "AAPL"})"));
  log.clear();
  run("gremove odd *");
  EXPECT_EQ(stored("odd"), Value::parse(R"({"x": "AAPL"})"));
  EXPECT_EQ(messages(Level::warning), std::vector<std::string>{"No matching symbols found?"});
}

// A client snapshot: contracts are matched by symbol, dropped from the snapshot, and their
// live quotes are removed by running remove with their ids.
TEST_F(GremoveTest, ASnapshotLosesTheMatchedContractsAndTheirLiveQuotes) {
  run("add AAPL MSFT SPY");
  auto aaplId = state().quoteState.at("AAPL").contract().conId;
  log.clear();

  run("gremove client-7 AAPL");
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"MSFT", "SPY"}));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"MSFT", "SPY"}));
  auto info = messages(Level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Dropping quote: AAPL"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), fmt::format("Removing quotes: AAPL -> {}", aaplId)), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), fmt::format("rm {}", aaplId)), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "[AAPL] Removed: AAPL"), info.end());
}

// Contracts not yet qualified carry the id 0, which names no contract: only the matched
// records leave the snapshot, their live quotes are found by key, and remove never sees a 0.
TEST_F(GremoveTest, UnqualifiedSnapshotContractsAreTakenOutOneByOne) {
  run("add AAPL");
  state().addQuoteFromContract(ib::Stock("FOO"));
  state().addQuoteFromContract(ib::Stock("BAR"));
  run("gsnapshot");
  ASSERT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"AAPL", "FOO", "BAR"}));
  log.clear();

  run("gremove client-7 FOO");
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "BAR"}));
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"AAPL", "BAR"}));
  EXPECT_FALSE(log.contains("rm 0"));
  EXPECT_TRUE(log.contains("rm \"FOO\""));

  // Not live: the record goes, nothing is removed.
  Value snap = snapshot();
  snap["contracts"].push_back(host::contractValue(ib::Stock("BAZ")));
  cache().set({"quotes", "client-7"}, snap);
  log.clear();
  run("gremove client-7 BAZ");
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"AAPL", "BAR"}));
  EXPECT_FALSE(log.contains("rm "));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "BAR"}));
}

// A snapshot edited by hand: what cannot be read as a contract is kept and named, and a
// "contracts" that is no list leaves the entry exactly as it was.
TEST_F(GremoveTest, AMalformedSnapshotLosesNothingButWhatMatched) {
  Value snap = Value::object();
  snap["contracts"] = Value::array({Value("junk"), host::contractValue(th.sim().qualifyNow(ib::Stock("AAPL"))),
                                    host::contractValue(th.sim().qualifyNow(ib::Stock("MSFT")))});
  cache().set({"quotes", "client-3"}, snap);
  run("gremove client-3 AAPL");
  Value left = stored("client-3");
  ASSERT_EQ(left["contracts"].size(), 2u);
  EXPECT_EQ(left["contracts"][0], "junk");
  EXPECT_EQ(host::contractFrom(left["contracts"][1]).symbol, "MSFT");
  EXPECT_EQ(messages(Level::warning).size(), 1u);

  cache().set({"quotes", "client-4"}, Value::parse(R"({"contracts": 5})"));
  log.clear();
  const std::size_t failures = th->dispatch().d.failures();
  run("gremove client-4 *");
  EXPECT_EQ(stored("client-4"), Value::parse(R"({"contracts": 5})"));
  EXPECT_EQ(messages(Level::error).size(), 1u);
  EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
}

// No group of that name: the patterns pick live quotes by key, and the cache is not written. That
// is said as a warning: the line goes on and is done, so nothing is logged at error level.
TEST_F(GremoveTest, AMissingGroupStandsForTheLiveQuoteList) {
  std::string spxw = listedOption("SPX", "IND", "SPXW");
  std::string spxwPut = listedOption("SPX", "IND", "SPXW", "P");
  run("add AAPL " + spxw + " " + spxwPut);
  ASSERT_EQ(liveKeys().size(), 3u);
  log.clear();

  run("gremove blahblah SPXW*");
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});
  EXPECT_TRUE(stored("blahblah").is_null());
  const std::string noGroup = "[blahblah] No quote group found so using live quote list...";
  EXPECT_EQ(messages(Level::warning), std::vector<std::string>{noGroup});
  EXPECT_TRUE(messages(Level::error).empty()) << ::testing::PrintToString(messages(Level::error));
  EXPECT_EQ(symbolsOf(snapshot()), std::vector<std::string>{"AAPL"});

  // Nothing left to remove is no failure, as with rm of a word that names no quote: a warning,
  // and the line (and the alias clear-quotes that runs it) is done.
  for (const char* line : {"gremove blahblah SPXW*", "alias clear-quotes"}) {
    SCOPED_TRACE(line);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    run(line);
    EXPECT_EQ(messages(Level::warning), (std::vector<std::string>{noGroup, "No matching symbols found?"}));
    EXPECT_TRUE(messages(Level::error).empty()) << ::testing::PrintToString(messages(Level::error));
    EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});
    EXPECT_EQ(th->dispatch().d.failures(), failures);
  }
}

// A group that is stored but empty (its last member removed, or written so by hand) is still a
// group: it matches nothing, is stored back as it was, and no live quote is touched.
TEST_F(GremoveTest, AStoredEmptyGroupMatchesNothingAndLeavesTheLiveQuotes) {
  setGroup("tech", {"AAPL"});
  run("gremove tech AAPL");
  ASSERT_EQ(members("tech"), Value::array());

  cache().set({"quotes", "listed"}, Value::array());
  cache().set({"quotes", "mapping"}, Value::object());
  cache().set({"quotes", "nothing"}, Value());
  for (const char* name : {"tech", "listed", "mapping", "nothing"}) {
    SCOPED_TRACE(name);
    const Value before = stored(name);
    ASSERT_TRUE(cache().contains({"quotes", name}));
    ASSERT_EQ(run("add AAPL MSFT")["added"], texts({"AAPL", "MSFT"}));
    log.clear();
    EXPECT_TRUE(run(fmt::format("gremove {} *", name)).is_null());
    EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "MSFT"}));
    EXPECT_EQ(stored(name), before);
    EXPECT_TRUE(cache().contains({"quotes", name}));
    EXPECT_TRUE(messages(Level::error).empty());
    EXPECT_EQ(messages(Level::warning), std::vector<std::string>{"No matching symbols found?"});
    EXPECT_FALSE(log.contains("Dropping quote"));
  }
}

}  // namespace
}  // namespace quorvex::test
