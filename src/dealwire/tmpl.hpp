#pragma once
// The double-brace template engine used for rule-language templates.
//
// Syntax: {{ expression }}, {% set name = expr %}, {% set name %}...{% endset %},
// {% if %}/{% else %}/{% endif %} with ==, or, not; {% for x in list %}...{% endfor %} with
// loop.last; the filter |string; + joining texts; member access a.b and a.get(key, default);
// the markers "{%-", "-%}", "{{-" and "-}}" drop the whitespace next to a tag. Comment tags
// ("{#") and the rest of the wider double-brace syntax are refused with a TemplateError.
//
// Compiling with the default settings keeps every line break (no block trimming, no
// left-stripping) and inserts values as their plain text, unescaped: texts unchanged,
// integers in decimal digits, reals in their shortest text with a decimal point ("2.0").
#include <cstddef>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hobkit/value.hpp"

namespace dealwire::tmpl {

using hobkit::Value;

// Deepest nesting the engine works with, since it recurses along it: of a template's blocks and
// expressions (a chain such as a + b + c counts one level per operator, as it nests in the tree),
// and of the lists and mappings a render writes, compares or joins ([[1]] is nested two deep).
// Deeper templates and values are refused with a TemplateError instead of risking the stack.
inline constexpr int kMaxNesting = 256;

// Most work one render may do, since loops inside loops and a text doubled in a loop grow
// exponentially with the template's size: at most kMaxRenderBytes bytes of text written and
// joined with + (and list items joined), and at most kMaxLoopTurns turns of its loops in all.
// A render that would go past them fails with a TemplateError instead of holding the console.
inline constexpr std::size_t kMaxRenderBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxLoopTurns = 100'000;

// A template that cannot be parsed or rendered: a value error, like other bad input. what()
// says what and where ("unexpected end of template, expected 'endif' (line 3, column 1)" or
// similar); message() is what alone, without the position; line() and column() are 1-based,
// 0 when not known (and what() then equals message()).
class TemplateError : public std::invalid_argument {
 public:
  explicit TemplateError(const std::string& message, int line = 0, int column = 0);
  const std::string& message() const noexcept { return message_; }
  int line() const noexcept { return line_; }
  int column() const noexcept { return column_; }

 private:
  std::string message_;
  int line_;
  int column_;
};

struct Settings {
  bool trim_blocks = false;    // drop the first line break after a statement tag
  bool lstrip_blocks = false;  // drop blanks and tabs from a line's start up to a statement tag
};

struct Node;  // the syntax tree; opaque outside the engine

// A parsed template: the syntax tree, shared and immutable.
class Ast {
 public:
  Ast() = default;
  explicit Ast(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  const Node* root() const noexcept { return root_.get(); }

 private:
  std::shared_ptr<const Node> root_;
};

// A compiled template; cheap to copy (shares the tree), safe to render from several places.
class Template {
 public:
  Template() = default;
  // Renders with `vars`, a mapping of names to values. Throws TemplateError on failure
  // (for instance a statement that cannot be evaluated).
  std::string render(const Value& vars) const;
  const Ast& ast() const noexcept { return ast_; }
  bool valid() const noexcept { return ast_.root() != nullptr; }

 private:
  friend class Environment;
  Ast ast_;
};

class Environment {
 public:
  explicit Environment(Settings settings = {}) : settings_(settings) {}
  const Settings& settings() const noexcept { return settings_; }

  // Parses `source` into a syntax tree; throws TemplateError.
  Ast parse(std::string_view source) const;
  // Parses and compiles; throws TemplateError.
  Template compile(std::string_view source) const;

 private:
  Settings settings_;
};

// Compiles with the engine's default settings.
Template compile(std::string_view source);

// The names the template reads without first assigning them by a set statement (also the
// block form) or binding them as a loop variable; `loop` itself is not a variable.
std::set<std::string> undeclared_variables(const Ast& ast);

}  // namespace dealwire::tmpl
