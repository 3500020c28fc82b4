// Order Lang: the order text of `buy` and `scale`.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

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

// Every order price goes on its contract's grid by its exact decimal value, on the side that does
// not pass it: a buy's limit (and a sale's stop) at or below the price given, a sale's limit (and
// a buy's stop) at or above it. A price on the grid stays; a tie is no matter of binary
// fractions; an option's step widens at its band's edge; a credit goes the same way on the
// number line.
TEST(OrderLang, APriceGoesOnTheGridNeverPastThePriceGiven) {
  const ib::PriceGrid cents = ib::PriceGrid::uniform(0.01);
  const ib::PriceGrid future = ib::PriceGrid::uniform(0.25);
  const ib::PriceGrid stockOption({{0.0, 0.01}, {3.0, 0.05}});
  const ib::PriceGrid indexOption({{0.0, 0.05}, {3.0, 0.10}});
  const ib::PriceGrid futuresOption({{0.0, 0.05}, {5.0, 0.25}});
  struct Case {
    const char* grid;
    const ib::PriceGrid* on;
    const char* typed;
    const char* down;  // a buy's limit
    const char* up;    // a sale's limit
  };
  const Case cases[] = {
      {"cents", &cents, "600.29", "600.29", "600.29"},  // the double 600.2899999999999636 is not the price
      {"cents", &cents, "1.005", "1.00", "1.01"},
      {"cents", &cents, "150.005", "150.00", "150.01"},
      {"cents", &cents, "187.15000000000001", "187.15", "187.16"},
      {"cents", &cents, "187.1", "187.10", "187.10"},
      {"future", &future, "5000.13", "5000.00", "5000.25"},
      {"future", &future, "5000.25", "5000.25", "5000.25"},
      {"future", &future, "0.4", "0.25", "0.50"},
      {"future", &future, "1e3", "1000.00", "1000.00"},
      {"stock option", &stockOption, "2.99", "2.99", "2.99"},
      {"stock option", &stockOption, "2.995", "2.99", "3.00"},
      {"stock option", &stockOption, "3.00", "3.00", "3.00"},
      {"stock option", &stockOption, "3.01", "3.00", "3.05"},
      {"stock option", &stockOption, "3.05", "3.05", "3.05"},
      {"stock option", &stockOption, "3.07", "3.05", "3.10"},
      {"index option", &indexOption, "2.97", "2.95", "3.00"},
      {"index option", &indexOption, "3.05", "3.00", "3.10"},
      {"futures option", &futuresOption, "4.95", "4.95", "4.95"},
      {"futures option", &futuresOption, "4.97", "4.95", "5.00"},
      {"futures option", &futuresOption, "5.00", "5.00", "5.00"},
      {"futures option", &futuresOption, "5.10", "5.00", "5.25"},
      {"futures option", &futuresOption, "5.25", "5.25", "5.25"},
      {"futures option", &futuresOption, "15.30", "15.25", "15.50"},
      {"credit, cents", &cents, "-1.005", "-1.01", "-1.00"},
      {"credit, stock option", &stockOption, "-3.02", "-3.05", "-3.00"},
      {"credit, cents", &cents, "-2.50", "-2.50", "-2.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.grid, c.typed));
    const Decimal typed = Decimal::parse(c.typed);
    EXPECT_EQ(onGrid(typed, *c.on, limitSide(true)).str(), c.down);
    EXPECT_EQ(onGrid(typed, *c.on, limitSide(false)).str(), c.up);
    // A stop goes the other way: a buy's triggers no earlier than asked.
    EXPECT_EQ(onGrid(typed, *c.on, stopSide(true)).str(), c.up);
    EXPECT_EQ(onGrid(typed, *c.on, stopSide(false)).str(), c.down);
    // As sent: the double nearest the grid's decimal.
    if (typed.negative() == false) {
      EXPECT_EQ(checkOnPriceStep(typed, *c.on, GridSide::Down, "limit price", c.typed),
                Decimal::parse(c.down).toDouble());
    }
  }

  // A price the console computed goes by the decimal it stands for: 0.1 + 0.2 is 0.3, and
  // 1.01 + 0.01 is 1.02, whichever way the sum's binary form leans.
  EXPECT_EQ(onGrid(0.1 + 0.2, cents, GridSide::Up), 0.3);
  EXPECT_EQ(onGrid(0.1 + 0.2, cents, GridSide::Down), 0.3);
  EXPECT_EQ(onGrid(1.01 + 0.01, cents, GridSide::Down), 1.02);
  EXPECT_EQ(onGrid((15.25 + 16.0) / 2, futuresOption, GridSide::Down), 15.5);
  EXPECT_EQ(onGrid((15.25 + 15.75) / 2, futuresOption, GridSide::Down), 15.5);
  EXPECT_EQ(onGrid((15.25 + 15.5) / 2, futuresOption, GridSide::Up), 15.5);

  // Less than one step of the grid's finest band is no price, on either side of 0; the word is
  // named as typed.
  for (const char* word : {"0.04", "0.049999", "-0.04"}) {
    SCOPED_TRACE(word);
    try {
      checkOnPriceStep(Decimal::parse(word), futuresOption, GridSide::Down, "limit price", word);
      ADD_FAILURE() << "taken";
    } catch (const OrderLangError& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("limit price '{}' is less than one price step of the contract (0.05)", word));
    }
  }
  EXPECT_EQ(checkOnPriceStep(Decimal::parse("0.05"), futuresOption, GridSide::Down, "limit price", "0.05"), 0.05);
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
