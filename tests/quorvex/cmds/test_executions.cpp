// executions: the joined fills table, its summary rows, the filters and keywords, the per-order
// table and the profit tables per half hour and per trading day. Most cases hand the command a
// prepared list of fills through a broker that stands in for the simulated one (times, client
// ids and profits the market would not produce on demand); one case runs on the simulated
// market itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/text.hpp"
#include "ib/records.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/base.hpp"
#include "quorvex/cmds/portfolio/executions.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;
using hobkit::frame::col2;
using hobkit::log::Level;
using host::Clock;
namespace portfolio = cmds::portfolio;

using testsupport::kNaN;

// The simulated broker with its fills replaced by a prepared list; a reload counts and may
// bring a different list.
class FillsBroker : public ib::SimBroker {
 public:
  using SimBroker::SimBroker;
  // Returns a copy of the prepared list, so the command can sort or filter what it gets without
  // changing the next run's input.
  std::vector<ib::FillRecord> fills() const override { return list; }
  // Replaces the list before returning it, so the awaited result and a later fills() call agree.
  // With afterReload empty the list stays as it was and the counter alone shows that a reload took
  // place.
  boost::asio::awaitable<std::vector<ib::FillRecord>> reqExecutionsAsync() override {
    ++reloads;
    if (afterReload) list = *afterReload;
    co_return list;
  }
  std::vector<ib::FillRecord> list;
  std::optional<std::vector<ib::FillRecord>> afterReload;
  int reloads = 0;
};

// Leaves the multiplier unset on purpose: the stock rows check that a contract without one is
// totalled with a factor of 1.
ib::Contract stockContract(const char* symbol, std::int64_t conId) {
  ib::Contract c = ib::Stock(symbol);
  c.conId = conId;
  c.localSymbol = symbol;
  c.tradingClass = "NMS";
  return c;
}
// Carries the multiplier as the text "100", which the total column has to turn into a number: 2
// contracts at 1.23 give 246.00.
ib::Contract spyCall() {
  ib::Contract c = ib::Option("SPY", "20240412", 520.0, "C", "SMART", "SPY", "100");
  c.conId = 900;
  c.localSymbol = "SPY   240412C00520000";
  return c;
}

// An aggregate filled by position in the tests, so the order of the fields matters: a new field
// belongs at the end, or the existing lists silently shift their numbers. The defaults describe a
// fill by client 7, the same id the fixture gives its own console.
struct FillSpec {
  ib::Contract contract;
  Clock::time_point time;
  const char* side;
  double shares;
  double price;
  int clientId = 7;
  std::int64_t orderId = 11;
  double commission = 1.0;
  double pnl = 0.0;
  // NaN marks "not given", because 0 or a negative number could be a real price for some contract.
  double avgPrice = kNaN;  // the price unless given
};

// Builds a full record from a spec. The counter is static, so execution ids stay distinct across
// calls within the test process, and the commission report repeats the id of its execution.
ib::FillRecord fill(const FillSpec& s) {
  static int serial = 0;
  ib::FillRecord f;
  f.contract = s.contract;
  f.execution.execId = "E" + std::to_string(++serial);
  f.execution.time = s.time;
  f.execution.exchange = "ARCA";  // the contract's exchange is the one shown
  f.execution.side = s.side;
  f.execution.shares = s.shares;
  // Each fill reports just its own shares as the cumulative quantity, even when several fills
  // belong to one order. Tests with partial fills therefore must not expect cumQty to grow.
  f.execution.cumQty = s.shares;
  f.execution.price = s.price;
  // A separate average price lets a test tell apart the two prices: the price column shows one,
  // the total is computed from the other.
  f.execution.avgPrice = std::isnan(s.avgPrice) ? s.price : s.avgPrice;
  f.execution.clientId = s.clientId;
  f.execution.orderId = s.orderId;
  f.commissionReport.execId = f.execution.execId;
  f.commissionReport.commission = s.commission;
  f.commissionReport.realizedPNL = s.pnl;
  f.time = s.time;
  return f;
}

// A wall clock time in New York in April 2024, when the zone is at UTC-4. The half hour labels
// ending in -04:00 rely on that month.
Clock::time_point et(unsigned d, unsigned h, unsigned mi, unsigned s = 0) { return Clock::fromEastern(2024, 4, d, h, mi, s); }

// The order is part of the check: the keys of each result row are compared with this list as a
// sequence, so moving a column in the command means moving it here.
const std::vector<std::string> kColumns{
    "clientId", "secType", "conId", "symbol", "conDate", "right", "strike", "date", "exchange",
    "tradingClass", "localSymbol", "time", "orderId", "side", "shares", "cumQty", "price", "total",
    "realizedPNL", "RPNL_each", "commission", "c_each", "c_pct", "c_pct_RPNL", "dayProfit"};
// In the order in which the rows follow the fills. A summary row's index is the number of fills
// plus its position here.
const std::vector<std::string> kSummaryNames{"sum", "sum-buy", "sum-sell", "profit", "med", "mean"};

// Runs the command against a second set of host objects, separate from those of the base fixture,
// so the tests can swap the fills and the client id. The tests read output back through the tables
// and log captured by the base.
class ExecutionsTest : public HostTest {
 protected:
  // Automatic ticking is off, so the simulated market does not move by itself while a prepared
  // list is being reported.
  ExecutionsTest() {
    ib::SimOptions options;
    options.autoTick = false;
    broker = std::make_unique<FillsBroker>(th->io().get_executor(), options);
    // The console's client id is 7 and its clock stands still, which keeps results independent of
    // the day the tests run. Cases that need another console overwrite own->clientId.
    own = std::make_unique<host::State>(th->io().get_executor(), *broker, th->cache(), 7,
                                        Clock::fixed(defaultTestTime()));
    // The callback wires up each operation the dispatcher hands it. Operations that are not an IOp
    // fail the cast and are left alone.
    dispatch = std::make_unique<hobkit::dispatch::Dispatch>(cmds::CMD_TABLE(), [this](hobkit::dispatch::Op& op) {
      if (auto* iop = dynamic_cast<cmds::IOp*>(&op)) {
        // These are plain pointers into the fixture's objects, so an operation must not outlive
        // the fixture.
        iop->state = own.get();
        iop->ib = broker.get();
        iop->cache = &th->cache();
      }
    });
  }

  // Runs a line against the prepared fills.
  Value exec(std::string line) { return th->wait(dispatch->runop(std::move(line))); }
  // Replaces the previous list and keeps the given order, which lets a test hand over unsorted
  // fills. It does not touch afterReload.
  void give(const std::vector<FillSpec>& specs) {
    broker->list.clear();
    for (const auto& s : specs) broker->list.push_back(fill(s));
  }

  // Finds the first captured table with exactly this title, suffix included. The reference points
  // into the capture, so it must not be used after tables.clear(). A missing title records a
  // failure and yields an empty frame, which keeps the return value valid; callers that index into
  // it should check the size first.
  const hobkit::frame::Frame& printed(const std::string& title) {
    for (const auto& t : tables.tables())
      if (t.title == title) return t.frame;
    ADD_FAILURE() << "no table titled " << title;
    static hobkit::frame::Frame none;
    return none;
  }
  static std::string labelText(const hobkit::frame::Frame& f, std::size_t row) {
    return hobkit::frame::cellText(f.label(row));
  }
  // Falls back to row 0 after recording a failure, so the checks that follow may report further
  // mismatches; the "no row" message is the one to read first.
  static std::size_t rowLabelled(const hobkit::frame::Frame& f, const std::string& label) {
    for (std::size_t r = 0; r < f.size(); ++r)
      if (labelText(f, r) == label) return r;
    ADD_FAILURE() << "no row " << label;
    return 0;
  }

  // Declaration order matters: own is built from *broker, and operations receive pointers to both.
  // Members are destroyed in reverse, so the dispatcher goes first and the broker last.
  std::unique_ptr<FillsBroker> broker;
  std::unique_ptr<host::State> own;
  std::unique_ptr<hobkit::dispatch::Dispatch> dispatch;
};

// ---------------------------------------------------------------- the executions table

TEST_F(ExecutionsTest, EachFillBecomesOneRowOfTheShownColumns) {
  give({
      // an option: total from the average price (not the price) times the multiplier text
      {spyCall(), et(10, 9, 30), "BOT", 2, 1.25, 7, 11, 1.30, 0.0, 1.23},
      // a stock without multiplier text; client id 0 and order id 0 shown empty; a closing
      // fill whose profit plus twice the commission is 0 (the share of profit is infinite)
      {stockContract("AAPL", 101), et(10, 9, 31, 5), "SLD", 100, 50.005, 0, 0, 2.0, -4.0},
  });
  const Value r = exec("executions");
  ASSERT_TRUE(r.is_array()) << r.dump();
  // Two fills plus the six summary rows, which come back in the same array.
  ASSERT_EQ(r.size(), 2u + kSummaryNames.size());
  for (const auto& row : r) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    EXPECT_EQ(keys, kColumns);  // no row label among them
  }
  const Value& opt = r[0];
  EXPECT_EQ(opt["clientId"], "7");
  EXPECT_EQ(opt["secType"], "OPT");
  // The contract id stays a number, while client and order ids are text so that 0 can be shown as
  // an empty cell.
  EXPECT_EQ(opt["conId"], 900);
  EXPECT_EQ(opt["symbol"], "SPY");
  EXPECT_EQ(opt["conDate"], "20240412");
  EXPECT_EQ(opt["right"], "C");
  EXPECT_EQ(opt["strike"], 520.0);
  EXPECT_EQ(opt["date"], "2024-04-10");
  EXPECT_EQ(opt["exchange"], "SMART");
  EXPECT_EQ(opt["tradingClass"], "SPY");
  EXPECT_EQ(opt["localSymbol"], "SPY   240412C00520000");
  EXPECT_EQ(opt["time"], "09:30:00");
  EXPECT_EQ(opt["orderId"], "11");
  EXPECT_EQ(opt["side"], "BOT");
  EXPECT_EQ(opt["shares"], "2.00");
  EXPECT_EQ(opt["cumQty"], 2.0);
  EXPECT_EQ(opt["price"], "1.25");
  // 2 x 1.23 x 100 = 246.00. Using the price of 1.25 instead would give 250.00.
  EXPECT_EQ(opt["total"], "246.00");
  EXPECT_EQ(opt["realizedPNL"], "0.00");
  EXPECT_EQ(opt["RPNL_each"], "0.00");
  EXPECT_EQ(opt["commission"], "1.30");
  // 1.30 of commission spread over 2 contracts.
  EXPECT_EQ(opt["c_each"], "0.65");
  EXPECT_EQ(opt["c_pct"], "0.01");  // 1.30 / 247.30
  EXPECT_EQ(opt["c_pct_RPNL"], "1.00");
  EXPECT_EQ(opt["dayProfit"], "0.00");

  const Value& stk = r[1];
  EXPECT_EQ(stk["clientId"], "");
  EXPECT_EQ(stk["orderId"], "");
  EXPECT_EQ(stk["total"], "5,000.50");  // multiplier 1
  // The loss per share: -4.00 / 100.
  EXPECT_EQ(stk["RPNL_each"], "-0.04");
  // -4.00 + 2 x 2.00 = 0 is the divisor here. The division is allowed to give infinity and the
  // cell shows it as text instead of failing the run.
  EXPECT_EQ(stk["c_pct_RPNL"], "inf");
  // The running profit so far: 0.00 from the option, then -4.00.
  EXPECT_EQ(stk["dayProfit"], "-4.00");
  EXPECT_EQ(stk["time"], "09:31:05");
}

// The tie at 10:00 is set up so that client order and order id order disagree: client 3 has order
// 14, client 9 has order 12. Sorting by order id would therefore fail the test.
TEST_F(ExecutionsTest, RowsSortByTimeThenClientAndProfitRunsAcrossTradingDays) {
  const auto aapl = stockContract("AAPL", 101);
  // Given out of order; two fills at the same instant from clients 9 and 3.
  give({
      {aapl, et(11, 10, 0), "SLD", 10, 52, 7, 13, 1, 20.0},
      {aapl, et(10, 10, 0), "SLD", 10, 51, 9, 12, 1, 10.0},
      {aapl, et(10, 10, 0), "BOT", 10, 50, 3, 14, 1, 0.0},
      {aapl, et(10, 9, 45), "BOT", 10, 50, 7, 11, 1, 0.0},
  });
  const Value r = exec("executions");
  ASSERT_TRUE(r.is_array());
  std::vector<std::string> order, profit;
  // Stops after the four fills, because the summary rows that follow have no order id or running
  // profit to compare.
  for (std::size_t i = 0; i < 4; ++i) {
    order.push_back(r[i]["orderId"]);
    profit.push_back(r[i]["dayProfit"]);
  }
  // 09:45 comes first, then the two fills at 10:00 with client 3 ahead of client 9, then the next
  // day's fill.
  EXPECT_EQ(order, (std::vector<std::string>{"11", "14", "12", "13"}));
  // Not reset at the next trading day.
  EXPECT_EQ(profit, (std::vector<std::string>{"0.00", "0.00", "10.00", "30.00"}));
}

// One buy and one sell of different sizes make the sum, buy, sell and profit rows all differ, so a
// mix-up between them shows.
TEST_F(ExecutionsTest, SummaryRowsFollowTheFills) {
  const auto aapl = stockContract("AAPL", 101);
  give({
      {aapl, et(10, 9, 30), "BOT", 100, 50, 7, 11, 1.0},        // total 5000, 0.01 a share
      {aapl, et(10, 9, 40), "SLD", 200, 25.5, 7, 12, 6.0, 100},  // total 5100, 0.03 a share
  });
  const Value r = exec("executions");
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 8u);
  // Turns a name into its row: the 2 skips the fills, so the lambda fits only a list of two fills.
  // "profit", at position 3, is r[5].
  auto row = [&](const std::string& name) -> const Value& {
    const auto at = std::find(kSummaryNames.begin(), kSummaryNames.end(), name) - kSummaryNames.begin();
    return r[2 + at];
  };
  struct Cell {
    const char* row;
    const char* column;
    const char* text;
  };
  // The rows build on one another, so their order of computation changes the numbers. "profit" is
  // sells minus buys: total 5100 - 5000 = 100, price 25.5 - 50 = -24.50. For the price median, the
  // sorted values are -24.5, 25.5, 25.5, 50, 50, 75.5, and the middle pair gives 37.75. That
  // median then becomes the seventh value of the mean: 239.75 / 7 = 34.25.
  const Cell cells[] = {
      {"sum", "shares", "300.00"},     {"sum", "total", "10,100.00"},    {"sum", "commission", "7.00"},
      {"sum", "price", "75.50"},       {"sum-buy", "total", "5,000.00"}, {"sum-buy", "shares", "100.00"},
      {"sum-sell", "total", "5,100.00"}, {"sum-sell", "commission", "6.00"},
      {"profit", "total", "100.00"},   {"profit", "price", "-24.50"},    {"profit", "shares", ""},
      // medians over the fills and the four rows above: shares 100 200 300 100 200; c_each over
      // the fills only (0.01, 0.03); price 50 25.5 75.5 50 25.5 -24.5
      {"med", "shares", "200.00"},     {"med", "c_each", "0.02"},        {"med", "price", "37.75"},
      {"med", "total", ""},  // a price cell a summary row does not set is empty, like any missing cell
      // means with "med" included: shares 1100 / 6, price 239.75 / 7
      {"mean", "shares", "183.33"},    {"mean", "price", "34.25"},       {"mean", "c_each", "0.02"},
  };
  for (const auto& c : cells) EXPECT_EQ(row(c.row)[c.column], c.text) << c.row << " " << c.column;
  // Cells the summary rows do not set: -1 for the contract id, otherwise empty text.
  for (const auto& name : kSummaryNames) {
    // This column holds integers, so an unset cell needs a number as its marker.
    EXPECT_EQ(row(name)["conId"], -1) << name;
    EXPECT_EQ(row(name)["symbol"], "") << name;
    EXPECT_EQ(row(name)["side"], "") << name;
  }
  // The printed table carries the summary rows under their names.
  const auto& shown = printed("Execution Summary");
  ASSERT_EQ(shown.size(), 8u);
  for (std::size_t i = 0; i < kSummaryNames.size(); ++i) EXPECT_EQ(labelText(shown, 2 + i), kSummaryNames[i]);
}

// Puts the unknown profit between two known ones, so the test sees both its own row and what it
// does to the row after it.
TEST_F(ExecutionsTest, UnknownProfitStaysUnknownAndCountsAsClosing) {
  const auto aapl = stockContract("AAPL", 101);
  give({
      {aapl, et(10, 9, 31), "SLD", 10, 50, 7, 11, 1, 5.0},
      {aapl, et(10, 9, 32), "SLD", 10, 50, 7, 12, 1, kNaN},
      {aapl, et(10, 9, 33), "SLD", 10, 50, 7, 13, 1, 7.0},
  });
  const Value r = exec("executions");
  ASSERT_TRUE(r.is_array());
  EXPECT_EQ(r[1]["realizedPNL"], "nan");
  EXPECT_EQ(r[1]["RPNL_each"], "nan");
  EXPECT_EQ(r[1]["dayProfit"], "nan");
  // 5.00 + 7.00. A plain running sum would carry NaN forward into this row and the rows after it.
  EXPECT_EQ(r[2]["dayProfit"], "12.00");  // the unknown profit adds nothing
  const auto& day = printed("Profit by Half Hour for Trading Day 2024-04-10");
  // The three fills share the half hour from 09:30, which leaves one time row and the "sum" row.
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day.at(0, col2("realizedPNL", "sum")), "12.00");
  // Three separate orders count as closing, the one with the unknown profit included. It is
  // neither a profit nor a loss, hence 2 and 0 in the next two counts.
  EXPECT_EQ(day.at(0, col2("closing", "nunique")), 3);
  EXPECT_EQ(day.at(0, col2("profit", "count")), 2);
  EXPECT_EQ(day.at(0, col2("loss", "count")), 0);
}

// Written with two decimals, 1e300 would fill a cell with about 300 digits and stretch the printed
// table accordingly.
TEST_F(ExecutionsTest, HugeAmountsShowInScientificNotationNotDigitByDigit) {
  const auto aapl = stockContract("AAPL", 101);
  // A profit no market makes, over half a share: its share of profit is twice as large.
  give({{aapl, et(10, 9, 31), "SLD", 0.5, 50, 7, 11, 1, 1e300}});
  const Value r = exec("executions");
  ASSERT_TRUE(r.is_array());
  EXPECT_EQ(r[0]["realizedPNL"], "1.000000e+300");
  // 1e300 / 0.5 shares = 2e300, still within the range of a double.
  EXPECT_EQ(r[0]["RPNL_each"], "2.000000e+300");
  EXPECT_EQ(r[0]["dayProfit"], "1.000000e+300");
  EXPECT_EQ(r[0]["price"], "50.00");  // ordinary amounts as ever
  EXPECT_EQ(r[0]["total"], "25.00");
  EXPECT_EQ(printed("Profit by Trading Day").at(0, col2("totalProfit", "")), "1.000000e+300");
  // No printed table spells a number out: no cell holds a run of more than 16 digits.
  ASSERT_FALSE(tables.tables().empty());
  for (const auto& t : tables.tables()) {
    std::size_t run = 0, longest = 0;
    // Measures the longest unbroken run of digits in the table's text; a character that is not a
    // digit sets the run back to 0. For "12,345" the longest run is 3.
    for (char ch : t.text) longest = std::max(longest, run = hobkit::text::isAsciiDigit(ch) ? run + 1 : 0);
    EXPECT_LE(longest, 16u) << t.title;
  }
}

// ---------------------------------------------------------------- words, filters and keywords

TEST_F(ExecutionsTest, KeywordsAndSymbolsChooseTheFills) {
  give({
      {stockContract("AAPL", 101), et(10, 9, 31), "BOT", 10, 50, 7, 11},
      {stockContract("MSFT", 102), et(10, 9, 32), "BOT", 10, 300, 7, 12},
      {stockContract("AAPL", 101), et(10, 9, 33), "BOT", 10, 50, 9, 31},
      {spyCall(), et(10, 9, 34), "BOT", 1, 2, 9, 32},
  });
  struct Case {
    const char* line;
    int clientId;                       // this console's
    std::vector<std::string> orders;    // order ids of the rows shown; empty: the run ends with false
    const char* suffix;                 // of every title
    int reloads;
    const char* noHistory;              // the log line when nothing is left
  };
  // Keywords work in any letter case and by short forms: :r, :refresh and :UPD reload, while :s,
  // :self, :Mine and :m keep this console's fills. Symbols are uppercased. Titles list them sorted
  // with commas, even one without fills, so "xyz aapl" gives "AAPL, XYZ"; the log line puts them
  // in brackets with spaces.
  const Case cases[] = {
      {"executions", 7, {"11", "12", "31", "32"}, "", 0, nullptr},
      {"executions aapl msft", 7, {"11", "12", "31"}, " Filtered for: AAPL, MSFT", 0, nullptr},
      {"executions :r", 7, {"11", "12", "31", "32"}, "", 1, nullptr},
      {"executions :refresh :self", 7, {"11", "12"}, "", 1, nullptr},
      {"executions :self spy", 9, {"32"}, " Filtered for: SPY", 0, nullptr},
      {"executions :Mine aapl :UPD", 9, {"31"}, " Filtered for: AAPL", 1, nullptr},
      {"executions :m", 5, {}, "", 0, "[] No execution history found!"},
      {"executions XYZ :s", 7, {}, "", 0, "[XYZ] No execution history found!"},
      {"executions xyz aapl", 7, {"11", "31"}, " Filtered for: AAPL, XYZ", 0, nullptr},
      {"executions qqq xyz", 7, {}, "", 0, "[QQQ XYZ] No execution history found!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The broker and dispatcher are shared by all cases, so the client id, the reload counter and
    // both captures are set afresh here. Without that, a case would see the tables and messages of
    // the one before.
    own->clientId = c.clientId;
    broker->reloads = 0;
    tables.clear();
    log.clear();
    const Value r = exec(c.line);
    EXPECT_EQ(broker->reloads, c.reloads);
    if (c.orders.empty()) {
      // False means that fills exist but the filters left none. This differs from the null
      // returned when there are no fills at all.
      EXPECT_EQ(r, Value(false));
      EXPECT_EQ(log.messages(Level::info), std::vector<std::string>{c.noHistory});
      EXPECT_TRUE(tables.tables().empty());
      continue;
    }
    ASSERT_TRUE(r.is_array());
    // Checked before the loop below, which indexes one row per expected order; the 6 are the
    // summary rows.
    ASSERT_EQ(r.size(), c.orders.size() + 6);
    std::vector<std::string> orders;
    for (std::size_t i = 0; i < c.orders.size(); ++i) orders.push_back(r[i]["orderId"]);
    EXPECT_EQ(orders, c.orders);
    const std::string s = c.suffix;
    // Compares the whole list of titles, so an extra, missing or reordered table fails, as does a
    // title without the suffix.
    EXPECT_EQ(tables.titles(), (std::vector<std::string>{"Execution Summary" + s,
                                                          "Profit by Half Hour for Trading Day 2024-04-10" + s,
                                                          "Profit by Trading Day" + s,
                                                          "Execution Summary by Complete Order" + s}));
  }
}

// Starts with one fill and lets the reload bring a second. A command that took its fills first and
// reloaded afterwards would return 7 rows instead of 8.
TEST_F(ExecutionsTest, FillsAreReadAfterTheReload) {
  give({{stockContract("AAPL", 101), et(10, 9, 31), "BOT", 10, 50, 7, 11}});
  // A copy of the list, so adding the second fill leaves the broker's current list at one until
  // the reload.
  broker->afterReload = broker->list;
  broker->afterReload->push_back(fill({stockContract("AAPL", 101), et(10, 9, 35), "SLD", 10, 51, 7, 12}));
  const Value r = exec("executions :u");
  ASSERT_TRUE(r.is_array());
  EXPECT_EQ(r.size(), 2u + 6);
}

// give() is not called, so the list is empty and stays empty through the reload. The symbol filter
// makes sure that the empty list is noticed before filtering, which would end in false.
TEST_F(ExecutionsTest, NoFillAtAllEndsWithoutResultOrTable) {
  const Value r = exec("executions :r aapl");
  EXPECT_TRUE(r.is_null());
  EXPECT_EQ(log.messages(Level::info),
            (std::vector<std::string>{"No Contracts", "No Executions", "No Commissions"}));
  EXPECT_TRUE(log.messages(Level::exception).empty());
  EXPECT_TRUE(tables.tables().empty());
  // The same without the dispatcher: nothing, not false.
  EXPECT_TRUE(portfolio::executions::report({}, {}, std::nullopt, Clock::eastern()).is_null());
}

// A default time point is the clock's epoch and stands for a missing time. The report is called
// directly so that the exception itself reaches the test, and the last check shows that it is
// thrown before anything is printed.
TEST_F(ExecutionsTest, FillWithoutTimeFailsTheRun) {
  give({{stockContract("AAPL", 101), Clock::time_point{}, "BOT", 10, 50, 7, 11}});
  EXPECT_THROW(portfolio::executions::report(broker->list, {}, std::nullopt, Clock::eastern()), std::invalid_argument);
  EXPECT_TRUE(tables.tables().empty());
}

// ---------------------------------------------------------------- complete orders

TEST_F(ExecutionsTest, OneRowPerCompleteOrder) {
  const auto aapl = stockContract("AAPL", 101);
  give({
      // order 21 in two pieces, 75 seconds apart
      {aapl, et(10, 9, 30, 0), "BOT", 60, 50, 7, 21, 0.6},
      {aapl, et(10, 9, 31, 15), "BOT", 40, 51, 7, 21, 0.4},
      // order 22 filled across midnight: 23:59:30 and 00:00:45 the next day
      {aapl, et(10, 23, 59, 30), "SLD", 50, 52, 7, 22, 0.5, 10},
      {aapl, et(11, 0, 0, 45), "SLD", 50, 53, 7, 22, 0.5, 10},
      // two fills without order id, one side and local symbol: one group
      {aapl, et(10, 10, 0), "BOT", 5, 50, 0, 0, 0.1},
      {aapl, et(10, 10, 5), "BOT", 5, 50, 0, 0, 0.1},
  });
  // Asserts success first, since the tables looked up next exist only after a completed report.
  ASSERT_TRUE(exec("executions").is_array());
  const auto& orders = printed("Execution Summary by Complete Order");
  ASSERT_EQ(orders.size(), 3u);
  // Sorted by first date and start time: the midnight order's smallest time text is 00:00:45.
  EXPECT_EQ(orders.at(0, "orderId"), "22");
  EXPECT_EQ(orders.at(1, "orderId"), "21");
  // Order id 0 appears as an empty cell here too, and the two fills without an id share a row
  // instead of getting one each.
  EXPECT_EQ(orders.at(2, "orderId"), "");
  struct Want {
    std::size_t row;
    const char* date;
    const char* start;
    const char* finish;
    const char* price;
    const char* shares;
    const char* total;
    const char* commission;
    std::int64_t duration;
  };
  // Price is the plain mean of the fills, not weighted by shares: order 21 shows (50 + 51) / 2 =
  // 50.50, while its total is 60 x 50 + 40 x 51 = 5,040.00. Start and finish are the smallest and
  // largest time texts, so they look swapped for order 22, but its duration of 75 seconds comes
  // from the full timestamps.
  const Want wants[] = {
      {0, "2024-04-10", "00:00:45", "23:59:30", "52.50", "100.00", "5,250.00", "1.00", 75},
      {1, "2024-04-10", "09:30:00", "09:31:15", "50.50", "100.00", "5,040.00", "1.00", 75},
      {2, "2024-04-10", "10:00:00", "10:05:00", "50.00", "10.00", "500.00", "0.20", 300},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.row);
    EXPECT_EQ(orders.at(w.row, col2("date", "min")), w.date);
    EXPECT_EQ(orders.at(w.row, col2("time", "start")), w.start);
    EXPECT_EQ(orders.at(w.row, col2("time", "finish")), w.finish);
    EXPECT_EQ(orders.at(w.row, col2("price", "mean")), w.price);
    EXPECT_EQ(orders.at(w.row, col2("shares", "sum")), w.shares);
    EXPECT_EQ(orders.at(w.row, col2("total", "sum")), w.total);
    EXPECT_EQ(orders.at(w.row, col2("commission", "sum")), w.commission);
    EXPECT_EQ(orders.at(w.row, col2("duration", "")), w.duration);
  }
  // Commission over total plus commission: 1.00 / (5040 + 1). This column stays an unrounded
  // number, so it is compared with a tolerance.
  EXPECT_NEAR(orders.at(1, col2("c_pct", "")).get<double>(), 1.0 / 5041.0, 1e-12);
  // Both pieces cost the same per share: 0.6 / 60 and 0.4 / 40 are each 0.01.
  EXPECT_EQ(orders.at(1, col2("c_each", "mean")), "0.01");
  // The three grouping keys come first as ordinary columns under plain names; the aggregated ones
  // carry two-level names made by col2.
  EXPECT_EQ(orders.columns(),
            (std::vector<std::string>{"orderId", "side", "localSymbol", col2("date", "min"), col2("time", "start"),
                                      col2("time", "finish"), col2("price", "mean"), col2("shares", "sum"),
                                      col2("total", "sum"), col2("commission", "sum"), col2("c_each", "mean"),
                                      col2("duration", ""), col2("c_pct", "")}));
}

// ---------------------------------------------------------------- trading days

TEST(AssignTradingDay, EighteenHundredEasternStartsTheNextDay) {
  using date::days;
  struct Case {
    Clock::time_point t;
    date::sys_days day;
  };
  using date::April, date::January, date::July;
  // The winter and summer cases catch a fixed offset from either side. 17:00 in January is 22:00
  // UTC, which at UTC-4 would read 18:00 and move to the next day. 18:15 in July is 22:15 UTC,
  // which at UTC-5 would read 17:15 and stay on the same day.
  const Case cases[] = {
      {Clock::fromEastern(2024, 4, 10, 17, 59, 59), date::sys_days{date::year{2024} / April / 10}},
      {Clock::fromEastern(2024, 4, 10, 18, 0, 0), date::sys_days{date::year{2024} / April / 11}},
      {Clock::fromEastern(2024, 4, 10, 0, 0, 0), date::sys_days{date::year{2024} / April / 10}},
      {Clock::fromEastern(2024, 4, 12, 18, 30, 0), date::sys_days{date::year{2024} / April / 13}},  // Friday -> Saturday
      {Clock::fromEastern(2024, 4, 14, 18, 0, 0), date::sys_days{date::year{2024} / April / 15}},   // Sunday -> Monday
      // summer and winter time: the zone's own offset, not a fixed one, not UTC
      {Clock::fromEastern(2024, 7, 10, 18, 15, 0), date::sys_days{date::year{2024} / July / 11}},
      {Clock::fromEastern(2024, 1, 10, 17, 0, 0), date::sys_days{date::year{2024} / January / 10}},
      {Clock::fromEastern(2024, 12, 31, 19, 0, 0), date::sys_days{date::year{2025} / January / 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(portfolio::assign_trading_day(c.t), c.day) << date::format("%F %T", c.t);
}

// Leaves the half hour from 10:30 empty on purpose, between the first and the last fill, to check
// that gaps still get a row of zeros.
TEST_F(ExecutionsTest, HalfHourRowsOfATradingDay) {
  const auto aapl = stockContract("AAPL", 101);
  give({
      // order 31 opens in three fills over two half hours
      {aapl, et(10, 9, 31), "BOT", 10, 50, 7, 31, 1, 0.0},
      {aapl, et(10, 9, 45), "BOT", 10, 50, 7, 31, 1, 0.0},
      {aapl, et(10, 10, 5), "BOT", 10, 50, 7, 31, 1, 0.0},
      // order 32 closes with a gain, order 33 with a loss
      {aapl, et(10, 11, 10), "SLD", 20, 51, 7, 32, 1, 15.0},
      {aapl, et(10, 11, 20), "SLD", 10, 49, 7, 33, 1, -5.0},
  });
  ASSERT_TRUE(exec("executions").is_array());
  const auto& day = printed("Profit by Half Hour for Trading Day 2024-04-10");
  std::vector<std::string> labels;
  for (std::size_t r = 0; r < day.size(); ++r) labels.push_back(labelText(day, r));
  // Rows run from the half hour of the first fill to that of the last, not over the whole day, and
  // "sum" closes the table.
  EXPECT_EQ(labels, (std::vector<std::string>{"2024-04-10 09:30:00-04:00", "2024-04-10 10:00:00-04:00",
                                              "2024-04-10 10:30:00-04:00", "2024-04-10 11:00:00-04:00", "sum"}));
  struct Row {
    const char* label;
    Value pnl, orders, executions, profit, loss, opening, closing, running;
  };
  // The sum row adds up the counts of the rows above it: order 31 filled in two half hours, so it
  // counts twice and 3 orders become 4. An empty text stands for a missing cell, as the sum row
  // has no profit or running profit of its own.
  const Row rows[] = {
      {"2024-04-10 09:30:00-04:00", "0.00", 1, 2, 0, 0, 1, 0, "0.00"},
      {"2024-04-10 10:00:00-04:00", "0.00", 1, 1, 0, 0, 1, 0, "0.00"},
      {"2024-04-10 10:30:00-04:00", "0.00", 0, 0, 0, 0, 0, 0, "0.00"},
      {"2024-04-10 11:00:00-04:00", "10.00", 2, 2, 1, 1, 0, 2, "10.00"},
      // an order counts once per half hour in which it filled
      {"sum", "", 4, 5, 1, 1, 2, 2, ""},
  };
  for (const auto& w : rows) {
    SCOPED_TRACE(w.label);
    const std::size_t r = rowLabelled(day, w.label);
    // Handles both kinds of expectation: an empty text asks for a missing cell, whatever value the
    // frame uses for that, and anything else must match exactly in type and value.
    auto missingOr = [&](const std::string& column, const Value& want) {
      const Value& got = day.at(r, column);
      if (want == Value("")) EXPECT_TRUE(hobkit::frame::isMissing(got)) << column << " " << got.dump();
      else EXPECT_EQ(got, want) << column;
    };
    missingOr(col2("realizedPNL", "sum"), w.pnl);
    missingOr(col2("orderId", "orders"), w.orders);
    missingOr(col2("orderId", "executions"), w.executions);
    missingOr(col2("profit", "count"), w.profit);
    missingOr(col2("loss", "count"), w.loss);
    missingOr(col2("opening", "nunique"), w.opening);
    missingOr(col2("closing", "nunique"), w.closing);
    missingOr(col2("dayProfit", ""), w.running);
  }
  // Per trading day each order counts once.
  const auto& days = printed("Profit by Trading Day");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(labelText(days, 0), "2024-04-10");
  // Three here against 4 in the half hour table, because distinct orders are counted over the
  // whole day. The fills stay at 5 in both.
  EXPECT_EQ(days.at(0, col2("orderId", "orders")), 3);
  EXPECT_EQ(days.at(0, col2("orderId", "executions")), 5);
  EXPECT_EQ(days.at(0, col2("opening", "nunique")), 1);
  EXPECT_EQ(days.at(0, col2("closing", "nunique")), 2);
  EXPECT_EQ(days.at(0, col2("realizedPNL", "sum")), "10.00");
  EXPECT_EQ(days.at(0, col2("totalProfit", "")), "10.00");
}

// The evening fill has the calendar date of the 10th but belongs to the 11th, so grouping by date
// instead of trading day would put it in the wrong table.
TEST_F(ExecutionsTest, TwoTradingDaysPrintTwoHalfHourTablesThenTheDays) {
  const auto aapl = stockContract("AAPL", 101);
  give({
      {aapl, et(10, 9, 40), "SLD", 10, 50, 7, 41, 1, 10.0},
      {aapl, et(10, 18, 5), "SLD", 10, 50, 7, 42, 1, 20.0},  // evening: the next trading day
      {aapl, et(11, 9, 35), "SLD", 10, 50, 7, 43, 1, 5.0},
  });
  ASSERT_TRUE(exec("executions").is_array());
  EXPECT_EQ(tables.titles(), (std::vector<std::string>{"Execution Summary",
                                                        "Profit by Half Hour for Trading Day 2024-04-10",
                                                        "Profit by Half Hour for Trading Day 2024-04-11",
                                                        "Profit by Trading Day",
                                                        "Execution Summary by Complete Order"}));
  const auto& second = printed("Profit by Half Hour for Trading Day 2024-04-11");
  // From 18:00 on the 10th to 09:30 on the 11th, every half hour a row; dayProfit starts again.
  ASSERT_EQ(second.size(), 32u + 1);
  EXPECT_EQ(labelText(second, 0), "2024-04-10 18:00:00-04:00");
  EXPECT_EQ(second.at(0, col2("dayProfit", "")), "20.00");
  // Row 31 is the half hour from 09:30: 20.00 carried from the evening plus 5.00. The 10.00 of the
  // previous trading day is not in it.
  EXPECT_EQ(second.at(31, col2("dayProfit", "")), "25.00");
  const auto& days = printed("Profit by Trading Day");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(labelText(days, 0), "2024-04-10");
  EXPECT_EQ(labelText(days, 1), "2024-04-11");
  // The day table does not accumulate from one day to the next, unlike the dayProfit column of the
  // executions table.
  for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(days.at(r, col2("totalProfit", "")), days.at(r, col2("realizedPNL", "sum")));
  EXPECT_EQ(days.at(1, col2("totalProfit", "")), "25.00");
}

// Calls the report directly, since the display zone is one of its arguments. The second fill is
// the telling one: 19:00 in New York is past the 18:00 boundary, while 16:00 in Los Angeles is
// not.
TEST_F(ExecutionsTest, DisplayZoneShowsTimesWhileTradingDaysStayEastern) {
  const auto aapl = stockContract("AAPL", 101);
  give({
      {aapl, et(10, 9, 31), "BOT", 10, 50, 7, 51},
      {aapl, et(10, 19, 0), "SLD", 10, 51, 7, 52, 1, 10.0},  // 16:00 in Los Angeles, a day later in New York's trading
  });
  const auto* la = date::locate_zone("America/Los_Angeles");
  const Value r = portfolio::executions::report(broker->list, {}, std::nullopt, la);
  ASSERT_TRUE(r.is_array());
  EXPECT_EQ(r[0]["time"], "06:31:00");
  EXPECT_EQ(r[1]["time"], "16:00:00");
  // The date column follows the display zone, so this row shows the 10th although the fill is
  // counted in the trading day of the 11th.
  EXPECT_EQ(r[1]["date"], "2024-04-10");
  const auto& first = printed("Profit by Half Hour for Trading Day 2024-04-10");
  // One time row and "sum". Had the trading day been taken from Los Angeles time, the second fill
  // would stretch this table through the afternoon.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(labelText(first, 0), "2024-04-10 06:30:00-07:00");
  const auto& second = printed("Profit by Half Hour for Trading Day 2024-04-11");
  // The title names the trading day and the label the local time, so the two dates differ here.
  EXPECT_EQ(labelText(second, 0), "2024-04-10 16:00:00-07:00");
}

// ---------------------------------------------------------------- on the simulated market

TEST_F(ExecutionsTest, FillsOfTheSimulatedMarket) {
  auto& sim = th.sim();
  const auto aapl = sim.qualifyNow(ib::Stock("AAPL"));
  ib::Order buy;
  buy.action = "BUY";
  buy.totalQuantity = 10;
  buy.orderType = "MKT";
  th->broker().placeOrder(aapl, buy);
  // A copy of the buy order, so it keeps the market order type and needs just its action and
  // quantity changed.
  ib::Order sell = buy;
  sell.action = "SELL";
  sell.totalQuantity = 4;
  // Placed under another client id, so that the filter for own fills below has something to drop.
  sim.placeOrderAs(9, aapl, sell);
  // The market has to step before the orders can fill, and the poll after it lets the host handle
  // what the steps produced. Reading the fills earlier could find none.
  sim.step(3);
  th->poll();
  const auto fills = th->broker().fills();
  ASSERT_FALSE(fills.empty());

  // Uses the base fixture's run() and not exec(), which would report the prepared broker's list
  // instead of this market.
  const Value all = run("executions");
  ASSERT_TRUE(all.is_array()) << all.dump();
  // Compared with the broker's own count, so the test does not depend on how many pieces the
  // market splits an order into.
  EXPECT_EQ(all.size(), fills.size() + 6);
  const Value mine = run("executions :s aapl");
  ASSERT_TRUE(mine.is_array());
  // The 6 is added on the left because size() is unsigned: with fewer than six rows, mine.size() -
  // 6 would wrap to a huge number and the loop would run off the end.
  for (std::size_t i = 0; i + 6 < mine.size(); ++i) {
    EXPECT_EQ(mine[i]["clientId"], "7");
    EXPECT_EQ(mine[i]["symbol"], "AAPL");
  }
  // Shows that the other client's fills are in the full report and were left out of this one;
  // without it, the loop above could pass with nothing filtered.
  EXPECT_LT(mine.size(), all.size());
}

}  // namespace
}  // namespace quorvex::test
