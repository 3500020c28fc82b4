#include "hobkit/glob.hpp"

#include <cstddef>

#include "hobkit/pytext.hpp"

namespace hobkit::glob {
namespace {

// UTF-8 text as characters. A byte that is not part of a well-formed sequence becomes a
// character of its own (U+DC80..U+DCFF, which no well-formed text holds), so any text decodes
// and two texts compare equal exactly when their bytes are equal. Well-formed is as
// pytext::decodeUtf8At reads it, shortest form only: an overlong sequence ("\xC1\x9B" for "[")
// is bytes, not the character it spells, or it would turn into pattern syntax, and so are
// encoded surrogates and values past U+10FFFF.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, length] = pytext::decodeUtf8At(s, i);
    if (length > 0) {
      out.push_back(c);
      i += length;
      continue;
    }
    out.push_back(char32_t{0xDC00u} + static_cast<unsigned char>(s[i]));
    ++i;
  }
  return out;
}

}  // namespace

bool Pattern::Token::matches(char32_t c) const {
  switch (kind) {
    case Kind::literal: return c == ch;
    case Kind::any: return true;
    case Kind::star: return true;
    case Kind::set: {
      bool in = false;
      for (const auto& r : ranges)
        if (r.lo <= c && c <= r.hi) {
          in = true;
          break;
        }
      return in != negate;
    }
  }
  return false;
}

Pattern::Pattern(std::string_view pattern) : text_(pattern) {
  const std::u32string p = decode(pattern);
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t c = p[i++];
    if (c == U'*') {
      // Runs of stars are one star.
      if (tokens_.empty() || tokens_.back().kind != Kind::star) tokens_.push_back(Token{Kind::star});
    } else if (c == U'?') {
      tokens_.push_back(Token{Kind::any});
    } else if (c == U'[') {
      // Find the closing bracket: a "]" right after "[" or "[!" is a member, not the end.
      std::size_t j = i;
      if (j < n && p[j] == U'!') ++j;
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      if (j >= n) {
        tokens_.push_back(Token{Kind::literal, U'['});
        continue;
      }
      Token set{Kind::set};
      std::size_t k = i;
      if (p[k] == U'!') {
        set.negate = true;
        ++k;
      }
      // Members left to right: "x-y" (with a character after the hyphen) is a range, any other
      // character is itself; a reversed range holds nothing.
      while (k < j) {
        if (k + 2 < j && p[k + 1] == U'-') {
          if (p[k] <= p[k + 2]) set.ranges.push_back({p[k], p[k + 2]});
          k += 3;
        } else {
          set.ranges.push_back({p[k], p[k]});
          ++k;
        }
      }
      tokens_.push_back(std::move(set));
      i = j + 1;
    } else {
      tokens_.push_back(Token{Kind::literal, c});
    }
  }
}

bool Pattern::match(std::string_view text) const {
  const std::u32string t = decode(text);
  const std::size_t n = t.size();
  const std::size_t m = tokens_.size();
  // Greedy walk that, on a mismatch, lets the last star seen take one more character. Each
  // star only ever needs its latest position, which bounds the work to n x m steps.
  std::size_t ti = 0, pi = 0;
  std::size_t starP = m, starT = 0;
  while (ti < n) {
    if (pi < m && tokens_[pi].kind == Kind::star) {
      starP = pi++;
      starT = ti;
    } else if (pi < m && tokens_[pi].matches(t[ti])) {
      ++pi;
      ++ti;
    } else if (starP != m) {
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < m && tokens_[pi].kind == Kind::star) ++pi;
  return pi == m;
}

bool match(std::string_view text, std::string_view pattern) { return Pattern(pattern).match(text); }

bool hasMagic(std::string_view word) { return word.find_first_of("*?[") != std::string_view::npos; }

}  // namespace hobkit::glob
