#include "base/first_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using Slot = FirstResult<std::string>;

// Runs io until it has no work left, within a generous bound; false when the bound was hit.
bool RunBounded(asio::io_context& io, std::chrono::seconds bound = 20s) {
  io.restart();
  io.run_for(bound);
  return io.stopped();
}

// Starts a wait on slot in io; the outcome lands in *out when the wait completes.
void StartWait(asio::io_context& io, Slot::Ptr slot, CancellationPtr ctx,
               std::shared_ptr<std::optional<Result<std::string>>> out) {
  asio::co_spawn(
      io,
      [](Slot::Ptr s, CancellationPtr c,
         std::shared_ptr<std::optional<Result<std::string>>> o) -> asio::awaitable<void> {
        o->emplace(co_await s->Wait(c));
      }(std::move(slot), std::move(ctx), std::move(out)),
      asio::detached);
}

auto NewOut() { return std::make_shared<std::optional<Result<std::string>>>(); }

TEST(FirstResult, FirstWinsAndLaterOnesAreDropped) {
  asio::io_context io;
  // Given while the waiter waits, and given before it started to wait.
  for (bool giveFirst : {false, true}) {
    SCOPED_TRACE(giveFirst ? "given before the wait" : "given during the wait");
    auto slot = Slot::Make();
    auto ctx = Cancellation::Background();
    auto out = NewOut();
    if (giveFirst) {
      EXPECT_TRUE(slot->Give("first"));
    }
    StartWait(io, slot, ctx, out);
    io.restart();
    io.poll();
    if (!giveFirst) {
      EXPECT_FALSE(*out);
      EXPECT_FALSE(slot->Decided());
      EXPECT_TRUE(slot->Give("first"));
    }
    EXPECT_TRUE(slot->Decided());
    EXPECT_FALSE(slot->Give("second"));
    ctx->Cancel();  // too late to change anything
    ASSERT_TRUE(RunBounded(io));
    ASSERT_TRUE(*out);
    ASSERT_TRUE(**out);
    EXPECT_EQ(***out, "first");
  }
}

TEST(FirstResult, ContextEndWinsWhenNothingCame) {
  asio::io_context io;
  // Cancelled while waiting.
  auto slot = Slot::Make();
  auto ctx = Cancellation::Background();
  auto out = NewOut();
  StartWait(io, slot, ctx, out);
  io.poll();
  ctx->Cancel();
  EXPECT_TRUE(slot->Decided());
  EXPECT_FALSE(slot->Give("late"));
  ASSERT_TRUE(RunBounded(io));
  ASSERT_TRUE(*out);
  ASSERT_FALSE(**out);
  EXPECT_TRUE((*out)->error().Is(ErrCanceled()));

  // A deadline, and a context that had ended before the wait began.
  auto slot2 = Slot::Make();
  auto out2 = NewOut();
  StartWait(io, slot2, Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 20ms), out2);
  auto ended = Cancellation::Background();
  ended->Cancel();
  auto slot3 = Slot::Make();
  auto out3 = NewOut();
  StartWait(io, slot3, ended, out3);
  ASSERT_TRUE(RunBounded(io));
  ASSERT_TRUE(*out2 && !**out2);
  EXPECT_TRUE((*out2)->error().Is(ErrDeadlineExceeded()));
  ASSERT_TRUE(*out3 && !**out3);
  EXPECT_TRUE((*out3)->error().Is(ErrCanceled()));

  // A result already in wins over a context that has ended as well.
  auto slot4 = Slot::Make();
  auto out4 = NewOut();
  EXPECT_TRUE(slot4->Give("in time"));
  StartWait(io, slot4, ended, out4);
  ASSERT_TRUE(RunBounded(io));
  ASSERT_TRUE(*out4 && **out4);
  EXPECT_EQ(***out4, "in time");
}

TEST(FirstResult, CountedRaceTakesFirstGoodElseFirstSpareElseLastBad) {
  struct Give {
    const char* v;
    Grade g;
    bool taken;
  };
  struct Case {
    const char* name;
    std::size_t expect;
    std::vector<Give> gives;
    const char* want;  // nullptr: still open after the gives
  };
  const std::vector<Case> cases = {
      {"all bad: the last", 2, {{"b1", Grade::Bad, true}, {"b2", Grade::Bad, true}}, "b2"},
      {"good after bad wins",
       3,
       {{"b1", Grade::Bad, true}, {"g2", Grade::Good, true}, {"b3", Grade::Bad, false}},
       "g2"},
      {"good first ends the race", 2, {{"g1", Grade::Good, true}, {"g2", Grade::Good, false}}, "g1"},
      {"first spare beats later bad and spare",
       3,
       {{"b1", Grade::Bad, true}, {"s2", Grade::Spare, true}, {"s3", Grade::Spare, true}},
       "s2"},
      {"spare then bad", 2, {{"s1", Grade::Spare, true}, {"b2", Grade::Bad, true}}, "s1"},
      {"good beats a kept spare", 3, {{"s1", Grade::Spare, true}, {"g2", Grade::Good, true}}, "g2"},
      {"open until all are in", 3, {{"b1", Grade::Bad, true}, {"s2", Grade::Spare, true}}, nullptr},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = Slot::Make(c.expect);
    auto ctx = Cancellation::Background();
    auto out = NewOut();
    StartWait(io, slot, ctx, out);
    io.restart();
    io.poll();
    for (const auto& g : c.gives) {
      EXPECT_EQ(slot->Give(g.v, g.g), g.taken) << g.v;
    }
    EXPECT_EQ(slot->Decided(), c.want != nullptr);
    // An open race ends with the context, and what it had counted is not the outcome.
    if (!c.want) ctx->Cancel();
    ASSERT_TRUE(RunBounded(io));
    ASSERT_TRUE(*out);
    if (c.want) {
      ASSERT_TRUE(**out);
      EXPECT_EQ(***out, c.want);
    } else {
      ASSERT_FALSE(**out);
      EXPECT_TRUE((*out)->error().Is(ErrCanceled()));
    }
  }
}

TEST(FirstResult, ASlotOfResultsCompletesWithOneLayer) {
  // A given error and the context's end both arrive as the Result's error.
  using R = Result<int>;
  asio::io_context io;
  auto given = FirstResult<R>::Make();
  auto ended = FirstResult<R>::Make();
  auto ctx = Cancellation::Background();
  std::optional<R> fromGiven, fromEnd;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { fromGiven = co_await given->Wait(Cancellation::Background()); },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { fromEnd = co_await ended->Wait(ctx); }, asio::detached);
  io.poll();
  EXPECT_TRUE(given->Give(Fail(Error::New("upstream down"))));
  ctx->Cancel();
  ASSERT_TRUE(RunBounded(io));
  ASSERT_TRUE(fromGiven && !*fromGiven);
  EXPECT_EQ(fromGiven->error().Message(), "upstream down");
  ASSERT_TRUE(fromEnd && !*fromEnd);
  EXPECT_TRUE(fromEnd->error().Is(ErrCanceled()));
}

TEST(FirstResult, InlineWakeResumesInsideGiveOnTheWaitersThread) {
  for (Wake w : {Wake::Queued, Wake::Inline}) {
    SCOPED_TRACE(w == Wake::Inline ? "inline" : "queued");
    asio::io_context io;
    auto slot = Slot::Make(1, w);
    auto out = NewOut();
    StartWait(io, slot, Cancellation::Background(), out);
    bool resumedInsideGive = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          slot->Give("now");
          resumedInsideGive = out->has_value();
          co_return;
        },
        asio::detached);
    ASSERT_TRUE(RunBounded(io));
    EXPECT_EQ(resumedInsideGive, w == Wake::Inline);
    ASSERT_TRUE(*out && **out);

    // From a thread outside the io_context the wake is queued even in inline mode.
    auto slot2 = Slot::Make(1, w);
    auto out2 = NewOut();
    StartWait(io, slot2, Cancellation::Background(), out2);
    io.restart();
    io.poll();
    std::thread([&] { EXPECT_TRUE(slot2->Give("from afar")); }).join();
    EXPECT_FALSE(*out2);
    ASSERT_TRUE(RunBounded(io));
    ASSERT_TRUE(*out2 && **out2);
    EXPECT_EQ(***out2, "from afar");
  }
}

TEST(FirstResult, RacesOfGiversAndContextEndsOnOtherThreads) {
  // Waiters on two io threads; for each slot one thread gives and another cancels at about the same
  // moment. Every wait completes exactly once, with one of the two, and no give is taken twice.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> ioThreads;
  for (int i = 0; i < 2; ++i) ioThreads.emplace_back([&] { io.run(); });
  constexpr int kSlots = 2000;
  std::vector<Slot::Ptr> slots;
  std::vector<CancellationPtr> ctxs;
  for (int i = 0; i < kSlots; ++i) {
    slots.push_back(Slot::Make(1, i % 2 ? Wake::Inline : Wake::Queued));
    ctxs.push_back(Cancellation::Background());
  }
  std::atomic<int> completed{0}, gotValue{0}, gotEnd{0}, taken{0};
  for (int i = 0; i < kSlots; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await slots[i]->Wait(ctxs[i]);
          ++completed;
          ++(r ? gotValue : gotEnd);
        },
        asio::detached);
  }
  std::thread giver([&] {
    for (int i = 0; i < kSlots; ++i) taken += slots[i]->Give(std::to_string(i)) ? 1 : 0;
  });
  std::thread canceller([&] {
    for (int i = kSlots - 1; i >= 0; --i) ctxs[i]->Cancel();
  });
  giver.join();
  canceller.join();
  work.reset();
  for (auto& t : ioThreads) t.join();
  EXPECT_EQ(completed, kSlots);
  EXPECT_EQ(gotValue + gotEnd, kSlots);
  EXPECT_EQ(gotValue, taken);
}

TEST(FirstResult, ProducerOutlivesTheWaiter) {
  // The waiter gives up and is gone; the producer, on another thread, still holds the slot and
  // gives into it afterwards. The slot is freed with the producer's reference (the sanitizer build
  // checks both).
  asio::io_context io;
  auto slot = Slot::Make();
  std::weak_ptr<Slot> watch = slot;
  auto ctx = Cancellation::WithTimeout(io.get_executor(), Cancellation::Background(), 10ms);
  auto out = NewOut();
  std::atomic<bool> waiterDone{false};
  std::thread producer([s = slot, &waiterDone]() mutable {
    for (int i = 0; i < 2000 && !waiterDone; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(s->Give(std::string(100, 'x')));
    s.reset();
  });
  StartWait(io, std::move(slot), ctx, out);
  ASSERT_TRUE(RunBounded(io));
  ctx.reset();
  waiterDone = true;
  producer.join();
  ASSERT_TRUE(*out && !**out);
  EXPECT_TRUE((*out)->error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tarnwick::base
