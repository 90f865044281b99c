#include "cache/redis_cluster.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <random>

#include "cache/redis_cache.h"
#include "net/thread_shard.h"
#include "util/spawn.h"

namespace tarnwick::cache {

using base::Error;
using base::Errorf;
using base::Result;
using namespace std::chrono_literals;

namespace {

// The time limit of each CLUSTER SLOTS.
constexpr auto kSlotsTimeout = 1s;
// Two map refreshes start at least this far apart, however many errors ask for one.
constexpr auto kMinRefreshInterval = 200ms;
// While a master is off or no node answers, the map is asked for again every kDegradedWait, which
// sees a failover soon after the cluster makes it; after kDegradedRounds of that, every
// kLongDegradedWait (a master that stays gone, a cluster that is down).
constexpr auto kDegradedWait = 500ms;
constexpr int kDegradedRounds = 20;
constexpr auto kLongDegradedWait = 5s;

template <typename T>
bool parseNum(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::chrono::milliseconds jitter() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(rng));
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct RedisCluster::node {
  std::string host;
  std::uint16_t port = 0;
  std::string addr;  // "host:port", for log lines
  std::shared_ptr<RedisClient> client;
  std::atomic<bool> down{false};    // switched off; a probe runs
  std::atomic<bool> master{false};  // the current map names it
};

Result<std::vector<SlotRange>> ParseClusterSlots(const redisReply* r, std::string_view askedHost) {
  const auto bad = [](std::string_view why) { return base::Fail(Errorf("redis: bad CLUSTER SLOTS reply: {}", why)); };
  if (!r) return bad("no reply");
  if (r->type == REDIS_REPLY_ERROR) return base::Fail(Error::New(std::string(r->str, r->len)));
  if (r->type != REDIS_REPLY_ARRAY) return bad("not an array");
  std::vector<SlotRange> out;
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    if (e->type != REDIS_REPLY_ARRAY || e->elements < 3) return bad("an entry is not [first, last, master, ...]");
    const redisReply* first = e->element[0];
    const redisReply* last = e->element[1];
    const redisReply* m = e->element[2];
    if (first->type != REDIS_REPLY_INTEGER || last->type != REDIS_REPLY_INTEGER) return bad("a slot is no number");
    if (first->integer < 0 || first->integer > last->integer || last->integer >= kClusterSlots) {
      return bad(fmt::format("slots {}-{} out of range", first->integer, last->integer));
    }
    if (m->type != REDIS_REPLY_ARRAY || m->elements < 2) return bad("a master is not [host, port, ...]");
    const redisReply* host = m->element[0];
    const redisReply* port = m->element[1];
    if (port->type != REDIS_REPLY_INTEGER || port->integer <= 0 || port->integer > 65535) return bad("bad port");
    SlotRange s;
    s.first = static_cast<std::uint16_t>(first->integer);
    s.last = static_cast<std::uint16_t>(last->integer);
    s.port = static_cast<std::uint16_t>(port->integer);
    if (host->type == REDIS_REPLY_NIL || (host->type == REDIS_REPLY_STRING && host->len == 0)) {
      s.host = askedHost;
    } else if (host->type == REDIS_REPLY_STRING) {
      s.host.assign(host->str, host->len);
      if (s.host == "?") continue;
    } else {
      return bad("a host is no string");
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<Redirect> ParseRedirect(std::string_view err, std::string_view fromHost) {
  Redirect r;
  if (err.starts_with("MOVED ")) {
    err.remove_prefix(6);
  } else if (err.starts_with("ASK ")) {
    r.ask = true;
    err.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const auto sp = err.find(' ');
  if (sp == std::string_view::npos || !parseNum(err.substr(0, sp), r.slot) || r.slot >= kClusterSlots) {
    return std::nullopt;
  }
  const std::string_view ep = err.substr(sp + 1);
  const auto colon = ep.rfind(':');
  if (colon == std::string_view::npos || !parseNum(ep.substr(colon + 1), r.port) || r.port == 0) return std::nullopt;
  std::string_view host = ep.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  r.host = host.empty() ? std::string(fromHost) : std::string(host);
  return r;
}

Result<std::shared_ptr<RedisCluster>> RedisCluster::New(std::span<const asio::any_io_executor> shards,
                                                        RedisOptions opts, std::shared_ptr<const util::CertPool> roots,
                                                        log::Logger logger) {
  if (shards.empty()) return base::Fail(Error::New("redis: no executor"));
  if (opts.seeds.empty()) return base::Fail(Error::New("redis: cluster without a seed"));
  std::shared_ptr<RedisCluster> c(new RedisCluster());
  c->shards_.assign(shards.begin(), shards.end());
  c->opts_ = std::move(opts);
  c->roots_ = std::move(roots);
  c->logger_ = std::move(logger);
  std::lock_guard lk(c->mu_);
  for (const auto& s : c->opts_.seeds) {
    // The TLS set-up is the same for every node: when it fails, it fails here, at start-up.
    if (!c->nodeForLocked(s.host, s.port)) {
      return base::Fail(Errorf("redis: cannot set up a client for {}", RedisHostPort(s.host, s.port)));
    }
  }
  return c;
}

RedisCluster::~RedisCluster() { Close(); }

RedisCluster::node* RedisCluster::nodeFor(const std::string& host, std::uint16_t port) {
  std::lock_guard lk(mu_);
  return nodeForLocked(host, port);
}

RedisCluster::node* RedisCluster::nodeForLocked(const std::string& host, std::uint16_t port) {
  std::string addr = RedisHostPort(host, port);
  if (auto it = nodes_.find(addr); it != nodes_.end()) return it->second.get();
  RedisOptions o = opts_;
  o.cluster = false;
  o.seeds.clear();
  o.host = host;
  o.port = port;
  auto client = RedisClient::New(shards_, std::move(o), roots_);
  if (!client) {
    logger_.Error("redis node client", {log::String("addr", addr), log::Err(client.error())});
    return nullptr;
  }
  auto n = std::make_unique<node>();
  n->host = host;
  n->port = port;
  n->addr = addr;
  n->client = std::move(*client);
  node* p = n.get();
  nodes_.emplace(std::move(addr), std::move(n));
  return p;
}

asio::any_io_executor RedisCluster::executor() const { return shards_[net::ThreadShard() % shards_.size()]; }

void RedisCluster::Start() { requestRefresh(); }

asio::awaitable<Result<Reply>> RedisCluster::Do(const base::CancellationPtr& ctx, std::string_view key,
                                                std::span<const std::string_view> args, std::chrono::nanoseconds d) {
  const std::uint16_t slot = KeySlot(key);
  node* n = slots_[slot].load(std::memory_order_acquire);
  if (!n) {
    requestRefresh();
    co_return base::Fail(ErrNoNode());
  }
  bool asking = false;
  for (int attempt = 0;; ++attempt) {
    if (n->down.load(std::memory_order_acquire)) co_return base::Fail(ErrNodeDown());
    auto r = co_await n->client->Do(ctx, args, d, asking);
    if (!r) {
      if (r.error() == ErrClientClosed() || (ctx && ctx->Done()) || closed_.load(std::memory_order_acquire)) {
        co_return r;
      }
      // Only the failure that switches the node off is news.
      if (!nodeFailed(n, r.error())) co_return base::Fail(ErrNodeDown());
      co_return r;
    }
    const redisReply* rep = r->get();
    if (rep->type != REDIS_REPLY_ERROR) co_return r;
    const std::string_view text(rep->str, rep->len);
    auto red = attempt == 0 ? ParseRedirect(text, n->host) : std::nullopt;
    if (!red) {
      // A redirection after a redirection, or the cluster without a quorum: the map is stale.
      if (attempt > 0 || text.starts_with("CLUSTERDOWN")) requestRefresh();
      co_return r;
    }
    node* to = nodeFor(red->host, red->port);
    if (!to) co_return r;
    if (!red->ask) {
      to->master.store(true, std::memory_order_release);  // until the next map says otherwise
      slots_[red->slot].store(to, std::memory_order_release);
      requestRefresh();
    }
    asking = red->ask;
    n = to;
  }
}

bool RedisCluster::nodeFailed(node* n, const Error& e) {
  bool up = false;
  if (!n->down.compare_exchange_strong(up, true, std::memory_order_acq_rel)) return false;
  logger_.Warn("redis node temporarily disabled", {log::String("addr", n->addr), log::Err(e)});
  requestRefresh();
  asio::co_spawn(executor(), probe(shared_from_this(), n), asio::detached);
  return true;
}

asio::awaitable<void> RedisCluster::probe(std::shared_ptr<RedisCluster> self, node* n) {
  try {
    std::chrono::nanoseconds wait = 100ms;
    for (;;) {
      co_await sleepFor(wait);
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      // Its slots have gone to another node: nothing is sent to it any more, so there is nothing
      // to switch back on. Should a map name it again, its next failure starts a new probe.
      if (!n->master.load(std::memory_order_acquire)) break;
      const std::string_view args[] = {"PING"};
      auto r = co_await n->client->Do(nullptr, args, pingTimeout);
      Error e;
      if (!r) {
        e = r.error();
      } else if ((*r)->type != REDIS_REPLY_STATUS) {
        e = (*r)->type == REDIS_REPLY_ERROR ? Error::New(std::string((*r)->str, (*r)->len))
                                            : Error::New("redis: unexpected reply to PING");
      }
      if (!e) {
        self->logger_.Info("redis node back", {log::String("addr", n->addr)});
        break;
      }
      if (self->closed_.load(std::memory_order_acquire)) co_return;
      wait = nextPingWait(wait, jitter());
      self->logger_.Warn("redis node ping failed",
                         {log::String("addr", n->addr), log::Err(e), log::Duration("next_ping", wait)});
    }
  } catch (...) {
    self->logger_.Error("redis node probe failed",
                        {log::String("addr", n->addr), log::String("error", util::CurrentExceptionText())});
  }
  // Back on (or, after a throw, on again so the next failure starts a new probe); the map may
  // have changed meanwhile.
  n->down.store(false, std::memory_order_release);
  self->requestRefresh();
}

void RedisCluster::requestRefresh() {
  if (closed_.load(std::memory_order_acquire)) return;
  // Many queries may ask at once; only the first of them writes. Sequentially consistent: the
  // loop clears refreshing_ and then reads refreshWanted_, this does the opposite, and one of the
  // two must see the other's write.
  if (!refreshWanted_.load()) refreshWanted_.store(true);
  if (refreshing_.load()) return;
  bool idle = false;
  if (!refreshing_.compare_exchange_strong(idle, true)) return;
  asio::co_spawn(executor(), refreshLoop(shared_from_this()), asio::detached);
}

bool RedisCluster::degraded() const {
  std::lock_guard lk(mu_);
  bool anyMaster = false;
  for (const auto& [addr, n] : nodes_) {
    if (!n->master.load(std::memory_order_acquire)) continue;
    anyMaster = true;
    if (n->down.load(std::memory_order_acquire)) return true;
  }
  return !anyMaster;
}

asio::awaitable<void> RedisCluster::refreshLoop(std::shared_ptr<RedisCluster> self) {
  int degradedRounds = 0;
  bool failing = false;  // the last refresh found no node that answered
  try {
    auto last = base::Clock::now() - kMinRefreshInterval;
    for (;;) {
      if (const auto next = last + kMinRefreshInterval; next > base::Clock::now()) {
        co_await sleepFor(next - base::Clock::now());
      }
      if (self->closed_.load(std::memory_order_acquire)) break;
      self->refreshWanted_.store(false);
      last = base::Clock::now();
      const Error err = co_await self->refreshOnce();
      const bool ok = !err;
      if (self->closed_.load(std::memory_order_acquire)) break;
      if (!ok && !failing) self->logger_.Warn("redis cluster unreachable: no node gave its slot map", {log::Err(err)});
      if (ok && failing) self->logger_.Info("redis cluster reachable again");
      failing = !ok;
      // With no node answering, the queries that ask for a map (every one, when there is none)
      // do not hurry the next attempt; news from one that did answer (a MOVED, a node that
      // failed or came back) does.
      if (ok && self->refreshWanted_.load()) continue;
      if (!ok || self->degraded()) {
        co_await sleepFor(++degradedRounds <= kDegradedRounds ? kDegradedWait : kLongDegradedWait);
        continue;
      }
      degradedRounds = 0;
      self->refreshing_.store(false);
      // A request that came after the check above found the loop still running and left it to us.
      bool idle = false;
      if (!self->refreshWanted_.load() || !self->refreshing_.compare_exchange_strong(idle, true)) co_return;
    }
  } catch (...) {
    self->logger_.Error("redis cluster refresh failed", {log::String("error", util::CurrentExceptionText())});
  }
  self->refreshing_.store(false, std::memory_order_release);
}

asio::awaitable<Error> RedisCluster::refreshOnce() {
  // Masters that are up first, then the seeds and every other node, those switched off last: a
  // node that is gone costs the wait of its dial.
  std::vector<node*> order;
  {
    std::lock_guard lk(mu_);
    for (const auto& [addr, n] : nodes_) order.push_back(n.get());
  }
  const auto rank = [](const node* n) {
    return (n->down.load(std::memory_order_acquire) ? 2 : 0) + (n->master.load(std::memory_order_acquire) ? 0 : 1);
  };
  std::stable_sort(order.begin(), order.end(), [&](const node* a, const node* b) { return rank(a) < rank(b); });
  const std::string_view args[] = {"CLUSTER", "SLOTS"};
  Error last = Error::New("redis: no cluster node known");
  for (node* n : order) {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClientClosed();
    auto r = co_await n->client->Do(nullptr, args, kSlotsTimeout);
    if (!r) {
      last = base::Wrapf(r.error(), "{}: ", n->addr);
      logger_.Debug("redis cluster slots", {log::String("addr", n->addr), log::Err(r.error())});
      continue;
    }
    auto ranges = ParseClusterSlots(r->get(), n->host);
    if (!ranges) {
      last = base::Wrapf(ranges.error(), "{}: ", n->addr);
      logger_.Debug("redis cluster slots", {log::String("addr", n->addr), log::Err(ranges.error())});
      continue;
    }
    // A node that has not joined the cluster yet knows no slots; another may.
    if (ranges->empty()) {
      last = Errorf("{}: no slots assigned", n->addr);
      continue;
    }
    apply(*ranges);
    co_return Error();
  }
  co_return last;
}

void RedisCluster::apply(const std::vector<SlotRange>& ranges) {
  std::lock_guard lk(mu_);
  std::vector<node*> next(kClusterSlots, nullptr);
  for (const auto& r : ranges) {
    node* n = nodeForLocked(r.host, r.port);
    if (!n) continue;
    std::fill(next.begin() + r.first, next.begin() + r.last + 1, n);
  }
  std::size_t changed = 0, covered = 0;
  for (std::size_t s = 0; s < kClusterSlots; ++s) {
    if (next[s]) ++covered;
    if (slots_[s].exchange(next[s], std::memory_order_acq_rel) != next[s]) ++changed;
  }
  std::size_t masters = 0;
  for (const auto& [addr, n] : nodes_) {
    const bool m = std::find(next.begin(), next.end(), n.get()) != next.end();
    n->master.store(m, std::memory_order_release);
    masters += m ? 1 : 0;
  }
  if (changed > 0) {
    logger_.Info("redis cluster slot map", {log::Int("masters", static_cast<std::int64_t>(masters)),
                                            log::Int("slots", static_cast<std::int64_t>(covered)),
                                            log::Int("changed", static_cast<std::int64_t>(changed))});
  }
}

Error RedisCluster::Close() {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lk(mu_);
  for (const auto& [addr, n] : nodes_) n->client->Close();
  return {};
}

std::string RedisCluster::MasterOf(std::uint16_t slot) const {
  if (slot >= kClusterSlots) return {};
  const node* n = slots_[slot].load(std::memory_order_acquire);
  return n ? n->addr : std::string();
}

bool RedisCluster::NodeDown(std::string_view addr) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(std::string(addr));
  return it != nodes_.end() && it->second->down.load(std::memory_order_acquire);
}

std::vector<std::pair<std::string, bool>> RedisCluster::NodeStates() const {
  std::vector<std::pair<std::string, bool>> out;
  std::lock_guard lk(mu_);
  for (const auto& [addr, n] : nodes_) {
    if (n->master.load(std::memory_order_acquire)) out.emplace_back(addr, !n->down.load(std::memory_order_acquire));
  }
  return out;
}

}  // namespace tarnwick::cache
