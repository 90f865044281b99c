#include "cache/tiered_cache.h"

namespace tarnwick::cache {

asio::awaitable<GetResult> TieredCache::Get(const base::CancellationPtr& ctx, std::string_view key) {
  auto r = co_await near_->Get(ctx, key);
  // An entry past its end in memory may have been renewed in the shared tier by another instance.
  if (r.v && r.expirationTime > SysClock::now()) co_return r;
  r = co_await far_->Get(ctx, key);
  if (r.v) near_->Store(key, *r.v, r.storedTime, r.expirationTime);
  co_return r;
}

void TieredCache::Store(std::string_view key, std::span<const std::uint8_t> v, SysClock::time_point storedTime,
                        SysClock::time_point expirationTime) {
  near_->Store(key, v, storedTime, expirationTime);
  far_->Store(key, v, storedTime, expirationTime);
}

base::Error TieredCache::Close() {
  auto a = near_->Close();
  auto b = far_->Close();
  return a ? a : b;
}

}  // namespace tarnwick::cache
