#pragma once
// The console's menus for the questions of State::qask: what is shown above the prompt, and
// what a typed answer gives. Pure text functions; the console does the reading.
#include <string>
#include <string_view>

#include "quorvex/host/prompts.hpp"

namespace quorvex::host {

// A question as the console shows it: the lines printed above its prompt (its numbered
// choices, from 0) and the prompt itself.
struct Menu {
  std::string lines;
  std::string prompt;
};
Menu menuFor(const Question& question);

// What one typed answer gives for a question. A text question takes any line. A one-choice
// question takes one number, a many-choice question numbers apart by blanks or commas (or "-"
// for none). An empty answer to a choice question leaves the prompt; anything else that does
// not fit is invalid, and `problem` says what to type.
struct MenuReading {
  enum class Outcome { answered, left, invalid };
  Outcome outcome = Outcome::left;
  Answer answer;
  std::string problem;
};
MenuReading readMenuAnswer(const Question& question, std::string_view typed);

}  // namespace quorvex::host
