#pragma once
// What every program here does first, before it reads its arguments: the standard descriptors
// made safe to write to, and the process's signal dispositions (hobkit/signals).
//
//   int main(int argc, char** argv) {
//     hobkit::startup::begin();
//     ...
//     return hobkit::startup::finish(status, firstOutputError, [](int error) {
//       say("cannot write to standard output: " + hobkit::startup::writeFailure(STDOUT_FILENO, error));
//     });
//   }
#include <functional>
#include <string>

namespace hobkit::startup {

// Keeps each standard descriptor that was closed when the program started (`program >&-`) taken,
// as daemons do, so that nothing the program opens later (a file it writes, an event loop's
// descriptors) becomes standard output or error and receives what is meant for them. It is held
// on /dev/null opened the other way round (standard input for writing, output and error for
// reading): every read or write through it still fails, as it would on the closed descriptor, so
// no output is taken for shown. Then the dispositions every program sets as it starts
// (hobkit::signals::ignoreAtStart: SIGPIPE and SIGXFSZ ignored), and every signal the program
// handles unblocked, whatever mask it was started with (hobkit::signals::unblockHandled). Call
// once, first thing in main, before any thread starts (threads take the mask of the thread that
// starts them).
void begin();

// Whether standard descriptor `fd` was closed when the program started (after begin()).
bool closedAtStart(int fd);

// Why a write to standard descriptor `fd` failed with `error`, in words: "it is closed" for one
// closed at start, the system's text otherwise ("No space left on device").
std::string writeFailure(int fd, int error);

// What every program here does last: the exit status once standard output is out, for main to
// return. `outputError` is the first error a write to standard output met during the run (0:
// none); without one, flushing what stdio still holds may meet one now. A reader that went away
// (EPIPE: `program | head -1`) is no failure. A failure is said by `report(error)`, in the
// program's own words, and fails the run: `status`, or 1 where that is 0.
int finish(int status, int outputError, const std::function<void(int error)>& report);

}  // namespace hobkit::startup
