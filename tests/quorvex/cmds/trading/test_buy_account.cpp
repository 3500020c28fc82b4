// buy against the simulated account's money, from the order line to the fill: futures are
// settled by margin, and an order that closes a position fills while the cash is negative.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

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

// Every opening order is judged by the figures the account reports: shares for more than the
// cash take it below zero, yet AvailableFunds leaves room, so another stock and an option are
// taken. An order whose margin passes AvailableFunds is refused at once: its line fails with the
// broker's reason, and nothing says it was placed.
TEST_F(BuyOnTheAccount, OpeningOrdersAreJudgedByTheFiguresTheAccountReports) {
  Value added = run("add AAPL MSFT");
  ASSERT_EQ(added["added"].size(), 2u) << added.dump();
  th->poll();
  ASSERT_EQ(buy("AAPL 6000 MKT")->orderStatus.status, "Filled");
  ASSERT_LT(account("TotalCashValue"), 0.0);
  const double available = account("AvailableFunds");
  ASSERT_GT(available, 100'000.0);

  EXPECT_EQ(buy("MSFT 1 MKT")->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());
  const Value chain = run("chain AAPL");
  ASSERT_TRUE(chain.is_object() && chain.contains("AAPL")) << chain.dump();
  std::string call;
  for (const auto& [expiration, strikes] : chain["AAPL"].items()) {
    call = host::compactOptionSymbol("AAPL", expiration, "C", strikes[strikes.size() / 2].get<double>());
    break;
  }
  run("add " + call);
  th->poll();
  EXPECT_EQ(buy(call + " 1 MKT")->orderStatus.status, "Filled") << ::testing::PrintToString(log.messages());

  // Past the available funds: refused, the line failed, no "Placed order".
  const double ask = state().quoteState.at("MSFT").ask();
  ASSERT_GT(ask, 0.0);
  const int tooMany = static_cast<int>(std::ceil(4 * account("AvailableFunds") / ask)) + 100;
  log.clear();
  const std::size_t failuresBefore = th->dispatch().d.failures();
  const Value refused = run(fmt::format("buy MSFT {} MKT", tooMany));
  EXPECT_EQ(th->dispatch().d.failures() - failuresBefore, 1u);
  ASSERT_TRUE(refused.is_object() && refused.contains("orderId")) << refused.dump();
  const std::string why =
      fmt::format("[MSFT] order {} refused: Insufficient buying power", refused["orderId"].get<std::int64_t>());
  EXPECT_EQ(refused["error"], why);
  EXPECT_EQ(refused["status"], "Inactive");
  const auto errors = log.messages(Level::error);
  EXPECT_NE(std::find(errors.begin(), errors.end(), why), errors.end()) << ::testing::PrintToString(errors);
  for (const auto& line : log.messages(Level::info)) EXPECT_EQ(line.find("Placed order"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvex::test
