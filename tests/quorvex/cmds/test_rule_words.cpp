// Words that name nothing, and a rule's actions. A line with a word its command refuses is
// refused naming it, and nothing is done; a rule whose action holds such a word is refused when
// it is made, naming it, and nothing of it is stored: exactly the words a line typed alone meets,
// for every command a rule may run (the words bound by its arguments and those the command itself
// checks: Order Lang and the settings of buy and scale, modify's terms, evict's algorithm word,
// calendar's places and mode, range's width, gsave's symbols, tintset's style, math's expression,
// clear's mode, alert's data, daylevels' bar size, the expirations of the option indicators,
// fast's gaps, the research commands' symbol, kind and periods words). An order word given twice is refused naming
// both. Through the real commands and dispatcher on a host with the simulated broker, and the
// real console program for the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;
using hobkit::Value;
using hobkit::log::Level;
using namespace std::chrono_literals;

class RuleWordsTest : public HostTest {
 protected:
  // Makes the working order 1 (a buy limited far below the market) and works in a scratch
  // directory, where `range` would write its file.
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    const Value placed = run("buy AAPL 10 LMT @ 100");
    ASSERT_EQ(placed.value("orderId", std::int64_t{0}), 1) << placed.dump();
    th->poll();
    before_ = order1()->order;
  }
  void TearDown() override { fs::current_path(old_); }

  ib::TradePtr order1() {
    for (const auto& t : th->broker().trades())
      if (t->order.orderId == 1) return t;
    return nullptr;
  }

  // The market moves and what it starts (a rule's firing) runs.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      th->poll();
      th.sim().step();
    }
    th->io().restart();
    for (int i = 0; i < 20; ++i) th->io().run_one_for(10ms);
    th->poll();
  }

  // The lines at warning level or above.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.level >= Level::warning) out.push_back(r.message);
    return out;
  }

  // Nothing was done: no order placed or changed, no task started, no rule stored, no strikes
  // file written, the group "tech" as it was.
  void expectNothingDone(const Value& group) {
    EXPECT_EQ(th->broker().trades().size(), 1u);
    EXPECT_EQ(order1()->order, before_);
    EXPECT_TRUE(state().tasks().empty());
    EXPECT_TRUE(state().whenruleRuntime->ids().empty()) << "a refused rule stays stored";
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_EQ(th->cache().get({"quotes", "tech"}), group);
  }

  testsupport::ScratchDir dir_;
  fs::path old_;
  ib::Order before_;
};

struct Refused {
  const char* action;  // a line, typed alone and as a rule's action
  const char* named;   // what the refusal names
};

// Each action typed alone is refused, naming its word; made a rule's action, the rule is refused
// naming it (after the action, the refusal the line typed alone would report), and nothing is
// stored: the market moves past the rule's condition and nothing fires. The words a command
// checks inside its run, after what it does whatever the words (a log line, a client made), are
// among them.
TEST_F(RuleWordsTest, ARuleRefusesEveryWordItsActionTypedAloneRefuses) {
  run("gadd tech AAPL");
  const Value group = th->cache().get({"quotes", "tech"});
  const Refused cases[] = {
      // settings: scale reads ticklow and tickhigh, buy none; a setting given twice
      {"scale AAPL 100 LMT @ 150 tikhigh=1", "unknown setting 'tikhigh=1'"},
      {"buy AAPL 100 LMT @ 150 tikhigh=1", "unknown setting 'tikhigh=1'"},
      {"scale AAPL 100 LMT @ 150 ticklow=0.5 ticklow=1", "'ticklow=0.5' and 'ticklow=1'"},
      {"scale AAPL 100 LMT @ 150 ticklow=abc", "ticklow must be a decimal number, not abc"},
      {"scale AAPL 0 LMT @ 150", "a quantity other than 0"},
      {"buy AAPL 100 MKT @ 150", "MKT takes no price"},
      {"buy AAPL 100 AF @ 150 149", "A stop price goes with LMT or LIM only"},
      {"buy AAPL 100 LMT @ 150 @ 151", "'@ 150' and '@ 151'"},
      {"buy AAPL 100 XYZ", "unknown algorithm 'XYZ'"},
      // modify's terms
      {"modify 1 @ 151 @ 152", "'@ 151' and '@ 152'"},
      {"modify 1 @ nan", "'nan'"},
      {"modify 1 @ 1e10", "'1e10'"},
      // fast's and evict's words, bound by their arguments or checked by the command
      {"fast SPY x 2000 0 0 0 0", "'x'"},
      {"fast SPY c 2000 0 0 -1 0", "'-1'"},
      {"fast SPY c lots 0 0 0 0", "'lots'"},
      {"evict AAPL -1 2", "'2'"},
      {"evict AAPL 1.5", "'1.5'"},
      {"evict AAPL -1 0 FOO", "unknown algorithm 'FOO'"},
      {"evict AAPL -1 0 LMT @ 150", "'@ 150' after it names nothing"},
      // the other commands' words that name nothing
      {"calendar 2026-12-21 2026-12-31x", "2026-12-31x, the second word, names nothing"},
      {"calendar 2026-12-21 2026-12-22 2026-12-23", "2026-12-23, the third word, names nothing"},
      {"range SPY -10", "width: '-10' rejected"},
      {"range SPY 10 SPYX EXTRA", "'EXTRA' after 'SPYX' names nothing"},
      {"gsave tech", "gdelete tech drops the group"},
      // words each command refuses in its own run, before anything is asked or done
      {"tintset bg:nocolour", "'bg:nocolour' is no style word"},
      {"calendar weekly", "Unknown mode: weekly"},
      {"math", "No expression provided"},
      {"math + 1 x", "calculation error"},
      {"unset", "No variable name given"},
      {"gdelete", "No groups provided"},
      {"clear nomode", "'nomode' is no mode"},
      {"clear opt x", "takes no extra word ('x')"},
      {"alert AAPL on", "missing argument 'data'"},
      {"alert AAPL on price", "data: 'price' rejected"},
      {"alert AAPL on bar x", "data: 'x' rejected"},
      {"daylevels AAPL 7 2d", "Unknown bar size '2d'"},
      {"daylevels A..B", "'A..B' cannot name a bar table file"},
      {"painpoint SPY", "Usage: painpoint"},
      {"painpoint SPY 13-45", "expiration '13-45' is not a month and day"},
      {"delx SPY 02-30", "expiration '02-30' is not a month and day"},
      {"gamx SPY 1-2-3", "expiration '1-2-3' is not a month and day"},
      {"fast SPY c 2000 -1 0 0 0.5", "gaps of -1 makes a step of 0"},
      {"earnings", "Symbol is required. Usage: earnings"},
      {"flow-meter", "Symbol is required. Usage: flow-meter"},
      {"sec", "Symbol is required. Usage: sec"},
      {"sec AAPL 1800", "'1800' is no year"},
      {"sec AAPL 2023 q5", "'q5' is no quarter"},
      {"kpi-report", "Symbol is required. Usage: kpi-report"},
      {"kpi-report ACME XX", "Invalid kind 'XX'"},
      {"kpi-report ACME IS px", "px"},
      {"kpi-report ACME IS p+4", "p+4"},
      {"fact-statement ACME XX", "Invalid kind 'XX'"},
      {"fact-statement ACME IS px", "px"},
      {"filing", "Symbol is required. Usage: filing"},
      {"filing AAPL 2023", "'2023' names no form"},
      {"filing AAPL q3", "'q3' names no form"},
      {"sec AAPL p-1", "p-1"},
      {"sec AAPL 2023 q2 0", "'0'"},
      {"insider-deals", "Symbol is required. Usage: insider-deals"},
      {"investors", "CIK or ticker is required"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.action);
    // Each row on its own: a rule a row before left stored is no longer there.
    state().whenruleRuntime->clear();
    // Typed alone.
    log.clear();
    std::size_t failures = th->dispatch().d.failures();
    run(c.action);
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    // Its last line names the word (fast says first how it priced the underlying).
    std::vector<std::string> lines = said();
    EXPECT_EQ(lines.size(), std::string(c.action).starts_with("fast ") ? lines.size() : 1u)
        << ::testing::PrintToString(log.messages());
    if (lines.empty()) continue;
    EXPECT_NE(lines.back().find(c.named), std::string::npos) << lines.back();
    expectNothingDone(group);

    // As a rule's action: the same refusal, named with its action, and nothing stored.
    log.clear();
    failures = th->dispatch().d.failures();
    const Value answer = run(std::string("whenrule AAPL last > 0: ") + c.action);
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    lines = said();
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.messages());
    if (lines.size() != 1) continue;
    EXPECT_EQ(lines[0].rfind(std::string("[whenrule] Rule action refused: ") + c.action + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
    EXPECT_EQ(answer, Value({{"error", lines[0].substr(std::string("[whenrule] ").size())}}));
    settle();
    expectNothingDone(group);
  }
}

// The same commands with words they give a meaning to: each rule is stored, as each line typed
// alone starts.
TEST_F(RuleWordsTest, ARuleKeepsActionsWhoseWordsTheirCommandsTake) {
  const char* actions[] = {
      "scale AAPL 100 LMT @ 150 ticklow=0.5 tickhigh=1",
      "buy AAPL 100 LMT @ 150 149",
      "modify 1 @ 101 - 99 20",
      "fast SPY c 2000 0 0 0 0 preview",
      "evict AAPL -1 0 lmt",
      "calendar 2026-12-21 2026-12-31",
      "calendar trading - 2026-12-21",
      "range SPY 10 SPYX",
      "gsave tech AAPL MSFT",
  };
  for (const char* action : actions) {
    SCOPED_TRACE(action);
    state().whenruleRuntime->clear();
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_TRUE(run(std::string("whenrule AAPL last > 100000: ") + action).is_null());
    EXPECT_EQ(th->dispatch().d.failures(), failures);
    EXPECT_TRUE(said().empty()) << said()[0];
    EXPECT_EQ(state().whenruleRuntime->ids().size(), 1u);
  }
}

// An order word given twice names two values of which one would be taken: the line is refused
// naming both, on every order path that reads such words, and nothing reaches the broker.
TEST_F(RuleWordsTest, AnOrderWordGivenTwiceIsRefusedNamingBoth) {
  const Refused cases[] = {
      {"modify 1 @ 151 @ 152", "limit price given twice: '@ 151' and '@ 152'"},
      {"modify 1 - 90 @ 101 - 95", "stop price given twice: '- 90' and '- 95'"},
      {"modify 1 20 @ 101 30", "quantity given twice: '20' and '30'"},
      {"scale AAPL 10 LMT @ 150 ticklow=0.5 ticklow=1", "setting given twice: 'ticklow=0.5' and 'ticklow=1'"},
      {"scale AAPL 10 LMT @ 150 tickhigh=1 preview tickhigh=1", "setting given twice: 'tickhigh=1' and 'tickhigh=1'"},
      {"scale AAPL 10 LMT @ 150 @ 151", "prices given twice: '@ 150' and '@ 151'"},
      {"buy AAPL 10 LMT @ 150 149 @151", "prices given twice: '@ 150 149' and '@151'"},
      {"buy AAPL 10 LMT @ 150 x=1 x=2", "setting given twice: 'x=1' and 'x=2'"},
      {"evict AAPL -1 0 LMT MIDPRICE", "'LMT' is the algorithm, and 'MIDPRICE' after it names nothing"},
  };
  const Value group = th->cache().get({"quotes", "tech"});
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.action);
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    run(c.action);
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
    const std::vector<std::string> lines = said();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.messages());
    EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
    settle();
    expectNothingDone(group);
  }
}

// Through the real console: the rule is refused naming the word, the program ends with status 1,
// and no rule is left to end with it (the leave line counts the active rules); the rule with the
// word mended is kept.
TEST(RuleWordsConsole, ARefusedRuleEndsTheProgramWithStatusOneAndNoRuleStays) {
  struct Case {
    const char* line;
    int status;
    const char* says;  // in the program's output
  };
  const Case cases[] = {
      {"whenrule AAPL last > 999: scale AAPL 100 LMT @ 150 tikhigh=1", 1,
       "Rule action refused: scale AAPL 100 LMT @ 150 tikhigh=1: [scale] unknown setting 'tikhigh=1'"},
      {"whenrule AAPL last > 999: modify 7 @ 151 @ 152", 1, "limit price given twice: '@ 151' and '@ 152'"},
      {"whenrule AAPL last > 999: scale AAPL 100 LMT @ 150 tickhigh=1", 0, "1 active rule ends with the console"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::ScratchDir dir;
    const testsupport::ProgramEnv env = {{"QUORVEX_DATA_DIR", std::nullopt}, {"NO_COLOR", "1"}};
    const auto r = testsupport::runProgram(fs::path(QUORVEX_BIN_DIR) / "quorvex",
                                           {"--data-dir", (dir.path() / "data").string(), "-c", c.line},
                                           dir.path() / "run", env);
    const std::string output = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
    if (c.status != 0) EXPECT_EQ(output.find("active rule"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace quorvex::test
