#include "hobkit/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "hobkit/signals.hpp"

namespace hobkit::startup {

namespace {

// Standard descriptors that were closed when the program started, by number.
std::array<bool, 3> g_closedAtStart{};

}  // namespace

void begin() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    g_closedAtStart[static_cast<std::size_t>(fd)] = true;
    // The lowest free descriptor: this one, since those below it are open by now.
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  signals::ignoreAtStart();
  signals::unblockHandled();
}

bool closedAtStart(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && g_closedAtStart[static_cast<std::size_t>(fd)];
}

std::string writeFailure(int fd, int error) { return closedAtStart(fd) ? "it is closed" : std::strerror(error); }

int finish(int status, int outputError, const std::function<void(int error)>& report) {
  if (std::fflush(stdout) != 0 && errno != EPIPE && outputError == 0) outputError = errno;
  if (outputError == 0 || outputError == EPIPE) return status;
  report(outputError);
  return status == 0 ? 1 : status;
}

}  // namespace hobkit::startup
