/*
 * Checks TLS connections over loopback: how read deadlines and Close end a waiting read, how one
 * connection carries many queries at once, and how a context limits the handshake. Test bodies
 * stay on the main thread and block on futures while their coroutines run on the two threads of
 * IOThreads. The deadline tests get a connection already past its handshake from the fixture's
 * open(); the pipeline test goes through NewUpstream instead, and the handshake test dials a
 * listener of its own. Timing matters throughout, as the sleeps and deadlines are chosen to
 * overlap in a set order.
 */
#include "net/tls_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dns/wire/wire.h"
#include "support/io_threads.h"
#include "support/peers.h"
#include "support/query.h"
#include "upstream/upstream_factory.h"

namespace tarnwick::upstream {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::Query;

// Gives null when the pool cannot be loaded, so a failure here only shows later, when the config
// is used.
std::shared_ptr<const util::CertPool> loadPEM(const std::filesystem::path& p) {
  const std::string files[] = {p.string()};
  auto pool = util::LoadCertPool(files);
  return pool ? std::make_shared<const util::CertPool>(std::move(*pool)) : nullptr;
}

// Member order matters: pki is built from dir, and unbound from both. Destruction runs in reverse,
// so the io threads outlive the server and its files.
class TLSConnTest : public ::testing::Test {
 protected:
  IOThreads io;
  testsupport::TempDir dir;
  testsupport::TestPKI pki{dir.Path()};
  testsupport::UnboundDoT unbound{dir.Path(), pki.certPem, pki.keyPem};

  net::TLSConfig config() const {
    net::TLSConfig c;
    c.ServerName = "dns.test";
    c.RootCAs = loadPEM(pki.caPem);
    return c;
  }

  // A connection that has finished its handshake, or null.
  asio::awaitable<std::shared_ptr<net::TLSConn>> open(net::TLSConfig cfg) {
    auto ex = co_await asio::this_coro::executor;
    // One 10 s budget covers both the dial and the handshake.
    auto ctx = base::Cancellation::WithTimeout(ex, base::Cancellation::Background(), 10s);
    auto s = co_await net::DialTCPDirect(ex, ctx, "127.0.0.1:" + std::to_string(unbound.Port()), nullptr);
    if (!s) co_return nullptr;
    auto tls = net::NewTLSContext(cfg);
    if (!tls) co_return nullptr;
    auto c = net::TLSConn::New(std::move(*s), *tls, cfg);
    auto err = co_await c->Handshake(ctx);
    // The context has done its work; from here on reads are limited by SetReadDeadline alone.
    ctx->Cancel();
    co_return err ? nullptr : c;
  }
};

TEST_F(TLSConnTest, ReadDeadlineAndClose) {
  auto c = io.Run(open(config()));
  ASSERT_NE(c, nullptr);
  auto readOnce = [](std::shared_ptr<net::TLSConn> c) -> asio::awaitable<base::Error> {
    std::array<std::uint8_t, 64> buf{};
    auto r = co_await c->Read(buf);
    // Data counts as a failure too: it becomes an error that matches neither the timeout nor the
    // closed check.
    co_return r ? base::Error::New("unexpected data") : r.error();
  };
  // The server sends nothing unasked (session tickets are taken in by the TLS layer).
  c->SetReadDeadline(net::Clock::now() + 200ms);
  EXPECT_TRUE(io.Run(readOnce(c)).Is(dns::ErrTimeout()));
  // Later reads fail at once until the deadline moves; once it is cleared, Close ends a read.
  EXPECT_TRUE(io.Run(readOnce(c)).Is(dns::ErrTimeout()));
  c->SetReadDeadline(net::Clock::time_point::max());
  auto pending = asio::co_spawn(io.Ex(), readOnce(c), asio::use_future);
  // Gives the read time to start waiting, so that Close has a pending read to end.
  std::this_thread::sleep_for(100ms);
  c->Close();
  EXPECT_TRUE(pending.get().Is(dns::ErrClosed()));
}

TEST_F(TLSConnTest, MovingTheDeadlineLaterKeepsAPendingReadAlive) {
  auto c = io.Run(open(config()));
  ASSERT_NE(c, nullptr);
  // A deadline moved while the read waits counts from then: the query written after the move
  // is answered although the first deadline passed meanwhile.
  auto run = [](std::shared_ptr<net::TLSConn> c) -> asio::awaitable<base::Error> {
    c->SetReadDeadline(net::Clock::now() + 300ms);
    auto ex = co_await asio::this_coro::executor;
    // Timeline: the read starts with a 300 ms deadline, which moves at about 100 ms to 10 s ahead.
    // The query goes out at about 500 ms, after the first deadline has passed, so a read still
    // bound to that one would have timed out.
    asio::co_spawn(
        ex,
        [c]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
          co_await t.async_wait(asio::use_awaitable);
          c->SetReadDeadline(net::Clock::now() + 10s);
          t.expires_after(400ms);
          co_await t.async_wait(asio::use_awaitable);
          co_await dns::WriteMsgToTCP(*c, Query("www.example.test."));
        },
        asio::detached);
    auto r = co_await dns::ReadMsgFromTCP(*c);
    co_return r.err;
  };
  auto err = io.Run(run(c));
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(TLSConnTest, ManyConcurrentQueriesOnOnePipelinedConnection) {
  Opt opt;
  opt.TLSConfig = config();
  opt.EnablePipeline = true;
  // With a single connection allowed, the 32 queries have to share it.
  opt.MaxConns = 1;
  opt.DialAddr = "127.0.0.1:" + std::to_string(unbound.Port());
  auto u = NewUpstream(io.Ex(), "tls://dns.test", opt);
  ASSERT_TRUE(u);
  std::vector<std::future<base::Result<dns::MsgPtr>>> fs;
  for (int i = 0; i < 32; ++i) {
    fs.push_back(asio::co_spawn(
        io.Ex(),
        [u = *u]() -> asio::awaitable<base::Result<dns::MsgPtr>> {
          auto ctx = base::Cancellation::WithTimeout(co_await asio::this_coro::executor,
                                                     base::Cancellation::Background(), 10s);
          auto r = co_await u->ExchangeContext(ctx, Query("www.example.test."));
          ctx->Cancel();
          co_return r;
        },
        asio::use_future));
  }
  for (auto& f : fs) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Answer().size(), 1u);
  }
  (*u)->Close();
}

TEST_F(TLSConnTest, HandshakeBoundedByTheContext) {
  // A plain TCP listener that never speaks TLS: the handshake waits until the context ends.
  asio::ip::tcp::acceptor acc(io.Ex(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  // Capturing by reference works because io.Run blocks until the coroutine ends, so the locals
  // outlive it.
  auto run = [&]() -> asio::awaitable<base::Error> {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = base::Cancellation::WithTimeout(ex, base::Cancellation::Background(), 300ms);
    // The dial succeeds although nothing calls accept, because the kernel completes TCP
    // connections for a listening socket. The rest of the 300 ms is then spent in the handshake.
    auto s = co_await net::DialTCPDirect(ex, ctx, "127.0.0.1:" + std::to_string(port), nullptr);
    if (!s) co_return s.error();
    auto cfg = config();
    auto c = net::TLSConn::New(std::move(*s), *net::NewTLSContext(cfg), cfg);
    co_return co_await c->Handshake(ctx);
  };
  auto err = io.Run(run());
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
}

}  // namespace
}  // namespace tarnwick::upstream
