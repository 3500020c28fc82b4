// Every command's ways to fail, and lines that succeed, in one table: for each line, what the
// console prints as its answer, the failure's log line, and the exit status a `-c` run of it
// gives (1 when the line failed, 0 when it did what was asked). A line that fails never fails
// silently: every failing case must log at least one line at warning level or above, which says
// what was wrong and what is accepted.
//
// Each case runs on a fresh host (the simulated broker, a data directory of its own), after the
// lines of its set-up, which must succeed; the outside services point at a loopback port where
// nothing listens unless the case says otherwise. The exit status is the dispatcher's count of
// failed lines, which the console turns into the status; the last tests run the program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/stoppable.hpp"
#include "hobkit/text.hpp"
#include "ib/records.hpp"
#include "quorvex/cmds/quotes/depth.hpp"
#include "quorvex/cmds/yahoo_fixture.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
#include "quorvex/cmds/quotes/edgar_source.hpp"
#include "support/edgar_standin.hpp"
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
  // In `printed` and `logged`, "{closed}" stands for the host and port where nothing listens.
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
// EDGAR is unreachable here; the lines that reach a company are in FilingCommandsAgainstEdgar below.
#define SEC_REFUSED(path) \
  "SEC EDGAR request failed: cannot connect to {closed}: Connection refused for http://{closed}" path
#define SEC_TICKERS_REFUSED SEC_REFUSED("/files/company_tickers.json")
const std::vector<FailureCase> kFilingCases = {
    {.line = "sec", .printed = "{'error': 'Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]'}",
     .logged = "[sec] Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]", .status = 1},
    {.line = "sec AAPL", .printed = "{'error': 'Failed to fetch XBRL data: " SEC_TICKERS_REFUSED "'}",
     .logged = "[sec] Error in XBRL fetch for AAPL: " SEC_TICKERS_REFUSED, .status = 1},
    {.line = "sec AAPL 2024 q2 p8", .printed = "{'error': 'Failed to get company AAPL: " SEC_TICKERS_REFUSED "'}",
     .status = 1},
    {.line = "kpi-report", .printed = "{'error': 'Symbol is required. Usage: kpi-report <symbol> [kind]'}",
     .status = 1},
    // a word that names no period is refused before EDGAR is asked
    {.line = "sec AAPL 2024 q5",
     .printed = "{'error': \"'q5' is no quarter (q1-q4) or periods word (p1, p4, p8, ..., all)\"}",
     .logged = "'q5' is no quarter (q1-q4) or periods word", .status = 1},
    {.line = "sec AAPL abcd",
     .printed = "{'error': \"'abcd' is no year (1900-2100), quarter (q1-q4) or periods word (p1, p4, p8, ..., all)\"}",
     .status = 1},
    {.line = "sec AAPL 2024 q1 px", .printed = "{'error': \"'px' is no periods word (p1, p4, p8, ..., all)\"}",
     .status = 1},
    {.line = "kpi-report AAPL IS p4x", .printed = "{'error': \"'p4x' is no periods word (p1, p4, p8, ..., all)\"}",
     .status = 1},
    {.line = "fact-statement AAPL IS q4", .printed = "{'error': \"'q4' is no periods word (p1, p4, p8, ..., all)\"}",
     .status = 1},
    {.line = "krep AAPL all",
     .printed = "{'error': \"Invalid kind 'ALL'. Use IS, BS, CF, or omit for all.\"}", .status = 1},
    {.line = "kpireport AAPL", .printed = "{'error': 'Failed to get company AAPL: " SEC_TICKERS_REFUSED "'}",
     .status = 1},
    {.line = "fact-statement",
     .printed = "{'error': 'Symbol is required. Usage: fact-statement <symbol> [kind]'}", .status = 1},
    {.line = "factst AAPL xx p1", .printed = "{'error': \"Invalid kind 'XX'. Use IS, BS, CF, or ALL.\"}",
     .status = 1},
    {.line = "factstmt AAPL", .printed = "{'error': 'Failed to get company AAPL: " SEC_TICKERS_REFUSED "'}",
     .status = 1},
    {.line = "filing", .printed = "{'error': 'Symbol is required. Usage: filing <symbol> [type]'}", .status = 1},
    {.line = "filings AAPL 10-K", .printed = "{'error': 'Failed to get company AAPL: " SEC_TICKERS_REFUSED "'}",
     .logged = "[filing] Failed to get company AAPL: " SEC_TICKERS_REFUSED, .status = 1},
    {.line = "insider-deals",
     .printed = "{'error': 'Symbol is required. Usage: insider-deals <symbol> [count]'}", .status = 1},
    {.line = "insider AAPL 5", .printed = "{'error': 'Failed to get company AAPL: " SEC_TICKERS_REFUSED "'}",
     .status = 1},
    {.line = "investors",
     .printed = "{'error': 'CIK or ticker is required. Usage: investors <cik_or_ticker>'}", .status = 1},
    // A ticker that cannot be looked up names no CIK, whatever the reason.
    {.line = "inv AAPL", .printed = "{'error': 'Could not resolve CIK from: AAPL'}", .status = 1},
    // a word that names no mode or count is refused before EDGAR is asked
    {.line = "investors 0001067983 top x",
     .printed = "{'error': \"'x' is no number of holdings (a whole number in digits; 0 for every holding). Usage: "
                "investors CIK_OR_TICKER [top [N] | changes]\"}",
     .status = 1},
    {.line = "investors 0001067983 top 5",
     .printed =
         "{'error': 'Failed to get company for CIK 1067983: " SEC_REFUSED("/submissions/CIK0001067983.json") "'}",
     .status = 1},
};
#undef SEC_TICKERS_REFUSED
#undef SEC_REFUSED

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
    {.line = "depth AAPL 0",
     .logged = "'0' rejected: the number of snapshots is a whole number from 1 to 299", .status = 1},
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
    // today's /ES options do not qualify on their expiration day: the next expiration is taken
    {.line = "straddle /ES",
     .printed = "[{'conId': 530886710507000, 'symbol': 'ES', 'secType': 'FOP', 'lastTradeDateOrContractMonth': "
                "'20240411', 'strike': 5070.0, 'right': 'C', 'multiplier': '50', 'exchange': 'CME', "
                "'primaryExchange': '', 'currency': 'USD', 'localSymbol': 'E2DJ4 C5070', 'tradingClass': 'E2D', "
                "'comboLegs': []}, {'conId': 530886700507000, 'symbol': 'ES', 'secType': 'FOP', "
                "'lastTradeDateOrContractMonth': '20240411', 'strike': 5070.0, 'right': 'P', 'multiplier': '50', "
                "'exchange': 'CME', 'primaryExchange': '', 'currency': 'USD', 'localSymbol': 'E2DJ4 P5070', "
                "'tradingClass': 'E2D', 'comboLegs': []}]",
     .logged = "(today's expiration 20240410 does not qualify on its expiration day: prequalify /ES the day before "
               "to use it)",
     .status = 0},
    // buy: a refused order is an error the command lets out
    {.line = "buy AAPL 0 MKT", .logged = "[buy] Command failed", .status = 1},
    {.line = "buy XYZZY 1 MKT", .logged = "[buy] Command failed", .status = 1},
    // an order the broker refuses at once (held for want of buying power) fails with its reason
    {.line = "buy MSFT 1000000 LMT @ 150",
     .printed = "{'orderId': 1, 'symbol': 'MSFT', 'action': 'BUY', 'quantity': 1000000.0, 'orderType': 'LMT', "
                "'lmtPrice': 150.0, 'status': 'Inactive', 'error': '[MSFT] order 1 refused: Insufficient buying power'}",
     .logged = "[MSFT] order 1 refused: Insufficient buying power", .status = 1},
    {.line = "buy AAPL 1 LMT @ 0.001", .logged = "limit price '0.001' is less than one price step", .status = 1},
    {.line = "buy /ES 1 LMT @ 0.1", .logged = "limit price '0.1' is less than one price step of the contract (0.25)",
     .status = 1},
    // judged at the bid, where it fills, not at its limit
    {.line = "buy AAPL -30000 LMT @ 0.01",
     .printed = "{'orderId': 1, 'symbol': 'AAPL', 'action': 'SELL', 'quantity': 30000.0, 'orderType': 'LMT', "
                "'lmtPrice': 0.01, 'status': 'Inactive', 'error': '[AAPL] order 1 refused: Insufficient buying power'}",
     .logged = "[AAPL] order 1 refused: Insufficient buying power", .status = 1},
    {.line = "buy AAPL 1 LMT @ 0.05",
     .printed = "{'orderId': 1, 'symbol': 'AAPL', 'action': 'BUY', 'quantity': 1.0, 'orderType': 'LMT', 'lmtPrice': "
                "0.05, 'status': 'PendingSubmit'}",
     .status = 0},
    // earnings and flow-meter with Yahoo Finance unreachable, and without a symbol
    {.line = "earnings", .printed = "{'error': 'Symbol is required. Usage: earnings <symbol>'}", .status = 1},
    // nothing came: the answer says why (the two requests failed alike, said once)
    {.line = "earnings AAPL",
     .printed = "{'symbol': 'AAPL', 'error': 'No earnings data available: the Yahoo Finance cookie request failed: "
                "cannot connect to {closed}: Connection refused'}",
     .logged = "[earnings] No earnings data available: the Yahoo Finance cookie request failed", .status = 1,
     .env = {{"HTTPS_PROXY", ""}}},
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

    // alias: a name not in the table runs nothing
    {.line = "alias nope",
     .printed = "{'error': \"Alias 'nope' not found\", 'available_aliases': ['buy-spx', 'clear-quotes', 'evict', "
                "'sell-spx'], 'action': 'error'}",
     .logged = "Available aliases: ['buy-spx', 'clear-quotes', 'evict', 'sell-spx']", .status = 1},
    // clear-quotes with no SPXW quote live: nothing to clear is done
    {.line = "alias clear-quotes", .setup = {"add AAPL"},
     .printed = "{'alias': 'clear-quotes', 'commands': ['gremove blahblah SPXW*'], 'results': [None], 'action': "
                "'execute'}",
     .logged = "No matching symbols found?", .status = 0},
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
    // a line that fails beside one that runs on fails the whole line; the line left going (a depth
    // in its warm-up with its subscription open, the depth of a nested expand, a scale-in waiting
    // for its first order, a reporter task) is stopped cleanly when the host goes
    {.line = "expand depth AAPL {0,5}",
     .logged = "'0' rejected: the number of snapshots is a whole number from 1 to 299", .status = 1},
    {.line = "expand depth AAPL {5,0}",
     .logged = "'0' rejected: the number of snapshots is a whole number from 1 to 299", .status = 1},
    {.line = "expand {depth,nosuch} AAPL 5", .logged = "Unknown command: nosuch", .status = 1},
    {.line = "expand {expand,nosuch} depth AAPL 5", .logged = "Unknown command: nosuch", .status = 1},
    {.line = "expand {scale,nosuch} AAPL 100 LMT @ 1", .logged = "Unknown command: nosuch", .status = 1},
    {.line = "expand {reporter,nosuch} AAPL", .logged = "Unknown command: nosuch", .status = 1},

    // unset: no name removes nothing; a name that no variable has is already removed
    {.line = "unset", .logged = "No variable name given", .status = 1},
    {.line = "unset NOSUCHVARIABLE", .status = 0},

    // meta: a mode it does not know is no error
    {.line = "meta bogus", .printed = "{'mode': 'bogus', 'commands': [], 'files': [], 'statistics': {}}", .status = 0},

    // clear: no mode (named), and "opt" with a word after it, do nothing; nothing to remove is done
    {.line = "clear bogus",
     .logged = "[clear] 'bogus' is no mode: use highlow, pnl, noquote, opt (options), exp (expired) [today|tomorrow] "
               "or unused",
     .status = 1},
    {.line = "clear opts", .logged = "[clear] 'opts' is no mode: use highlow, ", .status = 1},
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
    {.line = "alert AAPL off last", .setup = {"add AAPL"}, .logged = "[alert] data: 'last' rejected: only level-breach",
     .status = 1},
    {.line = "alert AAPL on nonbar", .setup = {"add AAPL"}, .logged = "[alert] data: 'nonbar' rejected: ", .status = 1},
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
    // the impact word in any case, as the mode: taken, so the missing key is what fails it
    {.line = "calendar ECON HIGH", .printed = "{'error': 'FINNHUB_KEY not configured'}", .status = 1},
    {.line = "calendar weekly", .printed = "{'error': 'Unknown mode: weekly. Use: trading, econ, earnings, ipo'}",
     .logged = "[calendar] mode=weekly", .status = 1},
    {.line = "calendar ipo 2026-05-01",
     .printed = "{'error': \"Invalid date combination: 2026-05-01, the second word, was read as 'to', and no word as "
                "'from'. Use: calendar ipo - FROM [TO] (dates YYYY-MM-DD, FROM not after TO).\"}",
     .status = 1},
    {.line = "calendar 2026-02-30",
     .printed = "{'error': '2026-02-30 is not a date. Use YYYY-MM-DD, or a mode: trading, econ, earnings, ipo.'}",
     .status = 1},
    {.line = "calendar 2024-07-05 2024-07-04",
     .printed = "{'error': \"Invalid date range: 'from' must be before 'to': 2024-07-05, the first word, was read as "
                "'from' and 2024-07-04, the second word, as 'to'. Use: calendar FROM [TO], or calendar trading - "
                "FROM [TO] (dates YYYY-MM-DD, FROM not after TO).\"}",
     .status = 1},
    {.line = "calendar 2024-07-04",
     .printed = "{'error': \"Unknown exchange: XXXX. no calendar for 'XXXX'; known codes: NYSE, XTKS\"}", .status = 1,
     .env = {{"QUORVEX_EXCHANGE", "XXXX"}}},
    // calendar: what is no error mapping reaches the dispatcher as an error of the command
    {.line = "calendar 1989-12-29", .logged = "1989-12-29 is outside the calendar's years 1990 to 2199", .status = 1},
    {.line = "calendar 2024-07-05", .logged = "QUORVEX_TIMEZONE names no known time zone: 'Mars/Olympus'", .status = 1,
     .env = {{"QUORVEX_EXCHANGE", "NYSE"}, {"QUORVEX_TIMEZONE", "Mars/Olympus"}}},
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
    // one selector selects an order, the other none: the order is cancelled and the line fails
    {.line = "cancel 1 12", .setup = {"buy AAPL 100 LMT @ 150"},
     .logged = "No open order found for {12} (the orders found were cancelled)", .status = 1},
    // modify
    {.line = "modify 12", .printed = "{'error': 'Order 12 not found'}", .logged = "Order [12] not found!", .status = 1},
    {.line = "modify",
     .logged = "Nothing can be asked here (the console has no prompt), so no order is modified; name it: "
               "modify 123 @ 155.00",
     .status = 1},
    {.line = "modify abc", .logged = "[modify] Command failed", .status = 1},
    // the same price: the host makes no change, says why, and nothing is sent
    {.line = "modify 1 @ 150", .setup = {"buy AAPL 100 LMT @ 150"},
     .printed = "{'success': False, 'error': 'Failed to modify order 1'}",
     .logged = "[AAPL] Order 1 not modified: nothing to change: the order already has those terms (lmtPrice 150.0)",
     .status = 1},
    {.line = "modify 1 @ 155.00", .setup = {"buy AAPL 100 LMT @ 150"},
     .printed = "{'order_id': 1, 'new_order_id': 1, 'status': 'modified'}", .status = 0},
    // a price the order's type does not carry: refused by the host, nothing is sent
    {.line = "modify 1 - 195", .setup = {"buy AAPL 100 LMT @ 150"},
     .printed = "{'success': False, 'error': 'Failed to modify order 1'}",
     .logged = "[AAPL] Order 1 not modified: a LMT order has no stop price (only STP and STP LMT orders have one)",
     .status = 1},
    // a word that names no price, and a prefix without its word
    {.line = "modify 1 @ nan", .setup = {"buy AAPL 100 LMT @ 150"},
     .logged = "limit price is not a number: 'nan'", .status = 1},
    {.line = "modify 1 @", .setup = {"buy AAPL 100 LMT @ 150"},
     .logged = "'@' without a limit price", .status = 1},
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
    {.line = "scale AAPL 5 LMT @ 0.001", .logged = "limit price '0.001' is less than one price step", .status = 1},
    {.line = "scale AAPL 5 LMT @ 187 ticklow=0.001 tickhigh=0.001",
     .logged = "ticklow '0.001' is less than one price step of the contract (0.01)", .status = 1},
    // a setting the command does not read is refused, naming it and the keys that exist
    {.line = "scale AAPL 10 LMT @ 150 tikhigh=1",
     .logged = "unknown setting 'tikhigh=1'; scale takes ticklow, tickhigh", .status = 1},
    {.line = "buy AAPL 10 LMT @ 150 ticklow=1", .logged = "unknown setting 'ticklow=1'; buy takes no settings",
     .status = 1},
    {.line = "scale AAPL 1000000 LMT @ 150", .logged = "[AAPL] order 1 refused: Insufficient buying power",
     .status = 1},
    {.line = "scale /ES 1 LMT @ 0.1", .logged = "limit price '0.1' is less than one price step of the contract (0.25)",
     .status = 1},
    // a preview places nothing, starts no task and answers the first order with its steps
    {.line = "scale AAPL 100 LMT @ 187 preview",
     .printed = "{'symbol': 'AAPL', 'action': 'BUY', 'quantity': 100.0, 'orderType': 'LMT', 'lmtPrice': 187.0, "
                "'ticklow': 0.25, 'tickhigh': 0.25, 'preview': True}",
     .logged = "[AAPL] Preview: scale-in BUY 100 LMT @ 187.00, stepping 0.25 toward the ask (0.25 past the midpoint)",
     .status = 0},
    // fast
    {.line = "fast :9 c 1000 0 0 0 0", .logged = "[:9] Symbol not found for mapping?", .status = 1},
    {.line = "fast XYZZY c 1000 0 0 0 0", .logged = "[XYZZY] No strikes found?", .status = 1},
    {.line = "fast SPY x 1000 0 0 0 0", .logged = "[fast] direction", .status = 1},
    {.line = "fast SPY c 1000 0 0 0 0 preview", .logged = "[PREVIEW] [SPY :: C] Ordering $1,000.00", .status = 0},
    // a plan of no contracts buys nothing: a positive amount fails, saying what the cheapest costs
    {.line = "fast SPY c 1 0 0 0 0", .printed = "False", .logged = "[SPY :: C] $1.00 buys no contract: the cheapest, ",
     .status = 1},
    {.line = "fast SPY c 0 0 0 0 0", .printed = "True", .logged = "Buying plan for 0 contracts", .status = 0},
    {.line = "fast SPY c 100000 0 0 0 0", .printed = "True", .logged = "Placed results: ", .status = 0},
    // an order the account cannot pay for: the broker's refusal ends the line, with no true
    {.line = "fast SPY c 10000000 0 -30 0 0", .logged = " refused: Insufficient buying power", .status = 1},

    // positions, executions, report, balance: nothing to show is an answer, not a failure
    {.line = "positions", .logged = "No current positions found!", .status = 0},
    {.line = "executions", .logged = "No Executions", .status = 0},
    {.line = "executions MSFT", .setup = {"buy AAPL 100 MKT"}, .printed = "False",
     .logged = "[MSFT] No execution history found!", .status = 0},
    {.line = "positions MSFT", .setup = {"buy AAPL 100 MKT"}, .logged = "No current positions found!", .status = 0},
    {.line = "report", .logged = "No saved positions to report!", .status = 0},
    // balance: a word that begins no tag names nothing
    {.line = "balance nosuchtag", .logged = "[balance] 'nosuchtag' begins no tag of the account summary; the tags: ",
     .status = 1},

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
    // a replace by symbols of which the broker knows none leaves the group as it was
    {.line = "gsave tech XYZZY", .setup = {"gadd tech AAPL"}, .printed = "{'added': [], 'failed': ['XYZZY']}",
     .logged = "[tech] No symbol the broker knows among XYZZY; the group is left as it was", .status = 1},
    // a word that names no group is refused, before anything is read or asked
    {.line = "gsave \"\" AAPL", .logged = "group: '' rejected: a quote group is named by a word that is not empty",
     .status = 1},
    {.line = "gadd \" \" AAPL", .logged = "group: ' ' rejected", .status = 1},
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
    // no such group: the live list, where nothing to remove is no failure (as with rm)
    {.line = "qrm nosuch ZZZ*", .logged = "No matching symbols found?", .status = 0},
    {.line = "gremove tech", .setup = {"gsave tech AAPL"}, .logged = "No matching symbols found?", .status = 0},
    {.line = "gremove tech AAPL", .setup = {"gsave tech AAPL"}, .logged = "Dropping quote: AAPL", .status = 0},
    {.line = "gremove nosuch AAP?", .setup = {"add AAPL"}, .logged = "rm \"AAPL\"", .status = 0},
    // gloadsnapshot, gsnapshot
    {.line = "gloadsnapshot", .printed = "False", .status = 0},  // no snapshot yet is no error
    {.line = "gloadsnapshot 3", .setup = {"gsave client-3 AAPL"}, .printed = "False", .status = 0},
    {.line = "gloadsnapshot", .setup = {"add AAPL"}, .printed = "True", .logged = "Restored 1 quotes from snapshot",
     .status = 0},
    {.line = "gsnapshot", .status = 0},
    // tintset
    {.line = "tintset bg:ansiblue", .status = 0},
};

// ---- indicators
const std::vector<FailureCase> kIndicatorCases = {
    // The exposure commands answer {"error": ...}, which the dispatcher logs as the line's error
    // line. The simulated market lists SPY options every weekday (2024-04-19 among them, none on
    // Saturday 2024-04-20); an empty TRADIER_TOKEN reads that table, any token asks Tradier (at
    // the closed port).
    // fewer than two words: the usage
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
     .printed = "{'error': 'Could not fetch OI data for SPY 2024-04-20 from the simulated market'}",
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
     .printed = "{'error': 'Could not fetch OI data for SPY 2024-04-20 from the simulated market'}",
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

// `text` with every "{closed}" made `hostPort`.
std::string withClosed(std::string text, const std::string& hostPort) {
  const std::string placeholder = "{closed}";
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
    text.replace(at, placeholder.size(), hostPort);
  return text;
}

// How a case's answer is compared: whole, or by its beginning (long answers, and answers that
// name something that changes from run to run).
enum class Printed { whole, start };

// Runs one case on `th`: its environment, its set-up lines (each must succeed), then the line;
// checks the answer, the log line and the exit status. "{closed}" in the texts stands for
// `hostPort`, the closed port the services point at.
void expectLine(quorvex::test::TestHost& th, hobkit::log::Capture& log, const FailureCase& c, Printed how,
                const std::string& hostPort = {}) {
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
  const std::string expected = withClosed(c.printed, hostPort);
  if (how == Printed::whole) {
    EXPECT_EQ(printed, expected);
  } else {
    EXPECT_EQ(printed.substr(0, expected.size()), expected) << printed;
  }
  EXPECT_EQ(status, c.status);
  if (!c.logged.empty()) {
    EXPECT_TRUE(log.contains(withClosed(c.logged, hostPort))) << "no log line holds: " << c.logged;
  }
  // A line that fails says why: at least one line at warning level or above.
  if (status == 1) {
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const hobkit::log::Record& r) { return r.level >= Level::warning; }))
        << "the line failed without a warning or error line";
  }
}

// Runs the case on a fresh host, every outside service at a port where nothing listens (a
// failure to reach it, at once); `prepare` runs on the host before the set-up lines.
void checkCase(const FailureCase& c, const std::function<void(quorvex::test::TestHost&)>& prepare = {}) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(closedPort());
  const std::string closed = "http://" + hostPort;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const char* name : {"QUORVEX_FINNHUB_URL", "QUORVEX_TRADIER_URL", "QUORVEX_YAHOO_URL",
                           "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_SEC_URL", "QUORVEX_SEC_DATA_URL",
                           "QUORVEX_CHIMEBOX_URL"})
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, closed));
  hobkit::log::Capture log;
  quorvex::test::TestHost th;
  if (prepare) prepare(th);
  expectLine(th, log, c, Printed::whole, hostPort);
}

class FailurePath : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailurePath, AnswersLogsAndSetsTheExitStatus) { checkCase(GetParam()); }

// ---- runs left going: a line that `expand` left going when another of its lines failed, a host
// task, a rule's firing. Each still runs when its line has ended; the host stops it as it goes
// (Host::stopRuns), and it ends as a stopped line does: a depth's subscription is closed, the
// scale-in routine cancels its order, a task leaves the list. Through the real commands.

struct LeftGoing {
  std::vector<std::string> lines;  // run in order on one host; the last one is judged
  int status = 0;                  // of the last line
  bool stepAfter = false;          // a market step after the lines (a rule fires)
  std::function<void(quorvex::test::TestHost&)> released;  // what the stopped run gave back
};

void depthClosed(quorvex::test::TestHost& th) {
  // A second cancel finds no depth subscription: the stopped run closed the one it opened.
  EXPECT_FALSE(th.sim().cancelMktDepth(ib::Stock("AAPL"), true));
}

TEST(RunsLeftGoing, AreStoppedCleanlyWhenTheHostStopsThem) {
  const LeftGoing cases[] = {
      {.lines = {"expand depth AAPL {0,5}"}, .status = 1, .released = depthClosed},
      {.lines = {"expand {depth,nosuch} AAPL 5"}, .status = 1, .released = depthClosed},
      {.lines = {"expand {expand,nosuch} depth AAPL 5"}, .status = 1, .released = depthClosed},
      // the scale-in routine: stopped before its order (still waiting for a quote), or after it
      {.lines = {"expand {scale,nosuch} AAPL 100 LMT @ 1"},
       .status = 1,
       .released = [](quorvex::test::TestHost& th) { EXPECT_TRUE(th.sim().openTrades().empty()); }},
      {.lines = {"scale AAPL 100 LMT @ 1"},
       .status = 0,
       .released =
           [](quorvex::test::TestHost& th) {
             ASSERT_EQ(th.sim().trades().size(), 1u);
             EXPECT_EQ(th.sim().trades().front()->orderStatus.status, ib::status::Cancelled);
             EXPECT_TRUE(th.sim().openTrades().empty());
           }},
      {.lines = {"expand {reporter,nosuch} AAPL"},
       .status = 1,
       .released = [](quorvex::test::TestHost& th) { EXPECT_TRUE(th->state().tasks().empty()); }},
      // a rule whose action runs a long line: the firing is left going
      {.lines = {"whenrule AAPL last > 0: depth AAPL 5"}, .status = 0, .stepAfter = true, .released = depthClosed},
  };
  for (const LeftGoing& c : cases) {
    SCOPED_TRACE(c.lines.back());
    hobkit::log::Capture log;
    quorvex::test::TestHost th;
    th.sim().step();
    const std::size_t before = th->dispatch().d.failures();
    for (const auto& line : c.lines) th.run(line);
    EXPECT_EQ(th->dispatch().d.failures() > before ? 1 : 0, c.status);
    if (c.stepAfter) th.sim().step();
    th->poll();
    ASSERT_GT(hobkit::stoppable::running(th->io()), 0u) << "nothing was left going";
    EXPECT_GT(th->stopRuns(), 0u);
    EXPECT_EQ(hobkit::stoppable::running(th->io()), 0u);
    c.released(th);
  }
}

// ---- the filings commands against an EDGAR that answers: each state of the service, its cases.
// (The stand-in client takes the place of the real one for every command run meanwhile.)

namespace edgar = quorvex::services::edgar;

// ACME (CIK 42) as the stand-in knows it, also by its CIK.
std::shared_ptr<testsupport::StandInEdgar> acmeEdgar() {
  auto fake = std::make_shared<testsupport::StandInEdgar>();
  fake->companies["ACME"] = testsupport::acmeCompany();
  fake->byCik["42"] = testsupport::acmeCompany();
  return fake;
}

// A 10-Q (the newest filing) whose XBRL data is `xbrl` (none: the filing has no XBRL data).
void addTenQ(testsupport::StandInEdgar& fake, std::shared_ptr<testsupport::StandInXbrl> xbrl) {
  edgar::Filing& f = fake.addFiling("0000000042-25-000010", "10-Q", std::move(xbrl));
  f.cik = "0000000042";
  f.filingDate = "2025-05-01";
  f.reportDate = "2025-03-31";
}
// XBRL data holding only an income statement: revenue of 5 million in one quarter.
std::shared_ptr<testsupport::StandInXbrl> incomeOnly() {
  auto x = std::make_shared<testsupport::StandInXbrl>();
  x->tables[edgar::StatementKind::Income] = testsupport::statementTable(
      edgar::kXbrlColumns, {"2025-03-31 (Q1)"},
      {{hobkit::Value({{"label", "Revenue"}, {"concept", "us-gaap_Revenues"}, {"level", 0}}), {5e6}}});
  return x;
}

// A Form 4 filing whose report lists one sale.
void addFormFour(testsupport::StandInEdgar& fake, const std::string& accession) {
  fake.addFiling(accession, "4");
  auto r = std::make_shared<testsupport::StandInOwnership>();
  r->documentType = "4";
  r->table = hobkit::frame::Frame(std::vector<std::string>(edgar::kTransactionColumns.begin(),
                                                           edgar::kTransactionColumns.end()));
  r->table.addRow(hobkit::Value({{"Date", "2025-03-05"}, {"Insider", "Doe Jane"}, {"Position", "CFO"},
                                 {"Transaction Type", "Sale"}, {"Code", "S"}, {"Shares", 100.0},
                                 {"Price", 10.0}, {"Value", 1000.0}, {"Remaining Shares", 900.0}}));
  fake.ownerships[accession] = r;
}

// A 13F-HR filing whose report holds `holdings` (Issuer, Value, Shares).
void addThirteenF(testsupport::StandInEdgar& fake,
                  const std::vector<std::tuple<std::string, double, double>>& holdings) {
  const std::string accession = "0000000042-25-000012";
  edgar::Filing& f = fake.addFiling(accession, "13F-HR");
  f.cik = "0000000042";
  f.filingDate = "2025-05-15";
  f.reportDate = "2025-03-31";
  auto r = std::make_shared<edgar::ThirteenF>();
  r->accessionNumber = accession;
  r->form = "13F-HR";
  r->filerName = "Acme Corp";
  r->reportPeriod = "2025-03-31";
  r->entryTotal = static_cast<std::int64_t>(holdings.size());
  r->totalValue = 1000;
  r->holdings = hobkit::frame::Frame(std::vector<std::string>(edgar::kHoldingColumns.begin(),
                                                              edgar::kHoldingColumns.end()));
  for (const auto& [issuer, value, shares] : holdings)
    r->holdings.addRow(hobkit::Value({{"Issuer", issuer}, {"Cusip", "000000AA1"}, {"Value", value},
                                      {"SharesPrnAmount", shares}, {"Type", "SH"}}));
  fake.thirteenFs[accession] = r;
}

struct EdgarState {
  std::string name;
  std::function<std::shared_ptr<testsupport::StandInEdgar>()> make;
  std::vector<FailureCase> cases;
};

const std::vector<EdgarState>& edgarStates() {
  static const std::vector<EdgarState> states = {
      {"ACME has filed a 10-Q, a Form 4 and a 13F-HR; no company facts",
       [] {
         auto fake = acmeEdgar();
         addTenQ(*fake, incomeOnly());
         addFormFour(*fake, "0000000042-25-000011");
         addThirteenF(*fake, {{"WIDGET CO", 1000.0, 10.0}});
         return fake;
       },
       {
           {.line = "sec acme",
            .printed = "{'symbol': 'ACME', 'periods': ['2025-03-31 (Q1)'], "
                        "'consolidated': {'Revenue': {'values': {'2025-03-31 (Q1)': 5.0}}}, 'segments': {}}",
            .status = 0},
           {.line = "sec NOPE",
            .printed = "{'error': \"Failed to fetch XBRL data: No company found for ticker 'NOPE'\"}",
            .logged = "[sec] Error in XBRL fetch for NOPE: No company found for ticker 'NOPE'", .status = 1},
           {.line = "sec ACME p4", .printed = "{'error': 'No facts found for ACME'}", .status = 1},
           {.line = "kpi-report ACME IS",
            .printed = "{'symbol': 'ACME', 'IS': {'period': '2025-03-31', "
                        "'metrics': {'Revenue': {'values': {'2025-03-31 (Q1)': 5.0}, 'unit': 'USD million'}}}}",
            .status = 0},
           {.line = "kpi-report ACME",
            .printed = "{'symbol': 'ACME', 'IS': {'period': '2025-03-31', "
                        "'metrics': {'Revenue': {'values': {'2025-03-31 (Q1)': 5.0}, 'unit': 'USD million'}}}, "
                        "'BS': {'error': 'BS not available in latest filing'}, "
                        "'CF': {'error': 'CF not available in latest filing'}}",
            .status = 1},
           {.line = "kpi-report ACME BS p4",
            .printed = "{'symbol': 'ACME', 'BS': {'error': 'No facts for BS'}}",
            .status = 1},
           {.line = "kpi-report NOPE",
            .printed = "{'error': \"Failed to get company NOPE: No company found for ticker 'NOPE'\"}",
            .status = 1},
           {.line = "fact-statement ACME IS p1",
            .printed = "{'symbol': 'ACME', 'IS': {'statement': 'Income Statement', 'period': '2025-03-31 (Q1)', "
                        "'line_count': 1, 'lines': [{'level': 0, 'label': 'Revenue', "
                        "'values': {'2025-03-31 (Q1)': 5.0}}]}}",
            .status = 0},
           {.line = "fact-statement ACME all p1",
            .printed = "{'symbol': 'ACME', 'IS': {'statement': 'Income Statement', 'period': '2025-03-31 (Q1)', "
                        "'line_count': 1, 'lines': [{'level': 0, 'label': 'Revenue', "
                        "'values': {'2025-03-31 (Q1)': 5.0}}]}, 'BS': {'error': 'Balance Sheet not available'}, "
                        "'CF': {'error': 'Cash Flow Statement not available'}}",
            .status = 1},
           {.line = "fact-statement ACME", .printed = "{'error': 'No company facts available'}", .status = 1},
           {.line = "fact-statement NOPE",
            .printed = "{'error': \"Failed to get company NOPE: No company found for ticker 'NOPE'\"}",
            .status = 1},
           {.line = "filing ACME 13F-HR",
            .printed = "{'symbol': 'ACME', 'count': 1, 'filings': [{'form': '13F-HR', 'filing_date': '2025-05-15', "
                        "'period_of_report': '2025-03-31', 'accession_number': '0000000042-25-000012', "
                        "'is_xbrl': False, 'is_inline_xbrl': False, 'size': 0, 'primary_document': ''}]}",
            .status = 0},
           // a form none of the filings is of fails, naming the forms there
           {.line = "filing ACME 8-K",
            .printed = "{'error': \"no 8-K filing among ACME's 3 recent filings; the forms there: 10-Q, 4, 13F-HR\"}",
            .logged = "[filing] Error for ACME: no 8-K filing among ACME's 3 recent filings", .status = 1},
           {.line = "filing ACME detail 0000000042-25-000012",
            .printed = "{'symbol': 'ACME', 'company': 'Acme Corp', 'cik': '0000000042', 'form': '13F-HR', "
                        "'filing_date': '2025-05-15', 'period_of_report': '2025-03-31', "
                        "'accession_number': '0000000042-25-000012', 'is_xbrl': False, "
                        "'url': 'http://{closed}/Archives/edgar/data/42/000000004225000012/0000000042-25-000012-index"
                        ".htm', 'exhibits': []}",
            .status = 0},
           {.line = "filing ACME detail 0000000042-25-999999",
            .printed = "{'error': 'Filing not found: 0000000042-25-999999'}",
            .status = 1},
           {.line = "filing NOPE",
            .printed = "{'error': \"Failed to get company NOPE: No company found for ticker 'NOPE'\"}",
            .logged = "[filing] Failed to get company NOPE: No company found for ticker 'NOPE'", .status = 1},
           {.line = "insider-deals ACME",
            .printed = "{'symbol': 'ACME', 'count': 1, 'trades': [{'transaction_type': 'Sale', 'code': 'S', "
                        "'shares': 100, 'price': 10.0, 'value': 1000.0, 'date': '2025-03-05', 'insider': 'Doe Jane', "
                        "'position': 'CFO', 'remaining_shares': 900}]}",
            .status = 0},
           {.line = "insider-deals NOPE",
            .printed = "{'error': \"Failed to get company NOPE: No company found for ticker 'NOPE'\"}",
            .status = 1},
           {.line = "investors 42",
            .printed = "{'manager': 'Acme Corp', 'cik': '42', 'report_period': '2025-03-31', 'total_holdings': 1, "
                        "'total_value': 1000, 'count': 1, 'holdings': [{'issuer': 'WIDGET CO', 'ticker': '', "
                        "'cusip': '000000AA1', 'value': 1000, 'shares': 10.0, 'pct_portfolio': 100.0, "
                        "'put_call': ''}]}",
            .status = 0},
           {.line = "investors 42 changes",
            .printed = "{'error': 'Previous quarter holdings unavailable for comparison'}",
            .status = 1},
           {.line = "investors NOPE", .printed = "{'error': 'Could not resolve CIK from: NOPE'}", .status = 1},
           {.line = "investors 7",
            .printed = "{'error': \"Failed to get company for CIK 7: No company found for CIK '7'\"}",
            .status = 1},
       }},
      {"ACME has filed nothing",
       [] { return acmeEdgar(); },
       {
           {.line = "sec ACME", .printed = "{'error': 'No filings found for ACME'}", .status = 1},
           {.line = "kpi-report ACME CF",
            .printed = "{'symbol': 'ACME', 'CF': {'error': 'No filing found for CF'}}",
            .status = 1},
           {.line = "fact-statement ACME BS p1", .printed = "{'error': 'No filing found'}", .status = 1},
           {.line = "filing ACME", .printed = "{'symbol': 'ACME', 'count': 0, 'filings': []}", .status = 0},
           {.line = "insider-deals ACME", .printed = "{'symbol': 'ACME', 'count': 0, 'trades': []}", .status = 0},
           {.line = "investors 42", .printed = "{'error': 'No 13F filings found for CIK 42'}", .status = 1},
       }},
      {"ACME's documents hold nothing usable: a 10-Q without XBRL data, company facts without periods, "
       "six Form 4 reports that cannot be read, a 13F-HR without holdings",
       [] {
         auto fake = acmeEdgar();
         addTenQ(*fake, nullptr);
         for (int i = 0; i < 6; ++i) {
           const std::string accession = "0000000042-25-00002" + std::to_string(i);
           fake->addFiling(accession, "4");
           fake->failingDocs.insert(accession);
         }
         addThirteenF(*fake, {});
         fake->factsData = std::make_shared<testsupport::StandInFacts>();
         fake->factsData->tables[edgar::StatementKind::Income] = testsupport::statementTable(
             edgar::kFactsColumns, {}, {{hobkit::Value({{"label", "Revenue"}, {"depth", 0}}), {}}});
         return fake;
       },
       {
           {.line = "sec ACME", .printed = "{'error': 'No XBRL data for ACME'}", .status = 1},
           {.line = "sec ACME p4", .printed = "{'error': 'No period columns found for ACME'}", .status = 1},
           // a kind's error is the line's error line
           {.line = "kpi-report ACME IS",
            .printed = "{'symbol': 'ACME', 'IS': {'error': 'No XBRL data for IS'}}",
            .logged = "[kpi-report] IS: No XBRL data for IS", .status = 1},
           {.line = "kpi-report ACME IS p4",
            .printed = "{'symbol': 'ACME', 'IS': {'error': 'No period columns found'}}",
            .status = 1},
           {.line = "fact-statement ACME IS p1", .printed = "{'error': 'No XBRL data'}", .status = 1},
           {.line = "fact-statement ACME IS",
            .printed = "{'symbol': 'ACME', 'IS': {'error': 'No period columns'}}",
            .status = 1},
           {.line = "insider-deals ACME",
            .printed = "{'error': 'Failed to read Form 4 filings of ACME: 6 could not be read'}",
            .logged = "[insider-deals] Too many parse errors, stopping", .status = 1},
           {.line = "investors 42", .printed = "{'error': 'No holdings data in 13F filing'}", .status = 1},
       }},
      {"ACME's statements cannot be read, nor its 13F holdings' values",
       [] {
         auto fake = acmeEdgar();
         auto x = incomeOnly();
         x->failing.insert(edgar::StatementKind::Income);
         addTenQ(*fake, x);
         addThirteenF(*fake, {{"WIDGET CO", std::numeric_limits<double>::infinity(), 10.0}});
         return fake;
       },
       {
           {.line = "sec ACME",
            .printed = "{'error': 'Failed to fetch single period data: statement tree broken'}",
            .logged = "[sec] Error in single period fetch for ACME: statement tree broken", .status = 1},
           {.line = "kpi-report ACME IS",
            .printed = "{'symbol': 'ACME', 'IS': {'error': 'statement tree broken'}}",
            .logged = "[kpi-report] Error in single period IS: statement tree broken", .status = 1},
           {.line = "fact-statement ACME IS p1",
            .printed = "{'symbol': 'ACME', 'IS': {'error': 'statement tree broken'}}",
            .logged = "[fact-statement] Error fetching IS: statement tree broken", .status = 1},
           {.line = "investors 42",
            .printed = "{'error': 'cannot convert float infinity to integer'}",
            .logged = "[investors] Error formatting data: ", .status = 1},
       }},
      {"EDGAR answers every filing list and the company facts with an error",
       [] {
         auto fake = acmeEdgar();
         fake->failingLists = {"", "10-Q", "10-K", "4", "13F-HR"};
         fake->failFacts = true;
         return fake;
       },
       {
           {.line = "sec ACME",
            .printed = "{'error': 'Failed to fetch XBRL data: submissions unreachable'}",
            .logged = "[sec] Error in XBRL fetch for ACME: submissions unreachable", .status = 1},
           {.line = "sec ACME p4",
            .printed = "{'error': 'Failed to fetch multi-period data: companyfacts: status 500'}",
            .logged = "[sec] Error fetching multi-period data for ACME: companyfacts: status 500", .status = 1},
           {.line = "kpi-report ACME IS",
            .printed = "{'symbol': 'ACME', 'IS': {'error': 'submissions unreachable'}}",
            .logged = "[kpi-report] Error in single period IS: submissions unreachable", .status = 1},
           {.line = "kpi-report ACME IS p4",
            .printed = "{'symbol': 'ACME', 'IS': {'error': 'companyfacts: status 500'}}",
            .logged = "[kpi-report] Error in multi period IS: companyfacts: status 500", .status = 1},
           {.line = "fact-statement ACME IS p1",
            .printed = "{'error': 'submissions unreachable'}",
            .logged = "[fact-statement] Error for ACME: submissions unreachable", .status = 1},
           {.line = "filing ACME",
            .printed = "{'error': 'submissions unreachable'}",
            .logged = "[filing] Error for ACME: submissions unreachable", .status = 1},
           {.line = "insider-deals ACME",
            .printed = "{'error': 'Failed to get Form 4 filings: submissions unreachable'}",
            .status = 1},
           {.line = "investors 42",
            .printed = "{'error': 'Failed to load 13F data: submissions unreachable'}",
            .logged = "[investors] Failed to load 13F for CIK 42: submissions unreachable", .status = 1},
       }},
  };
  return states;
}

TEST(FilingCommandsAgainstEdgar, AnswerLogAndSetTheExitStatus) {
  struct Restore {
    ~Restore() { quorvex::cmds::quotes::setEdgarFactory({}); }
  } restore;
  for (const EdgarState& state : edgarStates()) {
    for (const FailureCase& c : state.cases) {
      SCOPED_TRACE(state.name + ": " + c.line);
      auto fake = state.make();
      quorvex::cmds::quotes::setEdgarFactory([fake](const quorvex::cmds::IOp&) { return fake; });
      checkCase(c);
    }
  }
}

std::string caseName(const ::testing::TestParamInfo<FailureCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char ch : info.param.line) name += hobkit::text::isAsciiAlnum(ch) ? ch : '_';
  return name.substr(0, 60);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, FailurePath, ::testing::ValuesIn(allCases()), caseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FailurePath);

// ---------------------------------------------------------------- quotes and trading: lines that
// need more than a fresh host: the market moved, the fundamental module, a working directory for
// the strikes file, short depth waits, or a Yahoo Finance stand-in that answers. Long answers are
// pinned by their beginning only (Printed::start).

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
  th.sim().step();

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

// ---------------------------------------------------------------- utilities with a live stand-in
// Cases that need more than lines to set up: a Finnhub stand-in answering on loopback, or an
// account value taken away.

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
  for (const auto& c : cases) checkCase(c);

  // An error the service answers itself, with status 200, is no calendar either.
  finnhub.on("/economic", testsupport::HttpServer::Reply::json(R"({"error": "from the service"})"));
  checkCase({.line = "calendar econ", .printed = "{'error': 'from the service'}", .status = 1, .env = env});
}

// ---------------------------------------------------------------- the program: a failed line
// says why on standard error, one line at warning or error level, and the status is 1; nothing
// to do is done (status 0).
TEST(FailingLinesAtTheProgram, SayWhyOnStandardError) {
  struct Line {
    std::vector<std::string> lines;  // run in order by one program; the last one is judged
    int status;
    std::string says;  // a text of standard error
  };
  const Line cases[] = {
      {{"clear bogus"}, 1, "[clear] 'bogus' is no mode"},
      {{"clear opts"}, 1, "[clear] 'opts' is no mode: use highlow, pnl, noquote, opt (options), exp (expired)"},
      {{"info :9"}, 1, "[:9] No such row: the quote list is empty"},
      {{"alert AAPL on nonbar"}, 1, "[alert] data: 'nonbar' rejected: only level-breach alerts by bar length"},
      {{"tintset fg:notacolour"}, 1, "[tintset] 'fg:notacolour' is no style word the toolbar can draw"},
      {{"flow-meter AAPL 7w"}, 1, "'7w' rejected: no such period; use 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo or 1y"},
      {{"depth AAPL 0"}, 1, "the number of snapshots is a whole number from 1 to 299"},
      {{"fast SPY c 0.01 0 0 0 0"}, 1, "$0.01 buys no contract: "},
      {{"add AAPL", "alias clear-quotes"}, 0, "No matching symbols found?"},
      {{"sec AAPL 2024 q5"}, 1, "'q5' is no quarter (q1-q4) or periods word (p1, p4, p8, ..., all)"},
      {{"kpi-report AAPL IS px"}, 1, "'px' is no periods word (p1, p4, p8, ..., all)"},
      {{"scale AAPL 10 LMT @ 150 tikhigh=1"}, 1, "unknown setting 'tikhigh=1'; scale takes ticklow, tickhigh"},
      {{"gadd alpha AAPL MSFT", "gsave alpha IBMX"}, 1,
       "[alpha] No symbol the broker knows among IBMX; the group is left as it was"},
  };
  testsupport::ScratchDir dir;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
  testsupport::ProgramEnv env = {{"QUORVEX_DATA_DIR", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"NO_COLOR", "1"}};
  for (const char* name : {"QUORVEX_YAHOO_URL", "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_SEC_URL", "QUORVEX_SEC_DATA_URL"})
    env.push_back({name, closed});
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const auto at = dir.path() / std::to_string(run++);
    std::filesystem::create_directories(at / "run");
    std::vector<std::string> args = {"--data-dir", (at / "data").string()};
    for (const auto& line : c.lines) args.insert(args.end(), {"-c", line});
    const auto r = testsupport::runProgram(std::filesystem::path(QUORVEX_BIN_DIR) / "quorvex", args, at / "run", env);
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status == 1) {
      EXPECT_TRUE(r.err.find(" error ") != std::string::npos || r.err.find(" warning ") != std::string::npos)
          << r.err;
    }
  }
}

TEST(UtilityFailurePath, CashWithoutAnAccountValueFails) {
  checkCase({.line = "cash", .logged = "[cash] Command failed", .status = 1},
                   [](quorvex::test::TestHost& th) { th->state().accountStatus.erase("NetLiquidation"); });
}

}  // namespace
