// The console program as a whole process: -c lines, piped input, options and a bad cache file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "quorvex/host/cache.hpp"
#include "support/scratch_dir.hpp"
#include "support/common.hpp"

namespace fs = std::filesystem;

namespace {

struct RunOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

using testsupport::slurp;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program_)) GTEST_SKIP() << "the quorvex program is not built: " << program_;
  }

  RunOutcome quorvex(const std::vector<std::string>& args, const std::string& input = "") {
    std::string cmd = quoted(program_.string()) + " --data-dir " + quoted((dir_ / "data").string());
    for (const auto& a : args) cmd += " " + quoted(a);
    fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
    std::ofstream(in) << input;
    int raw = std::system(fmt::format("{} < {} > {} 2> {}", cmd, quoted(in.string()), quoted(out.string()),
                                      quoted(err.string())).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  }

  testsupport::ScratchDir dir_;
  fs::path program_ = fs::path(QUORVEX_BIN_DIR) / "quorvex";
};

}  // namespace

TEST_F(ConsoleProgram, LinesRunInOrderAndAnErrorDoesNotStopTheRest) {
  auto r = quorvex({"-c", "meta first", "-c", "nosuch AAPL", "-c", "meta \"second one\""});
  EXPECT_EQ(r.status, 1);
  auto first = r.out.find("{'mode': 'first'");
  auto second = r.out.find("{'mode': 'second one'");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_NE(r.err.find("Unknown command: nosuch"), std::string::npos) << r.err;

  // An exception inside a command is one line on the screen, and the next line still runs.
  r = quorvex({"-c", "expand", "-c", "unset a b", "-c", "meta after"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[expand] Command failed: expand: no command to run\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[unset] unexpected words: b (usage: unset key)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'mode': 'after'"), std::string::npos) << r.out;

  r = quorvex({"-c", "meta"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Command System Overview"), std::string::npos);
}

// A line that an alias runs and that cannot start (fast is not there, or refuses the words
// ":1" and ":2*") fails the alias line, so the exit status; the failure is reported once.
TEST_F(ConsoleProgram, AnAliasWhoseLineCannotRunFailsItsConsoleLine) {
  auto r = quorvex({"-c", "alias buy-spx"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find("'action': 'execute'"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("[alias] Command failed"), std::string::npos) << r.err;
  std::istringstream lines(r.err);
  int reports = 0;
  for (std::string l; std::getline(lines, l);)
    reports += l.find("fast") != std::string::npos && l.find("Running:") == std::string::npos;
  EXPECT_EQ(reports, 1) << r.err;

  EXPECT_EQ(quorvex({"-c", "alias"}).status, 0);
}

// Words that a command refuses itself (a bar size or lookback daylevels does not take, alert
// without its data or with a bar length that is not a number) fail the line like words the
// dispatcher refuses: exit status 1, after the one error line.
TEST_F(ConsoleProgram, WordsACommandRefusesFailTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"daylevels AAPL 7 \"2 days\"", "Unknown bar size '2 days'; the bar sizes are: 1 secs,"},
      {"daylevels AAPL 9223372036854775807",
       "[daylevels] back: '9223372036854775807' rejected: the lookback is a whole number of days from 1 to 36500 "
       "(100 years)"},
      {"alert AAPL off", "[alert] missing argument 'data' (usage: alert symbol setup *data)"},
      {"alert AAPL off bar x", "[alert] data: 'x' rejected: not a whole number"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    auto r = quorvex({"-c", line});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto at = r.err.find(message);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << r.err;  // reported once
    EXPECT_EQ(r.err.find("Command failed"), std::string::npos) << r.err;
  }
  auto r = quorvex({"-c", "alert AAPL off bar"});  // nothing to switch yet, and no error
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ConsoleProgram, PipedInputRunsLineByLineUntilItsEnd) {
  auto r = quorvex({}, "meta one\n\n   \nmeta two");  // the last line has no line feed
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("'mode': 'one'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'mode': 'two'"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "data"));
}

// A line with bytes that are no UTF-8 fails with one report, whether it comes with -c or piped;
// nothing is stored, and the lines around it run. Control characters that a line puts into a log
// line are shown escaped: they cannot retitle, clear or colour the user's terminal.
TEST_F(ConsoleProgram, ALineThatIsNotUtf8FailsAndControlBytesAreEscapedInTheLog) {
  const std::string report = "Line is not valid UTF-8 (byte 0xFF at column 12)";
  auto r = quorvex({"-c", "tintset bg:\xff", "-c", "meta after"});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto at = r.err.find(report);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(report, at + 1), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'mode': 'after'"), std::string::npos) << r.out;

  r = quorvex({}, "meta one\ntintset \xfe\x1b[2J\nmeta two\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Line is not valid UTF-8 (byte 0xFE at column 9)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'mode': 'one'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'mode': 'two'"), std::string::npos) << r.out;
  {
    quorvex::host::Cache cache(dir_ / "data" / "cache.sqlite");
    EXPECT_TRUE(cache.get({"colors", "client-0"}).is_null());
  }

  r = quorvex({"-c", "nosuch\x1b]0;owned\x07\x1b[2J"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Unknown command: nosuch\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find_first_of("\x1b\x07\r"), std::string::npos) << r.err;
}

TEST_F(ConsoleProgram, OptionsAndHelp) {
  auto r = quorvex({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--data-dir"), std::string::npos);
  EXPECT_NE(r.out.find("--client-id"), std::string::npos);
  for (auto args : std::vector<std::vector<std::string>>{{"--bogus"}, {"-c"}, {"--client-id", "x"}, {"--client-id", "-3"}}) {
    r = quorvex(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: quorvex"), std::string::npos) << r.err;
  }
  EXPECT_EQ(quorvex({"--client-id=12", "-c", "meta x"}).status, 0);
}

TEST_F(ConsoleProgram, ACacheFileThatIsNotADatabaseStopsStartWithItsNameAndStaysUntouched) {
  fs::create_directories(dir_ / "data");
  // Whatever the file is called in the data directory, find it by letting the console make it.
  ASSERT_EQ(quorvex({"-c", "meta x"}).status, 0);
  fs::path cache;
  for (const auto& e : fs::directory_iterator(dir_ / "data"))
    if (e.path().extension() == ".sqlite" || e.path().extension() == ".db") cache = e.path();
  ASSERT_FALSE(cache.empty());
  for (const auto& e : fs::directory_iterator(dir_ / "data"))
    if (e.path() != cache && e.path().string().starts_with(cache.string())) fs::remove(e.path());  // -wal, -shm
  const std::string junk = "this is not a database, but a user's notes\n";
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << junk;
  auto r = quorvex({"-c", "meta"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(cache.string()), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Command System Overview"), std::string::npos);
  EXPECT_EQ(slurp(cache), junk);
}

TEST_F(ConsoleProgram, TheQuoteListAndGroupsComeBackAfterARestart) {
  auto r = quorvex({"-c", "add AAPL MSFT", "-c", "gadd tech QQQ"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The next start reloads this client's snapshot: both quotes are live again and can be removed.
  // Rows are numbered as they were.
  r = quorvex({"-c", "rm :1 :0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Restored 2 quotes from snapshot"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("'removed': ['MSFT', 'AAPL'], 'failed': []"), std::string::npos) << r.out;
  // The group outlives both runs; another client starts without client 0's quotes.
  r = quorvex({"--client-id", "4", "-c", "glist tech"});
  EXPECT_NE(r.out.find("{'tech': {'symbols': ['QQQ'], 'live': []}}"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Restored"), std::string::npos) << r.err;
}
