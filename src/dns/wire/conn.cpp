#include "dns/wire/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/deadline_wheel.h"
#include "base/spin_mutex.h"
#include "dns/wire/ready_read.h"
#include "dns/wire/send_batch.h"
#include "log/log.h"
#include "pool/pool.h"

namespace tarnwick::dns {

asio::awaitable<Result<std::size_t>> Conn::WriteV(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> body) {
  if (body.empty()) co_return co_await Write(head);
  if (head.empty()) co_return co_await Write(body);
  auto buf = pool::GetBuf(head.size() + body.size());
  auto b = buf->Bytes();
  std::copy(head.begin(), head.end(), b.begin());
  std::copy(body.begin(), body.end(), b.begin() + static_cast<std::ptrdiff_t>(head.size()));
  co_return co_await Write(b);
}

namespace {

using boost::system::error_code;
using Rep = Clock::rep;
constexpr Rep kNoDeadline = Clock::time_point::max().time_since_epoch().count();

// One direction's deadline: the time (read without a lock on every operation) and the entry on
// the context's deadline wheel that cancels a pending operation when the time passes. The entry is
// armed lazily: moving the deadline later leaves it as it is, and when it fires early it re-arms
// itself for the current deadline, so setting a fresh deadline before every read costs one atomic
// store.
struct Direction {
  std::atomic<Rep> deadline{kNoDeadline};
  base::DeadlineWheel::Entry entry;  // guarded by the connection's mutex
  // When the entry fires; max when it is not armed. Written under the connection's mutex.
  std::atomic<Clock::time_point> armed{Clock::time_point::max()};

  bool Expired() const {
    const Rep d = deadline.load(std::memory_order_acquire);
    return d != kNoDeadline && Clock::now().time_since_epoch().count() >= d;
  }
};

template <typename Socket>
class SocketConn : public Conn, public DatagramSink, public std::enable_shared_from_this<SocketConn<Socket>> {
 public:
  explicit SocketConn(Socket sock) : sock_(std::move(sock)) {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = ep.address();
    // Synchronous writes below must never block a thread of the pool.
    sock_.non_blocking(true, ec);
    if constexpr (kDatagram) ready_.emplace(sock_);
  }

  ~SocketConn() override = default;

  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // Handed through, so that the choice costs no coroutine frame.
    if constexpr (kDatagram) {
      return readDatagram(buf);
    } else {
      return readAsync(buf);
    }
  }

  std::optional<Result<std::size_t>> TryRead(std::span<std::uint8_t> buf) override {
    if constexpr (!kDatagram) {
      return std::nullopt;
    } else {
      // After a run of reads that never waited, decline once: the caller goes through Read, which
      // yields, so that one busy socket cannot starve the rest of its thread.
      if (readsInARow_ >= kMaxReadsInARow) return std::nullopt;
      std::optional<Result<std::size_t>> r;
      if (dgram_.held()) {
        r = heldDatagram(buf);
      } else {
        r = tryDatagram(rd_, [&](error_code& ec) -> std::size_t {
          dgram_.buf = buf;
          if (dgram_.read(sock_.native_handle(), ec, 1 + datagramRead::kSpares) == ReadStatus::Empty) {
            ec = asio::error::would_block;
          }
          return ec ? 0 : dgram_.n;
        });
      }
      if (r && *r) {
        ++readsInARow_;
      } else {
        readsInARow_ = 0;
      }
      return r;
    }
  }

  std::optional<Result<std::size_t>> TryWrite(std::span<const std::uint8_t> buf) override {
    if constexpr (!kDatagram) {
      return std::nullopt;
    } else {
      // While the thread batches its sends, the datagram joins them (and counts as written): a
      // failure to send it later closes the connection with that error, as a failed send here would.
      if (SendBatchOpen()) {
        if (closed_.load(std::memory_order_acquire)) return base::Fail(closedErr());
        if (wd_.Expired()) return base::Fail(ErrTimeout());
        if (QueueDatagram(this->shared_from_this(), buf, nullptr, 0)) return buf.size();
      }
      return tryDatagram(wd_, [&](error_code& ec) { return sock_.send(asio::buffer(buf.data(), buf.size()), 0, ec); });
    }
  }

  int SendQueued(std::span<mmsghdr> msgs) override {
    std::lock_guard lk(mu_);
    // Dropped: whoever waits for their answers learns of the close from the connection's reader.
    if (closed_.load(std::memory_order_relaxed)) return static_cast<int>(msgs.size());
    const int n =
        ::sendmmsg(sock_.native_handle(), msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n >= 0 ? n : -errno;
  }

  void SendFailed(int e, std::span<const std::uint8_t> b, const sockaddr*, socklen_t) override {
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // The send buffer is full: the datagram waits for room, as a plain write would.
      asio::co_spawn(sock_.get_executor(),
                     retryWrite(this->shared_from_this(), std::vector<std::uint8_t>(b.begin(), b.end())),
                     asio::detached);
      return;
    }
    failWrite(mapError(error_code(e, boost::system::system_category())));
  }

  // One non-blocking operation in direction d, under the lock: its result, or empty when it would
  // have to wait.
  template <typename Op>
  std::optional<Result<std::size_t>> tryDatagram(const Direction& d, Op op) {
    if (closed_.load(std::memory_order_acquire)) return base::Fail(closedErr());
    if (d.Expired()) return base::Fail(ErrTimeout());
    error_code ec;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_.load(std::memory_order_relaxed)) return base::Fail(closedErr());
      n = op(ec);
    }
    if (!ec) return n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    return base::Fail(mapError(ec));
  }

  // A stream read (datagrams go through waitDatagram).
  asio::awaitable<Result<std::size_t>> readAsync(std::span<std::uint8_t> buf) {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) co_return base::Fail(closedErr());
      if (rd_.Expired()) co_return base::Fail(ErrTimeout());
      // The initiation holds a reference: the operation may complete, and its caller drop the
      // connection, on another thread before the lock below is released. (Passed as an argument:
      // g++ 12 destroys non-trivial lambda captures in a co_await expression twice.)
      auto self = this->shared_from_this();
      auto tok = asio::as_tuple(asio::use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
          [this](auto handler, std::span<std::uint8_t> b, std::shared_ptr<SocketConn>) {
            std::lock_guard lk(mu_);
            if (closed_.load(std::memory_order_relaxed) || rd_.Expired())
              return abort(std::move(handler), std::size_t{0});
            sock_.async_read_some(asio::buffer(b.data(), b.size()), std::move(handler));
          },
          tok, buf, self);
      if (!ec) co_return n;
      if (ec == asio::error::operation_aborted) {
        if (auto e = co_await abortReason(rd_)) co_return base::Fail(e);
        continue;  // the other direction's deadline cancelled the socket
      }
      co_return base::Fail(mapError(ec));
    }
  }

  // Datagrams already queued are taken at once with a non-blocking batch read (TryRead): under
  // load a connection's reader then costs one system call per few answers and no asynchronous
  // operation. An empty socket is waited on with a ReadyRead, which takes the datagram in the
  // reactor's operation and, once a read has emptied the socket, waits without another read.
  // Not a coroutine itself: the usual wait is waitDatagram's frame alone.
  asio::awaitable<Result<std::size_t>> readDatagram(std::span<std::uint8_t> buf) {
    if (readsInARow_ >= kMaxReadsInARow) return yieldThenRead(buf);
    return waitDatagram(buf);
  }

  asio::awaitable<Result<std::size_t>> yieldThenRead(std::span<std::uint8_t> buf) {
    readsInARow_ = 0;
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
    if (auto r = TryRead(buf)) co_return std::move(*r);
    co_return co_await waitDatagram(buf);
  }

  // Waits for a datagram and takes it in the same reactor operation (see datagramRead).
  asio::awaitable<Result<std::size_t>> waitDatagram(std::span<std::uint8_t> buf) {
    for (;;) {
      if (dgram_.held()) co_return heldDatagram(buf);
      if (closed_.load(std::memory_order_acquire)) co_return base::Fail(closedErr());
      if (rd_.Expired()) co_return base::Fail(ErrTimeout());
      dgram_.buf = buf;
      auto self = this->shared_from_this();  // as in readAsync
      auto tok = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await asio::async_initiate<decltype(tok), void(error_code)>(
          [this](auto handler, std::shared_ptr<SocketConn>) {
            std::lock_guard lk(mu_);
            if (closed_.load(std::memory_order_relaxed) || rd_.Expired()) return abort(std::move(handler));
            ready_->Start(std::move(handler), dgram_);
          },
          tok, self);
      if (!ec) co_return dgram_.n;
      if (ec == asio::error::operation_aborted) {
        if (auto e = co_await abortReason(rd_)) co_return base::Fail(e);
        continue;  // the other direction's deadline cancelled the socket
      }
      co_return base::Fail(mapError(ec));
    }
  }

  // The next datagram a batch read left in a spare, into buf; checked like a read of the socket.
  Result<std::size_t> heldDatagram(std::span<std::uint8_t> buf) {
    if (closed_.load(std::memory_order_acquire)) return base::Fail(closedErr());
    if (rd_.Expired()) return base::Fail(ErrTimeout());
    return dgram_.takeHeld(buf);
  }

  asio::awaitable<Result<std::size_t>> Write(std::span<const std::uint8_t> buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return base::Fail(closedErr());
    if (wd_.Expired()) co_return base::Fail(ErrTimeout());
    if constexpr (kDatagram) {
      // One datagram per call: a single send is atomic, so writers need no turn-taking.
      error_code ec;
      std::size_t n = 0;
      {
        std::lock_guard lk(mu_);
        if (closed_.load(std::memory_order_relaxed)) co_return base::Fail(closedErr());
        n = sock_.send(asio::buffer(buf.data(), buf.size()), 0, ec);
      }
      if (!ec) co_return n;
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return base::Fail(mapError(ec));
      co_return co_await writeRest(buf, 0);
    } else {
      co_return co_await writeStream(buf, {});
    }
  }

  asio::awaitable<Result<std::size_t>> WriteV(std::span<const std::uint8_t> head,
                                              std::span<const std::uint8_t> body) override {
    if constexpr (kDatagram) {
      co_return co_await Conn::WriteV(head, body);
    } else {
      if (closed_.load(std::memory_order_acquire)) co_return base::Fail(closedErr());
      if (wd_.Expired()) co_return base::Fail(ErrTimeout());
      co_return co_await writeStream(head, body);
    }
  }

  void SetReadDeadline(Clock::time_point t) override { setDeadline(rd_, t); }
  void SetWriteDeadline(Clock::time_point t) override { setDeadline(wd_, t); }

  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    error_code ec;
    if constexpr (!kDatagram) sock_.shutdown(asio::socket_base::shutdown_both, ec);
    sock_.close(ec);  // pending operations end with operation_aborted
    rd_.entry.Disarm();
    wd_.entry.Disarm();
    // Writers waiting for the turn fail; the ones in the turn holder's write fail with it.
    for (Waiter* w : pending_) {
      w->result = base::Fail(closedErr());
      wake(*w);
    }
    pending_.clear();
  }

  bool IsDatagram() const override { return kDatagram; }
  std::optional<asio::ip::address> RemoteIP() const override { return remote_; }

 private:
  static constexpr bool kDatagram = std::is_same_v<Socket, asio::ip::udp::socket>;

  // Completes an operation without touching the socket, with operation_aborted and the rest of
  // its completion's arguments; the caller then finds the reason.
  template <typename Handler, typename... Rest>
  void abort(Handler&& handler, Rest... rest) {
    auto ex = asio::get_associated_executor(handler, sock_.get_executor());
    asio::post(ex, [h = std::forward<Handler>(handler), rest...]() mutable {
      std::move(h)(error_code(asio::error::operation_aborted), rest...);
    });
  }

  // Why an operation in direction d was aborted; empty when it was the other direction's
  // deadline, and the operation should simply be started again.
  asio::awaitable<Error> abortReason(const Direction& d) {
    if (closed_.load(std::memory_order_acquire)) co_return closedErr();
    if (d.Expired()) co_return ErrTimeout();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return base::ErrCanceled();
    co_return Error();
  }

  // Finishes a write asynchronously from offset done.
  asio::awaitable<Result<std::size_t>> writeRest(std::span<const std::uint8_t> buf, std::size_t done) {
    while (done < buf.size()) {
      auto self = this->shared_from_this();  // as in Read
      auto tok = asio::as_tuple(asio::use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
          [this](auto handler, std::span<const std::uint8_t> b, std::shared_ptr<SocketConn>) {
            std::lock_guard lk(mu_);
            if (closed_.load(std::memory_order_relaxed) || wd_.Expired())
              return abort(std::move(handler), std::size_t{0});
            if constexpr (kDatagram) {
              sock_.async_send(asio::buffer(b.data(), b.size()), std::move(handler));
            } else {
              sock_.async_write_some(asio::buffer(b.data(), b.size()), std::move(handler));
            }
          },
          tok, buf.subspan(done), self);
      done += n;
      if (!ec) {
        if constexpr (kDatagram) co_return n;
        continue;
      }
      if (ec == asio::error::operation_aborted) {
        if (auto e = co_await abortReason(wd_)) co_return base::Fail(e);
        continue;
      }
      co_return base::Fail(mapError(ec));
    }
    co_return done;
  }

  // A stream writer's frame and, while it waits for the turn holder, how to resume it.
  struct Waiter {
    std::span<const std::uint8_t> head, body;
    std::size_t left = 0;  // bytes of the frame not yet written
    Result<std::size_t> result{0};
    bool own = false;   // the turn holder's own frame: nobody to resume
    bool turn = false;  // resumed to take the turn rather than with a result
    // Held in an optional: the move assignment of this Boost's any_completion_handler recurses.
    std::optional<asio::any_completion_handler<void()>> handler;
    asio::any_io_executor ex;  // the handler's
    asio::cancellation_slot slot;
  };

  // A waiter's cancellation: it leaves the queue unless its frame is already being written.
  struct cancelWait {
    SocketConn* c;
    Waiter* w;
    void operator()(asio::cancellation_type t) {
      if ((t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                asio::cancellation_type::total)) != asio::cancellation_type::none) {
        c->cancelWaiter(*w);
      }
    }
  };

  asio::awaitable<Result<std::size_t>> writeStream(std::span<const std::uint8_t> head,
                                                   std::span<const std::uint8_t> body) {
    Waiter me;
    me.head = head;
    me.body = body;
    bool holder = false;
    {
      std::lock_guard lk(mu_);
      if (closed_.load(std::memory_order_relaxed)) co_return base::Fail(closedErr());
      if (!writing_) writing_ = holder = true;
    }
    if (!holder) {
      auto self = this->shared_from_this();  // as in Read
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler, Waiter* w, std::shared_ptr<SocketConn>) { enqueue(std::move(handler), *w); },
          asio::use_awaitable, &me, self);
      if (!me.turn) co_return std::move(me.result);
    }
    // The holder must see the turn through to the end, so a cancellation of its caller must not
    // throw out of the co_awaits below; the caller's setting is restored before returning.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!me.turn) {
      // Let the writers already runnable on this executor (the answers of one read of pipelined
      // queries, say) join this write call.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    me.own = true;
    inflight_.clear();
    inflight_.push_back(&me);
    // Two write calls at most: the holder's frame with those that joined it, then everything queued
    // meanwhile. A busy connection never empties its queue, so the turn then passes to the first
    // waiter: no Write waits on more than two write calls once its turn has come.
    for (int calls = 0;; calls++) {
      {
        std::lock_guard lk(mu_);
        if (calls > 0 && pending_.empty()) {
          writing_ = false;
          break;
        }
        if (calls == 2) {
          Waiter* next = pending_.front();
          pending_.erase(pending_.begin());
          next->turn = true;
          wake(*next);
          break;
        }
        inflight_.insert(inflight_.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      // Only a write call of the holder's frame alone may be cut short by the holder's caller.
      co_await writeBatch(inflight_.size() == 1 && inflight_[0] == &me);
      inflight_.clear();
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return std::move(me.result);
  }

  template <typename Handler>
  void enqueue(Handler&& handler, Waiter& w) {
    std::lock_guard lk(mu_);
    auto resumeNow = [&] {
      auto ex = asio::get_associated_executor(handler, sock_.get_executor());
      asio::post(ex, std::forward<Handler>(handler));
    };
    if (closed_.load(std::memory_order_relaxed)) {
      w.result = base::Fail(closedErr());
      return resumeNow();
    }
    if (!writing_) {  // the holder left between the first look and now
      writing_ = w.turn = true;
      return resumeNow();
    }
    w.ex = asio::get_associated_executor(handler, sock_.get_executor());
    w.slot = asio::get_associated_cancellation_slot(handler);
    w.handler.emplace(std::forward<Handler>(handler));
    if (w.slot.is_connected()) w.slot.template emplace<cancelWait>(this, &w);
    pending_.push_back(&w);
  }

  void cancelWaiter(Waiter& w) {
    std::lock_guard lk(mu_);
    auto it = std::find(pending_.begin(), pending_.end(), &w);
    if (it == pending_.end()) return;  // being written, or done
    pending_.erase(it);
    w.result = base::Fail(base::ErrCanceled());
    wake(w);
  }

  // Resumes a waiter through its own executor. Its frame, w included, may be gone once this returns.
  void wake(Waiter& w) {
    if (w.own) return;
    asio::post(w.ex, [wp = &w] {
      // On the waiter's executor, where its cancellation is emitted.
      wp->slot.clear();
      asio::any_completion_handler<void()> h(std::move(*wp->handler));
      wp->handler.reset();
      std::move(h)();
    });
  }

  // Writes the frames of inflight_ in as few write calls as the socket allows, resuming each writer
  // as soon as its frame is out (or has failed).
  asio::awaitable<void> writeBatch(bool cancellable) {
    iov_.clear();
    for (Waiter* w : inflight_) {
      w->left = w->head.size() + w->body.size();
      w->result = w->left;
      if (!w->head.empty()) iov_.emplace_back(w->head.data(), w->head.size());
      if (!w->body.empty()) iov_.emplace_back(w->body.data(), w->body.size());
    }
    std::size_t wi = 0, bi = 0;  // the first waiter and the first buffer not yet out
    auto written = [&](std::size_t n) {
      for (std::size_t m = n; m > 0;) {
        if (m < iov_[bi].size()) {
          iov_[bi] += m;
          break;
        }
        m -= iov_[bi++].size();
      }
      for (; wi < inflight_.size(); wi++) {
        Waiter& w = *inflight_[wi];
        const std::size_t k = std::min(n, w.left);
        w.left -= k;
        n -= k;
        if (w.left > 0) break;
        wake(w);
      }
    };
    auto fail = [&](const Error& err) {
      for (; wi < inflight_.size(); wi++) {
        inflight_[wi]->result = base::Fail(err);
        wake(*inflight_[wi]);
      }
    };
    written(0);  // empty frames are done at once
    {
      std::lock_guard lk(mu_);
      if (closed_.load(std::memory_order_relaxed)) {
        fail(closedErr());
        co_return;
      }
      if (wd_.Expired()) {
        fail(ErrTimeout());
        co_return;
      }
      error_code ec;
      std::size_t n = 0;
      if (bi < iov_.size()) n = sock_.write_some(std::span<const asio::const_buffer>(iov_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        fail(mapError(ec));
        co_return;
      }
      if (!ec) written(n);
    }
    while (bi < iov_.size()) {
      auto self = this->shared_from_this();  // as in Read
      auto tok = asio::as_tuple(asio::use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(tok), void(error_code, std::size_t)>(
          [this](auto handler, std::span<const asio::const_buffer> b, bool cut, std::shared_ptr<SocketConn>) {
            std::lock_guard lk(mu_);
            if (closed_.load(std::memory_order_relaxed) || wd_.Expired())
              return abort(std::move(handler), std::size_t{0});
            if (cut) {
              sock_.async_write_some(b, std::move(handler));
            } else {
              sock_.async_write_some(b, asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
            }
          },
          tok, std::span<const asio::const_buffer>(iov_).subspan(bi), cancellable, self);
      written(n);
      if (!ec) continue;
      if (ec != asio::error::operation_aborted) {
        fail(mapError(ec));
        co_return;
      }
      Error e;
      if (cancellable) {
        e = co_await abortReason(wd_);
      } else if (closed_.load(std::memory_order_acquire)) {
        e = closedErr();
      } else if (wd_.Expired()) {
        e = ErrTimeout();
      }
      if (e) {
        fail(e);
        co_return;
      }
    }
  }

  // The error of every operation once closed: the failed batched send that closed the connection,
  // or ErrClosed(). Read only after closed_ was seen set; closeErr_ is written before.
  Error closedErr() const { return closeErr_ ? closeErr_ : ErrClosed(); }

  // A datagram sent from a batch failed: the connection closes with that error.
  void failWrite(const Error& e) {
    {
      std::lock_guard lk(mu_);
      if (closed_.load(std::memory_order_relaxed)) return;
      closeErr_ = e;
    }
    Close();
  }

  static asio::awaitable<void> retryWrite(std::shared_ptr<SocketConn> self, std::vector<std::uint8_t> b) {
    Error err;
    // Nothing awaits this task: a throw is logged here and closes the connection, as a failed
    // write does.
    try {
      auto r = co_await self->Write(b);
      if (!r) err = r.error();
    } catch (const std::exception& e) {
      err = self->retryThrew(e.what());
    } catch (...) {
      err = self->retryThrew("unknown exception");
    }
    if (err) self->failWrite(err);
  }

  Error retryThrew(std::string_view what) const {
    const auto ip = RemoteIP();
    log::L().Error("datagram resend threw",
                   {log::String("remote", ip ? ip->to_string() : std::string()), log::String("error", what)});
    return Error::New(std::string(what));
  }

  Error mapError(const error_code& ec) const {
    // Once closed, any failure is the close: an operation in flight may see EOF, a broken pipe or a
    // reset from a peer reacting to the close before it sees the close itself.
    if (closed_.load(std::memory_order_acquire)) return closedErr();
    if (ec == asio::error::eof) return ErrEOF();
    return Error::FromCode(ec);
  }

  // Moving a deadline later, the usual case, takes no lock: the entry armed for an earlier time
  // re-arms itself when it fires. Both this store-then-load and onDeadline's are sequentially
  // consistent, so either this call sees the entry disarmed, or onDeadline sees the new deadline.
  void setDeadline(Direction& d, Clock::time_point t) {
    d.deadline.store(t.time_since_epoch().count(), std::memory_order_seq_cst);
    if (t == Clock::time_point::max() || t >= d.armed.load(std::memory_order_seq_cst)) return;
    std::lock_guard lk(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    if (t >= d.armed.load(std::memory_order_relaxed)) return;
    arm(d, t);
  }

  // Called with mu_ held.
  void arm(Direction& d, Clock::time_point t) {
    if (!d.entry.Bound()) {
      d.entry.Bind(base::DeadlineWheel::Of(sock_.get_executor()), this, &SocketConn::fireDeadline);
    }
    // Once the execution context has shut down nothing fires; operations still see the deadline.
    if (d.entry.Arm(t)) d.armed.store(t, std::memory_order_seq_cst);
  }

  static void fireDeadline(const std::shared_ptr<void>& owner, base::DeadlineWheel::Entry& e) {
    auto* self = static_cast<SocketConn*>(owner.get());
    self->onDeadline(&e == &self->rd_.entry ? self->rd_ : self->wd_);
  }

  void onDeadline(Direction& d) {
    std::lock_guard lk(mu_);
    d.armed.store(Clock::time_point::max(), std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_relaxed)) return;
    const Rep dl = d.deadline.load(std::memory_order_seq_cst);
    if (dl == kNoDeadline) return;
    if (d.Expired()) {
      // Cancels both directions; an operation of the other one starts again.
      error_code ec;
      sock_.cancel(ec);
      return;
    }
    arm(d, Clock::time_point(Clock::duration(dl)));
  }

  Socket sock_;
  base::SpinMutex mu_;  // guards initiation on sock_, Close() and the deadline entries
  std::atomic<bool> closed_{false};
  Error closeErr_;  // set under mu_ before closed_, never after
  Direction rd_, wd_;
  // Stream writes. One writer at a time holds the turn and writes; writers that come meanwhile
  // queue in pending_ and the holder writes them all in its next write call.
  bool writing_ = false;                 // guarded by mu_: the turn is held
  std::vector<Waiter*> pending_;         // guarded by mu_
  std::vector<Waiter*> inflight_;        // the turn holder's: the frames of its current write call
  std::vector<asio::const_buffer> iov_;  // the turn holder's: what is left of that write call
  std::optional<asio::ip::address> remote_;
  static constexpr int kMaxReadsInARow = 32;
  int readsInARow_ = 0;  // the one reader's

  // The datagram reader's reads. A wait (run by the reactor) offers the kernel two slots, the
  // caller's buffer and a spare of the same size: when only the first is filled the socket is known
  // to be empty, so the next wait starts without an empty read of its own. A read that does not
  // wait (TryRead: answers are coming fast) offers all kSpares spares, so one system call takes
  // several datagrams. Datagrams caught in spares go to the next reads without a system call.
  struct datagramRead {
    static constexpr std::size_t kSpares = 3;
    std::span<std::uint8_t> buf;  // the reader's
    std::size_t n = 0;            // what the read put in buf
    std::array<pool::BufPtr, kSpares> spares;
    std::array<std::size_t, kSpares> heldLen{};
    std::size_t heldFirst = 0;  // the spares from heldFirst on hold heldCount datagrams, in order
    std::size_t heldCount = 0;

    bool held() const { return heldCount > 0; }

    // The next held datagram into out, cut to its size as the socket would have cut it.
    std::size_t takeHeld(std::span<std::uint8_t> out) {
      const std::size_t i = heldFirst++;
      --heldCount;
      const std::size_t len = std::min(heldLen[i], out.size());
      std::memcpy(out.data(), spares[i]->AllBytes().data(), len);
      return len;
    }

    // The reactor's read, while the reader waits.
    ReadStatus operator()(int fd, error_code& ec) { return read(fd, ec, 2); }

    // One read into buf and slots - 1 spares. Called only when nothing is held.
    ReadStatus read(int fd, error_code& ec, std::size_t slots) {
      std::array<iovec, 1 + kSpares> iov{};
      std::array<mmsghdr, 1 + kSpares> h{};
      iov[0] = iovec{buf.data(), buf.size()};
      for (std::size_t i = 0; i + 1 < slots; ++i) {
        auto& sp = spares[i];
        if (!sp || sp->Cap() < buf.size()) sp = pool::GetBuf(static_cast<std::int64_t>(buf.size()));
        iov[i + 1] = iovec{sp->AllBytes().data(), buf.size()};
      }
      for (std::size_t i = 0; i < slots; ++i) {
        h[i].msg_hdr.msg_iov = &iov[i];
        h[i].msg_hdr.msg_iovlen = 1;
      }
      int got = 0;
      const ReadStatus st = RecvBatch(fd, std::span<mmsghdr>(h.data(), slots), got, ec);
      if (got == 0) return st;
      n = h[0].msg_len;
      // Fewer datagrams than slots: the socket was found empty, or a later slot hit an error that
      // arrived during the call (the kernel reports a pending error ahead of queued datagrams) and
      // keeps it for the next call. Such an error, an ICMP refusal on the connected socket, then
      // shows at the reader's next read of the socket (the transport tries one while queries
      // wait) or fails the next send.
      heldFirst = 0;
      heldCount = static_cast<std::size_t>(got) - 1;
      for (std::size_t i = 0; i < heldCount; ++i) heldLen[i] = h[i + 1].msg_len;
      return st;
    }
  };
  datagramRead dgram_;  // the one reader's, and the reactor's while it waits
  // Set for datagram sockets only.
  std::optional<ReadyRead<asio::ip::udp, asio::any_io_executor>> ready_;
};

}  // namespace

ConnPtr NewTCPConn(asio::ip::tcp::socket sock) {
  return std::make_shared<SocketConn<asio::ip::tcp::socket>>(std::move(sock));
}

ConnPtr NewUDPConn(asio::ip::udp::socket sock) {
  return std::make_shared<SocketConn<asio::ip::udp::socket>>(std::move(sock));
}

}  // namespace tarnwick::dns
