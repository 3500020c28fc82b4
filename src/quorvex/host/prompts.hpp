#pragma once
// Console prompts: questions a command asks the user while it runs, asked together through
// State::qask. At the console each question is a numbered menu (or a text line) read from the
// prompt; Ctrl-C or an empty answer to a choice leaves the prompt, and qask then answers
// nothing. Tests hand State a scripted asker instead.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ib/records.hpp"

namespace quorvex::host {

// One entry of a choice question: what the user sees and what the answer carries.
struct Choice {
  std::string title;
  std::any value;
};

struct Question {
  enum class Kind { Text, One, Many };
  Kind kind = Kind::Text;
  std::string title;
  std::vector<Choice> choices;
};

// A text question, or (with choices) a question with one answer among the choices.
Question Q(std::string title);
Question Q(std::string title, std::vector<Choice> choices);
// A question with any number of answers among the choices (possibly none).
Question CB(std::string title, std::vector<Choice> choices);

// The answer to one question, by its kind: Text fills `text` (empty when nothing was typed),
// One fills `choice` (the chosen entry's value), Many fills `choices` (the ticked entries'
// values, in the menu's order).
struct Answer {
  std::string text;
  std::any choice;
  std::vector<std::any> choices;
};

// Question title -> answer. Empty when the user left the prompt.
using Answers = std::map<std::string, Answer>;

// The console's interrupt key while a command waits on the user or the host.
class UserInterrupt : public std::runtime_error {
 public:
  UserInterrupt() : std::runtime_error("User interrupt") {}
};

// Asks the questions in order and gives the answers (empty when left); may throw
// UserInterrupt.
using Asker = std::function<boost::asio::awaitable<Answers>(std::vector<Question>)>;

// The sort key of an open order in the prompts of `modify` and `cancel`: its quote key, then
// its action, its limit price and its order id.
using TradeOrderKey = std::tuple<std::string, std::string, double, std::int64_t>;
TradeOrderKey tradeOrderCmp(const ib::TradeRecord& trade);

}  // namespace quorvex::host
