// The end of a task nobody waits for (a connection's read loop, the shared socket's receive loop,
// a pool's housekeeping): what it throws has nowhere to go but the log.
#pragma once

#include <exception>
#include <source_location>
#include <string_view>

#include "log/log.h"
#include "util/spawn.h"

namespace tarnwick::upstream::http {

// The body of a co_spawn completion handler: when the task threw, an error line msg with what it
// threw and up to two fields saying whose task it was; nothing otherwise. The line names the
// caller's place in the source.
inline void LogThrown(std::exception_ptr e, const log::Logger& logger, std::string_view msg, log::Field who = {},
                      log::Field who2 = {}, std::source_location loc = std::source_location::current()) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    logger.Error(msg, {log::String("error", util::CurrentExceptionText()), who, who2}, loc);
  }
}

}  // namespace tarnwick::upstream::http
