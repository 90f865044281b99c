// A Redis Cluster client: the masters' slot map, learned from CLUSTER SLOTS of any node that
// answers (the seeds first of all), and one pipelined RedisClient per master.
//
// A command goes to the master of its key's slot. MOVED points the slot at the named node at once,
// asks for a new map in the background and runs the command again there; ASK runs it once on the
// named node behind an ASKING, leaving the map as it is. Only one redirection is followed.
//
// A node whose connection fails or times out is switched off: commands for its slots fail at once,
// without a word, while one task pings it with a growing wait and the map is asked for again and
// again (a little less often each time) until every master it names is up, so a replica that the
// cluster promotes takes over its slots as soon as the cluster says so. Nothing else is switched
// off: the other masters' slots are served as before.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cache/redis_client.h"
#include "cache/redis_slot.h"
#include "cache/redis_url.h"
#include "log/log.h"
#include "util/util.h"

namespace tarnwick::cache {

// A command for a slot whose master is switched off. Compared by identity.
inline const base::Error& ErrNodeDown() { return base::Sentinel<"redis: cluster node is switched off">(); }
// A command for a slot that no known master serves (no map yet, or the slot is not covered).
inline const base::Error& ErrNoNode() { return base::Sentinel<"redis: no cluster node serves the slot">(); }

// One entry of a CLUSTER SLOTS reply: slots first..last and their master.
struct SlotRange {
  std::uint16_t first = 0, last = 0;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const SlotRange&) const = default;
};

// Reads a CLUSTER SLOTS reply. A master with no known address (nil or empty) is taken to be on
// askedHost, the node that gave the reply; one announced as "?" cannot be reached and its range is
// left out.
base::Result<std::vector<SlotRange>> ParseClusterSlots(const redisReply* r, std::string_view askedHost);

// A MOVED or ASK error reply: "MOVED 3999 127.0.0.1:6381". An empty host means fromHost.
struct Redirect {
  bool ask = false;
  std::uint16_t slot = 0;
  std::string host;
  std::uint16_t port = 0;
};
std::optional<Redirect> ParseRedirect(std::string_view err, std::string_view fromHost);

class RedisCluster : public std::enable_shared_from_this<RedisCluster> {
 public:
  // opts: a cluster URL's settings; every node gets its log-in, TLS and dial limit.
  static base::Result<std::shared_ptr<RedisCluster>> New(std::span<const asio::any_io_executor> shards,
                                                         RedisOptions opts, std::shared_ptr<const util::CertPool> roots,
                                                         log::Logger logger);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Asks for the first map in the background; until it comes, commands fail with ErrNoNode().
  void Start();

  // Runs a command about key on the master of key's slot, as RedisClient::Do does. A failure that
  // is not news (the node was already off, the slot has no master) is ErrNodeDown() or
  // ErrNoNode(); the failure that switches a node off comes back as itself.
  asio::awaitable<base::Result<Reply>> Do(const base::CancellationPtr& ctx, std::string_view key,
                                          std::span<const std::string_view> args, std::chrono::nanoseconds d);

  // Closes every node's client and ends the background tasks.
  base::Error Close();

  // "host:port" of the master the map names for slot, or empty.
  std::string MasterOf(std::uint16_t slot) const;
  // Whether the node at addr ("host:port") is switched off.
  bool NodeDown(std::string_view addr) const;
  // The masters of the current map ("host:port") and whether each is in use (not switched off).
  std::vector<std::pair<std::string, bool>> NodeStates() const;

  struct node;

 private:
  RedisCluster() = default;
  node* nodeFor(const std::string& host, std::uint16_t port);  // creates it; null when that fails
  node* nodeForLocked(const std::string& host, std::uint16_t port);
  bool nodeFailed(node* n, const base::Error& e);
  void requestRefresh();
  asio::any_io_executor executor() const;
  asio::awaitable<base::Error> refreshOnce();  // the last node's error when none gave a map
  void apply(const std::vector<SlotRange>& ranges);
  bool degraded() const;
  static asio::awaitable<void> refreshLoop(std::shared_ptr<RedisCluster> self);
  static asio::awaitable<void> probe(std::shared_ptr<RedisCluster> self, node* n);

  std::vector<asio::any_io_executor> shards_;
  RedisOptions opts_;
  std::shared_ptr<const util::CertPool> roots_;
  log::Logger logger_;

  // The master of each slot. Nodes live as long as the cluster, so a pointer read here stays good.
  std::array<std::atomic<node*>, kClusterSlots> slots_{};

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<node>> nodes_;  // by "host:port", the seeds among them; mu_

  std::atomic<bool> closed_{false};
  std::atomic<bool> refreshWanted_{false};
  std::atomic<bool> refreshing_{false};  // a refresh loop runs
};

}  // namespace tarnwick::cache
