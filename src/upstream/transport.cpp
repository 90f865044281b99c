#include "upstream/transport.h"

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/recycle.h"
#include "base/spin_mutex.h"
#include "dns/answer_check.h"
#include "dns/wire/pack.h"
#include "dns/wire/send_batch.h"
#include "pool/pool.h"
#include "upstream/query_ids.h"

namespace tarnwick::upstream {

const base::Error& ErrEOL() {
  static const base::Error e = base::Error::New("end of life");
  return e;
}
const base::Error& ErrTransportClosed() {
  static const base::Error e = base::Error::New("transport has been closed");
  return e;
}
const base::Error& ErrIdleTimeout() {
  static const base::Error e = base::Error::New("idle timeout");
  return e;
}
const base::Error& ErrDeadConnection() {
  static const base::Error e = base::Error::New("dead connection");
  return e;
}
const base::Error& ErrMismatchedAnswer() {
  static const base::Error e = base::Error::New("answer does not match its query");
  return e;
}

namespace {
std::atomic<std::uint64_t> rejectedAnswers{0};
}  // namespace

std::uint64_t RejectedAnswers() { return rejectedAnswers.load(std::memory_order_relaxed); }

void NoteRejectedAnswer(const log::Logger& logger, std::string_view reason, const dns::Name* qname) {
  rejectedAnswers.fetch_add(1, std::memory_order_relaxed);
  static log::RateLimit limit;
  if (std::uint64_t held; logger.Enabled(log::Level::Debug) && limit.Allow(held)) {
    logger.Debug(
        "upstream answer rejected",
        {log::String("reason", reason), qname ? log::Stringer("qname", *qname) : log::Field{}, log::Suppressed(held)});
  }
}

base::Error MismatchedAnswer(const char* reason) { return base::Wrapf(ErrMismatchedAnswer(), "{}: ", reason); }

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::Cancellation;
using base::CancellationPtr;
using base::Clock;
using base::Error;
using base::Result;
using boost::system::error_code;

constexpr Clock::duration kDefaultDialTimeout = 5s;
constexpr Clock::duration kDefaultIdleTimeout = 10s;
constexpr int kDefaultMaxConns = 2;
constexpr std::uint16_t kDefaultMaxQueryPerConn = 65535;
constexpr Clock::duration kPipelineDialTimeout = 5s;
constexpr Clock::duration kPipelineWriteTimeout = 1s;
constexpr Clock::duration kPipelineReadTimeout = 5s;  // while queries are in flight
constexpr Clock::duration kReusableExchangeTimeout = 5s;
constexpr Clock::duration kNoReuseTimeout = 5s;  // when the caller's context has no deadline
constexpr int kMaxPipelineRetries = 3;

// Serial numbers of pipelined connections, shared by every transport; used in log lines only.
std::atomic<std::uint32_t> connIdCounter{0};

struct result {
  dns::MsgPtr m;
  Error err;
};

// One exchange's result: the first of the answer, the connection's close and the caller's end
// wins, later ones are dropped, and the waiter needs one wait and no race of several awaitables.
// A result given on the waiter's own thread (the usual case: the connection's read task runs on the
// exchange's executor) resumes the waiter at once instead of through the scheduler's queue. The
// wait is ended only by a result; the caller's context ending is one (see ctxWatch).
class resultSlot {
 public:
  explicit resultSlot(const asio::any_io_executor& ex) : ex_(ex) {}

  bool try_send(result r) {
    asio::any_completion_handler<void(result)> h;
    {
      std::lock_guard lk(mu_);
      if (given_) return false;
      given_ = true;
      if (!h_) {
        r_ = std::move(r);
        return true;
      }
      h.swap(h_);  // (this Asio's move assignment recurses without end)
    }
    // On the waiter's own thread the handler runs at once, as dispatch would run it, without
    // wrapping it for a type-erased executor first.
    if (waiterIo_ && waiterIo_->running_in_this_thread()) {
      std::move(h)(std::move(r));
      return true;
    }
    auto ex = asio::get_associated_executor(h, ex_);
    asio::dispatch(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    return true;
  }

  // Once per slot.
  template <typename Token>
  auto async_receive(Token&& token) {
    // The stored handler's memory comes from the thread's recycling cache, not the heap.
    auto bound = asio::bind_allocator(asio::recycling_allocator<void>(), std::forward<Token>(token));
    return asio::async_initiate<decltype(bound), void(result)>(
        [this](auto handler) {
          // Read from the handler's own type: the type-erased handler's executor is wrapped once
          // more (and allocated) on every lookup.
          const auto hex = asio::get_associated_executor(handler, ex_);
          const auto* io = hex.template target<asio::io_context::executor_type>();
          std::unique_lock lk(mu_);
          if (!given_) {
            if (io) waiterIo_ = *io;
            asio::any_completion_handler<void(result)>(std::move(handler)).swap(h_);
            return;
          }
          lk.unlock();
          // Never inline from the initiation itself.
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [h = std::move(handler), r = std::move(r_)]() mutable { std::move(h)(std::move(r)); });
        },
        bound);
  }

 private:
  const asio::any_io_executor ex_;
  base::SpinMutex mu_;
  bool given_ = false;
  result r_;
  asio::any_completion_handler<void(result)> h_;
  // The waiter's executor when it is a plain io_context's (set with h_).
  std::optional<asio::io_context::executor_type> waiterIo_;
};
using resultSlotPtr = std::shared_ptr<resultSlot>;

// While alive, the end of ctx posts its error to q. Lives in the waiting coroutine's frame, so a
// wait costs no coroutine of its own.
class ctxWatch {
 public:
  ctxWatch(const CancellationPtr& ctx, const resultSlotPtr& q)
      : sub_(ctx->OnDone([q](const Error& e) {
          q->try_send(result{nullptr, e});
        })) {}

 private:
  Cancellation::Subscription sub_;
};

// A result without a message is a failure; a connection closed without a reason still fails.
Result<dns::MsgPtr> toResult(result r) {
  if (r.err) return base::Fail(std::move(r.err));
  if (!r.m) return base::Fail(Error::New("connection closed"));
  return std::move(r.m);
}

asio::awaitable<Result<dns::MsgPtr>> failNow(Error e) { co_return base::Fail(std::move(e)); }

// What connections need of their transport. Held by shared_ptr so that connection tasks never keep
// the transport itself alive.
struct settings {
  asio::any_io_executor ex;
  TransportOpts o;

  Clock::duration dialTimeout() const { return o.DialTimeout > 0ns ? o.DialTimeout : kDefaultDialTimeout; }
  Clock::duration idleTimeout() const { return o.IdleTimeout > 0ns ? o.IdleTimeout : kDefaultIdleTimeout; }
  int maxConns() const { return o.MaxConns > 0 ? o.MaxConns : kDefaultMaxConns; }
  std::uint16_t maxQueryPerConn() const { return o.MaxQueryPerConn > 0 ? o.MaxQueryPerConn : kDefaultMaxQueryPerConn; }
  const log::Logger& logger() const { return o.Logger; }
};
using settingsPtr = std::shared_ptr<const settings>;

Clock::time_point getContextDeadline(const CancellationPtr& ctx, Clock::duration d) {
  if (auto dl = ctx->Deadline()) return *dl;
  return Clock::now() + d;
}

void closeInBackground(const asio::any_io_executor& ex, dns::ConnPtr c) {
  asio::post(ex, [c = std::move(c)] { c->Close(); });
}

// ---------------------------------------------------------------------------------------------
// Pipelined connections.

class pipelineConn : public std::enable_shared_from_this<pipelineConn> {
 public:
  explicit pipelineConn(settingsPtr t)
      : connId(connIdCounter.fetch_add(1, std::memory_order_relaxed) + 1), t(std::move(t)) {}

  // Starts the connection's own task (dial, then read loop). Never call it under the transport lock:
  // the task may begin running inline.
  void start() { asio::co_spawn(t->ex, run(shared_from_this()), asio::detached); }

  struct queueId {
    std::uint16_t id = 0;
    resultSlotPtr q;
    bool eol = false;
  };

  // The query must outlive its id's registration: its exchange holds both (idHold).
  queueId acquireQueueId(const dns::Msg& query) {
    auto q = std::allocate_shared<resultSlot>(base::Recycling<resultSlot>{}, t->ex);
    std::unique_lock lk(queueMu);
    if (eol) log::Fatal("invalid acquireQueueId() call, qid overflowed");
    const std::uint16_t n = ++accumulateId;
    if (n >= t->maxQueryPerConn()) eol = true;
    const std::uint16_t id = idOrder.Id(n);
    queue.emplace(id, waiter{q, &query});
    return {id, std::move(q), eol};
  }

  std::size_t queueLen() const {
    std::lock_guard lk(queueMu);
    return queue.size();
  }

  bool isClosed() const { return closeNotify.Fired(); }

  void closeWithErr(const Error& reason) {
    {
      std::lock_guard lk(connMu);
      if (closed) return;
      closed = true;
      closeErr = reason;
      closeNotify.Fire();
      if (c) closeInBackground(t->ex, c);
    }
    {
      // Wake the queries in flight. One registered after this walk finds closeNotify fired before
      // it waits. A woken query may run at once on this thread and release its id, so the slots
      // are collected under the lock and woken after it.
      std::vector<resultSlotPtr> inFlight;
      {
        std::lock_guard lk(queueMu);
        inFlight.reserve(queue.size());
        for (auto& [id, w] : queue) inFlight.push_back(w.slot);
      }
      for (auto& q : inFlight) q->try_send(result{nullptr, reason});
    }
    t->logger().Debug("connection closed", {log::Uint("id", connId), log::Err(reason)});
  }

  // The steps of one exchange on this connection. The transport's exchange coroutine runs them, so
  // that a pipelined query costs that one coroutine frame: wait for the dial while it has not
  // finished, send, then wait for the result slot. The id is released on every way out (idHold).
  struct idHold {
    pipelineConn& pc;
    std::uint16_t id;
    ~idHold() { pc.releaseId(id); }
  };

  bool dialPending() const { return !closeNotify.Fired() && !dialFinishedNotify.Fired(); }

  // The end of ctx or the close of the connection, whichever came first; nothing once dialled.
  asio::awaitable<Error> waitDial(const CancellationPtr& ctx) {
    auto w = co_await (ctx->Wait() || closeNotify.Wait() || dialFinishedNotify.Wait());
    if (w.index() == 0) co_return ctx->Err();
    if (w.index() == 1) co_return getCloseErr();
    co_return Error{};
  }

  // A query being sent: its wire form with this connection's id patched in (no copy of the
  // message), or, for a plain WriteFunc, a copy with the id set.
  struct sending {
    dns::Packed packed;
    std::optional<dns::Msg> qc;
    bool pending = false;  // the write has to wait: finishSend does it
  };

  // Sends q with id when that needs no wait; an error closes the connection.
  Error send(const dns::Msg& q, std::uint16_t id, sending& s) {
    if (closeNotify.Fired()) return getCloseErr();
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

  asio::awaitable<Error> finishSend(sending& s) {
    dns::MsgWrite wr;
    if (t->o.WriteRawFunc) {
      wr = co_await t->o.WriteRawFunc(*c, s.packed.bytes);
    } else {
      wr = co_await t->o.WriteFunc(*c, *s.qc);
    }
    if (wr.err) co_return writeFailed(wr.err);
    co_return Error{};
  }

 private:
  // The first reason wins: when the connection was already closed, that reason is the news.
  Error writeFailed(const Error& err) {
    closeWithErr(err);
    return getCloseErr();
  }

  Error getCloseErr() {
    std::lock_guard lk(connMu);
    return closeErr;
  }

  void releaseId(std::uint16_t id) {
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

  static asio::awaitable<void> run(std::shared_ptr<pipelineConn> self) {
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
      self->dialFinishedNotify.Fire();
    }
    co_await self->readLoop(conn);
  }

  asio::awaitable<void> readLoop(dns::ConnPtr conn) {
    conn->SetReadDeadline(Clock::now() + kPipelineReadTimeout);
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

  // Hands an answer to its query; how many queries are still in flight.
  std::size_t deliver(dns::Conn& conn, dns::MsgPtr m) {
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
    if (rq) rq->try_send(mismatch ? result{nullptr, MismatchedAnswer(mismatch)} : result{std::move(m), {}});
    if (remain == 0) {
      conn.SetReadDeadline(Clock::now() + t->idleTimeout());
      atomicReadDdlOnce.store(true, std::memory_order_release);
    } else {
      conn.SetReadDeadline(Clock::now() + kPipelineReadTimeout);
    }
    return remain;
  }

  const std::uint32_t connId;
  const settingsPtr t;

  // Every holder is brief, so a spin lock, not a reader-writer lock (which costs twice as much).
  mutable base::SpinMutex queueMu;  // guards accumulateId, eol, queue
  std::uint16_t accumulateId = 0;   // how many ids this connection has handed out
  const QueryIdOrder idOrder;
  bool eol = false;
  struct waiter {
    resultSlotPtr slot;
    const dns::Msg* query;  // what the answer is checked against
  };
  // Open addressing: registering a query costs no allocation once the table has grown.
  boost::unordered_flat_map<std::uint16_t, waiter> queue;

  base::SpinMutex connMu;  // guards closed (the once-guard of closeWithErr), closeErr, and c until dialed
  base::Signal dialFinishedNotify;
  dns::ConnPtr c;  // set once, before dialFinishedNotify fires
  bool closed = false;
  base::Signal closeNotify;
  Error closeErr;

  // Armed by the read loop when the connection falls idle; the next query disarms it and moves the
  // read deadline back to the in-flight limit.
  std::atomic<bool> atomicReadDdlOnce{false};
};

using pipelineConnPtr = std::shared_ptr<pipelineConn>;

// ---------------------------------------------------------------------------------------------
// Reusable connections.

class reusableConn : public std::enable_shared_from_this<reusableConn> {
 public:
  reusableConn(settingsPtr t, dns::ConnPtr c) : t(std::move(t)), c(std::move(c)) {}

  bool stopIdle() {
    std::lock_guard lk(m);
    if (closed) return false;
    if (idleTimeoutTimer) return idleTimeoutTimer->cancel() > 0;  // 0: it has fired already
    return true;
  }

  void startIdle() {
    std::lock_guard lk(m);
    if (closed) return;
    if (!idleTimeoutTimer) idleTimeoutTimer = std::make_unique<asio::steady_timer>(t->ex);
    idleTimeoutTimer->expires_after(t->idleTimeout());
    idleTimeoutTimer->async_wait([w = weak_from_this()](const error_code& ec) {
      if (ec) return;
      if (auto self = w.lock()) self->closeWithErr(ErrIdleTimeout());
    });
  }

  void closeWithErr(const Error& reason) {
    std::lock_guard lk(m);
    if (closed) return;
    if (idleTimeoutTimer) idleTimeoutTimer->cancel();
    closeInBackground(t->ex, c);
    closed = true;
    closeErr = reason;
  }

  bool isClosed() {
    std::lock_guard lk(m);
    return closed;
  }

  // Runs only in the exchange task that holds the connection, so it needs no lock.
  // An answer that does not match q is dropped (and the next one read, within the deadline) when
  // the transport drops them; otherwise it is returned with its reason in mismatch.
  asio::awaitable<dns::MsgRead> exchange(const dns::Msg& q, const char*& mismatch) {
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

 private:
  const settingsPtr t;
  const dns::ConnPtr c;
  base::SpinMutex m;  // guards closed, closeErr, idleTimeoutTimer
  bool closed = false;
  Error closeErr;
  std::unique_ptr<asio::steady_timer> idleTimeoutTimer;
};

using reusableConnPtr = std::shared_ptr<reusableConn>;

// ---------------------------------------------------------------------------------------------

// The reader of a single-use exchange; ends when the read returns (closing the connection ends it).
// It may outlive the exchange, so the exchange checks what it read.
asio::awaitable<void> readOne(settingsPtr t, dns::ConnPtr conn, resultSlotPtr out) {
  auto r = co_await t->o.ReadFunc(*conn);
  out->try_send(result{std::move(r.msg), std::move(r.err)});
}

class transportImpl final : public Transport, public std::enable_shared_from_this<transportImpl> {
 public:
  explicit transportImpl(settingsPtr s) : t(std::move(s)) {}
  ~transportImpl() override { Close(); }

  // Not a coroutine itself: it hands back the chosen mode's coroutine, one frame less per query.
  asio::awaitable<Result<dns::MsgPtr>> ExchangeContext(const CancellationPtr& ctx, const dns::Msg& q) override {
    if (isClosed()) return failNow(ErrTransportClosed());
    if (t->o.IdleTimeout < 0ns) return exchangeWithoutConnReuse(ctx, q);
    if (t->o.EnablePipeline) return exchangeWithPipelineConn(ctx, q);
    return exchangeWithReusableConn(ctx, q);
  }

  void CloseIdleConnections() override {
    std::lock_guard lk(m);
    std::erase_if(pipelineConns, [](const pipelineConnPtr& pc) {
      if (pc->queueLen() > 0) return false;
      pc->closeWithErr(ErrEOL());
      return true;
    });
    for (auto& rc : idledReusableConns) {
      rc->closeWithErr(ErrEOL());
      // Nothing would ever take a closed connection out of the set of all connections otherwise.
      reusableConns.erase(rc);
    }
    idledReusableConns.clear();
  }

  Error Close() override {
    std::lock_guard lk(m);
    closed = true;
    for (auto& pc : pipelineConns) pc->closeWithErr(ErrTransportClosed());
    pipelineConns.clear();
    for (auto& rc : reusableConns) rc->closeWithErr(ErrTransportClosed());
    reusableConns.clear();
    idledReusableConns.clear();
    return {};
  }

  Counts ConnCounts() const override {
    std::lock_guard lk(m);
    return {pipelineConns.size(), idledReusableConns.size(), reusableConns.size()};
  }

 private:
  bool isClosed() const { return closed.load(std::memory_order_acquire); }

  // --- no reuse ---

  asio::awaitable<Result<dns::MsgPtr>> exchangeWithoutConnReuse(const CancellationPtr& ctx, const dns::Msg& q) {
    auto dr = co_await t->o.DialFunc(ctx);
    if (!dr) co_return base::Fail(dr.error());
    dns::ConnPtr conn = std::move(*dr);
    struct closer {
      dns::Conn& c;
      ~closer() { c.Close(); }
    } closeOnExit{*conn};

    conn->SetDeadline(getContextDeadline(ctx, kNoReuseTimeout));
    auto wr = co_await t->o.WriteFunc(*conn, q);
    if (wr.err) co_return base::Fail(wr.err);

    // Bounded by the connection's deadline and the caller's context.
    for (;;) {
      auto rq = std::allocate_shared<resultSlot>(base::Recycling<resultSlot>{}, t->ex);
      asio::co_spawn(t->ex, readOne(t, conn, rq), asio::detached);
      ctxWatch watch(ctx, rq);
      auto r = toResult(co_await rq->async_receive(asio::use_awaitable));
      if (!r) co_return r;
      const char* mismatch = dns::AnswerMismatch(q, **r);
      if (!mismatch) co_return r;
      NoteRejectedAnswer(t->logger(), mismatch, q);
      if (!t->o.DropMismatchedAnswers) co_return base::Fail(MismatchedAnswer(mismatch));
    }
  }

  // --- reusable ---

  asio::awaitable<Result<dns::MsgPtr>> exchangeWithReusableConn(const CancellationPtr& ctx, const dns::Msg& q) {
    auto rq = std::allocate_shared<resultSlot>(base::Recycling<resultSlot>{}, t->ex);
    // The task may outlive this call (when the caller's context ends first), so it owns a copy.
    asio::co_spawn(t->ex, reusableExchangeTask(shared_from_this(), ctx, std::make_shared<const dns::Msg>(q), rq),
                   asio::detached);
    ctxWatch watch(ctx, rq);
    co_return toResult(co_await rq->async_receive(asio::use_awaitable));
  }

  static asio::awaitable<void> reusableExchangeTask(std::shared_ptr<transportImpl> self, CancellationPtr ctx,
                                                    std::shared_ptr<const dns::Msg> q, resultSlotPtr out) {
    while (!ctx->Done()) {
      auto g = co_await self->getReusableConn();
      if (!g) {
        out->try_send(result{nullptr, g.error()});
        co_return;
      }
      auto [rc, fromPool] = std::move(*g);
      const char* mismatch = nullptr;
      auto r = co_await rc->exchange(*q, mismatch);
      if (r.err || !r.msg) {
        self->releaseReusableConn(rc, true);
        if (fromPool) continue;  // a stale idle connection: move on silently
        out->try_send(result{nullptr, r.err ? r.err : Error::New("no message read")});
        co_return;
      }
      if (mismatch) {
        // What the stream carries next may belong to nobody: the connection is not reused.
        self->releaseReusableConn(rc, true);
        out->try_send(result{nullptr, MismatchedAnswer(mismatch)});
        co_return;
      }
      self->releaseReusableConn(rc, false);
      out->try_send(result{std::move(r.msg), {}});
      co_return;
    }
  }

  asio::awaitable<Result<std::pair<reusableConnPtr, bool>>> getReusableConn() {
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
    }

    auto dctx = Cancellation::WithTimeout(t->ex, Cancellation::Background(), t->dialTimeout());
    auto dr = co_await t->o.DialFunc(dctx);
    dctx->Cancel();
    if (!dr) co_return base::Fail(dr.error());
    auto rc = std::make_shared<reusableConn>(t, std::move(*dr));
    {
      std::lock_guard lk(m);
      if (closed) {
        // Close() has run while dialling; do not leave a connection behind it.
        rc->closeWithErr(ErrTransportClosed());
        co_return base::Fail(ErrTransportClosed());
      }
      reusableConns.insert(rc);
    }
    co_return std::pair{std::move(rc), false};
  }

  void releaseReusableConn(const reusableConnPtr& rc, bool dead) {
    if (dead) {
      rc->closeWithErr(ErrDeadConnection());
      std::lock_guard lk(m);
      reusableConns.erase(rc);
      return;
    }
    std::lock_guard lk(m);
    // Close() may have closed and forgotten it while the exchange ran.
    if (closed || rc->isClosed()) return;
    rc->startIdle();
    idledReusableConns.push_back(rc);
  }

  // --- pipelined ---

  struct pick {
    pipelineConnPtr conn;
    bool isNew = false;
    std::uint16_t id = 0;
    resultSlotPtr q;
  };

  asio::awaitable<Result<dns::MsgPtr>> exchangeWithPipelineConn(const CancellationPtr& ctx, const dns::Msg& q) {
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
          // The answer, the close reason or the context's end, whichever is posted first.
          const ctxWatch watch(ctx, p->q);
          r = toResult(co_await p->q->async_receive(asio::use_awaitable));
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

  Result<pick> getPipelineConn(const dns::Msg& q) {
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

  const settingsPtr t;

  mutable base::SpinMutex m;        // the transport lock; guards everything below
  std::atomic<bool> closed{false};  // written under m, read without it on each exchange
  std::vector<pipelineConnPtr> pipelineConns;
  std::vector<reusableConnPtr> idledReusableConns;
  std::unordered_set<reusableConnPtr> reusableConns;
};

}  // namespace

std::shared_ptr<Transport> Transport::New(asio::any_io_executor ex, TransportOpts opts) {
  if (!opts.DialFunc || !opts.WriteFunc || !opts.ReadFunc) {
    throw std::invalid_argument("transport needs DialFunc, WriteFunc and ReadFunc");
  }
  auto s = std::make_shared<settings>(settings{std::move(ex), std::move(opts)});
  return std::make_shared<transportImpl>(std::move(s));
}

}  // namespace tarnwick::upstream
