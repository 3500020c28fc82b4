// modify: the argument grammar, direct mode and interactive mode, on the simulated broker. A
// stand-in command records the change sets handed to the host and can make the host refuse,
// fail or be interrupted.
#include <fmt/format.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/dispatch.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/orders/modify.hpp"
#include "quorvex/cmds/orders/orders_fixture.hpp"

namespace quorvex::test {
namespace {

using cmds::orders::IOpOrderModify;

// What the host was asked, and what it does next.
struct HostScript {
  // infinite: hands back a copy whose limit price is infinite, as no host should.
  enum class Then { modify, unchanged, fail, interrupt, infinite };
  Then then = Then::modify;
  std::vector<std::vector<std::pair<std::string, std::string>>> changes;  // key, exact decimal text
};
HostScript g_host;

struct IOpOrderModifyRecorded : IOpOrderModify {
 protected:
  boost::asio::awaitable<std::optional<ib::Order>> safeModify(const ib::Contract& contract, const ib::Order& order,
                                                              host::OrderChanges changes) override {
    auto& asked = g_host.changes.emplace_back();
    for (const auto& [key, value] : changes) asked.emplace_back(key, value.str());
    switch (g_host.then) {
      case HostScript::Then::unchanged:
        co_return std::nullopt;
      case HostScript::Then::fail:
        throw std::runtime_error("broker gone");
      case HostScript::Then::interrupt:
        throw host::UserInterrupt();
      case HostScript::Then::infinite: {
        ib::Order out = order;
        out.lmtPrice = std::numeric_limits<double>::infinity();
        co_return out;
      }
      case HostScript::Then::modify:
        break;
    }
    co_return co_await IOpOrderModify::safeModify(contract, order, std::move(changes));
  }
};

using Changes = std::vector<std::pair<std::string, std::string>>;

class ModifyTest : public OrdersTest {
 protected:
  ModifyTest() {
    g_host = {};
    recorded_ = cmds::makeOpClass<IOpOrderModifyRecorded>({"modify"}, "");
    hobkit::dispatch::CmdTable table = cmds::CMD_TABLE();
    table["orders"]["modify"] = recorded_.get();
    d_ = th.dispatcherOver(std::move(table));
  }
  Value modify(const std::string& words) {
    Value out = th->wait(d_->runop("modify " + words));
    th->poll();
    return out;
  }
  // Changes the broker took for a trade (its "Modify" log lines).
  static int modifications(const ib::TradePtr& t) {
    int n = 0;
    for (const auto& l : t->log) n += l.message == "Modify";
    return n;
  }
  // An answerer that picks the entry `row` and types the three answers.
  static Answerer answers(std::size_t row, std::string lmt, std::string stop, std::string qty) {
    return [=](const std::vector<host::Question>& qs) {
      host::Answers a;
      a["Current Order"].choice = qs.at(0).choices.at(row).value;
      a["New Limit Price"].text = lmt;
      a["New Stop Price"].text = stop;
      a["New Quantity"].text = qty;
      return a;
    };
  }

  std::shared_ptr<const hobkit::dispatch::OpClass> recorded_;
  std::unique_ptr<hobkit::dispatch::Dispatch> d_;
};

TEST(ModifyGrammar, WordsSetTheOrderIdPriceStopAndQuantity) {
  struct Case {
    std::vector<std::string> tokens;
    std::int64_t id;
    double price, stop, quantity;
  };
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{"123"}, 123, 0, 0, 0},
      {{"123", "@", "155.00", "-", "150.00", "200"}, 123, 155, 150, 200},
      {{"123", "200", "@", "155.00", "-", "150.00"}, 123, 155, 150, 200},
      {{"123", "-", "150.00"}, 123, 0, 150, 0},
      {{"123", "200"}, 123, 0, 0, 200},
      {{"123", "-150"}, 123, 0, 0, -150},  // one word: a quantity
      {{"-5", "@", "155"}, -5, 155, 0, 0},
      {{"0"}, 0, 0, 0, 0},
      {{"+1_0", "1e3"}, 10, 0, 0, 1000},
      {{"123", "@", "-0", "-", "-5", "0"}, 123, 0, -5, 0},  // 0 or less: no change
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.tokens, " ")));
    IOpOrderModify op;
    op.tokens = c.tokens;
    op.parse_tokens();
    EXPECT_EQ(op.order_id, c.id);
    EXPECT_EQ(op.price, c.price);
    EXPECT_EQ(op.stop, c.stop);
    EXPECT_EQ(op.quantity, c.quantity);
    EXPECT_EQ(op.tokens, c.tokens);  // the words themselves are kept
  }
  // A word that names no number, or a prefix without its word, is refused, naming it.
  struct Bad {
    std::vector<std::string> tokens;
    std::string error;
  };
  const Bad bad[] = {
      {{"abc"}, "order id: 'abc' is not a whole number"},
      {{"1.5"}, "order id: '1.5' is not a whole number"},
      {{"123", "@155.00"}, "quantity is not a number: '@155.00'"},
      {{"123", "@", "x"}, "limit price is not a number: 'x'"},
      {{"123", "-", "1,5"}, "stop price is not a number: '1,5'"},
      {{"123", "@"}, "'@' without a limit price"},
      {{"123", "@", "5", "-"}, "'-' without a stop price"},
      {{"123", "@", "nan"}, "limit price is not a number: 'nan'"},
      {{"123", "-", "-nan"}, "stop price is not a number: '-nan'"},
      {{"123", "@", "inf"}, "limit price is not a number: 'inf'"},
      {{"123", "-", "-inf"}, "stop price is not a number: '-inf'"},
      {{"123", "nan"}, "quantity is not a number: 'nan'"},
      {{"123", "@", ""}, "limit price is not a number: ''"},
      // A term given twice: which value was meant is not known.
      {{"123", "200", "300"}, "quantity given twice: '200' and '300'; give it once"},
      {{"123", "@", "1", "@", "2.5"}, "limit price given twice: '@ 1' and '@ 2.5'; give it once"},
      {{"123", "-", "1", "@", "2", "-", "1"}, "stop price given twice: '- 1' and '- 1'; give it once"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(b.tokens, " ")));
    IOpOrderModify op;
    op.tokens = b.tokens;
    try {
      op.parse_tokens();
      ADD_FAILURE() << "read";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), b.error);
    }
  }
}

// An id beyond the whole numbers an order id can hold is a whole number all the same: it is too
// large (above zero) or asks for the choice of an order like any id below zero.
TEST(ModifyGrammar, AnIdBeyondTheRangeIsTooLargeNotMisread) {
  for (const char* word : {"12345678901234567890123", "9223372036854775808", "+1_000_000_000_000_000_000_000"}) {
    SCOPED_TRACE(word);
    IOpOrderModify op;
    op.tokens = {word, "@", "5"};
    try {
      op.parse_tokens();
      ADD_FAILURE() << "read as " << op.order_id;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                fmt::format("order id: '{}' is too large (order ids go up to 9223372036854775807)", word));
    }
  }
  IOpOrderModify largest;
  largest.tokens = {"9223372036854775807"};
  largest.parse_tokens();
  EXPECT_EQ(largest.order_id, std::numeric_limits<std::int64_t>::max());

  IOpOrderModify below;
  below.tokens = {"-12345678901234567890123", "@", "5"};
  below.parse_tokens();
  EXPECT_LT(below.order_id, 0);
  EXPECT_EQ(below.price, 5.0);
}

TEST_F(ModifyTest, AWordThatIsNoNumberEndsTheLineBeforeAnythingIsLookedUp) {
  auto aapl = rest(stock("AAPL"));
  script([](const auto&) -> host::Answers { throw std::logic_error("not asked"); });
  for (const char* line : {"abc", "@155.00", "1 @155.00"}) {
    SCOPED_TRACE(line);
    log.clear();
    EXPECT_TRUE(modify(line).is_null());
    const auto failed = messages(Level::exception);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("[modify] Command failed", 0), 0u) << failed[0];
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(g_host.changes.empty());
  EXPECT_EQ(modifications(aapl), 0);
}

TEST_F(ModifyTest, DirectModeSendsTheChangesInKeyOrder) {
  // Stop limit orders, which carry both prices: triggered at 0.50, resting at a limit of 1.
  const auto stopLimit = [] {
    ib::Order o = limit("BUY", 100, 1.0);
    o.orderType = "STP LMT";
    o.auxPrice = 0.5;
    return o;
  };
  auto aapl = place(stock("AAPL"), stopLimit());
  auto msft = place(stock("MSFT"), stopLimit());
  ASSERT_TRUE(aapl->isActive() && msft->isActive());
  const auto id = aapl->order.orderId;
  // The parts after the id in either order give the same changes in the same key order.
  for (const auto& [trade, words] : {std::pair{aapl, "@ 155.00 - 150.00 200"}, std::pair{msft, "200 @ 155.00 - 150.00"}}) {
    SCOPED_TRACE(words);
    const auto tid = trade->order.orderId;
    const Value r = modify(fmt::format("{} {}", tid, words));
    EXPECT_EQ(r, (Value{{"order_id", tid}, {"new_order_id", tid}, {"status", "modified"}}));
    EXPECT_EQ(g_host.changes.back(), (Changes{{"lmtPrice", "155.00"}, {"stop", "150.00"}, {"totalQuantity", "200"}}));
  }
  EXPECT_EQ(aapl->order.lmtPrice, 155.0);
  EXPECT_EQ(aapl->order.auxPrice, 150.0);
  EXPECT_EQ(aapl->order.totalQuantity, 200.0);
  EXPECT_EQ(aapl->orderStatus.status, ib::status::Submitted);
  const auto infos = messages(Level::info);
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(infos[0].rfind("Submitting order update: {'conId': ", 0), 0u) << infos[0];
  EXPECT_NE(infos[0].find(" :: {'orderId': " + std::to_string(id)), std::string::npos) << infos[0];
  EXPECT_NE(infos[0].find("'lmtPrice': 155.0, 'auxPrice': 150.0"), std::string::npos) << infos[0];
  EXPECT_EQ(infos[1].rfind("Updated: {'contract': {", 0), 0u) << infos[1];

  // One term at a time; a value of 0 or less is no change. A price is the decimal typed (155.1,
  // not the double nearest it), as it goes on the contract's grid.
  struct Case {
    const char* words;
    Changes changes;
  };
  const Case cases[] = {
      {"- 140.00", {{"stop", "140.00"}}},
      {"300", {{"totalQuantity", "300"}}},
      {"@ 155.1", {{"lmtPrice", "155.1"}}},
      {"@ 0 - -1 250", {{"totalQuantity", "250"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    modify(fmt::format("{} {}", id, c.words));
    EXPECT_EQ(g_host.changes.back(), c.changes);
  }
  EXPECT_EQ(aapl->order.auxPrice, 140.0);
  EXPECT_DOUBLE_EQ(aapl->order.lmtPrice, 155.1);
  EXPECT_EQ(aapl->order.totalQuantity, 250.0);
}

TEST_F(ModifyTest, DirectModeWithoutChangesGivesTheCurrentTerms) {
  auto aapl = rest(stock("AAPL"));
  auto stop = place(stock("MSFT"), [] {
    ib::Order o = limit("SELL", 5, 0);
    o.orderType = "STP";
    o.auxPrice = 1.5;
    return o;
  }());
  const auto a = aapl->order.orderId;
  const auto s = stop->order.orderId;
  struct Case {
    std::string words;
    Value terms;
  };
  const Case cases[] = {
      {std::to_string(a),
       {{"order_id", a}, {"symbol", "AAPL"}, {"action", "BUY"}, {"quantity", 100.0}, {"price", 1.0}, {"stop", nullptr},
        {"order_type", "LMT"}, {"status", "Submitted"}}},
      {std::to_string(a) + " -150", {}},
      {std::to_string(a) + " @ 0 - 0 0", {}},
      {std::to_string(s),
       {{"order_id", s}, {"symbol", "MSFT"}, {"action", "SELL"}, {"quantity", 5.0}, {"price", nullptr}, {"stop", 1.5},
        {"order_type", "STP"}, {"status", "Submitted"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const Value r = modify(c.words);
    EXPECT_EQ(r, c.terms.is_null() ? cases[0].terms : c.terms);
  }
  EXPECT_TRUE(g_host.changes.empty());
  EXPECT_EQ(modifications(aapl) + modifications(stop), 0);
  EXPECT_TRUE(messages(Level::info).empty());
}

TEST_F(ModifyTest, DirectModeFailures) {
  auto aapl = rest(stock("AAPL"));
  const auto id = aapl->order.orderId;

  // No open order with the id.
  EXPECT_EQ(modify("999 @ 2"), (Value{{"error", "Order 999 not found"}}));
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"Order [999] not found!"});

  // An order the broker refused (cancelled at once) is no longer open: the failure says why.
  auto refused = place(stock("AAPL"), limit("BUY", 1, 0.0));
  th->poll();
  ASSERT_EQ(refused->orderStatus.status, ib::status::Cancelled);
  log.clear();
  const std::string why =
      fmt::format("Order {} cannot be changed: it is Cancelled (Invalid limit price: 0)", refused->order.orderId);
  EXPECT_EQ(modify(fmt::format("{} @ 2", refused->order.orderId)), (Value{{"error", why}}));
  EXPECT_EQ(messages(Level::error).back(), why);
  EXPECT_EQ(modifications(refused), 0);

  // The host changes nothing: by its own decision (the same price), or as the stand-in says.
  for (auto then : {HostScript::Then::modify, HostScript::Then::unchanged}) {
    log.clear();
    g_host.then = then;
    EXPECT_EQ(modify(fmt::format("{} @ 1.00", id)),
              (Value{{"success", false}, {"error", fmt::format("Failed to modify order {}", id)}}));
    const auto errors = messages(Level::error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), fmt::format("Failed to modify order [{}]", id));
  }

  // The host fails: logged with the order's symbol, nothing returned, nothing sent.
  log.clear();
  g_host.then = HostScript::Then::fail;
  EXPECT_TRUE(modify(fmt::format("{} @ 2", id)).is_null());
  const auto failed = messages(Level::exception);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "[AAPL] Failed to update?\nbroker gone");
  EXPECT_EQ(modifications(aapl), 0);
  EXPECT_EQ(aapl->order.lmtPrice, 1.0);
  EXPECT_EQ(d_->failures(), 5u);  // each line failed
}

TEST_F(ModifyTest, ATooLargeIdEndsTheLineWithOneClearLine) {
  auto aapl = rest(stock("AAPL"));
  script([](const auto&) -> host::Answers { throw std::logic_error("not asked"); });
  EXPECT_TRUE(modify("12345678901234567890123 @ 2").is_null());
  const auto failed = messages(Level::exception);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "[modify] Command failed\norder id: '12345678901234567890123' is too large (order ids go up to "
                       "9223372036854775807)");
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(modifications(aapl), 0);
}

// A change beyond the order commands' bounds (a price of a billion or more, a quantity that is
// no whole number of shares, or an absurd one) fails the line with one line naming the word,
// before any order is looked up: nothing reaches the host or the broker.
TEST_F(ModifyTest, AChangeBeyondTheBoundsEndsTheLineBeforeItIsSent) {
  auto aapl = rest(stock("AAPL"));
  const auto id = aapl->order.orderId;
  const std::string qtyRule = "quantity must be a whole number of shares or contracts from 1 to 10,000,000: ";
  struct Case {
    const char* words;
    std::string error;
  };
  const Case cases[] = {
      {"@ 1e9", "limit price must be below 1,000,000,000: '1e9'"},
      {"@ 1e300", "limit price must be below 1,000,000,000: '1e300'"},
      {"@ 1e308", "limit price must be below 1,000,000,000: '1e308'"},
      {"- 1e308", "stop price must be below 1,000,000,000: '1e308'"},
      {"@ 2 - 1.7e308", "stop price must be below 1,000,000,000: '1.7e308'"},
      {"1e308", qtyRule + "'1e308'"},
      {"1e-9", qtyRule + "'1e-9'"},
      {"@ 2 0.5", qtyRule + "'0.5'"},
      {"10000001", qtyRule + "'10000001'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    EXPECT_TRUE(modify(fmt::format("{} {}", id, c.words)).is_null());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[modify] Command failed\n" + c.error});
  }
  EXPECT_TRUE(g_host.changes.empty());
  EXPECT_EQ(modifications(aapl), 0);
  EXPECT_EQ(aapl->order.lmtPrice, 1.0);
  EXPECT_EQ(aapl->order.totalQuantity, 100.0);

  // The console's own line fails as one (a -c line exits with 1).
  log.clear();
  const std::size_t failures = th->dispatch().d.failures();
  EXPECT_TRUE(run(fmt::format("modify {} 1e308", id)).is_null());
  EXPECT_EQ(th->dispatch().d.failures(), failures + 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[modify] Command failed\n" + qtyRule + "'1e308'"});
  EXPECT_EQ(modifications(aapl), 0);

  // The interactive answers reach the host, which holds them to the same bounds.
  log.clear();
  script(answers(0, "", "", "1e308"));
  EXPECT_TRUE(modify("").is_null());
  EXPECT_EQ(messages(Level::error),
            std::vector<std::string>{fmt::format("[AAPL] Order {} not modified: {}'1E+308'", id, qtyRule)});
  EXPECT_EQ(modifications(aapl), 0);
}

// A price that rounds to 0 on the price step is refused by the host, in a line of ordinary
// length: the number is named as typed, not as a double's exact expansion.
TEST_F(ModifyTest, APriceThatRoundsToZeroIsRefusedInOneShortLine) {
  auto aapl = rest(stock("AAPL"));
  const auto id = aapl->order.orderId;
  EXPECT_EQ(modify(fmt::format("{} @ 1e-300", id)),
            (Value{{"success", false}, {"error", fmt::format("Failed to modify order {}", id)}}));
  EXPECT_EQ(messages(Level::error),
            (std::vector<std::string>{
                fmt::format("[AAPL] Order {} not modified: lmtPrice '1E-300' is less than one price step of the "
                            "contract (0.01)",
                            id),
                fmt::format("Failed to modify order [{}]", id)}));
  EXPECT_EQ(modifications(aapl), 0);
}

// The same terms again change nothing: the host says so, naming the terms, and nothing is sent,
// in direct and in interactive mode, for a price on the grid or one that rounds onto it, a stop,
// a quantity, or several at once.
TEST_F(ModifyTest, TheSameTermsAgainSayThereIsNothingToChange) {
  auto aapl = rest(stock("AAPL"));  // BUY 100 LMT @ 1.00
  auto stopLimit = limit("BUY", 10, 1.5);
  stopLimit.orderType = "STP LMT";
  stopLimit.auxPrice = 2.0;
  auto msft = place(stock("MSFT"), stopLimit);
  ASSERT_TRUE(msft->isActive());
  const auto a = aapl->order.orderId, m = msft->order.orderId;
  struct Case {
    std::int64_t id;
    std::string words;
    std::string terms;
  };
  const Case cases[] = {
      {a, "@ 1", "lmtPrice 1.0"},
      {a, "@ 1.001", "lmtPrice 1.0"},  // on the price grid, the limit it has
      {a, "100", "totalQuantity 100.0"},
      {a, "@ 1.00 100", "lmtPrice 1.0, totalQuantity 100.0"},
      {m, "- 2", "stop 2.0"},
      {m, "@ 1.5 - 2 10", "lmtPrice 1.5, stop 2.0, totalQuantity 10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    log.clear();
    const std::size_t failures = d_->failures();
    EXPECT_EQ(modify(fmt::format("{} {}", c.id, c.words)),
              (Value{{"success", false}, {"error", fmt::format("Failed to modify order {}", c.id)}}));
    EXPECT_EQ(messages(Level::error),
              (std::vector<std::string>{
                  fmt::format("[{}] Order {} not modified: nothing to change: the order already has those terms ({})",
                              c.id == a ? "AAPL" : "MSFT", c.id, c.terms),
                  fmt::format("Failed to modify order [{}]", c.id)}));
    EXPECT_EQ(d_->failures(), failures + 1);
  }

  // Typed at the prompt: the same line, then the failure path.
  log.clear();
  script([](const std::vector<host::Question>& qs) {
    host::Answers got;
    for (const auto& choice : qs.at(0).choices)
      if (choice.title.find("-> AAPL ") != std::string::npos) got["Current Order"].choice = choice.value;
    got["New Limit Price"].text = "1";
    got["New Quantity"].text = "100";
    return got;
  });
  EXPECT_TRUE(modify("").is_null());
  EXPECT_EQ(messages(Level::error),
            std::vector<std::string>{fmt::format(
                "[AAPL] Order {} not modified: nothing to change: the order already has those terms (lmtPrice 1.0, "
                "totalQuantity 100.0)",
                a)});
  EXPECT_EQ(messages(Level::exception),
            std::vector<std::string>{"[AAPL] Failed to update?\nthe host made no change to the order"});
  EXPECT_EQ(modifications(aapl) + modifications(msft), 0);
  for (const auto& line : messages(Level::info)) EXPECT_FALSE(line.starts_with("Submitting order update")) << line;
}

// The broker refuses a change while it takes it (an error for the order, a line with the error
// code in the trade's log; the order keeps its terms): that is a failure, never "modified".
TEST_F(ModifyTest, AChangeTheBrokerRefusesIsAFailure) {
  auto aapl = rest(stock("AAPL"));
  const auto id = aapl->order.orderId;
  struct Case {
    const char* what;
    const char* words;
    HostScript::Then then;
    const char* brokerSays;
  };
  const Case cases[] = {
      {"an infinite price", "@ 2", HostScript::Then::infinite, "Invalid limit price: inf"},
      {"beyond the buying power", "10000000", HostScript::Then::modify, "Insufficient buying power"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    g_host.then = c.then;
    // The failure says why: the broker's refusal.
    const Value answer = modify(fmt::format("{} {}", id, c.words));
    EXPECT_EQ(answer["success"], false);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(fmt::format("Failed to modify order {}: Error ", id)))
        << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(c.brokerSays), std::string::npos) << answer.dump();
    const auto errors = messages(Level::error);
    ASSERT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find(c.brokerSays), std::string::npos) << errors[0];
    EXPECT_TRUE(errors[1].starts_with(fmt::format("Failed to modify order [{}]: Error ", id))) << errors[1];
    EXPECT_NE(errors[1].find(c.brokerSays), std::string::npos) << errors[1];
    for (const auto& line : messages(Level::info)) EXPECT_FALSE(line.starts_with("Updated: ")) << line;
  }
  EXPECT_EQ(modifications(aapl), 0);
  EXPECT_EQ(aapl->order.lmtPrice, 1.0);
  EXPECT_EQ(aapl->order.totalQuantity, 100.0);
  EXPECT_EQ(aapl->orderStatus.status, ib::status::Submitted);

  // Interactive mode takes the failure path.
  log.clear();
  g_host.then = HostScript::Then::modify;
  script(answers(0, "", "", "10000000"));
  EXPECT_TRUE(modify("").is_null());
  const auto failed = messages(Level::exception);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "[AAPL] Failed to update?\nthe broker refused the change: Error 201: Insufficient buying power");
  for (const auto& line : messages(Level::info)) EXPECT_FALSE(line.starts_with("Updated: ")) << line;
  EXPECT_EQ(modifications(aapl), 0);

  // A change the broker takes is still "modified".
  g_host.then = HostScript::Then::modify;
  EXPECT_EQ(modify(fmt::format("{} @ 2", id))["status"], "modified");
  EXPECT_EQ(modifications(aapl), 1);
}

TEST_F(ModifyTest, DirectModeReachesOrdersOfOtherClientsAndHeldOnes) {
  auto other = th.sim().placeOrderAs(99, stock("AAPL"), limit("BUY", 5, 1.0));
  auto held = place(stock("MSFT"), limit("BUY", 1'000'000'000, 1.0));
  th->poll();
  ASSERT_EQ(held->orderStatus.status, ib::status::Inactive);
  EXPECT_EQ(modify(fmt::format("{} @ 2", other->order.orderId))["status"], "modified");
  EXPECT_EQ(other->order.lmtPrice, 2.0);
  EXPECT_EQ(other->order.clientId, 99);
  EXPECT_EQ(modify(std::to_string(held->order.orderId))["status"], "Inactive");
}

TEST_F(ModifyTest, InteractiveModeOffersThisConsolesWorkingOrders) {
  auto msft = rest(stock("MSFT"), 10, 2.5);
  auto aapl = place(stock("AAPL"), limit("SELL", 1000, 1000));
  th.sim().placeOrderAs(99, stock("AAPL"), limit("BUY", 5, 1.0));
  place(stock("NVDA"), limit("BUY", 1'000'000'000, 1.0));  // held Inactive
  th->poll();
  log.clear();

  script(answers(0, "", "", ""));
  for (const char* line : {"", "0", "-5 @ 155"}) {  // the parsed price is not used
    SCOPED_TRACE(line);
    EXPECT_TRUE(modify(line).is_null());
  }
  ASSERT_EQ(asked.size(), 3u);
  const auto& qs = asked[0];
  ASSERT_EQ(qs.size(), 4u);
  EXPECT_EQ(qs[0].kind, host::Question::Kind::One);
  EXPECT_EQ(qs[0].title, "Current Order");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(qs[i].kind, host::Question::Kind::Text);
    EXPECT_TRUE(qs[i].choices.empty());
  }
  EXPECT_EQ(qs[1].title, "New Limit Price");
  EXPECT_EQ(qs[2].title, "New Stop Price");
  EXPECT_EQ(qs[3].title, "New Quantity");
  EXPECT_EQ(titles(qs[0]), (std::vector<std::string>{
                               "SELL 1000.0 -> AAPL LMT DAY lmt:$1,000.00 aux:$0.00    status:Submitted events:2",
                               "BUY  10.0   -> MSFT LMT DAY lmt:$2.50    aux:$0.00    status:Submitted events:2",
                           }));
  // All three answers empty: nothing logged, nothing asked of the host, nothing sent.
  EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(g_host.changes.empty());
  EXPECT_EQ(modifications(aapl) + modifications(msft), 0);
}

TEST_F(ModifyTest, InteractiveAnswersAreHandedOverAsTyped) {
  auto msft = rest(stock("MSFT"), 10, 2.5);
  script(answers(0, "155.1", "", "20"));
  EXPECT_TRUE(modify("").is_null());
  EXPECT_EQ(g_host.changes, (std::vector<Changes>{{{"lmtPrice", "155.1"}, {"totalQuantity", "20"}}}));
  EXPECT_DOUBLE_EQ(msft->order.lmtPrice, 155.1);
  EXPECT_EQ(msft->order.totalQuantity, 20.0);
  EXPECT_EQ(modifications(msft), 1);
  const auto infos = messages(Level::info);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].rfind("Submitting order update: ", 0), 0u);
  EXPECT_EQ(infos[1].rfind("Updated: ", 0), 0u);

  // No test of sign or zero here: the host sees what was typed (and refuses it).
  script(answers(0, "", "0", "-5"));
  log.clear();
  modify("");
  EXPECT_EQ(g_host.changes.back(), (Changes{{"stop", "0"}, {"totalQuantity", "-5"}}));
  EXPECT_EQ(modifications(msft), 1);
  const auto failed = messages(Level::exception);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("[MSFT] Failed to update?", 0), 0u) << failed[0];
}

TEST_F(ModifyTest, InteractiveFailuresSendNothing) {
  auto msft = rest(stock("MSFT"), 10, 2.5);
  struct Case {
    const char* what;
    Answerer answer;
    HostScript::Then then;
    Level level;
    const char* line;  // the one line logged: the failure's report
  };
  const Case cases[] = {
      {"left", [](const auto&) { return host::Answers{}; }, HostScript::Then::modify, Level::info,
       "User canceled modification request"},
      // Before an order is chosen the line names the command.
      {"interrupted before choosing", [](const auto&) -> host::Answers { throw host::UserInterrupt(); },
       HostScript::Then::modify, Level::warning, "[modify] Canceled update!"},
      {"interrupted while the host works", answers(0, "3", "", ""), HostScript::Then::interrupt, Level::warning,
       "[MSFT] Canceled update!"},
      {"not a number", answers(0, "abc", "", ""), HostScript::Then::modify, Level::exception,
       "[MSFT] Failed to update?"},
      {"host changes nothing", answers(0, "3", "", ""), HostScript::Then::unchanged, Level::exception,
       "[MSFT] Failed to update?"},
      {"host fails", answers(0, "3", "", ""), HostScript::Then::fail, Level::exception, "[MSFT] Failed to update?"},
      {"prompt fails", [](const auto&) -> host::Answers { throw std::runtime_error("no terminal"); },
       HostScript::Then::modify, Level::exception, "[modify] Failed to update?\nno terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    script(c.answer);
    g_host.then = c.then;
    const std::size_t failures = d_->failures();
    EXPECT_TRUE(modify("").is_null());
    EXPECT_EQ(d_->failures(), failures + 1);  // nothing was modified: the line failed
    EXPECT_EQ(log.messages().size(), 1u);
    const auto lines = messages(c.level);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_EQ(modifications(msft), 0);
    EXPECT_EQ(msft->order.lmtPrice, 2.5);
  }
}

// Piped input and -c lines have no prompt: nothing is asked, nothing is sent, and the one line
// says so (not that a user left the question).
TEST_F(ModifyTest, WithoutAPromptNothingIsAskedOrSent) {
  auto msft = rest(stock("MSFT"), 10, 2.5);
  for (const char* words : {"", "0"}) {
    SCOPED_TRACE(words);
    log.clear();
    EXPECT_TRUE(modify(words).is_null());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Nothing can be asked here (the console has no prompt), so no "
                                                       "order is modified; name it: modify 123 @ 155.00"});
    EXPECT_EQ(messages(Level::warning).size(), 1u);
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(modifications(msft), 0);
}

}  // namespace
}  // namespace quorvex::test
