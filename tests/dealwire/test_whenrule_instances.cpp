// The template executor's instances: activation, deactivation, performance events, scores,
// metadata and debug information.
#include <gtest/gtest.h>

#include "whenrule_fixtures.hpp"

using namespace whenrule_test;
using namespace std::chrono_literals;
using Executor = wt::WhenRuleRuntimeTemplateExecutor;

namespace {

// Three variables appear here: sym, level and qty. Rendered, the text gives the same shape as
// kFlowProgram, two rules and a flow that starts, so tests expect a created count of 3 from
// either. The text is pure ASCII, which the length check in DebugInfo relies on when it compares
// characters with size().
const char* kTemplate =
    "# Level watch\n"
    "r = \"if {{ sym }} price > {{ level }}: buy {{ sym }} {{ qty }} MKT\"\n"
    "s = \"if {{ sym }} price < {{ level }}: sell {{ sym }} {{ qty }} MKT\"\n"
    "flow f:\n"
    "    r | s\n"
    "start: f";

// A loadable program of three predicates, one of them a start.
const char* kFlowProgram = "a = \"if SPY price > 1: say up\"\nb = \"if SPY price < 1: say down\"\nflow f:\n    a | b\nstart: f";

// Binds every variable of kTemplate, so rendering with it succeeds. Tests call it again to get the
// expected value, so it must return equal content on each call.
Value args() { return Value{{"sym", "SPY"}, {"level", 450.5}, {"qty", 10}}; }

// `depth` lists, one inside the other, around 1; built (and destroyed) without recursion, and
// never copied, printed or compared, which would recurse along it.
Value nested(int depth) {
  // A depth of 0 gives plain 1 and a depth of 2 gives [[1]]. Each round wraps the value so far in
  // one new list.
  Value v = 1;
  for (int i = 0; i < depth; ++i) {
    Value outer = Value::array();
    // The move hands the inner lists over as they are. A copy here would walk the whole chain in
    // every round and recurse along it.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// GoogleTest builds a fresh fixture for each test, so instances, events and loaded predicates do
// not carry over. The executor works on rt by reference; it is declared after rt and clock, so it
// is destroyed before them.
class WhenRuleInstances : public ::testing::Test {
 protected:
  // The executor reads the time through the manual clock. Timestamps are therefore exact, and time
  // passes only where a test advances or sets the clock.
  void SetUp() override { executor = Executor::from_string(rt, kTemplate, std::nullopt, clock.clock()); }

  // Without a ts the executor stamps the event with the clock's current time, so tests that need
  // events apart in time advance the clock between calls.
  Value event(double profit, bool win, const char* ts = nullptr) {
    Value e{{"profit", profit}, {"win", win}};
    if (ts) e["ts"] = ts;
    return e;
  }

  ScriptedRuntime rt;
  ManualClock clock;
  std::shared_ptr<Executor> executor;
};

}  // namespace

TEST_F(WhenRuleInstances, ActivateRecordsTheInstanceAndRefusesASecondActivation) {
  // The result unpacks as the created count, the start ids and all ids. The parameters {"k", 1}
  // match no variable of the template: activate takes text that is already rendered and merely
  // records the parameters beside it.
  auto [count, start, all] = executor->activate("one", kFlowProgram, true, Value{{"k", 1}});
  EXPECT_EQ(count, 3);
  EXPECT_EQ(start.size(), 1u);
  EXPECT_EQ(rt.ids().size(), 3u);
  const wt::ActiveTemplate* info = executor->get_active_info("one");
  ASSERT_NE(info, nullptr);
  // Compares the whole record at once, so each field has to match: the program as given, the ids,
  // the activation time, the raw template with its placeholders, the parameters and the source id.
  EXPECT_EQ(*info, (wt::ActiveTemplate{"one", kFlowProgram, 3, start, all, clock.now, std::string(kTemplate),
                                       Value{{"k", 1}}, executor->template_source_id()}));

  // Moving the clock before the refused call makes a rewritten record visible. Had the second
  // activation replaced the first, activated_at would be the new time and not the time five
  // seconds back.
  clock.advance(5s);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { executor->activate("one", kFlowProgram); }),
            "Template 'one' is already active");
  EXPECT_EQ(rt.ids().size(), 3u);  // the loader was not called again
  EXPECT_EQ(executor->get_active_info("one")->activated_at, clock.now - 5s);

  executor->activate("two", kFlowProgram);
  // Leaving the parameters out is stored as no value, not as an empty mapping. The reports turn it
  // into an empty mapping later, as ValidationStatusOfRecordedParameters shows.
  EXPECT_FALSE(executor->get_active_info("two")->template_parameters.has_value());
  // Parameters of the wrong kind raise TypeError, while a name in use raises invalid_argument.
  // Callers can tell the two apart by type.
  EXPECT_THROW(executor->activate("three", kFlowProgram, true, Value::array()), wt::TypeError);
  EXPECT_EQ(executor->get_active_info("missing"), nullptr);
}

TEST_F(WhenRuleInstances, ALoaderErrorRecordsNothingAndLeavesNothingLoaded) {
  // The first rule is sound and the second is not, so the fault comes up after something was
  // loaded. This order is what puts the withdrawal to the test; a fault in the first rule would
  // leave nothing to withdraw.
  EXPECT_THROW(executor->activate("one", "a = \"if SPY price > 1: say a\"\nb = \"broken\"\nstart: a"),
               wr::WhenRuleSyntaxError);
  EXPECT_TRUE(executor->list_active().empty());
  EXPECT_TRUE(rt.ids().empty());  // the rule stored before the fault was withdrawn
  // The failed attempt does not reserve the name, so the same name can be activated straight away.
  EXPECT_NO_THROW(executor->activate("one", kFlowProgram));
  EXPECT_EQ(executor->list_active(), std::vector<std::string>{"one"});
}

TEST_F(WhenRuleInstances, EnableFalseLoadsInactivePredicates) {
  // The third argument false still loads and records everything, and the instance counts as active
  // in the list. Only the predicates themselves are switched off.
  auto result = executor->activate("quiet", kFlowProgram, false);
  for (auto id : result.all_ids) EXPECT_FALSE(rt[id]->active);
  EXPECT_EQ(executor->list_active(), std::vector<std::string>{"quiet"});
  auto loud = executor->create_and_activate("loud", args());
  // Only the start predicates are checked here. For the others the test makes no statement about
  // their state after an enabled activation.
  for (auto id : loud.start_ids) EXPECT_TRUE(rt[id]->active);
}

// Instances are kept in activation order. From a, b, c, removing b leaves a, c, and activating b
// again appends it, giving a, c, b. The list, the metadata and the summary must all agree on that
// order.
TEST_F(WhenRuleInstances, ActivationOrderAndReactivationMovesToTheEnd) {
  for (const char* n : {"a", "b", "c"}) executor->activate(n, kFlowProgram);
  EXPECT_TRUE(executor->deactivate("b"));
  executor->activate("b", kFlowProgram);
  EXPECT_EQ(executor->list_active(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(executor->get_all_active_metadata().keys(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(executor->get_active_summary().keys(), (std::vector<std::string>{"a", "c", "b"}));
  auto summary = executor->get_active_summary().at("a");
  // The numbers are the created count 3, the predicates now loaded 3 and the start predicates 1.
  // The first two can drift apart after a deactivation that fails part-way.
  EXPECT_EQ(summary, (wt::ActiveTemplateSummary{clock.now, 3, 3, 1}));
}

TEST_F(WhenRuleInstances, CreateAndActivateRendersFirst) {
  // The variables level and qty are missing, so rendering fails before the loader is reached and
  // the runtime stays empty.
  EXPECT_THROW(executor->create_and_activate("x", Value{{"sym", "SPY"}}), std::invalid_argument);
  EXPECT_TRUE(rt.ids().empty());
  EXPECT_THROW(executor->create_and_activate("x", Value::array()), wt::TypeError);

  auto result = executor->create_and_activate("x", args());
  EXPECT_EQ(result.created_count, 3);
  const auto* info = executor->get_active_info("x");
  // The record holds the rendered text, not the template, together with the arguments it was
  // rendered from. Rendering the same arguments again must give the same text.
  EXPECT_EQ(info->dsl_text, executor->populate_template(args()));
  EXPECT_EQ(info->template_parameters, args());
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { executor->create_and_activate("x", args()); }),
            "Template 'x' is already active");
}

TEST_F(WhenRuleInstances, DeactivateRemovesEveryPredicateOnce) {
  auto result = executor->activate("x", kFlowProgram);
  EXPECT_TRUE(executor->deactivate("x"));
  EXPECT_TRUE(rt.ids().empty());
  // Comparing as a set proves that the right ids were removed but would hide a repeat. The size
  // check at the end closes that gap: three removals for three distinct ids, also after the second
  // deactivate, which finds no instance and returns false.
  EXPECT_EQ(std::set<wr::PredicateId>(rt.removed.begin(), rt.removed.end()), result.all_ids);
  EXPECT_FALSE(executor->deactivate("x"));
  EXPECT_EQ(rt.removed.size(), 3u);
}

// Predicates that the runtime lost meanwhile (cleared by a rule command) are no obstacle.
TEST_F(WhenRuleInstances, DeactivateAfterTheRuntimeWasCleared) {
  // After the clear the instance still lists three ids that the runtime no longer has.
  // Deactivation asks for each one to be removed all the same, so three requests are noted, and it
  // treats the absent predicates as done.
  executor->activate("x", kFlowProgram);
  rt.clear();
  EXPECT_TRUE(executor->deactivate("x"));
  EXPECT_EQ(rt.removed.size(), 3u);
  EXPECT_TRUE(executor->list_active().empty());
}

// A removal that fails part-way leaves the instance holding exactly the predicates still
// loaded, so a second deactivate finishes the job and nothing is removed twice.
TEST_F(WhenRuleInstances, AFailedDeactivateCanBeRetried) {
  auto result = executor->activate("x", kFlowProgram);
  // A std::set iterates in ascending order, so the vector gives the order in which deactivation is
  // expected to remove the ids. Index 1 is then the middle one, with one removal before it and one
  // after it.
  std::vector<wr::PredicateId> ids(result.all_ids.begin(), result.all_ids.end());
  rt.failRemove.insert(ids[1]);

  // The first id is removed, the second throws and the third is never tried. The instance
  // therefore keeps the second and third, and its predicate count drops from 3 to 2.
  EXPECT_THROW(executor->deactivate("x"), std::runtime_error);
  const auto* info = executor->get_active_info("x");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->all_ids, (std::set<wr::PredicateId>{ids[1], ids[2]}));
  EXPECT_EQ(executor->get_active_summary().at("x").predicate_count, 2);
  EXPECT_EQ(rt[ids[0]], nullptr);

  // The scripted failure applies once, so the retry goes through without resetting it. The removal
  // log then equals ids in order, which shows that the first id was not asked for again and that
  // the failed attempt was not logged.
  EXPECT_TRUE(executor->deactivate("x"));
  EXPECT_TRUE(rt.ids().empty());
  EXPECT_EQ(rt.removed, ids);
  EXPECT_TRUE(executor->list_active().empty());
}

TEST_F(WhenRuleInstances, DeactivateAllCountsAndStopsAtAFailure) {
  EXPECT_EQ(executor->deactivate_all(), 0);
  for (const char* n : {"a", "b", "c"}) executor->activate(n, kFlowProgram);
  EXPECT_EQ(executor->deactivate_all(), 3);
  EXPECT_TRUE(executor->list_active().empty());

  for (const char* n : {"a", "b", "c"}) executor->activate(n, kFlowProgram);
  // The failure is set on the first predicate of b. Instances are taken in activation order, so a
  // is gone, b fails and c is not reached, which leaves b and c in the list. The exception
  // replaces the count, so the caller does not learn how many were removed.
  rt.failRemove.insert(*executor->get_active_info("b")->all_ids.begin());
  EXPECT_THROW(executor->deactivate_all(), std::runtime_error);
  EXPECT_EQ(executor->list_active(), (std::vector<std::string>{"b", "c"}));
}

// Events are kept by name, whether or not an instance of that name was ever activated. The fields
// profit, win and ts are taken out of the data, and whatever is left, such as symbol, becomes the
// event's metadata.
TEST_F(WhenRuleInstances, StateUpdateRecordsEventsForAnyName) {
  executor->state_update("never", Value{{"profit", "12.5"}, {"win", true}, {"symbol", "SPY"}});
  const auto& events = executor->performance_events().at("never");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (wt::PerformanceEvent{clock.now, 12.5, true, Value{{"symbol", "SPY"}}}));
  EXPECT_EQ(executor->score_summary("never").total_events, 1);

  // A given ts replaces the clock's time and is used up by that, so the metadata of this event is
  // empty. The fraction .5 must survive the parsing.
  executor->state_update("never", Value{{"ts", "2025-01-02T03:04:05.5"}, {"profit", 1}, {"win", false}});
  const auto& second = executor->performance_events().at("never")[1];
  EXPECT_EQ(second.timestamp, at("2025-01-02T03:04:05.5"));
  EXPECT_TRUE(second.metadata.empty());
  EXPECT_THROW(executor->state_update("never", Value::array()), wt::TypeError);
}

// Profit may come as a number, a boolean or a number text. Texts may have blanks around them, a
// sign, a bare leading or trailing point, an exponent, single underscores between digits, and
// infinity or NaN.
TEST_F(WhenRuleInstances, StateUpdateConvertsProfitLikeANumberText) {
  struct Case {
    Value profit;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& c : std::vector<Case>{{" 12.5 ", 12.5},
                                         {"\u00a012.5\u3000", 12.5},
                                         {"1_5", 15.0},
                                         {"-1e3", -1000.0},
                                         {"+.5", 0.5},
                                         {"5.", 5.0},
                                         {"1_000.2_5", 1000.25},
                                         {"-Infinity", -inf},
                                         {"inf", inf},
                                         {true, 1.0},
                                         {false, 0.0},
                                         {7, 7.0},
                                         {-2.25, -2.25}}) {
    // All cases share the name p, so back() is the event just recorded. The finite values are
    // exact in binary and infinity equals itself, which is why plain equality is enough.
    executor->state_update("p", Value{{"profit", c.profit}, {"win", true}});
    EXPECT_EQ(executor->performance_events().at("p").back().profit, c.expected) << c.profit.dump();
  }
  // NaN is unequal to everything, itself included, so it cannot sit in the table and needs isnan.
  executor->state_update("p", Value{{"profit", "NaN"}, {"win", true}});
  EXPECT_TRUE(std::isnan(executor->performance_events().at("p").back().profit));
}

TEST_F(WhenRuleInstances, StateUpdateRefusesBadEventsAndRecordsNothing) {
  struct Case {
    Value data;
    const char* message;
  };
  // Both fields must be present before either is converted: profit "abc" without a win reports the
  // missing win. Null counts as missing. The two fields differ in strictness, since profit takes
  // true as 1.0 while win refuses 1 and "true".
  for (const auto& c : std::vector<Case>{
           {Value{{"win", true}}, "Event data must contain 'profit' field"},
           {Value{{"profit", nullptr}, {"win", true}}, "Event data must contain 'profit' field"},
           {Value{{"profit", "abc"}}, "Event data must contain 'win' field"},
           {Value{{"profit", 1}, {"win", nullptr}}, "Event data must contain 'win' field"},
           {Value{{"profit", "abc"}, {"win", true}}, "Event data 'profit' must be a number, got text"},
           {Value{{"profit", "1__5"}, {"win", true}}, "Event data 'profit' must be a number, got text"},
           {Value{{"profit", "_15"}, {"win", true}}, "Event data 'profit' must be a number, got text"},
           {Value{{"profit", "1e"}, {"win", true}}, "Event data 'profit' must be a number, got text"},
           {Value{{"profit", ""}, {"win", true}}, "Event data 'profit' must be a number, got text"},
           {Value{{"profit", Value::array({1})}, {"win", true}}, "Event data 'profit' must be a number, got list"},
           {Value{{"profit", 1}, {"win", 1}}, "Event data 'win' must be a boolean, got integer"},
           {Value{{"profit", 1}, {"win", "true"}}, "Event data 'win' must be a boolean, got text"},
       }) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { executor->state_update("x", c.data); }), c.message)
        << c.data.dump();
  }
  // A null result means that no entry exists for the name at all. A refused event must not leave
  // an empty list behind.
  EXPECT_EQ(executor->performance_events().find("x"), nullptr);
}

// A "ts" that is no zone-less date-time would break every later report of the name; it is
// refused and nothing is stored.
TEST_F(WhenRuleInstances, StateUpdateRefusesATimestampOfAnotherKind) {
  // One good event comes first, so the checks after the loop can show that the refusals neither
  // added to the list nor damaged it: the count stays 1 and the summary still works.
  executor->state_update("x", event(1, true));
  // A null ts is refused here, unlike a ts that is left out, which means the current time. The
  // last entry has the tagged form but holds no valid date-time, so the tag alone is not enough.
  for (const Value& ts : {Value("2025-01-02T03:04:05Z"), Value("2025-01-02T03:04:05+01:00"), Value("soon"),
                          Value(1735787045), Value(nullptr), Value(true), Value::array(),
                          Value{{"$datetime", "not a time"}}}) {
    auto message = messageOf<std::invalid_argument>(
        [&] { executor->state_update("x", Value{{"profit", 1}, {"win", true}, {"ts", ts}}); });
    // rfind with position 0 matches only at the start of the message, so this is a prefix test.
    // The tail, which names the kind found, is left open.
    EXPECT_EQ(message.rfind("Event data 'ts' must be a date-time without time zone, got ", 0), 0u) << ts.dump();
  }
  EXPECT_EQ(executor->performance_events().at("x").size(), 1u);
  EXPECT_EQ(executor->score_summary("x").total_events, 1);

  // A tagged date-time, as the reports write it, is taken back.
  executor->state_update("x", Value{{"profit", 1}, {"win", true}, {"ts", wt::datetime_value(at("2020-01-01"))}});
  // The rows come in time order, not in order of recording. The 2020 event was recorded second but
  // is older than the first, so it is row 0.
  EXPECT_EQ(executor->score_get("x")[0]["ts"], wt::datetime_value(at("2020-01-01")));
}

// Events are sorted by time, and those with equal times keep the order they were recorded in. The
// events n = 1 and n = 2 both carry 10:00 and n = 3 carries 09:00, so the order is 3, 1, 2.
TEST_F(WhenRuleInstances, ScoresFollowTimeOrderStably) {
  executor->state_update("x", Value{{"profit", 1}, {"win", true}, {"ts", "2025-01-01T10:00:00"}, {"n", 1}});
  executor->state_update("x", Value{{"profit", 2}, {"win", false}, {"ts", "2025-01-01T10:00:00"}, {"n", 2}});
  executor->state_update("x", Value{{"profit", 3}, {"win", false}, {"ts", "2025-01-01T09:00:00"}, {"n", 3}});
  auto rows = executor->score_get("x");
  std::vector<int> order;
  for (const auto& r : rows) order.push_back(r["n"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  // The dump fixes the key order: ts, profit and win come first, then the metadata. The profit was
  // given as the integer 3 and comes back as 3.0 because events store it as a double.
  EXPECT_EQ(rows[0].dump(), R"({"ts":{"$datetime":"2025-01-01T09:00:00"},"profit":3.0,"win":false,"n":3})");

  auto s = executor->score_summary("x");
  EXPECT_EQ(s.current_streak, 1);  // loss (09:00), win, loss: the last in time is a loss
  EXPECT_EQ(s.streak_type, "loss");
  EXPECT_EQ(s.first_event, at("2025-01-01T09:00:00"));
  EXPECT_EQ(s.last_event, at("2025-01-01T10:00:00"));
  EXPECT_EQ(s.runtime_seconds, 3600.0);
  EXPECT_TRUE(executor->score_get("nobody").empty());
}

TEST_F(WhenRuleInstances, ScoreSummaries) {
  auto empty = executor->score_summary("none");
  // With no events the win rate and the average are 0.0 and not the result of 0 / 0. The streak
  // type is "none" and the first and last times have no value.
  EXPECT_EQ(empty, (wt::PerformanceSummary{"none", 0, 0.0, 0, 0, 0.0, 0, "none", 0.0, std::nullopt, std::nullopt, 0.0}));

  executor->state_update("one", event(12.5, true));
  EXPECT_EQ(executor->score_summary("one"),
            (wt::PerformanceSummary{"one", 1, 12.5, 1, 0, 1.0, 1, "win", 0.0, clock.now, clock.now, 12.5}));

  struct Case {
    std::vector<bool> wins;
    std::int64_t streak;
    const char* type;
    double rate;
  };
  // The streak counts equal results backwards from the last event. In the first case two wins are
  // followed by three losses: a loss streak of 3 and a win rate of 2 / 5 = 0.4.
  for (const auto& c : std::vector<Case>{{{true, true, false, false, false}, 3, "loss", 0.4},
                                         {{false, true, true}, 2, "win", 2.0 / 3.0},
                                         {{false}, 1, "loss", 0.0}}) {
    // The length and the type together give each case a name of its own, such as seq5loss. A
    // shared name would mix the events of several cases.
    auto name = "seq" + std::to_string(c.wins.size()) + c.type;
    for (bool w : c.wins) {
      clock.advance(1500ms);
      executor->state_update(name, event(w ? 2.0 : -1.0, w));
    }
    auto s = executor->score_summary(name);
    EXPECT_EQ(s.current_streak, c.streak) << name;
    EXPECT_EQ(s.streak_type, c.type) << name;
    EXPECT_DOUBLE_EQ(s.win_rate, c.rate) << name;
    EXPECT_EQ(s.win_count + s.loss_count, s.total_events);
    // The runtime spans from the first event to the last, so five events 1.5 s apart cover four
    // gaps, 6 s. Each case has at least one event, so the unsigned size() - 1 cannot wrap.
    EXPECT_DOUBLE_EQ(s.runtime_seconds, 1.5 * (c.wins.size() - 1)) << name;
    EXPECT_DOUBLE_EQ(s.avg_profit_per_trade, s.total_profit / s.total_events);
  }
}

// The event log is separate from the instance record. Deactivation drops the record, so metadata
// and debug information have no value, yet the events remain and a later activation of the name
// picks them up: profits 1, 2 and 3 add up to 6.
TEST_F(WhenRuleInstances, EventsOutliveDeactivation) {
  executor->state_update("x", event(1, true));  // before the first activation
  executor->activate("x", kFlowProgram);
  executor->state_update("x", event(2, true));
  executor->deactivate("x");
  EXPECT_EQ(executor->score_summary("x").total_events, 2);
  EXPECT_FALSE(executor->get_comprehensive_metadata("x").has_value());
  EXPECT_FALSE(executor->get_template_debug_info("x").has_value());
  executor->activate("x", kFlowProgram);
  executor->state_update("x", event(3, false));
  auto md = executor->get_comprehensive_metadata("x");
  EXPECT_EQ(md->performance_summary->total_events, 3);
  EXPECT_EQ(md->performance_summary->total_profit, 6.0);
}

TEST_F(WhenRuleInstances, MetadataOfAnInstanceMadeFromArguments) {
  executor->create_and_activate("x", args());
  // The step of two seconds separates the two times in the report: activated_at stays at the
  // activation, while last_checked is the moment of the call.
  clock.advance(2s);
  auto md = executor->get_comprehensive_metadata("x");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->instance_name, "x");
  EXPECT_EQ(md->template_source_id, executor->template_source_id());
  EXPECT_EQ(md->raw_template, kTemplate);
  EXPECT_EQ(md->template_parameters, args());
  EXPECT_EQ(md->rendered_dsl, executor->populate_template(args()));
  EXPECT_EQ(md->activated_at, clock.now - 2s);
  EXPECT_EQ(md->created_count, 3);
  EXPECT_EQ(md->predicate_count, 3);
  EXPECT_EQ(md->start_predicate_count, 1);
  // Without events the metadata leaves the summary out, whereas score_summary would return one
  // filled with zeros.
  EXPECT_FALSE(md->performance_summary);
  EXPECT_EQ(md->template_variables, (wt::TextSet{"level", "qty", "sym"}));
  EXPECT_EQ(md->validation_status, "valid");
  EXPECT_EQ(md->last_checked, clock.now);
  EXPECT_FALSE(executor->get_comprehensive_metadata("y"));
}

// The recorded parameters are checked against the template's variables. With sym alone, level and
// qty are missing and the status is invalid. Absent or empty parameters count as valid, since the
// instance was then made from finished text, and both are reported as an empty mapping.
TEST_F(WhenRuleInstances, ValidationStatusOfRecordedParameters) {
  executor->activate("partial", kFlowProgram, true, Value{{"sym", "SPY"}});
  executor->activate("none", kFlowProgram);
  executor->activate("empty", kFlowProgram, true, Value::object());
  EXPECT_EQ(executor->get_comprehensive_metadata("partial")->validation_status, "invalid");
  EXPECT_EQ(executor->get_template_debug_info("partial")->validation_status, "invalid");
  for (const char* n : {"none", "empty"}) {
    EXPECT_EQ(executor->get_comprehensive_metadata(n)->validation_status, "valid") << n;
    EXPECT_EQ(executor->get_comprehensive_metadata(n)->template_parameters, Value::object()) << n;
    EXPECT_EQ(executor->get_template_debug_info(n)->template_parameters, Value::object()) << n;
  }
}

TEST_F(WhenRuleInstances, DebugInfo) {
  clock.now = at("2025-03-03T10:00:00.250000");
  // The accented letters are two bytes each in UTF-8, so the text has 40 characters in 42 bytes.
  // The escape \xa9 ends before the t because t is no hex digit.
  executor->activate("x", "a = \"if SPY price > 1: say \xc3\xa9t\xc3\xa9\"\nstart: a");
  clock.advance(1500ms);
  auto d = executor->get_template_debug_info("x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->template_source_id, executor->template_source_id());
  // The variables come as a sequence here, so they are put into a set first and their order is not
  // tested.
  EXPECT_EQ(wt::TextSet(d->template_variables.begin(), d->template_variables.end()),
            (wt::TextSet{"level", "qty", "sym"}));
  EXPECT_EQ(d->activated_at, "2025-03-03T10:00:00.250000");
  EXPECT_DOUBLE_EQ(d->runtime_seconds, 1.5);
  EXPECT_EQ(d->predicate_count, 1);
  EXPECT_EQ(d->start_predicate_count, 1);
  EXPECT_EQ(d->performance_events_count, 0);
  EXPECT_FALSE(d->has_performance_data);
  EXPECT_EQ(d->rendered_dsl_length, 40);  // characters, not bytes
  EXPECT_EQ(d->raw_template_length, static_cast<std::int64_t>(std::string(kTemplate).size()));

  clock.advance(1s);
  executor->state_update("x", event(1, true));
  auto later = executor->get_template_debug_info("x");
  EXPECT_DOUBLE_EQ(later->runtime_seconds, 2.5);
  EXPECT_EQ(later->performance_events_count, 1);
  EXPECT_TRUE(later->has_performance_data);

  executor->deactivate("x");
  clock.now = at("2025-03-03T11:00:00");
  executor->activate("x", kFlowProgram);
  // A time without a fraction is written without one, while the quarter second above was written
  // with all six digits. The report also shows the new activation's time, not the old one's.
  EXPECT_EQ(executor->get_template_debug_info("x")->activated_at, "2025-03-03T11:00:00");
}

// Both executors load into the same runtime and use the instance name x. A name is refused as
// active only within its own executor, and events are likewise kept per executor.
TEST_F(WhenRuleInstances, TwoExecutorsOfOneBuiltinAreIndependent) {
  auto a = Executor::from_builtin(rt, "breakout_monitor.dsl", clock.clock());
  auto b = Executor::from_builtin(rt, "breakout_monitor.dsl", clock.clock());
  Value params{{"symbol", "SPY"}, {"high_level", 450}, {"low_level", 440}, {"qty", 1}};
  a->create_and_activate("x", params);
  a->state_update("x", event(1, true));
  EXPECT_TRUE(b->list_active().empty());
  EXPECT_EQ(b->score_summary("x").total_events, 0);
  EXPECT_NO_THROW(b->create_and_activate("x", params));
}

// What the executor stores of a caller's value it copies and walks by recursion later; a value
// nested far deeper than the template engine works with is refused as a value error at every
// entry that would store it, the manager's included, and nothing is loaded or recorded.
TEST_F(WhenRuleInstances, ValuesNestedPastTheEngineBoundAreRefusedBeforeAnythingIsStored) {
  const std::string tooDeep = "nested more than " + std::to_string(dealwire::tmpl::kMaxNesting) + " levels deep";
  Value deepArgs = args();
  // The key extra is no variable of the template, so rendering would never look at it. It has to
  // be refused all the same, because the arguments are stored whole. The temporary is moved in, so
  // the test itself does not recurse.
  deepArgs["extra"] = nested(100'000);
  Value deepEvent{{"profit", 1}, {"win", true}};
  deepEvent["note"] = nested(100'000);
  wt::WhenRuleMultiTemplateManager manager{rt, {}, clock.clock()};
  manager.from_string(kTemplate, "lvl");

  struct Case {
    const char* entry;
    std::function<void()> call;
  };
  // Building a vector from a braced list copies the cases. The lambdas capture by reference, so
  // only references are copied and not the deep values.
  for (const auto& c : std::vector<Case>{
           {"create_and_activate", [&] { executor->create_and_activate("x", deepArgs); }},
           {"activate",
            [&] {
              std::optional<Value> parameters{std::in_place, Value::object()};
              (*parameters)["extra"] = nested(100'000);
              // The parameters are built inside the call and moved on, so the test makes no copy
              // of the deep value on the way in.
              executor->activate("x", kFlowProgram, true, std::move(parameters));
            }},
           {"state_update", [&] { executor->state_update("x", deepEvent); }},
           {"manager activate", [&] { manager.activate("lvl", "a", deepArgs); }},
           {"manager state_update", [&] { manager.state_update("lvl", "a", deepEvent); }},
       }) {
    const std::string message = messageOf<std::invalid_argument>(c.call);
    // Only the part naming the bound is searched for, so each entry may word the rest of its
    // message freely. On failure the message is printed and not the value, which printing would
    // walk by recursion.
    EXPECT_NE(message.find(tooDeep), std::string::npos) << c.entry << ": " << message;
  }
  // The manager shares this runtime, so the one check covers the predicates of both.
  EXPECT_TRUE(rt.ids().empty());
  EXPECT_TRUE(executor->list_active().empty());
  EXPECT_TRUE(executor->performance_events().empty());
  EXPECT_TRUE(manager.list_all_active().empty());
  EXPECT_TRUE(manager.get_performance_events("lvl", "a").empty());

  // Up to the bound (the mapping itself counts one level) values are stored as ever.
  Value deepestArgs = args();
  // One level for the mapping and kMaxNesting - 1 lists make exactly kMaxNesting, the deepest
  // value accepted. This guards against a bound that is off by one.
  deepestArgs["extra"] = nested(dealwire::tmpl::kMaxNesting - 1);
  EXPECT_EQ(manager.activate("lvl", "a", deepestArgs).created_count, 3);
  Value deepestEvent{{"profit", 1}, {"win", true}};
  deepestEvent["note"] = nested(dealwire::tmpl::kMaxNesting - 1);
  manager.state_update("lvl", "a", deepestEvent);
  EXPECT_EQ(manager.get_performance_events("lvl", "a").size(), 1u);
}
