/*
 * Keeps one Redis master in use by asking sentinels for its address and confirming the answer with
 * ROLE. A single background loop on the first executor does the asking and is the only place that
 * puts a master into live_. Commands load that pointer and run on it; a connection failure or a
 * READONLY reply clears it and wakes the loop early. Until the loop installs a confirmed master,
 * commands fail with ErrNoMaster(). Master clients stay in masters_ for the object's lifetime, so
 * the raw pointer in live_ outlasts any switch. Start() must run once to get the loop going.
 */
#include "cache/redis_sentinel.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "cache/redis_cache.h"
#include "util/spawn.h"

namespace tarnwick::cache {

using base::Error;
using base::Errorf;
using base::Result;
using namespace std::chrono_literals;

namespace {

// The time limit of each question to a sentinel and of each ROLE.
constexpr auto kAskTimeout = 1s;
// Two rounds of questions start at least this far apart, however many failures ask for one.
constexpr auto kMinAskInterval = 500ms;
// While no master is in use the sentinels are asked every kMinAskInterval; while one is, this often.
constexpr auto kSteadyAskInterval = 5s;

// A reply's error text, or the failure itself.
Error failure(const Result<Reply>& r, std::string_view what) {
  // The failed result is tested first because the lines below dereference the reply.
  if (!r) return r.error();
  if ((*r)->type == REDIS_REPLY_ERROR) return Error::New(std::string((*r)->str, (*r)->len));
  return Errorf("redis: unexpected reply to {}", what);
}

// Whether a ROLE reply says "master".
bool isMaster(const redisReply* r) {
  // The empty array is ruled out before element[0] is read.
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) return false;
  const redisReply* role = r->element[0];
  return (role->type == REDIS_REPLY_STRING || role->type == REDIS_REPLY_STATUS) &&
         std::string_view(role->str, role->len) == "master";
}

}  // namespace

// Three outcomes: an address, an empty optional when the sentinel answers nil because it doesn't
// know the name, or an error. r must not be null.
Result<std::optional<std::pair<std::string, std::uint16_t>>> ParseMasterAddr(const redisReply* r) {
  using Out = std::optional<std::pair<std::string, std::uint16_t>>;
  if (r->type == REDIS_REPLY_NIL) return Out{};
  if (r->type == REDIS_REPLY_ERROR) return base::Fail(Error::New(std::string(r->str, r->len)));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_STRING) {
    return base::Fail(Error::New("redis: malformed reply to SENTINEL get-master-addr-by-name"));
  }
  const std::string_view host(r->element[0]->str, r->element[0]->len);
  const std::string_view port(r->element[1]->str, r->element[1]->len);
  std::uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text has to be a port from 1 to 65535: "6379" passes, "6379x" stops before the end,
  // "70000" overflows the 16-bit p and "0" is refused.
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0) {
    return base::Fail(Errorf("redis: sentinel named a bad master address: {}:{}", host, port));
  }
  return Out{std::pair{std::string(host), p}};
}

Result<std::shared_ptr<RedisSentinel>> RedisSentinel::New(std::span<const asio::any_io_executor> shards,
                                                          RedisOptions opts,
                                                          std::shared_ptr<const util::CertPool> roots,
                                                          log::Logger logger) {
  if (shards.empty()) return base::Fail(Error::New("redis: no executor"));
  if (opts.seeds.empty()) return base::Fail(Error::New("redis: sentinel URL without a host"));
  if (opts.masterName.empty()) return base::Fail(Error::New("redis: sentinel URL without a master name"));
  if (opts.tls) return base::Fail(Error::New("redis: TLS to a sentinel-named master is not supported"));
  std::shared_ptr<RedisSentinel> s(new RedisSentinel());
  s->shards_.assign(shards.begin(), shards.end());
  s->roots_ = std::move(roots);
  s->logger_ = std::move(logger);
  // The sentinels are asked from one thread only: one connection each is plenty.
  for (const auto& seed : opts.seeds) {
    RedisOptions so;
    so.host = seed.host;
    so.port = seed.port;
    // The sentinels get their own log-in; opts.username and opts.password go to the masters,
    // through the copy of opts_ that clientFor makes.
    so.username = opts.sentinelUsername;
    so.password = opts.sentinelPassword;
    so.dialTimeout = opts.dialTimeout;
    auto c = RedisClient::New(std::span(s->shards_).first(1), std::move(so), s->roots_);
    if (!c) return base::Fail(c.error());
    s->sentinels_.push_back(std::move(*c));
  }
  // Moved only now, since the loop above still reads the seeds and log-ins from opts.
  s->opts_ = std::move(opts);
  s->timer_ = std::make_unique<asio::steady_timer>(s->shards_.front());
  return s;
}

RedisSentinel::~RedisSentinel() { Close(); }

// To be called once: a second loop would share timer_ and nextSentinel_ with the first.
void RedisSentinel::Start() {
  refreshWanted_.store(true);
  asio::co_spawn(shards_.front(), loop(shared_from_this()), asio::detached);
}

asio::awaitable<Result<Reply>> RedisSentinel::Do(const base::CancellationPtr& ctx,
                                                 std::span<const std::string_view> args, std::chrono::nanoseconds d) {
  // c is kept for the whole call, so a failure is later charged to the client that ran the
  // command, even if live_ has moved on meanwhile.
  RedisClient* c = live_.load(std::memory_order_acquire);
  if (!c) co_return base::Fail(ErrNoMaster());
  auto r = co_await c->Do(ctx, args, d);
  if (!r) {
    // A closed client or a cancelled command says nothing about the master's health, so it stays
    // in use.
    if (r.error() == ErrClientClosed() || (ctx && ctx->Done()) || closed_.load(std::memory_order_acquire)) {
      co_return r;
    }
    // Only the failure that switches the master off is news.
    if (live_.load(std::memory_order_acquire) != c) co_return base::Fail(ErrNoMaster());
    masterFailed(c, r.error());
    co_return r;
  }
  // A demoted master keeps its connections and refuses writes.
  if ((*r)->type == REDIS_REPLY_ERROR && std::string_view((*r)->str, (*r)->len).starts_with("READONLY")) {
    masterFailed(c, Error::New(std::string((*r)->str, (*r)->len)));
  }
  co_return r;
}

void RedisSentinel::masterFailed(RedisClient* c, const Error& e) {
  RedisClient* expected = c;
  // Swaps only while c is still the one in use: a late failure from old master A can't switch off
  // its successor B, and of several commands failing together one logs and asks for a refresh.
  if (!live_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
  logger_.Warn("redis master temporarily disabled", {log::String("addr", c->Addr()), log::Err(e)});
  requestRefresh();
}

void RedisSentinel::requestRefresh() {
  if (closed_.load(std::memory_order_acquire)) return;
  bool wanted = false;
  // The flag is set before the wake-up is posted. If the loop isn't waiting at that moment the
  // cancel does nothing, but the loop reads the flag before its next wait. Further requests stop
  // here until the loop clears it.
  if (!refreshWanted_.compare_exchange_strong(wanted, true)) return;
  // The timer belongs to the loop's thread; it is woken there.
  asio::post(shards_.front(), [self = shared_from_this()] { self->timer_->cancel(); });
}

RedisClient* RedisSentinel::clientFor(const std::string& host, std::uint16_t port) {
  const std::string addr = RedisHostPort(host, port);
  std::lock_guard lk(mu_);
  // After a failover from A to B and back, A's first client is used again.
  if (auto it = masters_.find(addr); it != masters_.end()) return it->second.get();
  RedisOptions o = opts_;
  o.sentinel = false;
  o.seeds.clear();
  o.host = host;
  o.port = port;
  auto c = RedisClient::New(shards_, std::move(o), roots_);
  if (!c) {
    logger_.Warn("redis master client", {log::String("addr", addr), log::Err(c.error())});
    return nullptr;
  }
  RedisClient* p = c->get();
  masters_.emplace(addr, std::move(*c));
  return p;
}

asio::awaitable<void> RedisSentinel::refreshOnce() {
  // The sentinels in turn, from the one that answered last.
  std::optional<std::pair<std::string, std::uint16_t>> named;
  Error lastErr;
  for (std::size_t i = 0; i < sentinels_.size() && !named; ++i) {
    // With three sentinels and nextSentinel_ at 2, the order is 2, 0, 1.
    const std::size_t k = (nextSentinel_ + i) % sentinels_.size();
    const std::string_view args[] = {"SENTINEL", "get-master-addr-by-name", opts_.masterName};
    auto r = co_await sentinels_[k]->Do(nullptr, args, kAskTimeout);
    // Checked before the result, so that a shutdown isn't reported as a sentinel failure.
    if (closed_.load(std::memory_order_acquire)) co_return;
    if (!r) {
      lastErr = base::Wrapf(r.error(), "sentinel {}: ", sentinels_[k]->Addr());
      continue;
    }
    auto m = ParseMasterAddr(r->get());
    if (!m) {
      lastErr = base::Wrapf(m.error(), "sentinel {}: ", sentinels_[k]->Addr());
      continue;
    }
    if (!*m) {
      lastErr = Errorf("sentinel {}: no master named {:?}", sentinels_[k]->Addr(), opts_.masterName);
      continue;
    }
    named = std::move(*m);
    nextSentinel_ = k;
  }
  // live_ is left alone here: losing the sentinels doesn't take away a master that still works.
  // The warning comes once until a master is named again.
  if (!named) {
    if (!warnedNoMaster_) logger_.Warn("redis sentinels name no master", {log::Err(lastErr)});
    warnedNoMaster_ = true;
    co_return;
  }
  warnedNoMaster_ = false;
  RedisClient* c = clientFor(named->first, named->second);
  if (!c) co_return;
  {
    std::lock_guard lk(mu_);
    // Recorded before ROLE is asked, so MasterState can show a named master that isn't in use yet.
    masterAddr_ = c->Addr();
  }
  RedisClient* live = live_.load(std::memory_order_acquire);
  if (live == c) co_return;  // the master in use is still the one named
  // A sentinel may still name a master that has just gone or been demoted: only one that says it
  // is a master is used.
  const std::string_view args[] = {"ROLE"};
  auto r = co_await c->Do(nullptr, args, kAskTimeout);
  if (closed_.load(std::memory_order_acquire)) co_return;
  if (!r || !isMaster(r->get())) {
    // The sentinels have moved on from the old master, so it is switched off even though the new
    // one isn't ready. This also requests another round.
    if (live) masterFailed(live, Errorf("sentinels name {} instead", c->Addr()));
    logger_.Debug(
        "redis named master not ready",
        {log::String("addr", c->Addr()),
         log::Err(r && (*r)->type != REDIS_REPLY_ERROR ? Error::New("redis: not a master") : failure(r, "ROLE"))});
    co_return;
  }
  live_.store(c, std::memory_order_release);
  logger_.Info("redis master in use", {log::String("addr", c->Addr()), log::String("master", opts_.masterName)});
}

asio::awaitable<void> RedisSentinel::loop(std::shared_ptr<RedisSentinel> self) {
  try {
    // Set back by one interval so that the first round starts at once.
    auto last = base::Clock::now() - kMinAskInterval;
    for (;;) {
      const bool wanted = self->refreshWanted_.load();
      const bool inUse = self->live_.load(std::memory_order_acquire) != nullptr;
      // Counted from the start of the last round. With a master in use the next is due after 5 s;
      // a failure 100 ms in brings it forward to 500 ms, and one after 3 s makes it due
      // immediately.
      const auto next = last + (wanted || !inUse ? kMinAskInterval : kSteadyAskInterval);
      if (next > base::Clock::now()) {
        // Woken early by requestRefresh; then the wait is worked out again.
        self->timer_->expires_after(next - base::Clock::now());
        // as_tuple hands back the cancellation as a value; otherwise each early wake-up would
        // throw and end the loop.
        co_await self->timer_->async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->closed_.load(std::memory_order_acquire)) break;
        continue;
      }
      if (self->closed_.load(std::memory_order_acquire)) break;
      // Cleared before asking, so a request that arrives during the round leads to another one.
      self->refreshWanted_.store(false);
      last = base::Clock::now();
      co_await self->refreshOnce();
      if (self->closed_.load(std::memory_order_acquire)) break;
    }
  } catch (...) {
    self->logger_.Error("redis sentinel loop failed", {log::String("error", util::CurrentExceptionText())});
  }
}

Error RedisSentinel::Close() {
  // The destructor calls this again after an explicit Close; the second call does nothing.
  if (closed_.exchange(true)) return {};
  live_.store(nullptr, std::memory_order_release);
  for (auto& c : sentinels_) c->Close();
  {
    std::lock_guard lk(mu_);
    for (auto& [addr, c] : masters_) c->Close();
  }
  // timer_ is null when New gave up on a sentinel client before creating it.
  if (timer_) {
    auto* t = timer_.get();
    // The timer is the loop's; cancelled on its thread. A destructor has no one to wake.
    if (auto self = weak_from_this().lock()) asio::post(shards_.front(), [self, t] { t->cancel(); });
  }
  return {};
}

std::pair<std::string, bool> RedisSentinel::MasterState() const {
  // mu_ guards the address only. After a failure the last named address is still returned, with
  // false.
  std::lock_guard lk(mu_);
  return {masterAddr_, live_.load(std::memory_order_acquire) != nullptr};
}

}  // namespace tarnwick::cache
