#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvex/host/helpers.hpp"

namespace host = quorvex::host;
using host::Value;

namespace {

ib::Contract with(ib::Contract c, std::int64_t conId, std::string localSymbol) {
  c.conId = conId;
  c.localSymbol = std::move(localSymbol);
  return c;
}

}  // namespace

TEST(ContractForName, ReadsEveryTypedForm) {
  auto fut = [](std::string sym, std::string month, std::string exch, std::string local = "") {
    auto c = ib::Future(std::move(sym), std::move(month), std::move(exch));
    c.localSymbol = std::move(local);
    return c;
  };
  struct Case {
    std::string text;
    ib::Contract want;
  };
  const Case cases[] = {
      {"aapl", ib::Stock("AAPL")},
      {"  msft ", ib::Stock("MSFT")},
      {"BRK.B", ib::Stock("BRK.B")},
      {"brk b", ib::Stock("BRK B")},
      {"SPX", ib::Index("SPX", "CBOE")},
      {"vix", ib::Index("VIX", "CBOE")},
      {"RUT", ib::Index("RUT", "RUSSELL")},
      {"I:COMP", ib::Index("COMP", "")},
      {"/ES", ib::ContFuture("ES", "CME")},
      {"/m2k", ib::ContFuture("M2K", "CME")},
      {"/ESM5", fut("ES", "", "CME", "ESM5")},
      {"/ESM25", fut("ES", "202506", "CME")},
      {"/CL202507", fut("CL", "202507", "NYMEX")},
      {"/GC20250626", fut("GC", "20250626", "COMEX")},
      {"SPY240412C00500000", ib::Option("SPY", "20240412", 500.0, "C", "SMART", "SPY")},
      {"spxw240412p05000000", ib::Option("SPX", "20240412", 5000.0, "P", "SMART", "SPXW")},
      {"SPX240419C05000000", ib::Option("SPX", "20240419", 5000.0, "C", "SMART", "SPX")},
      {"AAPL260716C00155000", ib::Option("AAPL", "20260716", 155.0, "C", "SMART", "AAPL")},
      {"/ES250620P06010500", ib::FuturesOption("ES", "20250620", 6010.5, "P", "CME", "")},
      {"/ES250620C06000000-EW3", ib::FuturesOption("ES", "20250620", 6000.0, "C", "CME", "EW3")},
      {"12345", ib::ContractById(12345)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::contractForName(c.text), c.want) << ib::toValue(host::contractForName(c.text)).dump();
  }
}

TEST(ContractForName, RefusesTextThatNamesNoContract) {
  for (const char* text : {"", "   ", ":3", "AAPL MSFT", "BRK  B", "BRK B1", "SPY*", "[", "/", "/123", "/ES-EW3", "/ES M5",
                           "99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(host::contractForName(text), std::invalid_argument);
  }
}

TEST(LookupKey, KeysEachKindOfContract) {
  struct Case {
    std::string what;
    ib::Contract contract;
    std::string key;
  };
  const Case cases[] = {
      {"stock", with(ib::Stock("aapl"), 101, "AAPL"), "AAPL"},
      {"index", with(ib::Index("VIX", "CBOE"), 301, "VIX"), "VIX"},
      {"option by fields", with(ib::Option("SPY", "20240412", 500, "C", "SMART", "SPY"), 9, "SPY   240412C00500000"),
       "SPY240412C00500000"},
      {"weekly class is the root", ib::Option("SPX", "20240412", 5000, "C", "SMART", "SPXW"), "SPXW240412C05000000"},
      {"fractional strike", ib::Option("F", "20240412", 12.5, "P"), "F240412P00012500"},
      {"option by local symbol only", with(ib::Option("SPY", "", 0, ""), 9, "SPY   240412C00500000"),
       "SPY240412C00500000"},
      {"future by local symbol", with(ib::Future("ES", "202506", "CME"), 401, "ESM5"), "/ESM5"},
      {"future by month", ib::Future("ES", "202506", "CME"), "/ESM5"},
      {"continuous future, unresolved", ib::ContFuture("ES", "CME"), "/ES"},
      {"futures option", ib::FuturesOption("ES", "20250620", 6010.5, "P", "CME", "ES"), "/ES250620P06010500"},
      {"futures option of another class", ib::FuturesOption("ES", "20250620", 6000, "C", "CME", "EW3"),
       "/ES250620C06000000-EW3"},
      {"currency pair", [] {
         ib::Contract c;
         c.secType = "CASH";
         c.symbol = "EUR";
         c.currency = "USD";
         return c;
       }(),
       "EURUSD"},
      {"spread", ib::Bag("SPY", {{1001, 1, "BUY", "SMART"}, {1002, 2, "SELL", "SMART"}}), "SPY:+1x1001:-2x1002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host::lookupKey(c.contract), c.key);
  }
}

TEST(LookupKey, TypedKeysComeBackFromTheirContracts) {
  for (const char* text : {"AAPL", "VIX", "SPY240412C00500000", "SPXW240412C05000000", "/ES250620P06000000",
                           "/ES250620P06000000-EW3", "/ESM5", "/ES"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(host::lookupKey(host::contractForName(text)), text);
  }
}

TEST(NameForContract, FirstWordIsTheSymbolOrKey) {
  EXPECT_EQ(host::nameForContract(with(ib::Stock("AAPL"), 101, "AAPL")), "AAPL");
  EXPECT_EQ(host::nameForContract(ib::Option("SPY", "20240412", 500, "C", "SMART", "SPY")), "SPY240412C00500000");
  EXPECT_EQ(host::nameForContract(ib::Bag("SPY", {{1001, 1, "BUY", "SMART"}, {1002, 1, "SELL", "SMART"}})),
            "SPY spread +1x1001 -1x1002");
}

TEST(ExpandSymbols, ExpandsBracesAndNormalises) {
  std::vector<std::string> words = {"aapl", "{msft,goog}", ":3", "  two   words ", "", "x{,y}", "spy*", "["};
  EXPECT_EQ(host::expand_symbols(words),
            (std::vector<std::string>{"AAPL", "MSFT", "GOOG", ":3", "TWO WORDS", "X", "XY", "SPY*", "["}));
  EXPECT_TRUE(host::expand_symbols({}).empty());
  // Several groups multiply, the last varying fastest; duplicates stay.
  EXPECT_EQ(host::expand_symbols({"spy240412{c,p}0050{0,1}000", "a", "A"}),
            (std::vector<std::string>{"SPY240412C00500000", "SPY240412C00501000", "SPY240412P00500000",
                                      "SPY240412P00501000", "A", "A"}));
}

TEST(Isset, NanAndAbsentAreNotSet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(host::isset(nan));
  EXPECT_TRUE(host::isset(0.0));
  EXPECT_FALSE(host::isset(Value()));
  EXPECT_FALSE(host::isset(Value(nan)));
  EXPECT_TRUE(host::isset(Value(0)));
  EXPECT_TRUE(host::isset(Value("")));
  EXPECT_FALSE(host::isset(std::optional<double>()));
  EXPECT_FALSE(host::isset(std::optional<double>(nan)));
  EXPECT_TRUE(host::isset(std::optional<double>(-1.0)));
  EXPECT_FALSE(host::isset(std::shared_ptr<int>()));
}

TEST(FindNearest, GivesThePositionOfTheNearestValue) {
  const std::vector<double> strikes = {495, 500, 505, 510};
  EXPECT_EQ(host::find_nearest(strikes, 501.0), 1u);
  EXPECT_EQ(host::find_nearest(strikes, 502.5), 1u);  // a tie takes the first
  EXPECT_EQ(host::find_nearest(strikes, 503.0), 2u);
  EXPECT_EQ(host::find_nearest(strikes, 1000.0), 3u);
  EXPECT_EQ(host::find_nearest(strikes, -1.0), 0u);
  EXPECT_THROW(host::find_nearest({}, 1.0), std::invalid_argument);
  // Strikes whose value is not known yet never win, wherever they stand.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(host::find_nearest({nan, 500, 505}, 504.0), 2u);
  EXPECT_EQ(host::find_nearest({500, nan, 505}, 499.0), 0u);
  EXPECT_EQ(host::find_nearest({nan, nan}, 1.0), 0u);
}

TEST(FmtPrice, TwoDecimalsWithSeparators) {
  EXPECT_EQ(host::fmtPrice(1234.5), "1,234.50");
  EXPECT_EQ(host::fmtPrice(-3), "-3.00");
  EXPECT_EQ(host::fmtPrice(0.125), "0.12");  // half-even, like Python
  EXPECT_EQ(host::fmtPrice(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(Upper, UpperCasesEveryLetterOfUtf8Text) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"googl", "GOOGL"},
      {"brk.b 2x-y_z", "BRK.B 2X-Y_Z"},  // digits and punctuation stay
      {"äpfel", "ÄPFEL"},
      {"Ärger über öl", "ÄRGER ÜBER ÖL"},
      {"école", "ÉCOLE"},
      {"ÿ", "Ÿ"},                        // a Latin-1 letter whose upper case lies beyond Latin-1
      {"straße", "STRASSE"},             // ß has no one-letter upper case: SS
      {"ẞ", "ẞ"},                        // the capital sharp s is upper case already
      {"ωμέγα σς", "ΩΜΈΓΑ ΣΣ"},          // final sigma too
      {"мтс", "МТС"},
      {"łódź", "ŁÓDŹ"},
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // four bytes: DESERET SMALL LETTER LONG I
      {"ÄPFEL", "ÄPFEL"},
      {"a€b", "A€B"},                    // no letter: unchanged
      {"日本x", "日本X"},
      // Bytes that are not well-formed UTF-8 stay as they are; the letters around them are
      // still upper-cased.
      {"a\xE4z", "A\xE4Z"},               // a Latin-1 byte
      {"a\xC3", "A\xC3"},                 // a cut sequence
      {"\xC3\xA4\xA4x", "\xC3\x84\xA4X"}, // a stray continuation byte
      {"\xC0\xA1x", "\xC0\xA1X"},         // an overlong form
      {"\xED\xA0\x80x", "\xED\xA0\x80X"}, // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(host::upper(c.in), c.out);
  }
  // lower stays with ASCII letters.
  EXPECT_EQ(host::lower("ÄPFEL"), "Äpfel");
}
