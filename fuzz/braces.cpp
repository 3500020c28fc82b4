// Fuzz target: brace expansion of one word (hobkit::braces::expand_string_curly_braces).
//
// Holds for every word: a word without a brace group gives itself alone; every alternative is
// made of parts of the word, so it is never longer than the word; and the number of
// alternatives stays within the limit, or the expansion is refused with std::length_error.
#include <algorithm>
#include <stdexcept>

#include "fuzz_check.hpp"
#include "hobkit/braces.hpp"

using fuzzcheck::check;
namespace braces = hobkit::braces;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A longer word only multiplies the text built per input (up to the limit times its length).
  if (size > 512) return 0;
  const std::string_view word = fuzzcheck::text(data, size);
#ifdef QUORVEX_LIBFUZZER
  // While fuzzing, words of at most 1,024 alternatives (a comma at most doubles the count): the
  // search would otherwise spend nearly all its time building ten thousand texts per input. The
  // regression run replays every saved input, the refused ones included.
  if (std::count(word.begin(), word.end(), ',') > 10) return 0;
#endif
  std::vector<std::string> out;
  try {
    out = braces::expand_string_curly_braces(word);
  } catch (const std::length_error&) {
    return 0;
  }
  check(!out.empty() && out.size() <= braces::kMaxAlternatives, "alternative count out of bounds");
  const bool plain = word.find('{') == std::string_view::npos || word.find(',') == std::string_view::npos ||
                     word.find('}') == std::string_view::npos;
  if (plain) check(out.size() == 1 && out[0] == word, "a word without groups did not give itself");
  for (const auto& alt : out) check(alt.size() <= word.size(), "an alternative is longer than its word");
  return 0;
}
