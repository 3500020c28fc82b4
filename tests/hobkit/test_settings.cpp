/*
 * Checks the settings reader from both ends: the table of environment variables it may read, and
 * the command line that falls back on some of them. The first tests walk the table itself, so a
 * new row is covered without a change here, and names outside it must be refused. The command-line
 * test is driven by a list of cases, each fixing QUORVEX_DATA_DIR and HOME before parsing, and
 * expects either an exact error text or the resulting settings. Environment variables belong to
 * the whole process, so each test that depends on one puts it into a known state first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hobkit/settings.hpp"
#include "hobkit/text.hpp"
#include "support/scoped_env.hpp"

namespace settings = hobkit::settings;
using testsupport::ScopedEnv;

// The table is the list of every variable: each row names one, says what it sets, and no two rows
// say the same thing about the same variable.
TEST(Settings, TheTableNamesEachVariableWithWhatItSetsOncePerWayOfReading) {
  // Keyed by name and way of reading together: QUORVEX_DATA_DIR may stand in two rows, once as
  // atStart and once as eachUse, but the same pair twice makes emplace report false.
  std::set<std::pair<std::string, settings::Read>> seen;
  for (const auto& v : settings::variables()) {
    SCOPED_TRACE(std::string(v.name));
    // The character loop below would pass without checking anything on an empty name, so that case
    // is ruled out first.
    ASSERT_FALSE(v.name.empty());
    for (unsigned char c : v.name) EXPECT_TRUE(hobkit::text::isAsciiUpper(c) || hobkit::text::isAsciiDigit(c) || c == '_');
    EXPECT_FALSE(v.sets.empty());
    EXPECT_TRUE(seen.emplace(std::string(v.name), v.read).second) << "listed twice";
    EXPECT_TRUE(settings::listed(v.name));
  }
  // Tokens and service addresses are read at each request, so a change takes effect at the next.
  for (const char* name : {"FINNHUB_KEY", "TRADIER_TOKEN", "QUORVEX_FINNHUB_URL", "QUORVEX_TRADIER_URL",
                           "QUORVEX_YAHOO_URL", "QUORVEX_YAHOO_COOKIE_URL", "QUORVEX_SEC_URL", "QUORVEX_SEC_DATA_URL",
                           "QUORVEX_CHIMEBOX_URL", "QUORVEX_EXCHANGE", "HTTPS_PROXY"})
    EXPECT_TRUE(seen.contains({name, settings::Read::eachUse})) << name;
  EXPECT_TRUE(seen.contains({"QUORVEX_DATA_DIR", settings::Read::atStart}));
  EXPECT_TRUE(seen.contains({"QUORVEX_DATA_DIR", settings::Read::eachUse}));
}

// A variable that is not in the table is never read: the name is refused, whether it is set or not.
TEST(Settings, AVariableNotInTheTableIsRefused) {
  // Really set in the environment, so the refusal below can't be put down to the variable being
  // missing. The last two names in the list differ from a listed one only by case or a trailing
  // blank: names must match exactly.
  ScopedEnv set{"QUORVEX_NOT_A_SETTING", "x"};
  for (const char* name : {"QUORVEX_NOT_A_SETTING", "PATH", "", "finnhub_key", "FINNHUB_KEY "}) {
    EXPECT_FALSE(settings::listed(name)) << name;
    EXPECT_THROW(settings::value(name), std::logic_error) << name;
    EXPECT_THROW(settings::text(name), std::logic_error) << name;
  }
}

// Every listed variable is read as it is at the moment of the call: unset, set but empty, set.
TEST(Settings, EachReadSeesTheVariableAsItIsNow) {
  for (const auto& v : settings::variables()) {
    const std::string name(v.name);
    SCOPED_TRACE(name);
    // Starts each row from unset, whatever environment the tests were launched in and whatever an
    // earlier row with the same name did.
    ScopedEnv env{name.c_str(), std::nullopt};
    // value() keeps unset (nullopt) apart from set but empty (""), while text() gives "" for both.
    EXPECT_EQ(settings::value(name), std::nullopt);
    EXPECT_EQ(settings::text(name), "");
    env.set("");
    EXPECT_EQ(settings::value(name), std::optional<std::string>(""));
    EXPECT_EQ(settings::text(name), "");
    env.set("first value");
    EXPECT_EQ(settings::value(name), std::optional<std::string>("first value"));
    env.set("second");
    EXPECT_EQ(settings::text(name), "second");
  }
}

namespace {

// The defaults from error onwards describe a run without options, so a row names just what
// differs. When error is not empty, the fields after it are not compared.
struct CommandLineCase {
  std::string what;
  // Options only, without the program's name in front: {"stray"} is refused for its first element.
  std::vector<const char*> args;
  std::optional<std::string> dataDirVar;  // QUORVEX_DATA_DIR (unset when absent)
  std::optional<std::string> home;        // HOME (unset when absent)
  // Expected: the error's text, or the settings.
  std::string error = {};
  std::vector<std::string> lines = {};
  std::string dataDir = {};
  int clientId = 0;
  bool startingBook = true;
  std::vector<std::string> skipped = {};
  bool help = false;
};

// Designated initializers must follow the order in which the fields are declared, so a field that
// is moved breaks these rows. The client id rows sit on both sides of the upper bound: 2147483647
// is accepted, 2147483648 refused. An empty HOME gives the relative ".quorvex", not "/.quorvex".
const std::vector<CommandLineCase> kCommandLines = {
    {.what = "no options: the data directory under HOME", .args = {}, .dataDirVar = {}, .home = "/h",
     .dataDir = "/h/.quorvex"},
    {.what = "QUORVEX_DATA_DIR before HOME", .args = {}, .dataDirVar = "/d", .home = "/h", .dataDir = "/d"},
    {.what = "an empty QUORVEX_DATA_DIR counts as unset", .args = {}, .dataDirVar = "", .home = "/h",
     .dataDir = "/h/.quorvex"},
    {.what = "neither variable: in the working directory", .args = {}, .dataDirVar = {}, .home = "",
     .dataDir = ".quorvex"},
    {.what = "--data-dir before both variables", .args = {"--data-dir", "/x"}, .dataDirVar = "/d", .home = "/h",
     .dataDir = "/x"},
    {.what = "every option, with = forms",
     .args = {"-c", "add AAPL", "--data-dir=/x", "--client-id=12", "--empty-account", "-c", "ls",
              "--skip-module=a.b", "--skip-module", "c.d"},
     .dataDirVar = {}, .home = "/h",
     .lines = {"add AAPL", "ls"}, .dataDir = "/x", .clientId = 12, .startingBook = false,
     .skipped = {"a.b", "c.d"}},
    {.what = "the largest client id", .args = {"--client-id", "2147483647"}, .dataDirVar = {}, .home = "/h",
     .dataDir = "/h/.quorvex", .clientId = 2147483647},
    {.what = "a -c line may look like an option", .args = {"-c", "--help"}, .dataDirVar = {}, .home = "/h",
     .lines = {"--help"}, .dataDir = "/h/.quorvex"},
    {.what = "help among other options", .args = {"-c", "ls", "--help", "--empty-account"}, .dataDirVar = {},
     .home = "/h", .lines = {"ls"}, .startingBook = false, .help = true},
    {.what = "an unknown option after help", .args = {"--help", "--bogus"}, .dataDirVar = {}, .home = "/h",
     .error = "unknown option '--bogus'"},
    {.what = "a stray word after help", .args = {"--help", "extra"}, .dataDirVar = {}, .home = "/h",
     .error = "unexpected argument 'extra'"},
    {.what = "-h", .args = {"-h"}, .dataDirVar = {}, .home = "/h", .help = true},
    {.what = "an unknown option before help", .args = {"--bogus", "-h"}, .dataDirVar = {}, .home = "/h",
     .error = "unknown option '--bogus'"},
    {.what = "a stray argument", .args = {"stray"}, .dataDirVar = {}, .home = "/h",
     .error = "unexpected argument 'stray'"},
    {.what = "-c at the end", .args = {"-c"}, .dataDirVar = {}, .home = "/h", .error = "-c needs a command line"},
    {.what = "an empty data directory", .args = {"--data-dir="}, .dataDirVar = {}, .home = "/h",
     .error = "--data-dir needs a directory"},
    {.what = "--data-dir at the end", .args = {"--data-dir"}, .dataDirVar = {}, .home = "/h",
     .error = "--data-dir needs a directory"},
    {.what = "--client-id at the end", .args = {"--client-id"}, .dataDirVar = {}, .home = "/h",
     .error = "--client-id needs a client id, a whole number from 0 to 2147483647"},
    {.what = "a client id that is no number", .args = {"--client-id", "7x"}, .dataDirVar = {}, .home = "/h",
     .error = "--client-id 7x: a client id is a whole number from 0 to 2147483647"},
    {.what = "a negative client id", .args = {"--client-id=-1"}, .dataDirVar = {}, .home = "/h",
     .error = "--client-id -1: a client id is a whole number from 0 to 2147483647"},
    {.what = "a client id too large", .args = {"--client-id", "2147483648"}, .dataDirVar = {}, .home = "/h",
     .error = "--client-id 2147483648: a client id is a whole number from 0 to 2147483647"},
    {.what = "an empty module name", .args = {"--skip-module="}, .dataDirVar = {}, .home = "/h",
     .error = "--skip-module needs a module name"},
};

}  // namespace

TEST(Settings, TheCommandLineAndTheVariablesItFallsBackOn) {
  for (const auto& c : kCommandLines) {
    SCOPED_TRACE(c.what);
    // Both variables are set or unset for every row, as a value left over from the shell would
    // change the expected directory.
    ScopedEnv dataDir{"QUORVEX_DATA_DIR", c.dataDirVar};
    ScopedEnv home{"HOME", c.home};
    if (!c.error.empty()) {
      // Caught by hand because the whole message is compared, not just the type. Any other
      // exception type leaves the test body and fails it.
      try {
        settings::fromCommandLine(c.args);
        // Reached only if nothing was thrown; it is not fatal, so the remaining rows still run.
        ADD_FAILURE() << "not refused";
      } catch (const settings::UsageError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const settings::Settings s = settings::fromCommandLine(c.args);
    EXPECT_EQ(s.help, c.help);
    EXPECT_EQ(s.lines, c.lines);
    // With help asked for, the directory is left unchecked, but the other fields still count: "-c
    // ls --help --empty-account" must yield the line "ls" and no starting book.
    if (!c.help) {
      EXPECT_EQ(s.dataDir.string(), c.dataDir);
    }
    EXPECT_EQ(s.clientId, c.clientId);
    EXPECT_EQ(s.startingBook, c.startingBook);
    EXPECT_EQ(s.skippedModules, c.skipped);
  }
}

// The help text tells every option the reader takes.
TEST(Settings, TheHelpTextNamesEveryOption) {
  // Searched as substrings, so the order and layout of the help text are free, but the placeholder
  // words such as LINE and DIR are pinned with their options.
  for (const char* option : {"-c LINE", "--data-dir DIR", "--client-id N", "--empty-account", "--skip-module NAME",
                             "-h, --help", "$QUORVEX_DATA_DIR"})
    EXPECT_NE(settings::usage().find(option), std::string_view::npos) << option;
}
