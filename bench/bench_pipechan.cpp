// Framed pipe throughput between two processes, against a bare pipe.
//   BM_FramedPipe/<payload>: a child writes frames through AsyncPIPE, this process reads
//                            them through AsyncPIPE.
//   BM_RawPipe/<chunk>:      the same bytes with plain blocking write/read on a pipe of the
//                            same size: the physical limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>

#include "hobkit/pipechan.hpp"

namespace asio = boost::asio;
using hobkit::pipechan::AsyncPIPE;
using hobkit::pipechan::Bytes;

namespace {

void stopChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs the loop until `done`, giving up when the child has died.
bool runWhileChildLives(asio::io_context& ctx, const bool& done, pid_t pid) {
  while (!done) {
    ctx.restart();
    ctx.run_for(std::chrono::seconds(1));
    int status = 0;
    if (!done && ::waitpid(pid, &status, WNOHANG) == pid) return false;
  }
  return true;
}

void BM_FramedPipe(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  AsyncPIPE pipe;  // each process binds it to its own loop after the fork
  const pid_t pid = ::fork();
  if (pid < 0) {
    state.SkipWithError("fork failed");
    return;
  }
  if (pid == 0) {
    try {
      asio::io_context loop;
      pipe.setup(loop, false);
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            const Bytes payload(size, 'p');
            for (;;) co_await pipe.writeWithHeader(payload);
          },
          asio::detached);
      loop.run();
    } catch (...) {
    }
    ::_exit(0);
  }

  asio::io_context ctx;
  pipe.setup(ctx, false);
  state.counters["pipe_size"] = ::fcntl(*pipe.read_fd, F_GETPIPE_SZ);
  bool done = false;
  bool ok = true;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          Bytes frame = co_await pipe.readWithHeader();
          if (frame.size() != size) ok = false;
          benchmark::DoNotOptimize(frame.data());
        }
      },
      [&](std::exception_ptr e) {
        done = true;
        if (e) ok = false;
      });
  const bool childLived = runWhileChildLives(ctx, done, pid);
  stopChild(pid);
  pipe.close();  // its descriptors are registered with ctx, which goes first
  if (!childLived || !ok) {
    state.SkipWithError("the writer failed or a frame came back wrong");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawPipe(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  // The same buffer size as the framed pipe grows to.
  long long maxSize = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> maxSize;
  if (maxSize > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(maxSize));
  state.counters["pipe_size"] = ::fcntl(fds[1], F_GETPIPE_SZ);

  const pid_t pid = ::fork();
  if (pid < 0) {
    state.SkipWithError("fork failed");
    return;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const Bytes chunk(size, 'p');
    for (;;) {
      std::size_t off = 0;
      while (off < size) {
        ssize_t n = ::write(fds[1], chunk.data() + off, size - off);
        if (n <= 0) ::_exit(0);
        off += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fds[1]);
  Bytes buf(size, '\0');
  bool ok = true;
  for (auto _ : state) {
    std::size_t off = 0;
    while (off < size) {
      ssize_t n = ::read(fds[0], buf.data() + off, size - off);
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    if (!ok) break;
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fds[0]);
  stopChild(pid);
  if (!ok) {
    state.SkipWithError("the writer stopped");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FramedPipe)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RawPipe)->Arg(4)->Arg(68)->Arg(65536)->UseRealTime();
