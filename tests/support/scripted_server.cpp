/*
 * Runs the fake DNS server on one io_context served by a single thread, which the constructor
 * starts once the sockets are bound. The accept loop starts a reading coroutine per TCP connection
 * and another loop receives datagrams; both pass decoded queries to handle(), which records them,
 * asks the script for steps and runs these at once or in a coroutine of their own. Sockets and
 * peers belong to the server thread, so they need no lock. The query list and connection counters
 * are also read by test threads, so the mutex guards them.
 */
#include "support/scripted_server.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

namespace tarnwick::testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

// The high length byte goes first: a payload of 300 bytes starts with 0x01 0x2C. Only the low 16
// bits of the size are kept.
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 2);
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// The fixed id is set before edit runs, so edit sees it and has the last word on every field. A
// query without a question gets a reply without the A record.
std::vector<std::uint8_t> buildAnswer(const dns::Msg& q, const Step& s) {
  dns::Msg r;
  r.SetReply(q);
  if (!q.question.empty()) {
    r.Answer().push_back(dns::NewA(q.question[0].name, 300, {192, 0, 2, 1}));
  }
  if (s.id) r.hdr.id = *s.id;
  if (s.edit) s.edit(r);
  auto packed = r.Pack();
  if (!packed) throw std::runtime_error("scripted server: cannot pack answer: " + packed.error().Message());
  return std::move(*packed);
}

// One accepted TCP connection; writes are synchronous, and the server has one thread, so frames
// never interleave.
struct tcpPeer {
  // Shared by the connection's reading coroutine and by steps still waiting for their delay, so
  // the socket object outlives whichever ends first.
  explicit tcpPeer(tcp::socket s, std::size_t n) : sock(std::move(s)), num(n) {}
  tcp::socket sock;
  std::size_t num;
  bool open = true;
};

}  // namespace

struct ScriptedServer::Impl {
  explicit Impl(Script s) : script(std::move(s)), acceptor(io), udpSock(io) {}

  Script script;
  // Declared ahead of the acceptor and the UDP socket, which are constructed on it and must be
  // destroyed before it.
  asio::io_context io;
  tcp::acceptor acceptor;
  udp::socket udpSock;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<Received> queries;
  std::size_t accepted = 0;
  std::size_t open = 0;

  // The index is the list's size before the push, so the first query gets 0. The lock ends with
  // this call, so the script may call QueryCount() or Queries() without a deadlock.
  Received record(dns::Msg q, std::size_t conn, bool isTcp) {
    std::lock_guard lk(mu);
    Received r{std::move(q), queries.size(), conn, isTcp};
    queries.push_back(r);
    return r;
  }

  void closePeer(const std::shared_ptr<tcpPeer>& p) {
    // Both a Close step and the end of serveTCP() come here for the same peer; this check keeps
    // the open count from dropping twice.
    if (!p->open) return;
    p->open = false;
    error_code ec;
    p->sock.shutdown(tcp::socket::shutdown_both, ec);
    p->sock.close(ec);
    std::lock_guard lk(mu);
    --open;
  }

  void runStep(const Step& s, const dns::Msg& q, const std::shared_ptr<tcpPeer>& peer, const udp::endpoint& from) {
    if (s.kind == Step::Kind::Close) {
      if (peer) closePeer(peer);
      return;
    }
    std::vector<std::uint8_t> bytes = s.kind == Step::Kind::Raw ? s.bytes : buildAnswer(q, s);
    // Send errors end up in ec and are dropped, so a client that has gone away does not stop the
    // server.
    error_code ec;
    if (peer) {
      // A delayed step may come due after its connection has closed.
      if (!peer->open) return;
      if (s.kind == Step::Kind::Answer) bytes = Frame(bytes);
      asio::write(peer->sock, asio::buffer(bytes), ec);
    } else {
      udpSock.send_to(asio::buffer(bytes), from, 0, ec);
    }
  }

  // Takes its arguments by value because it goes on after handle() has returned, when the caller's
  // query and endpoint may be gone.
  asio::awaitable<void> runSteps(std::vector<Step> steps, dns::Msg q, std::shared_ptr<tcpPeer> peer,
                                 udp::endpoint from) {
    asio::steady_timer timer(io);
    for (const auto& s : steps) {
      if (s.delay.count() > 0) {
        timer.expires_after(s.delay);
        co_await timer.async_wait(tok);
      }
      runStep(s, q, peer, from);
    }
  }

  void handle(dns::Msg q, std::size_t conn, const std::shared_ptr<tcpPeer>& peer, const udp::endpoint& from) {
    auto rec = record(std::move(q), conn, peer != nullptr);
    auto steps = script(rec);
    if (steps.empty()) return;
    // Steps without delay at the front run at once, so a plain answer goes out before the next read.
    std::size_t i = 0;
    while (i < steps.size() && steps[i].delay.count() == 0) runStep(steps[i++], rec.query, peer, from);
    // With delays 0, 0, 50 ms, 0 the first two steps have run by now and the last two go to the
    // coroutine, which keeps their order. The query can be moved only here, as the loop above
    // still needs it.
    if (i < steps.size()) {
      std::vector<Step> rest(std::make_move_iterator(steps.begin() + static_cast<std::ptrdiff_t>(i)),
                             std::make_move_iterator(steps.end()));
      asio::co_spawn(io, runSteps(std::move(rest), std::move(rec.query), peer, from), asio::detached);
    }
  }

  asio::awaitable<void> serveTCP(std::shared_ptr<tcpPeer> peer) {
    std::vector<std::uint8_t> buf;
    for (;;) {
      std::array<std::uint8_t, 2> lenBuf{};
      auto [e1, n1] = co_await asio::async_read(peer->sock, asio::buffer(lenBuf), tok);
      // The client's end of stream and a socket closed by a Close step both end the loop here.
      if (e1) break;
      buf.resize(static_cast<std::size_t>(lenBuf[0]) << 8 | lenBuf[1]);
      auto [e2, n2] = co_await asio::async_read(peer->sock, asio::buffer(buf), tok);
      if (e2) break;
      auto q = dns::Msg::Unpack(buf);
      if (!q) continue;  // not a query this server can script; ignore it
      handle(std::move(*q), peer->num, peer, {});
    }
    closePeer(peer);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(tok);
      if (ec) co_return;
      std::size_t n;
      {
        std::lock_guard lk(mu);
        // Counting before use numbers connections from 1, which leaves 0 for UDP.
        n = ++accepted;
        ++open;
      }
      asio::co_spawn(io, serveTCP(std::make_shared<tcpPeer>(std::move(s), n)), asio::detached);
    }
  }

  asio::awaitable<void> udpLoop() {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udpSock.async_receive_from(asio::buffer(buf), from, tok);
      if (ec) {
        // Only a cancelled or closed socket ends the loop; after another receive error it goes on
        // to the next datagram.
        if (ec == asio::error::operation_aborted || !udpSock.is_open()) co_return;
        continue;
      }
      // The buffer keeps its full size between datagrams, so only the n bytes just received are
      // decoded.
      auto q = dns::Msg::Unpack(std::span<const std::uint8_t>(buf.data(), n));
      if (!q) continue;
      handle(std::move(*q), 0, nullptr, from);
    }
  }
};

ScriptedServer::ScriptedServer(Script script) : impl_(std::make_unique<Impl>(std::move(script))) {
  auto& im = *impl_;
  const auto lo = asio::ip::make_address_v4("127.0.0.1");
  // The TCP port is free; the same UDP port usually is too. Try a few times otherwise.
  for (int attempt = 0;; ++attempt) {
    error_code ec;
    // Assigning a new acceptor closes the one from the failed attempt, which gives up its port
    // before the system picks another.
    im.acceptor = tcp::acceptor(im.io);
    im.acceptor.open(tcp::v4());
    im.acceptor.set_option(tcp::acceptor::reuse_address(true));
    im.acceptor.bind({lo, 0});
    im.acceptor.listen();
    im.port = im.acceptor.local_endpoint().port();
    im.udpSock = udp::socket(im.io);
    im.udpSock.open(udp::v4());
    im.udpSock.bind({lo, im.port}, ec);
    if (!ec) break;
    if (attempt >= 20) throw std::runtime_error("scripted server: no free UDP+TCP port");
  }
  // Both loops are queued before the thread starts, because run() returns at once when the context
  // has no work.
  asio::co_spawn(im.io, im.acceptLoop(), asio::detached);
  asio::co_spawn(im.io, im.udpLoop(), asio::detached);
  im.thread = std::thread([&im] { im.io.run(); });
}

ScriptedServer::~ScriptedServer() {
  // Steps still waiting are abandoned. The join must come before impl_ is destroyed, as the thread
  // uses its members until run() returns.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedServer::Port() const { return impl_->port; }
udp::endpoint ScriptedServer::UDPEndpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), impl_->port}; }
tcp::endpoint ScriptedServer::TCPEndpoint() const { return {asio::ip::make_address_v4("127.0.0.1"), impl_->port}; }

std::vector<Received> ScriptedServer::Queries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queries;
}
std::size_t ScriptedServer::QueryCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queries.size();
}
std::size_t ScriptedServer::Accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}
std::size_t ScriptedServer::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open;
}

// pred runs on the calling thread with no lock held, so it may use the counters above.
bool ScriptedServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return WaitUntil(pred, timeout, std::chrono::milliseconds(10));
}

}  // namespace tarnwick::testsupport
