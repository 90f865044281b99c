// The TCP server: the accept loop on its listener's strand deals connections out over the serving
// threads; each connection's task reads framed queries and starts a query task for each, and the
// answers go back on the connection in the order they are ready.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/recycle.h"
#include "core/context.h"
#include "core/counters.h"
#include "dns/wire/conn.h"
#include "dns/wire/frame_reader.h"
#include "dns/wire/wire.h"
#include "server/client_access.h"
#include "server/client_rate.h"
#include "server/serve_shared.h"
#include "server/server.h"
#include "util/spawn.h"
#include "util/util.h"

namespace tarnwick::server {

using asio::ip::tcp;
using namespace detail;

namespace {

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

}  // namespace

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

namespace {

struct tcpShared {
  HandlerPtr handler;
  log::Logger logger;
  std::chrono::nanoseconds idle;
  std::shared_ptr<ClientRate> rate;  // null: no limit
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

// A query over its client's TCP rate is answered REFUSED: the client is real (it completed the
// handshake), so it hears why instead of timing out.
util::Task tcpRefused(util::Work, std::shared_ptr<const tcpShared> sh, std::shared_ptr<tcpConnState> c, dns::MsgPtr q) {
  try {
    dns::Msg r;
    r.SetRcode(*q, dns::RcodeRefused);
    r.hdr.recursion_available = true;
    tcpResponseWriter w(*c);
    co_await w.Write(r);
  } catch (...) {
    logQueryException(sh->logger, q.get(), c->conn->RemoteIP());
  }
  c->done();
}

core::RequestMetaPtr tcpMeta(const dns::Conn& conn) {
  auto meta = std::make_shared<core::RequestMeta>();
  meta->FromUDP = false;
  if (auto ip = conn.RemoteIP()) meta->ClientIP = util::GetIPFromAddr(*ip);
  return meta;
}

asio::awaitable<void> tcpConnTask(std::shared_ptr<const tcpShared> sh, base::CancellationPtr connCtx, tcp::socket s) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The open connections are the difference, counted on this connection's thread on every way out.
  core::ThreadCounters().tcpOpened.Add();
  struct countClosed {
    ~countClosed() { core::ThreadCounters().tcpClosed.Add(); }
  } closedOnExit;
  auto c = std::make_shared<tcpConnState>(dns::NewTCPConn(std::move(s)), std::move(connCtx));
  core::RequestMetaPtr meta = tcpMeta(*c->conn);
  // One pooled buffer for the connection's queries: a pipelining client's queries cost one read.
  dns::FrameReader reader(*c->conn);
  // Whether the stream ended between two frames: the client shut down its side after its last
  // query and still waits for the answers.
  bool halfClosed = false;

  // A client that connects must speak soon; after its first query it may idle longer.
  auto readTimeout = std::min<std::chrono::nanoseconds>(sh->idle, kFirstReadTimeout);
  for (;;) {
    c->conn->SetReadDeadline(base::Clock::now() + readTimeout);
    auto frame = co_await reader.Next();
    if (!frame) {
      // The end of the stream, a read error or the deadline close the connection without a line.
      if (frame.error().Is(dns::ErrZeroLengthMsg())) logInvalidMsg(sh->logger, frame.error(), {});
      halfClosed = frame.error().Is(dns::ErrEOF());
      break;
    }
    auto q = std::allocate_shared<dns::Msg>(base::Recycling<dns::Msg>{});
    if (base::Error err = q->UnpackFrom(*frame)) {
      logInvalidMsg(sh->logger, err, *frame);
      break;
    }
    if (q->hdr.response) {
      logResponseDropped(sh->logger, [&] { return meta->ClientIP ? meta->ClientIP->to_string() : std::string(); });
      continue;
    }
    c->opened();
    if (sh->rate && meta->ClientIP && !sh->rate->Take(*meta->ClientIP, Transport::TCP, ClientRate::Now())) {
      NoteRateLimited(sh->logger, Transport::TCP, *meta->ClientIP);
      util::Launch(ex, tcpRefused(asio::make_work_guard(ex), sh, c, std::move(q)));
    } else {
      util::Launch(ex, tcpQuery(asio::make_work_guard(ex), sh, c, std::move(q), meta));
    }
    readTimeout = sh->idle;
  }
  if (halfClosed) {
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

std::chrono::nanoseconds Server::getIdleTimeout() const {
  return IdleTimeout > std::chrono::nanoseconds::zero() ? IdleTimeout : std::chrono::nanoseconds(kDefaultIdleTimeout);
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
  sh->rate = Rate;
  std::shared_ptr<const tcpShared> shc = sh;
  const std::shared_ptr<const ClientAccess> access = Access && !Access->AllowsAll() ? Access : nullptr;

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
    tcp::endpoint peer;
    boost::system::error_code ec;
    std::tie(ec) = co_await l->sock().async_accept(conn, peer, kTuple);
    if (!ec && access && !access->Allowed(*peer.data())) {
      delay = std::chrono::milliseconds{0};
      // Closed before anything is read, with a reset: no answer goes out, and this side keeps no
      // TIME_WAIT entry for a client it does not serve.
      NoteNotAllowed(sh->logger, false, *peer.data());
      boost::system::error_code ignored;
      conn.set_option(asio::socket_base::linger(true, 0), ignored);
      conn.close(ignored);
      continue;
    }
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      ++nextEx;
      asio::co_spawn(
          cex, tcpConnTask(shc, base::Cancellation::WithCancel(listenerCtx), std::move(conn)),
          [lg = shc->logger](std::exception_ptr e) { util::LogThrown(e, lg, "tcp connection task failed"); });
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

}  // namespace tarnwick::server
