#pragma once
// The one writer between the programs and their terminal and standard streams: every answer,
// table, question, log line, list row and start-up message leaves through here. What leaves is a
// `Shown`: text, which is always written out (every control character in it, and every byte of
// no well-formed UTF-8, as an escape: "\x1b", "\u009b", "\u202e", "\xff"), and the console's own
// controls (colour, cursor moves, clearing), which only the named constructors of `Control` make.
// So text the program did not make (a typed word, an answer, a fetched or stored name, an
// argument) cannot drive the terminal, however it reached the output. The line editor's own
// drawing of its prompt line (whose typed text it writes out itself) is the one other way out
// (`drawnByEditor`); the build refuses writes to the standard streams anywhere else
// (cmake/check_stream_writes.py).
//
// Standard output keeps the first write that failed as the run's output error, after which
// nothing more is written there. That failure is said at once, once, on standard error
// ("cannot write to standard output: No space left on device"); a reader that stopped early
// (EPIPE), what a leave drops once its writes are overdue, and a terminal that went away (EIO
// after its window closed) are no failure and say nothing. Every byte goes out through
// hobkit::signals::writeAll, which keeps a terminal made non-blocking by another program from
// losing any and bounds a leave's writes; what stdio holds goes out first, so that the two keep
// their order.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace hobkit::writer {

// `text` as it is written out: every control character but the line feed and the tab (C0, DEL,
// the C1 range U+0080..U+009F and the controls that reorder text, pytext::isControl) and every
// byte that is not part of well-formed UTF-8 written as an escape ("\x1b", "\u009b", "\u202e",
// "\xff"); other text, multi-byte UTF-8 included, unchanged. Written-out text is left as it is
// when written out again.
std::string writtenOut(std::string text);
// The same for text that must stay on one line (a table's cell): its line ends and tabs are
// written out too ("\x0a", "\x09").
std::string writtenOutOneLine(std::string text);

// A control sequence the console itself makes. There is no way to make one from other text.
class Control {
 public:
  // Select Graphic Rendition: `codes` are its parameters ("31", "38;2;255;136;0"): digits and
  // semicolons only, else the control is empty (nothing is sent).
  static Control colour(std::string_view codes);
  static Control plain();          // every colour and attribute off
  static Control up(std::size_t rows);  // the cursor that many rows up (none for 0)
  static Control down();           // the cursor one row down
  static Control rowStart();       // the cursor to the start of its row
  static Control eraseRow();       // the cursor's row, whole
  static Control eraseRowEnd();    // from the cursor to the end of its row
  static Control eraseBelow();     // from the cursor to the end of the screen

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  explicit Control(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// Output as it goes to the terminal: text (written out as it is added) and controls, in order.
// A text converts to it implicitly, so anything handed on as a string is written out.
class Shown {
 public:
  Shown() = default;
  Shown(std::string_view text) { *this += text; }            // NOLINT: text is always written out
  Shown(const std::string& text) { *this += text; }          // NOLINT
  Shown(const char* text) { *this += std::string_view(text); }  // NOLINT
  Shown(const Control& control) { *this += control; }        // NOLINT

  Shown& operator+=(std::string_view text);
  Shown& operator+=(const Control& control);
  Shown& operator+=(const Shown& other);
  Shown& operator+=(const std::string& text) { return *this += std::string_view(text); }
  Shown& operator+=(const char* text) { return *this += std::string_view(text); }

  // The bytes for the terminal.
  const std::string& bytes() const { return bytes_; }
  // The written-out text without the controls: what the terminal shows (its columns).
  const std::string& text() const { return text_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
  std::string text_;
};

inline Shown operator+(Shown a, const Shown& b) { return a += b; }
inline Shown operator+(Shown a, std::string_view b) { return a += b; }
inline Shown operator+(Shown a, const Control& b) { return a += b; }
inline Shown operator+(Shown a, const std::string& b) { return a += std::string_view(b); }
inline Shown operator+(Shown a, const char* b) { return a += std::string_view(b); }

// To standard output, unless a write there failed before.
void toOutput(const Shown& shown);
// To standard error.
void toError(const Shown& shown);

// The line editor's own drawing of its prompt line, to standard output as it comes: its cursor
// moves and the line, whose text the editor has written out. For the editor's output stream only.
void drawnByEditor(std::string_view bytes);

// How the program says that standard output cannot be written, given why ("No space left on
// device"); by default the line "cannot write to standard output: <why>" on standard error.
void setFailureReport(std::function<void(const std::string& why)> say);
// Says on standard error that standard output cannot be written (`error`: why), unless that was
// said before, and tells the function given to onOutputFailure. The writer calls it at the first
// failed write; a program calls it for a failure of its own stdio output.
void reportOutputFailure(int error);
// `fn` runs (once, on the thread that wrote) when a write to standard output fails or its output
// ended (a terminal gone, a leave's drop); an empty function for nobody.
void onOutputFailure(std::function<void()> fn);
// The error (errno) of the first write to standard output that failed; 0 while every one went out,
// and when the output ended without a failure to tell (a leave's drop, a terminal gone, EPIPE).
int outputError();
// Whether the last byte that went to standard output ended a line.
bool atLineStart();

}  // namespace hobkit::writer
