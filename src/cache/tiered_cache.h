// A memory tier in front of a shared backend (Redis): a hit in process memory costs no round trip;
// a miss there is looked up in the shared backend and, when found, kept in memory with the times
// it had there, so no instance serves an entry past the expiration every instance agrees on.
#pragma once

#include "cache/backend.h"

namespace tarnwick::cache {

class TieredCache final : public Backend {
 public:
  TieredCache(BackendPtr near, BackendPtr far) : near_(std::move(near)), far_(std::move(far)) {}

  asio::awaitable<GetResult> Get(const base::CancellationPtr& ctx, std::string_view key) override;
  // Into both tiers: the shared one for the other instances, memory for this one's next hit.
  void Store(std::string_view key, std::span<const std::uint8_t> v, SysClock::time_point storedTime,
             SysClock::time_point expirationTime) override;
  base::Error Close() override;

  const BackendPtr& Near() const { return near_; }
  const BackendPtr& Far() const { return far_; }

 private:
  BackendPtr near_;
  BackendPtr far_;
};

}  // namespace tarnwick::cache
