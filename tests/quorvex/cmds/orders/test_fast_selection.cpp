// fast, first half: arguments, the chain, the expiration, the underlying's price, the strikes
// and their quote keys.
#include "quorvex/cmds/orders/fast_fixture.hpp"

#include "quorvex/cmds/base.hpp"

namespace quorvex::test {
namespace {

using host::Clock;

class FastSelectionTest : public FastTest {
 protected:
  // SPY at 100 with four expirations from Wednesday 10 April 2024, strikes 95 to 105, every
  // option quoted at 1.00 x 1.10.
  void standardChain(double price = 100.0) {
    stage.chain = chainOf("SPY", {{"20240410", strikesFrom(95, 105)},
                                  {"20240411", strikesFrom(95, 105)},
                                  {"20240412", strikesFrom(95, 105)},
                                  {"20240415", strikesFrom(95, 105)}});
    stageUnderlying("SPY", price);
    stageOptionsOf("SPY", stage.chain["SPY"]);
  }
  void stageOptionsOf(const std::string& root, const Value& expirations) {
    for (const auto& [exp, strikes] : expirations.items())
      for (const auto& k : strikes)
        for (const char* right : {"C", "P"})
          stageOption(host::compactOptionSymbol(root, exp, right, k.get<double>()), 1.00, 1.10);
  }
  // The selection message.
  std::string selectedLine() {
    for (const auto& m : log.messages(Level::info))
      if (m.find("Selected strikes to purchase: ") != std::string::npos) return m;
    return "";
  }
};

TEST_F(FastSelectionTest, IsRegisteredUnderOrders) {
  const auto* cls = cmds::CMD_TABLE().at("orders").find("fast");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ((*cls)->name, "IOpOrderFast");
  EXPECT_EQ((*cls)->names, std::vector<std::string>{"fast"});
  EXPECT_EQ(cmds::firstHelpLine((*cls)->help),
            "Place a momentum scalping order using multiple strikes with active price tracking.");
}

// A line the dispatcher refuses is one error line and runs nothing: no chain, no quotes, no order.
TEST_F(FastSelectionTest, BadArgumentsAreRefusedBeforeAnythingRuns) {
  standardChain();
  // A word a check refuses is reported with what the argument accepts.
  const std::string direction = "failed its check (c for calls or p for puts: a word that begins with c or p, any "
                                "case, as call or PUT)";
  const std::string percentage = "failed its check (0 or more: percentage from current price";
  struct Case {
    const char* args;
    std::string message;  // how the one error line begins
  };
  const Case cases[] = {
      {"SPY x 2000 0 0 0 0", "[fast] direction: 'x' rejected: " + direction},  // neither P nor C
      {"SPY \"\" 1000 0 0 0 0", "[fast] direction: cannot convert '': empty word"},
      {"\"SP Y\" c 1000 0 0 0 0",
       "[fast] symbol: 'SP Y' rejected: failed its check (the underlying's symbol, one word without blanks (SPY, "
       "/ES), or :N for row N of the quote list)"},
      {"SPY c 1000 0 0 0 -0.5", "[fast] percentageRun: '-0.5' rejected: " + percentage},
      {"SPY c 1000 0 0 0 nan", "[fast] percentageRun: "},  // not a number that compares
      {"SPY c lots 0 0 0 0", "[fast] amount: cannot convert 'lots'"},
      {"SPY c 1000 1.5 0 0 0", "[fast] gaps: cannot convert '1.5'"},
      {"SPY c 1000 0 0 -1 0", "[fast] expirationAway: '-1' rejected: use 0 or more (0 is the nearest expiration)"},
      {"SPY c 1000 0 0 0", "[fast] missing argument 'percentageRun'"},
      {"SPY c inf 0 0 0 0", "[fast] amount: "},  // an amount without end would plan without end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    log.clear();
    EXPECT_TRUE(fast(c.args).is_null());
    auto errors = log.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
    EXPECT_TRUE(log.messages(Level::exception).empty());
  }
  EXPECT_TRUE(stage.chainCalls.empty());
  EXPECT_TRUE(stage.addCalls.empty());
  EXPECT_TRUE(stage.buyLines.empty());
}

// The direction word needs only its first letter; the symbol is upper-cased.
TEST_F(FastSelectionTest, DirectionWordsAndSymbolCase) {
  standardChain();
  struct Case {
    const char* args;
    const char* key;
  };
  const Case cases[] = {
      {"spy Calls 1000 0 0 0 0 preview", "SPY240410C00100000"},
      {"SPY puts 1000 0 0 0 0 preview", "SPY240410P00100000"},
      {"Spy c 1000 0 0 0 0 preview", "SPY240410C00100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    stage.chainCalls.clear();
    stage.addCalls.clear();
    EXPECT_TRUE(fast(c.args).is_null());
    EXPECT_EQ(stage.chainCalls, std::vector<std::string>{"SPY"});
    EXPECT_EQ(stage.addCalls, (std::vector<std::string>{"SPY", c.key}));
  }
}

// From 16:15 US/Eastern today's options count as expired; Friday evening aims at Saturday, so
// the next listed expiration (Monday) is used; a count past the list takes the last one.
TEST_F(FastSelectionTest, ExpirationByTimeOfDayAndCount) {
  standardChain();
  struct Case {
    Clock::time_point now;
    int away;
    const char* message;
  };
  const Case cases[] = {
      {Clock::fromEastern(2024, 4, 10, 16, 14), 0, "[SPY :: C :: 0] Using expiration 20240410 having chain: "},
      {Clock::fromEastern(2024, 4, 10, 16, 15), 0, "[SPY :: C :: 1] Using expiration 20240411 having chain: "},
      {Clock::fromEastern(2024, 4, 10, 10, 30), 1, "[SPY :: C :: 0] Using expiration 20240411 having chain: "},
      {Clock::fromEastern(2024, 4, 12, 16, 15), 0, "[SPY :: C :: 3] Using expiration 20240415 having chain: "},
      {Clock::fromEastern(2024, 4, 10, 9, 0), 99, "[SPY :: C :: 0] Using expiration 20240415 having chain: "},
  };
  const std::string strikes = "[95.0, 96.0, 97.0, 98.0, 99.0, 100.0, 101.0, 102.0, 103.0, 104.0, 105.0]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    th.clock().set(c.now);
    log.clear();
    EXPECT_TRUE(fast(fmt::format("SPY c 1000 0 0 {} 0 preview", c.away)).is_null());
    EXPECT_EQ(messagesStarting(Level::info, "[SPY :: C :: "), std::vector<std::string>{c.message + strikes});
    EXPECT_TRUE(log.contains("[PREVIEW] [SPY :: C] Ordering $1,000.00"));
  }
}

TEST_F(FastSelectionTest, EveryExpirationBeforeTheTargetDateIsAnError) {
  standardChain();
  th.clock().set(Clock::fromEastern(2024, 4, 15, 16, 15));
  EXPECT_TRUE(fast("SPY c 1000 0 0 0 0").is_null());
  EXPECT_TRUE(log.contains("[SPY] no listed expiration falls on or after 20240416 (the last is 20240415)"));
  EXPECT_EQ(stage.addCalls, std::vector<std::string>{"SPY"});  // no option quotes
}

// What the chain answers decides whether the run goes on.
TEST_F(FastSelectionTest, ChainAnswersThatEndTheRun) {
  stageUnderlying("SPY", 100);
  struct Case {
    Value chain;
    Level level;
    const char* message;
  };
  const Case cases[] = {
      {Value(), Level::error, "[SPY] No strikes found?"},
      {Value::object(), Level::error, "[SPY] No strikes found?"},
      {Value::parse(R"({"SPY": {}})"), Level::error, "[SPY] No strikes found? Does this symbol have options?"},
      {Value::parse(R"({"QQQ": {"20240410": [100.0]}})"), Level::exception, "[fast] Command failed"},
      {Value::parse(R"({"SPY": {"20240410": []}})"), Level::exception, "[fast] Command failed"},
      {Value::parse(R"({"SPY": {"20240410": ["100"]}})"), Level::exception, "[fast] Command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    stage.chain = c.chain;
    log.clear();
    EXPECT_TRUE(fast("SPY c 1000 0 0 0 0").is_null());
    auto got = log.messages(c.level);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, std::string(c.message).size()), c.message);
  }
  EXPECT_TRUE(stage.buyLines.empty());
}

TEST_F(FastSelectionTest, PriceFromLastOrCloseOrNoneAtAll) {
  stage.chain = chainOf("SPY", {{"20240410", strikesFrom(95, 105)}});
  stageOptionsOf("SPY", stage.chain["SPY"]);

  stageUnderlying("SPY", ib::NaN, 99.75);
  EXPECT_TRUE(fast("SPY c 1000 0 0 0 0 preview").is_null());
  EXPECT_EQ(log.messages(Level::warning), std::vector<std::string>{});
  EXPECT_TRUE(log.contains("[SPY :: C] Using quote last price: 99.75"));
  EXPECT_EQ(stage.addCalls.back(), "SPY240410C00100000");

  log.clear();
  stage.addCalls.clear();
  state().quoteState.erase("SPY");
  stageUnderlying("SPY", ib::NaN, ib::NaN);
  EXPECT_TRUE(fast("SPY c 1000 0 0 0 0").is_null());
  std::vector<std::string> warnings;
  for (int i = 0; i < 5; ++i)
    warnings.push_back(fmt::format("[SPY :: C] [{}] Quotes not all populated (nan). Waiting for activity...", i));
  EXPECT_EQ(log.messages(Level::warning), warnings);
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"No current price found, can't continue."});
  EXPECT_EQ(stage.addCalls, std::vector<std::string>{"SPY"});
}

// The price is read afresh on every try: a trade arriving during the wait is used.
TEST_F(FastSelectionTest, APriceArrivingDuringTheWaitIsUsed) {
  stage.chain = chainOf("SPY", {{"20240410", strikesFrom(95, 105)}});
  stageOptionsOf("SPY", stage.chain["SPY"]);
  auto spy = stageUnderlying("SPY", ib::NaN);
  auto out = fastDriven("SPY c 1000 0 0 0 0 preview", [&] {
    if (log.contains("Waiting for activity")) spy->ticker->last = 101.25;
  });
  EXPECT_FALSE(out.error);
  EXPECT_EQ(log.messages(Level::warning).size(), 1u);
  EXPECT_TRUE(log.contains("[SPY :: C] Using quote last price: 101.25"));
  EXPECT_EQ(stage.addCalls.back(), "SPY240410C00101000");
}

// The three strike modes, with the price at 100 (96 for the skip case that starts at position 1).
TEST_F(FastSelectionTest, StrikeModes) {
  struct Case {
    double price;
    const char* args;
    std::vector<std::string> modeMessages;  // "No width", "Requested ATM", "Checking" lines
    const char* selected;
    const char* keys;
  };
  const Case cases[] = {
      {100, "SPY c 1000 0 2 0 0", {"No width requested, so using: 102.0"}, "[102.0]", "SPY240410C00102000"},
      {100, "SPY p 1000 0 2 0 0", {"No width requested, so using: 98.0"}, "[98.0]", "SPY240410P00098000"},
      {100, "SPY c 1000 0 0 0 2.9", {"Requested ATM+2 width, so using: 102.0"}, "[102.0]", "SPY240410C00102000"},
      {100, "SPY p 1000 0 -1 0 2", {"Requested ATM+2 width, so using: 99.0"}, "[99.0]", "SPY240410P00099000"},
      // Position 1 - 3 lies outside the chain, so the start strike is taken.
      {96, "SPY p 1000 0 0 0 3", {"Requested ATM+3 width, so using: 96.0"}, "[96.0]", "SPY240410P00096000"},
      // A skip far past the chain takes the start strike, and its count stays one short number.
      {100, "SPY c 1000 0 0 0 1e308", {"Requested ATM+1.000000e+308 width, so using: 100.0"}, "[100.0]",
       "SPY240410C00100000"},
      {100,
       "SPY c 1000 0 0 0 0.025",
       {"Checking strike vs. boundary: $100.000 v $102.500", "Checking strike vs. boundary: $101.000 v $102.500",
        "Checking strike vs. boundary: $102.000 v $102.500", "Checking strike vs. boundary: $103.000 v $102.500"},
       "[100.0, 101.0, 102.0]",
       "SPY240410C00100000 SPY240410C00101000 SPY240410C00102000"},
      {100,
       "SPY c 1000 1 0 0 0.025",
       {"Checking strike vs. boundary: $100.000 v $102.500", "Checking strike vs. boundary: $102.000 v $102.500",
        "Checking strike vs. boundary: $104.000 v $102.500"},
       "[100.0, 102.0]",
       "SPY240410C00100000 SPY240410C00102000"},
      {100,
       "SPY p 1000 0 0 0 0.025",
       {"Checking strike vs. boundary: $100.000 v $97.561", "Checking strike vs. boundary: $99.000 v $97.561",
        "Checking strike vs. boundary: $98.000 v $97.561", "Checking strike vs. boundary: $97.000 v $97.561"},
       "[100.0, 99.0, 98.0]",
       "SPY240410P00100000 SPY240410P00099000 SPY240410P00098000"},
      // The start (105) lies beyond the first boundary: a second pass widens it far enough; the
      // next position lies past the chain's end.
      {100,
       "SPY c 1000 0 5 0 0.025",
       {"Checking strike vs. boundary: $105.000 v $102.500", "Checking strike vs. boundary: $105.000 v $105.062"},
       "[105.0]",
       "SPY240410C00105000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    resetStage();
    stage.chain = chainOf("SPY", {{"20240410", strikesFrom(95, 105)}});
    stageUnderlying("SPY", c.price);
    stageOptionsOf("SPY", stage.chain["SPY"]);
    EXPECT_TRUE(fast(std::string(c.args) + " preview").is_null());
    std::vector<std::string> modes;
    for (const auto& m : log.messages(Level::info))
      if (m.rfind("No width", 0) == 0 || m.rfind("Requested ATM", 0) == 0 || m.rfind("Checking strike", 0) == 0)
        modes.push_back(m);
    EXPECT_EQ(modes, c.modeMessages);
    EXPECT_EQ(selectedLine(), fmt::format("[SPY :: {}] Selected strikes to purchase: {}", c.args[4] == 'c' ? 'C' : 'P',
                                          c.selected));
    EXPECT_EQ(stage.addCalls.back(), c.keys);
    EXPECT_TRUE(log.contains(fmt::format("Adding quotes for: {}", c.keys)));
  }
}

// The fraction mode's boundary shows in the ordering message, its distance from the price last.
TEST_F(FastSelectionTest, OrderingMessageShowsTheBoundary) {
  standardChain();
  EXPECT_TRUE(fast("SPY p 2500 1 0 0 0.025 preview").is_null());
  EXPECT_EQ(messagesStarting(Level::info, "[PREVIEW] "),
            std::vector<std::string>{"[PREVIEW] [SPY :: P] Ordering $2,500.00 of 1 apart between 100.00 and 97.56 (2.44)"});
}

// Start positions outside the chain, and fraction passes that can never choose a strike, end
// the run without a quote or an order.
TEST_F(FastSelectionTest, StrikeChoicesThatCannotBeMade) {
  struct Case {
    double price;
    const char* args;
    Level level;
    const char* message;
  };
  const Case cases[] = {
      {100, "SPY c 1000 0 20 0 0", Level::exception, "[fast] Command failed"},
      {100, "SPY p 1000 0 -6 0 0", Level::exception, "[fast] Command failed"},
      {100, "SPY c 1000 0 20 0 4", Level::exception, "[fast] Command failed"},
      {100, "SPY c 1000 -1 0 0 0.025", Level::exception, "[fast] Command failed"},
      // The start lies past the chain's end: no pass can choose a strike.
      {100, "SPY c 1000 0 50 0 0.025", Level::error,
       "[SPY :: C] No strikes selected after 11 passes (boundary $131.209). No orders were placed."},
      // A step away from the money (gaps below -1) examines no strike.
      {100, "SPY p 1000 -3 0 0 0.5", Level::error,
       "[SPY :: P] No strikes selected after 11 passes (boundary $1.156). No orders were placed."},
      // A price of 0: the calls' boundary never grows.
      {0, "SPY c 1000 0 0 0 0.5", Level::error,
       "[SPY :: C] No strikes selected after 11 passes (boundary $0.000). No orders were placed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    resetStage();
    stage.chain = chainOf("SPY", {{"20240410", strikesFrom(95, 105)}});
    stageUnderlying("SPY", c.price);
    const std::size_t failures = d_->failures();
    EXPECT_TRUE(fast(c.args).is_null());
    EXPECT_EQ(d_->failures(), failures + 1);  // no strike selected: the line failed
    auto got = log.messages(c.level);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, std::string(c.message).size()), c.message);
    EXPECT_EQ(stage.addCalls, std::vector<std::string>{"SPY"});
    EXPECT_TRUE(stage.buyLines.empty());
  }
}

TEST_F(FastSelectionTest, IndexErrorsNameWhatIsMissing) {
  standardChain();
  EXPECT_TRUE(fast("SPY c 1000 0 20 0 0").is_null());
  EXPECT_TRUE(log.contains("[SPY] strike position 25 lies outside the 11 strikes of 20240410"));
  log.clear();
  EXPECT_TRUE(fast("SPY c 1000 -1 0 0 0.025").is_null());
  EXPECT_TRUE(log.contains("gaps of -1 makes a step of 0 between strikes"));
}

// SPXW: chain entry, underlying quote and price under SPX; the option keys keep the SPXW root.
// NDX and NDXW take their price from the MNQ quote, which must be live already.
TEST_F(FastSelectionTest, IndexUnderlyings) {
  stage.chain = chainOf("SPX", {{"20240410", strikesFrom(5000, 5010, 5)}});
  stageUnderlying("SPX", 5004);
  stageOption("SPXW240410C05005000", 1.0, 1.1);
  EXPECT_TRUE(fast("spxw c 1000 0 0 0 0 preview").is_null());
  EXPECT_EQ(stage.chainCalls, std::vector<std::string>{"SPXW"});
  EXPECT_EQ(stage.addCalls, (std::vector<std::string>{"SPX", "SPXW240410C05005000"}));
  EXPECT_TRUE(log.contains("[SPX :: C :: 0] Using expiration 20240410 having chain: [5000.0, 5005.0, 5010.0]"));
  EXPECT_TRUE(log.contains("[SPXW :: C] Using quote last price: 5004.0"));

  for (const char* sym : {"NDX", "NDXW"}) {
    SCOPED_TRACE(sym);
    resetStage();
    stage.chain = chainOf(sym, {{"20240410", strikesFrom(18000, 18100, 50)}});
    stageUnderlying(sym, 1.0);  // the index's own quote is not what prices it
    EXPECT_TRUE(fast(fmt::format("{} p 1000 0 0 0 0 preview", sym)).is_null());
    EXPECT_TRUE(log.contains("no live quote under MNQ"));
    EXPECT_EQ(stage.addCalls, std::vector<std::string>{sym});

    stage.addCalls.clear();
    log.clear();
    state().quoteState.insert("MNQ", record(ib::Stock("MNQ"), ib::NaN, ib::NaN, 18040));
    EXPECT_TRUE(fast(fmt::format("{} p 1000 0 0 0 0 preview", sym)).is_null());
    EXPECT_TRUE(log.contains(fmt::format("[{} :: P] Using quote last price: 18040.0", sym)));
    EXPECT_EQ(stage.addCalls.back(), fmt::format("{}240410P18050000", sym));
  }
}

// ":N" names a row of the displayed quote list; its symbol is used throughout.
TEST_F(FastSelectionTest, PositionalReferences) {
  standardChain();
  state().quoteState.insert("QQQ", record(ib::Stock("QQQ"), ib::NaN, ib::NaN, 400));
  state().quoteState.insert("SPY", stage.quotes["SPY"]);
  state().complyITickersSharedState();
  EXPECT_TRUE(fast(":1 c 1000 0 0 0 0 preview").is_null());
  EXPECT_EQ(stage.chainCalls, std::vector<std::string>{"SPY"});
  EXPECT_TRUE(log.contains("[SPY :: C] Selected strikes to purchase: [100.0]"));

  stage.chainCalls.clear();
  log.clear();
  EXPECT_TRUE(fast(":9 c 1000 0 0 0 0").is_null());
  EXPECT_EQ(log.messages(Level::error), std::vector<std::string>{"[:9] Symbol not found for mapping?"});
  EXPECT_TRUE(stage.chainCalls.empty());
}

// The strike part of a key is the strike times 1000 rounded to the nearest whole number.
TEST_F(FastSelectionTest, KeysRoundTheStrike) {
  stage.chain = chainOf("AAPL", {{"20250117", {16.15, 150, 187.5}}});
  th.clock().set(Clock::fromEastern(2025, 1, 10, 10, 0));
  struct Case {
    double price;
    const char* key;
  };
  for (const Case c : {Case{16, "AAPL250117C00016150"}, Case{150, "AAPL250117C00150000"},
                       Case{188, "AAPL250117C00187500"}}) {
    SCOPED_TRACE(c.key);
    state().quoteState.clear();
    stage.addCalls.clear();
    stageUnderlying("AAPL", c.price);
    EXPECT_TRUE(fast("AAPL c 1000 0 0 0 0 preview").is_null());
    EXPECT_EQ(stage.addCalls.back(), c.key);
  }
}

}  // namespace
}  // namespace quorvex::test
