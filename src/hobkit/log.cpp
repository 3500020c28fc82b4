#include "hobkit/log.hpp"

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include "hobkit/blocking.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/settings.hpp"
#include "hobkit/signals.hpp"

namespace hobkit::log {
namespace {

// Held for the whole of one write, sinks included, so that lines never interleave and so that a
// process forked by another thread never starts with a logger lock held by a thread it does not
// have: the fork handlers take the lock around fork(). A plain mutex, since the child's thread
// has another id and could not release a lock that checks its owner; nothing a sink does logs.
std::mutex g_mu;
std::once_flag g_forkHandlers;

void installForkHandlers() {
  std::call_once(g_forkHandlers, [] {
    ::pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); }, [] { g_mu.unlock(); });
  });
}
std::vector<Capture*> g_captures;
std::atomic<Level> g_level{Level::info};
std::atomic<bool> g_console{true};
std::atomic<ConsoleWriter> g_writer{nullptr};

spdlog::level::level_enum toSpd(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error:
    case Level::exception: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Standard error as the logger writes to it: a stream whose bytes go out through
// signals::writeAll, so that once a leave is asked a log line waits on a held terminal or pipe no
// longer than an answer does, and is then dropped. Standard error itself where no such stream can
// be made.
std::FILE* standardError() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char* data, std::size_t size) -> ssize_t {
    signals::writeAll(STDERR_FILENO, std::string_view(data, size));
    return static_cast<ssize_t>(size);  // a failed log line is not written again
  };
  std::FILE* stream = ::fopencookie(nullptr, "w", io);
  return stream != nullptr ? stream : stderr;
}

spdlog::logger& console() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    // Coloured where colour is wanted on standard error itself (the stream the sink writes to is
    // no terminal, so its automatic mode cannot tell).
    const bool colour = colourAt(STDERR_FILENO);
    auto l = std::make_shared<spdlog::logger>(
        "quorvex", std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
                       standardError(), colour ? spdlog::color_mode::always : spdlog::color_mode::never));
    l->set_pattern("%H:%M:%S.%e %^%-7l%$ %v");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

}  // namespace

bool colourWanted() {
  if (!settings::text("NO_COLOR").empty()) return false;
  const std::string term = settings::text("TERM");
  return !term.empty() && term != "dumb";
}

bool colourAt(int fd) { return colourWanted() && ::isatty(fd) == 1; }

std::string exceptionText(const std::exception_ptr& e, std::string_view otherwise) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return std::string(otherwise);
  }
}

namespace {

// Whether a byte stands for itself in a log line: printable ASCII, a line feed or a tab.
bool plainByte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t'; }

}  // namespace

std::string printable(std::string text) {
  // Text typed at the console or sent by a peer ends up in messages: an ESC in it would drive
  // the terminal, a CR overwrite the line, a NUL cut it for some readers. Most messages have
  // nothing to escape and are returned as they came.
  std::size_t i = 0;
  while (i < text.size() && plainByte(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return text;

  std::string out(text, 0, i);
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plainByte(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {  // C0 controls and DEL
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const auto ch = pytext::decodeUtf8At(text, i);
    if (ch.length == 0) {  // a byte of no well-formed UTF-8 character
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (ch.cp <= 0x9f) {  // C1 controls (0x9b is a one-character escape sequence start)
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(ch.cp));
      i += ch.length;
    } else {
      out.append(text, i, ch.length);
      i += ch.length;
    }
  }
  return out;
}

std::string quoted(std::string_view word, std::size_t maxChars) {
  const std::size_t kept = maxChars == 0 ? word.size() : pytext::bytesOfFirst(word, maxChars);
  std::string text(word.substr(0, kept));
  // A word is one line: its line ends and tabs are written out too.
  for (std::size_t at = 0; (at = text.find_first_of("\n\t", at)) != std::string::npos; at += 4)
    text.replace(at, 1, text[at] == '\n' ? "\\x0a" : "\\x09");
  return "'" + printable(std::move(text)) + (kept < word.size() ? "...'" : "'");
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::exception: return "EXCEPTION";
  }
  return "INFO";
}

void setLevel(Level level) { g_level = level; }
Level level() { return g_level; }
void setConsoleWriter(ConsoleWriter writer) { g_writer = writer; }
void setConsoleEnabled(bool enabled) { g_console = enabled; }

void write(Level level, std::string message) {
  // A stop said where it happened is no failure: what a command reports over it as one is not
  // written (blocking::SaidStop).
  if (level >= Level::error && blocking::handlingSaidStop()) return;
  // The record keeps the exception's text on a line of its own; the console shows it on the
  // same line as the message, so that one failure is one line on the screen.
  message = printable(std::move(message));
  std::string shown;
  if (level == Level::exception) {
    std::string what = printable(exceptionText(std::current_exception()));
    if (!what.empty()) {
      shown = message + ": " + what;
      message += "\n" + what;
    }
  }
  installForkHandlers();
  std::lock_guard lock(g_mu);
  for (Capture* c : g_captures) c->add(level, message);
  if (!g_console || level < g_level) return;
  const std::string& text = shown.empty() ? message : shown;
  if (ConsoleWriter w = g_writer) {
    w(level, text);
    return;
  }
  console().log(toSpd(level), "{}", text);
}

Capture::Capture() {
  std::lock_guard lock(g_mu);
  g_captures.push_back(this);
}

Capture::~Capture() {
  std::lock_guard lock(g_mu);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
}

void Capture::add(Level level, const std::string& message) {
  std::lock_guard lock(mu_);
  records_.push_back({level, message});
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> Capture::messages(Level level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view fragment) const {
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message.find(fragment) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace hobkit::log
