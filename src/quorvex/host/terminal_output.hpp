#pragma once
// The console's writer to the screen: every byte for standard output goes through here (answers,
// tables, the quote list, readline's own drawing through screenStream), so that it all keeps its
// order, a terminal made non-blocking by another program loses none of it, and the first write
// that fails is kept as the run's output error, after which nothing more is written there. That
// failure is said at once, once, on standard error ("quorvex: cannot write to standard output:
// No space left on device"); a reader that stopped early (EPIPE), what a leave drops once its
// writes are overdue, and a terminal that went away (EIO after its window closed) are no failure
// and say nothing. The bytes go out through hobkit::signals::writeAll, which bounds a leave's
// writes.
// Also the window's size as the terminal on standard output tells it.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string_view>

namespace quorvex::host::terminal {

// Text for standard output, unless a write there failed before. A write that fails tells the
// function given to onOutputFailure, unless the reader stopped early (EPIPE).
void writeOut(std::string_view text);

// Says on standard error that standard output cannot be written (`error`: why), unless that was
// said before, and tells the function given to onOutputFailure. writeOut calls it at the first
// failed write; the program calls it for a failure of its own stdio output.
void reportOutputFailure(int error);
// `fn` runs (once, on the thread that wrote) when a write to standard output fails; an empty
// function for nobody.
void onOutputFailure(std::function<void()> fn);

// Text for the screen (standard output or error). Whatever stdio holds (readline's output among
// it) goes out first, so that the two keep their order.
void show(int fd, std::string_view text);

// The cursor to the start of the next row, unless it is at the start of one (readline may have
// written a line end itself as it let go of the terminal).
void endRow();

// A stdio stream that writes to standard output through writeOut (for readline's output).
FILE* screenStream();

// The error (errno) of the first write to standard output that failed; 0 while every one went out,
// and when the output ended without a failure to tell (a leave's drop, a terminal gone, EPIPE).
int outputError();

// The window's columns and rows (100 and 24 when standard output is no terminal).
std::size_t width();
std::size_t height();

}  // namespace quorvex::host::terminal
