// The built-in rule-program templates and the argument builders of the two flipper templates.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "dealwire/whenrule_executor.hpp"

namespace dealwire::whenrule_templates {
namespace {

// The texts are kept exactly as shipped: comment lines, blank lines and the lines that hold
// only a statement tag are part of what renders.
constexpr std::string_view kAlgoFlipper = R"dsl(# Algo Flipper Template
# Monitors an algorithm and flips positions when it stops
# Template variables: watch_symbol, algo_symbol, trade_symbol, evict_symbol, timeframe, algo, qty, offset, profit_pts, loss_pts, flip_sides

# Build algo datafeed path like: MNQ.35.algos.temathma-5x-12x-vwap
{% set algo_path = algo_symbol + '.' + timeframe|string + '.algos.' + algo %}

# Build short action trigger
{% set short_action -%}
cancel {{ evict_symbol }}*; evict {{ evict_symbol }}* -1 0 MKT{% if flip_sides == 'short' or flip_sides == 'both' %}; buy {{ trade_symbol }} -{{ qty }} LIM @ {% if offset %}(+ live {{ offset }}){% else %}live{% endif %}{% if profit_pts %} + {{ profit_pts }}{% endif %}{% if loss_pts %} - {{ loss_pts }}{% endif %}{% endif %}
{%- endset %}

# Build long action trigger
{% set long_action -%}
cancel {{ evict_symbol }}*; evict {{ evict_symbol }}* -1 0 MKT{% if flip_sides == 'long' or flip_sides == 'both' %}; buy {{ trade_symbol }} {{ qty }} LIM @ {% if offset %}(- live {{ offset }}){% else %}live{% endif %}{% if profit_pts %} + {{ profit_pts }}{% endif %}{% if loss_pts %} - {{ loss_pts }}{% endif %}{% endif %}
{%- endset %}

check_short = "if {{ watch_symbol }} { {{ algo_path }}.stopped is True and ({{ algo_path }}.be is 'short') }: {{ short_action }}"

check_long = "if {{ watch_symbol }} { {{ algo_path }}.stopped is True and ({{ algo_path }}.be is 'long') }: {{ long_action }}"

unstopped = "if {{ watch_symbol }} { {{ algo_path }}.stopped is False }: say algo reset"

flow primary:
    check_short | check_long

flow entrypoint:
    primary -> unstopped -> @

start: entrypoint)dsl";

// Conditions and actions are filled in as whole pieces of rule text, so the caller supplies their
// syntax: a buy_condition of "MNQ price > 100" becomes the rule head "if MNQ price > 100:".
constexpr std::string_view kSimpleFlipper = R"dsl(# Simple Buy/Sell Flipper Template
# Basic pattern for alternating between buy and sell signals
# Template variables: symbol, buy_condition, sell_condition, qty, action_buy, action_sell

buy_signal = "if {{ buy_condition }}: {{ action_buy }}"
sell_signal = "if {{ sell_condition }}: {{ action_sell }}"

flow trade_signals:
    buy_signal | sell_signal

flow rotate:
    trade_signals -> @

start: rotate)dsl";

// Both comparisons are strict, so a price exactly at a level triggers neither rule. Unlike the
// flows of the flipper templates, this one does not end in "-> @".
constexpr std::string_view kBreakoutMonitor = R"dsl(# Breakout Monitor Template
# Monitors for price breakouts above/below key levels
# Template variables: symbol, high_level, low_level, timeframe, qty

breakout_high = "if {{ symbol }} price > {{ high_level }}: buy {{ symbol }} {{ qty }} MKT; say BREAKOUT HIGH at {{ symbol }}.price"
breakout_low = "if {{ symbol }} price < {{ low_level }}: sell {{ symbol }} {{ qty }} MKT; say BREAKOUT LOW at {{ symbol }}.price"

flow breakouts:
    breakout_high | breakout_low

start: breakouts)dsl";

// The low threshold belongs to the buy rule and the high one to the sell rule; with timeframe 35
// and rsi_low 30 the first condition reads "rsi 35 < 30".
constexpr std::string_view kMeanReversion = R"dsl(# Mean Reversion Template
# Monitors for oversold/overbought conditions and trades mean reversion
# Template variables: symbol, timeframe, rsi_high, rsi_low, qty

oversold = "if {{ symbol }} rsi {{ timeframe }} < {{ rsi_low }}: buy {{ symbol }} {{ qty }} LIM; say OVERSOLD ENTRY"
overbought = "if {{ symbol }} rsi {{ timeframe }} > {{ rsi_high }}: sell {{ symbol }} {{ qty }} LIM; say OVERBOUGHT ENTRY"

flow mean_revert:
    oversold | overbought

start: mean_revert)dsl";

// The loop writes one set of rules and flows per entry and prefixes their names with the entry's
// name, so names must differ between entries. A key absent from an entry falls back to the base
// value through get(), which is why create_symbol_config_for_flipper leaves null settings out. The
// last line joins the entry points with commas: entries MNQ and MES give "start: MNQ_entrypoint,
// MES_entrypoint".
constexpr std::string_view kMultiSymbolFlipper = R"dsl(# Multi-Symbol Algo Flipper Template
# Demonstrates the template engine's power with loops and conditionals
# Template variables: symbols (list), base_timeframe, base_algo, default_qty

{% for symbol_config in symbols %}
# {{ symbol_config.name }} Configuration
{% set algo_symbol = symbol_config.name %}
{% set timeframe = symbol_config.get('timeframe', base_timeframe) %}
{% set algo = symbol_config.get('algo', base_algo) %}
{% set qty = symbol_config.get('qty', default_qty) %}
{% set watch_symbol = symbol_config.watch_symbol %}
{% set trade_symbol = symbol_config.trade_symbol %}
{% set evict_symbol = symbol_config.evict_symbol %}

{{ algo_symbol }}_check_short = "if {{ watch_symbol }} { {{ algo_symbol }}.{{ timeframe }}.algos.{{ algo }}.stopped is True and ({{ algo_symbol }}.{{ timeframe }}.algos.{{ algo }}.be is 'short') }: cancel {{ evict_symbol }}*; evict {{ evict_symbol }}* -1 0 MKT; buy {{ trade_symbol }} -{{ qty }} LIM @ live + 4 - 7"

{{ algo_symbol }}_check_long = "if {{ watch_symbol }} { {{ algo_symbol }}.{{ timeframe }}.algos.{{ algo }}.stopped is True and ({{ algo_symbol }}.{{ timeframe }}.algos.{{ algo }}.be is 'long') }: cancel {{ evict_symbol }}*; evict {{ evict_symbol }}* -1 0 MKT; buy {{ trade_symbol }} {{ qty }} LIM @ live + 4 - 7"

{{ algo_symbol }}_unstopped = "if {{ watch_symbol }} { {{ algo_symbol }}.{{ timeframe }}.algos.{{ algo }}.stopped is False }: say {{ algo_symbol }} algo reset"

flow {{ algo_symbol }}_primary:
    {{ algo_symbol }}_check_short | {{ algo_symbol }}_check_long

flow {{ algo_symbol }}_entrypoint:
    {{ algo_symbol }}_primary -> {{ algo_symbol }}_unstopped -> @

{% endfor %}

start: {% for symbol_config in symbols %}{{ symbol_config.name }}_entrypoint{% if not loop.last %}, {% endif %}{% endfor %})dsl";

// Only builds the message; the callers choose the exception type. A text given as qty yields
// "create_symbol_config_for_flipper(): 'qty' must be a number or null, got ..." followed by the
// kind of the value.
std::string paramError(std::string_view fn, std::string_view param, std::string_view wanted, const Value& v) {
  return fmt::format("{}(): '{}' must be {}, got {}", fn, param, wanted, kind_name(v));
}

// Nothing is converted here: a number is refused rather than turned into text, while an empty text
// passes.
Value textParam(std::string_view fn, std::string_view param, const Value& v) {
  if (!v.is_string()) throw TypeError(paramError(fn, param, "a text", v));
  return v;
}

bool isNumber(const Value& v) { return v.is_number(); }  // integers and reals; truth values are not numbers

// A number turned into an integer, a real cut toward zero.
Value integerParam(std::string_view fn, std::string_view param, const Value& v, bool nullable) {
  // Null survives as null only for nullable parameters; for the others it falls through to the
  // number check and is refused there.
  if (nullable && v.is_null()) return nullptr;
  if (!isNumber(v)) throw TypeError(paramError(fn, param, nullable ? "a number or null" : "a number", v));
  // Unsigned numbers (what JSON holds from 2^63 on) also pass is_number_integer(), so they are
  // told apart first: read as signed, 2^63 would turn into -2^63 and 2^64 - 1 into -1.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The largest accepted value is 2^63 - 1, that is 9223372036854775807; one more is refused
    // instead of wrapping to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw TypeError(fmt::format("{}(): '{}' is too large", fn, param));
    return static_cast<std::int64_t>(u);
  }
  // Signed integers are returned directly, because a detour through double would lose digits
  // beyond 2^53.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // The fraction goes before the range check: 2.9 becomes 2 and -2.9 becomes -2. NaN and the
  // infinities pass through trunc unchanged and are caught by the next test.
  double d = std::trunc(v.get<double>());
  // The literal is 2^63 as a double. The upper bound is exclusive because 2^63 itself does not fit
  // a signed 64-bit integer, the lower one inclusive because -2^63 does. The check must precede
  // the cast, which is undefined for values out of range.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
    throw TypeError(fmt::format("{}(): '{}' must be a finite number that fits an integer", fn, param));
  return static_cast<std::int64_t>(d);
}

// Integers are widened as well, so the result is a real whatever number kind came in: 2 is stored
// as 2.0.
Value realParam(std::string_view fn, std::string_view param, const Value& v, bool nullable) {
  if (nullable && v.is_null()) return nullptr;
  if (!isNumber(v)) throw TypeError(paramError(fn, param, nullable ? "a number or null" : "a number", v));
  return v.get<double>();
}

// Binds named arguments to the positional list of a builder: every name must be a parameter,
// every required parameter must be given; omitted optional parameters take their defaults.
std::vector<Value> bindNamed(std::string_view fn, const Value& named,
                             std::initializer_list<std::pair<const char*, Value>> params, size_t required) {
  if (!named.is_object()) throw TypeError(fmt::format("{}() takes its named arguments as a mapping, got {}", fn, kind_name(named)));
  // Unknown names are looked for before missing ones, so a misspelt parameter is reported by the
  // name the caller wrote: "quantity" in place of "qty" is called unexpected, not "qty" missing.
  for (const auto& [key, value] : named.items()) {
    bool known = false;
    for (const auto& p : params) known = known || key == p.first;
    if (!known) throw TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", fn, key));
  }
  std::vector<Value> out;
  size_t i = 0;
  // The output follows the parameter list, not the mapping, so position i holds parameter i and
  // callers can index the result by fixed numbers.
  for (const auto& [name, fallback] : params) {
    auto it = named.find(name);
    // A key that is present with null counts as given. A required parameter then passes here and
    // is left to the kind checks of the builder, and an optional one stays null instead of taking
    // its default.
    if (it != named.end()) {
      out.push_back(*it);
    } else if (i < required) {
      throw TypeError(fmt::format("{}() missing required argument: '{}'", fn, name));
    } else {
      // Reached only for positions from `required` on, which is why each list must name its
      // required parameters first.
      out.push_back(fallback);
    }
    ++i;
  }
  return out;
}

// Shared by the positional and the named form of each builder, so both report errors under the
// same function name.
constexpr std::string_view kAlgoArgsFn = "create_template_args_for_algo_flipper";
constexpr std::string_view kSymbolConfigFn = "create_symbol_config_for_flipper";

}  // namespace

// The texts are views of constants with static lifetime, so entries can be handed out by pointer.
// Adding a template also means changing the array size here and in the header's declaration.
const std::array<BuiltinTemplate, 5> BUILTIN_TEMPLATES = {{
    {"algo_flipper.dsl", kAlgoFlipper},
    {"simple_flipper.dsl", kSimpleFlipper},
    {"breakout_monitor.dsl", kBreakoutMonitor},
    {"mean_reversion.dsl", kMeanReversion},
    {"multi_symbol_flipper.dsl", kMultiSymbolFlipper},
}};

// The match is exact and includes the suffix: "algo_flipper.dsl" is found, "algo_flipper" gives
// nullptr. The pointer refers into the table and needs no release.
const std::string_view* find_builtin_template(std::string_view name) {
  for (const auto& b : BUILTIN_TEMPLATES)
    if (b.name == name) return &b.text;
  return nullptr;
}

Value create_template_args_for_algo_flipper(const Value& algo_symbol, const Value& watch_symbol,
                                            const Value& trade_symbol, const Value& evict_symbol,
                                            const Value& timeframe, const Value& algo, const Value& qty,
                                            const Value& offset, const Value& profit_pts, const Value& loss_pts,
                                            const Value& flip_sides) {
  // Checks run in parameter order, so with several bad values the first one in that order is
  // reported. A throw on the way discards the local mapping and the caller sees no partial result.
  const auto fn = kAlgoArgsFn;
  // Every parameter is checked before the mapping is built.
  Value out = Value::object();
  out["algo_symbol"] = textParam(fn, "algo_symbol", algo_symbol);
  out["watch_symbol"] = textParam(fn, "watch_symbol", watch_symbol);
  out["trade_symbol"] = textParam(fn, "trade_symbol", trade_symbol);
  out["evict_symbol"] = textParam(fn, "evict_symbol", evict_symbol);
  out["timeframe"] = integerParam(fn, "timeframe", timeframe, false);
  out["algo"] = textParam(fn, "algo", algo);
  out["qty"] = integerParam(fn, "qty", qty, false);
  // The template tests offset for truth, so null and 0 both give plain "live". With 0.25 the short
  // action prices at "(+ live 0.25)" and the long one at "(- live 0.25)".
  out["offset"] = realParam(fn, "offset", offset, true);
  // Cutting toward zero matters here: 0.5 becomes 0, which the template's truth test treats like
  // null, so the "+" part of the price is left out.
  out["profit_pts"] = integerParam(fn, "profit_pts", profit_pts, true);
  out["loss_pts"] = integerParam(fn, "loss_pts", loss_pts, true);
  // Not checked. The template compares it with 'short', 'long' and 'both'; with any other value
  // both actions render only their cancel and evict parts.
  out["flip_sides"] = flip_sides;
  return out;
}

Value create_template_args_for_algo_flipper(const Value& named) {
  // The nulls beside the first seven names are placeholders that are never used, since leaving out
  // one of those names throws. The order must match the positional builder, as the indices in the
  // call below rely on it.
  auto a = bindNamed(kAlgoArgsFn, named,
                     {{"algo_symbol", nullptr}, {"watch_symbol", nullptr}, {"trade_symbol", nullptr},
                      {"evict_symbol", nullptr}, {"timeframe", nullptr}, {"algo", nullptr}, {"qty", nullptr},
                      {"offset", nullptr}, {"profit_pts", nullptr}, {"loss_pts", nullptr}, {"flip_sides", "both"}},
                     7);
  return create_template_args_for_algo_flipper(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
}

Value create_symbol_config_for_flipper(const Value& algo_symbol, const Value& watch_symbol,
                                       const Value& trade_symbol, const Value& evict_symbol, const Value& timeframe,
                                       const Value& algo, const Value& qty) {
  const auto fn = kSymbolConfigFn;
  // All checks run into locals before the mapping is created. The parameter algo_symbol ends up
  // under the key "name", which the multi-symbol template reads, while errors use the parameter's
  // name.
  Value name = textParam(fn, "algo_symbol", algo_symbol);
  Value watch = textParam(fn, "watch_symbol", watch_symbol);
  Value trade = textParam(fn, "trade_symbol", trade_symbol);
  Value evict = textParam(fn, "evict_symbol", evict_symbol);
  Value tf = integerParam(fn, "timeframe", timeframe, true);
  // Called for its check alone; the returned copy is dropped and the original value is stored
  // further down.
  if (!algo.is_null()) textParam(fn, "algo", algo);
  Value q = integerParam(fn, "qty", qty, true);

  Value out = Value::object();
  out["name"] = std::move(name);
  out["watch_symbol"] = std::move(watch);
  out["trade_symbol"] = std::move(trade);
  out["evict_symbol"] = std::move(evict);
  // The key is left out rather than stored as null, because the template's get('timeframe',
  // base_timeframe) uses the base value only when the key is absent. The same holds for algo and
  // qty.
  if (!tf.is_null()) out["timeframe"] = std::move(tf);
  if (!algo.is_null()) out["algo"] = algo;
  if (!q.is_null()) out["qty"] = std::move(q);
  return out;
}

Value create_symbol_config_for_flipper(const Value& named) {
  // Four names are required here; timeframe, algo and qty default to null and so vanish from the
  // result when omitted.
  auto a = bindNamed(kSymbolConfigFn, named,
                     {{"algo_symbol", nullptr}, {"watch_symbol", nullptr}, {"trade_symbol", nullptr},
                      {"evict_symbol", nullptr}, {"timeframe", nullptr}, {"algo", nullptr}, {"qty", nullptr}},
                     4);
  return create_symbol_config_for_flipper(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}

}  // namespace dealwire::whenrule_templates
