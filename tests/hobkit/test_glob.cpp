#include <gtest/gtest.h>

#include <string>

#include "hobkit/glob.hpp"

using hobkit::glob::hasMagic;
using hobkit::glob::match;
using hobkit::glob::Pattern;

namespace {

struct Case {
  const char* text;
  const char* pattern;
  bool matches;
};

// Expected answers are those of a Unix shell's file patterns, whole-text, case-sensitive.
const Case kCases[] = {
    // stars and question marks
    {"SPY", "SPY*", true},
    {"SPY240412C00500000", "SPY*", true},
    {"SPXW", "SPY*", false},
    {"", "*", true},
    {"A", "?", true},
    {"", "?", false},
    {"AB", "?", false},
    {"abcabc", "*abc", true},
    {"aXbXc", "a*b*c", true},
    {"ab", "a*b*c", false},
    {"AAPL260716C00155000", "AAPL*", true},
    {"AAPL", "AAPL", true},
    {"AAPL1", "AAPL", false},
    {"aapl", "AAPL", false},  // case counts
    // sets, negated sets, ranges
    {"B", "[ABC]", true},
    {"D", "[ABC]", false},
    {"D", "[!ABC]", true},
    {"A", "[!ABC]", false},
    {"M", "[A-Z]", true},
    {"m", "[A-Z]", false},
    {"-", "[A-]", true},   // a hyphen at either end is itself
    {"-", "[-A]", true},
    {"-", "[a-c-e]", true},  // after a range, a hyphen is itself again
    {"b", "[a-c-e]", true},
    {"d", "[a-c-e]", false},
    {"e", "[a-c-e]", true},
    {"A", "[z-a]", false},  // a reversed range holds nothing, its ends included
    {"z", "[z-a]", false},
    {"Q", "[!z-a]", true},
    {"]", "[]]", true},  // "]" right after "[" or "[!" is a member
    {"]", "[!]]", false},
    {"A", "[!]]", true},
    {"]", "[]-a]", true},
    {"[]", "[[]]", true},
    {"^", "[^]", true},
    {"x", "[^]", false},
    {"A*", "A[*]", true},  // a star inside a set is itself
    {"AB", "A[*]", false},
    // an unclosed bracket stands for itself
    {"[", "[", true},
    {"[A", "[A", true},
    {"!", "[!]", false},
    {"[!]", "[!]", true},
    // nothing else is special
    {"\\", "\\", true},
    {"a\\b", "a\\b", true},
    {".x", ".*", true},
    {"a/b", "a*b", true},
    {"a/b", "a?b", true},
    // characters, not bytes
    {"\xc3\xa9", "?", true},
    {"x\xc3\xa9", "x[\xc3\xa9]", true},
    {"\xc3\xa9", "??", false},
};

}  // namespace

TEST(Glob, MatchesLikeShellPatterns) {
  for (const auto& c : kCases) {
    EXPECT_EQ(match(c.text, c.pattern), c.matches) << "text '" << c.text << "' pattern '" << c.pattern << "'";
    EXPECT_EQ(Pattern(c.pattern).match(c.text), c.matches) << c.pattern;
  }
}

TEST(Glob, ACompiledPatternMatchesManyTexts) {
  Pattern p("SPXW2404*[CP]0*");
  EXPECT_TRUE(p.match("SPXW240412C05000000"));
  EXPECT_TRUE(p.match("SPXW240419P04900000"));
  EXPECT_FALSE(p.match("SPX240412C05000000"));
  EXPECT_FALSE(p.match("SPXW240412X05000000"));
  EXPECT_EQ(p.text(), "SPXW2404*[CP]0*");
}

TEST(Glob, ManyStarsAgainstALongMissDoNotBlowUp) {
  // A naive backtracking matcher takes exponential time here.
  std::string text(2000, 'a');
  EXPECT_FALSE(match(text, "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(match(text + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(Glob, MalformedUtf8BytesMatchOnlyThemselves) {
  EXPECT_TRUE(match("\xff", "?"));
  EXPECT_TRUE(match("\xff", "\xff"));
  EXPECT_FALSE(match("\xff", "\xc3\xbf"));  // U+00FF is another character than the byte FF
  EXPECT_TRUE(match("a\xc3", "a?"));        // a truncated sequence is one character
}

TEST(Glob, OverlongAndOutOfRangeSequencesAreBytesNotCharacters) {
  // "\xC1\x9B" spells "[" in an overlong form: as a character it would open a set, so that a
  // text without pattern characters no longer matched itself.
  const std::string overlongBracket = "\xc1\x9b]x";
  EXPECT_TRUE(match(overlongBracket, overlongBracket));
  EXPECT_FALSE(match("]x", overlongBracket));
  EXPECT_TRUE(match("\xc0\xaa", "\xc0\xaa"));     // an overlong "*" is no star
  EXPECT_FALSE(match("abc", "\xc0\xaa"));
  EXPECT_TRUE(match("\xc1\x9b", "??"));            // two bytes, two characters
  EXPECT_TRUE(match("\xed\xb3\x80", "???"));      // an encoded surrogate is three bytes
  EXPECT_FALSE(match("\xed\xb3\x80", "\xc0"));   // ... and never the stand-in of byte C0
  EXPECT_TRUE(match("\xf4\x90\x80\x80", "????")); // past U+10FFFF
  EXPECT_TRUE(match("\xf0\x9f\x98\x80", "?"));   // a well-formed four-byte character is one
}

TEST(Glob, HasMagicSpotsPatternCharacters) {
  EXPECT_TRUE(hasMagic("SPY*"));
  EXPECT_TRUE(hasMagic("A?"));
  EXPECT_TRUE(hasMagic("["));
  EXPECT_FALSE(hasMagic("AAPL"));
  EXPECT_FALSE(hasMagic(":3"));
  EXPECT_FALSE(hasMagic("]"));
}
