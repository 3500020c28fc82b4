// Quotes, greeks, depth, history and reports of the simulated broker.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>
#include <set>

#include "hobkit/log.hpp"
#include "ib/sim/black_scholes.hpp"
#include "ib/sim/market.hpp"
#include "sim_fixture.hpp"

namespace ib {
namespace {

using testing::eastern;

// Adds no state of its own to the shared fixture, so the tests lean on its broker, loop and fixed
// clock. Their common pattern is to send a request, which hands back a ticker at once, then call
// settle() to let the loop deliver the values, then call step() to move the market. An expectation
// placed before settle() therefore checks the state before any delivery.
class MarketData : public testing::SimFixture {};

TEST_F(MarketData, QuotesArriveOnTheLoopAndTickWithTheMarket) {
  Contract aapl = qualify(Stock("AAPL"));
  TickerPtr t = broker->reqMktData(aapl);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->contract, aapl);
  EXPECT_TRUE(t->created.has_value());
  EXPECT_TRUE(std::isnan(t->bid)) << "values arrive later, on the loop";
  EXPECT_EQ(broker->reqMktData(aapl), t) << "one ticker per contract";

  std::vector<std::size_t> batches;
  // Connected before the first settle(), so the batch carrying the first quotes is counted too.
  // The handler notes the size of each batch, but the test relies on how many batches there were.
  broker->pendingTickersEvent.connect([&](const std::vector<TickerPtr>& v) { batches.push_back(v.size()); });
  settle();
  EXPECT_GT(t->bid, 0);
  EXPECT_LT(t->bid, t->ask);
  EXPECT_GT(t->bidSize, 0);
  EXPECT_FALSE(std::isnan(t->last));
  EXPECT_FALSE(std::isnan(t->close));
  EXPECT_FALSE(std::isnan(t->volume));
  EXPECT_NEAR(t->marketPrice(), 190, 20);
  EXPECT_EQ(t->halted, 0);
  EXPECT_EQ(batches.size(), 1u);

  // Step the market: the quote moves and the ticker keeps what came before.
  std::set<double> bids{t->bid};
  // Copied out because the ticker is updated in place. Volume may stand still over a step, hence
  // the comparison below allows equality.
  const double volume0 = t->volume;
  for (int i = 0; i < 20; ++i) {
    broker->step();
    bids.insert(t->bid);
  }
  // The set starts with the first bid, so 21 samples go in. More than two distinct values shows
  // real movement while leaving room for steps that repeat a bid.
  EXPECT_GT(bids.size(), 2u);
  EXPECT_FALSE(std::isnan(t->prevBid));
  EXPECT_GE(t->high, t->low);
  EXPECT_GE(t->volume, volume0);
  EXPECT_EQ(broker->stepCount(), 20u);
  // One batch from settle() and one from each of the 20 steps make 21, so a step reports its
  // changes together and not ticker by ticker.
  EXPECT_EQ(batches.size(), 21u);
}

TEST_F(MarketData, IndexQuotesALastPriceOnly) {
  TickerPtr t = broker->reqMktData(qualify(Index("SPX")));
  settle();
  EXPECT_TRUE(std::isnan(t->bid));
  EXPECT_TRUE(std::isnan(t->ask));
  EXPECT_NEAR(t->last, 5200, 400);
  // With no bid or ask there is no midpoint to use, so the market price has to come from the last
  // trade.
  EXPECT_DOUBLE_EQ(t->marketPrice(), t->last);
}

TEST_F(MarketData, FuturesFollowTheirIndex) {
  TickerPtr spx = broker->reqMktData(qualify(Index("SPX")));
  TickerPtr es = broker->reqMktData(qualify(Future("ES", "202406")));
  // One settle() for both requests, so the two prices compared below belong to the same moment of
  // the market.
  settle();
  // Above the index by a little carry, on the quarter-point grid.
  EXPECT_GT(es->bid, spx->last);
  // The carry may add at most two percent: an index at 5200 allows a bid below 5304.
  EXPECT_LT(es->bid, spx->last * 1.02);
  // Quarters are exact in binary, so the remainder can be compared with zero: 5230.25 * 4 is 20921
  // exactly, while 5230.30 * 4 would leave a fraction.
  EXPECT_DOUBLE_EQ(std::fmod(es->bid * 4, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(es->ask - es->bid, 0.25);
}

TEST_F(MarketData, OptionsCarryModelGreeks) {
  // Subscribed for its midpoint, which is compared further down with the underlying price reported
  // in the call's greeks.
  TickerPtr spy = broker->reqMktData(qualify(Stock("SPY")));
  TickerPtr call = broker->reqMktData(qualify(Option("SPY", "20240419", 520, "C")));
  TickerPtr put = broker->reqMktData(qualify(Option("SPY", "20240419", 520, "P")));
  TickerPtr fop = broker->reqMktData(qualify(FuturesOption("ES", "20240419", 5200, "C")));
  settle();
  for (const auto& t : {call, put, fop}) {
    // Asserted, not just expected, because the next line dereferences the greeks.
    ASSERT_TRUE(t->modelGreeks) << describe(t->contract);
    const OptionGreeks& g = *t->modelGreeks;
    EXPECT_GT(g.gamma, 0);
    EXPECT_GT(g.vega, 0);
    EXPECT_LT(g.theta, 0);
    EXPECT_GT(g.impliedVol, 0.05);
    EXPECT_GT(g.optPrice, 0);
    // The model price has to lie inside the quote, ends included, so the quote is built around the
    // model and cannot drift away from it.
    EXPECT_LE(t->bid, g.optPrice);
    EXPECT_GE(t->ask, g.optPrice);
    EXPECT_TRUE(t->bidGreeks && t->askGreeks && t->lastGreeks);
    EXPECT_GT(t->openInterest, 0);
  }
  EXPECT_GT(call->modelGreeks->delta, 0);
  EXPECT_LT(call->modelGreeks->delta, 1);
  EXPECT_LT(put->modelGreeks->delta, 0);
  EXPECT_GT(put->modelGreeks->delta, -1);
  EXPECT_NEAR(call->modelGreeks->undPrice, spy->midpoint(), 0.02);
  // Put-call parity holds for the model prices.
  const double S = call->modelGreeks->undPrice;
  // Dividing two durations gives a plain number. From 10 April 11:00 to the 16:00 expiry on 19
  // April is 9 days and 5 hours, about 0.0252 of a 365-day year.
  const double years = (eastern(2024, 4, 19, 16) - clock) / std::chrono::duration<double>(365.0 * 86400);
  // Call minus put must equal the underlying less the discounted strike, here about 519.41 for
  // 520. The tight tolerance holds only if both options use the same volatility, rate, expiry time
  // and underlying price, so a change to one of these in the simulator must be mirrored here.
  EXPECT_NEAR(call->modelGreeks->optPrice - put->modelGreeks->optPrice,
              S - 520 * std::exp(-0.045 * years), 1e-6);
}

// Needs no broker or loop: it prices an option from a known volatility and asks the solver to find
// that volatility again from the price alone.
TEST(BlackScholes, ImpliedVolInvertsThePrice) {
  // The range runs from 5% to 200% because the solver has to cope with both ends: at 5% the call
  // struck above the market is worth very little and its price reacts weakly to volatility.
  for (double vol : {0.05, 0.2, 0.8, 2.0}) {
    for (bool call : {true, false}) {
      sim::bs::Inputs in{100, 105, 0.25, 0.03, 0.03, vol, call};
      const double price = sim::bs::value(in).price;
      EXPECT_NEAR(sim::bs::impliedVol(in, price), vol, 1e-5) << vol << call;
    }
  }
  // A call struck at 80 with the underlying at 100 is worth at least 20 at any volatility. A price
  // of 5 therefore has no solution, and the answer is NaN instead of a number from the edge of the
  // search.
  sim::bs::Inputs in{100, 80, 0.25, 0.03, 0.03, 0.2, true};
  EXPECT_TRUE(std::isnan(sim::bs::impliedVol(in, 5.0))) << "below intrinsic value";
  EXPECT_TRUE(std::isnan(sim::bs::impliedVol(in, 0.0)));
  // Expiry reached: the value is the intrinsic value.
  in.years = 0;
  // With no time left the usual formula would divide by zero, since its divisor is volatility
  // times the square root of time. The result must still be the plain 100 - 80 = 20.
  EXPECT_NEAR(sim::bs::value(in).price, 20.0, 0.01);
}

TEST_F(MarketData, CancelStopsTheStream) {
  Contract msft = qualify(Stock("MSFT"));
  TickerPtr t = broker->reqMktData(msft);
  settle();
  EXPECT_EQ(broker->tickers().size(), 1u);
  EXPECT_EQ(broker->ticker(msft), t);

  EXPECT_TRUE(broker->cancelMktData(msft));
  EXPECT_FALSE(broker->cancelMktData(msft)) << "nothing left to cancel";
  EXPECT_TRUE(broker->tickers().empty());
  EXPECT_EQ(broker->ticker(msft), nullptr);
  // Plain copies are needed: t stays the same object, so comparing it with itself after the steps
  // would prove nothing.
  const double bid = t->bid, last = t->last;
  broker->step(10);
  EXPECT_EQ(t->bid, bid) << "the ticker keeps its last values";
  EXPECT_EQ(t->last, last);

  // An unqualified description finds the same subscription as the qualified contract.
  TickerPtr again = broker->reqMktData(Stock("MSFT"));
  // The old ticker is still held by t, so its address cannot be reused and a different pointer
  // really means a new ticker.
  EXPECT_NE(again, t);
  EXPECT_EQ(broker->ticker(msft), again);
  EXPECT_TRUE(broker->cancelMktData(msft));

  // The capture has to exist before the call whose message it is to catch.
  hobkit::log::Capture cap;
  EXPECT_FALSE(broker->cancelMktData(qualify(Stock("AAPL"))));
  EXPECT_TRUE(cap.contains("No market data subscription"));
}

TEST_F(MarketData, UnknownContractGetsAnErrorAndNoQuotes) {
  std::vector<int> codes;
  broker->errorEvent.connect([&](std::int64_t, int code, const std::string&, const Contract&) { codes.push_back(code); });
  TickerPtr t = broker->reqMktData(Stock("NOPE"));
  settle();
  broker->step(3);
  // Exactly one error, even after three steps: the refusal is reported once and not repeated with
  // every market move.
  EXPECT_EQ(codes, std::vector<int>{200});
  EXPECT_TRUE(std::isnan(t->bid));
  // The refused request still counts as a subscription until it is cancelled, so the caller can
  // clean up in the same way as for a good one.
  EXPECT_TRUE(broker->cancelMktData(Stock("NOPE")));
}

TEST_F(MarketData, TimerTicksWhileSubscribedAndStopsAfterwards) {
  // A separate broker with a one-millisecond tick, so that the timer and not step() drives the
  // market. It shares the fixture's loop and clock.
  SimOptions o;
  o.seed = 3;
  o.now = [this] { return clock; };
  o.tickInterval = std::chrono::milliseconds(1);
  SimBroker live(ctx.get_executor(), o);
  Contract spy = live.qualifyNow(Stock("SPY"));
  live.reqMktData(spy);
  // An io_context that has run out of work stays stopped, and run_one() would then return at once
  // without running a handler. restart() clears that state.
  ctx.restart();
  // Each turn runs one handler; the timer keeps coming back while the quote is live.
  for (int i = 0; i < 1000 && live.stepCount() < 3; ++i) ctx.run_one();
  EXPECT_GE(live.stepCount(), 3u);
  live.cancelMktData(spy);
  // With nothing to update the timer stops, so the loop runs dry instead of spinning forever.
  ctx.run();
  // Reached only once run() has returned, which needs a loop without pending work. A timer that
  // kept rearming itself would show up as a test that hangs here.
  const auto steps = live.stepCount();
  // Restarted once more so that poll() can run a leftover handler; if there were one, the step
  // count would move.
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(live.stepCount(), steps);
}

TEST_F(MarketData, SameSeedSameMarketOtherSeedOtherMarket) {
  // Must use the same seed as the fixture's own broker, since the two are expected to agree to the
  // last digit.
  auto other = make(7);
  auto different = make(8);
  std::vector<Contract> contracts = {qualify(Stock("AAPL")), qualify(Option("SPX", "20240412", 5200, "C")),
                                     qualify(Future("NQ", "202406"))};
  // Indexed by broker first and contract second: row 0 is the fixture's broker, row 1 its twin,
  // row 2 the one with the other seed.
  std::vector<std::vector<TickerPtr>> tickers(3);
  int i = 0;
  for (SimBroker* b : {broker.get(), other.get(), different.get()}) {
    for (const auto& c : contracts) tickers[i].push_back(b->reqMktData(c));
    ++i;
  }
  // The second broker subscribes to one more contract: subscriptions do not change prices.
  other->reqMktData(qualify(Stock("TSLA")));
  settle();
  for (int s = 0; s < 25; ++s) {
    broker->step();
    other->step();
    different->step();
    for (std::size_t k = 0; k < contracts.size(); ++k) {
      // Comparing the serialized tickers covers the fields they write out, not just the bid, and
      // is repeated after each of the 25 steps so a passing divergence is noticed too.
      EXPECT_EQ(toValue(*tickers[0][k]).dump(), toValue(*tickers[1][k]).dump());
    }
  }
  bool differs = false;
  for (std::size_t k = 0; k < contracts.size(); ++k)
    differs = differs || tickers[0][k]->bid != tickers[2][k]->bid || tickers[0][k]->last != tickers[2][k]->last;
  EXPECT_TRUE(differs);
}

// The distinct prices of one side, in book order.
std::vector<double> bookPrices(const std::vector<DepthLevel>& side) {
  // Only neighbours are compared, so the rows must come sorted by price: 10.02, 10.02, 10.01 gives
  // two prices, but a price that came back later would be counted again.
  std::vector<double> out;
  for (const auto& lv : side)
    if (out.empty() || out.back() != lv.price) out.push_back(lv.price);
  return out;
}

// Checks the shape every smart book has: prices in book order (bids falling, asks rising), the
// rows of one price from different makers, positions counting the rows.
void expectSmartSide(const std::vector<DepthLevel>& side, bool bids) {
  for (std::size_t i = 0; i < side.size(); ++i) {
    EXPECT_EQ(side[i].position, static_cast<int>(i));
    EXPECT_FALSE(side[i].marketMaker.empty());
    EXPECT_GT(side[i].size, 0);
    if (i == 0) continue;
    if (side[i].price == side[i - 1].price) {
      // Walks back through the rows that share this price and stops at the first other price. The
      // test j-- > 0 compares before it decrements, so the unsigned index ends cleanly at row 0.
      for (std::size_t j = i; j-- > 0 && side[j].price == side[i].price;)
        EXPECT_NE(side[j].marketMaker, side[i].marketMaker) << "one maker per row at " << side[i].price;
    } else if (bids) {
      // Strict, because equal prices were dealt with in the branch above.
      EXPECT_LT(side[i].price, side[i - 1].price);
    } else {
      EXPECT_GT(side[i].price, side[i - 1].price);
    }
  }
}

TEST_F(MarketData, DepthBookFillsOverItsFirstStepsWithSeveralMakersAPrice) {
  Contract aapl = qualify(Stock("AAPL"));
  TickerPtr t = broker->reqMktDepth(aapl, 55, true);
  EXPECT_TRUE(t->domBids.empty()) << "rows arrive later, on the loop";
  EXPECT_EQ(broker->reqMktData(aapl), t) << "quotes and depth share the ticker";
  settle();
  // The first step shows one or two price levels a side, the next ones more, then the rows asked.
  const std::size_t most[] = {2, 5, 15, 55};
  std::size_t sharedPrices = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    for (bool bids : {true, false}) {
      const auto& side = bids ? t->domBids : t->domAsks;
      const auto prices = bookPrices(side);
      // Stops the test before front() is called on an empty side below.
      ASSERT_FALSE(prices.empty());
      EXPECT_LE(prices.size(), most[k]);
      EXPECT_LE(side.size(), 55u);
      expectSmartSide(side, bids);
      // Counts the rows beyond the first at each price: 55 rows over 20 prices would add 35.
      sharedPrices += side.size() - prices.size();
    }
    // The best level's rows add up to the quoted size.
    double bestBids = 0;
    for (const auto& lv : t->domBids)
      if (lv.price == t->domBids.front().price) bestBids += lv.size;
    EXPECT_EQ(t->domBids.front().price, t->bid);
    EXPECT_EQ(bestBids, t->bidSize);
    EXPECT_LT(t->domBids.front().price, t->domAsks.front().price);
    // Stepping at the end of the turn means turn k sees the book after k steps, and the check
    // after the loop sees it after four.
    broker->step();
  }
  EXPECT_EQ(t->domBids.size(), 55u) << "a settled book holds the rows asked for";
  EXPECT_GT(sharedPrices, 20u) << "several makers quote most prices";

  // Without smart depth: one row a price, no makers.
  Contract msft = qualify(Stock("MSFT"));
  TickerPtr m = broker->reqMktDepth(msft, 10, false);
  for (int k = 0; k < 4; ++k) broker->step();
  ASSERT_EQ(m->domAsks.size(), 10u);
  // Ten rows with ten distinct prices, so no price is split over several rows.
  EXPECT_EQ(bookPrices(m->domAsks).size(), 10u);
  EXPECT_TRUE(m->domAsks[0].marketMaker.empty());
}

TEST_F(MarketData, DepthBookEmptiesNowAndThenTheSameWayForTheSameSeed) {
  Contract aapl = qualify(Stock("AAPL"));
  auto twin = make(7);
  TickerPtr t = broker->reqMktDepth(aapl, 20, true);
  TickerPtr u = twin->reqMktDepth(aapl, 20, true);
  settle();
  int empty = 0;
  const int steps = 640;
  for (int k = 0; k < steps; ++k) {
    broker->step();
    twin->step();
    // Compared at each step, as a gap at a different moment in one twin would go unseen if only
    // the totals were compared.
    ASSERT_EQ(toValue(*t)["domBids"].dump(), toValue(*u)["domBids"].dump()) << "step " << k;
    ASSERT_EQ(t->domBids.empty(), t->domAsks.empty()) << "a gap empties both sides";
    if (t->domBids.empty()) ++empty;
  }
  EXPECT_GT(empty, 0);
  // The bound is 640 / 20 = 32 empty steps. Together with the check above, between 1 and 31 are
  // accepted.
  EXPECT_LT(empty, steps / 20) << "gaps are rare";
}

TEST_F(MarketData, DepthRequestsShareTheBookUntilTheLastIsCancelled) {
  Contract aapl = qualify(Stock("AAPL"));
  TickerPtr first = broker->reqMktDepth(aapl, 55, true);
  settle();
  broker->step();
  TickerPtr second = broker->reqMktDepth(aapl, 55, true);
  EXPECT_EQ(first, second);
  settle();
  // A new book shows at most two prices at first, so more than two proves that the second request
  // did not start the filling over.
  EXPECT_GT(bookPrices(second->domBids).size(), 2u) << "a joined book goes on filling from its first request";
  // Two requests are open, so this cancel leaves one and the rows stay. The next cancel ends the
  // last request and clears them at once, without waiting for the loop.
  EXPECT_TRUE(broker->cancelMktDepth(aapl, true));
  EXPECT_FALSE(second->domBids.empty()) << "the other request still reads the book";
  broker->step();
  EXPECT_FALSE(second->domBids.empty());
  EXPECT_TRUE(broker->cancelMktDepth(aapl, true));
  EXPECT_TRUE(second->domBids.empty());
  EXPECT_FALSE(broker->cancelMktDepth(aapl, true));
  EXPECT_EQ(broker->ticker(aapl), nullptr) << "nothing left subscribed";

  // Quotes and depth share the ticker; ending one leaves the other.
  TickerPtr t = broker->reqMktDepth(aapl, 5, true);
  EXPECT_EQ(broker->reqMktData(aapl), t);
  EXPECT_TRUE(broker->cancelMktDepth(aapl, true));
  // The quotes still hold the ticker, so it can be found although its depth has ended.
  EXPECT_EQ(broker->ticker(aapl), t);
  EXPECT_TRUE(broker->cancelMktData(aapl));

  // An index has no book: an error, and the rows stay empty.
  int errors = 0;
  broker->errorEvent.connect([&](std::int64_t, int, const std::string&, const Contract&) { ++errors; });
  TickerPtr spx = broker->reqMktDepth(qualify(Index("SPX")), 5, true);
  settle();
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(spx->domBids.empty());
}

TEST_F(MarketData, HistoryBarsEndAtThePresentPrice) {
  Contract aapl = qualify(Stock("AAPL"));
  TickerPtr t = broker->reqMktData(aapl);
  settle();

  HistoricalRequest daily;
  // Days are counted as weekdays: 2, 3, 4, 5, 8, 9 and 10 April, leaving out the weekend of the
  // 6th.
  daily.durationStr = "7 D";
  daily.barSizeSetting = "1 day";
  daily.useRTH = false;
  auto bars = await(broker->reqHistoricalDataAsync(aapl, daily));
  // Seven weekdays back from Wednesday 10 April: Tuesday 2 April … today.
  ASSERT_EQ(bars.size(), 7u);
  // Daily bars start at midnight in New York, which is 04:00 UTC in April because of daylight
  // saving time.
  EXPECT_EQ(timeText(bars.front().date), "2024-04-02T04:00:00Z");
  EXPECT_EQ(timeText(bars.back().date), "2024-04-10T04:00:00Z");
  EXPECT_DOUBLE_EQ(bars.back().close, t->last);
  for (const auto& b : bars) {
    EXPECT_GE(b.high, std::max(b.open, b.close));
    EXPECT_LE(b.low, std::min(b.open, b.close));
    EXPECT_GT(b.volume, 0);
  }
  // The same request gives the same bars.
  auto again = await(broker->reqHistoricalDataAsync(aapl, daily));
  EXPECT_EQ(toValue(again.front()).dump(), toValue(bars.front()).dump());

  // Intraday, regular hours: 09:30 to 11:00 in five-minute bars.
  HistoricalRequest intraday;
  intraday.durationStr = "1 D";
  intraday.barSizeSetting = "5 mins";
  intraday.useRTH = true;
  auto five = await(broker->reqHistoricalDataAsync(aapl, intraday));
  // Ninety minutes from the opening to the clock's 11:00 make 90 / 5 = 18 bars.
  ASSERT_EQ(five.size(), 18u);
  EXPECT_EQ(timeText(five.front().date), "2024-04-10T13:30:00Z");

  // A future by its continuous form, as daily levels ask for it.
  daily.durationStr = "2 W";
  auto es = await(broker->reqHistoricalDataAsync(ContFuture("ES"), daily));
  // Two weeks hold ten weekdays. The request still carries the daily bar size and the extended
  // hours set above.
  EXPECT_EQ(es.size(), 10u);

  // Weekly bars gather the days of each week.
  HistoricalRequest weekly;
  weekly.durationStr = "1 M";
  weekly.barSizeSetting = "1 week";
  auto weeks = await(broker->reqHistoricalDataAsync(aapl, weekly));
  // A range, because a month may begin and end in the middle of a week and the partial weeks have
  // bars of their own.
  EXPECT_GE(weeks.size(), 4u);
  EXPECT_LE(weeks.size(), 6u);

  // An explicit end in the past.
  HistoricalRequest ended = daily;
  // The copy still has the "2 W" given to the futures request, so the duration is set anew. The
  // three days ending Friday 5 April are the 3rd to the 5th.
  ended.durationStr = "3 D";
  ended.endDateTime = "20240405 16:00:00 US/Eastern";
  auto past = await(broker->reqHistoricalDataAsync(aapl, ended));
  ASSERT_EQ(past.size(), 3u);
  EXPECT_EQ(timeText(past.back().date), "2024-04-05T04:00:00Z");
}

TEST_F(MarketData, HistoryRefusesBadRequests) {
  Contract aapl = qualify(Stock("AAPL"));
  auto req = [](std::string duration, std::string size, std::string what = "TRADES") {
    HistoricalRequest r;
    r.durationStr = std::move(duration);
    r.barSizeSetting = std::move(size);
    r.whatToShow = std::move(what);
    return r;
  };
  // Apart from the last two, which are too long, each entry spoils one field: bar size, duration
  // or data type. A failure then points at the check that let it through.
  std::vector<HistoricalRequest> bad = {
      req("7 D", "7 parsecs"), req("7 D", "day"),       req("seven D", "1 day"),
      req("7 Q", "1 day"),     req("-1 D", "1 day"),    req("7 D", "1 day", "COLOURS"),
      req("20 Y", "1 secs"),   req("40 Y", "1 day"),
  };
  HistoricalRequest live = req("1 D", "1 min");
  live.keepUpToDate = true;
  bad.push_back(live);
  HistoricalRequest badEnd = req("1 D", "1 min");
  badEnd.endDateTime = "yesterday";
  bad.push_back(badEnd);
  for (const auto& r : bad) {
    // The request is a coroutine, so await() belongs inside the macro: that is where its exception
    // reaches the test.
    EXPECT_THROW(await(broker->reqHistoricalDataAsync(aapl, r)), BrokerError)
        << r.durationStr << " / " << r.barSizeSetting << " / " << r.whatToShow;
  }
  // The request itself is valid here, so the refusal can only come from the unknown contract.
  EXPECT_THROW(await(broker->reqHistoricalDataAsync(Stock("NOPE"), req("1 D", "1 min"))), BrokerError);
}

TEST_F(MarketData, FundamentalReportsAreXml) {
  Contract msft = qualify(Stock("MSFT"));
  for (const char* type : {"ReportsFinSummary", "ReportsOwnership", "ReportSnapshot",
                           "ReportsFinStatements", "RESC", "CalendarReport"}) {
    std::string xml = await(broker->reqFundamentalDataAsync(msft, type));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str())) << type;
    // The root element carries the report type's own name, so this catches one report being
    // returned in place of another.
    EXPECT_STREQ(doc.document_element().name(), type);
  }
  std::string snap = await(broker->reqFundamentalDataAsync(msft, "ReportSnapshot"));
  EXPECT_NE(snap.find("MICROSOFT CORP"), std::string::npos);

  EXPECT_THROW(await(broker->reqFundamentalDataAsync(msft, "Horoscope")), BrokerError);
  EXPECT_THROW(await(broker->reqFundamentalDataAsync(qualify(Index("SPX")), "ReportSnapshot")), BrokerError);
  EXPECT_THROW(await(broker->reqFundamentalDataAsync(Stock("NOPE"), "ReportSnapshot")), BrokerError);
}

}  // namespace
}  // namespace ib
