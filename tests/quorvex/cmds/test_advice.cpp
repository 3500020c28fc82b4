// advice: the score mapping of one record (emaCheck, tickerScores) over records of the test's
// own making, and the command's three blocks over staged live quotes, with a stand-in
// `straddle` that answers the contracts the test chose.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "quorvex/cmds/utilities/advice.hpp"
#include "support/common.hpp"

namespace quorvex::test {
namespace {

namespace advice = cmds::utilities::advice;
using testsupport::kNaN;

// ---------------------------------------------------------------- the score mapping

// A record whose EMA set lists the durations the test gives; asking for a duration it does
// not hold fails, so a test also shows which EMAs are read.
struct FakeEma {
  std::vector<int> ds;
  std::map<int, double> values;
  double operator[](int d) const { return values.at(d); }
  const std::vector<int>& durations() const { return ds; }
};
struct FakeFlow {
  Value analysis = Value{{"up", 3}};
  Value analyze() const { return analysis; }
};
struct FakeRecord {
  FakeRecord(std::vector<int> durations, std::map<int, double> emas, double current = 0, double vwap = 0)
      : ema{std::move(durations), std::move(emas)}, cur(current), vw(vwap) {}
  FakeEma ema;
  FakeFlow quoteflow;
  double cur = 0;
  double vw = 0;
  double current() const { return cur; }
  double vwap() const { return vw; }
};

// The worked example: durations 60 ... 3600, EMAs 120 -> 101, 300 -> 100, 900 -> 99,
// 1800 -> 100 (60 and 3600 are never read), current 102 over a VWAP of 100.
FakeRecord workedExample() {
  return FakeRecord({60, 120, 300, 900, 1800, 3600}, {{120, 101}, {300, 100}, {900, 99}, {1800, 100}}, 102, 100);
}

TEST(AdviceScores, WorkedExample) {
  const FakeRecord r = workedExample();
  EXPECT_EQ(advice::emaCheck(r, 120, 300), 1.0);
  EXPECT_EQ(advice::emaCheck(r, 300, 1800), 0.0);
  const Value want = Value::parse(
      R"({"vwap": 0.02, "medium": 1.0, "long": 0.0, "butt": true, "crown": false, "buttscore": 0.5,
          "crownscore": -0.5, "quoteflow": {"up": 3}})");
  const Value got = advice::tickerScores(r);
  EXPECT_EQ(got, want);
  // keys in this order
  std::vector<std::string> keys;
  for (const auto& item : got.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"vwap", "medium", "long", "butt", "crown", "buttscore", "crownscore",
                                            "quoteflow"}));
}

// The shape test over the middle EMAs, and the spread's rounding (half to even, 2 places).
TEST(AdviceScores, ShapeAndSpreads) {
  // Three durations: one middle EMA, which is its own centre and both ends.
  FakeRecord three({120, 300, 1800}, {{120, 101}, {300, 100}, {1800, 100}}, 1, 1);
  Value s = advice::tickerScores(three);
  EXPECT_TRUE(s["butt"].get<bool>());
  EXPECT_TRUE(s["crown"].get<bool>());
  EXPECT_EQ(s["buttscore"], 0.0);
  EXPECT_EQ(s["crownscore"], 0.0);
  EXPECT_EQ(s["vwap"], 0.0);

  // A crown: the middle bulges above its ends; median 104, mean 104, centre 104.
  FakeRecord crown({0, 120, 300, 900, 1800, 7200}, {{120, 100}, {300, 105}, {900, 108}, {1800, 103}}, 1, 1);
  s = advice::tickerScores(crown);
  EXPECT_FALSE(s["butt"].get<bool>());
  EXPECT_TRUE(s["crown"].get<bool>());
  EXPECT_EQ(s["buttscore"], -2.5);
  EXPECT_EQ(s["crownscore"], 2.5);
  EXPECT_EQ(s["medium"], -4.76);  // (100 - 105) * 100 / 105 = -4.7619...
  EXPECT_EQ(s["long"], 1.94);     // (105 - 103) * 100 / 103 = 1.9417...

  // 2 places, half to even on the exact value: 0.125 is exact and goes down, 0.375 up.
  FakeRecord halves({120, 300, 1800}, {{120, 100.125}, {300, 100}, {1800, 100}});
  EXPECT_EQ(advice::emaCheck(halves, 120, 300), 0.12);
  halves.ema.values[120] = 100.375;
  EXPECT_EQ(advice::emaCheck(halves, 120, 300), 0.38);
}

// "vwap" is null for a current price of 0; NaN flows through everything, and the shape tests
// are then false.
TEST(AdviceScores, UnknownValues) {
  FakeRecord r = workedExample();
  r.cur = 0;
  EXPECT_TRUE(advice::tickerScores(r)["vwap"].is_null());

  r.cur = kNaN;
  EXPECT_TRUE(std::isnan(advice::tickerScores(r)["vwap"].get<double>()));

  FakeRecord unknown({0, 120, 300, 900, 1800, 7200}, {}, kNaN, kNaN);
  for (int d : unknown.ema.ds) unknown.ema.values[d] = kNaN;
  const Value s = advice::tickerScores(unknown);
  for (const char* key : {"vwap", "medium", "long", "buttscore", "crownscore"})
    EXPECT_TRUE(std::isnan(s[key].get<double>())) << key;
  EXPECT_FALSE(s["butt"].get<bool>());
  EXPECT_FALSE(s["crown"].get<bool>());
}

// What stops a score: a zero divisor, too few durations, a duration the set does not keep.
TEST(AdviceScores, Failures) {
  FakeRecord r = workedExample();
  r.vw = 0;
  EXPECT_THROW(advice::tickerScores(r), std::domain_error);
  r = workedExample();
  r.ema.values[300] = 0;
  EXPECT_THROW(advice::emaCheck(r, 120, 300), std::domain_error);
  FakeRecord two({120, 300}, {{120, 1}, {300, 1}}, 1, 1);
  EXPECT_THROW(advice::tickerScores(two), std::out_of_range);  // no 1800 either, and no middle
  r = workedExample();
  EXPECT_THROW(advice::emaCheck(r, 120, 15), std::out_of_range);
}

// The host's own record: the EMA set's durations, seeded with one value, give flat spreads.
TEST(AdviceScores, LiveRecord) {
  auto t = std::make_shared<ib::BrokerTicker>();
  t->last = t->bid = t->ask = 50;
  t->vwap = 40;
  host::ITicker rec(t, host::Clock::time_point{});
  rec.ema.update(50, 1.0, 1.0);
  const Value s = advice::tickerScores(rec);
  EXPECT_EQ(s["vwap"], 0.25);
  EXPECT_EQ(s["medium"], 0.0);
  EXPECT_TRUE(s["butt"].get<bool>() && s["crown"].get<bool>());
  EXPECT_EQ(s["quoteflow"], rec.quoteflow.analyze());
}

// ---------------------------------------------------------------- the command

Value g_straddle;                     // what the stand-in `straddle` answers
std::vector<std::string> g_straddled;  // the words it was given

struct IOpStraddleStandIn : cmds::IOp {
  std::vector<std::string> words;
  std::vector<cmds::DArg> argmap() override { return {cmds::DArg("*words", &IOpStraddleStandIn::words)}; }
  boost::asio::awaitable<Value> run() override {
    g_straddled.insert(g_straddled.end(), words.begin(), words.end());
    co_return g_straddle;
  }
};

class AdviceTest : public QuotesTest {
 protected:
  AdviceTest() {
    g_straddle = Value::array();
    g_straddled.clear();
    straddleCls_ = cmds::makeOpClass<IOpStraddleStandIn>({"straddle"}, "");
    hobkit::dispatch::CmdTable table;
    for (const auto& [category, words] : cmds::CMD_TABLE())
      for (const auto& [word, cls] : words)
        if (word != "straddle") table[category][word] = cls;
    table["trading"]["straddle"] = straddleCls_.get();
    d_ = th.dispatcherOver(std::move(table));
  }

  // VIX at 20.5 over a VWAP of 20 and the three futures live, each priced 100 over a VWAP of 100.
  void SetUp() override {
    vix = stage(ib::Index("VIX"), "VIX");
    vix->ticker->last = 20.5;
    vix->ticker->vwap = 20;
    futures = th->wait(state().qualify(host::contractForName("/RTY"), host::contractForName("/ES"),
                                       host::contractForName("/NQ")));
    ASSERT_EQ(futures.size(), 3u);
    for (const auto& f : futures) {
      ASSERT_TRUE(f);
      auto r = stage(*f, host::lookupKey(*f));
      r->ticker->last = r->ticker->bid = r->ticker->ask = r->ticker->vwap = 100;
      r->ema.update(100, 1.0, 1.0);
    }
  }

  // A record of the test's own under `key`; the market never updates it.
  host::ITickerPtr stage(const ib::Contract& c, const std::string& key) {
    auto t = std::make_shared<ib::BrokerTicker>();
    t->contract = c;
    auto r = std::make_shared<host::ITicker>(t, th.clock().now());
    state().quoteState.insert(key, r);
    return r;
  }
  // An SPX option live with its bid and VWAP, and its contract as straddle answers it.
  Value option(const std::string& right, double strike, double bid, double vwap) {
    ib::Contract c = ib::Option("SPX", "20240410", strike, right, "SMART", "SPXW");
    c.conId = 1000 + static_cast<int>(strike) + (right == "C" ? 0 : 1);
    auto r = stage(c, host::lookupKey(c));
    r->ticker->bid = bid;
    r->ticker->vwap = vwap;
    return ib::toValue(c);
  }

  Value advice(const std::string& words = "") { return th->wait(d_->runop("advice" + words)); }
  std::vector<std::string> infos() { return log.messages(Level::info); }
  std::string resultLine() {
    for (const auto& m : infos())
      if (m.rfind("Result: ", 0) == 0) return m;
    return "";
  }

  host::ITickerPtr vix;
  std::vector<std::optional<ib::Contract>> futures;
  std::shared_ptr<const hobkit::dispatch::OpClass> straddleCls_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

TEST_F(AdviceTest, IsRegisteredUnderUtilities) {
  const auto* cls = cmds::CMD_TABLE().at("utilities").find("advice");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ((*cls)->name, "IOpAdviceMode");
  EXPECT_EQ(cmds::firstHelpLine((*cls)->help), "Generate a market strength score based on active data metrics.");
}

// The three blocks in order; straddle is run for SPX; the command answers nothing.
TEST_F(AdviceTest, LinesInOrder) {
  g_straddle = Value::array({option("C", 5000, 9.90, 10.00), option("P", 5000, 10.50, 10.00)});
  EXPECT_TRUE(advice().is_null());
  EXPECT_EQ(g_straddled, std::vector<std::string>{"SPX"});
  const auto lines = infos();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "SPX Call VWAP: -1.00 %");
  EXPECT_EQ(lines[1], "SPX Put VWAP: 5.00 %");
  EXPECT_EQ(lines[2], "VIX vwap: 2.50 %");
  EXPECT_EQ(lines[3].rfind("Result: {", 0), 0u);
  EXPECT_TRUE(log.messages(Level::warning).empty());
  EXPECT_TRUE(log.messages(Level::exception).empty());
}

// Which contracts of straddle's answer count: options only, the last call and the last put.
TEST_F(AdviceTest, SpxBlockCases) {
  struct Case {
    const char* name;
    std::vector<Value> contracts;
    const char* call;
    const char* put;
  };
  const Case cases[] = {
      {"no options", {}, "0.00", "0.00"},
      {"not options", {ib::toValue(ib::Index("SPX")), Value("SPX"), Value(7)}, "0.00", "0.00"},
      {"two calls: the later", {option("C", 5000, 9.90, 10.00), option("C", 5010, 12.00, 10.00)}, "20.00", "0.00"},
      {"put alone", {option("P", 5000, 10.50, 10.00)}, "0.00", "5.00"},
      {"bid unknown", {option("C", 5000, kNaN, 10.00), option("P", 5000, 10.50, 10.00)}, "nan", "5.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    g_straddle = Value(c.contracts);
    advice();
    const auto lines = infos();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], fmt::format("SPX Call VWAP: {} %", c.call));
    EXPECT_EQ(lines[1], fmt::format("SPX Put VWAP: {} %", c.put));
    EXPECT_NE(resultLine(), "");
  }
}

// A VWAP of zero in the SPX block: the warning in place of both lines, and the run goes on.
TEST_F(AdviceTest, SpxVwapZeroWarnsAndGoesOn) {
  g_straddle = Value::array({option("C", 5000, 9.90, 10.00), option("P", 5000, 10.50, 0.0)});
  advice();
  EXPECT_EQ(log.messages(Level::warning),
            std::vector<std::string>{"SPX Strikes VWAP not populated yet... try again soon."});
  const auto lines = infos();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "VIX vwap: 2.50 %");
  EXPECT_EQ(lines[1].rfind("Result: ", 0), 0u);
}

TEST_F(AdviceTest, VixLine) {
  struct Case {
    double last, vwap;
    const char* line;
  };
  const Case cases[] = {
      {20.5, 20, "VIX vwap: 2.50 %"},
      {13.3456, 1, "VIX vwap: 1,234.56 %"},
      {19, 20, "VIX vwap: -5.00 %"},
      {20.5, kNaN, "VIX vwap: nan %"},
      {kNaN, 20, "VIX vwap: nan %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    vix->ticker->last = c.last;
    vix->ticker->vwap = c.vwap;
    advice();
    const auto lines = infos();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], c.line);
  }
}

// The futures' mappings under their local symbols, RTY, ES, NQ in that order, one a line.
TEST_F(AdviceTest, ResultListsTheFuturesInOrder) {
  auto& esTicker = *state().quoteState.at(host::lookupKey(*futures[1])).ticker;  // ES above its VWAP
  esTicker.last = esTicker.bid = esTicker.ask = 102;
  advice();
  const std::string flat = "{'vwap': 0.0, 'medium': 0.0, 'long': 0.0, 'butt': True, 'crown': True, "
                           "'buttscore': 0.0, 'crownscore': 0.0, 'quoteflow': ";
  const std::string line = resultLine();
  const auto rty = line.find("'" + futures[0]->localSymbol + "': " + flat);
  const auto es = line.find(",\n '" + futures[1]->localSymbol + "': {'vwap': 0.02, ");
  const auto nq = line.find(",\n '" + futures[2]->localSymbol + "': " + flat);
  EXPECT_EQ(rty, std::string("Result: {").size()) << line;
  ASSERT_NE(es, std::string::npos) << line;
  ASSERT_NE(nq, std::string::npos) << line;
  EXPECT_LT(es, nq);
  EXPECT_EQ(line.back(), '}');
}

// Words after the command word change nothing.
TEST_F(AdviceTest, WordsAfterTheCommandChangeNothing) {
  g_straddle = Value::array({option("C", 5000, 9.90, 10.00)});
  advice();
  const auto plain = log.messages();
  log.clear();
  advice(" SPY QQQ");
  EXPECT_EQ(log.messages(), plain);
}

// Quotes the run reads that are not live, and an answer of straddle that is no list: the run
// stops with the dispatcher's report naming the cause, after the lines already written.
TEST_F(AdviceTest, StopsReachTheDispatcher) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t infoLines;
    const char* cause;
  };
  const Case cases[] = {
      {"VIX not live", [&] { state().quoteState.erase("VIX"); }, 2, "no live quote for key 'VIX' (add VIX first)"},
      {"a future not live",
       [&] { state().quoteState.erase(host::lookupKey(*futures[1])); },
       3,
       "(add /ES first)"},
      {"VIX VWAP zero", [&] { vix->ticker->vwap = 0; }, 2, "division by zero"},
      {"straddle answers nothing", [&] { g_straddle = nullptr; }, 0, "straddle SPX answered no list of contracts"},
      {"an option not live",
       [&] {
         g_straddle = Value::array({option("C", 5000, 9.90, 10.00)});
         state().quoteState.erase(host::lookupKey(ib::contractFromValue(g_straddle[0])));
       },
       0,
       "no live quote for key 'SPXW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g_straddle = Value::array();
    c.arrange();
    log.clear();
    EXPECT_TRUE(advice().is_null());
    EXPECT_EQ(infos().size(), c.infoLines);
    EXPECT_EQ(resultLine(), "");
    const auto failures = log.messages(Level::exception);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("[advice] Command failed", 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find(c.cause), std::string::npos) << failures[0];
  }
}

}  // namespace
}  // namespace quorvex::test
