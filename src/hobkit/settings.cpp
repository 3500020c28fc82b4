/*
 * Looks up environment variables through a fixed table and parses the console's arguments into a
 * Settings value. Lookups pass through value(), which checks the name against the table before it
 * asks the environment. fromCommandLine walks the arguments once, left to right, and throws at the
 * first one it cannot take. It turns to the environment only after that walk, and only for a data
 * directory the arguments did not give.
 */
#include "hobkit/settings.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace hobkit::settings {

namespace {

// Every environment variable the programs read. A new one is added here, or value() refuses it.
constexpr std::array kVariables{
    // Read by main into the Settings value.
    Variable{"QUORVEX_DATA_DIR", "the data directory (cache, prompt history, data files) when --data-dir is not given",
             Read::atStart},
    Variable{"HOME", "the data directory ~/.quorvex when neither --data-dir nor QUORVEX_DATA_DIR gives one",
             Read::atStart},
    // Read by the C library as main sets the character type (hobkit::text::setCharacterType), the
    // first set one of the three; UTF-8 where it names C, POSIX or a locale the machine lacks.
    Variable{"LC_ALL", "the character type the line editor reads and counts typed text by", Read::atStart},
    Variable{"LC_CTYPE", "the character type, when LC_ALL is unset or empty", Read::atStart},
    Variable{"LANG", "the character type, when LC_ALL and LC_CTYPE are unset or empty", Read::atStart},

    // Process-wide facts, read at their first use.
    Variable{"NO_COLOR", "set and not empty: log lines and the quote list without colour", Read::once},
    Variable{"TZ", "the console's local zone: log stamps and the machine's today (else the machine's zone)",
             Read::once},
    Variable{"QUORVEX_TIMEZONE", "the zone times are displayed in (America/New_York when unset or blank)",
             Read::once},

    // Read anew at each request or command.
    Variable{"QUORVEX_DATA_DIR", "daylevels: the directory whose bardb folder takes the bar tables "
                                 "(else the console's data directory)",
             Read::eachUse},
    Variable{"QUORVEX_TIMEZONE", "calendar: the user's zone (America/New_York when unset; set but empty counts as set)",
             Read::eachUse},
    Variable{"QUORVEX_EXCHANGE", "calendar: the exchange calendar's code (NYSE when unset)", Read::eachUse},
    Variable{"FINNHUB_KEY", "the Finnhub access token, never stored (unset or empty: no request is made)",
             Read::eachUse},
    Variable{"QUORVEX_FINNHUB_URL", "the Finnhub service's base address", Read::eachUse},
    Variable{"TRADIER_TOKEN", "the Tradier access token (unset or empty: the simulated market's open interest)",
             Read::eachUse},
    Variable{"QUORVEX_TRADIER_URL", "the Tradier service's base address", Read::eachUse},
    Variable{"QUORVEX_TRADIER_TIMEOUT_MS", "each phase's time-out of a Tradier request, in milliseconds",
             Read::eachUse},
    Variable{"QUORVEX_YAHOO_URL", "the Yahoo Finance query service's base address", Read::eachUse},
    Variable{"QUORVEX_YAHOO_COOKIE_URL", "the Yahoo Finance cookie service's base address", Read::eachUse},
    Variable{"HTTPS_PROXY", "earnings and flow-meter: the HTTP proxy of the Yahoo Finance client (set and not empty)",
             Read::eachUse},
    Variable{"QUORVEX_SEC_URL", "the SEC EDGAR archive's base address", Read::eachUse},
    Variable{"QUORVEX_SEC_DATA_URL", "the SEC EDGAR data service's base address", Read::eachUse},
    Variable{"TERM", "the terminal's type: unset, empty or dumb, no colour (log lines, the quote list), and the "
                     "quote list lays out the line being typed in one row, as the line editor (which reads it "
                     "too) scrolls it sideways",
             Read::eachUse},
    Variable{"QUORVEX_CHIMEBOX_URL", "the announcement service's base address, read as each client is made",
             Read::eachUse},
};

// Kept by hand, apart from the parser: an option added to or changed in fromCommandLine, or a new
// fallback in defaultDataDir, has to be written here as well.
constexpr std::string_view kUsage = R"(usage: quorvex [options]

The quorvex trading console, on the simulated broker.

options:
  -c LINE            run the command line LINE without a prompt, then exit;
                     may be given several times: the lines run in order
  --data-dir DIR     directory of the cache, the prompt history and data files
                     (default: $QUORVEX_DATA_DIR, else ~/.quorvex)
  --client-id N      the broker client id of this console (default 0)
  --empty-account    open the simulated account flat, with cash only (by default
                     it holds stocks, options, a futures option and a future)
  --skip-module NAME do not load the command module NAME at start; the console
                     loads quorvex.cmds.quotes.fundamental (fundamental, fund),
                     which the command table leaves out
  -h, --help         show this text and exit

At the prompt: Tab completes command words, Ctrl-C stops the running command,
Ctrl-D leaves. "meta" lists every command.
)";

// Because text() gives the empty string for unset and empty alike, a variable set to nothing falls
// through to the next choice. With neither variable usable the result is relative, so it depends
// on the working directory.
std::filesystem::path defaultDataDir() {
  if (std::string dir = text("QUORVEX_DATA_DIR"); !dir.empty()) return dir;
  if (std::string home = text("HOME"); !home.empty()) return std::filesystem::path(home) / ".quorvex";
  return ".quorvex";
}

}  // namespace

// The table has static storage, so the span stays valid for the life of the process.
std::span<const Variable> variables() { return kVariables; }

bool listed(std::string_view name) {
  // A name with two rows, such as QUORVEX_TIMEZONE, matches at its first. That is enough here,
  // since only presence counts; the row's Read kind is not checked against how the caller uses the
  // variable.
  for (const Variable& v : kVariables)
    if (v.name == name) return true;
  return false;
}

std::optional<std::string> value(std::string_view name) {
  // Checked before the environment is asked, so a forgotten table row shows at the first lookup
  // even on a machine where the variable is unset.
  if (!listed(name)) throw std::logic_error(fmt::format("environment variable {} is not in the settings table", name));
  // getenv needs a terminated string, which a string_view does not promise; the temporary copy
  // lives until the call has returned.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  // Copied at once, because the storage behind getenv's pointer may change when the environment is
  // modified.
  return std::string(v);
}

// For callers to whom unset and empty mean the same; those that must tell them apart use value().
std::string text(std::string_view name) { return value(name).value_or(std::string()); }

Settings fromCommandLine(std::span<const char* const> args) {
  Settings out;
  std::optional<std::filesystem::path> dataDir;
  // valueOf may advance i past an option's value, so the loop's own step then lands on the next
  // option.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An option's value: after "=" in the same argument, else the next argument (none at the end).
    auto valueOf = [&](std::string_view name) -> const char* {
      // For --data-dir=/x the prefix is 11 characters long, and the returned pointer starts at
      // "/x" inside the argument itself. Nothing is copied, and the text ends where the argument
      // does.
      const std::string prefix = std::string(name) + "=";
      if (arg.starts_with(prefix)) return args[i] + prefix.size();
      if (i + 1 >= args.size()) return nullptr;
      // The next argument is taken whatever it looks like, so a value that starts with '-' is not
      // mistaken for an option.
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      out.help = true;  // the rest is read all the same: a stray word is refused, not ignored
    } else if (arg == "-c") {
      const char* line = valueOf("-c");
      // Only a missing value is refused: -c "" adds an empty line. The branch matches -c alone, so
      // -c=LINE ends up as an unknown option.
      if (!line) throw UsageError("-c needs a command line");
      out.lines.emplace_back(line);
    } else if (arg == "--data-dir" || arg.starts_with("--data-dir=")) {
      const char* dir = valueOf("--data-dir");
      if (!dir || !*dir) throw UsageError("--data-dir needs a directory");
      // A repeated --data-dir replaces the earlier one, as a repeated --client-id does, whereas -c
      // and --skip-module collect their values.
      dataDir = dir;
    } else if (arg == "--client-id" || arg.starts_with("--client-id=")) {
      const char* id = valueOf("--client-id");
      // The empty value is caught here because strtol would read it as 0 and leave end at the
      // terminator, which the check below accepts.
      if (!id || !*id) throw UsageError("--client-id needs a client id, a whole number from 0 to 2147483647");
      char* end = nullptr;
      const long n = std::strtol(id, &end, 10);
      // A non-zero *end means text was left over: "12x" stops at 'x' and is refused. The upper
      // limit is the largest 32-bit int, so the cast below keeps the value.
      if (*end || n < 0 || n > 2'147'483'647)
        throw UsageError(fmt::format("--client-id {}: a client id is a whole number from 0 to 2147483647", id));
      out.clientId = static_cast<int>(n);
    } else if (arg == "--empty-account") {
      out.startingBook = false;
    } else if (arg == "--skip-module" || arg.starts_with("--skip-module=")) {
      const char* name = valueOf("--skip-module");
      if (!name || !*name) throw UsageError("--skip-module needs a module name");
      out.skippedModules.emplace_back(name);
    } else {
      // The first character only picks the wording: "-x" is an unknown option, while "x" or an
      // empty argument is an unexpected argument.
      throw UsageError(
          fmt::format("{} '{}'", arg.starts_with('-') ? "unknown option" : "unexpected argument", arg));
    }
  }
  // The optional tells "not given" from any path, so the variables are consulted only without
  // --data-dir. This runs after --help too, which leaves dataDir filled in whenever the function
  // returns.
  out.dataDir = dataDir ? *dataDir : defaultDataDir();
  return out;
}

std::string_view usage() { return kUsage; }

}  // namespace hobkit::settings
