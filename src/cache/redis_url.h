// Connection settings of the Redis client, read from a redis://, rediss:// or unix:// URL, or from
// a redis+cluster:// or rediss+cluster:// URL that names the seed nodes of a Redis Cluster, or from
// a redis+sentinel:// URL that names the sentinels watching a master.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::cache {

// A duration setting: absent (the client's default), switched off, or a length.
struct URLDuration {
  enum class Kind : std::uint8_t { Default, Off, Set };
  Kind kind = Kind::Default;
  std::chrono::nanoseconds d{0};
};

struct RedisSeed {
  std::string host;  // without brackets
  std::uint16_t port = 6379;
};

struct RedisOptions {
  bool unixSocket = false;  // true: addr is a socket path
  bool tls = false;         // rediss://, rediss+cluster://
  bool cluster = false;     // redis+cluster://: host and port are the first of seeds
  // redis+sentinel://: seeds are the sentinels, host and port empty until they name the master.
  // The user part is the master's log-in; the sentinels get none unless the options
  // sentinel_username and sentinel_password give one.
  bool sentinel = false;
  std::string masterName;
  std::string sentinelUsername;
  std::string sentinelPassword;  // never logged
  std::vector<RedisSeed> seeds;
  std::string host;  // TCP host without brackets; also the TLS server name
  std::uint16_t port = 6379;
  std::string path;  // unix socket path
  std::string username;
  std::string password;  // never logged
  std::int64_t db = 0;

  // Connection settings from the query. Of these only dial_timeout is used (it bounds the dial,
  // the TLS handshake and the log-in; 5 s when absent): retries are always off, every command
  // has a time limit of its own, and each serving thread keeps one pipelined connection, so the
  // pool and idle settings have nothing to act on.
  std::int64_t maxRetries = 0;
  std::int64_t poolSize = 0;
  std::int64_t minIdleConns = 0;
  URLDuration minRetryBackoff, maxRetryBackoff, dialTimeout, readTimeout, writeTimeout, maxConnAge, poolTimeout,
      idleTimeout, idleCheckFrequency;
  bool poolFIFO = false;

  // "host:port" (IPv6 hosts in brackets) or the socket path, for log lines; a cluster's seeds or
  // the sentinels joined with commas.
  std::string Addr() const;
};

// Errors are the "redis: ..." texts, or the URL parser's own error for text that is no URL.
// "host:port", an IPv6 host in brackets: a node's name in log lines, maps and metrics.
std::string RedisHostPort(std::string_view host, std::uint16_t port);

base::Result<RedisOptions> ParseRedisURL(std::string_view url);

// "[-+]?(number unit)+" with units ns, us, µs, ms, s, m, h, as in "1.5s" or "1m30s".
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace tarnwick::cache
