#include "quorvex/cmds/quotes/quotes_fixture.hpp"

#include "ib/sim_broker.hpp"

namespace quorvex::test {
namespace {

class OrdAddTest : public QuotesTest {
 protected:
  // A buy limit order far below the market: it rests.
  ib::TradePtr rest(const ib::Contract& c, double limit = 0.05) {
    ib::Order o;
    o.action = "BUY";
    o.totalQuantity = 1;
    o.orderType = "LMT";
    o.lmtPrice = limit;
    auto t = th.sim().placeOrder(c, o);
    th->poll();
    EXPECT_TRUE(t->isActive()) << (t->log.empty() ? std::string("no log") : t->log.back().status + ": " + t->log.back().message);
    return t;
  }
  ib::Contract stock(const char* s) { return th.sim().qualifyNow(ib::Stock(s)); }
  ib::Contract option(const std::string& compact) {
    return th.sim().qualifyNow(host::contractForName(compact));
  }
};

TEST_F(OrdAddTest, NoOrdersAddsNothingAndWritesNoSnapshot) {
  EXPECT_TRUE(run("ordadd").is_null());
  EXPECT_TRUE(liveKeys().empty());
  EXPECT_TRUE(snapshot().is_null());
  EXPECT_TRUE(messages(Level::error).empty());
}

TEST_F(OrdAddTest, EveryOpenOrderIsQuotedInOrderAfterItsContractIsQualified) {
  auto msft = rest(stock("MSFT"));
  rest(stock("AAPL"));
  ASSERT_TRUE(run("add MSFT")["failed"].empty());  // already quoted: stays as it is
  state().conIdMemo.clear();

  run("ordadd");
  EXPECT_EQ(liveKeys(), (std::vector<std::string>{"MSFT", "AAPL"}));
  EXPECT_TRUE(state().conIdMemo.contains(msft->contract.conId));
  EXPECT_EQ(symbolsOf(snapshot()), (std::vector<std::string>{"MSFT", "AAPL"}));
}

TEST_F(OrdAddTest, ChosenOrderIdsAndOnesWithNoOpenOrder) {
  auto aapl = rest(stock("AAPL"));
  rest(stock("NVDA"));
  run(fmt::format("ordadd {} 999", aapl->order.orderId));
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"No order found for id 999"});
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});

  // No id matched: nothing is added and the snapshot is not touched.
  cache().erase({"quotes", "client-7"});
  log.clear();
  run("ordadd 999");
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"No order found for id 999"});
  EXPECT_TRUE(snapshot().is_null());
}

TEST_F(OrdAddTest, AWordThatIsNoOrderIdIsRefusedBeforeAnythingIsRead) {
  rest(stock("AAPL"));
  for (const char* bad : {"ordadd 12a", "ordadd 0x1F", "ordadd 1.5"}) {
    log.clear();
    EXPECT_TRUE(run(bad).is_null()) << bad;
    EXPECT_EQ(messages(Level::error).size(), 1u) << bad;
  }
  EXPECT_TRUE(liveKeys().empty());
  // Python's reading of whole numbers: sign, underscores between digits, white space around.
  for (const char* line : {"ordadd +1_0", "ordadd \" 10 \"", "ordadd \"\t+1_0\n\""}) {
    log.clear();
    run(line);
    EXPECT_EQ(messages(Level::error), std::vector<std::string>{"No order found for id 10"}) << line;
  }
  for (const char* bad : {"ordadd \" \"", "ordadd \"1 0\"", "ordadd \"+ 10\""}) {
    log.clear();
    run(bad);
    EXPECT_EQ(messages(Level::error).size(), 1u) << bad;
    EXPECT_FALSE(log.contains("No order found")) << bad;
  }
}

TEST_F(OrdAddTest, AnOrderIdWithBlanksAroundItIsTheOrderId) {
  auto aapl = rest(stock("AAPL"));
  run(fmt::format("ordadd \" {} \"", aapl->order.orderId));
  EXPECT_TRUE(messages(Level::error).empty());
  EXPECT_EQ(liveKeys(), std::vector<std::string>{"AAPL"});
}

TEST_F(OrdAddTest, ASpreadHasItsUnknownLegsQualifiedAndIsQuotedAsOne) {
  auto call = option(listedOption("SPY", "STK", "SPY", "C", 0));
  auto higher = option(listedOption("SPY", "STK", "SPY", "C", 2));
  ASSERT_NE(call.conId, 0);
  ASSERT_NE(higher.conId, 0);
  auto spread = ib::Bag("SPY", {{call.conId, 1, "BUY", "SMART"}, {higher.conId, 1, "SELL", "SMART"}});
  // Two strikes apart the spread may be worth a few cents (out of the money on its last
  // day), so only a credit larger than its width keeps a buy order resting.
  rest(spread, -5.0);

  run("ordadd");
  EXPECT_TRUE(state().conIdMemo.contains(call.conId));
  EXPECT_TRUE(state().conIdMemo.contains(higher.conId));
  ASSERT_EQ(liveKeys().size(), 1u);
  EXPECT_EQ(liveKeys()[0], host::lookupKey(spread));
}

}  // namespace
}  // namespace quorvex::test
