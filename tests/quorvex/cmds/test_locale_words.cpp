// The console's own words read alike under every locale a user may start it in. Under a Turkish
// locale the C library lower-cases no I and upper-cases no i (their pairs, ı and İ, take two
// bytes), and under its single-byte form it takes bytes of UTF-8 text for letters; the console
// reads its command and style words, log levels, EDGAR's statement titles, symbols and numbers
// with the ASCII helpers instead (hobkit/text.hpp). Each row runs through the real program under
// LANG naming a locale made for the test, and answers as it does under C.UTF-8; German's and
// French's decimal comma leaves numbers as they are, since only the character type is taken from
// the environment.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/edgar_standin.hpp"
#include "support/http_server.hpp"
#include "support/made_locales.hpp"
#include "support/program_run.hpp"
#include "support/running_console.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {
namespace locale_words {

using testsupport::EdgarService;
using testsupport::ProgramRun;

const std::string kAnnual = "0000000042-24-000020";  // ACME's 10-K of the year ended 2024-09-28

struct Row {
  std::string what;
  std::vector<std::string> lines;  // -c lines, run by one program
  int status = 0;
  std::vector<std::string> shows = {};  // texts its output holds (under C.UTF-8, and so under every locale)
  std::vector<std::string> never = {};  // texts it never holds
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {.what = "a command's mode word in capitals",
       .lines = {"meta DETAIL"},
       .shows = {"'mode': 'detail'", "tintset"},
       .never = {"detaIl"}},
      {.what = "a style word with a capital I", .lines = {"tintset \"Italic\""}},
      {.what = "a style of words with capitals", .lines = {"tintset \"BOLD ITALIC fg:ansiwhite\""}},
      {.what = "log lines at each level", .lines = {"math + 1 2", "math"}, .status = 1,
       .shows = {"info", "warning"}, .never = {"Info", "warnIng"}},
      {.what = "an income statement titled in capitals",
       .lines = {"sec ACME"},
       .shows = {"Revenue"},
       .never = {"No income statement found"}},
      {.what = "symbols typed in lower case",
       .lines = {"add aapl msft iwm", "info msft"},
       .shows = {"'added': ['AAPL', 'MSFT', 'IWM']", "[MSFT] RSI [14]"}},
      {.what = "numbers, infinities and not-a-number words",
       .lines = {"math + 1.5 2.25", "math * 1_000.5 2", "math + INF 1", "math + Infinity 1", "math + NaN 1",
                 "math + nanI 1"},
       .status = 1,
       .shows = {"3.7500", "2,001.0000", "not a finite number: 'INF'", "not a finite number: 'Infinity'",
                 "not a finite number: 'NaN'", "unknown token 'nanI'"}},
  };
  return all;
}

// The output with what differs from run to run taken out: the wall clock's times of day
// ("10:30:00.123" as "T"), the run's folder (as "DIR") and the day in the names of cache files.
std::string withoutRunDetails(const std::string& text, const fs::path& dir) {
  static const std::regex time(R"(\b\d\d:\d\d:\d\d(\.\d+)?\b)");
  static const std::regex day(R"((/\.cache/\S+)-\d{4}-\d\d-\d\d)");
  std::string out = std::regex_replace(text, time, "T");
  for (std::size_t at = out.find(dir.string()); at != std::string::npos; at = out.find(dir.string(), at))
    out.replace(at, dir.string().size(), "DIR");
  return std::regex_replace(out, day, "$1-DAY");
}

class LocaleWords : public ::testing::Test {
 protected:
  void SetUp() override {
    // ACME's 10-K, its income statement titled "INCOME STATEMENTS".
    std::map<std::string, std::string> docs = testsupport::xbrlFixture("tiny10k");
    std::string& schema = docs.at("zeta-20240928.xsd");
    const std::string title = "CONSOLIDATED STATEMENTS OF INCOME";
    const std::size_t at = schema.find(title);
    ASSERT_NE(at, std::string::npos);
    schema.replace(at, title.size(), "INCOME STATEMENTS");
    sec.company(testsupport::acmeCompany(), {{kAnnual, "10-K", "2024-11-01", "2024-09-28", true}});
    sec.folder("0000000042", kAnnual, docs);
  }

  // The row's lines run by the program under LANG=`lang`, in a data directory of its own.
  ProgramRun run(const Row& row, const std::string& lang, const fs::path& locales) {
    const testsupport::ScratchDir dir;
    std::vector<std::string> args = {"--data-dir", (dir.path() / "data").string()};
    for (const auto& line : row.lines) args.insert(args.end(), {"-c", line});
    testsupport::ProgramEnv env = {{"LANG", lang},
                                   {"LC_ALL", std::nullopt},
                                   {"LC_CTYPE", std::nullopt},
                                   {"LC_NUMERIC", std::nullopt},
                                   {"LOCPATH", locales.string()},
                                   {"QUORVEX_DATA_DIR", std::nullopt},
                                   {"HTTPS_PROXY", std::nullopt},
                                   {"FINNHUB_KEY", std::nullopt},
                                   {"TRADIER_TOKEN", std::nullopt},
                                   {"NO_COLOR", "1"},
                                   {"QUORVEX_SEC_URL", sec.server.base()},
                                   {"QUORVEX_SEC_DATA_URL", sec.server.base()}};
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::HttpServer::closedPort());
    for (const char* name : {"QUORVEX_FINNHUB_URL", "QUORVEX_TRADIER_URL", "QUORVEX_YAHOO_URL",
                             "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_CHIMEBOX_URL"})
      env.push_back({name, closed});
    ProgramRun r = testsupport::runProgram(fs::path(QUORVEX_BIN_DIR) / "quorvex", args, dir.path() / "run", env);
    r.out = withoutRunDetails(r.out, dir.path());
    r.err = withoutRunDetails(r.err, dir.path());
    return r;
  }

  EdgarService sec;
};

TEST_F(LocaleWords, AnswerUnderEveryLocaleAsUnderCUtf8) {
  const fs::path& locales = testsupport::madeLocales();
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    const ProgramRun reference = run(row, "C.UTF-8", locales);
    const std::string said = reference.out + reference.err;
    EXPECT_EQ(reference.status, row.status) << said;
    for (const auto& text : row.shows) EXPECT_NE(said.find(text), std::string::npos) << text << " in:\n" << said;
    for (const auto& text : row.never) EXPECT_EQ(said.find(text), std::string::npos) << text << " in:\n" << said;
    // Every locale at once: each run has its own data directory.
    std::vector<std::pair<std::string, std::future<ProgramRun>>> runs;
    for (const std::string& lang : testsupport::madeLocaleNames())
      runs.emplace_back(lang, std::async(std::launch::async, [&, lang] { return run(row, lang, locales); }));
    for (auto& [lang, pending] : runs) {
      SCOPED_TRACE("LANG=" + lang);
      const ProgramRun r = pending.get();
      EXPECT_EQ(r.status, reference.status);
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(r.err, reference.err);
    }
  }
}

// The log lines shown at the prompt name their level in the logger's words ("info", "warning")
// under every locale.
TEST_F(LocaleWords, LogLinesAtThePromptNameTheirLevelAlike) {
  std::vector<std::string> langs = {"C.UTF-8"};
  for (const std::string& made : testsupport::madeLocaleNames()) langs.push_back(made);
  for (const std::string& lang : langs) {
    SCOPED_TRACE("LANG=" + lang);
    const testsupport::ScratchDir dir;
    testsupport::ConsoleStart how = testsupport::consoleStart(testsupport::ConsoleInput::terminal);
    how.noOutsideService = true;
    how.env = {{"LANG", lang},
               {"LC_ALL", std::nullopt},
               {"LC_CTYPE", std::nullopt},
               {"LOCPATH", testsupport::madeLocales().string()}};
    testsupport::RunningConsole console(how, dir.path());
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.waitFor("> ")) << console.output();
    console.send("math + 1 2\r");
    EXPECT_TRUE(console.waitFor(" info    [+ 1 2]: 3.0000\n")) << console.output();
    console.send("math\r");
    EXPECT_TRUE(console.waitFor(" warning [math] No expression provided!\n")) << console.output();
    // Ctrl-D at the prompt once it stands again: a key typed ahead while the terminal is between
    // modes is not what this test is about.
    EXPECT_TRUE(console.waitFor("'success': False}")) << console.output();
    EXPECT_TRUE(console.waitFor("> ")) << console.output();
    console.send("\x04");  // Ctrl-D leaves
    EXPECT_EQ(console.finish(), 0) << console.output();
  }
}

}  // namespace locale_words
}  // namespace
