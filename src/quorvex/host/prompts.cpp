// Prompts (stand-in until written).
#include "quorvex/host/prompts.hpp"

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
TradeOrderKey tradeOrderCmp(const ib::TradeRecord& t) {
  return {lookupKey(t.contract), t.order.action, t.order.lmtPrice, t.order.orderId};
}
boost::asio::awaitable<Answers> State::qask(std::vector<Question> questions) {
  if (!asker_) co_return Answers{};
  co_return co_await asker_(std::move(questions));
}
}  // namespace quorvex::host
