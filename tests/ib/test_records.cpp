#include <gtest/gtest.h>

#include "hobkit/log.hpp"

#include <cmath>
#include <unordered_set>

#include "ib/events.hpp"
#include "ib/records.hpp"

namespace ib {
namespace {

TEST(ContractValue, RoundTripsEveryKindIncludingSpreadLegs) {
  const std::vector<Contract> cases = {
      Stock("AAPL"),
      Index("SPX", "CBOE"),
      Future("ES", "202406", "CME"),
      Option("SPX", "20240419", 5000, "C", "SMART", "SPXW", "100"),
      FuturesOption("ES", "20240412", 5200.5, "P", "CME", "EW2", "50"),
      Bag("SPY", {{101, 1, "BUY", "SMART"}, {102, 2, "SELL", "SMART"}}),
      ContractById(123456789012345),
  };
  for (Contract c : cases) {
    c.localSymbol = "local " + c.symbol;  // a local symbol may hold blanks
    Value v = toValue(c);
    EXPECT_TRUE(looksLikeContract(v));
    EXPECT_EQ(contractFromValue(v), c) << v.dump();
    // Through text too, as the cache stores it.
    EXPECT_EQ(contractFromValue(Value::parse(v.dump())), c) << v.dump();
  }
}

TEST(ContractValue, KeepsFieldOrderAndIntegerId) {
  Value v = toValue(Option("AAPL", "20240419", 190, "C"));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"conId", "symbol", "secType",
                                            "lastTradeDateOrContractMonth", "strike", "right",
                                            "multiplier", "exchange", "primaryExchange",
                                            "currency", "localSymbol", "tradingClass",
                                            "comboLegs"}));
  EXPECT_TRUE(v["conId"].is_number_integer());
  EXPECT_TRUE(v["strike"].is_number_float());
}

TEST(ContractValue, ReadsPartialAndLenientForms) {
  // Missing keys keep their defaults; a numeric multiplier reads back as text; a whole float
  // id is accepted.
  Contract c = contractFromValue(Value::parse(R"({"conId": 42.0, "symbol": "ES", "multiplier": 50})"));
  EXPECT_EQ(c.conId, 42);
  EXPECT_EQ(c.symbol, "ES");
  EXPECT_EQ(c.multiplier, "50");
  EXPECT_EQ(c.secType, "");
  EXPECT_TRUE(c.comboLegs.empty());
  EXPECT_FALSE(looksLikeContract(Value::parse(R"({"symbol": "ES"})")));
}

TEST(ContractValue, RejectsWrongTypesNamingTheField) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1, 2])", "mapping"},
      {R"({"conId": "12"})", "conId"},
      {R"({"conId": 1.5})", "conId"},
      {R"({"strike": "high"})", "strike"},
      {R"({"symbol": 5})", "symbol"},
      {R"({"comboLegs": {}})", "comboLegs"},
      {R"({"comboLegs": [3]})", "comboLegs"},
  };
  for (const auto& [text, mention] : cases) {
    try {
      contractFromValue(Value::parse(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(mention), std::string::npos) << e.what();
    }
  }
}

TEST(ContractHash, EqualContractsHashAlike) {
  std::unordered_set<Contract> set;
  set.insert(Option("SPY", "20240411", 520, "C"));
  set.insert(Option("SPY", "20240411", 520, "C"));
  set.insert(Option("SPY", "20240411", 520, "P"));
  set.insert(Bag("SPY", {{1, 1, "BUY", "SMART"}}));
  EXPECT_EQ(set.size(), 3u);
}

TEST(BrokerTicker, MarketPricePrefersLastInsideTheSpread) {
  struct Case {
    double bid, ask, last, close, want;
  };
  const std::vector<Case> cases = {
      {10.0, 10.2, 10.1, 9.0, 10.1},  // last inside the spread
      {10.0, 10.2, 11.0, 9.0, 10.1},  // last outside: midpoint
      {10.0, 10.2, NaN, 9.0, 10.1},   // no last: midpoint
      {NaN, NaN, 10.5, 9.0, 10.5},    // an index: last
      {NaN, NaN, NaN, 9.0, 9.0},      // nothing but the close
      {0.0, 0.05, NaN, 0.1, 0.1},     // no bid (0) is no market: close
      {10.3, 10.2, NaN, 9.0, 9.0},    // crossed quotes are no market
  };
  for (const auto& c : cases) {
    BrokerTicker t;
    t.bid = c.bid;
    t.ask = c.ask;
    t.last = c.last;
    t.close = c.close;
    EXPECT_DOUBLE_EQ(t.marketPrice(), c.want) << c.bid << " " << c.ask << " " << c.last;
  }
  EXPECT_TRUE(std::isnan(BrokerTicker{}.marketPrice()));
}

TEST(TradeRecord, DoneStatusesAndFilledQuantity) {
  for (auto s : {status::Filled, status::Cancelled, status::ApiCancelled})
    EXPECT_TRUE(isDoneStatus(s));
  // Inactive: held by the broker, still open.
  for (auto s : {status::PendingSubmit, status::PendingCancel, status::PreSubmitted, status::Submitted,
                 status::Inactive})
    EXPECT_FALSE(isDoneStatus(s));
  TradeRecord t;
  t.order.totalQuantity = 10;
  t.orderStatus.status = "Submitted";
  FillRecord f;
  f.execution.shares = 4;
  t.fills = {f, f};
  EXPECT_TRUE(t.isActive());
  EXPECT_DOUBLE_EQ(t.filled(), 8);
  EXPECT_DOUBLE_EQ(t.remaining(), 2);
}

TEST(Event, HandlersMayDisconnectWhileEmitting) {
  Event<int> ev;
  std::vector<std::string> calls;
  Event<int>::Id second = 0;
  ev.connect([&](int v) {
    calls.push_back("a" + std::to_string(v));
    ev.disconnect(second);  // the later handler is not called any more
  });
  second = ev.connect([&](int v) { calls.push_back("b" + std::to_string(v)); });
  ev.emit(1);
  ev.emit(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ev.size(), 1u);
}

// A failing handler is reported and does not keep the others from running, nor reach the
// code that emitted (the broker's market step on the event loop).
TEST(Event, AFailingHandlerIsLoggedAndTheOthersStillRun) {
  Event<int> ev;
  std::vector<int> seen;
  ev.connect([](int) { throw std::runtime_error("indicator broke"); });
  ev.connect([&](int v) { seen.push_back(v); });
  hobkit::log::Capture cap;
  EXPECT_NO_THROW(ev.emit(5));
  EXPECT_EQ(seen, (std::vector<int>{5}));
  EXPECT_TRUE(cap.contains("indicator broke"));
}

}  // namespace
}  // namespace ib
