// Starting a detached coroutine per query, cheaper than asio::co_spawn with asio::detached.
//
// co_spawn dispatches before it starts, and when the coroutine ends without ever having waited
// (a cached answer, a hosts answer) it posts once more so the completion handler never runs inside
// the initiating call. A detached query has no completion handler, so both are pure cost: a
// scheduler round trip, its locks and a type-erased dispatch per answered query. Spawn runs the
// coroutine at once, on the calling thread, until its first wait, and ends it where it ends.
//
// This uses Asio's coroutine thread type directly (detail::awaitable_handler), the same entry
// co_spawn itself uses; the build checks that the Boost release still has it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "log/log.h"

static_assert(BOOST_VERSION >= 107700, "Spawn relies on Asio's awaitable thread entry point");

namespace tarnwick::util {

// A coroutine that is a whole task of its own, started by Launch: it saves the wrapper frame of
// Spawn (about 200 instructions per query), so the per-query tasks are written this way. Its body
// must catch whatever it throws (nothing else would), and it takes a Work by value so that it counts
// as work of its executor until it ends.
using Task = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point>;
using Work = boost::asio::executor_work_guard<boost::asio::any_io_executor>;

// Runs task on ex, starting now on the calling thread, which must be one running ex.
inline void Launch(const boost::asio::any_io_executor& ex, Task task) {
  boost::asio::detail::awaitable_handler<boost::asio::any_io_executor>(
      std::move(task), ex, boost::asio::cancellation_slot(), boost::asio::cancellation_state())
      .launch();
}

// The exception being handled, as text for a log line: what() of a std::exception, "unknown
// exception" otherwise. Call it only inside a catch block.
inline std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The body of a co_spawn completion handler for a task nobody waits for (a connection's read
// loop, a socket's receive loop, a pool's housekeeping): when the task threw, an error line msg
// with what it threw and up to two fields saying whose task it was; nothing otherwise. The line
// names the caller's place in the source.
inline void LogThrown(std::exception_ptr e, const log::Logger& logger, std::string_view msg, log::Field who = {},
                      log::Field who2 = {}, std::source_location loc = std::source_location::current()) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    logger.Error(msg, {log::String("error", CurrentExceptionText()), who, who2}, loc);
  }
}

namespace spawn_detail {

inline Task entry(Work work, boost::asio::awaitable<void> task) {
  // A detached task's failure has nowhere to go but the log; serving goes on.
  try {
    co_await std::move(task);
  } catch (...) {
    log::L().Error("detached task failed", {log::String("error", CurrentExceptionText())});
  }
  work.reset();
}

}  // namespace spawn_detail

// Runs task on ex, starting now on the calling thread, which must be one running ex. The task
// counts as work of ex until it ends, as under co_spawn.
inline void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  Launch(ex, spawn_detail::entry(boost::asio::make_work_guard(ex), std::move(task)));
}

}  // namespace tarnwick::util
