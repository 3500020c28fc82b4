// Decimal: exact expansions of doubles, typed text as written, Python's text form, nearest
// doubles and numeric comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "hobkit/pytext.hpp"

using hobkit::pytext::Decimal;

// A double is a whole number times a power of two, so its decimal expansion always ends. The
// expected texts are that full expansion, not the shortest text that reads back: 0.1 takes 55
// significant digits, and 1e23 comes out below its nominal value.
TEST(Decimal, FromDoubleIsTheExactExpansion) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1000000000000000055511151231257827021181583404541015625"},
      {155.1, "155.099999999999994315658113919198513031005859375"},
      {1e-7, "9.99999999999999954748111825886258685613938723690807819366455078125E-8"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1152921504606846976.0, "1152921504606846976"},  // 2^60: a whole number, exponent 0
      {1e23, "99999999999999991611392"},
      {1e300,
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704"
       "4438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689532349707999"
       "45081119038967640880074652742780142494579258788820056842838115669472196386865459400540160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Decimal d = Decimal::fromDouble(c.x);
    EXPECT_EQ(d.str(), c.text);
    // The sign is held apart from the digits, so -0.0 gives "-0" and a negative Decimal whose
    // value is still zero.
    EXPECT_EQ(d.negative(), std::signbit(c.x));
    // Every expansion reads back as the very same double.
    EXPECT_EQ(d.toDouble(), c.x);
    // -0.0 == 0.0 holds for doubles, so the equality above cannot notice a lost sign; signbit can.
    EXPECT_EQ(std::signbit(d.toDouble()), std::signbit(c.x));
  }
  // 155.1 is not the typed 155.1.
  EXPECT_FALSE(Decimal::fromDouble(155.1) == Decimal::parse("155.1"));
  // The exponent belongs to the last digit, not the first: 9.99...125E-8 has 65 digits after the
  // point, and -8 - 65 = -73.
  EXPECT_EQ(Decimal::fromDouble(1e-7).exponent(), -73);
}

// 2^-1074 equals 5^1074 / 10^1074, so the digits are those of 5^1074 and the exponent is -1074.
// This is the longest run of leading zeros a double can ask for.
TEST(Decimal, TheSmallestSubnormalExpandsToAllItsDigits) {
  const double tiny = std::numeric_limits<double>::denorm_min();  // 2^-1074
  Decimal d = Decimal::fromDouble(tiny);
  EXPECT_EQ(d.exponent(), -1074);
  // ASSERT rather than EXPECT: with fewer than 20 digits, size() - 20 below would wrap around and
  // substr would throw.
  ASSERT_EQ(d.digits().size(), 751u);  // 5^1074
  EXPECT_EQ(d.digits().substr(0, 20), "49406564584124654417");
  EXPECT_EQ(d.digits().substr(d.digits().size() - 20), "19718265533447265625");
  EXPECT_EQ(d.toDouble(), tiny);
  EXPECT_EQ(Decimal::fromDouble(-tiny).str(), "-" + d.str());
  // The largest double is a whole number, so all 309 of its digits stand before the point.
  EXPECT_EQ(Decimal::fromDouble(std::numeric_limits<double>::max()).digits().size(), 309u);
}

// NaN and the infinities have no digits to expand, so the conversion throws instead of returning a
// special value.
TEST(Decimal, FromDoubleRefusesNonFiniteNumbers) {
  for (double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    EXPECT_THROW(Decimal::fromDouble(x), std::invalid_argument) << x;
}

TEST(Decimal, ParseKeepsTheTextAsWritten) {
  struct Case {
    const char* text;
    const char* str;
    const char* digits;
    // The value is digits times 10^exponent. "-2.50E-2" has two decimals and a written exponent of
    // -2, which gives 250 and -4. Trailing zeros stay in the digits, while leading ones go:
    // "007.10" becomes 710 and -2.
    int exponent;
    bool negative;
  };
  const Case cases[] = {
      {"155.1", "155.1", "1551", -1, false},
      {"1.50", "1.50", "150", -2, false},
      {"  7 ", "7", "7", 0, false},
      {"\t-2.50E-2\n", "-0.0250", "250", -4, true},
      {"+1e3", "1E+3", "1", 3, false},
      {"1_000.5", "1000.5", "10005", -1, false},
      {".5", "0.5", "5", -1, false},
      {"5.", "5", "5", 0, false},
      {"007.10", "7.10", "710", -2, false},
      {"0.00", "0.00", "0", -2, false},
      {"-0", "-0", "0", 0, true},
      {"0E+3", "0E+3", "0", 3, false},
      {"1e0_1", "1E+1", "1", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Decimal d = Decimal::parse(c.text);
    EXPECT_EQ(d.str(), c.str);
    EXPECT_EQ(d.digits(), c.digits);
    EXPECT_EQ(d.exponent(), c.exponent);
    EXPECT_EQ(d.negative(), c.negative);
  }
}

// Underscores are accepted only between two digits, so a leading, trailing or doubled one, or one
// next to the point or the "e", is refused. So are the words for NaN and infinity, and exponents
// of ten digits.
TEST(Decimal, ParseRefusesWhatIsNotAFiniteNumber) {
  for (const char* bad : {"", "   ", "nan", "NaN", "inf", "-Infinity", "sNaN", ".", "-", "+.", "e5", "1e", "1e+",
                          "1.2.3", "1,5", "0x10", "_1", "1_", "1__0", "1_.5", "1._5", "1e_5", "12abc", "1 2",
                          "--1", "$5", "1e9999999999", "1e-9999999999"}) {
    SCOPED_TRACE(bad);
    try {
      Decimal::parse(bad);
      // Reached only if parse returns. The failure is not fatal, so the remaining texts are still
      // tried; an exception of another type would escape the catch and fail the test.
      ADD_FAILURE() << "parsed";
    } catch (const std::invalid_argument& e) {
      // The refusal names the text it could not read.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(Decimal, StrFollowsPythonsForms) {
  struct Case {
    const char* text;
    const char* str;
  };
  // Scientific once the exponent is above 0 or the leading digit lies below 10^-6.
  const Case cases[] = {
      {"1E-7", "1E-7"},         {"0.0000001", "1E-7"},   {"1.2E+3", "1.2E+3"},        {"1200", "1200"},
      {"0.000001", "0.000001"}, {"1e-6", "0.000001"},    {"12E-7", "0.0000012"},      {"123456789e-15", "1.23456789E-7"},
      {"-1.50", "-1.50"},       {"100e-2", "1.00"},      {"0.1e1", "1"},              {"5e-1", "0.5"},
      {"-0.0000000", "-0E-7"},  {"10E+5", "1.0E+6"},
  };
  // The leading digit's power is the exponent plus the digit count minus 1. "123456789e-15" gives
  // -15 + 9 - 1 = -7 and is written in scientific form; "12E-7" gives -6 and stays plain. A zero
  // counts as one digit, so "-0.0000000" becomes "-0E-7".
  for (const auto& c : cases) EXPECT_EQ(Decimal::parse(c.text).str(), c.str) << c.text;
}

TEST(Decimal, ToDoubleIsCorrectlyRounded) {
  EXPECT_EQ(Decimal::parse("155.1").toDouble(), 155.1);
  // This is the exact expansion of 0.1 with its last digit raised by one, so the nearest double is
  // still 0.1.
  EXPECT_EQ(Decimal::parse("0.1000000000000000055511151231257827021181583404541015626").toDouble(), 0.1);
  // Exactly half of the smallest subnormal (2^-1075) rounds to even, 0; a hair more rounds up.
  const std::string half =
      "2.47032822920623272088284396434110686182529901307162382212792841250337753635104375932649918180817996"
      "1898982823477228588654633283551779698981993873980053909390631503565951557022639229085839244910518443"
      "5931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927"
      "8343384093519780155312465972635795746227664652728272200563740064854999770965994704540208281662262378"
      "5739345073633900796776193057750674017632467360096895134053553745851666113422376667860416215968046191"
      "4467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668"
      "2350898633885879256283027559956575244555072551893136908362547791869486679949683240497058210285131854"
      "51396213837722826145437693412532098591327667236328125";
  EXPECT_EQ(Decimal::parse(half + "E-324").toDouble(), 0.0);
  // The appended "1" is one more decimal place, which puts the value just above the tie; a reader
  // that drops late digits would return 0 here.
  EXPECT_EQ(Decimal::parse(half + "1E-324").toDouble(), std::numeric_limits<double>::denorm_min());
  // Out-of-range magnitudes do not throw: too large gives infinity, too small gives zero. The
  // zero's sign is not checked below, since -0.0 compares equal to 0.0.
  EXPECT_EQ(Decimal::parse("1e400").toDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Decimal::parse("-1e-400").toDouble(), 0.0);
}

// Equality is by value, not by representation: "100" and "1E+2" differ in digits and exponent but
// compare equal, as do -0 and 0.
TEST(Decimal, CompareIsNumeric) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.0", "1", 0},      {"-0", "0", 0},      {"0E+3", "0.00", 0}, {"1.50", "1.5", 0},  {"100", "1E+2", 0},
      {"1.1", "1.09", 1},   {"-1.1", "-1.09", -1}, {"-1", "0", -1},   {"0", "0.001", -1},  {"-0.001", "-0", -1},
      {"99", "100", -1},    {"1E+3", "999.99", 1}, {"-5", "3", -1},   {"155.1", "155.10000000000000001", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Decimal a = Decimal::parse(c.a), b = Decimal::parse(c.b);
    EXPECT_EQ(compare(a, b), c.want);
    // Swapping the operands must flip the sign, which also runs each pair through the opposite
    // branch.
    EXPECT_EQ(compare(b, a), -c.want);
    EXPECT_EQ(a == b, c.want == 0);
    EXPECT_EQ(a < b, c.want < 0);
  }
  // The double nearest 155.1 is 155.09999..., so its exact expansion sorts below the typed text.
  EXPECT_EQ(compare(Decimal::fromDouble(155.1), Decimal::parse("155.1")), -1);
  EXPECT_EQ(Decimal(), Decimal::parse("0"));
}

TEST(Decimal, TextRoundTrips) {
  // str() reads back as the same number, written the same way.
  for (const char* text : {"155.1", "1.50", "-0.0250", "1E-7", "1.2E+3", "0E+3", "-0", "0.000001", "12345678901234567890.123"}) {
    Decimal d = Decimal::parse(text);
    Decimal again = Decimal::parse(d.str());
    // Text, digits and exponent are compared one by one because == would accept 1.5 for 1.50.
    EXPECT_EQ(again.str(), d.str()) << text;
    EXPECT_EQ(again.digits(), d.digits()) << text;
    EXPECT_EQ(again.exponent(), d.exponent()) << text;
  }
  for (double x : {0.1, 155.1, 1e-7, -3.25, 1e300, 2.2250738585072014e-308})
    EXPECT_EQ(Decimal::parse(Decimal::fromDouble(x).str()).toDouble(), x) << x;
}

TEST(Decimal, RoundedAtIsHalfEvenOnTheExactValue) {
  struct Case {
    const char* text;
    // Power of ten of the last digit kept: -2 keeps hundredths, 1 keeps tens.
    int exponent;
    const char* want;
  };
  const Case cases[] = {
      {"0.125", -2, "0.12"},     {"0.135", -2, "0.14"},   {"0.1251", -2, "0.13"},  {"412.5", 0, "412"},
      {"413.5", 0, "414"},       {"-2.5", 0, "-2"},       {"-0.001", -2, "-0.00"}, {"9.999", -2, "10.00"},
      {"12", -2, "12.00"},       {"125", 1, "1.2E+2"},    {"0.004", -2, "0.00"},   {"0.005", -2, "0.00"},
      {"0.0051", -2, "0.01"},    {"5", 1, "0E+1"},        {"15", 1, "2E+1"},       {"0", -3, "0.000"},
      {"0.00001", -2, "0.00"},   {"999.5", 0, "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.exponent));
    Decimal r = Decimal::parse(c.text).roundedAt(c.exponent);
    EXPECT_EQ(r.str(), c.want);
    // The result has exactly the requested exponent, even when zeros must be added ("12" at -2 is
    // "12.00") or nothing is left ("5" at 1 is half a ten, a tie that goes to the even 0, written
    // "0E+1"). A carry may add a digit, as 9.999 to 10.00.
    EXPECT_EQ(r.exponent(), c.exponent);
  }
  // 1.005 as a double lies just below 1.005, so it rounds down.
  EXPECT_EQ(Decimal::fromDouble(1.005).roundedAt(-2).str(), "1.00");
  // Writing this value with exponent 0 would take a million digits, so it is refused.
  EXPECT_THROW(Decimal::parse("1E+999999").roundedAt(0), std::invalid_argument);
}

// Rounding comes before the zeros are dropped: 999.96 at four digits carries to 1000, which is
// then stripped to 1E+3. A zero ends with exponent 0 but keeps its sign.
TEST(Decimal, NormalizeRoundsToSignificantDigitsAndDropsTrailingZeros) {
  struct Case {
    const char* text;
    int precision;
    const char* want;
  };
  const Case cases[] = {
      {"1.50", 28, "1.5"},   {"1200", 28, "1.2E+3"}, {"0.00", 28, "0"},   {"-0.0", 28, "-0"},
      {"100.000", 28, "1E+2"}, {"12.345", 4, "12.34"}, {"12.355", 4, "12.36"}, {"999.96", 4, "1E+3"},
      {"412.5", 28, "412.5"}, {"7", 0, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Decimal::parse(c.text).normalize(c.precision).str(), c.want);
  }
  // The exact 0.1 has 55 significant digits; 28 of them are kept, the last rounded.
  EXPECT_EQ(Decimal::fromDouble(0.1).normalize().str(), "0.1000000000000000055511151231");
  EXPECT_EQ(Decimal::fromDouble(1.005).normalize().str(), "1.004999999999999893418589636");
  // Zeros before the point are dropped too, so a round number gets a positive exponent that
  // fixed-point formatting has to expand again.
  EXPECT_EQ(Decimal::fromDouble(100.0).normalize().str(), "1E+2");
}

TEST(DecimalFormat, FixedPointWithGroupingAndHalfEven) {
  using hobkit::pytext::format;
  struct Case {
    double x;
    const char* form;
    const char* want;
  };
  // Prices as the depth tables write them: the exact value normalized, then fixed decimals.
  const Case cases[] = {
      {412.5, ",.2f", "412.50"},       {100.0, ",.2f", "100.00"},     {12000.5, ",.2f", "12,000.50"},
      {0.125, ",.2f", "0.12"},         {1.005, ",.2f", "1.00"},       {412.5, ",.0f", "412"},
      {413.5, ",.0f", "414"},          {1234567.891, ",.2f", "1,234,567.89"}, {-1234.5, ",.1f", "-1,234.5"},
      {-0.001, ".2f", "-0.00"},        {0.0, ".3f", "0.000"},         {100.0, ",f", "100"},
      {2.5, "f", "2.5"},               {0.125, ".1%", "12.5%"},       {1.5, ">8.2f", "    1.50"},
      {1.5, "+.1f", "+1.5"},           {1.5, "*<6.1f", "1.5***"},     {1234.5, "_.1f", "1_234.5"},
      {0.00001, ".2f", "0.00"},        {99.995, ",.2f", "100.00"},  // the double lies above
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " of " + std::to_string(c.x));
    // 100.0 arrives here as 1E+2 and must still print as "100.00". With no precision, "f" shows
    // the decimals the number has: 2.5 stays "2.5" and 100 gets none.
    EXPECT_EQ(format(Decimal::fromDouble(c.x).normalize(), c.form), c.want);
  }
  EXPECT_EQ(format(Decimal::parse("1.2E+3"), ",f"), "1,200");
  // An empty form gives the same text as str(), trailing zero included.
  EXPECT_EQ(format(Decimal::parse("1.50"), ""), "1.50");
  // "#" keeps the point although no decimals follow; 1.5 is a tie and goes to the even 2.
  EXPECT_EQ(format(Decimal::parse("1.5"), "#.0f"), "2.");
  // The Decimal overload takes fewer forms than the one for doubles, which accepts both "e" and a
  // bare ",".
  EXPECT_THROW(format(Decimal::parse("1.5"), ".2e"), std::invalid_argument);
  EXPECT_THROW(format(Decimal::parse("1.5"), ","), std::invalid_argument);
  EXPECT_THROW(format(Decimal::parse("1.5"), ".2q"), std::invalid_argument);
}
