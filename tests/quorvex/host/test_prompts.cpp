// Prompts: question makers, the order sort key of the order prompts, and State::qask with and
// without an asker.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>

#include "ib/records.hpp"
#include "quorvex/host/prompts.hpp"
#include "support/host_fixture.hpp"

namespace host = quorvex::host;

namespace {

// The kind follows from the maker and its arguments: Q with a title alone gives Text, Q with
// choices gives One, and CB gives Many whatever the list holds.
TEST(Prompts, QuestionMakersSetTheKind) {
  const std::vector<host::Choice> choices = {{"one", 1}, {"two", 2}};
  auto text = host::Q("New Limit Price");
  auto one = host::Q("Current Order", choices);
  auto many = host::CB("Orders to Cancel", choices);
  EXPECT_EQ(text.kind, host::Question::Kind::Text);
  EXPECT_TRUE(text.choices.empty());
  EXPECT_EQ(one.kind, host::Question::Kind::One);
  EXPECT_EQ(many.kind, host::Question::Kind::Many);
  EXPECT_EQ(many.title, "Orders to Cancel");
  ASSERT_EQ(many.choices.size(), 2u);
  // The cast must name the exact type stored: the literal 2 went in as an int, and asking for
  // another type, even long, would throw std::bad_any_cast.
  EXPECT_EQ(std::any_cast<int>(many.choices[1].value), 2);
  EXPECT_EQ(host::CB("Orders to Cancel", {}).kind, host::Question::Kind::Many) << "an empty list stays a choice question";
}

ib::TradeRecord trade(ib::Contract c, std::string action, double lmt, std::int64_t id) {
  ib::TradeRecord t;
  t.contract = std::move(c);
  t.order.action = std::move(action);
  t.order.lmtPrice = lmt;
  t.order.orderId = id;
  return t;
}

TEST(Prompts, OpenOrdersSortByQuoteKeyActionLimitAndId) {
  auto option = ib::Option("SPY", "20240412", 500, "C", "SMART", "SPY");
  std::vector<ib::TradeRecord> trades = {
      trade(ib::Stock("MSFT"), "BUY", 400, 1),   trade(option, "BUY", 2.5, 2),
      trade(ib::Stock("AAPL"), "SELL", 190, 3),  trade(ib::Stock("AAPL"), "BUY", 185, 9),
      trade(ib::Stock("AAPL"), "BUY", 180, 10), trade(ib::Stock("AAPL"), "BUY", 180, 4),
  };
  // Id 10 stands before id 4 in the input and ties with it on contract, action and limit. A stable
  // sort would keep 10 first on equal keys, so getting 4 first shows that the id takes part,
  // compared as a number and not as text.
  std::stable_sort(trades.begin(), trades.end(),
                   [](const auto& a, const auto& b) { return host::tradeOrderCmp(a) < host::tradeOrderCmp(b); });
  std::vector<std::int64_t> order;
  for (const auto& t : trades) order.push_back(t.order.orderId);
  // AAPL BUY 180 (ids 4, 10), AAPL BUY 185, AAPL SELL, MSFT, then the option's key SPY240412C...
  EXPECT_EQ(order, (std::vector<std::int64_t>{4, 10, 9, 3, 1, 2}));
  EXPECT_EQ(std::get<0>(host::tradeOrderCmp(trades.back())), "SPY240412C00500000");
}

class Qask : public quorvex::test::HostTest {};

TEST_F(Qask, WithoutAnAskerNothingIsAnsweredAndAWarningSaysSo) {
  // The result is an empty map and not an exception, so a caller has to check for an answer before
  // it uses at().
  auto answers = th->wait(state().qask({host::Q("New Limit Price")}));
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(log.messages(hobkit::log::Level::warning),
            (std::vector<std::string>{"Nothing can be asked here: the console has no prompt"}));
}

TEST_F(Qask, TheInstalledAskerGetsTheQuestionsInOrderAndItsAnswersComeBack) {
  std::vector<std::string> asked;
  state().setAsker([&](std::vector<host::Question> qs) -> boost::asio::awaitable<host::Answers> {
    host::Answers out;
    // Answers are keyed by title, so two questions with the same title in one call would share a
    // single entry.
    for (const auto& q : qs) {
      asked.push_back(q.title);
      // A One question is answered with its second choice, so it needs at least two; at() throws
      // on a shorter list.
      if (q.kind == host::Question::Kind::One) out[q.title].choice = q.choices.at(1).value;
      else out[q.title].text = "155.1";
    }
    co_return out;
  });
  // The values are spelled as std::string because a bare literal would be stored as const char*,
  // and the any_cast to std::string below would throw.
  auto answers = th->wait(state().qask(
      {host::Q("Current Order", {{"a", std::string("first")}, {"b", std::string("second")}}), host::Q("New Limit Price")}));
  EXPECT_EQ(asked, (std::vector<std::string>{"Current Order", "New Limit Price"}));
  EXPECT_EQ(std::any_cast<std::string>(answers.at("Current Order").choice), "second");
  EXPECT_EQ(answers.at("New Limit Price").text, "155.1");
  EXPECT_TRUE(log.messages().empty());

  // An asker that signals the interrupt key: the caller sees it.
  state().setAsker([](std::vector<host::Question>) -> boost::asio::awaitable<host::Answers> {
    throw host::UserInterrupt();
    // Never reached, but the co_return makes this lambda a coroutine, so the throw happens when
    // the asker is awaited and not when it is called.
    co_return host::Answers{};
  });
  EXPECT_THROW(th->wait(state().qask({host::Q("x")})), host::UserInterrupt);
}

}  // namespace
