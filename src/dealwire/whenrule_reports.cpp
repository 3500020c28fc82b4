// The manager's reports: health, validation, usage statistics, performance analytics and the
// configuration export. Each is rebuilt from the executors at every call and changes nothing.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "dealwire/whenrule_manager.hpp"

namespace dealwire::whenrule_templates {
namespace {

// The one ordering of profits that every report uses: by value, with a NaN profit below every
// number (the worst, never the best) and equal to another NaN. A plain comparison with NaN is
// always false, which would let a NaN met first stay both the best and the worst.
bool lowerProfit(double a, double b) {
  // Two NaN profits give false whichever comes first, so this stays a strict weak ordering, which
  // std::stable_sort requires of its comparator.
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}
// Swaps the arguments instead of negating the result: higherProfit(5, 5) is false, so equal
// profits count as a tie and the callers keep the one met first.
bool higherProfit(double a, double b) { return lowerProfit(b, a); }

// A summary with zero events counts as no data, like a missing one. The presence test has to come
// first because the second half dereferences the summary.
bool hasData(const TemplateMetadata& m) { return m.performance_summary && m.performance_summary->total_events > 0; }

}  // namespace

// Works from one merged snapshot of the active instances: a single pass adds up the totals and
// collects the candidates for the ranking, which is sorted and cut afterwards.
SystemHealthReport WhenRuleMultiTemplateManager::get_system_health_report() const {
  const auto merged = get_all_active_templates_comprehensive();
  SystemHealthReport report;
  report.total_templates = static_cast<std::int64_t>(_executors.size());
  report.total_active_instances = static_cast<std::int64_t>(merged.size());

  // A set, because several instances of one template share a prefix: three keys with two different
  // prefixes count as two templates with instances.
  std::unordered_set<std::string> prefixes;
  std::vector<std::pair<std::string, double>> ranked;
  for (const auto& [key, metadata] : merged) {
    prefixes.insert(template_prefix(key));
    // The totals take in whatever summary is present, while the ranking below wants at least one
    // event. One NaN profit makes the system total NaN.
    if (metadata.performance_summary) {
      report.total_system_profit += metadata.performance_summary->total_profit;
      report.total_system_events += metadata.performance_summary->total_events;
    }
    if (hasData(metadata)) {
      ++report.instances_with_performance;
      ranked.emplace_back(key, metadata.performance_summary->total_profit);
    }
  }
  report.templates_with_instances = static_cast<std::int64_t>(prefixes.size());
  // Stable, so instances with equal profit stay in the order of the merged map.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return higherProfit(a.second, b.second); });
  // The size test matters: resize(5) on a list of three would add two entries with an empty name
  // and a profit of zero.
  if (ranked.size() > 5) ranked.resize(5);
  report.top_performers = std::move(ranked);
  report.template_names = _executors.keys();
  report.active_instance_names = merged.keys();
  report.report_generated_at = isoformat(clock_());
  return report;
}

// Asks each executor in turn inside its own try block. Warnings leave the status at "valid"; an
// exception is what turns it into "error".
OrderedMap<TemplateValidationResult> WhenRuleMultiTemplateManager::validate_all_templates() const {
  OrderedMap<TemplateValidationResult> results;
  for (const auto& [name, executor] : _executors) {
    try {
      const TextSet& vars = executor->template_vars();
      const auto active = static_cast<std::int64_t>(executor->active_templates().size());
      std::vector<std::string> warnings;
      if (vars.empty()) warnings.emplace_back("No template variables found");
      if (active == 0) warnings.emplace_back("No active instances");
      results.insert_or_assign(name, TemplateValidationResult{
                                         .status = "valid",
                                         .template_variables = std::vector<std::string>(vars.begin(), vars.end()),
                                         .active_instances = active,
                                         .source_id = executor->template_source_id(),
                                         .errors = {},
                                         .warnings = std::move(warnings),
                                     });
    } catch (const std::exception& e) {
      // A failure stays with its template; the others are validated as usual.
      results.insert_or_assign(name, TemplateValidationResult{"error", {}, 0, "", {e.what()}, {}});
    }
  }
  return results;
}

// Counts instances by template prefix, then derives the extremes and the average from those
// counts. Templates without instances have no count and are listed apart as unused.
TemplateUsageStatistics WhenRuleMultiTemplateManager::get_template_usage_statistics() const {
  const auto merged = get_all_active_templates_comprehensive();
  TemplateUsageStatistics stats;
  for (const auto& [key, metadata] : merged) ++stats.template_usage_counts[template_prefix(key)];
  // With no instances the extremes stay unset and the average keeps its initial value; this test
  // also keeps the division below from dividing by zero.
  if (!stats.template_usage_counts.empty()) {
    std::int64_t sum = 0;
    for (const auto& [name, count] : stats.template_usage_counts) {
      // Strict comparisons, so the first template met wins a tie. Counts of 3, 1 and 3 give the
      // first as most used, the second as least used and an average of 7 / 3, about 2.33.
      if (!stats.most_used_template || count > stats.most_used_template->second) stats.most_used_template = {name, count};
      if (!stats.least_used_template || count < stats.least_used_template->second)
        stats.least_used_template = {name, count};
      sum += count;
    }
    // Divides by the templates that have instances, not by all registered ones, so unused
    // templates do not lower the average.
    stats.avg_instances_per_template =
        static_cast<double>(sum) / static_cast<double>(stats.template_usage_counts.size());
  }
  stats.total_instances = static_cast<std::int64_t>(merged.size());
  stats.total_templates = static_cast<std::int64_t>(_executors.size());
  for (const auto& [name, executor] : _executors)
    if (!stats.template_usage_counts.contains(name)) stats.unused_templates.push_back(name);
  return stats;
}

// Goes to the executors directly instead of the merged metadata, so an instance without events is
// included too, with the zeroed summary that score_summary returns for it.
OrderedMap<PerformanceSummary> WhenRuleMultiTemplateManager::get_all_performance_summaries() const {
  OrderedMap<PerformanceSummary> out;
  for (const auto& [name, executor] : _executors)
    for (const auto& instance : executor->list_active())
      out.insert_or_assign(instance, executor->score_summary(instance));
  return out;
}

// The first pass collects one row per instance with data and adds it to its template's aggregate;
// the later passes derive system totals, best and worst instance and best template from those.
PerformanceAnalytics WhenRuleMultiTemplateManager::get_performance_analytics() const {
  const auto merged = get_all_active_templates_comprehensive();
  PerformanceAnalytics analytics;
  auto& rows = analytics.all_performance_data;
  auto& aggregates = analytics.template_performance;
  auto& metrics = analytics.system_metrics;
  for (const auto& [key, metadata] : merged) {
    // Skipping here means that each aggregate created below has at least one instance, which the
    // division for the average relies on.
    if (!hasData(metadata)) continue;
    const PerformanceSummary& s = *metadata.performance_summary;
    std::string prefix = template_prefix(key);
    rows.push_back(InstancePerformanceData{key, prefix, s.total_profit, s.win_rate, s.total_events, s.current_streak});
    TemplatePerformanceAggregate& agg = aggregates[prefix];
    agg.total_profit += s.total_profit;
    agg.total_events += s.total_events;
    agg.total_wins += s.win_count;
    agg.instances += 1;
    // Wins are added up here because the rows do not carry a win count, so the pass over the rows
    // below could not supply it.
    metrics.total_wins += s.win_count;
  }
  for (const auto& row : rows) {
    metrics.total_profit += row.total_profit;
    metrics.total_events += row.total_events;
  }
  // Weighted by events, not a mean of the instances' rates: 1 win in 1 event and 2 wins in 3
  // events give 3 / 4 = 0.75. Without events the rate is 0.
  metrics.system_win_rate = metrics.total_events > 0
                                ? static_cast<double>(metrics.total_wins) / static_cast<double>(metrics.total_events)
                                : 0.0;
  metrics.active_instances_with_data = static_cast<std::int64_t>(rows.size());

  for (const auto& row : rows) {
    // The first row becomes both best and worst; later rows replace it only when strictly higher
    // or lower, so the earliest of equal rows stays.
    if (!analytics.best_instance || higherProfit(row.total_profit, analytics.best_instance->total_profit))
      analytics.best_instance = row;
    if (!analytics.worst_instance || lowerProfit(row.total_profit, analytics.worst_instance->total_profit))
      analytics.worst_instance = row;
  }
  std::optional<double> bestAverage;
  for (const auto& [name, agg] : aggregates) {
    // Templates are compared by profit per instance, not by total: 300 over three instances (100
    // each) loses to 150 from a single one.
    const double average = agg.total_profit / static_cast<double>(agg.instances);
    if (!bestAverage || higherProfit(average, *bestAverage)) {
      bestAverage = average;
      analytics.best_template = {name, agg};
    }
  }
  return analytics;
}

TemplateConfigurationExport WhenRuleMultiTemplateManager::export_template_configurations(
    bool include_performance) const {
  const auto merged = get_all_active_templates_comprehensive();
  TemplateConfigurationExport out;
  for (const auto& [name, executor] : _executors) {
    const auto vars = executor->get_template_variables();
    out.templates.insert_or_assign(name, TemplateDefinition{executor->template_source_id(),
                                                            std::vector<std::string>(vars.begin(), vars.end()),
                                                            executor->template_content()});
  }
  for (const auto& [key, metadata] : merged) {
    std::optional<ExportPerformanceData> performance;
    // Left empty when the caller declines performance data or the instance has no summary, so the
    // exported entry shows that there is none instead of showing zeros.
    if (include_performance && metadata.performance_summary) {
      const auto& s = *metadata.performance_summary;
      performance = ExportPerformanceData{s.total_events, s.total_profit, s.win_rate, s.current_streak, s.streak_type};
    }
    out.instances.insert_or_assign(
        key, InstanceConfiguration{template_prefix(key), metadata.template_parameters, metadata.rendered_dsl,
                                   isoformat(metadata.activated_at), metadata.predicate_count,
                                   metadata.start_predicate_count, std::move(performance)});
  }
  out.export_timestamp = isoformat(clock_());
  out.system_info = SystemInfo{static_cast<std::int64_t>(_executors.size()), static_cast<std::int64_t>(merged.size())};
  return out;
}

}  // namespace dealwire::whenrule_templates
