#include "server/server.h"

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/recycle.h"
#include "core/context.h"
#include "dns/wire/conn.h"
#include "dns/wire/pack.h"
#include "dns/wire/ready_read.h"
#include "dns/wire/send_batch.h"
#include "dns/wire/wire.h"
#include "pool/pool.h"
#include "util/spawn.h"
#include "util/util.h"

namespace tarnwick::server {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t kUDPRecvBufSize = 65536;
constexpr std::size_t kUDPRecvBatch = 16;
constexpr std::size_t kTCPReadBufSize = 4096;  // grows for a larger frame
constexpr std::chrono::seconds kDefaultIdleTimeout{10};
constexpr std::chrono::milliseconds kFirstReadTimeout{500};
constexpr std::chrono::seconds kTCPWriteTimeout{1};
// Pause after an accept that failed for want of descriptors or memory, doubling per failure.
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

// Accept errors that say the process or the system is out of a resource for now: serving goes on
// once connections close, so the listener waits and tries again.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  // Accept reports errno values; the values of Asio's own error categories (1 to 4) never meet
  // these.
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

base::Error errFromErrno(int e) { return base::Error::FromCode(std::error_code(e, std::system_category())); }

// The answer packed for sending. An answer unpacked from an upstream's compressed message may
// outgrow 65,535 bytes when written plain, so it is compressed before it is given up on; one that
// still cannot be packed (too large, too many records) becomes a SERVFAIL for its question, so the
// client hears that its query failed instead of nothing. `lost` is then the packing error.
base::Result<dns::Packed> packAnswer(dns::Msg& m, base::Error& lost) {
  auto p = dns::PackBuffer(m);
  if (p) return p;
  if (!m.compress) {
    m.compress = true;
    p = dns::PackBuffer(m);
    if (p) return p;
  }
  lost = p.error();
  dns::Msg fail;
  fail.SetRcode(m, dns::RcodeServerFailure);
  fail.hdr.recursion_available = m.hdr.recursion_available;
  return dns::PackBuffer(fail);
}

// The error a writer reports after a SERVFAIL went out in place of the answer.
base::Error answerReplaced(const base::Error& lost) { return base::Wrapf(lost, "answer replaced by SERVFAIL: "); }

// The lines below are set off by what clients send, so each kind is held to a few a second. The
// bytes of an invalid message are shown only at debug level.
void logInvalidMsg(const log::Logger& logger, const base::Error& err, std::span<const std::uint8_t> msg) {
  static log::RateLimit limit;
  if (std::uint64_t held; logger.Enabled(log::Level::Warn) && limit.Allow(held)) {
    logger.Warn("invalid msg",
                {log::Err(err), logger.Enabled(log::Level::Debug) ? log::Bytes("msg", msg) : log::Field{},
                 log::Suppressed(held)});
  }
}

// A message with QR set is an answer, not a query: no server answers it, and forwarding it would
// only hold it until its deadline.
template <typename ClientText>
void logResponseDropped(const log::Logger& logger, ClientText client) {
  static log::RateLimit limit;
  if (std::uint64_t held; logger.Enabled(log::Level::Debug) && limit.Allow(held)) {
    logger.Debug("response from a client dropped", {log::String("client", client()), log::Suppressed(held)});
  }
}

void logHandlerErr(const log::Logger& logger, const base::Error& err) {
  static log::RateLimit limit;
  if (std::uint64_t held; logger.Enabled(log::Level::Warn) && limit.Allow(held)) {
    logger.Warn("handler err", {log::Err(err), log::Suppressed(held)});
  }
}

// A query task that ended with an exception: its query goes unanswered, and the line says which
// and why. Only inside a catch block; q may be null when the query is no longer held.
void logQueryException(const log::Logger& logger, const dns::Msg* q, const std::optional<asio::ip::address>& client) {
  static log::RateLimit limit;
  std::uint64_t held = 0;
  if (!logger.Enabled(log::Level::Error) || !limit.Allow(held)) return;
  const std::string what = util::CurrentExceptionText();
  std::string query;
  if (q && !q->question.empty()) {
    const dns::Question& question = q->question.front();
    question.name.AppendString(query);
    query.push_back(' ');
    if (const char* t = dns::TypeToString(question.qtype)) {
      query.append(t);
    } else {
      query.append(std::to_string(question.qtype));
    }
  }
  const std::string from = client ? client->to_string() : std::string();
  logger.Error("query task failed",
               {log::String("error", what), query.empty() ? log::Field{} : log::String("query", query),
                from.empty() ? log::Field{} : log::String("client", from), log::Suppressed(held)});
}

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

// A socket or listener that is closed once; the result of that close is remembered and returned
// by every later call.
template <typename Sock>
class closedOnce {
 public:
  explicit closedOnce(Sock s) : sock(std::move(s)) {}
  // Only where nothing else can use the socket at the same time.
  base::Error closeNow() {
    std::lock_guard lk(mu_);
    if (!done_) {
      done_ = true;
      boost::system::error_code ec;
      sock.close(ec);
      if (ec) err_ = base::Error::FromCode(ec);
    }
    return err_;
  }
  // The remembered result; f runs under the same lock, before any close when done is false.
  template <typename F>
  base::Error withState(F f) {
    std::lock_guard lk(mu_);
    f(done_);
    return err_;
  }
  Sock sock;

 private:
  std::mutex mu_;
  bool done_ = false;
  base::Error err_;
};

// The TCP listener: all use of it, closing included, happens on its strand, so a Close() from
// another thread never races the accept loop.
class onceCloseListener : public closer, public std::enable_shared_from_this<onceCloseListener> {
 public:
  onceCloseListener(asio::ip::tcp::acceptor a, asio::strand<asio::any_io_executor> st)
      : strand(std::move(st)), backoff(strand), l(std::move(a)) {}
  base::Error Close() override {
    if (strand.running_in_this_thread()) return closeNow();
    asio::post(strand, [self = shared_from_this()] { self->closeNow(); });
    return l.withState([](bool) {});
  }
  base::Error closeNow() {
    backoff.cancel();
    return l.closeNow();
  }
  bool closed() {
    bool d = false;
    l.withState([&](bool done) { d = done; });
    return d;
  }
  asio::ip::tcp::acceptor& sock() { return l.sock; }
  const asio::strand<asio::any_io_executor> strand;
  // The pause after a temporary accept failure; closing the listener ends it.
  asio::steady_timer backoff;

 private:
  closedOnce<asio::ip::tcp::acceptor> l;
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

// A datagram's query and its client's metadata share one allocation.
struct udpQueryState {
  dns::Msg q;
  core::RequestMeta meta;
};

// The query tasks are tasks of their own (util::Launch): a failure that escapes has nowhere to go
// but the log.
util::Task udpQuery(util::Work, std::shared_ptr<const udpShared> sh, std::shared_ptr<udpQueryState> st,
                    udp::endpoint from) {
  try {
    // st stays held to the end, so the query can still be named if the handler throws.
    dns::MsgPtr q(st, &st->q);
    std::shared_ptr<core::RequestMeta> meta(st, &st->meta);
    meta->FromUDP = true;
    meta->ClientIP = util::GetIPFromAddr(from);
    if (!meta->ClientIP) sh->logger.Warn("failed to acquire client ip addr");
    udpResponseWriter w(*sh->sender, from, getUDPSize(*q));
    const base::Error err = co_await sh->handler->ServeDNS(sh->listenerCtx, std::move(q), w, std::move(meta));
    if (err) logHandlerErr(sh->logger, err);
  } catch (...) {
    logQueryException(sh->logger, &st->q, from.address());
  }
}

struct tcpShared {
  HandlerPtr handler;
  log::Logger logger;
  std::chrono::nanoseconds idle;
};

// What the query tasks of one client connection share with its connection task.
struct tcpConnState {
  tcpConnState(dns::ConnPtr c, base::CancellationPtr x) : conn(std::move(c)), ctx(std::move(x)) {}
  const dns::ConnPtr conn;
  // Ends with the connection: the queries still running on it stop and are not answered.
  const base::CancellationPtr ctx;
  // The queries whose answers are not written yet, plus one while the client may send more.
  std::atomic<std::int64_t> open{1};
  // Fired when the count reaches 0: a client that half-closed has had every answer.
  base::Signal drained;

  void opened() { open.fetch_add(1, std::memory_order_relaxed); }
  void done() {
    if (open.fetch_sub(1, std::memory_order_acq_rel) == 1) drained.Fire();
  }
  // A reset, a failed write, a handler error or bad input: nothing more goes out on the connection.
  void abort() {
    ctx->Cancel();
    conn->Close();
  }
};

class tcpResponseWriter : public ResponseWriter {
 public:
  explicit tcpResponseWriter(tcpConnState& c) : c_(c) {}
  asio::awaitable<base::Error> Write(dns::Msg& m) override {
    base::Error lost;
    auto packed = packAnswer(m, lost);
    if (!packed) co_return packed.error();
    c_.conn->SetWriteDeadline(base::Clock::now() + kTCPWriteTimeout);
    auto r = co_await dns::WriteRawMsgToTCP(*c_.conn, packed->bytes);
    if (r.err) {
      // A client that reset the connection or stopped reading gets nothing more.
      c_.abort();
      co_return r.err;
    }
    if (lost) {
      replaced_ = true;
      co_return answerReplaced(lost);
    }
    co_return base::Error{};
  }

  // Whether a SERVFAIL went out in place of the answer: the connection itself is sound.
  bool Replaced() const { return replaced_; }

 private:
  tcpConnState& c_;
  bool replaced_ = false;
};

util::Task tcpQuery(util::Work, std::shared_ptr<const tcpShared> sh, std::shared_ptr<tcpConnState> c, dns::MsgPtr q,
                    core::RequestMetaPtr meta) {
  try {
    if (!meta->ClientIP) sh->logger.Warn("failed to acquire client ip addr");
    tcpResponseWriter w(*c);
    const base::Error err = co_await sh->handler->ServeDNS(c->ctx, std::move(q), w, std::move(meta));
    if (err) {
      logHandlerErr(sh->logger, err);
      if (!w.Replaced()) c->abort();
    }
  } catch (...) {
    // The query went to the handler; holding another reference for this line would cost every query.
    logQueryException(sh->logger, nullptr, c->conn->RemoteIP());
  }
  c->done();
}

// Reads length-framed queries from a client connection through one pooled buffer: a read call
// takes whatever the client has sent, so a pipelining client's queries cost one read for many. The
// buffer is small and grows only for a frame that does not fit.
class tcpFrameReader {
 public:
  tcpFrameReader(dns::Conn& c, const log::Logger& logger)
      : c_(c), logger_(logger), buf_(pool::GetBuf(kTCPReadBufSize)) {}

  // The next message; null at the end of the stream, on a read error or deadline, on a zero length
  // and on a message that does not unpack.
  asio::awaitable<dns::MsgPtr> Next() {
    for (;;) {
      auto b = buf_->AllBytes();
      const std::size_t have = end_ - start_;
      std::size_t need = 2;
      if (have >= 2) {
        const std::size_t l = static_cast<std::size_t>(b[start_] << 8 | b[start_ + 1]);
        if (l == 0) {
          logInvalidMsg(logger_, dns::ErrZeroLengthMsg(), {});
          co_return nullptr;
        }
        need = 2 + l;
        if (have >= need) {
          auto m = std::allocate_shared<dns::Msg>(base::Recycling<dns::Msg>{});
          const std::span<const std::uint8_t> payload(b.data() + start_ + 2, l);
          start_ += need;
          if (start_ == end_) start_ = end_ = 0;
          if (base::Error err = m->UnpackFrom(payload)) {
            logInvalidMsg(logger_, err, payload);
            co_return nullptr;
          }
          co_return m;
        }
      }
      // Room for the whole frame behind the bytes already read: move them to the front, or into a
      // larger buffer.
      if (need > b.size()) {
        pool::BufPtr bigger = pool::GetBuf(need);
        std::memcpy(bigger->AllBytes().data(), b.data() + start_, have);
        buf_ = std::move(bigger);
        start_ = 0;
        end_ = have;
        b = buf_->AllBytes();
      } else if (start_ + need > b.size()) {
        std::memmove(b.data(), b.data() + start_, have);
        start_ = 0;
        end_ = have;
      }
      auto r = co_await c_.Read(b.subspan(end_));
      if (!r || *r == 0) {
        halfClosed_ = have == 0 && (r || r.error().Is(dns::ErrEOF()));
        co_return nullptr;
      }
      end_ += *r;
    }
  }

  // Whether the stream ended between two frames: the client shut down its side after its last
  // query and still waits for the answers.
  bool HalfClosed() const { return halfClosed_; }

 private:
  dns::Conn& c_;
  const log::Logger& logger_;
  pool::BufPtr buf_;
  std::size_t start_ = 0, end_ = 0;
  bool halfClosed_ = false;
};

core::RequestMetaPtr tcpMeta(const dns::Conn& conn) {
  auto meta = std::make_shared<core::RequestMeta>();
  meta->FromUDP = false;
  if (auto ip = conn.RemoteIP()) meta->ClientIP = util::GetIPFromAddr(*ip);
  return meta;
}

asio::awaitable<void> tcpConnTask(std::shared_ptr<const tcpShared> sh, base::CancellationPtr connCtx, tcp::socket s) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<tcpConnState>(dns::NewTCPConn(std::move(s)), std::move(connCtx));
  core::RequestMetaPtr meta = tcpMeta(*c->conn);
  tcpFrameReader reader(*c->conn, sh->logger);

  // A client that connects must speak soon; after its first query it may idle longer.
  auto readTimeout = std::min<std::chrono::nanoseconds>(sh->idle, kFirstReadTimeout);
  for (;;) {
    c->conn->SetReadDeadline(base::Clock::now() + readTimeout);
    dns::MsgPtr q = co_await reader.Next();
    if (!q) break;
    if (q->hdr.response) {
      logResponseDropped(sh->logger, [&] { return meta->ClientIP ? meta->ClientIP->to_string() : std::string(); });
      continue;
    }
    c->opened();
    util::Launch(ex, tcpQuery(asio::make_work_guard(ex), sh, c, std::move(q), meta));
    readTimeout = sh->idle;
  }
  if (reader.HalfClosed()) {
    // The client has sent all it will: its answers still go out, then the connection closes, or it
    // closes at the idle timeout when they take longer.
    c->done();
    if (!c->drained.Fired()) {
      const base::CancellationPtr limit = base::Cancellation::WithTimeout(ex, c->ctx, sh->idle);
      co_await (c->drained.Wait() || limit->Wait());
      limit->Cancel();
    }
  }
  // Queries still running on this connection are abandoned.
  c->abort();
}

}  // namespace

const base::Error& ErrServerClosed() {
  static const base::Error e = base::Error::New("server closed");
  return e;
}

std::size_t getUDPSize(const dns::Msg& q) {
  const dns::RR* opt = q.IsEdns0();
  if (!opt) return dns::kMinMsgSize;
  return std::max<std::size_t>(dns::OptUDPSize(*opt), dns::kMinMsgSize);
}

bool Server::Closed() const {
  std::lock_guard lk(m);
  return closed;
}

void Server::Close() {
  std::vector<std::shared_ptr<closer>> cs;
  {
    std::lock_guard lk(m);
    closed = true;
    cs.assign(listenerTracker.begin(), listenerTracker.end());
  }
  for (auto& c : cs) c->Close();
}

bool Server::trackCloser(const std::shared_ptr<closer>& c, bool add) {
  std::lock_guard lk(m);
  if (add) {
    if (closed) return false;
    listenerTracker.insert(c);
  } else {
    listenerTracker.erase(c);
  }
  return true;
}

std::chrono::nanoseconds Server::getIdleTimeout() const {
  return IdleTimeout > std::chrono::nanoseconds::zero() ? IdleTimeout : std::chrono::nanoseconds(kDefaultIdleTimeout);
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
      for (int i = 0; i < got; ++i) {
        const auto& h = hdrs[static_cast<std::size_t>(i)];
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
        util::Launch(ex, udpQuery(asio::make_work_guard(ex), shc, std::move(q), from));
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

asio::awaitable<base::Error> Server::ServeTCP(tcp::acceptor listener) {
  auto ex = co_await asio::this_coro::executor;
  auto l = std::make_shared<onceCloseListener>(std::move(listener), asio::make_strand(ex));
  if (!trackCloser(l, true)) {
    l->closeNow();
    co_return ErrServerClosed();
  }
  co_return co_await asio::co_spawn(l->strand, serveTCPLoop(l), asio::use_awaitable);
}

asio::awaitable<base::Error> Server::serveTCPLoop(std::shared_ptr<onceCloseListener> l) {
  const asio::any_io_executor ex = l->strand.get_inner_executor();
  const base::CancellationPtr listenerCtx = base::Cancellation::Background();
  auto sh = std::make_shared<tcpShared>();
  sh->handler = DNSHandler;
  sh->logger = getLogger();
  sh->idle = getIdleTimeout();
  std::shared_ptr<const tcpShared> shc = sh;

  // Connections are dealt out over the serving threads in turn; each one's socket and tasks stay on
  // the thread it was given.
  const std::vector<asio::any_io_executor> connExs =
      ConnExecutors.empty() ? std::vector<asio::any_io_executor>{ex} : ConnExecutors;
  std::size_t nextEx = 0;
  boost::system::error_code aerr;
  std::chrono::milliseconds delay{0};  // 0: not in a burst of failures
  for (;;) {
    const asio::any_io_executor cex = connExs[nextEx % connExs.size()];
    tcp::socket conn(cex);
    boost::system::error_code ec;
    std::tie(ec) = co_await l->sock().async_accept(conn, kTuple);
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      ++nextEx;
      asio::co_spawn(cex, tcpConnTask(shc, base::Cancellation::WithCancel(listenerCtx), std::move(conn)),
                     asio::detached);
      continue;
    }
    if (!temporaryAcceptError(ec) || l->closed()) {
      aerr = ec;
      break;
    }
    // Out of descriptors or memory: UDP and the open connections keep being served while this
    // listener pauses. One line per burst, not one per retry.
    if (delay.count() == 0) {
      sh->logger.Warn("temporary accept error, retrying with backoff", {log::Err(base::Error::FromCode(ec))});
      delay = kAcceptBackoffMin;
    } else {
      delay = std::min(delay * 2, kAcceptBackoffMax);
    }
    l->backoff.expires_after(delay);
    boost::system::error_code werr;
    std::tie(werr) = co_await l->backoff.async_wait(kTuple);
    if (l->closed()) {
      aerr = asio::error::operation_aborted;
      break;
    }
  }

  base::Error result =
      Closed() ? ErrServerClosed() : base::Wrapf(base::Error::FromCode(aerr), "unexpected listener err: ");
  listenerCtx->Cancel();
  trackCloser(l, false);
  l->closeNow();
  co_return result;
}

void RaiseOpenFileLimit(const log::Logger& logger) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t before = rl.rlim_cur;
  if (rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logger.Debug("cannot raise the open file limit", {log::Err(errFromErrno(errno))});
    return;
  }
  logger.Debug("open file limit raised", {log::Uint("from", static_cast<std::uint64_t>(before)),
                                          log::Uint("to", static_cast<std::uint64_t>(rl.rlim_cur))});
}

void TuneUDPSocket(udp::socket& sock, const log::Logger& logger) {
  constexpr int kWant = 4 << 20;
  const int fd = sock.native_handle();
  const bool root = ::geteuid() == 0;
  struct Opt {
    int opt;
    int force;
    const char* name;
  };
  for (const Opt o : {Opt{SO_RCVBUF, SO_RCVBUFFORCE, "SO_RCVBUF"}, Opt{SO_SNDBUF, SO_SNDBUFFORCE, "SO_SNDBUF"}}) {
    bool forced = false;
    if (root) forced = ::setsockopt(fd, SOL_SOCKET, o.force, &kWant, sizeof kWant) == 0;
    // Without the privilege the kernel caps the size at its configured maximum.
    if (!forced) ::setsockopt(fd, SOL_SOCKET, o.opt, &kWant, sizeof kWant);
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(fd, SOL_SOCKET, o.opt, &got, &len);
    logger.Debug("udp socket buffer",
                 {log::String("option", o.name), log::Int("bytes", got), log::Bool("forced", forced)});
  }
}

bool SpreadUDPDatagrams(std::span<udp::socket> group, const log::Logger& logger) {
  if (group.size() < 2) return true;
  // The program's result is the index of the member that takes the datagram.
  std::array<sock_filter, 3> code{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(group.size())),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(group.front().native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
    logger.Debug("udp datagrams stay spread by client address", {log::Err(errFromErrno(errno))});
    return false;
  }
  logger.Debug("udp datagrams spread at random", {log::Uint("sockets", group.size())});
  return true;
}

}  // namespace tarnwick::server
