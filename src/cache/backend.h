// The storage interface of the cache step: packed responses by cache key, with the time each was
// stored and the time it stops being worth keeping. Implemented in memory and over Redis.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tarnwick::cache {

namespace asio = boost::asio;
using SysClock = std::chrono::system_clock;

// Stored bytes are immutable once stored; a lookup shares them instead of copying.
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct GetResult {
  Bytes v;  // null on a miss
  SysClock::time_point storedTime{};
  SysClock::time_point expirationTime{};
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A miss is a null value with zero times; a backend in trouble misses rather than fails.
  // ctx bounds the lookup (a remote backend also applies a limit of its own).
  virtual asio::awaitable<GetResult> Get(const base::CancellationPtr& ctx, std::string_view key) = 0;
  // Never waits for the store to complete; a remote backend writes in the background.
  virtual void Store(std::string_view key, std::span<const std::uint8_t> v, SysClock::time_point storedTime,
                     SysClock::time_point expirationTime) = 0;
  virtual base::Error Close() = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

}  // namespace tarnwick::cache
