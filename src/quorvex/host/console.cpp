#include "quorvex/host/console.hpp"

#include <readline/history.h>
#include <readline/readline.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "hobkit/frame.hpp"
#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "quorvex/host/helpers.hpp"
#include "quorvex/host/menu.hpp"

namespace quorvex::host {

namespace asio = boost::asio;
namespace log = hobkit::log;
using hobkit::Value;

namespace {

constexpr const char* kPrompt = "> ";
constexpr int kHistoryLines = 10'000;
constexpr auto kRefresh = std::chrono::seconds(1);

std::size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 100;
}

std::size_t terminalHeight() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string logLine(log::Level level, const std::string& message, bool colour) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const char* on = "";
  const char* off = "";
  if (colour) {
    off = "\033[0m";
    switch (level) {
      case log::Level::warning: on = "\033[33m"; break;
      case log::Level::error:
      case log::Level::exception: on = "\033[31m"; break;
      case log::Level::trace:
      case log::Level::debug: on = "\033[2m"; break;
      default: off = ""; break;
    }
  }
  // The same look as the logger's own console lines ("10:30:00.123 warning message").
  const std::string name = lower(log::levelName(level == log::Level::exception ? log::Level::error : level));
  return fmt::format("{:02}:{:02}:{:02}.{:03} {}{:<7}{} {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, ms, on, name, off,
                     message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Console::Impl {
  Host& host;
  std::filesystem::path historyFile;
  std::thread::id loopThread = std::this_thread::get_id();

  // The line being run, and how to stop it.
  bool running = false;
  std::shared_ptr<asio::cancellation_signal> stop;
  std::size_t stopped = 0;  // lines stopped with Ctrl-C
  // A line left the state exiting (`reconnect` with a stop word): no further line runs.
  bool leaving = false;

  // Terminal mode.
  bool tty = false;
  bool prompting = false;  // readline's prompt is on screen and owns the line
  bool quit = false;
  int blockLines = 0;      // lines of the quote list printed just above the prompt
  bool reading = false;    // a wait for input is under way
  std::unique_ptr<asio::posix::stream_descriptor> input;
  std::unique_ptr<asio::steady_timer> refresh;
  std::vector<std::string> words;  // for completion

  // The question whose answer the prompt reads now, if any.
  struct Asking {
    explicit Asking(asio::io_context& io) : wake(io) {}
    asio::steady_timer wake;          // cancelled when the answer is in
    std::optional<std::string> line;  // what was typed
    bool left = false;                // Ctrl-C or end of input
  };
  Asking* asking = nullptr;
  bool questionsOpen = false;  // a qask is under way (between its questions too)

  Impl(Host& h, std::filesystem::path history) : host(h), historyFile(std::move(history)) {
    host.dispatch().d.setShowResult([this](std::string_view, const Value& v) { write(hobkit::pytext::str(v) + "\n"); });
  }
  ~Impl() { host.dispatch().d.setShowResult({}); }

  // ---- output

  // Text for the screen: above the prompt while it waits, as it comes otherwise.
  void write(const std::string& text) {
    if (prompting) {
      above(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }

  // Hides the prompt and the quote list, prints `text`, then the list and the prompt again.
  void above(const std::string& text) {
    int savedPoint = rl_point;
    char* savedLine = rl_copy_text(0, rl_end);
    rl_save_prompt();
    rl_replace_line("", 0);
    rl_redisplay();
    std::string out = "\r";
    if (blockLines > 0) out += fmt::format("\033[{}A", blockLines);
    out += "\033[J";
    out += text;
    std::fwrite(out.data(), 1, out.size(), stdout);
    printBlock();
    rl_restore_prompt();
    rl_replace_line(savedLine, 0);
    rl_point = savedPoint;
    std::free(savedLine);
    rl_forced_update_display();
  }

  void printBlock() {
    if (questionsOpen) {  // the menu sits right above its prompt
      blockLines = 0;
      return;
    }
    auto lines = quoteListLines(host.state(), terminalWidth() - 1);
    // The list and the prompt must fit on the screen, or every redraw would scroll: rows past
    // the screen are summed up in one line (":N" still names them).
    std::size_t room = terminalHeight() > 4 ? terminalHeight() - 3 : 1;
    if (lines.size() > room) {
      std::size_t hidden = lines.size() - (room - 1);
      lines.resize(room - 1);
      lines.push_back(fmt::format("... {} more rows, :{} to :{}", hidden, lines.size(), lines.size() + hidden - 1));
    }
    std::string out;
    for (const auto& l : lines) out += l + "\033[K\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    blockLines = static_cast<int>(lines.size());
  }

  // ---- running lines

  asio::awaitable<void> runOne(std::string line) {
    stop = std::make_shared<asio::cancellation_signal>();
    running = true;
    try {
      co_await asio::co_spawn(host.io(), host.dispatch().runop(line),
                              asio::bind_cancellation_slot(stop->slot(), asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        log::warning("Stopped: {}", line);
        ++stopped;  // a line that did not run to its end counts as failed
      } else
        log::exception("[{}] Command failed", line);
    } catch (...) {
      log::exception("[{}] Command failed", line);
    }
    running = false;
    if (host.state().exiting && !leaving) {
      leaving = true;
      log::warning("Leaving the console: it is shutting down");
    }
  }

  // Abandons the line being typed: it stays on screen marked ^C, and readline lets go of it.
  void abandonLine() {
    rl_point = rl_end;
    rl_redisplay();
    std::fputs("^C\n", stdout);
    rl_free_line_state();
    rl_callback_sigcleanup();
    rl_callback_handler_remove();
    prompting = false;
    blockLines = 0;
  }

  void onInterrupt() {
    if (asking) {
      // Ctrl-C at a question leaves the questions; the command goes on without answers.
      if (prompting) abandonLine();
      asking->left = true;
      asking->wake.cancel();
    } else if (running && stop) {
      if (tty) std::fputs("\n", stdout);  // past the ^C the terminal echoed
      stop->emit(asio::cancellation_type::all);
    } else if (prompting) {
      abandonLine();
      showPrompt();
    }
  }

  void watchSignals(asio::signal_set& ints) {
    ints.async_wait([this, &ints](const boost::system::error_code& ec, int) {
      if (ec) return;
      onInterrupt();
      watchSignals(ints);
    });
  }

  void runUntilQuit() {
    host.io().restart();
    while (!quit) host.io().run_one();
  }

  // Runs `lines` (a coroutine that runs command lines until it returns) with Ctrl-C watched;
  // 0 when no line failed or was stopped, 1 otherwise.
  template <typename Lines>
  int runScript(Lines lines) {
    std::size_t failuresBefore = host.dispatch().d.failures() + stopped;
    asio::signal_set ints(host.io(), SIGINT);
    watchSignals(ints);
    quit = false;
    asio::co_spawn(
        host.io(),
        [this, lines = std::move(lines)]() -> asio::awaitable<void> {
          co_await lines();
          quit = true;
        },
        asio::detached);
    runUntilQuit();
    ints.cancel();
    host.poll();
    return host.dispatch().d.failures() + stopped == failuresBefore ? 0 : 1;
  }

  int runLines(const std::vector<std::string>& lines) {
    return runScript([this, &lines]() -> asio::awaitable<void> {
      for (const auto& line : lines) {
        co_await runOne(line);
        if (leaving) break;
      }
    });
  }

  // Standard input that is not a terminal: lines run one after the other until its end.
  int piped() {
    return runScript([this]() -> asio::awaitable<void> {
      asio::posix::stream_descriptor in(host.io(), ::dup(STDIN_FILENO));
      asio::streambuf buf;
      for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
        std::string line;
        if (ec) {
          if (buf.size() == 0) break;
          n = buf.size();  // a last line without its line feed
        }
        line.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
        buf.consume(n);
        co_await runOne(trim(line));
        if (leaving) break;
      }
    });
  }

  // ---- the prompt

  static Impl* current;

  static void lineThunk(char* line) {
    if (current) current->onLine(line);
  }

  static char* completeWord(const char* text, int state) {
    static std::size_t next = 0;
    if (state == 0) next = 0;
    if (!current) return nullptr;
    std::size_t len = std::strlen(text);
    while (next < current->words.size()) {
      const std::string& w = current->words[next++];
      if (w.compare(0, len, text) == 0) return ::strdup(w.c_str());
    }
    return nullptr;
  }

  static char** complete(const char* text, int start, int) {
    rl_attempted_completion_over = 1;  // never fall back to file names
    for (int i = 0; i < start; ++i)
      if (!std::isspace(static_cast<unsigned char>(rl_line_buffer[i]))) return nullptr;  // not the first word
    return rl_completion_matches(text, completeWord);
  }

  void showPrompt() {
    printBlock();
    rl_callback_handler_install(kPrompt, lineThunk);
    prompting = true;
  }

  // Keys to read now, or the end of the terminal (which readline reads as end of input).
  bool keysWaiting() const {
    pollfd waiting{input->native_handle(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0 && (waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // Feeds readline while a prompt is up. One wait at a time: a prompt shown again while a wait
  // is still under way (after Ctrl-C at a question) uses that wait.
  void readInput() {
    if (reading) return;
    reading = true;
    auto ready = [this](const boost::system::error_code& ec) {
      reading = false;
      if (ec || quit || !prompting) return;
      // readline reads with a blocking read: hand it only keys that are really there, so a
      // readiness that went stale (input the terminal discarded, as at Ctrl-C) cannot hold up
      // the loop, and with it every signal and timer, until the next key.
      if (!keysWaiting()) {
        readInput();
        return;
      }
      rl_callback_read_char();
      if (!quit && prompting) readInput();
    };
    // Keys typed while no prompt was up (or left over from a burst that readline reads one at a
    // time) are already waiting: feed them now rather than wait for the terminal to signal more.
    if (keysWaiting()) {
      asio::post(host.io(), [ready] { ready({}); });
      return;
    }
    input->async_wait(asio::posix::descriptor_base::wait_read, ready);
  }

  void refreshLoop() {
    refresh->expires_after(kRefresh);
    refresh->async_wait([this](const boost::system::error_code& ec) {
      if (ec || quit) return;
      if (prompting) above("");
      refreshLoop();
    });
  }

  void remember(const std::string& line) {
    HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (last && line == last->line) return;
    add_history(line.c_str());
    if (!std::filesystem::exists(historyFile)) std::ofstream(historyFile).flush();
    append_history(1, historyFile.c_str());
  }

  void onLine(char* raw) {
    rl_callback_handler_remove();
    prompting = false;
    if (!raw) {  // end of input
      std::fputs("\n", stdout);
      quit = true;
      return;
    }
    std::string line = trim(raw);
    std::free(raw);
    blockLines = 0;
    if (line.empty()) {
      showPrompt();
      readInput();
      return;
    }
    remember(line);
    asio::co_spawn(
        host.io(),
        [this, line]() -> asio::awaitable<void> {
          co_await runOne(line);
          if (leaving) quit = true;
          if (quit) co_return;
          showPrompt();
          readInput();
        },
        asio::detached);
  }

  // ---- questions (State::qask)

  static void answerThunk(char* line) {
    if (current) current->onAnswer(line);
  }

  void onAnswer(char* raw) {
    rl_callback_handler_remove();
    prompting = false;
    if (!asking) {
      std::free(raw);
      return;
    }
    if (raw) {
      asking->line = raw;
      std::free(raw);
    } else {
      std::fputs("\n", stdout);  // end of input leaves the questions
      asking->left = true;
    }
    asking->wake.cancel();
  }

  // One line typed at `prompt`; absent when the user left (Ctrl-C, end of input).
  asio::awaitable<std::optional<std::string>> readAnswer(const std::string& prompt) {
    Asking a(host.io());
    a.wake.expires_at(asio::steady_timer::time_point::max());
    asking = &a;
    rl_callback_handler_install(prompt.c_str(), answerThunk);
    prompting = true;
    readInput();
    boost::system::error_code ec;
    co_await a.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    asking = nullptr;
    if (prompting) {  // the command was stopped from elsewhere while the question was up
      rl_callback_handler_remove();
      prompting = false;
      std::fputs("\n", stdout);
    }
    if (a.line) co_return std::move(a.line);
    if (a.left) co_return std::nullopt;
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  asio::awaitable<Answers> ask(std::vector<Question> questions) {
    if (!running) {
      log::warning("Nothing can be asked here: no command line is running");
      co_return Answers{};
    }
    if (questionsOpen) {
      log::warning("Another question is open: answer it first");
      co_return Answers{};
    }
    questionsOpen = true;
    struct Close {
      bool& open;
      ~Close() { open = false; }
    } close{questionsOpen};

    Answers answers;
    for (const auto& q : questions) {
      const Menu menu = menuFor(q);
      write(menu.lines);
      if (menu.prompt.empty()) co_return Answers{};  // nothing can be chosen
      for (bool retried = false;;) {
        std::optional<std::string> typed = co_await readAnswer(menu.prompt);
        if (!typed) co_return Answers{};
        MenuReading r = readMenuAnswer(q, *typed);
        if (r.outcome == MenuReading::Outcome::answered) {
          answers[q.title] = std::move(r.answer);
          break;
        }
        if (r.outcome == MenuReading::Outcome::left) co_return Answers{};
        if (retried) {
          write(r.problem + "; leaving the questions\n");
          co_return Answers{};
        }
        write(r.problem + "\n");
        retried = true;
      }
    }
    co_return answers;
  }

  static void logToScreen(log::Level level, const std::string& message) {
    Impl* c = current;
    if (!c) return;
    std::string text = logLine(level, message, true);
    if (std::this_thread::get_id() != c->loopThread) {
      asio::post(c->host.io(), [text] {
        if (current) current->write(text);
      });
      return;
    }
    if (c->prompting) {
      c->above(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  }

  int interactive() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return piped();
    tty = true;
    current = this;
    words = host.dispatch().d.words();
    std::sort(words.begin(), words.end());

    rl_readline_name = "quorvex";
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_attempted_completion_function = complete;
    using_history();
    stifle_history(kHistoryLines);
    read_history(historyFile.c_str());

    log::setConsoleWriter(&Impl::logToScreen);
    hobkit::frame::setOutput([this](std::string_view text) { write(std::string(text)); });
    host.state().setAsker([this](std::vector<Question> questions) { return ask(std::move(questions)); });

    asio::signal_set ints(host.io(), SIGINT);
    watchSignals(ints);
    asio::signal_set winch(host.io(), SIGWINCH);
    std::function<void()> watchWinch = [&] {
      winch.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        rl_resize_terminal();
        watchWinch();
      });
    };
    watchWinch();

    input = std::make_unique<asio::posix::stream_descriptor>(host.io(), ::dup(STDIN_FILENO));
    refresh = std::make_unique<asio::steady_timer>(host.io());
    quit = false;
    showPrompt();
    readInput();
    refreshLoop();
    runUntilQuit();

    if (prompting) rl_callback_handler_remove();
    prompting = false;
    refresh->cancel();
    input->cancel();
    ints.cancel();
    winch.cancel();
    host.poll();
    input.reset();
    refresh.reset();
    history_truncate_file(historyFile.c_str(), kHistoryLines);
    host.state().setAsker({});
    hobkit::frame::setOutput({});
    log::setConsoleWriter(nullptr);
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


}  // namespace quorvex::host
