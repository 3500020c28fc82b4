// fast, second half: the buying plan within the amount, the waits for asks and midpoints, the
// preview, and the orders placed through `buy`.
#include <algorithm>

#include "hobkit/blocking.hpp"
#include "quorvex/cmds/orders/fast_fixture.hpp"

namespace quorvex::test {
namespace {

constexpr const char* kK100 = "SPY240410C00100000";
constexpr const char* kK101 = "SPY240410C00101000";
constexpr const char* kK102 = "SPY240410C00102000";

class FastPlanTest : public FastTest {
 protected:
  // SPY at 100 with the strikes given, expiring today (Wednesday 10 April 2024).
  void spyChain(std::vector<double> strikes) {
    stage.chain = chainOf("SPY", {{"20240410", std::move(strikes)}});
    stageUnderlying("SPY", 100);
  }
  // The info messages from the plan on (after the option quotes were added).
  std::vector<std::string> planMessages() {
    std::vector<std::string> out;
    bool on = false;
    for (const auto& m : log.messages(Level::info)) {
      if (on) out.push_back(m);
      if (m.rfind("Adding quotes for: ", 0) == 0) on = true;
    }
    return out;
  }
  std::size_t count(Level level, const std::string& message) {
    std::size_t n = 0;
    for (const auto& m : log.messages(level)) n += m == message;
    return n;
  }
};

// One strike at 2.50 (250.00 a contract) and 1000 to spend: 3 contracts in the first pass; in
// the second a fourth would make exactly 1000, which is not below the amount.
TEST_F(FastPlanTest, OneStrikeTakesThreeContracts) {
  spyChain({100});
  stageOption(kK100, 2.40, 2.50);
  EXPECT_EQ(fast("SPY c 1000 0 0 0 0"), Value(true));
  EXPECT_EQ(planMessages(), (std::vector<std::string>{
                                "[SPY :: C] Remaining: $1,000.00 plan [none yet]",
                                "Iterating [cost $250.00]: SPY240410C00100000",
                                "[SPY :: C] Remaining: $250.00 plan SPY240410C00100000=3",
                                "Iterating [cost $250.00]: SPY240410C00100000",
                                "[SPY :: C] Buying plan for 3 contracts (est $750.00): SPY240410C00100000=3",
                                "[SPY :: C] Ordering $1,000.00 of 0 apart between 100.00 and 100.00 (0.00)",
                                "Placed results: [{'ordered': 'SPY240410C00100000 3 AF'}]",
                            }));
  EXPECT_EQ(stage.buyLines, std::vector<std::string>{"SPY240410C00100000 3 AF"});
  EXPECT_TRUE(log.messages(Level::warning).empty());
}

// Two strikes at 200.00 and 100.00 with 1000: 3 and 2, then 0 and 1, then nothing fits.
TEST_F(FastPlanTest, TwoStrikesFavourTheFirst) {
  spyChain({100, 101});
  stageOption(kK100, 1.90, 2.00);
  stageOption(kK101, 0.90, 1.00);
  EXPECT_EQ(fast("SPY c 1000 0 0 0 0.02"), Value(true));
  EXPECT_EQ(messagesStarting(Level::info, "[SPY :: C] Remaining: "),
            (std::vector<std::string>{
                "[SPY :: C] Remaining: $1,000.00 plan [none yet]",
                "[SPY :: C] Remaining: $200.00 plan SPY240410C00100000=3 SPY240410C00101000=2",
                "[SPY :: C] Remaining: $100.00 plan SPY240410C00100000=3 SPY240410C00101000=3",
            }));
  EXPECT_TRUE(log.contains(
      "[SPY :: C] Buying plan for 6 contracts (est $900.00): SPY240410C00100000=3 SPY240410C00101000=3"));
  EXPECT_EQ(stage.buyLines, (std::vector<std::string>{"SPY240410C00100000 3 AF", "SPY240410C00101000 3 AF"}));
  EXPECT_TRUE(log.contains(
      "Placed results: [{'ordered': 'SPY240410C00100000 3 AF'}, {'ordered': 'SPY240410C00101000 3 AF'}]"));
}

// A strike at position 2 or later takes one contract a pass at most; a pass that has begun
// visits every strike even once the failures add up to the number of strikes.
TEST_F(FastPlanTest, LaterStrikesTakeOneAPass) {
  spyChain({100, 101, 102});
  for (const char* k : {kK100, kK101, kK102}) stageOption(k, 0.95, 1.00);
  EXPECT_EQ(fast("SPY c 1000 0 0 0 0.03"), Value(true));
  EXPECT_EQ(messagesStarting(Level::info, "[SPY :: C] Remaining: "),
            (std::vector<std::string>{
                "[SPY :: C] Remaining: $1,000.00 plan [none yet]",
                "[SPY :: C] Remaining: $400.00 plan SPY240410C00100000=3 SPY240410C00101000=2 SPY240410C00102000=1",
                "[SPY :: C] Remaining: $100.00 plan SPY240410C00100000=6 SPY240410C00101000=2 SPY240410C00102000=1",
            }));
  EXPECT_EQ(count(Level::info, std::string("Iterating [cost $100.00]: ") + kK102), 3u);
  EXPECT_EQ(stage.buyLines, (std::vector<std::string>{"SPY240410C00100000 6 AF", "SPY240410C00101000 2 AF",
                                                      "SPY240410C00102000 1 AF"}));
}

// Plans that take nothing: no money, every strike too dear, and costs of 0 or less (which would
// otherwise fit in every pass without end). Nothing is ordered. No money asks for nothing and
// answers true; a positive amount that buys nothing fails the line, answering false, with one
// warning that says what the cheapest contract costs (or that no price above 0 is known).
TEST_F(FastPlanTest, EmptyPlans) {
  struct Case {
    const char* amount;
    double ask;
    std::size_t remainingMessages;
    const char* ordering;
    const char* warning;  // empty: the line is done
  };
  const std::string none = std::string("buys no contract: no price above $0 is known for ") + kK100 +
                           " (the ask, or the market price when no ask came within 1.875 s). No orders were placed.";
  const Case cases[] = {
      {"0", 2.50, 0, "[SPY :: C] Ordering $0.00 of 0 apart between 100.00 and 100.00 (0.00)", ""},
      {"-5", 2.50, 0, "[SPY :: C] Ordering $-5.00 of 0 apart between 100.00 and 100.00 (0.00)", ""},
      {"100", 2.50, 1, "[SPY :: C] Ordering $100.00 of 0 apart between 100.00 and 100.00 (0.00)",
       "[SPY :: C] $100.00 buys no contract: the cheapest, SPY240410C00100000, costs $250.00 a contract. No orders "
       "were placed."},
      {"0.01", 2.50, 1, "[SPY :: C] Ordering $0.01 of 0 apart between 100.00 and 100.00 (0.00)",
       "[SPY :: C] $0.01 buys no contract: the cheapest, SPY240410C00100000, costs $250.00 a contract. No orders "
       "were placed."},
      {"1000", 0.0, 1, "[SPY :: C] Ordering $1,000.00 of 0 apart between 100.00 and 100.00 (0.00)", ""},
      {"1000", -0.05, 1, "[SPY :: C] Ordering $1,000.00 of 0 apart between 100.00 and 100.00 (0.00)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.amount, c.ask));
    resetStage();
    spyChain({100});
    stageOption(kK100, 0.0, c.ask);
    const std::size_t failures = d_->failures();
    const Value answer = fast(fmt::format("SPY c {} 0 0 0 0", c.amount));
    EXPECT_EQ(messagesStarting(Level::info, "[SPY :: C] Remaining: ").size(), c.remainingMessages);
    EXPECT_TRUE(log.contains("[SPY :: C] Buying plan for 0 contracts (est $0.00): "));
    EXPECT_EQ(messagesStarting(Level::info, "[SPY :: C] Ordering "), std::vector<std::string>{c.ordering});
    EXPECT_TRUE(stage.buyLines.empty());
    std::string warning = c.warning;
    if (warning.empty() && c.ask <= 0) warning = "[SPY :: C] $1,000.00 " + none;
    if (warning.empty()) {
      EXPECT_EQ(answer, Value(true));
      EXPECT_EQ(d_->failures(), failures);
      EXPECT_TRUE(log.contains("Placed results: []"));
      EXPECT_TRUE(log.messages(Level::warning).empty());
    } else {
      EXPECT_EQ(answer, Value(false));
      EXPECT_EQ(d_->failures(), failures + 1);
      EXPECT_FALSE(log.contains("Placed results"));
      EXPECT_EQ(log.messages(Level::warning), std::vector<std::string>{warning});
    }
  }
  // A preview reports it and is done.
  resetStage();
  spyChain({100});
  stageOption(kK100, 0.0, 2.50);
  const std::size_t failures = d_->failures();
  EXPECT_TRUE(fast("SPY c 100 0 0 0 0 preview").is_null());
  EXPECT_EQ(d_->failures(), failures);
  EXPECT_EQ(log.messages(Level::warning),
            std::vector<std::string>{"[SPY :: C] $100.00 buys no contract: the cheapest, SPY240410C00100000, costs "
                                     "$250.00 a contract. No orders were placed."});
}

// An amount far beyond the prices would plan for hours (each pass takes at most 3 contracts of
// one strike): after 10,000 passes the plan ends with a line and nothing is ordered. An amount
// that the passes can spend is planned in full.
TEST_F(FastPlanTest, ThePlanEndsUnplacedAfterTenThousandPasses) {
  spyChain({100});
  stageOption(kK100, 0.01, 0.01);  // $1.00 a contract
  EXPECT_TRUE(fast("SPY c 1e9 0 0 0 0").is_null());
  EXPECT_EQ(messagesStarting(Level::info, "[SPY :: C] Remaining: ").size(), 10'000u);
  EXPECT_TRUE(log.contains("[SPY :: C] The plan still has $999,970,000.00 left after 10,000 passes: the amount is "
                           "too large for these prices. No orders were placed."));
  EXPECT_TRUE(stage.buyLines.empty());

  resetStage();
  spyChain({100});
  stageOption(kK100, 0.01, 0.01);
  EXPECT_EQ(fast("SPY c 29000 0 0 0 0"), Value(true));
  EXPECT_EQ(stage.buyLines, std::vector<std::string>{"SPY240410C00100000 28999 AF"});
}

// An amount of 1e308: the plan still ends at the bound on passes, each contract count stays a
// few thousand, and every message quotes the amount at the display precision rather than as
// its 309 digits of cents.
TEST_F(FastPlanTest, AHugeAmountEndsUnplacedInShortLines) {
  spyChain({100});
  stageOption(kK100, 2.40, 2.50);
  EXPECT_TRUE(fast("SPY c 1e308 0 0 0 0 preview").is_null());
  const auto remaining = messagesStarting(Level::info, "[SPY :: C] Remaining: ");
  ASSERT_EQ(remaining.size(), 10'000u);
  EXPECT_EQ(remaining.front(), "[SPY :: C] Remaining: $1.000000e+308 plan [none yet]");
  EXPECT_EQ(remaining.back(), "[SPY :: C] Remaining: $1.000000e+308 plan SPY240410C00100000=29997");
  EXPECT_EQ(log.messages(Level::error),
            std::vector<std::string>{"[SPY :: C] The plan still has $1.000000e+308 left after 10,000 passes: the amount is "
                                     "too large for these prices. No orders were placed."});
  for (const auto& line : log.messages()) EXPECT_LT(line.size(), 200u) << line;
  EXPECT_TRUE(stage.buyLines.empty());
}

// Preview: the whole plan and both reports, then nothing: no midpoint wait, no order, no value.
TEST_F(FastPlanTest, PreviewReportsThePlanOnly) {
  spyChain({100});
  stageOption(kK100, ib::NaN, 2.50);  // a midpoint wait would not end soon
  EXPECT_TRUE(fast("SPY c 1000 0 0 0 0 preview please").is_null());
  EXPECT_TRUE(log.contains("[SPY :: C] Buying plan for 3 contracts (est $750.00): SPY240410C00100000=3"));
  EXPECT_EQ(messagesStarting(Level::info, "[PREVIEW] "),
            std::vector<std::string>{
                "[PREVIEW] [SPY :: C] Ordering $1,000.00 of 0 apart between 100.00 and 100.00 (0.00)"});
  EXPECT_FALSE(log.contains("Placed results"));
  EXPECT_TRUE(log.messages(Level::error).empty());
  EXPECT_TRUE(stage.buyLines.empty());
}

// The contract multiplier: empty and zero count as 1; text that is not a number stops the run.
TEST_F(FastPlanTest, ContractMultiplier) {
  struct Case {
    const char* multiplier;
    const char* iterating;
  };
  for (const Case c : {Case{"", "Iterating [cost $2.50]: "}, Case{"0", "Iterating [cost $2.50]: "},
                       Case{"50", "Iterating [cost $125.00]: "}}) {
    SCOPED_TRACE(c.multiplier);
    resetStage();
    spyChain({100});
    stageOption(kK100, 2.40, 2.50, c.multiplier);
    EXPECT_TRUE(fast("SPY c 1000 0 0 0 0 preview").is_null());
    EXPECT_TRUE(log.contains(std::string(c.iterating) + kK100));
  }

  resetStage();
  spyChain({100});
  stageOption(kK100, 2.40, 2.50, "lots");
  EXPECT_TRUE(fast("SPY c 1000 0 0 0 0").is_null());
  EXPECT_TRUE(log.contains("[SPY240410C00100000] contract multiplier is not a number: 'lots'"));
  EXPECT_TRUE(stage.buyLines.empty());
}

// A planned option without a quote ends the run at the first pass that reaches it, even after
// earlier strikes planned contracts.
TEST_F(FastPlanTest, MissingPlannedQuoteOrdersNothing) {
  spyChain({100, 101});
  stageOption(kK100, 1.90, 2.00);
  EXPECT_TRUE(fast("SPY c 1000 0 0 0 0.02").is_null());
  EXPECT_EQ(log.messages(Level::error),
            std::vector<std::string>{"[SPY240410C00101000] Quote doesn't exist? Can't continue!"});
  EXPECT_TRUE(log.contains(std::string("Iterating [cost $200.00]: ") + kK100));
  EXPECT_FALSE(log.contains("Buying plan"));
  EXPECT_TRUE(stage.buyLines.empty());
  EXPECT_EQ(d_->failures(), 1u);
}

// SPX options are looked up for placement under the SPXW class and ordered under their planned
// key with AF; a key that names SPXW already is looked up as it stands and ordered with PRTMKT.
TEST_F(FastPlanTest, SpxKeysForPlacement) {
  stage.chain = chainOf("SPX", {{"20240410", {5000}}});
  stageUnderlying("SPX", 5000);
  stageOption("SPX240410C05000000", ib::NaN, 2.00);  // no midpoint: placement must not read it
  stageOption("SPXW240410C05000000", 1.90, 2.00);
  state().quoteState.insert("SPXW240410C05000000", stage.quotes["SPXW240410C05000000"]);

  EXPECT_EQ(fast("SPX c 1000 0 0 0 0"), Value(true));
  EXPECT_TRUE(log.contains("[SPX :: C] Buying plan for 4 contracts (est $800.00): SPX240410C05000000=4"));
  EXPECT_EQ(stage.buyLines, std::vector<std::string>{"SPX240410C05000000 4 AF"});

  stage.buyLines.clear();
  EXPECT_EQ(fast("SPXW c 1000 0 0 0 0"), Value(true));
  EXPECT_EQ(stage.buyLines, std::vector<std::string>{"SPXW240410C05000000 4 PRTMKT"});
  EXPECT_TRUE(log.messages(Level::exception).empty());
}

TEST_F(FastPlanTest, PlacementWithoutTheSpxwQuoteIsALookupError) {
  stage.chain = chainOf("SPX", {{"20240410", {5000}}});
  stageUnderlying("SPX", 5000);
  stageOption("SPX240410C05000000", 1.90, 2.00);
  EXPECT_TRUE(fast("SPX c 1000 0 0 0 0").is_null());
  EXPECT_TRUE(log.contains("[SPX240410C05000000] no live quote under SPXW240410C05000000 to place the order"));
  EXPECT_TRUE(stage.buyLines.empty());
}

// An ask that never comes: 25 pauses, then the market price (here the close) prices the strike,
// whatever the read after the last pause gave.
TEST_F(FastPlanTest, AskNeverPopulatedUsesTheMarketPrice) {
  spyChain({100});
  auto opt = stageOption(kK100, ib::NaN, ib::NaN);
  opt->ticker->close = 2.50;
  auto out = fastDriven("SPY c 1000 0 0 0 0 preview", [&] {
    // The ask arrives during the last pause: too late for this wait, and in the second pass
    // (9.99 a contract) nothing more fits.
    if (count(Level::warning, "Ask not populated. Waiting...") == 25) opt->ticker->ask = 9.99;
  });
  EXPECT_FALSE(out.error);
  EXPECT_EQ(count(Level::warning, "Ask not populated. Waiting..."), 25u);
  EXPECT_EQ(count(Level::warning, "Failed to populate quote, so using market price..."), 1u);
  EXPECT_TRUE(log.contains("Iterating [cost $nan]: SPY240410C00100000"));
  EXPECT_TRUE(log.contains("[SPY :: C] Buying plan for 3 contracts (est $750.00): SPY240410C00100000=3"));
}

// The ask is read again after every pause.
TEST_F(FastPlanTest, AskArrivingDuringTheWaitIsUsed) {
  spyChain({100});
  auto opt = stageOption(kK100, 2.40, ib::NaN);
  auto out = fastDriven("SPY c 1000 0 0 0 0", [&] {
    if (log.contains("Ask not populated")) opt->ticker->ask = 2.50;
  });
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.result, Value(true));
  EXPECT_EQ(count(Level::warning, "Ask not populated. Waiting..."), 1u);
  EXPECT_FALSE(log.contains("Failed to populate quote"));
  EXPECT_EQ(stage.buyLines, std::vector<std::string>{"SPY240410C00100000 3 AF"});
}

// Ctrl-C during the ask wait: reported, and the cancellation goes on to the console.
TEST_F(FastPlanTest, InterruptDuringTheAskWaitOrdersNothing) {
  spyChain({100});
  stageOption(kK100, ib::NaN, ib::NaN);
  boost::asio::cancellation_signal stop;
  bool sent = false;
  auto out = fastDriven(
      "SPY c 1000 0 0 0 0",
      [&] {
        if (!sent && log.contains("Ask not populated")) {
          sent = true;
          stop.emit(boost::asio::cancellation_type::all);
        }
      },
      &stop);
  EXPECT_TRUE(hobkit::blocking::isCancellation(out.error));
  EXPECT_EQ(log.messages(Level::error),
            std::vector<std::string>{"[FAST Order] Request termination received. Abandoning! No orders were placed."});
  EXPECT_EQ(count(Level::warning, "Ask not populated. Waiting..."), 1u);
  EXPECT_TRUE(stage.buyLines.empty());
}

// The midpoint wait before placement is bounded: a quote without a bid ends the run before any
// order is sent.
TEST_F(FastPlanTest, MidpointNeverKnownOrdersNothing) {
  spyChain({100, 101});
  stageOption(kK100, 1.90, 2.00);
  stageOption(kK101, ib::NaN, 1.00);
  EXPECT_TRUE(fast("SPY c 1000 0 0 0 0.02").is_null());
  EXPECT_EQ(log.messages(Level::error),
            std::vector<std::string>{"[SPY240410C00101000] Quote has no bid/ask. No orders were placed."});
  EXPECT_TRUE(stage.buyLines.empty());
  EXPECT_EQ(d_->failures(), 1u);
}

TEST_F(FastPlanTest, MidpointArrivingDuringTheWaitPlaces) {
  spyChain({100});
  auto opt = stageOption(kK100, ib::NaN, 2.50);
  auto out = fastDriven("SPY c 1000 0 0 0 0", [&] {
    if (log.contains("[SPY :: C] Ordering ")) opt->ticker->bid = 2.40;
  });
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.result, Value(true));
  EXPECT_EQ(stage.buyLines, std::vector<std::string>{"SPY240410C00100000 3 AF"});
}

// Through the host's own `chain`, `add` and `buy` on the simulated broker: an order the account
// cannot pay for is refused by the broker, and that refusal ends `fast` as a failure (no "Placed
// results", no true, the line failed), for every kind of option it buys, while the other orders
// of the plan still go out. The same line within the account's means places its order and
// answers true.
class FastRefusalTest : public HostTest {};

TEST_F(FastRefusalTest, AnOrderTheBrokerRefusesFailsTheLine) {
  struct Case {
    const char* line;
    bool severalStrikes;
    bool refused;
  };
  const Case cases[] = {
      // deep in the money: dear contracts, so ten million dollars is a plan of a few thousand
      {"fast SPY c 10000000 0 -30 0 0", false, true},        // a stock option, AF
      {"fast AAPL p 10000000 0 -10 0 0", false, true},       // a put
      {"fast SPXW c 10000000 0 -10 0 0", false, true},       // an index option, PRTMKT
      {"fast SPY c 40000000 5 -30 0 0.0001", true, true},    // several strikes: every order goes out
      // several strikes, each order within the account's means alone, not all of them together
      {"fast SPY c 4000000 0 0 3 0.03", true, true},
      {"fast SPY c 2000 0 0 0 0", false, false},             // within the account's means
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const std::size_t trades = th->broker().trades().size();
    const std::size_t failures = th->dispatch().d.failures();
    const Value answer = run(c.line);
    th->poll();
    // The options planned: one order each.
    std::size_t planned = 0;
    for (const auto& m : log.messages(Level::info))
      if (m.find("] Buying plan for ") != std::string::npos) planned = static_cast<std::size_t>(std::count(m.begin(), m.end(), '='));
    EXPECT_EQ(planned > 1, c.severalStrikes) << planned;
    const auto all = th->broker().trades();
    ASSERT_EQ(all.size(), trades + planned) << ::testing::PrintToString(log.messages(Level::error));
    std::size_t inactive = 0;
    for (std::size_t i = trades; i < all.size(); ++i) inactive += all[i]->orderStatus.status == ib::status::Inactive;
    if (!c.refused) {
      EXPECT_EQ(answer, Value(true));
      EXPECT_TRUE(log.contains("Placed results: ["));
      EXPECT_EQ(inactive, 0u);
      EXPECT_EQ(th->dispatch().d.failures(), failures);
      continue;
    }
    EXPECT_TRUE(answer.is_null()) << answer.dump();
    EXPECT_FALSE(log.contains("Placed results"));
    // Every planned order went out; with several, the smaller ones may fit and stay placed.
    EXPECT_GE(inactive, 1u);
    if (!c.severalStrikes) {
      EXPECT_EQ(inactive, planned);
    }
    // Each refusal is said once by `buy`, with the broker's reason (after the broker's own line).
    std::size_t refusals = 0;
    for (const auto& m : log.messages(Level::error)) {
      EXPECT_NE(m.find("Insufficient buying power"), std::string::npos) << m;
      refusals += m.find(" refused: Insufficient buying power") != std::string::npos;
    }
    EXPECT_EQ(refusals, inactive);
    EXPECT_TRUE(log.messages(Level::exception).empty());
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  }
}

// With the real `add`: the quotes come from the simulated market, and the order goes to `buy`.
class FastSimTest : public FastTest {
 protected:
  FastSimTest() : FastTest(true) {}
};

TEST_F(FastSimTest, BuysFromTheSimulatedMarket) {
  auto chains = th->wait(th->broker().reqSecDefOptParamsAsync("SPY", "", "STK", 0));
  Value entry = Value::object();
  for (const auto& c : chains)
    if (c.tradingClass == "SPY")
      for (const auto& exp : c.expirations) entry[exp] = c.strikes;
  ASSERT_FALSE(entry.empty());
  stage.chain = Value::object();
  stage.chain["SPY"] = entry;

  EXPECT_EQ(fast("SPY c 5000 0 0 0 0"), Value(true));
  ASSERT_EQ(stage.buyLines.size(), 1u);
  const std::string key = stage.buyLines[0].substr(0, stage.buyLines[0].find(' '));
  EXPECT_EQ(key.substr(0, 10), "SPY240410C");
  EXPECT_TRUE(state().quoteState.contains("SPY"));
  EXPECT_TRUE(state().quoteState.contains(key));
  EXPECT_EQ(stage.buyLines[0].substr(stage.buyLines[0].size() - 3), " AF");
  EXPECT_TRUE(log.contains("Placed results: [{'ordered': '" + stage.buyLines[0] + "'}]"));
}

}  // namespace
}  // namespace quorvex::test
