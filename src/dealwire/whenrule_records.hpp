#pragma once
// Plain records of the rule template manager, its error kinds and its date-time helpers.
//
// Records are aggregates: build them by position or with designated initialisers, read and
// write them field by field, compare them field by field. Argument values, event data and
// metadata are plain data (`Value`); date-times are local date-times without a time zone,
// kept to the microsecond.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dealwire/tmpl.hpp"
#include "dealwire/whenrule_ordered_map.hpp"
#include "dealwire/whenrule_runtime.hpp"
#include "hobkit/value.hpp"

namespace dealwire::whenrule_templates {

using hobkit::Value;
using whenrule_runtime::PredicateId;
using PredicateIds = std::set<PredicateId>;
using TextSet = std::set<std::string>;

// ---------------------------------------------------------------------------------------------
// Error kinds. Value errors are std::invalid_argument; the others:

// An argument of the wrong kind (a list where a mapping belongs, a text where a number belongs).
// Kept apart from value errors: it derives from std::logic_error, not from std::invalid_argument.
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A file that cannot be opened or read.
class OSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing exists at a path.
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

// Bytes that are not UTF-8 (a value error, like other malformed input).
class UnicodeDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The name of a value's kind in messages: "null", "truth value", "integer", "real", "text",
// "list", "mapping".
std::string kind_name(const Value& v);

// ---------------------------------------------------------------------------------------------
// Date-times: local wall-clock time without zone, microsecond resolution.

using DateTime = std::chrono::local_time<std::chrono::microseconds>;
// Where "now" comes from; tests inject their own.
using Clock = std::function<DateTime()>;

// The machine's local wall-clock time.
DateTime local_now();

// "2024-03-01T09:30:00" or "2024-03-01T09:30:00.250000": the fraction only when the
// microseconds are not zero.
std::string isoformat(DateTime t);

// Reads a zone-less ISO 8601 date-time: "YYYY-MM-DD", then optionally "T" or a blank,
// "HH:MM", ":SS" and a fraction of one to six digits. A zone designator ("Z", "+01:00"),
// an impossible date or time, or anything else gives nullopt.
std::optional<DateTime> parse_isoformat(std::string_view text);

// Date-times inside plain data are tagged: {"$datetime": "2024-03-01T09:30:00"}.
Value datetime_value(DateTime t);
// A tagged date-time, or a zone-less ISO text; nullopt for anything else.
std::optional<DateTime> datetime_from_value(const Value& v);

// ---------------------------------------------------------------------------------------------
// Records, in the order the library declares them.

// Represents a cached compiled template with metadata.
struct CachedTemplate {
  tmpl::Template template_;  // the compiled template (the field is named "template")
  double mtime = 0.0;
  std::string content_hash;
  // Compiled templates compare by identity: equal when they share one syntax tree.
  friend bool operator==(const CachedTemplate& a, const CachedTemplate& b) {
    return a.template_.ast().root() == b.template_.ast().root() && a.mtime == b.mtime &&
           a.content_hash == b.content_hash;
  }
};

// Represents an active template instance running in the WhenRule runtime.
struct ActiveTemplate {
  std::string name;
  std::string dsl_text;
  std::int64_t created_count = 0;
  PredicateIds start_ids;
  PredicateIds all_ids;
  DateTime activated_at{};
  std::optional<std::string> raw_template;
  std::optional<Value> template_parameters;
  std::optional<std::string> template_source_id;
  bool operator==(const ActiveTemplate&) const = default;
};

// Represents a single performance event for an algorithm.
struct PerformanceEvent {
  DateTime timestamp{};
  double profit = 0.0;
  bool win = false;
  Value metadata = Value::object();
  bool operator==(const PerformanceEvent&) const = default;
};

// Summary statistics for an algorithm's performance.
struct PerformanceSummary {
  std::string name;
  std::int64_t total_events = 0;
  double total_profit = 0.0;
  std::int64_t win_count = 0;
  std::int64_t loss_count = 0;
  double win_rate = 0.0;
  std::int64_t current_streak = 0;
  std::string streak_type;
  double runtime_seconds = 0.0;
  std::optional<DateTime> first_event;
  std::optional<DateTime> last_event;
  double avg_profit_per_trade = 0.0;
  bool operator==(const PerformanceSummary&) const = default;
};

// Comprehensive metadata for a template instance including raw template, parameters, and
// rendered output.
struct TemplateMetadata {
  std::string instance_name;
  std::string template_source_id;
  std::string raw_template;
  Value template_parameters = Value::object();
  std::string rendered_dsl;
  DateTime activated_at{};
  std::int64_t created_count = 0;
  std::int64_t predicate_count = 0;
  std::int64_t start_predicate_count = 0;
  std::optional<PerformanceSummary> performance_summary;
  std::optional<TextSet> template_variables;
  std::optional<std::string> validation_status;
  std::optional<DateTime> last_checked;
  bool operator==(const TemplateMetadata&) const = default;
};

// Comprehensive system health report for all templates and instances.
struct SystemHealthReport {
  std::int64_t total_templates = 0;
  std::int64_t total_active_instances = 0;
  std::int64_t templates_with_instances = 0;
  std::int64_t instances_with_performance = 0;
  double total_system_profit = 0.0;
  std::int64_t total_system_events = 0;
  std::vector<std::pair<std::string, double>> top_performers;
  std::vector<std::string> template_names;
  std::vector<std::string> active_instance_names;
  std::string report_generated_at;
  bool operator==(const SystemHealthReport&) const = default;
};

// Validation result for a single template.
struct TemplateValidationResult {
  std::string status;
  std::vector<std::string> template_variables;
  std::int64_t active_instances = 0;
  std::string source_id;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool operator==(const TemplateValidationResult&) const = default;
};

// Usage statistics for all templates.
struct TemplateUsageStatistics {
  std::int64_t total_instances = 0;
  std::int64_t total_templates = 0;
  OrderedMap<std::int64_t> template_usage_counts;
  std::optional<std::pair<std::string, std::int64_t>> most_used_template;
  std::optional<std::pair<std::string, std::int64_t>> least_used_template;
  double avg_instances_per_template = 0.0;
  std::vector<std::string> unused_templates;
  bool operator==(const TemplateUsageStatistics&) const = default;
};

// System information for export data.
struct SystemInfo {
  std::int64_t total_templates = 0;
  std::int64_t total_active_instances = 0;
  bool operator==(const SystemInfo&) const = default;
};

// Template definition for export data.
struct TemplateDefinition {
  std::string source_id;
  std::vector<std::string> template_variables;
  std::string raw_template;
  bool operator==(const TemplateDefinition&) const = default;
};

// Performance data for an instance in export.
struct ExportPerformanceData {
  std::int64_t total_events = 0;
  double total_profit = 0.0;
  double win_rate = 0.0;
  std::int64_t current_streak = 0;
  std::string streak_type;
  bool operator==(const ExportPerformanceData&) const = default;
};

// Instance configuration for export data.
struct InstanceConfiguration {
  std::string template_name;
  Value template_parameters = Value::object();
  std::string rendered_dsl;
  std::string activated_at;
  std::int64_t predicate_count = 0;
  std::int64_t start_predicate_count = 0;
  std::optional<ExportPerformanceData> performance;
  bool operator==(const InstanceConfiguration&) const = default;
};

// Complete template configuration export.
struct TemplateConfigurationExport {
  std::string export_timestamp;
  SystemInfo system_info;
  OrderedMap<TemplateDefinition> templates;
  OrderedMap<InstanceConfiguration> instances;
  bool operator==(const TemplateConfigurationExport&) const = default;
};

// System-wide performance metrics.
struct SystemMetrics {
  double total_profit = 0.0;
  std::int64_t total_events = 0;
  std::int64_t total_wins = 0;
  double system_win_rate = 0.0;
  std::int64_t active_instances_with_data = 0;
  bool operator==(const SystemMetrics&) const = default;
};

// Performance data for analytics.
struct InstancePerformanceData {
  std::string instance_name;
  std::string template_name;
  double total_profit = 0.0;
  double win_rate = 0.0;
  std::int64_t total_events = 0;
  std::int64_t current_streak = 0;
  bool operator==(const InstancePerformanceData&) const = default;
};

// Aggregated performance data for a template.
struct TemplatePerformanceAggregate {
  double total_profit = 0.0;
  std::int64_t total_events = 0;
  std::int64_t total_wins = 0;
  std::int64_t instances = 0;
  bool operator==(const TemplatePerformanceAggregate&) const = default;
};

// Comprehensive performance analytics across all templates.
struct PerformanceAnalytics {
  SystemMetrics system_metrics;
  std::optional<InstancePerformanceData> best_instance;
  std::optional<InstancePerformanceData> worst_instance;
  std::optional<std::pair<std::string, TemplatePerformanceAggregate>> best_template;
  OrderedMap<TemplatePerformanceAggregate> template_performance;
  std::vector<InstancePerformanceData> all_performance_data;
  bool operator==(const PerformanceAnalytics&) const = default;
};

// Detailed debug information for a template instance.
struct TemplateDebugInfo {
  std::string instance_name;
  std::string template_source_id;
  std::vector<std::string> template_variables;
  std::string validation_status;
  std::string activated_at;
  double runtime_seconds = 0.0;
  std::int64_t predicate_count = 0;
  std::int64_t start_predicate_count = 0;
  std::int64_t performance_events_count = 0;
  bool has_performance_data = false;
  Value template_parameters = Value::object();
  std::int64_t rendered_dsl_length = 0;
  std::int64_t raw_template_length = 0;
  bool operator==(const TemplateDebugInfo&) const = default;
};

// Summary information for an active template.
struct ActiveTemplateSummary {
  DateTime activated_at{};
  std::int64_t created_count = 0;
  std::int64_t predicate_count = 0;
  std::int64_t start_predicate_count = 0;
  bool operator==(const ActiveTemplateSummary&) const = default;
};

// Information about a specific template.
struct TemplateInfo {
  std::string template_name;
  std::string source_id;
  std::vector<std::string> template_variables;
  std::vector<std::string> active_instances;
  std::int64_t active_count = 0;
  bool operator==(const TemplateInfo&) const = default;
};

}  // namespace dealwire::whenrule_templates
