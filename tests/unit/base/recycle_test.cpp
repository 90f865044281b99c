#include "base/recycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

template <std::size_t N>
struct obj {
  char bytes[N];
};

#define SKIP_UNLESS_POOLED() \
  if (!recycle::kEnabled) GTEST_SKIP() << "the heap serves every request in this build"

// Objects of one size class share blocks; another class never gets them. Each case runs on a fresh
// thread so that its lists start empty.
TEST(Recycling, ReusesFreedBlocksWithinASizeClassOnly) {
  SKIP_UNLESS_POOLED();
  std::thread([] {
    Recycling<obj<100>> a;
    obj<100>* p = a.allocate(1);
    a.deallocate(p, 1);
    EXPECT_EQ(recycle::IdleBlocks(), 1u);

    Recycling<obj<200>> other;
    obj<200>* q = other.allocate(1);
    EXPECT_NE(static_cast<void*>(q), static_cast<void*>(p)) << "a 112-byte block served 200 bytes";
    EXPECT_EQ(recycle::IdleBlocks(), 1u);

    Recycling<obj<110>> same;  // 100 and 110 both round to 112
    obj<110>* r = same.allocate(1);
    EXPECT_EQ(static_cast<void*>(r), static_cast<void*>(p));
    EXPECT_EQ(recycle::IdleBlocks(), 0u);
    same.deallocate(r, 1);
    other.deallocate(q, 1);
  }).join();
}

TEST(Recycling, KeepsABoundedNumberIdleAndLeavesArraysAndLargeObjectsToTheHeap) {
  SKIP_UNLESS_POOLED();
  std::thread([] {
    Recycling<obj<48>> a;
    std::vector<obj<48>*> ps;
    for (std::uint32_t i = 0; i < recycle::kMaxIdle + 10; ++i) ps.push_back(a.allocate(1));
    for (auto* p : ps) a.deallocate(p, 1);
    EXPECT_EQ(recycle::IdleBlocks(), recycle::kMaxIdle);

    obj<48>* arr = a.allocate(3);
    a.deallocate(arr, 3);
    static_assert(!Recycling<obj<recycle::kMaxBlock + 1>>::pooled);
    Recycling<obj<recycle::kMaxBlock + 1>> big;
    big.deallocate(big.allocate(1), 1);
    EXPECT_EQ(recycle::IdleBlocks(), recycle::kMaxIdle);
  }).join();
}

// A block freed on another thread is kept there, and the shared object that lived in it was whole.
TEST(Recycling, ABlockFreedOnAnotherThreadJoinsThatThreadsList) {
  SKIP_UNLESS_POOLED();
  std::thread([] {
    auto sp = std::allocate_shared<std::vector<int>>(Recycling<std::vector<int>>{}, 1000, 7);
    std::size_t idleThere = 0;
    int last = 0;
    std::thread([&] {
      auto mine = std::move(sp);
      last = mine->back();
      mine.reset();
      idleThere = recycle::IdleBlocks();
    }).join();
    EXPECT_EQ(last, 7);
    EXPECT_EQ(idleThere, 1u);
    EXPECT_EQ(recycle::IdleBlocks(), 0u);
  }).join();
}

// A thread-local whose destructor runs after the thread's lists were emptied frees to the heap:
// keeping the block would leak it.
std::atomic<long> idleAfterLateFree{-1};
struct lateFreer {
  obj<64>* p = Recycling<obj<64>>{}.allocate(1);
  ~lateFreer() {
    Recycling<obj<64>>{}.deallocate(p, 1);
    idleAfterLateFree = static_cast<long>(recycle::IdleBlocks());
  }
};

TEST(Recycling, FreesAfterTheThreadsCleanupGoToTheHeap) {
  SKIP_UNLESS_POOLED();
  std::thread([] {
    // Constructed before the cleanup is set up, so destroyed after it has run.
    thread_local lateFreer late;
    (void)late;
    Recycling<obj<64>> a;
    a.deallocate(a.allocate(1), 1);  // the first block kept sets up the cleanup
    EXPECT_EQ(recycle::IdleBlocks(), 1u);
  }).join();
  EXPECT_EQ(idleAfterLateFree.load(), 0);
}

}  // namespace
}  // namespace tarnwick::base
