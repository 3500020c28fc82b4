// The host's reconnection after a dropped broker connection, over a scripted broker whose
// connection attempts can be made to fail.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/fake_broker.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
#include "support/await.hpp"
#include "support/scratch_dir.hpp"

namespace host = quorvex::host;
using hobkit::log::Level;
using hosttest::known;

namespace {

// Connected until told otherwise; the next `failures` connection attempts fail.
class FlakyBroker : public hosttest::FakeBroker {
 public:
  using FakeBroker::FakeBroker;
  // Answered by isConnected, cleared by disconnect and set again by a connectAsync that succeeds.
  bool connected = true;
  // Counts down by one with each failed attempt: 2 gives two refusals, then a third attempt that
  // connects.
  int failures = 0;
  int attempts = 0;
  int pnlRequests = 0;
  // What managedAccounts answers; it fails instead when `accountsFail` is set.
  std::vector<std::string> accounts{"ACC1"};
  bool accountsFail = false;

  bool isConnected() const override { return connected; }
  std::vector<std::string> managedAccounts() const override {
    if (accountsFail) throw ib::NotConnectedError();
    return accounts;
  }
  // The attempt is counted before the first suspension, so a test can stop the loop while an
  // attempt is still under way.
  boost::asio::awaitable<void> connectAsync(int) override {
    ++attempts;
    // Nothing is waited for here, but going through the executor ends the attempt on a later turn
    // of the loop. A test can destroy the state in that gap.
    co_await boost::asio::post(get_executor(), boost::asio::use_awaitable);
    if (failures > 0) {
      --failures;
      throw ib::BrokerError("gateway unreachable");
    }
    // Set before the event goes out, so that its handlers already find the broker connected.
    connected = true;
    connectedEvent.emit();
  }
  std::string disconnect() override {
    // Dropping twice emits one event only. Tests that need another drop report emit
    // disconnectedEvent themselves.
    if (!connected) return "Not connected";
    connected = false;
    disconnectedEvent.emit();
    return "Disconnected";
  }
  ib::PnlPtr reqPnLSingle(const std::string& account, const std::string& model, std::int64_t conId) override {
    ++pnlRequests;
    // A new object for each request, so comparing pointers tells a renewed subscription from the
    // ended one.
    auto p = std::make_shared<ib::PositionPnl>();
    p->account = account;
    p->modelCode = model;
    p->conId = conId;
    return p;
  }
};

class ReconnectTest : public ::testing::Test {
 protected:
  ReconnectTest() {
    // The cache comes first because the state is built on it; the destructor lets them go in the
    // opposite order.
    cache = std::make_unique<host::Cache>(dir.path() / "cache.sqlite");
    state = std::make_unique<host::State>(ioc.get_executor(), broker, *cache, 7, clock.clock());
    // Without a pause the retries take no real time, and settle can follow several of them within
    // its bound.
    state->reconnectPause = std::chrono::milliseconds(0);
  }
  ~ReconnectTest() override {
    state.reset();
    cache.reset();
  }

  // Runs the loop until nothing is left to do (bounded).
  void settle() {
    // A loop that ran out of work stays stopped, and run_for would return at once without this.
    // The bound only counts when work is still pending.
    ioc.restart();
    ioc.run_for(testsupport::kAwaitBound);
  }
  std::size_t count(Level level, const std::string& fragment) const {
    auto m = log.messages(level);
    return std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.find(fragment) != s.npos; });
  }

  hobkit::log::Capture log;
  testsupport::ScratchDir dir;
  boost::asio::io_context ioc;
  FlakyBroker broker{ioc};
  host::ManualClock clock{host::Clock::fromEastern(2024, 4, 12, 10, 0)};
  std::unique_ptr<host::Cache> cache;
  std::unique_ptr<host::State> state;
};

TEST_F(ReconnectTest, FailedAttemptsAreRetriedAndTheSubscriptionsComeBack) {
  auto record = state->addQuoteFromContract(known(ib::Stock("AAPL"), 101));
  // Holding the old ticker also keeps its address in use, so the inequality checked below cannot
  // fail by address reuse.
  const ib::TickerPtr before = record->ticker;
  // Put in by hand, this is the first of the two requests counted below; the reconnect makes the
  // second.
  state->pnlSingle[101] = broker.reqPnLSingle("ACC1", "", 101);
  const ib::PnlPtr pnlBefore = state->pnlSingle[101];
  broker.failures = 2;

  broker.disconnect();
  // Checked before the loop runs: the warning comes from within the disconnect call, not from the
  // pending reconnect.
  EXPECT_EQ(log.messages(Level::warning), std::vector<std::string>{"Connection lost: reconnecting as client 7"});
  settle();

  EXPECT_TRUE(broker.connected);
  EXPECT_EQ(broker.attempts, 3);
  EXPECT_EQ(count(Level::warning, "Reconnect failed: gateway unreachable; trying again"), 2u);
  EXPECT_EQ(log.messages(Level::info), std::vector<std::string>{"Reconnected: 1 live quotes restored"});
  // The record now reads the new subscription's ticker; nothing keeps the ended one.
  ASSERT_EQ(broker.mktDataRequests.size(), 2u);
  EXPECT_EQ(broker.mktDataRequests.back(), before->contract);
  EXPECT_NE(record->ticker, before);
  EXPECT_EQ(record->ticker, broker.tickers().back());
  // The record stays the same object under the same key, so those holding it see the new ticker
  // through it.
  EXPECT_EQ(state->quoteState.get(host::lookupKey(before->contract)), record);
  EXPECT_NE(state->pnlSingle.at(101), pnlBefore);
  EXPECT_EQ(state->pnlSingle.at(101)->account, "ACC1");
  EXPECT_EQ(broker.pnlRequests, 2);

  // The next drop reconnects again.
  log.clear();
  // The failures are used up by now, so the first attempt succeeds.
  broker.disconnect();
  settle();
  EXPECT_TRUE(broker.connected);
  EXPECT_EQ(count(Level::info, "Reconnected"), 1u);
}

TEST_F(ReconnectTest, TheAccountIdIsLearnedOnConnectAndAgainOnEveryReconnect) {
  // Started on a connected broker: its first managed account.
  EXPECT_EQ(state->accountId, "ACC1");

  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    bool fail;
    const char* learned;
  };
  // The cases share one state and build on each other: the last two expect ACC3 because the second
  // left it there.
  const Case cases[] = {
      {"another account", {"ACC2"}, false, "ACC2"},
      {"the first named account of several", {" ", "ACC3 ", "ACC4"}, false, "ACC3"},
      {"none named: the one known stays", {}, false, "ACC3"},
      {"no answer: the one known stays", {"ACC9"}, true, "ACC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker.accounts = c.accounts;
    broker.accountsFail = c.fail;
    broker.disconnect();
    settle();
    ASSERT_TRUE(broker.connected);
    // In the second case the blank name is passed over and "ACC3 " loses its trailing space.
    EXPECT_EQ(state->accountId, c.learned);
  }

  // A state started while the broker is down learns the account when the connection comes.
  broker.accountsFail = false;
  broker.accounts = {"ACC5"};
  // Set directly rather than through disconnect, so no drop is reported and the fixture's own
  // state starts no reconnect.
  broker.connected = false;
  auto late = std::make_unique<host::State>(ioc.get_executor(), broker, *cache, 8, clock.clock());
  EXPECT_EQ(late->accountId, "");
  ioc.restart();
  // The test makes the connection itself; its connectedEvent is what tells the late state to ask
  // for the account.
  boost::asio::co_spawn(ioc, broker.connectAsync(8), boost::asio::detached);
  settle();
  EXPECT_EQ(late->accountId, "ACC5");
}

TEST_F(ReconnectTest, ASecondDropWhileOneIsPendingStartsNoSecondReconnect) {
  broker.disconnect();
  broker.disconnectedEvent.emit();  // the broker reports the drop once more
  broker.disconnectedEvent.emit();
  settle();
  EXPECT_EQ(broker.attempts, 1);
  EXPECT_EQ(count(Level::warning, "Connection lost"), 1u);
  EXPECT_EQ(count(Level::info, "Reconnected"), 1u);
}

TEST_F(ReconnectTest, ExitingKeepsTheConnectionDown) {
  state->leave.ask(host::Leave::Why::exiting);
  broker.disconnect();
  settle();
  EXPECT_FALSE(broker.connected);
  EXPECT_EQ(broker.attempts, 0);
  EXPECT_EQ(log.messages(Level::warning),
            std::vector<std::string>{"Connection down: not re-established, the console is exiting"});
}

TEST_F(ReconnectTest, ExitingWhileRetryingEndsTheRetries) {
  // More failures than the test can use up, so only the request to leave can end the retries.
  broker.failures = 1'000'000;
  broker.disconnect();
  ioc.restart();
  while (broker.attempts < 3) ioc.run_one_for(testsupport::kAwaitBound);
  state->leave.ask(host::Leave::Why::exiting);
  settle();
  EXPECT_FALSE(broker.connected);
  // The third attempt had begun when leaving was asked for; one more is tolerated, but no further
  // ones.
  EXPECT_LE(broker.attempts, 4);
  EXPECT_EQ(count(Level::warning, "not re-established, the console is exiting"), 1u);
}

TEST_F(ReconnectTest, ThePendingReconnectEndsWithTheState) {
  // Waiting out its pause...
  state->reconnectPause = std::chrono::hours(1);
  broker.disconnect();
  ioc.restart();
  // Runs what is ready without waiting, which takes the reconnect as far as its one-hour pause.
  ioc.poll();
  state.reset();
  settle();  // returns at once: the pause ended with the state
  EXPECT_EQ(broker.attempts, 0);
  EXPECT_FALSE(broker.connected);

  // ... or inside its connection attempt: what comes after finds the state gone.
  state = std::make_unique<host::State>(ioc.get_executor(), broker, *cache, 7, clock.clock());
  state->reconnectPause = std::chrono::milliseconds(0);
  // The broker is still down from the first half, so disconnect would emit nothing; the event is
  // raised directly.
  broker.disconnectedEvent.emit();
  ioc.restart();
  while (broker.attempts < 1) ioc.run_one_for(testsupport::kAwaitBound);
  state.reset();
  settle();
  // The broker's attempt runs to its end and connects, but with the state gone nobody restores
  // quotes or logs it.
  EXPECT_TRUE(broker.connected);
  EXPECT_EQ(count(Level::info, "Reconnected"), 0u);

  // A state made afterwards reconnects on its own.
  state = std::make_unique<host::State>(ioc.get_executor(), broker, *cache, 7, clock.clock());
  state->reconnectPause = std::chrono::milliseconds(0);
  broker.disconnect();
  settle();
  EXPECT_TRUE(broker.connected);
  EXPECT_EQ(count(Level::info, "Reconnected"), 1u);
}

}  // namespace
