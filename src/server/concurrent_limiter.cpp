#include "server/concurrent_limiter.h"

#include "log/log.h"

namespace tarnwick::server {

ConcurrentLimiter::ConcurrentLimiter(const asio::any_io_executor&, int maxRunning, int maxWaiting)
    : maxRunning_(maxRunning), maxWaiting_(maxWaiting) {}

std::unique_ptr<ConcurrentLimiter> NewConcurrentLimiter(const asio::any_io_executor& ex, int maxRunning,
                                                        int maxWaiting) {
  // No place to run would make every query wait forever.
  if (maxWaiting <= 0 || maxWaiting < maxRunning || maxRunning <= 0) log::Fatal("invalid args");
  return std::make_unique<ConcurrentLimiter>(ex, maxRunning, maxWaiting);
}

bool ConcurrentLimiter::Wait() {
  std::lock_guard lk(wm_);
  if (waiting_ >= maxWaiting_) return false;
  ++waiting_;
  return true;
}

void ConcurrentLimiter::WaitDone() {
  std::lock_guard lk(wm_);
  --waiting_;
  if (waiting_ < 0) log::Fatal("maxWaiting underflow");
}

int ConcurrentLimiter::AvailableWaiting() const {
  std::lock_guard lk(wm_);
  return maxWaiting_ - waiting_;
}

int ConcurrentLimiter::AvailableRunning() const {
  std::lock_guard lk(rm_);
  return maxRunning_ - running_;
}

asio::awaitable<bool> ConcurrentLimiter::Run(const base::CancellationPtr& ctx) {
  waiter w;
  {
    std::lock_guard lk(rm_);
    // A free place is taken without waiting, and so without a slot; none is free while others
    // wait, so they keep their turn.
    if (running_ < maxRunning_ && queue_.empty()) {
      ++running_;
      co_return true;
    }
    w.place = base::FirstResult<bool>::Make();
    queue_.push_back(w);
  }
  // Leaves the queue on every way out once the wait is over, also when the frame is destroyed
  // while waiting.
  struct unlink {
    ConcurrentLimiter& l;
    waiter& w;
    ~unlink() {
      std::lock_guard lk(l.rm_);
      if (w.is_linked()) l.queue_.erase(l.queue_.iterator_to(w));
    }
  } leave{*this, w};
  // A place handed over wins even when ctx ends at the same moment: RunDone sees it taken, so the
  // place is never lost; when ctx won, RunDone finds the wait decided and hands the place on.
  co_return static_cast<bool>(co_await w.place->Wait(ctx));
}

void ConcurrentLimiter::RunDone() {
  for (;;) {
    base::FirstResultPtr<bool> next;
    {
      std::lock_guard lk(rm_);
      if (running_ <= 0) log::Fatal("bucket overflow");
      if (queue_.empty()) {
        --running_;
        return;
      }
      next = queue_.front().place;
      queue_.pop_front();
    }
    // Given outside the lock: the waiter is resumed through its executor's queue, but it takes the
    // lock again when it gave up.
    if (next->Give(true)) return;
  }
}

}  // namespace tarnwick::server
