#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Runs io until it has no work left, for at most a generous bound; false when the bound was hit,
// which means some coroutine never completed.
bool RunBounded(asio::io_context& io, std::chrono::seconds bound = 20s) {
  io.restart();
  io.run_for(bound);
  return io.stopped();
}

TEST(Cancellation, ChildrenEndWithParentButNotTheOtherWay) {
  asio::io_context io;
  auto root = Cancellation::Background();
  auto parent = Cancellation::WithCancel(root);
  auto child = Cancellation::WithCancel(parent);
  auto grandchild = Cancellation::WithTimeout(io.get_executor(), child, 1h);
  auto sibling = Cancellation::WithCancel(parent);

  sibling->Cancel();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());
  EXPECT_TRUE(parent->Err().Ok());

  parent->Cancel();
  for (const auto& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->Err().Is(ErrCanceled()));
    EXPECT_EQ(c->Err().Message(), "context canceled");
  }
  EXPECT_FALSE(root->Done());

  // A child made from an ended parent is born ended, with the parent's reason.
  auto late = Cancellation::WithCancel(parent);
  EXPECT_TRUE(late->Done());
  EXPECT_TRUE(late->Err().Is(ErrCanceled()));

  // A second Cancel() does not change the reason.
  parent->Cancel();
  EXPECT_TRUE(parent->Err().Is(ErrCanceled()));
}

TEST(Cancellation, DeadlineFiresAndIsInheritedByChildren) {
  asio::io_context io;
  auto parent = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 30ms);
  // A later deadline of a child is capped by the parent's; an earlier one is its own.
  auto later = Cancellation::WithTimeout(io.get_executor(), parent, 1h);
  auto plain = Cancellation::WithCancel(parent);
  ASSERT_TRUE(parent->Deadline());
  EXPECT_EQ(later->Deadline(), parent->Deadline());
  EXPECT_EQ(plain->Deadline(), parent->Deadline());
  EXPECT_FALSE(Cancellation::Background()->Deadline());

  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await plain->Wait();
        woke = true;
      },
      asio::detached);
  ASSERT_TRUE(RunBounded(io));
  EXPECT_TRUE(woke);
  for (const auto& c : {parent, later, plain}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->Err().Is(ErrDeadlineExceeded()));
    EXPECT_EQ(c->Err().Message(), "context deadline exceeded");
  }
}

// Deadlines of one executor share one timer: each context still ends at its own deadline, in
// deadline order, whatever the order they were made in, and one ended early leaves the others be.
TEST(Cancellation, DeadlinesOfOneExecutorEndInDeadlineOrder) {
  asio::io_context io;
  const auto t0 = Clock::now();
  auto late = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 150ms);
  auto early =
      Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 30ms);  // moves the timer earlier
  auto cancelled = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 60ms);
  auto middle = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 90ms);
  cancelled->Cancel();

  std::vector<std::pair<std::string, Clock::duration>> ended;
  std::vector<Cancellation::Subscription> subs;
  for (auto& [name, c] : {std::pair{"late", late}, std::pair{"early", early}, std::pair{"middle", middle}}) {
    subs.push_back(c->OnDone([&ended, t0, n = std::string(name)](const Error& e) {
      EXPECT_TRUE(e.Is(ErrDeadlineExceeded()));
      ended.emplace_back(n, Clock::now() - t0);
    }));
  }
  ASSERT_TRUE(RunBounded(io));
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[0].first, "early");
  EXPECT_EQ(ended[1].first, "middle");
  EXPECT_EQ(ended[2].first, "late");
  EXPECT_GE(ended[0].second, 30ms);
  EXPECT_GE(ended[1].second, 90ms);
  EXPECT_GE(ended[2].second, 150ms);
  EXPECT_TRUE(cancelled->Err().Is(ErrCanceled()));
}

// A context may outlive the executor its deadline was set on: it can still be used and destroyed.
TEST(Cancellation, DeadlineContextOutlivesItsExecutor) {
  CancellationPtr c;
  {
    asio::io_context io;
    c = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 1h);
  }
  EXPECT_FALSE(c->Done());
  c->Cancel();
  EXPECT_TRUE(c->Err().Is(ErrCanceled()));
  c.reset();
}

TEST(Cancellation, DeadlineAlreadyPassedEndsAtOnce) {
  asio::io_context io;
  auto c = Cancellation::WithDeadline(io.get_executor(), Cancellation::Background(), Clock::now() - 1s);
  EXPECT_TRUE(c->Done());
  EXPECT_TRUE(c->Err().Is(ErrDeadlineExceeded()));
  auto child = Cancellation::WithCancel(c);
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await c->Wait();
        co_await child->Wait();
        woke = true;
      },
      asio::detached);
  ASSERT_TRUE(RunBounded(io, 5s)) << "Wait() on a context past its deadline never completed";
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child->Err().Is(ErrDeadlineExceeded()));
}

TEST(Cancellation, WaitRacedWithChannelCompletesOnBothSides) {
  asio::io_context io;
  Channel ch(io, 1);

  // The channel wins: the losing Wait() must be withdrawn so the race completes at once.
  auto ctx = Cancellation::WithCancel(Cancellation::Background());
  std::size_t first_index = 99;
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (ch.async_receive(asio::use_awaitable) || ctx->Wait());
        first_index = r.index();
        if (r.index() == 0) got = std::get<0>(r);
      },
      asio::detached);
  ch.try_send(boost::system::error_code{}, 7);
  ASSERT_TRUE(RunBounded(io));
  EXPECT_EQ(first_index, 0u);
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(ctx->Done());

  // The context wins: cancelled from a timer while the receive is pending.
  std::size_t second_index = 99;
  asio::steady_timer t(io, 20ms);
  t.async_wait([&](auto) { ctx->Cancel(); });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (ch.async_receive(asio::use_awaitable) || ctx->Wait());
        second_index = r.index();
      },
      asio::detached);
  ASSERT_TRUE(RunBounded(io));
  EXPECT_EQ(second_index, 1u);

  // Many races won by the channel leave no waiters behind on a context that lives on. (A fresh
  // channel: Asio 1.81 leaves a buffered channel refusing try_send once a receive was cancelled.)
  Channel ch2(io, 1);
  auto longlived = Cancellation::WithCancel(Cancellation::Background());
  int received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
          ch2.try_send(boost::system::error_code{}, i);
          auto r = co_await (ch2.async_receive(asio::use_awaitable) || longlived->Wait());
          if (r.index() == 0) ++received;
        }
      },
      asio::detached);
  ASSERT_TRUE(RunBounded(io));
  EXPECT_EQ(received, 1000);
}

TEST(Cancellation, CancelFromAnotherThreadWakesEveryWaiter) {
  constexpr int kWaiters = 400;
  asio::io_context io;
  auto parent = Cancellation::WithCancel(Cancellation::Background());
  std::vector<CancellationPtr> children;
  for (int i = 0; i < kWaiters / 2; ++i) children.push_back(Cancellation::WithCancel(parent));

  std::atomic<int> started{0}, woke{0};
  for (int i = 0; i < kWaiters; ++i) {
    // Half wait on the parent itself, half on their own child of it.
    CancellationPtr target = i % 2 ? parent : children[i / 2];
    asio::co_spawn(
        io,
        [&, target]() -> asio::awaitable<void> {
          started.fetch_add(1);
          co_await target->Wait();
          EXPECT_TRUE(target->Err().Is(ErrCanceled()));
          woke.fetch_add(1);
        },
        asio::detached);
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run_for(20s); });
  std::thread canceller([&] {
    while (started.load() < kWaiters) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    parent->Cancel();
  });
  canceller.join();
  for (auto& t : runners) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
}

TEST(Cancellation, ConcurrentCancelAndChildCreation) {
  // Children made, cancelled and dropped on several threads while the parent is cancelled.
  for (int round = 0; round < 20; ++round) {
    auto parent = Cancellation::WithCancel(Cancellation::Background());
    std::vector<std::thread> ts;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          auto c = Cancellation::WithCancel(parent);
          if (i % 2) c->Cancel();
        }
      });
    }
    go = true;
    parent->Cancel();
    for (auto& t : ts) t.join();
    EXPECT_EQ(parent->NumChildren(), 0u);
  }
}

TEST(Cancellation, DeadlinesMadeAndEndedOnManyThreadsWhileTheTimerRuns) {
  // Threads make contexts with short deadlines on one executor while two others run its timer:
  // some are cancelled at once, some dropped, some left to expire; each ends once, for its reason.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  std::atomic<int> expired{0}, cancelled{0}, wrong{0};
  std::vector<std::vector<CancellationPtr>> kept(4);
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto c = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(),
                                           std::chrono::milliseconds(1 + (i * 7 + t) % 20));
        if (i % 3 == 0) {
          c->Cancel();
          if (c->Err().Is(ErrCanceled()) || c->Err().Is(ErrDeadlineExceeded())) {
            cancelled++;
          } else {
            wrong++;
          }
        } else if (i % 3 == 1) {
          kept[static_cast<std::size_t>(t)].push_back(std::move(c));
        }  // else dropped at once, still queued
      }
    });
  }
  for (auto& m : makers) m.join();
  const auto until = Clock::now() + 10s;
  for (auto& v : kept) {
    for (auto& c : v) {
      while (!c->Err() && Clock::now() < until) std::this_thread::sleep_for(1ms);
      if (c->Err().Is(ErrDeadlineExceeded())) {
        expired++;
      } else {
        wrong++;
      }
    }
  }
  guard.reset();
  for (auto& r : runners) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cancelled.load(), 4 * 167);
  EXPECT_EQ(expired.load(), 4 * 167);
}

TEST(Cancellation, ChildrenDetachWhenCancelledOrDestroyed) {
  asio::io_context io;
  auto parent = Cancellation::WithCancel(Cancellation::Background());
  {
    std::vector<CancellationPtr> kids;
    for (int i = 0; i < 100; ++i) kids.push_back(Cancellation::WithCancel(parent));
    for (int i = 0; i < 100; ++i) kids.push_back(Cancellation::WithTimeout(io.get_executor(), parent, 1h));
    EXPECT_EQ(parent->NumChildren(), 200u);
    for (int i = 0; i < 100; ++i) kids[i]->Cancel();
    EXPECT_EQ(parent->NumChildren(), 100u);
  }
  EXPECT_EQ(parent->NumChildren(), 0u);

  // A child ended by its own deadline detaches too.
  auto shortlived = Cancellation::WithTimeout(io.get_executor(), parent, 10ms);
  EXPECT_EQ(parent->NumChildren(), 1u);
  ASSERT_TRUE(RunBounded(io));
  EXPECT_TRUE(shortlived->Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(parent->NumChildren(), 0u);
  EXPECT_FALSE(parent->Done());
}

TEST(Cancellation, OnDoneRunsOnceWithTheReasonUnlessWithdrawn) {
  asio::io_context io;
  auto parent = Cancellation::Background();
  auto child = Cancellation::WithTimeout(io.get_executor(), parent, 1h);
  std::vector<std::string> seen;
  auto record = [&](const Error& e) { seen.push_back(e.Message()); };

  auto kept = child->OnDone(record);
  { auto withdrawn = child->OnDone(record); }
  parent->Cancel();  // reaches the child through its parent
  EXPECT_EQ(seen, (std::vector<std::string>{"context canceled"}));

  // Subscribing to an ended context runs the callback at once.
  auto late = child->OnDone(record);
  EXPECT_EQ(seen.size(), 2u);

  // A deadline ends it with its own reason, from the timer.
  seen.clear();
  auto short_ = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 20ms);
  auto s = short_->OnDone(record);
  io.run_for(2s);
  EXPECT_EQ(seen, (std::vector<std::string>{"context deadline exceeded"}));
}

TEST(Signal, FiresOnceForAllWaiters) {
  asio::io_context io;
  Signal s;
  EXPECT_FALSE(s.Fired());
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await s.Wait();
          ++woke;
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(woke, 0);
  s.Fire();
  s.Fire();
  ASSERT_TRUE(RunBounded(io));
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(s.Fired());
}

}  // namespace
}  // namespace tarnwick::base
