#include "util/spawn.h"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>

namespace tarnwick::util {
namespace {

namespace asio = boost::asio;

// An operation that keeps its handler without telling the io_context: only the spawned task's own
// work count keeps run() going while it waits here.
struct parked {
  std::function<void()> resume;
  auto wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto h) {
          auto shared = std::make_shared<decltype(h)>(std::move(h));
          resume = [shared] { (*shared)(); };
        },
        asio::use_awaitable);
  }
};

TEST(Spawn, RunsAtOnceAndEndsWithoutAPost) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  int steps = -1;
  asio::post(io, [&] {
    steps = 0;
    Spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
      ++steps;
      co_return;
    }());
    EXPECT_EQ(steps, 1);
  });
  EXPECT_EQ(io.poll(), 1u);  // the post alone: nothing queued behind the task (co_spawn leaves one)
  EXPECT_EQ(steps, 1);
}

TEST(Spawn, ATaskThatWaitsIsWorkOfItsContext) {
  asio::io_context io(1);
  parked p;
  bool started = false, ended = false;
  // Named: the coroutine reads its captures through the closure, which must outlive the wait.
  auto task = [&]() -> asio::awaitable<void> {
    started = true;
    co_await p.wait();
    ended = true;
  };
  Spawn(io.get_executor(), task());
  EXPECT_TRUE(started);
  EXPECT_FALSE(ended);
  io.run_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(io.stopped());  // the waiting task keeps it running
  asio::post(io, [&] { p.resume(); });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(io.stopped());  // and once it ends the context runs out of work
}

TEST(Spawn, AThrowingTaskLeavesTheCallerAndTheContextAlone) {
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  bool after = false;
  EXPECT_NO_THROW(Spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()));
  asio::post(io, [&] { after = true; });
  io.poll();
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace tarnwick::util
