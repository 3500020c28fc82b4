// The manager's reports: health, validation, usage statistics, analytics and the export.
#include <gtest/gtest.h>

#include <limits>

#include "whenrule_fixtures.hpp"

using namespace whenrule_test;
using Manager = wt::WhenRuleMultiTemplateManager;

namespace {



// A manager with templates named after the given prefixes; each instance of `layout` is
// (template, instance, profits of its events in order; a positive profit is a win).
class WhenRuleReports : public ::testing::Test {
 protected:
  // The template cache lives at namespace scope and outlasts any manager, so it is emptied before
  // and after each test; otherwise entries of one test could be met by the next.
  void SetUp() override { wt::_template_cache.clear(); }
  void TearDown() override { wt::_template_cache.clear(); }

  // Creates the template on first use only, so several calls with one template name add instances
  // to it. The name is appended as a rule comment, which gives templates built from the same
  // kWatch text different sources.
  void add(const std::string& tpl, const std::string& inst, const std::vector<double>& profits) {
    if (!m.contains(tpl)) m.from_string(std::string(kWatch) + "\n# " + tpl, tpl);
    m.activate(tpl, inst, spy());
    // One update is one event. A profit of zero or NaN counts as a loss, since neither compares
    // greater than zero.
    for (double p : profits) m.state_update(tpl, inst, Value{{"profit", p}, {"win", p > 0}});
  }

  // The runtime and the clock must stay declared before the manager: members are built in
  // declaration order and destroyed in reverse, and the manager is constructed from both.
  ScriptedRuntime rt;
  ManualClock clock;
  Manager m{rt, {}, clock.clock()};
};

}  // namespace

TEST_F(WhenRuleReports, AnEmptyManager) {
  auto health = m.get_system_health_report();
  // Averages and rates over nothing are 0.0 rather than the result of a division by zero, and the
  // timestamp is the manual clock's starting time.
  EXPECT_EQ(health, (wt::SystemHealthReport{0, 0, 0, 0, 0.0, 0, {}, {}, {}, "2025-03-03T10:00:00"}));
  EXPECT_TRUE(m.validate_all_templates().empty());
  auto usage = m.get_template_usage_statistics();
  // With no instances there is no most or least used template, so both are empty optionals instead
  // of a blank name with count zero.
  EXPECT_EQ(usage, (wt::TemplateUsageStatistics{0, 0, {}, std::nullopt, std::nullopt, 0.0, {}}));
  auto analytics = m.get_performance_analytics();
  EXPECT_EQ(analytics, (wt::PerformanceAnalytics{{0.0, 0, 0, 0.0, 0}, std::nullopt, std::nullopt, std::nullopt, {}, {}}));
  EXPECT_TRUE(m.get_all_performance_summaries().empty());
  auto exported = m.export_template_configurations();
  EXPECT_EQ(exported, (wt::TemplateConfigurationExport{"2025-03-03T10:00:00", {0, 0}, {}, {}}));
}

TEST_F(WhenRuleReports, TemplatesAndInstancesWithoutEvents) {
  m.from_string(kWatch, "idle");
  add("busy", "a", {});
  add("busy", "b", {});
  auto health = m.get_system_health_report();
  EXPECT_EQ(health.total_templates, 2);
  EXPECT_EQ(health.total_active_instances, 2);
  EXPECT_EQ(health.templates_with_instances, 1);
  EXPECT_EQ(health.instances_with_performance, 0);
  EXPECT_TRUE(health.top_performers.empty());
  EXPECT_EQ(health.template_names, (std::vector<std::string>{"idle", "busy"}));
  EXPECT_EQ(health.active_instance_names, (std::vector<std::string>{"busy.a", "busy.b"}));

  auto usage = m.get_template_usage_statistics();
  EXPECT_EQ(usage.most_used_template, std::make_pair(std::string("busy"), std::int64_t{2}));
  EXPECT_EQ(usage.unused_templates, std::vector<std::string>{"idle"});

  auto analytics = m.get_performance_analytics();
  // Analytics leave out an instance until it has an event, although the health report already
  // counts it as active. The summaries below do list it, with streak type "none".
  EXPECT_TRUE(analytics.all_performance_data.empty());
  EXPECT_FALSE(analytics.best_instance || analytics.worst_instance || analytics.best_template);
  EXPECT_EQ(analytics.system_metrics.system_win_rate, 0.0);

  auto summaries = m.get_all_performance_summaries();
  EXPECT_EQ(summaries.keys(), (std::vector<std::string>{"busy.a", "busy.b"}));
  EXPECT_EQ(summaries.at("busy.a").streak_type, "none");
}

TEST_F(WhenRuleReports, TopPerformersKeepFiveInAStableOrder) {
  // Six instances tie at 10 for five places. Ties keep activation order, so i5 is the one cut, and
  // b.low with 5 never gets near the list.
  for (int i = 0; i < 6; ++i) add("a", "i" + std::to_string(i), {10});
  add("b", "low", {5});
  add("b", "none", {});
  auto health = m.get_system_health_report();
  std::vector<std::string> names;
  for (const auto& [k, p] : health.top_performers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"a.i0", "a.i1", "a.i2", "a.i3", "a.i4"}));
  EXPECT_EQ(health.instances_with_performance, 7);
  // The totals cover every instance with events, not just the five listed: 6 * 10 + 5 = 65 from 7
  // events. b.none has no events and adds to neither.
  EXPECT_EQ(health.total_system_profit, 65.0);
  EXPECT_EQ(health.total_system_events, 7);
  EXPECT_EQ(health.templates_with_instances, 2);
}

TEST_F(WhenRuleReports, LosersAreRankedToo) {
  add("a", "x", {-5});
  add("a", "y", {-1});
  add("b", "z", {-3, -4});
  auto health = m.get_system_health_report();
  // Being a top performer needs no gain: the list is simply sorted downwards, here -1, -5, and -7
  // from -3 and -4 summed.
  EXPECT_EQ(health.top_performers, (std::vector<std::pair<std::string, double>>{{"a.y", -1}, {"a.x", -5}, {"b.z", -7}}));
  auto analytics = m.get_performance_analytics();
  EXPECT_EQ(analytics.best_instance->instance_name, "a.y");
  EXPECT_EQ(analytics.worst_instance->instance_name, "b.z");
  EXPECT_EQ(analytics.best_template->first, "a");  // average -3 against -7
}

TEST_F(WhenRuleReports, AnalyticsOfOneInstanceWithManyEvents) {
  std::vector<double> profits;
  // The 29 wins come first and the 71 losses after them in one unbroken run. Steps of 1.0 and 0.5
  // are exact in binary, so the sum 29 - 35.5 = -6.5 can be compared for equality.
  for (int i = 0; i < 100; ++i) profits.push_back(i < 29 ? 1.0 : -0.5);
  add("a", "only", profits);
  auto analytics = m.get_performance_analytics();
  // 29 is a telling count: 0.29 * 100 comes out just under 29 in double arithmetic, so wins
  // recovered from the rate by truncation would be 28.
  EXPECT_EQ(analytics.system_metrics, (wt::SystemMetrics{29 - 35.5, 100, 29, 0.29, 1}));
  ASSERT_TRUE(analytics.best_instance);
  // A single instance is both the best and the worst.
  EXPECT_EQ(*analytics.best_instance, *analytics.worst_instance);
  EXPECT_EQ(*analytics.best_instance, (wt::InstancePerformanceData{"a.only", "a", 29 - 35.5, 0.29, 100, 71}));
  EXPECT_EQ(analytics.best_template->second, (wt::TemplatePerformanceAggregate{29 - 35.5, 100, 29, 1}));
  EXPECT_EQ(analytics.template_performance.at("a").total_wins, 29);
}

TEST_F(WhenRuleReports, BestTemplateGoesByAverageProfit) {
  add("a", "x", {100});
  add("b", "y", {70});
  add("b", "z", {80});
  add("c", "w", {});
  auto analytics = m.get_performance_analytics();
  // The total alone would favour b with 150, but over its two instances that averages 75, below
  // the 100 of a.
  EXPECT_EQ(analytics.best_template->first, "a");
  // The instance of c has no events, so c gets no aggregate at all rather than one full of zeros
  // that could be ranked.
  EXPECT_EQ(analytics.template_performance.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(analytics.template_performance.at("b"), (wt::TemplatePerformanceAggregate{150, 2, 2, 2}));
  EXPECT_EQ(analytics.system_metrics.total_wins, 3);
  EXPECT_EQ(analytics.system_metrics.active_instances_with_data, 3);
  EXPECT_EQ(analytics.best_instance->instance_name, "a.x");
  EXPECT_EQ(analytics.worst_instance->instance_name, "b.y");
}

TEST_F(WhenRuleReports, UsageStatisticsPickFirstOnTies) {
  add("a", "1", {});
  add("a", "2", {});
  add("b", "1", {});
  add("b", "2", {});
  add("c", "1", {});
  m.from_string(kWatch, "unused");
  auto usage = m.get_template_usage_statistics();
  EXPECT_EQ(usage.template_usage_counts.keys(), (std::vector<std::string>{"a", "b", "c"}));
  // a and b both have two instances; the one met first wins the tie.
  EXPECT_EQ(usage.most_used_template, std::make_pair(std::string("a"), std::int64_t{2}));
  // The template without instances is not the least used one. It is absent from the counts and
  // appears only under unused_templates.
  EXPECT_EQ(usage.least_used_template, std::make_pair(std::string("c"), std::int64_t{1}));
  // The divisor is the number of templates in use: 5 instances over a, b and c, not over all 4
  // templates.
  EXPECT_DOUBLE_EQ(usage.avg_instances_per_template, 5.0 / 3.0);
  EXPECT_EQ(usage.total_instances, 5);
  EXPECT_EQ(usage.total_templates, 4);
  EXPECT_EQ(usage.unused_templates, std::vector<std::string>{"unused"});
}

// Instance names may hold dots: an instance is credited to the template it was activated
// under, in every report and in the export.
TEST_F(WhenRuleReports, DottedInstanceNamesStayWithTheirTemplate) {
  // The full name becomes "t.x.y". Cutting it at the last dot would give a template "t.x" that
  // does not exist, so the reports need the template name kept from activation.
  add("t", "x.y", {4});
  auto analytics = m.get_performance_analytics();
  EXPECT_EQ(analytics.all_performance_data[0].template_name, "t");
  EXPECT_EQ(m.get_template_usage_statistics().unused_templates, std::vector<std::string>{});
  auto exported = m.export_template_configurations();
  EXPECT_EQ(exported.instances.at("t.x.y").template_name, "t");
  // A reader of the export can rely on this link: the template name of the instance is a key of
  // the exported templates.
  EXPECT_TRUE(exported.templates.contains(exported.instances.at("t.x.y").template_name));
}

TEST_F(WhenRuleReports, ValidationWarnsButStaysValid) {
  m.from_string("# fixed\nr = \"if SPY price > 1: say up\"\nstart: r", "fixed");
  add("watch", "a", {});
  add("watch", "b", {});
  auto results = m.validate_all_templates();
  EXPECT_EQ(results.keys(), (std::vector<std::string>{"fixed", "watch"}));
  // Two warnings, no error, and the status is still "valid": a template without variables or
  // instances is unusual but usable.
  EXPECT_EQ(results.at("fixed"), (wt::TemplateValidationResult{"valid", {}, 0, m["fixed"]->template_source_id(), {},
                                                               {"No template variables found", "No active instances"}}));
  EXPECT_EQ(results.at("watch"), (wt::TemplateValidationResult{"valid", {"sym"}, 2, m["watch"]->template_source_id(), {}, {}}));
}

TEST_F(WhenRuleReports, ExportCapturesTemplatesAndInstances) {
  // The clock stands at one time during activation and at another during export, so activated_at
  // and export_timestamp cannot be mixed up unnoticed. The half second also checks that the
  // fraction survives.
  clock.now = at("2025-03-03T10:00:00.5");
  m.from_string(kWatch, "idle");
  add("watch", "a", {3, -1});
  // This instance is started from finished rule text, so there are no parameters to record and the
  // export shows an empty mapping.
  m.activate_from_populated_dsl("watch", "raw", "a = \"if QQQ price > 1: say up\"\nstart: a");
  clock.now = at("2025-03-03T11:00:00");

  auto exported = m.export_template_configurations();
  EXPECT_EQ(exported.export_timestamp, "2025-03-03T11:00:00");
  EXPECT_EQ(exported.system_info, (wt::SystemInfo{2, 2}));
  EXPECT_EQ(exported.templates.keys(), (std::vector<std::string>{"idle", "watch"}));
  EXPECT_EQ(exported.templates.at("idle"), (wt::TemplateDefinition{m["idle"]->template_source_id(), {"sym"}, kWatch}));
  EXPECT_EQ(exported.instances.keys(), (std::vector<std::string>{"watch.a", "watch.raw"}));

  const auto& a = exported.instances.at("watch.a");
  EXPECT_EQ(a.template_name, "watch");
  EXPECT_EQ(a.template_parameters, spy());
  EXPECT_EQ(a.activated_at, "2025-03-03T10:00:00.500000");
  EXPECT_EQ(a.predicate_count, 1);
  EXPECT_EQ(a.start_predicate_count, 1);
  // Events of 3 and -1 give 2 events, a total of 2.0 and a win rate of 1/2. The last event lost,
  // so the current streak is one loss.
  EXPECT_EQ(a.performance, (wt::ExportPerformanceData{2, 2.0, 0.5, 1, "loss"}));
  EXPECT_EQ(a.rendered_dsl, m.preview_template("watch", spy()));

  const auto& raw = exported.instances.at("watch.raw");
  EXPECT_EQ(raw.template_parameters, Value::object());
  EXPECT_FALSE(raw.performance);  // no events

  // The false argument drops performance even for an instance that has events.
  auto without = m.export_template_configurations(false);
  EXPECT_FALSE(without.instances.at("watch.a").performance);
}

// A NaN profit (one event of profit NaN) has one place in every report: below every number. It
// is ranked last among the top performers, it is the worst instance and never the best, and its
// template's NaN average does not make it the best template, wherever it is met.
TEST_F(WhenRuleReports, ANaNProfitRanksBelowEveryNumberInEveryReport) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a plain scan for the largest or smallest would depend on
  // whether NaN was its starting value. Running both orders catches that.
  for (bool nanFirst : {true, false}) {
    SCOPED_TRACE(nanFirst ? "NaN met first" : "NaN met last");
    // Emptying the manager lets the second round enter the same instances in the other order.
    for (const auto& name : m.get_template_names()) m.remove_template(name);
    if (nanFirst) add("a", "nan", {nan});
    add("b", "up", {5});
    add("b", "down", {-3});
    if (!nanFirst) add("a", "nan", {nan});

    const auto top = m.get_system_health_report().top_performers;
    // The NaN instance is ranked, not filtered out, hence three entries. The assertion also guards
    // the indexing below.
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].first, "b.up");
    EXPECT_EQ(top[1].first, "b.down");
    EXPECT_EQ(top[2].first, "a.nan");

    const auto analytics = m.get_performance_analytics();
    EXPECT_EQ(analytics.best_instance->instance_name, "b.up");
    EXPECT_EQ(analytics.worst_instance->instance_name, "a.nan");
    // b averages (5 - 3) / 2 = 1, and any number beats the NaN average of a.
    EXPECT_EQ(analytics.best_template->first, "b");
  }
}

// Only NaN profits: the first met is the best and the worst, as with equal profits.
TEST_F(WhenRuleReports, OnlyNaNProfitsPickTheFirstMet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  add("a", "x", {nan});
  add("b", "y", {nan});
  const auto analytics = m.get_performance_analytics();
  EXPECT_EQ(analytics.best_instance->instance_name, "a.x");
  EXPECT_EQ(analytics.worst_instance->instance_name, "a.x");
  // A NaN average still beats having no candidate, so the best template is not left empty.
  EXPECT_EQ(analytics.best_template->first, "a");
  EXPECT_EQ(m.get_system_health_report().top_performers[0].first, "a.x");
}
