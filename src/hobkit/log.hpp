#pragma once
// The structured logger: levels trace, debug, info, warning, error and exception,
// messages with fmt "{}" placeholders. Formatting happens here; the sink lives in log.cpp
// so that spdlog stays out of widely included headers.
#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hobkit::log {

enum class Level { trace, debug, info, warning, error, exception };

std::string_view levelName(Level level);

// Whether output may be coloured: yes unless NO_COLOR is set to something (the common
// convention) or the terminal draws no colour (TERM unset, empty or "dumb"). It covers every
// colour of the console: log lines' level names and the quote list's tint.
bool colourWanted();
// Whether a log line written to `fd` may be coloured: colourWanted() and `fd` is a terminal (no
// colour codes in a standard error redirected to a file).
bool colourAt(int fd);

// Writes one finished message. `exception` adds the text of the exception in flight, if any.
// A message at error or exception level written while a stop that was said where it happened is
// handled (hobkit::blocking::SaidStop: an order held back as the console leaves) is no failure to
// report and is dropped.
void write(Level level, std::string message);

// The text of an exception as it is logged: what() of a std::exception, `otherwise` for anything
// else thrown, empty for no exception.
std::string exceptionText(const std::exception_ptr& e, std::string_view otherwise = "unknown exception");

// A message as the log keeps and shows it: every control character but the line feed and the
// tab (C0, DEL and the C1 range U+0080..U+009F) and every byte that is not part of well-formed
// UTF-8 written as an escape ("\x1b", "\u009b", "\xff"); other text, multi-byte UTF-8
// included, unchanged. write() applies it to every message and exception text.
std::string printable(std::string text);
// A word the user typed as an error message quotes it: between single quotes, as typed when it
// is text (any script, emoji, combining marks), its control characters and the bytes that are
// not part of well-formed UTF-8 written out as printable() writes them ("'\x1b[2J'", "'\xff'").
// A word of more than `maxChars` characters (0: no bound) is cut after that many, between two
// characters, and marked with "...".
std::string quoted(std::string_view word, std::size_t maxChars = 0);

// Lowest level that reaches the console (default info). Captures see every level.
void setLevel(Level level);
Level level();

template <typename... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::trace, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void exception(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::exception, fmt::format(f, std::forward<Args>(args)...));
}

struct Record {
  Level level;
  std::string message;
};

// Collects every record written while it is alive (tests attach one).
// Records are kept in full; `exception` records hold the message and, after a line feed,
// the text of the exception in flight.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;                // all levels
  std::vector<std::string> messages(Level level) const;     // one level
  bool contains(std::string_view fragment) const;           // any message holding the text
  void clear();

  void add(Level level, const std::string& message);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Sends console output to a caller-given function (the console redraws its prompt around it).
// Pass an empty function to restore the default (standard error).
using ConsoleWriter = void (*)(Level, const std::string&);
void setConsoleWriter(ConsoleWriter writer);

// While a capture is alive, console output can be muted (tests keep their output clean).
void setConsoleEnabled(bool enabled);

}  // namespace hobkit::log
