#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "hobkit/log.hpp"

using namespace hobkit;

TEST(Log, CaptureSeesEveryLevelAndTheExceptionInFlight) {
  log::Capture cap;
  log::debug("[{}] Removed: {}", "global", 3);
  log::info("plain");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    log::exception("[{}] failed", "add");
  }
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level, log::Level::debug);
  EXPECT_EQ(recs[0].message, "[global] Removed: 3");
  EXPECT_EQ(cap.messages(log::Level::info), std::vector<std::string>{"plain"});
  EXPECT_EQ(recs[2].message, "[add] failed\nboom");
  EXPECT_TRUE(cap.contains("Removed"));
}

// An exception's text: what() of a std::exception (a derived one too), the caller's word for
// anything else thrown (by default "unknown exception"), nothing for no exception; the logger
// adds the same to an `exception` record.
TEST(Log, ExceptionTextForEveryKindOfThrow) {
  struct NotStd {};
  EXPECT_EQ(log::exceptionText(std::make_exception_ptr(std::out_of_range("no row 7"))), "no row 7");
  EXPECT_EQ(log::exceptionText(std::make_exception_ptr(std::runtime_error("boom")), "unknown error"), "boom");
  EXPECT_EQ(log::exceptionText(std::make_exception_ptr(NotStd{})), "unknown exception");
  EXPECT_EQ(log::exceptionText(std::make_exception_ptr(42), "unknown error"), "unknown error");
  EXPECT_EQ(log::exceptionText(nullptr), "");

  log::Capture cap;
  try {
    throw NotStd{};
  } catch (...) {
    log::exception("[{}] failed", "odd");
  }
  log::exception("nothing in flight");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"[odd] failed\nunknown exception", "nothing in flight"}));
}

namespace {
std::vector<std::string> g_screen;
void toScreen(log::Level, const std::string& text) { g_screen.push_back(text); }
}  // namespace

TEST(Log, TheConsoleShowsAFailureOnOneLineAndHonoursTheLevel) {
  g_screen.clear();
  log::setConsoleWriter(&toScreen);
  log::setConsoleEnabled(true);
  try {
    throw std::runtime_error("no such contract");
  } catch (...) {
    log::exception("[{}] Command failed", "add");
  }
  log::debug("below the console's level");
  log::error("Unknown command: {}", "nosuch");
  log::setConsoleEnabled(false);
  log::setConsoleWriter(nullptr);
  EXPECT_EQ(g_screen, (std::vector<std::string>{"[add] Command failed: no such contract", "Unknown command: nosuch"}));
}

// Text from a user or a peer reaches messages: control characters cannot drive the terminal or
// hide part of the line, and bytes that are no UTF-8 do not make the line unreadable. Line feeds
// and tabs lay out messages and stay; other text, multi-byte characters included, is unchanged.
TEST(Log, ControlCharactersAndBytesThatAreNoUtf8AreEscaped) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain [AAPL] Removed", "plain [AAPL] Removed"},
      {"esc \x1b]0;pwned\x07 title", "esc \\x1b]0;pwned\\x07 title"},
      {"nul \0 cr \r bs \b del \x7f"s, "nul \\x00 cr \\x0d bs \\x08 del \\x7f"},
      {"lines\nand\ttabs stay", "lines\nand\ttabs stay"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 \xe2\x80\xa8"},
      {"csi \xc2\x9b" "31m and nel \xc2\x85", "csi \\u009b31m and nel \\u0085"},
      // The controls that reorder text; the zero-width joiner of an emoji sequence stays.
      {"rlo \xe2\x80\xae lri \xe2\x81\xa6 rlm \xe2\x80\x8f alm \xd8\x9c", "rlo \\u202e lri \\u2066 rlm \\u200f alm \\u061c"},
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
      {"bad \xff\xfe, cut \xe2\x82, overlong \xc1\x9b", "bad \\xff\\xfe, cut \\xe2\\x82, overlong \\xc1\\x9b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::printable(c.in), c.out) << c.in;

  // Every record and every console line, the exception's text included.
  g_screen.clear();
  log::Capture cap;
  log::setConsoleWriter(&toScreen);
  log::setConsoleEnabled(true);
  log::warning("[{}] Unknown contract", "A\x1b[2JB\xff");
  try {
    throw std::runtime_error("no row \x1b[31m7\r");
  } catch (...) {
    log::exception("[{}] Command failed", "rm\x07");
  }
  log::setConsoleEnabled(false);
  log::setConsoleWriter(nullptr);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"[A\\x1b[2JB\\xff] Unknown contract",
                                                      "[rm\\x07] Command failed\nno row \\x1b[31m7\\x0d"}));
  EXPECT_EQ(g_screen, (std::vector<std::string>{"[A\\x1b[2JB\\xff] Unknown contract",
                                                "[rm\\x07] Command failed: no row \\x1b[31m7\\x0d"}));
}

namespace {

// A console writer that holds the logger for a while on another thread, as a slow terminal would.
std::atomic<bool> g_writerEntered{false};

void slowWriter(log::Level, const std::string&) {
  g_writerEntered = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace

// A word the user typed is quoted as typed when it is text, in any script; only its control
// characters (line ends and tabs among them: a word is one line) and the bytes that are not UTF-8
// are written out, as the log writes them. A long word is cut between two characters.
TEST(Log, AWordIsQuotedAsTypedWithItsControlsWrittenOut) {
  const struct {
    std::string word;
    std::size_t maxChars;
    std::string quoted;
  } cases[] = {
      {"abc", 0, "'abc'"},
      {"\u00e9\u682a", 0, "'\u00e9\u682a'"},                      // a precomposed accent, CJK
      {"e\u0301te\u0301", 0, "'e\u0301te\u0301'"},                // decomposed accents
      {"\U0001F600\U0001F468\u200d\U0001F469", 0, "'\U0001F600\U0001F468\u200d\U0001F469'"},  // emoji
      {"\u2764\ufe0f", 0, "'\u2764\ufe0f'"},                      // an emoji's variation selector
      {"a\x1b[2Jb", 0, "'a\\x1b[2Jb'"},
      {"a\nb\tc\rd", 0, "'a\\x0ab\\x09c\\x0dd'"},
      {"csi \xc2\x9b", 0, "'csi \\u009b'"},
      {"\xff\xfe" "ab \xe6\xa0", 0, "'\\xff\\xfeab \\xe6\\xa0'"},  // bytes of no character, a cut one
      {"abcdef", 3, "'abc...'"},
      {"abc", 3, "'abc'"},
      {"\u682a\u682a\u682a\u682a", 3, "'\u682a\u682a\u682a...'"},  // three characters, not nine bytes
      {"e\u0301e\u0301", 3, "'e\u0301e...'"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::quoted(c.word, c.maxChars), c.quoted) << c.word;
}

TEST(Log, AProcessForkedWhileAnotherThreadLogsCanLog) {
  // Without fork handlers the child would start with the logger's lock held by a thread it does
  // not have, and its first log line would wait for ever.
  log::setConsoleEnabled(true);
  log::setConsoleWriter(&slowWriter);
  g_writerEntered = false;
  std::thread other([] { log::warning("held by another thread"); });
  while (!g_writerEntered) std::this_thread::yield();  // the writer is entered at once
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    log::setConsoleWriter(nullptr);
    log::setConsoleEnabled(false);
    log::info("child");
    ::_exit(0);
  }
  other.join();
  log::setConsoleWriter(nullptr);
  log::setConsoleEnabled(false);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 500 && done == 0; ++i) {  // at most about 5 s
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the forked child hung on its first log line";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
