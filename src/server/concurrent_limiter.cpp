#include "server/concurrent_limiter.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"

namespace tarnwick::server {

ConcurrentLimiter::ConcurrentLimiter(const asio::any_io_executor& ex, int maxRunning, int maxWaiting)
    : maxRunning_(maxRunning), maxWaiting_(maxWaiting), runningBucket_(ex, static_cast<std::size_t>(maxRunning)) {}

std::unique_ptr<ConcurrentLimiter> NewConcurrentLimiter(const asio::any_io_executor& ex, int maxRunning,
                                                        int maxWaiting) {
  // A channel of capacity 0 would never hold a token, so every query would wait forever.
  if (maxWaiting <= 0 || maxWaiting < maxRunning || maxRunning <= 0) log::Fatal("invalid args");
  return std::make_unique<ConcurrentLimiter>(ex, maxRunning, maxWaiting);
}

bool ConcurrentLimiter::Wait() {
  std::lock_guard lk(wm_);
  if (waiting_ >= maxWaiting_) return false;
  ++waiting_;
  return true;
}

void ConcurrentLimiter::WaitDone() {
  std::lock_guard lk(wm_);
  --waiting_;
  if (waiting_ < 0) log::Fatal("maxWaiting underflow");
}

int ConcurrentLimiter::AvailableWaiting() const {
  std::lock_guard lk(wm_);
  return maxWaiting_ - waiting_;
}

asio::awaitable<bool> ConcurrentLimiter::Run(const base::CancellationPtr& ctx) {
  namespace exp = asio::experimental;
  // A parallel group rather than `||`: it reports the send's own result even when the context
  // ended first, so a token that got in at the last moment is never lost.
  auto [order, ec] =
      co_await exp::make_parallel_group(runningBucket_.async_send(boost::system::error_code{}, asio::deferred),
                                        ctx->AsyncWait(asio::deferred))
          .async_wait(exp::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (ec) co_return false;
  held_.fetch_add(1, std::memory_order_relaxed);
  co_return true;
}

void ConcurrentLimiter::RunDone() {
  if (!runningBucket_.try_receive([](boost::system::error_code) {})) log::Fatal("bucket overflow");
  held_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tarnwick::server
