/*
 * Checks how grestore turns a stored entry into live quotes, using the fixture's cache and
 * simulated broker. Tests store an entry under "quotes", through gadd or directly, then run the
 * command and look at its true or false result, the live keys and the log. A set of symbols is
 * handed to add, while an entry holding contracts has those contracts quoted. A missing, empty or
 * unusable entry gives false and an error.
 */
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class GrestoreTest : public QuotesTest {};

TEST_F(GrestoreTest, RunsAddWithEveryMemberAndLeavesTheGroupAsItIs) {
  run("gadd tech AAPL msft NVDA");
  Value before = stored("tech");
  EXPECT_EQ(run("grestore tech"), Value(true));
  // "msft" is stored as typed and sorts after the capitals, so it is added last, yet its live key
  // is "MSFT".
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "NVDA", "MSFT"}));  // the set's order
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"AAPL", "NVDA", "MSFT"}));
  EXPECT_EQ(stored("tech"), before);
}

TEST_F(GrestoreTest, NoGroupOrAnEmptyOneRunsNothing) {
  cache().set({"quotes", "empty"}, host::makeSet(std::vector<std::string>{}));
  cache().set({"quotes", "tech"}, host::makeSet(std::vector<std::string>{"AAPL"}));
  // "TECH" fails although "tech" is stored: group names are case-sensitive, unlike symbols. The
  // stored empty set gets the same error as a missing group.
  for (const char* name : {"nosuch", "empty", "TECH"}) {
    log.clear();
    EXPECT_EQ(run(std::string("grestore ") + name), Value(false)) << name;
    EXPECT_EQ(messages(Level::error), std::vector<std::string>{std::string("No quote group found for name: ") + name});
  }
  EXPECT_TRUE(liveKeys().empty());
  EXPECT_TRUE(snapshot().is_null());
}

TEST_F(GrestoreTest, AMemberWithBlanksReachesAddAsOneWord) {
  // Written by hand: add sees "AAPL MSFT" as one symbol, which names no contract.
  cache().set({"quotes", "odd"}, host::makeSet(std::vector<std::string>{"AAPL MSFT", "SPY"}));
  EXPECT_EQ(run("grestore odd"), Value(true));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"SPY"});
}

// True means that the group had members and add was run, not that a quote started.
TEST_F(GrestoreTest, TheResultIsTrueEvenWhenAddAddsNothing) {
  cache().set({"quotes", "gone"}, host::makeSet(std::vector<std::string>{"NOSUCH"}));
  EXPECT_EQ(run("grestore gone"), Value(true));
  EXPECT_TRUE(liveKeys().empty());
}

// A client snapshot holds contracts: restoring it quotes each stored contract.
TEST_F(GrestoreTest, ASnapshotHasItsContractsQuoted) {
  run("add MSFT SPY");
  run("rm MSFT SPY");
  // With nothing live beforehand, the keys checked below can only come from the restore.
  ASSERT_TRUE(liveKeys().empty());
  Value snap = Value::object();
  snap["contracts"] = Value::array({host::contractValue(th.sim().qualifyNow(ib::Stock("MSFT"))),
                                    host::contractValue(th.sim().qualifyNow(ib::Stock("SPY")))});
  cache().set({"quotes", "client-3"}, snap);
  log.clear();

  EXPECT_EQ(run("grestore client-3"), Value(true));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"MSFT", "SPY"}));
  // The entry is a mapping, so taking its keys as members would hand the word "contracts" to add
  // as a symbol.
  EXPECT_FALSE(log.contains("CONTRACTS"));
  EXPECT_TRUE(log.contains("[client-3] Restored 2 quotes from snapshot"));
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"MSFT", "SPY"}));
  // The restore updates this client's own snapshot, client-7, and leaves the client-3 entry it
  // read unchanged.
  EXPECT_EQ(stored("client-3"), snap);
}

TEST_F(GrestoreTest, AValueOfAnotherShapeIsReported) {
  // A bare number is present but is no group, so the error shows the value held instead of saying
  // that no group was found.
  cache().set({"quotes", "odd"}, Value::parse("42"));
  EXPECT_EQ(run("grestore odd"), Value(false));
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"[odd] Not a quote group (it holds 42)"});
  EXPECT_EQ(th->dispatch().d.failures(), 1u);
}

}  // namespace
}  // namespace quorvex::test
