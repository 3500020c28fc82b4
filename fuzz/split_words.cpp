// Fuzz target: splitting a command line into words (hobkit::dispatch::splitWords).
//
// Holds for every line: an unterminated quote (an odd number of '"') is the only error; no
// word holds a '"'; the blanks inside words are exactly the blanks between quotes; every other
// byte lands in a word, in order; and the words, each quoted and joined by spaces, split back
// into the same words.
#include <string>

#include "fuzz_check.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/text.hpp"

using fuzzcheck::check;
using hobkit::dispatch::ArgError;
using hobkit::dispatch::splitWords;
using hobkit::dispatch::Words;

namespace {

bool blank(char c) { return hobkit::text::isAsciiSpace(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzzcheck::text(data, size);
  std::size_t quotes = 0, quotedBlanks = 0;
  std::string kept;  // every byte that is neither a quote nor a blank outside quotes, in order
  for (char c : line) {
    if (c == '"') {
      ++quotes;
    } else if (!blank(c)) {
      kept.push_back(c);
    } else if (quotes % 2 == 1) {
      ++quotedBlanks;
      kept.push_back(c);
    }
  }

  Words words;
  try {
    words = splitWords(line);
  } catch (const ArgError&) {
    check(quotes % 2 == 1, "an error without an unterminated quote");
    return 0;
  }
  check(quotes % 2 == 0, "an unterminated quote was accepted");

  std::string joined, requoted;
  std::size_t wordBlanks = 0;
  for (const auto& w : words) {
    check(w.find('"') == std::string::npos, "a word holds a quote");
    for (char c : w) wordBlanks += blank(c);
    joined += w;
    if (!requoted.empty()) requoted += ' ';
    requoted += '"' + w + '"';
  }
  check(wordBlanks == quotedBlanks, "a blank outside quotes is inside a word");
  check(joined == kept, "the words do not hold the line's bytes in order");
  check(splitWords(requoted) == words, "quoted words do not split back into themselves");
  return 0;
}
