#pragma once
// Every signal the process handles or ignores, and what each does. Nothing else installs a
// disposition: the programs (through hobkit/startup), the pipe channels, the background workers
// and the console each ask for theirs here.
//
//   SIGPIPE   ignored for the whole process (ignoreAtStart, and ignoreBrokenPipes for a library
//             that writes into pipes): a write to a reader that went away (a pipe into `head`, a
//             worker that ended) fails with EPIPE instead of ending the process mid-command. A
//             handler the program installed itself is left alone. The background queue's writer
//             thread also blocks it and drops the one its failed write raised
//             (blockBrokenPipesInThisThread, dropBrokenPipeOfThisThread).
//   SIGXFSZ   ignored (ignoreAtStart): a write past the file-size limit fails like one on a full
//             disk, which the cache reports, instead of killing the process without a word.
//   SIGINT    the console at its prompt: stops the running command, or clears the line being
//             typed (Watch, on the event loop). Without a prompt (-c lines, piped input) it asks
//             the console to leave as SIGTERM does, through the same plain handler, the moment it
//             comes (Watch::onLeave with the interrupt), and once the console has left the
//             program ends by SIGINT's default action (endProcess), as after SIGTERM: a shell
//             shows 130 and a shell loop around the console stops, as for any program Ctrl-C
//             ended. Not
//             handled when whoever started the console ignored it (a shell without job control
//             starts `cmd &` so, for the Ctrl-C meant for the foreground job). In a background
//             worker: a plain handler sets a flag that ends the worker's loop (workerDispositions),
//             and a blocked read returns.
//   SIGWINCH  the console: the window's size changed (Watch).
//   SIGTSTP   the console: Ctrl-Z lets go of the terminal, then stops the process with the default
//             action (stopProcess); not watched when whoever started the console ignored it.
//   SIGCONT   the console: a plain handler sets a flag before anything else runs after a stop
//             (continued, takeContinued) and wakes the event loop (Watch).
//   SIGTERM,  the console, at the prompt, under -c lines and on piped input alike (a supervisor,
//   SIGHUP    `kill PID`, a terminal closed): a plain handler notes the signal (leaveSignal), gives
//             SIGTERM and SIGINT back their default action, so that a second SIGTERM or Ctrl-C
//             ends the process at once, arms the leave's bounds (SIGALRM) and wakes the event
//             loop, where the console leaves as at the end of its input (Watch::onLeave); the
//             program then ends with the signal's default action (endProcess), so that its exit
//             status says the signal. A SIGHUP during the leave is the same request again (a
//             window that closes sends the console two: the kernel's and the shell's) and changes
//             nothing. Not handled when whoever started the console ignored it (`nohup` ignores
//             SIGHUP), and then it stays ignored through the leave too. No restart: a write
//             blocked on a terminal returns.
//   SIGQUIT   the console: lets go of the terminal, then ends the process at once as Ctrl-\ asks,
//             with the default action (endProcess); not watched when whoever started it ignored it.
//   SIGALRM   armed only by a leave that a signal asked for (SIGTERM, SIGHUP, SIGINT without a
//             prompt). Aimed at the thread that
//             watches (the event loop's), kLeaveWriteBoundSeconds after the signal and then every
//             100 ms: the leave's writes are overdue (leaveWritesOverdue), and a write that a
//             terminal or pipe taking nothing more holds returns (EINTR). For the whole process,
//             after kLeaveBoundSeconds: a leave still under way is cut short, the terminal put back
//             in the mode readline found it in (putBackAtLeaveBound), and the process ends with the
//             signal that asked.
//
// Every signal the process handles is unblocked as it starts (unblockHandled): a parent that
// blocks signals while it forks passes its mask on, and a console started so would never see
// SIGTERM. A signal whoever started the process ignored, of those whose default would end or stop
// it (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP), stays ignored in every mode; what the console does
// with the others ends nothing (SIGALRM's handler does nothing while no signal asked to leave).
//
// Every other signal keeps its default action.
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <signal.h>
#include <termios.h>

namespace hobkit::signals {

// Every signal the table above names: the one list of the signals the process handles.
inline constexpr int kHandled[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGWINCH, SIGTSTP,
                                   SIGCONT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM};

// The program's dispositions, set once as it starts (hobkit::startup::begin): SIGPIPE and
// SIGXFSZ ignored.
void ignoreAtStart();

// Every signal the table above names unblocked for the process (hobkit::startup::begin), as
// shells do for the programs they start: a mask passed on by whoever started the process (a
// supervisor or runtime that blocks signals while it forks) would otherwise hold SIGTERM, SIGHUP
// and Ctrl-C for good.
void unblockHandled();

// SIGPIPE ignored, unless the program installed a handler of its own (once a process).
void ignoreBrokenPipes();

// A background worker process: SIGPIPE ignored, and SIGINT calls `onInterrupt` (a plain handler,
// without restart, so that a blocked read returns and the flag it sets is seen). SIGTERM, SIGHUP
// and SIGALRM take their default action, whatever the console that forked it handles.
void workerDispositions(void (*onInterrupt)(int));

// The calling thread holds SIGPIPE blocked; a write that raised it is then dropped with
// dropBrokenPipeOfThisThread.
void blockBrokenPipesInThisThread();
void dropBrokenPipeOfThisThread();

// Whether `signal` was set to be ignored by whoever started the process.
bool ignoredByStarter(int signal);

// Whether the process went on after a stop (SIGCONT) since the flag was last taken, and taking
// it. Set by a plain handler while a Watch with onContinue is up.
bool continued();
bool takeContinued();

// Stops the process with SIGTSTP's default action; returns once it is continued (or at once
// when the stop was discarded). The console's own disposition is put back after.
void stopProcess();

// Ends the process with `signal`'s default action.
void endProcess(int signal);

// The longest a leave that a signal asked for may take before the process ends with
// that signal all the same: the running line's stop and the stop of the runs left going (each
// bounded by 10 s) with room to spare.
inline constexpr unsigned kLeaveBoundSeconds = 30;

// How long the writes of a leave that a signal asked for may wait on an output that
// takes nothing more (a terminal stopped with Ctrl-S, a pipe nobody reads): past it they are
// dropped, and the leave goes on without them. An output that takes something, however slowly,
// holds nothing: its writes go on.
inline constexpr unsigned kLeaveWriteBoundSeconds = 1;

// The signal that asked the console to leave (SIGTERM, SIGHUP, or SIGINT without a prompt), noted
// by its handler the moment it came; 0 while none did.
int leaveSignal();

// Whether that leave has gone on longer than kLeaveWriteBoundSeconds: a write that cannot go out
// at once is then dropped.
bool leaveWritesOverdue();

// Writes every byte of `text` to `fd`: 0, or the error of the write that failed. A write that meets
// EAGAIN (a descriptor another program made non-blocking) waits until the output takes more.
// Once a signal asked the console to leave, every write, blocking or not, waits at most until
// kLeaveWriteBoundSeconds have passed since the signal and since the output last took anything,
// and then only what the output takes at once goes out (the rest fails with EAGAIN, see
// droppedByLeave): a terminal stopped with Ctrl-S or a pipe nobody reads cannot hold the leave,
// and a reader that reads slowly still gets every line. Every write of the console to its screen goes
// through here: answers on standard output, and log lines on standard error.
int writeAll(int fd, std::string_view text);

// Whether a write that failed with `error` was dropped by a leave on purpose (its writes overdue),
// which is no failure to tell.
bool droppedByLeave(int error);

// The terminal `fd` is put back in `mode` should the leave's bound end the process; until
// forgotten.
void putBackAtLeaveBound(int fd, const termios& mode);
void forgetModeToPutBack();

// The signals the console watches on its event loop, each calling the function given for it
// until cancel(). Destroying the watch gives the signals back to their previous dispositions.
class Watch {
 public:
  explicit Watch(boost::asio::io_context& io);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // SIGINT, on the loop (the prompt's Ctrl-C), unless ignored by whoever started the process.
  void onInterrupt(std::function<void()> fn);
  // SIGWINCH.
  void onResize(std::function<void()> fn);
  // SIGTSTP, unless it is ignored by whoever started the process.
  void onStop(std::function<void()> fn);
  // SIGQUIT, unless ignored by whoever started the process; given the signal, once.
  void onEnd(std::function<void(int)> fn);
  // SIGTERM and SIGHUP, and SIGINT too with `interruptLeaves` (no prompt), each unless ignored by
  // whoever started the process: a plain handler notes the signal (leaveSignal() gives it from
  // the moment it came, also while the loop is held in a write) and `fn` runs on the loop, once,
  // given the signal. The handler stays until the watch is destroyed (cancel() leaves it), so
  // that a signal that comes while the console leaves for another reason is noted too.
  void onLeave(std::function<void(int)> fn, bool interruptLeaves = false);
  // SIGCONT: the flag (continued) is set at once, and `fn` runs on the loop after.
  void onContinue(std::function<void()> fn);

  // No function is called any more; SIGCONT's previous disposition is back.
  void cancel();

 private:
  void watch(boost::asio::signal_set& set, std::function<void(int)> fn);
  void watchContinued();
  void watchLeave();

  boost::asio::io_context& io_;
  boost::asio::signal_set interrupts_, resizes_, stops_, ends_;
  std::optional<boost::asio::posix::stream_descriptor> continuedWake_;
  std::function<void()> continuedFn_;
  struct sigaction previousCont_ {};
  bool contInstalled_ = false;
  std::optional<boost::asio::posix::stream_descriptor> leaveWake_;
  std::function<void(int)> leaveFn_;
  struct sigaction previousTerm_ {}, previousHup_ {}, previousInt_ {}, previousAlarm_ {};
  bool leaveInstalled_ = false;
  bool interruptLeaves_ = false;
};

}  // namespace hobkit::signals
