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
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/quotes/depth.hpp"
#include "quorvex/cmds/yahoo_fixture.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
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
// (The lines that need a moving market, the fundamental module, a working directory of their
// own or a Yahoo Finance stand-in are at the end of the file.)
const std::vector<FailureCase> kQuoteCases = {
    // add: a requested symbol that found no quote fails the line, also beside one that did
    {.line = "add AAPL", .printed = "{'added': ['AAPL'], 'failed': []}", .status = 0},
    {.line = "add", .printed = "{'added': [], 'failed': []}", .status = 0},
    {.line = "add XYZZY", .printed = "{'added': [], 'failed': ['XYZZY']}", .status = 1},
    {.line = "add XYZZY AAPL", .printed = "{'added': ['AAPL'], 'failed': ['XYZZY']}", .status = 1},
    // ordadd: an id with no open order fails the line, also beside one that has an order
    {.line = "ordadd", .status = 0},
    {.line = "ordadd", .setup = {"buy AAPL 1 LMT @ 0.05"}, .status = 0},
    {.line = "ordadd 1", .setup = {"buy AAPL 1 LMT @ 0.05"}, .status = 0},
    {.line = "ordadd 999", .logged = "No order found for id 999", .status = 1},
    {.line = "ordadd 1 999", .setup = {"buy AAPL 1 LMT @ 0.05"}, .logged = "No order found for id 999", .status = 1},
    {.line = "ordadd 12a", .logged = "[ordadd]", .status = 1},
    // remove: a word that names no live quote is no failure (the quote is not on the list)
    {.line = "rm AAPL", .setup = {"add AAPL"}, .printed = "{'result': {'removed': ['AAPL'], 'failed': []}}",
     .status = 0},
    {.line = "rm XYZZY", .printed = "{'result': {'removed': [], 'failed': ['XYZZY']}}", .status = 0},
    // info: a word that gave no report fails the line
    {.line = "info", .printed = "{'contracts': [], 'items': []}", .status = 0},
    {.line = "info XYZZY", .printed = "{'contracts': [], 'items': []}", .status = 1},
    // depth
    {.line = "depth XYZZY", .printed = "{'error': 'No contract found for: XYZZY', 'details': ''}",
     .logged = "No contract found for: XYZZY ()", .status = 1},
    {.line = "depth AAPL 0", .logged = "depth checking iterations should be more than zero and less than a lot",
     .status = 1},
    // range
    {.line = "range /ES 5", .logged = "[/ES] Cannot write strikes-/ES.txt", .status = 1},
    {.line = "range XYZZY 5", .logged = "[range] Command failed", .status = 1},
    // prequalify
    {.line = "prequalify XYZZY", .logged = "[prequalify] Command failed", .status = 1},
    {.line = "prequalify /ES 15 \"\" \"\" NOSUCHCLASS", .logged = "not qualified", .status = 1},
    {.line = "prequalify /ES", .status = 0},
    // chain
    {.line = "chain XYZZY", .logged = "[XYZZY] No option chain found", .status = 1},
    // straddle
    {.line = "straddle XYZZY", .printed = "[]", .logged = "[XYZZY] Not found: no straddle added", .status = 1},
    {.line = "straddle SPX",
     .printed = "[{'conId': 330886610503500, 'symbol': 'SPX', 'secType': 'OPT', 'lastTradeDateOrContractMonth': "
                "'20240410', 'strike': 5035.0, 'right': 'C', 'multiplier': '100', 'exchange': 'SMART', "
                "'primaryExchange': '', 'currency': 'USD', 'localSymbol': 'SPXW  240410C05035000', 'tradingClass': "
                "'SPXW', 'comboLegs': []}, {'conId': 330886600503500, 'symbol': 'SPX', 'secType': 'OPT', "
                "'lastTradeDateOrContractMonth': '20240410', 'strike': 5035.0, 'right': 'P', 'multiplier': '100', "
                "'exchange': 'SMART', 'primaryExchange': '', 'currency': 'USD', 'localSymbol': "
                "'SPXW  240410P05035000', 'tradingClass': 'SPXW', 'comboLegs': []}]",
     .status = 0},
    {.line = "straddle /ES", .printed = "[]", .logged = "did not both qualify: no straddle added", .status = 1},
    // buy: a refused order is an error the command lets out
    {.line = "buy AAPL 0 MKT", .logged = "[buy] Command failed", .status = 1},
    {.line = "buy XYZZY 1 MKT", .logged = "[buy] Command failed", .status = 1},
    {.line = "buy AAPL 1 LMT @ 0.05",
     .printed = "{'orderId': 1, 'symbol': 'AAPL', 'action': 'BUY', 'quantity': 1.0, 'orderType': 'LMT', 'lmtPrice': "
                "0.05, 'status': 'PendingSubmit'}",
     .status = 0},
    // earnings and flow-meter with Yahoo Finance unreachable, and without a symbol
    {.line = "earnings", .printed = "{'error': 'Symbol is required. Usage: earnings <symbol>'}", .status = 1},
    {.line = "earnings AAPL", .printed = "{'symbol': 'AAPL', 'error': 'No earnings data available'}",
     .logged = "[earnings] Yahoo Finance earnings-history request failed", .status = 1, .env = {{"HTTPS_PROXY", ""}}},
    {.line = "flow-meter", .printed = "{'error': 'Symbol is required. Usage: flow-meter <symbol> [period]'}",
     .status = 1},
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

// ---------------------------------------------------------------- quotes and trading: lines that
// need more than a fresh host: the market moved, the fundamental module, a working directory for
// the strikes file, short depth waits, or a Yahoo Finance stand-in that answers. Long answers are
// pinned by their beginning only (Printed::start).

enum class Printed { whole, start };

// Runs one case on `th` as the table does: set-up lines first (each must succeed), then the line.
void expectLine(quorvex::test::TestHost& th, hobkit::log::Capture& log, const FailureCase& c, Printed how) {
  SCOPED_TRACE(c.line);
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testsupport::ScopedEnv>(name.c_str(), value));
  for (const auto& line : c.setup) {
    const std::size_t before = th->dispatch().d.failures();
    th.run(line);
    ASSERT_EQ(th->dispatch().d.failures(), before) << "set-up line failed: " << line;
  }
  const std::size_t before = th->dispatch().d.failures();
  log.clear();
  const hobkit::Value answer = th.run(c.line);
  const int status = th->dispatch().d.failures() > before ? 1 : 0;
  const std::string printed = answer.is_null() ? std::string() : hobkit::pytext::str(answer);
  if (how == Printed::whole) {
    EXPECT_EQ(printed, c.printed);
  } else {
    EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed) << printed;
  }
  EXPECT_EQ(status, c.status);
  if (!c.logged.empty()) {
    EXPECT_TRUE(log.contains(c.logged)) << "no log line holds: " << c.logged;
  }
}

// The working directory of a test: range writes its strikes file there.
class InScratchDir {
 public:
  InScratchDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InScratchDir() { std::filesystem::current_path(old_); }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

 private:
  testsupport::ScratchDir dir_;
  std::filesystem::path old_;
};

TEST(QuoteLines, OnAMovedMarketWithTheFundamentalModule) {
  using quorvex::cmds::quotes::IOpDepth;
  const IOpDepth::Pauses saved = IOpDepth::defaultPauses();
  IOpDepth::defaultPauses() = IOpDepth::Pauses{std::chrono::microseconds(0), std::chrono::microseconds(0),
                                               std::chrono::microseconds(0)};
  InScratchDir work;
  hobkit::log::Capture log;
  quorvex::test::TestHostOptions options;
  options.modules = {"quorvex.cmds.quotes.fundamental"};
  quorvex::test::TestHost th(options);
  th->sim().step();

  // A live spread (AAPL is contract 1001 and MSFT 1002 on the simulated market), by its row.
  th.run("add AAPL MSFT");
  const ib::Contract bag = ib::Bag("AAPL", {{1001, 1, "BUY", "SMART"}, {1002, 1, "SELL", "SMART"}});
  th->state().addQuoteFromContract(bag);
  std::string spreadRow;
  const auto& rows = th->state().quotesPositional();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].key == quorvex::host::lookupKey(bag)) spreadRow = ":" + std::to_string(i);
  ASSERT_FALSE(spreadRow.empty());

  const std::vector<FailureCase> whole = {
      {.line = "depth SPX 1", .printed = "{'error': 'Depth not populated in expected time'}",
       .logged = "Depth not populated in expected time?", .status = 1},
      {.line = "depth " + spreadRow,
       .printed = "{'error': 'Market depth does not support spreads'}",
       .logged = "Market depth does not support spreads!", .status = 1},
      {.line = "range SPY 5", .status = 0},
      {.line = "fundamental \"\"", .printed = "{'error': 'No symbol provided', 'count': 0}",
       .logged = "No symbol provided", .status = 1},
      {.line = "fund AAPL reportsnapshot",
       .printed = "{'error': 'Invalid report type: reportsnapshot', 'valid_types': ['ReportsFinSummary', "
                  "'ReportsOwnership', 'ReportSnapshot', 'ReportsFinStatements', 'RESC', 'CalendarReport'], "
                  "'count': 0}",
       .logged = "Invalid report type: reportsnapshot. Valid types: ", .status = 1},
      {.line = "fund NOSUCHXYZ", .printed = "{'error': 'Could not qualify contract for NOSUCHXYZ', 'count': 0}",
       .logged = "Could not qualify contract for symbol: NOSUCHXYZ", .status = 1},
      {.line = "fund /ES",
       .printed = "{'error': 'We are sorry, but fundamentals data for the security specified is not available.', "
                  "'symbol': '/ES', 'report_type': 'ReportSnapshot', 'count': 0}",
       .logged = "Error fetching fundamental data: We are sorry", .status = 1},
  };
  for (const auto& c : whole) expectLine(th, log, c, Printed::whole);

  const std::vector<FailureCase> start = {
      {.line = "info AAPL", .printed = "{'contracts': [{'symbol': 'AAPL', 'secType': 'STK', 'conId': 1001", .status = 0},
      {.line = "info AAPL XYZZY", .printed = "{'contracts': [{'symbol': 'AAPL', 'secType': 'STK', 'conId': 1001",
       .status = 1},
      {.line = "depth AAPL 1", .printed = "{'depth': [{'iteration': 1, 'total': 1, 'symbol': 'AAPL'", .status = 0},
      {.line = "chain SPY", .printed = "{'SPY': {'2024", .status = 0},
      {.line = "fund AAPL", .printed = "{'symbol': 'AAPL', 'report_type': 'ReportSnapshot', 'data': '<", .status = 0},
  };
  for (const auto& c : start) expectLine(th, log, c, Printed::start);
  IOpDepth::defaultPauses() = saved;
}

// earnings and flow-meter against a stand-in that answers AAPL in full, MSFT in part (the
// calendar fails; the chart has no bars) and NVDA with nothing (no calendar, no history; the
// chart fails).
class YahooQuoteLines : public quorvex::test::YahooHostTest {};

TEST_F(YahooQuoteLines, AnswerInFullInPartOrNotAtAll) {
  const std::string calendar = R"({"quoteSummary":{"result":[{"calendarEvents":{"earnings":{
      "earningsDate":[1746010740],"earningsAverage":1.61,"earningsLow":1.5,"earningsHigh":1.67}}}],"error":null}})";
  const std::string history = R"({"quoteSummary":{"result":[{"earningsHistory":{"history":[
      {"epsActual":{"raw":1.53},"epsEstimate":{"raw":1.5},"epsDifference":{"raw":0.03},
       "surprisePercent":{"raw":0.02},"quarter":{"raw":1711843200}}]}}],"error":null}})";
  const std::string nothing = R"({"quoteSummary":{"result":[{"calendarEvents":{}}],"error":null}})";
  const std::string noHistory = R"({"quoteSummary":{"result":[{"earningsHistory":{"history":[]}}],"error":null}})";
  server.on("/v10/finance/quoteSummary/AAPL", [=](const Request& r) {
    return Reply::json(r.param("modules") == "calendarEvents" ? calendar : history);
  });
  server.on("/v10/finance/quoteSummary/MSFT", [=](const Request& r) {
    return r.param("modules") == "calendarEvents" ? Reply::json("{}", 500) : Reply::json(history);
  });
  server.on("/v10/finance/quoteSummary/NVDA", [=](const Request& r) {
    return Reply::json(r.param("modules") == "calendarEvents" ? nothing : noHistory);
  });
  // One bar at 09:30 New York time on 2024-04-10: high 11, low 9, close 10.5, volume 100.
  const std::string chart = R"({"chart":{"result":[{"meta":{"symbol":"AAPL","exchangeTimezoneName":"America/New_York"},
      "timestamp":[1712755800],"indicators":{"quote":[{"open":[10],"high":[11],"low":[9],"close":[10.5],
      "volume":[100]}]}}],"error":null}})";
  const std::string noBars = R"({"chart":{"result":[{"meta":{"exchangeTimezoneName":"America/New_York"},
      "indicators":{"quote":[{}]}}],"error":null}})";
  server.on("/v8/finance/chart/AAPL", Reply::json(chart));
  server.on("/v8/finance/chart/MSFT", Reply::json(noBars));
  server.on("/v8/finance/chart/NVDA", Reply::json("{}", 500));

  const std::string head = "{'symbol': 'AAPL', 'source': 'yahoo_finance', 'as_of': '2024-04-10', ";
  const std::string msft = "{'symbol': 'MSFT', 'source': 'yahoo_finance', 'as_of': '2024-04-10', ";
  const std::string nvda = "{'symbol': 'NVDA', 'source': 'yahoo_finance', 'as_of': '2024-04-10', ";
  const std::vector<FailureCase> whole = {
      {.line = "earnings NVDA", .printed = "{'symbol': 'NVDA', 'error': 'No earnings data available'}", .status = 1},
      {.line = "fmeter MSFT", .printed = msft + "'error': 'No data for period=1d, interval=1m'}", .status = 1},
      {.line = "fmeter NVDA",
       .printed = nvda + "'error': 'Failed to fetch data: HTTP 500 from the Yahoo Finance chart for NVDA'}",
       .status = 1},
  };
  for (const auto& c : whole) expectLine(th, log, c, Printed::whole);

  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::vector<FailureCase> start = {
      {.line = "earnings AAPL", .printed = head + "'next_earnings_date': ", .status = 0},
      {.line = "earnings MSFT", .printed = msft + "'quarterly': ",
       .logged = "[earnings] Yahoo Finance calendar request failed", .status = 1},
      {.line = "flow-meter AAPL", .printed = head + "'config': {'period': '1d'", .status = 0},
      {.line = "fmeter AAPL",
       .printed = head + "'error': 'Failed to fetch data: the Yahoo Finance chart for AAPL failed: cannot connect to "
                         "127.0.0.1:",
       .status = 1,
       .env = {{"QUORVEX_YAHOO_URL", closed}}},
  };
  for (const auto& c : start) expectLine(th, log, c, Printed::start);
}

}  // namespace
