// A small pipelined Redis client: commands are written with hiredis' command formatter and replies
// read with its reply reader, over our own connections (TCP, TLS or a unix socket).
//
// Each serving thread has one connection of its own, made on the first command and made again
// after it breaks. Commands from any number of tasks go out back to back on it and their replies
// come back in order, so a command never waits for a free connection. Each command has a time
// limit of its own; a command that runs out of time breaks its connection, since the replies still
// due on it can no longer be trusted to arrive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cache/redis_url.h"
#include "util/util.h"

struct redisReply;

namespace tarnwick::cache {

namespace asio = boost::asio;

struct ReplyDeleter {
  void operator()(redisReply* r) const;
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Commands after Close() fail with this; compared by identity.
inline const base::Error& ErrClientClosed() { return base::Sentinel<"redis: client is closed">(); }

class RedisClient {
 public:
  // shards[i] serves the tasks of serving thread i. roots: trust roots for TLS, null for the
  // system's.
  static base::Result<std::shared_ptr<RedisClient>> New(std::span<const asio::any_io_executor> shards,
                                                        RedisOptions opts, std::shared_ptr<const util::CertPool> roots);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command with the time limit d. An error reply of the server comes back as a reply
  // (type REDIS_REPLY_ERROR), a broken connection or the limit as an error. When ctx ends first
  // the wait ends with ctx's reason and the connection is left as it is. With asking, an ASKING
  // goes out right before the command on the same connection (a Redis Cluster redirection) and
  // its reply is dropped.
  asio::awaitable<base::Result<Reply>> Do(const base::CancellationPtr& ctx, std::span<const std::string_view> args,
                                          std::chrono::nanoseconds d, bool asking = false);

  // Breaks every connection; later commands fail with ErrClientClosed().
  base::Error Close();

  // "host:port" (IPv6 in brackets) or the socket path: the node's name in log lines and metrics.
  const std::string& Addr() const { return addr_; }

  struct shard;

 private:
  RedisClient() = default;
  std::vector<std::shared_ptr<shard>> shards_;
  std::string addr_;
  std::uint32_t series_ = 0;  // this node's commands in the metrics
};

}  // namespace tarnwick::cache
