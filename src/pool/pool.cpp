#include "pool/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <limits>

#include "log/log.h"

namespace tarnwick::pool {

namespace {
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Class 12 holds 4096 bytes. Class 63 stops at the largest int64, because sizes are passed as
// int64 and 2^63 would not fit.
std::size_t classSize(int cls) { return cls == 63 ? static_cast<std::size_t>(kMaxInt64) : std::size_t{1} << cls; }

// A few idle buffers of the process-wide allocator per thread and class (up to 64 KiB), in front
// of the class's locked free list: a query takes and returns several buffers on its own thread,
// and this way it takes no lock for them.
constexpr int kCachedClasses = 17;
constexpr std::size_t kCachedPerClass = 8;

// The first n[c] slots of bufs[c] are owned pointers, used as a stack. Copying is deleted because
// two copies would delete the same buffers. Full, a thread holds 8 * 131071 bytes, just under 1
// MiB.
struct threadCache {
  std::array<std::array<Buffer*, kCachedPerClass>, kCachedClasses> bufs{};
  std::array<std::size_t, kCachedClasses> n{};
  threadCache() = default;
  threadCache(const threadCache&) = delete;
  threadCache& operator=(const threadCache&) = delete;
  ~threadCache() {
    for (int c = 0; c < kCachedClasses; ++c) {
      for (std::size_t i = 0; i < n[c]; ++i) delete bufs[c][i];
    }
  }
};
thread_local threadCache tcache;

// Set by DefaultAllocator. Get and Release compare against it, so buffers of another allocator
// never enter a thread's cache.
Allocator* defaultAllocator = nullptr;
}  // namespace

// The smallest class that holds s. Subtracting 1 keeps exact powers in their own class: 4096 gives
// 12, 4097 gives 13. The test for s < 2 also stops 0 - 1 from wrapping.
int Shard(std::uint64_t s) {
  if (s < 2) return 0;
  return std::bit_width(s - 1);
}

// The bytes are left uninitialised, and a reused buffer still holds old content, so callers must
// write before they read.
Buffer::Buffer(Allocator* a, std::size_t cap)
    : a_(a), cap_(cap), b_(std::make_unique_for_overwrite<std::uint8_t[]>(cap)) {}

void Buffer::SetLen(std::size_t n) {
  if (n > cap_) log::Fatal("buffer length overflowed");
  l_ = n;
}

void Buffer::Release() { a_->Release(this); }

Allocator::Allocator(int n)
    : maxPoolLen_(n == 63 ? kMaxInt64 : (n >= 1 && n < 63 ? std::int64_t{1} << n : 0)),
      buffers_(n >= 1 && n <= 63 ? n + 1 : 0) {
  if (n < 1 || n > 63) log::Fatal("invalid pool length");
  for (int i = 0; i <= n; i++) {
    const std::size_t budget = (std::size_t{16} << 20) >> std::min(i, 63);
    buffers_[i].keep = std::clamp<std::size_t>(budget, 8, 4096);
  }
}

// Frees idle buffers only. One still lent out points back here and calls Release on this object,
// so the allocator must outlive its buffers.
Allocator::~Allocator() {
  for (auto& c : buffers_) {
    for (Buffer* b : c.free) delete b;
  }
}

std::unique_ptr<Allocator> NewAllocator(int n) { return std::make_unique<Allocator>(n); }

Buffer* Allocator::newBuffer(int cls) { return new Buffer(this, classSize(cls)); }

BufPtr Allocator::Get(std::int64_t size) {
  if (size < 0) log::Fatal(fmt::format("invalid slice size {}", size));
  if (size > maxPoolLen_) log::Fatal(fmt::format("slice size {} is too large", size));
  const int cls = Shard(static_cast<std::uint64_t>(size));
  Buffer* b = nullptr;
  if (this == defaultAllocator && cls < kCachedClasses && tcache.n[cls] > 0) {
    b = tcache.bufs[cls][--tcache.n[cls]];
    b->l_ = static_cast<std::size_t>(size);
    return BufPtr(b);
  }
  {
    Class& c = buffers_[cls];
    std::lock_guard lk(c.mu);
    if (!c.free.empty()) {
      b = c.free.back();
      c.free.pop_back();
    }
  }
  if (!b) b = newBuffer(cls);
  b->l_ = static_cast<std::size_t>(size);
  return BufPtr(b);
}

void Allocator::Release(Buffer* b) {
  const std::size_t cap = b->cap_;
  if (cap == 0 || cap > static_cast<std::uint64_t>(maxPoolLen_)) log::Fatal("unexpected cap size");
  const int cls = Shard(cap);
  if (classSize(cls) != cap || b->a_ != this) log::Fatal("unexpected cap size");
  if (this == defaultAllocator && cls < kCachedClasses && tcache.n[cls] < kCachedPerClass) {
    tcache.bufs[cls][tcache.n[cls]++] = b;
    return;
  }
  Class& c = buffers_[cls];
  {
    std::lock_guard lk(c.mu);
    if (c.free.size() < c.keep) {
      c.free.push_back(b);
      return;
    }
  }
  delete b;
}

Allocator& DefaultAllocator() {
  // Never destroyed: buffers may come back during static destruction.
  static Allocator* const a = defaultAllocator = new Allocator(63);
  return *a;
}

// A size above the int64 range turns negative in the cast and is stopped by the check in Get.
BufPtr GetBuf(std::size_t size) { return DefaultAllocator().Get(static_cast<std::int64_t>(size)); }

std::size_t BytesBuffer::Read(std::span<std::uint8_t> p) {
  const std::size_t n = std::min(p.size(), Len());
  // At the end of the data n is 0 and memcpy is skipped, since the pointers may then be null.
  if (n) std::memcpy(p.data(), b_.data() + off_, n);
  off_ += n;
  return n;
}

BytesBufPool::BytesBufPool(std::int64_t size) : size_(size < 0 ? 0 : static_cast<std::size_t>(size)) {
  if (size < 0) log::Fatal(fmt::format("utils.NewBytesBufPool: negative init size {}", size));
}

BytesBufPool::~BytesBufPool() = default;

std::unique_ptr<BytesBufPool> NewBytesBufPool(std::int64_t size) { return std::make_unique<BytesBufPool>(size); }

std::unique_ptr<BytesBuffer> BytesBufPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<BytesBuffer>(size_);
}

void BytesBufPool::Release(std::unique_ptr<BytesBuffer> b) {
  if (!b) return;
  b->Reset();
  std::lock_guard lk(mu_);
  // Beyond 1024 idle objects, b is simply destroyed on return.
  if (free_.size() < 1024) free_.push_back(std::move(b));
}

// ---- timers ----

asio::awaitable<bool> Timer::Wait() {
  auto tok = asio::as_tuple(asio::use_awaitable);
  // A steady_timer must not be used from two threads at once, so async_wait is started under mu_,
  // as Stop and arm also lock it. The lock covers the start only, not the wait.
  auto [ec] = co_await asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
      [this](auto handler) {
        std::lock_guard lk(mu_);
        t_.async_wait(std::move(handler));
      },
      tok);
  // The wait was cancelled, by Stop, by a new arming or by the timer's return to the pool.
  if (ec) co_return false;
  std::lock_guard lk(mu_);
  // The expiry is taken: later waits of this arming only end on Stop.
  t_.expires_at(asio::steady_timer::time_point::max());
  co_return true;
}

void Timer::Stop() {
  std::lock_guard lk(mu_);
  t_.cancel();
}

void Timer::arm(std::chrono::steady_clock::duration d) {
  std::lock_guard lk(mu_);
  t_.expires_after(d);
  active_ = true;
}

// One idle-timer pool per execution context, so that a pooled timer never outlives the context
// whose timer service it uses. Registered after the first timer of the context, so it is shut
// down (and drops its idle timers) before the timer service.
class TimerPoolService : public asio::execution_context::service {
 public:
  using key_type = TimerPoolService;
  static inline asio::execution_context::id id;

  explicit TimerPoolService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~TimerPoolService() override { drop(); }

  Timer* take(const asio::any_io_executor& ex) {
    Timer* t = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        t = free_.back();
        free_.pop_back();
      }
    }
    if (!t) {
      t = new Timer(ex);
      t->svc_ = this;
      return t;
    }
    bool active;
    {
      std::lock_guard lk(t->mu_);
      active = t->active_;
    }
    if (active) log::Fatal("dispatcher getTimer: active timer trapped in timerPool");
    return t;
  }

  void put(Timer* t) {
    {
      std::lock_guard lk(t->mu_);
      // Stopping also drops an expiry nobody took, so the next arming starts clean.
      t->t_.cancel();
      t->active_ = false;
    }
    {
      std::lock_guard lk(mu_);
      // After shutdown the list takes no more timers, so one that comes back late is deleted.
      if (!shut_ && free_.size() < kKeep) {
        free_.push_back(t);
        return;
      }
    }
    delete t;
  }

 private:
  void shutdown() override { drop(); }
  void drop() {
    // Swapping the list out lets the timers be deleted without the lock, and a second call, from
    // the destructor, finds nothing left.
    std::vector<Timer*> idle;
    {
      std::lock_guard lk(mu_);
      shut_ = true;
      idle.swap(free_);
    }
    for (Timer* t : idle) delete t;
  }
  static constexpr std::size_t kKeep = 4096;
  std::mutex mu_;
  std::vector<Timer*> free_;
  bool shut_ = false;
};

void TimerReleaser::operator()(Timer* t) const { t->svc_->put(t); }

TimerPtr GetTimer(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d) {
  auto& ctx = asio::query(ex, asio::execution::context);
  Timer* t;
  if (!asio::has_service<TimerPoolService>(ctx)) {
    // Make the context's timer service exist before the pool service (see above).
    auto* first = new Timer(ex);
    // Two threads may both get here on a new context; use_service gives them the same service, and
    // each keeps its own new timer.
    first->svc_ = &asio::use_service<TimerPoolService>(ctx);
    t = first;
  } else {
    t = asio::use_service<TimerPoolService>(ctx).take(ex);
  }
  t->arm(d);
  return TimerPtr(t);
}

}  // namespace tarnwick::pool
