#pragma once
// A host on the simulated broker for `modify` and `cancel`: resting orders far from the market,
// a scripted asker that records the questions it gets, and counts of cancellation requests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/log.hpp"
#include "hobkit/value.hpp"
#include "ib/records.hpp"
#include "ib/sim_broker.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/prompts.hpp"
#include "quorvex/host/state.hpp"
#include "support/host_fixture.hpp"

namespace quorvex::test {

using hobkit::Value;
using hobkit::log::Level;

class OrdersTest : public HostTest {
 protected:
  using Answerer = std::function<host::Answers(const std::vector<host::Question>&)>;

  ib::Contract stock(const char* s) { return th.sim().qualifyNow(ib::Stock(s)); }

  // An option of SPY from the simulated chain (first expiration, a middle strike).
  ib::Contract spyOption(const std::string& right = "C") {
    auto chains = th->wait(th->broker().reqSecDefOptParamsAsync("SPY", "", "STK", 0));
    for (const auto& c : chains)
      if (c.tradingClass == "SPY" && !c.expirations.empty() && !c.strikes.empty())
        return th.sim().qualifyNow(host::contractForName(
            host::compactOptionSymbol("SPY", c.expirations.front(), right, c.strikes[c.strikes.size() / 2])));
    ADD_FAILURE() << "no SPY chain";
    return {};
  }

  static ib::Order limit(const char* action, double qty, double price, std::int64_t parentId = 0) {
    ib::Order o;
    o.action = action;
    o.totalQuantity = qty;
    o.orderType = "LMT";
    o.lmtPrice = price;
    o.parentId = parentId;
    return o;
  }

  // Places an order under this console's client id and lets the broker take it up; far from
  // the market it rests.
  ib::TradePtr place(const ib::Contract& c, const ib::Order& o) {
    auto t = th->broker().placeOrder(c, o);
    th->poll();
    return t;
  }
  // A buy far below the market: it rests.
  ib::TradePtr rest(const ib::Contract& c, double qty = 100, double price = 1.0) {
    auto t = place(c, limit("BUY", qty, price));
    EXPECT_TRUE(t->isActive()) << (t->log.empty() ? std::string("no log") : t->log.back().message);
    return t;
  }

  // Cancellation requests the broker got for a trade.
  static int cancelRequests(const ib::TradePtr& t) {
    int n = 0;
    for (const auto& l : t->log) n += l.status == ib::status::PendingCancel;
    return n;
  }

  // Installs an asker that records the questions and answers through `answer` (which may throw
  // host::UserInterrupt).
  void script(Answerer answer) {
    answer_ = std::move(answer);
    state().setAsker([this](std::vector<host::Question> qs) { return ask(this, std::move(qs)); });
  }
  static boost::asio::awaitable<host::Answers> ask(OrdersTest* self, std::vector<host::Question> qs) {
    self->asked.push_back(qs);
    co_return self->answer_(self->asked.back());
  }

  // The titles of a question's entries.
  static std::vector<std::string> titles(const host::Question& q) {
    std::vector<std::string> out;
    for (const auto& c : q.choices) out.push_back(c.title);
    return out;
  }

  std::vector<std::string> messages(Level level) { return log.messages(level); }

  std::vector<std::vector<host::Question>> asked;

 private:
  Answerer answer_;
};

}  // namespace quorvex::test
