// Reusable connections: one query at a time per connection, kept in the transport's idle pool for
// the idle timeout after a good exchange; and the reusable exchange, which runs in a task of its
// own so that it can finish after its caller gave up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/answer_check.h"
#include "upstream/transport_impl.h"

namespace tarnwick::upstream::transport_detail {

bool reusableConn::stopIdle() {
  std::lock_guard lk(m);
  if (closed) return false;
  if (idleTimeoutTimer) return idleTimeoutTimer->cancel() > 0;  // 0: it has fired already
  return true;
}

void reusableConn::startIdle() {
  std::lock_guard lk(m);
  if (closed) return;
  if (!idleTimeoutTimer) idleTimeoutTimer = std::make_unique<asio::steady_timer>(t->ex);
  idleTimeoutTimer->expires_after(t->idleTimeout());
  idleTimeoutTimer->async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->closeWithErr(ErrIdleTimeout());
  });
}

void reusableConn::closeWithErr(const Error& reason) {
  std::lock_guard lk(m);
  if (closed) return;
  if (idleTimeoutTimer) idleTimeoutTimer->cancel();
  closeInBackground(t->ex, c);
  closed = true;
  closeErr = reason;
}

asio::awaitable<dns::MsgRead> reusableConn::exchange(const dns::Msg& q, const char*& mismatch) {
  mismatch = nullptr;
  c->SetDeadline(Clock::now() + kReusableExchangeTimeout);
  auto wr = co_await t->o.WriteFunc(*c, q);
  if (wr.err) co_return dns::MsgRead{nullptr, 0, wr.err};
  for (;;) {
    auto r = co_await t->o.ReadFunc(*c);
    if (r.err || !r.msg) co_return r;
    mismatch = dns::AnswerMismatch(q, *r.msg);
    if (!mismatch) co_return r;
    NoteRejectedAnswer(t->logger(), mismatch, q);
    if (!t->o.DropMismatchedAnswers) co_return r;
  }
}

// ---------------------------------------------------------------------------------------------
// The reusable exchange.

asio::awaitable<Result<dns::MsgPtr>> transportImpl::exchangeWithReusableConn(const CancellationPtr& ctx,
                                                                             const dns::Msg& q) {
  auto rq = newResultSlot();
  // The task may outlive this call (when the caller's context ends first), so it owns a copy.
  // It catches what it throws itself.
  asio::co_spawn(t->ex, reusableExchangeTask(shared_from_this(), ctx, std::make_shared<const dns::Msg>(q), rq),
                 asio::detached);
  co_return co_await rq->Wait(ctx);
}

asio::awaitable<void> transportImpl::reusableExchangeTask(std::shared_ptr<transportImpl> self, CancellationPtr ctx,
                                                          std::shared_ptr<const dns::Msg> q, resultSlotPtr out) {
  reusableConnPtr rc;  // the connection in use; given back as dead when something throws
  try {
    while (!ctx->Done()) {
      auto g = co_await self->getReusableConn(ctx);
      if (!g) {
        out->Give(toResult(nullptr, g.error()));
        co_return;
      }
      const bool fromPool = g->second;
      rc = std::move(g->first);
      const char* mismatch = nullptr;
      auto r = co_await rc->exchange(*q, mismatch);
      if (r.err || !r.msg) {
        self->releaseReusableConn(std::exchange(rc, nullptr), true);
        if (fromPool) continue;  // a stale idle connection: move on silently
        out->Give(toResult(nullptr, r.err ? r.err : Error::New("no message read")));
        co_return;
      }
      if (mismatch) {
        // What the stream carries next may belong to nobody: the connection is not reused.
        self->releaseReusableConn(std::exchange(rc, nullptr), true);
        out->Give(toResult(nullptr, MismatchedAnswer(mismatch)));
        co_return;
      }
      self->releaseReusableConn(std::exchange(rc, nullptr), false);
      out->Give(toResult(std::move(r.msg), {}));
      co_return;
    }
  } catch (...) {
    const Error err = taskFailed(*self->t, "reusable exchange",
                                 q->question.empty() ? log::Field{} : log::Stringer("qname", q->question.front().name));
    if (rc) self->releaseReusableConn(rc, true);
    // Without a result the caller would wait for the end of its context, which may never come.
    out->Give(toResult(nullptr, err));
  }
}

asio::awaitable<Result<std::pair<reusableConnPtr, bool>>> transportImpl::getReusableConn(const CancellationPtr& ctx) {
  const std::size_t cap = t->o.MaxConns > 0 ? static_cast<std::size_t>(t->o.MaxConns) : 0;
  for (;;) {
    base::FirstResultPtr<bool> wait;
    {
      std::lock_guard lk(m);
      if (closed) co_return base::Fail(ErrTransportClosed());
      while (!idledReusableConns.empty()) {
        reusableConnPtr rc = std::move(idledReusableConns.back());
        idledReusableConns.pop_back();
        if (rc->stopIdle()) co_return std::pair{std::move(rc), true};
        rc->closeWithErr(ErrIdleTimeout());
        reusableConns.erase(rc);
      }
      if (cap == 0 || reusableConns.size() + reusableDialing < cap) {
        ++reusableDialing;
      } else {
        wait = base::FirstResult<bool>::Make();
        reusableWaiters.push_back(wait);
      }
    }
    if (!wait) break;
    // Woken when a connection went idle or away; the loop then takes it or dials in its place.
    if (auto w = co_await wait->Wait(ctx); !w) co_return base::Fail(std::move(w.error()));
  }

  // A DialFunc that throws gives its place back too.
  struct dialPlace {
    transportImpl& ti;
    bool held = true;
    ~dialPlace() {
      if (!held) return;
      std::lock_guard lk(ti.m);
      --ti.reusableDialing;
      ti.wakeReusableWaiter();
    }
  } place{*this};
  auto dctx = Cancellation::WithTimeout(t->ex, Cancellation::Background(), t->dialTimeout());
  auto dr = co_await t->o.DialFunc(dctx);
  dctx->Cancel();
  reusableConnPtr rc;
  {
    std::lock_guard lk(m);
    place.held = false;
    --reusableDialing;
    if (dr && !closed) {
      rc = std::make_shared<reusableConn>(t, std::move(*dr));
      reusableConns.insert(rc);
    } else {
      wakeReusableWaiter();  // the place this dial held is free again
    }
  }
  if (!dr) co_return base::Fail(dr.error());
  if (!rc) {
    // Close() has run while dialling; do not leave a connection behind it.
    closeInBackground(t->ex, std::move(*dr));
    co_return base::Fail(ErrTransportClosed());
  }
  co_return std::pair{std::move(rc), false};
}

void transportImpl::wakeReusableWaiter() {
  while (!reusableWaiters.empty()) {
    auto w = std::move(reusableWaiters.front());
    reusableWaiters.pop_front();
    // One that gave up (its context ended) takes nothing: the next one is woken instead. The wake
    // is queued, so giving under the lock is safe.
    if (w->Give(true)) return;
  }
}

void transportImpl::releaseReusableConn(const reusableConnPtr& rc, bool dead) {
  if (dead) {
    rc->closeWithErr(ErrDeadConnection());
    std::lock_guard lk(m);
    reusableConns.erase(rc);
    wakeReusableWaiter();
    return;
  }
  std::lock_guard lk(m);
  // Close() may have closed and forgotten it while the exchange ran.
  if (closed || rc->isClosed()) return;
  rc->startIdle();
  idledReusableConns.push_back(rc);
  wakeReusableWaiter();
}

}  // namespace tarnwick::upstream::transport_detail
