// A client of a master that Redis Sentinel watches: the sentinels are asked in turn which server is
// the master (SENTINEL get-master-addr-by-name), and commands go to it over one pipelined
// RedisClient.
//
// A failover needs no restart. When the master's connection fails, a command runs out of time or
// the master answers READONLY (it has been demoted), the master is switched off: commands fail at
// once, without a word, and the sentinels are asked again, at most every 500 ms, until the server
// they name says it is a master (ROLE); then commands go to it. While all is well the sentinels are
// asked every few seconds, so a switch that breaks nothing is seen too.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cache/redis_client.h"
#include "cache/redis_url.h"
#include "log/log.h"
#include "util/util.h"

namespace tarnwick::cache {

// A command while no master is in use (none named yet, or the last one failed). Compared by
// identity.
inline const base::Error& ErrNoMaster() { return base::Sentinel<"redis: no sentinel-named master in use">(); }

// Reads a reply to SENTINEL get-master-addr-by-name: a host and a port, or nullopt for nil (the
// sentinel does not know the name). Anything else is an error.
base::Result<std::optional<std::pair<std::string, std::uint16_t>>> ParseMasterAddr(const redisReply* r);

class RedisSentinel : public std::enable_shared_from_this<RedisSentinel> {
 public:
  // opts: a Sentinel URL's settings; the master gets its log-in, database and dial limit.
  static base::Result<std::shared_ptr<RedisSentinel>> New(std::span<const asio::any_io_executor> shards,
                                                          RedisOptions opts,
                                                          std::shared_ptr<const util::CertPool> roots,
                                                          log::Logger logger);
  ~RedisSentinel();
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  // Starts asking the sentinels; until a master is found, commands fail with ErrNoMaster().
  void Start();

  // Runs a command on the master, as RedisClient::Do does. A failure that is not news (no master
  // in use) is ErrNoMaster(); the failure that switches the master off comes back as itself.
  asio::awaitable<base::Result<Reply>> Do(const base::CancellationPtr& ctx, std::span<const std::string_view> args,
                                          std::chrono::nanoseconds d);

  // Closes every client and ends the background task.
  base::Error Close();

  // "host:port" of the master last named (empty before the first), and whether it is in use.
  std::pair<std::string, bool> MasterState() const;

 private:
  RedisSentinel() = default;
  RedisClient* clientFor(const std::string& host, std::uint16_t port);  // null when it cannot be made
  void masterFailed(RedisClient* c, const base::Error& e);
  void requestRefresh();
  asio::awaitable<void> refreshOnce();
  static asio::awaitable<void> loop(std::shared_ptr<RedisSentinel> self);

  std::vector<asio::any_io_executor> shards_;
  RedisOptions opts_;
  std::shared_ptr<const util::CertPool> roots_;
  log::Logger logger_;
  std::vector<std::shared_ptr<RedisClient>> sentinels_;  // used by the loop alone
  std::size_t nextSentinel_ = 0;                         // the one to ask first; the loop's
  bool warnedNoMaster_ = false;                          // the loop's

  // The master in use, or null. Clients live as long as this, so a pointer read here stays good.
  std::atomic<RedisClient*> live_{nullptr};

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RedisClient>> masters_;  // by "host:port"; mu_
  std::string masterAddr_;                                       // mu_

  std::atomic<bool> closed_{false};
  std::atomic<bool> refreshWanted_{false};
  std::unique_ptr<asio::steady_timer> timer_;  // the loop's wait, on shards_[0]
};

}  // namespace tarnwick::cache
