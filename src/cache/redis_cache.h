// The cache backend that keeps entries in a Redis server, shared between processes and kept over
// restarts. Redis trouble never fails a query: on the first command error the backend switches
// itself off (every lookup misses, every store is dropped) and one background task pings the
// server, with a growing wait, until it answers; then the backend is switched on again.
//
// Over Redis Sentinel the entries are kept in the master the sentinels name, and a failover costs
// misses until they name the new one (see RedisSentinel).
//
// Over a Redis Cluster the same keys and values are spread over the masters by key slot, and a
// failing node is switched off alone (see RedisCluster): its slots miss, the others hit.
//
// A stored value is the stored time and the expiration time, each as signed big-endian whole
// seconds since the Unix epoch, followed by the packed response.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cache/backend.h"
#include "cache/redis_client.h"
#include "cache/redis_cluster.h"
#include "cache/redis_sentinel.h"
#include "core/metrics.h"
#include "log/log.h"
#include "pool/pool.h"
#include "util/util.h"

namespace tarnwick::cache {

// The default time limit of each GET and SET.
inline constexpr std::chrono::milliseconds clientTimeout{50};
// The time limit of each probe PING.
inline constexpr std::chrono::milliseconds pingTimeout{500};

inline constexpr std::size_t kRedisHeaderLen = 16;

// Writes the two times and v into out, which holds exactly v.size() + 16 bytes. Fractions of a
// second are dropped.
void packRedisData(SysClock::time_point storedTime, SysClock::time_point expirationTime,
                   std::span<const std::uint8_t> v, std::span<std::uint8_t> out);

struct RedisValue {
  SysClock::time_point storedTime{};
  SysClock::time_point expirationTime{};
  std::span<const std::uint8_t> v;  // points into the input
};
// Fails with "b is too short" below 16 bytes.
base::Result<RedisValue> unpackRedisValue(std::span<const std::uint8_t> b);

// The expiry of a SET: EX with whole seconds when the lifetime is a whole number of seconds (at
// least 1 s), otherwise PX with whole milliseconds (at least 1). lifetime must be above 0.
struct SetExpiry {
  std::string_view unit;  // "EX" or "PX"
  std::int64_t n = 0;
};
SetExpiry setExpiry(std::chrono::nanoseconds lifetime);

// The probe's wait after a failed PING: below 30 s it grows by 1 s plus jitter (0 to 999 ms);
// from 30 s on it is 30 s.
std::chrono::nanoseconds nextPingWait(std::chrono::nanoseconds wait, std::chrono::milliseconds jitter);

class RedisCache final : public Backend, public std::enable_shared_from_this<RedisCache> {
 public:
  asio::awaitable<GetResult> Get(const base::CancellationPtr& ctx, std::string_view key) override;
  void Store(std::string_view key, std::span<const std::uint8_t> v, SysClock::time_point storedTime,
             SysClock::time_point expirationTime) override;
  // Closes the client. A closed cache misses and drops stores without a word.
  base::Error Close() override;

  // True while the backend is switched off.
  bool disabled() const { return clientDisabled.load(std::memory_order_acquire) != 0; }

  RedisCache(std::shared_ptr<RedisClient> client, std::chrono::milliseconds timeout, log::Logger logger,
             std::vector<asio::any_io_executor> exs);
  RedisCache(std::shared_ptr<RedisCluster> cluster, std::chrono::milliseconds timeout, log::Logger logger,
             std::vector<asio::any_io_executor> exs);
  RedisCache(std::shared_ptr<RedisSentinel> sentinel, std::chrono::milliseconds timeout, log::Logger logger,
             std::vector<asio::any_io_executor> exs);
  // The cluster client, or null over one server.
  const std::shared_ptr<RedisCluster>& cluster() const { return Cluster; }

 private:
  void disableClient();
  asio::any_io_executor executor() const;
  // The command on the server, or on the master of key's slot.
  asio::awaitable<base::Result<Reply>> command(const base::CancellationPtr& ctx, std::string_view key,
                                               std::span<const std::string_view> args) const;
  static asio::awaitable<void> probe(std::shared_ptr<RedisCache> self);
  static asio::awaitable<void> set(std::shared_ptr<RedisCache> self, std::string key, pool::BufPtr value,
                                   std::chrono::nanoseconds lifetime);

  // The command failed without news: a cluster node already off, no map yet, no master in use.
  bool quietFailure(const base::Error& e) const;
  // One of client, cluster and sentinel is set.
  RedisCache(std::shared_ptr<RedisClient> client, std::shared_ptr<RedisCluster> cluster,
             std::shared_ptr<RedisSentinel> sentinel, std::chrono::milliseconds timeout, log::Logger logger,
             std::vector<asio::any_io_executor> exs);
  // What a scrape reads: the backend up or not, and each node it talks to.
  void report(core::CacheReport& r) const;

  // One of the three is set.
  const std::shared_ptr<RedisClient> Client;
  const std::shared_ptr<RedisCluster> Cluster;
  const std::shared_ptr<RedisSentinel> Sentinel;
  const std::chrono::milliseconds ClientTimeout;
  const log::Logger Logger;
  std::atomic<std::uint32_t> clientDisabled{0};
  std::atomic<bool> closed_{false};
  const std::vector<asio::any_io_executor> exs_;  // one per serving thread
  std::shared_ptr<void> report_;                  // last: gone first (see core::AddCacheReporter)
};

// url: redis://[[user]:password@]host[:port][/db][?option=value...], rediss://... (TLS, the host
// is also the server name checked against the certificate), unix://[[user]:password@]/path,
// redis+cluster://[[user]:password@]host:port[,host:port...][?option=value...] (seed nodes of a
// Redis Cluster; rediss+cluster:// for TLS, each node's host the name checked),
// redis+sentinel://[[user]:password@]host:port[,host:port...]/master-name[?option=value...] (the
// sentinels watching the master; the log-in is the master's, the sentinels get the options
// sentinel_username and sentinel_password, or none). URL
// errors come back as their "redis: ..." texts. clientTimeout of 0 or less means 50 ms. roots are
// the trust roots for rediss://; null means the system's.
base::Result<std::shared_ptr<RedisCache>> NewRedisCache(std::span<const asio::any_io_executor> exs,
                                                        std::string_view url, std::chrono::milliseconds clientTimeout,
                                                        log::Logger logger,
                                                        std::shared_ptr<const util::CertPool> roots = nullptr);

}  // namespace tarnwick::cache
