/*
 * Runs the info command on the simulated market and checks its three outputs: the returned
 * mapping, the captured log lines and the captured tables. The fixture makes a quote live and then
 * blanks its record, so that a test writes ticker values, averages, history or indicators itself
 * and reads back what the next run makes of them. The record is changed in place between runs, and
 * the captures are cleared before a run whose lines are counted. The dump and septile helpers are
 * called directly, without a host, and a derived fixture adds a spread with two stock legs.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hobkit/frame.hpp"
#include "hobkit/pytext.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/quotes/info.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/quotestats.hpp"
#include "quorvex/microind.hpp"
#include "support/common.hpp"

namespace quorvex::test {
namespace {

namespace info = cmds::quotes::info;
using testsupport::kNaN;
using testsupport::kInf;

// The usual order in a test is one call of fresh, then for each case a change to the record it
// returned and a call of item. Only fresh blanks the record; item leaves it alone, so values set
// in one case stay until the next one overwrites them.
class InfoTest : public QuotesTest {
 protected:
  // The live quote of `key` after the broker delivered its first values, with every market
  // value then set to not known yet, its statistics fresh and its indicators removed, so that
  // a test sets exactly what it examines. The market is not stepped afterwards, so nothing
  // changes the record between the test's settings and its run.
  host::ITicker& fresh(const std::string& key) {
    // The first run makes the quote live; the broker's first values arrive during the second.
    run("info " + key);
    run("info " + key);
    auto rec = state().quoteState.get(key);
    // An EXPECT, because the fatal ASSERT macros of GoogleTest can only be used in functions that
    // return void.
    EXPECT_NE(rec, nullptr) << key;
    // Copied out first because the next assignment replaces the whole ticker, contract included.
    // The contract is then put back, so the record still names what it quotes.
    const ib::Contract contract = rec->contract();
    *rec->ticker = ib::BrokerTicker{};
    rec->ticker->contract = contract;
    rec->ema = rec->emaTradeRate = rec->emaVolumeRate = rec->emaIV = rec->emaDelta = host::EmaSet{};
    rec->quoteflow = host::QuoteFlow{};
    rec->history = microind::RingBuffer(host::ITicker::kHistorySize);
    // With these three maps empty the report has no atr, rsi or nine key, and a test adds only the
    // indicators it wants to see.
    rec->atrs.clear();
    rec->rsis.clear();
    rec->nines.clear();
    log.clear();
    tables.clear();
    // The reference is good only as long as quoteState holds this record, so a test must not erase
    // the key and go on using it.
    return *rec;
  }

  // The item of the one contract `info key` reports.
  Value item(const std::string& key) {
    // Clearing first means that the lines and tables a test looks at afterwards come from this one
    // run. Pointers obtained from table before this call must not be used after it.
    log.clear();
    tables.clear();
    Value r = run("info " + key);
    EXPECT_EQ(r["items"].size(), 1u) << r.dump();
    // With no item the answer is a null Value, so the caller's own checks fail instead of an empty
    // array being indexed.
    return r["items"].empty() ? Value() : r["items"][0];
  }

  std::vector<std::string> infoLines() { return messages(Level::info); }
  // The info lines that begin with `head`.
  std::vector<std::string> linesStarting(std::string_view head) {
    std::vector<std::string> out;
    for (const auto& m : infoLines())
      if (m.rfind(head, 0) == 0) out.push_back(m);
    return out;
  }
  // Compares whole messages, not parts of them, so a line with anything added at its end does not
  // count.
  bool logged(std::string_view line) {
    auto lines = infoLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The keys of a mapping, in order.
  static std::vector<std::string> keys(const Value& m) {
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
    return out;
  }
  // The entries of `m` under `names` that are present, as one mapping (NaN dumps as null).
  static std::string picked(const Value& m, const std::vector<std::string>& names) {
    // Entries are added in the order of the names, so the text does not depend on where the item
    // holds them. A key that is missing is left out, which keeps it apart from one holding NaN,
    // shown as null.
    Value out = Value::object();
    for (const auto& n : names)
      if (m.contains(n)) out[n] = m[n];
    return out.dump();
  }

  // Returns the first table printed under exactly this title, or null when there is none. The
  // pointer leads into the capture and does not outlive its next clear.
  const hobkit::frame::Capture::Printed* table(std::string_view title) {
    for (const auto& t : tables.tables())
      if (t.title == title) return &t;
    return nullptr;
  }

  // An option quote of SPY (a listed contract of the simulated market).
  std::string option() { return listedOption("SPY", "STK", "SPY"); }
};

// ---------------------------------------------------------------- identity and result

TEST_F(InfoTest, ReportsTheContractsIdentityItsItemAndTheFilteredTickerDump) {
  // The step comes before fresh; made afterwards, it could overwrite the values set below.
  th.sim().step();
  host::ITicker& rec = fresh("AAPL");
  using namespace std::chrono;
  // Both times are set to the same moment, so that the dump can show one of them kept and the
  // other gone.
  rec.ticker->created = rec.ticker->time = sys_days{year{2024} / 4 / 10} + hours(14) + minutes(30);
  Value r = run("info aapl");

  EXPECT_EQ(r["contracts"].dump(), R"([{"symbol":"AAPL","secType":"STK","conId":1001,"primaryExchange":"NASDAQ"}])");
  ASSERT_EQ(r["items"].size(), 1u);
  EXPECT_EQ(keys(r)[0], "contracts");
  EXPECT_EQ(keys(r)[1], "items");
  const Value& it = r["items"][0];
  const auto itemKeys = keys(it);
  ASSERT_GE(itemKeys.size(), 3u);
  // Only the first three keys are fixed here; the ones that follow depend on what is known of the
  // quote.
  EXPECT_EQ((std::vector<std::string>(itemKeys.begin(), itemKeys.begin() + 3)),
            (std::vector<std::string>{"symbol", "conId", "secType"}));
  EXPECT_EQ(it["symbol"], "AAPL");
  EXPECT_EQ(it["conId"], 1001);

  EXPECT_TRUE(logged("Inbound Contracts:\n[Contract(conId=1001, symbol='AAPL', secType='STK', localSymbol='AAPL')]"));
  EXPECT_TRUE(logged("Qualified Contracts:\n[Contract(conId=1001, symbol='AAPL', secType='STK', localSymbol='AAPL')]"));
  // The dump: absent fields (created, cleared before it; the greeks) are gone, the rest stays.
  auto dumps = linesStarting("Ticker:\n");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind("Ticker:\nTicker(contract=Contract(conId=1001, symbol='AAPL'", 0), 0u);
  EXPECT_NE(dumps[0].find(", time='2024-04-10T14:30:00Z', bid=nan,"), std::string::npos) << dumps[0];
  EXPECT_EQ(dumps[0].find("None"), std::string::npos);
  EXPECT_EQ(dumps[0].find("created"), std::string::npos);
  EXPECT_EQ(dumps[0].find("Greeks"), std::string::npos);
  // The run clears this field on the live record itself, not just in the text it prints.
  EXPECT_FALSE(rec.ticker->created.has_value());
}

TEST_F(InfoTest, WordsThatResolveToNothingOrTwiceAreHandledInOrder) {
  struct Case {
    const char* line;
    std::vector<std::string> reported;  // conId of each item, as text
    std::size_t contracts;
  };
  // In the last case the braces stand for two words, so the line reads MSFT, AAPL, MSFT; the
  // second MSFT is dropped and the first keeps its place. An unknown word does not stop the words
  // after it.
  const std::vector<Case> cases = {
      {"info", {}, 0},
      {"info NOSUCH", {}, 0},
      {"info NOSUCH MSFT", {"MSFT"}, 1},
      {"info AAPL aapl", {"AAPL"}, 1},  // one word, in any case
      // a word given again is reported once, at its first place
      {"info MSFT {AAPL,MSFT}", {"MSFT", "AAPL"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    Value r = run(c.line);
    // A run that failed gives no object, and indexing it would hide the reason; the last message
    // logged is shown instead.
    ASSERT_TRUE(r.is_object()) << "the run failed: " << (log.messages().empty() ? "" : log.messages().back());
    EXPECT_EQ(r["contracts"].size(), c.contracts);
    // Items are compared by their symbol and in order, so a right set in the wrong order fails.
    std::vector<std::string> reported;
    for (const auto& it : r["items"]) reported.push_back(it["symbol"]);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(linesStarting("Ticker:").size(), c.reported.size());
  }
  log.clear();
  // Without any word the answer still has both keys, each with an empty array, and both contract
  // lines are logged.
  EXPECT_EQ(run("info"), Value::parse(R"({"contracts": [], "items": []})"));
  EXPECT_TRUE(logged("Inbound Contracts:\n[]"));
  EXPECT_TRUE(logged("Qualified Contracts:\n[]"));
}

// A row of the quote list whose quote has gone resolves without becoming live again: it is
// listed among the contracts, not reported, and one warning says so; the line fails.
TEST_F(InfoTest, AContractWithoutALiveQuoteIsListedButNotReported) {
  run("add AAPL");
  // Erasing takes away only the live quote. The row added above stays in the list, so :0 still
  // resolves to AAPL.
  ASSERT_TRUE(state().quoteState.erase("AAPL"));
  log.clear();
  // The counter runs on over the life of the host, so the test compares it with its value just
  // before the line.
  const std::size_t failures = th->dispatch().d.failures();
  Value r = run("info :0");
  ASSERT_EQ(r["contracts"].size(), 1u);
  EXPECT_EQ(r["contracts"][0]["symbol"], "AAPL");
  EXPECT_EQ(r["items"], Value::array());
  EXPECT_TRUE(linesStarting("Ticker:").empty());
  EXPECT_EQ(messages(Level::warning),
            std::vector<std::string>{"[:0] No live quote of AAPL to report on; add it first"});
  EXPECT_TRUE(messages(Level::error).empty());
  EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
}

// A word that gives no report fails the line with one warning naming it and what info takes:
// a row the list does not have names the rows it has; a word given many times is looked up and
// warned about once.
TEST_F(InfoTest, AWordWithoutAReportIsWarnedAboutOnce) {
  const std::string takes =
      "No contract found: info takes a symbol (AAPL, /ES), a compact option symbol, a contract id or a row :N of "
      "the quote list";
  // The warnings of info itself, apart from the broker's one line for each symbol it does not
  // know ("Unknown contract: ...").
  auto check = [&](const std::string& line, const std::vector<std::string>& warnings, std::size_t items) {
    // One of the lines is 140,004 characters long, four for the command and seven for each of
    // 20,000 words, so the trace shows only its beginning.
    SCOPED_TRACE(line.substr(0, 60));
    log.clear();
    const std::size_t failures = th->dispatch().d.failures();
    Value r = run(line);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["items"].size(), items);
    std::vector<std::string> own;
    std::size_t broker = 0;
    for (const auto& w : messages(Level::warning)) {
      if (w.rfind("Unknown contract: ", 0) == 0)
        ++broker;
      else
        own.push_back(w);
    }
    EXPECT_EQ(own, warnings);
    // One broker warning at most, even for the word given 20,000 times, shows that it was looked
    // up once. It is not exactly one, because a line with only a row number asks the broker
    // nothing.
    EXPECT_LE(broker, 1u);
    EXPECT_TRUE(messages(Level::error).empty());
    // A line counts as one failure however many of its words gave no report; the last line below
    // has two such words.
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  };
  check("info :9", {"[:9] No such row: the quote list is empty"}, 0);
  std::string many = "info";
  for (int i = 0; i < 20'000; ++i) many += " NOSUCH";
  check(many, {"[NOSUCH] " + takes}, 0);
  run("add AAPL MSFT");
  // The warnings follow the order in which the words first appear, and the repeated NOSUCH and :9
  // add none. AAPL still gives its item although the line as a whole fails.
  check("info :9 NOSUCH AAPL NOSUCH :9", {"[:9] No such row: the quote list has rows :0 to :1", "[NOSUCH] " + takes},
        1);
}

// Nothing known yet: every market value NaN. The run answers at once; sizes that are not known
// are left out rather than ending the run, and an unknown halt state is not a halt.
TEST_F(InfoTest, AQuoteWithNothingKnownYetIsReportedWithItsUnknownValues) {
  host::ITicker& rec = fresh("MSFT");
  // Without any exchange letters the tick line would stop after the price change, and the unknown
  // size would not be shown.
  rec.ticker->bidExchange = "PQ";  // a size line that shows the unknown size
  Value it = item("MSFT");
  // NaN is not equal to zero, so it passes the test for a value that is set, and these keys are
  // present. Sizes are reported as whole numbers, which NaN cannot become, so they are missing in
  // the loop below.
  for (const char* key : {"bid", "ask", "last", "spread", "histVolatility", "impliedVolatility", "volatilityChange"}) {
    ASSERT_TRUE(it.contains(key)) << key;
    EXPECT_TRUE(std::isnan(it[key].get<double>())) << key;
  }
  for (const char* key : {"bidSize", "askSize", "lastSize", "volume", "openInterest", "halted", "stats"})
    EXPECT_FALSE(it.contains(key)) << key;
  // RISING needs the implied value to be above the historical one. A comparison with NaN is false,
  // so the trend falls to FALLING, as it also does for two equal values.
  EXPECT_EQ(it["volatilityTrend"], "FALLING");
  EXPECT_TRUE(logged("[MSFT] Last: $nan x nan"));
  EXPECT_TRUE(logged("[MSFT] BID tick FLAT ($nan) @ $nan x nan on 2 exchanges"));
  EXPECT_TRUE(logged("[MSFT] Spread: $nan (± $nan)"));
  EXPECT_TRUE(messages(Level::warning).empty());
}

TEST(InfoDump, DropsEveryFieldHoldingAnAbsentValue) {
  struct Case {
    const char* text;
    const char* kept;
  };
  // The text is handled as pieces between commas, with no regard for brackets or quotes. A piece
  // that contains =None goes as a whole, so the type name is lost with a first field, the closing
  // bracket with a last one, and a quoted text that happens to contain =None goes too.
  const std::vector<Case> cases = {
      {"T(a=1, b=None, c=2)", "T(a=1, c=2)"},
      {"T(a=None, b=2)", " b=2)"},
      {"T(a=1, b=None)", "T(a=1"},
      {"T(a='x=None here', b=3)", " b=3)"},
      {"T(a=[1, 2], b=None)", "T(a=[1, 2]"},
      {"no commas", "no commas"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(info::withoutAbsent(c.text), c.kept) << c.text;
}

TEST(InfoDump, TheTickerTextNamesEveryFieldWithAbsentOnesAsNone) {
  ib::BrokerTicker t;
  t.contract = ib::Stock("AAPL");
  t.contract.conId = 1001;
  t.contract.localSymbol = "AAPL";
  t.bid = 187.5;
  t.bidExchange = "PQ";
  ib::OptionGreeks g;
  g.delta = 0.5;
  t.modelGreeks = g;
  const std::string text = info::tickerText(t);
  // Fields never set show in two ways: the times are absent and print None, while a size is a
  // number and prints nan. Only the first kind is removed by withoutAbsent.
  EXPECT_EQ(text.rfind("Ticker(contract=Contract(conId=1001, symbol='AAPL', secType='STK', localSymbol='AAPL'), "
                       "time=None, created=None, bid=187.5, bidSize=nan,",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(", bidExchange='PQ', "), std::string::npos);
  EXPECT_NE(text.find(", bidGreeks=None, "), std::string::npos);
  EXPECT_NE(text.find("'delta': 0.5"), std::string::npos);
  // The ending is exactly 25 characters: 12 for each of the two empty lists with its comma and
  // name, and one for the closing bracket.
  EXPECT_EQ(text.substr(text.size() - 25), ", domBids=[], domAsks=[])");
}

TEST(InfoSeptiles, CutTheSortedValuesIntoSevenPartsOfEqualRank) {
  // Cut point k lies at position k * (n - 1) / 7 of the sorted values. With eight values that is a
  // whole step each time, giving 2 to 7; with the two values 0 and 7 it is k sevenths of the way
  // between them, giving 1 to 6.
  EXPECT_EQ(info::septiles({8, 1, 7, 2, 6, 3, 5, 4}), (std::vector<double>{2, 3, 4, 5, 6, 7}));
  // Interpolated between neighbours: two values give six points evenly between them.
  auto two = info::septiles({0, 7});
  EXPECT_EQ(two, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(info::septiles({5, 5, 5}), (std::vector<double>(6, 5.0)));
  // At least two values are needed. The report must therefore deal with a shorter history without
  // letting this exception end the run.
  EXPECT_THROW(info::septiles({1}), std::invalid_argument);
  EXPECT_THROW(info::septiles({}), std::invalid_argument);
}

// ---------------------------------------------------------------- quote fields

TEST_F(InfoTest, QuoteFieldsAreCopiedWhenTheyPassTheTruthTest) {
  struct Case {
    const char* name;
    double bid, ask, last, bidSize, askSize, lastSize, volume, openInterest;
    const char* expected;  // the quote-field keys present (NaN dumps as null)
  };
  // A price counts as set when it is not zero, so NaN passes and also makes the spread NaN. The
  // spread needs both sides and may be negative. A size must be finite as well, and is cut toward
  // zero: 2.7 becomes 2 and -2.7 becomes -2.
  const std::vector<Case> cases = {
      {"all set", 100.25, 100.5, 100.5, 2.7, 3, 100, 1e6, 12,
       R"({"bid":100.25,"ask":100.5,"last":100.5,"spread":0.25,"bidSize":2,"askSize":3,"lastSize":100,)"
       R"("volume":1000000,"openInterest":12})"},
      {"zero bid is unset", 0, 101, 0, 0, 5, 0, 0, 0, R"({"ask":101.0,"askSize":5})"},
      {"zero ask is unset", 99, 0, 99.5, 1, 0, 1, 0, 0, R"({"bid":99.0,"last":99.5,"bidSize":1,"lastSize":1})"},
      {"crossed quote", 101, 100, 0, 0, 0, 0, 0, 0, R"({"bid":101.0,"ask":100.0,"spread":-1.0})"},
      {"unknown bid passes", kNaN, 100, 0, 0, 0, 0, 0, 0, R"({"bid":null,"ask":100.0,"spread":null})"},
      {"sizes not finite are unset", 1, 2, 0, kNaN, kInf, -kInf, kNaN, kInf, R"({"bid":1.0,"ask":2.0,"spread":1.0})"},
      {"negative fraction cut toward zero", 0, 0, 0, -2.7, 0, 0, 0, 0, R"({"bidSize":-2})"},
  };
  host::ITicker& rec = fresh("AAPL");
  ib::BrokerTicker& t = *rec.ticker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All eight fields are written in each round, because the record is shared by the cases and
    // would otherwise carry values over.
    t.bid = c.bid, t.ask = c.ask, t.last = c.last;
    t.bidSize = c.bidSize, t.askSize = c.askSize, t.lastSize = c.lastSize;
    t.volume = c.volume, t.openInterest = c.openInterest;
    Value it = item("AAPL");
    EXPECT_EQ(picked(it, {"bid", "ask", "last", "spread", "bidSize", "askSize", "lastSize", "volume", "openInterest"}),
              c.expected);
  }
}

TEST_F(InfoTest, VolatilityLinesAndTheirTrend) {
  struct Case {
    const char* name;
    double hv, iv;
    std::vector<std::string> lines;
    const char* keys;
  };
  // The change is measured against the smaller of the two values: from 0.5 down to 0.25 it is 0.25
  // / 0.25, or 100 percent and not 50, the same as for the rise. Trend and change appear only when
  // both volatilities are set; a zero leaves just the line of the other one.
  const std::vector<Case> cases = {
      {"rising",
       0.25,
       0.5,
       {"[AAPL] Historical Volatility: 0.25", "[AAPL] Implied Volatility: 0.50", "[AAPL] Volatility: RISING (100.00 %)"},
       R"({"histVolatility":0.25,"impliedVolatility":0.5,"volatilityTrend":"RISING","volatilityChange":100.0})"},
      {"falling",
       0.5,
       0.25,
       {"[AAPL] Historical Volatility: 0.50", "[AAPL] Implied Volatility: 0.25", "[AAPL] Volatility: FALLING (100.00 %)"},
       R"({"histVolatility":0.5,"impliedVolatility":0.25,"volatilityTrend":"FALLING","volatilityChange":100.0})"},
      {"equal",
       0.3,
       0.3,
       {"[AAPL] Historical Volatility: 0.30", "[AAPL] Implied Volatility: 0.30", "[AAPL] Volatility: FALLING (0.00 %)"},
       R"({"histVolatility":0.3,"impliedVolatility":0.3,"volatilityTrend":"FALLING","volatilityChange":0.0})"},
      {"only historical", 0.2, 0, {"[AAPL] Historical Volatility: 0.20"}, R"({"histVolatility":0.2})"},
      {"only implied", 0, 0.2, {"[AAPL] Implied Volatility: 0.20"}, R"({"impliedVolatility":0.2})"},
      {"neither", 0, 0, {}, "{}"},
  };
  host::ITicker& rec = fresh("AAPL");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.ticker->histVolatility = c.hv;
    rec.ticker->impliedVolatility = c.iv;
    Value it = item("AAPL");
    // Counting the lines of all three kinds catches one that should not be there, which looking up
    // the expected lines alone would miss.
    EXPECT_EQ(linesStarting("[AAPL] Historical") .size() + linesStarting("[AAPL] Implied").size() +
                  linesStarting("[AAPL] Volatility").size(),
              c.lines.size());
    for (const auto& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    EXPECT_EQ(picked(it, {"histVolatility", "impliedVolatility", "volatilityTrend", "volatilityChange"}), c.keys);
  }
}

TEST_F(InfoTest, TheLastTradeLineShowsAWholeSizeWithoutDecimalsAndAnyOtherAsHeld) {
  struct Case {
    double last, size;
    const char* line;  // empty: no Last line
  };
  // The price is grouped by thousands but the size is not: 12345678 stays as it is. The tick lines
  // differ, showing a size of 1200 as 1,200. A last price of zero means no trade and gives no
  // line, even with a size.
  const std::vector<Case> cases = {
      {188.5, 100.0, "[AAPL] Last: $188.50 x 100"},
      {1234.5, 0.5, "[AAPL] Last: $1,234.50 x 0.5"},
      {188.5, 12345678, "[AAPL] Last: $188.50 x 12345678"},
      {188.5, kNaN, "[AAPL] Last: $188.50 x nan"},
      {188.5, kInf, "[AAPL] Last: $188.50 x inf"},
      {0, 100, ""},
  };
  host::ITicker& rec = fresh("AAPL");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    rec.ticker->last = c.last;
    rec.ticker->lastSize = c.size;
    item("AAPL");
    auto lines = linesStarting("[AAPL] Last:");
    if (*c.line) EXPECT_EQ(lines, std::vector<std::string>{c.line});
    else EXPECT_TRUE(lines.empty());
  }
}

// ---------------------------------------------------------------- spreads, legs and bags

class InfoSpreadTest : public InfoTest {
 protected:
  // A live spread of two live stock legs (AAPL bought, MSFT sold), and its row in the list.
  std::string spreadRow() {
    // Both stocks are made live first, because the legs are built from the contract ids of their
    // quotes.
    run("add AAPL MSFT");
    const auto aapl = state().quoteState.get("AAPL")->contract();
    const auto msft = state().quoteState.get("MSFT")->contract();
    bag = ib::Bag("AAPL", {{aapl.conId, 1, "BUY", "SMART"}, {msft.conId, 2, "SELL", "SMART"}});
    state().addQuoteFromContract(bag);
    return rowOf(host::lookupKey(bag));
  }
  std::string rowOf(const std::string& key) {
    // The position in this list is the number that a :N word refers to, so the row is looked up by
    // key rather than assumed.
    const auto& rows = state().quotesPositional();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].key == key) return ":" + std::to_string(i);
    // The failure is recorded but does not stop the test; the row returned is one that the short
    // list of the test does not have.
    ADD_FAILURE() << "no row for " << key;
    return ":99";
  }
  // Kept so that a test can work out the spread's key again after spreadRow has returned.
  ib::Contract bag;
};

TEST_F(InfoSpreadTest, ASpreadQualifiesItsLegsLogsThemAndTracksThem) {
  const std::string row = spreadRow();
  // Adding the quotes may have logged lines of its own, and the checks below are meant for the
  // info run alone.
  log.clear();
  Value r = run("info " + row);
  ASSERT_EQ(r["items"].size(), 1u) << r.dump();
  const Value& it = r["items"][0];
  EXPECT_EQ(it["secType"], "BAG");
  EXPECT_EQ(it["conId"], 0);  // a spread is reported without an id of its own
  EXPECT_TRUE(logged("Bag has 2 legs:"));
  EXPECT_TRUE(logged("     BUY   1 AAPL (AAPL)"));
  EXPECT_TRUE(logged("    SELL   2 MSFT (MSFT)"));
  // The line is made of action, ratio and contract id for each leg in turn. The same text is
  // returned under bagQuoteSyntax.
  EXPECT_TRUE(logged("BUY 1 1001 SELL 2 1002"));
  EXPECT_EQ(it["bagLegs"].dump(), R"([{"action":"BUY","ratio":1,"conId":1001,"localSymbol":"AAPL"},)"
                                  R"({"action":"SELL","ratio":2,"conId":1002,"localSymbol":"MSFT"}])");
  EXPECT_EQ(it["bagQuoteSyntax"], "BUY 1 1001 SELL 2 1002");
  // The tracked legs: signed ratios, each leg's contract.
  EXPECT_TRUE(logged("[] Tracking Legs (2):"));
  // In the tracked legs the action is folded into the sign of the ratio: a BUY of 1 is 1 and a
  // SELL of 2 is -2. The leg lines above keep the action and the positive ratio apart.
  EXPECT_TRUE(logged("    [ratio  1] Contract(conId=1001, symbol='AAPL', secType='STK', localSymbol='AAPL')"));
  EXPECT_TRUE(logged("    [ratio -2] Contract(conId=1002, symbol='MSFT', secType='STK', localSymbol='MSFT')"));
  // A spread is option-like: its implied-volatility and delta tables are shown.
  EXPECT_NE(table("IV Stats [scores [prev 0.0000000000] [vwap nan]]"), nullptr);

  // Each leg names the spread that holds it.
  item("AAPL");
  EXPECT_TRUE(logged("[AAPL] Bags (1): [[{'conId': 1001, 'ratio': 1, 'action': 'BUY', 'exchange': 'SMART'}, "
                     "{'conId': 1002, 'ratio': 2, 'action': 'SELL', 'exchange': 'SMART'}]]"));
  // A stock: no leg lines and no spread keys.
  EXPECT_TRUE(linesStarting("Bag has").empty());
  // MSFT is a leg of the same spread, yet the leg keys belong to the report of the spread and do
  // not appear in that of a stock.
  Value stock = item("MSFT");
  EXPECT_FALSE(stock.contains("bagLegs"));
  EXPECT_FALSE(stock.contains("bagQuoteSyntax"));
}

TEST_F(InfoSpreadTest, ALegWhoseQuoteIsGoneIsWarnedAboutAndTheOthersStillShow) {
  spreadRow();
  ASSERT_TRUE(state().quoteState.erase("MSFT"));
  // Has to follow the erase, so that it works on a store that no longer holds MSFT.
  state().complyITickersSharedState();
  const std::string row = rowOf(host::lookupKey(bag));
  log.clear();
  Value r = run("info " + row);
  ASSERT_EQ(r["items"].size(), 1u);
  EXPECT_TRUE(logged("    [ratio  1] Contract(conId=1001, symbol='AAPL', secType='STK', localSymbol='AAPL')"));
  // The missing leg gives this one warning, and the report of the spread still comes back as an
  // item.
  EXPECT_EQ(messages(Level::warning), std::vector<std::string>{"    LEG NOT PRESENT"});
}

TEST_F(InfoSpreadTest, ASpreadWithGreeksGetsTheGreeksTable) {
  const std::string row = spreadRow();
  run("info " + row);
  auto rec = state().quoteState.get(host::lookupKey(bag));
  ib::OptionGreeks g;
  g.optPrice = 1.0, g.theta = -0.05, g.delta = 0.5;
  rec->ticker->modelGreeks = g;
  // The run before this one may have printed tables too; clearing here makes sure that the greeks
  // table found below comes from the run with the greeks set.
  log.clear();
  tables.clear();
  Value it = run("info " + row)["items"][0];
  EXPECT_NE(table("Greeks Table"), nullptr);
  EXPECT_EQ(keys(it["greeks"]), std::vector<std::string>{"model"});
}

// ---------------------------------------------------------------- ticks, spread and halt

TEST_F(InfoTest, TickLinesCompareEachSideWithItsPreviousValue) {
  struct Case {
    const char* name;
    const char* side;  // "BID", "ASK" or "LAST"
    double current, prev;
    const char* exchanges;
    double size;
    const char* line;  // empty: no line for that side
  };
  // The change is current minus previous, and a zero on either side means no line. A NaN previous
  // value compares neither above nor below, so the tick is FLAT. Price and size follow only when
  // there are exchange letters, which are counted: ABC makes 3 exchanges.
  const std::vector<Case> cases = {
      {"up with exchanges", "BID", 100.5, 100.25, "ABC", 1200.0, "[AAPL] BID tick UP ($0.25) @ $100.50 x 1,200 on 3 exchanges"},
      {"flat", "BID", 100, 100, "A", 3, "[AAPL] BID tick FLAT ($0.00) @ $100.00 x 3 on 1 exchanges"},
      {"falling ask", "ASK", 100.25, 100.5, "", 5, "[AAPL] ASK tick DOWN ($-0.25)"},
      {"previous not known", "ASK", 100.25, kNaN, "", 5, "[AAPL] ASK tick FLAT ($nan)"},
      {"previous zero", "BID", 100, 0, "A", 1, ""},
      {"current zero", "ASK", 0, 100, "A", 1, ""},
      {"fractional size", "BID", 1234.5, 1234, "AB", 0.5, "[AAPL] BID tick UP ($0.50) @ $1,234.50 x 0.5 on 2 exchanges"},
      {"size not known", "BID", 10, 9, "AB", kNaN, "[AAPL] BID tick UP ($1.00) @ $10.00 x nan on 2 exchanges"},
      {"size infinite", "ASK", 10, 11, "AB", kInf, "[AAPL] ASK tick DOWN ($-1.00) @ $10.00 x inf on 2 exchanges"},
      {"last has no detail", "LAST", 10.01, 10, "", kNaN, "[AAPL] LAST tick UP ($0.01)"},
  };
  host::ITicker& rec = fresh("AAPL");
  ib::BrokerTicker& t = *rec.ticker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero price silences its side, so only the side set below can log a tick. The exchange
    // letters of earlier cases may stay, since they show only on a line that is printed.
    t.bid = t.prevBid = t.ask = t.prevAsk = t.last = t.prevLast = 0;
    const std::string side = c.side;
    if (side == "BID") t.bid = c.current, t.prevBid = c.prev, t.bidExchange = c.exchanges, t.bidSize = c.size;
    if (side == "ASK") t.ask = c.current, t.prevAsk = c.prev, t.askExchange = c.exchanges, t.askSize = c.size;
    // Exchange letters and a size are given on purpose: the LAST line must leave them out,
    // although the other two sides would show them.
    if (side == "LAST") t.last = c.current, t.prevLast = c.prev, t.lastExchange = "XYZ", t.lastSize = 7;
    item("AAPL");
    std::vector<std::string> ticks;
    for (const auto& m : infoLines())
      if (m.find(" tick ") != std::string::npos) ticks.push_back(m);
    if (*c.line) EXPECT_EQ(ticks, std::vector<std::string>{c.line});
    else EXPECT_TRUE(ticks.empty()) << ticks.front();
  }
}

TEST_F(InfoTest, TheSpreadLineNeedsBothSides) {
  host::ITicker& rec = fresh("AAPL");
  rec.ticker->bid = 100.0;
  rec.ticker->ask = 100.5;
  item("AAPL");
  // The second figure is half the spread, the distance of each side from the middle: 0.50 / 2 is
  // 0.25.
  EXPECT_EQ(linesStarting("[AAPL] Spread:"), std::vector<std::string>{"[AAPL] Spread: $0.50 (± $0.25)"});
  rec.ticker->ask = 0;
  item("AAPL");
  EXPECT_TRUE(linesStarting("[AAPL] Spread:").empty());
  EXPECT_TRUE(linesStarting("[AAPL] ASK tick").empty());
}

TEST_F(InfoTest, OnlyAKnownNonZeroHaltValueIsAHalt) {
  struct Case {
    double halted;
    bool isHalted;
  };
  // A halt is a value that is finite and not zero, whatever its sign. Infinity is treated like
  // NaN, as a state that is not known.
  const std::vector<Case> cases = {{1, true}, {2, true}, {-1, true}, {0, false}, {kNaN, false}, {kInf, false}};
  host::ITicker& rec = fresh("AAPL");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.halted);
    rec.ticker->halted = c.halted;
    Value it = item("AAPL");
    if (c.isHalted) {
      EXPECT_EQ(messages(Level::warning), std::vector<std::string>{"[AAPL] IS HALTED!"});
      EXPECT_EQ(it["halted"], true);
    } else {
      EXPECT_TRUE(messages(Level::warning).empty());
      // The key is left out when there is no halt; a reader must not expect it to be there with
      // the value false.
      EXPECT_FALSE(it.contains("halted"));
    }
  }
}

// ---------------------------------------------------------------- rolling statistics

TEST_F(InfoTest, AStockShowsThreeScoreTablesAndAnOptionFive) {
  host::ITicker& stock = fresh("AAPL");
  stock.ema.update(188.0, 1.0, 100.0);
  stock.ema.update(190.0, 15.0, 100.0);
  Value it = item("AAPL");
  // Comparing the full list of titles also shows that a stock gets no IV or Delta table. Averages
  // that were never updated score 0 against the previous value and NaN against the VWAP, while the
  // price scores are formatted here from the same record with 22 decimals.
  EXPECT_EQ(tables.titles(), (std::vector<std::string>{"Trade Rate Stats [scores [prev 0.0000000000] [vwap nan]]",
                                                       "Volume Rate Stats [scores [prev 0.0000000000] [vwap nan]]",
                                                       "Price Stats [scores [prev " +
                                                           hobkit::pytext::format(stock.ema.diffPrevLogScore(), ".22f") +
                                                           "] [vwap " +
                                                           hobkit::pytext::format(stock.ema.diffVWAPLogScore(), ".22f") +
                                                           "]]"}));
  EXPECT_TRUE(tables.tables()[0].frame.empty());  // printed although empty
  // A table with no rows is printed but does not enter the item, so these keys are missing
  // although their tables were shown.
  EXPECT_FALSE(it.contains("tradeRateStats"));
  EXPECT_FALSE(it.contains("volumeRateStats"));
  EXPECT_FALSE(it.contains("ivStats"));
  ASSERT_TRUE(it.contains("priceStats"));
  const Value& ps = it["priceStats"];
  EXPECT_EQ(keys(ps), (std::vector<std::string>{"prevLogScore", "vwapLogScore", "data"}));
  // Exact equality is right here: the record has not changed since the run, so the same function
  // must give the same double.
  EXPECT_EQ(ps["prevLogScore"].get<double>(), stock.ema.diffPrevLogScore());
  EXPECT_EQ(ps["data"], stock.ema.logScoreFrame(2).toDict());
  EXPECT_EQ(keys(ps["data"]), (std::vector<std::string>{"ema", "score"}));
  EXPECT_TRUE(ps["data"]["ema"].contains("15"));

  // An option whose implied-volatility table is empty and whose delta table is not.
  const std::string opt = option();
  host::ITicker& o = fresh(opt);
  // Only the delta averages are fed. The IV table is therefore printed empty, and its key is
  // missing from the item while that of the delta table is present.
  o.emaDelta.update(0.5, 1.0, 1.0);
  it = item(opt);
  auto titles = tables.titles();
  ASSERT_EQ(titles.size(), 5u);
  EXPECT_EQ(titles[2], "IV Stats [scores [prev 0.0000000000] [vwap nan]]");
  EXPECT_EQ(titles[3].rfind("Delta Stats [scores [prev 0.0000000000] [vwap ", 0), 0u);
  EXPECT_FALSE(it.contains("ivStats"));
  EXPECT_TRUE(it.contains("deltaStats"));
}

TEST_F(InfoTest, QuoteFlowLinesAndRecord) {
  host::ITicker& rec = fresh("AAPL");
  Value it = item("AAPL");
  EXPECT_TRUE(logged("[AAPL] QuoteFlow Duration: 0.000 s"));
  EXPECT_TRUE(logged("[AAPL] QuoteFlow UP Average Time: {}"));
  EXPECT_TRUE(logged("[AAPL] QuoteFlow DOWN Average Time: {}"));
  // A flow that has seen nothing is still reported, with a zero duration and four empty mappings,
  // unlike the score tables, whose keys disappear.
  EXPECT_EQ(it["quoteFlow"].dump(), R"({"duration":0.0,"upSpeed":{},"upLen":{},"downSpeed":{},"downLen":{}})");

  // From 100 (amounts 0.1, 0.2, 0.5, 1, 2.5): up by 1 in 12.5 s, then down by 0.5 in 1,500 s.
  rec.quoteflow.update(100.0, 0.0);
  // A move counts for each amount it reaches: up by 1 counts for 0.1, 0.2, 0.5 and 1 but not for
  // 2.5, and the later fall of 0.5 counts for the first three. Each direction has its own time,
  // 12.5 s and 1,500 s, and together they make the duration of 1,512.5 s.
  rec.quoteflow.update(101.0, 12.5);
  rec.quoteflow.update(100.5, 1512.5);
  it = item("AAPL");
  EXPECT_TRUE(logged("[AAPL] QuoteFlow Duration: 1,512.500 s"));
  EXPECT_TRUE(logged("[AAPL] QuoteFlow UP Average Time: {'$0.1': '12.500 s (1)', '$0.2': '12.500 s (1)', "
                     "'$0.5': '12.500 s (1)', '$1.0': '12.500 s (1)'}"));
  EXPECT_TRUE(logged("[AAPL] QuoteFlow DOWN Average Time: {'$0.1': '1,500.000 s (1)', '$0.2': '1,500.000 s (1)', "
                     "'$0.5': '1,500.000 s (1)'}"));
  EXPECT_EQ(it["quoteFlow"].dump(),
            R"({"duration":1512.5,"upSpeed":{"0.1":12.5,"0.2":12.5,"0.5":12.5,"1.0":12.5},)"
            R"("upLen":{"0.1":1,"0.2":1,"0.5":1,"1.0":1},"downSpeed":{"0.1":1500.0,"0.2":1500.0,"0.5":1500.0},)"
            R"("downLen":{"0.1":1,"0.2":1,"0.5":1}})");
}

TEST_F(InfoTest, IndicatorLinesAndTheirKeys) {
  host::ITicker& rec = fresh("AAPL");
  Value it = item("AAPL");
  for (const char* key : {"atr", "rsi", "nine"}) EXPECT_FALSE(it.contains(key)) << key;
  EXPECT_TRUE(linesStarting("[AAPL] ATR").empty());
  EXPECT_TRUE(linesStarting("[AAPL] RSI").empty());
  EXPECT_TRUE(linesStarting("[AAPL] Nine").empty());

  // An ATR that has seen nothing holds the whole number 0; one that has seen trades a real.
  rec.atrs.emplace(20, microind::ATRLive(20));
  // The number shown in brackets is the key in the map, which here differs from both arguments of
  // the indicator.
  rec.atrs.emplace(5, microind::ATRLive(2, 3));
  for (double p : {100.0, 101.5, 99.25}) rec.atrs.at(5).update(p);
  // RSI over closes: +7 then -3 gives exactly 70, +3 then -7 exactly 30.
  auto rsiOf = [](std::vector<double> closes) {
    microind::RSILive r(14);
    for (double c : closes) r.update(c);
    return r;
  };
  // The keys are chosen to equal the expected results, so that each line explains itself; the
  // indicators themselves are all built with 14.
  rec.rsis.emplace(70, rsiOf({100, 107, 104}));
  rec.rsis.emplace(30, rsiOf({100, 103, 96}));
  // Gains of 69 against losses of 31 give 69, and the reverse gives 31. Each is one point inside
  // its limit and carries no mark, while 70 and 30 exactly do, so both limits are inclusive.
  rec.rsis.emplace(69, rsiOf({100, 169, 138}));
  rec.rsis.emplace(31, rsiOf({100, 131, 62}));
  // Without any closes the value is the neutral 50.
  rec.rsis.emplace(14, microind::RSILive(14));
  // The last four arguments are the ones the report shows: buy count 3, sell count 0, no buy
  // signal and a sell signal.
  rec.nines.emplace(4, microind::NineTurn(9, 9, 4, 360, 0.0, 3, 0, false, true));
  it = item("AAPL");

  EXPECT_EQ(it["atr"]["20"], 0);
  // The item keeps the whole number as an integer, although the log line writes it with two
  // decimals.
  EXPECT_TRUE(it["atr"]["20"].is_number_integer());
  // The keys are in numeric order. Sorted as text, 20 would come before 5.
  EXPECT_EQ(keys(it["atr"]), (std::vector<std::string>{"5", "20"}));
  EXPECT_TRUE(it["atr"]["5"].is_number_float());
  EXPECT_TRUE(logged("[AAPL] ATR [20]: 0.00"));
  EXPECT_EQ(linesStarting("[AAPL] ATR [5]: ").size(), 1u);

  // The marks in brackets mean oversold at 30 and overbought at 70.
  EXPECT_EQ(linesStarting("[AAPL] RSI"), (std::vector<std::string>{
                                             "[AAPL] RSI [14]: 50.0",
                                             "[AAPL] RSI [30]: 30.0 (超卖)",
                                             "[AAPL] RSI [31]: 31.0",
                                             "[AAPL] RSI [69]: 69.0",
                                             "[AAPL] RSI [70]: 70.0 (超买)",
                                         }));
  EXPECT_EQ(it["rsi"].dump(), R"({"14":50.0,"30":30.0,"31":31.0,"69":69.0,"70":70.0})");

  EXPECT_TRUE(logged("[AAPL] Nine [4]: buy=3 sell=0 buy_sig=False sell_sig=True"));
  EXPECT_EQ(it["nine"].dump(), R"({"4":{"buy_count":3,"sell_count":0,"buy_signal":false,"sell_signal":true}})");
}

TEST_F(InfoTest, PriceStatisticsPlaceTheCurrentPriceAmongTheSeptiles) {
  struct Case {
    double price;
    const char* range;
  };
  // The septiles of the history below are 2 to 7, and the marker goes in front of the first one
  // that is not below the price. A price equal to a septile therefore stands before it, as 4.0
  // does, and one above them all stands at the end.
  const std::vector<Case> cases = {
      {4.5, "[AAPL] range: 2.00 :: 3.00 :: 4.00 :: [X] :: 5.00 :: 6.00 :: 7.00"},
      {4.0, "[AAPL] range: 2.00 :: 3.00 :: [X] :: 4.00 :: 5.00 :: 6.00 :: 7.00"},
      {9.0, "[AAPL] range: 2.00 :: 3.00 :: 4.00 :: 5.00 :: 6.00 :: 7.00 :: [X]"},
      {0.5, "[AAPL] range: [X] :: 2.00 :: 3.00 :: 4.00 :: 5.00 :: 6.00 :: 7.00"},
      {2.0, "[AAPL] range: [X] :: 2.00 :: 3.00 :: 4.00 :: 5.00 :: 6.00 :: 7.00"},
  };
  host::ITicker& rec = fresh("AAPL");
  for (double p : {8, 1, 7, 2, 6, 3, 5, 4}) rec.history.push_back(p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    // Starting the averages anew for each case makes the single update below the current price,
    // with nothing left of the case before.
    rec.ema = host::EmaSet{};
    rec.ema.update(c.price, 1.0, 1.0);
    Value it = item("AAPL");
    EXPECT_EQ(linesStarting("[AAPL] range:"), std::vector<std::string>{c.range});
    // The deviation is that of a sample. The values 1 to 8 have mean 4.5 and squared deviations
    // that add up to 42; divided by 7, not 8, this is 6, whose root is 2.45.
    EXPECT_TRUE(logged("[AAPL] stats (from 8): [range 7.00] [min 1.00] [max 8.00] [std 2.45]"));
    ASSERT_TRUE(it.contains("stats"));
    EXPECT_EQ(keys(it["stats"]), (std::vector<std::string>{"range", "min", "max", "std", "count"}));
    EXPECT_EQ(it["stats"]["range"], 7.0);
    // Prices with no fraction must still be reported as real numbers.
    EXPECT_TRUE(it["stats"]["min"].is_number_float());
    EXPECT_DOUBLE_EQ(it["stats"]["std"].get<double>(), std::sqrt(6.0));
    EXPECT_EQ(it["stats"]["count"], 8);
  }
}

TEST_F(InfoTest, AHistoryTooShortForStatisticsLeavesThemOutAndTheReportGoesOn) {
  const std::string opt = option();
  host::ITicker& rec = fresh(opt);
  ib::OptionGreeks g;
  g.optPrice = 1.0, g.theta = -0.05;
  rec.ticker->modelGreeks = g;
  // The record is the same in both rounds: the first has an empty history and the second has one
  // value, still one fewer than septiles accepts.
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    if (n) rec.history.push_back(5.0);
    Value it = item(opt);
    EXPECT_FALSE(it.contains("stats"));
    EXPECT_TRUE(linesStarting("[" + rec.contract().localSymbol + "] stats").empty());
    EXPECT_TRUE(linesStarting("[" + rec.contract().localSymbol + "] range").empty());
    // The greeks do not depend on the price history, so a short one must not cost the option this
    // part of its report.
    EXPECT_TRUE(it.contains("greeks"));
  }
}

// ---------------------------------------------------------------- greeks

TEST_F(InfoTest, AnOptionWithOnlyModelGreeksGetsOneRowAndNoSummary) {
  const std::string opt = option();
  host::ITicker& rec = fresh(opt);
  ib::OptionGreeks g;
  g.optPrice = 1.0, g.theta = -0.05, g.delta = 0.5, g.gamma = 0, g.vega = 0.1, g.impliedVol = kNaN, g.undPrice = 500;
  rec.ticker->modelGreeks = g;
  Value it = item(opt);
  const auto* t = table("Greeks Table");
  ASSERT_NE(t, nullptr);
  // Seven columns come straight from the greeks record and six are derived from them.
  EXPECT_EQ(t->frame.columns(), (std::vector<std::string>{"impliedVol", "delta", "optPrice", "gamma", "vega", "theta",
                                                          "undPrice", "theta%", "delta%", "Θ/Δ", "day+1", "day+2",
                                                          "day+3"}));
  EXPECT_EQ(t->frame.labels(), std::vector<Value>{"model"});
  // With a price of 1 and a theta of -0.05, theta% is -0.05 / 1 and delta% is 0.5 / 1. The
  // theta-delta ratio turns the sign of theta, so it is 0.05 / 0.5 or 0.1, and each further day
  // takes another 0.05 off the price.
  EXPECT_EQ(t->frame.record(0).dump(),
            R"({"impliedVol":null,"delta":0.5,"optPrice":1.0,"gamma":0.0,"vega":0.1,"theta":-0.05,"undPrice":500.0,)"
            R"("theta%":-0.05,"delta%":0.5,"Θ/Δ":0.1,"day+1":0.95,"day+2":0.9,"day+3":0.85})");
  // With a single row the minimum, maximum and mean would only repeat it, so neither the table nor
  // its key is made.
  EXPECT_EQ(table("Summary Greeks Table"), nullptr);
  // In the dumped text a NaN and an absent value both read null, so the text cannot tell gamma
  // from impliedVol. The two checks after it look at the values themselves.
  EXPECT_EQ(it["greeks"].dump(),
            R"({"model":{"delta":0.5,"gamma":null,"theta":-0.05,"vega":0.1,"optPrice":1.0,"impliedVol":null}})");
  EXPECT_TRUE(std::isnan(it["greeks"]["model"]["impliedVol"].get<double>()));  // NaN stays NaN
  EXPECT_TRUE(it["greeks"]["model"]["gamma"].is_null());                       // zero is absent
  EXPECT_FALSE(it.contains("summaryGreeks"));
}

TEST_F(InfoTest, SeveralGreeksRowsGetASummaryAndDerivedColumnsKeepTheirEdges) {
  const std::string opt = option();
  host::ITicker& rec = fresh(opt);
  ib::OptionGreeks bid, ask, model;
  bid.optPrice = 0.08, bid.theta = -0.05, bid.delta = 0.2;
  // A zero price and a zero delta put the three kinds of division in one row: a negative number by
  // zero, zero by zero and a positive number by zero.
  ask.optPrice = 0.0, ask.theta = -0.05, ask.delta = 0.0;  // divisions by zero
  model.optPrice = 0.1, model.theta = kNaN, model.delta = 0.25;
  rec.ticker->bidGreeks = bid;
  rec.ticker->askGreeks = ask;
  rec.ticker->modelGreeks = model;
  Value it = item(opt);
  const auto* t = table("Greeks Table");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->frame.labels(), (std::vector<Value>{"bid", "ask", "model"}));
  auto cell = [&](std::size_t row, const char* column) { return t->frame.at(row, column).get<double>(); };
  // 0.08 - 0.05: 0.03; twice and three times theta go below 0 and are floored.
  EXPECT_EQ(cell(0, "day+1"), 0.03);
  // Two days of decay would leave 0.08 - 0.10, below zero, and an option cannot be worth less than
  // nothing.
  EXPECT_EQ(cell(0, "day+2"), 0.0);
  EXPECT_EQ(cell(0, "day+3"), 0.0);
  // The delta of 0.2 divided by the price of 0.08.
  EXPECT_EQ(cell(0, "delta%"), 2.5);
  // Division by zero follows floating-point rules and is left in the table as infinity; nothing
  // replaces or drops it.
  EXPECT_EQ(cell(1, "theta%"), -kInf);
  EXPECT_TRUE(std::isnan(cell(1, "delta%")));  // 0 / 0
  EXPECT_EQ(cell(1, "Θ/Δ"), kInf);             // -(-0.05) / 0
  EXPECT_TRUE(std::isnan(cell(2, "theta%")));
  EXPECT_TRUE(std::isnan(cell(2, "day+1")));  // NaN is not floored

  const auto* s = table("Summary Greeks Table");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->frame.labels(), (std::vector<Value>{"min", "max", "mean"}));
  // The derived columns are summarised as well, not just the seven taken from the greeks.
  EXPECT_EQ(s->frame.columns(), t->frame.columns());
  EXPECT_EQ(s->frame.at(0, "optPrice"), 0.0);
  EXPECT_EQ(s->frame.at(1, "optPrice"), 0.1);
  // The mean of 0.08, 0.0 and 0.1. The zero price of the ask row counts here, since only NaN is
  // left out.
  EXPECT_DOUBLE_EQ(s->frame.at(2, "optPrice").get<double>(), 0.06);
  // NaN cells are left out: the theta of the model row does not count.
  EXPECT_EQ(s->frame.at(2, "theta"), -0.05);

  EXPECT_EQ(keys(it["greeks"]), (std::vector<std::string>{"bid", "ask", "model"}));
  // The item treats a zero as absent, as with the single row above, while the table and the
  // summary keep it as a number.
  EXPECT_TRUE(it["greeks"]["ask"]["optPrice"].is_null());
  const Value& sg = it["summaryGreeks"];
  EXPECT_EQ(keys(sg), (std::vector<std::string>{"min", "max", "mean"}));
  EXPECT_EQ(keys(sg["min"]), t->frame.columns());
  // The ask row supplies this: 0 - 0.05 is floored to 0, below the 0.03 of the bid row, and the
  // NaN of the model row is skipped.
  EXPECT_EQ(sg["min"]["day+1"], 0.0);
  // The infinity of the ask row takes part in the summary and becomes the maximum.
  EXPECT_EQ(sg["max"]["Θ/Δ"], kInf);
  EXPECT_EQ(sg["mean"]["theta"], -0.05);
}

TEST_F(InfoTest, AStockWithGreeksRecordsGetsNoGreeksTable) {
  host::ITicker& rec = fresh("AAPL");
  ib::OptionGreeks g;
  g.optPrice = 1.0;
  // Two sides are set, enough for a summary on an option, so it is the kind of contract that keeps
  // both tables away.
  rec.ticker->modelGreeks = rec.ticker->bidGreeks = g;
  Value it = item("AAPL");
  EXPECT_EQ(table("Greeks Table"), nullptr);
  EXPECT_FALSE(it.contains("greeks"));
  EXPECT_FALSE(it.contains("summaryGreeks"));

  // An option with no greeks yet: no table either, and no error.
  const std::string opt = option();
  // Called only for its effect: the option is made live and its record blanked, which leaves it
  // without greeks.
  fresh(opt);
  it = item(opt);
  EXPECT_EQ(table("Greeks Table"), nullptr);
  EXPECT_FALSE(it.contains("greeks"));
  EXPECT_TRUE(messages(Level::error).empty());
}

}  // namespace
}  // namespace quorvex::test
