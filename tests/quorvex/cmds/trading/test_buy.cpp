// buy: Order Lang lines become broker orders on the simulated broker.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hobkit/pytext.hpp"
#include "quorvex/cmds/quotes/quotes_fixture.hpp"

namespace quorvex::test {
namespace {

class BuyTest : public QuotesTest {
 protected:
  // The order the broker received for a result of buy.
  ib::Order sent(const Value& result) {
    for (const auto& t : th->broker().trades())
      if (t->order.orderId == result.at("orderId").get<std::int64_t>()) return t->order;
    ADD_FAILURE() << "no order " << result.dump();
    return {};
  }
  ib::Contract sentContract(const Value& result) {
    for (const auto& t : th->broker().trades())
      if (t->order.orderId == result.at("orderId").get<std::int64_t>()) return t->contract;
    return {};
  }
  std::size_t orderCount() { return th->broker().trades().size(); }
  host::ITicker& quote(const std::string& key) { return state().quoteState.at(key); }
  static double cents(double x) { return hobkit::pytext::round(x, 2); }
};

TEST_F(BuyTest, EachAlgorithmWordSendsItsOrderType) {
  struct Case {
    const char* line;
    const char* action;
    double quantity;
    const char* orderType;
    double lmtPrice;
    double auxPrice;
    const char* algoStrategy;
  };
  const Case cases[] = {
      {"AAPL 100 MKT", "BUY", 100, "MKT", 0, 0, ""},
      {"AAPL -100 PRTMKT", "SELL", 100, "MKT", 0, 0, ""},
      {"aapl 100 lmt @ 150.126", "BUY", 100, "LMT", 150.12, 0, ""},  // a buy's limit goes down to the cent
      {"AAPL -5.0 LIM @ 150", "SELL", 5, "LMT", 150, 0, ""},
      {"AAPL 10 LMT @ 190 189.5", "BUY", 10, "STP LMT", 190, 189.5, ""},
      {"AAPL 10 AF @ 150.5", "BUY", 10, "LMT", 150.5, 0, "Adaptive"},
      {"AAPL -10 MID", "SELL", 10, "MIDPRICE", 0, 0, ""},
      {"AAPL 10 MIDPRICE @ 151", "BUY", 10, "MIDPRICE", 151, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Value r = run(std::string("buy ") + c.line);
    ASSERT_TRUE(r.is_object()) << r.dump();
    ib::Order o = sent(r);
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.totalQuantity, c.quantity);
    EXPECT_EQ(o.orderType, c.orderType);
    EXPECT_DOUBLE_EQ(o.lmtPrice, c.lmtPrice);
    EXPECT_DOUBLE_EQ(o.auxPrice, c.auxPrice);
    EXPECT_EQ(o.algoStrategy, c.algoStrategy);
    EXPECT_EQ(sentContract(r).symbol, "AAPL");
    EXPECT_EQ(r["symbol"], "AAPL");
    EXPECT_EQ(r["action"], c.action);
    EXPECT_EQ(r["quantity"], c.quantity);
    EXPECT_EQ(r["orderType"], c.orderType);
    EXPECT_TRUE(r.contains("status"));
  }
  EXPECT_TRUE(messages(Level::exception).empty());
}

TEST_F(BuyTest, ALimitNotGivenComesFromTheLiveQuote) {
  Value buy = run("buy AAPL 100 LMT");
  Value sell = run("buy AAPL -100 LIM");
  Value adaptive = run("buy AAPL 7 AF");
  Value adaptiveSale = run("buy AAPL -7 AF");
  ASSERT_TRUE(buy.is_object() && sell.is_object() && adaptive.is_object() && adaptiveSale.is_object());
  const double bid = quote("AAPL").bid(), ask = quote("AAPL").ask();
  ASSERT_EQ(bid, 188.06);
  ASSERT_EQ(ask, 188.09);
  EXPECT_EQ(sent(buy).lmtPrice, ask);
  EXPECT_EQ(sent(sell).lmtPrice, bid);
  // The midpoint, 188.075, on the cent on the order's own side of it.
  EXPECT_EQ(sent(adaptive).lmtPrice, 188.07);
  EXPECT_EQ(sent(adaptiveSale).lmtPrice, 188.08);
  EXPECT_EQ(sent(adaptive).algoStrategy, "Adaptive");
  EXPECT_EQ(buy["lmtPrice"], ask);
}

// The line `fast` sends: an option's quote key, a count and AF, priced at the option's midpoint.
TEST_F(BuyTest, AnOptionLineAsFastSendsIt) {
  const std::string key = listedOption("SPY", "STK", "SPY");
  Value r = run("buy " + key + " 3 AF");
  ASSERT_TRUE(r.is_object()) << r.dump();
  ib::Order o = sent(r);
  EXPECT_EQ(host::lookupKey(sentContract(r)), key);
  EXPECT_EQ(r["symbol"], key);
  EXPECT_EQ(o.totalQuantity, 3);
  const double bid = quote(key).bid(), ask = quote(key).ask();
  // The midpoint, a buy's on the cent at or below it.
  EXPECT_EQ(o.lmtPrice, cents(std::floor((bid + ask) / 2 / 0.01 + 1e-9) * 0.01));
  EXPECT_GT(o.lmtPrice, 0);
}

TEST_F(BuyTest, PreviewLogsTheOrderAndPlacesNothing) {
  const std::size_t before = orderCount();
  Value r = run("buy AAPL 100 LMT @ 180 preview");
  EXPECT_EQ(r, Value::parse(R"({"symbol": "AAPL", "action": "BUY", "quantity": 100.0, "orderType": "LMT",
      "lmtPrice": 180.0, "preview": true})"));
  r = run("buy AAPL -2 lmt @ 190 189.5 p");
  EXPECT_EQ(r["orderType"], "STP LMT");
  EXPECT_EQ(r["auxPrice"], 189.5);
  EXPECT_EQ(orderCount(), before);
  // The account the host learned from the broker when it connected.
  EXPECT_EQ(messages(Level::info),
            (std::vector<std::string>{"[AAPL] Preview: BUY 100 LMT @ 180.00 account SIM00001",
                                      "[AAPL] Preview: SELL 2 STP LMT @ 190.00 stop 189.50 account SIM00001"}));
}

TEST_F(BuyTest, PlacedOrdersAreLoggedUnderTheContractsName) {
  state().accountId = "U1234567";
  Value r = run("buy MSFT 3 MKT");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(sent(r).account, "U1234567");
  EXPECT_EQ(messages(Level::info),
            std::vector<std::string>{fmt::format("[MSFT] Placed order {}: BUY 3 MKT account U1234567 ({})",
                                                 r["orderId"].get<std::int64_t>(), r["status"].get<std::string>())});
}

TEST_F(BuyTest, RowsAndQuotedWordsNameTheContract) {
  run("add AAPL MSFT");
  Value r = run("buy :1 -4 MKT");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(sentContract(r).symbol, "MSFT");
  EXPECT_EQ(sent(r).action, "SELL");

  th.sim().listStock("BRK B", 410);
  r = run(R"(buy "BRK B" 2 MKT)");
  ASSERT_TRUE(r.is_object()) << log.messages().back();
  EXPECT_EQ(sentContract(r).symbol, "BRK B");
}

TEST_F(BuyTest, BadOrdersFailWithOneLineAndPlaceNothing) {
  struct Case {
    const char* line;
    const char* fragment;
  };
  const Case cases[] = {
      {"buy", "empty order text"},
      {"buy AAPL lots MKT", "quantity is not a number: 'lots'"},
      {"buy AAPL 100 STOP", "unknown algorithm 'STOP'"},
      {"buy AAPL 100 LMT @", "'@' without a price"},
      {"buy AAPL 0 MKT", "[AAPL] A quantity of 0 is no order"},
      {"buy AAPL 100 MKT @ 180", "[AAPL] MKT takes no price"},
      {"buy AAPL 100 AF @ 180 179", "[AAPL] A stop price goes with LMT or LIM only"},
      {"buy AAPL 100 LMT @ 0.001", "limit price '0.001' is less than one price step of the contract (0.01)"},
      {"buy AAPL 100 LMT @ 1e-300", "limit price '1E-300' is less than one price step of the contract (0.01)"},
      {"buy AAPL 100 LMT @ 187 0.004", "stop price '0.004' is less than one price step of the contract (0.01)"},
      {"buy AAPL -1 LMT @ 1e308", "limit price must be below 1,000,000,000: '1e308'"},
      // A quantity is a whole number of shares or contracts, and no absurd one.
      {"buy AAPL 1e-9 MKT", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e-9'"},
      {"buy AAPL 1e308 MKT", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '1e308'"},
      {"buy AAPL 0.5 LMT @ 180", "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '0.5'"},
      {"buy AAPL -10000001 MKT",
       "quantity must be a whole number of shares or contracts from 1 to 10,000,000: '-10000001'"},
      {"buy NOSUCHXYZ 1 MKT", "Contract not found for: NOSUCHXYZ"},
      {"buy :9 1 MKT", "Contract not found for: :9"},
  };
  const std::size_t before = orderCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    EXPECT_TRUE(run(c.line).is_null());
    auto failed = messages(Level::exception);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("[buy] Command failed\n")) << failed[0];
    EXPECT_NE(failed[0].find(c.fragment), std::string::npos) << failed[0];
    // Nothing is logged as placed or previewed.
    for (const auto& line : messages(Level::info)) EXPECT_EQ(line.find("Placed"), std::string::npos) << line;
  }
  EXPECT_EQ(orderCount(), before);
  EXPECT_EQ(th->dispatch().d.failures(), std::size(cases));
}

// An index has no bid or ask: the wait for them is bounded (about two seconds).
TEST_F(BuyTest, AnOrderThatNeedsAQuoteFailsWhenNoneComes) {
  const std::size_t before = orderCount();
  EXPECT_TRUE(run("buy SPX 1 LMT").is_null());
  EXPECT_TRUE(log.contains("[SPX] No quote to price the order"));
  EXPECT_EQ(orderCount(), before);
}

// One price grid for every order command, the contract's own (its details' market rule, from the
// broker, whose step widens with an option's price): on every kind of contract a price or tick
// step less than one step is refused in one line naming the word as typed and the step, and
// nothing is placed; a price between two grid prices goes out on the grid on the side that does
// not pass it, with a line naming the price typed and the price sent, and works (the broker
// cancels a price off its grid).
TEST_F(BuyTest, EveryOrderCommandHoldsItsPricesToTheContractsOwnStep) {
  state().scaleInStep = std::chrono::hours(24);  // a scale-in's first order only
  struct Refused {
    const char* command;
    // The line for the contract `key` and the word `w`, less than one step; `p` is a price on
    // the grid below the market, `id` a working order of the contract.
    std::string (*line)(const std::string& key, const std::string& w, const std::string& p, std::int64_t id);
    const char* what;
  };
  const Refused refused[] = {
      {"buy: limit", [](const std::string& k, const std::string& w, const std::string&, std::int64_t) {
         return fmt::format("buy {} 1 LMT @ {}", k, w);
       }, "limit price"},
      {"buy: stop", [](const std::string& k, const std::string& w, const std::string& p, std::int64_t) {
         return fmt::format("buy {} 1 LMT @ {} {}", k, p, w);
       }, "stop price"},
      {"buy: AF limit", [](const std::string& k, const std::string& w, const std::string&, std::int64_t) {
         return fmt::format("buy {} -1 AF @ {}", k, w);
       }, "limit price"},
      {"scale: limit", [](const std::string& k, const std::string& w, const std::string&, std::int64_t) {
         return fmt::format("scale {} 1 LMT @ {}", k, w);
       }, "limit price"},
      {"scale: ticklow", [](const std::string& k, const std::string& w, const std::string& p, std::int64_t) {
         return fmt::format("scale {} 1 LMT @ {} ticklow={}", k, p, w);
       }, "ticklow"},
      {"scale: tickhigh", [](const std::string& k, const std::string& w, const std::string& p, std::int64_t) {
         return fmt::format("scale {} 1 LMT @ {} tickhigh={}", k, p, w);
       }, "tickhigh"},
      {"modify: limit", [](const std::string&, const std::string& w, const std::string&, std::int64_t id) {
         return fmt::format("modify {} @ {}", id, w);
       }, "lmtPrice"},
  };
  for (const char* kind : kPriceGridKinds) {
    const ib::Contract c = contractOfKind(th, kind);
    ASSERT_NE(c.conId, 0) << kind;
    const std::string key = host::lookupKey(c);
    const std::string name = state().nameForContract(c);
    run("add " + key);
    th->poll();
    const ib::PriceGrid grid = th.sim().market().priceGrid(c);
    const double tick = grid.minTick();
    const int decimals = host::stepDecimals(tick);
    const double on = grid.below(quote(key).bid() / 2);
    const std::string price = fmt::format("{:.{}f}", on, decimals);
    // A working order of the contract, for modify.
    const Value working = run(fmt::format("buy {} 1 LMT @ {}", key, price));
    ASSERT_TRUE(working.is_object() && working.contains("orderId")) << kind << ": " << working.dump();
    const std::int64_t id = working["orderId"].get<std::int64_t>();
    const std::string stepText = hobkit::pytext::display(tick);
    // 0.4 of a step, which rounds to nothing; and 0.6 of one, which would round to one.
    for (const double part : {0.4, 0.6}) {
      const std::string word = hobkit::pytext::display(part * tick);
      for (const auto& r : refused) {
        SCOPED_TRACE(fmt::format("{}, {}, {}", kind, r.command, word));
        log.clear();
        const std::size_t orders = orderCount(), failures = th->dispatch().d.failures();
        run(r.line(key, word, price, id));
        th->poll();
        EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
        EXPECT_TRUE(log.contains(fmt::format("{} '{}' is less than one price step of the contract ({})", r.what,
                                             word, stepText)))
            << ::testing::PrintToString(log.messages());
        EXPECT_EQ(orderCount(), orders);
        EXPECT_EQ(sent(working).lmtPrice, on);
        EXPECT_TRUE(state().tasks().empty());
      }
    }

    // Between two grid prices: a price below the market and one above it, each 0.4 of its
    // band's step past a grid price, as typed.
    SCOPED_TRACE(kind);
    const double low = grid.below(quote(key).bid() / 3), high = grid.above(2 * quote(key).ask() + 1);
    const double lowUp = host::onStep(low + grid.increment(low), grid.increment(low));
    const double highUp = host::onStep(high + grid.increment(high), grid.increment(high));
    const std::string lowWord = fmt::format("{:.3f}", low + 0.4 * grid.increment(low));
    const std::string highWord = fmt::format("{:.3f}", high + 0.4 * grid.increment(high));
    ASSERT_TRUE(grid.holds(lowUp) && grid.holds(highUp));
    // A working sale far above the market, for modify.
    const Value sale = run(fmt::format("buy {} -1 LMT @ {:.2f}", key, grid.above(3 * quote(key).ask() + 2)));
    ASSERT_TRUE(sale.is_object() && sale.contains("orderId")) << sale.dump();
    const std::int64_t saleId = sale["orderId"].get<std::int64_t>();
    struct Path {
      const char* name;
      std::string line;
      std::int64_t changes;  // the working order it changes; 0: it places one
      bool stop;             // the price checked is the stop
      double sent;
      std::string who, what, typed;  // the line that says the price moved
    };
    const std::string buyer = "[" + name + "]", scaler = "[" + name + "] Scale-in:";
    const std::string changer = fmt::format("[{}] Order {}", name, id), saleChanger = fmt::format("[{}] Order {}", name, saleId);
    const std::string lowText = fmt::format("{:.2f}", low), highText = fmt::format("{:.2f}", high);
    const Path paths[] = {
        {"buy: a purchase's limit, at or below", fmt::format("buy {} 1 LMT @ {}", key, lowWord), 0, false, low,
         buyer, "limit price", lowWord},
        {"buy: a sale's limit, at or above", fmt::format("buy {} -1 LMT @ {}", key, highWord), 0, false, highUp,
         buyer, "limit price", highWord},
        {"buy: a purchase's stop, at or above", fmt::format("buy {} 1 LMT @ {} {}", key, lowText, lowWord), 0, true,
         lowUp, buyer, "stop price", lowWord},
        {"buy: a sale's stop, at or below", fmt::format("buy {} -1 LMT @ {} {}", key, highText, lowWord), 0, true, low,
         buyer, "stop price", lowWord},
        {"buy: an AF limit", fmt::format("buy {} 1 AF @ {}", key, lowWord), 0, false, low, buyer, "limit price", lowWord},
        {"buy: a MIDPRICE cap", fmt::format("buy {} 1 MIDPRICE @ {}", key, lowWord), 0, false, low, buyer, "limit price",
         lowWord},
        {"scale: a purchase", fmt::format("scale {} 1 LMT @ {}", key, lowWord), 0, false, low, scaler, "limit price",
         lowWord},
        {"scale: a sale", fmt::format("scale {} -1 LMT @ {}", key, highWord), 0, false, highUp, scaler, "limit price",
         highWord},
        {"modify: a purchase", fmt::format("modify {} @ {}", id, lowWord), id, false, low, changer, "lmtPrice", lowWord},
        {"modify: a sale", fmt::format("modify {} @ {}", saleId, highWord), saleId, false, highUp, saleChanger, "lmtPrice",
         highWord},
        {"a rule's action", fmt::format("whenrule {} last > 0: buy {} 1 LMT @ {}", key, key, lowWord), 0, false, low,
         buyer, "limit price", lowWord},
    };
    for (const auto& path : paths) {
      SCOPED_TRACE(path.name);
      log.clear();
      const std::size_t before = orderCount();
      run(path.line);
      for (int i = 0; i < 2; ++i) {
        th->poll();
        th.sim().step();
      }
      th->poll();
      ASSERT_EQ(orderCount(), before + (path.changes ? 0 : 1)) << ::testing::PrintToString(log.messages());
      const ib::TradePtr t = path.changes ? nullptr : th->broker().trades().back();
      ib::TradePtr trade = t;
      for (const auto& x : th->broker().trades())
        if (path.changes && x->order.orderId == path.changes) trade = x;
      ASSERT_TRUE(trade);
      EXPECT_EQ(path.stop ? trade->order.auxPrice : trade->order.lmtPrice, path.sent);
      EXPECT_TRUE(trade->isActive()) << trade->orderStatus.status << ": " << trade->log.back().message;
      EXPECT_TRUE(log.contains(fmt::format("{} {} {} goes out as {:.2f} (on the contract's price grid, never past "
                                           "the price given)",
                                           path.who, path.what, path.typed, path.sent)))
          << ::testing::PrintToString(log.messages());
      if (!path.changes) th->broker().cancelOrder(trade->order);
      for (const auto& task : state().tasks()) state().task_stop_id(task.id);
      run("whenclear");
      th->poll();
    }
    for (const auto& x : th->broker().openTrades()) th->broker().cancelOrder(x->order);
    th->poll();
  }
}

}  // namespace
}  // namespace quorvex::test
