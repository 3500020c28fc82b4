// Every command's ways to fail, and lines that succeed, in one table: for each line, what the
// console prints as its answer, the failure's log line, and the exit status a `-c` run of it
// gives (1 when the line failed, 0 when it did what was asked).
//
// Each case runs on a fresh host (the simulated broker, a data directory of its own), after the
// lines of its set-up, which must succeed; the outside services point at a loopback port where
// nothing listens unless the case says otherwise. The exit status is the dispatcher's count of
// failed lines, which the console turns into the status; the last tests run the program itself.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "support/host_fixture.hpp"
#include "support/loopback.hpp"
#include "support/program_run.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace {

using hobkit::log::Level;

struct FailureCase {
  std::string line = {};                // the line run
  std::vector<std::string> setup = {};  // lines run first on the same host (each must succeed)
  std::string printed = {};             // the answer as printed (pytext::str); empty: no answer
  std::string logged = {};              // a text of the failure's log line; empty: none is checked
  int status = 0;                   // the exit status of a -c run: 1 failed, 0 done
  // Environment for the case, on top of the services pointed at a closed port.
  std::vector<std::pair<std::string, std::string>> env = {};
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.line; }

// ---------------------------------------------------------------- the cases, by command folder
// Each folder's cases sit in a block of their own.

// ---- quotes: the filings commands (sec, kpi-report, fact-statement, filing, insider-deals, investors)
const std::vector<FailureCase> kFilingCases = {
};

// ---- quotes: the market and research commands, and trading
const std::vector<FailureCase> kQuoteCases = {
};

// ---- utilities, schedule and tasks
const std::vector<FailureCase> kUtilityCases = {
    {.line = "math", .printed = "{'error': 'No expression provided', 'success': False}",
     .logged = "[math] No expression provided!", .status = 1},
    {.line = "math / 1 0", .printed = "{'command': '/ 1 0', 'error': 'division by zero', 'success': False}",
     .logged = "calculation error", .status = 1},
    {.line = "math + 1 2", .printed = "{'command': '+ 1 2', 'result': 3.0, 'success': True}", .status = 0},
};

// ---- orders, portfolio, predicates and quote management
// An order far below the market rests: "buy AAPL 100 LMT @ 150" is order 1; a market order fills at once.
const std::vector<FailureCase> kOrderCases = {
    // cancel
    {.line = "cancel",
     .logged = "Nothing can be asked here (the console has no prompt), so no order is cancelled; name them: "
               "cancel 123, cancel AAPL*",
     .status = 1},
    {.line = "cancel AAPL*", .logged = "[{'AAPL*'}] No match for orders cancel!", .status = 1},
    {.line = "cancel 12", .setup = {"buy AAPL 100 LMT @ 150"}, .logged = "[{12}] No match for orders cancel!",
     .status = 1},
    {.line = "cancel aapl*", .setup = {"buy AAPL 100 LMT @ 150"}, .logged = "[{'aapl*'}] No match for orders cancel!",
     .status = 1},
    {.line = "cancel AAPL*", .setup = {"buy AAPL 100 LMT @ 150"}, .logged = "[1 of 1] Matched order to cancel",
     .status = 0},
    // one selector selects an order: the line is done though the other selects none
    {.line = "cancel 1 12", .setup = {"buy AAPL 100 LMT @ 150"}, .logged = "[1 of 1] Matched order to cancel",
     .status = 0},
    // modify
    {.line = "modify 12", .printed = "{'error': 'Order 12 not found'}", .logged = "Order [12] not found!", .status = 1},
    {.line = "modify",
     .logged = "Nothing can be asked here (the console has no prompt), so no order is modified; name it: "
               "modify 123 @ 155.00",
     .status = 1},
    {.line = "modify abc", .logged = "[modify] Command failed", .status = 1},
    // the same price: the host makes no change, so nothing is sent
    {.line = "modify 1 @ 150", .setup = {"buy AAPL 100 LMT @ 150"},
     .printed = "{'success': False, 'error': 'Failed to modify order 1'}", .logged = "Failed to modify order [1]",
     .status = 1},
    {.line = "modify 1 @ 155.00", .setup = {"buy AAPL 100 LMT @ 150"},
     .printed = "{'order_id': 1, 'new_order_id': 1, 'status': 'modified'}", .status = 0},
    {.line = "modify 1", .setup = {"buy AAPL 100 LMT @ 150"},
     .printed = "{'order_id': 1, 'symbol': 'AAPL', 'action': 'BUY', 'quantity': 100.0, 'price': 150.0, 'stop': None, "
                "'order_type': 'LMT', 'status': 'Submitted'}",
     .status = 0},
    // evict
    {.line = "evict AAPL", .logged = "No contracts found for: AAPL", .status = 1},
    {.line = "evict MSFT", .setup = {"buy AAPL 100 MKT"}, .logged = "No contracts found for: MSFT", .status = 1},
    {.line = "evict AAPL 0", .logged = "[evict] qty", .status = 1},
    {.line = "evict AAPL", .setup = {"add AAPL", "buy AAPL 100 MKT"},
     .logged = "Submitting through spread tracking order automation...", .status = 0},
    // scale
    {.line = "scale XYZZY 100 LMT @ 1", .logged = "Contract not found for: XYZZY", .status = 1},
    {.line = "scale AAPL 0 LMT @ 1", .logged = "[scale] Command failed", .status = 1},
    {.line = "scale AAPL 100 LMT @ 1", .logged = "[AAPL 100 LMT @ 1] Requesting: ", .status = 0},
    // fast
    {.line = "fast :9 c 1000 0 0 0 0", .logged = "[:9] Symbol not found for mapping?", .status = 1},
    {.line = "fast XYZZY c 1000 0 0 0 0", .logged = "[XYZZY] No strikes found?", .status = 1},
    {.line = "fast SPY x 1000 0 0 0 0", .logged = "[fast] direction", .status = 1},
    {.line = "fast SPY c 1000 0 0 0 0 preview", .logged = "[PREVIEW] [SPY :: C] Ordering $1,000.00", .status = 0},
    // a plan of no contracts buys nothing
    {.line = "fast SPY c 1 0 0 0 0", .printed = "True", .logged = "Buying plan for 0 contracts", .status = 1},
    {.line = "fast SPY c 100000 0 0 0 0", .printed = "True", .logged = "Placed results: ", .status = 0},

    // positions, executions, report, balance: nothing to show is an answer, not a failure
    {.line = "positions", .logged = "No current positions found!", .status = 0},
    {.line = "executions", .logged = "No Executions", .status = 0},
    {.line = "executions MSFT", .setup = {"buy AAPL 100 MKT"}, .printed = "False",
     .logged = "[MSFT] No execution history found!", .status = 0},
    {.line = "positions MSFT", .setup = {"buy AAPL 100 MKT"}, .logged = "No current positions found!", .status = 0},
    {.line = "report", .logged = "No saved positions to report!", .status = 0},
    {.line = "balance nosuchtag", .printed = "{}", .status = 0},

    // whenrule, whenclear
    {.line = "whenrule AAPL", .logged = "[whenrule]", .status = 1},
    {.line = "whenrule AAPL last > 300 buy AAPL 100 AF", .logged = "[whenrule] Command failed", .status = 1},
    {.line = "whenrule AAPL last > 300: buy AAPL 100 AF", .logged = "Parsed: ", .status = 0},
    {.line = "whenclear", .logged = "Stopping all predicates, but they still exist to be re-activated", .status = 0},
    {.line = "whenclear all", .logged = "Deleting ALL Predicates", .status = 0},

    // gadd, gsave: a symbol the broker does not know fails the line
    {.line = "gadd tech AAPL", .printed = "{'added': ['AAPL'], 'failed': []}",
     .logged = "[tech] No quote group found. Creating new quote group!", .status = 0},
    {.line = "gadd tech XYZZY", .printed = "{'added': [], 'failed': ['XYZZY']}", .status = 1},
    {.line = "gadd tech AAPL XYZZY", .printed = "{'added': ['AAPL'], 'failed': ['XYZZY']}", .status = 1},
    {.line = "gadd client-7 MSFT", .setup = {"add AAPL"}, .logged = "[client-7] Not a quote group (it holds ",
     .status = 1},
    {.line = "gsave tech AAPL", .printed = "{'added': ['AAPL'], 'failed': []}", .logged = "[tech] ['AAPL']",
     .status = 0},
    {.line = "gsave tech AAPL XYZZY", .printed = "{'added': ['AAPL'], 'failed': ['XYZZY']}",
     .logged = "[tech] ['AAPL']", .status = 1},
    // glist, gdelete
    {.line = "glist", .printed = "{'result': {'groups': {}}}", .logged = "Groups: []", .status = 0},
    {.line = "gdelete", .logged = "No groups provided!", .status = 1},
    {.line = "gdelete tech", .setup = {"gsave tech AAPL"}, .logged = "Deleting quote group: tech", .status = 0},
    // grestore
    {.line = "grestore nosuch", .printed = "False", .logged = "No quote group found for name: nosuch", .status = 1},
    {.line = "grestore tech", .setup = {"gsave tech AAPL"}, .printed = "True", .status = 0},
    // gclean (nothing expired: gremove runs without patterns, which is done)
    {.line = "gclean nosuch", .logged = "No quote group found for name: nosuch", .status = 1},
    {.line = "gclean tech", .setup = {"gsave tech AAPL"}, .logged = "No matching symbols found?", .status = 0},
    // gremove (qrm)
    {.line = "gremove tech MSFT", .setup = {"gsave tech AAPL"}, .logged = "No matching symbols found?", .status = 1},
    {.line = "qrm nosuch ZZZ*", .logged = "No matching symbols found?", .status = 1},
    {.line = "gremove tech", .setup = {"gsave tech AAPL"}, .logged = "No matching symbols found?", .status = 0},
    {.line = "gremove tech AAPL", .setup = {"gsave tech AAPL"}, .logged = "Dropping quote: AAPL", .status = 0},
    {.line = "gremove nosuch AAP?", .setup = {"add AAPL"}, .logged = "rm \"AAPL\"", .status = 0},
    // gloadsnapshot, gsnapshot
    {.line = "gloadsnapshot", .printed = "False", .status = 1},
    {.line = "gloadsnapshot 3", .setup = {"gsave client-3 AAPL"}, .printed = "False", .status = 1},
    {.line = "gloadsnapshot", .setup = {"add AAPL"}, .printed = "True", .logged = "Restored 1 quotes from snapshot",
     .status = 0},
    {.line = "gsnapshot", .status = 0},
    // tintset
    {.line = "tintset bg:ansiblue", .status = 0},
};

// ---- indicators
const std::vector<FailureCase> kIndicatorCases = {
};

// ---------------------------------------------------------------- running a case

std::vector<FailureCase> allCases() {
  std::vector<FailureCase> out;
  for (const auto* block : {&kFilingCases, &kQuoteCases, &kUtilityCases, &kOrderCases, &kIndicatorCases})
    out.insert(out.end(), block->begin(), block->end());
  return out;
}

// A loopback port where nothing listens: a connection to it is refused at once.
std::uint16_t closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const std::uint16_t port = testsupport::listenOnLoopback(acceptor);
  acceptor.close();
  return port;
}

class FailurePath : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailurePath, AnswersLogsAndSetsTheExitStatus) {
  const FailureCase& c = GetParam();
  // Every outside service at a port where nothing listens: a failure to reach it, at once.
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const char* name : {"QUORVEX_FINNHUB_URL", "QUORVEX_TRADIER_URL", "QUORVEX_YAHOO_URL",
                           "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_SEC_URL", "QUORVEX_SEC_DATA_URL",
                           "QUORVEX_CHIMEBOX_URL"})
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, closed));
  for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testsupport::ScopedEnv>(name.c_str(), value));

  hobkit::log::Capture log;
  quorvex::test::TestHost th;
  for (const auto& line : c.setup) {
    const std::size_t before = th->dispatch().d.failures();
    th.run(line);
    ASSERT_EQ(th->dispatch().d.failures(), before) << "set-up line failed: " << line;
  }
  const std::size_t before = th->dispatch().d.failures();
  log.clear();
  const hobkit::Value answer = th.run(c.line);
  const int status = th->dispatch().d.failures() > before ? 1 : 0;

  EXPECT_EQ(answer.is_null() ? std::string() : hobkit::pytext::str(answer), c.printed);
  EXPECT_EQ(status, c.status);
  if (!c.logged.empty()) {
    EXPECT_TRUE(log.contains(c.logged)) << "no log line holds: " << c.logged;
  }
}

std::string caseName(const ::testing::TestParamInfo<FailureCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char ch : info.param.line) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, FailurePath, ::testing::ValuesIn(allCases()), caseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FailurePath);

}  // namespace
