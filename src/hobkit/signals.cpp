#include "hobkit/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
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

// `signal`'s default action, raised: returns once the process goes on, if it does.
void raiseWithDefault(int signal, struct sigaction* previous) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, previous);
  ::raise(signal);
}

}  // namespace

void ignoreAtStart() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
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

// ---- Watch

Watch::Watch(asio::io_context& io) : io_(io), interrupts_(io), resizes_(io), stops_(io), ends_(io) {}

Watch::~Watch() {
  cancel();
  if (continuedWake_) {
    continuedWake_.reset();  // closes the pipe's reading end
    ::close(g_continuedPipe[1]);
    g_continuedPipe[0] = g_continuedPipe[1] = -1;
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
  for (const int signal : {SIGTERM, SIGQUIT})
    if (!ignoredByStarter(signal)) ends_.add(signal);
  // Once: the process ends with the signal.
  ends_.async_wait([fn = std::move(fn)](const boost::system::error_code& ec, int signal) {
    if (!ec) fn(signal);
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
}

}  // namespace hobkit::signals
