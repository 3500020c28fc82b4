// The rule runtime and the loader of rule programs.
#include <gtest/gtest.h>

#include "whenrule_fixtures.hpp"

using namespace whenrule_test;
using wr::Predicate;
using wr::PredicateId;

namespace {

// Yields four predicates: two rules, a flow that offers them as alternatives with "|", and a flow
// that runs the first one and starts over with "-> @". Only the outer flow is named as start, so
// whatever else runs must be reached through it.
const char* kBreakoutProgram = R"(# Breakout Monitor
# Template variables: symbol, high_level

breakout_high = "if SPY price > 450.5: buy SPY 10 MKT; say BREAKOUT HIGH at SPY.price"
breakout_low = "if SPY price < 440: sell SPY 10 MKT; say BREAKOUT LOW at SPY.price"

flow breakouts:
    breakout_high | breakout_low

flow loop:
    breakouts -> @

start: loop)";

}  // namespace

TEST(WhenRuleRuntime, ParsesRuleTextsIntoSymbolConditionAndActions) {
  wr::MemoryWhenRuleRuntime rt;
  struct Case {
    const char* text;
    const char* symbol;
    const char* condition;
    std::vector<std::string> actions;
  };
  // The leading "if" and outer blanks are optional and dropped. In the last case the colon inside
  // 10:30 belongs to the condition and the next one ends it, while the semicolon within quotes
  // does not split the action.
  for (const auto& c : std::vector<Case>{
           {"AAPL last > 300: buy AAPL 100 AF", "AAPL", "last > 300", {"buy AAPL 100 AF"}},
           {"  if /NQM5 { MNQ.35.algos.x.stopped is True and (MNQ.35.algos.x.be is 'short') }: cancel MNQ*; "
            "evict MNQ* -1 0 MKT ",
            "/NQM5",
            "{ MNQ.35.algos.x.stopped is True and (MNQ.35.algos.x.be is 'short') }",
            {"cancel MNQ*", "evict MNQ* -1 0 MKT"}},
           {"SPY time > 10:30: say late; say 'a; b'", "SPY", "time > 10:30", {"say late", "say 'a; b'"}},
       }) {
    auto id = rt.parse(c.text);
    const Predicate* p = rt[id];
    ASSERT_NE(p, nullptr) << c.text;
    EXPECT_EQ(p->kind, Predicate::Kind::rule);
    EXPECT_EQ(p->symbol, c.symbol);
    EXPECT_EQ(p->condition, c.condition);
    EXPECT_EQ(p->actions, c.actions);
    // Parsing only stores a rule; nothing runs until it is activated.
    EXPECT_FALSE(p->active);
  }
}

TEST(WhenRuleRuntime, RefusesUnreadableRulesAndStoresNothing) {
  wr::MemoryWhenRuleRuntime rt;
  // In order: empty, blank, no colon, no condition, no action, an empty action between semicolons,
  // an unclosed brace, an unopened parenthesis and an unclosed quote.
  for (const char* text : {"", "   ", "AAPL last > 300", "AAPL: buy AAPL 1", "AAPL last > 300: ",
                           "AAPL last > 300: buy; ; sell", "AAPL { last > 300: buy", "AAPL last) > 3: buy",
                           "AAPL name == 'x: buy"}) {
    EXPECT_THROW(rt.parse(text), wr::WhenRuleSyntaxError) << text;
  }
  // All the attempts share one runtime, so a half-stored rule from any of them would show here.
  EXPECT_TRUE(rt.ids().empty());
}

TEST(WhenRuleRuntime, ActivatesOnceClearsActiveAndDeletes) {
  wr::MemoryWhenRuleRuntime rt;
  auto a = rt.parse("AAPL last > 300: buy AAPL 100 AF");
  auto b = rt.parse("MSFT last < 10: sell MSFT 1 MKT");
  rt.activate(a, /*once=*/true);
  EXPECT_TRUE(rt[a]->active);
  EXPECT_TRUE(rt[a]->once);
  EXPECT_FALSE(rt[b]->active);
  EXPECT_NE(wr::describe(*rt[a]).find("[active once]"), std::string::npos);

  rt.clearActive();
  EXPECT_FALSE(rt[a]->active);
  // clearActive stops predicates but keeps them stored, unlike clear below.
  EXPECT_EQ(rt.ids().size(), 2u);

  EXPECT_TRUE(rt.remove(a));
  EXPECT_FALSE(rt.remove(a));
  EXPECT_EQ(rt[a], nullptr);
  // Activating an id that is gone is an error, whereas removing it a second time merely returns
  // false and looking it up gives null.
  EXPECT_THROW(rt.activate(a), std::out_of_range);

  rt.clear();
  EXPECT_TRUE(rt.ids().empty());
  EXPECT_EQ(rt[b], nullptr);
}

TEST(WhenRuleRuntime, DeactivatesOnePredicateAndLeavesTheRest) {
  wr::MemoryWhenRuleRuntime rt;
  auto a = rt.parse("AAPL last > 300: buy AAPL 100 AF");
  auto b = rt.parse("MSFT last < 10: sell MSFT 1 MKT");
  auto f = rt.addFlow("f", Predicate::Mode::alternatives, {a, b}, false);
  // Activation goes down from a flow to its members: a and b become active, and once, without
  // being named here.
  rt.activate(f, /*once=*/true);

  // Deactivation does not spread as activation does. Stopping one member leaves its sibling and
  // the flow above it running.
  rt.deactivate(a);
  EXPECT_FALSE(rt[a]->active);
  EXPECT_FALSE(rt[a]->once);  // a later activation decides afresh
  EXPECT_TRUE(rt[b]->active);
  EXPECT_TRUE(rt[f]->active);

  // A flow goes back alone; its members stay as they are.
  rt.deactivate(f);
  EXPECT_FALSE(rt[f]->active);
  EXPECT_TRUE(rt[b]->active);

  // Stored still, and activated again as before.
  EXPECT_EQ(rt.ids().size(), 3u);
  rt.activate(a);
  EXPECT_TRUE(rt[a]->active);
  // The once flag set through the flow is not remembered; a plain activate means for good.
  EXPECT_FALSE(rt[a]->once);

  // An unknown id, and one not active, change nothing and raise nothing.
  EXPECT_NO_THROW(rt.deactivate(PredicateId{999}));
  EXPECT_NO_THROW(rt.deactivate(f));
  EXPECT_EQ(rt.ids().size(), 3u);
}

// Every change of what is stored or active moves the version; reads and no-ops do not.
TEST(WhenRuleRuntime, VersionMovesWithEveryChangeOfStoredOrActive) {
  ScriptedRuntime rt;  // the overriding runtime of the template tests counts the same
  // The lambda keeps the last version seen in its own mutable capture, so each call judges only
  // what happened since the previous call. It tests for a difference, not for a step of a certain
  // size.
  auto moved = [&rt, last = rt.version()](const char* what, bool expected) mutable {
    const bool did = rt.version() != last;
    EXPECT_EQ(did, expected) << what;
    last = rt.version();
  };
  auto a = rt.parse("AAPL last > 300: buy AAPL 100 AF");
  moved("parse", true);
  EXPECT_THROW(rt.parse("no colon here"), wr::WhenRuleSyntaxError);
  moved("a parse that fails", false);
  auto b = rt.parse("MSFT last < 10: sell MSFT 1 MKT");
  auto f = rt.addFlow("f", Predicate::Mode::chain, {a, b}, true);
  moved("addFlow", true);
  (void)rt[a];
  (void)rt.ids();
  moved("reads", false);
  rt.activate(a, true);
  moved("activate", true);
  // The predicate is already active, but going from once to permanent changes how it is active, so
  // it counts as a change.
  rt.activate(a, false);
  moved("activate again, for good", true);
  rt.deactivate(a);
  moved("deactivate", true);
  rt.deactivate(a);
  moved("deactivate of an inactive predicate", false);
  rt.deactivate(PredicateId{999});
  moved("deactivate of an unknown id", false);
  rt.clearActive();
  moved("clearActive with nothing active", false);
  rt.activate(f);
  rt.clearActive();
  moved("clearActive", true);
  EXPECT_FALSE(rt.remove(PredicateId{999}));
  moved("remove of an unknown id", false);
  EXPECT_TRUE(rt.remove(f));
  moved("remove", true);
  rt.clear();
  moved("clear", true);
  rt.clear();
  moved("clear of an empty runtime", false);
}

TEST(WhenRuleDSLLoader, LoadsRulesAndFlowsWithStartIds) {
  wr::MemoryWhenRuleRuntime rt;
  wr::WhenRuleDSLLoader loader;
  // The loader has no runtime of its own and must be given one before load.
  loader.whenruleRuntime = &rt;
  auto [count, start, all] = loader.load(kBreakoutProgram, /*activate=*/true);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(all.size(), 4u);
  // The assertion must come before the set of start ids is dereferenced below, which would be
  // undefined for an empty set.
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(rt.ids().size(), 4u);

  const Predicate* loop = rt[*start.begin()];
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->name, "loop");
  EXPECT_EQ(loop->mode, Predicate::Mode::chain);
  EXPECT_TRUE(loop->repeat);
  // The "@" becomes the repeat flag and not a member, so the breakouts flow is the only one.
  ASSERT_EQ(loop->members.size(), 1u);
  const Predicate* breakouts = rt[loop->members[0]];
  EXPECT_EQ(breakouts->mode, Predicate::Mode::alternatives);
  EXPECT_EQ(breakouts->members.size(), 2u);
  // Activating the start flow runs everything beneath it.
  for (auto id : all) EXPECT_TRUE(rt[id]->active) << wr::describe(*rt[id]);
}

TEST(WhenRuleDSLLoader, LoadsWithoutActivatingWhenAsked) {
  wr::MemoryWhenRuleRuntime rt;
  wr::WhenRuleDSLLoader loader;
  loader.whenruleRuntime = &rt;
  auto result = loader.load(kBreakoutProgram, /*activate=*/false);
  // The ids are returned and the predicates stored just the same; they merely stay inactive until
  // someone activates them.
  for (auto id : result.all_ids) EXPECT_FALSE(rt[id]->active);
}

// A failed load leaves nothing of the program in the runtime.
TEST(WhenRuleDSLLoader, FailedLoadRemovesWhatItCreated) {
  struct Case {
    const char* why;
    std::string program;
  };
  // Two valid rules open every program, so there is something to undo by the time the fault is
  // met.
  const std::string good = "a = \"if SPY price > 1: say a\"\nb = \"if SPY price < 1: say b\"\n";
  for (const auto& c : std::vector<Case>{
           {"a rule the runtime cannot parse, after good ones", good + "c = \"SPY price: \"\nflow f:\n    a | b\nstart: f"},
           {"an unknown flow member", good + "flow f:\n    a | zz\nstart: f"},
           {"an unknown start", good + "flow f:\n    a | b\nstart: g"},
           {"no start line", good + "flow f:\n    a | b\n"},
           {"a flow without body", good + "flow f:\nstart: f"},
           {"a duplicate name", good + "a = \"if SPY price > 2: say again\"\nstart: a"},
           {"a flow that contains itself", good + "flow f:\n    a -> g\nflow g:\n    f | b\nstart: f"},
           {"'@' inside a chain", good + "flow f:\n    a -> @ -> b\nstart: f"},
           {"an unreadable line", good + "what is this\nstart: a"},
       }) {
    ScriptedRuntime rt;
    // The rollback has to remove exactly the ids this load created. Emptying the runtime instead
    // would take this rule too and leave 0 where 1 is expected.
    rt.parse("KEEP price > 1: say kept");  // something that was there before stays
    wr::WhenRuleDSLLoader loader;
    loader.whenruleRuntime = &rt;
    EXPECT_THROW(loader.load(c.program, true), wr::WhenRuleSyntaxError) << c.why;
    EXPECT_EQ(rt.ids().size(), 1u) << c.why;
  }

  // An error of the runtime itself, after some rules were stored.
  ScriptedRuntime rt;
  // The failure comes from the runtime while parsing the second rule, not from a faulty program
  // text, and the same cleanup must follow.
  rt.failParseContaining = "say b";
  wr::WhenRuleDSLLoader loader;
  loader.whenruleRuntime = &rt;
  EXPECT_THROW(loader.load(good + "flow f:\n    a | b\nstart: f", true), std::runtime_error);
  EXPECT_TRUE(rt.ids().empty());
  EXPECT_EQ(rt.removed.size(), 1u);  // the rule "a" stored before the failure
}

TEST(WhenRuleDSLLoader, ReportsTheLineOfTheFault) {
  wr::MemoryWhenRuleRuntime rt;
  wr::WhenRuleDSLLoader loader;
  loader.whenruleRuntime = &rt;
  try {
    // The flow header on the fourth line lacks its colon. The comment and the blank line before it
    // are counted, so the number matches what an editor shows.
    loader.load("# c\n\nx = \"if A b: c\"\nflow f\nstart: x", true);
    FAIL() << "no error";
  } catch (const wr::WhenRuleSyntaxError& e) {
    EXPECT_EQ(e.line(), 4);
    EXPECT_NE(std::string(e.what()).find("line 4"), std::string::npos) << e.what();
  }
  // A loader without a runtime is a mistake in the calling code, so it raises a logic error even
  // for a program that loads well elsewhere.
  wr::WhenRuleDSLLoader unbound;
  EXPECT_THROW(unbound.load(kBreakoutProgram, true), std::logic_error);
}
