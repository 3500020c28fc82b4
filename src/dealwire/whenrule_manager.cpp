// The multi-template manager: registration, instances, events and look-ups.
#include "dealwire/whenrule_manager.hpp"

#include <fmt/format.h>

namespace dealwire::whenrule_templates {
namespace {

// Starts with the quote that closes the template name, so a format using it must open with
// "Template '{}" and add no closing quote of its own.
constexpr std::string_view kCreateFirst =
    "' not found. You must explicitly create it first using from_builtin(), from_file(), or from_string().";

// The opening bracket makes the text one character long, so a longer text means a name has already
// been added and a comma is due. No names give "[]", two give "['a', 'b']".
std::string nameList(const std::vector<std::string>& names) {
  std::string out = "[";
  // Each name in single quotes as it is; controls and bytes that are not UTF-8 written out.
  for (const auto& n : names) out += (out.size() > 1 ? ", '" : "'") + shown_text(n) + "'";
  return out + "]";
}

// Instance keys are "template.instance" and the reports take the template from the text
// before the first "."; a template name with a "." would credit its instances to another
// template, so such names are refused.
void checkTemplateName(std::string_view name) {
  // With a template "a.b" and an instance "c" the key would be "a.b.c", and template_prefix would
  // return "a".
  if (name.find('.') != std::string_view::npos)
    throw std::invalid_argument(fmt::format(
        "Template name '{}' cannot contain '.': instances are keyed as template.instance. "
        "Use a different template name.",
        shown_text(name)));
}

// Removes every ".dsl", not just a trailing one: "x.dsl.dsl" becomes "x". The search restarts from
// the beginning after each cut, so an occurrence formed by joining the remaining parts goes too.
// Each pass shortens the text by four, so the loop ends.
std::string withoutDsl(std::string_view name) {
  std::string out(name);
  for (size_t at; (at = out.find(".dsl")) != std::string::npos;) out.erase(at, 4);
  return out;
}

}  // namespace

// Only the template part has to be free of dots. An instance "x.y" of template "algo" gives
// "algo.x.y", whose prefix is still "algo".
std::string full_instance_name(std::string_view template_name, std::string_view instance_name) {
  std::string key;
  key.reserve(template_name.size() + 1 + instance_name.size());
  key.append(template_name).append(".").append(instance_name);
  return key;
}

// Cuts at the first dot. A key without one is returned whole, because find then yields npos and
// substr takes everything.
std::string template_prefix(std::string_view instance_key) {
  return std::string(instance_key.substr(0, instance_key.find('.')));
}

// An empty clock is replaced by local_now, and the resulting clock is handed to each executor the
// manager creates, so those share one time source. Executors passed in keep the clock they were
// made with.
WhenRuleMultiTemplateManager::WhenRuleMultiTemplateManager(WhenRuleRuntime& runtime,
                                                           OrderedMap<ExecutorPtr> executors, Clock clock)
    : whenrule_runtime_(runtime), _executors(std::move(executors)), clock_(clock ? std::move(clock) : Clock(local_now)) {
  for (const auto& [name, executor] : _executors) {
    checkTemplateName(name);
    // A null pointer is refused here because later loops over the map, such as deactivate_all,
    // dereference the executors without testing them.
    if (!executor) throw std::invalid_argument(fmt::format("Template '{}' has no executor", shown_text(name)));
  }
}

// --- registration ------------------------------------------------------------------------------

ExecutorPtr WhenRuleMultiTemplateManager::registerExecutor(const std::string& template_name, ExecutorPtr executor) {
  // This would replace an existing entry, so the from_ methods first make sure the name is free.
  // Their executor is fully built before the call, so a failed creation leaves the registry as it
  // was.
  _executors.insert_or_assign(template_name, executor);
  return executor;
}

ExecutorPtr WhenRuleMultiTemplateManager::from_builtin(std::string_view builtin_name,
                                                       std::optional<std::string> template_name) {
  // A given template_name is taken as it is. Otherwise the name derives from the key, so
  // "algo_flipper.dsl" registers as "algo_flipper".
  std::string name = template_name ? std::move(*template_name)
                     : builtin_name.ends_with(".dsl") ? withoutDsl(builtin_name)
                                                      : std::string(builtin_name);
  // Registering the same built-in again under its name returns the existing executor with its
  // active instances. A different source under that name is an error, because replacing the
  // executor would put its instances out of the manager's reach.
  if (const ExecutorPtr* registered = _executors.find(name)) {
    const std::string expected = "builtin:" + std::string(builtin_name);
    if ((*registered)->template_source_id() == expected) return *registered;
    throw std::invalid_argument(fmt::format(
        "Template name '{}' already exists with source '{}', cannot register builtin '{}' with the same name. "
        "Use a different template name.",
        shown_text(name), shown_text((*registered)->template_source_id()), shown_text(builtin_name)));
  }
  // An unknown built-in is reported as such before the name is judged.
  if (find_builtin_template(builtin_name)) checkTemplateName(name);
  return registerExecutor(name, WhenRuleRuntimeTemplateExecutor::from_builtin(whenrule_runtime_, builtin_name, clock_));
}

ExecutorPtr WhenRuleMultiTemplateManager::from_file(const std::filesystem::path& template_path,
                                                    std::optional<std::string> template_name) {
  const std::string passed = template_path.string();
  // Only the last extension is dropped: "/a/momentum.dsl" becomes "momentum", but "a.b.dsl"
  // becomes "a.b", which the dot check below refuses unless the caller passes another name.
  std::string name = template_name ? std::move(*template_name) : path_stem(passed);
  if (const ExecutorPtr* registered = _executors.find(name)) {
    // Normalising lets "./rules//x.dsl" and "rules/x.dsl" count as the same source, while a
    // relative and an absolute spelling of one file stay different. Only the path is compared: a
    // repeated call returns the registered executor without reading the file again.
    const std::string expected = "file:" + normalise_path_text(passed);
    if ((*registered)->template_source_id() == expected) return *registered;
    throw std::invalid_argument(fmt::format(
        "Template name '{}' already exists with source '{}', cannot register file '{}' with the same name. "
        "Use a different template name.",
        shown_text(name), shown_text((*registered)->template_source_id()), shown_text(passed)));
  }
  checkTemplateName(name);
  return registerExecutor(name, WhenRuleRuntimeTemplateExecutor::from_file(whenrule_runtime_, template_path, clock_));
}

ExecutorPtr WhenRuleMultiTemplateManager::from_string(std::string_view template_content,
                                                      const std::string& template_name) {
  // Decoded before anything else, as the executor does: the same error on every way in.
  check_utf8(template_content);
  // The id is passed to the executor explicitly, as its own default is built from MD5. With that
  // default the comparison below would fail even for identical content.
  const std::string expected = "string:" + sha256_hex(template_content).substr(0, 12);
  if (const ExecutorPtr* registered = _executors.find(template_name)) {
    if ((*registered)->template_source_id() == expected) return *registered;
    throw std::invalid_argument(fmt::format(
        "Template name '{}' already exists with source '{}', but expected '{}' for the provided content",
        shown_text(template_name), shown_text((*registered)->template_source_id()), expected));
  }
  // Comes after the look-up, as a name already in the map has passed this check before.
  checkTemplateName(template_name);
  return registerExecutor(
      template_name, WhenRuleRuntimeTemplateExecutor::from_string(whenrule_runtime_, template_content, expected, clock_));
}

// These are the names from_builtin registers under by default. They are not table keys, as
// find_builtin_template expects the ".dsl" suffix.
std::vector<std::string> WhenRuleMultiTemplateManager::get_available_builtin_names() {
  std::vector<std::string> names;
  for (const auto& b : BUILTIN_TEMPLATES) names.push_back(withoutDsl(b.name));
  return names;
}

bool WhenRuleMultiTemplateManager::remove_template(const std::string& template_name) {
  if (!_executors.contains(template_name)) return false;
  // Must happen before the erase, after which the manager could no longer reach the executor to
  // deactivate its instances.
  deactivate_template(template_name);
  _executors.erase(template_name);
  return true;
}

// The cache belongs to the process, so this also affects executors of other managers; registered
// templates and active instances are not touched here.
void WhenRuleMultiTemplateManager::clear_template_cache() { _template_cache.clear(); }

// The quiet look-up, for callers that answer an unknown template with false, zero or an empty
// result. The pointer does not own the executor and must not be kept past its removal.
WhenRuleRuntimeTemplateExecutor* WhenRuleMultiTemplateManager::findExecutor(std::string_view template_name) const {
  const ExecutorPtr* found = _executors.find(template_name);
  return found ? found->get() : nullptr;
}

// The throwing look-up for events and performance queries, where an unknown template must not pass
// for one without data.
WhenRuleRuntimeTemplateExecutor& WhenRuleMultiTemplateManager::requireExecutor(std::string_view template_name) const {
  if (auto* executor = findExecutor(template_name)) return *executor;
  throw std::invalid_argument(fmt::format("Template '{}' not found", shown_text(template_name)));
}

// Returns a shared pointer, so the executor stays alive for the caller even if the template is
// removed meanwhile.
ExecutorPtr WhenRuleMultiTemplateManager::_get_executor(std::string_view template_name) const {
  if (const ExecutorPtr* found = _executors.find(template_name)) return *found;
  throw std::invalid_argument(fmt::format("Template '{}{}", shown_text(template_name), kCreateFirst));
}

// Works like _get_executor but adds the registered names to the error, for example "Available
// templates: ['algo_flipper']".
ExecutorPtr WhenRuleMultiTemplateManager::operator[](std::string_view template_name) const {
  if (const ExecutorPtr* found = _executors.find(template_name)) return *found;
  throw std::invalid_argument(
      fmt::format("Template '{}{} Available templates: {}", shown_text(template_name), kCreateFirst,
                  nameList(_executors.keys())));
}

// --- instances and events ----------------------------------------------------------------------

LoadResult WhenRuleMultiTemplateManager::activate(const std::string& template_name, const std::string& instance_name,
                                                  const Value& template_args, bool enable) {
  // The kind of the arguments is checked before the template is looked up, so a call wrong in both
  // respects gets the TypeError.
  if (!template_args.is_object())
    throw TypeError("template_args must be a mapping, got " + kind_name(template_args));
  auto executor = _get_executor(template_name);
  return executor->create_and_activate(full_instance_name(template_name, instance_name), template_args, enable);
}

LoadResult WhenRuleMultiTemplateManager::activate_from_populated_dsl(const std::string& template_name,
                                                                     const std::string& instance_name,
                                                                     const std::string& dsl_text, bool enable) {
  auto executor = _get_executor(template_name);
  // The text is already rendered, so no arguments are checked and none are recorded: the
  // executor's template_parameters stay at their default of nullopt.
  return executor->activate(full_instance_name(template_name, instance_name), dsl_text, enable);
}

bool WhenRuleMultiTemplateManager::deactivate(const std::string& template_name, const std::string& instance_name) {
  auto* executor = findExecutor(template_name);
  // An unknown template gives false instead of an error, through the short-circuit that also
  // guards the null pointer.
  return executor && executor->deactivate(full_instance_name(template_name, instance_name));
}

std::int64_t WhenRuleMultiTemplateManager::deactivate_template(std::string_view template_name) {
  auto* executor = findExecutor(template_name);
  // Ends the instances but keeps the template registered, so it can be activated again; an unknown
  // name counts as zero.
  return executor ? executor->deactivate_all() : 0;
}

std::int64_t WhenRuleMultiTemplateManager::deactivate_all() {
  std::int64_t total = 0;
  for (const auto& [name, executor] : _executors) total += executor->deactivate_all();
  return total;
}

void WhenRuleMultiTemplateManager::state_update(const std::string& template_name, const std::string& instance_name,
                                                const Value& event_data) {
  if (!event_data.is_object()) throw TypeError("event_data must be a mapping, got " + kind_name(event_data));
  // Unlike deactivate, this throws for an unknown template, so an event is not dropped silently.
  requireExecutor(template_name).state_update(full_instance_name(template_name, instance_name), event_data);
}

// --- queries -----------------------------------------------------------------------------------

std::vector<std::string> WhenRuleMultiTemplateManager::list_all_active() const {
  std::vector<std::string> out;
  // Each executor's names stay together, in the order of the map. They are full keys such as
  // "algo.one", not bare instance names.
  for (const auto& [name, executor] : _executors) {
    auto active = executor->list_active();
    out.insert(out.end(), active.begin(), active.end());
  }
  return out;
}

std::vector<std::string> WhenRuleMultiTemplateManager::list_active_for_template(std::string_view template_name) const {
  auto* executor = findExecutor(template_name);
  // An unknown template and a registered one without instances both give an empty list;
  // get_template_info tells them apart.
  return executor ? executor->list_active() : std::vector<std::string>{};
}

OrderedMap<ActiveTemplateSummary> WhenRuleMultiTemplateManager::get_active_summary() const {
  // Keys made by this manager start with a dot-free template name, so two templates cannot
  // collide. If executors were activated directly under equal names, the later one in the map
  // would win.
  OrderedMap<ActiveTemplateSummary> merged;
  for (const auto& [name, executor] : _executors)
    for (auto& [key, summary] : executor->get_active_summary()) merged.insert_or_assign(key, summary);
  return merged;
}

OrderedMap<TemplateMetadata> WhenRuleMultiTemplateManager::get_all_active_templates_comprehensive() const {
  OrderedMap<TemplateMetadata> merged;
  for (const auto& [name, executor] : _executors)
    for (auto& [key, metadata] : executor->get_all_active_metadata()) merged.insert_or_assign(key, metadata);
  return merged;
}

PerformanceSummary WhenRuleMultiTemplateManager::get_performance_summary(const std::string& template_name,
                                                                         const std::string& instance_name) const {
  return requireExecutor(template_name).score_summary(full_instance_name(template_name, instance_name));
}

Value WhenRuleMultiTemplateManager::get_performance_events(const std::string& template_name,
                                                           const std::string& instance_name) const {
  return requireExecutor(template_name).score_get(full_instance_name(template_name, instance_name));
}

TextSet WhenRuleMultiTemplateManager::get_template_variables(std::string_view template_name) const {
  return _get_executor(template_name)->get_template_variables();
}

std::pair<bool, TextSet> WhenRuleMultiTemplateManager::validate_template_args(std::string_view template_name,
                                                                              const Value& template_args) const {
  if (!template_args.is_object())
    throw TypeError("template_args must be a mapping, got " + kind_name(template_args));
  // Missing variables are reported in the returned pair rather than thrown; only an unknown
  // template or a wrong kind of argument is an error here.
  return _get_executor(template_name)->validate_template_args(template_args);
}

std::string WhenRuleMultiTemplateManager::preview_template(std::string_view template_name,
                                                           const Value& template_args) const {
  if (!template_args.is_object())
    throw TypeError("template_args must be a mapping, got " + kind_name(template_args));
  // Renders without loading or recording an instance. Unlike validate_template_args, a missing
  // variable is an error here.
  return _get_executor(template_name)->populate_template(template_args);
}

std::optional<TemplateInfo> WhenRuleMultiTemplateManager::get_template_info(std::string_view template_name) const {
  auto* executor = findExecutor(template_name);
  if (!executor) return std::nullopt;
  const TextSet& vars = executor->template_vars();
  auto active = executor->list_active();
  // Taken before the list is moved into the result: active_instances is initialised ahead of
  // active_count, so reading the size there would see a moved-from vector.
  const auto count = static_cast<std::int64_t>(active.size());
  return TemplateInfo{
      .template_name = std::string(template_name),
      .source_id = executor->template_source_id(),
      .template_variables = std::vector<std::string>(vars.begin(), vars.end()),
      .active_instances = std::move(active),
      .active_count = count,
  };
}

std::optional<TemplateMetadata> WhenRuleMultiTemplateManager::get_template_instance_metadata(
    const std::string& template_name, const std::string& instance_name) const {
  auto* executor = findExecutor(template_name);
  // Here an unknown template gives nullopt, whereas the performance queries throw for it.
  if (!executor) return std::nullopt;
  return executor->get_comprehensive_metadata(full_instance_name(template_name, instance_name));
}

std::optional<TemplateDebugInfo> WhenRuleMultiTemplateManager::get_template_debug_info(
    const std::string& template_name, const std::string& instance_name) const {
  auto* executor = findExecutor(template_name);
  if (!executor) return std::nullopt;
  return executor->get_template_debug_info(full_instance_name(template_name, instance_name));
}

}  // namespace dealwire::whenrule_templates
