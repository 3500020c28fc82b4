// What the bounded pool shutdown and the growing frame buffer change.
//   BM_PoolShutdownHungTask/<grace ms>: a pool of two workers, one task that never ends and ten
//       that do; time for exit() to return. Without the bound it never returns.
//   BM_AnnouncedFrameHeap: heap held by a reader waiting on a seven-byte message that announces
//       256 MiB (counter heap_bytes); the buffer used to be allocated whole from the header.
//   BM_LargeFrameRead/<MiB>: reading one real frame of that size, written by another thread:
//       the cost of growing the buffer as the payload arrives.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "hobkit/pipechan.hpp"
#include "hobkit/pipeframe.hpp"
#include "hobkit/procpool.hpp"

namespace asio = boost::asio;
using hobkit::Value;
using hobkit::pipechan::AsyncPIPE;
using hobkit::pipechan::Bytes;

namespace {

std::size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_PoolShutdownHungTask(benchmark::State& state) {
  hobkit::procpool::registerTarget("bench_maybe_hang", [](const Value& args) {
    if (!args.empty() && args[0] == "hang")
      for (;;) ::pause();
  });
  for (auto _ : state) {
    hobkit::procpool::BackgroundProcessPool pool("bench_maybe_hang", 1.0, 2);
    pool.shutdown_grace = std::chrono::milliseconds(state.range(0));
    auto submit = pool.enter();
    submit(Value::array({"hang"}));
    for (int i = 0; i < 10; ++i) submit(Value::array({i}));
    pool.exit();
    benchmark::DoNotOptimize(pool.lost_tasks.size());
  }
}

void BM_AnnouncedFrameHeap(benchmark::State& state) {
  std::size_t held = 0;
  for (auto _ : state) {
    asio::io_context ctx;
    auto [r, w] = AsyncPIPE::create_pipe();
    AsyncPIPE p(r);
    p.setup(ctx, false);
    const std::size_t before = heapInUse();
    bool ended = false;
    asio::co_spawn(ctx, p.readWithHeader(), [&](std::exception_ptr, Bytes) { ended = true; });
    const std::string msg = hobkit::pipechan::encodeFrameHeader(p.maxPayload, 4) + "abc";
    [[maybe_unused]] ssize_t n = ::write(w, msg.data(), msg.size());
    for (int i = 0; i < 5; ++i) {
      ctx.restart();
      ctx.poll();
    }
    const std::size_t after = heapInUse();
    held = after > before ? after - before : 0;
    ::close(w);
    ctx.restart();
    while (!ended && ctx.run_one_for(std::chrono::seconds(5)) != 0) {
    }
  }
  state.counters["heap_bytes"] = static_cast<double>(held);
}

void BM_LargeFrameRead(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string frame = hobkit::pipechan::encodeFrameHeader(size, 4) + std::string(size, 'x');
  for (auto _ : state) {
    asio::io_context ctx;
    AsyncPIPE p;
    p.setup(ctx, false);
    const int fd = *p.write_fd;
    std::thread writer([&] {
      std::size_t off = 0;
      while (off < frame.size()) {
        ssize_t n = ::write(fd, frame.data() + off, frame.size() - off);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
        } else {
          pollfd pf{fd, POLLOUT, 0};
          ::poll(&pf, 1, 100);
        }
      }
    });
    std::optional<Bytes> got;
    asio::co_spawn(ctx, p.readWithHeader(), [&](std::exception_ptr, Bytes b) { got = std::move(b); });
    while (!got && ctx.run_one_for(std::chrono::seconds(5)) != 0) {
    }
    writer.join();
    benchmark::DoNotOptimize(got->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_PoolShutdownHungTask)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AnnouncedFrameHeap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeFrameRead)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
