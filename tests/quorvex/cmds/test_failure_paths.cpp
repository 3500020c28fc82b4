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
const std::vector<FailureCase> kOrderCases = {
};

// ---- indicators
const std::vector<FailureCase> kIndicatorCases = {
    // The exposure commands answer {"error": ...} and log nothing of their own. The simulated
    // market lists SPY options every weekday (2024-04-19 among them, none on Saturday 2024-04-20);
    // an empty TRADIER_TOKEN reads that table, any token asks Tradier (at the closed port).
    // fewer than two words: the usage, nothing logged
    {.line = "painpoint SPY",
     .printed = "{'error': 'Usage: painpoint <SYMBOL> <EXPIRATION> (e.g., painpoint NVDA 04-17)'}",
     .status = 1},
    // a symbol that names no contract
    {.line = "painpoint A$B 04-19",
     .printed = "{'error': 'Could not find contract for A$B'}",
     .status = 1},
    // a symbol the broker does not know: an error let out
    {.line = "painpoint NOSUCHXYZ 04-19",
     .printed = "",
     .logged = "Could not qualify NOSUCHXYZ",
     .status = 1},
    // an expiration with a dash that is no month and day
    {.line = "painpoint SPY 2024-04-19",
     .printed = "",
     .logged = "is not a month and day",
     .status = 1},
    // no token: the simulated market lists no such options
    {.line = "painpoint SPY 04-20",
     .printed = "{'error': 'Could not fetch OI data for SPY 2024-04-20 from Tradier'}",
     .logged = "[tradier] TRADIER_TOKEN is not set and the simulated market lists no "
                "options of SPY expiring 2024-04-20",
     .status = 1,
     .env = {{"TRADIER_TOKEN", ""}}},
    // a token: Tradier cannot be reached
    {.line = "painpoint /ES 04-19",
     .printed = "{'error': 'Could not fetch OI data for ES 2024-04-19 from Tradier'}",
     .logged = "[tradier] ES 2024-04-19: ",
     .status = 1,
     .env = {{"TRADIER_TOKEN", "t"}}},
    {.line = "painpoint SPY 04-19",
     .printed = "{'symbol': 'SPY', 'expiration': '240419', 'tradier_expiration': '2024-04-19', "
         "'underlying_price': None, 'pain_point_strike': 522.0, 'min_buyer_loss': 2768349700.0, "
         "'total_call_oi': 1189408, 'total_put_oi': 1152015, 'num_strikes': 261, "
         "'top_strikes_by_loss': [{'strike': 522.0, 'call_loss': 1272101200.0, 'put_loss': 1496248500.0, "
         "'total_loss': 2768349700.0}, "
         "{'strike': 523.0, 'call_loss': 1330664400.0, 'put_loss': 1438009300.0, 'total_loss': 2768673700.0}, "
         "{'strike': 524.0, 'call_loss': 1390034700.0, 'put_loss': 1382164500.0, 'total_loss': 2772199200.0}, "
         "{'strike': 521.0, 'call_loss': 1215959400.0, 'put_loss': 1556740900.0, 'total_loss': 2772700300.0}, "
         "{'strike': 525.0, 'call_loss': 1451004200.0, 'put_loss': 1327384100.0, 'total_loss': 2778388300.0}]}",
     .logged = "[painpoint] Pain point strike: $522.00",
     .status = 0,
     .env = {{"TRADIER_TOKEN", ""}}},
    // no live greeks and no estimates
    {.line = "delx SPY 04-19",
     .printed = "{'error': \"522 options have no live delta: SPY240419C00390000, SPY240419P00390000, "
         "SPY240419C00391000 and 519 more; 'delx SPY 240419 money' estimates them\"}",
     .status = 1,
     .env = {{"TRADIER_TOKEN", ""}}},
    {.line = "delx SPY 02-30",
     .printed = "",
     .logged = "is not a month and day",
     .status = 1},
    {.line = "delx SPY 04-17",
     .printed = "{'error': 'Could not fetch OI data for SPY 2024-04-17 from Tradier'}",
     .logged = "[tradier] SPY 2024-04-17: ",
     .status = 1,
     .env = {{"TRADIER_TOKEN", "t"}}},
    // estimated greeks; SPY not quoted, so every exposure is 0
    {.line = "delx SPY 04-19 money",
     .printed = "{'symbol': 'SPY', 'expiration': '240419', 'tradier_expiration': '2024-04-19', 'delx': 0.0, "
         "'delx_by_call': 0.0, 'delx_by_put': 0.0, 'total_call_oi': 1189408, 'total_put_oi': 1152015, "
         "'num_strikes': 261, 'delx_per_strike': [{'strike': 404.0, 'call_oi': 1, 'put_oi': 0, "
         "'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 405.0, 'call_oi': 1, 'put_oi': 0, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 406.0, 'call_oi': 1, 'put_oi': 1, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 407.0, 'call_oi': 1, 'put_oi': 1, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 408.0, 'call_oi': 0, 'put_oi': 1, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 409.0, 'call_oi': 1, 'put_oi': 1, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 410.0, 'call_oi': 1, 'put_oi': 2, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 411.0, 'call_oi': 3, 'put_oi': 1, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 412.0, 'call_oi': 4, 'put_oi': 3, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 413.0, 'call_oi': 5, 'put_oi': 3, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 414.0, 'call_oi': 5, 'put_oi': 2, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 415.0, 'call_oi': 6, 'put_oi': 7, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 416.0, 'call_oi': 5, 'put_oi': 7, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 417.0, 'call_oi': 4, 'put_oi': 9, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 418.0, 'call_oi': 15, 'put_oi': 6, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 419.0, 'call_oi': 5, 'put_oi': 13, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 420.0, 'call_oi': 5, 'put_oi': 8, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 421.0, 'call_oi': 19, 'put_oi': 9, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 422.0, 'call_oi': 26, 'put_oi': 22, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}, "
         "{'strike': 423.0, 'call_oi': 9, 'put_oi': 14, 'call_delta': 0.5, 'put_delta': -0.5, 'delx': 0.0}]}",
     .logged = "[delx] Total DELX: 0 (Call: 0, Put: 0)",
     .status = 0,
     .env = {{"TRADIER_TOKEN", ""}}},
    {.line = "gamx SPY 04-19",
     .printed = "{'error': \"522 options have no live gamma: SPY240419C00390000, SPY240419P00390000, "
         "SPY240419C00391000 and 519 more; 'gamx SPY 240419 money' estimates them\"}",
     .status = 1,
     .env = {{"TRADIER_TOKEN", ""}}},
    {.line = "gamx SPY 04-20",
     .printed = "{'error': 'Could not fetch OI data for SPY 2024-04-20 from Tradier'}",
     .logged = "[tradier] TRADIER_TOKEN is not set and the simulated market lists no "
                "options of SPY expiring 2024-04-20",
     .status = 1,
     .env = {{"TRADIER_TOKEN", ""}}},
    {.line = "gamx SPY 04-19 money",
     .printed = "{'symbol': 'SPY', 'expiration': '240419', 'tradier_expiration': '2024-04-19', 'gamx': 0.0, "
         "'gamx_by_call': 0.0, 'gamx_by_put': 0.0, 'total_call_oi': 1189408, 'total_put_oi': 1152015, "
         "'num_strikes': 261, 'gamx_per_strike': [{'strike': 404.0, 'call_oi': 1, 'put_oi': 0, "
         "'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 405.0, 'call_oi': 1, 'put_oi': 0, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 406.0, 'call_oi': 1, 'put_oi': 1, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 407.0, 'call_oi': 1, 'put_oi': 1, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 408.0, 'call_oi': 0, 'put_oi': 1, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 409.0, 'call_oi': 1, 'put_oi': 1, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 410.0, 'call_oi': 1, 'put_oi': 2, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 411.0, 'call_oi': 3, 'put_oi': 1, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 412.0, 'call_oi': 4, 'put_oi': 3, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 413.0, 'call_oi': 5, 'put_oi': 3, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 414.0, 'call_oi': 5, 'put_oi': 2, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 415.0, 'call_oi': 6, 'put_oi': 7, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 416.0, 'call_oi': 5, 'put_oi': 7, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 417.0, 'call_oi': 4, 'put_oi': 9, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 418.0, 'call_oi': 15, 'put_oi': 6, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 419.0, 'call_oi': 5, 'put_oi': 13, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 420.0, 'call_oi': 5, 'put_oi': 8, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 421.0, 'call_oi': 19, 'put_oi': 9, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 422.0, 'call_oi': 26, 'put_oi': 22, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}, "
         "{'strike': 423.0, 'call_oi': 9, 'put_oi': 14, 'call_gamma': 0.01, 'put_gamma': 0.01, 'gamx': 0.0}]}",
     .logged = "[gamx] Total GAMX: 0 (Call: 0, Put: 0)",
     .status = 0,
     .env = {{"TRADIER_TOKEN", ""}}},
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
