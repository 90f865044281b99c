#include "plugin/cache.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "base/recycle.h"
#include "cache/redis_cache.h"
#include "cache/tiered_cache.h"
#include "core/counters.h"
#include "dns/ttl.h"
#include "util/spawn.h"

namespace tarnwick::plugin {

namespace cache_step {

using base::Error;
using SysClock = std::chrono::system_clock;
namespace tc = ::tarnwick::cache;

const core::FieldTable<Args>& Args::Fields() {
  static const core::FieldTable<Args> t{
      {"size", &Args::Size},
      {"redis", &Args::Redis},
      {"redis_timeout", &Args::RedisTimeout},
      {"redis_local_cache", &Args::RedisLocalCache},
      {"lazy_cache_ttl", &Args::LazyCacheTTL},
      {"lazy_cache_reply_ttl", &Args::LazyCacheReplyTTL},
      {"cache_everything", &Args::CacheEverything},
  };
  return t;
}

namespace {

// lifetimeOf, given the message's shortest TTL.
std::uint32_t lifetimeOf(const dns::Msg& r, std::uint32_t shortest) {
  const std::optional<std::uint32_t> negative = dns::GetNegativeTTL(r);
  if (r.hdr.rcode == dns::RcodeNameError || r.AnswerCount() == 0) {
    if (!negative) return 0;
    return std::min({shortest, *negative, kMaxNegativeTTL});
  }
  return negative ? std::min(shortest, *negative) : shortest;
}

}  // namespace

std::uint32_t lifetimeOf(const dns::Msg& r) { return lifetimeOf(r, dns::GetMinimalTTL(r)); }

cachePlugin::cachePlugin(core::BP bp, Args args, tc::BackendPtr backend)
    : core::BP(std::move(bp)), args_(std::move(args)), backend_(std::move(backend)) {
  // Null for a backend of another type, which makes Exec take the awaited Get path. The pointer
  // owns nothing; backend_ keeps the object alive.
  mem_ = dynamic_cast<tc::MemCache*>(backend_.get());
}

bool cachePlugin::skip(const dns::Msg& q) const {
  if (args_.CacheEverything) return false;
  return !(q.question.size() == 1 && q.AnswerCount() == 0 && q.NsCount() == 0 && q.ExtraCount() == 0);
}

asio::awaitable<Error> cachePlugin::Exec(const base::CancellationPtr& ctx, core::Context& qctx,
                                         const core::NodePtr& next) {
  const dns::Msg& q = *qctx.Q();
  if (skip(q)) {
    L().Debug("skipped", {qctx.InfoField()});
    co_return co_await core::ExecChainNode(ctx, qctx, next);
  }

  // The key is made on the stack (spilling only for a query past 512 bytes), so a lookup allocates
  // nothing. Salt 0: a lower-case question without EDNS0 has the key bytes earlier builds stored
  // under, in Redis too.
  std::array<std::uint8_t, 512> buf;
  std::vector<std::uint8_t> spill;
  auto key = util::PackMsgKey(q, 0, buf, spill);
  if (!key) co_return base::Wrapf(key.error(), "failed to get msg key, ");
  // The bytes lie in buf or spill, both ours to fold.
  util::FoldMsgKey(std::span(reinterpret_cast<std::uint8_t*>(const_cast<char*>(key->data())), key->size()));

  // The memory backend is read in place: the entry is unpacked under its shard's lock, with no
  // copy of the stored bytes. The message is made only on a hit, so a miss allocates nothing here.
  // An entry past its expiration time is a miss, as Redis, which drops it then, would have it;
  // the memory backend holds it until its next sweep.
  dns::MsgPtr r;
  bool found = false;
  Error unpackErr;
  SysClock::time_point storedTime;
  auto now = SysClock::now();
  if (mem_) {
    mem_->LookupWith(*key,
                     [&](std::span<const std::uint8_t> v, SysClock::time_point stored, SysClock::time_point expires) {
                       if (expires <= now) return;
                       found = true;
                       r = std::allocate_shared<dns::Msg>(base::Recycling<dns::Msg>{});
                       // Bytes this process stored after they were checked.
                       unpackErr = r->UnpackTrusted(v);
                       storedTime = stored;
                     });
  } else {
    tc::GetResult got = co_await backend_->Get(ctx, *key);
    now = SysClock::now();  // the lookup took its time
    if (got.v && got.expirationTime > now) {
      found = true;
      r = std::allocate_shared<dns::Msg>(base::Recycling<dns::Msg>{});
      unpackErr = r->UnpackFrom(*got.v);
      storedTime = got.storedTime;
    }
  }
  if (found) {
    if (unpackErr) co_return base::Wrapf(unpackErr, "failed to unpack cached data, ");
    r->hdr.id = q.hdr.id;
    // The entry may have been stored for the same name in other letter case: the client gets its
    // question back as it wrote it.
    r->question = q.question;
    const std::uint32_t shortest = dns::GetMinimalTTL(*r);
    const std::uint32_t lifetime = lifetimeOf(*r, shortest);
    if (storedTime + std::chrono::seconds(lifetime) > now) {
      L().Debug("cache hit", {qctx.InfoField()});
      // Fresh, so fewer whole seconds than the lifetime have passed.
      auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - storedTime).count();
      const auto aged = passed > 0 ? static_cast<std::uint32_t>(std::min<long long>(passed, lifetime)) : 0u;
      dns::SubtractTTL(*r, aged);
      // A negative answer's records (its SOA above all) may say they live longer than the entry
      // does; none is answered with a TTL that runs past the entry's end.
      const bool negative = r->hdr.rcode == dns::RcodeNameError || r->AnswerCount() == 0;
      if (negative || lifetime < shortest) dns::ApplyMaximumTTL(*r, lifetime - aged);
      core::ThreadCounters().cacheHits.Add();
      qctx.SetResponse(std::move(r), core::ContextStatus::Responded, core::AnsweredBy::Cache);
      co_return Error{};
    }
    if (lazy()) {
      L().Debug("expired cache hit", {qctx.InfoField()});
      dns::SetTTL(*r, static_cast<std::uint32_t>(args_.LazyCacheReplyTTL));
      core::ThreadCounters().cacheLazyHits.Add();
      qctx.SetResponse(std::move(r), core::ContextStatus::Responded, core::AnsweredBy::LazyCache);
      auto ex = co_await asio::this_coro::executor;
      startLazyUpdate(ex, ctx, qctx, next, *key);
      co_return Error{};
    }
  }

  L().Debug("cache miss", {qctx.InfoField()});
  core::ThreadCounters().cacheMisses.Add();
  Error err = co_await core::ExecChainNode(ctx, qctx, next);
  if (const dns::MsgPtr& resp = qctx.R()) tryStore(*key, *resp);
  co_return err;
}

void cachePlugin::tryStore(std::string_view key, dns::Msg& r) {
  if (r.hdr.truncated) return;
  if (r.hdr.rcode != dns::RcodeSuccess && r.hdr.rcode != dns::RcodeNameError) return;
  if (const auto opt = r.Edns0Info(); opt && opt->extended_rcode != 0) return;

  // The backend keeps an entry exactly as long as a lookup counts it fresh (lazy mode aside), so
  // the two never disagree about when it ends.
  const std::uint32_t lifetime = lifetimeOf(r);
  // A name error without an SOA says nothing of how long it holds (RFC 2308, section 5).
  if (r.hdr.rcode == dns::RcodeNameError && lifetime == 0) return;
  const auto now = SysClock::now();
  SysClock::time_point expiration;
  if (lazy()) {
    expiration = now + std::chrono::seconds(args_.LazyCacheTTL);
  } else {
    if (lifetime == 0) return;
    expiration = now + std::chrono::seconds(lifetime);
  }

  // Stored packed (compressed, or as the upstream's bytes): a hit is answered from them without
  // decoding its records.
  std::array<std::uint8_t, 4096> buf;
  std::vector<std::uint8_t> spill;
  auto packed = r.PackTo(buf, spill);
  if (!packed) {
    L().Warn("failed to pack msg", {log::Err(packed.error())});
    return;
  }
  backend_->Store(key, *packed, now, expiration);
}

void cachePlugin::startLazyUpdate(const asio::any_io_executor& ex, const base::CancellationPtr& ctx,
                                  const core::Context& qctx, const core::NodePtr& next, std::string_view key) {
  const base::Clock::time_point deadline = ctx->Deadline().value_or(base::Clock::now() + kLazyUpdateTimeout);
  auto guard = lazyUpdateSF_.TryAcquire(key);
  if (!guard) return;  // one is running for this key
  core::ThreadCounters().cacheLazyRefreshes.Add();
  // Taken after the stale answer was set: the copy carries it with status responded.
  asio::co_spawn(ex, lazyUpdate(shared_from_this(), qctx.Copy(), next, std::move(*guard), deadline), asio::detached);
}

asio::awaitable<void> cachePlugin::lazyUpdate(std::shared_ptr<cachePlugin> self, std::unique_ptr<core::Context> qctx,
                                              core::NodePtr next, tc::SingleFlight::Guard guard,
                                              base::Clock::time_point deadline) {
  self->L().Debug("start lazy cache update", {qctx->InfoField()});
  try {
    // Only the deadline is taken from the triggering query: its client going away ends nothing here.
    auto ex = co_await asio::this_coro::executor;
    auto ctx = base::Cancellation::WithDeadline(ex, base::Cancellation::Background(), deadline);
    Error err = co_await core::ExecChainNode(ctx, *qctx, next);
    if (err) self->L().Warn("failed to update lazy cache", {qctx->InfoField(), log::Err(err)});
    if (const dns::MsgPtr& r = qctx->R()) self->tryStore(guard.Key(), *r);
    self->L().Debug("lazy cache updated", {qctx->InfoField()});
    ctx->Cancel();
  } catch (...) {
    // Nothing awaits a refresh: what it throws is said here or lost. The guard still lets the next
    // stale hit start another.
    self->L().Error("lazy cache update failed",
                    {qctx->InfoField(), log::String("error", util::CurrentExceptionText())});
  }
  guard.Release();
}

base::Result<std::shared_ptr<cachePlugin>> newCachePlugin(std::span<const asio::any_io_executor> exs, core::BP bp,
                                                          Args args, std::shared_ptr<const util::CertPool> roots,
                                                          tc::BackendPtr backend) {
  if (exs.empty()) return base::Fail(Error::New("cache: no executor"));
  if (!backend && !args.Redis.empty()) {
    const int timeout = args.RedisTimeout > 0 ? args.RedisTimeout : kDefaultRedisTimeoutMs;
    auto rc = tc::NewRedisCache(exs, args.Redis, std::chrono::milliseconds(timeout), bp.L(), std::move(roots));
    if (!rc) return base::Fail(base::Wrapf(rc.error(), "invalid redis url, "));
    backend = std::move(*rc);
    if (args.RedisLocalCache > 0) {
      backend = std::make_shared<tc::TieredCache>(
          tc::NewMemCache(exs[0], args.RedisLocalCache, std::chrono::nanoseconds::zero()), std::move(backend));
    }
  } else if (!backend) {
    backend = tc::NewMemCache(exs[0], args.Size, std::chrono::nanoseconds::zero());
  }
  if (args.LazyCacheReplyTTL <= 0) args.LazyCacheReplyTTL = kDefaultLazyCacheReplyTTL;
  return std::make_shared<cachePlugin>(std::move(bp), std::move(args), std::move(backend));
}

}  // namespace cache_step

void RegisterCache(std::vector<asio::any_io_executor> exs) {
  core::RegInitFunc(
      cache_step::kPluginType,
      [exs](core::BP bp, const core::PluginArgsPtr& a) -> base::Result<core::PluginPtr> {
        cache_step::Args args;
        if (a) {
          auto* typed = dynamic_cast<const cache_step::Args*>(a.get());
          if (!typed) return base::Fail(base::Error::New("cache: unexpected settings record"));
          args = *typed;
        }
        auto p = cache_step::newCachePlugin(exs, std::move(bp), args);
        if (!p) return base::Fail(p.error());
        return core::PluginPtr(*p);
      },
      [] { return std::make_shared<cache_step::Args>(); });

  // The preset: a memory cache of 1024 entries, lazy mode off.
  auto preset = cache_step::newCachePlugin(exs, core::NewBP(cache_step::kDefaultCacheTag, cache_step::kPluginType),
                                           cache_step::Args{});
  if (!preset) log::Fatal(fmt::format("cache: preset plugin: {}", preset.error().Message()));
  core::MustRegPlugin(*preset);
}

}  // namespace tarnwick::plugin
