#include "hobkit/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

namespace hobkit::signals {

namespace asio = boost::asio;

namespace {

// Set when the process goes on after a stop, until taken. A plain handler sets it, so that it is
// there before anything else runs after the stop; a byte on the pipe wakes the event loop.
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

// `signal` back to its default action.
void byDefault(int signal, struct sigaction* previous = nullptr) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, previous);
}

// `signal`'s default action, raised: returns once the process goes on, if it does.
void raiseWithDefault(int signal, struct sigaction* previous) {
  byDefault(signal, previous);
  ::raise(signal);
}

// The signal that asked the console to leave (SIGTERM, SIGHUP, SIGINT without a prompt), 0 while
// none did. A plain handler notes it and wakes the event loop with a byte on the pipe.
volatile sig_atomic_t g_leaveSignal = 0;
int g_leavePipe[2] = {-1, -1};

// Set once such a leave has gone on longer than kLeaveWriteBoundSeconds: from then on the watching
// thread's blocking calls are interrupted (EINTR) every 100 ms by a timer aimed at that thread
// alone, so that a write that a terminal or pipe holds returns.
volatile sig_atomic_t g_leaveWritesOverdue = 0;
timer_t g_leaveWriteTimer{};
bool g_leaveWriteTimerMade = false;
constexpr long kLeaveInterruptEveryNs = 100'000'000;

// The terminal and the mode it is put back in when the leave's bound ends the process.
volatile sig_atomic_t g_modeFd = -1;
termios g_modeToPutBack{};

// Only what may run in a signal handler: sigaction, alarm, timer_settime, write.
extern "C" void noteLeave(int signal) {
  const int saved = errno;
  if (g_leaveSignal == 0) {
    g_leaveSignal = signal;
    // A second SIGTERM or Ctrl-C ends the process at once. SIGHUP again is the same request (a
    // window that closes sends two: the kernel's and the shell's), and a signal that whoever
    // started the process ignored stays ignored.
    for (const int again : {SIGTERM, SIGINT}) {
      struct sigaction now {};
      if (::sigaction(again, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) byDefault(again);
    }
    ::alarm(kLeaveBoundSeconds);
    if (g_leaveWriteTimerMade) {
      itimerspec every{};
      every.it_value.tv_sec = kLeaveWriteBoundSeconds;
      every.it_interval.tv_nsec = kLeaveInterruptEveryNs;
      ::timer_settime(g_leaveWriteTimer, 0, &every, nullptr);
    }
    if (g_leavePipe[1] >= 0) {
      const char byte = 0;
      (void)!::write(g_leavePipe[1], &byte, 1);
    }
  }
  errno = saved;
}

// SIGALRM while a signal's leave is under way. The write timer's (SI_TIMER): the leave's writes
// are overdue, and the call it interrupted returns. The leave's own bound (alarm): the terminal
// is put back in the mode the console found it in, and the process ends with the signal that
// asked.
extern "C" void leaveAlarm(int, siginfo_t* info, void*) {
  if (g_leaveSignal == 0) return;
  if (info != nullptr && info->si_code == SI_TIMER) {
    g_leaveWritesOverdue = 1;
    return;
  }
  if (g_modeFd >= 0) ::tcsetattr(g_modeFd, TCSANOW, &g_modeToPutBack);
  raiseWithDefault(g_leaveSignal, nullptr);
}

// `handler` for `signal`, without restart (a blocked write returns), the previous disposition
// kept in `previous`.
void install(int signal, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(signal, &action, previous);
}

}  // namespace

void ignoreAtStart() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

void unblockHandled() {
  sigset_t handled;
  ::sigemptyset(&handled);
  for (const int signal : kHandled) ::sigaddset(&handled, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

void workerDispositions(void (*onInterrupt)(int)) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read returns and the flag is seen
  ::sigaction(SIGINT, &sa, nullptr);
  for (const int signal : {SIGTERM, SIGHUP, SIGALRM}) byDefault(signal);
}

namespace {
sigset_t brokenPipes() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

void blockBrokenPipesInThisThread() {
  const sigset_t set = brokenPipes();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void dropBrokenPipeOfThisThread() {
  const sigset_t set = brokenPipes();
  timespec zero{};
  ::sigtimedwait(&set, nullptr, &zero);
}

bool ignoredByStarter(int signal) {
  struct sigaction was {};
  return ::sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
}

bool continued() { return g_continued != 0; }

bool takeContinued() {
  if (!g_continued) return false;
  g_continued = 0;
  return true;
}

void stopProcess() {
  struct sigaction caught {};
  raiseWithDefault(SIGTSTP, &caught);  // returns once continued, or at once when the stop was discarded
  ::sigaction(SIGTSTP, &caught, nullptr);
}

void endProcess(int signal) { raiseWithDefault(signal, nullptr); }

int leaveSignal() { return g_leaveSignal; }

bool leaveWritesOverdue() { return g_leaveWritesOverdue != 0; }

namespace {

// When the console's screen outputs (standard output, standard error) last took bytes, as
// CLOCK_MONOTONIC nanoseconds: once a leave's writes are overdue, an output that still takes
// something, however slowly (a reader that reads, a slow link), keeps getting them; one that took
// nothing for kLeaveWriteBoundSeconds is held (a terminal stopped with Ctrl-S, a pipe nobody
// reads) and gets only what it takes at once.
std::atomic<std::int64_t> g_lastTaken[3] = {};

std::int64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// `fd` took bytes during a write that began at `began` (a blocking write returns only once it is
// done or interrupted, so when during it they went is not known: at its beginning at the earliest).
void noteTaken(int fd, std::int64_t began) {
  if (fd < 0 || fd >= 3) return;
  std::int64_t last = g_lastTaken[fd].load(std::memory_order_relaxed);
  while (last < began && !g_lastTaken[fd].compare_exchange_weak(last, began, std::memory_order_relaxed)) {
  }
}

// Whether a write to `fd` that cannot go out now is dropped: the leave's writes are overdue and
// `fd` has taken nothing for the leave's write bound, counted from the later of its last noted
// write and `tookAt`, when a write of the caller's last returned having taken something (any other
// descriptor: counted from `tookAt` alone).
bool held(int fd, std::int64_t tookAt) {
  if (!leaveWritesOverdue()) return false;
  const std::int64_t last = fd < 0 || fd >= 3 ? 0 : g_lastTaken[fd].load(std::memory_order_relaxed);
  constexpr std::int64_t kBoundNs = std::int64_t{kLeaveWriteBoundSeconds} * 1'000'000'000;
  return monotonicNs() - std::max(last, tookAt) >= kBoundNs;
}

// Waits until `fd` takes more; false once it is held (see held). The wait is cut in slices so
// that a leave that begins meanwhile is seen.
bool waitForRoom(int fd, std::int64_t tookAt) {
  for (;;) {
    if (held(fd, tookAt)) return false;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, 100) != 0) return true;  // room, or a signal: try again
  }
}

// Whether `fd` takes something now (or has an error to tell).
bool takesNow(int fd) {
  pollfd room{fd, POLLOUT, 0};
  return ::poll(&room, 1, 0) > 0;
}

}  // namespace

int writeAll(int fd, std::string_view text) {
  // When a write of this loop last returned having taken something. A write that blocked since
  // before the leave says nothing of when its bytes went (it returns once the leave's bound
  // interrupts it): the output is judged held only once it has taken nothing for a bound after
  // that return, not at the next slice that a slow reader happens to leave empty.
  std::int64_t tookAt = 0;
  while (!text.empty()) {
    // Once the leave's writes are overdue, an output that has taken nothing for their bound gets
    // only what it takes at once; a write that blocks on one that still takes something is
    // interrupted every 100 ms, and goes on while the output takes more.
    if (!takesNow(fd) && held(fd, tookAt)) return EAGAIN;
    const std::int64_t began = monotonicNs();
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      tookAt = monotonicNs();
      noteTaken(fd, began);
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitForRoom(fd, tookAt)) return EAGAIN;
    } else if (n < 0 && errno == EINTR) {
      continue;  // a signal; the leave's bound is looked at above
    } else {
      return n < 0 ? errno : EIO;  // the output is gone (closed, full disk): nothing more can be shown
    }
  }
  return 0;
}

bool droppedByLeave(int error) { return error == EAGAIN && leaveWritesOverdue(); }

void putBackAtLeaveBound(int fd, const termios& mode) {
  g_modeFd = -1;  // not used by the handler while it changes
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_modeToPutBack = mode;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_modeFd = fd;
}

void forgetModeToPutBack() { g_modeFd = -1; }

// ---- Watch

Watch::Watch(asio::io_context& io) : io_(io), interrupts_(io), resizes_(io), stops_(io), ends_(io) {}

Watch::~Watch() {
  cancel();
  if (continuedWake_) {
    continuedWake_.reset();  // closes the pipe's reading end
    ::close(g_continuedPipe[1]);
    g_continuedPipe[0] = g_continuedPipe[1] = -1;
  }
  if (leaveInstalled_) {
    // Once a signal asked to leave, its handler stays (a SIGHUP again is the same request), SIGTERM
    // is back to its default action, and the bound and the write timer stay armed until the
    // program ends with that signal.
    if (g_leaveSignal == 0) {
      if (g_leaveWriteTimerMade) ::timer_delete(g_leaveWriteTimer);
      g_leaveWriteTimerMade = false;
      ::sigaction(SIGTERM, &previousTerm_, nullptr);
      ::sigaction(SIGHUP, &previousHup_, nullptr);
      if (interruptLeaves_) ::sigaction(SIGINT, &previousInt_, nullptr);
      ::sigaction(SIGALRM, &previousAlarm_, nullptr);
    }
    const int writer = std::exchange(g_leavePipe[1], -1);
    leaveWake_.reset();  // closes the pipe's reading end
    ::close(writer);
    g_leavePipe[0] = -1;
  }
}

void Watch::watch(asio::signal_set& set, std::function<void(int)> fn) {
  set.async_wait([this, &set, fn = std::move(fn)](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    fn(signal);
    watch(set, fn);
  });
}

void Watch::onInterrupt(std::function<void()> fn) {
  if (ignoredByStarter(SIGINT)) return;
  interrupts_.add(SIGINT);
  watch(interrupts_, [fn = std::move(fn)](int) { fn(); });
}

void Watch::onResize(std::function<void()> fn) {
  resizes_.add(SIGWINCH);
  watch(resizes_, [fn = std::move(fn)](int) { fn(); });
}

void Watch::onStop(std::function<void()> fn) {
  if (ignoredByStarter(SIGTSTP)) return;
  stops_.add(SIGTSTP);
  watch(stops_, [fn = std::move(fn)](int) { fn(); });
}

void Watch::onEnd(std::function<void(int)> fn) {
  if (!ignoredByStarter(SIGQUIT)) ends_.add(SIGQUIT);
  // Once: the process ends with the signal.
  ends_.async_wait([fn = std::move(fn)](const boost::system::error_code& ec, int signal) {
    if (!ec) fn(signal);
  });
}

void Watch::onLeave(std::function<void(int)> fn, bool interruptLeaves) {
  if (leaveInstalled_ || ::pipe2(g_leavePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  leaveWake_.emplace(io_, g_leavePipe[0]);
  leaveFn_ = std::move(fn);
  ::sigaction(SIGTERM, nullptr, &previousTerm_);
  ::sigaction(SIGHUP, nullptr, &previousHup_);
  ::sigaction(SIGINT, nullptr, &previousInt_);
  {
    struct sigaction alarmAction {};
    alarmAction.sa_sigaction = leaveAlarm;
    alarmAction.sa_flags = SA_SIGINFO;  // no restart: the call the write timer interrupts returns
    ::sigemptyset(&alarmAction.sa_mask);
    ::sigaction(SIGALRM, &alarmAction, &previousAlarm_);
  }
  // The write timer interrupts this thread only, the one that runs the loop and writes.
  sigevent toThisThread{};
  toThisThread.sigev_notify = SIGEV_THREAD_ID;
  toThisThread.sigev_signo = SIGALRM;
  toThisThread._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  g_leaveWriteTimerMade = ::timer_create(CLOCK_MONOTONIC, &toThisThread, &g_leaveWriteTimer) == 0;
  if (previousTerm_.sa_handler != SIG_IGN) install(SIGTERM, noteLeave, nullptr);
  if (previousHup_.sa_handler != SIG_IGN) install(SIGHUP, noteLeave, nullptr);
  // Without a prompt, Ctrl-C is noted the moment it comes, as SIGTERM is: the loop may be held in
  // a write that a terminal stopped with Ctrl-S or a pipe nobody reads holds.
  interruptLeaves_ = interruptLeaves && previousInt_.sa_handler != SIG_IGN;
  if (interruptLeaves_) install(SIGINT, noteLeave, nullptr);
  leaveInstalled_ = true;
  watchLeave();
}

void Watch::watchLeave() {
  leaveWake_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    char bytes[64];
    while (::read(leaveWake_->native_handle(), bytes, sizeof bytes) > 0) {
    }
    // Only this process's own signal counts (a process forked from it shares the pipe).
    if (g_leaveSignal == 0) {
      watchLeave();
      return;
    }
    if (auto fn = std::exchange(leaveFn_, nullptr)) fn(g_leaveSignal);
  });
}

void Watch::onContinue(std::function<void()> fn) {
  if (contInstalled_ || ::pipe2(g_continuedPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  continuedWake_.emplace(io_, g_continuedPipe[0]);
  continuedFn_ = std::move(fn);
  struct sigaction cont {};
  cont.sa_handler = noteContinued;
  cont.sa_flags = SA_RESTART;
  ::sigemptyset(&cont.sa_mask);
  ::sigaction(SIGCONT, &cont, &previousCont_);
  contInstalled_ = true;
  g_continued = 0;
  watchContinued();
}

void Watch::watchContinued() {
  continuedWake_->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    char bytes[64];
    while (::read(continuedWake_->native_handle(), bytes, sizeof bytes) > 0) {
    }
    continuedFn_();
    watchContinued();
  });
}

void Watch::cancel() {
  interrupts_.cancel();
  resizes_.cancel();
  stops_.cancel();
  ends_.cancel();
  if (contInstalled_) {
    ::sigaction(SIGCONT, &previousCont_, nullptr);
    contInstalled_ = false;
    continuedWake_->cancel();
  }
  if (leaveWake_) leaveWake_->cancel();
}

}  // namespace hobkit::signals
