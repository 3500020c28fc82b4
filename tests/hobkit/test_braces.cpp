/*
 * Checks the brace expansion of a word against a table of inputs with their exact, ordered
 * results, then tries the size limit from both sides.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hobkit/braces.hpp"

using hobkit::braces::expand_string_curly_braces;
using Texts = std::vector<std::string>;

TEST(Braces, ExpandsGroupsInOrder) {
  struct Case {
    std::string word;
    Texts want;
  } cases[] = {
      {"buy", {"buy"}},
      {"$10_000", {"$10_000"}},
      {"", {""}},
      {"{AAPL,MSFT}", {"AAPL", "MSFT"}},
      {"SPY{C,P}", {"SPYC", "SPYP"}},
      {"pre{a,b}post", {"preapost", "prebpost"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},          // the last group varies fastest
      {"{a,b{1,2}}", {"a", "b1", "b2"}},                  // nested
      {"x{,y}", {"x", "xy"}},                             // empty alternative
      {"{AAPL}", {"{AAPL}"}},                             // no comma: plain text
      {"{x{a,b}}", {"{xa}", "{xb}"}},                     // group inside a plain pair
      {"{a,b", {"{a,b"}},                                 // unmatched brace
      {"a}b{c,d}", {"a}bc", "a}bd"}},
      {"{$5_000,$9_000}", {"$5_000", "$9_000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_string_curly_braces(c.word), c.want) << c.word;
}

// Each two-way group doubles the number of results: 14 groups give 2^14 = 16,384 and must throw,
// while 13 give 8,192 and must still expand. The test fixes only that refusal starts somewhere
// above 8,192 and no later than 16,384.
TEST(Braces, RefusesAnExpansionThatWouldExhaustMemory) {
  std::string word;
  for (int i = 0; i < 14; ++i) word += "{a,b}";  // 16,384 alternatives
  EXPECT_THROW(expand_string_curly_braces(word), std::length_error);
  std::string fits;
  for (int i = 0; i < 13; ++i) fits += "{a,b}";  // 8,192
  EXPECT_EQ(expand_string_curly_braces(fits).size(), 8192u);
}
