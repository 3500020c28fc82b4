// delx and gamx: delta and gamma exposure of one expiration, from the live model greeks of the
// options in the quote table (or estimates with "money") and the underlying's spot price.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/pytext.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/indicators/exposure_fixture.hpp"

namespace quorvex::test {
namespace {

class DelxGamxTest : public ExposureTest {
 protected:
  // The greeks of both sides of a strike of SPY 2026-04-17.
  void greeks(double strike, double callDelta, double putDelta, double callGamma = 0.01, double putGamma = 0.01) {
    putGreeks("SPY", "260417", "C", strike, callDelta, callGamma);
    putGreeks("SPY", "260417", "P", strike, putDelta, putGamma);
  }
  // (strike, call greek, put greek, strike value) of the per-strike list.
  static std::vector<std::vector<double>> rowsOf(const Value& r, const std::string& word, const std::string& greek) {
    std::vector<std::vector<double>> out;
    for (const auto& e : r[word + "_per_strike"])
      out.push_back({e["strike"].get<double>(), e["call_" + greek].get<double>(), e["put_" + greek].get<double>(),
                     e[word].get<double>()});
    return out;
  }
};

TEST_F(DelxGamxTest, WorkedFigures) {
  serveChain({{500.0, "call", 1000}, {500.0, "put", 2000}});
  putQuote("SPY", 100.0);
  greeks(500.0, 0.55, -0.45);
  Value r = run("delx SPY 04-17");
  Value expected = Value::parse(R"({
      "symbol": "SPY", "expiration": "260417", "tradier_expiration": "2026-04-17",
      "delx": -3500000.0, "delx_by_call": 5500000.0, "delx_by_put": -9000000.0,
      "total_call_oi": 1000, "total_put_oi": 2000, "num_strikes": 1,
      "delx_per_strike": [{"strike": 500.0, "call_oi": 1000, "put_oi": 2000,
                           "call_delta": 0.55, "put_delta": -0.45, "delx": -3500000.0}]})");
  EXPECT_EQ(r.dump(), expected.dump());
  EXPECT_EQ(infos(), (std::vector<std::string>{
                         "[delx] Symbol: SPY, Expiration: 260417 (Tradier: 2026-04-17)",
                         "[delx] Spot price: $100.0",
                         "[delx] Strikes: 1, Call OI: 1,000, Put OI: 2,000",
                         "[delx] Total DELX: -3,500,000 (Call: 5,500,000, Put: -9,000,000)",
                     }));

  log.clear();
  serveChain({{500.0, "call", 1000}, {500.0, "put", 500}});
  greeks(500.0, 0.5, -0.5, 0.02, 0.03);
  r = run("gamx SPY 04-17");
  expected = Value::parse(R"({
      "symbol": "SPY", "expiration": "260417", "tradier_expiration": "2026-04-17",
      "gamx": 50000.0, "gamx_by_call": 200000.0, "gamx_by_put": 150000.0,
      "total_call_oi": 1000, "total_put_oi": 500, "num_strikes": 1,
      "gamx_per_strike": [{"strike": 500.0, "call_oi": 1000, "put_oi": 500,
                           "call_gamma": 0.02, "put_gamma": 0.03, "gamx": 50000.0}]})");
  EXPECT_EQ(r.dump(), expected.dump());
  EXPECT_EQ(infos().back(), "[gamx] Total GAMX: 50,000 (Call: 200,000, Put: 150,000)");
}

TEST_F(DelxGamxTest, GreeksAndFiguresAreRoundedHalfEven) {
  serveChain({{500.0, "call", 1}, {500.0, "put", 1}, {505.0, "call", 1}});
  putQuote("SPY", 0.5);
  greeks(500.0, 0.123456, -0.98765, 0.0000125, 0.1234565);
  greeks(505.0, 0.25, -0.5, 0.01, 0.01);
  Value r = run("delx SPY 04-17");
  // 500: (0.123456 - 0.98765) x 100 x 0.5 = -43.2097; 505: 0.25 x 100 x 0.5 = 12.5 -> 12.0
  EXPECT_EQ(rowsOf(r, "delx", "delta"),
            (std::vector<std::vector<double>>{{500.0, 0.1235, -0.9877, -43.0}, {505.0, 0.25, -0.5, 12.0}}));
  EXPECT_EQ(r["delx"], -31.0);  // -30.7097
  r = run("gamx SPY 04-17");
  // the stored doubles lie just above and just below the half
  EXPECT_EQ(r["gamx_per_strike"][0]["call_gamma"], 0.000013);
  EXPECT_EQ(r["gamx_per_strike"][0]["put_gamma"], 0.123456);
}

TEST_F(DelxGamxTest, MissingGreeksListEverySideThatIsMissing) {
  // 500: no call quote; 505: put quoted without model greeks; 510: neither side; 515: both
  // present; 520: only put open interest, yet the call's greek is needed too.
  serveChain({{500.0, "call", 1}, {505.0, "put", 1}, {510.0, "call", 1}, {515.0, "call", 1}, {520.0, "put", 4}});
  putQuote("SPY", 500.0);
  putGreeks("SPY", "260417", "P", 500.0, -0.5, 0.01);
  putGreeks("SPY", "260417", "C", 505.0, 0.5, 0.01);
  putQuote(host::compactOptionSymbol("SPY", "260417", "P", 505.0), 1.0);
  greeks(515.0, 0.5, -0.5);
  putGreeks("SPY", "260417", "P", 520.0, -0.5, 0.01);
  for (const char* word : {"delx", "gamx"}) {
    log.clear();
    Value r = run(fmt::format("{} SPY 04-17", word));
    const char* greek = std::string(word) == "delx" ? "delta" : "gamma";
    EXPECT_EQ(r, error(fmt::format("5 options have no live {}: SPY260417C00500000, SPY260417P00505000, "
                                   "SPY260417C00510000 and 2 more; '{} SPY 260417 money' estimates them",
                                   greek, word)))
        << word;
    EXPECT_FALSE(log.contains("Total")) << word;
  }
}

TEST_F(DelxGamxTest, MissingGreeksMessageForTwoStrikes) {
  serveChain({{500.0, "call", 1}, {505.0, "call", 1}});
  putGreeks("SPY", "260417", "P", 500.0, -0.5, 0.01);
  putGreeks("SPY", "260417", "C", 505.0, 0.5, 0.01);
  EXPECT_EQ(run("delx SPY 04-17"),
            error("2 options have no live delta: SPY260417C00500000 and SPY260417P00505000; "
                  "'delx SPY 260417 money' estimates them"));
}

// A chain without any live greeks (the simulated broker's SPY chain has 261 strikes): one
// short line with the count and three names, not every one of the 522 options.
TEST_F(DelxGamxTest, AWholeChainWithoutGreeksIsCountedNotListed) {
  std::vector<ChainOption> chain;
  for (int i = 0; i < 261; ++i) {
    chain.push_back({400.0 + i, "call", 1});
    chain.push_back({400.0 + i, "put", 1});
  }
  serveChain(chain);
  putQuote("SPY", 500.0);
  const Value r = run("delx SPY 04-17");
  EXPECT_EQ(r, error("522 options have no live delta: SPY260417C00400000, SPY260417P00400000, "
                     "SPY260417C00401000 and 519 more; 'delx SPY 260417 money' estimates them"));
  const Value g = run("gamx SPY 04-17");
  EXPECT_EQ(g, error("522 options have no live gamma: SPY260417C00400000, SPY260417P00400000, "
                     "SPY260417C00401000 and 519 more; 'gamx SPY 260417 money' estimates them"));
  // A single one is named alone.
  serveChain({{500.0, "call", 1}, {500.0, "put", 1}});
  putGreeks("SPY", "260417", "P", 500.0, -0.5, 0.01);
  EXPECT_EQ(run("delx SPY 04-17"),
            error("1 option has no live delta: SPY260417C00500000; 'delx SPY 260417 money' estimates it"));
}

TEST_F(DelxGamxTest, EstimatesFollowTheSpotPrice) {
  serveChain({{295.0, "call", 1}, {300.0, "call", 1}, {305.0, "call", 1}});
  struct Case {
    const char* name;
    double spot;  // NaN: not quoted
    std::vector<std::vector<double>> deltas;  // strike, call, put, in strike order
  };
  const std::vector<Case> cases = {
      // in the money takes the larger magnitude: a call below the spot, a put above it
      {"spot 300", 300.0, {{295, 0.5, -0.3}, {300, 0.5, -0.5}, {305, 0.3, -0.5}}},
      {"spot 302", 302.0, {{295, 0.5, -0.3}, {300, 0.5, -0.3}, {305, 0.3, -0.5}}},
      {"spot 296", 296.0, {{295, 0.5, -0.3}, {300, 0.3, -0.5}, {305, 0.3, -0.5}}},
      // without a spot price every strike counts as at the money
      {"not quoted", ib::NaN, {{295, 0.5, -0.5}, {300, 0.5, -0.5}, {305, 0.5, -0.5}}},
  };
  for (const auto& c : cases) {
    state().quoteState.erase("SPY");
    if (!std::isnan(c.spot)) putQuote("SPY", c.spot);
    Value r = run("delx SPY 04-17 money");
    ASSERT_FALSE(r.contains("error")) << c.name << ": " << r.dump();
    std::vector<std::vector<double>> got;
    for (const auto& e : r["delx_per_strike"])
      got.push_back({e["strike"].get<double>(), e["call_delta"].get<double>(), e["put_delta"].get<double>()});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.deltas) << c.name;

    Value g = run("gamx SPY 04-17 money");
    for (const auto& e : g["gamx_per_strike"]) {
      EXPECT_EQ(e["call_gamma"], 0.01) << c.name;
      EXPECT_EQ(e["put_gamma"], 0.01) << c.name;
    }
  }
}

TEST_F(DelxGamxTest, EstimationOnlyFillsWhatIsMissingAndOnlyForMoneyWords) {
  serveChain({{300.0, "call", 10}, {300.0, "put", 10}});
  putQuote("SPY", 300.0);
  putGreeks("SPY", "260417", "C", 300.0, 0.61, 0.02);
  for (const char* method : {"money", "Moneyness", "MONEY", "est MONEYBAGS"}) {
    Value r = run(fmt::format("delx SPY 04-17 {}", method));
    ASSERT_TRUE(r.contains("delx_per_strike")) << method << ": " << r.dump();
    EXPECT_EQ(r["delx_per_strike"][0]["call_delta"], 0.61) << method;
    EXPECT_EQ(r["delx_per_strike"][0]["put_delta"], -0.5) << method;
  }
  for (const char* method : {"est", "m", "mon ey"}) EXPECT_TRUE(run(fmt::format("delx SPY 04-17 {}", method)).contains("error")) << method;
}

TEST_F(DelxGamxTest, SpotPriceForms) {
  serveChain({{500.0, "call", 1}, {500.0, "put", 1}});
  greeks(500.0, 0.5, -0.4, 0.01, 0.02);
  struct Case {
    const char* name;
    bool quoted;
    double last, bid, ask;
    const char* line;
    const char* warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"not quoted", false, 0, 0, 0, "[delx] Spot price: $0.0",
       "[delx] No spot price for SPY: SPY is not quoted; every exposure is 0"},
      {"no price", true, 0.0, 0.0, 0.0, "[delx] Spot price: $0",
       "[delx] No spot price for SPY: SPY has no last, bid or ask price; every exposure is 0"},
      {"bid when no last", true, 0.0, 101.0, 102.0, "[delx] Spot price: $101.0", ""},
      {"ask when no last or bid", true, 0.0, 0.0, 102.5, "[delx] Spot price: $102.5", ""},
      // A price not known yet (NaN) or below 0 is no price: the next one stands in, and
      // without any the warning says so.
      {"last not known yet", true, ib::NaN, 101.0, 102.0, "[delx] Spot price: $101.0", ""},
      {"negative last", true, -3.0, 101.0, 102.0, "[delx] Spot price: $101.0", ""},
      {"nothing known yet", true, ib::NaN, ib::NaN, ib::NaN, "[delx] Spot price: $0",
       "[delx] No spot price for SPY: SPY has no last, bid or ask price; every exposure is 0"},
      {"negative or unknown", true, -1.0, ib::NaN, -2.0, "[delx] Spot price: $0",
       "[delx] No spot price for SPY: SPY has no last, bid or ask price; every exposure is 0"},
  };
  for (const auto& c : cases) {
    log.clear();
    state().quoteState.erase("SPY");
    if (c.quoted) putQuote("SPY", c.last, c.bid, c.ask);
    Value r = run("delx SPY 04-17");
    ASSERT_TRUE(r.contains("delx")) << c.name << ": " << r.dump();
    EXPECT_TRUE(log.contains(c.line)) << c.name;
    const auto warnings = log.messages(Level::warning);
    if (*c.warning)
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    else
      EXPECT_TRUE(warnings.empty()) << c.name;
  }
  // No spot: no failure, every figure 0.
  state().quoteState.erase("SPY");
  Value r = run("delx SPY 04-17");
  EXPECT_EQ(r["delx"], 0.0);
  EXPECT_EQ(r["delx_per_strike"][0]["delx"], 0.0);
  // A spot not known yet is no spot either: 0 as above, never a NaN figure.
  putQuote("SPY", ib::NaN);
  log.clear();
  r = run("delx SPY 04-17");
  EXPECT_EQ(r["delx"], 0.0);
  EXPECT_EQ(r["delx_per_strike"][0]["delx"], 0.0);
  EXPECT_TRUE(log.contains("[delx] Total DELX: 0 (Call: 0, Put: 0)"));
}

// The underlying's live quote is found as painpoint finds it: a continuous future (/ES) is
// quoted under its month, and its price is the spot price of both twins.
TEST_F(DelxGamxTest, ContinuousFutureTakesTheSpotPriceOfItsMonth) {
  serveChain({{5000.0, "call", 10}, {5000.0, "put", 4}});
  // Not quoted yet: a warning naming the month's key, not a quiet zero.
  Value r = run("gamx /ES 04-17 money");
  ASSERT_EQ(r["gamx"], 0.0) << r.dump();
  const auto warnings = log.messages(Level::warning);
  EXPECT_EQ(warnings.size(), 1u);
  for (const auto& w : warnings) {
    EXPECT_TRUE(w.starts_with("[gamx] No spot price for /ES: /ES")) << w;
    EXPECT_TRUE(w.ends_with(" is not quoted; every exposure is 0")) << w;
    EXPECT_NE(w, "[gamx] No spot price for /ES: /ES is not quoted; every exposure is 0");
  }

  run("add /ES");
  th.sim().step();
  th->poll();
  const auto keys = state().quoteState.keys();
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_NE(keys[0], "/ES");  // the month's key
  const double last = state().quoteState.get(keys[0])->ticker->last;
  ASSERT_GT(last, 0.0);

  log.clear();
  EXPECT_EQ(run("painpoint /ES 04-17")["underlying_price"], last);
  for (const std::string word : {"delx", "gamx"}) {
    log.clear();
    r = run(word + " /ES 04-17 money");
    ASSERT_TRUE(r.contains(word)) << word << ": " << r.dump();
    EXPECT_TRUE(log.contains(fmt::format("[{}] Spot price: ${}", word, hobkit::pytext::repr(last)))) << word;
    EXPECT_TRUE(log.messages(Level::warning).empty()) << word;
  }
  // gamma 0.01 on both sides: (10 - 4) x 100 x S x S x 0.01 x 0.01
  EXPECT_NEAR(r["gamx"].get<double>(), 0.06 * last * last, 1.0);
}

TEST_F(DelxGamxTest, SymbolWithoutAContractOrQuoteIsAWarning) {
  serveChain({{500.0, "call", 1}});
  struct Case {
    const char* line;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {R"(delx "A$B" 04-17 money)", "[delx] No spot price for A$B: the symbol names no contract; every exposure is 0"},
      {"gamx NOSUCHXYZ 04-17 money",
       "[gamx] No spot price for NOSUCHXYZ: the broker knows no single contract of that name; every exposure is 0"},
  };
  for (const auto& c : cases) {
    log.clear();
    Value r = run(c.line);
    EXPECT_FALSE(r.contains("error")) << c.line << ": " << r.dump();
    EXPECT_TRUE(log.contains(c.warning)) << c.line;
    EXPECT_TRUE(log.messages(Level::exception).empty()) << c.line;
  }
}

TEST_F(DelxGamxTest, ListingSortAndLimit) {
  // 24 strikes with open interest (values 100 x strike's index, sign alternating, a tie pair)
  // and one without: the 20 of largest absolute value, ties in strike order.
  std::vector<ChainOption> chain;
  putQuote("SPY", 1.0);
  for (int i = 1; i <= 24; ++i) {
    const double strike = 100.0 + i;
    const bool put = i % 2 == 0;
    chain.push_back({strike, put ? "put" : "call", i == 24 ? 23 : i});
    greeks(strike, 1.0, -1.0);
  }
  chain.push_back({200.0, "call", 0});
  greeks(200.0, 1.0, -1.0);
  serveChain(chain);
  Value r = run("delx SPY 04-17");
  EXPECT_EQ(r["num_strikes"], 25);
  const auto& list = r["delx_per_strike"];
  ASSERT_EQ(list.size(), 20u);
  std::vector<double> strikes;
  for (const auto& e : list) strikes.push_back(e["strike"].get<double>());
  std::vector<double> expected = {123.0, 124.0};  // |2300| twice: ascending strike
  for (int i = 22; i >= 5; --i) expected.push_back(100.0 + i);
  EXPECT_EQ(strikes, expected);
  EXPECT_EQ(list[1]["delx"], -2300.0);  // only put open interest: negative
}

TEST_F(DelxGamxTest, OnlyPutOpenInterestGivesANegativeValue) {
  serveChain({{500.0, "put", 10}});
  putQuote("SPY", 100.0);
  greeks(500.0, 0.5, -0.5, 0.02, 0.03);
  EXPECT_LT(run("delx SPY 04-17")["delx"].get<double>(), 0.0);
  EXPECT_EQ(run("gamx SPY 04-17")["gamx"], -3000.0);  // 0.03 x 10 x 100 x 100 x 100 x 0.01
}

// The option quote keys are compact option symbols: the strike x 1000 rounded, so 2.01 is keyed
// 00002010; an expiration given as an option key keys its six digits.
TEST_F(DelxGamxTest, QuoteKeysAreCompactOptionSymbols) {
  serveChain({{2.01, "call", 1}, {2.01, "put", 1}});
  putQuote("SPY", 2.0);
  putGreeks("SPY260417C00002010", 0.5, 0.01);
  putGreeks("SPY260417P00002010", -0.5, 0.01);
  for (const char* line : {"delx SPY 04-17", "delx SPY 260417", "delx SPY SPY260417C00500000"}) {
    Value r = run(line);
    EXPECT_FALSE(r.contains("error")) << line << ": " << r.dump();
    EXPECT_EQ(r["expiration"], "260417") << line;
  }
}

// An option quoted live is found whatever its trading class: a weekly futures option is keyed
// with its class ("/ES260417C05000000-EW3") and an index's weekly with its own root
// ("SPXW260417C05000000"), yet their live greeks stand for the chain's strike just as a
// standard-class option's do.
TEST_F(DelxGamxTest, LiveOptionsOfEveryTradingClassGiveTheirGreeks) {
  struct Case {
    const char* name;
    const char* underlying;  // the symbol typed and added for the spot price
    const char* root;        // the root of the options added
    const char* expiry;      // typed
    const char* keySuffix;   // what the added options' quote keys end with after the strike
  };
  const std::vector<Case> cases = {
      {"weekly futures option", "/ES", "/ES", "04-17", "-EW3"},
      {"quarterly futures option", "/ES", "/ES", "06-19", ""},
      {"index weekly", "SPX", "SPXW", "04-17", ""},
      {"index standard class", "SPX", "SPX", "04-17", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().quoteState.clear();
    const auto spotAdded = run(fmt::format("add {}", c.underlying));
    ASSERT_EQ(spotAdded["added"].size(), 1u) << spotAdded.dump();
    th.sim().step();
    th->poll();
    const double spot = state().quoteState.get(spotAdded["added"][0].get<std::string>())->ticker->last;
    ASSERT_GT(spot, 0.0);
    const double strike = std::round(spot / 5.0) * 5.0;
    const std::string yymmdd = std::string("26") + c.expiry[0] + c.expiry[1] + c.expiry[3] + c.expiry[4];
    const std::string call = host::compactOptionSymbol(c.root, yymmdd, "C", strike);
    const std::string put = host::compactOptionSymbol(c.root, yymmdd, "P", strike);
    const Value added = run(fmt::format("add {} {}", call, put));
    ASSERT_EQ(added["added"], Value::parse(fmt::format(R"(["{}{}", "{}{}"])", call, c.keySuffix, put, c.keySuffix)))
        << added.dump();
    const auto callQuote = state().quoteState.get(call + c.keySuffix);
    const auto putQuote = state().quoteState.get(put + c.keySuffix);
    ASSERT_TRUE(callQuote && putQuote);
    for (int i = 0; i < 50 && !(callQuote->ticker->modelGreeks && putQuote->ticker->modelGreeks); ++i) {
      th.sim().step();
      th->poll();
    }
    ASSERT_TRUE(callQuote->ticker->modelGreeks && putQuote->ticker->modelGreeks);
    const ib::OptionGreeks callGreeks = *callQuote->ticker->modelGreeks;
    const ib::OptionGreeks putGreeks = *putQuote->ticker->modelGreeks;

    serveChain({{strike, "call", 10}, {strike, "put", 4}});
    const std::string typed = c.underlying;
    Value r = run(fmt::format("delx {} {}", typed, c.expiry));
    ASSERT_TRUE(r.contains("delx_per_strike")) << r.dump();
    EXPECT_EQ(r["delx_per_strike"][0]["call_delta"], hobkit::pytext::round(callGreeks.delta, 4));
    EXPECT_EQ(r["delx_per_strike"][0]["put_delta"], hobkit::pytext::round(putGreeks.delta, 4));
    r = run(fmt::format("gamx {} {}", typed, c.expiry));
    ASSERT_TRUE(r.contains("gamx_per_strike")) << r.dump();
    EXPECT_EQ(r["gamx_per_strike"][0]["call_gamma"], hobkit::pytext::round(callGreeks.gamma, 6));
    EXPECT_EQ(r["gamx_per_strike"][0]["put_gamma"], hobkit::pytext::round(putGreeks.gamma, 6));
    // Another strike of the chain is still missing: only the strike quoted live is found.
    serveChain({{strike, "call", 10}, {strike + 5.0, "put", 4}});
    EXPECT_EQ(run(fmt::format("delx {} {}", typed, c.expiry)),
              error(fmt::format("2 options have no live delta: {} and {}; 'delx {} {} money' estimates them",
                                host::compactOptionSymbol(typed, yymmdd, "C", strike + 5.0),
                                host::compactOptionSymbol(typed, yymmdd, "P", strike + 5.0), typed, yymmdd)));
  }
}

// A quote under the standard-class key comes first: another class of the same strike and
// expiration stands in only when that key is not quoted; an option of another expiration,
// strike, right or underlying never does.
TEST_F(DelxGamxTest, TheStandardClassQuoteComesFirst) {
  // A live quote of the contract, under its quote key, with this delta.
  const auto live = [&](const ib::Contract& c, double delta) {
    auto t = std::make_shared<ib::BrokerTicker>();
    t->contract = c;
    ib::OptionGreeks g;
    g.delta = delta;
    g.gamma = 0.001;
    t->modelGreeks = g;
    state().quoteState.insert(host::lookupKey(c), std::make_shared<host::ITicker>(t, host::Clock::time_point{}));
  };
  struct Case {
    const char* symbol;
    ib::Contract (*make)(const char* root, const char* date, double strike, const char* right, const char* cls);
    const char* standardClass;
    const char* otherClass;
  };
  const std::vector<Case> cases = {
      {"SPX",
       [](const char* root, const char* date, double strike, const char* right, const char* cls) {
         return ib::Option(root, date, strike, right, "SMART", cls);
       },
       "SPX", "SPXW"},
      {"/ES",
       [](const char* root, const char* date, double strike, const char* right, const char* cls) {
         return ib::FuturesOption(root, date, strike, right, "CME", cls);
       },
       "ES", "EW3"},
  };
  serveChain({{5000.0, "call", 1}, {5000.0, "put", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    state().quoteState.clear();
    putQuote(c.symbol, 5000.0);
    const char* root = c.symbol[0] == '/' ? c.symbol + 1 : c.symbol;
    // Near misses of another class: none stands for the strike's call or put.
    live(c.make(root, "20260424", 5000.0, "C", c.otherClass), 0.91);
    live(c.make(root, "20260417", 5005.0, "C", c.otherClass), 0.92);
    live(c.make(root, "20260417", 5000.0, "P", c.otherClass), -0.25);
    live(c.make("NQ", "20260417", 5000.0, "C", c.otherClass), 0.93);
    EXPECT_EQ(run(fmt::format("delx {} 04-17", c.symbol)),
              error(fmt::format("1 option has no live delta: {}; 'delx {} 260417 money' estimates it",
                                host::compactOptionSymbol(c.symbol, "260417", "C", 5000.0), c.symbol)));
    live(c.make(root, "20260417", 5000.0, "C", c.otherClass), 0.25);
    Value r = run(fmt::format("delx {} 04-17", c.symbol));
    ASSERT_TRUE(r.contains("delx_per_strike")) << r.dump();
    EXPECT_EQ(r["delx_per_strike"][0]["call_delta"], 0.25);
    EXPECT_EQ(r["delx_per_strike"][0]["put_delta"], -0.25);
    live(c.make(root, "20260417", 5000.0, "C", c.standardClass), 0.5);
    r = run(fmt::format("delx {} 04-17", c.symbol));
    EXPECT_EQ(r["delx_per_strike"][0]["call_delta"], 0.5);
    EXPECT_EQ(r["delx_per_strike"][0]["put_delta"], -0.25);
  }
}

}  // namespace
}  // namespace quorvex::test
