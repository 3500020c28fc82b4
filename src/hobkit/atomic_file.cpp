/*
 * Each step after the temporary file is created removes that file on failure and throws with the
 * errno of the step that failed.
 */
#include "hobkit/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace hobkit {

void writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
  // One name per process and call: two writers of the same target never share a temporary file.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path tmp = path;
  // The suffix extends the full path, so the file shares the target's directory and rename stays
  // within one file system: process 12's first call for a.txt uses a.txt.12-0.tmp.
  tmp += fmt::format(".{}-{}.tmp", ::getpid(), counter++);
  auto failure = [&](int err, std::string_view what) {
    return std::system_error(err, std::generic_category(), fmt::format("cannot {} {}", what, path.string()));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw failure(errno, "create");
  auto fail = [&](std::string_view what) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw failure(err, what);
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // A write may be partial: with 10 bytes left and n = 4, p moves on 4 and 6 remain. Empty
    // content skips the loop.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("flush");
  // From here on `fail` no longer fits, as it would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw failure(err, "close");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw failure(err, "replace");
  }
}

}  // namespace hobkit
