// A receive that waits for a datagram socket and reads it in one reactor operation, and tells the
// reactor when the read emptied the socket.
//
// Asio offers two ways to wait for datagrams, and each costs a system call per wake-up that a
// lightly loaded server never needs: a readiness wait (async_wait) re-registers the descriptor
// with epoll every time, and a receive (async_receive) first tries a read of its own, which finds
// the socket empty when the last read has just drained it. ReadyRead gives the reactor a read
// that reports whether it drained the socket (a batch read that came back short, for instance).
// The reactor then queues the next wait without that first read, and without touching epoll,
// until new data arrives: the same bookkeeping Asio keeps for stream sockets.
//
// This uses Asio's reactor operation type directly (detail::reactor_op and the epoll reactor's
// start_op), which are not a stable interface: it is built only against the Boost release it was
// checked with (1.81, Debian 12's) and only where the reactor is epoll. Anywhere else the wait
// falls back to async_wait and one read, which is correct, only without the saving.
#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <span>
#include <tuple>

// TARNWICK_READY_READ_PORTABLE forces the fallback, so that it can be built and tested here.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION / 100 == 1081 && \
    !defined(TARNWICK_READY_READ_PORTABLE)
#define TARNWICK_READY_READ_EPOLL 1
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace tarnwick::dns {

// What one non-blocking read found.
enum class ReadStatus {
  Empty,    // nothing to read: keep waiting
  More,     // read something (or failed, with the error set); more may be queued
  Drained,  // read something and the socket is now empty
};

// One non-blocking recvmmsg into the headers h, retried when a signal interrupts it; got is how
// many datagrams came (0 when none did or the read failed, with ec set). A batch that came back
// short emptied the socket.
inline ReadStatus RecvBatch(int fd, std::span<mmsghdr> h, int& got, boost::system::error_code& ec) {
  int r = 0;
  do {
    r = ::recvmmsg(fd, h.data(), static_cast<unsigned>(h.size()), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int e = errno;
    got = 0;
    if (e == EAGAIN || e == EWOULDBLOCK) return ReadStatus::Empty;
    ec = boost::system::error_code(e, boost::system::system_category());
    return ReadStatus::More;
  }
  got = r;
  return static_cast<std::size_t>(r) < h.size() ? ReadStatus::Drained : ReadStatus::More;
}

namespace ready_read_detail {

using boost::system::error_code;

#if TARNWICK_READY_READ_EPOLL
// The socket's implementation (descriptor and reactor registration), which basic_socket keeps
// protected: a member pointer named through a derived class reaches it.
template <typename Socket>
struct implAccess : Socket {
  static auto& Get(Socket& s) { return (s.*(&implAccess::impl_)).get_implementation(); }
};

template <typename Read, typename Handler, typename IoExecutor>
class readyReadOp : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(readyReadOp);

  // Until a read has run the result is operation_aborted, so a completion that comes without
  // one (a socket closed under the start) can never pass for a read.
  readyReadOp(int fd, Read& read, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::asio::error::operation_aborted, &readyReadOp::do_perform, &readyReadOp::do_complete),
        fd_(fd),
        read_(read),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<readyReadOp*>(base);
    o->ec_ = error_code();
    switch (o->read_(o->fd_, o->ec_)) {
      case ReadStatus::Empty:
        o->ec_ = boost::asio::error::operation_aborted;
        return not_done;
      case ReadStatus::Drained:
        return done_and_exhausted;
      case ReadStatus::More:
        break;
    }
    return done;
  }

  static void do_complete(void* owner, boost::asio::detail::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<readyReadOp*>(base);
    ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
    boost::asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory goes back, as Asio's own operations do.
    boost::asio::detail::binder1<Handler, error_code> handler(o->handler_, o->ec_);
    p.h = boost::asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  int fd_;
  Read& read_;
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Per-operation cancellation of a pending read, as Asio's own socket operations have it.
class cancelRead {
 public:
  cancelRead(boost::asio::detail::reactor& r, boost::asio::detail::reactor::per_descriptor_data& data, int fd)
      : reactor_(r), data_(data), fd_(fd) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using ct = boost::asio::cancellation_type_t;
    if (!!(type & (ct::terminal | ct::partial | ct::total))) {
      reactor_.cancel_ops_by_key(fd_, data_, boost::asio::detail::reactor::read_op, this);
    }
  }

 private:
  boost::asio::detail::reactor& reactor_;
  boost::asio::detail::reactor::per_descriptor_data& data_;
  int fd_;
};
#endif

}  // namespace ready_read_detail

// Waits on one datagram socket. read(fd, ec) makes one non-blocking read of the caller's choosing
// on the socket's descriptor and says what it found; it runs on the thread that runs the socket's
// io_context, while the awaiting coroutine is suspended, so it may fill the caller's buffers.
// Only one Wait may be pending on a socket at a time. A wait ends with the read's error, or with
// operation_aborted when the socket is closed, its operations are cancelled or the handler's
// cancellation slot is emitted.
template <typename Protocol, typename Executor>
class ReadyRead {
 public:
  using Socket = boost::asio::basic_datagram_socket<Protocol, Executor>;

  explicit ReadyRead(Socket& s)
      : sock_(s)
#if TARNWICK_READY_READ_EPOLL
        ,
        reactor_(boost::asio::use_service<boost::asio::detail::reactor>(
            boost::asio::query(s.get_executor(), boost::asio::execution::context)))
#endif
  {
  }

  // Completes once read has found something (or failed); the first try may happen at once.
  template <typename Read>
  boost::asio::awaitable<std::tuple<boost::system::error_code>> Wait(Read& read) {
    auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
        [this, &read](auto handler) { Start(std::move(handler), read); }, tok);
  }

  // The same as an initiation, for callers that start it under a lock of their own: handler is
  // called with the error once read has found something.
  template <typename Handler, typename Read>
  void Start(Handler handler, Read& read) {
#if TARNWICK_READY_READ_EPOLL
    using op = ready_read_detail::readyReadOp<Read, Handler, Executor>;
    auto& impl = ready_read_detail::implAccess<Socket>::Get(sock_);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename op::ptr p = {boost::asio::detail::addressof(handler), op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) op(impl.socket_, read, handler, sock_.get_executor());
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<ready_read_detail::cancelRead>(reactor_, impl.reactor_data_, impl.socket_);
    }
    // Speculation is allowed: the reactor tries the read first unless the last one drained the
    // socket and nothing has arrived since.
    reactor_.start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    p.v = p.p = nullptr;
#else
    boost::system::error_code ec;
    auto ex = boost::asio::get_associated_executor(handler, sock_.get_executor());
    if (read(sock_.native_handle(), ec) != ReadStatus::Empty) {
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      return;
    }
    // The wait carries the caller's executor and cancellation slot, so it behaves as the caller's
    // own operation would.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    sock_.async_wait(Socket::wait_read,
                     boost::asio::bind_cancellation_slot(
                         slot, boost::asio::bind_executor(
                                   ex, [this, h = std::move(handler), &read](boost::system::error_code wec) mutable {
                                     if (wec) return std::move(h)(wec);
                                     Start(std::move(h), read);
                                   })));
#endif
  }

 private:
  Socket& sock_;
#if TARNWICK_READY_READ_EPOLL
  boost::asio::detail::reactor& reactor_;
#endif
};

}  // namespace tarnwick::dns
