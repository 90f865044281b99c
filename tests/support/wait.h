// Polling a condition from a test's thread, bounded in time.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwick::testsupport {

// Polls pred every poll until it holds or timeout passes; its last value.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace tarnwick::testsupport
