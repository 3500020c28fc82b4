#include "hobkit/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "hobkit/pytext.hpp"
#include "hobkit/signals.hpp"
#include "hobkit/startup.hpp"

namespace hobkit::writer {

namespace {

// Whether a byte stands for itself in written-out text: printable ASCII, a line feed or a tab.
bool plainWriterByte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t'; }

// The error of the first write to standard output that failed, 0 while every one went out. After
// it nothing more is written there: a reader that stopped early (EPIPE) wants no more, and other
// output cannot be shown.
int g_outputError = 0;
// The last byte that went out to standard output: a line end there means the cursor is at the
// start of a row.
char g_lastOut = '\n';
// Whether the failure of a write to standard output was said on standard error, and who is told
// of it (the console, which then ends the run).
bool g_failureSaid = false;
// Whether the first failed write ended the output without a failure to tell (see writeOutput).
bool g_outputEnded = false;
std::function<void()> g_onOutputFailure;
std::function<void(const std::string& why)> g_failureReport;

// Whether `fd`, whose write failed with EIO, is a terminal that went away (hung up: its window
// closed). A hung-up terminal answers no terminal request any more, so it is known by its kind
// of file; EIO of a disk file is a failure of the disk.
bool terminalGone(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Bytes for standard output, unless a write there failed before.
void writeOutput(std::string_view bytes) {
  if (g_outputError != 0 || bytes.empty()) return;
  g_outputError = signals::writeAll(STDOUT_FILENO, bytes);
  g_lastOut = bytes.back();
  if (g_outputError == 0) return;
  // A reader that went away wants no more (EPIPE), what a leave drops once its writes are overdue
  // is dropped on purpose, and a terminal that went away (EIO: its window closed, SIGHUP on its
  // way) has ended: none of them is a failure to tell. The program is told all the same, so that
  // nothing further runs for output nobody sees.
  g_outputEnded = g_outputError == EPIPE || signals::droppedByLeave(g_outputError) ||
                  (g_outputError == EIO && terminalGone(STDOUT_FILENO));
  if (g_outputEnded) {
    if (g_outputError != EPIPE && g_onOutputFailure) g_onOutputFailure();
    return;
  }
  reportOutputFailure(g_outputError);
}

// What stdio holds goes out before the writer's bytes, so that the two keep their order.
void flushStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

std::string writtenOut(std::string text) {
  // Most text has nothing to write out and is returned as it came.
  std::size_t i = 0;
  while (i < text.size() && plainWriterByte(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return text;

  std::string out(text, 0, i);
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plainWriterByte(c)) {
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
    } else if (pytext::isControl(ch.cp)) {  // C1 and the controls that reorder text
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(ch.cp));
      i += ch.length;
    } else {
      out.append(text, i, ch.length);
      i += ch.length;
    }
  }
  return out;
}

std::string writtenOutOneLine(std::string text) {
  for (std::size_t at = 0; (at = text.find_first_of("\n\t", at)) != std::string::npos; at += 4)
    text.replace(at, 1, text[at] == '\n' ? "\\x0a" : "\\x09");
  return writtenOut(std::move(text));
}

Control Control::colour(std::string_view codes) {
  if (codes.empty() || codes.find_first_not_of("0123456789;") != std::string_view::npos) return Control("");
  return Control("\033[" + std::string(codes) + "m");
}
Control Control::plain() { return Control("\033[0m"); }
Control Control::up(std::size_t rows) { return Control(rows == 0 ? "" : fmt::format("\033[{}A", rows)); }
Control Control::down() { return Control("\033[B"); }
Control Control::rowStart() { return Control("\r"); }
Control Control::eraseRow() { return Control("\033[2K"); }
Control Control::eraseRowEnd() { return Control("\033[K"); }
Control Control::eraseBelow() { return Control("\033[J"); }

Shown& Shown::operator+=(std::string_view text) {
  if (text.empty()) return *this;
  std::string out = writtenOut(std::string(text));
  bytes_ += out;
  text_ += out;
  return *this;
}

Shown& Shown::operator+=(const Control& control) {
  bytes_ += control.bytes();
  return *this;
}

Shown& Shown::operator+=(const Shown& other) {
  bytes_ += other.bytes_;
  text_ += other.text_;
  return *this;
}

void toOutput(const Shown& shown) {
  flushStdio();
  writeOutput(shown.bytes());
}

void toError(const Shown& shown) {
  flushStdio();
  if (!shown.empty()) signals::writeAll(STDERR_FILENO, shown.bytes());
}

void drawnByEditor(std::string_view bytes) { writeOutput(bytes); }

void reportOutputFailure(int error) {
  if (g_failureSaid) return;
  g_failureSaid = true;
  const std::string why = startup::writeFailure(STDOUT_FILENO, error);
  if (g_failureReport) {
    g_failureReport(why);
  } else {
    toError("cannot write to standard output: " + why + "\n");
  }
  if (g_onOutputFailure) g_onOutputFailure();
}

void setFailureReport(std::function<void(const std::string& why)> say) { g_failureReport = std::move(say); }

void onOutputFailure(std::function<void()> fn) { g_onOutputFailure = std::move(fn); }

int outputError() { return g_outputEnded ? 0 : g_outputError; }

bool atLineStart() { return g_lastOut == '\n'; }

}  // namespace hobkit::writer
