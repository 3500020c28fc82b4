#include "quorvex/host/calc.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"

namespace quorvex::host {

namespace {

// A token as an error message shows it: as typed, its control characters and bytes that are
// not UTF-8 written out, and a long token cut short.
std::string shown(std::string_view token) { return hobkit::log::quoted(token, 24); }

// Words split at white space; "(" and ")" are tokens of their own, also when glued to a word.
std::vector<std::string_view> tokenize(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t blank = hobkit::pytext::spaceAt(text, i)) {
      i += blank;
      continue;
    }
    if (text[i] == '(' || text[i] == ')') {
      out.push_back(text.substr(i, 1));
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] != '(' && text[i] != ')' && hobkit::pytext::spaceAt(text, i) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool isOperator(std::string_view t) { return t == "+" || t == "-" || t == "*" || t == "/"; }

double finite(double x) {
  if (!std::isfinite(x)) throw CalcError("result is not finite");
  return x;
}

double fold(char op, const std::vector<double>& args) {
  if (args.size() == 1) {
    switch (op) {
      case '-': return -args[0];
      case '/':
        if (args[0] == 0.0) throw CalcError("division by zero");
        return finite(1.0 / args[0]);
      default: return args[0];
    }
  }
  double acc = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    switch (op) {
      case '+': acc += args[i]; break;
      case '-': acc -= args[i]; break;
      case '*': acc *= args[i]; break;
      default:
        if (args[i] == 0.0) throw CalcError("division by zero");
        acc /= args[i];
    }
    finite(acc);
  }
  return acc;
}

// Recursive descent over the tokens; `depth` bounds the recursion, so no input can exhaust the
// stack.
class Parser {
 public:
  explicit Parser(std::vector<std::string_view> tokens) : tokens_(std::move(tokens)) {}

  double whole() {
    if (tokens_.empty()) throw CalcError("empty expression");
    const double value = expression(0);
    if (pos_ < tokens_.size()) {
      if (tokens_[pos_] == ")") throw CalcError("unbalanced parentheses: unexpected ')'");
      throw CalcError(fmt::format("unexpected {} after the end of the expression", shown(tokens_[pos_])));
    }
    return value;
  }

 private:
  // An expression: a group "(op args)" or a bare "op args" that runs to the end of its group.
  double expression(int depth) {
    if (depth >= Calculator::kMaxDepth) throw CalcError("expression nested too deeply");
    if (tokens_[pos_] == "(") {
      ++pos_;
      if (pos_ == tokens_.size()) throw CalcError("missing ')'");
      if (tokens_[pos_] == ")") throw CalcError("empty parentheses");
      // A group inside a group: the outer pair is redundant, as in "((+ 1 2))".
      const double value = tokens_[pos_] == "(" ? expression(depth + 1) : operation(depth);
      if (pos_ == tokens_.size()) throw CalcError("missing ')'");
      if (tokens_[pos_] != ")")
        throw CalcError(fmt::format("unexpected {}: a group holds one operator and its arguments", shown(tokens_[pos_])));
      ++pos_;  // the ")" that ended the group
      return value;
    }
    return operation(depth);
  }

  // An operator and its arguments, up to a ")" (left for the caller) or the end.
  double operation(int depth) {
    const std::string_view op = tokens_[pos_];
    if (!isOperator(op)) {
      if (op == ")") throw CalcError("unbalanced parentheses: unexpected ')'");
      number(op);  // an unknown token says so before the misplaced number does
      throw CalcError(fmt::format("expected an operator, got the number {}", shown(op)));
    }
    ++pos_;
    std::vector<double> args;
    while (pos_ < tokens_.size() && tokens_[pos_] != ")") {
      const std::string_view t = tokens_[pos_];
      if (t == "(" || isOperator(t)) {
        args.push_back(expression(depth + 1));
      } else {
        args.push_back(number(t));
        ++pos_;
      }
    }
    if (args.empty()) throw CalcError(fmt::format("operator '{}' needs at least one argument", op));
    return fold(op.front(), args);
  }

  static double number(std::string_view t) {
    double x = 0.0;
    try {
      x = hobkit::dispatch::detail::parseReal(t);
    } catch (const std::exception&) {
      throw CalcError(fmt::format("unknown token {}", shown(t)));
    }
    if (!std::isfinite(x)) throw CalcError(fmt::format("not a finite number: {}", shown(t)));
    return x;
  }

  std::vector<std::string_view> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

double Calculator::calc(std::string_view text) const { return Parser(tokenize(text)).whole(); }

}  // namespace quorvex::host
