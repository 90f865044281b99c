// The UDP server: one serving loop per socket takes datagrams in batches and starts a query task
// for each; answers go out through the socket's sender, from whichever thread has them.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/cancel.h"
#include "base/recycle.h"
#include "core/context.h"
#include "dns/wire/ready_read.h"
#include "dns/wire/send_batch.h"
#include "pool/pool.h"
#include "server/client_access.h"
#include "server/client_rate.h"
#include "server/serve_shared.h"
#include "server/server.h"
#include "util/spawn.h"
#include "util/util.h"

namespace tarnwick::server {

using asio::ip::udp;
using namespace detail;

namespace {

constexpr std::size_t kUDPRecvBufSize = 65536;
constexpr std::size_t kUDPRecvBatch = 16;
// The UDP size a truncated answer announces: the size of the DNS flag day of 2020, which crosses
// common paths without fragments.
constexpr std::uint16_t kTruncatedUDPSize = 1232;

}  // namespace

// The sending side of a UDP server socket, shared by all its query tasks. It owns a duplicate of
// the socket's descriptor: sends are one non-blocking sendto from any thread, and the descriptor
// number cannot be reused under a late answer after the receiving side was closed. While the
// thread batches its sends (a batch of queries being started, a run of upstream answers being
// handed out), answers join the batch.
class udpSender : public dns::DatagramSink, public std::enable_shared_from_this<udpSender> {
 public:
  udpSender(int fd, log::Logger logger) : fd_(fd), logger_(std::move(logger)) {}
  udpSender(const udpSender&) = delete;
  udpSender& operator=(const udpSender&) = delete;
  ~udpSender() override { ::close(fd_); }

  base::Error SendTo(std::span<const std::uint8_t> b, const udp::endpoint& to) {
    if (dns::SendBatchOpen() &&
        dns::QueueDatagram(shared_from_this(), b, to.data(), static_cast<socklen_t>(to.size()))) {
      return {};
    }
    for (;;) {
      const ssize_t n =
          ::sendto(fd_, b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
      if (n >= 0) return {};
      if (errno != EINTR) return errFromErrno(errno);
    }
  }

  int SendQueued(std::span<mmsghdr> msgs) override {
    const int n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n >= 0 ? n : -errno;
  }

  // As a failed direct send is reported by the query's handler.
  void SendFailed(int e, std::span<const std::uint8_t>, const sockaddr*, socklen_t) override {
    static log::RateLimit limit;
    if (std::uint64_t held; logger_.Enabled(log::Level::Warn) && limit.Allow(held)) {
      logger_.Warn("failed to write response", {log::Err(errFromErrno(e)), log::Suppressed(held)});
    }
  }

 private:
  const int fd_;
  const log::Logger logger_;
};

// The UDP socket is the hot path, so it gets no strand: only its serving loop touches the socket.
// A Close() from elsewhere marks it closing and wakes the loop, with an empty datagram sent to the
// socket itself and with a cancel of its wait posted to its executor; the loop sees the mark and
// closes the socket on its own thread.
class onceClosePackageConn : public closer, public std::enable_shared_from_this<onceClosePackageConn> {
 public:
  onceClosePackageConn(asio::ip::udp::socket s, std::shared_ptr<udpSender> sender)
      : c(std::move(s)), sender_(std::move(sender)) {
    boost::system::error_code ec;
    self_ = c.sock.local_endpoint(ec);
    if (self_.address().is_unspecified()) {
      self_.address(self_.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::address_v4::loopback()));
    }
  }
  base::Error Close() override {
    return c.withState([this](bool done) {
      if (done || closing_.exchange(true, std::memory_order_acq_rel)) return;
      sender_->SendTo({}, self_);
      // The sockets of one SO_REUSEPORT group share their address, so the datagram may wake another
      // member's loop instead; a cancel run on this socket's own executor wakes this one.
      asio::post(c.sock.get_executor(), [self = shared_from_this()] { self->cancelWait(); });
    });
  }
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // Only from the serving loop, or before serving starts.
  base::Error closeNow() {
    closing_.store(true, std::memory_order_release);
    return c.closeNow();
  }
  asio::ip::udp::socket& sock() { return c.sock; }

 private:
  void cancelWait() {
    c.withState([this](bool done) {
      boost::system::error_code ignored;
      if (!done) c.sock.cancel(ignored);
    });
  }

  closedOnce<asio::ip::udp::socket> c;
  const std::shared_ptr<udpSender> sender_;
  asio::ip::udp::endpoint self_;
  std::atomic<bool> closing_{false};
};

namespace {

// What every query task of one UDP socket needs; one shared object so a query costs one
// reference count.
struct udpShared {
  HandlerPtr handler;
  log::Logger logger;
  base::CancellationPtr listenerCtx;
  std::shared_ptr<udpSender> sender;
};

class udpResponseWriter : public ResponseWriter {
 public:
  udpResponseWriter(udpSender& c, const udp::endpoint& to, std::size_t udpSize) : c_(c), to_(to), udpSize_(udpSize) {}
  asio::awaitable<base::Error> Write(dns::Msg& m) override { co_return *TryWrite(m); }
  std::optional<base::Error> TryWrite(dns::Msg& m) override {
    m.Truncate(udpSize_);
    base::Error lost;
    auto packed = packAnswer(m, lost);
    if (!packed) return packed.error();
    if (base::Error err = c_.SendTo(packed->bytes, to_)) return err;
    if (lost) return answerReplaced(lost);
    return base::Error{};
  }

 private:
  udpSender& c_;
  const udp::endpoint& to_;
  const std::size_t udpSize_;
};

// Everything a datagram's query needs lives in one allocation: the query, its client's metadata,
// the writer of its answer and the socket's shared state. The query's task holds it through q, so
// the writer and what it refers to live as long as the task.
struct udpQueryState {
  dns::Msg q;
  core::RequestMeta meta;
  std::shared_ptr<const udpShared> sh;
  udp::endpoint from;
  std::optional<udpResponseWriter> w;
};

// Starts the query's task (util::Launch): the handler serves it in the task's own frame.
void udpQuery(const asio::any_io_executor& ex, const std::shared_ptr<const udpShared>& sh,
              std::shared_ptr<udpQueryState> st, const udp::endpoint& from) {
  st->sh = sh;
  st->from = from;
  st->meta.FromUDP = true;
  st->meta.ClientIP = util::GetIPFromAddr(from);
  if (!st->meta.ClientIP) sh->logger.Warn("failed to acquire client ip addr");
  st->w.emplace(*sh->sender, st->from, getUDPSize(st->q));
  ResponseWriter& w = *st->w;
  dns::MsgPtr q(st, &st->q);
  core::RequestMeta* m = &st->meta;
  std::shared_ptr<core::RequestMeta> meta(std::move(st), m);
  util::Launch(ex, sh->handler->ServeTask(asio::make_work_guard(ex), sh->logger, sh->listenerCtx, std::move(q), w,
                                          std::move(meta)));
}

// A client over its UDP rate gets an empty answer with TC set: a real client asks again over TCP,
// where its address is proven by the handshake; a spoofed source gets nothing worth amplifying.
void sendTruncated(const udpShared& sh, const dns::Msg& q, const udp::endpoint& to) {
  NoteRateLimited(sh.logger, Transport::UDP, to.address());
  dns::Msg r;
  r.SetReply(q);
  r.hdr.truncated = true;
  r.hdr.recursion_available = true;
  // A query with OPT gets OPT back, as EDNS asks of every responder.
  if (q.IsEdns0()) r.Extra().push_back(dns::NewOPT(kTruncatedUDPSize));
  base::Error lost;
  auto packed = packAnswer(r, lost);
  if (packed) sh.sender->SendTo(packed->bytes, to);
}

}  // namespace

std::size_t getUDPSize(const dns::Msg& q) {
  const auto opt = q.Edns0Info();
  if (!opt) return dns::kMinMsgSize;
  return std::max<std::size_t>(opt->udp_size, dns::kMinMsgSize);
}

asio::awaitable<base::Error> Server::ServeUDP(udp::socket sock) {
  // Answers go out through a duplicate of the descriptor (see udpSender).
  const int dupFd = ::dup(sock.native_handle());
  if (dupFd < 0) {
    const base::Error e = errFromErrno(errno);
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return Closed() ? ErrServerClosed() : base::Wrapf(e, "unexpected read err: ");
  }
  auto sender = std::make_shared<udpSender>(dupFd, getLogger());
  auto c = std::make_shared<onceClosePackageConn>(std::move(sock), sender);
  if (!trackCloser(c, true)) {
    c->closeNow();
    co_return ErrServerClosed();
  }
  co_return co_await serveUDPLoop(c, std::move(sender));
}

asio::awaitable<base::Error> Server::serveUDPLoop(std::shared_ptr<onceClosePackageConn> c,
                                                  std::shared_ptr<udpSender> sender) {
  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<udpShared>();
  sh->handler = DNSHandler;
  sh->logger = getLogger();
  sh->listenerCtx = base::Cancellation::Background();
  sh->sender = std::move(sender);
  std::shared_ptr<const udpShared> shc = sh;
  // Off, the checks cost one test of a null pointer per datagram.
  const std::shared_ptr<const ClientAccess> access = Access && !Access->AllowsAll() ? Access : nullptr;
  const std::shared_ptr<ClientRate> rate = Rate;

  // Datagrams are taken in batches with one recvmmsg call; each slot is a full 64 KiB buffer, so
  // no datagram is ever cut short. The socket is waited on only once it has been drained.
  std::array<pool::BufPtr, kUDPRecvBatch> bufs;
  std::array<mmsghdr, kUDPRecvBatch> hdrs{};
  std::array<iovec, kUDPRecvBatch> iovs{};
  std::array<sockaddr_storage, kUDPRecvBatch> addrs{};
  for (std::size_t i = 0; i < kUDPRecvBatch; ++i) {
    bufs[i] = pool::GetBuf(kUDPRecvBufSize);
    iovs[i] = iovec{bufs[i]->AllBytes().data(), kUDPRecvBufSize};
  }
  udp::endpoint from;
  boost::system::error_code rerr = asio::error::operation_aborted;
  // recvmmsg writes only the headers of the datagrams it returns; only those need setting again.
  std::size_t used = kUDPRecvBatch;
  int got = 0;
  // One batch read; a batch that came back short emptied the socket, so the next wait needs no
  // read of its own first.
  auto readBatch = [&](int fd, boost::system::error_code& ec) {
    for (std::size_t i = 0; i < used; ++i) {
      hdrs[i].msg_hdr = msghdr{};
      hdrs[i].msg_hdr.msg_name = &addrs[i];
      hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      hdrs[i].msg_hdr.msg_iov = &iovs[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
      hdrs[i].msg_len = 0;
    }
    const dns::ReadStatus st = dns::RecvBatch(fd, hdrs, got, ec);
    used = static_cast<std::size_t>(got);
    return st;
  };
  dns::ReadyRead ready(c->sock());
  while (!c->closing()) {
    // After a full batch the wait reads again at once, but through the scheduler: the queries just
    // started run before the next batch is taken.
    auto [ec] = co_await ready.Wait(readBatch);
    if (ec) {
      rerr = ec;
      break;
    }
    if (c->closing()) break;
    {
      // Several datagrams at once: the upstream queries and answers made while they are started go
      // out together when the scope ends (nothing in it suspends).
      std::optional<dns::SendBatchScope> scope;
      if (got > 1) scope.emplace();
      const base::Clock::time_point now = rate ? ClientRate::Now() : base::Clock::time_point{};
      for (int i = 0; i < got; ++i) {
        const auto& h = hdrs[static_cast<std::size_t>(i)];
        // A client outside the allowed networks is dropped unread: an answer, even an error, is
        // what an amplifier sends.
        if (const auto& sa = reinterpret_cast<const sockaddr&>(addrs[static_cast<std::size_t>(i)]);
            access && !access->Allowed(sa)) {
          NoteNotAllowed(sh->logger, true, sa);
          continue;
        }
        const std::size_t alen = std::min<std::size_t>(h.msg_hdr.msg_namelen, from.capacity());
        std::memcpy(from.data(), &addrs[static_cast<std::size_t>(i)], alen);
        from.resize(alen);
        const std::span<const std::uint8_t> dgram(bufs[static_cast<std::size_t>(i)]->AllBytes().data(), h.msg_len);
        auto q = std::allocate_shared<udpQueryState>(base::Recycling<udpQueryState>{});
        if (base::Error uerr = q->q.UnpackFrom(dgram); uerr) {
          logInvalidMsg(sh->logger, uerr, dgram);
          continue;
        }
        if (q->q.hdr.response) {
          logResponseDropped(sh->logger, [&] { return from.address().to_string(); });
          continue;
        }
        if (Addr128 a; rate && ToAddr128(reinterpret_cast<const sockaddr&>(addrs[static_cast<std::size_t>(i)]), a) &&
                       !rate->Take(a, Transport::UDP, now)) {
          sendTruncated(*sh, q->q, from);
          continue;
        }
        udpQuery(ex, shc, std::move(q), from);
      }
    }
  }

  base::Error result = Closed() ? ErrServerClosed() : base::Wrapf(base::Error::FromCode(rerr), "unexpected read err: ");
  for (auto& b : bufs) b.reset();
  sh->listenerCtx->Cancel();
  trackCloser(c, false);
  c->closeNow();
  co_return result;
}

}  // namespace tarnwick::server
