#include "hobkit/text.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class AddTest : public QuotesTest {};

TEST_F(AddTest, AddsQuotesReportsThemByDisplayNameAndRefreshesTheSnapshot) {
  Value r = run("add aapl {MSFT,SPY} NOSUCH");
  EXPECT_EQ(r, Value::parse(R"({"added": ["AAPL", "MSFT", "SPY"], "failed": ["NOSUCH"]})"));
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"AAPL", "MSFT", "SPY"}));
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"AAPL", "MSFT", "SPY"}));
  // The quotes show at once in the displayed list, in order.
  auto lines = host::quoteListLines(state(), 200);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 9), ":0   AAPL");
  EXPECT_EQ(lines[2].substr(0, 8), ":2   SPY");
}

TEST_F(AddTest, FailedHoldsEachUnknownSymbolOnceUpperCased) {
  Value r = run("add NOSUCH nosuch");
  EXPECT_EQ(r, Value::parse(R"({"added": [], "failed": ["NOSUCH"]})"));
  EXPECT_TRUE(liveKeys().empty());
  // Nothing was added, so the snapshot is not written.
  EXPECT_TRUE(snapshot().is_null());
}

// The snapshot shares its key with a group of the same name: a line that adds nothing must not
// replace what is stored there (a group the user saved as client-7, or the snapshot of quotes
// that are not live yet).
TEST_F(AddTest, ALineThatAddsNothingLeavesTheStoredSnapshotAlone) {
  const Value group = host::makeSet(std::vector<std::string>{"AAPL", "MSFT"});
  cache().set({"quotes", "client-7"}, group);
  for (const char* line : {"add NOSUCH", "add :5", "add SPY200101X"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(line)["added"], Value::array());
    EXPECT_EQ(snapshot(), group);
  }
  EXPECT_EQ(run("add NOSUCH AAPL")["added"], texts({"AAPL"}));
  EXPECT_EQ(symbolsOf(snapshot()), std::vector<std::string>{"AAPL"});
}

TEST_F(AddTest, NoWordsAddsNothingAndWritesNoSnapshot) {
  EXPECT_EQ(run("add"), Value::parse(R"({"added": [], "failed": []})"));
  EXPECT_TRUE(snapshot().is_null());
}

// Words the same upper-cased name one symbol: listed and quoted once.
TEST_F(AddTest, ASymbolAddedTwiceIsListedAndQuotedOnce) {
  EXPECT_EQ(run("add AAPL aapl"), Value::parse(R"({"added": ["AAPL"], "failed": []})"));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});
}

// An unknown symbol typed many times asks the broker once: one warning, not one per word.
TEST_F(AddTest, ASymbolTypedManyTimesIsQualifiedOnce) {
  std::string line = "add";
  for (int i = 0; i < 2'000; ++i) line += " nosuch aapl";
  Value r = run(line);
  EXPECT_EQ(r["failed"], texts({"NOSUCH"}));
  EXPECT_EQ(r["added"], texts({"AAPL"}));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});
  EXPECT_EQ(messages(Level::warning).size(), 1u);
}

// A request whose quote shows under another name than the text typed (the front month of a
// future, a row of the list) was still added and is not reported as failed.
TEST_F(AddTest, ARequestQuotedUnderAnotherNameIsNotFailed) {
  Value r = run("add /ES");
  ASSERT_EQ(r["added"].size(), 1u);
  std::string front = r["added"][0];
  EXPECT_EQ(front.substr(0, 3), "/ES");
  EXPECT_NE(front, "/ES");
  EXPECT_EQ(r["failed"], Value::array());

  r = run("add :0");
  EXPECT_EQ(r["added"], texts({front.c_str()}));
  EXPECT_EQ(r["failed"], Value::array());
}

TEST_F(AddTest, AnOptionIsAddedUnderItsCompactSymbol) {
  std::string opt = listedOption("SPY", "STK", "SPY");
  std::string lower = opt;
  for (char& c : lower) c = hobkit::text::toLowerAscii(c);
  Value r = run("add " + lower);
  EXPECT_EQ(r["added"], texts({opt.c_str()}));
  EXPECT_EQ(r["failed"], Value::array());
  EXPECT_EQ(liveKeys(), std::vector<std::string>{opt});
}

// An option typed by its underlying and trading class shows under the class's compact symbol:
// the quote is live, so the request is not failed.
TEST_F(AddTest, AnOptionTypedWithItsTradingClassIsNotFailed) {
  std::string weekly = listedOption("SPX", "IND", "SPXW");
  ASSERT_EQ(weekly.substr(0, 4), "SPXW");
  std::string typed = "spx" + weekly.substr(4) + "-SPXW";
  Value r = run("add " + typed);
  EXPECT_EQ(r["added"], texts({weekly.c_str()}));
  EXPECT_EQ(r["failed"], Value::array());
  EXPECT_EQ(liveKeys(), std::vector<std::string>{weekly});
}

TEST_F(AddTest, TextThatNamesNoContractFailsAndTheRestGoOn) {
  Value r = run("add SPY200101X AAPL");
  EXPECT_EQ(r, Value::parse(R"({"added": ["AAPL"], "failed": ["SPY200101X"]})"));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});
}

}  // namespace
}  // namespace quorvex::test
