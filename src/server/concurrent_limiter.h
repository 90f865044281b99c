// Bounds how many queries run at once and how many are admitted (running or waiting to run).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/cancel.h"

namespace tarnwick::server {

namespace asio = boost::asio;

class ConcurrentLimiter {
 public:
  using TokenQueue = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  ConcurrentLimiter(const asio::any_io_executor& ex, int maxRunning, int maxWaiting);
  ConcurrentLimiter(const ConcurrentLimiter&) = delete;
  ConcurrentLimiter& operator=(const ConcurrentLimiter&) = delete;

  // Admission: false when maxWaiting queries are already admitted. Every true is paired with
  // one WaitDone.
  bool Wait();
  void WaitDone();

  // Puts one token into the run queue, waiting while it is full, unless ctx ends first. True when
  // the token is in; every true is paired with one RunDone.
  asio::awaitable<bool> Run(const base::CancellationPtr& ctx);
  // Takes one token out without waiting.
  void RunDone();

  int AvailableRunning() const { return maxRunning_ - held_.load(std::memory_order_relaxed); }
  int MaxRunning() const { return maxRunning_; }
  int AvailableWaiting() const;
  int MaxWaiting() const { return maxWaiting_; }

 private:
  const int maxRunning_;
  const int maxWaiting_;
  mutable std::mutex wm_;
  int waiting_ = 0;
  TokenQueue runningBucket_;
  std::atomic<int> held_{0};
};

// Fatal "invalid args" when maxWaiting is not above 0 or is below maxRunning (or maxRunning is
// not above 0).
std::unique_ptr<ConcurrentLimiter> NewConcurrentLimiter(const asio::any_io_executor& ex, int maxRunning,
                                                        int maxWaiting);

}  // namespace tarnwick::server
