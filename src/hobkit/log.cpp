#include "hobkit/log.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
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
#include "hobkit/writer.hpp"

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

// The logger's lines as they go to standard error: through the writer (hobkit/writer.hpp), the
// level's name between the colour spdlog's pattern marks and the reset when colour is wanted, the
// rest as text, written out. So a log line waits on a held terminal or pipe no longer than an
// answer does once a leave is asked, and is then dropped.
class WrittenLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit WrittenLogSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string_view line(formatted.data(), formatted.size());
    writer::Shown shown;
    if (colour_ && msg.color_range_end > msg.color_range_start && msg.color_range_end <= line.size()) {
      shown += line.substr(0, msg.color_range_start);
      shown += levelColour(msg.level);
      shown += line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start);
      shown += writer::Control::plain();
      shown += line.substr(msg.color_range_end);
    } else {
      shown += line;
    }
    writer::toError(shown);
  }
  void flush_() override {}

 private:
  // The colours of the level names, as spdlog's own coloured console draws them.
  static writer::Control levelColour(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return writer::Control::colour("37");
      case spdlog::level::debug: return writer::Control::colour("36");
      case spdlog::level::info: return writer::Control::colour("32");
      case spdlog::level::warn: return writer::Control::colour("33;1");
      case spdlog::level::err: return writer::Control::colour("31;1");
      default: return writer::Control::colour("1;41");
    }
  }
  bool colour_;
};

spdlog::logger& console() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    // Coloured where colour is wanted on standard error itself.
    auto l = std::make_shared<spdlog::logger>("quorvex", std::make_shared<WrittenLogSink>(colourAt(STDERR_FILENO)));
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

std::string printable(std::string text) { return writer::writtenOut(std::move(text)); }

std::string quoted(std::string_view word, std::size_t maxChars) {
  const std::size_t kept = maxChars == 0 ? word.size() : pytext::bytesOfFirst(word, maxChars);
  // A word is one line: its line ends and tabs are written out too.
  return "'" + writer::writtenOutOneLine(std::string(word.substr(0, kept))) + (kept < word.size() ? "...'" : "'");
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
