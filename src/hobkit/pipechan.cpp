#include "hobkit/pipechan.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "hobkit/log.hpp"
#include "hobkit/pytext.hpp"
#include "hobkit/signals.hpp"

namespace hobkit::pipechan {
namespace {

// A plain read never allocates more than this, whatever size is asked for; it may return
// fewer bytes than asked in any case.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// Queued writes gathered into one system call.
constexpr std::size_t kMaxGather = 64;
// A write of at most this many bytes goes into a pipe whole or not at all.
constexpr std::size_t kAtomicWrite = PIPE_BUF;
// A framed read's buffer grows by what has arrived so far, and by at least this much.
constexpr std::size_t kFrameStep = std::size_t{64} << 10;
// Framed operations finished at once in a row before the loop gets a turn.
constexpr unsigned kMaxStreak = 16;

std::system_error osError(int err, const char* what) {
  return std::system_error(err, std::generic_category(), what);
}

std::exception_ptr abortedError() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

bool isNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Completing a future whose waiter gave up is not an error: the result is dropped.
template <typename F, typename V>
void completeQuietly(F& future, V&& value) {
  try {
    future.set_result(std::forward<V>(value));
  } catch (const InvalidState&) {
  }
}

template <typename F>
void failQuietly(F& future, const std::exception_ptr& e) {
  try {
    future.set_exception(e);
  } catch (const InvalidState&) {
  }
}

void failRead(ReadEntry& e, const std::exception_ptr& err) {
  if (e.into)
    failQuietly(e.filled, err);
  else
    failQuietly(e.future, err);
}

long long parseMaxSize(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  auto first = text.find_first_not_of(ws);
  auto last = text.find_last_not_of(ws);
  long long value = 0;
  if (first != std::string::npos) {
    const char* b = text.data() + first;
    const char* e = text.data() + last + 1;
    if (*b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, value);
    if (ec == std::errc() && ptr == e && b != e) return value;
  }
  throw std::invalid_argument(fmt::format("pipe-max-size is not an integer: '{}'", text));
}

asio::awaitable<void> waitBoth(Future<bool> a, Future<bool> b) {
  if (a.valid()) co_await a.async_wait(asio::use_awaitable);
  co_await b.async_wait(asio::use_awaitable);
}

asio::awaitable<void> rethrow(std::exception_ptr e) {
  std::rethrow_exception(e);
  co_return;
}

}  // namespace

PipeSizing PipeSizing::system() {
  PipeSizing s;
#if defined(__linux__)
  s.platform = "linux";
#elif defined(__APPLE__)
  s.platform = "darwin";
#else
  s.platform = "unknown";
#endif
  s.readMaxSize = [] {
    const char* path = "/proc/sys/fs/pipe-max-size";
    std::ifstream in(path);
    if (!in) throw osError(errno ? errno : ENOENT, "open /proc/sys/fs/pipe-max-size");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  s.getSize = [](int fd) -> long long {
#ifdef F_GETPIPE_SZ
    int n = ::fcntl(fd, F_GETPIPE_SZ);
    if (n < 0) throw osError(errno, "fcntl(F_GETPIPE_SZ)");
    return n;
#else
    throw osError(ENOTSUP, "fcntl(F_GETPIPE_SZ)");
#endif
  };
  s.setSize = [](int fd, long long size) -> long long {
#ifdef F_SETPIPE_SZ
    if (size > INT32_MAX) throw osError(EINVAL, "fcntl(F_SETPIPE_SZ)");
    int n = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
    if (n < 0) throw osError(errno, "fcntl(F_SETPIPE_SZ)");
    return n;
#else
    throw osError(ENOTSUP, "fcntl(F_SETPIPE_SZ)");
#endif
  };
  return s;
}

AsyncPIPE::AsyncPIPE(std::optional<int> readFromFd_, int headerBytes_, std::optional<int> read_fd_,
                     std::optional<int> write_fd_)
    : readFromFd(readFromFd_), headerBytes(headerBytes_), read_fd(read_fd_), write_fd(write_fd_) {
  finishConstruction();
}

AsyncPIPE::AsyncPIPE(const Args& a) : AsyncPIPE(a.readFromFd, a.headerBytes, a.read_fd, a.write_fd) {}

void AsyncPIPE::finishConstruction() {
  if (headerBytes < 1 || headerBytes > 8)
    throw std::invalid_argument(
        fmt::format("headerBytes must be between 1 and 8, not {}", headerBytes));
  loop = nullptr;
  if (readFromFd) {
    // An adopted descriptor counts even when it is 0; its flags are left as they are.
    read_fd = readFromFd;
    write_fd.reset();
  } else {
    auto [r, w] = create_pipe();
    read_fd = r;
    write_fd = w;
  }
  _write_futures.clear();
  _read_futures.clear();
}

AsyncPIPE::~AsyncPIPE() {
  try {
    close();
  } catch (const std::exception& e) {
    log::warning("Closing a pipe endpoint failed: {}", e.what());
  }
  alive_.reset();
}

std::pair<int, int> AsyncPIPE::create_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw osError(errno, "pipe2");
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      throw osError(err, "fcntl(F_SETFL, O_NONBLOCK)");
    }
  }
  return {fds[0], fds[1]};
}

void AsyncPIPE::setup(asio::io_context& l, bool log) {
  loop = &l;
  // Readiness registration for the descriptors held (a waiting callback moves over).
  releaseDir(rd_);
  releaseDir(wr_);
  if (read_fd) {
    rd_.sd = std::make_unique<Descriptor>(l.get_executor(), *read_fd);
    rd_.nonblocking = isNonblocking(*read_fd);
  }
  if (write_fd) {
    wr_.sd = std::make_unique<Descriptor>(l.get_executor(), *write_fd);
    wr_.nonblocking = isNonblocking(*write_fd);
    // A write into a pipe whose reading end is gone must fail with EPIPE, not end the process.
    signals::ignoreBrokenPipes();
  }
  if (rd_.registered) arm(rd_, true, false);
  if (wr_.registered) arm(wr_, false, false);

  // Only a pipe of our own is grown; an adopted read end keeps its size.
  if (!write_fd) return;
  if (sizing.platform != "linux") return;

  const long long max_size = parseMaxSize(sizing.readMaxSize());
  const long long orig_size = sizing.getSize(*write_fd);
  if (log) log::trace("Current pipe size is: {} but system max per user is {}", orig_size, max_size);

  long long try_size = max_size;
  long long final_size = orig_size;
  while (try_size > orig_size) {
    try {
      if (log) log::trace("Trying pipe size: {}...", try_size);
      final_size = sizing.setSize(*write_fd, try_size);
      if (log) log::trace("Successfully set pipe size to: {}!", final_size);
      break;
    } catch (const std::exception&) {
      // The system refused this size: try half of it.
      try_size /= 2;
    }
  }
  if (log)
    log::info("New pipe size is: {} MB",
              pytext::repr(static_cast<double>(final_size) / 1024.0 / 1024.0));
}

void AsyncPIPE::close() {
  if (!read_fd) return;
  const int r = *read_fd;
  const std::optional<int> w = write_fd;
  read_fd.reset();
  write_fd.reset();

  rd_.registered = false;
  wr_.registered = false;
  releaseDir(rd_);
  releaseDir(wr_);

  // Waiters of reads and writes that can no longer happen learn it now.
  auto aborted = abortedError();
  auto reads = std::move(_read_futures);
  _read_futures.clear();
  for (auto& e : reads) failRead(e, aborted);
  failWrites(aborted);

  int err = 0;
  if (::close(r) != 0 && errno != EINTR) err = errno;
  if (w && ::close(*w) != 0 && errno != EINTR && err == 0) err = errno;
  if (err != 0) throw osError(err, "close pipe descriptor");
}

void AsyncPIPE::requireLoop() const {
  if (loop == nullptr)
    throw std::logic_error("AsyncPIPE has no event loop: call setup() before reading or writing");
}

void AsyncPIPE::releaseDir(Direction& d) {
  // A wait or speculative call in flight belongs to the old binding (possibly another loop,
  // which may never run again): forget it, so the next arm() starts afresh.
  ++d.generation;
  d.waiting = false;
  d.posted = false;
  if (!d.sd) return;
  d.sd->release();  // hands the descriptor back without closing it; a pending wait is aborted
  d.sd.reset();
}

void AsyncPIPE::arm(Direction& d, bool reader, bool speculative) {
  if (d.waiting || d.posted || loop == nullptr) return;
  std::weak_ptr<int> alive = alive_;
  const unsigned gen = d.generation;
  if (speculative && d.nonblocking) {
    // The descriptor is non-blocking: try the call on the next turn of the loop and fall
    // back to a readiness wait when it would block.
    d.posted = true;
    asio::post(loop->get_executor(), [this, alive, reader, gen] {
      if (alive.expired()) return;
      Direction& dd = reader ? rd_ : wr_;
      if (dd.generation != gen) return;
      dd.posted = false;
      if (!dd.registered) return;
      reader ? on_read() : on_write();
    });
    return;
  }
  if (!d.sd) return;
  d.waiting = true;
  d.sd->async_wait(reader ? Descriptor::wait_read : Descriptor::wait_write,
                   [this, alive, reader, gen](boost::system::error_code ec) {
                     if (alive.expired()) return;
                     Direction& dd = reader ? rd_ : wr_;
                     if (dd.generation != gen) return;
                     dd.waiting = false;
                     if (!dd.registered) return;
                     if (ec == asio::error::operation_aborted) {
                       arm(dd, reader, false);
                       return;
                     }
                     // Other wait errors (a descriptor the loop cannot watch, such as a
                     // regular file) are left to the system call to report.
                     reader ? on_read() : on_write();
                   });
}

void AsyncPIPE::registerDir(Direction& d, bool reader) {
  d.registered = true;
  arm(d, reader, true);
}

void AsyncPIPE::unregisterDir(Direction& d) {
  d.registered = false;
  if (d.waiting && d.sd) {
    boost::system::error_code ec;
    d.sd->cancel(ec);
  }
}

void AsyncPIPE::failWrites(const std::exception_ptr& e) {
  auto writes = std::move(_write_futures);
  _write_futures.clear();
  for (auto& w : writes) failQuietly(w.future, e);
}

void AsyncPIPE::queueRead(ReadEntry e, bool waitFirst) {
  _read_futures.push_back(std::move(e));
  if (waitFirst) {
    // A read just met an empty pipe: wait for data instead of trying again at once.
    rd_.registered = true;
    arm(rd_, true, false);
  } else {
    registerDir(rd_, true);
  }
}

Future<Bytes> AsyncPIPE::read(std::size_t size) { return readQueued(size, false); }

Future<Bytes> AsyncPIPE::readQueued(std::size_t size, bool waitFirst) {
  requireLoop();
  if (!read_fd) throw std::logic_error("AsyncPIPE is closed");
  Future<Bytes> f(loop->get_executor());
  ReadEntry e;
  e.future = f;
  e.size = size;
  queueRead(std::move(e), waitFirst);
  return f;
}

Future<std::size_t> AsyncPIPE::readInto(std::shared_ptr<Bytes> into, std::size_t offset,
                                        std::size_t size, bool waitFirst) {
  requireLoop();
  if (!read_fd) throw std::logic_error("AsyncPIPE is closed");
  Future<std::size_t> f(loop->get_executor());
  ReadEntry e;
  e.size = size;
  e.into = std::move(into);
  e.offset = offset;
  e.filled = f;
  queueRead(std::move(e), waitFirst);
  return f;
}

Future<bool> AsyncPIPE::write(Bytes data) {
  requireLoop();
  if (!write_fd)
    throw std::logic_error("AsyncPIPE has no write end (it adopted a read descriptor, or is closed)");
  Future<bool> f(loop->get_executor());
  _write_futures.push_back(WriteEntry{f, std::move(data), 0});
  registerDir(wr_, false);
  return f;
}

void AsyncPIPE::on_read() {
  if (_read_futures.empty() || !read_fd) {
    unregisterDir(rd_);
    return;
  }
  ReadEntry& head = _read_futures.front();
  Bytes buf;
  char* dst;
  std::size_t want;
  if (head.into) {
    dst = head.into->data() + head.offset;
    want = head.size;
  } else {
    buf.resize(std::min(head.size, kReadChunk));
    dst = buf.data();
    want = buf.size();
  }
  ssize_t n;
  do {
    n = ::read(*read_fd, dst, want);
  } while (n < 0 && errno == EINTR);

  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Nothing there yet (a readiness report can be spurious): the entry stays at the head
      // and the reader waits for the descriptor.
      rd_.registered = true;
      arm(rd_, true, false);
      return;
    }
    ReadEntry failed = std::move(head);
    _read_futures.pop_front();
    failRead(failed, std::make_exception_ptr(osError(err, "read from pipe")));
  } else {
    ReadEntry served = std::move(head);
    _read_futures.pop_front();
    if (served.into) {
      completeQuietly(served.filled, static_cast<std::size_t>(n));
    } else {
      buf.resize(static_cast<std::size_t>(n));
      completeQuietly(served.future, std::move(buf));
    }
  }
  // Stay registered while reads are queued.
  if (_read_futures.empty())
    unregisterDir(rd_);
  else
    registerDir(rd_, true);
}

void AsyncPIPE::on_write() {
  if (_write_futures.empty() || !write_fd) {
    unregisterDir(wr_);
    return;
  }
  // Queued entries go out in order, gathered into one system call. A frame header not yet
  // written starts a call of its own, capped at kAtomicWrite bytes so the pipe takes the
  // header whole or not at all.
  iovec iov[kMaxGather];
  std::size_t count = 0;
  std::size_t total = 0;
  std::size_t limit = SIZE_MAX;
  for (auto it = _write_futures.begin(); it != _write_futures.end() && count < kMaxGather; ++it) {
    if (it->whole && it->sentBytes == 0) {
      if (count > 0) break;
      limit = kAtomicWrite;
    }
    const std::size_t len = std::min(it->data.size() - it->sentBytes, limit - total);
    iov[count].iov_base = it->data.data() + it->sentBytes;
    iov[count].iov_len = len;
    total += len;
    ++count;
    if (total == limit) break;
  }
  ssize_t n;
  do {
    n = ::writev(*write_fd, iov, static_cast<int>(count));
  } while (n < 0 && errno == EINTR);

  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      wr_.registered = true;
      arm(wr_, false, false);
      return;
    }
    // The pipe cannot take these bytes (for instance its reading end is closed): every
    // queued write fails with the error and the writer stops trying.
    failWrites(std::make_exception_ptr(osError(err, "write to pipe")));
    unregisterDir(wr_);
    return;
  }

  std::size_t left = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < count && !_write_futures.empty(); ++i) {
    WriteEntry& e = _write_futures.front();
    const std::size_t rest = e.data.size() - e.sentBytes;
    if (left < rest) {
      e.sentBytes += left;
      break;
    }
    left -= rest;
    WriteEntry done = std::move(e);
    _write_futures.pop_front();
    completeQuietly(done.future, true);
  }

  if (_write_futures.empty()) {
    unregisterDir(wr_);
  } else if (static_cast<std::size_t>(n) < total) {
    // The pipe is full: wait until it can take more.
    wr_.registered = true;
    arm(wr_, false, false);
  } else {
    registerDir(wr_, false);
  }
}

asio::awaitable<void> AsyncPIPE::writeWithHeader(const Bytes& data) {
  return writeFrame(data, nullptr);
}

asio::awaitable<void> AsyncPIPE::writeWithHeader(Bytes&& data) { return writeFrame(data, &data); }

bool AsyncPIPE::yieldDue() {
  if (++streak_ < kMaxStreak) return false;
  streak_ = 0;
  return true;
}

asio::awaitable<void> AsyncPIPE::finishedNow() {
  if (yieldDue()) co_await asio::post(loop->get_executor(), asio::use_awaitable);
}

asio::awaitable<void> AsyncPIPE::writeFrame(std::string_view data, Bytes* owned) {
  std::string header = encodeFrameHeader(data.size(), headerBytes);
  requireLoop();
  if (!write_fd)
    throw std::logic_error("AsyncPIPE has no write end (it adopted a read descriptor, or is closed)");
  const std::size_t hsize = header.size();

  std::size_t sent = 0;
  bool full = false;
  const std::size_t total = hsize + data.size();
  if (wr_.nonblocking && _write_futures.empty()) {
    // Nothing is queued: write the frame now. The first call carries the header and at most
    // kAtomicWrite bytes in all, which the pipe takes whole or not at all; a second call
    // carries the rest of a larger payload, as much as fits.
    const std::size_t first = std::min(total, kAtomicWrite);
    iovec iov[2] = {{header.data(), hsize}, {const_cast<char*>(data.data()), first - hsize}};
    ssize_t n;
    do {
      n = ::writev(*write_fd, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return rethrow(std::make_exception_ptr(osError(errno, "write to pipe")));
    if (n > 0) sent = static_cast<std::size_t>(n);
    if (sent == first && sent < total) {
      do {
        n = ::write(*write_fd, data.data() + (sent - hsize), total - sent);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return rethrow(std::make_exception_ptr(osError(errno, "write to pipe")));
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (sent == total) return finishedNow();
    streak_ = 0;
    full = true;
  }
  // What is not in the pipe yet is queued, header and payload together, so no other write
  // can come between them.
  Future<bool> a;
  if (sent < hsize) {
    a = Future<bool>(loop->get_executor());
    _write_futures.push_back(WriteEntry{a, std::move(header), sent, true});
  }
  Future<bool> b(loop->get_executor());
  const std::size_t payloadSent = sent > hsize ? sent - hsize : 0;
  if (owned)
    _write_futures.push_back(WriteEntry{b, std::move(*owned), payloadSent});
  else
    _write_futures.push_back(WriteEntry{b, Bytes(data.substr(payloadSent)), 0});
  if (full) {
    // The pipe took less than the frame: wait for room rather than trying again at once.
    wr_.registered = true;
    arm(wr_, false, false);
  } else {
    registerDir(wr_, false);
  }
  return waitBoth(std::move(a), std::move(b));
}

bool AsyncPIPE::readDirect() const {
  return rd_.nonblocking && _read_futures.empty() && read_fd.has_value();
}

long AsyncPIPE::readNow(char* dst, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(*read_fd, dst, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    throw osError(errno, "read from pipe");
  }
  return static_cast<long>(n);
}

asio::awaitable<Bytes> AsyncPIPE::readWithHeader() {
  const int hb = headerBytes;
  if (!read_fd) throw std::logic_error("AsyncPIPE is closed");
  bool waited = false;
  unsigned char header[8];
  std::size_t have = 0;
  // The header normally arrives whole; a writer that splits it is waited for.
  while (have < static_cast<std::size_t>(hb)) {
    const bool direct = readDirect();
    long n = direct ? readNow(reinterpret_cast<char*>(header) + have, hb - have) : -1;
    if (n < 0) {
      Bytes got = co_await readQueued(hb - have, direct).async_wait(asio::use_awaitable);
      waited = true;
      std::memcpy(header + have, got.data(), got.size());
      n = static_cast<long>(got.size());
    }
    if (n == 0) endInHeader(have, hb);
    have += static_cast<std::size_t>(n);
  }
  const std::uint64_t len = decodeFrameHeader({reinterpret_cast<const char*>(header), have}, maxPayload);

  // The buffer grows as the payload arrives, by what has come so far (at least kFrameStep):
  // a header announcing a large payload costs nothing until its bytes are there.
  Bytes frame;
  std::shared_ptr<Bytes> shared;  // holds the frame once a read of it has to be queued
  std::size_t got = 0;
  // Each read asks for the rest of this frame only, never for bytes of the next one.
  while (got < len) {
    Bytes& buf = shared ? *shared : frame;
    if (buf.size() == got)
      buf.resize(got + static_cast<std::size_t>(std::min<std::uint64_t>(len - got, std::max(kFrameStep, got))));
    const std::size_t room = buf.size() - got;
    const bool direct = readDirect();
    long n = direct ? readNow(buf.data() + got, room) : -1;
    if (n < 0) {
      if (!shared) shared = std::make_shared<Bytes>(std::move(frame));
      n = static_cast<long>(co_await readInto(shared, got, room, direct).async_wait(asio::use_awaitable));
      waited = true;
    }
    if (n == 0) endInPayload(got, len);
    got += static_cast<std::size_t>(n);
  }
  if (shared) frame = std::move(*shared);
  if (waited)
    streak_ = 0;
  else if (yieldDue())
    co_await asio::post(loop->get_executor(), asio::use_awaitable);
  co_return frame;
}

asio::awaitable<void> AsyncPIPE::writePickle(const Value& p) {
  return writeWithHeader(p.dump());
}

asio::awaitable<void> AsyncPIPE::writeJSONString(const Bytes& p) { return writeWithHeader(p); }

asio::awaitable<void> AsyncPIPE::writeJSONString(Bytes&& p) {
  return writeWithHeader(std::move(p));
}

asio::awaitable<Value> AsyncPIPE::readPickle() {
  Bytes payload = co_await readWithHeader();
  co_return Value::parse(payload);
}

asio::awaitable<Bytes> AsyncPIPE::readActual() {
  co_return co_await readWithHeader();
}

}  // namespace hobkit::pipechan
