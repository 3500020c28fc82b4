// The scale-in routine against the simulated broker: its limit walks from the near side toward
// the far side until the order fills; stopping the task cancels the order; no quote, no order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/price_grid.hpp"
#include "ib/sim/market.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/host.hpp"
#include "quorvex/host/state.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "support/host_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace host = quorvex::host;
using namespace std::chrono_literals;

namespace {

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
    for (const auto& line : t->log) {
      EXPECT_NE(line.errorCode, 110) << line.message;
    }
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

// The simulated broker as a broker that gives no what-if: it judges an order only once it is sent.
class SimBrokerWithoutWhatIf : public ib::SimBroker {
 public:
  using ib::SimBroker::SimBroker;
  std::optional<ib::MarginJudgement> whatIfOrder(const ib::Contract&, const ib::Order&) const override {
    return std::nullopt;
  }
};

// A host on the simulated broker whose market and clock the test moves: flat, or with the
// broker's starting book (positions whose marks move the funds free as the market steps); its
// broker gives a what-if, or none.
struct RoutineAccount {
  explicit RoutineAccount(bool startingBook = false, std::uint64_t seed = 1, bool whatIf = true) {
    host::HostOptions o;
    o.commands = quorvex::cmds::programCommands();
    o.dataDir = dir.path();
    o.clientId = 7;
    o.clock = clock.clock();
    ib::SimOptions sim;
    sim.seed = seed;
    sim.autoTick = false;
    sim.startingBook = startingBook;
    if (whatIf) {
      o.broker = quorvex::test::simulatedBroker(o, sim, &broker);
    } else {
      sim.now = [clock = o.clock] { return clock.now(); };
      sim.clientId = o.clientId;
      o.broker = [sim, this](boost::asio::io_context& io) {
        auto made = std::make_unique<SimBrokerWithoutWhatIf>(io.get_executor(), sim);
        broker = made.get();
        return made;
      };
    }
    host = std::make_unique<host::Host>(std::move(o));
    state().scaleInStep = 1ms;
    state().scaleInQuoteWait = 1ms;
    // The routine looks only when the test says (routineStep), never while the test trades or
    // moves the market, however slow the machine.
    state().scaleInPause = [this](std::chrono::milliseconds) { return pause(); };
  }
  // The routine's wait between two looks: a timer that never expires on its own; routineStep
  // ends it (a cancel it was told of), a stopped task ends it as the routine's timer would end.
  boost::asio::awaitable<void> pause() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    pending_ = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    pending_ = nullptr;
    const bool told = go_;
    go_ = false;
    if (!told) throw boost::system::system_error(ec ? ec : boost::asio::error::operation_aborted);
  }
  host::State& state() { return host->state(); }
  double funds() const {
    for (const auto& v : broker->accountValues())
      if (v.tag == "AvailableFunds") return std::stod(v.value);
    ADD_FAILURE() << "no AvailableFunds";
    return 0;
  }
  // One look of the routine (its step timer is the only one pending): what the loop has ready,
  // the routine's turn, and what that turn set off at the broker.
  void routineStep() {
    host->poll();
    if (pending_) {
      go_ = true;
      pending_->cancel();
    }
    host->poll();
  }
  // `n` looks of the routine, the clock moving by its pace before each.
  void looks(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(state().scaleInStep);
      routineStep();
    }
  }
  // The routine's order, the last one placed.
  ib::TradePtr order() const { return broker->trades().back(); }
  // How the account judges an order, whether or not the broker gives its what-if out.
  ib::MarginJudgement judge(const ib::Contract& c, const ib::Order& o) const {
    const auto judged = broker->ib::SimBroker::whatIfOrder(c, o);
    EXPECT_TRUE(judged);
    return judged.value_or(ib::MarginJudgement{});
  }
  // The largest quantity of `o` the account takes (what an order takes grows with its size).
  double largestFitting(const ib::Contract& c, ib::Order o) const {
    double fits = 0, refused = 1e8;
    while (refused - fits > 1) {
      o.totalQuantity = std::floor((fits + refused) / 2);
      (judge(c, o).accepted ? fits : refused) = o.totalQuantity;
    }
    return fits;
  }
  double accountValue(const std::string& tag) const {
    for (const auto& v : broker->accountValues())
      if (v.tag == tag) return std::stod(v.value);
    ADD_FAILURE() << "no " << tag;
    return 0;
  }
  // The account's money, counted again from every fill since it opened and the market's marks:
  // the cash is the starting cash less what each purchase paid and each sale brought in, fees
  // included (a future's notional never moves through cash: only its fee, for the opening fills
  // these accounts make); the net liquidation is the cash, the stocks and options at their
  // marks and each future's move from its fill price; the initial margin is its share of every
  // position's value at its mark; the funds free are what the margin leaves of the net.
  void expectMoneyAddsUp() const {
    const ib::sim::Market& m = broker->market();
    double cash = broker->options().startingCash, futuresMove = 0;
    std::map<long, double> futuresHeld;
    for (const auto& f : broker->fills()) {
      const double signedQty = (f.execution.side == "BOT" ? 1 : -1) * f.execution.shares;
      const double mult = m.multiplier(f.contract);
      if (f.contract.isFuture()) {
        double& held = futuresHeld[f.contract.conId];
        ASSERT_FALSE(held != 0 && (held > 0) != (signedQty > 0)) << "a future's closing fill is not counted here";
        held += signedQty;
        cash -= f.commissionReport.commission;
        futuresMove += signedQty * (m.mark(f.contract) - f.execution.price) * mult;
      } else {
        cash -= signedQty * f.execution.price * mult + f.commissionReport.commission;
      }
    }
    double net = cash + futuresMove, margin = 0;
    for (const auto& p : broker->positions()) {
      const double value = p.position * m.mark(p.contract) * m.multiplier(p.contract);
      if (!p.contract.isFuture()) net += value;
      margin += (p.contract.isFuture() ? ib::sim::Market::kFuturesMargin : ib::sim::Market::kSecurityMargin) *
                std::fabs(value);
    }
    EXPECT_NEAR(accountValue("TotalCashValue"), cash, 0.01);
    EXPECT_NEAR(accountValue("NetLiquidation"), net, 0.01);
    EXPECT_NEAR(accountValue("InitMarginReq"), margin, 0.01);
    EXPECT_NEAR(accountValue("AvailableFunds"), net - margin, 0.01);
  }
  // Buys (sells, when negative) `qty` of `c` at the market, filled before this returns.
  void trade(const ib::Contract& c, double qty) {
    ib::Order o;
    o.action = qty > 0 ? "BUY" : "SELL";
    o.totalQuantity = std::fabs(qty);
    o.orderType = "MKT";
    const auto t = broker->placeOrder(c, o);
    host->poll();
    ASSERT_EQ(t->orderStatus.status, "Filled") << ib::describe(c);
  }

  testsupport::ScratchDir dir;
  boost::asio::steady_timer* pending_ = nullptr;  // the routine's wait, while it waits
  bool go_ = false;                               // routineStep ended it
  host::ManualClock clock{quorvex::test::defaultTestTime()};
  ib::SimBroker* broker = nullptr;
  std::unique_ptr<host::Host> host;
};

long refusalsOf(const ib::TradePtr& t) {
  return std::count_if(t->log.begin(), t->log.end(), [](const ib::TradeLogLine& l) { return l.errorCode == 201; });
}

// The routine's order with another limit, as the routine would send it.
ib::Order at(const ib::TradePtr& t, double price) {
  ib::Order o = t->order;
  o.lmtPrice = price;
  return o;
}

// AAPL quotes 188.06 x 188.09 (seed 1, the market held still); a purchase takes 25% of its
// notional and its commission from the funds free. The routine starts at 130 and steps by 10,
// sized so that 130 fits and 140 does not, by a wide margin (about 3.7% of the funds) or a narrow
// one (about 35): the broker's what-if judges its first step refused, so it is not sent; the
// order works on at 130, the routine says so once and sends that step only once something has
// changed that makes it fit, as the account judges: a fill that freed margin, the order changed
// elsewhere, the funds risen by at least what the step lacked. A fill that took funds, funds
// that rose by less (a /ES future held from the start is marked up) or fell change nothing.
TEST(ScaleInRefusedStep, IsAskedAgainOnlyOnceSomethingHasChangedThatCouldMakeItFit) {
  hobkit::log::Capture log;
  struct Case {
    const char* what;
    bool narrow;         // at most 35 short at 140, else about 3.7% of the funds
    double heldFutures;  // /ES held long from the start
    double heldMsft;     // MSFT held long from the start
    // Changes something once the first refusal is in, given what the step lacked.
    void (*change)(RoutineAccount&, const ib::TradePtr&, double lacked);
    bool askedAgain;  // the step 130 -> 140 is taken in the end
    bool filled;      // and the order walks on to its fill
  };
  const Case cases[] = {
      {"a fill that frees more than the step lacked (the MSFT held is sold)", false, 0, 1000,
       [](RoutineAccount& a, const ib::TradePtr&, double) { a.trade(a.broker->qualifyNow(ib::Stock("MSFT")), -1000); }, true,
       false},
      {"a fill that takes funds (one MSFT bought)", false, 0, 0,
       [](RoutineAccount& a, const ib::TradePtr&, double) { a.trade(a.broker->qualifyNow(ib::Stock("MSFT")), 1); }, false,
       false},
      {"the order's quantity halved elsewhere", false, 0, 0,
       [](RoutineAccount& a, const ib::TradePtr& t, double) {
         ib::Order fewer = t->order;
         fewer.totalQuantity = std::floor(t->order.totalQuantity / 2);
         a.broker->placeOrder(t->contract, fewer);
       },
       true, true},
      {"funds risen by less than the step lacked", false, 1,  0,
       [](RoutineAccount& a, const ib::TradePtr&, double lacked) {
         const double before = a.funds();
         for (int i = 0; i < 100 && !(a.funds() > before); ++i) a.broker->step();
         a.host->poll();
         ASSERT_GT(a.funds(), before);
         ASSERT_LT(a.funds() - before, lacked);
       },
       false, false},
      {"funds fallen", false, 1, 0,
       [](RoutineAccount& a, const ib::TradePtr&, double) {
         const double before = a.funds();
         for (int i = 0; i < 100 && !(a.funds() < before); ++i) a.broker->step();
         a.host->poll();
         ASSERT_LT(a.funds(), before);
       },
       false, false},
      {"funds risen by at least what the step lacked", true, 1, 0,
       [](RoutineAccount& a, const ib::TradePtr&, double lacked) {
         const double before = a.funds();
         for (int i = 0; i < 400 && !(a.funds() >= before + lacked); ++i) a.broker->step();
         a.host->poll();
         ASSERT_GE(a.funds(), before + lacked);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    RoutineAccount a;
    a.state().scaleInRetryBound = 8ms;
    if (c.heldFutures != 0) a.trade(a.broker->market().listedFutures("ES").front(), c.heldFutures);
    if (c.heldMsft != 0) a.trade(a.broker->qualifyNow(ib::Stock("MSFT")), c.heldMsft);
    const ib::Contract aapl = a.broker->qualifyNow(ib::Stock("AAPL"));
    auto quote = a.state().addQuoteFromContract(aapl);
    a.host->poll();
    ASSERT_GT(quote->ask(), 150);
    const double perUnit = ib::sim::Market::kSecurityMargin;
    host::OrderRequest r;
    r.symbol = "AAPL";
    r.algo = "LMT";
    {
      ib::Order at140;
      at140.action = "BUY";
      at140.orderType = "LMT";
      at140.lmtPrice = 140;
      r.qty = c.narrow ? a.largestFitting(aapl, at140) + 1 : std::floor(a.funds() / (perUnit * 135));
    }
    r.limit = hobkit::pytext::Decimal::parse("130");
    const auto task =
        a.state().task_create("[AAPL] Scale-In Automation", a.state().positionActiveLifecycleDoctrine(aapl, r, 10, 10));
    a.host->poll();
    const ib::TradePtr t = a.order();
    ASSERT_EQ(t->orderStatus.status, "Submitted") << ::testing::PrintToString(log.messages());
    a.looks(5);
    const std::int64_t id = t->order.orderId;
    const std::string heldBack = fmt::format("[AAPL] Scale-in: order {} limit 130.00 -> 140.00 not sent: the broker "
                                             "would refuse it (it takes ",
                                             id);
    const std::string taken = fmt::format("[AAPL] Scale-in: order {} limit 130.00 -> 140.00", id);
    auto said = [&log](hobkit::log::Level level, const std::string& line) {
      const auto lines = log.messages(level);
      return std::count(lines.begin(), lines.end(), line);
    };
    auto saidHeld = [&] {
      const auto lines = log.messages(hobkit::log::Level::warning);
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(heldBack, 0) == 0 && l.ends_with("; the order stays at 130.00");
      });
    };
    // Held: working at 130, never sent to the broker, said once, never said to have moved.
    EXPECT_EQ(t->order.lmtPrice, 130.0);
    EXPECT_EQ(refusalsOf(t), 0) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(saidHeld(), 1) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(said(hobkit::log::Level::info, taken), 0);
    const auto judged = a.broker->whatIfOrder(aapl, at(t, 140));
    ASSERT_TRUE(judged);
    ASSERT_FALSE(judged->accepted);
    const double lacked = judged->shortfall();
    ASSERT_GT(lacked, 0);
    if (c.narrow) {
      ASSERT_LE(lacked, 36);
    }

    c.change(a, t, lacked);
    a.looks(100);
    EXPECT_EQ(saidHeld(), 1) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(said(hobkit::log::Level::info, taken), c.askedAgain ? 1 : 0) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(refusalsOf(t), 0) << ::testing::PrintToString(log.messages());
    if (!c.askedAgain) {
      EXPECT_EQ(t->order.lmtPrice, 130.0);
      EXPECT_EQ(t->orderStatus.status, "Submitted");
    }
    if (c.filled) {
      EXPECT_EQ(t->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());
    }
    EXPECT_EQ(a.state().tasks().empty(), c.filled) << "the routine holds, it does not end";
    a.state().task_stop_id(task);
    a.host->poll();
  }
}

// Where the broker gives a what-if, no step it would refuse is sent: the step waits for the funds
// and is sent at the first look after they came. Where it gives none, refusals of one order are
// spaced out as a failing service's retries are: after each refusal the next change waits twice
// as long as after the one before, up to the routine's bound. An account that holds MSFT sells,
// each time a step is held back or refused, just enough to make that step fit but not the one
// after it; each step is then sent at the first look it may be, taken, and the next one held back
// or refused at once.
TEST(ScaleInRefusedStep, RefusalsOfOneOrderAreSpacedByGrowingWaitsUpToABound) {
  struct Case {
    const char* what;
    bool whatIf;
    // Between two steps held back or refused, in looks: a wait, the look that takes the step, the
    // one that holds back or is refused the next.
    std::vector<std::chrono::milliseconds> between;
    long refusals;  // steps the broker refused
  };
  const Case cases[] = {
      {"the broker gives a what-if: no step it would refuse is sent", true, {2ms, 2ms, 2ms, 2ms, 2ms, 2ms}, 0},
      {"the broker gives none: waits of 2, 4, 8, 8, 8 and 8 looks after the refusals", false,
       {3ms, 5ms, 9ms, 9ms, 9ms, 9ms}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hobkit::log::Capture log;
    RoutineAccount a(false, 1, c.whatIf);
    a.state().scaleInRetryBound = 8ms;
    const ib::Contract msft = a.broker->qualifyNow(ib::Stock("MSFT"));
    a.trade(msft, 1000);
    const ib::Contract aapl = a.broker->qualifyNow(ib::Stock("AAPL"));
    a.state().addQuoteFromContract(aapl);
    a.host->poll();
    host::OrderRequest r;
    r.symbol = "AAPL";
    r.qty = std::floor(a.funds() / (ib::sim::Market::kSecurityMargin * 150.5));  // 150 fits, 151 does not
    r.algo = "LMT";
    r.limit = hobkit::pytext::Decimal::parse("150");
    const auto task =
        a.state().task_create("[AAPL] Scale-In Automation", a.state().positionActiveLifecycleDoctrine(aapl, r, 1, 1));
    a.host->poll();
    const ib::TradePtr t = a.order();
    ASSERT_EQ(t->orderStatus.status, "Submitted");

    std::vector<host::Clock::time_point> stoppedAt;  // each step held back or refused
    for (int i = 0; i < 80 && stoppedAt.size() < 7; ++i) {
      const auto before = refusalsOf(t);
      const auto warned = log.messages(hobkit::log::Level::warning).size();
      a.clock.advance(1ms);
      a.routineStep();
      if (log.messages(hobkit::log::Level::warning).size() == warned) {
        ASSERT_EQ(refusalsOf(t), before);
        continue;
      }
      ASSERT_EQ(refusalsOf(t), before + (c.whatIf ? 0 : 1)) << ::testing::PrintToString(log.messages());
      stoppedAt.push_back(a.clock.now());
      // Just enough funds for the step stopped, not for the next.
      const auto judged = a.judge(aapl, at(t, t->order.lmtPrice + 1));
      ASSERT_FALSE(judged.accepted);
      const double msftBid = a.broker->market().quote(msft).bid;
      a.trade(msft, -std::ceil((judged.shortfall() + 50) / (ib::sim::Market::kSecurityMargin * msftBid)));
      ASSERT_TRUE(a.judge(aapl, at(t, t->order.lmtPrice + 1)).accepted);
      ASSERT_FALSE(a.judge(aapl, at(t, t->order.lmtPrice + 2)).accepted);
    }
    ASSERT_EQ(stoppedAt.size(), 7u) << ::testing::PrintToString(log.messages());
    for (std::size_t i = 1; i < stoppedAt.size(); ++i) {
      EXPECT_EQ(stoppedAt[i] - stoppedAt[i - 1], c.between[i - 1]) << "after stop " << i;
    }
    EXPECT_EQ(refusalsOf(t), c.refusals);
    EXPECT_EQ(t->order.lmtPrice, 156.0);
    a.state().task_stop_id(task);
    a.host->poll();
  }
}

// The routine on a market that moves between its looks, each step capped at the far side of
// the market (a tick step far wider than the spread), for an order that fits at its first
// price but not at the far side (a purchase), or a short sale (its margin, like a purchase's,
// grows with its price) nearly as large as fits at its first limit above the market, whose
// first step down the bid does not fit once closing another position has cost the funds more
// than it freed (a working order holds what it takes: no other order can take it); a held
// future, the starting book or what is left of that position then move the funds while the bid
// moves. At
// every market step the test judges, as the account does, what the routine's next step would
// come to: no step the account would refuse is sent (the broker refuses none), and every step it
// would take is taken at that look; each time the routine is held back it says so once. The
// account's money then adds up.
TEST(ScaleInOnAMovingMarket, ARefusedStepWaitsForWhatCouldMakeItFitAndNoLonger) {
  struct Case {
    const char* what;
    bool startingBook;
    const char* kind;      // of the order's contract (contractOfKind): "stock" or "future"
    bool buy;
    double heldFutures;    // /ES held long before the routine starts
    // Once the order works, calls sold short are bought back, so that the routine's first step
    // lacks about this much (a sale's first step asks less margin than its first limit: only
    // funds that fall can refuse it).
    double lackAfterPlacing = 0;
    // Calls of a few cents sold short before, to be bought back for that lack: a few more than
    // it needs (what is left short moves the funds with the market).
    double penniesShort = 0;
  };
  const Case cases[] = {
      {"a stock bought on a flat account", false, "stock", true, 0},
      {"a future bought on a flat account", false, "future", true, 0},
      {"a stock bought on the starting book", true, "stock", true, 0},
      {"a stock bought holding a future", false, "stock", true, 1},
      {"a stock sold short holding a future", false, "stock", false, 1, 300, 7000},
      {"a stock sold on the starting book", true, "stock", false, 0, 300, 10500},
      {"a future sold short on a flat account", false, "future", false, 0, 300, 11200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hobkit::log::Capture log;
    RoutineAccount a(c.startingBook);
    a.state().scaleInRetryBound = 8ms;
    const auto es = a.broker->market().listedFutures("ES").front();
    if (c.heldFutures != 0) a.trade(es, c.heldFutures);
    const ib::Contract contract =
        std::string(c.kind) == "future" ? es : a.broker->qualifyNow(ib::Stock("AAPL"));
    // Working orders hold what they take, so once the order works no other order can take the
    // funds its step needs: they fall only through what the account takes whatever they are, an
    // order that only closes a position. Buying back calls sold short at a few cents costs more
    // (the commission, the ask above the mark) than the margin it frees.
    ib::Contract penny;
    if (c.lackAfterPlacing > 0) {
      const ib::sim::Market& m = a.broker->market();
      const ib::Contract spy = a.broker->qualifyNow(ib::Stock("SPY"));
      for (const auto& chain : m.optionChains("SPY", "", "STK", spy.conId)) {
        if (chain.tradingClass != "SPY" || penny.conId != 0) continue;
        for (const auto& expiry : chain.expirations)
          for (const double strike : chain.strikes) {
            const ib::Contract o = a.broker->qualifyNow(ib::Option("SPY", expiry, strike, "C", "SMART", "SPY"));
            const ib::sim::Quote q = m.quote(o);
            if (penny.conId == 0 && q.bid > 0 && q.ask <= 0.06) penny = o;
          }
      }
      ASSERT_NE(penny.conId, 0);
      a.trade(penny, -c.penniesShort);
    }
    auto quote = a.state().addQuoteFromContract(contract);
    a.host->poll();
    const ib::PriceGrid grid = a.broker->market().priceGrid(contract);
    auto perPointOf = [](const ib::Contract& k) {
      return k.isFuture() ? ib::sim::Market::kFuturesMargin * std::stod(k.multiplier) : ib::sim::Market::kSecurityMargin;
    };
    const double perPoint = perPointOf(contract);
    const double ask = quote->ask(), bid = quote->bid();
    host::OrderRequest r;
    r.symbol = contract.symbol;
    r.algo = "LMT";
    double qty = 0, limit = 0;
    // What the account holds of the contract already: a sale first closes it.
    double held = 0;
    for (const auto& e : a.broker->portfolio())
      if (e.contract.conId == contract.conId) held = e.position;
    if (c.buy) {
      // Enough that the ask does not fit, nor a price within 1% below it; the first limit fits.
      qty = std::max(std::floor(a.funds() / (perPoint * ask * 0.99)), std::floor(a.funds() / (perPoint * ask)) + 1);
      limit = grid.below(a.funds() * 0.995 / (perPoint * qty));  // room for the commission
      ASSERT_LT(limit, bid);
    } else {
      // Nearly as much as fits at its first limit, 1% above the ask (the market does not
      // reach it), besides what it closes.
      limit = grid.above(ask * 1.01);
      qty = std::floor(a.funds() * 0.999 / (perPoint * limit)) + std::max(held, 0.0);
    }
    r.qty = c.buy ? qty : -qty;
    r.limit = hobkit::pytext::Decimal::parse(fmt::format("{:.2f}", limit));
    const auto task =
        a.state().task_create("Scale-In", a.state().positionActiveLifecycleDoctrine(contract, r, 500, 500));
    a.host->poll();
    const ib::TradePtr t = a.order();
    ASSERT_EQ(t->orderStatus.status, "Submitted") << ::testing::PrintToString(log.messages());

    int holds = 0;          // times the routine was held back
    int heldLooks = 0;      // looks at which the account would refuse the step
    int fitAfterHold = 0;   // looks after a hold at which the account would take the step
    bool holding = false;
    double firstHeld = 0;
    for (int step = 0; step < 120 && !t->isDone(); ++step) {
      a.clock.advance(1ms);
      if (step == 0 && c.lackAfterPlacing > 0) {
        const auto judged = a.broker->whatIfOrder(contract, at(t, host::onGrid(bid, grid, host::limitSide(c.buy))));
        ASSERT_TRUE(judged && judged->accepted);
        ib::Order back;
        back.action = "BUY";
        back.orderType = "MKT";
        back.totalQuantity = 1000;
        const ib::MarginJudgement perThousand = a.judge(penny, back);
        ASSERT_TRUE(perThousand.accepted);
        ASSERT_GT(perThousand.fundsTaken(), 0.0);
        const double lack = judged->availableFunds - judged->fundsTaken() + c.lackAfterPlacing;
        const double contracts = std::ceil(lack / perThousand.fundsTaken() * 1000);
        ASSERT_LE(contracts, c.penniesShort) << lack;
        a.trade(penny, contracts);
      }
      a.broker->step();
      a.host->poll();
      if (t->isDone()) break;
      const double limitNow = t->order.lmtPrice;
      const double next = host::onGrid(c.buy ? quote->ask() : quote->bid(), grid, host::limitSide(c.buy));
      const auto judged = a.broker->whatIfOrder(contract, at(t, next));
      ASSERT_TRUE(judged);
      a.routineStep();
      EXPECT_EQ(refusalsOf(t), 0) << "sent " << next << ", " << judged->shortfall()
                                  << " short: " << ::testing::PrintToString(log.messages());
      if (next == limitNow) continue;
      if (judged->accepted) {
        EXPECT_EQ(t->order.lmtPrice, next) << "did not take " << next << ", which the account would take, at market step "
                                           << step;
        if (holding) ++fitAfterHold;
        holding = false;
      } else {
        EXPECT_EQ(t->order.lmtPrice, limitNow) << "moved to " << next << ", " << judged->shortfall() << " short";
        ++heldLooks;
        if (!holding) {
          ++holds;
          if (firstHeld == 0) firstHeld = next;
        }
        holding = true;
      }
    }
    ASSERT_GT(heldLooks, 0) << "the case shows no step held back: " << ::testing::PrintToString(log.messages());
    if (c.lackAfterPlacing > 0) {
      // The sale ends at a price no higher than the first one held back, which the account took
      // once the bid and the funds allowed it.
      EXPECT_EQ(t->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());
      EXPECT_LE(t->orderStatus.avgFillPrice, firstHeld);
    }
    a.expectMoneyAddsUp();
    // Every hold said once.
    EXPECT_EQ(log.messages(hobkit::log::Level::warning).size(), static_cast<std::size_t>(holds));
    if (!c.buy) {
      EXPECT_GT(fitAfterHold, 0) << "the case never showed a sale the account would take after a hold";
    }
    a.state().task_stop_id(task);
    a.host->poll();
  }
}

}  // namespace
