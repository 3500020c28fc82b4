// math on a test host: the typed words become one expression for the host's calculator; the
// value is logged with four grouped decimals and answered as it came.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "hobkit/log.hpp"
#include "support/host_fixture.hpp"

using hobkit::Value;
using hobkit::log::Level;

namespace {

class MathTest : public quorvex::test::HostTest {};

TEST_F(MathTest, WithoutWordsItSaysSoAndAnswersTheError) {
  EXPECT_EQ(run("math"), Value::parse(R"({"error": "No expression provided", "success": false})"));
  EXPECT_EQ(log.messages(Level::warning), std::vector<std::string>{"[math] No expression provided!"});
  EXPECT_TRUE(log.messages(Level::info).empty());
}

TEST_F(MathTest, LogsFourGroupedDecimalsAndAnswersTheValueUnrounded) {
  struct Case {
    const char* line;
    const char* command;
    double value;
    const char* logged;
  };
  const Case cases[] = {
      {"math / 100 3", "/ 100 3", 100.0 / 3.0, "[/ 100 3]: 33.3333"},
      {"math + 1234567.891", "+ 1234567.891", 1234567.891, "[+ 1234567.891]: 1,234,567.8910"},
      {"math - 0.5", "- 0.5", -0.5, "[- 0.5]: -0.5000"},
      // Several blanks between words: the calculator gets single blanks.
      {"math   +    1     2  ", "+ 1 2", 3.0, "[+ 1 2]: 3.0000"},
      {"math (* 2 (+ 1 2))", "(* 2 (+ 1 2))", 6.0, "[(* 2 (+ 1 2))]: 6.0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const Value r = run(c.line);
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.begin().key(), "command");
    EXPECT_EQ(r["command"], c.command);
    ASSERT_TRUE(r["result"].is_number_float()) << r.dump();
    EXPECT_EQ(r["result"].get<double>(), c.value);  // exactly, not rounded to the logged text
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(log.messages(Level::info), std::vector<std::string>{c.logged});
    EXPECT_TRUE(log.messages(Level::warning).empty());
  }
}

TEST_F(MathTest, ACalculationErrorIsAnsweredAndLoggedWithTheCalculatorsMessage) {
  struct Case {
    const char* line;
    const char* command;
    const char* message;
  };
  const Case cases[] = {
      {"math / 1 0", "/ 1 0", "division by zero"},
      {"math + 1 abc", "+ 1 abc", "unknown token 'abc'"},
      {"math 42", "42", "expected an operator, got the number '42'"},
      {"math (+ 1 2", "(+ 1 2", "missing ')'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    const Value r = run(c.line);
    Value want = Value::object();
    want["command"] = c.command;
    want["error"] = c.message;
    want["success"] = false;
    EXPECT_EQ(r, want);
    EXPECT_EQ(log.messages(Level::warning),
              std::vector<std::string>{fmt::format("[{}]: calculation error: {}!", c.command, c.message)});
    EXPECT_TRUE(log.messages(Level::info).empty());
  }
}

// A word the calculator does not know is quoted as typed when it is text (CJK, emoji, decomposed
// accents), its control characters written out as the log writes them: in the answer's error, in
// the logged line, and in every message of the calculator that quotes a word.
TEST_F(MathTest, AnErrorQuotesAWordThatIsTextAsTyped) {
  struct Case {
    std::string word;
    std::string shown;
  };
  const Case words[] = {
      {"\u00e9\u682a", "\u00e9\u682a"},
      {"\u682a\u5f0f\u4f1a\u793e", "\u682a\u5f0f\u4f1a\u793e"},
      {"\U0001F600\U0001F4C8", "\U0001F600\U0001F4C8"},
      {"\U0001F468\u200d\U0001F469", "\U0001F468\u200d\U0001F469"},
      {"e\u0301te\u0301", "e\u0301te\u0301"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
  };  // (a line that is not UTF-8 is refused before any command runs)
  for (const auto& w : words) {
    for (const auto& [line, message] : {
             std::pair<std::string, std::string>{"+ 1 1 " + w.word, "unknown token '" + w.shown + "'"},
             {"(+ 1 1) " + w.word, "unexpected '" + w.shown + "' after the end of the expression"},
         }) {
      SCOPED_TRACE(line);
      log.clear();
      const Value r = run("math " + line);
      ASSERT_TRUE(r.is_object()) << r.dump();
      EXPECT_EQ(r["error"], message);
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(log.messages(Level::warning),
                std::vector<std::string>{
                    hobkit::log::printable(fmt::format("[{}]: calculation error: {}!", line, message))});
    }
  }
}

}  // namespace
