// The cache step: answers repeated queries from stored responses and stores the responses the rest
// of the chain produces. In lazy mode an expired entry is answered at once with a short TTL while
// one background refresh per key fetches a fresh response.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/backend.h"
#include "cache/mem_cache.h"
#include "cache/singleflight.h"
#include "core/chain.h"
#include "core/plugin.h"
#include "core/weak_decode.h"
#include "util/util.h"

namespace tarnwick::plugin {

namespace asio = boost::asio;

// Its own namespace, named apart from the cache floor (tarnwick::cache) it builds on.
namespace cache_step {

inline constexpr const char* kPluginType = "cache";
inline constexpr const char* kDefaultCacheTag = "_default_cache";
inline constexpr int kDefaultLazyCacheReplyTTL = 30;
inline constexpr int kDefaultRedisTimeoutMs = 50;
// The longest a negative answer (a name error, or no data) is kept, whatever its SOA says.
inline constexpr std::uint32_t kMaxNegativeTTL = 300;
// A refresh started from a context without a deadline gets this long.
inline constexpr std::chrono::seconds kLazyUpdateTimeout{5};

struct Args : core::PluginArgs {
  int Size = 0;
  std::string Redis;
  int RedisTimeout = 0;       // milliseconds; 0 or less: 50
  int RedisLocalCache = 0;    // entries of a memory tier in front of Redis; 0: none
  int LazyCacheTTL = 0;       // seconds; above 0: lazy mode, and entries live this long
  int LazyCacheReplyTTL = 0;  // seconds; 0 or less: 30
  bool CacheEverything = false;

  static const core::FieldTable<Args>& Fields();
  base::Error Decode(const YAML::Node& settings) override { return core::WeakDecode(settings, *this); }
};

// How many seconds an entry for r counts as fresh. An answer lives as long as its shortest TTL; a
// negative one (a name error, or an empty answer section) no longer than its negative TTL and
// kMaxNegativeTTL, and not at all without an SOA record to say how long. An SOA in the authority
// section bounds any answer by its negative TTL, as a CNAME chain that ends in no data carries one.
std::uint32_t lifetimeOf(const dns::Msg& r);

class cachePlugin final : public core::BP, public core::Executable, public std::enable_shared_from_this<cachePlugin> {
 public:
  cachePlugin(core::BP bp, Args args, cache::BackendPtr backend);

  asio::awaitable<base::Error> Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                    const core::NodePtr& next) override;
  base::Error Shutdown() override { return backend_->Close(); }

  const Args& GetArgs() const { return args_; }
  const cache::BackendPtr& Backend() const { return backend_; }
  // Background refreshes running now.
  std::size_t LazyUpdatesRunning() const { return lazyUpdateSF_.Running(); }

 private:
  bool skip(const dns::Msg& q) const;
  bool lazy() const { return args_.LazyCacheTTL > 0; }
  void tryStore(std::string_view key, dns::Msg& r);
  void startLazyUpdate(const asio::any_io_executor& ex, const base::CancellationPtr& ctx, const core::Context& qctx,
                       const core::NodePtr& next, std::string_view key);
  static asio::awaitable<void> lazyUpdate(std::shared_ptr<cachePlugin> self, std::unique_ptr<core::Context> qctx,
                                          core::NodePtr next, cache::SingleFlight::Guard guard,
                                          base::Clock::time_point deadline);

  Args args_;
  cache::BackendPtr backend_;
  cache::MemCache* mem_ = nullptr;  // the backend when it is in memory: looked up without suspending
  cache::SingleFlight lazyUpdateSF_;
};

// The memory cleaner runs on exs[0]; Redis connections on all of exs. roots, when set, verify a
// rediss:// server. A given backend is used as it is (a reload keeps the entries of a cache whose
// settings stay), and Size, Redis and roots are then not read.
base::Result<std::shared_ptr<cachePlugin>> newCachePlugin(std::span<const asio::any_io_executor> exs, core::BP bp,
                                                          Args args,
                                                          std::shared_ptr<const util::CertPool> roots = nullptr,
                                                          cache::BackendPtr backend = nullptr);

}  // namespace cache_step

// Registers the plugin type "cache" and its preset instance "_default_cache". Called once at
// start-up.
void RegisterCache(std::vector<asio::any_io_executor> exs);

}  // namespace tarnwick::plugin
