/*
 * Turns template source into an immutable syntax tree and renders that tree against a mapping of
 * values. Parsing yields statements, scope resolution makes the root node from them, and compiling
 * wraps that root in a template. Rendering and the query for undeclared names both read the shared
 * root, which is null until a source has been parsed.
 */
#include "dealwire/tmpl.hpp"

#include "dealwire/tmpl_tree.hpp"

namespace dealwire::tmpl {
namespace {

std::string with_position(const std::string& message, int line, int column) {
  if (line <= 0) return message;
  return message + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

}  // namespace

TemplateError::TemplateError(const std::string& message, int line, int column)
    : std::invalid_argument(with_position(message, line, column)), message_(message), line_(line), column_(column) {}

std::string Template::render(const Value& vars) const {
  const Node* root = ast_.root();
  if (!root) throw TemplateError("the template was never compiled");
  std::string out;
  // With a text_size of 200 this reserves 364 bytes, so modest insertions need no regrowth.
  out.reserve(root->text_size + root->text_size / 2 + 64);
  detail::render_tree(*root, vars, out);
  return out;
}

Ast Environment::parse(std::string_view source) const {
  return Ast(std::make_shared<const Node>(detail::resolve_scopes(detail::parse_statements(source, settings_))));
}

Template Environment::compile(std::string_view source) const {
  Template t;
  t.ast_ = parse(source);
  return t;
}

Template compile(std::string_view source) { return Environment().compile(source); }

std::set<std::string> undeclared_variables(const Ast& ast) {
  const Node* root = ast.root();
  return root ? root->undeclared : std::set<std::string>{};
}

}  // namespace dealwire::tmpl
