// report: the order manager's position groups with their trades, levels and summary table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "ib/sim/market.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/portfolio/report.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/ordermgr.hpp"
#include "quorvex/host/state.hpp"
#include "support/common.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {
namespace {

using hobkit::Value;
using hobkit::log::Level;
using Lines = std::vector<std::string>;

using testsupport::kNaN;
// A contract id the market does not know: an expired contract.
constexpr std::int64_t kGone = 987654321;

// Runs the report command on a test host whose order manager is filled by hand: fill() hands it
// made-up executions, run() executes the command line, and the helpers below read back what was
// logged, tabled and returned. Fills must come before the run they are meant to show up in, and
// they pile up over a test: clearing the log or the tables leaves the position groups in place.
class ReportTest : public HostTest {
 protected:
  ib::Contract stock(const char* s) { return th.sim().qualifyNow(ib::Stock(s)); }
  // Built by hand and not through stock()'s qualification, which needs a contract the market
  // lists. The conId is what the report tries to resolve; the other fields only make it a
  // plausible option.
  static ib::Contract gone() {
    ib::Contract c = ib::Option("OLD", "20200117", 100, "C");
    c.conId = kGone;
    c.localSymbol = "OLD   200117C00100000";
    return c;
  }

  // Logs a fill of an order this console placed, `ago` before now; `bag` set for a spread
  // order, of which `leg` is the leg that filled.
  void fill(const ib::Contract& leg, double qty, double price, std::chrono::seconds ago, const ib::Contract* bag = nullptr) {
    // Each call takes a new order id, even for two legs of one spread, so the grouping seen in the
    // spread tests cannot come from a shared id; what the legs share is the bag contract on the
    // trade.
    const std::int64_t orderId = ++orderId_;
    ib::TradeRecord trade;
    trade.contract = bag ? *bag : leg;
    trade.order.orderId = orderId;
    trade.order.clientId = state().clientId;
    // The sign of qty lives only in the action and the side; the quantities themselves are
    // absolute. A qty of -100 becomes SELL / SLD with 100 shares.
    trade.order.action = qty > 0 ? "BUY" : "SELL";
    trade.order.totalQuantity = std::fabs(qty);
    trade.order.orderType = "LMT";
    trade.order.lmtPrice = price;
    ib::FillRecord f;
    f.contract = leg;
    // Taken from the host's clock and not the system's, so a fill two hours back is 7200 seconds
    // old when the report runs, as the trade line expects. Moving the clock between the fill and
    // the run would change that text.
    f.time = state().clock.now() - ago;
    f.execution.execId = fmt::format("exec.{}", orderId);
    f.execution.time = f.time;
    f.execution.side = qty > 0 ? "BOT" : "SLD";
    f.execution.shares = std::fabs(qty);
    f.execution.price = price;
    f.execution.clientId = state().clientId;
    f.execution.orderId = orderId;
    f.execution.cumQty = std::fabs(qty);
    f.execution.avgPrice = price;
    f.commissionReport.execId = f.execution.execId;
    // Charged on each fill, so a position bought once and sold once carries 2.50; the profits
    // expected of closed groups include it.
    f.commissionReport.commission = 1.25;
    trade.fills.push_back(f);
    trade.orderStatus.status = ib::status::Filled;
    state().ordermgr.onFill(trade, f);
  }

  // Two stock groups: AAPL (bought 1,500 at 1,234.5 two hours ago) and NVDA.
  void twoStocks() {
    fill(stock("AAPL"), 1500, 1234.5, std::chrono::hours(2));
    fill(stock("NVDA"), 10, 120.25, std::chrono::minutes(5));
  }

  // Looks up by the key a group is listed under, which for a spread can be either leg and need not
  // equal the group's own key. A miss fails the test but does not stop it, so an empty group is
  // returned to keep callers from dereferencing null.
  host::PositionGroupPtr groupOf(std::int64_t key) {
    for (const auto& [k, g] : state().ordermgr.position_groups())
      if (k == key) return g;
    ADD_FAILURE() << "no group under " << key;
    return std::make_shared<host::PositionGroup>();
  }

  // The keys of the shown groups, by their heading lines.
  std::vector<std::int64_t> shownKeys(const Value& result) {
    // A null result gives the same empty list as a report with no rows, so tests that need to tell
    // them apart check is_null() themselves.
    std::vector<std::int64_t> keys;
    if (result.is_null()) return keys;
    for (const auto& r : result["result"]["report"]) keys.push_back(r["key"].get<std::int64_t>());
    return keys;
  }
  Lines infos() const { return log.messages(Level::info); }
  // The command's own warnings (the host's qualification logs its own line besides).
  Lines skipWarnings() const {
    // Keeps only lines with the command's own wording, so counts are not thrown off by what the
    // host logs for the same failed contract.
    Lines out;
    for (const auto& m : log.messages(Level::warning))
      if (m.find("is expired or unresolvable") != std::string::npos) out.push_back(m);
    return out;
  }
  // Matches the whole line, at any level. An expected text that ends in ": " therefore also proves
  // that nothing follows it.
  bool logged(const std::string& line) const {
    for (const auto& m : log.messages())
      if (m == line) return true;
    return false;
  }

 private:
  // Incremented before use, so the first fill of a test is order 101, the number the trade line is
  // checked for.
  std::int64_t orderId_ = 100;
};

// Pins the order of the lines for one group. The level texts are taken from the group's own
// methods, so this test shows which method and fraction feed which line; the prices themselves are
// checked with fixed numbers in the test of closed groups and steps.
TEST_F(ReportTest, ShowsEachGroupWithItsTradesAndLevelsThenTheSummaryTable) {
  twoStocks();
  const ib::Contract aapl = stock("AAPL"), nvda = stock("NVDA");
  const auto ga = groupOf(aapl.conId);
  const Value r = run("report");

  const std::string name = "[STK AAPL] [qty 1500.0] [avg $1,234.50]";
  const std::string k = fmt::format("[key {}]", ga->key);
  const Lines info = infos();
  // Must be fatal: the slice below reads up to the ninth line, and a shorter log would send the
  // iterators past the end. More lines are expected, as the second group follows the first.
  ASSERT_GE(info.size(), 9u);
  EXPECT_EQ(info[0], "Skipped 0 expired contracts: []");
  EXPECT_EQ(Lines(info.begin() + 1, info.begin() + 9),
            (Lines{
                k + " [" + name + "]",
                k + " [" + name + "] :: TRADES\n\t" + k + " [AAPL] [ord 101] 1,500.0 @ $1,234.50 (" +
                    host::as_duration(7200) + " ago)",
                k + " OPEN: " + ga->open("LIM"),
                k + " CLOSE: " + ga->close("LIM"),
                k + " ENTR ( 10.00 % max incr): " + ga->start(0.1, "LIM"),
                k + " EXIT ( 10.00 % max loss): " + ga->stop(0.1, "LIM"),
                k + " EXIT (-10.00 % max wins): " + ga->stop(-0.1, "LIM"),
                "---",
            }));
  EXPECT_TRUE(log.messages(Level::warning).empty());

  // The table: one row per group, labelled by its key, under its title.
  ASSERT_EQ(tables.titles(), Lines{"Groups Summary"});
  const auto& table = tables.tables().front().frame;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.label(0), Value(std::to_string(aapl.conId)));  // the id as written, no separators
  EXPECT_EQ(table.label(1), Value(std::to_string(nvda.conId)));

  // The records: the summary row, then key, legs and the stop fraction.
  ASSERT_EQ(shownKeys(r), (std::vector<std::int64_t>{aapl.conId, nvda.conId}));
  const Value& rec = r["result"]["report"][0];
  // Only the column names are used, so a fetcher that knows no price will do. The three names left
  // out of the loop are the ones the report sets itself.
  Value summary = ga->summary(0.1, [](std::int64_t) { return kNaN; });
  for (const auto& [col, v] : summary.items())
    if (col != "key" && col != "legs" && col != "stopPct") {
      EXPECT_TRUE(rec.contains(col)) << col;
    }
  EXPECT_EQ(rec["stopPct"].get<double>(), 0.1);
  // Comparing the written text is stricter than comparing values: 1500.0 must stay a
  // floating-point number and not turn into 1500.
  EXPECT_EQ(rec["legs"].dump(), Value::parse(fmt::format(R"([{{"symbol": "AAPL", "localSymbol": "AAPL",
      "conId": {}, "qty": 1500.0, "avg_price": 1234.5, "commission": 1.25}}])",
                                                         aapl.conId))
                                    .dump());
}

TEST_F(ReportTest, WordsFilterByUnderlyingSymbolAndTheLastNumberIsTheStopPercentage) {
  twoStocks();
  const std::int64_t aapl = stock("AAPL").conId, nvda = stock("NVDA").conId;
  struct Case {
    const char* words;
    double stopPct;
    std::vector<std::int64_t> shown;  // empty: "No valid position groups to report!"
  };
  // Groups are resolved before the words filter them, which is why even a filter that matches
  // nothing logs "Skipped 0". A last word that reads as a number is divided by 100, as 2.5 gives
  // 0.025; without one the fraction is 0.1.
  const Case cases[] = {
      {"", 0.1, {aapl, nvda}},
      {"5", 0.05, {aapl, nvda}},          // the only word is the percentage: no filter
      {"NVDA 5", 0.05, {nvda}},
      {"NVDA", 0.1, {nvda}},
      {"5 NVDA", 0.1, {nvda}},            // the last word is no number: both are symbols
      {"5 10", 0.1, {}},                  // 5 stays a symbol, which no contract has
      {"nvda", 0.1, {nvda}},              // case ignored
      {"NV", 0.1, {}},                    // no prefix matching
      {"NVDA aapl 2.5", 0.025, {aapl, nvda}},  // groups keep their order
      {"1e1", 0.1, {aapl, nvda}},
      {"1_0", 0.1, {aapl, nvda}},
      {"5%", 0.1, {}},                    // no number: a symbol
      {"0x10", 0.1, {}},
      {"AAPL 1,5", 0.1, {aapl}},           // no thousands commas: "1,5" is a symbol
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // The cases share one host and its groups. Without clearing, a line or table left by an
    // earlier case could satisfy a later one.
    log.clear();
    tables.clear();
    const Value r = run(std::string("report ") + c.words);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.messages(Level::exception).empty()) << log.messages(Level::exception).front();
    EXPECT_EQ(shownKeys(r), c.shown);
    if (c.shown.empty()) {
      EXPECT_TRUE(r.is_null());
      EXPECT_EQ(infos(), (Lines{"Skipped 0 expired contracts: []", "No valid position groups to report!"}));
      EXPECT_TRUE(tables.tables().empty());
      continue;
    }
    for (const auto& rec : r["result"]["report"]) EXPECT_EQ(rec["stopPct"].get<double>(), c.stopPct);
    const auto g = groupOf(c.shown.front());
    // The number is padded to six characters, so 5 prints as two spaces and 5.00. Only the first
    // shown group is checked here.
    EXPECT_TRUE(logged(fmt::format("[key {}] EXIT ({:>6.2f} % max loss): {}", g->key, c.stopPct * 100,
                                   g->stop(c.stopPct, "LIM"))));
  }
}

// Written out in fixed notation, 1e300 would take 301 digits before the point, so the label has to
// switch to an exponent. The fraction handed to the group is 1e300 / 100 = 1e298. The length limit
// covers every info line, prices included.
TEST_F(ReportTest, AHugePercentageIsNotSpelledOutDigitByDigit) {
  fill(stock("NVDA"), 10, 120.25, std::chrono::minutes(5));
  const auto g = groupOf(stock("NVDA").conId);
  run("report 1e300");
  const std::string k = fmt::format("[key {}]", g->key);
  EXPECT_TRUE(logged(k + " ENTR (1.000000e+300 % max incr): " + g->start(1e298, "LIM")));
  for (const auto& line : log.messages(Level::info)) EXPECT_LT(line.size(), 200u) << line;
}

// The sign passes straight through: -5 gives the fraction -0.05 to the loss line and its negation,
// 0.05, to the wins line. The labels keep their words, so "max loss" then stands beside a negative
// percentage.
TEST_F(ReportTest, ANegativePercentageSwapsTheLossAndGainSides) {
  fill(stock("NVDA"), 10, 120.25, std::chrono::minutes(5));
  const auto g = groupOf(stock("NVDA").conId);
  run("report -5");
  const std::string k = fmt::format("[key {}]", g->key);
  EXPECT_TRUE(logged(k + " ENTR ( -5.00 % max incr): " + g->start(-0.05, "LIM")));
  EXPECT_TRUE(logged(k + " EXIT ( -5.00 % max loss): " + g->stop(-0.05, "LIM")));
  EXPECT_TRUE(logged(k + " EXIT (  5.00 % max wins): " + g->stop(0.05, "LIM")));
}

TEST_F(ReportTest, UnresolvableContractsAreSkippedWithAWarning) {
  twoStocks();
  fill(gone(), 1, 2.5, std::chrono::hours(30));
  const Value r = run("report");
  const Lines warnings = skipWarnings();
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // reason after the colon is left open here.
  EXPECT_EQ(warnings[0].rfind(fmt::format("Contract {} is expired or unresolvable, skipping: ", kGone), 0), 0u)
      << warnings[0];
  EXPECT_EQ(infos().front(), fmt::format("Skipped 1 expired contracts: [{}]", kGone));
  EXPECT_EQ(shownKeys(r), (std::vector<std::int64_t>{stock("AAPL").conId, stock("NVDA").conId}));
  ASSERT_EQ(tables.tables().size(), 1u);
  EXPECT_EQ(tables.tables().front().frame.size(), 2u);
}

// Two different early ends: no groups at all, and groups of which not one contract resolves.
// Comparing the complete list of info lines is what shows that the "Skipped" line is absent in
// both.
TEST_F(ReportTest, RunsThatEndEarlyReturnNothing) {
  // No group at all.
  EXPECT_TRUE(run("report").is_null());
  EXPECT_EQ(infos(), Lines{"No saved positions to report!"});

  // Every key fails: one warning each, no Skipped line.
  log.clear();
  fill(gone(), 1, 2.5, std::chrono::hours(30));
  ib::Contract other = gone();
  // A second id is needed to get a second key; with the same id both fills would belong to one
  // contract.
  other.conId = kGone + 1;
  fill(other, 1, 2.5, std::chrono::hours(30));
  EXPECT_TRUE(run("report 5").is_null());
  EXPECT_EQ(skipWarnings(), (Lines{fmt::format("Contract {} is expired or unresolvable, skipping: no contract has this id", kGone),
                                   fmt::format("Contract {} is expired or unresolvable, skipping: no contract has this id", kGone + 1)}));
  EXPECT_EQ(infos(), Lines{"No valid contracts to report (all expired or unresolvable)!"});
  EXPECT_TRUE(tables.tables().empty());
}

TEST_F(ReportTest, ASpreadListedUnderBothLegsIsShownOnce) {
  const ib::Contract aapl = stock("AAPL"), msft = stock("MSFT");
  const ib::Contract bag = ib::Bag("AAPL", {{aapl.conId, 1, "BUY", "SMART"}, {msft.conId, 1, "SELL", "SMART"}});
  fill(aapl, 100, 170.0, std::chrono::minutes(10), &bag);
  fill(msft, -100, 410.0, std::chrono::minutes(10), &bag);
  // Compares pointers, to establish that the two listed keys lead to one and the same group.
  // Without that, a single heading later on would say nothing about removing duplicates.
  std::set<host::PositionGroup*> distinct;
  const auto groups = state().ordermgr.position_groups();
  for (const auto& [k, g] : groups) distinct.insert(g.get());
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(distinct.size(), 1u);

  const Value r = run("report");
  const auto g = groups.front().second;
  EXPECT_EQ(shownKeys(r), std::vector<std::int64_t>{g->key});
  EXPECT_EQ(r["result"]["report"][0]["legs"].size(), 2u);
  int headings = 0;
  // Each shown group ends with one "---" line, so counting them counts the groups printed.
  for (const auto& m : infos()) headings += m == fmt::format("---");
  EXPECT_EQ(headings, 1);
  // Both legs in the name, each with its own trade line.
  EXPECT_TRUE(logged(fmt::format("[key {}] [[STK AAPL] [qty 100.0] [avg $170.00] :: [STK MSFT] [qty -100.0] [avg $410.00]]",
                                 g->key)));
  ASSERT_EQ(tables.tables().size(), 1u);
  EXPECT_EQ(tables.tables().front().frame.size(), 1u);

  // Filtered by the second leg's symbol, the group is still found.
  EXPECT_EQ(shownKeys(run("report msft")), std::vector<std::int64_t>{g->key});
}

TEST_F(ReportTest, ASpreadLegThatNoLongerQualifiesIsPassedOver) {
  const ib::Contract aapl = stock("AAPL");
  const ib::Contract bag = ib::Bag("AAPL", {{aapl.conId, 1, "BUY", "SMART"}, {kGone, 1, "SELL", "SMART"}});
  fill(aapl, 100, 170.0, std::chrono::minutes(10), &bag);
  fill(gone(), -1, 2.5, std::chrono::minutes(10), &bag);
  const auto groups = state().ordermgr.position_groups();
  ASSERT_EQ(groups.size(), 2u);
  const auto g = groups.front().second;
  // Both legs must be in the group beforehand, or finding one leg in the report would not prove
  // that the other was passed over.
  ASSERT_EQ(g->positions.size(), 2u);

  const Value r = run("report");
  EXPECT_EQ(skipWarnings().size(), 1u);
  EXPECT_TRUE(logged(fmt::format("Skipped 1 expired contracts: [{}]", kGone)));
  EXPECT_EQ(shownKeys(r), std::vector<std::int64_t>{g->key});
  // The name, the trade lines and the legs hold the leg that qualified only.
  EXPECT_TRUE(logged(fmt::format("[key {}] [[STK AAPL] [qty 100.0] [avg $170.00]]", g->key)));
  int tradeLines = 0;
  for (const auto& m : infos())
    if (m.find(":: TRADES\n") != std::string::npos) tradeLines += static_cast<int>(std::count(m.begin(), m.end(), '\t'));
  EXPECT_EQ(tradeLines, 1);
  ASSERT_EQ(r["result"]["report"][0]["legs"].size(), 1u);
  EXPECT_EQ(r["result"]["report"][0]["legs"][0]["conId"], Value(aapl.conId));
}

TEST_F(ReportTest, ClosedGroupsShowWhatTheyRealizedAndLevelsSitOnTheContractsStep) {
  const auto futures = th.sim().market().listedFutures("ES");
  ASSERT_GE(futures.size(), 2u);
  const ib::Contract es = futures[0], esNext = futures[1], aapl = stock("AAPL");
  // A future bought twice half a step apart: open, average 5538.25.
  fill(es, 1, 5538.00, std::chrono::minutes(30));
  fill(es, 1, 5538.50, std::chrono::minutes(20));
  // A future and a stock bought and sold at a loss: closed. Commissions 1.25 a fill.
  fill(esNext, 1, 5540.00, std::chrono::minutes(15));
  fill(esNext, -1, 5538.75, std::chrono::minutes(10));  // -1.25 points x 50
  fill(aapl, 100, 170.00, std::chrono::minutes(9));
  fill(aapl, -100, 169.40, std::chrono::minutes(8));

  const Value r = run("report");
  ASSERT_EQ(shownKeys(r), (std::vector<std::int64_t>{es.conId, esNext.conId, aapl.conId}));
  const Value& records = r["result"]["report"];
  struct Want {
    const char* name;
    std::size_t row;
    double pnl, pnlPct;
  };
  // The percentage is rounded to two decimals and is in percent, not a fraction: -65 / 277,000 is
  // -0.0235 %, hence -0.02, and -62.50 / 17,000 is -0.368 %, hence -0.37. The 277,000 is 5540 x
  // 50, the contract's multiplier.
  const Want closed[] = {
      {"future", 1, -62.5 - 2.5, -0.02},   // -65 over the 277,000 put in
      {"stock", 2, -60.0 - 2.5, -0.37},    // -62.50 over 17,000
  };
  const auto& table = tables.tables().at(0).frame;
  for (const auto& w : closed) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(records[w.row]["cost"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(records[w.row]["pnl"].get<double>(), w.pnl);
    EXPECT_DOUBLE_EQ(records[w.row]["pnl%"].get<double>(), w.pnlPct);
    EXPECT_DOUBLE_EQ(table.at(w.row, "pnl").get<double>(), w.pnl);  // the printed table too
    EXPECT_DOUBLE_EQ(table.at(w.row, "pnl%").get<double>(), w.pnlPct);
  }
  // The open group has no live quote: its value and profit are not known yet.
  EXPECT_TRUE(std::isnan(records[0]["pnl"].get<double>()));

  // Levels on the future's 0.25 step (5538.25 x 1.1 = 6092.075; x 0.9 = 4984.425), the
  // stock's on its cent.
  const std::string k = fmt::format("[key {}]", es.conId), key = host::lookupKey(es);
  EXPECT_TRUE(logged(k + " OPEN: " + key + " 2 LIM @ 5538.25"));
  EXPECT_TRUE(logged(k + " CLOSE: " + key + " -2 LIM @ 5538.25"));
  // Rounding goes to the nearest step, not in a fixed direction: 6092.075 falls to 6092.00 while
  // 4984.425 rises to 4984.50. Entries carry the position's sign and exits the opposite one.
  EXPECT_TRUE(logged(k + " ENTR ( 10.00 % max incr): " + key + " 2 LIM @ 6092.00"));
  EXPECT_TRUE(logged(k + " EXIT ( 10.00 % max loss): " + key + " -2 LIM @ 4984.50"));
  EXPECT_TRUE(logged(k + " EXIT (-10.00 % max wins): " + key + " -2 LIM @ 6092.00"));
  // A closed group has no order left to place.
  EXPECT_TRUE(logged(fmt::format("[key {}] ENTR ( 10.00 % max incr): ", aapl.conId)));

  // An open stock's levels on the cent: 120.25 x 1.05 = 126.2625, x 0.95 = 114.2375.
  fill(stock("NVDA"), 10, 120.25, std::chrono::minutes(5));
  const std::int64_t nvda = stock("NVDA").conId;
  run("report NVDA 5");
  EXPECT_TRUE(logged(fmt::format("[key {}] ENTR (  5.00 % max incr): NVDA 10 LIM @ 126.26", nvda)));
  EXPECT_TRUE(logged(fmt::format("[key {}] EXIT (  5.00 % max loss): NVDA -10 LIM @ 114.24", nvda)));
}

TEST_F(ReportTest, ThePriceFetcherGivesTheLiveMidOrNan) {
  run("add AAPL");
  const ib::Contract aapl = stock("AAPL");
  const host::ITickerPtr quote = state().quoteState.get("AAPL");
  ASSERT_TRUE(quote);
  // Calls the fetcher on a command object directly, without a run; the state pointer is all it is
  // given here.
  cmds::portfolio::IOpOrderReport op;
  op.state = &state();

  quote->ticker->bid = 10;
  quote->ticker->ask = 10.5;
  EXPECT_EQ(op.livePriceFetcher(aapl.conId), 10.25);
  // A second pair of prices shows that the quote is read anew at each call: (1 + 2) / 2 = 1.5, not
  // the earlier 10.25.
  quote->ticker->bid = 1;
  quote->ticker->ask = 2;
  EXPECT_EQ(op.livePriceFetcher(aapl.conId), 1.5);
  quote->ticker->ask = kNaN;  // not yet known
  EXPECT_TRUE(std::isnan(op.livePriceFetcher(aapl.conId)));
  EXPECT_TRUE(std::isnan(op.livePriceFetcher(stock("MSFT").conId)));  // no live quote
}

TEST(ReportRecords, AColumnOnlyOneGroupHasIsNanInTheOthers) {
  // Each row is a key, its summary and its legs. The first summary already has a "legs" column and
  // the second a "key" column, to show that the real values replace them; the second row's legs
  // are null, which must come out as an empty array.
  const std::vector<cmds::portfolio::ReportRow> rows{
      {11, Value::parse(R"({"legs": "x", "qty": 5, "cost": 10.5})"), Value::array({Value::object()})},
      {22, Value::parse(R"({"qty": 1, "profit": -2.0, "key": "old"})"), Value()},
  };
  const Value r = cmds::portfolio::reportRecords(rows, -0.05);
  ASSERT_EQ(r.size(), 2u);
  // Columns in first-appearance order; the three keys replace same-named columns in place.
  Lines cols0, cols1;
  for (const auto& [k, v] : r[0].items()) cols0.push_back(k);
  for (const auto& [k, v] : r[1].items()) cols1.push_back(k);
  // "legs" stays first because the first summary began with it, and "key" follows "profit" because
  // the second summary had it there; only "stopPct", which neither had, is added at the end.
  EXPECT_EQ(cols0, (Lines{"legs", "qty", "cost", "profit", "key", "stopPct"}));
  EXPECT_EQ(cols1, cols0);
  EXPECT_TRUE(std::isnan(r[0]["profit"].get<double>()));
  EXPECT_TRUE(std::isnan(r[1]["cost"].get<double>()));
  EXPECT_EQ(r[1]["profit"], Value(-2.0));
  EXPECT_EQ(r[0]["key"], Value(11));
  EXPECT_EQ(r[1]["key"], Value(22));
  EXPECT_EQ(r[0]["legs"].size(), 1u);
  EXPECT_EQ(r[1]["legs"], Value::array());
  EXPECT_EQ(r[1]["stopPct"], Value(-0.05));
}

}  // namespace
}  // namespace quorvex::test
