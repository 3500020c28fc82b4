#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cmath>
#include <limits>

#include "hobkit/pytext.hpp"
#include "support/nested_value.hpp"

using namespace hobkit;

TEST(PyText, ReprMatchesPython) {
  struct Case { double x; const char* text; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [x, text] : std::initializer_list<Case>{
           {1.0, "1.0"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1e16, "1e+16"},
           {1234567890123456.0, "1234567890123456.0"}, {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"},
           {0.1 + 0.2, "0.30000000000000004"}, {123.456, "123.456"}, {-2.5, "-2.5"},
           {nan, "nan"}, {inf, "inf"}, {-inf, "-inf"}, {1e22, "1e+22"}, {5e-324, "5e-324"}}) {
    EXPECT_EQ(pytext::repr(x), text) << text;
  }
}

TEST(PyText, FormatsMatchPython) {
  struct Case { double x; const char* form; const char* text; };
  for (auto [x, form, text] : std::initializer_list<Case>{
           {1234567.891, ",.2f", "1,234,567.89"}, {-1234.5, ",.2f", "-1,234.50"},
           {0.125, ".2f", "0.12"}, {0.375, ".2f", "0.38"}, {2.5, ".0f", "2"},
           {1234.5, ",", "1,234.5"}, {0.5, ".1%", "50.0%"}, {1234.5, "10.1f", "    1234.5"},
           {1234.5, "<10.1f", "1234.5    "}, {1234.5, "^10.1f", "  1234.5  "}, {-3.0, "010.2f", "-000003.00"},
           {1e-5, "g", "1e-05"}, {123456789.0, "g", "1.23457e+08"}, {0.0001, "g", "0.0001"},
           {1.0, ".3", "1.0"}, {1234.5678, ".6", "1234.57"},
           {142206.66, ".6", "1.42207e+05"}, {100.0, ".3", "1e+02"}, {1.5, ".0", "2e+00"}, {1234.5678, "n", "1234.57"}, {3.0, "+.1f", "+3.0"}, {1.5, "e", "1.500000e+00"}}) {
    EXPECT_EQ(pytext::format(x, form), text) << form << " " << x;
  }
  EXPECT_EQ(pytext::format(1234567LL, ","), "1,234,567");
  EXPECT_EQ(pytext::format(-1234LL, ","), "-1,234");
  EXPECT_EQ(pytext::format(42LL, ">5d"), "   42");
  EXPECT_EQ(pytext::format(5LL, ".2f"), "5.00");
  EXPECT_EQ(pytext::format(255LL, "#x"), "0xff");
  EXPECT_EQ(pytext::format(std::string_view("quotes"), "30s"), "quotes                        ");
  EXPECT_EQ(pytext::format(std::string_view("abc"), ">5"), "  abc");
  EXPECT_THROW(pytext::format(1.0, "q"), std::invalid_argument);
  EXPECT_THROW(pytext::format(1LL, ".2"), std::invalid_argument);
}

// A number in a message: the tables' display precision, short whatever the magnitude.
TEST(PyText, DisplayTextOfOneReal) {
  struct Case { double x; const char* text; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [x, text] : std::initializer_list<Case>{
           {187.15, "187.15"}, {160.04999999999998, "160.05"}, {100.0, "100.0"}, {0.0, "0.0"}, {-0.0, "-0.0"},
           {1234.5, "1,234.5"}, {-2.25, "-2.25"}, {0.0001, "0.0001"}, {1.0 / 3, "0.333333"},
           {9999999.9999999, "10,000,000.0"}, {9.5e15, "9,500,000,000,000,000.0"},
           {1e-9, "1.0e-09"}, {-1e-300, "-1.0e-300"}, {2.740552e-05, "2.740552e-05"}, {5e-324, "4.940656e-324"},
           {1e16, "1.0e+16"}, {1e308, "1.0e+308"}, {1.7976931348623157e308, "1.797693e+308"},
           {nan, "nan"}, {inf, "inf"}, {-inf, "-inf"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pytext::display(x), text);
  }
}

TEST(PyText, BoundedFixedPointNeverSpellsOutAHugeNumber) {
  struct Case { double x; const char* form; const char* text; };
  for (auto [x, form, text] : std::initializer_list<Case>{
           {1234.5, ",.2f", "1,234.50"}, {9.5e15, ",.2f", "9,500,000,000,000,000.00"},
           {1e16, ",.2f", "1.000000e+16"}, {-1e308, ".4f", "-1.000000e+308"}, {1e300, ">6,.2f", "1.000000e+300"},
           {1e14, ".1%", "1.000000e+16%"}, {0.5, ".1%", "50.0%"}, {1e300, ".3e", "1.000e+300"},
           {std::numeric_limits<double>::infinity(), ",.2f", "inf"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pytext::formatBounded(x, form), text);
  }
}

TEST(PyText, AWidthOrPrecisionTooLargeIsAMalformedFormat) {
  // Digits past the integer range once escaped as std::out_of_range from the format parser.
  for (const char* form : {"99999999999", ".99999999999f", "3000000000d", ">99999999999999999999s"}) {
    EXPECT_THROW(pytext::format(1.5, form), std::invalid_argument) << form;
    EXPECT_THROW(pytext::format(7LL, form), std::invalid_argument) << form;
    EXPECT_THROW(pytext::format(std::string_view("t"), form), std::invalid_argument) << form;
  }
  EXPECT_EQ(pytext::format(7LL, "0000000003d"), "007");  // leading zeros are not too many digits
  // A width that fits an int but would build half a gigabyte of padding is refused as well.
  EXPECT_THROW(pytext::format(0.0, "500500003e"), std::invalid_argument);
  EXPECT_THROW(pytext::format(1.0, ".10001f"), std::invalid_argument);
  EXPECT_EQ(pytext::format(1LL, "10000d").size(), 10'000u);
}

TEST(PyText, RoundIsHalfEvenOnTheExactValue) {
  EXPECT_EQ(pytext::round(0.5), 0.0);
  EXPECT_EQ(pytext::round(1.5), 2.0);
  EXPECT_EQ(pytext::round(2.5), 2.0);
  EXPECT_EQ(pytext::round(-2.5), -2.0);
  EXPECT_EQ(pytext::round(2.675, 2), 2.67);  // 2.675 is 2.67499999... in binary
  EXPECT_EQ(pytext::round(0.125, 2), 0.12);
  EXPECT_EQ(pytext::round(1234.5, -1), 1230.0);
  // Tens and hundreds are taken on the exact value: a fraction breaks a tie, and a large value
  // does not move by a unit in the last place.
  struct Case { double x; int nd; double want; };
  for (auto [x, nd, want] : std::initializer_list<Case>{
           {250.3, -2, 300.0}, {250.0, -2, 200.0}, {350.0, -2, 400.0}, {-250.3, -2, -300.0},
           {999.9, -3, 1000.0}, {-1.4074705188261364e+113, -2, -1.4074705188261364e+113},
           {1e308, -308, 1e308}, {1e300, -400, 0.0}, {123.0, std::numeric_limits<int>::min(), 0.0}}) {
    EXPECT_EQ(pytext::round(x, nd), want) << x << " " << nd;
  }
  EXPECT_TRUE(std::signbit(pytext::round(-49.0, -2)));
  EXPECT_TRUE(std::isnan(pytext::round(std::nan(""), 2)));
}

TEST(PyText, TruthTests) {
  EXPECT_TRUE(pytext::truthy(std::nan("")));
  EXPECT_FALSE(pytext::truthy(0.0));
  EXPECT_FALSE(pytext::truthy(Value()));
  EXPECT_FALSE(pytext::truthy(Value::array()));
  EXPECT_FALSE(pytext::truthy(Value("")));
  EXPECT_TRUE(pytext::truthy(Value("x")));
  EXPECT_TRUE(pytext::truthy(Value(std::nan(""))));
  EXPECT_FALSE(pytext::truthy(Value(0)));
}

TEST(PyText, StrOfPlainData) {
  Value v = Value::object();
  v["a"] = 1;
  v["b"] = Value::array({1.0, "x", nullptr, true});
  EXPECT_EQ(pytext::str(v), "{'a': 1, 'b': [1.0, 'x', None, True]}");
  EXPECT_EQ(pytext::str(Value("plain")), "plain");
  EXPECT_EQ(pytext::str(Value::array({"a\r\x01" "b", "it's"})), "['a\\r\\x01b', \"it's\"]");
  // Control characters of every range are escaped as Python escapes them (a byte of no UTF-8
  // character too), other text is kept: nothing written out drives a terminal.
  const std::pair<std::string, std::string> texts[] = {
      {"\x1b[2J", R"(['\x1b[2J'])"},
      {"\x7f", R"(['\x7f'])"},
      {"\xc2\x9b" "2J", R"(['\x9b2J'])"},
      {"\xc2\x80\xc2\x9f", R"(['\x80\x9f'])"},
      {"\xff" "x", R"(['\xffx'])"},
      // The controls that reorder text, as Python's literal writes them; the zero-width joiner of
      // an emoji sequence stays as it is.
      {"a\xe2\x80\xae" "bc", R"(['a\u202ebc'])"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R"(['\u202a\u202b\u202c\u202d'])"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"(['\u2066\u2067\u2068\u2069'])"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", R"(['\u200e\u200f\u061c'])"},
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "['\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb']"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "['\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80']"},
  };
  for (const auto& [text, written] : texts) EXPECT_EQ(pytext::str(Value::array({text})), written) << written;
}

TEST(PyText, StrRefusesDataNestedTooDeeply) {
  // Lists and mappings are written recursively; past a fixed depth they are refused, however
  // deep the data, instead of exhausting the stack.
  for (bool mappings : {false, true}) {
    SCOPED_TRACE(mappings ? "mappings" : "lists");
    const Value atLimit = testsupport::nestedValue(pytext::kMaxNesting, mappings);
    const std::string text = pytext::str(atLimit);
    EXPECT_EQ(text.size(), mappings ? 7 * pytext::kMaxNesting + 1 : 2 * pytext::kMaxNesting + 1);
    EXPECT_EQ(pytext::format(atLimit, ""), text);
    for (int levels : {pytext::kMaxNesting + 1, 20'000}) {
      const Value deep = testsupport::nestedValue(levels, mappings);
      EXPECT_THROW(pytext::str(deep), pytext::NestedTooDeep) << levels;
      EXPECT_THROW(pytext::format(deep, ">10"), std::invalid_argument) << levels;
    }
  }
}

TEST(PyText, UnicodeWhiteSpace) {
  // Every character Python's str.isspace() accepts, in UTF-8, and a few neighbours it does not.
  for (const char* space : {" ", "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1f", "\u0085", "\u00a0", "\u1680",
                            "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    EXPECT_EQ(pytext::spaceAt(space, 0), std::string_view(space).size()) << space;
    EXPECT_TRUE(pytext::isBlank(space)) << space;
  }
  for (const char* other : {"x", "\x01", "\x1b", "\u200b", "\u00a1", "\u3001", "\xc2", "\xe3\x80"}) {
    EXPECT_EQ(pytext::spaceAt(other, 0), 0u) << other;
    EXPECT_FALSE(pytext::isBlank(other)) << other;
  }
  EXPECT_TRUE(pytext::isBlank(""));
  EXPECT_TRUE(pytext::isBlank(" \u00a0\t\u3000\n"));
  EXPECT_FALSE(pytext::isBlank("\u00a0x\u3000"));
  EXPECT_EQ(pytext::spaceAt("ab", 2), 0u);
  EXPECT_EQ(pytext::strip("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(pytext::strip("\u00a0\u3000"), "");
  EXPECT_EQ(pytext::rstrip("\u00a0x\u2029 "), "\u00a0x");
  EXPECT_EQ(pytext::rstrip("\xc3\xa0\u00a0"), "\xc3\xa0");  // U+00E0 ends in the byte that ends U+00A0
}

TEST(PyText, CharactersOfUtf8Text) {
  struct Case {
    std::string text;
    std::size_t chars;
    std::size_t firstTwoBytes;  // bytes of the first two characters
  };
  for (const Case& c : std::vector<Case>{{"", 0, 0},
                                         {"a", 1, 1},
                                         {"abc", 3, 2},
                                         {"\xc3\xa9t\xc3\xa9", 3, 3},          // "été"
                                         {"\xe2\x82\xac\xe2\x82\xac" "x", 3, 6},  // "€€x"
                                         {"\xf0\x9f\x93\x88!", 2, 5}}) {       // a four-byte character
    EXPECT_EQ(pytext::charCount(c.text), c.chars) << c.text;
    EXPECT_EQ(pytext::bytesOfFirst(c.text, 2), c.firstTwoBytes) << c.text;
  }
  EXPECT_EQ(pytext::bytesOfFirst("abc", 0), 0u);
  EXPECT_EQ(pytext::bytesOfFirst("abc", 99), 3u);
}

// The columns a terminal gives text, as the C library's wcwidth counts them under UTF-8 (and as
// tmux draws them): wide characters two, combining marks and joiners none, controls none, a byte
// that is not UTF-8 one; and the bytes of the longest start that fits in some columns, which
// never cuts a wide character in two nor leaves a combining mark behind.
TEST(PyText, DecodesOneUtf8Character) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t length;  // 0: malformed
  };
  for (const Case& c : std::vector<Case>{
           // The bounds of each length, and the code points on either side of the surrogates.
           {"A", U'A', 1},
           {"\x7f", 0x7F, 1},
           {"\xc2\x80", 0x80, 2},
           {"\xdf\xbf", 0x7FF, 2},
           {"\xe0\xa0\x80", 0x800, 3},
           {"\xed\x9f\xbf", 0xD7FF, 3},
           {"\xee\x80\x80", 0xE000, 3},
           {"\xef\xbf\xbf", 0xFFFF, 3},
           {"\xf0\x90\x80\x80", 0x10000, 4},
           {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
           {"\xe2\x82\xac" "x", 0x20AC, 3},  // only the first character is read
           // Stray continuation bytes and lead bytes no shortest form begins with.
           {"\x80", 0, 0},
           {"\xbf", 0, 0},
           {"\xf8\x88\x80\x80\x80", 0, 0},
           {"\xff", 0, 0},
           // Overlong forms of each length.
           {"\xc0\x80", 0, 0},
           {"\xc1\x9b", 0, 0},  // "["
           {"\xe0\x9f\xbf", 0, 0},
           {"\xf0\x8f\xbf\xbf", 0, 0},
           // Encoded surrogates.
           {"\xed\xa0\x80", 0, 0},
           {"\xed\xbf\xbf", 0, 0},
           // Past U+10FFFF.
           {"\xf4\x90\x80\x80", 0, 0},
           {"\xf5\x80\x80\x80", 0, 0},
           // Cut short by the end, or by a byte that is no continuation byte.
           {"\xc3", 0, 0},
           {"\xe2\x82", 0, 0},
           {"\xf0\x9f\x93", 0, 0},
           {"\xe2" "x\xac", 0, 0},
           {"\xc3\xc3\xa9", 0, 0},
       }) {
    const pytext::Utf8Char got = pytext::decodeUtf8At(c.text, 0);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(got.cp, c.cp) << testing::PrintToString(c.text);
  }
  // Read from the middle of a text: the sequence starts at `pos`, and nothing starts at the end.
  const std::string text = "a\xc3\xa9\xe2\x82\xac";  // "aé€"
  EXPECT_EQ(pytext::decodeUtf8At(text, 1).cp, 0xE9u);
  EXPECT_EQ(pytext::decodeUtf8At(text, 1).length, 2u);
  EXPECT_EQ(pytext::decodeUtf8At(text, 2).length, 0u);  // inside "é"
  EXPECT_EQ(pytext::decodeUtf8At(text, 3).cp, 0x20ACu);
  EXPECT_EQ(pytext::decodeUtf8At(text, text.size()).length, 0u);
  EXPECT_EQ(pytext::decodeUtf8At(std::string_view(text).substr(0, 5), 3).length, 0u);  // "€" cut by the view
}
