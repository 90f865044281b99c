/*
 * Shares a small set of connections to a server among concurrent requests. RoundTrip acquires a
 * connection, runs the request on it and, for HTTP/1.1, releases it; an HTTP/2 connection stays in
 * h2_ and is shared until its callback removes it. A request that finds no place waits in
 * waiters_, and changes that may free one call notifyAll. The state below mu_ is guarded by it,
 * and connections are closed after unlocking. A ticker coroutine applies idle limits and health
 * checks.
 */
#include "upstream/http/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <variant>
#include <vector>

#include "upstream/http/h1.h"
#include "upstream/http/h2.h"
#include "upstream/transport.h"
#include "util/spawn.h"

namespace tarnwick::upstream::http {

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using boost::system::error_code;

constexpr Clock::duration kDefaultIdle = 30s;
constexpr Clock::duration kDefaultPingAfter = 30s;
constexpr Clock::duration kDefaultPingTimeout = 5s;
constexpr int kDefaultMaxConns = 2;
constexpr Clock::duration kTick = 1s;
constexpr Clock::duration kHandshakeLimit = 5s;
// Counts the first try: attempts 1 and 2 may lead to another, and the third returns whatever it
// got.
constexpr int kMaxAttempts = 3;

const Error& errClientClosed() { return base::Sentinel<"http: client closed">(); }

using wakeup = asio::experimental::concurrent_channel<void(error_code)>;

struct idleH1 {
  std::shared_ptr<H1Conn> c;
  Clock::time_point since;
};

class poolClient final : public PoolClient, public std::enable_shared_from_this<poolClient> {
 public:
  // Options that are zero or negative fall back to the defaults, so a MaxConns of 0 allows 2
  // connections.
  poolClient(asio::any_io_executor ex, PoolOptions o)
      : ex_(std::move(ex)),
        o_(std::move(o)),
        idle_(o_.IdleTimeout > 0ns ? Clock::duration(o_.IdleTimeout) : kDefaultIdle),
        pingAfter_(o_.PingAfter > 0ns ? Clock::duration(o_.PingAfter) : kDefaultPingAfter),
        pingTimeout_(o_.PingTimeout > 0ns ? Clock::duration(o_.PingTimeout) : kDefaultPingTimeout),
        maxConns_(o_.MaxConns > 0 ? o_.MaxConns : kDefaultMaxConns),
        timer_(std::make_shared<asio::steady_timer>(ex_)) {}

  // Connection tasks keep their connections alive, not the client: a client that goes away must
  // end them itself.
  ~poolClient() override { Close(); }

  // Separate from the constructor because weak_from_this() is empty until the shared pointer that
  // owns the client exists.
  void start() {
    asio::co_spawn(ex_, ticker(weak_from_this(), timer_), [logger = o_.Logger](std::exception_ptr e) {
      util::LogThrown(e, logger, "http: the pool's housekeeping task failed");
    });
  }

  asio::awaitable<Result<Response>> RoundTrip(const base::CancellationPtr& ctx, const Request& req,
                                              std::size_t maxBody) override {
    auto t = ParseTarget(req.url);
    if (!t) co_return base::Fail(t.error());
    // A caller that has already given up starts no request: its answer could still arrive before
    // the end of its context is seen, and nobody would read it.
    if (ctx->Done()) co_return base::Fail(ctx->Err());
    // Keeps the client alive across the suspensions below, even if the caller drops its last
    // reference.
    auto self = shared_from_this();
    CancellationPtr c = ctx;
    for (int attempt = 1;; ++attempt) {
      auto conn = co_await acquire(c);
      if (!conn) co_return base::Fail(conn.error());
      if (auto* h2 = std::get_if<std::shared_ptr<H2Conn>>(&conn->c)) {
        auto r = co_await (*h2)->RoundTrip(c, *t, req, maxBody);
        // A connection that went away between choosing it and using it is no fault of the request.
        if (!r && r.error() == ErrConnUnusable() && attempt < kMaxAttempts && !c->Done()) continue;
        co_return r;
      }
      auto h1 = std::get<std::shared_ptr<H1Conn>>(conn->c);
      auto r = co_await h1->RoundTrip(c, *t, req, maxBody);
      // Only a reused connection that returned no bytes qualifies. A failure on a fresh one is
      // reported, as another dial would probably meet the same trouble. The flag is worked out
      // before release, which may close the connection.
      const bool retry = !r && conn->reused && !h1->GotResponseBytes() && !c->Done() && attempt < kMaxAttempts;
      release(h1, r.has_value() && h1->Reusable());
      // An idle connection the server closed fails before any answer; the request goes elsewhere.
      if (retry) continue;
      co_return r;
    }
  }

  void CloseIdleConnections() override {
    std::vector<std::shared_ptr<H2Conn>> h2;
    std::vector<idleH1> h1;
    {
      std::lock_guard lk(mu_);
      // Copied, not swapped: busy HTTP/2 connections stay in the pool, and closed ones leave
      // through removeH2, which also corrects total_. The idle HTTP/1.1 ones have no such
      // callback, so they are taken out and uncounted here.
      h2 = h2_;
      h1.swap(idleH1_);
      total_ -= h1.size();
      h1Open_ -= h1.size();
    }
    for (auto& c : h2) {
      if (c->ActiveStreams() == 0) c->Close(ErrIdleTimeout());
    }
    for (auto& c : h1) c.c->Close();
    notifyAll();
  }

  void Close() override {
    std::vector<std::shared_ptr<H2Conn>> h2;
    std::vector<idleH1> h1;
    {
      std::lock_guard lk(mu_);
      // Makes a second call do nothing, as when the destructor runs after an explicit Close.
      if (closed_) return;
      closed_ = true;
      h2 = h2_;
      // Only idle HTTP/1.1 connections are listed here. A busy one is closed by release when its
      // request ends, and a dial still under way is discarded by dial; both check closed_.
      h1.swap(idleH1_);
    }
    for (auto& c : h2) c->Close(errClientClosed());
    for (auto& c : h1) c.c->Close();
    notifyAll();
  }

  Counts ConnCounts() const override {
    std::lock_guard lk(mu_);
    return Counts{h2_.size(), h1Open_, idleH1_.size(), dials_};
  }

 private:
  using CancellationPtr = base::CancellationPtr;
  struct chosen {
    std::variant<std::shared_ptr<H2Conn>, std::shared_ptr<H1Conn>> c;
    bool reused = false;
  };
  enum class proto { unknown, h2, h1 };

  // A connection for one request: an HTTP/2 one with room for a stream, an idle HTTP/1.1 one, or
  // a new one when fewer than MaxConns are open. While the first dial is out nobody knows whether
  // the server speaks HTTP/2, so the others wait for it instead of opening more connections.
  asio::awaitable<Result<chosen>> acquire(const CancellationPtr& ctx) {
    for (;;) {
      std::shared_ptr<wakeup> w;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return base::Fail(errClientClosed());
        for (auto& c : h2_) {
          if (c->CanTakeRequest()) co_return chosen{c, true};
        }
        if (!idleH1_.empty()) {
          // Taken out of the idle list but still counted in total_ and h1Open_, until release puts
          // it back or drops it.
          auto c = std::move(idleH1_.back().c);
          idleH1_.pop_back();
          co_return chosen{std::move(c), true};
        }
        // With a limit of 2 and ten requests at once, one dials and nine wait. If HTTP/2 is
        // negotiated, they share that connection as far as its streams allow; if HTTP/1.1, one of
        // them dials the second and eight wait on.
        if (total_ < static_cast<std::size_t>(maxConns_) && (dialing_ == 0 || proto_ == proto::h1)) {
          // The place is reserved before unlocking, so concurrent callers cannot exceed the limit;
          // dial gives it back on failure.
          ++total_;
          ++dialing_;
          ++dials_;
        } else {
          // The channel buffers one message, so a wake-up sent between unlocking and the receive
          // below is not lost. Queuing under the same lock as the checks closes the remaining gap.
          w = std::make_shared<wakeup>(ex_, 1);
          waiters_.push_back(w);
        }
      }
      if (!w) co_return co_await dial(ctx);
      auto sub = ctx->OnDone([w](const Error&) { w->try_send(error_code{}); });
      co_await w->async_receive(asio::as_tuple(asio::use_awaitable));
      // Being woken reserves nothing. Waiters race for what was freed, so the loop starts over,
      // and a loser queues again with a new channel.
      if (ctx->Done()) co_return base::Fail(ctx->Err());
    }
  }

  asio::awaitable<Result<chosen>> dial(CancellationPtr ctx) {
    auto hs = base::Cancellation::WithTimeout(ex_, ctx, kHandshakeLimit);
    auto c = co_await o_.Dial(hs);
    // The timeout covers the dial alone; cancelling it here ends its timer once the dial has
    // returned.
    hs->Cancel();
    std::shared_ptr<H2Conn> h2;
    std::shared_ptr<H1Conn> h1;
    Error err;
    if (!c) {
      err = c.error();
    } else if ((*c)->NegotiatedProtocol() == "h2") {
      auto s = H2Session::New();
      if (!s) {
        (*c)->Close();
        err = s.error();
      } else {
        // A weak pointer, so that a live connection does not keep the client alive and its
        // callback does nothing once the client is gone.
        std::weak_ptr<poolClient> wp = weak_from_this();
        h2 = H2Conn::Start(ex_, std::move(*c), std::move(*s), o_.Logger, [wp](H2Conn* gone) {
          if (auto p = wp.lock()) p->removeH2(gone);
        });
      }
    } else {
      h1 = std::make_shared<H1Conn>(std::move(*c));
    }
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      --dialing_;
      // Close may have run during the dial. It could not see this connection, so the flag is read
      // here and the connection is closed below.
      closed = closed_;
      if (err || closed) {
        // A failed or discarded dial never entered h2_ or h1Open_, so only its place in total_ is
        // returned. Outside the lock, total_ equals h2_.size() + h1Open_ + dialing_.
        --total_;
      } else if (h2) {
        proto_ = proto::h2;
        h2_.push_back(h2);
      } else {
        proto_ = proto::h1;
        ++h1Open_;
      }
    }
    // Needed on failure too: the waiters held back by this dial must wake so that one of them can
    // try its own.
    notifyAll();
    if (err) co_return base::Fail(err);
    if (closed) {
      if (h2) h2->Close(errClientClosed());
      if (h1) h1->Close();
      co_return base::Fail(errClientClosed());
    }
    if (h2) co_return chosen{h2, false};
    co_return chosen{h1, false};
  }

  void release(const std::shared_ptr<H1Conn>& c, bool reusable) {
    {
      std::lock_guard lk(mu_);
      if (reusable && !closed_) {
        idleH1_.push_back({c, Clock::now()});
      } else {
        --total_;
        --h1Open_;
        // Lets one test below cover both a worn-out connection and a client that was closed
        // meanwhile.
        reusable = false;
      }
    }
    if (!reusable) c->Close();
    notifyAll();
  }

  void removeH2(H2Conn* gone) {
    {
      std::lock_guard lk(mu_);
      auto it = std::find_if(h2_.begin(), h2_.end(), [gone](const auto& c) { return c.get() == gone; });
      // A connection that dial discarded was never added. Returning here keeps total_ from being
      // lowered twice for it.
      if (it == h2_.end()) return;
      h2_.erase(it);
      --total_;
    }
    notifyAll();
  }

  void notifyAll() {
    std::list<std::shared_ptr<wakeup>> ws;
    {
      std::lock_guard lk(mu_);
      // The whole list is taken at once, so a waiter that queues again joins a fresh list and is
      // not woken by this round.
      ws.swap(waiters_);
    }
    for (auto& w : ws) w->try_send(error_code{});
  }

  // Once a second: health checks and idle limits of every connection. Holds the client only while
  // it works, so a client nobody uses any more goes away.
  static asio::awaitable<void> ticker(std::weak_ptr<poolClient> wp, std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      timer->expires_after(kTick);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      // The strong reference lives for one loop pass and is gone before the next wait. The timer
      // is held separately because the client may be destroyed during that wait.
      auto self = wp.lock();
      if (!self || ec || !self->tick(Clock::now())) co_return;
    }
  }

  // False once the client is closed.
  bool tick(Clock::time_point now) {
    std::vector<std::shared_ptr<H2Conn>> h2;
    std::vector<std::shared_ptr<H1Conn>> expired;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      h2 = h2_;
      auto keep =
          std::partition(idleH1_.begin(), idleH1_.end(), [&](const idleH1& c) { return now - c.since < idle_; });
      for (auto it = keep; it != idleH1_.end(); ++it) expired.push_back(it->c);
      idleH1_.erase(keep, idleH1_.end());
      total_ -= expired.size();
      h1Open_ -= expired.size();
    }
    // Run on a copy and without mu_: if a tick ends a connection, removeH2 needs that mutex and
    // changes h2_.
    for (auto& c : h2) c->Tick(now, idle_, pingAfter_, pingTimeout_);
    for (auto& c : expired) c->Close();
    if (!expired.empty()) notifyAll();
    return true;
  }

  const asio::any_io_executor ex_;
  const PoolOptions o_;
  const Clock::duration idle_, pingAfter_, pingTimeout_;
  const int maxConns_;
  std::shared_ptr<asio::steady_timer> timer_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<H2Conn>> h2_;
  std::vector<idleH1> idleH1_;
  std::size_t total_ = 0;   // open and being dialled
  std::size_t h1Open_ = 0;  // HTTP/1.1 connections, idle or busy
  std::size_t dialing_ = 0;
  std::size_t dials_ = 0;
  proto proto_ = proto::unknown;
  std::list<std::shared_ptr<wakeup>> waiters_;
};

}  // namespace

std::shared_ptr<PoolClient> NewPoolClient(asio::any_io_executor ex, PoolOptions o) {
  auto c = std::make_shared<poolClient>(std::move(ex), std::move(o));
  // The ticker holds only a weak reference, so the pointer returned here decides how long the
  // client lives.
  c->start();
  return c;
}

}  // namespace tarnwick::upstream::http
