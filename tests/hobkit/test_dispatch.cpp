#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hobkit/dispatch.hpp"
#include "hobkit/blocking.hpp"
#include "hobkit/log.hpp"
#include "hobkit/stoppable.hpp"
#include "hobkit/text.hpp"

namespace asio = boost::asio;
using hobkit::Value;
using namespace hobkit::dispatch;

namespace {

// Yields to the loop `n` times: lets tests order completions without any clock.
asio::awaitable<void> yieldTimes(int n) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

int g_runs = 0;  // runs of any test command

struct OpEcho : Op {
  std::string text;
  int count = 7;
  double amount = 0;
  std::vector<std::string> rest;
  std::vector<DArg> argmap() override {
    return {DArg("text", &OpEcho::text), DArg("count?", &OpEcho::count),
            DArg("amount", &OpEcho::amount).defaultValue(2.5), DArg("*rest", &OpEcho::rest)};
  }
  asio::awaitable<Value> run() override {
    ++g_runs;
    co_return Value{{"text", text}, {"count", count}, {"amount", amount}, {"rest", rest}};
  }
};

struct OpChecked : Op {
  int base = 100;
  double delta = 0;
  long long qty = 0;
  std::optional<int> limit;
  std::vector<DArg> argmap() override {
    return {DArg("delta", &OpChecked::delta)
                .verify([](double d) { return d >= 0 && d <= 1; })
                .errmsg("accepted values lie from 0 to 1"),
            DArg("qty", &OpChecked::qty,
                 [](const std::string& w, OpChecked& self) { return self.base + detail::parseInteger(w); })
                .defaultValue([](OpChecked& self) { return self.base * 2; }),
            DArg("limit?", &OpChecked::limit)};
  }
  asio::awaitable<Value> run() override {
    ++g_runs;
    co_return Value{{"delta", delta}, {"qty", qty}, {"limit", limit ? Value(*limit) : Value()}};
  }
};

// Checks without a message of their own: one described, one not.
struct OpDescribed : Op {
  std::string side;
  int n = 0;
  std::vector<DArg> argmap() override {
    return {DArg("side", &OpDescribed::side).verify([](const std::string& s) { return s == "C" || s == "P"; }).desc("C or P"),
            DArg("n?", &OpDescribed::n).verify([](int n) { return n >= 0; })};
  }
  asio::awaitable<Value> run() override {
    ++g_runs;
    co_return Value{{"side", side}, {"n", n}};
  }
};

struct OpSymbols : Op {
  std::vector<std::string> symbols;
  std::vector<DArg> argmap() override {
    return {DArg("*symbols", &OpSymbols::symbols).convert([](const std::vector<std::string>& ws) {
      std::vector<std::string> out{"converted"};
      for (auto w : ws) {
        for (char& c : w) c = hobkit::text::toUpperAscii(c);
        out.push_back(w);
      }
      return out;
    })};
  }
  asio::awaitable<Value> run() override { co_return Value(symbols); }
};

// Floating-point fields of other widths and kinds.
struct OpReals : Op {
  float ratio = 0;
  std::optional<double> cap;
  std::vector<DArg> argmap() override { return {DArg("ratio", &OpReals::ratio), DArg("cap?", &OpReals::cap)}; }
  asio::awaitable<Value> run() override {
    co_return Value{{"ratio", ratio}, {"cap", cap ? Value(*cap) : Value()}};
  }
};

// A last argument whose value may hold blanks.
struct OpStyled : Op {
  std::string row, style;
  std::vector<DArg> argmap() override {
    return {DArg("row", &OpStyled::row), DArg("style", &OpStyled::style).withBlanks()};
  }
  asio::awaitable<Value> run() override {
    ++g_runs;
    co_return Value(style);
  }
};

struct OpBoom : Op {
  asio::awaitable<Value> run() override {
    ++g_runs;
    throw std::runtime_error("boom");
    co_return nullptr;
  }
};

// Runs "yield N" lines through runoplive, for the given words.
struct OpNested : Op {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words", &OpNested::words)}; }
  asio::awaitable<Value> run() override {
    std::string word = words.at(0);
    std::string text;
    if (words.size() > 1) text = words[1];
    co_return co_await dispatcher()->runoplive(word, text);
  }
};

// The words after the first, joined by blanks: the text of the line a command runs.
std::string textAfterFirst(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? " " : "") + words[i];
  return text;
}

// Runs the rest of its line as a line of its own, one level deeper: "chain chain echo x".
struct OpChain : Op {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words", &OpChain::words)}; }
  asio::awaitable<Value> run() override {
    co_return co_await dispatcher()->runoplive(*this, words.at(0), textAfterFirst(words));
  }
};

struct OpYield : Op {
  int n = 0;
  bool fail = false;
  std::vector<DArg> argmap() override { return {DArg("n", &OpYield::n), DArg("fail?", &OpYield::fail)}; }
  asio::awaitable<Value> run() override {
    co_await yieldTimes(n);
    ++g_runs;
    if (fail) throw std::runtime_error("failed after " + std::to_string(n));
    co_return n;
  }
};

constexpr const char* kMembersFailed =
    R"({"symbol": "X", "IS": {"error": "no data"}, "BS": {"rows": 1}, "CF": {"error": "unreadable"}})";

// Fails through Failure: "fail warn" at warning level, "fail quiet" with no report; "fail
// answer" and "fail members" with no report but error texts in the answer (its own, its members');
// "fail cause" at exception level for the error it handles.
struct OpFail : Op {
  std::string mode;
  std::vector<DArg> argmap() override { return {DArg("mode?", &OpFail::mode)}; }
  asio::awaitable<Value> run() override {
    ++g_runs;
    if (mode == "warn") throw Failure("nothing to do!", false, hobkit::log::Level::warning);
    if (mode == "quiet") throw Failure("", nullptr);
    if (mode == "cause") {
      try {
        throw std::runtime_error("broker gone");
      } catch (const std::exception&) {
        throw Failure("[AAPL] Failed to update?", nullptr, hobkit::log::Level::exception);
      }
    }
    if (mode == "answer") throw Failure("", Value{{"symbol", "X"}, {"error", "Symbol is required"}});
    if (mode == "members")
      throw Failure("", Value::parse(kMembersFailed), hobkit::log::Level::warning);
    failWithError("Alias 'x' not found");
  }
};

// Runs the rest of its line one level deeper and goes on whatever it gives: "try nosuch".
struct OpTry : Op {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words", &OpTry::words)}; }
  asio::awaitable<Value> run() override {
    Value inner;
    try {
      inner = co_await dispatcher()->runoplive(*this, words.at(0), textAfterFirst(words));
    } catch (const RunError&) {
      inner = "caught";
    }
    co_return Value{{"inner", inner}};
  }
};

// Runs the rest of its line as a line that must succeed: "must fail". "must after-fail X" first
// runs a failing line the plain way and goes on, then X; "must raw X" lets the error out.
struct OpMust : Op {
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words", &OpMust::words)}; }
  asio::awaitable<Value> run() override {
    std::vector<std::string> rest = words;
    bool raw = false;
    if (rest.at(0) == "raw") {
      raw = true;
      rest.erase(rest.begin());
    }
    if (rest.at(0) == "after-fail") {
      co_await dispatcher()->runoplive(*this, "fail", "");
      rest.erase(rest.begin());
    }
    if (raw) co_return co_await dispatcher()->runopliveOrFail(*this, rest.at(0), textAfterFirst(rest));
    Value out = Value::object();
    try {
      Value inner = co_await dispatcher()->runopliveOrFail(*this, rest.at(0), textAfterFirst(rest));
      out["inner"] = std::move(inner);
    } catch (const LineFailed& e) {
      out["failed"] = e.what();
      out["answer"] = e.result();
    }
    co_return out;
  }
};

bool g_cancelled = false;
struct OpForever : Op {
  asio::awaitable<Value> run() override {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    try {
      co_await t.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      g_cancelled = e.code() == asio::error::operation_aborted;
      throw;
    }
    co_return nullptr;
  }
};

template <typename T>
std::shared_ptr<OpClass> makeClass(std::string name, std::vector<std::string> words, std::string category = "test") {
  auto c = std::make_shared<OpClass>();
  c->name = std::move(name);
  c->names = std::move(words);
  c->category = std::move(category);
  c->factory = []() -> std::unique_ptr<Op> { return std::make_unique<T>(); };
  return c;
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    classes_ = {makeClass<OpEcho>("OpEcho", {"echo", "e"}), makeClass<OpChecked>("OpChecked", {"checked"}),
                makeClass<OpSymbols>("OpSymbols", {"symbols"}), makeClass<OpBoom>("OpBoom", {"boom"}),
                makeClass<OpReals>("OpReals", {"reals"}),
                makeClass<OpNested>("OpNested", {"nested"}, "other"), makeClass<OpYield>("OpYield", {"yield"}),
                makeClass<OpForever>("OpForever", {"forever"}), makeClass<OpChain>("OpChain", {"chain"}),
                makeClass<OpDescribed>("OpDescribed", {"described"}), makeClass<OpFail>("OpFail", {"fail"}),
                makeClass<OpTry>("OpTry", {"try"}), makeClass<OpStyled>("OpStyled", {"styled"}),
                makeClass<OpMust>("OpMust", {"must"})};
    CmdTable table;
    for (const auto& c : classes_)
      for (const auto& w : c->names) table[c->category][w] = c.get();
    d_ = std::make_unique<Dispatch>(std::move(table));
    g_runs = 0;
    g_cancelled = false;
  }

  template <typename T>
  T wait(asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e, T v) {
      err = e;
      out = std::move(v);
    });
    io_.restart();
    io_.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }

  Value line(std::string text) { return wait(d_->runop(std::move(text))); }

  asio::io_context io_;
  std::vector<std::shared_ptr<OpClass>> classes_;
  std::unique_ptr<Dispatch> d_;
};

}  // namespace

TEST(SplitWords, BlanksSeparateAndQuotesJoin) {
  struct Case {
    std::string text;
    Words want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"add AAPL", {"add", "AAPL"}},
      {"  fast\tspx  c ", {"fast", "spx", "c"}},
      {R"(add "BRK B" MSFT)", {"add", "BRK B", "MSFT"}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"("")", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text), c.want) << c.text;
  EXPECT_THROW(splitWords(R"(add "AAPL)"), ArgError);
}

TEST(DefaultConversions, ReadNumbersAsPythonDoes) {
  EXPECT_EQ(detail::parseInteger("10_000"), 10000);
  EXPECT_EQ(detail::parseInteger("-12"), -12);
  EXPECT_EQ(detail::parseInteger("+3"), 3);
  for (const char* bad : {"", "1.5", "_1", "1_", "1__0", "12x", "+-1", "99999999999999999999", ":1"})
    EXPECT_THROW(detail::parseInteger(bad), ArgError) << bad;
  // Too many digits is "out of range" only when the word is digits: text after them makes no number.
  for (auto [word, why] : {std::pair{"99999999999999999999", "whole number out of range"},
                           std::pair{"-99999999999999999999", "whole number out of range"},
                           std::pair{"99999999999999999999x", "not a whole number"}}) {
    try {
      detail::parseInteger(word);
      ADD_FAILURE() << word;
    } catch (const ArgError& e) {
      EXPECT_STREQ(e.what(), why) << word;
    }
  }
  EXPECT_EQ(detail::parseReal("1_000.5"), 1000.5);
  EXPECT_EQ(detail::parseReal("-.5"), -0.5);
  EXPECT_EQ(detail::parseReal("1e3"), 1000.0);
  EXPECT_EQ(detail::parseReal("5."), 5.0);
  EXPECT_TRUE(std::isinf(detail::parseReal("-Infinity")));
  EXPECT_TRUE(std::isnan(detail::parseReal("NaN")));
  for (const char* bad : {"", ":1", "$10_000", "1,5", "nanx", "infinit", "--1", "1e", "0x10"})
    EXPECT_THROW(detail::parseReal(bad), ArgError) << bad;
  EXPECT_TRUE(detail::parseBool("Yes"));
  EXPECT_FALSE(detail::parseBool("off"));
  EXPECT_THROW(detail::parseBool("maybe"), ArgError);
}

TEST_F(DispatchTest, WordsBindToTypedFieldsInOrder) {
  EXPECT_EQ(line("echo hi 3 1_000.5 x y"), Value::parse(R"({"text": "hi", "count": 3, "amount": 1000.5, "rest": ["x", "y"]})"));
  // Missing optional words: '?' keeps the class's own value, a default fills in, '*' gets [].
  EXPECT_EQ(line("e hi"), Value::parse(R"({"text": "hi", "count": 7, "amount": 2.5, "rest": []})"));
  EXPECT_EQ(line(R"(echo "two words")")["text"], "two words");
}

TEST_F(DispatchTest, ConvertersAndDefaultsMaySeeTheCommandObject) {
  EXPECT_EQ(line("checked 0.5 5 9"), Value::parse(R"({"delta": 0.5, "qty": 105, "limit": 9})"));
  EXPECT_EQ(line("checked 1"), Value::parse(R"({"delta": 1.0, "qty": 200, "limit": null})"));
}

TEST_F(DispatchTest, AStarConverterGetsTheListEvenWhenEmpty) {
  EXPECT_EQ(line("symbols aapl msft"), Value::parse(R"(["converted", "AAPL", "MSFT"])"));
  EXPECT_EQ(line("symbols"), Value::parse(R"(["converted"])"));
}

TEST_F(DispatchTest, BadWordsGiveOneErrorLineAndDoNotRun) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"checked 2", "[checked] delta: '2' rejected: accepted values lie from 0 to 1"},
      {"checked abc", "[checked] delta: cannot convert 'abc': accepted values lie from 0 to 1"},
      {"checked 0.5 x", "[checked] qty: cannot convert 'x': not a whole number"},
      {"checked 0.5 1 :2*", "[checked] limit?: cannot convert ':2*': not a whole number"},
      // Without a message of its own a refusal carries the argument's description.
      {"described x", "[described] side: 'x' rejected: failed its check (C or P)"},
      {"described C -1", "[described] n?: '-1' rejected: failed its check"},
      {"checked", "[checked] missing argument 'delta' (usage: checked delta qty limit?)"},
      {"echo", "[echo] missing argument 'text' (usage: echo text count? amount *rest)"},
      {"checked 0.5 1 2 3", "[checked] unexpected words: 3 (usage: checked delta qty limit?)"},
      {"boom extra", "[boom] unexpected words: extra (usage: boom)"},
      // Words left over after a value that may hold blanks: the line as it would have been typed.
      {"styled r fg:red bold",
       R"([styled] unexpected words: bold (usage: styled row style; a style with blanks is double-quoted: styled r "fg:red bold"))"},
      {"styled r bg:blue fg:red bold",
       R"([styled] unexpected words: fg:red bold (usage: styled row style; a style with blanks is double-quoted: styled r "bg:blue fg:red bold"))"},
      {"nosuch AAPL", "Unknown command: nosuch"},
      {R"(echo "open)", "unterminated quote in: echo \"open"},
  };
  for (const auto& c : cases) {
    hobkit::log::Capture cap;
    EXPECT_TRUE(line(c.line).is_null()) << c.line;
    EXPECT_EQ(cap.messages(hobkit::log::Level::error), std::vector<std::string>{c.error}) << c.line;
  }
  EXPECT_EQ(g_runs, 0);
  EXPECT_EQ(d_->failures(), std::size(cases));
  EXPECT_EQ(line(R"(styled r "fg:red bold")"), Value("fg:red bold"));  // the quoted line runs
}

// Words reach commands, the cache and the log as typed: a line with a byte that is not part of
// well-formed UTF-8 cannot start, whichever way it comes in, and its report names the first
// such byte and its column. Well-formed text of any script runs.
TEST_F(DispatchTest, ALineThatIsNotUtf8CannotStart) {
  struct Case {
    std::string line, error;
  } cases[] = {
      {"echo caf\xc3\xa9 \xff", "Line is not valid UTF-8 (byte 0xFF at column 11)"},
      {"echo \xe2\x82", "Line is not valid UTF-8 (byte 0xE2 at column 6)"},          // cut short
      {"echo \xe2\x82x", "Line is not valid UTF-8 (byte 0xE2 at column 6)"},         // cut by another byte
      {"echo a\xc0\x80", "Line is not valid UTF-8 (byte 0xC0 at column 7)"},         // overlong NUL
      {"echo \xed\xa0\x80", "Line is not valid UTF-8 (byte 0xED at column 6)"},      // a surrogate
      {"echo \xf4\x90\x80\x80", "Line is not valid UTF-8 (byte 0xF4 at column 6)"},  // past U+10FFFF
      {"\x80" "echo x", "Line is not valid UTF-8 (byte 0x80 at column 1)"},              // stray continuation
      {"nosuch \"\xfe", "Line is not valid UTF-8 (byte 0xFE at column 9)"},          // before any other check
  };
  for (const auto& c : cases) {
    hobkit::log::Capture cap;
    EXPECT_TRUE(line(c.line).is_null());
    EXPECT_EQ(cap.messages(hobkit::log::Level::error), std::vector<std::string>{c.error}) << c.error;
    EXPECT_EQ(notUtf8(c.line), c.error);
  }
  EXPECT_EQ(d_->failures(), std::size(cases));

  // A line given as word and text, at the top and run by a command.
  hobkit::log::Capture cap;
  EXPECT_TRUE(wait(d_->runop("echo", "a \xff")).is_null());
  EXPECT_EQ(d_->failures(), std::size(cases) + 1);
  try {
    wait(d_->runoplive("echo", "a \xff"));
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_STREQ(e.what(), "[echo] Line is not valid UTF-8 (byte 0xFF at column 8)");
  }
  EXPECT_EQ(cap.messages(hobkit::log::Level::error),
            std::vector<std::string>(2, "[echo] Line is not valid UTF-8 (byte 0xFF at column 8)"));
  EXPECT_EQ(g_runs, 0);

  EXPECT_EQ(line("echo caf\xc3\xa9 1 2 \xe2\x82\xac\xf0\x9f\x93\x88")["rest"], Value::parse(R"(["\u20ac\ud83d\udcc8"])"));
  EXPECT_EQ(notUtf8("echo caf\xc3\xa9"), "");
}

// An infinite or undefined amount is no input: the default conversion of every floating-point
// field refuses it (and a number too large for the field), while parseReal reads Python's float().
TEST_F(DispatchTest, FloatingPointArgumentsRefuseNonFiniteWords) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"echo x 1 inf", "[echo] amount: cannot convert 'inf': not a finite number"},
      {"echo x 1 -Infinity", "[echo] amount: cannot convert '-Infinity': not a finite number"},
      {"echo x 1 +INF", "[echo] amount: cannot convert '+INF': not a finite number"},
      {"echo x 1 nan", "[echo] amount: cannot convert 'nan': not a finite number"},
      {"echo x 1 -NaN", "[echo] amount: cannot convert '-NaN': not a finite number"},
      {"echo x 1 1e309", "[echo] amount: cannot convert '1e309': not a finite number"},
      {"echo x 1 -1_0e999", "[echo] amount: cannot convert '-1_0e999': not a finite number"},
      {"reals 1e39", "[reals] ratio: cannot convert '1e39': not a finite number"},
      {"reals 0.5 nan", "[reals] cap?: cannot convert 'nan': not a finite number"},
      {"checked inf", "[checked] delta: cannot convert 'inf': accepted values lie from 0 to 1"},
  };
  for (const auto& c : cases) {
    hobkit::log::Capture cap;
    EXPECT_TRUE(line(c.line).is_null()) << c.line;
    EXPECT_EQ(cap.messages(hobkit::log::Level::error), std::vector<std::string>{c.error}) << c.line;
  }
  EXPECT_EQ(g_runs, 0);
  // Finite words still bind, the largest double and tiny ones among them.
  EXPECT_EQ(line("echo x 1 1.7976931348623157e308")["amount"], 1.7976931348623157e308);
  EXPECT_EQ(line("echo x 1 1e-400")["amount"], 0.0);
  EXPECT_EQ(line("reals 0.5 -2.5"), Value::parse(R"({"ratio": 0.5, "cap": -2.5})"));
  EXPECT_TRUE(std::isinf(detail::parseReal("inf")));
  EXPECT_THROW(detail::parseFiniteReal("inf"), ArgError);
}

TEST_F(DispatchTest, AnExceptionInACommandIsLoggedWithItsWordAndTheNextLineRuns) {
  hobkit::log::Capture cap;
  EXPECT_TRUE(line("boom").is_null());
  auto ex = cap.messages(hobkit::log::Level::exception);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0], "[boom] Command failed\nboom");
  EXPECT_EQ(line("echo next")["text"], "next");
  EXPECT_EQ(d_->failures(), 1u);
}

TEST_F(DispatchTest, NestedRunsYieldTheirValueAndPassErrorsThroughLoggedOnce) {
  EXPECT_EQ(wait(d_->runoplive("yield", "2")), 2);
  hobkit::log::Capture cap;
  EXPECT_THROW(wait(d_->runoplive("boom", "")), std::runtime_error);
  EXPECT_TRUE(line("nested boom").is_null());  // reaches the top level through `nested`
  EXPECT_EQ(cap.messages(hobkit::log::Level::exception),
            (std::vector<std::string>{"[boom] Command failed\nboom", "[boom] Command failed\nboom"}));
}

// A nested line that cannot start (unknown word, bad words) is reported once where it arose,
// as the same line would be at the top, and is an error the caller sees: the top-level line
// that ran it fails too, without a second report.
TEST_F(DispatchTest, ANestedLineThatCannotStartIsAnErrorReportedOnce) {
  struct Case {
    std::string word, text, error;
  } cases[] = {
      {"nosuch", "", "Unknown command: nosuch"},
      {"checked", "5", "[checked] delta: '5' rejected: accepted values lie from 0 to 1"},
      {"checked", "", "[checked] missing argument 'delta' (usage: checked delta qty limit?)"},
      {"boom", "extra", "[boom] unexpected words: extra (usage: boom)"},
      {"echo", "\"open", "[echo] unterminated quote in: \"open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.text);
    hobkit::log::Capture cap;
    const std::size_t failures = d_->failures();
    try {
      wait(d_->runoplive(c.word, c.text));
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(cap.messages(hobkit::log::Level::error), std::vector<std::string>{c.error});
    EXPECT_EQ(d_->failures(), failures) << "a nested run is its caller's failure, not a line of its own";

    if (c.text.find('"') != std::string::npos) continue;  // `nested` cannot pass a lone quote
    cap.clear();
    EXPECT_TRUE(line("nested " + c.word + (c.text.empty() ? "" : " \"" + c.text + "\"")).is_null());
    EXPECT_EQ(cap.messages(hobkit::log::Level::error), std::vector<std::string>{c.error});
    EXPECT_TRUE(cap.messages(hobkit::log::Level::exception).empty());
    EXPECT_EQ(d_->failures(), failures + 1);
  }
  EXPECT_EQ(g_runs, 0);
}

// Each level of a chain of nested runs holds the rest of the line: the depth is bounded, so a
// long line of them is refused early instead of taking memory that grows with its square.
TEST_F(DispatchTest, RunsNestedTooDeeplyCannotStart) {
  auto chain = [](std::size_t levels) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += "chain ";
    return out + "echo deepest";
  };
  // `levels` chains put echo `levels` runs deep.
  EXPECT_EQ(line(chain(Dispatch::kMaxNesting)).value("text", ""), "deepest");
  EXPECT_EQ(g_runs, 1);

  hobkit::log::Capture cap;
  const std::size_t failures = d_->failures();
  struct Case {
    std::size_t levels;
    std::string refused;  // the word of the first run past the bound
  } cases[] = {{Dispatch::kMaxNesting + 1, "echo"}, {10'000, "chain"}};
  for (const auto& c : cases) {
    cap.clear();
    EXPECT_TRUE(line(chain(c.levels)).is_null());
    EXPECT_EQ(cap.messages(hobkit::log::Level::error),
              std::vector<std::string>{"[" + c.refused + "] nested too deeply: more than 64 command runs inside one another"})
        << c.levels;
  }
  EXPECT_EQ(d_->failures(), failures + 2);
  EXPECT_EQ(g_runs, 1);
}

// A command that cannot do what was asked throws Failure: the dispatcher logs its report at its
// level, answers (and shows) its data, and counts the line failed; the next line runs.
TEST_F(DispatchTest, AFailureIsLoggedAnsweredAndCountedByTheDispatcher) {
  struct Case {
    std::string line;
    Value answer;
    hobkit::log::Level level;
    std::vector<std::string> logged;
  } cases[] = {
      {"fail", Value{{"error", "Alias 'x' not found"}}, hobkit::log::Level::error, {"Alias 'x' not found"}},
      {"fail warn", false, hobkit::log::Level::warning, {"nothing to do!"}},
      {"fail quiet", nullptr, hobkit::log::Level::error, {}},
      // Made while an error was handled: logged once, with that error's text (not its own again).
      {"fail cause", nullptr, hobkit::log::Level::exception, {"[AAPL] Failed to update?\nbroker gone"}},
      // No report: the answer's error texts say why, under the command's word, at the level given.
      {"fail answer", Value{{"symbol", "X"}, {"error", "Symbol is required"}}, hobkit::log::Level::error,
       {"[fail] Symbol is required"}},
      {"fail members", Value::parse(kMembersFailed), hobkit::log::Level::warning,
       {"[fail] IS: no data; CF: unreadable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Value> shown;
    d_->setShowResult([&](std::string_view, const Value& v) { shown.push_back(v); });
    hobkit::log::Capture cap;
    const std::size_t failures = d_->failures();
    EXPECT_EQ(line(c.line), c.answer);
    EXPECT_EQ(d_->failures(), failures + 1);
    EXPECT_EQ(cap.messages(c.level), c.logged);
    EXPECT_EQ(cap.messages().size(), c.logged.size());  // nothing else: no "Command failed"
    EXPECT_EQ(shown, c.answer.is_null() ? std::vector<Value>{} : std::vector<Value>{c.answer});
    EXPECT_EQ(line("echo next")["text"], "next");
    EXPECT_EQ(d_->failures(), failures + 1);
  }
}

// A line run by a command that fails answers its failure data to the caller, which goes on; the
// top-level line counts as failed once, and the failure is logged once. The same holds for a
// nested line that cannot start and whose error the caller catches.
TEST_F(DispatchTest, AFailedNestedLineFailsTheLineThatRanIt) {
  struct Case {
    std::string line;
    Value answer;
    std::string logged;
  } cases[] = {
      {"try fail", Value{{"inner", {{"error", "Alias 'x' not found"}}}}, "Alias 'x' not found"},
      {"try chain fail", Value{{"inner", {{"error", "Alias 'x' not found"}}}}, "Alias 'x' not found"},
      {"try nosuch", Value{{"inner", "caught"}}, "Unknown command: nosuch"},
      {"try chain nosuch", Value{{"inner", "caught"}}, "Unknown command: nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    hobkit::log::Capture cap;
    const std::size_t failures = d_->failures();
    EXPECT_EQ(line(c.line), c.answer);
    EXPECT_EQ(d_->failures(), failures + 1);
    EXPECT_EQ(cap.messages(), std::vector<std::string>{c.logged});
  }
  // A nested line that succeeds leaves its caller's line a success.
  const std::size_t failures = d_->failures();
  EXPECT_EQ(line("try echo fine")["inner"]["text"], "fine");
  EXPECT_EQ(d_->failures(), failures);
}

// A line run by a command that stands on it (runopliveOrFail) ends the caller when its command
// fails with Failure, or runs a line that fails: LineFailed with the failure's report and the
// line's answer, after the failure was logged once; the top-level line counts as failed once. A
// caller that lets it out ends with nothing, and nothing more is logged.
TEST_F(DispatchTest, ALineThatMustSucceedEndsItsCallerWhenItFails) {
  struct Case {
    std::string line;
    Value answer;
    std::vector<std::string> logged;
    bool failed;
  } cases[] = {
      {"must fail", Value{{"failed", "Alias 'x' not found"}, {"answer", {{"error", "Alias 'x' not found"}}}},
       {"Alias 'x' not found"}, true},
      {"must fail warn", Value{{"failed", "nothing to do!"}, {"answer", false}}, {"nothing to do!"}, true},
      {"must fail quiet", Value{{"failed", "[fail] failed"}, {"answer", nullptr}}, {}, true},
      {"must fail answer",
       Value{{"failed", "[fail] Symbol is required"}, {"answer", {{"symbol", "X"}, {"error", "Symbol is required"}}}},
       {"[fail] Symbol is required"}, true},
      // The line's command answered, but a line it ran failed.
      {"must chain fail",
       Value{{"failed", "[chain] a line it ran failed"}, {"answer", {{"error", "Alias 'x' not found"}}}},
       {"Alias 'x' not found"}, true},
      // Let out: the line ends with nothing, the failure logged once.
      {"must raw fail", nullptr, {"Alias 'x' not found"}, true},
      {"must yield 2", Value{{"inner", 2}}, {}, false},
      // A line beside it that failed before does not make it fail; the top-level line has failed.
      {"must after-fail yield 2", Value{{"inner", 2}}, {"Alias 'x' not found"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    hobkit::log::Capture cap;
    const std::size_t failures = d_->failures();
    EXPECT_EQ(line(c.line), c.answer);
    EXPECT_EQ(d_->failures(), failures + (c.failed ? 1 : 0));
    EXPECT_EQ(cap.messages(), c.logged);
  }
  // With no caller (a rule's action): the same.
  hobkit::log::Capture cap;
  try {
    wait(d_->runopliveOrFail("fail", "answer"));
    ADD_FAILURE() << "no LineFailed";
  } catch (const LineFailed& e) {
    EXPECT_STREQ(e.what(), "[fail] Symbol is required");
    EXPECT_EQ(e.result(), (Value{{"symbol", "X"}, {"error", "Symbol is required"}}));
  }
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"[fail] Symbol is required"});
  EXPECT_EQ(wait(d_->runopliveOrFail("yield", "2")), 2);
}

TEST_F(DispatchTest, OnlyTopLevelResultsAreShown) {
  std::vector<std::string> shown;
  d_->setShowResult([&](std::string_view word, const Value& v) { shown.push_back(std::string(word) + "=" + v.dump()); });
  line("nested yield 3");
  line("boom");
  wait(d_->runoplive("yield", "1"));
  EXPECT_EQ(shown, std::vector<std::string>{"nested=3"});
}

TEST_F(DispatchTest, GatherKeepsOrderAndEndsOnTheFirstErrorWhileOthersRunOn) {
  std::vector<asio::awaitable<Value>> runs;
  runs.push_back(d_->runoplive("yield", "5"));
  runs.push_back(d_->runoplive("yield", "1"));
  runs.push_back(d_->runoplive("yield", "3"));
  EXPECT_EQ(Value(wait(gather(std::move(runs)))), Value::parse("[5, 1, 3]"));
  EXPECT_TRUE(wait(gather({})).empty());

  hobkit::log::Capture cap;
  runs.clear();
  runs.push_back(d_->runoplive("yield", "50"));
  runs.push_back(d_->runoplive("yield", "2 true"));
  g_runs = 0;
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(io_, gather(std::move(runs)), [&](std::exception_ptr e, std::vector<Value>) {
    err = e;
    done = true;
  });
  io_.restart();
  while (!done) io_.run_one();
  ASSERT_TRUE(err);
  EXPECT_THROW(std::rethrow_exception(err), std::runtime_error);
  EXPECT_EQ(g_runs, 1);  // the long run is still going
  io_.run();
  EXPECT_EQ(g_runs, 2);  // and ends by itself
}

// A run that gather left going when a sibling failed is still known to the loop: whoever ends
// the loop stops it (stoppable::stopAll), and it ends as a stopped command does, while what it
// uses is still there. A run stopped that way while the wait still waits ends the wait as a stop.
TEST_F(DispatchTest, GatherRunsLeftGoingAreStoppedByWhoeverEndsTheLoop) {
  hobkit::log::Capture cap;
  std::vector<asio::awaitable<Value>> runs;
  runs.push_back(d_->runoplive("forever", ""));
  runs.push_back(d_->runoplive("boom", ""));
  bool failed = false;
  asio::co_spawn(io_, gather(std::move(runs)), [&](std::exception_ptr e, std::vector<Value>) { failed = e != nullptr; });
  io_.restart();
  while (!failed) io_.run_one();
  io_.poll();
  EXPECT_EQ(hobkit::stoppable::running(io_), 1u);  // `forever` is left going
  EXPECT_FALSE(g_cancelled);
  EXPECT_EQ(hobkit::stoppable::stopAll(io_), 1u);
  io_.restart();
  io_.run();
  EXPECT_TRUE(g_cancelled);
  EXPECT_EQ(hobkit::stoppable::running(io_), 0u);
  hobkit::stoppable::reopen(io_);

  // Stopped while the wait still waits: the wait ends as a stop, not with the runs' values.
  g_cancelled = false;
  runs.clear();
  runs.push_back(d_->runoplive("forever", ""));
  runs.push_back(d_->runoplive("yield", "1"));
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(io_, gather(std::move(runs)), [&](std::exception_ptr e, std::vector<Value>) {
    err = e;
    done = true;
  });
  io_.restart();
  for (int i = 0; i < 10; ++i) io_.poll_one();
  ASSERT_FALSE(done);
  hobkit::stoppable::stopAll(io_);
  io_.run();
  hobkit::stoppable::reopen(io_);
  ASSERT_TRUE(done);
  EXPECT_TRUE(g_cancelled);
  EXPECT_TRUE(hobkit::blocking::isCancellation(err));
}

TEST_F(DispatchTest, CancellingAWaitStopsTheCommandAndIsNotSwallowed) {
  asio::cancellation_signal stop;
  std::exception_ptr err;
  bool done = false;
  std::vector<asio::awaitable<Value>> runs;
  runs.push_back(d_->runoplive("forever", ""));
  runs.push_back(d_->runoplive("yield", "1"));
  auto both = [&]() -> asio::awaitable<Value> {
    co_await gather(std::move(runs));
    co_return nullptr;
  };
  asio::co_spawn(io_, d_->runop("forever"),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Value) {
                   err = e;
                   done = true;
                 }));
  io_.restart();
  for (int i = 0; i < 10; ++i) io_.poll_one();
  stop.emit(asio::cancellation_type::all);
  io_.run();
  ASSERT_TRUE(done);
  ASSERT_TRUE(err);
  EXPECT_TRUE(g_cancelled);
  try {
    std::rethrow_exception(err);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(d_->failures(), 0u);

  // The same through gather: the wait's cancellation reaches every run.
  g_cancelled = false;
  done = false;
  err = nullptr;
  asio::cancellation_signal stop2;
  asio::co_spawn(io_, both(), asio::bind_cancellation_slot(stop2.slot(), [&](std::exception_ptr e, Value) {
                   err = e;
                   done = true;
                 }));
  io_.restart();
  for (int i = 0; i < 10; ++i) io_.poll_one();
  stop2.emit(asio::cancellation_type::all);
  io_.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(err);
  EXPECT_TRUE(g_cancelled);
}

namespace {
struct OpTypes : Op {
  int n = 0;
  std::string s;
  asio::awaitable<Value> run() override { co_return nullptr; }
};
}  // namespace

TEST(DArgSpec, NamesAndTypeMismatchesAreCaughtWhenTheArgMapIsBuilt) {
  DArg a("*symbols?", &OpTypes::s);
  EXPECT_EQ(a.name(), "symbols");
  EXPECT_TRUE(a.star());
  EXPECT_TRUE(a.optional());
  EXPECT_EQ(a.written(), "*symbols?");
  EXPECT_THROW(DArg("n", &OpTypes::n).convert([](const std::string& w) { return w; }), std::logic_error);
  EXPECT_THROW(DArg("n", &OpTypes::n).defaultValue("text"), std::logic_error);
  EXPECT_THROW(DArg("*n", &OpTypes::n).convert([](const std::string& w) { return 1; }), std::logic_error);
  EXPECT_NO_THROW(DArg("n", &OpTypes::n).convert([](const std::string& w) { return 1L; }).defaultValue(3u));
  EXPECT_NO_THROW(DArg("s", &OpTypes::s).defaultValue(""));
  // A star argument into a plain text field has no conversion of its own.
  OpTypes op;
  EXPECT_THROW(DArg("*s", &OpTypes::s).bind(op, std::vector<std::string>{"a"}), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// run_blocking

#include <future>
#include <thread>

#include "hobkit/blocking.hpp"

TEST(RunBlocking, RunsOffTheLoopResumesOnItAndRethrows) {
  asio::io_context io;
  const auto loopThread = std::this_thread::get_id();
  std::promise<void> loopRan;
  bool ticked = false;

  auto work = [&]() -> asio::awaitable<Value> {
    std::thread::id worker;
    int n = co_await hobkit::blocking::run_blocking([&] {
      worker = std::this_thread::get_id();
      // Blocks until the loop has run another handler: the loop is not held up meanwhile.
      // The bound only keeps a broken build from hanging the suite.
      auto f = loopRan.get_future();
      return f.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? 42 : -1;
    });
    EXPECT_NE(worker, loopThread);
    EXPECT_EQ(std::this_thread::get_id(), loopThread);  // back on the caller's executor
    co_await hobkit::blocking::run_blocking([&] { ++n; });  // a function without a value
    try {
      co_await hobkit::blocking::run_blocking([]() -> int { throw std::invalid_argument("bad document"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad document");
    }
    co_return n;
  };
  std::optional<Value> out;
  asio::co_spawn(io, work(), [&](std::exception_ptr e, Value v) {
    if (!e) out = std::move(v);
  });
  asio::post(io, [&] {  // runs after the work has started and gone to the pool
    ticked = true;
    loopRan.set_value();
  });
  io.run();
  EXPECT_TRUE(ticked);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 43);
}

// A caller may end its event loop and destroy it as soon as the work has handed it back: the
// pool thread holds nothing of that loop any more (under the address sanitizer, a loop freed
// while a pool thread still released its hold on it shows here, over many short rounds).
TEST(RunBlocking, TheLoopMayGoAsSoonAsTheWorkHandedItBack) {
  for (int round = 0; round < 300; ++round) {
    auto io = std::make_unique<asio::io_context>();
    int got = 0;
    asio::co_spawn(*io, hobkit::blocking::run_blocking([round] { return round; }),
                   [&](std::exception_ptr, int v) { got = v; });
    io->run();
    io.reset();
    ASSERT_EQ(got, round);
  }
}

// Ctrl-C while the work runs: the work is asked to stop (stopToken), the caller resumes once it
// has ended and leaves with operation_aborted whatever it gave, and nothing escapes on the pool.
TEST(RunBlocking, ACancelledCallerStopsTheWorkAndLeavesAsAborted) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::promise<void> stopSeen;
  auto seen = stopSeen.get_future();
  bool stopPossible = false;
  auto work = [&]() -> asio::awaitable<Value> {
    int n = co_await hobkit::blocking::run_blocking([&] {
      const std::stop_token token = hobkit::blocking::stopToken();
      stopPossible = token.stop_possible();
      std::stop_callback onStop(token, [&] { stopSeen.set_value(); });
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::all); });  // while this runs
      // The bound only keeps a broken build from hanging the suite.
      return seen.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? 1 : -1;
    });
    co_return n;
  };
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io, work(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Value) { ended = e; }));
  io.run();
  EXPECT_TRUE(stopPossible);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(hobkit::blocking::isCancellation(*ended));
  EXPECT_FALSE(hobkit::blocking::stopToken().stop_possible()) << "outside the pool's work no stop comes";

  // The pool still serves, and a caller that is not cancelled gets the work's value.
  auto again = []() -> asio::awaitable<Value> {
    co_return co_await hobkit::blocking::run_blocking([] { return hobkit::blocking::stopToken().stop_requested() ? -1 : 7; });
  };
  std::optional<Value> out;
  asio::co_spawn(io, again(), [&](std::exception_ptr e, Value v) {
    if (!e) out = std::move(v);
  });
  io.restart();
  io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 7);
}
