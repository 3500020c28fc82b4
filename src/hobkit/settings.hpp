#pragma once
// Every setting the programs read, in one place: the environment variables (the table in
// settings.cpp lists each one, what it sets and when it is read) and the console's command-line
// options. Nothing else in the sources reads the environment.
//
// Three kinds of reading:
//   - at start: main reads the options and the variables they fall back on into a Settings
//     value once and hands what the host needs down through its options;
//   - once: a process-wide fact (the log's colour, the local and display zones) read at its first
//     use and kept for the life of the process;
//   - at each use: access tokens, service addresses and the values a command reads anew at each
//     run, so that a change takes effect at the next request or command.
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hobkit::settings {

// When a variable is read.
enum class Read {
  atStart,  // by main, into the Settings value
  once,     // at the first use, then kept for the process
  eachUse,  // anew at every request or command that needs it
};

// One row of the table: a variable, what it sets and when it is read. A variable read in two
// ways (the data directory at start and by daylevels at each run) has a row for each.
struct Variable {
  std::string_view name;
  std::string_view sets;
  Read read = Read::eachUse;
};

// The table of every environment variable the programs read.
std::span<const Variable> variables();

// Whether `name` is in the table.
bool listed(std::string_view name);

// The variable's value as it is now; nothing when it is unset (a variable set to the empty text
// gives the empty text). A name that is not in the table is refused with std::logic_error: every
// variable the programs read is listed.
std::optional<std::string> value(std::string_view name);

// The variable's value as it is now; the empty text when it is unset.
std::string text(std::string_view name);

// What the console's command line and the variables it falls back on set, read once at start.
struct Settings {
  std::vector<std::string> lines;           // -c LINE, in the order given: run them, then exit
  std::filesystem::path dataDir;            // --data-dir, else $QUORVEX_DATA_DIR, else $HOME/.quorvex
  int clientId = 0;                         // --client-id
  bool startingBook = true;                 // off with --empty-account: the account opens flat
  std::vector<std::string> skippedModules;  // --skip-module NAME, each one given
  bool help = false;                        // -h or --help: show usage() and exit
};

// A command line the console refuses; what() says what was wrong in one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the console's options (`args` without the program's name) in order. Throws UsageError
// for an unknown option, an unexpected argument or an option without its value, also when -h or
// --help (which set `help`) came first. The data directory's default is read from the environment
// here.
Settings fromCommandLine(std::span<const char* const> args);

// The console's --help text: every option and what it sets.
std::string_view usage();

}  // namespace hobkit::settings
