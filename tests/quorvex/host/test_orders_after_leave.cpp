// Once the console is asked to leave, however it was, nothing goes to the simulated broker but
// cancels: the host's door holds back every new order and every change of one, whichever path
// sends it (a command's new order, a change that `modify` asks, the scale-in routine's step), says
// it as stopped, and what sent it ends as a stopped line does. A cancel still goes out.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/host/host.hpp"
#include "quorvex/host/leave.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace host = quorvex::host;
using namespace std::chrono_literals;

namespace {

using Why = host::Leave::Why;

// Whether running `work` ended as a stopped line does (operation_aborted).
bool endsStopped(const std::function<void()>& work) {
  try {
    work();
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  }
  return false;
}

// The ways the program asks to leave by itself; a signal's leave is the same state (Leave::why
// reads the signal its handler noted), which the console program's tests ask for.
constexpr Why kAskedByTheProgram[] = {Why::exiting, Why::outputLost};

TEST(OrdersAfterALeave, NoNewOrderGoesOutAndTheCommandEndsStopped) {
  for (const Why why : kAskedByTheProgram) {
    SCOPED_TRACE(static_cast<int>(why));
    hobkit::log::Capture log;
    quorvex::test::TestHost th;
    const std::size_t before = th->broker().trades().size();
    th->state().leave.ask(why);
    EXPECT_TRUE(endsStopped([&] { th.run("buy AAPL 10 LMT @ 150"); }));
    EXPECT_EQ(th->broker().trades().size(), before);
    EXPECT_TRUE(log.contains("[AAPL] Stopped: BUY 10 not sent, the console is leaving")) << fmt::format(
        "{}", fmt::join(log.messages(), "\n"));
    EXPECT_FALSE(log.contains("Placed order"));
  }
}

TEST(OrdersAfterALeave, AChangeIsHeldBackAndACancelStillGoesOut) {
  for (const Why why : kAskedByTheProgram) {
    SCOPED_TRACE(static_cast<int>(why));
    hobkit::log::Capture log;
    quorvex::test::TestHost th;
    const hobkit::Value placed = th.run("buy AAPL 10 LMT @ 150");
    ASSERT_TRUE(placed.is_object() && placed.contains("orderId")) << hobkit::pytext::str(placed);
    const auto id = placed.at("orderId").get<std::int64_t>();
    ib::TradePtr trade;
    for (const auto& t : th->broker().openTrades())
      if (t->order.orderId == id) trade = t;
    ASSERT_TRUE(trade);

    th->state().leave.ask(why);
    EXPECT_TRUE(endsStopped([&] { th.run(fmt::format("modify {} @ 151", id)); }));
    EXPECT_EQ(trade->order.lmtPrice, 150.0);
    EXPECT_TRUE(log.contains(fmt::format("[AAPL] Stopped: order {} not changed, the console is leaving", id)));
    // The same door for a change sent directly.
    ib::Order changed = trade->order;
    changed.lmtPrice = 152;
    EXPECT_TRUE(endsStopped([&] { th->broker().placeOrder(trade->contract, changed); }));
    EXPECT_EQ(trade->order.lmtPrice, 150.0);

    th->broker().cancelOrder(trade->order);
    th->poll();
    EXPECT_EQ(trade->orderStatus.status, "Cancelled");
  }
}

// The scale-in routine's next step after the leave is held back at the door, and the routine
// cancels its order as when it is stopped in its pause: it never moves its order once a leave is
// asked.
TEST(OrdersAfterALeave, TheScaleInsNextStepIsHeldBackAndItsOrderCancelled) {
  for (const Why why : kAskedByTheProgram) {
    SCOPED_TRACE(static_cast<int>(why));
    hobkit::log::Capture log;
    quorvex::test::TestHost th;
    host::State& state = th->state();
    state.scaleInQuoteWait = 1s;
    // The leave comes during the routine's first wait between two looks, which then ends as if
    // its time were up: the step that follows is the one that must not go out.
    state.scaleInPause = [&state, why](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      state.leave.ask(why);
      co_return;
    };
    const ib::Contract aapl = th.sim().qualifyNow(ib::Stock("AAPL"));
    state.addQuoteFromContract(aapl);
    th->poll();
    host::OrderRequest request;
    request.symbol = "AAPL";
    request.qty = 100;
    request.algo = "LMT";
    EXPECT_TRUE(endsStopped([&] { th->wait(state.positionActiveLifecycleDoctrine(aapl, request, 0.01, 0.01)); }));
    ASSERT_EQ(th->broker().trades().size(), 1u);
    const ib::TradePtr trade = th->broker().trades()[0];
    th->poll();
    EXPECT_EQ(trade->orderStatus.status, "Cancelled");
    EXPECT_EQ(trade->order.lmtPrice, 188.06) << "the order moved after the leave";
    EXPECT_TRUE(log.contains(fmt::format("[AAPL] Stopped: order {} not changed, the console is leaving",
                                         trade->order.orderId)));
    EXPECT_TRUE(log.contains(fmt::format("[AAPL] Scale-in stopped: order {} cancelled", trade->order.orderId)));
  }
}

// Every command path that sends an order or a change of one meets the door once a leave is asked:
// what is held back is said as stopped, once an order, naming the contract as the order's other
// lines name it (an option by its quote key, "SPY261215C00517000", not its padded local symbol),
// and nothing says it failed: a stop is no failure, whatever the command that sent it says of
// whatever ended it (`expand`'s "Exception in multi-command execution?", `modify`'s "Failed to
// update?"). No order reaches the broker.
TEST(OrdersAfterALeave, AHeldOrderIsSaidAsStoppedOnEveryPathAndAsNoFailure) {
  const struct {
    const char* name;
    std::vector<std::string> before;  // run before the leave is asked
    std::string line;                 // run after it
    const char* stopped;              // what each stop says, as a pattern
    std::size_t stops;                // how many orders are held back
    bool ruleFires = false;           // the line is a rule's, which fires at the next market steps
    double held = 0;                  // AAPL held before the leave
  } paths[] = {
      {"buy", {}, "buy AAPL 10 LMT @ 150", R"(\[AAPL\] Stopped: BUY 10 not sent, the console is leaving)", 1},
      {"expand of buys", {}, "expand buy {AAPL,MSFT} 10 LMT @ 150",
       R"(\[(AAPL|MSFT)\] Stopped: BUY 10 not sent, the console is leaving)", 2},
      {"modify", {"buy AAPL 10 LMT @ 150"}, "modify 1 @ 151",
       R"(\[AAPL\] Stopped: order 1 not changed, the console is leaving)", 1},
      {"expand of modifies", {"buy AAPL 10 LMT @ 150"}, "expand modify 1 @ {151,152}",
       R"(\[AAPL\] Stopped: order 1 not changed, the console is leaving)", 2},
      {"scale", {}, "scale AAPL 100 LMT @ 150", R"(\[AAPL\] Stopped: BUY 100 not sent, the console is leaving)", 1},
      {"fast", {}, "fast SPY c 2000 0 0 0 0",
       R"(\[SPY\d{6}C\d{8}\] Stopped: BUY \d+ not sent, the console is leaving)", 1},
      {"a rule's firing", {"add AAPL"}, "whenrule AAPL last > 0: buy AAPL 10 LMT @ 150",
       R"(\[AAPL\] Stopped: BUY 10 not sent, the console is leaving)", 1, true},
      {"evict", {"add AAPL"}, "evict AAPL -1 0", R"(\[AAPL\] Stopped: SELL 20 not sent, the console is leaving)", 1,
       false, 20},
      {"alias", {"add AAPL"}, "alias evict", R"(\[AAPL\] Stopped: SELL 20 not sent, the console is leaving)", 1, false,
       20},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    hobkit::log::Capture log;
    quorvex::test::TestHost th;
    for (const auto& line : path.before) th.run(line);
    if (path.held != 0) quorvex::test::holdPosition(th, th.sim().qualifyNow(ib::Stock("AAPL")), path.held);
    th->poll();
    const std::size_t trades = th->broker().trades().size();
    std::vector<ib::Order> orders;
    for (const auto& t : th->broker().trades()) orders.push_back(t->order);
    log.clear();
    if (path.ruleFires) {
      th.run(path.line);
      th->state().leave.ask(Why::exiting);
      for (int i = 0; i < 20 && !log.contains("Stopped:"); ++i) {
        th.sim().step();
        th->poll();
      }
    } else {
      th->state().leave.ask(Why::exiting);
      // The line ends as a stopped one, or (`expand`, which gives nothing when one of its lines
      // does not end) quietly.
      std::exception_ptr ended;
      try {
        th.run(path.line);
      } catch (...) {
        ended = std::current_exception();
      }
      EXPECT_TRUE(!ended || hobkit::blocking::isCancellation(ended)) << hobkit::log::exceptionText(ended);
      th->poll();
    }
    const std::string said = fmt::format("{}", fmt::join(log.messages(), "\n"));
    const std::regex stopped(path.stopped);
    std::size_t stops = 0;
    for (const auto& r : log.records()) {
      if (std::regex_search(r.message, stopped)) {
        ++stops;
        EXPECT_EQ(r.level, hobkit::log::Level::warning) << r.message;
      }
      EXPECT_LT(r.level, hobkit::log::Level::error) << "a stop said as a failure: " << r.message << "\n" << said;
    }
    EXPECT_EQ(stops, path.stops) << said;
    EXPECT_EQ(said.find("Failed to"), std::string::npos) << said;
    EXPECT_EQ(said.find("Exception"), std::string::npos) << said;
    // No padded local symbol names a contract ("SPY   261215C00517000").
    EXPECT_FALSE(std::regex_search(said, std::regex(R"(\[[A-Z]+ +\d{6}[CP]\d{8})"))) << said;
    EXPECT_EQ(said.find("Placed order"), std::string::npos) << said;
    // Nothing reached the broker: no new order, none changed.
    ASSERT_EQ(th->broker().trades().size(), trades) << said;
    for (std::size_t i = 0; i < trades; ++i) EXPECT_EQ(th->broker().trades()[i]->order, orders[i]) << said;
  }
}

}  // namespace
