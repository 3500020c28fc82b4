// The console's menus: how a question is shown, and what a typed answer gives.
#include <gtest/gtest.h>

#include <any>

#include "quorvex/host/menu.hpp"

namespace host = quorvex::host;
using Outcome = host::MenuReading::Outcome;

namespace {

// Each value is ten times its position, so an answer that gave back the typed number instead of
// the entry's value would show: choices(3) holds 0, 10 and 20.
std::vector<host::Choice> choices(int n) {
  std::vector<host::Choice> out;
  for (int i = 0; i < n; ++i) out.push_back({"order " + std::to_string(i * 10), i * 10});
  return out;
}

// Keeps the order given, so comparing the result also checks the order of the ticks. The cast
// throws std::bad_any_cast if an entry holds anything but an int.
std::vector<int> values(const std::vector<std::any>& picked) {
  std::vector<int> out;
  for (const auto& v : picked) out.push_back(std::any_cast<int>(v));
  return out;
}

TEST(ConsoleMenu, ChoicesAreNumberedFromZeroUnderTheTitle) {
  auto many = host::menuFor(host::CB("Orders to Cancel", choices(12)));
  EXPECT_EQ(many.prompt, "? ");
  EXPECT_TRUE(many.lines.starts_with("Orders to Cancel (numbers apart by blanks or commas, - for none; Enter alone leaves)\n"))
      << many.lines;
  // The leading newline pins entry 0 to the start of its line. Numbers are padded to four columns,
  // so 0 and 11 end in the same one.
  EXPECT_NE(many.lines.find("\n   0  order 0\n   1  order 10\n"), std::string::npos) << many.lines;
  EXPECT_TRUE(many.lines.ends_with("  11  order 110\n")) << many.lines;

  // A question without choices has no list above it; its title becomes the prompt.
  auto text = host::menuFor(host::Q("New Limit Price"));
  EXPECT_EQ(text.lines, "");
  EXPECT_EQ(text.prompt, "New Limit Price: ");

  // Nothing to choose in a one-choice question: no prompt at all (the console leaves).
  auto none = host::menuFor(host::Q("Current Order", {}));
  EXPECT_EQ(none.lines, "Current Order: nothing to choose\n");
  EXPECT_EQ(none.prompt, "");
}

TEST(ConsoleMenu, OneChoiceAnswers) {
  const auto q = host::Q("Current Order", choices(3));
  struct Case {
    const char* typed;
    Outcome outcome;
    int value;             // when answered
    const char* problem;   // when invalid
  };
  // With three choices, 3 is the first number out of range. A sign makes the word no number at
  // all, so -1 gets that message and not the range one, as does a run of digits too long for an
  // integer.
  const Case cases[] = {
      {"1", Outcome::answered, 10, ""},
      {"  2 ", Outcome::answered, 20, ""},
      {"0", Outcome::answered, 0, ""},
      {"", Outcome::left, 0, ""},
      {"   ", Outcome::left, 0, ""},
      {"3", Outcome::invalid, 0, "3 is not among the choices: type a number from 0 to 2"},
      {"-1", Outcome::invalid, 0, "'-1' is not a number: type a number from 0 to 2"},
      {"+1", Outcome::invalid, 0, "'+1' is not a number: type a number from 0 to 2"},
      {"one", Outcome::invalid, 0, "'one' is not a number: type a number from 0 to 2"},
      {"1 2", Outcome::invalid, 0, "Type one number from 0 to 2"},
      {"99999999999999999999999", Outcome::invalid, 0,
       "'99999999999999999999999' is not a number: type a number from 0 to 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = host::readMenuAnswer(q, c.typed);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.problem, c.problem);
    // Only an answered reading is sure to hold an int here; the cast would throw on an empty
    // choice.
    if (c.outcome == Outcome::answered) {
      EXPECT_EQ(std::any_cast<int>(r.answer.choice), c.value);
    }
  }
  // With a single choice the hint names that number instead of a range.
  EXPECT_EQ(host::readMenuAnswer(host::Q("Only", choices(1)), "1").problem, "1 is not among the choices: type 0");
}

TEST(ConsoleMenu, ManyChoiceAnswersTickEntriesInMenuOrderOnce) {
  const auto q = host::CB("Orders to Cancel", choices(4));
  struct Case {
    const char* typed;
    Outcome outcome;
    std::vector<int> ticked;
  };
  // Empty parts between commas are skipped and repeats collapse: " 3 , 1,,1 " ticks 1 and 3,
  // giving 10 and 30. A dash and a blank line both tick nothing, and only the outcome tells them
  // apart.
  const Case cases[] = {
      {"2", Outcome::answered, {20}},
      {"3 0", Outcome::answered, {0, 30}},
      {"1,3", Outcome::answered, {10, 30}},
      {" 3 , 1,,1 ", Outcome::answered, {10, 30}},
      {"-", Outcome::answered, {}},
      {"", Outcome::left, {}},
      {"1 4", Outcome::invalid, {}},
      {"1 x", Outcome::invalid, {}},
      {"1-2", Outcome::invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto r = host::readMenuAnswer(q, c.typed);
    EXPECT_EQ(r.outcome, c.outcome);
    // Compared for refused answers too: "1 4" must not leave 10 ticked because its first number
    // was good.
    EXPECT_EQ(values(r.answer.choices), c.ticked);
    EXPECT_EQ(r.problem.empty(), c.outcome != Outcome::invalid);
  }

  // With nothing to choose, "-" answers none and numbers are refused.
  const auto empty = host::CB("Orders to Cancel", {});
  EXPECT_EQ(host::readMenuAnswer(empty, "-").outcome, Outcome::answered);
  EXPECT_EQ(host::readMenuAnswer(empty, "0").problem, "There is nothing to choose: - answers none");
  EXPECT_EQ(host::readMenuAnswer(empty, "").outcome, Outcome::left);
}

TEST(ConsoleMenu, TextAnswersAreTheLineTrimmedAndMayBeEmpty) {
  const auto q = host::Q("New Limit Price");
  for (auto [typed, want] : std::vector<std::pair<const char*, const char*>>{{" 155.1 ", "155.1"}, {"", ""}, {"abc", "abc"}}) {
    auto r = host::readMenuAnswer(q, typed);
    // A blank line counts as an answer here, while a choice question takes it as leaving.
    EXPECT_EQ(r.outcome, Outcome::answered) << typed;
    EXPECT_EQ(r.answer.text, want);
  }
}

}  // namespace
