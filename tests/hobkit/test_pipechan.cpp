#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hobkit/log.hpp"
#include "hobkit/pipechan.hpp"
#include "hobkit/pipeframe.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes allocated now (its header is not installed with
// every compiler; the runtime always has the function).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#include "support/await.hpp"
#include "support/common.hpp"
#include "support/running_console.hpp"

using namespace hobkit;
using hobkit::pipechan::AsyncPIPE;
using hobkit::pipechan::Bytes;
namespace asio = boost::asio;
using testsupport::runUntilDone;

namespace {

// Upper bound on any single wait of a test; only a hang ever reaches it.
constexpr auto kBound = std::chrono::seconds(20);

template <typename T>
T await(asio::io_context& ctx, pipechan::Future<T> f) {
  return runUntilDone(ctx, [](pipechan::Future<T> f) -> asio::awaitable<T> {
    co_return co_await f.async_wait(asio::use_awaitable);
  }(std::move(f)));
}

using testsupport::settle;

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    ASSERT_GT(n, 0) << std::strerror(errno);
    off += static_cast<std::size_t>(n);
  }
}

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

template <typename E, typename F>
void expectThrows(F&& f) {
  try {
    f();
    ADD_FAILURE() << "expected an exception";
  } catch (const E&) {
  }
}

bool isAborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Sizing calls that record what is asked and refuse every size unless told otherwise.
struct FakeSizing {
  std::string maxText = "1048576";
  long long current = 65536;
  std::optional<long long> accept;  // the first size at or below this is granted...
  long long granted = 0;            // ...and reported as this (0: as asked)
  std::vector<long long> tried;
  int reads = 0;
  int sizeCalls = 0;

  pipechan::PipeSizing make(std::string platform = "linux") {
    pipechan::PipeSizing s;
    s.platform = std::move(platform);
    s.readMaxSize = [this] {
      ++reads;
      return maxText;
    };
    s.getSize = [this](int) {
      ++sizeCalls;
      return current;
    };
    s.setSize = [this](int, long long size) -> long long {
      ++sizeCalls;
      tried.push_back(size);
      if (accept && size <= *accept) return granted ? granted : size;
      throw std::system_error(EPERM, std::generic_category(), "F_SETPIPE_SZ");
    };
    return s;
  }
};

class PipeTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
};

}  // namespace

// ---- construction, set-up and closing ----

TEST_F(PipeTest, ConstructionMakesANonBlockingCloseOnExecPipe) {
  AsyncPIPE p;
  ASSERT_TRUE(p.read_fd && p.write_fd);
  EXPECT_NE(*p.read_fd, *p.write_fd);
  for (int fd : {*p.read_fd, *p.write_fd}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(p.headerBytes, 4);
  EXPECT_EQ(p.loop, nullptr);
  EXPECT_FALSE(p.readFromFd);
  EXPECT_TRUE(p._read_futures.empty() && p._write_futures.empty());
  // read_fd really is the read end.
  writeAll(*p.write_fd, "x");
  char c = 0;
  EXPECT_EQ(::read(*p.read_fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(PipeTest, AdoptedDescriptorKeepsItsFlagsAndIsClosedWithTheEndpoint) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // blocking on purpose
  const int flags = ::fcntl(fds[0], F_GETFL);
  {
    log::Capture cap;
    AsyncPIPE p(fds[0]);
    EXPECT_EQ(p.read_fd, fds[0]);
    EXPECT_FALSE(p.write_fd);
    EXPECT_EQ(::fcntl(fds[0], F_GETFL), flags);
    p.setup(ctx);
    EXPECT_EQ(p.loop, &ctx);
    EXPECT_TRUE(cap.records().empty());  // an adopted end is never resized
    p.close();
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_FALSE(p.read_fd);
  }
  ::close(fds[1]);
}

TEST_F(PipeTest, GivenDescriptorsAreReplacedAndLeftUntouched) {
  int a = ::dup(STDERR_FILENO), b = ::dup(STDERR_FILENO);
  {
    AsyncPIPE p(std::nullopt, 4, a, b);
    EXPECT_NE(p.read_fd, a);
    EXPECT_NE(p.write_fd, b);
    EXPECT_TRUE(p.write_fd);
  }
  EXPECT_TRUE(isOpen(a));
  EXPECT_TRUE(isOpen(b));
  ::close(a);
  ::close(b);
}

TEST_F(PipeTest, NamedConstructionAndHeaderWidthCheck) {
  AsyncPIPE p({.readFromFd = std::nullopt, .headerBytes = 2, .read_fd = 5, .write_fd = 6});
  EXPECT_EQ(p.headerBytes, 2);
  EXPECT_TRUE(p.write_fd);
  for (int bad : {0, 9, -1}) expectThrows<std::invalid_argument>([&] { AsyncPIPE q(std::nullopt, bad); });
}

TEST_F(PipeTest, CloseIsIdempotentAndWorksBeforeSetup) {
  AsyncPIPE p;
  int r = *p.read_fd, w = *p.write_fd;
  p.close();
  EXPECT_FALSE(p.read_fd);
  EXPECT_FALSE(p.write_fd);
  EXPECT_FALSE(isOpen(r));
  EXPECT_FALSE(isOpen(w));
  p.close();
  p.setup(ctx);  // after close it only binds the loop
  EXPECT_EQ(p.loop, &ctx);
}

// ---- pipe-buffer growth ----

struct SizingCase {
  const char* name;
  std::string maxText;
  long long current;
  std::optional<long long> accept;
  long long granted;
  std::vector<long long> tried;
  std::string info;
};

TEST_F(PipeTest, GrowthTriesHalvedSizesUntilOneIsAccepted) {
  const std::vector<SizingCase> cases = {
      {"all refused", "1048576\n", 65536, std::nullopt, 0, {1048576, 524288, 262144, 131072},
       "New pipe size is: 0.0625 MB"},
      {"odd limit", " 1000000 ", 65536, std::nullopt, 0, {1000000, 500000, 250000, 125000},
       "New pipe size is: 0.0625 MB"},
      {"first accepted", "1000000", 65536, 1000000, 1048576, {1000000}, "New pipe size is: 1.0 MB"},
      {"third accepted", "1048576", 65536, 262144, 0, {1048576, 524288, 262144},
       "New pipe size is: 0.25 MB"},
      {"limit not above current", "65536", 65536, 1 << 30, 0, {}, "New pipe size is: 0.0625 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSizing fake;
    fake.maxText = c.maxText;
    fake.current = c.current;
    fake.accept = c.accept;
    fake.granted = c.granted;
    AsyncPIPE p;
    p.sizing = fake.make();
    log::Capture cap;
    p.setup(ctx);
    EXPECT_EQ(fake.tried, c.tried);

    std::vector<std::string> expected = {
        fmt::format("Current pipe size is: {} but system max per user is {}", c.current,
                    std::stoll(c.maxText))};
    for (std::size_t i = 0; i < c.tried.size(); ++i) {
      expected.push_back(fmt::format("Trying pipe size: {}...", c.tried[i]));
      if (c.accept && i + 1 == c.tried.size())
        expected.push_back(fmt::format("Successfully set pipe size to: {}!",
                                       c.granted ? c.granted : c.tried[i]));
    }
    EXPECT_EQ(cap.messages(log::Level::trace), expected);
    EXPECT_EQ(cap.messages(log::Level::info), std::vector<std::string>{c.info});

    // Without logging the sizing is the same and nothing is written.
    FakeSizing quiet = fake;
    quiet.tried.clear();
    AsyncPIPE q;
    q.sizing = quiet.make();
    log::Capture none;
    q.setup(ctx, false);
    EXPECT_EQ(quiet.tried, c.tried);
    EXPECT_TRUE(none.records().empty());
  }
}

TEST_F(PipeTest, GrowthIsSkippedOffLinux) {
  FakeSizing fake;
  AsyncPIPE p;
  p.sizing = fake.make("darwin");
  log::Capture cap;
  p.setup(ctx);
  EXPECT_EQ(p.loop, &ctx);
  EXPECT_EQ(fake.reads, 0);
  EXPECT_EQ(fake.sizeCalls, 0);
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(PipeTest, GrowthErrorsReachTheCallerWithTheLoopBound) {
  {
    FakeSizing fake;
    fake.maxText = "lots";
    AsyncPIPE p;
    p.sizing = fake.make();
    log::Capture cap;
    expectThrows<std::invalid_argument>([&] { p.setup(ctx); });
    EXPECT_EQ(p.loop, &ctx);
    EXPECT_TRUE(cap.records().empty());
  }
  {
    FakeSizing fake;
    AsyncPIPE p;
    p.sizing = fake.make();
    p.sizing.readMaxSize = []() -> std::string {
      throw std::system_error(ENOENT, std::generic_category(), "open");
    };
    expectThrows<std::system_error>([&] { p.setup(ctx); });
    EXPECT_EQ(p.loop, &ctx);
  }
}

TEST_F(PipeTest, SystemSizingGrowsTheOwnPipe) {
  AsyncPIPE p;
  const int before = ::fcntl(*p.write_fd, F_GETPIPE_SZ);
  log::Capture cap;
  p.setup(ctx);
  const int after = ::fcntl(*p.write_fd, F_GETPIPE_SZ);
  EXPECT_GE(after, before);
  ASSERT_EQ(cap.messages(log::Level::info).size(), 1u);
  EXPECT_TRUE(cap.contains("Current pipe size is: "));
  // A second set-up starts from the grown size; at the limit no trial is made.
  cap.clear();
  p.setup(ctx);
  if (after >= std::stoll(pipechan::PipeSizing::system().readMaxSize())) {
    EXPECT_FALSE(cap.contains("Trying pipe size: "));
  }
}

// ---- raw reads and writes ----

TEST_F(PipeTest, ReadsAndWritesNeedTheLoopAndTheRightEnd) {
  AsyncPIPE p;
  expectThrows<std::logic_error>([&] { p.read(1); });
  expectThrows<std::logic_error>([&] { p.write("x"); });
  EXPECT_TRUE(p._read_futures.empty() && p._write_futures.empty());

  auto [r, w] = AsyncPIPE::create_pipe();
  AsyncPIPE adopted(r);
  adopted.setup(ctx);
  // No write end: refused before anything is queued.
  expectThrows<std::logic_error>([&] { adopted.write("x"); });
  expectThrows<std::logic_error>([&] { (void)adopted.writeWithHeader("x"); });
  EXPECT_TRUE(adopted._write_futures.empty());
  ::close(w);
}

TEST_F(PipeTest, ReadTakesWhatIsWaitingAndWriteCompletesWithTrue) {
  AsyncPIPE p;
  p.setup(ctx, false);
  writeAll(*p.write_fd, "abc");
  EXPECT_EQ(await(ctx, p.read(10)), "abc");
  EXPECT_TRUE(await(ctx, p.write("")));
  EXPECT_TRUE(await(ctx, p.write("hello")));
  EXPECT_EQ(await(ctx, p.read(5)), "hello");
  EXPECT_FALSE(p.readerRegistered());
  EXPECT_FALSE(p.writerRegistered());
}

TEST_F(PipeTest, CallbacksWithNothingQueuedOnlyUnregister) {
  AsyncPIPE p;
  p.setup(ctx, false);
  writeAll(*p.write_fd, "zz");
  p.on_read();
  p.on_write();
  EXPECT_FALSE(p.readerRegistered());
  EXPECT_FALSE(p.writerRegistered());
  EXPECT_EQ(drain(*p.read_fd), "zz");  // nothing was consumed
}

TEST_F(PipeTest, AReadOnAnEmptyPipeStaysQueuedUntilDataArrives) {
  AsyncPIPE p;
  p.setup(ctx, false);
  auto f = p.read(4);
  settle(ctx);
  p.on_read();  // a spurious readiness call meets EAGAIN
  settle(ctx);
  EXPECT_FALSE(f.done());
  EXPECT_EQ(p._read_futures.size(), 1u);
  EXPECT_TRUE(p.readerRegistered());
  writeAll(*p.write_fd, "data");
  EXPECT_EQ(await(ctx, f), "data");
}

TEST_F(PipeTest, QueuedReadsAreAllServedWithoutAnotherRead) {
  AsyncPIPE p;
  p.setup(ctx, false);
  auto a = p.read(2);
  auto b = p.read(2);
  auto c = p.read(10);
  settle(ctx);
  writeAll(*p.write_fd, "abcdef");
  EXPECT_EQ(await(ctx, a), "ab");
  EXPECT_EQ(await(ctx, b), "cd");
  EXPECT_EQ(await(ctx, c), "ef");
  EXPECT_FALSE(p.readerRegistered());
}

TEST_F(PipeTest, SetupOnAnotherLoopCarriesAPendingReadOver) {
  // A read waiting on a loop that never runs again is served by the new one.
  asio::io_context other;  // outlives the endpoint bound to it
  AsyncPIPE p;
  p.setup(ctx, false);
  auto r = p.read(3);
  settle(ctx);  // the read now waits for data on the first loop
  ASSERT_FALSE(r.done());
  p.setup(other, false);
  EXPECT_EQ(p.loop, &other);
  EXPECT_TRUE(await(other, p.write("abc")));
  EXPECT_EQ(await(other, r), "abc");
  EXPECT_FALSE(p.readerRegistered());
  EXPECT_FALSE(p.writerRegistered());
}

TEST_F(PipeTest, AFailingReadFailsItsFutureAndKeepsServingTheRest) {
  // The write end of a pipe adopted as a read end: every read fails with EBADF.
  auto [r, w] = AsyncPIPE::create_pipe();
  AsyncPIPE p(w);
  p.setup(ctx, false);
  auto a = p.read(4);
  auto b = p.read(4);
  for (auto* f : {&a, &b}) {
    try {
      await(ctx, *f);
      ADD_FAILURE() << "read should fail";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EBADF);
    }
  }
  EXPECT_TRUE(p._read_futures.empty());
  EXPECT_FALSE(p.readerRegistered());
  ::close(r);
}

TEST_F(PipeTest, EndOfFileReadsEmpty) {
  auto [r, w] = AsyncPIPE::create_pipe();
  AsyncPIPE p(r);
  p.setup(ctx);
  writeAll(w, "ab");
  ::close(w);
  EXPECT_EQ(await(ctx, p.read(10)), "ab");
  EXPECT_EQ(await(ctx, p.read(10)), "");
  EXPECT_EQ(await(ctx, p.read(10)), "");
}

TEST_F(PipeTest, WritingIntoAPipeWithoutReaderFailsEveryQueuedWriteOnce) {
  AsyncPIPE p;
  p.setup(ctx, false);
  // Point the read end's number at /dev/null: the pipe has no reader left, and the
  // endpoint still closes a descriptor of its own later.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  ASSERT_GE(::dup2(devnull, *p.read_fd), 0);
  ::close(devnull);

  auto a = p.write("one");
  auto b = p.write("two");
  for (auto* f : {&a, &b}) {
    try {
      await(ctx, *f);
      ADD_FAILURE() << "write should fail";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EPIPE);
    }
  }
  EXPECT_TRUE(p._write_futures.empty());
  EXPECT_FALSE(p.writerRegistered());
  // A later write fails the same way instead of spinning.
  expectThrows<std::system_error>([&] { await(ctx, p.write("three")); });
  settle(ctx);
}

TEST_F(PipeTest, CloseFailsPendingWritesWithAborted) {
  AsyncPIPE p;
  p.setup(ctx, false);
  const int size = ::fcntl(*p.write_fd, F_GETPIPE_SZ);
  auto big = p.write(Bytes(static_cast<std::size_t>(size) * 2, 'x'));  // cannot fit
  auto next = p.write("y");
  settle(ctx);
  ASSERT_FALSE(big.done());
  p.close();
  settle(ctx);
  for (auto* f : {&big, &next}) {
    ASSERT_TRUE(f->done());
    EXPECT_TRUE(isAborted(f->exception()));
  }
  EXPECT_TRUE(p._read_futures.empty() && p._write_futures.empty());
  expectThrows<std::logic_error>([&] { p.read(1); });
  expectThrows<std::logic_error>([&] { p.write("z"); });
}

TEST_F(PipeTest, PendingReadFailsOnClose) {
  AsyncPIPE p;
  p.setup(ctx, false);
  auto r = p.read(8);
  settle(ctx);
  p.close();
  try {
    await(ctx, r);
    ADD_FAILURE() << "read should fail";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST_F(PipeTest, ACancelledReadDropsItsBytes) {
  AsyncPIPE p;
  p.setup(ctx, false);
  asio::cancellation_signal sig;
  bool aborted = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          co_await p.read(5).async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  settle(ctx);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(aborted);
  writeAll(*p.write_fd, "hellothere");
  settle(ctx);  // the entry is still served and its bytes dropped, without an error
  EXPECT_TRUE(p._read_futures.empty());
  EXPECT_FALSE(p.readerRegistered());
  EXPECT_EQ(await(ctx, p.read(10)), "there");
}

TEST_F(PipeTest, ACancelledWriteIsStillWrittenWholeWithoutAnError) {
  AsyncPIPE p;
  p.setup(ctx, false);
  const std::size_t size = static_cast<std::size_t>(::fcntl(*p.write_fd, F_GETPIPE_SZ));
  const Bytes data(size * 3, 'w');
  asio::cancellation_signal sig;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { co_await p.writeWithHeader(data); },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  settle(ctx);
  sig.emit(asio::cancellation_type::terminal);
  // The reader gets the whole frame; completing the abandoned futures raises nothing.
  Bytes got = runUntilDone(ctx, p.readWithHeader());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(got, data);
  EXPECT_NO_THROW(settle(ctx));
  EXPECT_TRUE(p._write_futures.empty());
}

// ---- frames ----

TEST_F(PipeTest, FrameIsALittleEndianLengthThenThePayload) {
  AsyncPIPE p;
  p.setup(ctx, false);
  runUntilDone(ctx, p.writeWithHeader("hello"));
  EXPECT_EQ(drain(*p.read_fd), std::string("\x05\x00\x00\x00hello", 9));
  runUntilDone(ctx, p.writeWithHeader(Bytes(258, 'q')));
  EXPECT_EQ(drain(*p.read_fd).substr(0, 4), std::string("\x02\x01\x00\x00", 4));
  runUntilDone(ctx, p.writeWithHeader(""));
  EXPECT_EQ(drain(*p.read_fd), std::string(4, '\0'));
}

TEST_F(PipeTest, EmptyPayloadRoundTrips) {
  AsyncPIPE p;
  p.setup(ctx, false);
  runUntilDone(ctx, p.writeWithHeader(""));
  EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), "");
  EXPECT_TRUE(p._read_futures.empty());
}

TEST_F(PipeTest, PayloadMustFitTheHeader) {
  AsyncPIPE p(std::nullopt, 1);
  p.setup(ctx, false);
  runUntilDone(ctx, p.writeWithHeader(Bytes(255, 'a')));
  EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), Bytes(255, 'a'));
  expectThrows<std::overflow_error>([&] { (void)p.writeWithHeader(Bytes(256, 'a')); });
  EXPECT_TRUE(p._write_futures.empty());
  EXPECT_EQ(drain(*p.read_fd), "");
}

TEST_F(PipeTest, PayloadLargerThanThePipeArrivesWhole) {
  AsyncPIPE p;
  p.setup(ctx, false);
  const std::size_t size = static_cast<std::size_t>(::fcntl(*p.write_fd, F_GETPIPE_SZ));
  Bytes data(size * 4 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  asio::co_spawn(ctx, p.writeWithHeader(data), asio::detached);
  EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), data);
}

TEST_F(PipeTest, FramesFromTwoTasksNeverInterleave) {
  AsyncPIPE p;
  p.setup(ctx, false);
  const std::size_t size = static_cast<std::size_t>(::fcntl(*p.write_fd, F_GETPIPE_SZ));
  const Bytes a(size * 2, 'a'), b(size * 2, 'b');
  asio::co_spawn(ctx, p.writeWithHeader(a), asio::detached);
  asio::co_spawn(ctx, p.writeWithHeader(b), asio::detached);
  asio::co_spawn(ctx, p.writeWithHeader("c"), asio::detached);
  EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), a);
  EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), b);
  EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), "c");
}

TEST_F(PipeTest, EndOfStreamIsReportedAtAndInsideFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    int kind;  // 0 end of stream, 1 truncated
  };
  const std::vector<Case> cases = {
      {"at a boundary", "", 0},
      {"after a whole frame", std::string("\x01\x00\x00\x00z", 5), 0},
      {"inside the header", std::string("\x05\x00", 2), 1},
      {"inside the payload", std::string("\x05\x00\x00\x00" "ab", 6), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = AsyncPIPE::create_pipe();
    AsyncPIPE p(r);
    p.setup(ctx);
    writeAll(w, c.bytes);
    ::close(w);
    if (c.bytes.size() == 5) {
      EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), "z");
    }
    try {
      runUntilDone(ctx, p.readWithHeader());
      ADD_FAILURE() << "expected an error";
    } catch (const pipechan::EndOfStream&) {
      EXPECT_EQ(c.kind, 0);
    } catch (const pipechan::TruncatedFrame&) {
      EXPECT_EQ(c.kind, 1);
    }
  }
}

TEST_F(PipeTest, AHeaderArrivingInPiecesIsWaitedFor) {
  auto [r, w] = AsyncPIPE::create_pipe();
  AsyncPIPE p(r);
  p.setup(ctx);
  std::optional<Bytes> got;
  asio::co_spawn(ctx, p.readWithHeader(), [&](std::exception_ptr e, Bytes b) {
    if (!e) got = std::move(b);
  });
  writeAll(w, std::string("\x03\x00", 2));
  for (int i = 0; i < 5; ++i) settle(ctx);
  EXPECT_FALSE(got);
  writeAll(w, std::string("\x00\x00xyz", 5));
  ctx.restart();
  while (!got && ctx.run_one_for(kBound) != 0) {
  }
  EXPECT_EQ(got, "xyz");
  ::close(w);
}

namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Bytes the heap holds for the program at this moment.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace

// A pipe of one page that has only a few bytes of room: a frame must not put part of its
// header there. The reader takes what stood before the frame, waits until the pipe is readable
// and reads the header with one read: it gets all of it. The frame ahead is written by the
// test (the frame is written at once) or queued on the endpoint (the frame waits behind it).
TEST_F(PipeTest, AFrameHeaderNeverReachesTheReaderSplit) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (bool queuedBehind : {false, true}) {
    SCOPED_TRACE(queuedBehind ? "queued behind a write" : "written at once");
    AsyncPIPE p;
    p.setup(ctx, false);
    ASSERT_EQ(::fcntl(*p.write_fd, F_SETPIPE_SZ, static_cast<int>(page)), static_cast<int>(page));
    const std::string ahead(page - 2, 'f');
    Bytes payload(page - 2, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

    pipechan::Future<bool> aheadDone;
    if (queuedBehind)
      aheadDone = p.write(ahead);
    else
      writeAll(*p.write_fd, ahead);
    bool frameDone = false;
    asio::co_spawn(ctx, p.writeWithHeader(payload), [&](std::exception_ptr) { frameDone = true; });
    if (queuedBehind) {
      EXPECT_TRUE(await(ctx, aheadDone));
    }

    const int fd = *p.read_fd;
    std::string got;
    while (got.size() < ahead.size()) {
      char buf[8192];
      ssize_t n = ::read(fd, buf, ahead.size() - got.size());
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (ctx.restart(), ctx.run_one_for(kBound) == 0) break;
    }
    ASSERT_EQ(got, ahead);
    while (!readable(fd) && (ctx.restart(), ctx.run_one_for(kBound) != 0)) {
    }
    char header[4];
    ASSERT_EQ(::read(fd, header, 4), 4);
    EXPECT_EQ(std::string(header, 4), pipechan::encodeFrameHeader(payload.size(), 4));

    std::string rest;
    for (int turns = 0; rest.size() < payload.size() && turns < 1000; ++turns) {
      settle(ctx);
      rest += drain(fd);
    }
    EXPECT_EQ(rest, payload);
    settle(ctx);
    EXPECT_TRUE(frameDone);
  }
}

// A seven-byte message announcing the largest accepted payload: while the reader waits for
// the payload it holds only what has come, and the end of the stream is a truncated frame.
TEST_F(PipeTest, AnAnnouncedPayloadIsNotAllocatedBeforeItArrives) {
  auto [r, w] = AsyncPIPE::create_pipe();
  AsyncPIPE p(r);
  p.setup(ctx);
  ASSERT_EQ(p.maxPayload, std::size_t{256} << 20);
  std::optional<std::exception_ptr> ended;
  const std::size_t before = heapInUse();
  asio::co_spawn(ctx, p.readWithHeader(), [&](std::exception_ptr e, Bytes) { ended = e; });
  writeAll(w, pipechan::encodeFrameHeader(p.maxPayload, 4) + "abc");
  for (int i = 0; i < 5; ++i) settle(ctx);
  ASSERT_FALSE(ended);
  const std::size_t after = heapInUse();
  EXPECT_LT(after > before ? after - before : 0, std::size_t{16} << 20);
  ::close(w);
  ctx.restart();
  while (!ended && ctx.run_one_for(kBound) != 0) {
  }
  ASSERT_TRUE(ended && *ended);
  expectThrows<pipechan::TruncatedFrame>([&] { std::rethrow_exception(*ended); });
}

TEST_F(PipeTest, OversizedHeaderIsRefusedBeforeAllocating) {
  AsyncPIPE p;
  p.setup(ctx, false);
  p.maxPayload = 16;
  writeAll(*p.write_fd, std::string("\x11\x00\x00\x00", 4));
  expectThrows<pipechan::FrameTooLarge>([&] { runUntilDone(ctx, p.readWithHeader()); });

  AsyncPIPE q;
  q.setup(ctx, false);
  writeAll(*q.write_fd, std::string("\xff\xff\xff\xff", 4));  // 4 GiB announced
  expectThrows<pipechan::FrameTooLarge>([&] { runUntilDone(ctx, q.readWithHeader()); });
  // A frame at the limit is fine.
  p.maxPayload = 3;
  runUntilDone(ctx, p.writeWithHeader("abc"));
  drain(*p.read_fd);
  runUntilDone(ctx, p.writeWithHeader("abc"));
  EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), "abc");
}

// ---- JSON messages ----

TEST_F(PipeTest, JsonMessagesRoundTrip) {
  AsyncPIPE p;
  p.setup(ctx, false);
  const Value v = {{"b", 1}, {"a", Value::array({1, 2.5, "x", nullptr})}, {"c", {{"d", true}}}};
  runUntilDone(ctx, p.writePickle(v));
  EXPECT_EQ(runUntilDone(ctx, p.readPickle()), v);

  runUntilDone(ctx, p.writeJSONString(R"({"k": [1, 2]})"));
  EXPECT_EQ(runUntilDone(ctx, p.readActual()), R"({"k": [1, 2]})");

  runUntilDone(ctx, p.writeJSONString("not json"));
  expectThrows<Value::parse_error>([&] { runUntilDone(ctx, p.readPickle()); });
  // The bad frame was consumed; the next one reads normally.
  runUntilDone(ctx, p.writePickle(Value::array({3})));
  EXPECT_EQ(runUntilDone(ctx, p.readPickle()), Value::array({3}));
}

TEST_F(PipeTest, UnencodableValueIsRefusedBeforeQueuing) {
  AsyncPIPE p;
  p.setup(ctx, false);
  expectThrows<Value::type_error>([&] { (void)p.writePickle(Value(std::string("\xff\xfe"))); });
  EXPECT_TRUE(p._write_futures.empty());
}

// ---- between processes ----

TEST_F(PipeTest, FramesCrossAFork) {
  AsyncPIPE p;  // set up on each side after the fork, each on its own loop
  const Bytes big(3 << 20, 'B');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 1;
    try {
      asio::io_context child;
      p.setup(child, false);
      asio::co_spawn(
          child,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 100; ++i) {
              Value v;  // (no braced list inside co_await: g++ 12 mishandles it)
              v["i"] = i;
              co_await p.writePickle(v);
            }
            co_await p.writeWithHeader(big);
            co_await p.writeWithHeader(Bytes());
          },
          [&](std::exception_ptr e) { code = e ? 2 : 0; });
      child.run();
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  p.setup(ctx, false);
  bool ok = true;
  try {
    for (int i = 0; i < 100; ++i) {
      Value v = runUntilDone(ctx, p.readPickle());
      if (v != Value{{"i", i}}) ok = false;
    }
    EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), big);
    EXPECT_EQ(runUntilDone(ctx, p.readWithHeader()), "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(testsupport::exitOrKill(pid), 0);  // a child that does not end is killed at the bound
}
