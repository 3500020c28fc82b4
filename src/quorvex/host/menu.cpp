// The console's menus: how a question is shown and what a typed answer gives.
#include "quorvex/host/menu.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "hobkit/pytext.hpp"
#include "hobkit/text.hpp"

namespace quorvex::host {

namespace {

std::string num(std::size_t n) { return hobkit::pytext::format(static_cast<long long>(n), "d"); }

// Needs at least one choice, since size() - 1 would wrap on an empty list; menuFor returns before
// calling it in that case.
std::string choiceLines(const Question& q) {
  std::string out;
  // Right-aligns to the digits of the highest index: 12 choices end at 11, two digits, so the spec
  // is ">2" and 3 is padded to line up with 11.
  const std::string width = ">" + num(num(q.choices.size() - 1).size());
  for (std::size_t i = 0; i < q.choices.size(); ++i)
    out += "  " + hobkit::pytext::format(static_cast<long long>(i), width) + "  " + q.choices[i].title + "\n";
  return out;
}

// The numbers of a choice answer, or what is wrong with it.
std::variant<std::vector<std::size_t>, std::string> choiceNumbers(std::string_view text, std::size_t count) {
  const std::string range = count == 1 ? "0" : "a number from 0 to " + num(count - 1);
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || hobkit::pytext::spaceAt(text, i) > 0) {
      // spaceAt gives a blank's length in bytes, so a multi-byte blank is skipped whole; for a
      // comma it gives 0, and the max makes the step 1 so the loop moves on.
      i += std::max<std::size_t>(1, hobkit::pytext::spaceAt(text, i));
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != ',' && hobkit::pytext::spaceAt(text, end) == 0) ++end;
    const std::string_view word = text.substr(i, end - i);
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    // from_chars stops at the first character it can't use, so "3x" parses as 3 and only the
    // end-pointer test refuses it; digits too many for size_t fail through ec. The word is never
    // empty here, so word[0] exists.
    if (ec != std::errc() || p != word.data() + word.size() || !hobkit::text::isAsciiDigit(word[0]))
      return fmt::format("'{}' is not a number: type {}", word, range);
    if (n >= count) return fmt::format("{} is not among the choices: type {}", word, range);
    out.push_back(n);
    i = end;
  }
  return out;
}

}  // namespace

Menu menuFor(const Question& q) {
  switch (q.kind) {
    case Question::Kind::Text:
      return {"", q.title + ": "};
    case Question::Kind::One:
      if (q.choices.empty()) return {q.title + ": nothing to choose\n", ""};
      return {q.title + " (one number; Enter alone leaves)\n" + choiceLines(q), "? "};
    case Question::Kind::Many:
      // Unlike a one-choice question, this keeps a prompt with no choices, because "-" still
      // counts as an answer.
      if (q.choices.empty()) return {q.title + ": nothing to choose (- answers none; Enter alone leaves)\n", "? "};
      return {q.title + " (numbers apart by blanks or commas, - for none; Enter alone leaves)\n" + choiceLines(q),
              "? "};
  }
  return {};
}

MenuReading readMenuAnswer(const Question& q, std::string_view typed) {
  MenuReading r;
  // A text answer loses its outer blanks too, and blanks alone count as empty for a choice
  // question.
  const std::string_view text = hobkit::pytext::strip(typed);
  if (q.kind == Question::Kind::Text) {
    r.outcome = MenuReading::Outcome::answered;
    r.answer.text = std::string(text);
    return r;
  }
  if (text.empty() || (q.kind == Question::Kind::One && q.choices.empty())) return r;  // left
  // Only a lone "-" means none: "- 1" goes on to choiceNumbers, which refuses "-" as no number.
  if (q.kind == Question::Kind::Many && text == "-") {
    r.outcome = MenuReading::Outcome::answered;
    return r;
  }
  if (q.choices.empty()) {
    r.outcome = MenuReading::Outcome::invalid;
    r.problem = "There is nothing to choose: - answers none";
    return r;
  }
  auto numbers = choiceNumbers(text, q.choices.size());
  if (auto* problem = std::get_if<std::string>(&numbers)) {
    r.outcome = MenuReading::Outcome::invalid;
    r.problem = std::move(*problem);
    return r;
  }
  auto& picked = std::get<std::vector<std::size_t>>(numbers);
  if (q.kind == Question::Kind::One) {
    // Repeats are counted, so "2 2" is refused here, as is a lone comma, which gives no numbers.
    if (picked.size() != 1) {
      r.outcome = MenuReading::Outcome::invalid;
      r.problem = q.choices.size() == 1 ? "Type one number: 0"
                                        : "Type one number from 0 to " + num(q.choices.size() - 1);
      return r;
    }
    r.outcome = MenuReading::Outcome::answered;
    r.answer.choice = q.choices[picked[0]].value;
    return r;
  }
  // Ticked entries in the menu's order, each once.
  r.outcome = MenuReading::Outcome::answered;
  // The set sorts and drops repeats: "3,1 3" gives the values of choices 1 and 3. choiceNumbers
  // has already bounded each index.
  for (std::size_t n : std::set<std::size_t>(picked.begin(), picked.end())) r.answer.choices.push_back(q.choices[n].value);
  return r;
}

}  // namespace quorvex::host
