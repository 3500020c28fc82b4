// cancel: by order id, by pattern, by quote row and by prompt, on the simulated broker.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "quorvex/cmds/orders/orders_fixture.hpp"

namespace quorvex::test {
namespace {

constexpr const char* kErrmsg = "Order IDs can be order id integers or glob strings for symbols to cancel.";

class CancelTest : public OrdersTest {
 protected:
  // The orders most cases work on: two of this console's on AAPL and MSFT, an SPY option, and
  // one of another console (client 99) on AAPL.
  struct Book {
    ib::TradePtr aapl, msft, option, other;
  };
  Book open() {
    Book b;
    b.aapl = rest(stock("AAPL"));
    b.msft = rest(stock("MSFT"), 10);
    b.option = place(spyOption(), limit("BUY", 1, 0.01));
    b.other = th.sim().placeOrderAs(99, stock("AAPL"), limit("BUY", 5, 1.0));
    th->poll();
    return b;
  }
  // Cancels whatever is still open, so that the next case starts from nothing.
  void closeAll() {
    for (const auto& t : th->broker().openTrades()) th->broker().cancelOrder(t->order);
    th->poll();
    ASSERT_TRUE(th->broker().openTrades().empty());
    log.clear();
  }
  std::vector<std::string> matchedLines() {
    std::vector<std::string> out;
    for (const auto& m : messages(Level::info))
      if (m.find("Matched order to cancel") != std::string::npos) out.push_back(m.substr(0, m.find(':')));
    return out;
  }
};

TEST_F(CancelTest, SelectorsChooseThisConsolesOrders) {
  struct Case {
    const char* words;  // {a} {m} {o} {x}: the ids of aapl, msft, option, other
    std::map<std::string, int> cancels;  // requests per order
    const char* noMatch;                 // the selectors' text of the no-match line ("#" the other
                                         // console's id), or null
    const char* missed = nullptr;        // the selectors that found nothing while others did
  };
  const Case cases[] = {
      {"{a}", {{"aapl", 1}}, nullptr},
      {"00{a}", {{"aapl", 1}}, nullptr},
      {"{a} {a}", {{"aapl", 1}}, nullptr},                     // a repeated word counts once
      {"{a} AAPL*", {{"aapl", 2}}, nullptr},                   // two selectors: cancelled twice
      {"AAPL*", {{"aapl", 1}}, nullptr},                       // not the other console's AAPL order
      {"[AM]* ?SFT", {{"aapl", 1}, {"msft", 2}}, nullptr},
      {"SPY*", {{"option", 1}}, nullptr},                      // local symbol without its blanks
      {"safe AAPL*", {{"aapl", 1}}, nullptr, "{'safe'}"},      // "safe" is a pattern like any other
      {"aapl*", {}, "{'aapl*'}"},                              // case is respected
      {"{x}", {}, "{#}"},                                      // another console's order, even by id
      {"\"AAPL *\"", {}, "{'AAPL *'}"},                        // names have no blanks
      {"\"\"", {}, "{''}"},
      {"safe", {}, "{'safe'}"},
      {"{x} nosuch", {}, "{#, 'nosuch'}"},
      // An id that finds no open order fails the line; the orders found are cancelled.
      {"{a} 999999", {{"aapl", 1}}, nullptr, "{999999}"},
      {"{m} {x} ZZZ*", {{"msft", 1}}, nullptr, "{#, 'ZZZ*'}"},
  };
  for (const auto& c : cases) {
    Book b = open();
    const std::string words = fmt::format(fmt::runtime(c.words), fmt::arg("a", b.aapl->order.orderId),
                                          fmt::arg("m", b.msft->order.orderId), fmt::arg("o", b.option->order.orderId),
                                          fmt::arg("x", b.other->order.orderId));
    SCOPED_TRACE(words);
    const std::size_t failuresBefore = th->dispatch().d.failures();
    EXPECT_TRUE(run("cancel " + words).is_null());
    const std::map<std::string, ib::TradePtr> named{
        {"aapl", b.aapl}, {"msft", b.msft}, {"option", b.option}, {"other", b.other}};
    int total = 0;
    for (const auto& [name, trade] : named) {
      const int want = c.cancels.contains(name) ? c.cancels.at(name) : 0;
      EXPECT_EQ(cancelRequests(trade), want) << name;
      total += want;
    }
    std::vector<std::string> numbered;
    for (int i = 1; i <= total; ++i) numbered.push_back(fmt::format("[{} of {}] Matched order to cancel", i, total));
    EXPECT_EQ(matchedLines(), numbered);
    auto withOther = [&](std::string selectors) {
      if (auto at = selectors.find('#'); at != std::string::npos)
        selectors.replace(at, 1, std::to_string(b.other->order.orderId));
      return selectors;
    };
    if (c.noMatch) {
      EXPECT_EQ(messages(Level::error),
                std::vector<std::string>{"[" + withOther(c.noMatch) + "] No match for orders cancel!"});
    } else if (c.missed) {
      EXPECT_EQ(messages(Level::error),
                std::vector<std::string>{"No open order found for " + withOther(c.missed) +
                                         " (the orders found were cancelled)"});
    } else {
      EXPECT_TRUE(messages(Level::error).empty());
    }
    EXPECT_EQ(th->dispatch().d.failures() - failuresBefore, c.noMatch || c.missed ? 1u : 0u);
    closeAll();
  }
}

TEST_F(CancelTest, TheLogShowsTheOrderItCancels) {
  Book b = open();
  run(fmt::format("cancel {}", b.msft->order.orderId));
  const auto lines = messages(Level::info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[1 of 1] Matched order to cancel: {'orderId': " +
                               std::to_string(b.msft->order.orderId) + ", 'clientId': 7",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("'totalQuantity': 10.0, 'orderType': 'LMT', 'lmtPrice': 1.0"), std::string::npos) << lines[0];
  th->poll();
  EXPECT_EQ(b.msft->orderStatus.status, ib::status::Cancelled);
}

TEST_F(CancelTest, WordsOfDigitsAreOrderIdsAndOtherDigitsAreRefused) {
  Book b = open();
  // Python's int() reads decimal digits of any script: Arabic-Indic and fullwidth ones here.
  auto inScript = [&](std::int64_t id, char32_t zero) {
    std::string out;
    for (char ch : std::to_string(id)) {
      const char32_t c = zero + static_cast<char32_t>(ch - '0');
      if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
      } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      }
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  run("cancel " + inScript(b.msft->order.orderId, 0x660));
  EXPECT_EQ(cancelRequests(b.msft), 1);
  run("cancel " + inScript(b.aapl->order.orderId, 0xFF10));
  EXPECT_EQ(cancelRequests(b.aapl), 1);

  // Digits that are no decimal digits (superscripts, circled digits), and an id past every
  // integer: the argument's error message, and nothing is cancelled.
  for (const char* bad : {"\u00b2", "1\u00b2", "\u2460", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    log.clear();
    EXPECT_TRUE(run(std::string("cancel ") + bad).is_null());
    const auto errors = messages(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(kErrmsg), std::string::npos) << errors[0];
    EXPECT_TRUE(matchedLines().empty());
  }
  EXPECT_EQ(cancelRequests(b.option), 0);
  // A superscript inside a word that is not all digits is a pattern like any other.
  log.clear();
  run("cancel AAPL\u00b2");
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"[{'AAPL\u00b2'}] No match for orders cancel!"});
}

TEST_F(CancelTest, AnAttachedOrderWaitingForItsParentGoesOnlyByItsId) {
  const ib::Contract aapl = stock("AAPL");
  auto parent = rest(aapl, 1);
  auto child = place(aapl, limit("SELL", 1, 100000, parent->order.orderId));
  ASSERT_EQ(child->orderStatus.status, ib::status::PreSubmitted);

  run("cancel AAPL*");
  EXPECT_EQ(cancelRequests(parent), 1);
  EXPECT_EQ(cancelRequests(child), 0);
  EXPECT_EQ(matchedLines(), std::vector<std::string>{"[1 of 1] Matched order to cancel"});

  const ib::Contract msft = stock("MSFT");
  auto parent2 = rest(msft, 1);
  auto child2 = place(msft, limit("SELL", 1, 100000, parent2->order.orderId));
  run(fmt::format("cancel {}", child2->order.orderId));
  EXPECT_EQ(cancelRequests(child2), 1);
  EXPECT_EQ(cancelRequests(parent2), 0);

  // Once the parent has filled, the attached order works on its own and a pattern takes it.
  const ib::Contract nvda = stock("NVDA");
  auto parent3 = rest(nvda, 1);
  auto child3 = place(nvda, limit("SELL", 1, 100000, parent3->order.orderId));
  ib::Order marketable = parent3->order;
  marketable.lmtPrice = 100000;
  th->broker().placeOrder(nvda, marketable);
  th->poll();
  ASSERT_EQ(parent3->orderStatus.status, ib::status::Filled);
  ASSERT_EQ(child3->orderStatus.status, ib::status::Submitted);
  run("cancel NVDA*");
  EXPECT_EQ(cancelRequests(child3), 1);
}

TEST_F(CancelTest, AnInactiveOrderIsNotOfferedButSelectorsTakeIt) {
  auto held = place(stock("AAPL"), limit("BUY", 1'000'000'000, 1.0));
  auto held2 = place(stock("NVDA"), limit("BUY", 1'000'000'000, 1.0));
  ASSERT_EQ(held->orderStatus.status, ib::status::Inactive);
  ASSERT_EQ(held2->orderStatus.status, ib::status::Inactive);
  auto working = rest(stock("MSFT"));

  script([](const std::vector<host::Question>&) { return host::Answers{}; });
  run("cancel");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].size(), 1u);
  EXPECT_EQ(titles(asked[0][0]), std::vector<std::string>{fmt::format(
                                     "[{}] BUY MSFT   LMT (100.0 * $1.00) == $100.00 status:Submitted events:2",
                                     working->order.orderId)});

  for (const std::string& line : {fmt::format("cancel {}", held->order.orderId), std::string("cancel NVDA")}) {
    SCOPED_TRACE(line);
    log.clear();
    run(line);
    EXPECT_EQ(matchedLines(), std::vector<std::string>{"[1 of 1] Matched order to cancel"});
  }
  th->poll();
  EXPECT_EQ(held->orderStatus.status, ib::status::Cancelled);
  EXPECT_EQ(held2->orderStatus.status, ib::status::Cancelled);
  EXPECT_EQ(cancelRequests(working), 0);
}

TEST_F(CancelTest, ARowOfTheQuoteListSelectsTheOrdersOnItsSymbol) {
  Book b = open();
  ASSERT_TRUE(run("add AAPL MSFT")["failed"].empty());
  run("cancel :1");
  EXPECT_EQ(cancelRequests(b.msft), 1);
  EXPECT_EQ(cancelRequests(b.aapl), 0);

  // A row that is not there selects nothing.
  log.clear();
  run("cancel :9");
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"[{':9'}] No match for orders cancel!"});
  EXPECT_EQ(cancelRequests(b.aapl), 0);
}

TEST_F(CancelTest, ThePromptOffersThisConsolesOrdersInOrderWithTheirLabels) {
  const ib::Contract option = spyOption();
  auto msftStop = place(stock("MSFT"), [] {
    ib::Order o = limit("BUY", 10, 0);
    o.orderType = "STP";
    o.auxPrice = 10000;
    return o;
  }());
  auto aapl = rest(stock("AAPL"), 1000, 12.5);
  auto opt = place(option, limit("BUY", 2, 0.01));
  th.sim().placeOrderAs(99, stock("AAPL"), limit("BUY", 5, 1.0));
  th->poll();

  script([](const std::vector<host::Question>& qs) {
    host::Answers a;
    a["Orders to Cancel"].choices = {qs[0].choices[0].value, qs[0].choices[2].value};
    return a;
  });
  EXPECT_TRUE(run("cancel").is_null());
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].size(), 1u);
  const host::Question& q = asked[0][0];
  EXPECT_EQ(q.kind, host::Question::Kind::Many);
  EXPECT_EQ(q.title, "Orders to Cancel");
  const std::string optName = host::nameForContract(option);
  EXPECT_EQ(titles(q),
            (std::vector<std::string>{
                fmt::format("[{}] BUY AAPL   LMT (1000.0 * $12.50) == $12,500.00 status:Submitted events:2",
                            aapl->order.orderId),
                fmt::format("[{}] BUY MSFT   STP (10.0 * $0.00) == $0.00 status:Submitted events:2",
                            msftStop->order.orderId),
                fmt::format("[{}] BUY {}   LMT (2.0 * $0.01) == $2.00 status:Submitted events:2", opt->order.orderId,
                            optName),
            }));
  // The ticked entries are cancelled, in the menu's order.
  EXPECT_EQ(cancelRequests(aapl), 1);
  EXPECT_EQ(cancelRequests(opt), 1);
  EXPECT_EQ(cancelRequests(msftStop), 0);
  EXPECT_EQ(matchedLines(), (std::vector<std::string>{"[1 of 2] Matched order to cancel", "[2 of 2] Matched order to cancel"}));
}

TEST_F(CancelTest, LeavingThePromptOrTickingNothingCancelsNothing) {
  auto aapl = rest(stock("AAPL"));
  struct Case {
    const char* what;
    std::function<host::Answers(const std::vector<host::Question>&)> answer;
    Level level;
    std::string line;  // the one line logged at `level`
  };
  const Case cases[] = {
      {"left", [](const auto&) { return host::Answers{}; }, Level::info, "Cancel canceled by user cancelling"},
      {"nothing ticked", [](const auto&) { return host::Answers{{"Orders to Cancel", {}}}; }, Level::error,
       "[set()] No match for orders cancel!"},
      {"interrupted", [](const auto&) -> host::Answers { throw host::UserInterrupt(); }, Level::exception,
       "[cancel] Command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    script(c.answer);
    const std::size_t failures = th->dispatch().d.failures();
    EXPECT_TRUE(run("cancel").is_null());
    EXPECT_EQ(th->dispatch().d.failures(), failures + 1);  // nothing was cancelled: the line failed
    const auto lines = messages(c.level);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line);
    EXPECT_EQ(cancelRequests(aapl), 0);
  }
}

TEST_F(CancelTest, WithNoOrderOfThisConsoleThePromptHasNoEntries) {
  th.sim().placeOrderAs(99, stock("AAPL"), limit("BUY", 5, 1.0));
  th->poll();
  script([](const std::vector<host::Question>&) { return host::Answers{{"Orders to Cancel", {}}}; });
  run("cancel");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0][0].choices.empty());
  EXPECT_EQ(messages(Level::error), std::vector<std::string>{"[set()] No match for orders cancel!"});
}

// Piped input and -c lines have no prompt: nothing is asked and nothing cancelled, and the one
// line says so (not that a user left the question).
TEST_F(CancelTest, WithoutAPromptNothingIsAskedOrCancelled) {
  auto aapl = rest(stock("AAPL"));
  EXPECT_TRUE(run("cancel").is_null());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Nothing can be asked here (the console has no prompt), so no "
                                                     "order is cancelled; name them: cancel 123, cancel AAPL*"});
  EXPECT_EQ(messages(Level::warning).size(), 1u);
  EXPECT_EQ(cancelRequests(aapl), 0);
  // Orders named on the line need no prompt.
  log.clear();
  run(fmt::format("cancel {}", aapl->order.orderId));
  EXPECT_EQ(cancelRequests(aapl), 1);
  EXPECT_TRUE(messages(Level::warning).empty());
}

}  // namespace
}  // namespace quorvex::test
