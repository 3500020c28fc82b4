// The calculator: prefix arithmetic, its errors, and inputs that must not bring it down.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quorvex/host/calc.hpp"

namespace quorvex::host {
namespace {

struct Good {
  const char* text;
  double value;
};

TEST(Calculator, EvaluatesPrefixExpressions) {
  const Good cases[] = {
      {"+ 1 2 3", 6},
      {"(* 2 (+ 1 2))", 6},
      {"- 10 1 2", 7},
      {"- 5", -5},
      {"/ 4", 0.25},
      {"+ 7", 7},
      {"* 3", 3},
      {"+ 1 * 2 3", 7},          // a bare operator takes every argument after it
      {"(+ 1 * 2 3)", 7},        // ... up to the end of its group
      {"(+ (* 2 3) 4)", 10},
      {"+ (- 1) 2", 1},
      {"/ 100 3", 100.0 / 3.0},
      {"/ 1 2 2", 0.25},
      {"+ 1e3 2.5 -0.5", 1002},
      {"+ 1_000 .5", 1000.5},
      {"  *\t2   ( + 1   1 )  ", 4},
      {"(((+ 1 2)))", 3},
      {"- -3", 3},
  };
  const Calculator calc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_DOUBLE_EQ(calc.calc(c.text), c.value);
    } catch (const CalcError& e) {
      ADD_FAILURE() << "refused: " << e.what();
    }
  }
}

struct Bad {
  std::string text;
  std::string message;  // a part of the error's text
};

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "(+ 1 ";
  s += "1";
  for (int i = 0; i < depth; ++i) s += ")";
  return s;
}

// `text` `n` times over.
std::string times(int n, const std::string& text) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// "- - - ... 1": each bare operator is an argument of the one before it.
std::string bareOperators(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "- ";
  return s + "1";
}

TEST(Calculator, RefusesWhatItCannotEvaluateWithTheReason) {
  const Bad cases[] = {
      {"", "empty expression"},
      {"   \t ", "empty expression"},
      {"+ 1 x", "unknown token 'x'"},
      {"+ 1 2,5", "unknown token '2,5'"},
      {"% 1 2", "unknown token '%'"},
      {std::string("+ 1 \xff\xfe\x01"), "unknown token '\\xff\\xfe\\x01'"},
      {"+ 1 " + std::string(100, 'z'), "unknown token 'zzzzzzzzzzzzzzzzzzzzzzzz...'"},
      // A word that is text shows as typed, in any script; a long one is cut between characters.
      {"+ 1 1 \u00e9\u682a", "unknown token '\u00e9\u682a'"},
      {"+ 1 e\u0301", "unknown token 'e\u0301'"},
      {"+ 1 \U0001F600", "unknown token '\U0001F600'"},
      {"+ 1 a\x1b[2J", "unknown token 'a\\x1b[2J'"},
      {"+ 1 " + times(30, "\u682a"), "unknown token '" + times(24, "\u682a") + "...'"},
      {"(+ 1 2) \u682a", "unexpected '\u682a' after the end of the expression"},
      {"5", "expected an operator, got the number '5'"},
      {"(5)", "expected an operator, got the number '5'"},
      {"+", "operator '+' needs at least one argument"},
      {"(/)", "operator '/' needs at least one argument"},
      {"+ 1 ()", "empty parentheses"},
      {"(+ 1 2", "missing ')'"},
      {"(", "missing ')'"},
      {"(+ 1 (* 2 3)", "missing ')'"},
      {"+ 1 2)", "unexpected ')'"},
      {")", "unexpected ')'"},
      {"(+ 1 2) 3", "unexpected '3' after the end of the expression"},
      {"((+ 1 2) 3)", "unexpected '3': a group holds one operator and its arguments"},
      {"(())", "empty parentheses"},
      {"/ 1 0", "division by zero"},
      {"/ 0", "division by zero"},
      {"/ 5 2 0", "division by zero"},
      {"* 1e200 1e200", "result is not finite"},
      {"- -1e308 1e308", "result is not finite"},
      {"+ inf 1", "not a finite number: 'inf'"},
      {"+ nan", "not a finite number: 'nan'"},
      {"+ 1e999", "not a finite number: '1e999'"},
      {nested(300), "expression nested too deeply"},
      {nested(10'000), "expression nested too deeply"},
      {std::string(10'000, '('), "expression nested too deeply"},
      {bareOperators(10'000), "expression nested too deeply"},
  };
  const Calculator calc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      const double v = calc.calc(c.text);
      ADD_FAILURE() << "evaluated to " << v;
    } catch (const CalcError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Calculator, NestingUpToTheBoundIsEvaluated) {
  const Calculator calc;
  // kMaxDepth groups one inside the other fit, and one more does not; bare operators count alike.
  EXPECT_DOUBLE_EQ(calc.calc(nested(Calculator::kMaxDepth)), Calculator::kMaxDepth + 1);
  EXPECT_THROW(calc.calc(nested(Calculator::kMaxDepth + 1)), CalcError);
  EXPECT_DOUBLE_EQ(calc.calc(bareOperators(Calculator::kMaxDepth)), 1);
  EXPECT_THROW(calc.calc(bareOperators(Calculator::kMaxDepth + 1)), CalcError);
}

TEST(Calculator, NoByteSequenceCrashesIt) {
  // Every pair of bytes between short expression pieces: each either evaluates to a finite
  // number or is refused with CalcError.
  const Calculator calc;
  const std::string pieces[] = {"+", "(", ")", "1", " ", "/ 0", "e", "-", "."};
  for (int a = 0; a < 256; ++a)
    for (const auto& p : pieces) {
      const std::string text = p + std::string(1, static_cast<char>(a)) + p + " 2";
      try {
        EXPECT_TRUE(std::isfinite(calc.calc(text)));
      } catch (const CalcError&) {
      }
    }
}

}  // namespace
}  // namespace quorvex::host
