// A lock for the brief, nearly always uncontended critical sections of the query path.
//
// A query's context, result slot, upstream connection and socket live on the thread that serves
// it; another thread touches them only to cancel or close. So their locks are taken dozens of
// times per query and almost never wait. A pthread mutex costs about 55 instructions to take and
// release even then; this lock costs one atomic exchange and one store. A waiter spins briefly and
// then yields, so a holder that was preempted gets the CPU back instead of being starved by it.
//
// It is a Lockable (lock, try_lock, unlock): std::lock_guard, std::unique_lock and std::scoped_lock
// take it. It is not for sections that can block for long, and it has no condition variable.
#pragma once

#include <atomic>
#include <thread>

namespace tarnwick::base {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) waitUnlocked();
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  // Reads only, so the waiting CPU does not take the cache line from the holder on every turn.
  void waitUnlocked() noexcept {
    for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
      if (spins < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }

  static constexpr int kSpins = 64;
  std::atomic<bool> locked_{false};
};

}  // namespace tarnwick::base
