#pragma once
// AsyncPIPE: one endpoint of an operating-system pipe driven from an Asio event loop.
//
// An endpoint either makes a pipe of its own (it then holds both ends) or adopts a
// descriptor as its read end (and then has no write end). It moves bytes three ways:
//   - raw transfers: read(size) and write(data) queue a request and return a Future at once;
//     the reader and writer callbacks (on_read, on_write) make the system calls when the
//     descriptor is ready and complete the futures;
//   - frames: writeWithHeader / readWithHeader carry one byte string behind a length prefix of
//     `headerBytes` bytes (unsigned, little-endian);
//   - JSON messages: writePickle / readPickle put a Value into a frame as JSON text.
//
// Everything runs on the thread of the io_context that setup() binds; nothing is locked.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "hobkit/pipeframe.hpp"
#include "hobkit/value.hpp"

namespace hobkit::pipechan {

namespace asio = boost::asio;

// A byte string: the payload of reads, writes and frames.
using Bytes = std::string;

// Completing a future that is already done (its waiter gave up, or it was completed before).
class InvalidState : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Errors of framed reads (FrameError, EndOfStream, TruncatedFrame, FrameTooLarge) and the header
// format live in pipeframe.hpp.

// A one-shot result on an event loop. Whoever holds a copy may complete it once; one waiter
// at a time awaits it with `co_await f.async_wait(asio::use_awaitable)`. A waiter that is
// cancelled (through its cancellation slot) cancels the future: it becomes done, and a later
// set_result raises InvalidState. The result is handed to the waiter (moved out).
template <typename T>
class Future {
  struct State {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    bool done = false;
    bool cancelled = false;
    std::optional<T> value;
    std::exception_ptr error;
    asio::any_completion_handler<void(std::exception_ptr, T)> waiter;
    asio::any_io_executor waiterEx;  // where the waiter resumes (its coroutine's executor)
  };

 public:
  Future() = default;
  explicit Future(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

  bool valid() const { return s_ != nullptr; }
  bool done() const { return s_->done; }
  bool cancelled() const { return s_->cancelled; }

  void set_result(T v) {
    if (s_->done) throw InvalidState("future is already done");
    s_->done = true;
    s_->value.emplace(std::move(v));
    wake(s_, true);
  }

  void set_exception(std::exception_ptr e) {
    if (s_->done) throw InvalidState("future is already done");
    s_->done = true;
    s_->error = std::move(e);
    wake(s_, true);
  }

  // Cancels a pending future; returns false when it was already done.
  bool cancel() {
    if (s_->done) return false;
    markCancelled(*s_);
    wake(s_, true);
    return true;
  }

  // The error of a done future (null when it completed with a value).
  std::exception_ptr exception() const { return s_->error; }

  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, T)>(
        [s = s_](auto handler) {
          if (s->waiter) throw std::logic_error("future already has a waiter");
          s->waiterEx = asio::get_associated_executor(handler, s->ex);
          // (any_completion_handler's move assignment recurses in this Asio release: swap)
          asio::any_completion_handler<void(std::exception_ptr, T)> h(std::move(handler));
          s->waiter.swap(h);
          // The type-erased handler listens to the waiter's slot itself; our handler goes on
          // the slot it offers in turn.
          auto slot = asio::get_associated_cancellation_slot(s->waiter);
          if (s->done) {
            wake(s, true);
            return;
          }
          if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<State>(s)](asio::cancellation_type) {
              auto st = w.lock();
              if (!st || st->done) return;
              markCancelled(*st);
              wake(st, false);  // inside the slot's own handler: leave the slot alone
            });
          }
        },
        token);
  }

 private:
  static void markCancelled(State& s) {
    s.done = true;
    s.cancelled = true;
    s.error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  }

  static void wake(const std::shared_ptr<State>& s, bool clearSlot) {
    if (!s->waiter) return;
    asio::any_completion_handler<void(std::exception_ptr, T)> h;
    h.swap(s->waiter);
    if (clearSlot) {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
    }
    T v{};
    if (!s->error && s->value) v = std::move(*s->value);
    // Never inline: the waiter resumes on a later turn of its own executor.
    asio::post(s->waiterEx ? s->waiterEx : s->ex,
               [h = std::move(h), e = s->error, v = std::move(v)]() mutable {
                 std::move(h)(e, std::move(v));
               });
  }

  std::shared_ptr<State> s_;
};

// Pending read: `size` bytes wanted. A plain read completes `future` with the bytes; a framed
// read fills `into` at `offset` and completes `filled` with the count.
struct ReadEntry {
  Future<Bytes> future;
  std::size_t size = 0;
  std::shared_ptr<Bytes> into;
  std::size_t offset = 0;
  Future<std::size_t> filled;
};

// Pending write: `data` and how many of its leading bytes are already in the pipe. A `whole`
// entry (a frame header) starts a system call of its own of at most PIPE_BUF bytes, which a
// pipe takes whole or not at all, so a reader never finds part of it.
struct WriteEntry {
  Future<bool> future;
  Bytes data;
  std::size_t sentBytes = 0;
  bool whole = false;
};

// The operating-system calls behind pipe-buffer growth, replaceable for tests
// (as root the kernel refuses no size, so refusals have to be staged).
struct PipeSizing {
  std::string platform;                                  // "linux" where the calls exist
  std::function<std::string()> readMaxSize;              // text of the per-user size limit
  std::function<long long(int fd)> getSize;              // current pipe size in bytes
  std::function<long long(int fd, long long size)> setSize;  // returns the size granted
  static PipeSizing system();
};

constexpr std::size_t kDefaultMaxPayload = std::size_t{256} << 20;  // 256 MiB

class AsyncPIPE {
 public:
  // Construction by name: AsyncPIPE({.headerBytes = 2}).
  struct Args {
    std::optional<int> readFromFd;
    int headerBytes = 4;
    std::optional<int> read_fd;
    std::optional<int> write_fd;
  };

  // Makes a pipe of its own unless `readFromFd` is given, which is adopted as the read end
  // (flags left as they are). Given read_fd / write_fd values are replaced, never touched.
  explicit AsyncPIPE(std::optional<int> readFromFd = std::nullopt, int headerBytes = 4,
                     std::optional<int> read_fd = std::nullopt,
                     std::optional<int> write_fd = std::nullopt);
  explicit AsyncPIPE(const Args& args);
  ~AsyncPIPE();
  AsyncPIPE(const AsyncPIPE&) = delete;
  AsyncPIPE& operator=(const AsyncPIPE&) = delete;

  // A new pipe, both ends close-on-exec and non-blocking: (read end, write end).
  static std::pair<int, int> create_pipe();

  // Binds the event loop and, on Linux, grows the buffer of an own pipe as far as allowed.
  void setup(asio::io_context& loop, bool log = true);

  // Unregisters, fails pending reads and writes with operation_aborted, closes the
  // descriptors. Any number of calls.
  void close();

  // Raw transfers: at most `size` bytes from one read system call (empty at end of file);
  // true once all of `data` is in the pipe.
  Future<Bytes> read(std::size_t size);
  Future<bool> write(Bytes data);

  // The reader and writer callbacks that the event loop calls when a descriptor is ready.
  void on_read();
  void on_write();

  // Frames. writeWithHeader puts header and payload into the pipe, or queues what does not
  // fit, at the call itself (so frames never interleave); the awaitable waits until the whole
  // frame is in the pipe. The header always enters the pipe in one piece (with at most
  // PIPE_BUF - headerBytes payload bytes behind it), so a reader that reads it once gets it
  // whole. readWithHeader grows its buffer as the payload arrives, so a header alone never
  // makes it allocate the length it announces. When nothing is queued before them, framed
  // reads and writes make their system call at once instead of waiting for a callback, and
  // hand the loop to other work every few frames.
  asio::awaitable<void> writeWithHeader(const Bytes& data);
  asio::awaitable<void> writeWithHeader(Bytes&& data);
  asio::awaitable<Bytes> readWithHeader();

  // JSON messages in frames.
  asio::awaitable<void> writePickle(const Value& p);
  asio::awaitable<void> writeJSONString(const Bytes& p);
  asio::awaitable<void> writeJSONString(Bytes&& p);
  asio::awaitable<Value> readPickle();
  asio::awaitable<Bytes> readActual();

  bool readerRegistered() const { return rd_.registered; }
  bool writerRegistered() const { return wr_.registered; }

  // Declared fields, in order.
  std::optional<int> readFromFd;
  int headerBytes = 4;
  std::optional<int> read_fd;
  std::optional<int> write_fd;

  // Set when construction completes.
  asio::io_context* loop = nullptr;
  std::deque<WriteEntry> _write_futures;
  std::deque<ReadEntry> _read_futures;

  // Largest payload a framed read accepts from a header.
  std::size_t maxPayload = kDefaultMaxPayload;
  PipeSizing sizing = PipeSizing::system();

 private:
  using Descriptor = asio::posix::stream_descriptor;
  struct Direction {
    std::unique_ptr<Descriptor> sd;
    bool nonblocking = false;  // may the call be tried before readiness is known
    bool registered = false;   // the callback is wanted
    bool waiting = false;      // a readiness wait is in flight
    bool posted = false;       // a speculative call is queued
    unsigned generation = 0;   // bumped when the descriptor is released: older waits are stale
  };

  void finishConstruction();
  void requireLoop() const;
  void arm(Direction& d, bool reader, bool speculative);
  void registerDir(Direction& d, bool reader);
  void unregisterDir(Direction& d);
  void releaseDir(Direction& d);
  void failWrites(const std::exception_ptr& e);
  Future<Bytes> readQueued(std::size_t size, bool waitFirst);
  Future<std::size_t> readInto(std::shared_ptr<Bytes> into, std::size_t offset, std::size_t size,
                               bool waitFirst);
  void queueRead(ReadEntry e, bool waitFirst);
  bool readDirect() const;  // a read may be made at once: non-blocking, nothing queued
  long readNow(char* dst, std::size_t size);  // bytes read, or -1 when it would block
  asio::awaitable<void> writeFrame(std::string_view data, Bytes* owned);
  asio::awaitable<void> finishedNow();
  bool yieldDue();

  Direction rd_;
  Direction wr_;
  unsigned streak_ = 0;  // framed operations finished without giving the loop a turn
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace hobkit::pipechan
