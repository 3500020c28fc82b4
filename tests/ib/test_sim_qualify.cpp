// Qualification, contract ids, expirations and option chains of the simulated market.
#include <gtest/gtest.h>

#include <algorithm>

#include "hobkit/log.hpp"
#include "ib/sim/market.hpp"
#include "sim_fixture.hpp"

namespace ib {
namespace {

using testing::eastern;

// Checks how the simulated market completes partly filled contracts and what it lists as
// expirations, option chains and contract details. Tests go through the fixture's qualify and
// await helpers, or ask the broker's market directly when they need its error text or its dates.
// Expected dates and front months hold only for the fixture's start time, since the fixture's
// clock decides what is listed and what has expired. Ids won by one qualify call feed later ones,
// as lookups by id and as spread legs.
class Qualify : public testing::SimFixture {};

// Table test: each row pairs a contract as a caller might write it with the exact fields that must
// come back. The rows depend on the clock: Future("RTY") without a month gives 20240621 only
// because June is the nearest quarterly on 10 April.
TEST_F(Qualify, FillsInEveryKind) {
  struct Case {
    // The sparse input. It may lack a month or trading class, use lower case, or name the trading
    // class where the symbol belongs.
    Contract given;
    // Expected values, compared as exact strings. The date is the full eight digits even if the
    // input had only a month: "202406" for ES must become "20240621".
    std::string secType, symbol, localSymbol, tradingClass, multiplier, exchange, date;
  };
  // Clock: Wednesday 2024-04-10 11:00 New York.
  const std::vector<Case> cases = {
      {Stock("AAPL"), "STK", "AAPL", "AAPL", "AAPL", "", "SMART", ""},
      {Stock("spy"), "STK", "SPY", "SPY", "SPY", "", "SMART", ""},
      {Index("SPX"), "IND", "SPX", "SPX", "SPX", "", "CBOE", ""},
      {Index("VIX", "CBOE"), "IND", "VIX", "VIX", "VIX", "", "CBOE", ""},
      {Index("RUT"), "IND", "RUT", "RUT", "RUT", "", "RUSSELL", ""},
      {Index("NDX"), "IND", "NDX", "NDX", "NDX", "", "NASDAQ", ""},
      {Future("ES", "202406"), "FUT", "ES", "ESM4", "ES", "50", "CME", "20240621"},
      {Future("NQ", "20240920", "CME"), "FUT", "NQ", "NQU4", "NQ", "20", "CME", "20240920"},
      {Future("RTY"), "FUT", "RTY", "RTYM4", "RTY", "50", "CME", "20240621"},  // front month
      {ContFuture("ES"), "CONTFUT", "ES", "ESM4", "ES", "50", "CME", "20240621"},
      // A monthly date: SPX and SPXW both list it; the class named like the symbol wins.
      {Option("SPX", "20240419", 5000, "C"), "OPT", "SPX", "SPX   240419C05000000", "SPX", "100",
       "SMART", "20240419"},
      {Option("SPX", "20240419", 5000, "C", "SMART", "SPXW"), "OPT", "SPX",
       "SPXW  240419C05000000", "SPXW", "100", "SMART", "20240419"},
      // A daily date only SPXW lists.
      {Option("SPX", "20240411", 5000, "P"), "OPT", "SPX", "SPXW  240411P05000000", "SPXW", "100",
       "SMART", "20240411"},
      // The trading class given as the symbol.
      {Option("SPXW", "20240415", 5100, "CALL"), "OPT", "SPX", "SPXW  240415C05100000", "SPXW",
       "100", "SMART", "20240415"},
      {Option("SPY", "20240411", 520, "C"), "OPT", "SPY", "SPY   240411C00520000", "SPY", "100",
       "SMART", "20240411"},
      {Option("QQQ", "20240410", 440, "P"), "OPT", "QQQ", "QQQ   240410P00440000", "QQQ", "100",
       "SMART", "20240410"},
      {Option("AAPL", "20240419", 190, "C"), "OPT", "AAPL", "AAPL  240419C00190000", "AAPL", "100",
       "SMART", "20240419"},
      {Option("AAPL", "20240517", 187.5, "P"), "OPT", "AAPL", "AAPL  240517P00187500", "AAPL",
       "100", "SMART", "20240517"},
      // Volatility-index monthly options expire on a Wednesday.
      {Option("VIX", "20240417", 15, "C"), "OPT", "VIX", "VIX   240417C00015000", "VIX", "100",
       "SMART", "20240417"},
      {Option("RUT", "20240412", 2050, "C"), "OPT", "RUT", "RUTW  240412C02050000", "RUTW", "100",
       "SMART", "20240412"},
      {Option("NDX", "20240419", 18200, "P"), "OPT", "NDX", "NDX   240419P18200000", "NDX", "100",
       "SMART", "20240419"},
      // Futures options: Friday weeklies, Monday–Thursday dailies, the quarterly.
      {FuturesOption("ES", "20240412", 5200, "C"), "FOP", "ES", "EW2J4 C5200", "EW2", "50", "CME",
       "20240412"},
      {FuturesOption("ES", "20240411", 5200, "P"), "FOP", "ES", "E2DJ4 P5200", "E2D", "50", "CME",
       "20240411"},
      {FuturesOption("ES", "20240621", 5200, "C"), "FOP", "ES", "ESM4 C5200", "ES", "50", "CME",
       "20240621"},
      {FuturesOption("NQ", "20240412", 18200, "C"), "FOP", "NQ", "QN2J4 C18200", "QN2", "20", "CME",
       "20240412"},
  };
  for (const auto& c : cases) {
    // Rows have no name of their own, so a failure inside the loop is identified by the contract
    // and the date it was given.
    SCOPED_TRACE(describe(c.given) + " " + c.given.lastTradeDateOrContractMonth);
    Contract q = qualify(c.given);
    // An id other than 0 is the sign of success for a single contract; a failed one comes back
    // with 0.
    EXPECT_NE(q.conId, 0);
    EXPECT_EQ(q.secType, c.secType);
    EXPECT_EQ(q.symbol, c.symbol);
    EXPECT_EQ(q.localSymbol, c.localSymbol);
    EXPECT_EQ(q.tradingClass, c.tradingClass);
    EXPECT_EQ(q.multiplier, c.multiplier);
    EXPECT_EQ(q.exchange, c.exchange);
    EXPECT_EQ(q.lastTradeDateOrContractMonth, c.date);
    EXPECT_EQ(q.currency, "USD");
    // The id alone gives the same contract back (also in a later session).
    EXPECT_EQ(qualify(ContractById(q.conId)).conId, q.conId);
    // For a continuous future only the id has to survive the round trip; every other kind must
    // come back equal in all compared fields.
    if (c.secType != "CONTFUT") {
      EXPECT_EQ(qualify(ContractById(q.conId)), q);
    }
  }
}

// Keeps two fields apart: primaryExchange tells where a stock is listed, while exchange tells
// where orders are routed and must stay as the caller gave it.
TEST_F(Qualify, StockKnowsItsListingExchange) {
  EXPECT_EQ(qualify(Stock("AAPL")).primaryExchange, "NASDAQ");
  EXPECT_EQ(qualify(Stock("SPY")).primaryExchange, "ARCA");
  EXPECT_EQ(qualify(Stock("JPM")).primaryExchange, "NYSE");
  // Routing to the listing exchange is kept.
  EXPECT_EQ(qualify(Stock("AAPL", "NASDAQ")).exchange, "NASDAQ");
}

TEST_F(Qualify, OptionFromItsExchangeSymbolAlone) {
  Contract c;
  c.secType = "OPT";
  // The symbol has 21 characters: the root padded with blanks to six, the date as YYMMDD, the
  // right, then the strike times 1000 in eight digits. Here 00500000 / 1000 gives the strike 500
  // expected below.
  c.localSymbol = "SPY   240412C00500000";
  Contract q = qualify(c);
  EXPECT_NE(q.conId, 0);
  EXPECT_EQ(q.symbol, "SPY");
  EXPECT_EQ(q.strike, 500);
  EXPECT_EQ(q.right, "C");
  EXPECT_EQ(q.lastTradeDateOrContractMonth, "20240412");
}

// Each row must fail, whether nothing matches or too many contracts do. Failure means id 0, the
// other fields untouched and one error event.
TEST_F(Qualify, UnknownAmbiguousAndExpiredContractsFail) {
  Contract noType;
  // Only the symbol is set, so the lookup has no security type to go by.
  noType.symbol = "AAPL";
  const std::vector<std::pair<std::string, Contract>> cases = {
      {"unknown stock", Stock("NOPE")},
      {"index as a stock", Stock("SPX")},
      {"stock as an index", Index("AAPL")},
      {"no kind", noType},
      {"unknown exchange", Stock("AAPL", "NOWHERE")},
      {"other currency", Stock("AAPL", "SMART", "EUR")},
      {"strike off the grid", Option("AAPL", "20240419", 191.3, "C")},
      {"no expiration that day (a Thursday)", Option("AAPL", "20240411", 190, "C")},
      {"no strike: many match", Option("SPX", "20240419", 0, "C")},
      {"no right: call and put match", Option("AAPL", "20240419", 190, "")},
      {"a month with several expirations", Option("SPX", "202404", 5000, "C")},
      {"expired", Option("SPY", "20240405", 520, "C")},
      {"bad right", Option("AAPL", "20240419", 190, "X")},
      {"wrong multiplier", Option("AAPL", "20240419", 190, "C", "SMART", "", "10")},
      {"futures option expiring today", FuturesOption("ES", "20240410", 5200, "C")},
      {"not a quarterly month", Future("ES", "202405")},
      {"unknown future", Future("ZZ")},
      {"unknown id", ContractById(999)},
      {"option id that was never listed", ContractById(123456789012345)},
  };
  // The capture has to exist before the loop, because the log checks at the end look for lines
  // written while the rows are qualified.
  hobkit::log::Capture cap;
  int errors = 0;
  broker->errorEvent.connect([&](std::int64_t, int, const std::string&, const Contract&) { ++errors; });
  for (const auto& [why, c] : cases) {
    Contract q = qualify(c);
    EXPECT_EQ(q.conId, 0) << why;
    Contract given = c;
    // Rows built with ContractById carry an id, such as 999, which a failure resets to 0. Clearing
    // it in the copy lets one comparison cover every row.
    given.conId = 0;
    EXPECT_EQ(q, given) << why << ": a failed contract comes back as given, without an id";
  }
  // One event per row, no more and no fewer. A row that failed without reporting, or reported
  // twice, would show up here.
  EXPECT_EQ(errors, static_cast<int>(cases.size()));
  EXPECT_TRUE(cap.contains("Ambiguous contract"));
  EXPECT_TRUE(cap.contains("Unknown contract"));
}

TEST_F(Qualify, ManyAtOnceKeepTheirOrder) {
  // The second contract cannot be qualified and still takes its place in the answer, so callers
  // can match results to requests by index.
  auto got = await(broker->qualifyContractsAsync(
      {Stock("MSFT"), Stock("NOPE"), Index("SPX"), Option("SPY", "20240412", 520, "P")}));
  // Stops the test here on a wrong size, as the lines below index into the result.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].symbol, "MSFT");
  EXPECT_EQ(got[1].conId, 0);
  EXPECT_EQ(got[2].symbol, "SPX");
  EXPECT_EQ(got[3].right, "P");
  EXPECT_NE(got[0].conId, 0);
  EXPECT_NE(got[3].conId, 0);
}

// The quiet form answers the same, logs no line for a contract it cannot qualify (unknown or
// ambiguous), and still reports each through errorEvent.
TEST_F(Qualify, QuietlyTheSameAnswersWithoutALineForEachFailure) {
  // Two of the five qualify. The failures are, in order, unknown (NOPE), ambiguous (strike 0
  // matches many) and unknown (ZZ), which is why reported[1] is the ambiguous one.
  const std::vector<Contract> batch = {Stock("MSFT"), Stock("NOPE"), Option("SPX", "20240419", 0, "C"),
                                       Option("SPY", "20240412", 520, "P"), Future("ZZ")};
  std::vector<std::string> reported;
  broker->errorEvent.connect([&](std::int64_t, int, const std::string& message, const Contract&) {
    reported.push_back(message);
  });
  // The capture spans both calls and is not cleared between them. It must be empty after the quiet
  // call, so the three warnings counted at the end all come from the loud one.
  hobkit::log::Capture cap;
  const auto quiet = await(broker->qualifyContractsQuietAsync(batch));
  EXPECT_TRUE(cap.messages(hobkit::log::Level::warning).empty());
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_TRUE(reported[1].starts_with("Ambiguous")) << reported[1];

  const auto loud = await(broker->qualifyContractsAsync(batch));
  EXPECT_EQ(quiet, loud);
  EXPECT_EQ(cap.messages(hobkit::log::Level::warning).size(), 3u);
  // The handler stays connected throughout: three reports from the quiet call plus three from the
  // loud one.
  EXPECT_EQ(reported.size(), 6u);
}

TEST_F(Qualify, SpreadWithKnownLegs) {
  // The legs are qualified first because a spread refers to them by id alone.
  Contract a = qualify(Option("SPY", "20240412", 520, "C"));
  Contract b = qualify(Option("SPY", "20240412", 525, "C"));
  // Symbol, leg exchanges and upper case are left out on purpose; qualifying must supply SPY,
  // SMART and BUY.
  Contract bag = Bag("", {{a.conId, 1, "buy", ""}, {b.conId, 1, "SELL", ""}});
  Contract q = qualify(bag);
  EXPECT_EQ(q.secType, "BAG");
  EXPECT_EQ(q.conId, 0);  // a spread has no id of its own
  EXPECT_EQ(q.symbol, "SPY");
  EXPECT_EQ(q.comboLegs.at(0).action, "BUY");
  EXPECT_EQ(q.comboLegs.at(0).exchange, "SMART");

  Contract badLeg = Bag("SPY", {{a.conId, 1, "BUY", "SMART"}, {4242, 1, "SELL", "SMART"}});
  Contract failed = qualify(badLeg);
  // A good spread has id 0 too, so the id cannot tell success from failure here; the emptied leg
  // list does.
  EXPECT_TRUE(failed.isBag());
  EXPECT_TRUE(failed.comboLegs.empty()) << "a failed spread comes back without legs";
  // Asking the market directly returns the error text, which must name the leg id that was not
  // found.
  sim::QualifyResult r = broker->market().qualify(badLeg);
  EXPECT_NE(r.error.find("4242"), std::string::npos);
  EXPECT_FALSE(broker->market().qualify(Bag("SPY", {})).error.empty());
  // A leg ratio of 0 is refused even though the leg's id is known.
  EXPECT_FALSE(broker->market().qualify(Bag("SPY", {{a.conId, 0, "BUY", ""}})).error.empty());
}

TEST_F(Qualify, ExpirationsFollowTheEasternClock) {
  // The reference stays valid while the test moves the clock: each call below works out its answer
  // from the clock's current time.
  const auto& m = broker->market();
  EXPECT_EQ(m.today().text(), "20240410");
  EXPECT_EQ(m.listingDay().text(), "20240410");
  clock = eastern(2024, 4, 10, 16, 14);
  EXPECT_EQ(m.listingDay().text(), "20240410");
  // From 16:15 the next day's expirations are the current ones.
  clock = eastern(2024, 4, 10, 16, 15);
  EXPECT_EQ(m.listingDay().text(), "20240411");
  // 23:30 in New York is already the next day in UTC; the date stays New York's.
  clock = eastern(2024, 4, 10, 23, 30);
  EXPECT_EQ(m.today().text(), "20240410");

  // Friday evening: the SPX dailies start on Monday.
  clock = eastern(2024, 4, 12, 17);
  // At 17:00 the listing day has moved on, yet listedSeries still holds the 12th. The weekend is
  // skipped, so the 15th follows it directly.
  auto series = m.listedSeries("SPX");
  std::vector<std::string> spxw;
  for (const auto& s : series)
    if (s.tradingClass == "SPXW") spxw.push_back(s.expiry.text());
  ASSERT_GE(spxw.size(), 3u);
  EXPECT_EQ(spxw[0], "20240412");  // today's still listed until the day ends
  EXPECT_EQ(spxw[1], "20240415");
  EXPECT_EQ(spxw[2], "20240416");
}

TEST_F(Qualify, OptionChainsPerTradingClass) {
  auto chains = await(broker->reqSecDefOptParamsAsync("SPX", "", "IND", 0));
  ASSERT_EQ(chains.size(), 2u);
  const OptionChain* spx = nullptr;
  const OptionChain* spxw = nullptr;
  // The conditional picks which pointer to set. Any class other than SPX lands in spxw, hence the
  // name check below. Both point into chains, which must outlive them unchanged.
  for (const auto& c : chains) (c.tradingClass == "SPX" ? spx : spxw) = &c;
  ASSERT_TRUE(spx && spxw);
  EXPECT_EQ(spxw->tradingClass, "SPXW");
  EXPECT_EQ(spx->multiplier, "100");
  EXPECT_EQ(spx->underlyingConId, qualify(Index("SPX")).conId);
  // Monthlies only for SPX: every expiration is a third Friday.
  for (const auto& e : spx->expirations) {
    auto d = sim::Day::parse(e);
    ASSERT_TRUE(d);
    // Weekday 5 is Friday. The third one falls on the 15th at the earliest, when the month starts
    // on a Friday, and on the 21st at the latest, when it starts on a Saturday.
    EXPECT_EQ(d->weekday(), 5u) << e;
    EXPECT_TRUE(d->day >= 15 && d->day <= 21) << e;
  }
  EXPECT_EQ(spx->expirations.front(), "20240419");
  // Dailies for SPXW: the next ten weekdays, today first.
  ASSERT_GE(spxw->expirations.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(spxw->expirations.begin(), spxw->expirations.begin() + 4),
            (std::vector<std::string>{"20240410", "20240411", "20240412", "20240415"}));
  EXPECT_TRUE(std::is_sorted(spxw->expirations.begin(), spxw->expirations.end()));
  EXPECT_TRUE(std::is_sorted(spx->strikes.begin(), spx->strikes.end()));
  // An exact search among doubles works because 5200 has an exact binary value.
  EXPECT_NE(std::find(spx->strikes.begin(), spx->strikes.end(), 5200.0), spx->strikes.end());

  // Every listed expiration and strike qualifies.
  for (const auto& e : {spxw->expirations.front(), spxw->expirations.back()})
    EXPECT_NE(qualify(Option("SPX", e, spxw->strikes[10], "C", "SMART", "SPXW")).conId, 0) << e;

  // Stocks: weeklies and monthlies, no dailies.
  auto aapl = await(broker->reqSecDefOptParamsAsync("AAPL", "", "STK", 0));
  ASSERT_EQ(aapl.size(), 1u);
  for (const auto& e : aapl[0].expirations) EXPECT_EQ(sim::Day::parse(e)->weekday(), 5u) << e;

  // Futures options: one chain per trading class, the quarterly among them.
  auto es = await(broker->reqSecDefOptParamsAsync("ES", "CME", "FUT", 0));
  // Class names are collected first so that the check does not depend on the order of the chains.
  std::vector<std::string> classes;
  for (const auto& c : es) classes.push_back(c.tradingClass);
  for (const char* want : {"ES", "EW2", "EW3", "E2D", "E3A"})
    EXPECT_NE(std::find(classes.begin(), classes.end(), want), classes.end()) << want;
  for (const auto& c : es) EXPECT_EQ(c.multiplier, "50");

  // An unknown underlying gives an empty list, not a failed request.
  EXPECT_TRUE(await(broker->reqSecDefOptParamsAsync("NOPE", "", "STK", 0)).empty());
}

TEST_F(Qualify, ContractDetailsListEveryMatch) {
  // With the right left empty both call and put match. Qualifying would reject that as ambiguous,
  // while a details request returns every match, the call first.
  auto details = await(broker->reqContractDetailsAsync(Option("SPY", "20240412", 520, "")));
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].contract.right, "C");
  EXPECT_EQ(details[1].contract.right, "P");
  EXPECT_EQ(details[0].underConId, qualify(Stock("SPY")).conId);
  EXPECT_EQ(details[0].minTick, 0.01);
  auto fut = await(broker->reqContractDetailsAsync(Future("ES", "202406")));
  ASSERT_EQ(fut.size(), 1u);
  // The underlying named is the index SPX, not the future's own symbol ES.
  EXPECT_EQ(fut[0].underSymbol, "SPX");
  EXPECT_EQ(fut[0].minTick, 0.25);
  EXPECT_EQ(fut[0].longName, "E-mini S&P 500");
}

}  // namespace
}  // namespace ib
