// What the parts of the transport share, private to it: the result slot an exchange waits on, the
// settings its connections read, the three connection modes' classes and the transport that picks
// a mode and holds the pools.
//
//   transport.cpp            the transport: the mode choice, closing the pools, the errors, New
//   transport_pipeline.cpp   pipelineConn and the pipelined exchange (picking a connection, retries)
//   transport_reusable.cpp   reusableConn and the reusable exchange (the idle pool's take and give)
//   transport_single.cpp     the single-use exchange
//
// A mode's exchange and its connection share one file, so that what a query runs on its way stays
// in one translation unit. The members marked inline are defined and used only in their mode's
// file. With one file and internal linkage the compiler inlined them where they are called (most
// are called once); with external linkage it keeps them apart unless told, so the few on the way
// of every query (picking a pipelined connection, taking an id, sending, handing out an answer,
// arming the idle timer) are always_inline.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/first_result.h"
#include "base/spin_mutex.h"
#include "dns/msg.h"
#include "dns/wire/conn.h"
#include "dns/wire/pack.h"
#include "log/log.h"
#include "upstream/query_ids.h"
#include "upstream/transport.h"

namespace tarnwick::upstream::transport_detail {

using namespace std::chrono_literals;
using base::Cancellation;
using base::CancellationPtr;
using base::Clock;
using base::Error;
using base::Result;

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

// A message, or why there is none; a connection closed without a reason still fails.
inline Result<dns::MsgPtr> toResult(dns::MsgPtr m, Error err) {
  if (err) return base::Fail(std::move(err));
  if (!m) return base::Fail(Error::New("connection closed"));
  return m;
}

// One exchange's result: the first of the answer, the connection's close and the caller's end
// (its reason then the error) wins, later ones are dropped. The connection's read task usually
// runs on the exchange's own thread, so a result given there resumes the exchange at once rather
// than through the scheduler's queue: givers hold no lock when they give.
using resultSlot = base::FirstResult<Result<dns::MsgPtr>>;
using resultSlotPtr = resultSlot::Ptr;
inline resultSlotPtr newResultSlot() { return resultSlot::Make(1, base::Wake::Inline); }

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

inline void closeInBackground(const asio::any_io_executor& ex, dns::ConnPtr c) {
  asio::post(ex, [c = std::move(c)] { c->Close(); });
}

// A transport task (a connection's dial and read loop, a background exchange, a read) threw: logs
// it at error level, naming the upstream and the task, and returns the error its waiters get.
// Call it only inside a catch block. Nothing else would see it: the tasks are detached.
Error taskFailed(const settings& t, std::string_view task, log::Field detail = {});

// ---------------------------------------------------------------------------------------------
// Pipelined connections (transport_pipeline.cpp).

class pipelineConn : public std::enable_shared_from_this<pipelineConn> {
 public:
  inline explicit pipelineConn(settingsPtr t);

  // Starts the connection's own task (dial, then read loop). Never call it under the transport lock:
  // the task may begin running inline.
  inline void start();

  struct queueId {
    std::uint16_t id = 0;
    resultSlotPtr q;
    bool eol = false;
  };

  // The query must outlive its id's registration: its exchange holds both (idHold).
  [[gnu::always_inline]] inline queueId acquireQueueId(const dns::Msg& query);

  std::size_t queueLen() const {
    std::lock_guard lk(queueMu);
    return queue.size();
  }

  bool isClosed() const { return closeNotify->Done(); }

  void closeWithErr(const Error& reason);

  // The steps of one exchange on this connection. The transport's exchange coroutine runs them, so
  // that a pipelined query costs that one coroutine frame: wait for the dial while it has not
  // finished, send, then wait for the result slot. The id is released on every way out (idHold).
  struct idHold {
    pipelineConn& pc;
    std::uint16_t id;
    ~idHold() { pc.releaseId(id); }
  };

  bool dialPending() const { return !closeNotify->Done() && !dialFinishedNotify->Done(); }

  // The end of ctx or the close of the connection, whichever came first; nothing once dialled.
  inline asio::awaitable<Error> waitDial(const CancellationPtr& ctx);

  // A query being sent: its wire form with this connection's id patched in (no copy of the
  // message), or, for a plain WriteFunc, a copy with the id set.
  struct sending {
    dns::Packed packed;
    std::optional<dns::Msg> qc;
    bool pending = false;  // the write has to wait: finishSend does it
  };

  // Sends q with id when that needs no wait; an error closes the connection.
  [[gnu::always_inline]] inline Error send(const dns::Msg& q, std::uint16_t id, sending& s);

  inline asio::awaitable<Error> finishSend(sending& s);

 private:
  // The first reason wins: when the connection was already closed, that reason is the news.
  inline Error writeFailed(const Error& err);

  Error getCloseErr() {
    std::lock_guard lk(connMu);
    return closeErr;
  }

  void releaseId(std::uint16_t id);

  inline static asio::awaitable<void> run(std::shared_ptr<pipelineConn> self);
  inline asio::awaitable<void> readLoop(dns::ConnPtr conn);
  inline asio::awaitable<void> readFrames(dns::Conn& conn);

  // Hands an answer to its query; how many queries are still in flight.
  [[gnu::always_inline]] inline std::size_t deliver(dns::Conn& conn, dns::MsgPtr m);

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
  // One-shot signals, ended (Cancel) once: contexts, so that a wait can subscribe to them.
  const CancellationPtr dialFinishedNotify = Cancellation::Background();
  dns::ConnPtr c;  // set once, before dialFinishedNotify ends
  bool closed = false;
  const CancellationPtr closeNotify = Cancellation::Background();
  Error closeErr;

  // Armed by the read loop when the connection falls idle; the next query disarms it and moves the
  // read deadline back to the in-flight limit.
  std::atomic<bool> atomicReadDdlOnce{false};
};

using pipelineConnPtr = std::shared_ptr<pipelineConn>;

// ---------------------------------------------------------------------------------------------
// Reusable connections (transport_reusable.cpp).

class reusableConn : public std::enable_shared_from_this<reusableConn> {
 public:
  reusableConn(settingsPtr t, dns::ConnPtr c) : t(std::move(t)), c(std::move(c)) {}

  inline bool stopIdle();
  [[gnu::always_inline]] inline void startIdle();
  void closeWithErr(const Error& reason);

  bool isClosed() {
    std::lock_guard lk(m);
    return closed;
  }

  // Runs only in the exchange task that holds the connection, so it needs no lock.
  // An answer that does not match q is dropped (and the next one read, within the deadline) when
  // the transport drops them; otherwise it is returned with its reason in mismatch.
  inline asio::awaitable<dns::MsgRead> exchange(const dns::Msg& q, const char*& mismatch);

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
// The transport (transport.cpp); each mode's exchange is defined in that mode's file.

class transportImpl final : public Transport, public std::enable_shared_from_this<transportImpl> {
 public:
  explicit transportImpl(settingsPtr s) : t(std::move(s)) {}
  ~transportImpl() override { Close(); }

  asio::awaitable<Result<dns::MsgPtr>> ExchangeContext(const CancellationPtr& ctx, const dns::Msg& q) override;
  void CloseIdleConnections() override;
  Error Close() override;

  // Sizes of the connection sets, for the unit tests (which include this header): pipelined
  // connections that accept new queries, idle reusable connections, all open reusable connections.
  struct Counts {
    std::size_t pipeline = 0, idleReusable = 0, reusable = 0;
  };
  Counts connCounts() const {
    std::lock_guard lk(m);
    return {pipelineConns.size(), idledReusableConns.size(), reusableConns.size()};
  }

 private:
  bool isClosed() const { return closed.load(std::memory_order_acquire); }

  // --- no reuse (transport_single.cpp) ---

  asio::awaitable<Result<dns::MsgPtr>> exchangeWithoutConnReuse(const CancellationPtr& ctx, const dns::Msg& q);

  // --- reusable (transport_reusable.cpp) ---

  asio::awaitable<Result<dns::MsgPtr>> exchangeWithReusableConn(const CancellationPtr& ctx, const dns::Msg& q);
  inline static asio::awaitable<void> reusableExchangeTask(std::shared_ptr<transportImpl> self, CancellationPtr ctx,
                                                           std::shared_ptr<const dns::Msg> q, resultSlotPtr out);
  inline asio::awaitable<Result<std::pair<reusableConnPtr, bool>>> getReusableConn(const CancellationPtr& ctx);
  inline void releaseReusableConn(const reusableConnPtr& rc, bool dead);
  // Wakes the first exchange still waiting for room under MaxConns. Called under m.
  void wakeReusableWaiter();
  // Wakes every one of them (closing): each looks again. Called under m.
  void wakeAllReusableWaiters();

  // --- pipelined (transport_pipeline.cpp) ---

  struct pick {
    pipelineConnPtr conn;
    bool isNew = false;
    std::uint16_t id = 0;
    resultSlotPtr q;
  };

  asio::awaitable<Result<dns::MsgPtr>> exchangeWithPipelineConn(const CancellationPtr& ctx, const dns::Msg& q);
  [[gnu::always_inline]] inline Result<pick> getPipelineConn(const dns::Msg& q);

  const settingsPtr t;

  mutable base::SpinMutex m;        // the transport lock; guards everything below
  std::atomic<bool> closed{false};  // written under m, read without it on each exchange
  std::vector<pipelineConnPtr> pipelineConns;
  std::vector<reusableConnPtr> idledReusableConns;
  std::unordered_set<reusableConnPtr> reusableConns;
  // With MaxConns set, reusable connections open and being dialled are at most MaxConns; the
  // exchanges beyond wait here, first come first served, for one to go idle or away.
  std::size_t reusableDialing = 0;
  std::deque<base::FirstResultPtr<bool>> reusableWaiters;
};

}  // namespace tarnwick::upstream::transport_detail
