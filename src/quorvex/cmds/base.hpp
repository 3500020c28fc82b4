#pragma once
// The command base and the registry of command classes.
//
// A command is a class derived from IOp, one module a command:
//
//   struct IOpQuotesAdd : IOp {
//     std::vector<std::string> symbols;
//     std::vector<DArg> argmap() override {
//       return {DArg("*symbols", &IOpQuotesAdd::symbols).convert(expand_symbols)};
//     }
//     boost::asio::awaitable<Value> run() override;
//   };
//
//   void load() { command<IOpQuotesAdd>({"add"}, "Add live quotes ..."); }
//
// Registration is explicit: each command module has a load() that the module index runs once
// (see modules.hpp). `command` records the class (its name, words, category, help text and
// source file) in COMMAND_REGISTRY, in registration order. The category is the module's package
// in the command list (command_list.inc), which is the folder of its source file (quotes,
// orders, utilities, ...).
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "hobkit/dispatch.hpp"
#include "hobkit/value.hpp"
#include "quorvex/host/tasks.hpp"

namespace ib {
class BrokerClient;
}
namespace quorvex::host {
class State;
class Cache;
}  // namespace quorvex::host

namespace quorvex::cmds {

using hobkit::Value;
using hobkit::dispatch::DArg;
using hobkit::dispatch::Failure;
using hobkit::dispatch::errorResult;
using hobkit::dispatch::failWithError;
using hobkit::dispatch::OpClass;

// The host objects a command borrows for one run.
struct OpContext {
  host::State* state = nullptr;
  ib::BrokerClient* ib = nullptr;
  host::Cache* cache = nullptr;
};

class IOp : public hobkit::dispatch::Op {
 public:
  // Set by the dispatcher before the arguments bind; owned by the host.
  host::State* state = nullptr;
  ib::BrokerClient* ib = nullptr;
  host::Cache* cache = nullptr;

  // Runs another command line through the same dispatcher and yields that command's result;
  // its errors reach the caller. The text splits at blanks; a double-quoted part is one word.
  // The awaitable is lazy: awaited alone, or handed to hobkit::dispatch::gather with others.
  boost::asio::awaitable<Value> runoplive(std::string word, std::string text);
  // The same for a line whose success the command's own stands on (an order it places through
  // `buy`): a failure of that line, logged where it happened, ends the caller with
  // hobkit::dispatch::LineFailed instead of answering its failure data.
  boost::asio::awaitable<Value> runopliveOrFail(std::string word, std::string text);

  // Starts `job` as a named recurring host task of the state (see host::BGSchedule); gives
  // the task's record. The task belongs to the host from then on.
  host::HostTaskInfo task_create(std::string name, host::RecurringJob job, host::BGSchedule schedule);

  // The rows of the command overview (detailed: with source file and description) and of the
  // commands grouped by source file, as `meta` prints them.
  boost::asio::awaitable<Value> get_command_listing(bool detailed = false);
  boost::asio::awaitable<Value> get_files_listing();
};

// The registered command classes, in registration order.
using Registry = std::vector<std::shared_ptr<const OpClass>>;
Registry& COMMAND_REGISTRY();

namespace detail {
std::string className(const std::type_info& type);        // "IOpQuotesAdd", without namespaces
std::string categoryOf(std::string_view sourceFile);      // the file's folder name

// The category of a class registered now: the package of the command module whose load() is
// running (its line in the command list), else the folder of the class's source file (a class
// made outside a module load, as tests make them).
std::string categoryFor(std::string_view sourceFile);

// Marks the package of the command module that the module index is loading, for its lifetime
// (empty for a module outside the command list).
class LoadingPackage {
 public:
  explicit LoadingPackage(std::string_view package);
  ~LoadingPackage();
  LoadingPackage(const LoadingPackage&) = delete;
  LoadingPackage& operator=(const LoadingPackage&) = delete;

 private:
  std::string_view previous_;
};
}  // namespace detail

// The descriptor `command` records; tests make their own registries from these.
template <typename T>
std::shared_ptr<const OpClass> makeOpClass(std::vector<std::string> names, std::string help,
                                           std::source_location where = std::source_location::current()) {
  static_assert(std::is_base_of_v<IOp, T>, "a command class derives from IOp");
  auto c = std::make_shared<OpClass>();
  c->name = detail::className(typeid(T));
  c->names = std::move(names);
  c->sourceFile = where.file_name();
  c->category = detail::categoryFor(c->sourceFile);
  c->help = std::move(help);
  c->factory = []() -> std::unique_ptr<hobkit::dispatch::Op> { return std::make_unique<T>(); };
  return c;
}

// Registers a command class under its words (primary word first, then aliases). Call it from
// the module's load(), so that the recorded source file is the module's.
template <typename T>
void command(std::vector<std::string> names, std::string help,
             std::source_location where = std::source_location::current()) {
  COMMAND_REGISTRY().push_back(makeOpClass<T>(std::move(names), std::move(help), where));
}

// ---- what `meta` and the listings show of a class

// The first line of the help text: the whole text trimmed at both ends, up to the first line
// feed; empty for an empty text.
std::string firstHelpLine(std::string_view help);
// That line cut to 80 characters followed by "..." when longer.
std::string description(std::string_view help);
// The class's source file relative to `cwd` (the working directory by default), "/" between
// components, comparing components as written; "unknown" when it does not lie under it.
std::string sourceFileText(const OpClass& cls);
std::string sourceFileText(const OpClass& cls, std::string_view cwd);

// Rows of the overview ("Category", "Command", "Aliases", "Class", and in the detailed view
// "File", "Description"), sorted by category then class name, ties in registration order.
Value commandListingRows(const Registry& registry, bool detailed);
// Rows of the file table ("File", "Command", "Class", "Category"), files in text order.
Value filesListingRows(const Registry& registry);

}  // namespace quorvex::cmds
