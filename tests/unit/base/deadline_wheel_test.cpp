#include "base/deadline_wheel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/cancel.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using Wheel = DeadlineWheel;
using WClock = Wheel::Clock;

// An owner with one entry that counts its firings and when the last one saw the time.
struct Owner : std::enable_shared_from_this<Owner> {
  Wheel::Entry entry;
  std::atomic<int> fired{0};
  WClock::time_point deadline{};
  void Bind(const std::shared_ptr<Wheel>& w) {
    entry.Bind(w, this, [](const std::shared_ptr<void>& o, Wheel::Entry&) { static_cast<Owner*>(o.get())->fired++; });
  }
  void Arm(WClock::time_point t) {
    deadline = t;
    ASSERT_TRUE(entry.Arm(t));
  }
};

// Driven by hand, a deadline fires at the first advance that reaches it and never before, and at
// the latest at the tick after it: for deadlines within one tick, on a tick boundary, just short of
// a turn of the wheel, beyond one turn, several turns out, and already past.
TEST(DeadlineWheel, FiresNeverEarlyAndWithinOneTick) {
  asio::io_context io;
  const WClock::duration offsets[] = {-1s, 0ns, 1ns, 3ms, Wheel::kTick, 4990ms, 5120ms, 7s, 31s};
  for (auto off : offsets) {
    SCOPED_TRACE(testing::Message() << "offset " << std::chrono::nanoseconds(off).count() << "ns");
    auto w = std::make_shared<Wheel>(io.get_executor());
    auto o = std::make_shared<Owner>();
    o->Bind(w);
    const auto t0 = WClock::now();
    o->Arm(t0 + off);
    EXPECT_EQ(w->Size(), 1u);
    EXPECT_TRUE(w->Ticking());
    if (off > 0ns) {
      w->Advance(o->deadline - 1ns);
      EXPECT_EQ(o->fired.load(), 0) << "fired before its deadline";
    }
    w->Advance(std::max(o->deadline, t0) + Wheel::kTick);
    EXPECT_EQ(o->fired.load(), 1);
    w->Advance(t0 + 1min);
    EXPECT_EQ(o->fired.load(), 1) << "fired twice";
    EXPECT_EQ(w->Size(), 0u);
  }
}

// Re-arming moves an entry (it fires once, at the new time); disarming or dropping the owner
// keeps it from firing; more entries due in one tick than a firing batch holds all fire.
TEST(DeadlineWheel, MovedDisarmedDroppedAndCrowdedEntries) {
  asio::io_context io;
  auto w = std::make_shared<Wheel>(io.get_executor());
  const auto t0 = WClock::now();
  auto moved = std::make_shared<Owner>(), disarmed = std::make_shared<Owner>(), dropped = std::make_shared<Owner>();
  for (auto* o : {&moved, &disarmed, &dropped}) (*o)->Bind(w);
  moved->Arm(t0 + 10ms);
  moved->Arm(t0 + 2s);
  disarmed->Arm(t0 + 10ms);
  disarmed->entry.Disarm();
  dropped->Arm(t0 + 10ms);
  dropped.reset();
  std::vector<std::shared_ptr<Owner>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_shared<Owner>());
    crowd.back()->Bind(w);
    crowd.back()->Arm(t0 + 20ms);
  }
  EXPECT_EQ(w->Size(), 101u);
  w->Advance(t0 + 1s);
  EXPECT_EQ(moved->fired.load(), 0);
  EXPECT_EQ(disarmed->fired.load(), 0);
  for (auto& o : crowd) EXPECT_EQ(o->fired.load(), 1);
  w->Advance(t0 + 2s + Wheel::kTick);
  EXPECT_EQ(moved->fired.load(), 1);
  EXPECT_EQ(w->Size(), 0u);
}

// On a running context, deadlines fire by the wheel's own tick, never early; many contexts made
// and ended early leave nothing queued, and the tick stops, so the context runs out of work.
TEST(DeadlineWheel, TickFiresDueDeadlinesAndStopsWhenNothingIsQueued) {
  asio::io_context io;
  const auto t0 = Clock::now();
  auto bg = Cancellation::Background();
  auto due = Cancellation::WithTimeout(io.get_executor(), bg, 30ms);
  WClock::time_point endedAt{};
  auto sub = due->OnDone([&](const Error&) { endedAt = Clock::now(); });
  std::vector<CancellationPtr> early;
  for (int i = 0; i < 10000; ++i) early.push_back(Cancellation::WithTimeout(io.get_executor(), bg, 1s + i * 1ms));
  auto w = Wheel::Of(io.get_executor());
  EXPECT_EQ(w->Size(), 10001u);
  for (std::size_t i = 0; i < early.size(); ++i) {
    if (i % 2) {
      early[i]->Cancel();
    } else {
      early[i].reset();  // destroyed while queued
    }
  }
  EXPECT_EQ(w->Size(), 1u);
  io.run_for(20s);
  EXPECT_TRUE(io.stopped()) << "the tick kept the context busy";
  EXPECT_TRUE(due->Err().Is(ErrDeadlineExceeded()));
  EXPECT_GE(endedAt - t0, 30ms);
  RecordProperty("late_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(endedAt - t0 - 30ms).count()));
  EXPECT_EQ(w->Size(), 0u);
  EXPECT_FALSE(w->Ticking());
}

// Entries are armed, moved, disarmed and their owners dropped on other threads while two threads
// run the tick and fire them; each owner fires at most once per arming that was left to pass.
TEST(DeadlineWheel, ArmDisarmAndDropFromOtherThreadsWhileTheTickRuns) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  auto w = Wheel::Of(io.get_executor());
  std::vector<std::vector<std::shared_ptr<Owner>>> left(4);
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto o = std::make_shared<Owner>();
        o->Bind(w);
        o->Arm(WClock::now() + std::chrono::microseconds(200 * ((i * 7 + t) % 40)));
        switch (i % 4) {
          case 0:
            o->entry.Disarm();
            break;
          case 1:
            o->Arm(WClock::now() + 3ms);
            [[fallthrough]];
          case 2:
            left[static_cast<std::size_t>(t)].push_back(std::move(o));
            break;
          default:
            break;  // dropped, maybe while it fires
        }
      }
    });
  }
  for (auto& u : users) u.join();
  const auto until = Clock::now() + 10s;
  int wrong = 0;
  for (auto& v : left) {
    for (auto& o : v) {
      while (o->fired.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
      if (o->fired.load() != 1) ++wrong;
    }
  }
  guard.reset();
  for (auto& r : runners) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(w->Size(), 0u);
}

// Shutting the context down empties its wheel: entries no longer arm, and their owners can still
// disarm and be destroyed afterwards.
TEST(DeadlineWheel, ShutdownEmptiesTheWheel) {
  auto o = std::make_shared<Owner>();
  std::shared_ptr<Wheel> w;
  {
    asio::io_context io;
    w = Wheel::Of(io.get_executor());
    o->Bind(w);
    o->Arm(WClock::now() + 1h);
    EXPECT_EQ(w->Size(), 1u);
  }
  EXPECT_TRUE(w->IsShut());
  EXPECT_EQ(w->Size(), 0u);
  EXPECT_FALSE(o->entry.Arm(WClock::now() + 1ms));
  o->entry.Disarm();
  EXPECT_EQ(o->fired.load(), 0);
  // A new context at what may be the same address gets a wheel of its own.
  asio::io_context io2;
  EXPECT_NE(Wheel::Of(io2.get_executor()), w);
}

}  // namespace
}  // namespace tarnwick::base
