// Pipelined connections: many queries in flight on one connection, told apart by the id each gets
// on it; and the pipelined exchange, which picks a connection and retries on an older one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/answer_check.h"
#include "dns/wire/frame_reader.h"
#include "dns/wire/send_batch.h"
#include "dns/wire/wire.h"
#include "upstream/transport_impl.h"

namespace tarnwick::upstream::transport_detail {

namespace {
// Serial numbers of pipelined connections, shared by every transport; used in log lines only.
std::atomic<std::uint32_t> connIdCounter{0};
}  // namespace

pipelineConn::pipelineConn(settingsPtr t)
    : connId(connIdCounter.fetch_add(1, std::memory_order_relaxed) + 1), t(std::move(t)) {}

// run catches what it throws itself.
void pipelineConn::start() { asio::co_spawn(t->ex, run(shared_from_this()), asio::detached); }

pipelineConn::queueId pipelineConn::acquireQueueId(const dns::Msg& query) {
  auto q = newResultSlot();
  std::unique_lock lk(queueMu);
  if (eol) log::Fatal("invalid acquireQueueId() call, qid overflowed");
  const std::uint16_t n = ++accumulateId;
  if (n >= t->maxQueryPerConn()) eol = true;
  const std::uint16_t id = idOrder.Id(n);
  queue.emplace(id, waiter{q, &query});
  return {id, std::move(q), eol};
}

void pipelineConn::closeWithErr(const Error& reason) {
  {
    std::lock_guard lk(connMu);
    if (closed) return;
    closed = true;
    closeErr = reason;
    closeNotify->Cancel();
    if (c) closeInBackground(t->ex, c);
  }
  {
    // Wake the queries in flight. One registered after this walk finds closeNotify ended before
    // it waits. A woken query may run at once on this thread and release its id, so the slots
    // are collected under the lock and woken after it.
    std::vector<resultSlotPtr> inFlight;
    {
      std::lock_guard lk(queueMu);
      inFlight.reserve(queue.size());
      for (auto& [id, w] : queue) inFlight.push_back(w.slot);
    }
    for (auto& q : inFlight) q->Give(toResult(nullptr, reason));
  }
  t->logger().Debug("connection closed", {log::Uint("id", connId), log::Err(reason)});
}

asio::awaitable<Error> pipelineConn::waitDial(const CancellationPtr& ctx) {
  // Either signal decides the wait; a signal that has already ended decides it at once.
  auto slot = base::FirstResult<bool>::Make();
  const auto onDialed = dialFinishedNotify->OnDone([slot](const Error&) { slot->Give(true); });
  const auto onClosed = closeNotify->OnDone([slot](const Error&) { slot->Give(true); });
  if (auto w = co_await slot->Wait(ctx); !w) co_return std::move(w.error());
  if (closeNotify->Done()) co_return getCloseErr();
  co_return Error{};
}

Error pipelineConn::send(const dns::Msg& q, std::uint16_t id, sending& s) {
  if (closeNotify->Done()) return getCloseErr();
  if (t->o.WriteRawFunc) {
    auto p = dns::PackBuffer(q);
    if (!p) return p.error();
    s.packed = std::move(*p);
    auto* b = const_cast<std::uint8_t*>(s.packed.bytes.data());  // our own buffer or spill
    b[0] = static_cast<std::uint8_t>(id >> 8);
    b[1] = static_cast<std::uint8_t>(id);
  } else {
    s.qc.emplace(q);
    s.qc->hdr.id = id;
  }
  // Set once, before the dial's signal fired, and never changed: no lock needed to read it.
  const dns::ConnPtr& conn = c;
  conn->SetWriteDeadline(Clock::now() + kPipelineWriteTimeout);
  // First write after an idle period: bring the read deadline back from the idle timeout.
  if (atomicReadDdlOnce.exchange(false, std::memory_order_acq_rel)) {
    conn->SetReadDeadline(Clock::now() + kPipelineReadTimeout);
  }
  // A datagram goes out whole in one send that almost never has to wait. A stream has no such
  // path (its bytes need the frame only WriteRawFunc adds): TryWrite leaves it to the write.
  if (!t->o.WriteRawFunc) {
    s.pending = true;
    return {};
  }
  auto now = conn->TryWrite(s.packed.bytes);
  if (!now) {
    s.pending = true;
    return {};
  }
  if (!*now) return writeFailed(now->error());
  return {};
}

asio::awaitable<Error> pipelineConn::finishSend(sending& s) {
  dns::MsgWrite wr;
  if (t->o.WriteRawFunc) {
    wr = co_await t->o.WriteRawFunc(*c, s.packed.bytes);
  } else {
    wr = co_await t->o.WriteFunc(*c, *s.qc);
  }
  if (wr.err) co_return writeFailed(wr.err);
  co_return Error{};
}

Error pipelineConn::writeFailed(const Error& err) {
  closeWithErr(err);
  return getCloseErr();
}

void pipelineConn::releaseId(std::uint16_t id) {
  bool last = false;
  {
    std::unique_lock lk(queueMu);
    queue.erase(id);
    last = eol && queue.empty();
  }
  // With eol set no id is added any more, so closing after the lock is released is the same as
  // closing under it, and closeWithErr may take queueMu itself.
  if (last) closeWithErr(ErrEOL());
}

asio::awaitable<void> pipelineConn::run(std::shared_ptr<pipelineConn> self) {
  try {
    auto dctx = Cancellation::WithTimeout(self->t->ex, Cancellation::Background(), kPipelineDialTimeout);
    auto r = co_await self->t->o.DialFunc(dctx);
    dctx->Cancel();
    if (!r) {
      self->closeWithErr(r.error());
      co_return;
    }
    dns::ConnPtr conn = std::move(*r);
    {
      std::lock_guard lk(self->connMu);
      if (self->closed) {
        closeInBackground(self->t->ex, conn);
        co_return;
      }
      self->c = conn;
      self->dialFinishedNotify->Cancel();
    }
    co_await self->readLoop(conn);
  } catch (...) {
    // Left open, the connection would keep taking queries that nothing reads answers for.
    self->closeWithErr(taskFailed(*self->t, "pipelined connection", log::Uint("id", self->connId)));
  }
}

asio::awaitable<void> pipelineConn::readLoop(dns::ConnPtr conn) {
  conn->SetReadDeadline(Clock::now() + kPipelineReadTimeout);
  if (t->o.FramedStream) {
    co_await readFrames(*conn);
    co_return;
  }
  for (;;) {
    dns::MsgRead r = co_await t->o.ReadFunc(*conn);
    // The answers already queued behind this one are handed out in the same run; from the second
    // on, what their queries send meanwhile (answers to clients) goes out together when the run
    // ends. With no query left in flight no answer is due, and the loop waits at once rather
    // than read an empty socket first (the wait's own first read takes a datagram that came).
    std::optional<dns::SendBatchScope> batch;
    for (;;) {
      if (r.err || !r.msg) {
        closeWithErr(r.err ? r.err : Error::New("no message read"));
        co_return;
      }
      if (deliver(*conn, std::move(r.msg)) == 0) break;
      auto more = t->o.TryReadFunc ? t->o.TryReadFunc(*conn) : std::nullopt;
      if (!more) break;
      if (!batch) batch.emplace();
      r = std::move(*more);
    }
  }
}

// readLoop for a stream: the same runs of answers, cut from what each read brought.
asio::awaitable<void> pipelineConn::readFrames(dns::Conn& conn) {
  dns::FrameReader frames(conn);
  for (;;) {
    auto frame = co_await frames.Next();
    std::optional<dns::SendBatchScope> batch;
    for (;;) {
      if (!frame) {
        closeWithErr(frame.error());
        co_return;
      }
      auto m = dns::UnpackMsg(*frame);
      if (!m) {
        closeWithErr(m.error());
        co_return;
      }
      if (deliver(conn, std::move(*m)) == 0) break;
      auto more = frames.TryNext();
      if (!more) break;
      if (!batch) batch.emplace();
      frame = *more;
    }
  }
}

std::size_t pipelineConn::deliver(dns::Conn& conn, dns::MsgPtr m) {
  resultSlotPtr rq;
  const char* mismatch = nullptr;
  std::optional<dns::Name> qname;  // for the log line of a mismatch
  std::size_t remain = 0;
  {
    std::unique_lock lk(queueMu);
    if (auto it = queue.find(m->hdr.id); it != queue.end()) {
      // The query is alive while its id is registered: releasing the id takes this lock.
      const dns::Msg& q = *it->second.query;
      mismatch = dns::AnswerMismatch(q, *m, dns::IdCheck::Skip);
      // Copied only for the debug line: the query may end once the lock is released.
      if (mismatch && !q.question.empty() && t->logger().Enabled(log::Level::Debug)) qname = q.question[0].name;
      if (!mismatch || !t->o.DropMismatchedAnswers) {
        rq = std::move(it->second.slot);
        queue.erase(it);
      }
    }
    remain = queue.size();
  }
  // An id that is not registered (a late answer to a query that gave up, a stray or duplicate
  // message) is dropped; so is a mismatched answer when the transport drops them, and its query
  // keeps waiting.
  if (mismatch) NoteRejectedAnswer(t->logger(), mismatch, qname ? &*qname : nullptr);
  if (rq) {
    rq->Give(mismatch ? Result<dns::MsgPtr>(base::Fail(MismatchedAnswer(mismatch)))
                      : Result<dns::MsgPtr>(std::move(m)));
  }
  if (remain == 0) {
    conn.SetReadDeadline(Clock::now() + t->idleTimeout());
    atomicReadDdlOnce.store(true, std::memory_order_release);
  } else {
    conn.SetReadDeadline(Clock::now() + kPipelineReadTimeout);
  }
  return remain;
}

// ---------------------------------------------------------------------------------------------
// The pipelined exchange.

asio::awaitable<Result<dns::MsgPtr>> transportImpl::exchangeWithPipelineConn(const CancellationPtr& ctx,
                                                                             const dns::Msg& q) {
  int attempt = 0;
  while (!ctx->Done()) {
    auto p = getPipelineConn(q);
    if (!p) co_return base::Fail(p.error());
    Result<dns::MsgPtr> r = base::Fail(Error{});
    {
      pipelineConn& pc = *p->conn;
      const pipelineConn::idHold hold{pc, p->id};
      Error err;
      if (pc.dialPending()) err = co_await pc.waitDial(ctx);
      pipelineConn::sending s;
      if (!err) err = pc.send(q, p->id, s);
      if (!err && s.pending) err = co_await pc.finishSend(s);
      if (err) {
        r = base::Fail(std::move(err));
      } else {
        // The answer, the close reason or the context's end, whichever comes first.
        r = co_await p->q->Wait(ctx);
        if (r) (*r)->hdr.id = q.hdr.id;
      }
    }
    if (r) co_return r;
    // An upstream that answered another question would answer a retry the same way.
    if (r.error().Is(ErrMismatchedAnswer())) co_return r;
    if (p->isNew || ++attempt > kMaxPipelineRetries) co_return r;
    t->logger().Debug("retrying pipeline connection",
                      {log::NamedErr("previous_err", r.error()), log::Int("attempt", attempt)});
  }
  co_return base::Fail(ctx->Err());
}

Result<transportImpl::pick> transportImpl::getPipelineConn(const dns::Msg& q) {
  pick p;
  {
    std::lock_guard lk(m);
    // A retry may come after Close(); it must not open connections nobody will close.
    if (closed) return base::Fail(ErrTransportClosed());
    pipelineConnPtr found;
    // The first open connection takes the query, so the queries started together go out on one
    // socket (one sendmmsg for a batch of them, one wake-up of the upstream); the others take
    // over as it reaches the end of its ids. Closed members met on the way are dropped.
    while (!pipelineConns.empty()) {
      if (pipelineConns.front()->isClosed()) {
        pipelineConns.erase(pipelineConns.begin());
        continue;
      }
      found = pipelineConns.front();
      break;
    }
    if (!found || (found->queueLen() > 0 && pipelineConns.size() < static_cast<std::size_t>(t->maxConns()))) {
      found = std::make_shared<pipelineConn>(t);
      pipelineConns.push_back(found);
      p.isNew = true;
    }
    auto qid = found->acquireQueueId(q);
    if (qid.eol) std::erase(pipelineConns, found);
    p.conn = std::move(found);
    p.id = qid.id;
    p.q = std::move(qid.q);
  }
  if (p.isNew) p.conn->start();
  return p;
}

}  // namespace tarnwick::upstream::transport_detail
