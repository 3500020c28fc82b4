// Fuzz target: shell-style pattern matching (hobkit::glob). Input: the pattern, a line break,
// then the text.
//
// Holds for every pattern and text: a compiled pattern matches as the one-call form does; a
// pattern without "*", "?" or "[" matches exactly itself; a text matches itself when it has no
// pattern characters; "*" matches everything; and a leading "*" added to a pattern that
// matches keeps it matching, whatever is put before the text.
#include <string>

#include "fuzz_check.hpp"
#include "hobkit/glob.hpp"

using fuzzcheck::check;
namespace glob = hobkit::glob;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern, text] = fuzzcheck::cut(fuzzcheck::text(data, size), '\n');
  const glob::Pattern compiled(pattern);
  const bool matched = compiled.match(text);
  check(compiled.text() == pattern, "the pattern text is not kept");
  check(matched == glob::match(text, pattern), "compiled and one-call matching differ");
  if (!glob::hasMagic(pattern)) check(matched == (text == pattern), "a plain pattern is not an equality test");
  if (!glob::hasMagic(text)) check(glob::match(text, text), "a plain text does not match itself");
  check(glob::match(text, "*"), "'*' does not match everything");
  if (matched) {
    const std::string starred = "*" + std::string(pattern);
    check(glob::match(text, starred), "a leading '*' lost a match");
    // (an ASCII prefix: stray bytes before the text could join its first bytes into a character)
    check(glob::match("x*?" + std::string(text), starred), "a leading '*' does not take a prefix");
  }
  return 0;
}
