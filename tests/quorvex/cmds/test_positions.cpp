// positions (ls): totalFrame on small hand-made tables, the closing-order cells, and whole runs
// on a test host. Positions come from market orders on the simulated broker, or, where exact
// costs and prices matter, from a portfolio the test writes itself in front of the broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"
#include "hobkit/value.hpp"
#include "ib/broker_client.hpp"
#include "ib/records.hpp"
#include "ib/sim/market.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/cmds/portfolio/positions.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"
#include "support/common.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::test {
namespace {

using cmds::portfolio::IOpPositions;
using hobkit::Value;
using hobkit::frame::Frame;
using hobkit::log::Level;

using testsupport::kNaN;

const std::vector<std::string> kPositionColumns = {
    "type",        "sym",         "conId",      "PC",              "date",         "strike",
    "exch",        "position",    "averageCost", "marketPrice",    "closeOrder",   "closeOrderValue",
    "closeOrderProfit", "marketValue", "totalCost", "unrealizedPNLPer", "unrealizedPNL", "dailyPNL",
    "%",           "delta",       "gamma",      "theta",           "vega",         "dollarValue"};

// A table of positions with the run's 24 columns; cells a record leaves out are missing.
Frame positionsTable(const std::vector<Value>& rows) {
  Frame df(kPositionColumns);
  for (const auto& r : rows) df.addRow(r);
  return df;
}

// A position row whose summed columns are all non-zero, with the given overrides.
Value row(Value overrides) {
  Value r = {{"type", "STK"}, {"sym", "AAPL"},     {"conId", 101},        {"position", 10.0},
             {"averageCost", 10.0}, {"marketPrice", 11.0}, {"marketValue", 110.0}, {"totalCost", 100.0},
             {"unrealizedPNL", 10.0}, {"dailyPNL", 1.0},  {"%", 10.0},           {"delta", 10.0},
             {"gamma", 1.0},  {"theta", 1.0},      {"vega", 1.0},         {"dollarValue", 110.0}};
  for (auto it = overrides.begin(); it != overrides.end(); ++it) r[it.key()] = it.value();
  return r;
}

std::size_t totalRowOf(const Frame& f) { return f.size() - 1; }

std::string lower(std::string s) {
  for (char& ch : s) ch = hobkit::text::toLowerAscii(ch);
  return s;
}

// ---------------------------------------------------------------- totalFrame

TEST(PositionsTotalFrame, AnEmptyTableGivesNoResultAndStaysAsItWas) {
  Frame df(kPositionColumns);
  EXPECT_FALSE(IOpPositions::totalFrame(df).has_value());
  EXPECT_FALSE(IOpPositions::totalFrame(df, true).has_value());
  EXPECT_EQ(df.size(), 0u);
  EXPECT_EQ(df.columns(), kPositionColumns);
}

TEST(PositionsTotalFrame, OnePositionGetsTotalsWeightsAndDisplayTexts) {
  Frame df = positionsTable({row({{"conId", 12345.0}, {"position", 2.0}, {"marketPrice", 12.345}})});
  auto out = IOpPositions::totalFrame(df);
  ASSERT_TRUE(out.has_value());
  const Frame& f = *out;

  std::vector<std::string> columns = kPositionColumns;
  columns.push_back("w%");
  EXPECT_EQ(f.columns(), columns);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.label(1), "Total");
  EXPECT_EQ(f.label(0), 0);

  // The Total's percent is the gain over the mean of value and cost: 10 / 105.
  EXPECT_EQ(f.at(1, "%"), "9.52");
  EXPECT_EQ(f.at(0, "%"), "10.00");
  EXPECT_EQ(f.at(0, "w%"), "10.00");
  EXPECT_EQ(f.at(1, "w%"), "10.00");
  EXPECT_EQ(f.at(1, "marketValue"), "110.00");
  EXPECT_EQ(f.at(1, "totalCost"), "100.00");

  EXPECT_EQ(f.at(0, "conId"), "12345");
  EXPECT_EQ(f.at(1, "conId"), "");
  EXPECT_EQ(f.at(0, "position"), "2");
  EXPECT_EQ(f.at(1, "position"), "");  // the main table does not sum quantities
  EXPECT_EQ(f.at(0, "marketPrice"), 12.345);
  EXPECT_EQ(f.at(0, "strike"), "");  // a stock has no strike
  EXPECT_EQ(f.at(1, "marketPrice"), "");
  EXPECT_EQ(f.at(1, "averageCost"), "");
  EXPECT_EQ(f.at(1, "unrealizedPNLPer"), "");
  // The greeks' sums stay numbers.
  EXPECT_EQ(f.at(1, "delta"), 10.0);
  EXPECT_EQ(f.at(1, "dollarValue"), 110.0);
  EXPECT_TRUE(f.at(1, "type").is_null());
  // In place: the table given is the table returned.
  EXPECT_EQ(df.size(), 2u);
  EXPECT_EQ(df.at(1, "%"), "9.52");
}

TEST(PositionsTotalFrame, WeightedPercentFollowsEachPositionsShareOfTheTotalCost) {
  struct Case {
    const char* what;
    Value pct1, pct2;
    double cost1, cost2;
    const char *w1, *w2, *wTotal;
  };
  const Case cases[] = {
      {"two long positions", 10.0, -5.0, 100, 300, "2.50", "-3.75", "-1.25"},
      {"a net short book turns the signs", 10.0, 5.0, -300, 100, "-15.00", "-2.50", "-17.50"},
      {"a total cost of 0 weighs nothing", 10.0, 20.0, 100, -100, "0.00", "0.00", "0.00"},
      {"a missing percent has no weight", 10.0, nullptr, 100, 300, "2.50", "", "2.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame df = positionsTable({row({{"%", c.pct1}, {"totalCost", c.cost1}}), row({{"%", c.pct2}, {"totalCost", c.cost2}})});
    auto f = IOpPositions::totalFrame(df);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->at(0, "w%"), c.w1);
    EXPECT_EQ(f->at(1, "w%"), c.w2);
    EXPECT_EQ(f->at(2, "w%"), c.wTotal);
  }
}

TEST(PositionsTotalFrame, TheTotalPercentStaysAPlainSumWhenASumIsZero) {
  struct Case {
    const char* what;
    Value change;
    bool costPrice;
  };
  const Case cases[] = {
      {"a gamma sum of 0", {{"gamma", 0.0}}, false},
      {"value and cost cancel", {{"marketValue", -100.0}}, false},
      {"no daily profit known", {{"dailyPNL", nullptr}}, false},
      {"an average cost sum of 0 in a spread table", {{"averageCost", 0.0}}, true},
      {"a market price sum of 0 in a spread table", {{"marketPrice", 0.0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both rows carry the change, so the column's sum is what the case says.
    Value first = row({{"%", 10.0}}), second = row({{"%", 4.0}});
    first.update(c.change);
    second.update(c.change);
    Frame df = positionsTable({first, second});
    auto f = IOpPositions::totalFrame(df, c.costPrice);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->at(2, "%"), "14.00");
  }
  // Without a zero sum the same rows take the gain over the mean of value and cost.
  Frame df = positionsTable({row({{"%", 10.0}}), row({{"%", 4.0}})});
  EXPECT_EQ(IOpPositions::totalFrame(df, true)->at(2, "%"), "9.52");
}

TEST(PositionsTotalFrame, SpreadTablesSumPricesAndQuantities) {
  Frame legs = positionsTable({row({{"type", "OPT"}, {"position", 3.0}, {"averageCost", 2.5}, {"marketPrice", 3.25}}),
                               row({{"type", "OPT"}, {"position", -1.0}, {"averageCost", 1.5}, {"marketPrice", 1.0}}),
                               row({{"type", "OPT"}, {"position", -2.0}, {"averageCost", 0.5}, {"marketPrice", 0.75}})});
  Frame main = legs;
  auto spread = IOpPositions::totalFrame(legs, true);
  ASSERT_TRUE(spread.has_value());
  const std::size_t t = totalRowOf(*spread);
  EXPECT_EQ(spread->at(t, "position"), "0");  // the legs balance
  EXPECT_EQ(spread->at(t, "averageCost"), 4.5);
  EXPECT_EQ(spread->at(t, "marketPrice"), 5.0);
  EXPECT_EQ(spread->at(0, "position"), "3");

  auto all = IOpPositions::totalFrame(main, false);
  EXPECT_EQ(all->at(t, "position"), "");
  EXPECT_EQ(all->at(t, "averageCost"), "");

  Frame unbalanced = positionsTable({row({{"type", "OPT"}, {"position", 1.0}}), row({{"type", "OPT"}, {"position", 1.0}})});
  EXPECT_EQ(IOpPositions::totalFrame(unbalanced, true)->at(2, "position"), "2");
}

TEST(PositionsTotalFrame, CellsBecomeTheirDisplayTexts) {
  Frame df = positionsTable({
      row({{"conId", 0}, {"position", -1500.0}, {"unrealizedPNL", 1234.5}, {"dailyPNL", -0.004}, {"strike", 500.0}}),
      row({{"conId", nullptr}, {"position", 0.5}, {"unrealizedPNLPer", kNaN}, {"marketValue", 1234567.891},
           {"averageCost", "12.5"}, {"marketPrice", "1 2"}, {"strike", ""}}),
      row({{"position", 1234567890123.0}, {"dailyPNL", nullptr}, {"marketPrice", "7.5"}}),
  });
  auto f = IOpPositions::totalFrame(df);
  ASSERT_TRUE(f.has_value());
  struct Cell {
    std::size_t row;
    const char* column;
    Value want;
  };
  const Cell cells[] = {
      {0, "conId", ""},
      {1, "conId", ""},
      {2, "conId", "101"},
      {0, "position", "-1,500"},
      {1, "position", "0.5"},
      {2, "position", "1.23456789e+12"},
      {0, "unrealizedPNL", "1,234.50"},
      {0, "dailyPNL", "0.00"},  // what rounds to no cent has no sign
      {2, "dailyPNL", ""},
      {3, "dailyPNL", "1.00"},  // the missing daily profit adds nothing to the Total
      {1, "unrealizedPNLPer", ""},
      {1, "marketValue", "1,234,567.89"},
      // Prices stay numbers (a column that reads as numbers becomes numbers); where a column
      // does not, its texts without blanks are written as prices and the others stay.
      {0, "strike", 500.0},
      {1, "strike", ""},
      {2, "strike", ""},
      {1, "averageCost", 12.5},
      {0, "marketPrice", 11.0},
      {1, "marketPrice", "1 2"},
      {2, "marketPrice", "7.50"},
      {3, "marketPrice", ""},
  };
  for (const auto& c : cells) EXPECT_EQ(f->at(c.row, c.column), c.want) << "row " << c.row << ", " << c.column;
}

TEST(PositionsTotalFrame, UnreadableNumbersReachTheCaller) {
  Frame money = positionsTable({row({{"unrealizedPNLPer", "lots"}})});
  EXPECT_THROW(IOpPositions::totalFrame(money), std::invalid_argument);
  Frame quantity = positionsTable({row({{"position", "ten"}})});
  EXPECT_THROW(IOpPositions::totalFrame(quantity), std::invalid_argument);
  Frame summed = positionsTable({row({{"delta", "big"}})});
  EXPECT_THROW(IOpPositions::totalFrame(summed), std::invalid_argument);
}

// ---------------------------------------------------------------- closing-order cells

TEST(PositionsClosing, ValueAndProfitOfTheSuggestedClosingOrder) {
  using Slices = std::vector<std::pair<double, double>>;
  struct Case {
    const char* what;
    host::ClosePrice close;
    double averageCost, position, multiplier;
    Value order;
    const char *value, *profit;
  };
  const Case cases[] = {
      {"long stock sold at 55", -55.0, 50, 100, 1, -55.0, "-5,500.00", "500.00"},
      {"short stock bought back at 45", 45.0, 50, -100, 1, 45.0, "4,500.00", "500.00"},
      {"short stock bought back at a loss", 52.0, 50, -100, 1, 52.0, "5,200.00", "-200.00"},
      {"long options sold at 3", -3.0, 250, 2, 100, -3.0, "-600.00", "100.00"},
      {"long stock in two slices", Slices{{60, -55.0}, {40, -54.99}}, 50, 100, 1,
       "(60.0, -55.0) (40.0, -54.99)", "-3,300.00 -2,199.60", "300.00 199.60"},
      {"short stock in two slices", Slices{{60, 45.0}, {40, 45.01}}, 50, -100, 1,
       "(60.0, 45.0) (40.0, 45.01)", "2,700.00 1,800.40", "300.00 199.60"},
      {"a long position worth nothing: zero has no sign", -0.0, 0, 100, 100, 0.0, "0.00", "0.00"},
      {"a value that rounds to no money has no sign", -0.00001, 0, 100, 1, -0.00001, "0.00", "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cells = IOpPositions::closingColumns(c.close, c.averageCost, c.position, c.multiplier);
    EXPECT_EQ(cells.closeOrder, c.order);
    if (cells.closeOrder.is_number()) {
      EXPECT_EQ(std::signbit(cells.closeOrder.get<double>()), std::signbit(c.order.get<double>()));
    }
    EXPECT_EQ(cells.closeOrderValue, c.value);
    EXPECT_EQ(cells.closeOrderProfit, c.profit);
  }
}

TEST(PositionsClosing, AnUnknownClosingPriceDoesNotFail) {
  auto cells = IOpPositions::closingColumns(kNaN, 50, 100, 1);
  EXPECT_TRUE(std::isnan(cells.closeOrder.get<double>()));
  EXPECT_EQ(cells.closeOrderValue, "nan");
  EXPECT_EQ(cells.closeOrderProfit, "nan");
}

// ---------------------------------------------------------------- runs

// The simulated broker, with a portfolio the test may write in its place.
class ScriptedBroker : public ib::BrokerClient {
 public:
  explicit ScriptedBroker(ib::BrokerClient& real) : real_(real) {}
  std::optional<std::vector<ib::PortfolioEntry>> scripted;
  int pnlRequests = 0;

  boost::asio::any_io_executor get_executor() const override { return real_.get_executor(); }
  bool isConnected() const override { return real_.isConnected(); }
  boost::asio::awaitable<void> connectAsync(int id) override { return real_.connectAsync(id); }
  std::string disconnect() override { return real_.disconnect(); }
  int clientId() const override { return real_.clientId(); }
  std::vector<std::string> managedAccounts() const override { return real_.managedAccounts(); }
  boost::asio::awaitable<std::vector<ib::Contract>> qualifyContractsAsync(std::vector<ib::Contract> cs) override {
    return real_.qualifyContractsAsync(std::move(cs));
  }
  boost::asio::awaitable<std::vector<ib::ContractDetails>> reqContractDetailsAsync(ib::Contract c) override {
    return real_.reqContractDetailsAsync(std::move(c));
  }
  boost::asio::awaitable<std::vector<ib::OptionChain>> reqSecDefOptParamsAsync(std::string s, std::string e,
                                                                              std::string t, std::int64_t id) override {
    return real_.reqSecDefOptParamsAsync(std::move(s), std::move(e), std::move(t), id);
  }
  ib::TickerPtr reqMktData(const ib::Contract& c, const std::string& g, bool s, bool r) override {
    return real_.reqMktData(c, g, s, r);
  }
  bool cancelMktData(const ib::Contract& c) override { return real_.cancelMktData(c); }
  ib::TickerPtr ticker(const ib::Contract& c) const override { return real_.ticker(c); }
  std::vector<ib::TickerPtr> tickers() const override { return real_.tickers(); }
  ib::TickerPtr reqMktDepth(const ib::Contract& c, int n, bool s) override { return real_.reqMktDepth(c, n, s); }
  bool cancelMktDepth(const ib::Contract& c, bool s) override { return real_.cancelMktDepth(c, s); }
  boost::asio::awaitable<std::vector<ib::BarData>> reqHistoricalDataAsync(ib::Contract c,
                                                                         ib::HistoricalRequest r) override {
    return real_.reqHistoricalDataAsync(std::move(c), std::move(r));
  }
  boost::asio::awaitable<std::string> reqFundamentalDataAsync(ib::Contract c, std::string t) override {
    return real_.reqFundamentalDataAsync(std::move(c), std::move(t));
  }
  ib::TradePtr sendOrder(const ib::Contract& c, const ib::Order& o) override { return real_.placeOrder(c, o); }
  ib::TradePtr cancelOrder(const ib::Order& o) override { return real_.cancelOrder(o); }
  std::vector<ib::TradePtr> openTrades() const override { return real_.openTrades(); }
  std::vector<ib::TradePtr> trades() const override { return real_.trades(); }
  std::vector<ib::PortfolioEntry> portfolio() const override { return scripted ? *scripted : real_.portfolio(); }
  std::vector<ib::Position> positions() const override { return real_.positions(); }
  std::vector<ib::AccountValue> accountValues() const override { return real_.accountValues(); }
  std::vector<ib::FillRecord> fills() const override { return real_.fills(); }
  boost::asio::awaitable<std::vector<ib::FillRecord>> reqExecutionsAsync() override {
    return real_.reqExecutionsAsync();
  }
  ib::PnlPtr reqPnLSingle(const std::string& a, const std::string& m, std::int64_t id) override {
    ++pnlRequests;
    return real_.reqPnLSingle(a, m, id);
  }
  void cancelPnLSingle(const std::string& a, const std::string& m, std::int64_t id) override {
    real_.cancelPnLSingle(a, m, id);
  }

 private:
  ib::BrokerClient& real_;
};

class PositionsTest : public HostTest {
 protected:
  PositionsTest() : broker_(th->broker()) {
    host::State* s = &state();
    ib::BrokerClient* b = &broker_;
    host::Cache* c = &th->cache();
    d_ = std::make_unique<hobkit::dispatch::Dispatch>(cmds::CMD_TABLE(), [s, b, c](hobkit::dispatch::Op& op) {
      if (auto* iop = dynamic_cast<cmds::IOp*>(&op)) {
        iop->state = s;
        iop->ib = b;
        iop->cache = c;
      }
    });
  }

  Value positions(const std::string& line = "positions") { return th->wait(d_->runop(line)); }

  ib::Contract stock(const char* s) { return th.sim().qualifyNow(ib::Stock(s)); }

  // A SPY option of the third listed expiration (`expiration` further on), `offset` strikes from
  // the one nearest the price: near enough the money to trade.
  ib::Contract spyOption(const std::string& right, int offset, std::size_t expiration = 2) {
    const double price = th.sim().market().mark(stock("SPY"));
    for (const auto& c : th->wait(th->broker().reqSecDefOptParamsAsync("SPY", "", "STK", 0))) {
      if (c.tradingClass != "SPY" || c.expirations.size() <= expiration || c.strikes.empty()) continue;
      const auto at = static_cast<int>(host::find_nearest(c.strikes, price)) + offset;
      return th.sim().qualifyNow(
          host::contractForName(host::compactOptionSymbol("SPY", c.expirations[expiration], right, c.strikes.at(at))));
    }
    ADD_FAILURE() << "no SPY chain";
    return {};
  }

  // Holds `qty` (negative: short) through a market order.
  void hold(const ib::Contract& c, double qty) { holdPosition(th, c, qty); }

  static ib::PortfolioEntry entry(ib::Contract c, double position, double averageCost, double marketPrice,
                                  double multiplier = 1.0) {
    ib::PortfolioEntry e;
    e.contract = std::move(c);
    e.position = position;
    e.averageCost = averageCost;
    e.marketPrice = marketPrice;
    e.marketValue = position * marketPrice * multiplier;
    e.unrealizedPNL = e.marketValue - position * averageCost;
    return e;
  }

  // Model greeks shown by the live quote of an option.
  void showGreeks(const ib::Contract& c, double delta, double gamma, double theta, double vega, double undPrice) {
    auto record = state().quoteState.get(host::lookupKey(c));
    if (!record) record = state().addQuoteFromContract(c);
    th->poll();  // the broker's first values, which would replace ours
    ib::OptionGreeks g;
    g.delta = delta;
    g.gamma = gamma;
    g.theta = theta;
    g.vega = vega;
    g.undPrice = undPrice;
    record->ticker->modelGreeks = g;
  }

  // The result's rows whose `column` holds `value`.
  static std::vector<Value> rowsWhere(const Value& result, const char* column, const Value& value) {
    std::vector<Value> out;
    for (const auto& r : result)
      if (r.at(column) == value) out.push_back(r);
    return out;
  }
  static Value only(const Value& result, const char* column, const Value& value) {
    auto rows = rowsWhere(result, column, value);
    EXPECT_EQ(rows.size(), 1u) << column << " = " << value.dump();
    return rows.empty() ? Value::object() : rows.front();
  }

  ScriptedBroker broker_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

TEST_F(PositionsTest, NoPositionsPrintNothingAndGiveNoResult) {
  for (const char* line : {"positions", "ls"}) {
    SCOPED_TRACE(line);
    log.clear();
    EXPECT_TRUE(positions(line).is_null());
    EXPECT_EQ(log.messages(Level::info), std::vector<std::string>{"No current positions found!"});
  }
  EXPECT_TRUE(tables.tables().empty());
}

TEST_F(PositionsTest, StocksAndOptionsOfAScriptedBook) {
  const ib::Contract aapl = stock("AAPL"), msft = stock("MSFT");
  // Of two expirations, so that they form no spread.
  const ib::Contract call = spyOption("C", 0);
  ib::Contract noMultiplier = spyOption("P", 0, 3);
  noMultiplier.multiplier = "";
  ASSERT_EQ(call.multiplier, "100");
  // Greeks known before the run: per unit, the same for both options.
  showGreeks(call, 0.51234, 0.02, -0.15, 0.25, 520.0);
  showGreeks(noMultiplier, -0.5, 0.02, -0.15, 0.25, 0.0);
  for (const auto& c : {aapl, msft, call, noMultiplier}) state().pnlSingle[c.conId] = std::make_shared<ib::PositionPnl>();
  broker_.scripted = {entry(aapl, 100, 50, 55), entry(msft, -100, 50, 45), entry(call, 2, 250, 3.0, 100),
                      entry(noMultiplier, 2, 250, 3.0, 1)};

  Value r = positions();
  ASSERT_TRUE(r.is_array()) << ::testing::PrintToString(log.messages());
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r.back().at("conId"), "");

  const Value longStock = only(r, "sym", "AAPL");
  EXPECT_EQ(longStock.at("averageCost"), 50.0);
  EXPECT_EQ(longStock.at("marketPrice"), 55.0);
  EXPECT_EQ(longStock.at("%"), "10.00");
  EXPECT_EQ(longStock.at("totalCost"), "5,000.00");
  EXPECT_EQ(longStock.at("unrealizedPNLPer"), "5.00");
  EXPECT_EQ(longStock.at("position"), "100");
  EXPECT_EQ(longStock.at("delta"), 100.0);
  EXPECT_EQ(longStock.at("gamma"), 0.0);
  EXPECT_EQ(longStock.at("theta"), 0.0);
  EXPECT_EQ(longStock.at("vega"), 0.0);
  EXPECT_EQ(longStock.at("dollarValue"), 5500.0);
  EXPECT_EQ(longStock.at("exch"), "NAS");
  EXPECT_EQ(longStock.at("conId"), std::to_string(aapl.conId));

  const Value shortStock = only(r, "sym", "MSFT");
  EXPECT_EQ(shortStock.at("%"), "10.00");
  EXPECT_EQ(shortStock.at("averageCost"), -50.0);
  EXPECT_EQ(shortStock.at("marketPrice"), -45.0);
  EXPECT_EQ(shortStock.at("position"), "-100");
  EXPECT_EQ(shortStock.at("delta"), -100.0);

  const Value withMultiplier = only(r, "conId", std::to_string(call.conId));
  EXPECT_EQ(withMultiplier.at("averageCost"), 2.5);
  EXPECT_EQ(withMultiplier.at("%"), "20.00");  // 3 x 100 against 250
  EXPECT_EQ(withMultiplier.at("delta"), 102.46);  // 0.5123 x 2 x 100
  EXPECT_EQ(withMultiplier.at("gamma"), 4.0);
  EXPECT_EQ(withMultiplier.at("theta"), -30.0);
  EXPECT_EQ(withMultiplier.at("vega"), 50.0);
  EXPECT_EQ(withMultiplier.at("dollarValue"), 53279.2);  // 102.46 x 520
  EXPECT_EQ(withMultiplier.at("PC"), "C");
  EXPECT_EQ(withMultiplier.at("strike"), call.strike);

  // An empty multiplier: cost and percent per unit, greeks still per 100.
  const Value without = only(r, "conId", std::to_string(noMultiplier.conId));
  EXPECT_EQ(without.at("averageCost"), 250.0);
  EXPECT_EQ(without.at("%"), "-98.80");
  EXPECT_EQ(without.at("delta"), -100.0);
  EXPECT_EQ(without.at("dollarValue"), -300.0);  // no underlying price from the model: the market price

  // Dated rows first (the two options: call before put), then the stocks by symbol.
  std::vector<Value> syms, rights;
  for (const auto& row : r) syms.push_back(row.at("sym"));
  EXPECT_EQ(syms, (std::vector<Value>{"SPY", "SPY", "AAPL", "MSFT", nullptr}));
  EXPECT_EQ(r[0].at("PC"), "C");
  EXPECT_EQ(r[1].at("PC"), "P");
  const std::string ymd = call.lastTradeDateOrContractMonth;
  EXPECT_EQ(r[0].at("date"), ymd.substr(0, 4) + "-" + ymd.substr(4, 2) + "-" + ymd.substr(6, 2));

  ASSERT_EQ(tables.titles(), std::vector<std::string>{"All Positions"});
  EXPECT_EQ(tables.tables().front().frame.size(), 5u);
}

TEST_F(PositionsTest, ZeroCostsAndPositionsLeaveTheirCellsEmpty) {
  const ib::Contract aapl = stock("AAPL");
  ib::PortfolioEntry flat = entry(aapl, 0, 0, 55);
  state().pnlSingle[aapl.conId] = std::make_shared<ib::PositionPnl>();
  broker_.scripted = {flat};
  Value r = positions();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].at("%"), "");
  EXPECT_EQ(r[0].at("unrealizedPNLPer"), "");
  EXPECT_EQ(r[0].at("position"), "0");
}

TEST_F(PositionsTest, DailyProfitShowsFromTheSecondRunForTheAccountTheHostLearnedOnConnect) {
  // Nothing set by hand: the host took the account from the broker it started on.
  ASSERT_EQ(state().accountId, th->broker().managedAccounts().at(0));
  const ib::Contract aapl = stock("AAPL"), msft = stock("MSFT");
  hold(aapl, 10);
  hold(msft, -5);
  th.sim().step(3);

  // Through the host's own dispatcher and broker.
  Value first = run("positions");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].at("dailyPNL"), "");
  EXPECT_EQ(first[1].at("dailyPNL"), "");
  EXPECT_EQ(first[2].at("dailyPNL"), "0.00");

  // A few seconds later.
  th.clock().advance(std::chrono::seconds(5));
  th.sim().step();
  th->poll();
  Value second = run("positions");
  ASSERT_EQ(second.size(), 3u);
  double total = 0.0;
  for (const auto& c : {aapl, msft}) {
    SCOPED_TRACE(c.symbol);
    const ib::PnlPtr pnl = state().pnlSingle.at(c.conId);
    EXPECT_EQ(pnl->account, state().accountId);
    ASSERT_TRUE(std::isfinite(pnl->dailyPnL));
    EXPECT_NE(pnl->dailyPnL, 0.0);  // commissions at least
    EXPECT_EQ(only(second, "sym", c.symbol).at("dailyPNL"), hobkit::pytext::format(pnl->dailyPnL, ",.2f"));
    total += pnl->dailyPnL;
  }
  EXPECT_EQ(second.back().at("dailyPNL"), hobkit::pytext::format(total, ",.2f"));
  EXPECT_NE(second.back().at("dailyPNL"), "0.00");
}

TEST(PositionsStartingBook, EveryPositionOfTheStartingBookShowsItsDailyProfitOnTheSecondRun) {
  testsupport::ScratchDir dir;
  host::HostOptions o;
  o.commands = quorvex::cmds::programCommands();
  o.dataDir = dir.path();
  o.clientId = 12;
  o.clock = host::Clock::fixed(defaultTestTime());
  ib::SimOptions book;
  book.autoTick = false;
  book.startingBook = true;
  ib::SimBroker* sim = nullptr;
  o.broker = simulatedBroker(o, book, &sim);
  host::Host h(o);
  hobkit::log::Capture log;
  hobkit::frame::Capture tables;
  Value first = h.run("positions");
  ASSERT_TRUE(first.is_array());
  ASSERT_GE(first.size(), 6u);
  sim->step();
  h.poll();
  Value second = h.run("positions");
  ASSERT_EQ(second.size(), first.size());
  for (const auto& r : second) {
    SCOPED_TRACE(r.dump());
    EXPECT_NE(r.at("dailyPNL"), "");
  }
  EXPECT_NE(second.back().at("dailyPNL"), "0.00");
}

// Zero has no sign in any cell of the answer: the starting book holds short options whose greeks
// the broker does not know (0 times a negative position), short stock and a short call leg.
TEST(PositionsStartingBook, NoCellOfTheAnswerIsASignedZero) {
  testsupport::ScratchDir dir;
  host::HostOptions o;
  o.commands = quorvex::cmds::programCommands();
  o.dataDir = dir.path();
  o.clock = host::Clock::fixed(defaultTestTime());
  ib::SimOptions book;
  book.autoTick = false;
  book.startingBook = true;
  o.broker = simulatedBroker(o, book);
  host::Host h(o);
  hobkit::log::Capture log;
  hobkit::frame::Capture tables;
  const Value rows = h.run("positions");
  ASSERT_TRUE(rows.is_array());
  ASSERT_GE(rows.size(), 6u);
  bool shortSeen = false;
  for (const auto& r : rows) {
    for (const auto& [key, cell] : r.items()) {
      SCOPED_TRACE(key + " of " + r.dump());
      if (cell.is_number_float()) {
        EXPECT_FALSE(cell.get<double>() == 0.0 && std::signbit(cell.get<double>()));
      }
      if (cell.is_string()) {
        EXPECT_FALSE(std::regex_match(cell.get<std::string>(), std::regex(R"(-0(\.0*)?)")));
      }
    }
    if (r.contains("position") && r.at("position").is_string() && r.at("position").get<std::string>().starts_with("-"))
      shortSeen = true;
  }
  EXPECT_TRUE(shortSeen) << rows.dump();
}

TEST_F(PositionsTest, DailyProfitShowsOnceFollowedAndAnUnknownValueStaysEmpty) {
  const ib::Contract aapl = stock("AAPL"), msft = stock("MSFT");
  hold(aapl, 10);
  hold(msft, 5);
  th.sim().step(3);

  Value first = positions();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(log.messages(Level::warning), (std::vector<std::string>{"Subscribing to live PNL updates for: AAPL",
                                                                     "Subscribing to live PNL updates for: MSFT"}));
  EXPECT_EQ(broker_.pnlRequests, 2);
  EXPECT_EQ(first[0].at("dailyPNL"), "");
  EXPECT_EQ(first[1].at("dailyPNL"), "");
  ASSERT_TRUE(state().pnlSingle.contains(aapl.conId));
  ASSERT_TRUE(state().pnlSingle.contains(msft.conId));

  th->poll();  // the broker's first values arrive
  ASSERT_FALSE(std::isnan(state().pnlSingle.at(aapl.conId)->dailyPnL));
  // A followed position whose value the broker has not sent: empty, and out of the Total.
  state().pnlSingle.at(msft.conId)->dailyPnL = kNaN;
  state().pnlSingle.at(aapl.conId)->dailyPnL = 12.5;
  log.clear();
  Value second = positions();
  EXPECT_TRUE(log.messages(Level::warning).empty());
  EXPECT_EQ(broker_.pnlRequests, 2);
  EXPECT_EQ(only(second, "sym", "AAPL").at("dailyPNL"), "12.50");
  EXPECT_EQ(only(second, "sym", "MSFT").at("dailyPNL"), "");
  EXPECT_EQ(second.back().at("dailyPNL"), "12.50");
}

TEST_F(PositionsTest, TheSymbolFilterKeepsMatchingPositionsUnderItsTitle) {
  const ib::Contract aapl = stock("AAPL"), spy = stock("SPY");
  const ib::Contract call = spyOption("C", 0);
  hold(aapl, 10);
  hold(spy, 10);
  hold(call, 1);
  std::string compact = call.localSymbol;
  std::erase(compact, ' ');
  ASSERT_EQ(compact, host::lookupKey(call));

  struct Case {
    std::string line;
    std::string title;
    std::vector<Value> conIds;
  };
  const Case cases[] = {
      {"positions spy", "All Positions for SPY", {std::to_string(call.conId), std::to_string(spy.conId)}},
      {"ls AAPL spy", "All Positions for AAPL, SPY",
       {std::to_string(call.conId), std::to_string(aapl.conId), std::to_string(spy.conId)}},
      {"positions " + lower(compact), "All Positions for " + compact, {std::to_string(call.conId)}},
      {"positions " + compact.substr(0, 3) + "x", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    tables.clear();
    log.clear();
    Value r = positions(c.line);
    if (c.conIds.empty()) {
      EXPECT_TRUE(r.is_null());
      EXPECT_TRUE(log.contains("No current positions found!"));
      EXPECT_TRUE(tables.tables().empty());
      continue;
    }
    ASSERT_TRUE(r.is_array());
    std::vector<Value> ids;
    for (const auto& row : r) ids.push_back(row.at("conId"));
    ids.pop_back();  // the Total row
    EXPECT_EQ(ids, c.conIds);
    ASSERT_FALSE(tables.titles().empty());
    EXPECT_EQ(tables.titles().front(), c.title);
  }
}

TEST_F(PositionsTest, BalancedLegsOfOneExpirationCloseAsASpreadOfTheFirstLegsSize) {
  // Calls of one expiration: +3 at the lowest strike, -1 and -2 above: the legs balance.
  const ib::Contract low = spyOption("C", -1), mid = spyOption("C", 0), high = spyOption("C", 1);
  hold(low, 3);
  hold(mid, -1);
  hold(high, -2);
  th.sim().step();

  Value r = positions();
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(tables.titles(), (std::vector<std::string>{"All Positions", "[SPY] Potential Spread Identified"}));
  const Frame& spread = tables.tables()[1].frame;
  ASSERT_EQ(spread.size(), 4u);
  EXPECT_EQ(spread.label(3), "Total");
  EXPECT_EQ(spread.at(3, "position"), "0");
  EXPECT_EQ(spread.at(0, "position"), "3");
  EXPECT_EQ(r.back().at("position"), "");  // the main table's Total sums no quantities

  const auto lines = log.messages(Level::info);
  std::vector<std::string> closing;
  for (const auto& l : lines)
    if (l.rfind("Potential Closing Side: ", 0) == 0) closing.push_back(l);
  ASSERT_EQ(closing.size(), 1u);
  // Three spreads of the first leg's size, not one of the smallest leg's.
  EXPECT_NE(closing[0].find("'qty': 3.0"), std::string::npos) << closing[0];
}

TEST_F(PositionsTest, UnbalancedLegsLeaveTheSizeToTheHost) {
  const ib::Contract a = spyOption("C", 0), b = spyOption("C", 1);
  hold(a, 2);
  hold(b, 1);
  positions();
  ASSERT_EQ(tables.tables().size(), 2u);
  EXPECT_EQ(tables.tables()[1].frame.at(2, "position"), "3");
  // The host takes the legs' own positions: one spread of the smallest leg.
  EXPECT_TRUE(log.contains("'qty': 1.0")) << ::testing::PrintToString(log.messages(Level::info));
}

// A quote with one side only (an option far from the money has no bid; a feed may show no ask,
// or neither side): the closing side that is missing falls back on the price the broker marks
// the position at, never on the quote's last trade, for a stock and an option, long and short,
// and for each leg of the spread line.
TEST_F(PositionsTest, AMissingClosingSideFallsBackOnTheBrokersMark) {
  // An SPX call so far above the index that the market shows no bid: bought at its ask, its
  // last trade is at the ask, above its mark.
  ib::Contract farCall;
  const ib::sim::Market& m = th.sim().market();
  const ib::Contract spx = th.sim().qualifyNow(ib::Index("SPX"));
  for (const auto& chain : m.optionChains(spx.symbol, "", spx.secType, spx.conId)) {
    if (chain.expirations.empty() || farCall.conId != 0) continue;
    for (const auto& expiry : chain.expirations) {
      for (double k : chain.strikes) {
        if (k < m.mark(spx)) continue;
        const ib::Contract o = th.sim().qualifyNow(ib::Option("SPX", expiry, k, "C", "SMART", chain.tradingClass));
        const ib::sim::Quote q = m.quote(o);
        if (q.bid == 0 && q.mark >= 0.05) {
          farCall = o;
          break;
        }
      }
      if (farCall.conId != 0) break;
    }
  }
  ASSERT_NE(farCall.conId, 0) << "no SPX call without a bid";

  enum class Gone { none, bid, ask, both };
  // Makes the live quote of `c` miss `gone`, its last trade well away from the mark.
  auto oneSided = [this](const ib::Contract& c, Gone gone) {
    auto rec = state().quoteState.get(host::lookupKey(c));
    if (!rec) rec = state().addQuoteFromContract(c);
    th->poll();
    if (gone == Gone::none) return;
    if (gone != Gone::ask) rec->ticker->bid = kNaN;
    if (gone != Gone::bid) rec->ticker->ask = kNaN;
    rec->ticker->last = hobkit::pytext::round(th.sim().market().mark(c) * 1.5 + 1.0, 2);
  };
  auto brokersMark = [this](const ib::Contract& c) {
    for (const auto& e : th->broker().portfolio())
      if (e.contract.conId == c.conId) return e.marketPrice;
    ADD_FAILURE() << "no position in " << c.localSymbol;
    return kNaN;
  };

  struct Case {
    const char* what;
    ib::Contract contract;
    double qty;
    Gone gone;
  };
  const ib::Contract aapl = stock("AAPL"), msft = stock("MSFT");
  const ib::Contract call = spyOption("C", 0), put = spyOption("P", 0);
  const Case cases[] = {
      {"a long stock without a bid", aapl, 100, Gone::bid},
      {"a long stock with neither side", aapl, 100, Gone::both},
      {"a short stock without an ask", msft, -100, Gone::ask},
      {"a short stock with neither side", msft, -100, Gone::both},
      {"a long option without a bid", call, 2, Gone::bid},
      {"a long option with neither side", call, 2, Gone::both},
      {"a short option without an ask", put, -3, Gone::ask},
      {"a short option with neither side", put, -3, Gone::both},
      {"a long option the market shows no bid for (and cannot be sold, so it is held last)", farCall, 300, Gone::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hold(c.contract, c.qty);
    oneSided(c.contract, c.gone);
    const auto quote = state().quoteState.get(host::lookupKey(c.contract));
    const bool sale = c.qty > 0;
    const double side = sale ? quote->bid() : quote->ask();
    ASSERT_FALSE(side > 0) << "the closing side is shown: " << side;
    const double mark = brokersMark(c.contract);
    ASSERT_GT(mark, 0);
    ASSERT_NE(quote->marketPrice(), mark) << "the case cannot tell the quote's price from the broker's mark";

    Value r = positions();
    ASSERT_TRUE(r.is_array()) << ::testing::PrintToString(log.messages());
    const Value row = only(r, "conId", std::to_string(c.contract.conId));
    const double m1 = c.contract.isStock() ? 1.0 : 100.0;
    const double want =
        (sale ? -1.0 : 1.0) *
        host::onGrid(mark, th.sim().market().priceGrid(c.contract), sale ? host::GridSide::Down : host::GridSide::Up);
    ASSERT_TRUE(row.at("closeOrder").is_number()) << row.dump();
    EXPECT_DOUBLE_EQ(row.at("closeOrder").get<double>(), want) << row.dump();
    EXPECT_EQ(row.at("closeOrderValue"), hobkit::pytext::format(want * std::fabs(c.qty) * m1, ",.2f")) << row.dump();
    if (c.gone != Gone::none) hold(c.contract, -c.qty);
  }

  // The spread line: a long call without a bid and a short call without an ask close at their
  // marks, the long leg sold and the short one bought back.
  const ib::Contract low = spyOption("C", 0), high = spyOption("C", 1);
  hold(low, 1);
  hold(high, -1);
  oneSided(low, Gone::bid);
  oneSided(high, Gone::ask);
  log.clear();
  positions();
  std::vector<std::string> closing;
  for (const auto& l : log.messages(Level::info))
    if (l.rfind("Potential Closing Side: ", 0) == 0) closing.push_back(l);
  ASSERT_EQ(closing.size(), 1u) << ::testing::PrintToString(log.messages());
  // Each leg at its mark on its own grid, as its row suggests.
  const double net = hobkit::pytext::round(
      -host::onGrid(brokersMark(low), th.sim().market().priceGrid(low), host::GridSide::Down) +
          host::onGrid(brokersMark(high), th.sim().market().priceGrid(high), host::GridSide::Up),
      2);
  const auto at = closing[0].find("'price': ");
  ASSERT_NE(at, std::string::npos) << closing[0];
  EXPECT_DOUBLE_EQ(std::stod(closing[0].substr(at + 9)), net) << closing[0];
  EXPECT_NE(closing[0].find(net < 0 ? "'action': 'SELL'" : "'action': 'BUY'"), std::string::npos) << closing[0];
}

TEST_F(PositionsTest, SpreadsAreSoughtPerExpirationAndKind) {
  const ib::Contract nearA = spyOption("C", 0, 2), nearB = spyOption("P", 0, 2);
  const ib::Contract farA = spyOption("C", 0, 3), farB = spyOption("C", 1, 3);
  for (const auto& c : {nearA, nearB, farA, farB}) hold(c, 1);
  ASSERT_LT(nearA.lastTradeDateOrContractMonth, farA.lastTradeDateOrContractMonth);

  positions();
  ASSERT_EQ(tables.titles(), (std::vector<std::string>{"All Positions", "[SPY] Potential Spread Identified",
                                                       "[SPY] Potential Spread Identified"}));
  // Date order: the nearer expiration's table first.
  EXPECT_EQ(tables.tables()[1].frame.at(0, "conId"), std::to_string(nearA.conId));
  EXPECT_EQ(tables.tables()[2].frame.at(0, "conId"), std::to_string(farA.conId));
  // Every SPY option leg is priced each time, whatever its expiration.
  for (const auto& l : log.messages(Level::info)) {
    if (l.rfind("Potential Closing Side: ", 0) != 0) continue;
    for (const auto& c : {nearA, nearB, farA, farB}) EXPECT_NE(l.find(host::lookupKey(c)), std::string::npos) << l;
  }

  // A futures option and an option of one symbol and date are no spread.
  tables.clear();
  ib::Contract asFuturesOption = nearB;
  asFuturesOption.secType = "FOP";
  broker_.scripted = {entry(nearA, 1, 250, 2.5, 100), entry(asFuturesOption, 1, 250, 2.5, 100)};
  positions();
  EXPECT_EQ(tables.titles(), std::vector<std::string>{"All Positions"});
}

TEST_F(PositionsTest, OptionsWithoutLiveQuotesGetOneAndUnknownGreeksReadZero) {
  const ib::Contract call = spyOption("C", 0);
  hold(call, 1);
  ASSERT_FALSE(state().quoteState.contains(host::lookupKey(call)));
  Value r = positions();
  ASSERT_TRUE(r.is_array());
  EXPECT_TRUE(state().quoteState.contains(host::lookupKey(call)));
  const Value row = only(r, "conId", std::to_string(call.conId));
  // Not stepped since the quote started: no model greeks yet.
  EXPECT_EQ(row.at("delta"), 0.0);
  EXPECT_EQ(row.at("gamma"), 0.0);
  EXPECT_EQ(row.at("dollarValue"), 0.0);

  // Greeks the broker could not work out (NaN) and prices not known: the run still completes.
  showGreeks(call, kNaN, kNaN, 0.0, kNaN, kNaN);
  broker_.scripted = {entry(call, 1, 250, kNaN, 100)};
  r = positions();
  ASSERT_TRUE(r.is_array());
  const Value unknown = only(r, "conId", std::to_string(call.conId));
  EXPECT_TRUE(unknown.at("delta").is_null() || std::isnan(unknown.at("delta").get<double>()));
  EXPECT_EQ(unknown.at("theta"), 0.0);
  EXPECT_EQ(unknown.at("%"), "");
  EXPECT_EQ(unknown.at("marketValue"), "");
}

TEST_F(PositionsTest, BadExpirationsAreLoggedAndTheRowStaysUndated) {
  const ib::Contract call = spyOption("C", 0), put = spyOption("P", 0);
  ib::Contract month = put;
  month.lastTradeDateOrContractMonth = put.lastTradeDateOrContractMonth.substr(0, 6);
  for (const char* text : {"2024/04/12", "20240230", "soon"}) {
    SCOPED_TRACE(text);
    ib::Contract bad = call;
    bad.lastTradeDateOrContractMonth = text;
    broker_.scripted = {entry(bad, 1, 250, 2.5, 100), entry(month, 1, 250, 2.5, 100), entry(stock("AAPL"), 1, 50, 55)};
    log.clear();
    Value r = positions();
    ASSERT_TRUE(r.is_array());
    const auto errors = log.messages(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Row didn't have a good date? ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(text), std::string::npos);
    // The contract month reads as its first day and sorts first; the undated option after it.
    const std::string& ym = month.lastTradeDateOrContractMonth;
    EXPECT_EQ(r[0].at("date"), ym.substr(0, 4) + "-" + ym.substr(4, 2) + "-01");
    const Value undated = only(r, "PC", "C");
    EXPECT_TRUE(undated.at("date").is_null());
    EXPECT_EQ(undated.at("strike"), call.strike);
  }
}

TEST_F(PositionsTest, AContractTheHostCannotQualifyFailsTheRun) {
  // Already qualified contracts (an id and a kind) come back as they are; one without an id
  // goes to the broker, which knows no such stock.
  const ib::Contract unknown = ib::Stock("NOSUCHCO");
  broker_.scripted = {entry(stock("MSFT"), 1, 50, 55), entry(unknown, 1, 50, 55)};
  EXPECT_TRUE(positions().is_null()) << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(log.messages(Level::exception).empty());
  EXPECT_TRUE(tables.tables().empty());
}

TEST_F(PositionsTest, TotalsAnswerAndPrintAtTheColumnsPrecision) {
  // Vegas of 45.23 and 114.82: their sum in floating point is 160.04999999999998. Deltas, gammas,
  // thetas and dollar values of 0.1 and 0.2 (0.1 + 0.2 is 0.30000000000000004).
  const ib::Contract nearCall = spyOption("C", 0, 2), farCall = spyOption("C", 0, 3);
  showGreeks(nearCall, 0.001, 0.001, -0.001, 0.4523, 1.0);
  showGreeks(farCall, 0.001, 0.001, -0.001, 0.5741, 1.0);
  for (const auto& c : {nearCall, farCall}) state().pnlSingle[c.conId] = std::make_shared<ib::PositionPnl>();
  broker_.scripted = {entry(nearCall, 1, 250, 3.0, 100), entry(farCall, 2, 250, 3.0, 100)};

  Value r = positions();
  ASSERT_TRUE(r.is_array()) << ::testing::PrintToString(log.messages());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].at("vega"), 45.23);
  EXPECT_EQ(r[1].at("vega"), 114.82);
  // The answer and the printed table keep the sum as the rows are kept: at their four decimals.
  EXPECT_EQ(r[2].at("vega").get<double>(), 160.05);
  ASSERT_EQ(tables.titles(), std::vector<std::string>{"All Positions"});
  const auto& printed = tables.tables().front();
  EXPECT_EQ(printed.frame.at(2, "vega").get<double>(), 160.05);
  // Every number of the Total row (each a sum of rows rounded alike) holds no more decimals than
  // its rows: 0.1 + 0.2 is 0.3 there.
  for (const auto& [column, cell] : r[2].items()) {
    if (!cell.is_number()) continue;
    const double x = cell.get<double>();
    EXPECT_EQ(x, hobkit::pytext::round(x, 4)) << column;
  }

  // The screen shows it at the column's two decimals. Numbers stand right-aligned: a cell ends
  // where its column's name ends on the header line.
  const std::string& text = printed.text;
  const std::size_t headerAt = text.find('\n') + 1;
  const std::string header = text.substr(headerAt, text.find('\n', headerAt) - headerAt);
  const std::size_t totalAt = text.find("\nTotal") + 1;
  const std::string total = text.substr(totalAt, text.find('\n', totalAt) - totalAt);
  const std::size_t vegaEnd = header.find(" vega ") + 5;
  ASSERT_LE(vegaEnd, total.size()) << text;
  const std::string upToVega = total.substr(0, vegaEnd);
  EXPECT_EQ(upToVega.substr(upToVega.find_last_of(' ') + 1), "160.05") << text;
  EXPECT_EQ(text.find("160.04999999999998"), std::string::npos) << text;
}

// Calls of `c`'s chain (its underlying and trading class): of `c`'s expiration the next strike up.
struct ChainOf {
  TestHost& h;
  ib::Contract c;
  ib::Contract call(const ib::Contract& und, const std::string& date, double strike) const {
    const bool fop = c.isFuturesOption();
    return h.sim().qualifyNow(fop ? ib::FuturesOption(und.symbol, date, strike, "C", und.exchange, c.tradingClass)
                                  : ib::Option(und.symbol, date, strike, "C", "SMART", c.tradingClass));
  }
  template <typename F>
  void each(F f) const {
    const ib::sim::Market& m = h.sim().market();
    const bool fop = c.isFuturesOption();
    const ib::Contract und = fop                ? m.listedFutures(c.symbol).front()
                             : c.symbol == "SPX" ? h.sim().qualifyNow(ib::Index("SPX"))
                                                 : h.sim().qualifyNow(ib::Stock(c.symbol));
    for (const auto& chain : m.optionChains(und.symbol, fop ? und.exchange : "", und.secType, und.conId))
      if (chain.tradingClass == c.tradingClass && f(und, chain)) return;
  }
  ib::Contract nextStrike() const {
    ib::Contract out;
    each([&](const ib::Contract& und, const ib::OptionChain& chain) {
      const auto k = std::upper_bound(chain.strikes.begin(), chain.strikes.end(), c.strike);
      if (k != chain.strikes.end()) out = call(und, c.lastTradeDateOrContractMonth, *k);
      return out.conId != 0;
    });
    return out;
  }
};

// The spread line prices each leg as that leg's row suggests closing it, on the leg's own grid:
// a long leg the market shows no bid for and a short one it shows no ask for close at their
// marks on their grids (a sale's down, a purchase's up), not at the raw marks. Every kind of
// option.
TEST_F(PositionsTest, TheSpreadLinePricesEachLegAsItsRowSuggests) {
  for (const char* kind : kContractKinds) {
    const ib::Contract low = contractOfKind(th, kind);
    if (!low.isAnyOption()) continue;
    SCOPED_TRACE(kind);
    const ib::Contract high = ChainOf{th, low}.nextStrike();
    ASSERT_NE(high.conId, 0);
    hold(low, 1);
    hold(high, -1);
    positions();  // the legs' grids and quotes known
    for (const auto& [c, sale] : {std::pair{low, true}, std::pair{high, false}}) {
      auto rec = state().quoteState.get(host::lookupKey(c));
      ASSERT_TRUE(rec);
      (sale ? rec->ticker->bid : rec->ticker->ask) = kNaN;
    }
    log.clear();
    const Value r = positions();
    ASSERT_TRUE(r.is_array()) << ::testing::PrintToString(log.messages());
    const double rowLow = only(r, "conId", std::to_string(low.conId)).at("closeOrder").get<double>();
    const double rowHigh = only(r, "conId", std::to_string(high.conId)).at("closeOrder").get<double>();
    const double net = hobkit::pytext::round(rowLow + rowHigh, 2);
    double markLow = kNaN, markHigh = kNaN;
    for (const auto& e : th->broker().portfolio()) {
      if (e.contract.conId == low.conId) markLow = e.marketPrice;
      if (e.contract.conId == high.conId) markHigh = e.marketPrice;
    }
    ASSERT_NE(net, hobkit::pytext::round(-markLow + markHigh, 2)) << "the case cannot tell the grid from the marks";
    std::vector<std::string> closing;
    for (const auto& l : log.messages(Level::info))
      if (l.rfind("Potential Closing Side: ", 0) == 0) closing.push_back(l);
    ASSERT_EQ(closing.size(), 1u) << ::testing::PrintToString(log.messages());
    const auto at = closing[0].find("'price': ");
    ASSERT_NE(at, std::string::npos) << closing[0];
    EXPECT_DOUBLE_EQ(std::stod(closing[0].substr(at + 9)), net) << closing[0];
    hold(low, -1);
    hold(high, 1);
  }
}

// The first run after the legs' quotes were removed prices each row from the broker's mark (no
// live quote) and makes the quotes live again for the greeks; the spread line takes its legs'
// prices from those rows, not from the quotes that went live meanwhile. Every kind of option.
TEST_F(PositionsTest, AfterTheQuotesWereRemovedTheSpreadLineStillPricesEachLegAsItsRow) {
  for (const char* kind : kContractKinds) {
    const ib::Contract low = contractOfKind(th, kind);
    if (!low.isAnyOption()) continue;
    SCOPED_TRACE(kind);
    const ib::Contract high = ChainOf{th, low}.nextStrike();
    ASSERT_NE(high.conId, 0);
    hold(low, 1);
    hold(high, -1);
    positions();  // the legs' grids and quotes known
    positions("remove " + host::lookupKey(low) + " " + host::lookupKey(high));
    ASSERT_FALSE(state().quoteState.contains(host::lookupKey(low)));
    log.clear();
    const Value r = positions();
    ASSERT_TRUE(r.is_array()) << ::testing::PrintToString(log.messages());
    const double rowLow = only(r, "conId", std::to_string(low.conId)).at("closeOrder").get<double>();
    const double rowHigh = only(r, "conId", std::to_string(high.conId)).at("closeOrder").get<double>();
    std::vector<std::string> closing;
    for (const auto& l : log.messages(Level::info))
      if (l.rfind("Potential Closing Side: ", 0) == 0) closing.push_back(l);
    ASSERT_EQ(closing.size(), 1u) << ::testing::PrintToString(log.messages());
    const auto at = closing[0].find("'price': ");
    ASSERT_NE(at, std::string::npos) << closing[0];
    EXPECT_DOUBLE_EQ(std::stod(closing[0].substr(at + 9)), hobkit::pytext::round(rowLow + rowHigh, 2)) << closing[0];
    hold(low, -1);
    hold(high, 1);
  }
}

// A position larger than its closing side's size closes that size at the side's price and the
// rest at the next price of the contract's own grid beyond it (not a cent further); the order's
// value and profit follow those prices. Every kind of contract, long (a sale at the bid) and
// short (a purchase at the ask), its quote live on the simulated market.
TEST_F(PositionsTest, TheClosingSuggestionIsPricedOnTheContractsGrid) {
  struct Kind {
    const char* kind;  // contractOfKind
    double step;       // the grid's step at the contract's price
    double from;       // where the band of that step begins
  };
  const Kind kinds[] = {
      {"stock", 0.01, 0}, {"option", 0.05, 3}, {"index option", 0.10, 3}, {"future", 0.25, 0}, {"futures option", 0.25, 5},
  };
  auto money = [](double x) { return hobkit::pytext::format(x, ",.2f"); };
  for (const auto& k : kinds) {
    const ib::Contract c = contractOfKind(th, k.kind);
    ASSERT_NE(c.conId, 0) << k.kind;
    auto quote = state().addQuoteFromContract(c);
    th->poll();
    state().pnlSingle[c.conId] = std::make_shared<ib::PositionPnl>();
    const double m = c.multiplier.empty() ? 1.0 : std::stod(c.multiplier);
    for (const double position : {5000.0, -5000.0}) {
      SCOPED_TRACE(fmt::format("{} {}", k.kind, position));
      const bool sale = position > 0;
      const double price = sale ? quote->bid() : quote->ask();
      const double size = sale ? quote->bidSize() : quote->askSize();
      const double further = host::onStep(sale ? price - k.step : price + k.step, 0.01);
      ASSERT_GE(std::min(price, further), k.from) << "within the band of that step";
      ASSERT_LT(size, std::fabs(position));
      const double rest = std::fabs(position) - size;
      // Bought or sold short at 90% of the price: each piece's profit is what it brings in less
      // what it cost, or the other way round.
      const double cost = host::onStep(price * 0.9, 0.01) * m;
      broker_.scripted = {entry(c, position, cost, price, m)};

      const Value r = positions();
      ASSERT_TRUE(r.is_array()) << ::testing::PrintToString(log.messages());
      const Value row = only(r, "conId", std::to_string(c.conId));
      const double sign = sale ? -1.0 : 1.0;
      EXPECT_EQ(row.at("closeOrder"),
                fmt::format("({}, {}) ({}, {})", hobkit::pytext::repr(size), hobkit::pytext::repr(sign * price),
                            hobkit::pytext::repr(rest), hobkit::pytext::repr(sign * further)));
      EXPECT_EQ(row.at("closeOrderValue"),
                fmt::format("{} {}", money(sign * size * price * m), money(sign * rest * further * m)));
      auto profit = [&](double units, double at) { return sale ? units * (at * m - cost) : units * (cost - at * m); };
      EXPECT_EQ(row.at("closeOrderProfit"), fmt::format("{} {}", money(profit(size, price)), money(profit(rest, further))));
    }
  }
}

}  // namespace
}  // namespace quorvex::test
