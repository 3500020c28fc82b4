/*
 * Pins down the text and number helpers that turn typed symbols into broker contracts, turn
 * contracts back into lookup keys, format prices, and poll a condition inside a coroutine. Most
 * tests run a table of inputs and expected results, with a trace that names the failing row. The
 * contract tests lean on each other: the builders' contracts are the expected results of parsing
 * and also the inputs of the key functions, and a round trip joins the two directions. The polling
 * tests count the looks taken on an io_context, so they check when a poll stops as well as its
 * answer.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "hobkit/blocking.hpp"
#include "quorvex/host/helpers.hpp"
#include "support/await.hpp"

namespace host = quorvex::host;
using host::Value;

namespace {

// Takes the contract by value and hands the changed copy back, so a table row can fill in an id
// and a local symbol within one expression.
ib::Contract with(ib::Contract c, std::int64_t conId, std::string localSymbol) {
  c.conId = conId;
  c.localSymbol = std::move(localSymbol);
  return c;
}

}  // namespace

TEST(ContractForName, ReadsEveryTypedForm) {
  // A typed future fills either the month or the local symbol, hence the default for the last
  // argument. A one-digit year stays a local symbol ("/ESM5" gives "ESM5" and no month), while two
  // digits are resolved to a month: "/ESM25" gives 202506.
  auto fut = [](std::string sym, std::string month, std::string exch, std::string local = "") {
    auto c = ib::Future(std::move(sym), std::move(month), std::move(exch));
    c.localSymbol = std::move(local);
    return c;
  };
  struct Case {
    std::string text;
    ib::Contract want;
  };
  // Option texts end in eight strike digits that count thousandths: 00155000 is 155.0 and 06010500
  // is 6010.5. The root becomes the trading class, so SPXW gives symbol SPX with class SPXW. For
  // futures options the class comes from the suffix after the dash and stays empty without one.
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
    // The streamed text is evaluated only when the comparison fails, so the second parse costs
    // nothing on a pass.
    EXPECT_EQ(host::contractForName(c.text), c.want) << ib::toValue(host::contractForName(c.text)).dump();
  }
}

TEST(ContractForName, RefusesTextThatNamesNoContract) {
  // Some of these differ little from accepted text: "BRK B" parses, but two spaces or a digit in
  // the second word do not. Digits alone are a contract id, and the last entry, twenty digits
  // long, exceeds what a signed 64-bit integer holds.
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
  // An option's key drops the padding of its local symbol and writes the strike in thousandths
  // over eight digits, so 12.5 becomes 00012500. A future given by month gets the same key as one
  // given by local symbol: 202506 turns into M5. A futures option names its class only where it
  // differs from the symbol, so EW3 is appended and ES is not. A spread's legs read as sign, ratio
  // and contract id.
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
         // Called on the spot, so that a contract set field by field still fits in a table row.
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
  // Only texts already in key form belong here. "/ESM25" would parse but come back as "/ESM5",
  // because a month is keyed with a one-digit year.
  for (const char* text : {"AAPL", "VIX", "SPY240412C00500000", "SPXW240412C05000000", "/ES250620P06000000",
                           "/ES250620P06000000-EW3", "/ESM5", "/ES"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(host::lookupKey(host::contractForName(text)), text);
  }
}

TEST(StandardClassKey, OptionsAreKeyedAsTheirUnderlyingsOwnClass) {
  // Differs from the lookup key in dropping the trading class: SPXW is keyed under SPX, and an EW3
  // option loses its suffix. Contracts that are not options with their fields set get the same key
  // as from lookupKey.
  const std::pair<ib::Contract, std::string> cases[] = {
      {ib::Option("SPX", "20240412", 5000, "C", "SMART", "SPXW"), "SPX240412C05000000"},
      {ib::Option("SPY", "20240412", 500, "P", "SMART", "SPY"), "SPY240412P00500000"},
      {ib::Option("spy", "20240412", 500, "P"), "SPY240412P00500000"},
      {ib::FuturesOption("ES", "20250620", 6000, "C", "CME", "EW3"), "/ES250620C06000000"},
      {ib::FuturesOption("ES", "20250620", 6010.5, "P", "CME", "ES"), "/ES250620P06010500"},
      // not an option with its fields: the quote key
      {with(ib::Option("SPY", "", 0, ""), 9, "SPY   240412C00500000"), "SPY240412C00500000"},
      {ib::Future("ES", "202506", "CME"), "/ESM5"},
      {ib::Stock("AAPL"), "AAPL"},
  };
  for (const auto& [contract, key] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(host::standardClassKey(contract), key);
  }
}

TEST(NameForContract, FirstWordIsTheSymbolOrKey) {
  EXPECT_EQ(host::nameForContract(with(ib::Stock("AAPL"), 101, "AAPL")), "AAPL");
  EXPECT_EQ(host::nameForContract(ib::Option("SPY", "20240412", 500, "C", "SMART", "SPY")), "SPY240412C00500000");
  // The legs have the same form as in the lookup key but are set apart by spaces, which leaves the
  // bare symbol as the first word.
  EXPECT_EQ(host::nameForContract(ib::Bag("SPY", {{1001, 1, "BUY", "SMART"}, {1002, 1, "SELL", "SMART"}})),
            "SPY spread +1x1001 -1x1002");
}

TEST(ExpandSymbols, ExpandsBracesAndNormalises) {
  // Blank words vanish, while an empty alternative inside braces counts: "x{,y}" gives both X and
  // XY. Patterns such as "spy*" and "[" pass through here although contractForName refuses them.
  std::vector<std::string> words = {"aapl", "{msft,goog}", ":3", "  two   words ", "", "x{,y}", "spy*", "["};
  // The parentheses around the expected vector keep the preprocessor from splitting its braced
  // list into separate macro arguments at the commas.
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
  // Being set is not the same as being truthy: zero and the empty string count as set, while NaN
  // counts as absent even when wrapped in a Value or an optional.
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
  // A NaN in front is the hard case: comparisons with NaN are false, so a search that took it as
  // its first best would never move on. Here 505 is 1 away and 500 is 4 away, giving position 2.
  EXPECT_EQ(host::find_nearest({nan, 500, 505}, 504.0), 2u);
  EXPECT_EQ(host::find_nearest({500, nan, 505}, 499.0), 0u);
  // With no known value the answer is position 0, not an exception, so a caller cannot tell this
  // from a real match at the front.
  EXPECT_EQ(host::find_nearest({nan, nan}, 1.0), 0u);
}

TEST(FmtPrice, TwoDecimalsWithSeparators) {
  EXPECT_EQ(host::fmtPrice(1234.5), "1,234.50");
  EXPECT_EQ(host::fmtPrice(-3), "-3.00");
  // 0.125 is exact in binary, so this is a true tie; most decimal fractions are not and would not
  // exercise the rule.
  EXPECT_EQ(host::fmtPrice(0.125), "0.12");  // half-even, like Python
  EXPECT_EQ(host::fmtPrice(std::numeric_limits<double>::quiet_NaN()), "nan");
  // Huge numbers are not spelled out: scientific at the tables' display precision.
  EXPECT_EQ(host::fmtPrice(9999999999999998.0), "9,999,999,999,999,998.00");
  // The switch to scientific form starts at exactly 1e16; the value in the line before is the
  // nearest double below it.
  EXPECT_EQ(host::fmtPrice(1e16), "1.000000e+16");
  EXPECT_EQ(host::fmtPrice(-1.7976931348623157e308), "-1.797693e+308");
  EXPECT_EQ(host::fmtPrice(1e-300), "0.00");
}

TEST(Upper, UpperCasesEveryLetterOfUtf8Text) {
  struct Case {
    const char* in;
    const char* out;
  };
  // When adding rows with byte escapes, note that a hex escape swallows any hex digits after it.
  // The letters following one here are z and x, which end the escape; an a to f would become part
  // of it.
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

// How many looks a poll takes and what it answers, for each way of testing its bound. `trueAt`
// is the look (counted from 1) at which the predicate first gives true; 0 for never.
TEST(PollUntil, LooksUntilTrueOrTheBound) {
  using namespace std::chrono_literals;
  using host::PollBound;
  struct Case {
    const char* what;
    PollBound where;
    int trueAt;
    std::chrono::milliseconds interval, bound;
    bool want;
    int looks;
  };
  // With 1ms pauses and a 5ms bound, looks fall at 0 to 5ms, six in all; testing the bound first
  // drops the one at 5ms. With 2ms pauses they fall at 0, 2, 4 and 6ms, which makes four. Such
  // exact counts need elapsed time to be the sum of the pauses, since a late wall clock would give
  // fewer looks.
  const Case cases[] = {
      {"true at once", PollBound::AfterLook, 1, 1ms, 5ms, true, 1},
      {"true at once, bound tested first", PollBound::BeforeLook, 1, 1ms, 5ms, true, 1},
      {"true after some pauses", PollBound::AfterLook, 3, 1ms, 5ms, true, 3},
      {"true at the look after the last pause", PollBound::AfterLook, 6, 1ms, 5ms, true, 6},
      {"bound reached: one look after the last pause", PollBound::AfterLook, 0, 1ms, 5ms, false, 6},
      {"bound reached, tested first: no look after the last pause", PollBound::BeforeLook, 0, 1ms, 5ms, false, 5},
      {"tested first: true at the last look", PollBound::BeforeLook, 5, 1ms, 5ms, true, 5},
      {"tested first: true only after the last pause is not seen", PollBound::BeforeLook, 6, 1ms, 5ms, false, 5},
      {"a bound between pauses: the pause that passes it is taken", PollBound::AfterLook, 0, 2ms, 5ms, false, 4},
      {"no bound: one look, no pause", PollBound::AfterLook, 0, 1ms, 0ms, false, 1},
      {"a bound below 0: one look, no pause", PollBound::AfterLook, 0, 1ms, -5ms, false, 1},
      {"no bound, tested first: no look", PollBound::BeforeLook, 0, 1ms, 0ms, false, 0},
      {"no bound and no interval: no pause to refuse", PollBound::AfterLook, 0, 0ms, 0ms, false, 1},
  };
  for (const Case& c : cases) {
    boost::asio::io_context ioc;
    int looks = 0;
    const bool got = testsupport::runAwait(
        ioc, host::pollUntil([&] { return ++looks == c.trueAt; }, c.interval, c.bound, c.where));
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(looks, c.looks) << c.what;
  }
}

// A deadline on another clock ends the poll where the bound is tested, long before the pauses
// reach their bound; a value seen at the same look still counts.
TEST(PollUntil, AnExpiredDeadlineEndsIt) {
  using namespace std::chrono_literals;
  boost::asio::io_context ioc;
  int looks = 0;
  // Reads the shared counter instead of a clock, so the deadline expires at a known look.
  auto afterThirdLook = [&] { return looks >= 3; };
  EXPECT_FALSE(testsupport::runAwait(ioc, host::pollUntil([&] { return ++looks == 0; }, 1ms, 24h,
                                                          host::PollBound::AfterLook, afterThirdLook)));
  EXPECT_EQ(looks, 3);

  // Both lambdas hold the counter by reference, so without this reset the deadline would already
  // have passed at the first look.
  looks = 0;
  EXPECT_TRUE(testsupport::runAwait(ioc, host::pollUntil([&] { return ++looks == 3; }, 1ms, 24h,
                                                         host::PollBound::AfterLook, afterThirdLook)));
  EXPECT_EQ(looks, 3);
}

// What the predicate throws, a pause that would never reach the bound, and the cancellation of
// a pause all reach the caller; a cancelled poll looks no more.
TEST(PollUntil, ErrorsAndCancellationPassThrough) {
  using namespace std::chrono_literals;
  {
    boost::asio::io_context ioc;
    int looks = 0;
    auto failAtSecond = [&]() -> bool {
      if (++looks == 2) throw std::runtime_error("no record");
      return false;
    };
    EXPECT_THROW(testsupport::runAwait(ioc, host::pollUntil(failAtSecond, 1ms, 5ms)), std::runtime_error);
    EXPECT_EQ(looks, 2);
    // Zero-length pauses would never add up to 5ms, so the poll is refused. The same interval with
    // a zero bound is accepted in the table above, as no pause is needed there.
    EXPECT_THROW(testsupport::runAwait(ioc, host::pollUntil([] { return false; }, 0ms, 5ms)), std::invalid_argument);
  }

  boost::asio::io_context ioc;
  boost::asio::cancellation_signal stop;
  int looks = 0;
  bool done = false;
  std::exception_ptr failure;
  // The slot travels with the completion handler, which is how a signal emitted from outside
  // reaches the pause within the coroutine.
  boost::asio::co_spawn(ioc, host::pollUntil([&] { return ++looks == 0; }, 1h, 2h),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, bool) {
                          failure = e;
                          done = true;
                        }));
  // Runs only what is ready, without waiting for the timer. The pending pause keeps the context
  // from stopping, so it can be polled again without a restart.
  ioc.poll();  // the first look, then a pause of an hour
  EXPECT_EQ(looks, 1);
  ASSERT_FALSE(done);
  stop.emit(boost::asio::cancellation_type::all);
  // Lets the cancelled pause resume the coroutine and the completion handler run.
  ioc.poll();
  ASSERT_TRUE(done);
  EXPECT_TRUE(hobkit::blocking::isCancellation(failure));
  EXPECT_EQ(looks, 1);
}
