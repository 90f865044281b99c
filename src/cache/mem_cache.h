// The in-memory backend of the cache step: packed responses in a 256-shard LRU, swept for expired
// entries by a cleaner task.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "cache/backend.h"
#include "cache/concurrent_lru.h"
#include "core/metrics.h"

namespace tarnwick::cache {

inline constexpr int kMemCacheShards = 256;
inline constexpr std::chrono::seconds kDefaultCleanerInterval{60};

// One stored entry. Its packed response, a private copy of the bytes handed to Store, lies in the
// same allocation as the entry (the LRU's tail bytes), so an entry costs one allocation.
struct elem {
  SysClock::time_point storedTime;
  SysClock::time_point expirationTime;
};

class MemCache final : public Backend {
 public:
  // The shards hold size / 256 entries each, at least 4. The cleaner runs on ex every
  // cleanerInterval (0 or less: 60 s).
  MemCache(const asio::any_io_executor& ex, long long size, std::chrono::nanoseconds cleanerInterval);
  ~MemCache() override;

  // The entry, fresh or not (the caller judges freshness); a miss on a closed cache. The bytes are
  // copied out of the entry.
  asio::awaitable<GetResult> Get(const base::CancellationPtr& ctx, std::string_view key) override;
  // The same, without suspending.
  GetResult Lookup(std::string_view key);
  // Without copying: f(bytes, storedTime, expirationTime) runs on the entry under its shard's lock
  // (so it must be short and must not call back into the cache). False on a miss.
  template <typename F>
  bool LookupWith(std::string_view key, F&& f) {
    if (isClosed()) return false;
    return lru_->GetWith(key,
                         [&](const elem& e, std::span<const std::uint8_t> v) { f(v, e.storedTime, e.expirationTime); });
  }
  void Store(std::string_view key, std::span<const std::uint8_t> v, SysClock::time_point storedTime,
             SysClock::time_point expirationTime) override;
  base::Error Close() override;

  std::size_t Len() { return lru_->Len(); }
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  using lruType = ConcurrentLRU<elem>;

  std::atomic<bool> closed_{false};
  std::once_flag closeCleanerOnce_;
  base::Signal closeCleanerChan_;
  std::shared_ptr<lruType> lru_;
  std::shared_ptr<void> report_;  // last: gone first, so a scrape never reads a cache being freed
};

std::shared_ptr<MemCache> NewMemCache(const asio::any_io_executor& ex, long long size,
                                      std::chrono::nanoseconds cleanerInterval);

}  // namespace tarnwick::cache
