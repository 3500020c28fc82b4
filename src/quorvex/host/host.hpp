#pragma once
// Host: what the console runs on, and what command tests build. It owns the event loop, the
// broker client, the persistent cache, the state, the dispatcher and the rule template manager,
// and lends the state, broker and cache to every command it runs.
//
// The commands sit above the host: it names none of them. It gets its command table, and the
// way its commands borrow its objects, through a CommandSet that the command side fills in.
// It knows its broker only as an ib::BrokerClient, made by whoever makes the host (the program
// hands it the simulated broker; a test may hand it a scripted one).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "dealwire/whenrule_manager.hpp"
#include "hobkit/dispatch.hpp"
#include "hobkit/value.hpp"
#include "hobkit/writer.hpp"
#include "ib/broker_client.hpp"
#include "quorvex/host/cache.hpp"
#include "quorvex/host/clock.hpp"
#include "quorvex/host/dispatcher.hpp"
#include "quorvex/host/state.hpp"

namespace quorvex::host {

// What a host needs of its commands.
struct CommandSet {
  // Loads the command table (once per process); the first thing a host does.
  std::function<void()> load;
  // The table the host's dispatcher answers: the command table with the classes of the command
  // modules `modules` added, each loaded by name first. Throws for a module that cannot load.
  std::function<hobkit::dispatch::CmdTable(const std::vector<std::string>& modules)> table;
  // What the dispatcher does to every command it makes, before its arguments bind: lends it the
  // host's state, broker and cache.
  std::function<hobkit::dispatch::Dispatch::Prepare(State&, ib::BrokerClient&, Cache&)> lend;
};

// Makes the host's broker client on the host's event loop; called once, as the host starts.
using BrokerMaker = std::function<std::unique_ptr<ib::BrokerClient>(boost::asio::io_context&)>;

struct HostOptions {
  std::filesystem::path dataDir;  // holds the cache file (made when missing)
  int clientId = 0;
  Clock clock;                    // the system clock unless replaced
  // The broker, handed in by whoever makes the host (the program: the simulated broker, on the
  // same clock). A host without one is refused.
  BrokerMaker broker;
  // Command modules the host loads by name besides the command table, whose words its
  // dispatcher answers too (the console: quorvex.cmds.quotes.fundamental).
  std::vector<std::string> modules;
  // The commands its dispatcher runs, handed in by whoever makes the host (the program's own:
  // quorvex::cmds::programCommands()). A host without them is refused.
  CommandSet commands;
};

// The host's event loop: an io_context that can destroy what still waits on it while the
// objects those waits refer to are there (an io_context does so only in its own destructor,
// after the members declared beside it).
class Loop : public boost::asio::io_context {
 public:
  // Destroys every handler still queued or waiting on the loop, the frames of coroutines that
  // never ended among them; the loop runs nothing afterwards.
  void destroyPending() { shutdown(); }
};

class Host {
 public:
  // Loads the command table (commands.load), opens the cache (CacheError naming the file when
  // it is not a database) and makes the broker (options.broker). std::invalid_argument when the
  // options lack the commands or the broker, or the broker maker makes none.
  explicit Host(HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  boost::asio::io_context& io() { return io_; }
  ib::BrokerClient& broker() { return *broker_; }
  Cache& cache() { return *cache_; }
  State& state() { return *state_; }
  Dispatcher& dispatch() { return *dispatch_; }
  // The rule template manager, made with the host over the state's rule runtime
  // (state().whenruleRuntime as it is then) and kept for the host's life: the templates it
  // registers and the instances it loads go into the same runtime as the rules of `whenrule`.
  dealwire::whenrule_templates::WhenRuleMultiTemplateManager& templates() { return *templates_; }
  const HostOptions& options() const { return options_; }

  // Runs one command line to its end on the loop (this thread) and gives its result; null for
  // an unknown word, bad arguments or a failed command (reported on the log).
  hobkit::Value run(std::string_view line);

  // Runs an awaitable to its end on the loop and gives its value (rethrows its exception).
  template <typename T>
  T wait(boost::asio::awaitable<T> work);

  // Runs the handlers that are ready, without blocking.
  void poll();

  // Stops every run still going on the loop: the lines that `expand`, `alias`, `fast` and
  // `evict` left going when one of theirs failed, host tasks (`reporter`, the scale-in routine),
  // rule firings and scheduled events, each as a stopped line is stopped (its guards close its
  // subscriptions, the scale-in routine cancels its order), and runs the loop until they have
  // ended, at most kStopBound; meanwhile no new run starts. Gives how many runs were stopped.
  // The console calls it as it leaves; the host as it goes, before its members do.
  std::size_t stopRuns();
  static constexpr std::chrono::seconds kStopBound{10};

 private:
  void runUntil(const bool& done);

  HostOptions options_;
  Loop io_;  // declared first: destroyed after everything that uses it
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<ib::BrokerClient> broker_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Dispatcher> dispatch_;
  std::unique_ptr<dealwire::whenrule_templates::WhenRuleMultiTemplateManager> templates_;
};

template <typename T>
T Host::wait(boost::asio::awaitable<T> work) {
  bool done = false;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    runUntil(done);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    runUntil(done);
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// The live quote list as the console shows it above its prompt: one line per row of the
// displayed list (the rows ":N" names), each at most `width` columns on screen:
//   ":0   AAPL      187.25 x 187.27      last     187.26    +0.52%"
// Narrower, the rows drop padding first (figures aligned in the columns the widest of them
// takes, then single blanks), then whole columns: bid x ask, the change, the word "last", the last
// price, the name. No figure is ever shown cut; the rows keep their columns one under another.
// With `colour`, each row is drawn in the style that tintset chose (State::toolbarStyle: words
// such as "bg:ansiblue", "fg:#ff8800", "red", "bold"; words it does not know are passed over):
// the row's text between the style's escape sequence and the one that resets it. A name holds
// its control characters written out ("\x1b"), and takes the columns of that form.
std::vector<hobkit::writer::Shown> quoteListRows(const State& state, std::size_t width, bool colour = false);
// The same rows as the bytes that go to the terminal.
std::vector<std::string> quoteListLines(const State& state, std::size_t width, bool colour = false);

}  // namespace quorvex::host
