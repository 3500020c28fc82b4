// Nothing the console did not make reaches the terminal raw: every text it did not make (a typed
// word, an answer, a stored or fetched name, an argument) is written out wherever it leaves, on
// standard output and standard error, and only the console's own controls go out as controls.
// Each case runs the real program and reads every byte it wrote: every command of the registry
// given words that hold an escape, an OSC that would set the window's title, a C1 CSI and a
// control that reorders text; the questions and the quote list of a restored snapshot at a
// terminal; and the start-up messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "hobkit/dispatch.hpp"
#include "hobkit/value.hpp"
#include "quorvex/cmds/host_wiring.hpp"
#include "quorvex/cmds/modules.hpp"
#include "quorvex/host/cache.hpp"
#include "support/cache_files.hpp"
#include "support/console_pty.hpp"
#include "support/program_run.hpp"
#include "support/running_console.hpp"
#include "support/scratch_dir.hpp"

namespace quorvex::test {
namespace {

namespace fs = std::filesystem;
using hobkit::Value;

// A word as a paste or a peer may bring it: an escape that clears the screen, an OSC that sets
// the window's title, a C1 CSI (U+009B, one character that starts a sequence) and U+202E, which
// turns the text after it around at a terminal that applies bidi.
constexpr std::string_view kEsc = "x\x1b[2J";
constexpr std::string_view kOsc = "\x1b]2;PWNED\x07";
constexpr std::string_view kCsi = "\xc2\x9b" "31m";
constexpr std::string_view kBidi = "a\xe2\x80\xae" "bc";
const std::string kAll = std::string(kEsc) + std::string(kOsc) + std::string(kCsi) + std::string(kBidi);

// The first raw control in `text` (besides the line feed and the tab), named with where it is
// and what is around it; nothing when there is none. Controls: C0, DEL, C1 (as UTF-8 C2 80..9F,
// or a lone byte 80..9F), and the controls that reorder text (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069).
std::optional<std::string> rawControl(std::string_view text) {
  auto at = [&](std::size_t i, std::size_t n) {
    const std::size_t from = i > 40 ? i - 40 : 0;
    return fmt::format("byte {} ({:02x}...) in ...{}...", i, static_cast<unsigned char>(text[i]),
                       std::string(text.substr(from, std::min<std::size_t>(text.size() - from, 80 + n))));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f)) return at(i, 1);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return at(i, 2);
    if (c == 0xd8 && next(1) == 0x9c) return at(i, 2);  // U+061C
    if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0x8e || next(2) == 0x8f || (next(2) >= 0xaa && next(2) <= 0xae)))
      return at(i, 3);
    if (c == 0xe2 && next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9) return at(i, 3);
  }
  return std::nullopt;
}

// The program's environment: no colour (the console's own controls would be its colour codes),
// the data directory from the command line alone.
const testsupport::ProgramEnv kPlainEnv = {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"QUORVEX_DATA_DIR", std::nullopt}};

// Every command word the program knows: the command table with the modules the host loads by
// name, as the program loads them. A command added later is among them.
std::vector<std::string> everyCommandWord() {
  std::vector<std::string> modules;
  for (const cmds::CommandModule& m : cmds::commandModules())
    if (m.loader == cmds::Loader::host) modules.push_back(m.name());
  const host::CommandSet& program = cmds::programCommands();
  program.load();
  std::vector<std::string> words;
  for (const auto& [category, commands] : program.table(modules))
    for (const auto& [word, cls] : commands) words.push_back(word);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Every command, given the words both as its first argument and after a symbol it knows, run by
// the real program (-c lines, its outputs on a pipe and a file): neither stream holds a raw
// control, and the run went through to its last line.
TEST(WrittenOut, EveryCommandWritesOutTheControlsOfItsWordsOnBothStreams) {
  const std::vector<std::string> words = everyCommandWord();
  ASSERT_GT(words.size(), 50u);
  std::vector<std::string> args;
  for (const std::string& word : words) {
    for (const std::string& line : {word + " " + kAll, word + " AAPL " + kAll + " " + std::string(kBidi)}) {
      args.push_back("-c");
      args.push_back(line);
    }
  }
  args.push_back("-c");
  args.push_back("math + 20 22");  // the run reached its end

  testsupport::ScratchDir dir;
  testsupport::ConsoleStart how = testsupport::consoleStart(testsupport::ConsoleInput::none, args);
  how.noOutsideService = true;
  how.env = kPlainEnv;
  how.bound = std::chrono::seconds(240);
  testsupport::RunningConsole console(how, dir.path());
  ASSERT_TRUE(console.started());
  const int status = console.finish();
  const std::string out = console.out(), err = console.errors();
  EXPECT_EQ(status, 1) << console.output();  // the lines with the words fail
  EXPECT_NE(out.find("'result': 42"), std::string::npos) << "the run did not reach its last line:\n" << err;
  if (const auto raw = rawControl(out)) ADD_FAILURE() << "standard output: " << *raw;
  if (const auto raw = rawControl(err)) ADD_FAILURE() << "standard error: " << *raw;
  // The words are there, written out: a title, a refusal or an answer quotes them.
  EXPECT_NE((out + err).find("\\x1b]2;PWNED\\x07"), std::string::npos) << console.output();
  EXPECT_NE((out + err).find("\\u202e"), std::string::npos) << console.output();
}

// The start-up messages: an argument that holds controls, a data directory whose path holds one
// (where it cannot be made), and a cache file of another program whose table's name holds one.
TEST(WrittenOut, StartUpMessagesWriteOutTheControlsTheyQuote) {
  testsupport::ScratchDir dir;
  const fs::path blocked = dir.path() / "a-file";
  { std::ofstream(blocked) << "not a folder\n"; }
  const fs::path foreign = dir.path() / "foreign";
  fs::create_directories(foreign);
  testsupport::sqliteRun(foreign / "cache.sqlite", "CREATE TABLE \"t" + std::string(kOsc) + "\"(x)");
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"an argument", {"--data-dir", (dir.path() / "d1").string(), std::string(kOsc)}},
      {"an option's value", {"--data-dir", (dir.path() / "d1").string(), "--client-id", kAll}},
      {"a data directory that cannot be made", {"--data-dir", (blocked / kOsc).string(), "-c", "meta"}},
      {"a cache file of another program", {"--data-dir", foreign.string(), "-c", "meta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = testsupport::runProgram(fs::path(QUORVEX_BIN_DIR) / "quorvex", c.args, dir.path() / "run", kPlainEnv);
    EXPECT_NE(r.status, 0) << r.err;
    if (const auto raw = rawControl(r.out)) ADD_FAILURE() << "standard output: " << *raw;
    if (const auto raw = rawControl(r.err)) ADD_FAILURE() << "standard error: " << *raw;
    EXPECT_NE(r.err.find("\\x1b]2;PWNED\\x07"), std::string::npos) << r.err;
  }
}

// Every text value of `v` that is `from` becomes `to`.
Value replacedTexts(Value v, const std::string& from, const std::string& to) {
  if (v.is_string() && v.get_ref<const std::string&>() == from) return Value(to);
  if (v.is_array() || v.is_object())
    for (auto& item : v) item = replacedTexts(std::move(item), from, to);
  return v;
}

// At a terminal: the quote list drawn from a restored snapshot whose contract's symbol holds an
// OSC, the cancel menu that names an order on it, depth's title, and a question's refusal that
// quotes the answer typed (with Ctrl-V before each control) show every control written out; the
// window's title is never set.
class WrittenOutAtTheTerminal : public testsupport::ConsoleTerminal {};

TEST_F(WrittenOutAtTheTerminal, TheListRowsMenusAndRefusalsOfTextItDidNotMakeAreWrittenOut) {
  // A snapshot of this client's quotes as the console saves it, its symbol then changed in the
  // cache file.
  const fs::path data = dir_.path() / "data";
  const auto made = testsupport::runProgram(fs::path(QUORVEX_BIN_DIR) / "quorvex",
                                            {"--data-dir", data.string(), "-c", "add AAPL"}, dir_.path() / "run", kPlainEnv);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string symbol = "AAPL" + std::string(kOsc) + std::string(kCsi) + std::string(kBidi);
  {
    host::Cache cache(data / "cache.sqlite");
    const Value stored = cache.get({"quotes", "client-0"});
    ASSERT_NE(stored.dump().find("AAPL"), std::string::npos) << stored.dump();
    cache.set({"quotes", "client-0"}, replacedTexts(stored, "AAPL", symbol));
  }

  start({{"NO_COLOR", "1"}, {"QUORVEX_DATA_DIR", std::nullopt}});
  ASSERT_TRUE(expectPrompt()) << shown();
  // An order on the restored contract (when it was restored) and one on another, then the menu
  // of working orders, answered twice with what is no number.
  type("buy :0 1 LMT @ 1\r");
  ASSERT_TRUE(expectPrompt()) << shown();
  ASSERT_TRUE(enter("buy MSFT 1 LMT @ 1", "'status': 'PendingSubmit'")) << shown();
  type("depth :0 1\r");
  ASSERT_TRUE(expectPrompt()) << shown();
  type("cancel\r");
  ASSERT_TRUE(expect("? ")) << shown();
  type("\x16\x1b]2;PWNED\x16\x07 \xc2\x9b" "2J \xe2\x80\xae\r");
  ASSERT_TRUE(expect("is not a number")) << shown();
  ASSERT_TRUE(expect("? ")) << shown();
  type("\x16\x1b]0;AGAIN\x16\x07\r");
  ASSERT_TRUE(expect("leaving the questions")) << shown();
  ASSERT_TRUE(expectPrompt()) << shown();
  type("\x04");
  readToEnd();

  // The console's own controls (cursor moves, erasing) go out at a terminal; none of the words'.
  for (const std::string_view raw : {std::string_view("\x1b]"), std::string_view("PWNED\x07"),
                                     std::string_view("\xc2\x9b"), std::string_view("\xe2\x80\xae")}) {
    EXPECT_EQ(output().find(raw), std::string::npos) << rawControl(raw).value_or("") << "\n" << shown();
  }
  EXPECT_NE(output().find("'\\x1b]2;PWNED\\x07' is not a number: type "), std::string::npos) << shown();
  EXPECT_NE(output().find("'\\x1b]0;AGAIN\\x07' is not a number: type "), std::string::npos) << shown();
  // The restored contract, where it was restored: its list row, the menu's line of its order and
  // depth's title show its symbol written out.
  if (output().find(":0   AAPL") != std::string::npos) {
    EXPECT_NE(output().find(":0   AAPL\\x1b]2;PWNED\\x07\\u009b31"), std::string::npos) << shown();
    EXPECT_NE(output().find("BUY AAPL\\x1b]2;PWNED\\x07\\u009b31"), std::string::npos) << shown();
    EXPECT_NE(output().find("AAPL\\x1b]2;PWNED\\x07\\u009b31ma\\u202ebc :: 1 of 1"), std::string::npos) << shown();
  }
}

}  // namespace
}  // namespace quorvex::test
