#pragma once
// Shell-style pattern matching of a whole text (the rules of a Unix shell's file patterns,
// without any special meaning of "/" or a leading "."):
//
//   *        any run of characters, also an empty one
//   ?        exactly one character
//   [abc]    one character of the set; "a-z" inside the set is a range, a range whose ends
//            are reversed ("z-a") holds nothing
//   [!abc]   one character not in the set
//   []x] [!]x]   a "]" directly after "[" or "[!" belongs to the set
//   [        with no closing "]" after it, stands for itself
//   anything else (the backslash too) matches only itself
//
// Matching is case-sensitive; callers that want letters to match regardless of case fold
// both sides first. Texts are UTF-8 and match character by character. Matching takes time
// proportional to (text length) x (pattern length) at worst, never exponential.
#include <string>
#include <string_view>
#include <vector>

namespace hobkit::glob {

// A pattern compiled once, for matching many texts.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);

  bool match(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  enum class Kind { literal, any, star, set };
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    explicit Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char32_t ch = 0;            // literal
    bool negate = false;        // set
    std::vector<Range> ranges;  // set (a single character is a range of one)
    bool matches(char32_t c) const;
  };

  std::string text_;
  std::vector<Token> tokens_;
};

// Whether `text` matches `pattern` as a whole (case-sensitive).
bool match(std::string_view text, std::string_view pattern);

// Whether a word holds any of the pattern characters "*", "?" or "[".
bool hasMagic(std::string_view word);

}  // namespace hobkit::glob
