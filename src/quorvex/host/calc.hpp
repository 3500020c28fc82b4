#pragma once
// The console's calculator: prefix-notation arithmetic ("+ 1 2", "(* 2 (+ 1 2))").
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
  // The value of the expression; throws CalcError.
  double calc(std::string_view text) const;
};

}  // namespace quorvex::host
