// whenrule and whenclear on a test host: what reaches the rule runtime (through a runtime that
// records its calls), the refusals, and rules that fire on the simulated market.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "dealwire/whenrule_runtime.hpp"
#include "hobkit/dispatch.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/host/rules.hpp"
#include "support/common.hpp"
#include "support/host_fixture.hpp"

namespace wr = dealwire::whenrule_runtime;
using hobkit::Value;
using hobkit::log::Level;

namespace quorvex::test {
namespace {

using Lines = std::vector<std::string>;

// The in-memory runtime, recording the calls the commands make; `hideParsed` makes the lookup
// after a parse find nothing.
class RecordingRuntime : public wr::MemoryWhenRuleRuntime {
 public:
  Lines calls;
  bool hideParsed = false;

  wr::PredicateId parse(std::string_view text, std::string name = {}) override {
    calls.push_back("parse " + std::string(text));
    return MemoryWhenRuleRuntime::parse(text, std::move(name));
  }
  const wr::Predicate* find(wr::PredicateId id) const override {
    return hideParsed ? nullptr : MemoryWhenRuleRuntime::find(id);
  }
  void activate(wr::PredicateId id, bool once) override {
    calls.push_back(wr::to_string(id) + (once ? " activate once" : " activate"));
    MemoryWhenRuleRuntime::activate(id, once);
  }
  void clear() override {
    calls.push_back("clear");
    MemoryWhenRuleRuntime::clear();
  }
  void clearActive() override {
    calls.push_back("clearActive");
    MemoryWhenRuleRuntime::clearActive();
  }
};

class WhenRuleTest : public HostTest {
 protected:
  WhenRuleTest() {
    auto owned = std::make_unique<RecordingRuntime>();
    rt = owned.get();
    state().whenruleRuntime = std::move(owned);
  }

  // The market moves one step, and what that starts runs.
  void marketStep() {
    th.sim().step();
    th->poll();
  }

  RecordingRuntime* rt = nullptr;
};

TEST_F(WhenRuleTest, TheRuleTextMustBeLongerThanTenCharactersAfterJoiningAndStripping) {
  struct Case {
    const char* line;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"whenrule AAP x>1: y", false},    // 10 characters
           {"whenrule AAPL x>1: y", true},    // 11
           {"whenrule", false},               // nothing
           {"whenrule \"   AAP x>1:\" y", false},  // 13 joined, 10 once stripped
           {"whenrule \"AAPé x>1:\" y", true},   // 11 characters in 12 bytes
           {"whenrule \"AAé x>1:\" y", false},   // 10 characters in 11 bytes
       }) {
    SCOPED_TRACE(c.line);
    rt->calls.clear();
    log.clear();
    run(c.line);
    if (c.accepted) {
      // run() started, and refused the rule for its action's word y before it was stored.
      EXPECT_EQ(log.messages(Level::info).size(), 1u);
      EXPECT_TRUE(log.contains("Unknown command: y"));
      EXPECT_TRUE(rt->calls.empty());
    } else {
      EXPECT_TRUE(rt->calls.empty());
      EXPECT_TRUE(log.messages(Level::info).empty());  // run() never started
      ASSERT_EQ(log.messages(Level::error).size(), 1u);
      EXPECT_TRUE(log.messages(Level::error)[0].starts_with("[whenrule] ")) << log.messages(Level::error)[0];
    }
  }
}

TEST_F(WhenRuleTest, ParseGetsTheWordsJoinedBySingleBlanksWithNothingAtEitherEnd) {
  run("whenrule AAPL last > 300: buy AAPL 100 AF");
  run("whenrule \"  AAPL\"   last >   300:  tintset  \"bold \"");
  ASSERT_EQ(rt->calls.size(), 4u);
  EXPECT_EQ(rt->calls[0], "parse AAPL last > 300: buy AAPL 100 AF");
  // An action's word keeps its blanks, quoted again (see the round trip below).
  EXPECT_EQ(rt->calls[2], "parse AAPL last > 300: tintset \"bold \"");
  EXPECT_EQ(log.messages(Level::info)[0], "[AAPL last > 300: buy AAPL 100 AF] Configuring predicate...");
}

// The actions of a rule run as typed: each stored action, split into words as the console
// splits a line, gives back the words typed for it, whatever blanks, apostrophes (a quote to the
// rule runtime), brackets, semicolons or empty words they hold.
TEST_F(WhenRuleTest, AnActionSplitAgainGivesBackTheWordsTyped) {
  struct Case {
    const char* typed;
    std::vector<Lines> actions;
  };
  const Case cases[] = {
      {"daylevels AAPL 2 \"5 mins\"", {{"daylevels", "AAPL", "2", "5 mins"}}},
      {"gadd AAPL \"\" x \"\"", {{"gadd", "AAPL", "", "x", ""}}},
      {"gadd \"two  blanks\" \"tab\there\" \" edges \"", {{"gadd", "two  blanks", "tab\there", " edges "}}},
      {"gadd don't \"it's up\"", {{"gadd", "don't", "it's up"}}},
      {"gadd AAPL pre\"fix and\"post", {{"gadd", "AAPL", "prefix andpost"}}},
      {"gadd \"a; b\" \"(x y\" \"p: q\"; tintset \"bg:blue bold\"; tintset cyan",
       {{"gadd", "a; b", "(x y", "p: q"}, {"tintset", "bg:blue bold"}, {"tintset", "cyan"}}},
      {"gadd AAPL can't; tintset \"\"", {{"gadd", "AAPL", "can't"}, {"tintset", ""}}},
      {"buy AAPL 100 AF; buy MSFT -5 LMT", {{"buy", "AAPL", "100", "AF"}, {"buy", "MSFT", "-5", "LMT"}}},
      {"gadd (a; b)", {{"gadd", "(a;", "b)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    rt->clear();
    log.clear();
    run(std::string("whenrule AAPL last < 0: ") + c.typed);
    EXPECT_TRUE(log.messages(Level::error).empty()) << log.messages(Level::error)[0];
    EXPECT_TRUE(log.messages(Level::exception).empty()) << log.messages(Level::exception)[0];
    ASSERT_EQ(rt->ids().size(), 1u);
    const wr::Predicate* p = (*rt)[rt->ids()[0]];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->condition, "last < 0");
    std::vector<Lines> stored;
    for (const auto& action : p->actions) stored.push_back(hobkit::dispatch::splitWords(action));
    EXPECT_EQ(stored, c.actions);
  }
}

TEST_F(WhenRuleTest, ASuccessfulRunLogsTwoLinesSetsUpOnceAndActivatesOnce) {
  const Value result = run("whenrule AAPL last > 300: buy AAPL 100 AF");
  EXPECT_TRUE(result.is_null());
  EXPECT_TRUE(log.messages(Level::error).empty()) << log.messages(Level::error)[0];
  EXPECT_EQ(rt->calls, (Lines{"parse AAPL last > 300: buy AAPL 100 AF", "#1 activate once"}));
  const Lines infos = log.messages(Level::info);
  const Lines expected{"[AAPL last > 300: buy AAPL 100 AF] Configuring predicate...",
                       "[#1] Parsed: #1 rule: AAPL last > 300: buy AAPL 100 AF"};
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(Lines(infos.begin(), infos.begin() + 2), expected);
  for (std::size_t i = 2; i < infos.size(); ++i) EXPECT_EQ(infos[i].find("predicate"), std::string::npos) << infos[i];
  // Set up: the quote is live; active once.
  EXPECT_TRUE(state().quoteState.contains("AAPL"));
  const wr::Predicate* p = (*rt)[wr::PredicateId{1}];
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->active);
  EXPECT_TRUE(p->once);
}

TEST_F(WhenRuleTest, AnUnparsableRuleReachesTheDispatcherAndNothingIsStored) {
  EXPECT_TRUE(run("whenrule AAPL last above 300 buy").is_null());
  EXPECT_EQ(log.messages(Level::info), Lines{"[AAPL last above 300 buy] Configuring predicate..."});
  const Lines failures = log.messages(Level::exception);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("[whenrule] Command failed")) << failures[0];
  EXPECT_NE(failures[0].find("no ':'"), std::string::npos) << failures[0];
  EXPECT_TRUE(rt->ids().empty());
  EXPECT_EQ(th->dispatch().d.failures(), 1u);
}

// A rule whose colon has no blank after it has its colon, only not one the runtime ends the
// condition at: the failure that reaches the dispatcher says so in one line, naming the word.
TEST_F(WhenRuleTest, AColonWithoutABlankAfterItIsReportedAsSuch) {
  EXPECT_TRUE(run("whenrule AAPL last>1:math + 1 1").is_null());
  const Lines failures = log.messages(Level::exception);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("rule needs a blank after the ':' that ends its condition (in 'last>1:math'): "
                             "AAPL last>1:math + 1 1"),
            std::string::npos)
      << failures[0];
  EXPECT_EQ(failures[0].find("no ':'"), std::string::npos) << failures[0];
  EXPECT_TRUE(rt->ids().empty());

  // With the blank the same rule is stored.
  log.clear();
  EXPECT_TRUE(run("whenrule AAPL last>1: math + 1 1").is_null());
  EXPECT_TRUE(log.messages(Level::exception).empty());
  EXPECT_EQ(rt->ids().size(), 1u);
}

// An action's command word is looked up when the rule is made, as the dispatcher looks up a
// typed line's (a command's other words count): a rule with one that names no command is
// refused then, naming the word in the dispatcher's words, and nothing of it stays (no rule, no
// quote). Words of several languages are words like any other.
TEST_F(WhenRuleTest, ARuleWhoseActionNamesNoCommandIsRefusedWhenMade) {
  struct Case {
    const char* actions;
    const char* refusal;  // the error line; empty: the rule is made
  };
  const Case cases[] = {
      {"nosuch AAPL", "[whenrule] Unknown command: nosuch"},
      {"rm AAPL", ""},               // the other word of `remove`
      {"ls", ""},                    // of `positions`
      {"tintset cyan", ""},
      {"buy AAPL 1 MKT; tintset cyan; math + 1 1", ""},
      {"tintset cyan; nosuch AAPL; math + 1 1", "[whenrule] Unknown command: nosuch"},
      {"tintset cyan; kaufen AAPL; 買う AAPL; kaufen MSFT",
       "[whenrule] Unknown command: kaufen; Unknown command: 買う"},
      {"Tintset cyan", "[whenrule] Unknown command: Tintset"},  // words are matched as typed
      {"\"tintset cyan\"", "[whenrule] Unknown command: \"tintset"},  // the word up to the first blank
      {"🚀 AAPL", "[whenrule] Unknown command: 🚀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actions);
    rt->clear();
    log.clear();
    const std::size_t failuresBefore = th->dispatch().d.failures();
    const bool hadQuote = state().quoteState.contains("NVDA");
    const Value answer = run(std::string("whenrule NVDA last > 100000: ") + c.actions);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(answer.is_null()) << answer.dump();
      EXPECT_TRUE(log.messages(Level::error).empty()) << log.messages(Level::error)[0];
      ASSERT_EQ(rt->ids().size(), 1u);
      EXPECT_TRUE((*rt)[rt->ids()[0]]->active);
      EXPECT_EQ(th->dispatch().d.failures(), failuresBefore);
      continue;
    }
    EXPECT_EQ(log.messages(Level::error), Lines{c.refusal});
    EXPECT_EQ(answer, testsupport::err(std::string(c.refusal).substr(std::string("[whenrule] ").size())));
    EXPECT_TRUE(rt->ids().empty()) << "a refused rule stays stored";
    EXPECT_EQ(th->dispatch().d.failures(), failuresBefore + 1);
    EXPECT_EQ(state().quoteState.contains("NVDA"), hadQuote) << "a refused rule started its quote";
  }
}

TEST_F(WhenRuleTest, AFailedSetUpLeavesThePredicateStoredAndInactive) {
  struct Case {
    const char* line;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"whenrule AAPL lst > 300: tintset cyan", "unknown field 'lst' in condition: lst > 300"},
           {"whenrule NOSUCHCO last > 300: tintset cyan", "No contract found for rule symbol: NOSUCHCO"},
       }) {
    SCOPED_TRACE(c.line);
    rt->clear();
    rt->calls.clear();
    log.clear();
    EXPECT_TRUE(run(c.line).is_null());
    EXPECT_TRUE(log.contains(c.error));
    ASSERT_EQ(rt->ids().size(), 1u);
    EXPECT_FALSE((*rt)[rt->ids()[0]]->active);
    EXPECT_EQ(rt->calls.size(), 1u);  // parsed, never activated
  }
  EXPECT_FALSE(state().quoteState.contains("NOSUCHCO"));
}

TEST_F(WhenRuleTest, AParsedPredicateThatCannotBeFoundEndsTheRunWithoutActivation) {
  rt->hideParsed = true;
  EXPECT_TRUE(run("whenrule AAPL last > 300: tintset cyan").is_null());
  EXPECT_EQ(log.messages(Level::info),
            (Lines{"[AAPL last > 300: tintset cyan] Configuring predicate...", "[#1] Parsed: None"}));
  EXPECT_EQ(log.messages(Level::exception).size(), 1u);
  EXPECT_EQ(rt->calls, Lines{"parse AAPL last > 300: tintset cyan"});
  EXPECT_FALSE(state().quoteState.contains("AAPL"));  // nothing set up
}

TEST_F(WhenRuleTest, WhenclearStopsWithoutAWordAndDeletesWithAnyWord) {
  struct Case {
    const char* line;
    const char* call;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {"whenclear", "clearActive", "Stopping all predicates, but they still exist to be re-activated"},
           {"whenclear everything", "clear", "Deleting ALL Predicates"},
           {"whenclear false", "clear", "Deleting ALL Predicates"},
           {"whenclear no", "clear", "Deleting ALL Predicates"},
           {"whenclear 0", "clear", "Deleting ALL Predicates"},
       }) {
    SCOPED_TRACE(c.line);
    rt->clear();
    rt->activate(rt->parse("AAPL last > 1: a"), false);
    rt->parse("MSFT last > 1: b");
    rt->calls.clear();
    log.clear();
    EXPECT_TRUE(run(c.line).is_null());
    EXPECT_EQ(rt->calls, Lines{c.call});
    EXPECT_EQ(log.messages(), Lines{c.message});
    if (std::string(c.call) == "clear") {
      EXPECT_TRUE(rt->ids().empty());
    } else {
      ASSERT_EQ(rt->ids().size(), 2u);
      for (auto id : rt->ids()) EXPECT_FALSE((*rt)[id]->active);
    }
  }
  EXPECT_TRUE(run("whenclear a b").is_null());  // one word only
  EXPECT_TRUE(log.contains("[whenclear] unexpected words: b"));
}

TEST_F(WhenRuleTest, HelpTexts) {
  const auto* create = th->dispatch().d.find("whenrule");
  const auto* clearAll = th->dispatch().d.find("whenclear");
  ASSERT_NE(create, nullptr);
  ASSERT_NE(clearAll, nullptr);
  EXPECT_EQ(create->name, "IOpPredicateCreate");
  EXPECT_EQ(clearAll->name, "IOpPredicateClearAll");
  EXPECT_EQ(create->category, "predicates");
  EXPECT_EQ(clearAll->category, "predicates");
  EXPECT_TRUE(clearAll->help.starts_with("Delete all predicates or clear active predicates.\n")) << clearAll->help;
  EXPECT_NE(create->help.find("SYMBOL CONDITION: COMMAND; COMMAND"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// rules firing on the simulated market, through the host's dispatcher

TEST_F(WhenRuleTest, ARuleFiresWithinOneMarketStepAndOnlyOnce) {
  run("whenrule AAPL last > 1: tintset fg:red; tintset bg:blue");
  ASSERT_TRUE(log.messages(Level::error).empty());
  EXPECT_EQ(state().toolbarStyle(), "");
  marketStep();
  EXPECT_EQ(state().toolbarStyle(), "bg:blue");
  EXPECT_TRUE(log.contains("[#1] Rule fired: AAPL last > 1"));
  EXPECT_FALSE((*rt)[wr::PredicateId{1}]->active);

  state().updateToolbarStyle("other");
  for (int i = 0; i < 5; ++i) marketStep();
  EXPECT_EQ(state().toolbarStyle(), "other");
  Lines firedLines;
  for (const auto& m : log.messages(Level::info))
    if (m.find("Rule fired") != std::string::npos) firedLines.push_back(m);
  EXPECT_EQ(firedLines.size(), 1u);
}

// A rule's line reaches the dispatcher as written: its first word the command, the rest its
// text, quotes and all.
TEST_F(WhenRuleTest, ARuleLineKeepsItsQuotedWords) {
  run("add AAPL");
  rt->activate(rt->parse("AAPL last > 1:   tintset   \"bg:blue bold\"  "), true);
  marketStep();
  EXPECT_TRUE(log.messages(Level::error).empty()) << log.messages(Level::error)[0];
  EXPECT_EQ(state().toolbarStyle(), "bg:blue bold");
}

// A rule made by whenrule fires its actions with the words typed: through a stand-in command
// that records them, and through the host's own dispatcher with a command that takes one word.
std::vector<Lines> g_whenruleEchoed;

struct IOpWhenRuleEcho : cmds::IOp {
  Lines words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpWhenRuleEcho::words)}; }
  boost::asio::awaitable<Value> run() override {
    g_whenruleEchoed.push_back(words);
    co_return Value();
  }
};

TEST_F(WhenRuleTest, AFiredActionRunsWithTheWordsTyped) {
  g_whenruleEchoed.clear();
  const auto echo = cmds::makeOpClass<IOpWhenRuleEcho>({"echo"}, "");
  hobkit::dispatch::CmdTable table = cmds::CMD_TABLE();
  table["predicates"]["echo"] = echo.get();
  const auto d = th.dispatcherOver(table);
  state().ruleWatcher().setActionRunner(host::dispatcherActionRunner(*d));

  // Made through the dispatcher that knows the word.
  th->wait(d->runop("whenrule AAPL last > 1: echo AAPL 2 \"5 mins\" \"\" don't; echo \"it's; here\" x"));
  ASSERT_TRUE(log.messages(Level::error).empty()) << log.messages(Level::error)[0];
  marketStep();
  EXPECT_TRUE(log.contains("[#1] Rule fired: AAPL last > 1"));
  EXPECT_EQ(g_whenruleEchoed, (std::vector<Lines>{{"AAPL", "2", "5 mins", "", "don't"}, {"it's; here", "x"}}));
  EXPECT_TRUE(log.messages(Level::error).empty()) << log.messages(Level::error)[0];
  state().ruleWatcher().setActionRunner({});  // the dispatcher goes before the host
}

TEST_F(WhenRuleTest, AFiredActionWithAQuotedWordRunsThroughTheHost) {
  run("whenrule AAPL last > 1: tintset \"bg:blue bold\"");
  marketStep();
  EXPECT_TRUE(log.messages(Level::error).empty()) << log.messages(Level::error)[0];
  EXPECT_EQ(state().toolbarStyle(), "bg:blue bold");
}

TEST_F(WhenRuleTest, AFailingRuleIsLoggedAndOtherRulesFireOnLaterSteps) {
  run("whenrule AAPL last > 1: grestore nosuch; tintset cyan");  // no such group: fails when it runs
  run("whenrule AAPL last > 1: grestore nothere");
  marketStep();
  EXPECT_TRUE(log.contains("[#1] Rule action failed: grestore nosuch: "));
  EXPECT_TRUE(log.contains("[#2] Rule action failed: grestore nothere: No quote group found for name: nothere"));
  EXPECT_EQ(state().toolbarStyle(), "");

  run("whenrule MSFT last > 1: tintset green");
  marketStep();
  EXPECT_EQ(state().toolbarStyle(), "green");
}

// A line whose command fails ends the firing, the lines after it not run: an order the broker
// refuses (it is more than the account can pay for), a group that is not stored. The same
// rule with a line that succeeds runs on.
TEST_F(WhenRuleTest, AnActionWhoseCommandFailsEndsTheFiring) {
  struct Case {
    const char* first;     // the first action line
    const char* failure;   // the start of the failure's report; empty when it succeeds
  };
  const Case cases[] = {
      {"buy AAPL 100000 MKT", "[AAPL] order "},
      {"buy SPY 1000000 LMT @ 500", "[SPY] order "},
      {"grestore nosuch", "No quote group found for name: nosuch"},
      {"buy AAPL 1 MKT", ""},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    state().updateToolbarStyle("");
    log.clear();
    run(std::string("whenrule AAPL last > 1: ") + c.first + "; tintset cyan");
    ++id;
    marketStep();
    ASSERT_TRUE(log.contains(fmt::format("[#{}] Rule fired: AAPL last > 1", id)));
    if (*c.failure == '\0') {
      EXPECT_EQ(state().toolbarStyle(), "cyan");
      EXPECT_FALSE(log.contains("Rule action failed"));
      continue;
    }
    EXPECT_EQ(state().toolbarStyle(), "") << "the line after the failed one ran";
    const std::string prefix = fmt::format("[#{}] Rule action failed: {}: {}", id, c.first, c.failure);
    std::size_t said = 0;
    for (const auto& m : log.messages(Level::error)) said += m.starts_with(prefix);
    EXPECT_EQ(said, 1u) << ::testing::PrintToString(log.messages());
  }
}

// The host makes a rule template manager over its rule runtime and keeps it: the instances it
// loads are in the runtime the rule commands use, and whenclear deletes them with the rest.
TEST(WhenRuleHost, TheHostKeepsATemplateManagerOverItsRuleRuntime) {
  TestHost th;
  auto& templates = th->templates();
  EXPECT_EQ(&th->templates(), &templates);  // kept, not made anew
  EXPECT_EQ(&templates.whenrule_runtime(), th->state().whenruleRuntime.get());
  EXPECT_TRUE(templates.get_template_names().empty());

  templates.from_builtin("breakout_monitor.dsl");
  const auto loaded = templates.activate(
      "breakout_monitor", "aapl", Value{{"symbol", "AAPL"}, {"high_level", 1}, {"low_level", 0}, {"qty", 1}});
  const wr::WhenRuleRuntime& runtime = *th->state().whenruleRuntime;
  EXPECT_EQ(runtime.ids(), std::vector<wr::PredicateId>(loaded.all_ids.begin(), loaded.all_ids.end()));
  ASSERT_FALSE(loaded.start_ids.empty());
  for (auto id : loaded.start_ids) EXPECT_TRUE(runtime[id]->active);
  EXPECT_EQ(templates.list_all_active(), std::vector<std::string>{"breakout_monitor.aapl"});

  th.run("whenclear all");
  EXPECT_TRUE(runtime.ids().empty());
}

// The host goes while a firing waits to start: the firing is dropped with the loop and touches
// nothing that went before it.
TEST(WhenRuleHost, AHostGoesWithAFiringPending) {
  hobkit::log::Capture log;
  auto th = std::make_unique<TestHost>();
  th->run("whenrule AAPL last > 1: tintset cyan; tintset green");
  th->sim().step();
  EXPECT_TRUE(log.contains("[#1] Rule fired: AAPL last > 1"));
  th.reset();
}

}  // namespace
}  // namespace quorvex::test
