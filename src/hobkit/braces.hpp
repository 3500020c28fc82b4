#pragma once
// Brace expansion of one word, as shells do it: "{AAPL,MSFT}" gives "AAPL" and "MSFT",
// text around a group is kept ("SPY{C,P}" gives "SPYC", "SPYP"), several groups multiply
// (the last group varies fastest), groups nest ("{a,b{1,2}}" gives "a", "b1", "b2") and
// alternatives may be empty ("x{,y}" gives "x", "xy").
//
// A brace pair without a comma at its own level ("{AAPL}") and an unmatched brace are plain
// text. There are no escapes and no ranges.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hobkit::braces {

// Most alternatives one word may expand to; a larger expansion throws std::length_error
// before the texts are built (a typo such as ten groups of ten would otherwise exhaust memory).
inline constexpr std::size_t kMaxAlternatives = 10'000;

// The alternatives of `word` in order; a word without groups gives itself alone.
std::vector<std::string> expand_string_curly_braces(std::string_view word);

}  // namespace hobkit::braces
