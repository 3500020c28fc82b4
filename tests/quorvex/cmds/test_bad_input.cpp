// Every command the console answers survives bad argument lines.
//
// The walk asks the built program for its words (the result of `meta`: every command word and
// alias), so a command added later is walked without touching this file. Each word runs in its
// own console process, on its own scratch data directory (a throw-away simulated account), with
// a table of bad argument lines piped in one at a time, each followed by a `meta` line. For
// every (word, bad line) pair:
//   - the line ends within its bound: the console answers the `meta` line after it;
//   - the process neither crashes nor reports a sanitizer error;
// and when input ends the console leaves normally and its cache file still opens and reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hobkit/text.hpp"
#include "quorvex/cmds/_cmdtable.hpp"
#include "quorvex/cmds/modules.hpp"
#include "quorvex/host/cache.hpp"
#include "support/running_console.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// How long one line (a bad line and the `meta` after it) may take, and how long the console
// may take to leave once its input has ended. Generous: it catches hangs, not slowness (the
// sanitizer build on a busy machine is many times slower than a release build).
constexpr auto kWalkBound = std::chrono::seconds(30);

const fs::path& program() {
  static const fs::path p = fs::path(QUORVEX_BIN_DIR) / "quorvex";
  return p;
}

// What a sanitizer writes when it finds a fault (the build aborts on the first one).
bool sanitizerReport(std::string_view text) {
  return text.find("Sanitizer") != std::string_view::npos || text.find("runtime error:") != std::string_view::npos;
}

// The end of a long text, as much as a failure message shows.
std::string tail(const std::string& s) { return s.size() <= 3000 ? s : s.substr(s.size() - 3000); }

// What a console wrote to standard error since the last look.
struct ErrorText {
  bool sanitizer = false;  // it holds a sanitizer report
  std::string end;         // its last few thousand bytes
};

// Reads what was written to `file` since `read` bytes in, in chunks (a line that goes wrong can
// log gigabytes), and moves `read` past it.
ErrorText newErrorsIn(const fs::path& file, std::size_t& read) {
  ErrorText out;
  // Most lines write nothing to standard error: then the file is not opened at all.
  std::error_code ec;
  if (const auto size = fs::file_size(file, ec); ec || size <= read) return out;
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(read));
  std::string carry;  // the last bytes of the previous chunk: a report cut in two is still seen
  // One buffer for every call: a megabyte made and zeroed for each line cost the walk more CPU
  // (page faults under the sanitizers) than the lines it reads.
  static std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    std::string text(buf.data(), static_cast<std::size_t>(in.gcount()));
    read += text.size();
    std::string chunk = carry + text;
    out.sanitizer = out.sanitizer || sanitizerReport(chunk);
    carry = chunk.substr(chunk.size() - std::min<std::size_t>(chunk.size(), 64));
    out.end = tail(out.end + text);
  }
  return out;
}

// How a console ended, from RunningConsole's exit status.
std::string describeStatus(int status) {
  if (status == -2) return fmt::format("still running {} s on", kWalkBound.count());
  if (status >= 128) return fmt::format("killed by signal {} ({})", status - 128, ::strsignal(status - 128));
  return fmt::format("exit status {}", status);
}

// How the walk starts a console: in `dir`, with nothing outside reached, its waits bounded for
// the slowest build.
testsupport::ConsoleStart walkStart(testsupport::ConsoleInput input, std::vector<std::string> args = {}) {
  testsupport::ConsoleStart how = testsupport::consoleStart(input, std::move(args));
  how.noOutsideService = true;
  how.bound = kWalkBound;
  return how;
}

// The command words the program answers, read from the table `meta` returns: each row's
// primary word and its aliases. Empty when the program is not built.
std::vector<std::string> askProgramForWords() {
  if (!fs::exists(program())) return {};
  testsupport::ScratchDir dir;
  testsupport::RunningConsole c(walkStart(testsupport::ConsoleInput::none, {"-c", "meta"}), dir.path());
  if (c.finish() == -2) return {};
  std::vector<std::string> words;
  static const std::regex row(R"('Command': '([^']*)', 'Aliases': '([^']*)')");
  const std::string& out = c.out();
  for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it) {
    words.push_back((*it)[1]);
    std::string aliases = (*it)[2];
    for (std::size_t start = 0; start < aliases.size();) {
      std::size_t comma = aliases.find(", ", start);
      words.push_back(aliases.substr(start, comma - start));
      start = comma == std::string::npos ? aliases.size() : comma + 2;
    }
  }
  return words;
}

const std::vector<std::string>& programWords() {
  static const std::vector<std::string> words = askProgramForWords();
  return words;
}

// The walk's parameters. Asking the program costs a start of it, so a run of this test program
// whose filter names other tests only (as ctest runs each test alone) does not ask.
std::vector<std::string> walkWords() {
  const std::string filter = GTEST_FLAG_GET(filter);
  bool mayRun = GTEST_FLAG_GET(list_tests) || filter.find_first_of("*?") != std::string::npos ||
                filter.find("CommandWalk") != std::string::npos;
  return mayRun ? programWords() : std::vector<std::string>{};
}

// gtest names take letters, digits and '_' only; each word's name stays unique.
std::string paramName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += hobkit::text::isAsciiAlnum(c) ? c : '_';
  if (name.empty() || name != info.param) name += fmt::format("_{}", info.index);
  return name;
}

struct BadLine {
  std::string name;
  std::string text;  // the words after the command word
};

// The bad argument lines for `word`.
std::vector<BadLine> badLines(const std::string& word) {
  static const std::vector<BadLine> common = [] {
    std::string group = "{";
    for (int i = 0; i < 10'000; ++i) group += fmt::format("{}S{}", i ? "," : "", i);
    group += "}";
    // Broken UTF-8 (a stray continuation, a cut sequence, an encoded surrogate), control
    // characters, an escape sequence and a NUL inside a word. The console refuses a line that is
    // not UTF-8 before any command sees it, so the control characters come once more in a line of
    // their own, and broken UTF-8 once more as a single word (which a one-word command would store).
    static constexpr char kOddBytes[] = "\xff\xfe \xc3( \xed\xa0\x80 \x01\x1b[31m \x7f a\0b";
    static constexpr char kControls[] = "\x01\x1b[31m \x7f a\0b \x1b]0;title\x07 \x08\x0b\x0c \xc2\x9b" "2J";
    static const char* const kMix[] = {"AAPL", ":0", "-1", "SPY", "*", "x", ":1", "1e3", "nan", "QQQ"};
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += fmt::format("{}{}", i ? " " : "", kMix[i % 10]);
    return std::vector<BadLine>{
        {"no words", ""},
        {"punctuation", R"(!@#$%^&*()_+-=[]{};:'\,./<>?|~` "" ,,, ... --- {} {,})"},
        {"one 10,000-character word", std::string(10'000, 'A')},
        {"non-ASCII text and emoji", "Ünïcödé 日本語 Ωμέγα e\u0301 \u00a0 🚀💥 👍🏽 👨‍👩‍👧"},
        {"odd bytes", std::string(kOddBytes, sizeof kOddBytes - 1)},
        {"control characters", std::string(kControls, sizeof kControls - 1)},
        {"row past the list", ":999"},
        {"odd numbers", "-1 nan inf -inf 1e309"},
        {"unterminated quote", "\"AAPL MSFT"},
        {"brace group of 10,000 words", group},
        {"100 words", hundred},
        // Last of the one-word lines, so that what a one-word command stores stays to the end.
        {"odd bytes in one word", "\xff\xfe\xc3(\xed\xa0\x80"},
    };
  }();
  std::vector<BadLine> lines = common;
  // A command that runs the rest of its line as a command line of its own (expand) meets
  // itself 10,000 times over.
  std::string own;
  for (int i = 0; i < 10'000; ++i) own += (i ? " " : "") + word;
  lines.push_back({"its own word 10,000 times", own});
  return lines;
}

}  // namespace

// The word list really is the program's: every word of the command table is in it.
TEST(CommandWalkWords, TheProgramListsEveryWordOfItsCommandTable) {
  if (!fs::exists(program())) GTEST_SKIP() << "the quorvex program is not built: " << program();
  const auto& words = programWords();
  ASSERT_FALSE(words.empty()) << "no command words in the output of `quorvex -c meta`";
  std::set<std::string> listed(words.begin(), words.end());
  EXPECT_EQ(listed.size(), words.size()) << "a word is listed twice";
  quorvex::cmds::loadModule("quorvex.cmds._cmdtable");
  for (const auto& [category, table] : quorvex::cmds::CMD_TABLE())
    for (const auto& [word, cls] : table) EXPECT_TRUE(listed.contains(word)) << word << " (" << cls->name << ")";
}

// A console that leaves while more is being written to it than a pipe holds: the send ends with
// its output, unanswered, and the test program (not killed by SIGPIPE) reads how it left.
TEST(WalkConsole, AConsoleLeavingMidInputEndsTheSendNotTheTestProgram) {
  if (!fs::exists(program())) GTEST_SKIP() << "the quorvex program is not built: " << program();
  testsupport::ScratchDir dir;
  testsupport::RunningConsole console(walkStart(testsupport::ConsoleInput::piped), dir.path());
  std::string lines = "reconnect bye\n";
  for (int i = 0; i < 100'000; ++i) lines += "math + 2 2\n";
  EXPECT_FALSE(console.sendUntil(lines + "meta never\n", "'mode': 'never'")) << console.output();
  EXPECT_TRUE(console.outputEnded());
  console.closeInput();
  EXPECT_EQ(console.finish(), 0) << console.output();
}

class CommandWalk : public ::testing::TestWithParam<std::string> {};

TEST_P(CommandWalk, EveryBadLineEndsAndTheConsoleStillAnswers) {
  const std::string& word = GetParam();
  testsupport::ScratchDir dir;
  testsupport::RunningConsole console(walkStart(testsupport::ConsoleInput::piped), dir.path());
  std::size_t errorsRead = 0;
  const auto newErrors = [&] { return newErrorsIn(console.errorsFile(), errorsRead); };

  // A little state for the bad lines to meet: two live quotes.
  ASSERT_TRUE(console.sendUntil("add AAPL SPY\nmeta walk-ready\n", "'mode': 'walk-ready'"))
      << "the console did not start: " << newErrors().end;
  newErrors();

  const std::vector<BadLine> lines = badLines(word);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const BadLine& bad = lines[i];
    std::string line = bad.text.empty() ? word : word + " " + bad.text;
    std::string marker = fmt::format("'mode': 'walk-{}'", i);
    bool answered = console.sendUntil(line + "\nmeta walk-" + std::to_string(i) + "\n", marker);
    ErrorText errors = newErrors();
    std::string pair = fmt::format("`{}` with {}", word, bad.name);
    if (!answered) {
      if (console.outputEnded()) {
        const int status = console.finish();
        FAIL() << pair << ": the console ended before its input (" << describeStatus(status) << ")\n"
               << errors.end << newErrors().end;
      }
      FAIL() << pair << ": no answer to the next line within " << kWalkBound.count() << " s\n" << errors.end;
    }
    EXPECT_FALSE(errors.sanitizer) << pair << ": sanitizer report\n" << errors.end;
  }

  console.closeInput();
  const int status = console.finish();
  ASSERT_NE(status, -2) << "`" << word << "`: the console did not leave within " << kWalkBound.count()
                        << " s of its input's end";
  ErrorText last = newErrors();  // a leak is reported as the process leaves
  EXPECT_TRUE(status == 0 || status == 1) << "`" << word << "`: " << describeStatus(status) << "\n" << last.end;
  EXPECT_FALSE(last.sanitizer) << "`" << word << "`: sanitizer report as the console left\n" << last.end;

  // The cache file opens, and every value in it reads back, its texts all UTF-8 (which writing
  // the value out as JSON checks).
  quorvex::host::Cache cache(quorvex::host::Cache::fileIn(dir.path() / "data"));
  for (const auto& key : cache.keys()) EXPECT_NO_THROW(cache.get(key).dump()) << key.first << "/" << key.second;
}

INSTANTIATE_TEST_SUITE_P(EveryWord, CommandWalk, ::testing::ValuesIn(walkWords()), paramName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CommandWalk);
