/*
 * Keeps responses in Redis, each as a header of two times followed by the response bytes, through
 * one of three clients: a single server, a cluster or a sentinel setup. A lookup runs from Get
 * through command to the client, and replyError sorts the outcome; trouble becomes a miss. Store
 * packs the value and leaves the write to a detached task. With a single server, a GET or SET
 * error also switches the cache off until a background PING succeeds. These tasks hold a
 * shared_ptr to the cache, so it must itself be owned by one.
 */
#include "cache/redis_cache.h"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <string>

#include "net/thread_shard.h"
#include "util/spawn.h"

namespace tarnwick::cache {

using base::Error;
using base::Errorf;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Big-endian, whatever the host's byte order: 258 becomes six zero bytes, then 1 and 2. Entries
// may be read by another machine, so the order is part of the stored format.
void putInt64(std::uint8_t* p, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
}

// The inverse of putInt64. The bytes gather in an unsigned value so that shifting into the top bit
// is well defined.
std::int64_t getInt64(const std::uint8_t* p) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<std::int64_t>(u);
}

// Rounds down, also before 1970: 1.9 s gives 1 and -0.5 s gives -1. A stored time can thus come
// back up to a second earlier than it was given.
std::int64_t unixSeconds(SysClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string_view replyTypeName(int t) {
  switch (t) {
    case REDIS_REPLY_STRING:
      return "string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "status";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

// A command's outcome as one error: a failure of the client, an error reply, or a reply of a type
// the command never gives.
Error replyError(const Result<Reply>& r, std::string_view cmd, std::initializer_list<int> want) {
  // Must come first: without a value in r there is no reply to look at below.
  if (!r) return r.error();
  const redisReply* rep = r->get();
  if (rep->type == REDIS_REPLY_ERROR) return Error::New(std::string(rep->str, rep->len));
  for (int t : want) {
    if (rep->type == t) return {};
  }
  return Errorf("redis: unexpected {} reply to {}", replyTypeName(rep->type), cmd);
}

// Each thread has its own generator, so drawing needs no lock. The result is 0 to 999 ms, both
// included.
std::chrono::milliseconds jitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(rng));
}

}  // namespace

// The caller sizes out to hold the header and all of v; nothing is checked here. The stored time
// takes bytes 0 to 7 and the expiration time bytes 8 to 15.
void packRedisData(SysClock::time_point storedTime, SysClock::time_point expirationTime,
                   std::span<const std::uint8_t> v, std::span<std::uint8_t> out) {
  putInt64(out.data(), unixSeconds(storedTime));
  putInt64(out.data() + 8, unixSeconds(expirationTime));
  std::copy(v.begin(), v.end(), out.begin() + kRedisHeaderLen);
}

Result<RedisValue> unpackRedisValue(std::span<const std::uint8_t> b) {
  // Data of exactly the header's length passes and gives an empty value.
  if (b.size() < kRedisHeaderLen) return base::Fail(Error::New("b is too short"));
  RedisValue r;
  r.storedTime = SysClock::time_point(std::chrono::seconds(getInt64(b.data())));
  r.expirationTime = SysClock::time_point(std::chrono::seconds(getInt64(b.data() + 8)));
  // A view into b, not a copy: it is good only while the reply behind b lives.
  r.v = b.subspan(kRedisHeaderLen);
  return r;
}

// Picks the SET option that loses least: 5 s gives EX 5, while 1.5 s gives PX 1500, since EX takes
// whole seconds. Below a millisecond the count would be 0, which Redis refuses as an expiry, so
// 400 µs becomes PX 1.
SetExpiry setExpiry(std::chrono::nanoseconds lifetime) {
  if (lifetime >= 1s && lifetime % 1s == 0ns)
    return {"EX", std::chrono::duration_cast<std::chrono::seconds>(lifetime).count()};
  return {"PX", std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count())};
}

// Grows by a second plus jitter, then settles at 30 s. From 100 ms with a jitter of 400 ms the
// next wait is 1.5 s. A wait just under 30 s can step past it once, as 29.5 s does to 30.5 s or
// more, before the following call returns 30 s.
std::chrono::nanoseconds nextPingWait(std::chrono::nanoseconds wait, std::chrono::milliseconds jitter) {
  if (wait < 30s) return wait + 1s + jitter;
  return 30s;
}

// The other constructors delegate here, each passing one client and null for the other two; the
// methods choose their path by which one is set. A timeout of zero or less selects the default.
RedisCache::RedisCache(std::shared_ptr<RedisClient> client, std::shared_ptr<RedisCluster> cluster,
                       std::shared_ptr<RedisSentinel> sentinel, std::chrono::milliseconds timeout, log::Logger logger,
                       std::vector<asio::any_io_executor> exs)
    : Client(std::move(client)),
      Cluster(std::move(cluster)),
      Sentinel(std::move(sentinel)),
      ClientTimeout(timeout > 0ms ? timeout : clientTimeout),
      Logger(std::move(logger)),
      exs_(std::move(exs)) {
  report_ = core::AddCacheReporter([this](core::CacheReport& r) { report(r); });
}

RedisCache::RedisCache(std::shared_ptr<RedisClient> client, std::chrono::milliseconds timeout, log::Logger logger,
                       std::vector<asio::any_io_executor> exs)
    : RedisCache(std::move(client), nullptr, nullptr, timeout, std::move(logger), std::move(exs)) {}

RedisCache::RedisCache(std::shared_ptr<RedisCluster> cluster, std::chrono::milliseconds timeout, log::Logger logger,
                       std::vector<asio::any_io_executor> exs)
    : RedisCache(nullptr, std::move(cluster), nullptr, timeout, std::move(logger), std::move(exs)) {}

RedisCache::RedisCache(std::shared_ptr<RedisSentinel> sentinel, std::chrono::milliseconds timeout, log::Logger logger,
                       std::vector<asio::any_io_executor> exs)
    : RedisCache(nullptr, nullptr, std::move(sentinel), timeout, std::move(logger), std::move(exs)) {}

void RedisCache::report(core::CacheReport& r) const {
  if (closed_.load(std::memory_order_acquire)) return;
  ++r.redisBackends;
  if (Cluster) {
    // Up while every master the map names is in use; each node says so on its own.
    bool allUp = true;
    for (auto& [addr, up] : Cluster->NodeStates()) {
      allUp = allUp && up;
      r.redisNodes.emplace_back(std::move(addr), up);
    }
    if (allUp) ++r.redisUp;
  } else if (Sentinel) {
    // The node is the master the sentinels named last.
    auto [addr, up] = Sentinel->MasterState();
    if (up) ++r.redisUp;
    if (!addr.empty()) r.redisNodes.emplace_back(std::move(addr), up);
  } else {
    if (!disabled()) ++r.redisUp;
    r.redisNodes.emplace_back(Client->Addr(), !disabled());
  }
}

// Tells errors that the cluster or sentinel client reports itself, which need no second warning or
// count here. With a single server the answer is false.
bool RedisCache::quietFailure(const Error& e) const {
  if (Cluster) return e == ErrNodeDown() || e == ErrNoNode();
  return Sentinel && e == ErrNoMaster();
}

// Not a coroutine itself, so it costs no frame; and GCC mishandles the temporaries of a co_await
// on a conditional expression, which this also avoids.
asio::awaitable<Result<Reply>> RedisCache::command(const base::CancellationPtr& ctx, std::string_view key,
                                                   std::span<const std::string_view> args) const {
  // Only the cluster client is given the key, because in a cluster the key decides which node
  // holds the entry.
  if (Cluster) return Cluster->Do(ctx, key, args, ClientTimeout);
  if (Sentinel) return Sentinel->Do(ctx, args, ClientTimeout);
  return Client->Do(ctx, args, ClientTimeout);
}

// Spreads background work over the executors by the calling thread's shard number; exs_ must not
// be empty, or the remainder divides by zero.
asio::any_io_executor RedisCache::executor() const { return exs_[net::ThreadShard() % exs_.size()]; }

asio::awaitable<GetResult> RedisCache::Get(const base::CancellationPtr& ctx, std::string_view key) {
  if (closed_.load(std::memory_order_acquire) || disabled()) co_return GetResult{};
  // Lives in the coroutine frame, so the views stay good across the wait; the bytes of key must be
  // kept by the caller until then.
  const std::string_view args[] = {"GET", key};
  auto r = co_await command(ctx, key, args);
  // The query went away, or the cache was closed meanwhile: not the server's fault.
  if (!r && ((ctx && ctx->Done()) || r.error() == ErrClientClosed())) co_return GetResult{};
  // An absent key is an ordinary miss. This has to precede replyError, which would take nil for an
  // unexpected type and lead to switching the client off.
  if (r && (*r)->type == REDIS_REPLY_NIL) co_return GetResult{};
  // A cluster node already switched off, no map yet, no master in use: the client has said so.
  if (!r && quietFailure(r.error())) co_return GetResult{};
  if (auto e = replyError(r, "GET", {REDIS_REPLY_STRING})) {
    core::ThreadCounters().redisErrors.Add();
    Logger.Warn("redis get", {log::Err(e)});
    // Only the single server is switched off from here; a cluster or sentinel setup stays in use
    // after the warning.
    if (Client) disableClient();
    co_return GetResult{};
  }
  const redisReply* rep = r->get();
  auto v = unpackRedisValue({reinterpret_cast<const std::uint8_t*>(rep->str), rep->len});
  if (!v) {
    Logger.Warn("redis data unpack error", {log::Err(v.error())});
    co_return GetResult{};
  }
  GetResult out;
  // v still points into the reply, which r frees when this coroutine ends, so the bytes are copied
  // for the caller.
  out.v = std::make_shared<const std::vector<std::uint8_t>>(v->v.begin(), v->v.end());
  out.storedTime = v->storedTime;
  out.expirationTime = v->expirationTime;
  co_return out;
}

void RedisCache::Store(std::string_view key, std::span<const std::uint8_t> v, SysClock::time_point storedTime,
                       SysClock::time_point expirationTime) {
  if (closed_.load(std::memory_order_acquire) || disabled()) return;
  // Measured from now and not from storedTime, as Redis counts the expiry from the moment of the
  // SET.
  const auto lifetime = expirationTime - SysClock::now();
  if (lifetime <= SysClock::duration::zero()) return;
  // The key and value belong to the caller only during this call, so both are copied before the
  // background task starts.
  auto buf = pool::GetBuf(v.size() + kRedisHeaderLen);
  packRedisData(storedTime, expirationTime, v, buf->Bytes());
  asio::co_spawn(executor(), set(shared_from_this(), std::string(key), std::move(buf), lifetime), asio::detached);
}

asio::awaitable<void> RedisCache::set(std::shared_ptr<RedisCache> self, std::string key, pool::BufPtr value,
                                      std::chrono::nanoseconds lifetime) {
  try {
    const SetExpiry ex = setExpiry(lifetime);
    const std::string n = std::to_string(ex.n);
    const auto b = value->Bytes();
    // The views refer to key, value and n, all held in this frame until the reply is in.
    const std::string_view args[] = {"SET", key, {reinterpret_cast<const char*>(b.data()), b.size()}, ex.unit, n};
    // No cancellation is passed: the write should outlast the query that caused it, and
    // ClientTimeout bounds it.
    auto r = co_await self->command(nullptr, key, args);
    if (!r && r.error() == ErrClientClosed()) co_return;
    if (!r && self->quietFailure(r.error())) co_return;
    if (auto e = replyError(r, "SET", {REDIS_REPLY_STATUS})) {
      core::ThreadCounters().redisErrors.Add();
      self->Logger.Warn("redis set", {log::Err(e)});
      if (self->Client) self->disableClient();
    }
  } catch (...) {
    // Nothing awaits a store: what it throws is said here or lost.
    self->Logger.Error("redis set failed", {log::String("error", util::CurrentExceptionText())});
  }
}

void RedisCache::disableClient() {
  std::uint32_t on = 0;
  // Many commands can fail at once; only the one that turns 0 into 1 goes on, so a single probe
  // runs at a time.
  if (!clientDisabled.compare_exchange_strong(on, 1, std::memory_order_acq_rel)) return;
  Logger.Warn("redis temporarily disabled");
  asio::co_spawn(executor(), probe(shared_from_this()), asio::detached);
}

asio::awaitable<void> RedisCache::probe(std::shared_ptr<RedisCache> self) {
  try {
    asio::steady_timer t(co_await asio::this_coro::executor);
    std::chrono::nanoseconds wait = 100ms;
    for (;;) {
      t.expires_after(wait);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // A closed cache stays off; nothing will use it again.
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      const std::string_view args[] = {"PING"};
      // Goes straight to Client, since Get and Store turn back while the cache is disabled. Client
      // is set here because the callers test it before disabling.
      auto r = co_await self->Client->Do(nullptr, args, pingTimeout);
      auto e = replyError(r, "PING", {REDIS_REPLY_STATUS});
      if (!e) break;
      // Closing during the PING makes it fail too, and that is neither counted nor logged.
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      core::ThreadCounters().redisErrors.Add();
      wait = nextPingWait(wait, jitter());
      self->Logger.Warn("redis ping failed", {log::Err(e), log::Duration("next_ping", wait)});
    }
    self->clientDisabled.store(0, std::memory_order_release);
  } catch (...) {
    // Left disabled, the cache would never use Redis again: turn it back on, and the next failure
    // starts a new probe.
    self->Logger.Error("redis probe failed", {log::String("error", util::CurrentExceptionText())});
    self->clientDisabled.store(0, std::memory_order_release);
  }
}

Error RedisCache::Close() {
  // Set before the client is closed, so that new lookups and stores turn back early and the probe
  // can tell a closed cache from a failing server.
  closed_.store(true, std::memory_order_release);
  if (Cluster) return Cluster->Close();
  if (Sentinel) return Sentinel->Close();
  return Client->Close();
}

Result<std::shared_ptr<RedisCache>> NewRedisCache(std::span<const asio::any_io_executor> exs, std::string_view url,
                                                  std::chrono::milliseconds clientTimeout, log::Logger logger,
                                                  std::shared_ptr<const util::CertPool> roots) {
  // The URL decides the kind of client, with cluster tested before sentinel. Any failure to parse
  // or to create the client is returned as the error, and no cache is made.
  auto opts = ParseRedisURL(url);
  if (!opts) return base::Fail(opts.error());
  if (opts->cluster) {
    auto cluster = RedisCluster::New(exs, std::move(*opts), std::move(roots), logger);
    if (!cluster) return base::Fail(cluster.error());
    (*cluster)->Start();
    // The logger was copied into the cluster client above and can be moved now; the executors are
    // copied because exs is only a view.
    return std::make_shared<RedisCache>(std::move(*cluster), clientTimeout, std::move(logger),
                                        std::vector<asio::any_io_executor>(exs.begin(), exs.end()));
  }
  if (opts->sentinel) {
    auto sentinel = RedisSentinel::New(exs, std::move(*opts), std::move(roots), logger);
    if (!sentinel) return base::Fail(sentinel.error());
    (*sentinel)->Start();
    return std::make_shared<RedisCache>(std::move(*sentinel), clientTimeout, std::move(logger),
                                        std::vector<asio::any_io_executor>(exs.begin(), exs.end()));
  }
  auto client = RedisClient::New(exs, std::move(*opts), std::move(roots));
  if (!client) return base::Fail(client.error());
  return std::make_shared<RedisCache>(std::move(*client), clientTimeout, std::move(logger),
                                      std::vector<asio::any_io_executor>(exs.begin(), exs.end()));
}

}  // namespace tarnwick::cache
