#include "quorvex/host/console.hpp"

#include <readline/history.h>
#include <readline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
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

// Columns that `text` takes on screen: its characters, less the escape sequences (colours) in it.
std::size_t screenColumns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (text[i] < '@' || text[i] > '~')) ++i;  // up to the final byte
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++columns;  // not a UTF-8 continuation byte
    }
  }
  return columns;
}

// Columns that readline takes to show `text` at the prompt when it starts at column `column`:
// control characters as ^X, a tab up to the next stop of eight, a byte of eight bits as \ooo
// unless readline writes such bytes as they are (a locale of several bytes a character, or
// output-meta).
std::size_t lineColumns(std::string_view text, std::size_t column) {
  const char* meta = rl_variable_value("output-meta");
  const bool multibyte = MB_CUR_MAX > 1;
  const bool raw = multibyte || (meta && std::strcmp(meta, "on") == 0);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      column = (column / 8 + 1) * 8;
    } else if (c < 0x20 || c == 0x7f) {
      column += 2;
    } else if (c < 0x80) {
      column += 1;
    } else if (!raw) {
      column += 4;
    } else if (!multibyte || (c & 0xC0) != 0x80) {
      column += 1;
    }
  }
  return column;
}

// Columns of the prompt readline shows now (its own, or an incremental search's), less the
// parts marked as taking none.
std::size_t promptColumns() {
  std::string_view prompt = rl_display_prompt ? rl_display_prompt : "";
  std::string shown;
  for (bool hidden = false; !prompt.empty(); prompt.remove_prefix(1)) {
    if (prompt.front() == RL_PROMPT_START_IGNORE) {
      hidden = true;
    } else if (prompt.front() == RL_PROMPT_END_IGNORE) {
      hidden = false;
    } else if (!hidden) {
      shown += prompt.front();
    }
  }
  return screenColumns(shown);
}

// Whether readline shows a long line in one row, scrolled sideways, instead of wrapping it: when
// asked to, and on a terminal whose cursor cannot move up (a dumb one).
bool sidewaysScrolling() {
  const char* mode = rl_variable_value("horizontal-scroll-mode");
  if (mode && std::strcmp(mode, "on") == 0) return true;
  const char* term = rl_terminal_name ? rl_terminal_name : std::getenv("TERM");
  return !term || !*term || std::strcmp(term, "dumb") == 0;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Writes every byte of `text` to `fd`: 0, or the error of the write that failed. A terminal's
// descriptor may have been made non-blocking by another program that shares it (a shell, a
// pager): a write that meets EAGAIN waits until the terminal takes more instead of dropping the rest.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;  // the output is gone (closed, full disk): nothing more can be shown
    }
  }
  return 0;
}

// The error of the first write to standard output that failed, 0 while every one went out. After
// it nothing more is written there: a reader that stopped early (EPIPE) wants no more, and other
// output cannot be shown.
int g_outputError = 0;
// The last byte that went out to standard output: a line end there means the cursor is at the
// start of a row (readline may have written one as it let go of the terminal).
char g_lastOut = '\n';

void writeOut(std::string_view text) {
  if (g_outputError != 0 || text.empty()) return;
  g_outputError = writeAll(STDOUT_FILENO, text);
  g_lastOut = text.back();
}

// Text for the screen (standard output or error). Whatever stdio holds (readline's output among
// it) goes out first, so that the two keep their order.
void show(int fd, std::string_view text) {
  if (rl_outstream) std::fflush(rl_outstream);
  std::fflush(stdout);
  std::fflush(stderr);
  if (fd == STDOUT_FILENO) {
    writeOut(text);
  } else {
    writeAll(fd, text);
  }
}

// The cursor to the start of the next row, unless it is at the start of one: as readline lets go
// of the terminal at end of input it may write a line end itself (it does where it turned
// bracketed paste on).
void endRow() {
  show(STDOUT_FILENO, "");
  if (g_lastOut != '\n') show(STDOUT_FILENO, "\n");
}

// A stdio stream that writes to standard output through writeOut: readline's output at the
// prompt, so that a non-blocking terminal loses none of it either.
FILE* screenStream() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char* data, std::size_t size) -> ssize_t {
    writeOut(std::string_view(data, size));
    return static_cast<ssize_t>(size);
  };
  return ::fopencookie(nullptr, "w", io);
}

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

// Set when the console goes on after a stop (SIGCONT), until the prompt has been put back. A
// plain signal handler sets it, so that it is there before anything else runs after the stop
// (the quote list's refresh, overdue by then, must not move over what the shell printed); a
// byte on the pipe wakes the event loop to act on it.
volatile sig_atomic_t g_continued = 0;
int g_continuedPipe[2] = {-1, -1};

extern "C" void noteContinued(int) {
  const int saved = errno;
  g_continued = 1;
  if (g_continuedPipe[1] >= 0) {
    const char byte = 0;
    (void)!::write(g_continuedPipe[1], &byte, 1);
  }
  errno = saved;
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
  std::size_t unreadable = 0;  // reads of piped input that failed (not its end)
  // Ctrl-C without a prompt (-c lines, piped input): the line running is stopped and no
  // further line runs; the run ends with 130, as a shell's does.
  bool interrupted = false;
  static constexpr int kInterruptedStatus = 130;
  asio::posix::stream_descriptor* pipedIn = nullptr;  // piped input being read, if any
  // A line left the state exiting (`reconnect` with a stop word): no further line runs.
  bool leaving = false;

  // Terminal mode.
  bool tty = false;
  bool prompting = false;  // readline's prompt is on screen and owns the line
  bool quit = false;
  // The quote list drawn just above the prompt: the columns each of its rows takes, and the
  // terminal's width when it and the prompt's line were drawn (0: not drawn since the prompt came).
  std::vector<std::size_t> listRows;
  std::size_t drawnWidth = 0;
  bool drawing = false;         // the list and the prompt are being drawn
  bool redrawAfterKey = false;  // the list was taken away for a key that may not end the prompt
  int eofKey = -1;              // the terminal's end-of-input key, which ends the prompt at an empty line
  bool reading = false;    // a wait for input is under way
  std::unique_ptr<asio::posix::stream_descriptor> input;
  std::unique_ptr<asio::steady_timer> refresh;
  std::vector<std::string> words;  // for completion
  // The lines of a paste not taken yet, each as if typed and entered: they answer the questions
  // asked next, and those left run as commands after the line running now. `pastedTail` is the
  // line being typed when the paste ended, which the next prompt (a question's or the console's)
  // takes up. `pastedNow` is the pasted line that readline is accepting for it at this moment.
  std::deque<std::string> pasted;
  std::string pastedTail;
  std::optional<std::string> pastedNow;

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
    hobkit::frame::setOutput([this](std::string_view text) { write(std::string(text)); });
  }
  ~Impl() {
    hobkit::frame::setOutput({});
    host.dispatch().d.setShowResult({});
  }

  // ---- output

  // Text for the screen: above the prompt while it waits, as it comes otherwise.
  void write(const std::string& text) {
    if (prompting) {
      above(text);
    } else {
      show(STDOUT_FILENO, text);
    }
  }

  // Hides the prompt and the quote list, prints `text`, then the list and the prompt again.
  // readline's prompt is left as it is (an incremental search keeps its own prompt, and the
  // one it saved): only the screen lines of the line being typed are cleared, and redrawn.
  void above(const std::string& text) {
    takeTerminalBack();
    drawing = true;
    eraseBlock();
    show(STDOUT_FILENO, text);
    printBlock();
    rl_forced_update_display();
    drawing = false;
  }

  // Takes the quote list and the prompt's line off the screen: the cursor goes to the row where
  // the list begins and everything from there down is erased; readline then draws its line from
  // there. When the window's width changed since they were drawn, the terminal has rewrapped
  // their rows (a row wider than the window now takes several), so the rows are counted at the
  // new width instead of readline's count of its own rows, which is the old width's.
  void eraseBlock() {
    const std::size_t width = terminalWidth();
    std::size_t up = 0;     // rows from the cursor up to the list's first row
    std::size_t below = 0;  // rows of the block below that first row
    if (drawnWidth == 0 || width == drawnWidth) {
      rl_clear_visible_line();  // the cursor ends at the start of the prompt's first row, cleared
      up = below = listRows.size();
    } else {
      // The cursor's place in the prompt's line, which the terminal rewrapped as one line.
      const auto columns = [](int upTo) {
        return lineColumns(std::string_view(rl_line_buffer, static_cast<std::size_t>(upTo)), promptColumns());
      };
      std::size_t at = columns(rl_point), end = columns(rl_end);
      if (sidewaysScrolling()) {
        at = std::min(at, drawnWidth - 1);
        end = std::min(end, drawnWidth - 1);
      }
      const std::size_t lastRow = (std::max<std::size_t>(end, 1) - 1) / width;
      const std::size_t cursorRow = std::min(at / width, lastRow);  // at the end of a full row: on it
      up = cursorRow;
      for (const std::size_t taken : listRows) up += std::max<std::size_t>(1, (taken + width - 1) / width);
      below = up + lastRow - cursorRow;
      rl_reset_screen_size();  // readline wraps its line at the new width from now on
    }
    // The first row is erased on its own and the rows below it from the next one: an erase from
    // the screen's first row and column would be one of the whole screen, which some terminals
    // (tmux) keep in the scroll-back.
    std::string out = "\r";
    if (up > 0) out += fmt::format("\033[{}A", up);
    out += "\033[2K";
    if (below > 0) out += "\033[B\033[J\033[A";
    show(STDOUT_FILENO, out);
    listRows.clear();
    drawnWidth = width;
    rl_on_new_line();
  }

  // Rows that the prompt and the line being typed take on screen now.
  static std::size_t promptRows() {
    int rows = 0, cols = 0;
    rl_get_screen_size(&rows, &cols);
    if (cols <= 0 || sidewaysScrolling()) return 1;
    const std::size_t columns = lineColumns(std::string_view(rl_line_buffer, static_cast<std::size_t>(rl_end)), promptColumns());
    return columns / static_cast<std::size_t>(cols) + 1;
  }

  void printBlock() {
    drawnWidth = terminalWidth();
    if (questionsOpen) {  // the menu sits right above its prompt
      listRows.clear();
      return;
    }
    auto lines = quoteListLines(host.state(), drawnWidth - 1, log::colourWanted());
    // The list and the prompt's line must fit on the screen, or every redraw would scroll the
    // list's first rows into the scroll-back: rows past the room are summed up in one line
    // (":N" still names them).
    const std::size_t height = terminalHeight();
    const std::size_t promptTakes = promptRows();
    const std::size_t room = height > promptTakes ? height - promptTakes : 0;
    if (lines.size() > room) {
      const std::size_t shown = room > 0 ? room - 1 : 0;
      const std::size_t hidden = lines.size() - shown;
      lines.resize(shown);
      if (room > 0)
        lines.push_back(fmt::format("... {} more rows, :{} to :{}", hidden, lines.size(), lines.size() + hidden - 1));
    }
    std::string out;
    for (const auto& l : lines) {
      out += l + "\033[K\n";
      listRows.push_back(screenColumns(l));
    }
    show(STDOUT_FILENO, out);
  }

  // Erases the quote list above the prompt and draws the prompt and its line where the list
  // began, as the prompt lets go of the terminal (a line accepted or abandoned, end of input, a
  // stop): that line and what follows scroll up from there, and the next prompt draws the one
  // live list below them. No frozen copy stays behind.
  void dropBlock() {
    takeTerminalBack();  // after a stop the list drawn before it is no longer right above
    if (listRows.empty() && drawnWidth == terminalWidth()) return;
    drawing = true;
    eraseBlock();
    rl_forced_update_display();
    drawing = false;
  }

  // readline's redisplay, after each key: a line that grows by a row would scroll the list's
  // first row into the scroll-back when the list and the prompt fill the screen, so the list is
  // drawn again first, cut to the room left.
  static void redisplay() {
    Impl* self = current;
    if (self && self->prompting && !self->drawing && !self->listRows.empty() &&
        self->listRows.size() + promptRows() > terminalHeight()) {
      self->above("");
      return;
    }
    rl_redisplay();
  }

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
    // Ctrl-C ends a run without a prompt at this line, also when the command ended quietly
    // on being stopped: say where.
    if (interrupted && !reported) log::warning("Stopped: {}", line);
    if (host.state().exiting && !leaving) {
      leaving = true;
      log::warning("Leaving the console: it is shutting down");
    }
  }

  // Abandons the line being typed: it stays on screen marked ^C, and readline lets go of it.
  void abandonLine() {
    dropBlock();
    rl_point = rl_end;
    rl_redisplay();
    show(STDOUT_FILENO, "^C\n");
    rl_free_line_state();
    rl_callback_sigcleanup();
    rl_callback_handler_remove();
    prompting = false;
    listRows.clear();
    drawnWidth = 0;
  }

  void onInterrupt() {
    if (!tty) {
      // No prompt to come back to: the batch ends once the running line has stopped.
      interrupted = true;
      if (running && stop) stop->emit(asio::cancellation_type::all);
      if (pipedIn) pipedIn->cancel();  // a wait for the next line ends too
      return;
    }
    // The rest of a paste is dropped, as the terminal drops keys typed ahead.
    pasted.clear();
    pastedTail.clear();
    if (asking) {
      // Ctrl-C at a question leaves the questions; the command goes on without answers.
      if (prompting) abandonLine();
      asking->left = true;
      asking->wake.cancel();
    } else if (running && stop) {
      show(STDOUT_FILENO, "\n");  // past the ^C the terminal echoed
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

  // What still runs as the console leaves (a line that `expand` left going when another of its
  // lines failed, a host task) is stopped and ends before the console does, while its output can
  // still be written and counted.
  void stopRunsLeftGoing() {
    if (const std::size_t n = host.stopRuns()) log::info("Leaving: stopped {} run{} still going", n, n == 1 ? "" : "s");
  }

  void runUntilQuit() {
    host.io().restart();
    while (!quit) host.io().run_one();
  }

  // Runs `lines` (a coroutine that runs command lines until it returns) with Ctrl-C watched;
  // 0 when no line failed or was stopped, 1 otherwise, 130 when Ctrl-C ended the run.
  template <typename Lines>
  int runScript(Lines lines) {
    std::size_t failuresBefore = host.dispatch().d.failures() + stopped + unreadable;
    interrupted = false;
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
    stopRunsLeftGoing();
    if (interrupted) return kInterruptedStatus;
    return host.dispatch().d.failures() + stopped + unreadable == failuresBefore ? 0 : 1;
  }

  int runLines(const std::vector<std::string>& lines) {
    return runScript([this, &lines]() -> asio::awaitable<void> {
      for (const auto& line : lines) {
        if (interrupted) break;
        co_await runOne(line);
        if (leaving) break;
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
      while (!interrupted) {
        boost::system::error_code ec;
        std::size_t n = co_await asio::async_read_until(in, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (interrupted) break;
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
        co_await runOne(trim(line));
        if (leaving) break;
      }
    });
    source.restore();
    return status;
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

  // The candidates of an ambiguous completion are printed like any text that comes while the
  // prompt waits: above the quote list, where no refresh of the list erases them.
  static void showMatches(char** matches, int count, int longest) {
    if (current) current->above(matchList(matches, count, longest));
  }

  // The candidates in columns, sorted down each column, as readline lays them out.
  static std::string matchList(char** matches, int count, int longest) {
    int rows = 0, cols = 0;
    rl_get_screen_size(&rows, &cols);
    const int width = longest + 2;
    int across = cols / width;
    if (across != 1 && across * width == cols) --across;
    if (across < 1) across = 1;
    const int down = (count + across - 1) / across;
    std::string out;
    for (int row = 0; row < down; ++row) {
      for (int at = row; at < count; at += down) {
        const std::string_view cell = matches[at + 1];
        out += cell;
        const auto used = static_cast<int>(hobkit::pytext::charCount(cell));
        if (at + down < count) out.append(static_cast<std::size_t>(std::max(1, width - used)), ' ');
      }
      out += "\n";
    }
    return out;
  }

  // The prompt, then the quote list drawn above it. readline takes the terminal first: keys typed
  // ahead that the terminal would echo then (it echoes them while no prompt is up) come before
  // the list, never among its rows, so the list is erased whole later.
  void showPrompt() {
    listRows.clear();
    drawnWidth = 0;
    rl_callback_handler_install(kPrompt, lineThunk);
    prompting = true;
    if (!pastedTail.empty()) {  // the line a paste ended in, still being typed
      rl_insert_text(pastedTail.c_str());
      pastedTail.clear();
    }
    above("");
  }

  // A function of readline's that accepts the line (Return, Ctrl-O, M-#, ...), bound in its
  // place: the quote list goes before the line is accepted, as a toolbar does.
  template <rl_command_func_t* Accept>
  static int accepting(int count, int key) {
    if (current && current->prompting) current->dropBlock();
    return Accept(count, key);
  }

  // A function of readline's that clears the screen (Ctrl-L), bound in its place: the list goes
  // first, as a terminal may keep the cleared screen in the scroll-back, and comes back above the
  // prompt at once.
  template <rl_command_func_t* Clear>
  static int clearing(int count, int key) {
    if (current && current->prompting) current->dropBlock();
    const int status = Clear(count, key);
    if (current && current->prompting) current->above("");
    return status;
  }

  // Binds the functions above in place of readline's own, on every key sequence that runs one,
  // the bindings of the user's inputrc among them (read by then).
  static void bindKeysThatLetGo() {
    using Binding = std::pair<rl_command_func_t*, rl_command_func_t*>;
    static const Binding kInPlace[] = {
        {rl_newline, accepting<rl_newline>},                          // accept-line
        {rl_operate_and_get_next, accepting<rl_operate_and_get_next>},  // and the next line from the history
        {rl_insert_comment, accepting<rl_insert_comment>},            // the line as a comment
        {rl_vi_eof_maybe, accepting<rl_vi_eof_maybe>},                // vi's Ctrl-D on a line with text
        {rl_clear_screen, clearing<rl_clear_screen>},
        {rl_clear_display, clearing<rl_clear_display>},               // the scroll-back too
    };
    for (Keymap map : {emacs_standard_keymap, vi_insertion_keymap, vi_movement_keymap}) {
      for (const auto& [own, wrapped] : kInPlace) {
        char** keys = rl_invoking_keyseqs_in_map(own, map);
        for (char** key = keys; key && *key; ++key) {
          rl_bind_keyseq_in_map(*key, wrapped, map);
          std::free(*key);
        }
        std::free(keys);
      }
    }
  }

  // Every key goes through here on its way to readline. The end-of-input key at an empty line
  // (or the terminal's end) makes readline let go of the terminal before any bound function
  // runs, and readline may write a line end as it does: the quote list goes first. If the key
  // turns out not to end the prompt (readline takes a second one in a row as a delete), the
  // list is drawn again once readline has dealt with it.
  static int readKey(FILE* in) {
    const int c = rl_getc(in);
    Impl* self = current;
    if (self && self->prompting && rl_end == 0 && (c < 0 || c == self->eofKey)) {
      self->dropBlock();
      self->redrawAfterKey = true;
    }
    return c;
  }

  // A paste (bracketed, as terminals send it) of several lines: each line is taken as if typed and
  // entered, in order. The first is accepted now at the prompt that is up; the others wait in
  // `pasted`: the questions asked next take them as answers (a blank line is an empty answer), and
  // those left after the questions run as commands, blank ones passed over. The line the paste
  // ends in, without its line end, is typed at the next prompt. What readline shows of the first
  // line is its echo (echoed()), as for the others: nothing of a paste reaches the terminal raw.
  static int pasteLines(int count, int key) {
    const int status = rl_bracketed_paste_begin(count, key);
    if (!current || !current->prompting) return status;
    const std::string text(rl_line_buffer, static_cast<std::size_t>(rl_end));
    if (text.find_first_of("\r\n") == std::string::npos) return status;
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find_first_of("\r\n", from)) != std::string::npos;) {
      lines.push_back(trim(std::string_view(text).substr(from, at - from)));
      from = at + (text.compare(at, 2, "\r\n") == 0 ? 2 : 1);
    }
    std::string tail = text.substr(from);
    // At the console's prompt a blank line is no command: those before the first line go.
    if (!current->asking)
      lines.erase(lines.begin(), std::find_if(lines.begin(), lines.end(), [](const auto& l) { return !l.empty(); }));
    if (lines.empty()) {  // only blank lines before the one being typed
      rl_replace_line(tail.c_str(), 0);
      rl_point = rl_end;
      return status;
    }
    current->pastedTail = std::move(tail);
    current->pasted.insert(current->pasted.end(), std::make_move_iterator(lines.begin()),
                           std::make_move_iterator(lines.end()));
    current->pastedNow = std::move(current->pasted.front());
    current->pasted.pop_front();
    rl_replace_line(log::printable(*current->pastedNow).c_str(), 0);
    rl_point = rl_end;
    rl_redisplay();  // the line as accepted, not the paste
    return accepting<rl_newline>(1, '\n');
  }

  // The line readline accepted: `raw`, or the pasted line it stood for.
  std::string acceptedLine(char* raw) {
    std::string line = raw;
    std::free(raw);
    if (pastedNow) line = std::move(*std::exchange(pastedNow, std::nullopt));
    return line;
  }

  // A pasted line as the screen shows it after its prompt: as readline shows the first, with its
  // control characters written out as the log writes them ("\x1b"), so that an escape sequence
  // in a paste (a window title, a clear screen, a report request) cannot drive the terminal.
  static std::string echoed(std::string_view prompt, const std::string& line) {
    return std::string(prompt) + log::printable(line) + "\n";
  }

  // After a stop (Ctrl-Z) and `fg`: the shell took the terminal back in its own mode meanwhile,
  // so readline's mode (keys one at a time, no echo) is set again. The cursor is below what the
  // shell printed: the quote list and the prompt are drawn anew there, with the line as it was
  // typed (the list drawn before the stop is no longer right above). True when it was needed.
  bool takeTerminalBack() {
    if (!g_continued) return false;
    g_continued = 0;
    if (!prompting) return false;  // the next prompt sets the terminal's mode when it comes
    if (rl_deprep_term_function) (*rl_deprep_term_function)();
    prepTerminal();
    rl_on_new_line();
    listRows.clear();
    drawnWidth = 0;
    return true;
  }

  // readline's terminal mode: keys one at a time, no echo.
  static void prepTerminal() {
    const char* meta = rl_variable_value("input-meta");
    if (rl_prep_term_function) (*rl_prep_term_function)(meta && std::strcmp(meta, "on") == 0);
  }

  // Ctrl-Z. The console stops itself once the prompt has let go of the terminal: the quote list
  // is taken away, the cursor left after the line being typed (the shell prints its lines
  // below), and the terminal given back in the mode the console found it in. When the console
  // goes on (`fg`), the list and the prompt are drawn anew below what the shell printed. A
  // console that nothing can stop (no shell with job control started it) draws them again where
  // they were.
  void suspend() {
    const bool hadPrompt = prompting;
    if (hadPrompt) {
      dropBlock();
      const int point = rl_point;
      rl_point = rl_end;
      rl_redisplay();
      rl_point = point;
      if (rl_deprep_term_function) (*rl_deprep_term_function)();
    }
    show(STDOUT_FILENO, "");  // what stdio holds goes out before the stop
    struct sigaction stop {}, caught {};
    stop.sa_handler = SIG_DFL;
    ::sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &caught);
    ::raise(SIGTSTP);  // returns once continued, or at once when the stop was discarded
    ::sigaction(SIGTSTP, &caught, nullptr);
    if (!hadPrompt || !prompting) return;
    if (!g_continued) prepTerminal();  // not stopped: the screen is as it was left
    above("");
  }

  // SIGTERM, or SIGQUIT (Ctrl-\): the console ends as the signal asks, once the prompt has let
  // go of the terminal as at end of input: the list taken away, the cursor below the line being
  // typed, the terminal back in the mode the console found it in.
  void endBy(int signal) {
    if (prompting) {
      dropBlock();
      rl_point = rl_end;
      rl_redisplay();
      if (rl_deprep_term_function) (*rl_deprep_term_function)();
      endRow();
    }
    show(STDOUT_FILENO, "");
    struct sigaction end {};
    end.sa_handler = SIG_DFL;
    ::sigemptyset(&end.sa_mask);
    ::sigaction(signal, &end, nullptr);
    ::raise(signal);
  }

  void watchStops(asio::signal_set& stops) {
    stops.async_wait([this, &stops](const boost::system::error_code& ec, int) {
      if (ec) return;
      suspend();
      watchStops(stops);
    });
  }

  void watchEnds(asio::signal_set& ends) {
    ends.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (!ec) endBy(signal);
    });
  }

  // A change of the window's size: while a prompt is up the list and the prompt are drawn again
  // for it; otherwise (a command prints) readline only learns the size, and nothing is drawn.
  void resized() {
    if (prompting) {
      above("");
    } else {
      rl_reset_screen_size();
    }
  }

  void watchContinued(asio::posix::stream_descriptor& wake) {
    wake.async_wait(asio::posix::descriptor_base::wait_read, [this, &wake](const boost::system::error_code& ec) {
      if (ec) return;
      char bytes[64];
      while (::read(wake.native_handle(), bytes, sizeof bytes) > 0) {
      }
      if (g_continued && prompting) above("");
      watchContinued(wake);
    });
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
      if (std::exchange(redrawAfterKey, false) && !quit && prompting) above("");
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
    listRows.clear();
    drawnWidth = 0;
    if (!raw) {
      // End of input, at an empty line: the list went as the key came (readKey), the prompt
      // stays, and the cursor goes below it.
      endRow();
      quit = true;
      return;
    }
    std::string line = trim(acceptedLine(raw));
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
          // The other lines of a paste that no question took, each shown as it would have been
          // typed; blank ones are no commands.
          while (!leaving && !quit && !pasted.empty()) {
            std::string next = std::move(pasted.front());
            pasted.pop_front();
            if (next.empty()) continue;
            show(STDOUT_FILENO, echoed(kPrompt, next));
            remember(next);
            co_await runOne(std::move(next));
          }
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
      pastedNow.reset();
      return;
    }
    if (raw) {
      asking->line = acceptedLine(raw);
    } else {
      endRow();  // end of input leaves the questions
      asking->left = true;
    }
    asking->wake.cancel();
  }

  // One line typed at `prompt`; absent when the user left (Ctrl-C, end of input).
  // The next line of a paste answers without a wait, shown after the prompt as if typed.
  asio::awaitable<std::optional<std::string>> readAnswer(const std::string& prompt) {
    if (!pasted.empty()) {
      std::string line = std::move(pasted.front());
      pasted.pop_front();
      show(STDOUT_FILENO, echoed(prompt, line));
      co_return line;
    }
    Asking a(host.io());
    a.wake.expires_at(asio::steady_timer::time_point::max());
    asking = &a;
    rl_callback_handler_install(prompt.c_str(), answerThunk);
    prompting = true;
    listRows.clear();  // the menu is right above its prompt, without the list
    drawnWidth = terminalWidth();
    if (!pastedTail.empty()) {  // the line a paste ended in, still being typed
      rl_insert_text(pastedTail.c_str());
      pastedTail.clear();
      rl_redisplay();
    }
    readInput();
    boost::system::error_code ec;
    co_await a.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    asking = nullptr;
    if (prompting) {  // the command was stopped from elsewhere while the question was up
      rl_callback_handler_remove();
      prompting = false;
      show(STDOUT_FILENO, "\n");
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
    std::string text = logLine(level, message, log::colourWanted());
    if (std::this_thread::get_id() != c->loopThread) {
      asio::post(c->host.io(), [text] {
        if (current) current->write(text);
      });
      return;
    }
    if (c->prompting) {
      c->above(text);
    } else {
      show(STDERR_FILENO, text);
    }
  }

  int interactive() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return piped();
    tty = true;
    current = this;
    words = host.dispatch().d.words();
    std::sort(words.begin(), words.end());

    FILE* screen = screenStream();
    if (screen) rl_outstream = screen;
    rl_readline_name = "quorvex";
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_attempted_completion_function = complete;
    rl_getc_function = readKey;
    rl_initialize();  // reads the user's inputrc: the bindings below come after it
    // After the terminal's description was read: readline reads none for a redisplay function
    // of the application's.
    rl_redisplay_function = redisplay;
    bindKeysThatLetGo();
    if (termios modes{}; ::tcgetattr(STDIN_FILENO, &modes) == 0 && modes.c_cc[VEOF] != _POSIX_VDISABLE)
      eofKey = modes.c_cc[VEOF];
    for (Keymap map : {emacs_standard_keymap, vi_insertion_keymap})
      rl_bind_keyseq_in_map("\033[200~", pasteLines, map);  // where a terminal's paste begins
    rl_completion_display_matches_hook = showMatches;
    using_history();
    stifle_history(kHistoryLines);
    read_history(historyFile.c_str());

    log::setConsoleWriter(&Impl::logToScreen);
    host.state().setAsker([this](std::vector<Question> questions) { return ask(std::move(questions)); });

    asio::signal_set ints(host.io(), SIGINT);
    watchSignals(ints);
    asio::signal_set winch(host.io(), SIGWINCH);
    std::function<void()> watchWinch = [&] {
      winch.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        resized();
        watchWinch();
      });
    };
    watchWinch();
    // Ctrl-Z, SIGTERM and Ctrl-\, unless whoever started the console wants them ignored.
    const auto caught = [](int signal) {
      struct sigaction was {};
      return ::sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN;
    };
    asio::signal_set stops(host.io()), ends(host.io());
    if (caught(SIGTSTP)) {
      stops.add(SIGTSTP);
      watchStops(stops);
    }
    for (const int signal : {SIGTERM, SIGQUIT})
      if (caught(signal)) ends.add(signal);
    watchEnds(ends);
    std::optional<asio::posix::stream_descriptor> continued;
    struct sigaction previousCont {};
    if (::pipe2(g_continuedPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
      continued.emplace(host.io(), g_continuedPipe[0]);
      struct sigaction cont {};
      cont.sa_handler = noteContinued;
      cont.sa_flags = SA_RESTART;
      ::sigemptyset(&cont.sa_mask);
      ::sigaction(SIGCONT, &cont, &previousCont);
      g_continued = 0;
      watchContinued(*continued);
    }

    Input terminal;
    input = std::make_unique<asio::posix::stream_descriptor>(host.io(), terminal.release());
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
    stops.cancel();
    ends.cancel();
    if (continued) {
      ::sigaction(SIGCONT, &previousCont, nullptr);
      continued->cancel();
    }
    host.poll();
    stopRunsLeftGoing();
    input.reset();
    terminal.restore();
    if (continued) {
      continued.reset();  // closes the pipe's reading end
      ::close(g_continuedPipe[1]);
      g_continuedPipe[0] = g_continuedPipe[1] = -1;
    }
    refresh.reset();
    history_truncate_file(historyFile.c_str(), kHistoryLines);
    host.state().setAsker({});
    log::setConsoleWriter(nullptr);
    rl_completion_display_matches_hook = nullptr;
    rl_getc_function = rl_getc;
    rl_redisplay_function = rl_redisplay;
    current = nullptr;
    if (screen) {
      rl_outstream = stdout;
      std::fclose(screen);
    }
    return 0;
  }
};

Console::Impl* Console::Impl::current = nullptr;

Console::Console(Host& host, std::filesystem::path historyFile)
    : impl_(std::make_unique<Impl>(host, std::move(historyFile))) {}

Console::~Console() = default;

int Console::runLines(const std::vector<std::string>& lines) { return impl_->runLines(lines); }

int Console::interactive() { return impl_->interactive(); }

int Console::outputError() const { return g_outputError == EPIPE ? 0 : g_outputError; }


}  // namespace quorvex::host
