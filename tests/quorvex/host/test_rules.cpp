// Rule watching: the condition compiler against a quote record, and the watcher on a state over
// the scripted broker (quotes set by hand, steps called by hand, actions recorded).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/rules.hpp"
#include "quorvex/host/state.hpp"
#include "support/scratch_dir.hpp"

namespace host = quorvex::host;
namespace asio = boost::asio;
namespace wr = dealwire::whenrule_runtime;
using hobkit::Value;
using hobkit::log::Level;
using host::RuleCondition;
using hosttest::known;

namespace {

// Sets the three prices only. The tests pass NaN for a price that is not known yet.
host::ITicker record(double bid, double ask, double last) {
  auto t = std::make_shared<ib::BrokerTicker>();
  t->bid = bid;
  t->ask = ask;
  t->last = last;
  return host::ITicker(t, host::Clock::time_point{});
}

// bid 10, ask 10.2, last 10.15 (within the spread: price 10.15), mid 10.1.
host::ITicker sample() {
  // Every field the conditions can name gets a value here, so a comparison that is false in the
  // tests below is false by its numbers.
  host::ITicker q = record(10.0, 10.2, 10.15);
  q.ticker->open = 9.0;
  q.ticker->high = 11.0;
  q.ticker->low = 8.5;
  q.ticker->close = 9.5;
  q.ticker->volume = 1'000'000;
  q.ticker->vwap = 10.05;
  q.ticker->bidSize = 300;
  // Zero is a known size, unlike NaN, so "AskSize == 0" holds.
  q.ticker->askSize = 0;
  return q;
}

}  // namespace

TEST(RuleCondition, EvaluatesGoodTextsAgainstAQuote) {
  const host::ITicker q = sample();
  struct Case {
    const char* text;
    bool holds;
  };
  // Beside each operator, the cases cover what the reader of texts accepts: fields and joining
  // words in any case, underscores and exponents in numbers, signs, and parentheses without spaces
  // around them.
  for (const auto& c : std::vector<Case>{
           {"last > 10", true},
           {"last > 10.15", false},
           {"last >= 10.15", true},
           {"LAST < 11", true},
           {"bid <= 10", true},
           {"ask == 10.2", true},
           {"ask != 10.2", false},
           {"mid > 10.09 and mid < 10.11", true},
           {"price > 10.14 and price < 10.16", true},
           {"volume >= 1_000_000", true},
           {"volume > 1e6", false},
           {"bidsize > 299 and AskSize == 0", true},
           {"open < 9.5 and high > 10.9 and low == 8.5 and close == 9.5 and vwap > 10", true},
           {"last > -5", true},
           {"last < +5", false},
           {"(last>10)or(bid<1)", true},
           {"((( last > 1 )))", true},
           {"last > 100 OR bid > 0", true},
           {"last > 100 And bid > 0", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RuleCondition::compile(c.text).holds(q), c.holds);
  }
}

TEST(RuleCondition, AndBindsTighterThanOrAndParenthesesGroup) {
  const host::ITicker q = sample();
  // (F and T) or T: true; read with `or` first it would be F and (T or T): false.
  EXPECT_TRUE(RuleCondition::compile("last > 100 and bid > 0 or ask > 0").holds(q));
  // T or (T and F): true; read left to right it would be (T or T) and F: false.
  EXPECT_TRUE(RuleCondition::compile("ask > 0 or bid > 0 and last > 100").holds(q));
  // The same comparisons as the line before, but the parentheses make it (T or T) and F.
  EXPECT_FALSE(RuleCondition::compile("(ask > 0 or bid > 0) and last > 100").holds(q));
  // F or (T and (F or T)): the ask of 10.2 is above 10. The next line turns that last comparison
  // to "ask < 10", and the whole becomes false.
  EXPECT_TRUE(RuleCondition::compile("last > 100 or (bid > 0 and (ask > 100 or ask > 10))").holds(q));
  EXPECT_FALSE(RuleCondition::compile("last > 100 or (bid > 0 and (ask > 100 or ask < 10))").holds(q));
}

// NaN != 1 is true in plain C++, so an unknown value has to be recognised before the operator is
// applied; otherwise "!=" would fire rules on quotes that have no data yet.
TEST(RuleCondition, AValueNotYetKnownMakesItsComparisonFalse) {
  const host::ITicker empty = record(ib::NaN, ib::NaN, ib::NaN);
  for (const char* text : {"last > 1", "last < 1", "last != 1", "last == 1", "mid > 0", "price != 0", "volume >= 0"})
    EXPECT_FALSE(RuleCondition::compile(text).holds(empty)) << text;
  // Only the unknown comparison is false; the rest of the condition still counts.
  const host::ITicker bidOnly = record(5.0, ib::NaN, ib::NaN);
  // F or T: the missing last price does not spoil the known bid.
  EXPECT_TRUE(RuleCondition::compile("last > 1 or bid > 0").holds(bidOnly));
  EXPECT_FALSE(RuleCondition::compile("bid > 0 and ask != 3").holds(bidOnly));
  EXPECT_FALSE(RuleCondition::compile("mid > 0").holds(bidOnly));  // needs both sides
}

// Each refusal is checked twice: the message names the fault, and it ends with the whole text, so
// a user sees which condition was meant.
TEST(RuleCondition, RefusesBadTextsNamingTheFault) {
  struct Case {
    std::string text;
    std::string fragment;
  };
  // The words nan and inf are among the cases because the standard number parsers accept them as
  // numbers. The last case is one level beyond the nesting limit, which the check after the loop
  // meets exactly.
  for (const auto& c : std::vector<Case>{
           {"", "empty condition"},
           {"   ", "empty condition"},
           {"foo > 1", "unknown field 'foo'"},
           {"> 1", "expected a field, got '>'"},
           {"last 1", "expected a comparison operator (> >= < <= == !=) after 'last', got '1'"},
           {"last", "after 'last', got 'the end'"},
           {"last = 1", "unknown operator '=' after 'last'"},
           {"last =< 1", "unknown operator '=<'"},
           {"last >", "expected a number after 'last >', got the end"},
           {"last > )", "expected a number after 'last >', got ')'"},
           {"last > abc", "bad number 'abc' after 'last >'"},
           {"last > 1x", "bad number '1x'"},
           {"last > nan", "bad number 'nan'"},
           {"last > inf", "bad number 'inf'"},
           {"last > bid", "bad number 'bid'"},
           {"last > 1 and", "a comparison is missing at the end"},
           {"and last > 1", "a comparison is missing before 'and'"},
           {"last > 1 or or bid < 2", "a comparison is missing before 'or'"},
           {"last > 1 bid < 2", "unexpected 'bid'"},
           {"(last > 1", "unclosed '('"},
           {"last > 1)", "unbalanced ')'"},
           {std::string(65, '(') + "last > 1" + std::string(65, ')'), "parentheses nested more than 64 deep"},
       }) {
    SCOPED_TRACE(c.text);
    try {
      RuleCondition::compile(c.text);
      // Reached only when compile did not throw, which is itself the failure.
      ADD_FAILURE() << "compiled";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      EXPECT_TRUE(std::string(e.what()).ends_with(" in condition: " + c.text)) << e.what();
    }
  }
  // 64 levels are fine.
  EXPECT_NO_THROW(RuleCondition::compile(std::string(64, '(') + "last > 1" + std::string(64, ')')));
}

// A long condition is laid out flat: its length costs no depth of recursion.
TEST(RuleCondition, LongConditionsCompileFlat) {
  // Each "and" pair is false because last is 10.15, so the result hangs on the final "bid == 10"
  // and evaluation has to get through the whole chain to find it.
  std::string text = "last > 1000";
  for (int i = 0; i < 20'000; ++i) text += i % 2 ? " or last > 1000" : " and bid > 0";
  text += " or bid == 10";
  const RuleCondition c = RuleCondition::compile(text);
  // One comparison to begin with, 20,000 from the loop and one at the end.
  EXPECT_EQ(c.size(), 20'002u);
  EXPECT_TRUE(c.holds(sample()));
}

// ---------------------------------------------------------------------------------------------
// the watcher

namespace {

// What the stand-in action runner saw and does: records each line, fails the lines named, and
// while a gate is set waits on it before it answers.
struct Recorder {
  // In starting order, and including lines that then wait or fail.
  std::vector<std::string> lines;
  std::set<std::string> failing;
  // The tests set it to the latest possible time, so it never expires by itself; cancelling it is
  // what lets the action go on.
  std::unique_ptr<asio::steady_timer> gate;
  // Called with each line as it starts.
  std::function<void(const std::string&)> onLine;
};

// The line is taken by value, so the coroutine keeps its own copy across the wait. The recorder is
// only pointed to and must outlive every action.
asio::awaitable<Value> recordLine(Recorder* r, std::string line) {
  // Recorded before the wait and the failure, so a test can tell a line that was started from one
  // that was never reached.
  r->lines.push_back(line);
  if (r->onLine) r->onLine(line);
  if (r->gate) {
    boost::system::error_code ec;
    // Cancelling the gate arrives as an error code instead of an exception, so an opened gate
    // leads on to the normal answer rather than to a failed action.
    co_await r->gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Thrown from inside the coroutine, it reaches the watcher when it awaits the action, the way a
  // refused command would.
  if (r->failing.count(line)) throw std::runtime_error("refused: " + line);
  co_return nullptr;
}

class Watcher : public ::testing::Test {
 protected:
  Watcher() {
    state = std::make_unique<host::State>(ioc.get_executor(), ib, *cache, 7, host::Clock::system());
    // The lambda is no coroutine itself: it hands the pointer and the line to recordLine as
    // parameters, which live in the coroutine's frame. Captures of a coroutine lambda would last
    // only as long as the lambda object.
    state->ruleWatcher().setActionRunner([r = &rec](std::string line) { return recordLine(r, std::move(line)); });
    aaplQuote = state->addQuoteFromContract(aapl);
    msftQuote = state->addQuoteFromContract(msft);
    // Both prices start below the thresholds most tests use, 150 for AAPL and 60 for MSFT, so a
    // rule first has to see its condition turn true.
    setLast(aaplQuote, 100);
    setLast(msftQuote, 50);
  }
  ~Watcher() override {
    // No action may be left waiting on a timer that does not expire when the loop runs below.
    if (rec.gate) rec.gate->cancel();
    state.reset();
    ioc.run();  // what the state's going left to finish
  }

  // Keeps the last price in the middle of a two-cent spread. It only changes the ticker; no rule
  // looks at it until the next step.
  static void setLast(const host::ITickerPtr& q, double last) {
    q->ticker->bid = last - 0.01;
    q->ticker->ask = last + 0.01;
    q->ticker->last = last;
  }

  wr::WhenRuleRuntime& runtime() { return *state->whenruleRuntime; }

  // A rule set up for watching under its symbol's quote key and activated.
  wr::PredicateId rule(const std::string& text, bool once) {
    // Ids count up from 1 in parsing order, which is why tests can name PredicateId{1} and expect
    // "[#1]" in the log.
    auto id = runtime().parse(text);
    // Compiles the condition and ties it to its quote before the rule can be active, so a text
    // that cannot be compiled throws here.
    state->ruleWatcher().setup(*runtime()[id], runtime()[id]->symbol);
    runtime().activate(id, once);
    return id;
  }

  // One market step and what it starts.
  void step() {
    // The watcher decides here which rules fire but runs no action; the poll below does that.
    state->ruleWatcher().step();
    ioc.restart();
    // Poll returns when nothing is ready, where run would wait for ever on a firing held by the
    // gate.
    ioc.poll();
  }

  // Relies on firings being the only thing logged at info level in these tests.
  std::vector<std::string> fired() const { return log.messages(Level::info); }

  asio::io_context ioc;
  testsupport::ScratchDir dir;
  std::unique_ptr<host::Cache> cache = std::make_unique<host::Cache>(dir.path() / "cache.sqlite");
  hosttest::FakeBroker ib{ioc};
  // Declared before the log and the recorder, it would by default be destroyed after them. The
  // fixture's destructor therefore resets it first, while the recorder its runner points to still
  // exists.
  std::unique_ptr<host::State> state;
  hobkit::log::Capture log;
  Recorder rec;

  const ib::Contract aapl = known(ib::Stock("AAPL"), 101);
  const ib::Contract msft = known(ib::Stock("MSFT"), 102);
  host::ITickerPtr aaplQuote, msftQuote;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(Watcher, ARuleActiveOnceFiresOnceAndIsInactiveBeforeItsActionsRun) {
  auto id = rule("AAPL last > 150: first; second", /*once=*/true);
  std::vector<bool> activeAtRun;
  // Looks at the rule as each action starts. It must be inactive already, or an action that leads
  // to another step could fire it again.
  rec.onLine = [&](const std::string&) { activeAtRun.push_back(runtime()[id]->active); };

  // At 100 the condition is false, and a step that does not fire must leave the rule active.
  step();
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_TRUE(runtime()[id]->active);

  setLast(aaplQuote, 151);
  step();
  EXPECT_EQ(rec.lines, (Lines{"first", "second"}));
  EXPECT_EQ(activeAtRun, (std::vector<bool>{false, false}));
  EXPECT_FALSE(runtime()[id]->active);
  EXPECT_EQ(fired(), Lines{"[#1] Rule fired: AAPL last > 150"});

  // Still holding, and falling and rising again: it fired for good.
  step();
  setLast(aaplQuote, 100);
  step();
  setLast(aaplQuote, 160);
  step();
  EXPECT_EQ(rec.lines.size(), 2u);
  EXPECT_NE(runtime()[id], nullptr);  // stored still
}

TEST_F(Watcher, ARuleActiveForGoodFiresOnTheRisingEdgeOnly) {
  rule("AAPL last > 150: edge", /*once=*/false);
  // "Above 150" turns true at index 1 (151), 5 (155) and 9 (150.5). Indexes 2, 3 and 6 only go on
  // holding, and 150 at index 8 is not above the threshold.
  const double path[] = {100, 151, 152, 151, 140, 155, 155, 149, 150, 150.5};
  std::vector<int> firedAt;
  for (int i = 0; i < static_cast<int>(std::size(path)); ++i) {
    setLast(aaplQuote, path[i]);
    const auto before = rec.lines.size();
    step();
    if (rec.lines.size() != before) firedAt.push_back(i);
  }
  EXPECT_EQ(firedAt, (std::vector<int>{1, 5, 9}));
}

TEST_F(Watcher, ARuleThatHoldsWhenActivatedFiresOnItsFirstStep) {
  setLast(aaplQuote, 200);
  rule("AAPL last > 150: atonce", /*once=*/false);
  step();
  EXPECT_EQ(rec.lines, Lines{"atonce"});
  // Stopped and activated again: it counts as not holding before, so it fires again.
  runtime().clearActive();
  // A step with no active rules, while the price still holds above the threshold.
  step();
  runtime().activate(wr::PredicateId{1});
  step();
  EXPECT_EQ(rec.lines, (Lines{"atonce", "atonce"}));
}

TEST_F(Watcher, ARuleActiveForGoodDoesNotFireWhileItsLastFiringRuns) {
  // Holds the first firing open for as long as the test wants.
  rec.gate = std::make_unique<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
  rule("AAPL last > 150: slow", /*once=*/false);
  setLast(aaplQuote, 151);
  step();
  EXPECT_EQ(rec.lines, Lines{"slow"});
  EXPECT_EQ(state->ruleWatcher().firingsRunning(), 1u);

  // A new rising edge while the firing still waits: no second firing.
  setLast(aaplQuote, 100);
  step();
  // This edge is dropped, not kept for later: the final check finds two lines, one from before the
  // gate opened and one from the edge after it.
  setLast(aaplQuote, 151);
  step();
  EXPECT_EQ(rec.lines, Lines{"slow"});

  // Ends the wait; the poll then lets the firing finish, and the count of running firings goes
  // back to zero.
  rec.gate->cancel();
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(state->ruleWatcher().firingsRunning(), 0u);
  // Taken away so that the next firing runs straight through.
  rec.gate.reset();
  setLast(aaplQuote, 100);
  step();
  setLast(aaplQuote, 151);
  step();
  EXPECT_EQ(rec.lines, (Lines{"slow", "slow"}));
}

TEST_F(Watcher, AFailingActionEndsItsFiringAndTheRestGoesOn) {
  rec.failing = {"bad"};
  rule("AAPL last > 150: good; bad; never", /*once=*/false);
  rule("MSFT last > 60: other", /*once=*/false);
  setLast(aaplQuote, 151);
  step();
  // The line after the failed one is missing: an action's failure ends the sequence.
  EXPECT_EQ(rec.lines, (Lines{"good", "bad"}));
  EXPECT_EQ(log.messages(Level::error), Lines{"[#1] Rule action failed: bad: refused: bad"});

  setLast(msftQuote, 61);
  step();
  EXPECT_EQ(rec.lines, (Lines{"good", "bad", "other"}));
  // The failed rule itself fires again on its next edge.
  setLast(aaplQuote, 100);
  // The price has to be seen below the threshold once, otherwise 151 would be no new edge.
  step();
  setLast(aaplQuote, 151);
  step();
  EXPECT_EQ(rec.lines, (Lines{"good", "bad", "other", "good", "bad"}));
}

TEST_F(Watcher, ActionsRunOutsideTheStep) {
  rule("AAPL last > 150: later", /*once=*/true);
  setLast(aaplQuote, 151);
  // The watcher's own step, not the fixture's, which would also run the loop and hide when the
  // actions start.
  state->ruleWatcher().step();
  EXPECT_TRUE(rec.lines.empty());  // nothing of the firing ran inside the step
  // The loop has not run before in this test, so it needs no restart.
  ioc.poll();
  EXPECT_EQ(rec.lines, Lines{"later"});
}

TEST_F(Watcher, RulesLoadedWithoutASetUpAreCompiledOnFirstSightOrSkippedWithOneWarning) {
  // None of the three goes through setup, as with rules that come from storage. The runtime takes
  // all three texts; only the watcher finds that two of them are no condition it knows.
  auto good = runtime().parse("MSFT last > 60: loaded");
  auto bad = runtime().parse("AAPL { x.stopped is True }: never");
  auto unknown = runtime().parse("AAPL spread > 1: never");
  for (auto id : {good, bad, unknown}) runtime().activate(id);
  setLast(msftQuote, 61);
  step();
  // The second step shows that neither the firing nor the warnings are repeated.
  step();
  EXPECT_EQ(rec.lines, Lines{"loaded"});
  const Lines warnings = log.messages(Level::warning);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("[#2] Rule cannot be watched: ")) << warnings[0];
  EXPECT_EQ(warnings[1], "[#3] Rule cannot be watched: unknown field 'spread' in condition: spread > 1");
  // A rebuild (another rule comes) warns no more.
  rule("AAPL last > 1000: far", false);
  // The new rule makes the watcher build its list again, and the two bad rules must be remembered
  // as already reported.
  step();
  EXPECT_EQ(log.messages(Level::warning).size(), 2u);
}

TEST_F(Watcher, AQuoteThatIsNotLiveIsNotEvaluated) {
  rule("AAPL last > 150: gone", /*once=*/true);
  setLast(aaplQuote, 151);
  // The fixture still holds the record, with its price at 151. What counts is that the key is gone
  // from the live quotes.
  state->quoteState.erase("AAPL");
  step();
  EXPECT_TRUE(rec.lines.empty());
  // A rule active once is not used up by a step that could not evaluate it, so it fires when the
  // quote is back.
  EXPECT_TRUE(runtime()[wr::PredicateId{1}]->active);
  state->quoteState.insert("AAPL", aaplQuote);
  step();
  EXPECT_EQ(rec.lines, Lines{"gone"});
}

TEST_F(Watcher, TheSetUpKeyDecidesTheQuote) {
  // No quote is live under "apple", so firing proves that the key given to setup was used. The log
  // still shows the rule's own text.
  auto id = runtime().parse("apple last > 150: keyed");
  state->ruleWatcher().setup(*runtime()[id], "AAPL");
  runtime().activate(id, true);
  setLast(aaplQuote, 151);
  step();
  EXPECT_EQ(rec.lines, Lines{"keyed"});
  EXPECT_EQ(fired(), Lines{"[#1] Rule fired: apple last > 150"});
}

TEST_F(Watcher, ClearedAndDeletedRulesStopFiring) {
  rule("AAPL last > 150: cleared", /*once=*/false);
  rule("MSFT last > 60: deleted", /*once=*/false);
  // Stops both rules but keeps them stored; the second is then removed altogether, which leaves
  // one inactive rule and one missing id.
  runtime().clearActive();
  runtime().remove(wr::PredicateId{2});
  setLast(aaplQuote, 151);
  setLast(msftQuote, 61);
  step();
  EXPECT_TRUE(rec.lines.empty());
}

TEST_F(Watcher, WithoutARunnerNothingFiresAndOneErrorSaysSo) {
  // An empty function counts as no runner.
  state->ruleWatcher().setActionRunner({});
  auto id = rule("AAPL last > 150: none", /*once=*/true);
  setLast(aaplQuote, 151);
  step();
  step();
  EXPECT_TRUE(rec.lines.empty());
  // The rule is not spent: it stays active although its condition held on both steps.
  EXPECT_TRUE(runtime()[id]->active);
  EXPECT_EQ(log.messages(Level::error), Lines{"Rules cannot fire: no action runner is installed"});
}

TEST_F(Watcher, SetUpRefusesFlowsAndConditionsItCannotCompile) {
  auto a = runtime().parse("AAPL last > 1: a");
  // A flow groups other rules and has no condition of its own to compile.
  auto f = runtime().addFlow("f", wr::Predicate::Mode::alternatives, {a}, false);
  EXPECT_THROW(state->ruleWatcher().setup(*runtime()[f], "AAPL"), std::invalid_argument);
  // The parser lets the misspelt field through; only compiling the condition in setup finds it.
  auto bad = runtime().parse("AAPL lst > 1: a");
  EXPECT_THROW(state->ruleWatcher().setup(*runtime()[bad], "AAPL"), std::invalid_argument);
}

// A firing that waits when the state goes is stopped and touches nothing of it afterwards.
TEST_F(Watcher, FiringsDoNotOutliveTheWatcher) {
  rec.gate = std::make_unique<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
  rule("AAPL last > 150: first; second", /*once=*/true);
  setLast(aaplQuote, 151);
  step();
  EXPECT_EQ(rec.lines, Lines{"first"});
  state.reset();
  ioc.restart();
  // Run, not poll: it returns only once no work is left, so it would hang if the wait on the gate
  // had outlived the state.
  ioc.run();
  EXPECT_EQ(rec.lines, Lines{"first"});  // the rest of the firing did not run
  // Being stopped is not reported as a failed action.
  EXPECT_TRUE(log.messages(Level::error).empty());
}

// A firing that has not started yet when the state goes runs nothing.
TEST_F(Watcher, AFiringNotYetStartedRunsNothingOnceTheWatcherIsGone) {
  rule("AAPL last > 150: never", /*once=*/true);
  setLast(aaplQuote, 151);
  // The firing is queued on the loop but has not begun when the state goes.
  state->ruleWatcher().step();
  state.reset();
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(rec.lines.empty());
}

// ---------------------------------------------------------------------------------------------
// set-up by the state

TEST_F(Watcher, PredicateSetupMakesTheQuoteLiveOrRefuses) {
  // Leaves out NEWCO and NOSUCH, so a lookup for either finds no contract.
  ib.catalogue = {aapl, msft, known(ib::Stock("IBM"), 103)};
  // Runs the work to its end and throws its error again in the test, where EXPECT_THROW and the
  // catch below can see it. The references to its locals are good because the loop finishes before
  // it returns.
  auto wait = [&](asio::awaitable<void> work) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    ioc.restart();
    ioc.run();
    EXPECT_TRUE(done);
    if (error) std::rethrow_exception(error);
  };

  auto ibm = runtime().parse("IBM last > 150: go");
  wait(state->predicateSetup(*runtime()[ibm]));
  ASSERT_TRUE(state->quoteState.contains("IBM"));
  runtime().activate(ibm, true);
  // Uses the record that the set-up made live, which shows that the rule is tied to that same
  // quote.
  setLast(state->quoteState.get("IBM"), 151);
  step();
  EXPECT_EQ(rec.lines, Lines{"go"});

  // Refused before any quote is asked for.
  const auto asked = ib.qualifyCalls.size();
  auto bad = runtime().parse("NEWCO lst > 1: go");
  EXPECT_THROW(wait(state->predicateSetup(*runtime()[bad])), std::invalid_argument);
  // An unchanged number of lookups proves the order: the condition is compiled before the broker
  // is asked about the symbol.
  EXPECT_EQ(ib.qualifyCalls.size(), asked);
  EXPECT_FALSE(state->quoteState.contains("NEWCO"));

  // Here the condition is good, so the set-up goes as far as the lookup and fails on the symbol.
  auto unknown = runtime().parse("NOSUCH last > 1: go");
  try {
    wait(state->predicateSetup(*runtime()[unknown]));
    ADD_FAILURE() << "set up";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No contract found for rule symbol: NOSUCH");
  }
}
