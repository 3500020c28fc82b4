// alias, with stand-ins for the order commands it runs (fast, evict) beside the real command
// table, on a host with the simulated broker.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

bool g_fail = false;

// Answers the words it was given, or fails when the test says so.
struct IOpOrderStandIn : cmds::IOp {
  std::vector<std::string> words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpOrderStandIn::words)}; }
  boost::asio::awaitable<Value> run() override {
    if (g_fail) throw std::runtime_error("order refused");
    Value out = Value::object();
    out["ran"] = commandWord();
    out["words"] = words;
    co_return out;
  }
};

class AliasTest : public QuotesTest {
 protected:
  AliasTest() {
    g_fail = false;
    standIn_ = cmds::makeOpClass<IOpOrderStandIn>({"fast", "evict"}, "");
    hobkit::dispatch::CmdTable table = cmds::CMD_TABLE();
    table["orders"]["fast"] = standIn_.get();
    table["orders"]["evict"] = standIn_.get();
    d_ = dispatcherOver(std::move(table));
  }
  // A dispatcher over `table` that lends the test host's objects to every command.
  std::unique_ptr<hobkit::dispatch::Dispatch> dispatcherOver(hobkit::dispatch::CmdTable table) {
    return th.dispatcherOver(std::move(table));
  }
  Value alias(const std::string& text) { return th->wait(d_->runop("alias " + text)); }

  std::shared_ptr<const hobkit::dispatch::OpClass> standIn_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

TEST_F(AliasTest, AloneItListsTheAliases) {
  EXPECT_EQ(alias(""), Value::parse(R"({"aliases": {
      "buy-spx": {"async": ["fast spx c :1 0 :2*"]},
      "sell-spx": {"async": ["evict SPXW* -1 0"]},
      "evict": {"async": ["evict * -1 0"]},
      "clear-quotes": {"async": ["gremove blahblah SPXW*"]}}, "action": "list"})"));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(AliasTest, ANameRunsItsLinesAndAnswersTheirResults) {
  struct Case {
    const char* typed;
    const char* name;
    const char* line;
    Value result;
  };
  const Case cases[] = {
      {"evict", "evict", "evict * -1 0", Value::parse(R"({"ran": "evict", "words": ["*", "-1", "0"]})")},
      {"buy-spx", "buy-spx", "fast spx c :1 0 :2*",
       Value::parse(R"({"ran": "fast", "words": ["spx", "c", ":1", "0", ":2*"]})")},
      {"sell-spx two more", "sell-spx", "evict SPXW* -1 0",
       Value::parse(R"({"ran": "evict", "words": ["SPXW*", "-1", "0"]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    log.clear();
    Value r = alias(c.typed);
    Value want = Value::object();
    want["alias"] = c.name;
    want["commands"] = texts({c.line});
    want["results"] = Value::array({c.result});
    want["action"] = "execute";
    EXPECT_EQ(r, want);
    EXPECT_EQ(messages(Level::info),
              std::vector<std::string>{fmt::format("[alias {}] Running: {{'async': ['{}']}}", c.name, c.line)});
  }
}

TEST_F(AliasTest, AnUnknownNameListsTheAvailableOnes) {
  Value r = alias("BUY-SPX");
  EXPECT_EQ(r, Value::parse(R"({"error": "Alias 'BUY-SPX' not found",
      "available_aliases": ["buy-spx", "clear-quotes", "evict", "sell-spx"], "action": "error"})"));
  EXPECT_EQ(messages(Level::error),
            (std::vector<std::string>{
                "[alias BUY-SPX] Not found? Available aliases: ['buy-spx', 'clear-quotes', 'evict', 'sell-spx']"}));
}

TEST_F(AliasTest, AFailedRunReachesTheCaller) {
  g_fail = true;
  EXPECT_TRUE(alias("evict").is_null());
  EXPECT_TRUE(log.contains("order refused"));
  EXPECT_EQ(d_->failures(), 1u);
}

// clear-quotes runs "gremove blahblah SPXW*": no such group, so the live SPXW quotes go.
TEST_F(AliasTest, ClearQuotesRemovesTheLiveSpxwQuotes) {
  std::string call = listedOption("SPX", "IND", "SPXW");
  std::string put = listedOption("SPX", "IND", "SPXW", "P");
  run("add SPY " + call + " " + put);
  ASSERT_EQ(liveKeys().size(), 3u);

  Value r = alias("clear-quotes");
  EXPECT_EQ(r, Value::parse(R"({"alias": "clear-quotes", "commands": ["gremove blahblah SPXW*"], "results": [null],
      "action": "execute"})"));
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"SPY"});
  EXPECT_TRUE(stored("blahblah").is_null());
  // That there is no such group is said as a warning: the alias did what it is for.
  const auto warnings = messages(Level::warning);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "[blahblah] No quote group found so using live quote list..."),
            warnings.end())
      << ::testing::PrintToString(warnings);
  EXPECT_TRUE(messages(Level::error).empty()) << ::testing::PrintToString(messages(Level::error));
}

TEST_F(AliasTest, ALineThatCannotRunFailsTheAliasAndIsReportedOnce) {
  // A table without fast and evict: the line's word is unknown, which fails the alias.
  hobkit::dispatch::CmdTable table;
  for (const auto& [category, words] : cmds::CMD_TABLE())
    for (const auto& [word, cls] : words)
      if (word != "fast" && word != "evict") table[category][word] = cls;
  auto bare = dispatcherOver(std::move(table));
  EXPECT_TRUE(th->wait(bare->runop("alias buy-spx")).is_null());
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"Unknown command: fast"});
  EXPECT_TRUE(messages(Level::exception).empty());
  EXPECT_EQ(bare->failures(), 1u);
}

}  // namespace
}  // namespace quorvex::test
