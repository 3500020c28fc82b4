// glist and gdelete.
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class GlistTest : public QuotesTest {};

// Stored entries are keyed by a pair, and glist takes those whose first part is "quotes". The
// entry written here shares the snapshot's name, client-7, but sits under "colors", so it must not
// be listed.
TEST_F(GlistTest, NoGroupsListsNothing) {
  cache().set({"colors", "client-7"}, Value::parse(R"({"colors": {"toolbar": "x"}})"));
  EXPECT_EQ(run("glist"), Value::parse(R"({"result": {"groups": {}}})"));
  EXPECT_EQ(messages(Level::info), std::vector<std::string>{"Groups: []"});
}

TEST_F(GlistTest, ListsGroupsAndSnapshotsWithTheirMembersAndLiveMembers) {
  run("add MSFT AAPL");  // the snapshot of client 7 now holds MSFT and AAPL
  // Live members are matched by exact spelling: "msft" is listed as a symbol but not as live,
  // although MSFT is being quoted. It also sorts after "NVDA", since capitals come before small
  // letters.
  cache().set({"quotes", "tech"}, host::makeSet(std::vector<std::string>{"NVDA", "AAPL", "msft"}));
  log.clear();

  Value r = run("glist");
  EXPECT_EQ(r, Value::parse(R"({"result": {"groups": {
      "client-7": {"symbols": ["AAPL", "MSFT"], "live": ["AAPL", "MSFT"]},
      "tech": {"symbols": ["AAPL", "NVDA", "msft"], "live": ["AAPL"]}}}})"));
  // The ids are read from the running quotes, so the expected log line depends on no fixed number.
  // AAPL's id comes first although MSFT was typed first.
  auto ids = state().quoteState.at("AAPL").contract().conId;
  auto msftId = state().quoteState.at("MSFT").contract().conId;
  auto info = messages(Level::info);
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0], "Groups: ['client-7', 'tech']");
  EXPECT_EQ(info[1], fmt::format("[client-7] Members (conIds): {} {}", ids, msftId));
  EXPECT_EQ(info[2].rfind("[client-7] Members: {'contracts': [Contract(conId=", 0), 0u) << info[2];
  EXPECT_EQ(info[3], "[tech] Members: {'AAPL', 'NVDA', 'msft'}");
}

TEST_F(GlistTest, NamedGroupsOnlyEachOnceAndMissingOnesEmpty) {
  cache().set({"quotes", "tech"}, host::makeSet(std::vector<std::string>{"AAPL"}));
  cache().set({"quotes", "other"}, host::makeSet(std::vector<std::string>{"SPY"}));
  // Names are made unique and sorted, so "tech" typed twice gives one entry and "nosuch" precedes
  // it. A name with nothing stored still gets an entry, with both lists empty, and "other" is left
  // out because it was not asked for.
  Value r = run("glist tech nosuch tech");
  EXPECT_EQ(r, Value::parse(R"({"result": {"groups": {
      "nosuch": {"symbols": [], "live": []},
      "tech": {"symbols": ["AAPL"], "live": []}}}})"));
  EXPECT_EQ(messages(Level::info)[0], "Groups: ['nosuch', 'tech']");
  EXPECT_EQ(messages(Level::info)[1], "[nosuch] Members: []");
}

TEST_F(GlistTest, OtherShapesOfStoredValues) {
  // A list keeps its duplicates, unlike a set: B, A, B is reported as A, B, B. Sorting must work
  // on a copy, or the stored order would change.
  cache().set({"quotes", "listed"}, Value::parse(R"(["B", "A", "B"])"));
  cache().set({"quotes", "mapping"}, Value::parse(R"({"x": 1})"));
  cache().set({"quotes", "number"}, Value::parse("7"));
  // One unreadable record beside a good one: the bad one costs a warning, and SPY is still listed.
  // The mapping without "contracts" and the bare number are listed with no symbols and draw no
  // warning.
  Value bad = Value::parse(R"({"contracts": ["junk"]})");
  bad["contracts"].push_back(host::contractValue(th.sim().qualifyNow(ib::Stock("SPY"))));
  cache().set({"quotes", "client-9"}, bad);
  Value r = run("glist");
  EXPECT_EQ(r, Value::parse(R"({"result": {"groups": {
      "client-9": {"symbols": ["SPY"], "live": []},
      "listed": {"symbols": ["A", "B", "B"], "live": []},
      "mapping": {"symbols": [], "live": []},
      "number": {"symbols": [], "live": []}}}})"));
  EXPECT_EQ(messages(Level::warning), std::vector<std::string>{"[client-9] Not a contract, left out: 'junk'"});
  EXPECT_EQ(stored("listed"), Value::parse(R"(["B", "A", "B"])")) << "the stored list is not changed";
}

class GdeleteTest : public QuotesTest {};

TEST_F(GdeleteTest, DeletesTheNamedEntriesInAscendingOrder) {
  run("add AAPL");
  cache().set({"quotes", "tech"}, host::makeSet(std::vector<std::string>{"AAPL"}));
  cache().set({"quotes", "keep"}, host::makeSet(std::vector<std::string>{"SPY"}));
  // Same name under another first key part: deleting the group "tech" must leave this entry alone.
  cache().set({"colors", "tech"}, Value::parse(R"({"colors": {"toolbar": "x"}})"));
  log.clear();

  // Four words give three deletions, since the repeated "tech" counts once. "nosuch" is announced
  // like the others although nothing is stored under it.
  EXPECT_TRUE(run("gdelete tech client-7 tech nosuch").is_null());
  EXPECT_EQ(messages(Level::info), (std::vector<std::string>{"Deleting quote group: client-7",
                                                             "Deleting quote group: nosuch",
                                                             "Deleting quote group: tech"}));
  EXPECT_TRUE(stored("tech").is_null());
  EXPECT_TRUE(snapshot().is_null());
  EXPECT_FALSE(stored("keep").is_null());
  EXPECT_FALSE(cache().get({"colors", "tech"}).is_null());
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"}) << "live quotes stay";
  // Only "keep" is left, which also shows that the AAPL quote still running does not bring the
  // client-7 snapshot back.
  EXPECT_EQ(run("glist")["result"]["groups"].size(), 1u);
}

TEST_F(GdeleteTest, NoNamesIsAnError) {
  EXPECT_TRUE(run("gdelete").is_null());
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"No groups provided!"});
}

}  // namespace
}  // namespace quorvex::test
