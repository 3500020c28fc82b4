// Order Lang: the order text of `buy` and `scale`.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorvex/host/helpers.hpp"
#include "quorvex/host/orderlang.hpp"

namespace quorvex::host {
namespace {

OrderRequest parse(std::string_view text) { return OrderLang().parse(text); }

std::string text(const std::optional<Decimal>& d) { return d ? d->str() : "None"; }

TEST(OrderLang, ReadsSymbolQuantityAlgorithmAndPrices) {
  struct Case {
    const char* text;
    const char* symbol;
    double qty;
    const char* algo;
    const char* limit;
    const char* stop;
  };
  const Case cases[] = {
      {"AAPL 100 MKT", "AAPL", 100, "MKT", "None", "None"},
      {"aapl -3 lmt", "AAPL", -3, "LMT", "None", "None"},
      {"AAPL -100.0 MIDPRICE", "AAPL", -100, "MIDPRICE", "None", "None"},
      {"AAPL 1_000 LIM @ 187.50", "AAPL", 1000, "LIM", "187.50", "None"},
      {"AAPL 10 LMT @ 190 189.5", "AAPL", 10, "LMT", "190", "189.5"},
      {"AAPL 10 LMT @190", "AAPL", 10, "LMT", "190", "None"},
      {"BRK.A 1 LMT @ 999999999.99 999_999_999", "BRK.A", 1, "LMT", "999999999.99", "999999999"},
      {"SPY240412C00500000 3 af", "SPY240412C00500000", 3, "AF", "None", "None"},
      {"/ESM4 1 PrtMkt", "/ESM4", 1, "PRTMKT", "None", "None"},
      {":2 5 MID @ 4.2", ":2", 5, "MID", "4.2", "None"},
      {"AAPL 10000000 MKT", "AAPL", 10'000'000, "MKT", "None", "None"},  // the largest quantity
      {"AAPL -1e7 MKT", "AAPL", -10'000'000, "MKT", "None", "None"},
      {"'BRK B' 5 MKT", "BRK B", 5, "MKT", "None", "None"},
      {"  AAPL\t 2e2   MKT  ", "AAPL", 200, "MKT", "None", "None"},
      {"AAPL 0 MKT", "AAPL", 0, "MKT", "None", "None"},  // parses; commands refuse it
      {"AAPL -0 MKT", "AAPL", 0, "MKT", "None", "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OrderRequest r = parse(c.text);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.symbol, c.symbol);
    EXPECT_EQ(r.qty, c.qty);
    if (c.qty == 0) {  // -0 is plain 0
      EXPECT_FALSE(std::signbit(r.qty));
    }
    EXPECT_EQ(r.isBuy(), c.qty > 0);
    EXPECT_EQ(r.algo, c.algo);
    EXPECT_EQ(text(r.limit), c.limit);
    EXPECT_EQ(text(r.stop), c.stop);
    EXPECT_EQ(r.config, Value::object());
    EXPECT_FALSE(r.preview);
  }
}

TEST(OrderLang, PricesAreExactDecimals) {
  OrderRequest r = parse("AAPL 1 LMT @ 155.1");
  ASSERT_TRUE(r.limit);
  EXPECT_EQ(*r.limit, Decimal::parse("155.1"));
  EXPECT_FALSE(*r.limit == Decimal::fromDouble(155.1));
}

TEST(OrderLang, SettingsAndPreviewFollowTheOrder) {
  OrderRequest r = parse("AAPL 100 LMT @ 180 ticklow=0.05 tickhigh=0.10 note=fast mode='a b' empty= preview");
  EXPECT_EQ(r.config, Value::parse(R"({"ticklow": 0.05, "tickhigh": 0.1, "note": "fast", "mode": "a b", "empty": ""})"));
  EXPECT_TRUE(r.config["ticklow"].is_number_float());
  EXPECT_TRUE(r.preview);
  EXPECT_EQ(text(r.limit), "180");
  EXPECT_EQ(text(r.stop), "None");
  // "p" previews too, in any case and place after the prices; inf and nan stay texts.
  r = parse("AAPL 100 MKT P x=inf y=nan");
  EXPECT_TRUE(r.preview);
  EXPECT_EQ(r.config, Value::parse(R"({"x": "inf", "y": "nan"})"));
}

TEST(OrderLang, RefusalsNameTheOffendingWord) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case cases[] = {
      {"", "empty order text"},
      {"   ", "empty order text"},
      {"AAPL", "missing quantity after 'AAPL'"},
      {"AAPL many MKT", "quantity is not a number: 'many'"},
      {"AAPL inf MKT", "quantity is not a number: 'inf'"},
      {"AAPL nan MKT", "quantity is not a number: 'nan'"},
      {"AAPL 1e999 MKT", "quantity is not a finite number: '1e999'"},
      // A quantity is a whole number of shares or contracts, and no absurd one.
      {"AAPL 1e-9 MKT", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e-9'"},
      {"AAPL 0.5 MKT", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '0.5'"},
      {"AAPL -2.5 LMT @ 180", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '-2.5'"},
      {"AAPL 1e308 MKT", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e308'"},
      {"AAPL -10_000_001 MKT",
       "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '-10_000_001'"},
      {"AAPL 1e-400 MKT", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e-400'"},
      {"AAPL 100", "missing algorithm after '100'"},
      {"AAPL 100 STOP", "unknown algorithm 'STOP'"},
      {"AAPL 100 LMT @", "'@' without a price"},
      {"AAPL 100 LMT @ preview", "'@' without a price"},
      {"AAPL 100 LMT @ x=1", "'@' without a price"},
      {"AAPL 100 LMT @ abc", "limit price is not a number: 'abc'"},
      {"AAPL 100 LMT @ 0", "limit price must be a finite number above 0: '0'"},
      {"AAPL 100 LMT @ -5", "limit price must be a finite number above 0: '-5'"},
      {"AAPL 100 LMT @ 1e999", "limit price must be a finite number above 0: '1e999'"},
      {"AAPL 100 LMT @ 5 0.0", "stop price must be a finite number above 0: '0.0'"},
      // No traded price comes near a billion; far beyond it is no price at all.
      {"AAPL -1 LMT @ 1e308", "limit price must be below 1,000,000,000: '1e308'"},
      {"AAPL -1 LMT @ 1_000_000_000", "limit price must be below 1,000,000,000: '1_000_000_000'"},
      {"AAPL 1 LMT @ 5 1e300", "stop price must be below 1,000,000,000: '1e300'"},
      {"AAPL 1 MIDPRICE @1e12", "limit price must be below 1,000,000,000: '1e12'"},
      {"AAPL 100 LMT @ 5 soon", "stop price is not a number: 'soon'"},
      {"AAPL 100 LMT =5", "empty key in '=5'"},
      {"'BRK B 5 MKT", "unterminated single quote in: 'BRK B 5 MKT"},
      {"AAPL 100 MKT extra words", "unexpected words: extra words"},
      {"AAPL 100 LMT @ 5 4 3", "unexpected words: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const OrderLangError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(OrderLang, DescribeWritesTheRequestAsPythonWould) {
  EXPECT_EQ(describe(parse("AAPL 100 LMT @ 180")),
            "OrderRequest(symbol='AAPL', qty=100.0, algo='LMT', limit=180, stop=None, config={}, preview=False)");
  EXPECT_EQ(describe(parse("aapl -2 lmt @ 1.50 1.2E+1 ticklow=0.05 p")),
            "OrderRequest(symbol='AAPL', qty=-2.0, algo='LMT', limit=1.50, stop=12, config={'ticklow': 0.05}, "
            "preview=True)");
}

}  // namespace
}  // namespace quorvex::host

namespace quorvex::host {
namespace {

// Words of a command line back to Order Lang: a word holding white space stays one part.
TEST(OrderLang, TextFromWordsQuotesWordsHoldingBlanks) {
  struct Case {
    std::vector<std::string> words;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"AAPL", "100", "MKT"}, "AAPL 100 MKT"},
      {{"BRK B", "5", "LMT", "@", "410"}, "'BRK B' 5 LMT @ 410"},
      {{"mode=a\tb", "x"}, "'mode=a\tb' x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orderLangText(c.words), c.text);
    // What the text parses into keeps each word whole.
    if (c.words.size() >= 3) {
      EXPECT_EQ(OrderLang().parse(orderLangText(c.words)).symbol, upper(c.words[0]));
    }
  }
}

}  // namespace
}  // namespace quorvex::host
