// The scale-in routine against the simulated broker: its limit walks from the near side toward
// the far side until the order fills; stopping the task cancels the order; no quote, no order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/price_grid.hpp"
#include "ib/sim/market.hpp"
#include "quorvex/host/state.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "support/host_fixture.hpp"

namespace host = quorvex::host;
using namespace std::chrono_literals;

namespace {

// The funds the simulated account has free, as it reports them.
double availableFundsOf(quorvex::test::TestHost& h) {
  for (const auto& v : h->broker().accountValues())
    if (v.tag == "AvailableFunds") return std::stod(v.value);
  ADD_FAILURE() << "no AvailableFunds";
  return 0;
}

// Steps the market until the account's funds free compare to those before as `moved` says
// (std::greater<>: they rose), at most 100 steps.
template <typename Compare>
void stepUntilFunds(quorvex::test::TestHost& h, Compare moved) {
  const double before = availableFundsOf(h);
  for (int i = 0; i < 100 && !moved(availableFundsOf(h), before); ++i) h.sim().step();
  ASSERT_TRUE(moved(availableFundsOf(h), before));
}

class ScaleIn : public quorvex::test::HostTest {
 protected:
  ScaleIn() {
    state().scaleInStep = 1ms;
    state().scaleInQuoteWait = 1ms;
  }
  host::OrderRequest request(double qty, std::optional<double> limit = std::nullopt) {
    host::OrderRequest r;
    r.symbol = "AAPL";
    r.qty = qty;
    r.algo = "LMT";
    if (limit) r.limit = hobkit::pytext::Decimal::fromDouble(*limit);
    return r;
  }
  ib::Contract aapl = th.sim().qualifyNow(ib::Stock("AAPL"));
};

// AAPL quotes 188.06 x 188.09 (seed 1, the market held still): the limit moves by the low step
// while it is on the near side of the midpoint (188.075), by the high step past it, and stops
// at the far side, where the order fills.
TEST_F(ScaleIn, TheLimitStepsFromTheNearSideToTheFarSideAndTheOrderFills) {
  struct Case {
    double qty;
    const char* action;
    std::vector<std::string> moves;
    double fill;
  };
  const Case cases[] = {
      {100, "BUY", {"188.06 -> 188.07", "188.07 -> 188.08", "188.08 -> 188.09"}, 188.09},
      {-40, "SELL", {"188.09 -> 188.08", "188.08 -> 188.07", "188.07 -> 188.06"}, 188.06},
  };
  auto quote = state().addQuoteFromContract(aapl);
  th->poll();
  ASSERT_EQ(quote->bid(), 188.06);
  ASSERT_EQ(quote->ask(), 188.09);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    log.clear();
    th->wait(state().positionActiveLifecycleDoctrine(aapl, request(c.qty), 0.01, 0.02));

    const auto t = th->broker().trades().back();
    EXPECT_EQ(t->order.action, c.action);
    EXPECT_EQ(t->order.orderType, "LMT");
    EXPECT_EQ(t->order.totalQuantity, std::fabs(c.qty));
    EXPECT_EQ(t->orderStatus.status, "Filled");
    EXPECT_EQ(t->orderStatus.avgFillPrice, c.fill);

    std::vector<std::string> want = {fmt::format("[AAPL] Scale-in: {} {} at {} (order {})", c.action,
                                                 std::fabs(c.qty), c.moves.front().substr(0, 6), t->order.orderId)};
    for (const auto& m : c.moves) want.push_back(fmt::format("[AAPL] Scale-in: order {} limit {}", t->order.orderId, m));
    want.push_back(fmt::format("[AAPL] Scale-in filled: {} at {} (order {})", std::fabs(c.qty),
                               c.moves.back().substr(10), t->order.orderId));
    EXPECT_EQ(log.messages(), want);
  }
}

TEST_F(ScaleIn, AGivenLimitIsTheStartingPrice) {
  auto quote = state().addQuoteFromContract(aapl);
  th->poll();
  const double start = hobkit::pytext::round(quote->bid() - 1.0, 2);
  state().scaleInStep = 24h;  // no move: only the placement is seen
  state().task_create("[AAPL] Scale-In Automation", state().positionActiveLifecycleDoctrine(aapl, request(10, start), 0.25, 0.5));
  th->poll();
  auto open = th->broker().openTrades();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->order.lmtPrice, start);
  EXPECT_EQ(open[0]->order.action, "BUY");
}

TEST_F(ScaleIn, StoppingTheTaskCancelsTheWorkingOrder) {
  state().addQuoteFromContract(aapl);
  th->poll();
  state().scaleInStep = 24h;
  const auto id = state().task_create("[AAPL] Scale-In Automation",
                                      state().positionActiveLifecycleDoctrine(aapl, request(100), 0.01, 0.01));
  th->poll();
  auto open = th->broker().openTrades();
  ASSERT_EQ(open.size(), 1u);
  auto trade = open[0];
  EXPECT_EQ(trade->orderStatus.status, "Submitted");

  EXPECT_TRUE(state().task_stop_id(id));
  th->poll();
  EXPECT_TRUE(state().tasks().empty());
  EXPECT_EQ(trade->orderStatus.status, "Cancelled");
  EXPECT_TRUE(log.contains(fmt::format("[AAPL] Scale-in stopped: order {} cancelled", trade->order.orderId)));
  EXPECT_TRUE(log.messages(hobkit::log::Level::error).empty()) << "a stop is no failure";
}

TEST_F(ScaleIn, WithoutABidAndAskNothingIsPlaced) {
  // A symbol the market does not list never gets a quote.
  th->wait(state().positionActiveLifecycleDoctrine(ib::Stock("NOSUCHX"), request(100), 0.25, 0.25));
  EXPECT_TRUE(th->broker().trades().empty());
  EXPECT_TRUE(log.contains("[NOSUCHX] Scale-in: no bid and ask within 1 ms; no order placed"));
}

// The routine holds its order to the order commands' bounds too, whoever starts it.
TEST_F(ScaleIn, NumbersBeyondTheOrderBoundsPlaceNothing) {
  state().addQuoteFromContract(aapl);
  th->poll();
  struct Case {
    double qty;
    std::optional<double> limit;
    double tickLow, tickHigh;
    const char* error;
  };
  const Case cases[] = {
      {0.5, std::nullopt, 0.01, 0.01,
       "[AAPL] Scale-in: quantity 0.5 is not a whole number of shares or contracts from 1 to 10,000,000; no order "
       "placed"},
      {-1e308, std::nullopt, 0.01, 0.01,
       "[AAPL] Scale-in: quantity -1.0e+308 is not a whole number of shares or contracts from 1 to 10,000,000; no "
       "order placed"},
      {100, std::nullopt, 1e308, 0.01,
       "[AAPL] Scale-in: tick steps must be above 0 and below 1,000,000,000 (ticklow 1.0e+308, tickhigh 0.01); no "
       "order placed"},
      {100, std::nullopt, 0.01, 0,
       "[AAPL] Scale-in: tick steps must be above 0 and below 1,000,000,000 (ticklow 0.01, tickhigh 0.0); no order "
       "placed"},
      {100, 1e300, 0.01, 0.01, "[AAPL] Scale-in: limit 1.0e+300 is not above 0 and below 1,000,000,000; no order placed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    log.clear();
    th->wait(state().positionActiveLifecycleDoctrine(aapl, request(c.qty, c.limit), c.tickLow, c.tickHigh));
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.error});
  }
  EXPECT_TRUE(th->broker().trades().empty());
}

// The routine prices on the contract's own grid: a limit between two grid prices goes out on it on
// the side that does not pass it, every move lands on it, and the order fills at the ask; a limit
// or tick step less than one step places nothing.
TEST_F(ScaleIn, PricesGoOnTheContractsOwnStep) {
  const ib::Contract es = th.sim().market().listedFutures("ES").front();
  const std::string name = state().nameForContract(es);
  auto quote = state().addQuoteFromContract(es);
  th->poll();
  const double bid = quote->bid(), ask = quote->ask();
  ASSERT_EQ(ask - bid, 0.25);

  // Runs the routine as a host task for a bounded number of turns of the loop, then stops it.
  auto runBounded = [this](boost::asio::awaitable<void> routine) {
    const auto id = state().task_create("[ES] Scale-In Automation", std::move(routine));
    th->io().restart();
    for (int i = 0; i < 1000 && !state().tasks().empty(); ++i) th->io().run_one_for(1s);
    if (!state().tasks().empty()) {
      state().task_stop_id(id);
      th->poll();
    }
  };

  struct Refused {
    const char* limit;  // as typed; none when empty
    double tickLow, tickHigh;
    std::string error;
  };
  for (const auto& c : std::vector<Refused>{
           {"0.1", 0.25, 0.25, "limit price '0.1' is less than one price step of the contract (0.25)"},
           {"", 0.1, 0.25, "ticklow '0.1' is less than one price step of the contract (0.25)"},
           {"", 0.25, 0.2, "tickhigh '0.2' is less than one price step of the contract (0.25)"}}) {
    SCOPED_TRACE(c.error);
    log.clear();
    host::OrderRequest r = request(1);
    if (*c.limit) r.limit = hobkit::pytext::Decimal::parse(c.limit);
    runBounded(state().positionActiveLifecycleDoctrine(es, r, c.tickLow, c.tickHigh));
    EXPECT_EQ(log.messages(), std::vector<std::string>{fmt::format("[{}] Scale-in: {}; no order placed", name, c.error)});
    EXPECT_TRUE(th->broker().trades().empty());
  }

  // Every step lands on the grid of the price it reaches: the future's steps of 0.3 move by 0.25
  // or 0.5; a futures option near the money (its grid 0.25 from 5.00, 0.05 below) takes steps of
  // 0.05, finer than its band's, one grid step at a time. The limit typed between two grid prices
  // goes out below it, with a line that says so; none is refused (code 110).
  state().scaleInStep = 5ms;
  const ib::Contract fop = quorvex::test::contractOfKind(th, "futures option");
  struct Walk {
    const char* kind;
    ib::Contract contract;
    double tick;
  };
  for (const auto& w : {Walk{"future", es, 0.3}, Walk{"futures option", fop, 0.05}}) {
    SCOPED_TRACE(w.kind);
    log.clear();
    const std::string wname = state().nameForContract(w.contract);
    auto wq = state().addQuoteFromContract(w.contract);
    th->poll();
    const double wbid = wq->bid(), wask = wq->ask();
    const ib::PriceGrid grid = th.sim().market().priceGrid(w.contract);
    ASSERT_EQ(grid.increment(wbid), 0.25);
    ASSERT_GE(wbid - 1.0, 5.0);
    const std::string typed = fmt::format("{:.2f}", wbid - 1.0 + 0.1);  // between two ticks: goes out at bid - 1.0
    host::OrderRequest r = request(2);
    r.limit = hobkit::pytext::Decimal::parse(typed);
    const std::size_t before = th->broker().trades().size();
    runBounded(state().positionActiveLifecycleDoctrine(w.contract, r, w.tick, w.tick));
    const auto trades = th->broker().trades();
    ASSERT_EQ(trades.size(), before + 1);
    const auto& t = trades.back();
    EXPECT_EQ(t->orderStatus.status, "Filled") << t->log.back().message;
    EXPECT_EQ(t->orderStatus.avgFillPrice, wask);
    const auto moves = log.messages();
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves[0], fmt::format("[{}] Scale-in: limit price {} goes out as {:.2f} (on the contract's price grid, "
                                    "never past the price given)",
                                    wname, typed, wbid - 1.0));
    EXPECT_EQ(moves[1], fmt::format("[{}] Scale-in: BUY 2 at {} (order {})", wname, host::fmtPrice(wbid - 1.0),
                                    t->order.orderId));
    std::vector<std::string> want;
    for (double from = wbid - 1.0; from < wask; from += 0.25)
      want.push_back(fmt::format("[{}] Scale-in: order {} limit {} -> {}", wname, t->order.orderId,
                                 host::fmtPrice(from), host::fmtPrice(from + 0.25)));
    EXPECT_EQ(std::vector<std::string>(moves.begin() + 2, moves.end() - 1), want);
    for (const auto& line : t->log) EXPECT_NE(line.errorCode, 110) << line.message;
  }
}

TEST_F(ScaleIn, AnOrderEndedElsewhereEndsTheRoutine) {
  state().addQuoteFromContract(aapl);
  th->poll();
  state().scaleInStep = 5ms;
  bool ended = false;
  boost::asio::co_spawn(th->io(), state().positionActiveLifecycleDoctrine(aapl, request(100), 0.01, 0.01),
                        [&](std::exception_ptr) { ended = true; });
  th->poll();
  auto open = th->broker().openTrades();
  ASSERT_EQ(open.size(), 1u);
  th->broker().cancelOrder(open[0]->order);
  th->io().restart();
  for (int i = 0; i < 1000 && !ended; ++i) th->io().run_one_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.contains(fmt::format("[AAPL] Scale-in ended: order {} is Cancelled", open[0]->order.orderId)));
}

// The account holds 1,000,000, and a purchase takes 25% of its notional from it: 30,000 AAPL at
// 130 (975,000) fit, at 140 (1,050,000) do not. The routine starts at 130 and steps by 10, so its
// first step is refused: the broker leaves the order working at 130 and says why once, the
// routine says so once and asks the same price again only when something has changed that could
// make it acceptable: a fill in the account, the order changed elsewhere, or more funds free (an
// /ES future held from the start moves them as the market steps; less funds change nothing).
TEST(ScaleInRefusedStep, IsSaidOnceAndTheOrderHoldsAtItsLastAcceptedPrice) {
  hobkit::log::Capture log;
  struct Case {
    const char* what;
    double heldFutures;  // /ES contracts held long from the start: funds that move with the market
    // Changes something once the first refusal is in: the trade is the routine's order.
    void (*change)(quorvex::test::TestHost&, const ib::TradePtr&);
    int refusals;           // Error 201 lines in the order's log, in the end
    const char* status;     // the order's status, in the end
    double price;           // its limit, in the end
  };
  const Case cases[] = {
      {"another order fills in the account (the same step is asked once more and refused again)", 0,
       [](quorvex::test::TestHost& h, const ib::TradePtr&) {
         ib::Order one;
         one.action = "BUY";
         one.totalQuantity = 1;
         one.orderType = "MKT";
         h->broker().placeOrder(h.sim().qualifyNow(ib::Stock("MSFT")), one);
       },
       2, "Submitted", 130.0},
      {"the order's quantity is cut elsewhere (the step is taken, and the next ones, to the fill)", 0,
       [](quorvex::test::TestHost& h, const ib::TradePtr& t) {
         ib::Order fewer = t->order;
         fewer.totalQuantity = 20'000;
         h->broker().placeOrder(t->contract, fewer);
       },
       1, "Filled", 188.09},
      {"the account's funds rise (the same step is asked once more and refused again)", 1,
       [](quorvex::test::TestHost& h, const ib::TradePtr&) { stepUntilFunds(h, std::greater<>()); }, 2, "Submitted",
       130.0},
      {"the account's funds fall (nothing is asked)", 1,
       [](quorvex::test::TestHost& h, const ib::TradePtr&) { stepUntilFunds(h, std::less<>()); }, 1, "Submitted",
       130.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    quorvex::test::TestHost h;
    host::State& state = h->state();
    state.scaleInStep = 1ms;
    state.scaleInQuoteWait = 1ms;
    if (c.heldFutures != 0) quorvex::test::holdPosition(h, h.sim().market().listedFutures("ES").front(), c.heldFutures);
    const ib::Contract aapl = h.sim().qualifyNow(ib::Stock("AAPL"));
    auto quote = state.addQuoteFromContract(aapl);
    h->poll();
    if (c.heldFutures == 0) {
      ASSERT_EQ(quote->ask(), 188.09);
    }
    host::OrderRequest r;
    r.symbol = "AAPL";
    r.qty = 30'000;
    r.algo = "LMT";
    r.limit = hobkit::pytext::Decimal::parse("130");
    const auto task =
        state.task_create("[AAPL] Scale-In Automation", state.positionActiveLifecycleDoctrine(aapl, r, 10, 10));
    // Many steps of the routine (one loop turn each), or its end.
    auto steps = [&](int n) {
      h->io().restart();
      for (int i = 0; i < n && !state.tasks().empty(); ++i) h->io().run_one_for(1s);
    };
    auto refusals = [](const ib::TradePtr& t) {
      return std::count_if(t->log.begin(), t->log.end(), [](const ib::TradeLogLine& l) { return l.errorCode == 201; });
    };
    steps(40);
    // The routine's order, after the fill that made the futures held.
    ASSERT_EQ(h->broker().trades().size(), c.heldFutures != 0 ? 2u : 1u);
    const ib::TradePtr t = h->broker().trades().back();
    const std::int64_t id = t->order.orderId;
    const std::string refused = fmt::format(
        "[AAPL] Scale-in: order {} limit 130.00 -> 140.00 refused (Error 201: Insufficient buying power); the order "
        "stays at 130.00",
        id);
    // Held: working at 130, asked once, said once, never said to have moved.
    EXPECT_EQ(t->orderStatus.status, "Submitted");
    EXPECT_EQ(t->order.lmtPrice, 130.0);
    EXPECT_EQ(refusals(t), 1) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(log.messages(hobkit::log::Level::warning), std::vector<std::string>{refused});
    const std::string taken = fmt::format("[AAPL] Scale-in: order {} limit 130.00 -> 140.00", id);
    auto said = [&log](const std::string& line) {
      const auto info = log.messages(hobkit::log::Level::info);
      return std::count(info.begin(), info.end(), line);
    };
    EXPECT_EQ(said(taken), 0);
    EXPECT_FALSE(state.tasks().empty()) << "the routine holds, it does not end";

    c.change(h, t);
    steps(200);
    EXPECT_EQ(refusals(t), c.refusals) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(log.messages(hobkit::log::Level::warning), std::vector<std::string>(c.refusals, refused));
    EXPECT_EQ(t->orderStatus.status, c.status) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(t->order.lmtPrice, c.price);
    // A step is said to be taken only when the broker took it.
    const bool moved = std::string(c.status) == "Filled";
    EXPECT_EQ(said(taken), moved ? 1 : 0);
    EXPECT_EQ(said(fmt::format("[AAPL] Scale-in filled: 20,000 at 188.09 (order {})", id)), moved ? 1 : 0);
    state.task_stop_id(task);
    h->poll();
  }
}


// The routine on a market that moves between its steps, each step capped at the far side of the
// market (a tick step far wider than the spread), for an order the account can pay for at its
// first price but not at the far side. Every step would ask the far side, which moves each
// market step; once a price is refused, no later one at or beyond it is asked while what it was
// refused on holds (no fill in the account, the order's terms as the routine left them, no more
// funds free than then): the routine holds quietly, a refusal said once, and asks again only a
// price short of every one refused, or once the basis changed.
TEST(ScaleInOnAMovingMarket, NoPriceAtOrBeyondARefusedOneIsAskedOnTheSameBasis) {
  struct Case {
    const char* what;
    std::uint64_t seed;
    const char* kind;  // of the order's contract (contractOfKind): "stock" or "future"
    bool buy;
    const char* heldRoot;  // the futures held long before the routine starts: funds that move
    double held;
  };
  const Case cases[] = {
      {"a stock bought", 1, "stock", true, "ES", 0},
      {"a future bought", 1, "future", true, "ES", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hobkit::log::Capture log;
    quorvex::test::TestHostOptions options;
    options.seed = c.seed;
    quorvex::test::TestHost h(options);
    host::State& state = h->state();
    state.scaleInStep = 1ms;
    state.scaleInQuoteWait = 1ms;
    if (c.held != 0) quorvex::test::holdPosition(h, h.sim().market().listedFutures(c.heldRoot).front(), c.held);
    const ib::Contract contract = quorvex::test::contractOfKind(h, c.kind);
    ASSERT_NE(contract.conId, 0);
    auto quote = state.addQuoteFromContract(contract);
    h->poll();
    auto funds = [&h] { return availableFundsOf(h); };
    const ib::PriceGrid grid = h.sim().market().priceGrid(contract);
    // What one unit ties up, per point of price.
    const double perPoint = contract.isFuture() ? ib::sim::Market::kFuturesMargin * std::stod(contract.multiplier)
                                                : ib::sim::Market::kSecurityMargin;
    const double ask = quote->ask(), bid = quote->bid();
    host::OrderRequest r;
    r.symbol = contract.symbol;
    r.algo = "LMT";
    double qty = 0, limit = 0;
    if (c.buy) {
      // Enough that the ask does not fit, nor a price within 1% below it; the first limit fits.
      qty = std::max(std::floor(funds() / (perPoint * ask * 0.99)), std::floor(funds() / (perPoint * ask)) + 1);
      limit = grid.below(funds() / (perPoint * qty));
      ASSERT_LT(limit, bid);
    } else {
      // As much as fits at the ask, where the sale starts.
      qty = std::floor(funds() / (perPoint * ask));
      limit = ask;
    }
    r.qty = c.buy ? qty : -qty;
    r.limit = hobkit::pytext::Decimal::fromDouble(limit);
    const auto task = state.task_create("Scale-In", state.positionActiveLifecycleDoctrine(contract, r, 500, 500));
    h->poll();
    ASSERT_FALSE(h->broker().trades().empty());
    const ib::TradePtr t = h->broker().trades().back();
    ASSERT_EQ(t->orderStatus.status, "Submitted") << ::testing::PrintToString(log.messages());

    // The refusals said, with the funds free and the account's fills when each was asked.
    struct Refusal {
      double price, funds;
      std::size_t fills;
    };
    std::vector<Refusal> refusals;
    std::size_t warned = 0;
    int held = 0;  // market steps on which the far side was at or beyond a price refused
    for (int step = 0; step < 60 && !t->isDone(); ++step) {
      h.sim().step();
      h->poll();
      const double far = c.buy ? quote->ask() : quote->bid();
      const bool barred = !refusals.empty() && (c.buy ? far >= refusals.back().price : far <= refusals.back().price);
      // A few turns of the loop: the routine's step, and what the broker does with it.
      h->io().restart();
      for (int i = 0; i < 3; ++i) h->io().run_one_for(1s);
      h->poll();
      const auto warnings = log.messages(hobkit::log::Level::warning);
      for (; warned < warnings.size(); ++warned) {
        const std::string& w = warnings[warned];
        const auto at = w.find(" -> ");
        ASSERT_NE(at, std::string::npos) << w;
        std::string price = w.substr(at + 4, w.find(' ', at + 4) - at - 4);
        std::erase(price, ',');
        refusals.push_back({std::stod(price), funds(), h->broker().fills().size()});
      }
      if (barred && warned == warnings.size()) ++held;
    }
    // Each refusal said once.
    const auto refusedByBroker =
        std::count_if(t->log.begin(), t->log.end(), [](const ib::TradeLogLine& l) { return l.errorCode == 201; });
    EXPECT_EQ(refusedByBroker, static_cast<long>(refusals.size())) << ::testing::PrintToString(log.messages());
    ASSERT_GE(refusals.size(), 2u) << "the case shows no second refusal: " << ::testing::PrintToString(log.messages());
    EXPECT_GT(held, 0) << "the far side never came back to a refused price";
    // On the same basis each price asked is short of every one refused before.
    std::optional<double> bound;
    for (std::size_t i = 0; i < refusals.size(); ++i) {
      const bool sameBasis =
          i > 0 && refusals[i].fills == refusals[i - 1].fills && !(refusals[i].funds > refusals[i - 1].funds);
      if (!sameBasis) bound.reset();
      if (bound) {
        if (c.buy)
          EXPECT_LT(refusals[i].price, *bound) << "refusal " << i << ": " << ::testing::PrintToString(log.messages());
        else
          EXPECT_GT(refusals[i].price, *bound) << "refusal " << i << ": " << ::testing::PrintToString(log.messages());
      }
      bound = bound ? (c.buy ? std::min(*bound, refusals[i].price) : std::max(*bound, refusals[i].price))
                    : refusals[i].price;
    }
    state.task_stop_id(task);
    h->poll();
  }
}

}  // namespace
