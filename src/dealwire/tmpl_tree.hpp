#pragma once
// The template engine's syntax tree, shared by the parser, the scope resolver and the renderer.
// Private to the engine: only src/dealwire/tmpl*.cpp include it.
//
// A template compiles to one Node: its statements, plus the result of scope resolution. Every
// name an expression reads is resolved at compile time to a numbered slot; each frame (the
// template itself, a loop body, the body of a block set) lists how its slots are filled when
// the frame is entered. Rendering therefore never looks a name up by text, apart from one
// lookup per render for each name that comes from the caller's variables.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dealwire/tmpl.hpp"

namespace dealwire::tmpl {
namespace detail {

struct Pos {
  int line = 0;    // 1-based
  int column = 0;  // 1-based, in characters
};

enum class Op : std::uint8_t {
  Const,     // a literal: `constant`
  Name,      // a variable: `name`, read from `slot`
  LoopLast,  // loop.last of the loop whose state is in `slot`
  Member,    // args[0].name
  Get,       // args[0].get(args[1]) or args[0].get(args[1], args[2])
  String,    // args[0]|string
  Add,       // args[0] + args[1]
  Eq,        // args[0] == args[1] == ... (chained like Python: every neighbouring pair equal)
  Not,       // not args[0]
  Or,        // args[0] or args[1]: the first operand when it is true, else the second
};

struct Expr {
  Op op = Op::Const;
  Pos pos;           // where the expression (or its operator) stands in the source
  int slot = -1;     // Name, LoopLast
  std::string name;  // Name: the variable; Member: the key; Get: "get"
  Value constant;    // Const
  std::vector<Expr> args;
};

// How a frame fills one of its slots when it is entered.
struct Load {
  enum Kind : std::uint8_t {
    Resolve,    // from the render variables: `from` indexes Node::globals
    Alias,      // the current content of the enclosing frame's slot `from`
    Undefined,  // nothing yet (reads give the undefined value)
  };
  int slot = -1;
  Kind kind = Undefined;
  int from = -1;
};

struct Frame {
  std::vector<Load> loads;
};

enum class StmtKind : std::uint8_t { Data, Output, Set, SetBlock, If, For };

struct Stmt {
  StmtKind kind = StmtKind::Data;
  Pos pos;
  std::string text;            // Data: the text, whitespace control already applied
  Expr expr;                   // Output: the value; Set: the value; If: the test; For: the list
  std::string target;          // Set, SetBlock, For: the assigned name
  int slot = -1;               // Set, SetBlock, For: the target's slot
  int loop_slot = -1;          // For: slot of the loop state, -1 when the body never reads loop
  std::vector<Stmt> body;      // SetBlock, If, For
  std::vector<Stmt> orelse;    // If: the else branch
  Frame frame;                 // For, SetBlock: how the body's frame is entered
};

// Parses `source` into statements (no scope information yet). Throws TemplateError.
std::vector<Stmt> parse_statements(std::string_view source, const Settings& settings);

// Renders a resolved tree with `vars` (a mapping) into `out`. Throws TemplateError.
void render_tree(const Node& root, const Value& vars, std::string& out);

}  // namespace detail

struct Node {
  std::vector<detail::Stmt> body;
  detail::Frame frame;               // how the template's own frame is entered
  std::vector<std::string> globals;  // the names read from the render variables, by index
  int slot_count = 0;
  std::set<std::string> undeclared;  // the names the template may read from the variables
  std::size_t text_size = 0;         // bytes of literal text, a hint for the output buffer
};

namespace detail {
// Resolves every name of `body` to a slot and builds the node. Throws TemplateError.
Node resolve_scopes(std::vector<Stmt> body);
}  // namespace detail

}  // namespace dealwire::tmpl
