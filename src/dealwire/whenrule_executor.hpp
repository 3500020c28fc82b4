#pragma once
// The template executor: one rule-program template, rendered with arguments into rule texts
// that are loaded into the rule runtime as named instances, with a log of performance events
// per instance name. Also the process-wide cache of compiled templates and the built-in
// templates with their argument builders.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dealwire/tmpl.hpp"
#include "dealwire/whenrule_records.hpp"
#include "dealwire/whenrule_runtime.hpp"

namespace dealwire::whenrule_templates {

using whenrule_runtime::LoadResult;
using whenrule_runtime::WhenRuleDSLLoader;
using whenrule_runtime::WhenRuleRuntime;

// ---------------------------------------------------------------------------------------------
// Compiled-template cache, keyed by template source id.

// Cache of compiled templates with file modification-time tracking.
class TemplateCache {
 public:
  // Seconds since the epoch; where an entry's time comes from when its key names no file.
  using EpochClock = std::function<double()>;

  // The compiled form of `content` under `template_path`: reused while the content digest
  // matches (and, when the key names an existing file, while the file is not newer than the
  // entry); otherwise compiled anew and stored. A compile error leaves the cache as it was.
  tmpl::Template get_template(const std::string& template_path, std::string_view content);
  // Removes every entry.
  void clear();

  const OrderedMap<CachedTemplate>& entries() const noexcept { return _cache; }
  void set_clock(EpochClock clock) { clock_ = std::move(clock); }

 private:
  OrderedMap<CachedTemplate> _cache;
  EpochClock clock_;
};

// The one cache that every executor of the process compiles through.
extern TemplateCache _template_cache;

// ---------------------------------------------------------------------------------------------
// Built-in templates.

struct BuiltinTemplate {
  std::string_view name;  // "algo_flipper.dsl"
  std::string_view text;
};
// The five built-in templates in table order: "algo_flipper.dsl", "simple_flipper.dsl",
// "breakout_monitor.dsl", "mean_reversion.dsl", "multi_symbol_flipper.dsl".
extern const std::array<BuiltinTemplate, 5> BUILTIN_TEMPLATES;
// The text under an exact key, or nullptr.
const std::string_view* find_builtin_template(std::string_view name);

// Arguments of "algo_flipper.dsl": a mapping of exactly eleven keys. Texts must be texts,
// timeframe and qty numbers (a real is cut toward zero), offset a number (stored as a real) or
// null, profit_pts and loss_pts numbers (stored as integers) or null; flip_sides passes unchanged.
// A value of the wrong kind is refused with a TypeError naming the parameter.
Value create_template_args_for_algo_flipper(const Value& algo_symbol, const Value& watch_symbol,
                                            const Value& trade_symbol, const Value& evict_symbol,
                                            const Value& timeframe, const Value& algo, const Value& qty,
                                            const Value& offset = nullptr, const Value& profit_pts = nullptr,
                                            const Value& loss_pts = nullptr, const Value& flip_sides = "both");
// The same with the parameters given by name in a mapping; a missing required parameter or an
// unknown name is refused with a TypeError.
Value create_template_args_for_algo_flipper(const Value& named);

// One entry of the `symbols` list of "multi_symbol_flipper.dsl": "name", "watch_symbol",
// "trade_symbol", "evict_symbol", then "timeframe", "algo" and "qty" only when given (not null).
Value create_symbol_config_for_flipper(const Value& algo_symbol, const Value& watch_symbol,
                                       const Value& trade_symbol, const Value& evict_symbol,
                                       const Value& timeframe = nullptr, const Value& algo = nullptr,
                                       const Value& qty = nullptr);
Value create_symbol_config_for_flipper(const Value& named);

// ---------------------------------------------------------------------------------------------
// Helpers shared with the manager.

// Path text as the executor names files: repeated separators made one, "." components and a
// trailing separator dropped, ".." kept, not made absolute ("./rules//x.dsl" -> "rules/x.dsl").
std::string normalise_path_text(std::string_view path);
// The final component of a path text without its last extension ("/a/momentum.dsl" -> "momentum").
std::string path_stem(std::string_view path);
std::string md5_hex(std::string_view bytes);
// Template texts are UTF-8 on every way in (file, text, manager): a UnicodeDecodeError naming
// the first bad byte and its position otherwise.
void check_utf8(std::string_view text);
// A caller's text (a path, a name) as the error messages show it, as the log shows text: its
// control characters and every byte that is not part of well-formed UTF-8 written as an escape
// ("\x1b", "\xff"), everything else as it is.
std::string shown_text(std::string_view text);
std::string sha256_hex(std::string_view bytes);

// ---------------------------------------------------------------------------------------------

// Template executor for generating parameterized WhenRule DSL configurations.
class WhenRuleRuntimeTemplateExecutor {
  struct Private {};

 public:
  // Made only by the factories below (reached through std::make_shared).
  WhenRuleRuntimeTemplateExecutor(Private, WhenRuleRuntime& runtime, std::string source_id,
                                  std::string template_content, Clock clock);
  WhenRuleRuntimeTemplateExecutor(const WhenRuleRuntimeTemplateExecutor&) = delete;
  WhenRuleRuntimeTemplateExecutor& operator=(const WhenRuleRuntimeTemplateExecutor&) = delete;

  // --- creation -------------------------------------------------------------------------------
  // From a key of BUILTIN_TEMPLATES ("algo_flipper.dsl"); source id "builtin:" + name.
  static std::shared_ptr<WhenRuleRuntimeTemplateExecutor> from_builtin(WhenRuleRuntime& runtime,
                                                                       std::string_view template_name,
                                                                       Clock clock = {});
  // From a file read whole as UTF-8; source id "file:" + the normalised path text.
  static std::shared_ptr<WhenRuleRuntimeTemplateExecutor> from_file(WhenRuleRuntime& runtime,
                                                                    const std::filesystem::path& template_path,
                                                                    Clock clock = {});
  // From a text; without an id the source id is "string:" + 12 hex digits of the text's MD5.
  // A text that is not UTF-8 is refused with the UnicodeDecodeError a file of its bytes gets.
  static std::shared_ptr<WhenRuleRuntimeTemplateExecutor> from_string(
      WhenRuleRuntime& runtime, std::string_view template_content,
      std::optional<std::string> source_id = std::nullopt, Clock clock = {});
  // The factory behind the three: binds a loader to the runtime, compiles through the cache,
  // finds the template's variables.
  static std::shared_ptr<WhenRuleRuntimeTemplateExecutor> _create_from_content(WhenRuleRuntime& runtime,
                                                                               std::string source_id,
                                                                               std::string template_content,
                                                                               Clock clock = {});

  // --- fields ---------------------------------------------------------------------------------
  WhenRuleRuntime& whenrule_runtime() const noexcept { return whenrule_runtime_; }
  const std::string& template_source_id() const noexcept { return template_source_id_; }
  const tmpl::Environment& engine_env() const noexcept { return engine_env_; }
  const WhenRuleDSLLoader& dsl_loader() const noexcept { return _dsl_loader; }
  const std::string& template_content() const noexcept { return _template_content; }
  const TextSet& template_vars() const noexcept { return _template_vars; }
  const std::optional<tmpl::Template>& compiled_template() const noexcept { return _compiled_template; }
  const OrderedMap<ActiveTemplate>& active_templates() const noexcept { return _active_templates; }
  const OrderedMap<std::vector<PerformanceEvent>>& performance_events() const noexcept {
    return _performance_events;
  }
  DateTime now() const { return clock_(); }

  // --- variables and rendering ----------------------------------------------------------------
  TextSet get_template_variables() const;
  // (no variable missing, the missing names). `template_args` must be a mapping.
  std::pair<bool, TextSet> validate_template_args(const Value& template_args) const;
  // The rendered rule text; value error when a variable is missing, the engine's TemplateError
  // ("Template rendering failed: ...", also a value error) when rendering fails.
  std::string populate_template(const Value& template_args) const;

  // --- instances ------------------------------------------------------------------------------
  // Arguments and parameters nested deeper than tmpl::kMaxNesting are refused with a value error
  // before anything is loaded or stored (the same holds for the event data of state_update).
  LoadResult activate(const std::string& name, const std::string& dsl_text, bool enable = true,
                      std::optional<Value> template_parameters = std::nullopt);
  LoadResult create_and_activate(const std::string& name, const Value& template_args, bool enable = true);
  bool deactivate(const std::string& name);
  std::int64_t deactivate_all();
  const ActiveTemplate* get_active_info(std::string_view name) const;
  std::vector<std::string> list_active() const;
  OrderedMap<ActiveTemplateSummary> get_active_summary() const;

  // --- performance ----------------------------------------------------------------------------
  // Records one event: "profit" (a number or a number text), "win" (a truth value), optional
  // "ts" (a zone-less date-time text or tagged date-time), and any further keys as metadata.
  void state_update(const std::string& name, const Value& event_data);
  // The name's events earliest first: {"ts": tagged date-time, "profit", "win", metadata...}.
  Value score_get(std::string_view name) const;
  PerformanceSummary score_summary(std::string_view name) const;

  // --- metadata -------------------------------------------------------------------------------
  std::optional<TemplateMetadata> get_comprehensive_metadata(std::string_view name) const;
  OrderedMap<TemplateMetadata> get_all_active_metadata() const;
  std::optional<TemplateDebugInfo> get_template_debug_info(std::string_view name) const;

 private:
  void setUp();
  void _compile_template();
  void _extract_template_variables();
  // The name's events in time order (stable), or an empty list.
  std::vector<PerformanceEvent> orderedEvents(std::string_view name) const;
  // "invalid" when the instance's recorded parameters lack a template variable, else "valid".
  std::string validationStatus(const ActiveTemplate& at) const;

  WhenRuleRuntime& whenrule_runtime_;
  std::string template_source_id_;
  tmpl::Environment engine_env_;
  WhenRuleDSLLoader _dsl_loader;
  std::string _template_content;
  TextSet _template_vars;
  std::optional<tmpl::Template> _compiled_template;
  OrderedMap<ActiveTemplate> _active_templates;
  OrderedMap<std::vector<PerformanceEvent>> _performance_events;
  Clock clock_;
};

}  // namespace dealwire::whenrule_templates
