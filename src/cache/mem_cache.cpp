/*
 * Keeps responses in a sharded LRU whose entries leave by eviction or by a periodic sweep. Store
 * puts the two times in the value and the response bytes in the entry's tail, and Lookup copies
 * them out under the shard lock. The sweep is a detached task that shares ownership of the LRU and
 * ends when Close fires its signal; the destructor calls Close too.
 */
#include "cache/mem_cache.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/log.h"
#include "util/spawn.h"

namespace tarnwick::cache {

using namespace asio::experimental::awaitable_operators;

namespace {

// Integer division drops the remainder: a size of 1000 gives 3, raised to 4, so the cache holds up
// to 1024 entries, while 100000 gives 390 per shard.
long long perShard(long long size) {
  long long n = size / kMemCacheShards;
  return n < 4 ? 4 : n;
}

// Holds only what it touches, so it may outlive the cache object until the stop signal fires.
asio::awaitable<void> cleaner(std::shared_ptr<ConcurrentLRU<elem>> lru, base::Signal stop,
                              std::chrono::nanoseconds interval) {
  try {
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      ticker.expires_at(next);
      auto r = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.Wait());
      if (r.index() == 1 || stop.Fired()) co_return;
      // Counted from the last deadline and not from now, so the time a sweep takes does not push
      // later sweeps back.
      next += interval;
      const auto now = SysClock::now();
      lru->Clean([now](std::string_view, const elem& e) { return e.expirationTime < now; });
    }
  } catch (...) {
    // Nothing waits for this task: what it throws is said here or lost. Without the cleaner,
    // expired entries stay until newer ones push them out.
    log::L().Error("memory cache cleaner failed", {log::String("error", util::CurrentExceptionText())});
  }
}

}  // namespace

MemCache::MemCache(const asio::any_io_executor& ex, long long size, std::chrono::nanoseconds cleanerInterval)
    : lru_(std::make_shared<lruType>(kMemCacheShards, perShard(size), nullptr, nullptr)) {
  if (cleanerInterval <= std::chrono::nanoseconds::zero()) cleanerInterval = kDefaultCleanerInterval;
  asio::co_spawn(ex, cleaner(lru_, closeCleanerChan_, cleanerInterval), asio::detached);
  report_ = core::AddCacheReporter([lru = lru_.get()](core::CacheReport& r) {
    r.entries += lru->Len();
    r.evictions += lru->Evictions();
  });
}

MemCache::~MemCache() { Close(); }

GetResult MemCache::Lookup(std::string_view key) {
  GetResult r;
  LookupWith(key, [&](std::span<const std::uint8_t> v, SysClock::time_point stored, SysClock::time_point expires) {
    // Runs only on a hit; after a miss r keeps its null value and zero times.
    r.v = std::make_shared<const std::vector<std::uint8_t>>(v.begin(), v.end());
    r.storedTime = stored;
    r.expirationTime = expires;
  });
  return r;
}

asio::awaitable<GetResult> MemCache::Get(const base::CancellationPtr&, std::string_view key) { co_return Lookup(key); }

void MemCache::Store(std::string_view key, std::span<const std::uint8_t> v, SysClock::time_point storedTime,
                     SysClock::time_point expirationTime) {
  if (isClosed()) return;
  if (SysClock::now() > expirationTime) return;
  lru_->Add(key, elem{storedTime, expirationTime}, v);
}

base::Error MemCache::Close() {
  closed_.store(true, std::memory_order_release);
  // An explicit Close is followed by the destructor's, and the signal must fire just once.
  std::call_once(closeCleanerOnce_, [this] { closeCleanerChan_.Fire(); });
  return {};
}

std::shared_ptr<MemCache> NewMemCache(const asio::any_io_executor& ex, long long size,
                                      std::chrono::nanoseconds cleanerInterval) {
  return std::make_shared<MemCache>(ex, size, cleanerInterval);
}

}  // namespace tarnwick::cache
