/*
 * Exercises three pools: byte buffers in size classes, growable byte buffers, and timers tied to
 * an I/O context. A size-classed buffer goes back when its handle is destroyed, while the other
 * two are returned by an explicit release. Reuse is shown by comparing raw addresses across a
 * release, and the death tests cover misuse that ends the process with status 1. The timer tests
 * race a timer against a guard, so one that fails to fire gives a result and not a hang.
 */
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <random>
#include <thread>

#include "support/run.h"

namespace tarnwick::pool {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Allocator, SizeClasses) {
  struct Case {
    std::int64_t size;
    std::size_t cap;
  };
  // Capacity is the size rounded up to a power of two: 3 gives 4 and 4097 gives 8192. Size 0 still
  // gets one byte.
  for (auto [size, cap] : {Case{0, 1}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {4096, 4096}, {4097, 8192}, {65536, 65536}}) {
    auto b = GetBuf(static_cast<std::size_t>(size));
    EXPECT_EQ(b->Len(), static_cast<std::size_t>(size)) << size;
    EXPECT_EQ(b->Cap(), cap) << size;
    EXPECT_EQ(b->Bytes().size(), b->Len());
    EXPECT_EQ(b->AllBytes().size(), cap);
  }
  // The shard is the exponent of the rounded size, and 8192 is 2 to the 13th.
  EXPECT_EQ(Shard(4097), 13);
  EXPECT_EQ(Shard(8192), 13);
  // The limit is 2 to the given power, so 10 gives 1024. For 63 that would overflow a signed
  // 64-bit value, so it stops at INT64_MAX.
  EXPECT_EQ(NewAllocator(63)->MaxPoolLen(), INT64_MAX);
  EXPECT_EQ(NewAllocator(10)->MaxPoolLen(), 1024);
}

TEST(Allocator, ReleasedBufferIsReusedWithinItsClass) {
  auto a = NewAllocator(16);
  std::uint8_t* first;
  {
    // The end of this scope returns the buffer; its address is kept only to be compared, not read
    // through.
    auto b = a->Get(100);
    first = b->AllBytes().data();
  }
  auto b = a->Get(128);  // same class as 100
  EXPECT_EQ(b->AllBytes().data(), first);
  EXPECT_EQ(b->Len(), 128u);
  b->SetLen(b->Cap());
  EXPECT_EQ(b->Len(), 128u);
}

TEST(Allocator, ConcurrentGetAndRelease) {
  // Each holder stamps its buffer and checks the stamp before release: a buffer handed to two
  // holders at once shows up as a torn stamp.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([t, &bad] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; i++) {
        const std::size_t size = 1 + rng() % 5000;
        auto b = GetBuf(size);
        // The cast wraps at 256, and the offset of 50 per thread keeps the four threads' stamps
        // apart at the same iteration.
        const std::uint8_t stamp = static_cast<std::uint8_t>(t * 50 + i);
        std::memset(b->Bytes().data(), stamp, size);
        // Yielding between write and check gives a second holder of the same buffer time to
        // overwrite it.
        std::this_thread::yield();
        for (std::uint8_t x : b->Bytes()) {
          if (x != stamp) {
            bad++;
            break;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(PoolDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto one = ::testing::ExitedWithCode(1);
  EXPECT_EXIT(NewAllocator(0), one, "invalid pool length");
  EXPECT_EXIT(NewAllocator(64), one, "invalid pool length");
  EXPECT_EXIT(NewAllocator(8)->Get(-1), one, "invalid slice size -1");
  // 8 allows sizes up to 256, so 257 is the first one refused.
  EXPECT_EXIT(NewAllocator(8)->Get(257), one, "slice size 257 is too large");
  // 3000 is not a power of two, so the buffer fits no size class.
  EXPECT_EXIT(
      {
        auto a = NewAllocator(16);
        a->Release(new Buffer(a.get(), 3000));
      },
      one, "unexpected cap size");
  EXPECT_EXIT(
      {
        auto b = GetBuf(10);
        b->SetLen(b->Cap() + 1);
      },
      one, "buffer length overflowed");
  EXPECT_EXIT(NewBytesBufPool(-1), one, "utils.NewBytesBufPool: negative init size -1");
}

TEST(BytesBufPool, GetReleaseResets) {
  auto pool = NewBytesBufPool(512);
  auto b = pool->Get();
  EXPECT_GE(b->Cap(), 512u);
  EXPECT_EQ(b->Len(), 0u);
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  b->Write(data);
  std::uint8_t two[2];
  EXPECT_EQ(b->Read(two), 2u);
  // Five bytes written less two read leaves three, and the view now starts at the value 3.
  EXPECT_EQ(b->Len(), 3u);
  EXPECT_EQ(b->Bytes()[0], 3);
  auto* raw = b.get();
  pool->Release(std::move(b));
  b = pool->Get();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->Len(), 0u);
  EXPECT_TRUE(b->Bytes().empty());
}

class TimerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return testsupport::RunSync(io, std::move(aw));
  }
  // 0: the timer fired, 1: the guard ran out first.
  boost::asio::awaitable<int> race(Timer& t, std::chrono::milliseconds guard) {
    boost::asio::steady_timer g(co_await boost::asio::this_coro::executor, guard);
    // Whichever side ends first cancels the other, and both have finished when this resumes, so
    // the timer can be raced again. A Wait that ends with false was stopped, and counts as not
    // fired.
    auto r = co_await (t.Wait() || g.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0 && std::get<0>(r) ? 0 : 1;
  }
};

TEST_F(TimerTest, FiresOnceAfterItsDelay) {
  auto t = GetTimer(io.get_executor(), 50ms);
  EXPECT_EQ(run(race(*t, 10s)), 0);
  EXPECT_EQ(run(race(*t, 200ms)), 1) << "a fired timer must not fire again";
}

TEST_F(TimerTest, ReleasedAfterFiringComesBackWithoutStaleExpiry) {
  auto t = GetTimer(io.get_executor(), 1ms);
  Timer* raw = t.get();
  // Nothing runs io during the sleep, so the timer is overdue but its completion has not been
  // handled.
  std::this_thread::sleep_for(20ms);
  run([]() -> boost::asio::awaitable<int> { co_return 0; }());  // lets the expiry happen unseen
  ReleaseTimer(std::move(t));

  t = GetTimer(io.get_executor(), 400ms);
  EXPECT_EQ(t.get(), raw) << "the pooled timer is reused";
  // Armed for 400 ms, the timer must outlast a 100 ms guard, then fire once and stay quiet.
  EXPECT_EQ(run(race(*t, 100ms)), 1) << "the old expiry leaked into the new arming";
  EXPECT_EQ(run(race(*t, 10s)), 0);
  EXPECT_EQ(run(race(*t, 200ms)), 1);
}

TEST_F(TimerTest, StopEndsWaitWithoutFiring) {
  auto t = GetTimer(io.get_executor(), 10s);
  auto r = run([](Timer& t) -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer s(co_await boost::asio::this_coro::executor, 20ms);
    s.async_wait([&t](auto) { t.Stop(); });
    co_return co_await t.Wait();
  }(*t));
  EXPECT_FALSE(r);
}

TEST(TimerPool, PerContextPoolsDieWithTheirContext) {
  // Timers pooled on a context that is then destroyed must not be handed out again.
  for (int i = 0; i < 3; i++) {
    // A new context may sit at the address of the one just destroyed, so a pool found by address
    // alone could hand out a dead context's timer.
    boost::asio::io_context io;
    auto t = GetTimer(io.get_executor(), 1ms);
    ReleaseTimer(std::move(t));
    t = GetTimer(io.get_executor(), 1ms);
    EXPECT_TRUE(testsupport::RunSync(io, t->Wait()));
  }
}

}  // namespace
}  // namespace tarnwick::pool
