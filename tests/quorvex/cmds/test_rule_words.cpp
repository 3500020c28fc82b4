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
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/modules.hpp"
#include "quorvex/host/rules.hpp"
#include "quorvex/host/state.hpp"
#include "hobkit/frame.hpp"
#include "support/host_fixture.hpp"
#include "support/program_run.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;
using hobkit::Value;
using hobkit::log::Level;
using namespace std::chrono_literals;

// Every module the command list names, those only the host loads by name among them: the
// registry then holds every command there is.
TestHostOptions everyModule() {
  TestHostOptions options;
  for (const cmds::CommandModule& m : cmds::commandModules())
    if (m.loader == cmds::Loader::host) options.modules.push_back(m.name());
  return options;
}

class RuleWordsTest : public ::testing::Test {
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

  Value run(std::string_view line) { return th.run(line); }
  host::State& state() { return th->state(); }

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

  hobkit::log::Capture log;
  hobkit::frame::Capture tables;
  TestHost th{everyModule()};
  testsupport::ScratchDir dir_;
  fs::path old_;
  ib::Order before_;
};

struct Refused {
  const char* action;  // a line, typed alone and as a rule's action
  const char* named;   // what the refusal names
};

// What one command refuses and takes: lines it refuses typed alone for their words (a rule
// with such an action is refused the same), and lines it starts (a rule keeps them). A command
// that gives every word a meaning (a symbol or tag that is not there now selects nothing) says
// why instead of lines it refuses.
struct CommandRows {
  const char* command;  // its first word in the registry
  std::vector<Refused> refused;
  std::vector<const char*> taken;
  const char* refusesNoWord = nullptr;
};

// Rows for every command of the registry. The words a command checks inside its run, after what
// it does whatever the words (a log line, a client made), and those read against the contract an
// order names (its price step), are among them.
const std::vector<CommandRows>& everyCommandsRows() {
  static const std::vector<CommandRows> rows = {
      {"cancel",
       {{"cancel 99999999999999999999", "cannot convert '99999999999999999999'"}},
       {"cancel 1", "cancel AAPL*"}},
      {"evict",
       {{"evict AAPL -1 2", "'2'"},
        {"evict AAPL 1.5", "'1.5'"},
        {"evict AAPL -1 0 FOO", "unknown algorithm 'FOO'"},
        {"evict AAPL -1 0 LMT @ 150", "'@ 150' after it names nothing"}},
       {"evict AAPL -1 0 lmt", "evict AAPL -1 0"}},
      {"fast",
       {{"fast SPY x 2000 0 0 0 0", "'x'"},
        {"fast SPY c 2000 0 0 -1 0", "'-1'"},
        {"fast SPY c lots 0 0 0 0", "'lots'"},
        {"fast SPY c 2000 -1 0 0 0.5", "gaps of -1 makes a step of 0"}},
       {"fast SPY c 2000 0 0 0 0 preview"}},
      {"modify",
       {{"modify 1 @ 151 @ 152", "'@ 151' and '@ 152'"},
        {"modify 1 @ nan", "'nan'"},
        {"modify 1 @ 1e10", "'1e10'"},
        // against order 1 as it is now (a buy of 10 limited at 100)
        {"modify 1 @ 0.001", "'0.001' is less than one price step of the contract (0.01)"},
        {"modify 1 @ 101 - 99 20", "a LMT order has no stop price"},
        {"modify 1 @ 100", "nothing to change: the order already has those terms"}},
       // an order that is not there now is looked up when the rule fires
       {"modify 1 @ 101 20", "modify 7 @ 0.001"}},
      {"scale",
       {{"scale AAPL 100 LMT @ 150 tikhigh=1", "unknown setting 'tikhigh=1'"},
        {"scale AAPL 100 LMT @ 150 ticklow=0.5 ticklow=1", "'ticklow=0.5' and 'ticklow=1'"},
        {"scale AAPL 100 LMT @ 150 ticklow=abc", "ticklow must be a decimal number, not abc"},
        {"scale AAPL 0 LMT @ 150", "a quantity other than 0"},
        {"scale AAPL 100 LMT @ 150 @ 151", "'@ 150' and '@ 151'"},
        // against the contract's price step
        {"scale /ES 1 LMT @ 5000 ticklow=0.1", "ticklow '0.1' is less than one price step of the contract (0.25)"},
        {"scale /ES 1 LMT @ 0.1", "limit price '0.1' is less than one price step of the contract (0.25)"},
        {"scale AAPL 100 LMT @ 150 tickhigh=0.001", "tickhigh '0.001' is less than one price step"}},
       {"scale AAPL 100 LMT @ 150 ticklow=0.5 tickhigh=1", "scale /ES 1 LMT @ 5000 ticklow=0.25 tickhigh=0.5",
        "scale AAPL 100 LMT @ 150 preview"}},
      {"balance", {}, {"balance", "balance NetLiquidation avail"}, "a tag the account has not reported selects nothing"},
      {"executions", {}, {"executions", "executions AAPL"}, "a symbol without fills selects nothing"},
      {"positions", {}, {"positions", "positions AAPL"}, "a symbol not held selects nothing"},
      {"report", {}, {"report", "report AAPL"}, "a symbol without saved positions selects nothing"},
      {"whenclear", {{"whenclear a b", "unexpected words: b"}}, {"whenclear", "whenclear everything"}},
      {"whenrule",
       {{"whenrule short", "'short' rejected"},
        {"whenrule MSFT last above 300 buy", "no ':'"},
        {"whenrule MSFT last > 1: fundamental MSFT BadType", "Invalid report type: BadType"}},
       {"whenrule MSFT last > 100000: tintset cyan"}},
      {"tintset", {{"tintset bg:nocolour", "'bg:nocolour' is no style word"}}, {"tintset cyan", "tintset \"bg:blue bold\""}},
      {"gadd", {{"gadd", "missing argument 'group'"}}, {"gadd tech MSFT"}},
      {"gclean", {{"gclean", "missing argument 'group'"}}, {"gclean tech"}},
      {"gdelete", {{"gdelete", "No groups provided"}}, {"gdelete tech"}},
      {"glist", {}, {"glist", "glist tech"}, "a group not stored now is listed empty"},
      {"gloadsnapshot", {{"gloadsnapshot x", "'x'"}}, {"gloadsnapshot", "gloadsnapshot 3"}},
      {"gremove", {{"gremove", "missing argument 'group'"}}, {"gremove tech AAPL"}},
      {"grestore", {{"grestore", "missing argument 'group'"}}, {"grestore tech"}},
      {"gsave", {{"gsave tech", "gdelete tech drops the group"}}, {"gsave tech AAPL MSFT"}},
      {"gsnapshot", {{"gsnapshot x", "unexpected words: x"}}, {"gsnapshot"}},
      {"add", {}, {"add MSFT", "add MSFT SPY"}, "a symbol the broker does not know now is reported when it runs"},
      {"flow-meter", {{"flow-meter", "Symbol is required. Usage: flow-meter"}}, {"flow-meter AAPL"}},
      {"depth", {{"depth", "missing argument 'sym'"}, {"depth AAPL x", "'x'"}}, {"depth AAPL", "depth AAPL 3"}},
      {"earnings", {{"earnings", "Symbol is required. Usage: earnings"}}, {"earnings AAPL"}},
      {"filing",
       {{"filing", "Symbol is required. Usage: filing"},
        {"filing AAPL 2023", "'2023' names no form"},
        {"filing AAPL q3", "'q3' names no form"}},
       {"filing AAPL 10-K"}},
      {"kpi-report",
       {{"kpi-report", "Symbol is required. Usage: kpi-report"},
        {"kpi-report ACME XX", "Invalid kind 'XX'"},
        {"kpi-report ACME IS px", "px"},
        {"kpi-report ACME IS p+4", "p+4"}},
       {"kpi-report ACME IS"}},
      {"fact-statement",
       {{"fact-statement ACME XX", "Invalid kind 'XX'"}, {"fact-statement ACME IS px", "px"}},
       {"fact-statement ACME IS"}},
      {"info", {}, {"info", "info AAPL"}, "a symbol not quoted now is reported when it runs"},
      {"insider-deals", {{"insider-deals", "Symbol is required. Usage: insider-deals"}}, {"insider-deals AAPL"}},
      {"investors", {{"investors", "CIK or ticker is required"}}, {"investors AAPL"}},
      {"ordadd", {{"ordadd x", "'x'"}}, {"ordadd 1"}},
      {"prequalify", {{"prequalify", "missing argument 'symbol'"}}, {"prequalify SPY"}},
      {"range",
       {{"range SPY -10", "width: '-10' rejected"},
        {"range SPY 10 SPYX EXTRA", "'EXTRA' after 'SPYX' names nothing"},
        {"range SPY 10 ../x", "Cannot write strikes-../X.txt"},
        {"range /ES 5", "Cannot write strikes-/ES.txt"}},
       {"range SPY 10 SPYX", "range SPY 10"}},
      {"remove", {}, {"remove AAPL", "remove AAPL*"}, "a pattern that matches no quote now removes nothing"},
      {"sec",
       {{"sec", "Symbol is required. Usage: sec"},
        {"sec AAPL 1800", "'1800' is no year"},
        {"sec AAPL 2023 q5", "'q5' is no quarter"},
        {"sec AAPL p-1", "p-1"},
        {"sec AAPL 2023 q2 0", "'0'"}},
       {"sec AAPL", "sec AAPL 2023 q2 4"}},
      {"fundamental",
       {{"fundamental AAPL BadType", "Invalid report type: BadType"},
        {"fundamental \"\"", "No symbol provided"},
        {"fundamental AAPL reportsnapshot", "Invalid report type: reportsnapshot"}},
       {"fundamental AAPL", "fundamental AAPL ReportsFinSummary"}},
      {"agenda-list", {{"agenda-list x", "unexpected words: x"}}, {"agenda-list"}},
      {"jobcancel", {}, {"jobcancel 1", "jobcancel"}, "an id no task has now stops nothing"},
      {"joblist", {{"joblist x", "unexpected words: x"}}, {"joblist"}},
      {"delx", {{"delx SPY 02-30", "expiration '02-30' is not a month and day"}}, {"delx SPY 12-20"}},
      {"gamx", {{"gamx SPY 1-2-3", "expiration '1-2-3' is not a month and day"}}, {"gamx SPY 12-20"}},
      {"painpoint",
       {{"painpoint SPY", "Usage: painpoint"}, {"painpoint SPY 13-45", "expiration '13-45' is not a month and day"}},
       {"painpoint SPY 12-20"}},
      {"advice", {}, {"advice", "advice AAPL"}, "its symbols are looked up when it runs"},
      {"alert",
       {{"alert AAPL on", "missing argument 'data'"},
        {"alert AAPL on price", "data: 'price' rejected"},
        {"alert AAPL on bar x", "data: 'x' rejected"}},
       {"alert AAPL on bar 60"}},
      {"alias", {{"alias nosuch", "[alias nosuch] Not found?"}}, {"alias", "alias clear-quotes"}},
      {"calendar",
       {{"calendar 2026-12-21 2026-12-31x", "2026-12-31x, the second word, names nothing"},
        {"calendar 2026-12-21 2026-12-22 2026-12-23", "2026-12-23, the third word, names nothing"},
        {"calendar weekly", "Unknown mode: weekly"}},
       {"calendar 2026-12-21 2026-12-31", "calendar trading - 2026-12-21"}},
      {"cash", {{"cash x", "unexpected words: x"}}, {"cash"}},
      {"clear",
       {{"clear nomode", "'nomode' is no mode"}, {"clear opt x", "takes no extra word ('x')"}},
       {"clear opt", "clear highlow"}},
      {"daylevels",
       {{"daylevels AAPL 7 2d", "Unknown bar size '2d'"}, {"daylevels A..B", "'A..B' cannot name a bar table file"}},
       {"daylevels AAPL 2 \"5 mins\""}},
      {"expand",
       {{"expand", "no command to run"},
        // each line it runs, as typed alone
        {"expand nosuch{1,2}", "Unknown command: nosuch1"},
        {"expand {meta,nosuch} summary", "Unknown command: nosuch"},
        {"expand buy {AAPL,MSFT} 10 LMT @ 0.001", "limit price '0.001' is less than one price step"},
        {"expand expand \"modify 1 @ {0.001,0.002}\"", "'0.001' is less than one price step"}},
       {"expand meta {summary,files}", "expand buy {AAPL,MSFT} 10 LMT @ 150"}},
      {"math", {{"math", "No expression provided"}, {"math + 1 x", "calculation error"}}, {"math + 1 2"}},
      {"meta", {{"meta a b", "unexpected words: b"}}, {"meta", "meta files"}},
      {"reconnect", {{"reconnect a b", "unexpected words: b"}}, {"reconnect"}},
      {"reporter", {}, {"reporter AAPL", "reporter"}, "its symbols are looked up when it runs"},
      {"unset", {{"unset", "No variable name given"}}, {"unset a"}},
      {"buy",
       {{"buy AAPL 100 LMT @ 150 tikhigh=1", "unknown setting 'tikhigh=1'"},
        {"buy AAPL 100 MKT @ 150", "MKT takes no price"},
        {"buy AAPL 100 AF @ 150 149", "A stop price goes with LMT or LIM only"},
        {"buy AAPL 100 LMT @ 150 @ 151", "'@ 150' and '@ 151'"},
        {"buy AAPL 100 XYZ", "unknown algorithm 'XYZ'"},
        // against the contract's price step
        {"buy AAPL 10 LMT @ 0.001", "limit price '0.001' is less than one price step of the contract (0.01)"},
        {"buy /ES 1 LMT @ 5000 0.1", "stop price '0.1' is less than one price step of the contract (0.25)"}},
       {"buy AAPL 100 LMT @ 150 149", "buy /ES -1 LMT @ 9000.10 9000.3", "buy AAPL 100 AF", "buy AAPL 100 MKT preview"}},
      {"chain", {{"chain", "missing argument 'symbol'"}}, {"chain SPY"}},
      {"straddle", {{"straddle", "missing argument 'symbol'"}}, {"straddle SPX"}},
  };
  return rows;
}

// The rows cover the registry: every command has lines it refuses and lines it takes, and no
// row names a word that is no command's first word. A command added later without rows fails
// here.
TEST_F(RuleWordsTest, EveryCommandOfTheRegistryHasRowsOfRefusedAndTakenActions) {
  // What each module of the command list registered, the host's own modules among them.
  std::set<std::string> registered;
  for (const cmds::CommandModule& m : cmds::commandModules()) {
    const cmds::Registry classes = cmds::classesOf(m.name());
    EXPECT_FALSE(classes.empty()) << m.name() << " registered no command";
    for (const auto& cls : classes) {
      ASSERT_FALSE(cls->names.empty()) << cls->name;
      registered.insert(cls->names.front());
      EXPECT_NE(th->dispatch().d.find(cls->names.front()), nullptr) << cls->names.front() << " is not at the console";
    }
  }
  std::set<std::string> covered;
  for (const CommandRows& rows : everyCommandsRows()) {
    SCOPED_TRACE(rows.command);
    EXPECT_TRUE(covered.insert(rows.command).second) << "rows given twice";
    EXPECT_TRUE(registered.contains(rows.command)) << "no command's first word";
    EXPECT_NE(rows.refused.empty(), rows.refusesNoWord == nullptr)
        << "neither actions it refuses nor why it refuses none (or both)";
    EXPECT_FALSE(rows.taken.empty()) << "no action it takes";
    for (const Refused& r : rows.refused) {
      EXPECT_EQ(host::actionCommandWord(r.action), rows.command) << r.action;
    }
    for (const char* t : rows.taken) {
      EXPECT_EQ(host::actionCommandWord(t), rows.command) << t;
    }
  }
  for (const std::string& word : registered) {
    EXPECT_TRUE(covered.contains(word)) << word << " has no rows of actions a rule refuses and takes";
  }
}

// Each action typed alone is refused, naming its word; made a rule's action, the rule is refused
// naming it (after the action, the refusal the line typed alone would report), nothing is
// stored and no rule id is used up: the market moves past the rule's condition and nothing
// fires. Every command's rows.
TEST_F(RuleWordsTest, ARuleRefusesEveryWordItsActionTypedAloneRefuses) {
  run("gadd tech AAPL");
  const Value group = th->cache().get({"quotes", "tech"});
  for (const CommandRows& rows : everyCommandsRows()) {
    for (const Refused& c : rows.refused) {
      SCOPED_TRACE(c.action);
      // Each row on its own: a rule a failed row before left stored is no longer there.
      state().whenruleRuntime->clear();
      // Typed alone.
      log.clear();
      std::size_t failures = th->dispatch().d.failures();
      run(c.action);
      // What its line left going (an expand's other lines) ends here.
      th->poll();
      if (th->dispatch().d.failures() != failures + 1) {
        ADD_FAILURE() << "not refused typed alone";
        continue;
      }
      // Its last line names the word (fast says first how it priced the underlying); modify says
      // the host's refusal and then that the order was not modified, and expand each of its lines'
      // refusals and then that one of them failed, naming it.
      std::vector<std::string> lines = said();
      const std::string word = host::actionCommandWord(c.action);
      const bool saysMore = word == "fast" || word == "modify" || word == "expand";
      EXPECT_EQ(lines.size(), saysMore ? lines.size() : 1u) << ::testing::PrintToString(log.messages());
      if (lines.empty()) continue;
      bool named = false;
      for (const std::string& line : lines) named = named || line.find(c.named) != std::string::npos;
      EXPECT_TRUE(saysMore ? named : lines.back().find(c.named) != std::string::npos) << ::testing::PrintToString(lines);
      expectNothingDone(group);

      // As a rule's action: the same refusal, named with its action, and nothing stored.
      log.clear();
      failures = th->dispatch().d.failures();
      const Value answer = run(std::string("whenrule AAPL last > 0: ") + c.action);
      EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
      lines = said();
      EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.messages());
      for (const std::string& line : log.messages()) {
        EXPECT_EQ(line.find("Parsed: "), std::string::npos) << "a refused rule is said parsed: " << line;
      }
      if (lines.size() != 1) continue;
      EXPECT_EQ(lines[0].rfind(std::string("[whenrule] Rule action refused: ") + c.action + ": ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(c.named), std::string::npos) << lines[0];
      EXPECT_EQ(answer, Value({{"error", lines[0].substr(std::string("[whenrule] ").size())}}));
      settle();
      expectNothingDone(group);
    }
  }
  // No refused rule used up an id: the first rule kept is #1.
  log.clear();
  run("whenrule AAPL last > 100000: tintset cyan");
  EXPECT_TRUE(log.contains("[#1] Parsed: #1 rule: AAPL last > 100000: tintset cyan"))
      << ::testing::PrintToString(log.messages());
}

// The same commands with words they give a meaning to: each rule is stored, as each line typed
// alone starts.
TEST_F(RuleWordsTest, ARuleKeepsActionsWhoseWordsTheirCommandsTake) {
  for (const CommandRows& rows : everyCommandsRows()) {
    for (const char* action : rows.taken) {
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
}

// A rule whose orders carry every word their commands take (a stop, the tick steps) is kept and
// fires as typed: the orders reach the broker with the prices given.
TEST_F(RuleWordsTest, ARuleWithEveryOrderWordFiresAsTyped) {
  log.clear();
  run("whenrule AAPL last > 0: buy AAPL 100 LMT @ 150 149; scale AAPL 10 LMT @ 140 ticklow=0.5 tickhigh=1");
  ASSERT_EQ(state().whenruleRuntime->ids().size(), 1u) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(said().empty()) << said()[0];
  for (int i = 0; i < 20 && th->broker().trades().size() < 3; ++i) settle();
  ASSERT_EQ(th->broker().trades().size(), 3u) << ::testing::PrintToString(log.messages());
  const ib::Order bought = th->broker().trades()[1]->order;
  EXPECT_EQ(bought.orderType, "STP LMT");
  EXPECT_EQ(bought.lmtPrice, 150.0);
  EXPECT_EQ(bought.auxPrice, 149.0);
  EXPECT_EQ(bought.totalQuantity, 100.0);
  const ib::Order scaled = th->broker().trades()[2]->order;
  EXPECT_EQ(scaled.lmtPrice, 140.0);
  EXPECT_EQ(scaled.totalQuantity, 10.0);
  EXPECT_EQ(state().tasks().size(), 1u);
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
    if (c.status != 0) {
      EXPECT_EQ(output.find("active rule"), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace quorvex::test
