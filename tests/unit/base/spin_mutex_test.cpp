#include "base/spin_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

// More threads than this machine may have cores, so holders get preempted and waiters must yield
// to them; a lock that let two in at once would lose increments of the plain counter.
TEST(SpinMutex, ExcludesAcrossThreads) {
  SpinMutex mu;
  long counter = 0;
  std::vector<long> seen;  // also written under the lock: the pair must stay consistent
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lk(mu);
        const long before = counter;
        counter = before + 1;
        if (i % 1000 == 0) seen.push_back(counter);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(seen.size(), std::size_t{kThreads} * (kRounds / 1000));
}

TEST(SpinMutex, TryLockFailsWhileHeldAndSucceedsAfter) {
  SpinMutex mu;
  std::unique_lock lk(mu);
  bool got = true;
  std::thread([&] { got = mu.try_lock(); }).join();
  EXPECT_FALSE(got);
  lk.unlock();
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace tarnwick::base
