/*
 * Keeps the process-wide list of command classes, works out each class's name and category as it
 * is registered, and turns the list into rows for the listings. A category comes from a package
 * marker held while a module loads, or else from the source folder, so the marker must be in place
 * before a class is described. The command base's helpers hand nested command lines to the
 * dispatcher and recurring jobs to the host state. Both listings read the registry when awaited
 * and share the same source path logic.
 */
#include "quorvex/cmds/base.hpp"

#include "hobkit/pytext.hpp"
#include "quorvex/host/state.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvex::cmds {

namespace fs = std::filesystem;

// The local static is built on first call, so registration works however early it runs. Callers
// get the live list, not a copy.
Registry& COMMAND_REGISTRY() {
  static Registry registry;
  return registry;
}

namespace detail {

std::string className(const std::type_info& type) {
  std::string full = hobkit::dispatch::detail::demangle(type);
  // Drop the namespaces ("quorvex::cmds::quotes::IOpQuotesAdd" -> "IOpQuotesAdd"); template
  // arguments, should there be any, keep theirs.
  std::size_t angle = full.find('<');
  // Searching back from the first '<' ignores any "::" inside template arguments: "a::Box<b::C>"
  // gives "Box<b::C>". Without a '<' the search covers the whole name.
  std::size_t cut = full.rfind("::", angle);
  return cut == std::string::npos ? full : full.substr(cut + 2);
}

std::string categoryOf(std::string_view sourceFile) {
  return fs::path(sourceFile).parent_path().filename().string();
}

namespace {
// A non-owning view shared by the whole process: the package text must outlive the guard that set
// it.
std::string_view loadingPackage;
}

std::string categoryFor(std::string_view sourceFile) {
  return loadingPackage.empty() ? categoryOf(sourceFile) : std::string(loadingPackage);
}

// The old value is saved before the overwrite, so nested loads each get their own package back
// when the inner guard ends.
LoadingPackage::LoadingPackage(std::string_view package) : previous_(loadingPackage) { loadingPackage = package; }

LoadingPackage::~LoadingPackage() { loadingPackage = previous_; }

}  // namespace detail

// Not a coroutine itself, so a missing dispatcher throws at the call, before anything is awaited.
boost::asio::awaitable<Value> IOp::runoplive(std::string word, std::string text) {
  if (!dispatcher()) throw std::logic_error("runoplive: this command was not made by a dispatcher");
  return dispatcher()->runoplive(*this, std::move(word), std::move(text));
}

boost::asio::awaitable<Value> IOp::runopliveOrFail(std::string word, std::string text) {
  if (!dispatcher()) throw std::logic_error("runopliveOrFail: this command was not made by a dispatcher");
  return dispatcher()->runopliveOrFail(*this, std::move(word), std::move(text));
}

host::HostTaskInfo IOp::task_create(std::string name, host::RecurringJob job, host::BGSchedule schedule) {
  if (!state) throw std::logic_error("task_create: this command has no host state");
  return state->task_create(std::move(name), std::move(job), schedule);
}

boost::asio::awaitable<Value> IOp::get_command_listing(bool detailed) {
  co_return commandListingRows(COMMAND_REGISTRY(), detailed);
}

boost::asio::awaitable<Value> IOp::get_files_listing() { co_return filesListingRows(COMMAND_REGISTRY()); }

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The error_code overload avoids a throw; an empty result makes every file show as "unknown".
std::string currentDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

std::string firstHelpLine(std::string_view help) {
  while (!help.empty() && isBlank(help.front())) help.remove_prefix(1);
  while (!help.empty() && isBlank(help.back())) help.remove_suffix(1);
  return std::string(help.substr(0, help.find('\n')));
}

std::string description(std::string_view help) {
  std::string line = firstHelpLine(help);
  if (hobkit::pytext::charCount(line) <= 80) return line;
  // The cut is counted in characters but made at a byte offset, so an 81-character line becomes 80
  // characters plus the dots.
  return line.substr(0, hobkit::pytext::bytesOfFirst(line, 80)) + "...";
}

std::string sourceFileText(const OpClass& cls, std::string_view cwd) {
  try {
    fs::path file(cls.sourceFile);
    fs::path base(cwd);
    if (cls.sourceFile.empty() || cwd.empty() || !file.is_absolute() || !base.is_absolute()) return "unknown";
    // Purely textual, with no disk access or symlink resolution: "/w/app/x/../a.cpp" under
    // "/w/app" gives "a.cpp".
    fs::path rel = file.lexically_normal().lexically_relative(base.lexically_normal());
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return "unknown";
    return rel.generic_string();
  } catch (...) {
    // One unusable path costs only its own cell, not the whole listing.
    return "unknown";
  }
}

std::string sourceFileText(const OpClass& cls) { return sourceFileText(cls, currentDir()); }

Value commandListingRows(const Registry& registry, bool detailed) {
  std::vector<const OpClass*> classes;
  for (const auto& c : registry) classes.push_back(c.get());
  std::stable_sort(classes.begin(), classes.end(), [](const OpClass* a, const OpClass* b) {
    if (a->category != b->category) return a->category < b->category;
    return a->name < b->name;
  });
  std::string cwd = currentDir();
  Value rows = Value::array();
  for (const OpClass* c : classes) {
    Value row = Value::object();
    row["Category"] = c->category;
    row["Command"] = c->names.empty() ? std::string() : c->names.front();
    std::string aliases;
    // Names {"add", "a", "q"} give Command "add" and Aliases "a, q".
    if (c->names.size() > 1)
      aliases = fmt::format("{}", fmt::join(c->names.begin() + 1, c->names.end(), ", "));
    row["Aliases"] = aliases;
    row["Class"] = c->name;
    if (detailed) {
      row["File"] = sourceFileText(*c, cwd);
      row["Description"] = description(c->help);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Value filesListingRows(const Registry& registry) {
  std::string cwd = currentDir();
  std::map<std::string, Value> byFile;  // ordered by file text
  for (const auto& c : registry) {
    Value record = Value::object();
    record["Command"] = fmt::format("{}", fmt::join(c->names, ", "));
    record["Class"] = c->name;
    record["Category"] = c->category;
    Value& list = byFile[sourceFileText(*c, cwd)];
    // A file's first record finds the null value the map just created, which must become an array
    // before the append.
    if (list.is_null()) list = Value::array();
    list.push_back(std::move(record));
  }
  Value rows = Value::array();
  for (auto& [file, records] : byFile) {
    for (auto& r : records) {
      Value row = Value::object();
      row["File"] = file;
      row["Command"] = std::move(r["Command"]);
      row["Class"] = std::move(r["Class"]);
      row["Category"] = std::move(r["Category"]);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace quorvex::cmds
