#pragma once
// The console's calculator: prefix-notation arithmetic ("+ 1 2", "(* 2 (+ 1 2))").
//
// An expression is an operator (+ - * /) followed by its arguments: numbers (as Python reads
// them: "1_000", "2.5", "1e3") or expressions. Parentheses group an operator with its
// arguments; an operator outside parentheses takes every argument after it, up to the end of
// the text or of the group it stands in ("+ 1 * 2 3" is 7). Each operator takes one argument
// or more: with one, "-" negates and "/" takes the reciprocal; with more, it folds from the
// left ("- 10 1 2" is 7).
#include <stdexcept>
#include <string_view>

namespace quorvex::host {

// An expression the calculator cannot evaluate; what() says why.
class CalcError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Calculator {
 public:
  // Groups and bare operators nested deeper than this are refused, not evaluated.
  static constexpr int kMaxDepth = 256;

  // The value of the expression, always finite; throws CalcError.
  double calc(std::string_view text) const;
};

}  // namespace quorvex::host
