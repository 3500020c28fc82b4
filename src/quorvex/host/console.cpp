#include "quorvex/host/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/signals.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/line_editor.hpp"
#include "quorvex/host/live_block.hpp"
#include "quorvex/host/rules.hpp"
#include "quorvex/host/terminal_output.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;
namespace signals = hobkit::signals;
using hobkit::Value;
using terminal::show;

namespace {

constexpr auto kRefresh = std::chrono::seconds(1);

// Standard input as the event loop waits on it (and reads it, when piped). Waiting makes the
// descriptor non-blocking, and that flag belongs to the open file description: a terminal's is
// shared with standard output (whose writes would then fail half-way through long output) and
// with the shell that started the console (which would find its terminal non-blocking after the
// console ends). So a terminal is opened anew, a description of its own; anything else is
// waited on through a duplicate, and standard input's flags are put back when the console is
// done with it.
class Input {
 public:
  Input() {
    struct stat in {};
    if (::isatty(STDIN_FILENO) && ::fstat(STDIN_FILENO, &in) == 0) {
      const char* name = ::ttyname(STDIN_FILENO);
      const std::string own = name ? name : "";
      // Its own name first; /dev/tty (the controlling terminal) when it is the same terminal.
      for (const std::string& path : {own, std::string("/dev/tty")}) {
        if (path.empty()) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_rdev == in.st_rdev) {
          fd_ = fd;
          return;
        }
        ::close(fd);
      }
    }
    flags_ = ::fcntl(STDIN_FILENO, F_GETFL);
    fd_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  }
  // Hands the descriptor over (to an asio descriptor, which closes it).
  int release() { return std::exchange(fd_, -1); }
  // Puts standard input's flags back; call once the descriptor is closed.
  void restore() {
    if (flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags_);
    flags_ = -1;
  }
  ~Input() {
    if (fd_ >= 0) ::close(fd_);
    restore();
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

 private:
  int fd_ = -1;
  int flags_ = -1;  // standard input's flags, when the descriptor shares its description
};

hobkit::writer::Shown logLine(log::Level level, const std::string& message, bool colour) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  using hobkit::writer::Control;
  std::string on;
  if (colour) {
    switch (level) {
      case log::Level::warning: on = "33"; break;
      case log::Level::error:
      case log::Level::exception: on = "31"; break;
      case log::Level::trace:
      case log::Level::debug: on = "2"; break;
      default: break;
    }
  }
  // The same look as the logger's own console lines ("10:30:00.123 warning message").
  const std::string name = lower(log::levelName(level == log::Level::exception ? log::Level::error : level));
  hobkit::writer::Shown line = fmt::format("{:02}:{:02}:{:02}.{:03} ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  line += Control::colour(on);
  line += fmt::format("{:<7}", name);
  if (!on.empty()) line += Control::plain();
  line += " " + message + "\n";
  return line;
}


// What ended with the console, as its leave line says it: "stopped 2 runs still going; 1 active
// rule ends with the console"; either part alone when the other counts none.
std::string endedWithTheConsole(std::size_t runs, std::size_t rules) {
  std::string said;
  if (runs > 0) said = fmt::format("stopped {} run{} still going", runs, runs == 1 ? "" : "s");
  if (rules > 0)
    said += fmt::format("{}{} active {} with the console", said.empty() ? "" : "; ", rules,
                        rules == 1 ? "rule ends" : "rules end");
  return said;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Console::Impl {
  Host& host;
  std::thread::id loopThread = std::this_thread::get_id();

  // The line being run, and how to stop it.
  bool running = false;
  std::shared_ptr<asio::cancellation_signal> stop;
  std::size_t stopped = 0;  // lines stopped with Ctrl-C
  std::size_t unreadable = 0;  // reads of piped input that failed (not its end)
  // Ctrl-C without a prompt (-c lines, piped input) ends the run with 130, as a shell's does.
  static constexpr int kInterruptedStatus = 130;
  asio::posix::stream_descriptor* pipedIn = nullptr;  // piped input being read, if any
  // The console's reaction to its leave (leaveNow) has run: the prompt let go, the running line
  // stopped. Whether a leave is asked is the host's leave state alone (leave()).
  bool leaveTaken = false;
  // Held while the console is there: a leave posted to the loop does nothing once it is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // How long the running line's stop is awaited on a leave; past it the console leaves without
  // it.
  std::unique_ptr<asio::steady_timer> lineBound;

  // Terminal mode.
  bool tty = false;
  bool quit = false;
  std::unique_ptr<asio::steady_timer> refresh;
  // The quote list and the prompt at the bottom of the screen, and the line editor that draws
  // the prompt and reads the keys.
  LiveBlock block;
  LineEditor editor;

  static Impl* current;

  Impl(Host& h, std::filesystem::path history)
      : host(h),
        block([this](std::size_t width) -> std::optional<std::vector<hobkit::writer::Shown>> {
          if (editor.questionsOpen()) return std::nullopt;  // the menu sits right above its prompt
          return quoteListRows(host.state(), width, log::colourWanted());
        }),
        editor(h.io(), std::move(history), block) {
    host.dispatch().d.setShowResult([this](std::string_view, const Value& v) { write(hobkit::pytext::str(v) + "\n"); });
    hobkit::frame::setOutput([this](std::string_view text) { write(std::string(text)); });
    hobkit::writer::onOutputFailure([this] { loseOutput(); });
    host.dispatch().d.setMayStart([this] { return !leaveAsked(); });
    // A leave the program asks (`reconnect bye`, also from a rule's firing; a lost output) wakes
    // the loop, which leaves from there; a signal's wakes it through the watch.
    leave().onAsked([this, there = std::weak_ptr<bool>(alive)] {
      asio::post(host.io(), [this, there] {
        if (there.lock()) leaveNow();
      });
    });
  }
  ~Impl() {
    leave().onAsked({});
    host.dispatch().d.setMayStart({});
    hobkit::writer::onOutputFailure({});
    hobkit::frame::setOutput({});
    host.dispatch().d.setShowResult({});
  }

  Leave& leave() { return host.state().leave; }
  const Leave& leave() const { return host.state().leave; }

  // Whether no further line may start: a leave asked, however it was (Ctrl-C without a prompt,
  // SIGTERM or SIGHUP from the moment its handler ran, standard output lost, `reconnect bye`). A
  // command held in a write (a terminal stopped with Ctrl-S, a pipe nobody reads) goes on when the
  // leave drops the write, before the loop turns to the leave: nothing it would start next (the
  // next -c or piped line, a line of a paste, the next line of an `expand`, a rule's next action)
  // may start then, and no order it would send goes out (the host's door).
  bool leaveAsked() const { return leave().asked(); }

  // Text for the screen: above the prompt while it waits, as it comes otherwise.
  void write(const hobkit::writer::Shown& text) { editor.write(text); }

  // ---- running lines

  asio::awaitable<void> runOne(std::string line) {
    stop = std::make_shared<asio::cancellation_signal>();
    running = true;
    bool reported = false;
    try {
      co_await asio::co_spawn(host.io(), host.dispatch().runop(line),
                              asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        log::warning("Stopped: {}", line);
        reported = true;
        ++stopped;  // a line that did not run to its end counts as failed
      } else
        log::exception("[{}] Command failed", line);
    } catch (...) {
      log::exception("[{}] Command failed", line);
    }
    running = false;
    // A signal's leave (Ctrl-C without a prompt, SIGTERM, SIGHUP) ends the run at this line, also
    // when the command ended quietly on being stopped: say where.
    if (leave().why() == Leave::Why::signal && !reported) log::warning("Stopped: {}", line);
  }

  // Ctrl-C at the prompt (without one it asks to leave: the watch's onLeave).
  void onInterrupt() {
    // The rest of a paste is dropped, as the terminal drops keys typed ahead.
    editor.dropPaste();
    if (editor.asking()) {
      // Ctrl-C at a question leaves the questions; the command goes on without answers.
      editor.leaveQuestion();
    } else if (running && stop) {
      show(STDOUT_FILENO, "\n");  // past the ^C the terminal echoed
      stop->emit(asio::cancellation_type::all);
    } else if (editor.prompting()) {
      editor.abandonLine();
      editor.showPrompt();
    }
  }

  // The leave, on the loop, once, however it was asked (Ctrl-C without a prompt, SIGTERM or SIGHUP
  // from a supervisor, `kill PID` or a terminal closed, a lost output, `reconnect bye`): the
  // console leaves as at the end of its input, whatever it is doing. The prompt lets go of the
  // terminal (its mode put back) or a question is left, the running line is stopped and no further
  // line runs; the runs left going are stopped as the console leaves. A line that has not ended
  // within the bound is left behind.
  void leaveNow() {
    if (leaveTaken || !leaveAsked()) return;
    leaveTaken = true;
    if (leave().why() == Leave::Why::exiting) log::warning("Leaving the console: it is shutting down");
    if (pipedIn) pipedIn->cancel();  // a wait for the next line ends
    if (tty) {
      editor.dropPaste();
      if (editor.asking()) {
        editor.leaveQuestion();
      } else {
        editor.letGoForEnd();
      }
    }
    if (!running || !stop) {
      quit = true;
      return;
    }
    stop->emit(asio::cancellation_type::all);
    lineBound = std::make_unique<asio::steady_timer>(host.io(), Host::kStopBound);
    lineBound->async_wait([this](const boost::system::error_code& ec) {
      if (ec || quit) return;
      log::warning("Leaving: the running line did not stop within {} s", Host::kStopBound.count());
      quit = true;
    });
  }

  // The first failed write to standard output: no further line runs (at once, also when the line
  // that wrote ends before the loop turns), and the console leaves as on SIGTERM, from the loop
  // (the leave's listener): the write that failed may be deep inside a command or readline.
  // A leave already under way (a terminal closed: SIGHUP, then its writes fail) goes on as it is.
  void loseOutput() { leave().ask(Leave::Why::outputLost); }

  // What still runs as the console leaves (a line that `expand` left going when another of its
  // lines failed, a host task, a rule's firing) is stopped and ends before the console does,
  // while its output can still be written and counted. The active rules end with the console
  // (they live in memory): the leave line counts them too.
  void stopRunsLeftGoing() {
    if (lineBound) lineBound->cancel();
    const std::size_t runs = host.stopRuns();
    const std::size_t rules = activeRules(*host.state().whenruleRuntime);
    if (runs > 0 || rules > 0) log::info("Leaving: {}", endedWithTheConsole(runs, rules));
  }

  void runUntilQuit() {
    host.io().restart();
    while (!quit) host.io().run_one();
  }

  // Whether Ctrl-C without a prompt ended the run.
  bool interrupted() const { return leave().askingSignal() == SIGINT; }

  // Runs `lines` (a coroutine that runs command lines until it returns) with Ctrl-C, SIGTERM and
  // SIGHUP watched; 0 when no line failed or was stopped, 1 otherwise, 130 when Ctrl-C ended the
  // run (after Ctrl-C, SIGTERM or SIGHUP the program then ends by the signal).
  template <typename Lines>
  int runScript(Lines lines) {
    std::size_t failuresBefore = host.dispatch().d.failures() + stopped + unreadable;
    signals::Watch watch(host.io());
    // No prompt to come back to: Ctrl-C asks to leave, the moment it comes, as SIGTERM does.
    watch.onLeave([this](int) { leaveNow(); }, true);
    quit = false;
    asio::co_spawn(
        host.io(),
        [this, lines = std::move(lines)]() -> asio::awaitable<void> {
          co_await lines();
          quit = true;
        },
        asio::detached);
    runUntilQuit();
    watch.cancel();
    host.poll();
    stopRunsLeftGoing();
    if (interrupted()) return kInterruptedStatus;
    return host.dispatch().d.failures() + stopped + unreadable == failuresBefore ? 0 : 1;
  }

  int runLines(const std::vector<std::string>& lines) {
    return runScript([this, &lines]() -> asio::awaitable<void> {
      for (const auto& line : lines) {
        if (leaveAsked()) break;
        co_await runOne(line);
      }
    });
  }

  // Standard input that is not a terminal: lines run one after the other until its end.
  int piped() {
    Input source;
    const int status = runScript([this, &source]() -> asio::awaitable<void> {
      asio::posix::stream_descriptor in(host.io(), source.release());
      pipedIn = &in;
      struct Forget {
        asio::posix::stream_descriptor*& in;
        ~Forget() { in = nullptr; }
      } forget{pipedIn};
      asio::streambuf buf;
      while (!leaveAsked()) {
        boost::system::error_code ec;
        std::size_t n = co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (leaveAsked()) break;
        std::string line;
        if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) {
          // Input that cannot be read is no end of input: the run fails, saying why, and a line
          // the failure cut short does not run.
          log::error("Cannot read standard input: {}",
                     ec == asio::error::bad_descriptor ? "it is closed" : ec.message());
          ++unreadable;
          break;
        }
        if (ec) {
          if (buf.size() == 0) break;
          n = buf.size();  // a last line without its line feed
        }
        line.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
        buf.consume(n);
        co_await runOne(trimLine(line));
      }
    });
    source.restore();
    return status;
  }

  // ---- at the terminal

  // A line entered at the prompt runs; then the other lines of a paste that no question took,
  // each shown as it would have been typed (blank ones are no commands); then the next prompt.
  void entered(std::string line) {
    asio::co_spawn(
        host.io(),
        [this, line = std::move(line)]() -> asio::awaitable<void> {
          co_await runOne(line);
          while (!leaveAsked() && !quit) {
            std::optional<std::string> next = editor.nextPasted();
            if (!next) break;
            if (next->empty()) continue;
            show(STDOUT_FILENO, LineEditor::echoed(LineEditor::kPrompt, *next));
            editor.remember(*next);
            co_await runOne(std::move(*next));
          }
          // A leave asked meanwhile: taken here (the prompt let go), if the loop has not yet.
          if (leaveAsked()) {
            leaveNow();
            quit = true;
          }
          if (quit) co_return;
          editor.showPrompt();
          editor.readInput();
        },
        asio::detached);
  }

  // The questions of a running line (State::qask), asked at the prompt.
  asio::awaitable<Answers> ask(std::vector<Question> questions) {
    if (!running) {
      log::warning("Nothing can be asked here: no command line is running");
      co_return Answers{};
    }
    co_return co_await editor.ask(std::move(questions));
  }

  // Ctrl-Z. The console stops itself once the prompt has let go of the terminal: the quote list
  // is taken away, the cursor left after the line being typed (the shell prints its lines
  // below), and the terminal given back in the mode the console found it in. When the console
  // goes on (`fg`), the list and the prompt are drawn anew below what the shell printed. A
  // console that nothing can stop (no shell with job control started it) draws them again where
  // they were.
  void suspend() {
    const bool hadPrompt = editor.letGoForStop();
    show(STDOUT_FILENO, "");  // what stdio holds goes out before the stop
    signals::stopProcess();
    if (!hadPrompt || !editor.prompting()) return;
    editor.backAfterStop();
  }

  // SIGQUIT (Ctrl-\): the console ends at once, as the signal asks, once the prompt has let go
  // of the terminal as at end of input: the list taken away, the cursor below the line being
  // typed, the terminal back in the mode the console found it in. Nothing is stopped.
  void endBy(int signal) {
    editor.letGoForEnd();
    show(STDOUT_FILENO, "");
    signals::endProcess(signal);
  }

  void refreshLoop() {
    refresh->expires_after(kRefresh);
    refresh->async_wait([this](const boost::system::error_code& ec) {
      if (ec || quit) return;
      if (editor.prompting()) editor.above("");
      refreshLoop();
    });
  }

  // A log line at the prompt: on standard error, as every log line is, whichever thread logs it,
  // coloured only when standard error is a terminal. On the loop it goes above the prompt (the
  // live block drawn again below it); a line from another thread (a worker of run_blocking's
  // pool) is handed to the loop, where the line editor lives.
  static void logToScreen(log::Level level, const std::string& message) {
    Impl* c = current;
    if (!c) return;
    hobkit::writer::Shown text = logLine(level, message, log::colourAt(STDERR_FILENO));
    if (std::this_thread::get_id() != c->loopThread) {
      asio::post(c->host.io(), [text = std::move(text)] { showLogLine(text); });
      return;
    }
    showLogLine(text);
  }

  static void showLogLine(const hobkit::writer::Shown& text) {
    if (current && current->editor.prompting()) {
      current->editor.above(text, STDERR_FILENO);
    } else {
      show(STDERR_FILENO, text);
    }
  }

  int interactive() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return piped();
    tty = true;
    current = this;
    std::vector<std::string> words = host.dispatch().d.words();
    std::sort(words.begin(), words.end());

    Input terminal;
    LineEditor::Handlers handlers;
    handlers.entered = [this](std::string line) { entered(std::move(line)); };
    handlers.ended = [this] { quit = true; };
    handlers.done = [this] { return quit; };
    editor.start(std::move(words), std::move(handlers),
                 std::make_unique<asio::posix::stream_descriptor>(host.io(), terminal.release()));

    log::setConsoleWriter(&Impl::logToScreen);
    host.state().setAsker([this](std::vector<Question> questions) { return ask(std::move(questions)); });

    signals::Watch watch(host.io());
    watch.onInterrupt([this] { onInterrupt(); });
    watch.onResize([this] { editor.resized(); });
    watch.onStop([this] { suspend(); });
    watch.onEnd([this](int signal) { endBy(signal); });
    watch.onLeave([this](int) { leaveNow(); });
    watch.onContinue([this] { editor.continued(); });

    refresh = std::make_unique<asio::steady_timer>(host.io());
    quit = false;
    editor.showPrompt();
    editor.readInput();
    refreshLoop();
    runUntilQuit();

    editor.stopReading();
    refresh->cancel();
    watch.cancel();
    host.poll();
    stopRunsLeftGoing();
    editor.closeInput();
    terminal.restore();
    refresh.reset();
    host.state().setAsker({});
    log::setConsoleWriter(nullptr);
    editor.finish();
    current = nullptr;
    return 0;
  }
};

Console::Impl* Console::Impl::current = nullptr;

Console::Console(Host& host, std::filesystem::path historyFile)
    : impl_(std::make_unique<Impl>(host, std::move(historyFile))) {}

Console::~Console() = default;

int Console::runLines(const std::vector<std::string>& lines) { return impl_->runLines(lines); }

int Console::interactive() { return impl_->interactive(); }

int Console::outputError() const { return hobkit::writer::outputError(); }

}  // namespace quorvex::host
