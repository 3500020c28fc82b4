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
