#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/log.hpp"
#include "hobkit/text.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/modules.hpp"
#include "support/await.hpp"

using namespace quorvex::cmds;
using hobkit::Value;
using hobkit::log::Level;
namespace asio = boost::asio;

namespace {

int g_finished = 0;

// "run WORD...": yields to the loop as many times as its first word says ("fail" throws
// after one yield), then returns its words.
struct IOpRun : IOp {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words", &IOpRun::words)}; }
  asio::awaitable<Value> run() override {
    int n = 0;
    if (!words.empty() && words[0] == "fail") n = 1;
    else if (!words.empty() && !words[0].empty() && hobkit::text::isAsciiDigit(words[0][0])) n = std::stoi(words[0]);
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!words.empty() && words[0] == "fail") throw std::runtime_error("run failed");
    ++g_finished;
    co_return Value(words);
  }
};

// A dispatcher over the real `expand` and a stand-in for the commands it runs.
class ExpandTest : public ::testing::Test {
 protected:
  ExpandTest() {
    loadModule("quorvex.cmds._cmdtable");
    runClass_ = makeOpClass<IOpRun>({"buy", "sell", "run"}, "");
    hobkit::dispatch::CmdTable table;
    table["utilities"]["expand"] = CMD_TABLE().at("utilities").at("expand");
    for (const auto& w : runClass_->names) table["orders"][w] = runClass_.get();
    d_ = std::make_unique<hobkit::dispatch::Dispatch>(std::move(table));
    g_finished = 0;
  }
  Value run(std::string line) { return testsupport::runAwait(io_, d_->runop(std::move(line))); }

  hobkit::log::Capture log;
  asio::io_context io_;
  std::shared_ptr<const OpClass> runClass_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

Value words(std::initializer_list<const char*> ws) {
  Value out = Value::array();
  for (const char* w : ws) out.push_back(w);
  return out;
}

}  // namespace

TEST_F(ExpandTest, RunsEveryCombinationAndReturnsResultsInOrder) {
  Value r = run("expand buy {AAPL,MSFT} $10_000 AF");
  EXPECT_EQ(r, Value::array({words({"AAPL", "$10_000", "AF"}), words({"MSFT", "$10_000", "AF"})}));
  EXPECT_EQ(log.messages(Level::info),
            (std::vector<std::string>{"Expanding request into commands: buy {AAPL,MSFT} $10_000 AF",
                                      "Running commands (2): ['buy AAPL $10_000 AF', 'buy MSFT $10_000 AF']"}));

  r = run("expand buy {NVDA,AMD} {$5_000,$9_000} {AF,LIM}");
  std::vector<std::string> lines;
  for (const auto& v : r) lines.push_back(fmt::format("{}", fmt::join(v.get<std::vector<std::string>>(), " ")));
  EXPECT_EQ(lines, (std::vector<std::string>{"NVDA $5_000 AF", "NVDA $5_000 LIM", "NVDA $9_000 AF", "NVDA $9_000 LIM",
                                             "AMD $5_000 AF", "AMD $5_000 LIM", "AMD $9_000 AF", "AMD $9_000 LIM"}));
}

TEST_F(ExpandTest, TheFirstWordMayExpandAndASingleWordRunsOnce) {
  EXPECT_EQ(run("expand {buy,sell} X"), Value::array({words({"X"}), words({"X"})}));
  EXPECT_EQ(g_finished, 2);
  log.clear();
  EXPECT_EQ(run("expand buy"), Value::array({Value::array()}));
  EXPECT_EQ(log.messages(Level::info).at(1), "Running commands (1): ['buy ']");
}

TEST_F(ExpandTest, ResultsKeepLineOrderWhateverOrderRunsEndIn) {
  EXPECT_EQ(run("expand run {5,1,3}"), Value::array({words({"5"}), words({"1"}), words({"3"})}));
}

TEST_F(ExpandTest, NoWordsIsAnErrorBeforeAnythingRuns) {
  EXPECT_TRUE(run("expand").is_null());
  EXPECT_TRUE(log.messages(Level::info).empty());  // refused before anything is said
  EXPECT_TRUE(log.contains("[expand] Command failed"));
  EXPECT_TRUE(log.contains("no command to run"));
  EXPECT_EQ(g_finished, 0);
}

TEST_F(ExpandTest, AFailedRunIsReportedAndTheOthersEndOnTheirOwn) {
  EXPECT_TRUE(run("expand run {9,fail}").is_null());
  EXPECT_TRUE(log.contains("Exception in multi-command execution?"));
  EXPECT_EQ(log.messages(Level::exception).back(), "Exception in multi-command execution?\nrun failed");
  EXPECT_EQ(g_finished, 1);  // the long run went on after expand returned
}

// A line that cannot start is a failed run like any other: reported where it arose, then by
// expand, which gives nothing.
TEST_F(ExpandTest, ALineThatCannotStartIsAFailedRun) {
  EXPECT_TRUE(run("expand {run,nosuch} 2").is_null());
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"Unknown command: nosuch"});
  EXPECT_EQ(log.messages(Level::exception),
            std::vector<std::string>{"Exception in multi-command execution?\nUnknown command: nosuch"});
  EXPECT_EQ(g_finished, 1);  // the other run went on
}

TEST_F(ExpandTest, EveryCombinationRunsHoweverManyThereAre) {
  // Two groups of 101 alternatives: 10,201 lines, all started together.
  std::string group = "{";
  for (int i = 0; i < 101; ++i) group += (i ? "," : "") + std::string("x") + std::to_string(i);
  group += "}";
  Value r = run("expand run " + group + " " + group);
  ASSERT_EQ(r.size(), 10'201u);
  EXPECT_EQ(g_finished, 10'201);
  EXPECT_EQ(r.front(), words({"x0", "x0"}));
  EXPECT_EQ(r[1], words({"x0", "x1"}));
  EXPECT_EQ(r.back(), words({"x100", "x100"}));
  EXPECT_TRUE(log.messages(Level::info).at(1).starts_with("Running commands (10201): ['run x0 x0', 'run x0 x1'"));
}

// Lines that could not all be held in memory would get the console killed part way through:
// they are refused before anything runs. Four groups of 100 are 100,000,000 lines, far more
// than any machine this runs on can hold at once.
TEST_F(ExpandTest, LinesThatCannotBeHeldInMemoryAreRefusedBeforeAnythingRuns) {
  std::string group = "{";
  for (int i = 0; i < 100; ++i) group += (i ? "," : "") + std::to_string(i);
  group += "}";
  EXPECT_TRUE(run("expand run " + group + " " + group + " " + group + " " + group).is_null());
  EXPECT_EQ(g_finished, 0);
  auto failed = log.messages(Level::exception);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("expand: 100,000,000 command lines cannot be held in memory"), std::string::npos)
      << failed[0];
}
