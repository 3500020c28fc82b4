#include "quorvex/cmds/quotes/quotes_fixture.hpp"

#include "hobkit/dispatch.hpp"

namespace quorvex::test {
namespace {

class RemoveTest : public QuotesTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("add AAPL MSFT NVDA AMD")["failed"], Value::array());
    log.clear();
  }
  Value removedOf(const Value& r) { return r["result"]["removed"]; }
  Value failedOf(const Value& r) { return r["result"]["failed"]; }
  bool subscribed(const std::string& symbol) { return th->broker().ticker(ib::Stock(symbol)) != nullptr; }
};

TEST_F(RemoveTest, EachWayOfNamingAQuoteRemovesItAndStopsItsMarketData) {
  // key, row, pattern and contract id, in one line
  auto msftId = state().quoteState.at("MSFT").contract().conId;
  Value r = run("rm aapl :2 am? " + std::to_string(msftId));
  EXPECT_EQ(removedOf(r), texts({"AAPL", "NVDA", "AMD", "MSFT"}));
  EXPECT_EQ(failedOf(r), Value::array());
  EXPECT_TRUE(liveKeys().empty());
  for (const char* s : {"AAPL", "MSFT", "NVDA", "AMD"}) EXPECT_FALSE(subscribed(s)) << s;
  EXPECT_EQ(messages(Level::info), (std::vector<std::string>{"[AAPL] Removed", "[NVDA] Removed: NVDA",
                                                             "[AMD] Removed (glob)", "[MSFT] Removed: MSFT"}));
  EXPECT_TRUE(messages(Level::error).empty());
  // The displayed list and the client snapshot follow at once.
  EXPECT_TRUE(state().quotesPositional().empty());
  EXPECT_EQ(snapshot(), Value::parse(R"({"contracts": []})"));
}

TEST_F(RemoveTest, NoWordsRemovesNothingButStillRefreshesTheSnapshot) {
  cache().erase({"quotes", "client-7"});
  EXPECT_EQ(run("remove"), Value::parse(R"({"result": {"removed": [], "failed": []}})"));
  EXPECT_EQ(liveKeys().size(), 4u);
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"AAPL", "MSFT", "NVDA", "AMD"}));
}

TEST_F(RemoveTest, PatternsMatchKeysInAnyCaseInTableOrder) {
  Value r = run("rm *a*");
  EXPECT_EQ(removedOf(r), texts({"AAPL", "NVDA", "AMD"}));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"MSFT"});

  r = run("rm Z* [");  // a pattern matching nothing; an unclosed bracket stands for itself
  EXPECT_EQ(removedOf(r), Value::array());
  EXPECT_EQ(failedOf(r), texts({"Z*", "["}));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"MSFT"});
}

// Every word names what the list showed when the command started: ":1 :2" are the second and
// third rows as the user saw them, whatever the removal of the first does to the rows.
TEST_F(RemoveTest, RowReferencesNameTheListAsItStoodAtTheStart) {
  Value r = run("rm :1 :2");
  EXPECT_EQ(removedOf(r), texts({"MSFT", "NVDA"}));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "AMD"}));
  // Now renumbered: AAPL is row 0, AMD row 1.
  r = run("rm :1");
  EXPECT_EQ(removedOf(r), texts({"AMD"}));
  r = run("rm :0 :1 :2");  // the way the console's clear names every row
  EXPECT_EQ(removedOf(r), texts({"AAPL"}));
  EXPECT_EQ(failedOf(r), texts({":1", ":2"}));
  EXPECT_TRUE(liveKeys().empty());
}

// The rows named on a line are the rows as the line started, even when another command
// renumbers the list while this one waits for the broker on an earlier word.
TEST_F(RemoveTest, RowsAreNotRenumberedUnderALineThatWaits) {
  std::vector<boost::asio::awaitable<Value>> runs;
  runs.push_back(th->dispatch().runop("rm NOSUCH :2"));  // waits on NOSUCH
  runs.push_back(th->dispatch().runop("rm :0"));         // meanwhile removes row 0 and renumbers
  auto results = th->wait(hobkit::dispatch::gather(std::move(runs)));
  EXPECT_EQ(removedOf(results[0]), texts({"NVDA"}));
  EXPECT_EQ(failedOf(results[0]), texts({"NOSUCH"}));
  EXPECT_EQ(removedOf(results[1]), texts({"AAPL"}));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"MSFT", "AMD"}));
}

// A word whose quote is gone by its turn (named twice, or a row no longer in the table) removes
// nothing: its market data is left alone and it is reported under "failed".
TEST_F(RemoveTest, AWordThatFindsNoLiveQuoteCancelsNothingAndIsReportedFailed) {
  Value r = run("rm :0 AAPL");
  EXPECT_EQ(removedOf(r), texts({"AAPL"}));
  EXPECT_EQ(failedOf(r), texts({"AAPL"}));
  EXPECT_TRUE(messages(Level::error).empty()) << "no second cancellation";

  // A row whose quote left the table behind the list's back: the subscription stays.
  state().quoteState.erase("MSFT");  // the list still shows it on row 0
  log.clear();
  r = run("rm :0");
  EXPECT_EQ(removedOf(r), Value::array());
  EXPECT_EQ(failedOf(r), texts({":0"}));
  EXPECT_TRUE(subscribed("MSFT"));
  EXPECT_TRUE(messages(Level::error).empty());
}

TEST_F(RemoveTest, AFailedCancellationIsLoggedAndTheQuoteStillGoes) {
  ASSERT_TRUE(th->broker().cancelMktData(ib::Stock("NVDA")));  // the broker no longer streams it
  log.clear();
  Value r = run("rm NVDA");
  EXPECT_EQ(removedOf(r), texts({"NVDA"}));
  auto errors = messages(Level::error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("Failed to unsubscribe for: STK NVDA", 0), 0u) << errors.back();
  EXPECT_FALSE(state().quoteState.contains("NVDA"));
}

TEST_F(RemoveTest, UnknownWordsAndMissingRowsAreFailedAndNothingChanges) {
  Value r = run("rm NOSUCH :9 :x");
  EXPECT_EQ(removedOf(r), Value::array());
  EXPECT_EQ(failedOf(r), texts({"NOSUCH", ":9", ":X"}));
  EXPECT_EQ(liveKeys().size(), 4u);
}

// A word that the host resolves to a contract that is not on the list names nothing: it is
// not subscribed on the way, nothing is removed, and it is listed under "failed".
TEST_F(RemoveTest, AResolvableWordNotOnTheListSubscribesNothing) {
  const auto tslaId = th.sim().qualifyNow(ib::Stock("TSLA")).conId;
  const Value before = snapshot();
  for (const std::string& word : {std::string("TSLA"), std::string("tsla"), std::to_string(tslaId)}) {
    SCOPED_TRACE(word);
    log.clear();
    Value r = run("rm " + word);
    EXPECT_EQ(removedOf(r), Value::array());
    EXPECT_EQ(failedOf(r), texts({host::upper(word).c_str()}));
    EXPECT_FALSE(subscribed("TSLA"));
    EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "MSFT", "NVDA", "AMD"}));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(messages(Level::info).empty());
  }
}

// A word in another form than the quote key still finds the live quote it resolves to.
TEST_F(RemoveTest, AWordResolvedToALiveQuoteUnderAnotherKeyRemovesIt) {
  std::string weekly = listedOption("SPX", "IND", "SPXW");
  ASSERT_EQ(run("add " + weekly)["failed"], Value::array());
  Value r = run("rm spx" + weekly.substr(4) + "-SPXW");
  EXPECT_EQ(removedOf(r), texts({weekly.c_str()}));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "MSFT", "NVDA", "AMD"}));
}

// A word given again names nothing new: each distinct word is resolved once, at its first place,
// so an unknown word repeated asks the broker and warns once, however often it is typed, and
// "failed" lists each distinct word that removed nothing once, in first-seen order.
TEST_F(RemoveTest, ARepeatedWordIsResolvedAndReportedOnce) {
  Value r = run("rm nosuch aapl NOSUCH :9 aapl nosuch AAPL :9 {nosuch,other} z* Z*");
  EXPECT_EQ(removedOf(r), texts({"AAPL"}));
  EXPECT_EQ(failedOf(r), texts({"NOSUCH", ":9", "OTHER", "Z*"}));
  EXPECT_EQ(messages(Level::warning).size(), 2u) << "one for NOSUCH, one for OTHER";
  EXPECT_EQ(messages(Level::info), std::vector<std::string>{"[AAPL] Removed"});
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"MSFT", "NVDA", "AMD"}));

  // A long line of one unknown word: one warning, one failed word.
  log.clear();
  std::string line = "rm";
  for (int i = 0; i < 20'000; ++i) line += " x";
  r = run(line);
  EXPECT_EQ(removedOf(r), Value::array());
  EXPECT_EQ(failedOf(r), texts({"X"}));
  EXPECT_EQ(messages(Level::warning).size(), 1u);
  EXPECT_EQ(liveKeys().size(), 3u);
}

TEST_F(RemoveTest, BraceGroupsExpandToSeveralWords) {
  Value r = run("remove {aapl,amd}");
  EXPECT_EQ(removedOf(r), texts({"AAPL", "AMD"}));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"MSFT", "NVDA"}));
}

}  // namespace
}  // namespace quorvex::test
