// Bounds how many queries run at once and how many are admitted (running or waiting to run).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <memory>
#include <mutex>

#include "base/cancel.h"
#include "base/first_result.h"
#include "base/spin_mutex.h"

namespace tarnwick::server {

namespace asio = boost::asio;

class ConcurrentLimiter {
 public:
  ConcurrentLimiter(const asio::any_io_executor& ex, int maxRunning, int maxWaiting);
  ConcurrentLimiter(const ConcurrentLimiter&) = delete;
  ConcurrentLimiter& operator=(const ConcurrentLimiter&) = delete;

  // Admission: false when maxWaiting queries are already admitted. Every true is paired with
  // one WaitDone.
  bool Wait();
  void WaitDone();

  // Takes one of the maxRunning places, waiting in turn while they are all taken, unless ctx ends
  // first. True when a place is taken; every true is paired with one RunDone.
  asio::awaitable<bool> Run(const base::CancellationPtr& ctx);
  // Gives the place back: to the longest waiting Run, or free.
  void RunDone();

  int AvailableRunning() const;
  int MaxRunning() const { return maxRunning_; }
  int AvailableWaiting() const;
  int MaxWaiting() const { return maxWaiting_; }

 private:
  // A Run waiting for a place; lives in that Run's frame, linked while it waits in turn.
  struct waiter : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>> {
    // The place, handed over by RunDone; shared, since RunDone may give after the Run gave up.
    base::FirstResultPtr<bool> place;
  };

  const int maxRunning_;
  const int maxWaiting_;
  mutable std::mutex wm_;
  int waiting_ = 0;
  mutable base::SpinMutex rm_;  // guards running_, queue_
  int running_ = 0;
  boost::intrusive::list<waiter> queue_;
};

// Fatal "invalid args" when maxWaiting is not above 0 or is below maxRunning (or maxRunning is
// not above 0).
std::unique_ptr<ConcurrentLimiter> NewConcurrentLimiter(const asio::any_io_executor& ex, int maxRunning,
                                                        int maxWaiting);

}  // namespace tarnwick::server
