// reporter on a test host: the recurring report tasks it registers, the report lines (values
// as Python writes them, the VIX regime), the symbols it cannot find and the failures that end
// the command or only one report.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class ReporterTest : public QuotesTest {
 protected:
  // AAPL and the VIX live, their market data delivered, and AAPL's quote set by hand.
  void SetUp() override {
    run("add AAPL I:VIX");
    th->poll();
    ASSERT_TRUE(state().quoteState.contains("AAPL"));
    ASSERT_TRUE(state().quoteState.contains("VIX"));
    auto& aapl = *state().quoteState.at("AAPL").ticker;
    aapl.last = 189.5;
    aapl.bid = 189.49;
    aapl.ask = 189.51;
    aapl.time = th.clock().now() - 800ms;
    log.clear();
  }
  ib::BrokerTicker& vixTicker() { return *state().quoteState.at("VIX").ticker; }
  // The info lines of the reports that ran (the command's own lines left out).
  Lines reportLines() {
    Lines out;
    for (const auto& m : log.messages(Level::info))
      if (m.find("REPORT:") != std::string::npos || m.find("] VIX: ") != std::string::npos) out.push_back(m);
    return out;
  }
  void stopAll() {
    for (const auto& t : state().tasks()) state().task_stop_id(t.id);
    th->poll();
  }
};

TEST_F(ReporterTest, RegistersOneRecurringTaskPerSymbolAndReportsAtOnce) {
  vixTicker().last = 14.87;
  EXPECT_TRUE(run("reporter AAPL").is_null());
  const auto tasks = state().tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "market direction reporter for AAPL");
  EXPECT_TRUE(log.contains(fmt::format("[AAPL] Created recurring reporting task: task {} (market direction reporter for AAPL)",
                                       tasks[0].id)));
  th->poll();
  EXPECT_EQ(reportLines(), (Lines{"[AAPL] REPORT: last=189.5, bid=189.49, ask=189.51, age=0.8s",
                                  "[AAPL] VIX: 14.87 -> VIX LOW - SUGGEST DIRECTIONAL LONG"}));
  // The next report comes 90 seconds later: nothing more on this turn, and the task goes on.
  th->poll();
  EXPECT_EQ(reportLines().size(), 2u);
  EXPECT_EQ(state().tasks().size(), 1u);
  EXPECT_TRUE(log.messages(Level::error).empty());
}

TEST_F(ReporterTest, TheVixLevelNamesTheRegime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double vix;
    const char* line;
  };
  const Case cases[] = {
      {14.99, "[AAPL] VIX: 14.99 -> VIX LOW - SUGGEST DIRECTIONAL LONG"},
      {15, "[AAPL] VIX: 15.00 -> VIX MODERATE"},
      {25, "[AAPL] VIX: 25.00 -> VIX MODERATE"},
      {25.01, "[AAPL] VIX: 25.01 -> VIX HIGH - SUGGEST VOLATILITY STRADDLES"},
      {nan, "[AAPL] VIX: nan -> VIX MODERATE"},
      {9, "[AAPL] VIX: 9.00 -> VIX LOW - SUGGEST DIRECTIONAL LONG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    vixTicker().last = c.vix;
    run("reporter AAPL");
    th->poll();
    const Lines lines = reportLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
    stopAll();
  }
}

TEST_F(ReporterTest, AnUnknownSymbolIsLoggedAndTheOthersGetTheirTasks) {
  run("reporter AAPL NOSUCHX");
  const auto tasks = state().tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "market direction reporter for AAPL");
  EXPECT_EQ(messages(Level::error), (Lines{"[NOSUCHX] Not found?"}));
  EXPECT_FALSE(log.contains("[NOSUCHX] Created"));
  EXPECT_EQ(th->dispatch().d.failures(), 1u);

  // Each symbol not found has its line, in the order typed, once; the line fails once.
  log.clear();
  run("reporter NOSUCHY MSFT NOSUCHZ");
  EXPECT_EQ(messages(Level::error), (Lines{"[NOSUCHY] Not found?", "[NOSUCHZ] Not found?"}));
  EXPECT_EQ(state().tasks().size(), 2u);
  EXPECT_EQ(th->dispatch().d.failures(), 2u);
}

TEST_F(ReporterTest, TheTaskNameKeepsTheTypedSymbolAndTheLinesTheLocalSymbol) {
  run("reporter /ES aapl");
  const auto tasks = state().tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "market direction reporter for /ES");
  EXPECT_EQ(tasks[1].name, "market direction reporter for aapl");
  th->poll();
  std::string esLocal;
  for (const auto& key : liveKeys())
    if (key.rfind("/ES", 0) == 0) esLocal = state().quoteState.at(key).contract().localSymbol;
  ASSERT_FALSE(esLocal.empty());
  ASSERT_NE(esLocal, "/ES");
  const Lines lines = reportLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("[" + esLocal + "] REPORT: last=", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2], "[AAPL] REPORT: last=189.5, bid=189.49, ask=189.51, age=0.8s");
}

TEST_F(ReporterTest, AReportThatFailsIsLoggedAndTheTaskGoesOn) {
  // Row :0 stays on the displayed list after its quote left the table: the symbol resolves,
  // but there is no live record for the reports.
  ASSERT_EQ(state().quotesPositional().at(0).key, "AAPL");
  ASSERT_TRUE(state().quoteState.erase("AAPL"));
  run("reporter :0");
  ASSERT_EQ(state().tasks().size(), 1u);
  th->poll();
  EXPECT_EQ(messages(Level::error), (Lines{"[REPORT ERROR] no live quote for :0"}));
  EXPECT_TRUE(reportLines().empty());
  EXPECT_EQ(state().tasks().size(), 1u) << "the task waits for its next report";
}

TEST_F(ReporterTest, WithoutSymbolsTheVixIsStillResolvedAndNothingRegistered) {
  ASSERT_TRUE(state().quoteState.erase("VIX"));
  EXPECT_TRUE(run("reporter").is_null());
  EXPECT_TRUE(state().quoteState.contains("VIX")) << "the VIX quote is made live";
  EXPECT_TRUE(state().tasks().empty());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(ReporterTest, AVixWithoutALiveQuoteEndsTheCommandBeforeAnyTask) {
  // "I:VIX" answered from the table by a record whose contract has no live quote of its own.
  auto stray = std::make_shared<ib::BrokerTicker>();
  stray->contract = ib::Index("VIX", "CBOE");
  state().quoteState.insert("I:VIX", std::make_shared<host::ITicker>(stray, th.clock().now()));
  ASSERT_TRUE(state().quoteState.erase("VIX"));
  EXPECT_TRUE(run("reporter AAPL").is_null());
  EXPECT_TRUE(state().tasks().empty());
  const auto failed = log.records();
  ASSERT_FALSE(failed.empty());
  EXPECT_TRUE(log.contains("I:VIX did not resolve to a live quote")) << log.messages().back();
  EXPECT_FALSE(log.contains("Created recurring reporting task"));
}

TEST_F(ReporterTest, JobcancelStopsAReporterTaskAndJoblistNoLongerListsIt) {
  run("reporter AAPL MSFT");
  th->poll();
  const auto tasks = state().tasks();
  ASSERT_EQ(tasks.size(), 2u);
  const std::string id = std::to_string(tasks[0].id);
  log.clear();
  EXPECT_EQ(run("jobcancel " + id), Value::parse(fmt::format(R"({{"cancelled": ["{}"], "failed": []}})", id)));
  // The line says what happened, as the result does.
  EXPECT_EQ(log.messages(), (Lines{fmt::format("[{}] Stopped task {} (market direction reporter for AAPL)", id, id)}));
  // An id no task has: nothing is said to be stopping, and the line says why it failed.
  log.clear();
  EXPECT_EQ(run("jobcancel 77"), Value::parse(R"({"cancelled": [], "failed": ["77"]})"));
  EXPECT_EQ(log.messages(), (Lines{"[77] No running task has the id 77; nothing stopped (joblist lists the ids)"}));
  th->poll();
  EXPECT_EQ(run("joblist"), Value::parse(fmt::format(R"({{"tasks": [{{"name": "market direction reporter for MSFT", "id": {}}}]}})",
                                                     tasks[1].id)));
  EXPECT_TRUE(messages(Level::error).empty());
}

}  // namespace
}  // namespace quorvex::test
