// Running a coroutine to its end from a test's thread: on a loop of its own, on a loop the test
// owns and drives, or on a loop other threads already run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <utility>

namespace tarnwick::testsupport {

namespace asio = boost::asio;

// Runs aw on io from this thread until io runs out of work, then returns aw's result. The loop is
// restarted first, so a test may call this again on the same io_context.
template <typename T>
T RunSync(asio::io_context& io, asio::awaitable<T> aw) {
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// Runs aw on a private io_context; whatever aw spawned on that loop has ended when this returns.
template <typename T>
T RunSync(asio::awaitable<T> aw) {
  asio::io_context io;
  return RunSync(io, std::move(aw));
}

// Starts aw on ctx, whose loop other threads run (an IOThreads, a thread_pool), and waits for it.
template <typename ExecutionContextOrExecutor, typename T>
T RunOn(ExecutionContextOrExecutor&& ctx, asio::awaitable<T> aw) {
  return asio::co_spawn(std::forward<ExecutionContextOrExecutor>(ctx), std::move(aw), asio::use_future).get();
}

inline asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tarnwick::testsupport
