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
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "support/host_fixture.hpp"
#include "support/http_server.hpp"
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

    // alias: a name not in the table runs nothing
    {.line = "alias nope",
     .printed = "{'error': \"Alias 'nope' not found\", 'available_aliases': ['buy-spx', 'clear-quotes', 'evict', "
                "'sell-spx'], 'action': 'error'}",
     .logged = "Available aliases: ['buy-spx', 'clear-quotes', 'evict', 'sell-spx']", .status = 1},
    {.line = "alias",
     .printed = "{'aliases': {'buy-spx': {'async': ['fast spx c :1 0 :2*']}, "
                "'sell-spx': {'async': ['evict SPXW* -1 0']}, 'evict': {'async': ['evict * -1 0']}, "
                "'clear-quotes': {'async': ['gremove blahblah SPXW*']}}, 'action': 'list'}",
     .status = 0},

    // expand: a failed line among the expanded ones fails the whole line
    {.line = "expand", .logged = "[expand] Command failed", .status = 1},
    {.line = "expand math {+,/} 1 0",
     .printed = "[{'command': '+ 1 0', 'result': 1.0, 'success': True}, "
                "{'command': '/ 1 0', 'error': 'division by zero', 'success': False}]",
     .logged = "calculation error", .status = 1},
    {.line = "expand nosuchcommand", .logged = "Exception in multi-command execution?", .status = 1},
    {.line = "expand math {+,-} 1 2",
     .printed = "[{'command': '+ 1 2', 'result': 3.0, 'success': True}, {'command': '- 1 2', 'result': -1.0, "
                "'success': True}]",
     .status = 0},

    // unset: no name removes nothing; a name that no variable has is already removed
    {.line = "unset", .logged = "No variable name given", .status = 1},
    {.line = "unset NOSUCHVARIABLE", .status = 0},

    // meta: a mode it does not know is no error
    {.line = "meta bogus", .printed = "{'mode': 'bogus', 'commands': [], 'files': [], 'statistics': {}}", .status = 0},

    // clear: no mode, and "opt" with a word after it, do nothing; nothing to remove is done
    {.line = "clear bogus", .status = 1},
    {.line = "clear opt x", .logged = "[opt] takes no extra word ('x'): for expired options use: clear exp x",
     .status = 1},
    {.line = "clear noquote", .logged = "No quotes found to remove!", .status = 0},

    // cash (an account value it lacks: CashWithoutAnAccountValueFails below)
    {.line = "cash",
     .printed = "{'available_funds': 1000000.0, 'net_liquidation': 1000000.0, 'cash': {'available_full': 1000000.0, "
                "'available_overnight': 2000000.0, 'available_day': 4000000.0, 'buffer_full': 909090.9090909091, "
                "'buffer_overnight': 1818181.8181818181, 'buffer_day': 3636363.6363636362}, 'net': {'net_full': "
                "1000000.0, 'net_overnight': 2000000.0, 'net_day': 4000000.0, 'buffer_full': 909090.9090909091, "
                "'buffer_overnight': 1818181.8181818181, 'buffer_day': 3636363.6363636362}}",
     .status = 0},

    // reconnect
    {.line = "reconnect", .status = 0},

    // advice: the VIX and the futures must be live quotes
    {.line = "advice", .logged = "[advice] Command failed", .status = 1},
    {.line = "advice", .setup = {"add I:VIX /RTY /ES /NQ"}, .logged = "Result: {", .status = 0},

    // daylevels
    {.line = "daylevels ZZZZ", .logged = "Symbol not found? Can't perform a lookup!", .status = 1},
    {.line = "daylevels AAPL 7 \"2 days\"", .logged = "Unknown bar size '2 days'", .status = 1},
    {.line = "daylevels AAPL 0", .logged = "[daylevels] back: '0' rejected", .status = 1},
    {.line = "daylevels AAPL", .logged = "Saved to: ", .status = 0},

    // alert
    {.line = "alert ZZZZ on bar", .logged = "Symbol not found? Can't update alert state!", .status = 1},
    {.line = "alert AAPL off", .setup = {"add AAPL"}, .logged = "[alert] missing argument 'data'", .status = 1},
    {.line = "alert AAPL off bar x", .setup = {"add AAPL"}, .logged = "[alert] data: 'x' rejected", .status = 1},
    {.line = "alert AAPL off last", .setup = {"add AAPL"}, .logged = "[AAPL] Updating alert settings...", .status = 1},
    {.line = "alert AAPL off bar", .setup = {"add AAPL", "daylevels AAPL"}, .logged = "Now enabled=False for ",
     .status = 0},
    {.line = "alert AAPL off bar 60", .setup = {"add AAPL"}, .logged = "[AAPL] Updating alert settings...",
     .status = 0},

    // reporter: every symbol not found fails the line, also beside one that got its task
    {.line = "reporter ZZZ", .logged = "[ZZZ] Not found?", .status = 1},
    {.line = "reporter AAPL ZZZ", .logged = "[ZZZ] Not found?", .status = 1},
    {.line = "reporter AAPL", .logged = "[AAPL] Created recurring reporting task: ", .status = 0},
    {.line = "reporter", .status = 0},

    // calendar: every error mapping fails the line, unchanged
    {.line = "calendar econ", .printed = "{'error': 'FINNHUB_KEY not configured'}", .status = 1,
     .env = {{"FINNHUB_KEY", ""}}},
    {.line = "calendar earnings AAPL", .printed = "{'error': 'Network error'}",
     .logged = "[finnhub] earnings calendar: Network error", .status = 1, .env = {{"FINNHUB_KEY", "k"}}},
    {.line = "calendar weekly", .printed = "{'error': 'Unknown mode: weekly. Use: trading, econ, earnings, ipo'}",
     .logged = "[calendar] mode=weekly", .status = 1},
    {.line = "calendar ipo 2026-05-01", .printed = "{'error': 'Invalid date combination'}", .status = 1},
    {.line = "calendar 2026-02-30",
     .printed = "{'error': '2026-02-30 is not a date. Use YYYY-MM-DD, or a mode: trading, econ, earnings, ipo.'}",
     .status = 1},
    {.line = "calendar 2024-07-05 2024-07-04",
     .printed = "{'error': \"Invalid date range: 'from' must be before 'to'\"}", .status = 1},
    {.line = "calendar 2024-07-04",
     .printed = "{'error': \"Unknown exchange: XXXX. no calendar for 'XXXX'; known codes: NYSE, XTKS\"}", .status = 1,
     .env = {{"QUORVEX_EXCHANGE", "XXXX"}}},
    {.line = "calendar 2024-07-04",
     .printed = "{'mode': 'trading', 'exchange': 'NYSE', 'timezone': 'America/New_York', 'timezone_user': "
                "'America/New_York', 'from': '2024-07-04', 'to': '2024-07-04', 'days': [{'date': '2024-07-04', "
                "'is_trading_day': False, 'is_holiday': True}], 'next_holiday': {'date': '2024-05-27', 'name': "
                "'May 27', 'days_until': 47}, 'holidays': [{'date': '2024-07-04', 'name': 'July 04'}]}",
     .status = 0,
     .env = {{"QUORVEX_EXCHANGE", "NYSE"}, {"QUORVEX_TIMEZONE", "America/New_York"}}},

    // agenda-list, joblist, jobcancel: an id that no task has is no error
    {.line = "agenda-list", .printed = "{'events': [], 'count': 0}", .status = 0},
    {.line = "slist", .printed = "{'events': [], 'count': 0}", .status = 0},
    {.line = "joblist", .printed = "{'tasks': []}", .status = 0},
    {.line = "joblist", .setup = {"reporter AAPL"},
     .printed = "{'tasks': [{'name': 'market direction reporter for AAPL', 'id': 1}]}", .status = 0},
    {.line = "jobcancel 3", .printed = "{'cancelled': [], 'failed': ['3']}",
     .logged = "[3] No running task has the id 3; nothing stopped", .status = 0},
    {.line = "jobcancel", .printed = "{'cancelled': [], 'failed': []}", .status = 0},
    {.line = "jobcancel 1 3", .setup = {"reporter AAPL"}, .printed = "{'cancelled': ['1'], 'failed': ['3']}",
     .status = 0},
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

// ---------------------------------------------------------------- utilities with a live stand-in
// Cases that need more than lines to set up: a Finnhub stand-in answering on loopback, or an
// account value taken away. `prepare` runs on the fresh host before the set-up lines.

void checkUtilityCase(const FailureCase& c, const std::function<void(quorvex::test::TestHost&)>& prepare = {}) {
  SCOPED_TRACE(c.line);
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testsupport::ScopedEnv>(name.c_str(), value));
  hobkit::log::Capture log;
  quorvex::test::TestHost th;
  if (prepare) prepare(th);
  for (const auto& line : c.setup) th.run(line);
  const std::size_t before = th->dispatch().d.failures();
  log.clear();
  const hobkit::Value answer = th.run(c.line);
  EXPECT_EQ(answer.is_null() ? std::string() : hobkit::pytext::str(answer), c.printed);
  EXPECT_EQ(th->dispatch().d.failures() > before ? 1 : 0, c.status);
  if (!c.logged.empty()) {
    EXPECT_TRUE(log.contains(c.logged)) << "no log line holds: " << c.logged;
  }
}

TEST(UtilityFailurePath, FinnhubAnswersAndRefusals) {
  testsupport::HttpServer finnhub;
  finnhub.on("/ipo", testsupport::HttpServer::Reply::json(R"({"ipoCalendar": []})"));
  finnhub.on("/economic", testsupport::HttpServer::Reply::json(R"({"economicCalendar": []})"));
  finnhub.on("/earnings", testsupport::HttpServer::Reply::json("{}", 429));
  const std::vector<std::pair<std::string, std::string>> env = {{"FINNHUB_KEY", "k"},
                                                                {"QUORVEX_FINNHUB_URL", finnhub.base()}};
  const FailureCase cases[] = {
      {.line = "calendar ipo", .printed = "{'ipoCalendar': []}", .status = 0, .env = env},
      {.line = "calendar econ high", .printed = "{'economicCalendar': [], 'impactFilter': 'high'}", .status = 0,
       .env = env},
      {.line = "calendar earnings AAPL", .printed = "{'error': 'Rate limited, try again later'}", .status = 1,
       .env = env},
  };
  for (const auto& c : cases) checkUtilityCase(c);

  // An error the service answers itself, with status 200, is no calendar either.
  finnhub.on("/economic", testsupport::HttpServer::Reply::json(R"({"error": "from the service"})"));
  checkUtilityCase({.line = "calendar econ", .printed = "{'error': 'from the service'}", .status = 1, .env = env});
}

TEST(UtilityFailurePath, CashWithoutAnAccountValueFails) {
  checkUtilityCase({.line = "cash", .logged = "[cash] Command failed", .status = 1},
                   [](quorvex::test::TestHost& th) { th->state().accountStatus.erase("NetLiquidation"); });
}

}  // namespace
