#pragma once
// Many rule templates side by side over one rule runtime: one executor per template name,
// instances keyed "template.instance", events forwarded to the executors, and reports across
// all templates.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dealwire/whenrule_executor.hpp"

namespace dealwire::whenrule_templates {

using ExecutorPtr = std::shared_ptr<WhenRuleRuntimeTemplateExecutor>;

class WhenRuleMultiTemplateManager {
 public:
  // `runtime` is borrowed and handed to every executor the manager creates. Template names of
  // a given registry must not contain ".", which separates template and instance in keys.
  explicit WhenRuleMultiTemplateManager(WhenRuleRuntime& runtime, OrderedMap<ExecutorPtr> executors = {},
                                        Clock clock = {});

  WhenRuleRuntime& whenrule_runtime() const noexcept { return whenrule_runtime_; }
  const OrderedMap<ExecutorPtr>& executors() const noexcept { return _executors; }

  // --- registration ---------------------------------------------------------------------------
  // A name registered again with the same source id returns the registered executor; with
  // another source id the call fails and nothing changes. A template name holding "." is
  // refused with a value error.
  ExecutorPtr from_builtin(std::string_view builtin_name, std::optional<std::string> template_name = std::nullopt);
  ExecutorPtr from_file(const std::filesystem::path& template_path,
                        std::optional<std::string> template_name = std::nullopt);
  ExecutorPtr from_string(std::string_view template_content, const std::string& template_name);

  bool contains(std::string_view template_name) const { return _executors.contains(template_name); }
  std::vector<std::string> get_template_names() const { return _executors.keys(); }
  static std::vector<std::string> get_available_builtin_names();
  bool remove_template(const std::string& template_name);
  static void clear_template_cache();
  // The registered executor; value error naming the ways to create it when not registered.
  ExecutorPtr _get_executor(std::string_view template_name) const;
  // The same, with the registered names listed in the error.
  ExecutorPtr operator[](std::string_view template_name) const;

  // --- instances and events -------------------------------------------------------------------
  LoadResult activate(const std::string& template_name, const std::string& instance_name, const Value& template_args,
                      bool enable = true);
  LoadResult activate_from_populated_dsl(const std::string& template_name, const std::string& instance_name,
                                         const std::string& dsl_text, bool enable = true);
  bool deactivate(const std::string& template_name, const std::string& instance_name);
  std::int64_t deactivate_template(std::string_view template_name);
  std::int64_t deactivate_all();
  void state_update(const std::string& template_name, const std::string& instance_name, const Value& event_data);

  // --- queries --------------------------------------------------------------------------------
  std::vector<std::string> list_all_active() const;
  std::vector<std::string> list_active_for_template(std::string_view template_name) const;
  OrderedMap<ActiveTemplateSummary> get_active_summary() const;
  OrderedMap<TemplateMetadata> get_all_active_templates_comprehensive() const;
  PerformanceSummary get_performance_summary(const std::string& template_name,
                                             const std::string& instance_name) const;
  Value get_performance_events(const std::string& template_name, const std::string& instance_name) const;
  TextSet get_template_variables(std::string_view template_name) const;
  std::pair<bool, TextSet> validate_template_args(std::string_view template_name, const Value& template_args) const;
  std::string preview_template(std::string_view template_name, const Value& template_args) const;
  std::optional<TemplateInfo> get_template_info(std::string_view template_name) const;
  std::optional<TemplateMetadata> get_template_instance_metadata(const std::string& template_name,
                                                                 const std::string& instance_name) const;
  std::optional<TemplateDebugInfo> get_template_debug_info(const std::string& template_name,
                                                           const std::string& instance_name) const;

  // --- reports --------------------------------------------------------------------------------
  SystemHealthReport get_system_health_report() const;
  OrderedMap<TemplateValidationResult> validate_all_templates() const;
  TemplateUsageStatistics get_template_usage_statistics() const;
  OrderedMap<PerformanceSummary> get_all_performance_summaries() const;
  PerformanceAnalytics get_performance_analytics() const;
  TemplateConfigurationExport export_template_configurations(bool include_performance = true) const;

 private:
  // The executor or nullptr, without an error.
  WhenRuleRuntimeTemplateExecutor* findExecutor(std::string_view template_name) const;
  // The executor, or a value error "Template '<name>' not found".
  WhenRuleRuntimeTemplateExecutor& requireExecutor(std::string_view template_name) const;
  ExecutorPtr registerExecutor(const std::string& template_name, ExecutorPtr executor);

  WhenRuleRuntime& whenrule_runtime_;
  OrderedMap<ExecutorPtr> _executors;
  Clock clock_;
};

// "template.instance": the key under which the manager's executors keep an instance.
std::string full_instance_name(std::string_view template_name, std::string_view instance_name);
// The template part of an instance key: the text before its first ".", or the whole key.
std::string template_prefix(std::string_view instance_key);

}  // namespace dealwire::whenrule_templates
