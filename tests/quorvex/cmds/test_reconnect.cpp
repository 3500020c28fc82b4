// reconnect on a test host (the simulated broker): the connection drops, and the host connects
// again unless a stop word marked the console as exiting; the console program leaves after
// such a line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <fstream>

#include "hobkit/pytext.hpp"
#include "ib/sim_broker.hpp"
#include "support/scratch_dir.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;
using hobkit::log::Level;

class ReconnectCmdTest : public HostTest {
 protected:
  ReconnectCmdTest() { state().reconnectPause = std::chrono::milliseconds(0); }

  // Lets the host's reconnection run (bounded).
  void settle() {
    for (int i = 0; i < 100 && !th->broker().isConnected(); ++i) th->poll();
    th->poll();
  }
  std::size_t count(Level level, const std::string& fragment) const {
    auto m = log.messages(level);
    return std::count_if(m.begin(), m.end(), [&](const std::string& s) { return s.find(fragment) != s.npos; });
  }
};

TEST_F(ReconnectCmdTest, OnlyAStopWordKeepsTheConnectionDown) {
  struct Case {
    const char* words;
    bool stop;
  };
  const Case cases[] = {
      {"", false},     {"STOP", true},  {"Bye", true},  {"true", true},  {"shutdown", true},
      {"GoodBye", true}, {"false", false}, {"no", false}, {"now", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // A leave once asked stays asked: each case on a host of its own.
    TestHost h;
    h->state().reconnectPause = std::chrono::milliseconds(0);
    h->wait(h->broker().connectAsync(h->state().clientId));
    ASSERT_TRUE(h->broker().isConnected());
    log.clear();

    EXPECT_TRUE(h.run(fmt::format("reconnect {}", c.words)).is_null());
    EXPECT_FALSE(h->broker().isConnected() && c.stop);
    EXPECT_EQ(h->state().leave.why(), c.stop ? host::Leave::Why::exiting : host::Leave::Why::none);
    // The leave is asked before the drop: the host's handling of it already saw it.
    const auto warnings = log.messages(Level::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], c.stop ? "Connection down: not re-established, the console is exiting"
                                  : "Connection lost: reconnecting as client 7");
    EXPECT_EQ(warnings[1], "Disconnected");

    for (int i = 0; i < 100 && !h->broker().isConnected(); ++i) h->poll();
    h->poll();
    EXPECT_EQ(h->broker().isConnected(), !c.stop);
    EXPECT_EQ(count(Level::info, "Reconnected"), c.stop ? 0u : 1u);
  }
}

TEST_F(ReconnectCmdTest, QuotesTickAgainAfterTheHostReconnects) {
  run("add AAPL");
  auto record = state().quoteState.get("AAPL");
  ASSERT_TRUE(record);
  th.sim().step();
  th->poll();
  const ib::TickerPtr before = record->ticker;

  run("reconnect");
  EXPECT_FALSE(th->broker().isConnected());
  settle();
  ASSERT_TRUE(th->broker().isConnected());
  EXPECT_TRUE(log.contains("Reconnected: 1 live quotes restored"));
  EXPECT_EQ(record->ticker, th->broker().ticker(record->contract()));
  EXPECT_NE(record->ticker, before);

  const auto seen = record->ticker->time;
  const double emaBefore = record->ema[0];
  for (int i = 0; i < 3; ++i) {
    th.clock().advance(std::chrono::seconds(5));
    th.sim().step();
    th->poll();
  }
  EXPECT_GT(record->ticker->time, seen);
  EXPECT_TRUE(std::isfinite(record->bid()));
  EXPECT_NE(record->ema[0], emaBefore);  // the statistics follow the new ticker
}

TEST_F(ReconnectCmdTest, TheAccountIdIsLearnedAgainAndDailyProfitKeepsComing) {
  const std::string account = th->broker().managedAccounts().at(0);
  ASSERT_EQ(state().accountId, account);
  const ib::Contract aapl = th.sim().qualifyNow(ib::Stock("AAPL"));
  holdPosition(th, aapl, 10);
  run("positions");  // follows the position's daily profit
  ASSERT_TRUE(state().pnlSingle.contains(aapl.conId));

  state().accountId = "U0000000";  // what an earlier session of the broker named
  run("reconnect");
  settle();
  ASSERT_TRUE(th->broker().isConnected());
  EXPECT_EQ(state().accountId, account);

  // The restored subscription reports again: the next run shows the value.
  th.sim().step();
  th->poll();
  const ib::PnlPtr pnl = state().pnlSingle.at(aapl.conId);
  EXPECT_EQ(pnl->account, account);
  ASSERT_TRUE(std::isfinite(pnl->dailyPnL));
  Value r = run("positions");
  ASSERT_TRUE(r.is_array());
  EXPECT_EQ(r.at(0).at("dailyPNL"), hobkit::pytext::format(pnl->dailyPnL, ",.2f"));
}

TEST_F(ReconnectCmdTest, ByeLeavesTheConnectionDownAndASecondReconnectSaysSo) {
  run("reconnect bye");
  settle();
  EXPECT_FALSE(th->broker().isConnected());
  log.clear();
  run("reconnect");
  EXPECT_EQ(log.messages(Level::warning), std::vector<std::string>{"Not connected"});
  settle();
  EXPECT_FALSE(th->broker().isConnected());
}

TEST_F(ReconnectCmdTest, TwiceInARowEndsConnectedWithOneReconnectPerDrop) {
  run("reconnect");
  run("reconnect");
  settle();
  EXPECT_TRUE(th->broker().isConnected());
  EXPECT_GE(count(Level::warning, "Connection lost"), 1u);
  EXPECT_EQ(count(Level::warning, "Connection lost"), count(Level::info, "Reconnected"));
  EXPECT_EQ(count(Level::warning, "Connection lost") + count(Level::warning, "Not connected"), 2u);
}

// The console program: it leaves after a line that stops the connection, with -c lines and
// with piped input alike, and the lines after it do not run.
class ReconnectConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(program_)) GTEST_SKIP() << "the quorvex program is not built: " << program_;
  }
  // Runs the program through the shell with `args` (plain words, no quoting needed); its exit
  // status and what it wrote on both streams.
  std::pair<int, std::string> console(const std::string& args, const std::string& input = "") {
    const auto in = dir_.path() / "input";
    std::ofstream(in) << input;
    const std::string cmd = fmt::format("{} --data-dir {} {} < {} 2>&1", program_.string(),
                                        (dir_.path() / "data").string(), args, in.string());
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {-1, out};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int raw = ::pclose(p);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
  }

  testsupport::ScratchDir dir_;
  std::filesystem::path program_ = std::filesystem::path(QUORVEX_BIN_DIR) / "quorvex";
};

TEST_F(ReconnectConsole, LeavesAfterAStopLine) {
  const std::pair<std::string, std::string> runs[] = {
      {"-c 'math + 1 1' -c 'reconnect bye' -c 'math + 2 2'", ""},
      {"", "math + 1 1\nreconnect stop\nmath + 2 2\n"},
  };
  for (const auto& [args, input] : runs) {
    SCOPED_TRACE(args + input);
    auto [status, out] = console(args, input);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[+ 1 1]: 2.0000"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection down: not re-established, the console is exiting"), std::string::npos) << out;
    EXPECT_NE(out.find("Leaving the console"), std::string::npos) << out;
    EXPECT_EQ(out.find("[+ 2 2]"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace quorvex::test
