// Pooled byte buffers in power-of-two size classes, growable byte buffers, and one-shot timers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"

namespace tarnwick::pool {

namespace asio = boost::asio;

class Allocator;
class TimerPoolService;

// One pooled buffer: storage of a fixed power-of-two size and a current length. Contents are not
// cleared between uses.
class Buffer {
 public:
  // An unpooled buffer of exactly cap bytes that a owns; Release() insists that cap fits a class.
  Buffer(Allocator* a, std::size_t cap);
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::span<std::uint8_t> Bytes() { return {b_.get(), l_}; }       // the first Len() bytes
  std::span<std::uint8_t> AllBytes() { return {b_.get(), cap_}; }  // the whole storage
  std::size_t Len() const { return l_; }
  std::size_t Cap() const { return cap_; }
  void SetLen(std::size_t n);  // fatal "buffer length overflowed" past Cap()
  void Release();              // back to the owning allocator; the buffer must not be used after

 private:
  friend class Allocator;
  Allocator* a_;
  std::size_t l_ = 0;
  std::size_t cap_;
  std::unique_ptr<std::uint8_t[]> b_;
};

struct BufferReleaser {
  void operator()(Buffer* b) const { b->Release(); }
};
// A buffer that releases itself when the holder lets go.
using BufPtr = std::unique_ptr<Buffer, BufferReleaser>;

// A pool of buffers in classes 0..n; class i holds storage of exactly 2^i bytes. Each class keeps
// at most a bounded number of idle buffers (about 16 MiB worth, at least 8 and at most 4096); the
// surplus is freed.
class Allocator {
 public:
  explicit Allocator(int n);  // fatal "invalid pool length" outside 1..63
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A buffer of Len() == size and the smallest power-of-two storage not below size.
  BufPtr Get(std::int64_t size);
  // Returns b to the pool of its class; fatal "unexpected cap size" when its storage fits none.
  void Release(Buffer* b);

  std::int64_t MaxPoolLen() const { return maxPoolLen_; }

 private:
  struct Class {
    std::mutex mu;
    std::vector<Buffer*> free;
    std::size_t keep = 0;
  };
  Buffer* newBuffer(int cls);
  const std::int64_t maxPoolLen_;
  std::vector<Class> buffers_;
};

std::unique_ptr<Allocator> NewAllocator(int n);

// The class of a size: 0 for s < 2, else the number of significant bits of s - 1.
int Shard(std::uint64_t s);

// The process-wide allocator (n = 63), which every user takes its buffers from.
Allocator& DefaultAllocator();

// A buffer of Len() == size from the process-wide allocator.
BufPtr GetBuf(std::size_t size);

// A growable byte buffer with a read position.
class BytesBuffer {
 public:
  explicit BytesBuffer(std::size_t capacity) { b_.reserve(capacity); }
  void Write(std::span<const std::uint8_t> p) { b_.insert(b_.end(), p.begin(), p.end()); }
  // The unread bytes.
  std::span<const std::uint8_t> Bytes() const { return std::span(b_).subspan(off_); }
  std::size_t Len() const { return b_.size() - off_; }
  std::size_t Cap() const { return b_.capacity(); }
  // Copies up to p.size() unread bytes into p and moves the read position past them.
  std::size_t Read(std::span<std::uint8_t> p);
  void Reset() {
    b_.clear();
    off_ = 0;
  }

 private:
  std::vector<std::uint8_t> b_;
  std::size_t off_ = 0;
};

class BytesBufPool {
 public:
  explicit BytesBufPool(std::int64_t size);  // fatal "utils.NewBytesBufPool: negative init size %d"
  ~BytesBufPool();
  BytesBufPool(const BytesBufPool&) = delete;
  BytesBufPool& operator=(const BytesBufPool&) = delete;

  // An empty buffer with room for at least the pool's initial size.
  std::unique_ptr<BytesBuffer> Get();
  // Empties b and keeps it for a later Get.
  void Release(std::unique_ptr<BytesBuffer> b);

 private:
  std::size_t size_;
  std::mutex mu_;
  std::vector<std::unique_ptr<BytesBuffer>> free_;
};

std::unique_ptr<BytesBufPool> NewBytesBufPool(std::int64_t size);

class Timer;
struct TimerReleaser {
  void operator()(Timer* t) const;
};
using TimerPtr = std::unique_ptr<Timer, TimerReleaser>;

// A one-shot timer: fires once after its delay; Wait() takes the expiry. Wait and Stop may be
// called from different threads.
class Timer {
 public:
  explicit Timer(const asio::any_io_executor& ex) : t_(ex) {}

  // Completes with true once the timer has fired (at once when it fired earlier and nobody took
  // the expiry yet), with false when the timer was stopped first. After the expiry has been taken,
  // a later Wait only ends on Stop or on cancellation of the awaiting operation.
  asio::awaitable<bool> Wait();
  // Disarms the timer; a pending Wait completes with false.
  void Stop();

 private:
  friend class TimerPoolService;
  friend struct TimerReleaser;
  friend TimerPtr GetTimer(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d);
  void arm(std::chrono::steady_clock::duration d);
  std::mutex mu_;
  asio::steady_timer t_;
  bool active_ = false;  // armed and not yet released
  TimerPoolService* svc_ = nullptr;
};

// A timer on ex armed to fire after d, from the pool of ex's execution context when one is idle.
// Fatal "dispatcher getTimer: active timer trapped in timerPool" when a pooled timer is still armed.
TimerPtr GetTimer(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d);
// Stops t and returns it to its pool; a later GetTimer never sees this arming's expiry.
inline void ReleaseTimer(TimerPtr t) { t.reset(); }

}  // namespace tarnwick::pool
