// The running statistics of live quotes: EMA sets, the quote-flow tracker, the live quote
// record's update from its broker ticker, and the host's feeding and spread-leg links.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "hobkit/frame.hpp"
#include "quorvex/host/iticker.hpp"
#include "quorvex/host/quotestats.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::host {
namespace {

using hobkit::Value;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- EMA sets

TEST(EmaSet, FirstValueSeedsEveryAverageThenEachFollowsItsOwnTime) {
  EmaSet s;
  EXPECT_FALSE(s.seeded());
  EXPECT_TRUE(std::isnan(s[0]));
  EXPECT_TRUE(s.logScoreFrame(2).empty());

  s.update(100.0, 0.0, 0.0);
  for (int d : EmaSet::durations()) EXPECT_DOUBLE_EQ(s[d], 100.0) << d;

  // 15 seconds later at 110: the 15 s average moves by 1 - e^-1 of the gap, the 7200 s one
  // barely; duration 0 is the value itself.
  s.update(110.0, 15.0, 0.0);
  EXPECT_DOUBLE_EQ(s[0], 110.0);
  EXPECT_NEAR(s[15], 100.0 + 10.0 * (1.0 - std::exp(-1.0)), 1e-12);
  EXPECT_NEAR(s[7200], 100.0 + 10.0 * (1.0 - std::exp(-15.0 / 7200.0)), 1e-12);
  EXPECT_GT(s[15], s[60]);
  EXPECT_THROW(s[16], std::out_of_range);

  // Not-yet-known values are not folded in.
  s.update(NaN, 5.0, 1.0);
  EXPECT_EQ(s.count(), 2u);
  EXPECT_DOUBLE_EQ(s[0], 110.0);
}

TEST(EmaSet, ScoresAverageAndTheirDifferences) {
  EmaSet s;
  s.update(100.0, 0.0, 300.0);
  EXPECT_EQ(s.diffPrevLogScore(), 0.0);  // one value: nothing to compare with
  EXPECT_DOUBLE_EQ(s.logScore(), 0.0);
  s.update(110.0, 60.0, 100.0);
  // The running average weighs each value by its weight (a volume-weighted price).
  EXPECT_DOUBLE_EQ(s.average(), (100.0 * 300 + 110.0 * 100) / 400.0);
  EXPECT_NEAR(s.diffVWAPLogScore(), std::log(110.0 / s.average()), 1e-12);
  // Above every average: every score positive; the summed score moved up from 0.
  for (std::size_t i = 1; i < EmaSet::kCount; ++i) EXPECT_GT(s.score(i), 0.0);
  EXPECT_NEAR(s.diffPrevLogScore(), s.logScore(), 1e-12);

  hobkit::frame::Frame f = s.logScoreFrame(2);
  ASSERT_EQ(f.size(), EmaSet::kCount - 1);
  EXPECT_EQ(f.columns(), (std::vector<std::string>{"ema", "score"}));
  EXPECT_EQ(f.label(0), Value("15"));
  EXPECT_EQ(f.label(f.size() - 1), Value("7200"));
  EXPECT_DOUBLE_EQ(f.at(0, "ema").get<double>(), std::round(s[15] * 100) / 100);
  EXPECT_NEAR(f.at(0, "score").get<double>(), 100.0 * std::log(110.0 / s[15]), 1e-4);
}

TEST(EmaSet, ScoresOfValuesThatCannotBeComparedAreMissing) {
  // A rate that dropped to zero, and a delta that changed sign: no log of their ratio.
  EmaSet rate;
  rate.update(4.0, 0.0, 1.0);
  rate.update(0.0, 5.0, 5.0);
  EXPECT_TRUE(std::isnan(rate.score(1)));
  EXPECT_EQ(rate.logScore(), 0.0);
  EXPECT_TRUE(rate.logScoreFrame(0).at(0, "score").is_null());

  EmaSet delta;
  delta.update(-0.40, 0.0, 1.0);
  delta.update(-0.45, 5.0, 1.0);  // a put's delta: both negative, the ratio is fine
  EXPECT_GT(delta.score(1), 0.0);
  EXPECT_TRUE(std::isnan(EmaSet{}.diffVWAPLogScore()));
}

TEST(EmaWeights, FactorsFollowTheElapsedTime) {
  EmaWeights w;
  const auto a = w.at(30.0);
  EXPECT_EQ(a[0], 1.0);
  EXPECT_NEAR(a[2], 1.0 - std::exp(-1.0), 1e-15);  // 30 s
  EXPECT_EQ(w.at(0.0)[1], 0.0);  // no time passed: only the latest value changes
}

// ---------------------------------------------------------------- quote flow

TEST(QuoteFlow, AmountsFitThePrice) {
  struct Case {
    double price;
    std::array<double, 5> amounts;
  };
  for (const Case& c : {Case{5.0, {0.01, 0.02, 0.05, 0.1, 0.25}}, Case{25.0, {0.01, 0.02, 0.05, 0.1, 0.25}},
                        Case{150.0, {0.1, 0.2, 0.5, 1.0, 2.5}}, Case{5000.0, {1, 2, 5, 10, 25}}}) {
    QuoteFlow q;
    q.update(c.price, 0.0);
    EXPECT_EQ(q.amounts(), c.amounts) << c.price;
  }
}

TEST(QuoteFlow, CountsMovesAndTheirMeanTimes) {
  QuoteFlow q;
  Value empty = q.analyze();
  EXPECT_EQ(empty.dump(), R"({"duration":0.0,"upspeed":{},"downspeed":{},"uplen":{},"downlen":{}})");

  q.update(5.00, 100.0);
  q.update(5.01, 104.0);  // up one cent in 4 s
  q.update(5.02, 110.0);  // up one cent in 6 s; two cents in 10 s
  q.update(5.00, 112.0);  // down two cents in 2 s (and one cent)
  q.update(0.0, 200.0);   // not a price: ignored
  Value a = q.analyze();
  EXPECT_DOUBLE_EQ(a["duration"].get<double>(), 12.0);
  EXPECT_DOUBLE_EQ(a["upspeed"]["0.01"].get<double>(), 5.0);
  EXPECT_EQ(a["uplen"]["0.01"], 2);
  EXPECT_DOUBLE_EQ(a["upspeed"]["0.02"].get<double>(), 10.0);
  EXPECT_EQ(a["downlen"]["0.02"], 1);
  EXPECT_DOUBLE_EQ(a["downspeed"]["0.01"].get<double>(), 2.0);
  EXPECT_FALSE(a["upspeed"].contains("0.05"));  // never moved that far
}

// ---------------------------------------------------------------- the live quote record

class RecordUpdate : public ::testing::Test {
 protected:
  RecordUpdate() {
    tk->contract = ib::Stock("XYZ");
    tk->contract.conId = 9;
  }
  // The broker changes the ticker and stamps it `s` seconds into the day.
  void tick(double s, double bid, double ask, double last, double volume) {
    tk->bid = bid;
    tk->ask = ask;
    tk->last = last;
    tk->volume = volume;
    tk->time = ib::Time{} + std::chrono::hours(24 * 20000) + std::chrono::milliseconds(static_cast<long>(s * 1000));
    rec.update();
  }
  ib::TickerPtr tk = std::make_shared<ib::BrokerTicker>();
  ITicker rec{tk, {}};
};

TEST_F(RecordUpdate, FeedsEverySetFromTheTicker) {
  tick(0, 99.9, 100.1, 100.0, 1000);
  tick(5, 100.0, 100.2, 100.1, 1300);  // a trade of 300
  tick(10, 100.1, 100.3, 100.1, 1300);  // no trade
  EXPECT_DOUBLE_EQ(rec.ema[0], tk->marketPrice());
  EXPECT_EQ(rec.ema.count(), 3u);
  EXPECT_DOUBLE_EQ(rec.emaTradeRate[0], 0.0);       // none in the last 5 s
  EXPECT_GT(rec.emaTradeRate[300], 0.0);            // one a few seconds before
  EXPECT_DOUBLE_EQ(rec.emaVolumeRate[15], rec.emaVolumeRate[15]);
  EXPECT_EQ(rec.emaVolumeRate.count(), 2u);
  EXPECT_EQ(rec.history.size(), 3u);
  EXPECT_FALSE(rec.emaIV.seeded());  // a stock has no implied volatility set
  // Only the trade fed the indicators: the nine count saw one close.
  EXPECT_EQ(rec.nines.at(4).updated(), 1);
  EXPECT_EQ(rec.rsis.at(14).rsi().prevClose(), 100.1);
}

TEST_F(RecordUpdate, AnUnchangedTickerIsNotCountedTwice) {
  tick(0, 99.9, 100.1, 100.0, 1000);
  rec.update();
  rec.update();
  EXPECT_EQ(rec.ema.count(), 1u);
  // A ticker the broker never stamped is nothing new either.
  ITicker fresh(std::make_shared<ib::BrokerTicker>(), {});
  fresh.update();
  EXPECT_FALSE(fresh.ema.seeded());
  EXPECT_TRUE(fresh.quoteflow.analyze()["upspeed"].empty());
}

TEST_F(RecordUpdate, HistoryKeepsOneValueASecondAndIsBounded) {
  for (int i = 0; i < 10; ++i) tick(i * 0.25, 100, 100.2, 100.1, 1000);  // 2.25 s of quotes
  EXPECT_EQ(rec.history.size(), 3u);                                     // at 0, 1 and 2 s
  for (std::size_t i = 0; i < ITicker::kHistorySize + 10; ++i) tick(10.0 + i, 100, 100.2, 100.1, 1000);
  EXPECT_EQ(rec.history.size(), ITicker::kHistorySize);
}

TEST_F(RecordUpdate, AFallingVolumeIsANewDayNotATrade) {
  tick(0, 99.9, 100.1, 100.0, 50000);
  tick(5, 99.9, 100.1, 100.0, 100);
  EXPECT_EQ(rec.nines.at(4).updated(), 0);
  EXPECT_DOUBLE_EQ(rec.emaVolumeRate[0], 0.0);
}

TEST_F(RecordUpdate, OptionsFeedImpliedVolatilityAndDelta) {
  tk->contract = ib::Option("XYZ", "20240419", 100, "C");
  ib::OptionGreeks g;
  g.impliedVol = 0.31;
  g.delta = 0.52;
  tk->modelGreeks = g;
  tick(0, 2.0, 2.1, 2.05, 10);
  EXPECT_DOUBLE_EQ(rec.emaIV[0], 0.31);
  EXPECT_DOUBLE_EQ(rec.emaDelta[0], 0.52);
  // Model greeks without a volatility: the ticker's own implied volatility stands in.
  tk->modelGreeks->impliedVol = NaN;
  tk->impliedVolatility = 0.28;
  tick(5, 2.0, 2.1, 2.05, 10);
  EXPECT_DOUBLE_EQ(rec.emaIV[0], 0.28);
}

TEST(ITickerFootprint, IsBoundedAndCountsTheHistory) {
  const std::size_t bytes = ITicker::footprint();
  EXPECT_GT(bytes, ITicker::kHistorySize * sizeof(double));
  EXPECT_LT(bytes, 64u * 1024u);
}

// ---------------------------------------------------------------- the host feeds its quotes

class HostQuoteStats : public quorvex::test::HostTest {};

TEST_F(HostQuoteStats, EveryMarketStepUpdatesEveryLiveQuote) {
  run("add AAPL SPY");
  auto aapl = state().quoteState.get("AAPL");
  ASSERT_TRUE(aapl);
  for (int i = 0; i < 6; ++i) {
    th.clock().advance(std::chrono::seconds(5));
    th.sim().step();
  }
  EXPECT_GE(aapl->ema.count(), 5u);
  EXPECT_GE(aapl->history.size(), 5u);
  EXPECT_TRUE(aapl->emaTradeRate.seeded());
  EXPECT_GT(state().quoteState.get("SPY")->ema.count(), 4u);
}

TEST_F(HostQuoteStats, SpreadsAndLegsAreLinkedWhicheverIsQuotedFirst) {
  auto& sim = th.sim();
  ib::Contract call = sim.qualifyNow(ib::Option("SPY", "20240419", 520, "C"));
  ib::Contract put = sim.qualifyNow(ib::Option("SPY", "20240419", 500, "P"));
  ASSERT_NE(call.conId, 0);
  ASSERT_NE(put.conId, 0);
  auto legRec = state().addQuoteFromContract(call);
  ib::Contract bag = ib::Bag("SPY", {{call.conId, 1, "BUY", "SMART"}, {put.conId, 2, "SELL", "SMART"}});
  auto bagRec = state().addQuoteFromContract(bag);
  ASSERT_EQ(bagRec->legs.size(), 2u);
  EXPECT_EQ(bagRec->legs[0].first, 1);
  EXPECT_EQ(bagRec->legs[0].second.lock(), legRec);
  EXPECT_EQ(bagRec->legs[1].first, -2);
  EXPECT_TRUE(bagRec->legs[1].second.expired());  // the put is not quoted yet
  ASSERT_EQ(legRec->bags.size(), 1u);
  EXPECT_EQ(legRec->bags[0].comboLegs.size(), 2u);

  auto putRec = state().addQuoteFromContract(put);
  EXPECT_EQ(bagRec->legs[1].second.lock(), putRec);
  EXPECT_EQ(putRec->bags.size(), 1u);
}

}  // namespace
}  // namespace quorvex::host
