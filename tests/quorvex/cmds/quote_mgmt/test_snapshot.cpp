// gsnapshot and gloadsnapshot: the client quote snapshot in the cache.
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

#include "quorvex/host/host.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::test {
namespace {

// Lets a test put a snapshot for any client straight into the cache, without running gsnapshot
// first. The commands run as client 7, so an entry under another id stands for another console's
// snapshot.
class SnapshotTest : public QuotesTest {
 protected:
  Value contractsValue(std::initializer_list<ib::Contract> cs) {
    Value list = Value::array();
    for (const auto& c : cs) list.push_back(host::contractValue(c));
    Value out = Value::object();
    out["contracts"] = std::move(list);
    return out;
  }
};

TEST_F(SnapshotTest, AnEmptyQuoteTableGivesAnEmptySnapshotThatLoads) {
  // gsnapshot answers null even when it succeeds, so the tests read the cache entry to see its
  // effect. An empty table still writes an entry, which is why the load after it answers true.
  EXPECT_TRUE(run("gsnapshot").is_null());
  EXPECT_EQ(snapshot(), Value::parse(R"({"contracts": []})"));
  EXPECT_EQ(run("gloadsnapshot"), Value(true));
  EXPECT_EQ(messages(Level::info), std::vector<std::string>{"Restored 0 quotes from snapshot"});
}

TEST_F(SnapshotTest, StoresEachLiveContractOnceInTableOrder) {
  run("add MSFT AAPL");
  // A second key holding the same contract: stored once.
  state().quoteState.insert("AAPL-AGAIN", state().quoteState.get("AAPL"));
  // The table now has three keys but two distinct contracts, so two are expected, each at the
  // place of its first key.
  run("gsnapshot");
  auto cs = contractsOf(snapshot());
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0], state().quoteState.at("MSFT").contract());
  EXPECT_EQ(cs[1], state().quoteState.at("AAPL").contract());
}

// Contracts not yet qualified all carry the id 0; each is a quote of its own and is kept.
TEST_F(SnapshotTest, EveryUnqualifiedContractIsKept) {
  // add gives AAPL an id of its own, while FOO and BAR go in directly and both keep id 0. Dropping
  // duplicates by id alone would lose BAR.
  run("add AAPL");
  state().addQuoteFromContract(ib::Stock("FOO"));
  state().addQuoteFromContract(ib::Stock("BAR"));
  run("gsnapshot");
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"AAPL", "FOO", "BAR"}));
}

TEST_F(SnapshotTest, LoadsThisClientsOrAnotherClientsSnapshot) {
  cache().set({"quotes", "client-3"}, contractsValue({th.sim().qualifyNow(ib::Stock("NVDA"))}));
  cache().set({"quotes", "client-7"}, contractsValue({th.sim().qualifyNow(ib::Stock("AMD"))}));

  // The 9 is ignored: client-9 has no entry, and the load still succeeds from client-3.
  EXPECT_EQ(run("gloadsnapshot 3 9"), Value(true));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"NVDA"});
  // Without a word the console's own entry, client-7, is read. Loading adds to the live quotes
  // rather than replacing them, so NVDA stays ahead of AMD.
  EXPECT_EQ(run("gloadsnapshot"), Value(true));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"NVDA", "AMD"}));
  // Both words are read as the number 7 and so find client-7; pasted into the key as typed they
  // would find no entry.
  for (const char* word : {"007", "+7"}) EXPECT_EQ(run(std::string("gloadsnapshot ") + word), Value(true)) << word;
  EXPECT_EQ(liveKeys().size(), 2u);  // quoted already: nothing new
}

TEST_F(SnapshotTest, NothingToLoadAnswersFalse) {
  EXPECT_EQ(run("gloadsnapshot 5"), Value(false));
  // A quote group named like a snapshot is no snapshot.
  cache().set({"quotes", "client-3"}, host::makeSet(std::vector<std::string>{"AAPL"}));
  EXPECT_EQ(run("gloadsnapshot 3"), Value(false));
  // Neither false answer logs anything, whether the entry is missing or of another kind.
  EXPECT_TRUE(log.messages().empty());
  // A mapping without contracts loads nothing, successfully.
  cache().set({"quotes", "client-4"}, Value::parse(R"({"other": 1})"));
  EXPECT_EQ(run("gloadsnapshot 4"), Value(true));
  EXPECT_EQ(messages(Level::info), std::vector<std::string>{"Restored 0 quotes from snapshot"});
  EXPECT_TRUE(liveKeys().empty());
}

TEST_F(SnapshotTest, AClientIdThatIsNoNumberIsRefused) {
  EXPECT_TRUE(run("gloadsnapshot x").is_null());
  ASSERT_EQ(messages(Level::error).size(), 1u);
  EXPECT_NE(messages(Level::error)[0].find("otherClientId"), std::string::npos) << messages(Level::error)[0];
}

TEST_F(SnapshotTest, AMalformedSnapshotIsReportedAndLeftAsItIs) {
  Value bad = contractsValue({th.sim().qualifyNow(ib::Stock("AAPL"))});
  // The bad element stands between two good contracts, so a load that quoted as it read would
  // leave AAPL live.
  bad["contracts"].push_back("not a contract");
  bad["contracts"].push_back(host::contractValue(th.sim().qualifyNow(ib::Stock("MSFT"))));
  cache().set({"quotes", "client-3"}, bad);

  EXPECT_EQ(run("gloadsnapshot 3"), Value(false));
  EXPECT_EQ(messages(Level::warning).size(), 1u);
  EXPECT_TRUE(liveKeys().empty()) << "nothing is quoted from a snapshot that does not read";
  EXPECT_EQ(stored("client-3"), bad);

  cache().set({"quotes", "client-4"}, Value::parse(R"({"contracts": 5})"));
  EXPECT_EQ(run("gloadsnapshot 4"), Value(false));
  EXPECT_EQ(th->dispatch().d.failures(), 2u);  // neither snapshot was loaded
}

// The snapshot and the groups live in the data directory: a console started again on it
// finds them.
TEST(SnapshotRestart, GroupsAndTheSnapshotSurviveARestart) {
  hobkit::log::Capture log;
  testsupport::ScratchDir dir;
  auto options = [&] {
    host::HostOptions o;
    o.commands = quorvex::cmds::programCommands();
    o.dataDir = dir.path();
    o.clientId = 7;
    o.clock = host::Clock::fixed(defaultTestTime());
    o.broker = steppedBroker(o);
    return o;
  };
  {
    // The inner scope ends the first host before the second opens the same directory. gsnapshot is
    // not run here: add writes the snapshot itself.
    host::Host first(options());
    first.run("add AAPL SPY");
    first.run("gadd tech AAPL MSFT");
  }
  host::Host second(options());
  // A new host starts with no quotes; the snapshot is read when gloadsnapshot asks for it.
  EXPECT_TRUE(second.state().quoteState.empty());
  EXPECT_EQ(second.run("gloadsnapshot"), Value(true));
  EXPECT_EQ(second.state().quoteState.keys(), (std::vector<std::string>{"AAPL", "SPY"}));
  Value listed = second.run("glist tech");
  EXPECT_EQ(listed["result"]["groups"]["tech"], Value::parse(R"({"symbols": ["AAPL", "MSFT"], "live": ["AAPL"]})"));
}

}  // namespace
}  // namespace quorvex::test
