// Console prompts: question makers, the sort key of open orders, and State::qask.
#include "quorvex/host/prompts.hpp"

#include "hobkit/log.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::host {

Question Q(std::string title) { return Question{Question::Kind::Text, std::move(title), {}}; }

Question Q(std::string title, std::vector<Choice> choices) {
  return Question{Question::Kind::One, std::move(title), std::move(choices)};
}

Question CB(std::string title, std::vector<Choice> choices) {
  return Question{Question::Kind::Many, std::move(title), std::move(choices)};
}

TradeOrderKey tradeOrderCmp(const ib::TradeRecord& trade) {
  return {lookupKey(trade.contract), trade.order.action, trade.order.lmtPrice, trade.order.orderId};
}

boost::asio::awaitable<Answers> State::qask(std::vector<Question> questions) {
  if (questions.empty()) co_return Answers{};
  if (!asker_) {
    // Piped input and -c lines have nobody to answer: the caller sees the user leave.
    hobkit::log::warning("Nothing can be asked here: the console has no prompt");
    co_return Answers{};
  }
  co_return co_await asker_(std::move(questions));
}

}  // namespace quorvex::host
