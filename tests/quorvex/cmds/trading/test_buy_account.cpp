// buy against the simulated account's money, from the order line to the fill: futures are
// settled by margin, and an order that closes a position fills while the cash is negative.
#include <cmath>
#include <string>

#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class BuyOnTheAccount : public QuotesTest {
 protected:
  // Runs a buy line, lets the market move once, and gives the broker's trade of the order.
  ib::TradePtr buy(const std::string& words) {
    Value r = run("buy " + words);
    if (!r.is_object() || !r.contains("orderId")) {
      ADD_FAILURE() << words << ": " << r.dump() << ::testing::PrintToString(log.messages());
      return std::make_shared<ib::TradeRecord>();
    }
    th->poll();
    th.sim().step();
    th->poll();
    for (const auto& t : th->broker().trades())
      if (t->order.orderId == r.at("orderId").get<std::int64_t>()) return t;
    ADD_FAILURE() << "no order " << r.dump();
    return std::make_shared<ib::TradeRecord>();
  }
  double account(const char* tag) { return state().accountStatus[tag].get<double>(); }
};

TEST_F(BuyOnTheAccount, FuturesCostTheirCommissionAndClosingOrdersFillWhileTheCashIsNegative) {
  Value added = run("add /ES");
  ASSERT_EQ(added["added"].size(), 1u) << added.dump();
  const std::string es = added["added"][0];

  // Seven contracts, worth more than the account: only their commissions leave the cash, and
  // their initial margin counts against the available funds.
  ib::TradePtr bought = buy(es + " 7 MKT");
  ASSERT_EQ(bought->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());
  const double notional = 7 * bought->fills.at(0).execution.price * 50;
  ASSERT_GT(notional, 1'000'000.0);
  EXPECT_NEAR(account("TotalCashValue"), 1'000'000.0 - 7 * 2.25, 0.005);
  EXPECT_NEAR(account("InitMarginReq"), 0.08 * 7 * th.sim().market().mark(bought->contract) * 50, 0.01);
  EXPECT_GT(account("AvailableFunds"), 0.0);
  ib::TradePtr sold = buy(es + " -4 MKT");
  EXPECT_EQ(sold->orderStatus.status, "Filled");

  // Shares for more than the cash take it below zero; a sale of part of them still fills.
  run("add AAPL");
  th->poll();
  const double ask = state().quoteState.at("AAPL").ask();
  ASSERT_GT(ask, 0.0);
  const int shares = static_cast<int>(std::ceil(1'100'000.0 / ask));
  ASSERT_EQ(buy("AAPL " + std::to_string(shares) + " MKT")->orderStatus.status, "Filled");
  ASSERT_LT(account("TotalCashValue"), 0.0);
  EXPECT_EQ(buy("AAPL -100 MKT")->orderStatus.status, "Filled");
  // And so does the close of the futures left, with the cash still negative.
  ASSERT_LT(account("TotalCashValue"), 0.0);
  EXPECT_EQ(buy(es + " -3 MKT")->orderStatus.status, "Filled");
  // Net liquidation less the starting cash is what was realized and what is open.
  EXPECT_NEAR(account("NetLiquidation") - 1'000'000.0, account("RealizedPnL") + account("UnrealizedPnL"), 0.02);
}

}  // namespace
}  // namespace quorvex::test
