// The HTTP client pool against real DoH servers: Knot Resolver (HTTP/2 only) and dnsdist (HTTP/2
// and HTTP/1.1), each on loopback with a certificate from a throw-away CA.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "support/io_threads.h"
#include "support/peers.h"
#include "support/query.h"
#include "upstream/doh.h"
#include "upstream/http/pool.h"
#include "upstream/upstream_factory.h"

namespace tarnwick::upstream::http {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::Query;
namespace fs = std::filesystem;

// True if the shell finds prog on the PATH. The name is pasted into a shell command, so it must be
// a plain word.
bool have(const char* prog) { return testsupport::RunCommand({"sh", "-c", std::string("command -v ") + prog}) == 0; }

// Gives a null pointer when the file cannot be loaded, without failing the test itself.
std::shared_ptr<const util::CertPool> loadPEM(const fs::path& p) {
  const std::string files[] = {p.string()};
  auto pool = util::LoadCertPool(files);
  return pool ? std::make_shared<const util::CertPool>(std::move(*pool)) : nullptr;
}

// kresd answering www.example.test A with 192.0.2.1 over DoH (HTTP/2), everything else NXDOMAIN.
class Kresd {
 public:
  // Writes a configuration, starts the server and returns only once its port accepts connections.
  // The directory name contains the port, which keeps instances under the same dir apart.
  Kresd(const fs::path& dir, const testsupport::TestPKI& pki) : port_(testsupport::FreePort()) {
    const fs::path d = dir / ("kres-" + std::to_string(port_));
    fs::create_directories(d);
    testsupport::WriteFile(
        d / "kresd.conf",
        "log_target('stderr')\ntrust_anchors.remove('.')\n"
        "for _, m in ipairs({'ta_update', 'ta_signal_query', 'priming', 'detect_time_skew',\n"
        "  'detect_time_jump', 'ta_sentinel'}) do modules.unload(m) end\n"
        "cache.open(10 * MB, 'lmdb://" +
            d.string() + "/cache')\nnet.tls('" + pki.certPem.string() + "', '" + pki.keyPem.string() +
            "')\nnet.listen('127.0.0.1', " + std::to_string(port_) +
            ", { kind = 'doh2' })\n"
            "policy.add(policy.domains(policy.ANSWER({ [kres.type.A] = { rdata = "
            "kres.str2ip('192.0.2.1'), ttl = 300 } }, true), policy.todnames({'www.example.test.'})))\n"
            "policy.add(policy.all(policy.DENY))\n");
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"kresd", "-n", "-c", (d / "kresd.conf").string(), d.string()}, d / "kresd.log");
    // An accepted TCP connection is the sign that the server is up. If it never comes, the
    // exception carries the server's log, since that is where a configuration mistake shows.
    if (!testsupport::WaitUntil([&] { return testsupport::TCPPortOpen(port_); })) {
      throw std::runtime_error("kresd did not start: " + proc_->Log());
    }
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<testsupport::Process> proc_;
};

// dnsdist answering www.example.test with 192.0.2.1 over DoH (HTTP/2 and HTTP/1.1).
class Dnsdist {
 public:
  // Set up like Kresd: write a configuration, start the process, wait for the port.
  Dnsdist(const fs::path& dir, const testsupport::TestPKI& pki) : port_(testsupport::FreePort()) {
    const fs::path d = dir / ("dnsdist-" + std::to_string(port_));
    fs::create_directories(d);
    // setLocal moves the plain DNS listener to a free port of its own; without it dnsdist would
    // try its default, port 53. The name rule stands before AllRule because the first matching
    // rule with a final action decides.
    testsupport::WriteFile(d / "dnsdist.conf",
                           "setSecurityPollSuffix('')\nsetLocal('127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                               "')\naddDOHLocal('127.0.0.1:" + std::to_string(port_) + "', '" + pki.certPem.string() +
                               "', '" + pki.keyPem.string() +
                               "', '/dns-query')\n"
                               "addAction(QNameRule('www.example.test.'), SpoofAction({'192.0.2.1'}, "
                               "{ttl = 300}))\naddAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))\n");
    // With --supervised dnsdist stays in the foreground and opens no console, so it can run as a
    // child process.
    proc_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"dnsdist", "--supervised", "--disable-syslog", "-C", (d / "dnsdist.conf").string()},
        d / "dnsdist.log");
    if (!testsupport::WaitUntil([&] { return testsupport::TCPPortOpen(port_); })) {
      throw std::runtime_error("dnsdist did not start: " + proc_->Log());
    }
  }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<testsupport::Process> proc_;
};

// A TCP relay on 127.0.0.1 to a target port that can be frozen: it then stops moving bytes in
// either direction while keeping both connections open, like a server that hangs.
class FreezableRelay {
 public:
  // Binds to port 0, lets the kernel choose, and reads the choice back with getsockname. The
  // thread starts last because run() uses lfd_.
  explicit FreezableRelay(std::uint16_t target) : target_(target) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 8) != 0) {
      throw std::runtime_error("relay: bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The join must come before the descriptors are closed: until then the relay thread still polls
  // them and may add to fds_. It notices stop_ within one poll timeout, about 50 ms.
  ~FreezableRelay() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t Port() const { return port_; }
  // While frozen nothing is passed on either way; the bytes wait in the sockets until Thaw.
  void Freeze() { frozen_ = true; }
  // The bytes held back meanwhile are readable at once, so the next round of run() moves them on.
  void Thaw() { frozen_ = false; }

 private:
  // A single thread serves the listener and all pairs. Slot 0 of pf is the listener, followed by
  // two slots for each pair, client first; the forwarding loop relies on that layout.
  void run() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    while (!stop_) {
      std::vector<pollfd> pf{{lfd_, POLLIN, 0}};
      // While frozen only the listener is polled, so new connections are still accepted but
      // nothing is read from existing ones. The flag is looked at once per round, so a poll
      // already under way can still forward what it finds.
      if (!frozen_) {
        for (auto [c, s] : pairs) {
          pf.push_back({c, POLLIN, 0});
          pf.push_back({s, POLLIN, 0});
        }
      }
      // The 50 ms timeout lets the loop see changes to stop_ and frozen_ when no traffic arrives.
      if (::poll(pf.data(), pf.size(), 50) <= 0) continue;
      if (pf[0].revents & POLLIN) {
        int c = ::accept(lfd_, nullptr, nullptr);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          // The new pair goes at the end of pairs and is polled from the next round on, so the
          // slots already in pf still match their pairs.
          pairs.emplace_back(c, s);
          fds_.push_back(c);
          fds_.push_back(s);
        }
      }
      for (std::size_t i = 1; i < pf.size(); ++i) {
        if (!(pf[i].revents & (POLLIN | POLLHUP))) continue;
        // Slots 1 and 2 belong to pair 0, slots 3 and 4 to pair 1. For i = 3, (3 - 1) / 2 = 1 and
        // i is odd, so bytes go from that pair's client to its server; i = 4 is the way back.
        auto [c, s] = pairs[(i - 1) / 2];
        const int from = (i % 2) ? c : s, to = (i % 2) ? s : c;
        char buf[16384];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0) (void)!::write(to, buf, static_cast<std::size_t>(n));
      }
    }
  }
  std::uint16_t target_, port_ = 0;
  int lfd_ = -1;
  std::vector<int> fds_;
  // Set by the test's thread and read by the relay thread, hence atomic.
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread thread_;
};

class HTTPPoolTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a machine without these programs reports
  // skipped tests and not failures.
  void SetUp() override {
    for (const char* p : {"kresd", "dnsdist", "openssl"}) {
      if (!have(p)) GTEST_SKIP() << p << " is not installed";
    }
    pki = std::make_unique<testsupport::TestPKI>(dir.Path());
  }

  // Options whose Dial connects to the given loopback port whatever the URL says, while the
  // certificate is checked against dns.test. The alpn list sets which protocols are offered, and
  // so whether HTTP/2 can be chosen.
  PoolOptions options(std::uint16_t port, std::vector<std::string> alpn = {"h2", "http/1.1"}) {
    net::TLSConfig cfg;
    cfg.ServerName = "dns.test";
    cfg.RootCAs = loadPEM(pki->caPem);
    cfg.NextProtos = std::move(alpn);
    auto tls = *net::NewTLSContext(cfg);
    PoolOptions o;
    auto ex = io.Ex();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // The captures are copies that live in the closure, not in the coroutine frame, so the closure
    // stored in Dial has to outlive a dial in progress.
    o.Dial = [ex, addr, tls, cfg](base::CancellationPtr ctx) -> asio::awaitable<base::Result<net::TLSConnPtr>> {
      auto s = co_await net::DialTCPDirect(ex, ctx, addr, nullptr);
      if (!s) co_return base::Fail(s.error());
      auto c = net::TLSConn::New(std::move(*s), tls, cfg);
      // A failed handshake counts as a failed dial, so a connection is returned only after TLS is
      // up.
      if (auto err = co_await c->Handshake(ctx)) co_return base::Fail(err);
      co_return c;
    };
    return o;
  }

  static Request request(std::uint16_t port) {
    Request r;
    // The fixed id 0 makes the encoded query, and with it the URL, the same for each request to a
    // port.
    const auto wire = *Query("www.example.test", dns::TypeA, 0).Pack();
    r.url = doh::requestURL("https://dns.test:" + std::to_string(port) + "/dns-query", wire);
    r.headers.emplace_back("accept", "application/dns-message");
    return r;
  }

  // n requests at once; the responses, or the errors' texts.
  std::vector<base::Result<Response>> parallel(const std::shared_ptr<PoolClient>& c, const Request& req, int n,
                                               base::Clock::duration limit = 10s) {
    std::vector<std::future<base::Result<Response>>> fs;
    for (int i = 0; i < n; ++i) {
      // The lambda captures nothing and takes its values as parameters, which are copied into the
      // coroutine frame. The closure is a temporary that is gone before the coroutine finishes, so
      // captures would dangle.
      fs.push_back(asio::co_spawn(
          io.Ex(),
          [](std::shared_ptr<PoolClient> c, Request req,
             base::Clock::duration limit) -> asio::awaitable<base::Result<Response>> {
            auto ctx = base::Cancellation::WithTimeout(co_await asio::this_coro::executor,
                                                       base::Cancellation::Background(), limit);
            auto r = co_await c->RoundTrip(ctx, req, 65535);
            // Ends the context as soon as the result is in, rather than leaving it to run to its
            // limit.
            ctx->Cancel();
            co_return r;
          }(c, req, limit),
          asio::use_future));
    }
    std::vector<base::Result<Response>> out;
    // Blocks the test's thread for each result in starting order, so out[i] belongs to request i.
    for (auto& f : fs) out.push_back(f.get());
    return out;
  }

  static void expectAnswers(const std::vector<base::Result<Response>>& rs) {
    for (const auto& r : rs) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      auto m = dns::Msg::Unpack(r->body);
      ASSERT_TRUE(m);
      // One answer record tells the configured address from an NXDOMAIN reply, which would also
      // come with status 200.
      ASSERT_EQ(m->Answer().size(), 1u);
    }
  }

  IOThreads io{4};
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::TestPKI> pki;
};

// All 64 requests start before any connection exists. Although four are allowed, a single dial is
// expected, so the others must wait for the first handshake instead of dialling themselves.
TEST_F(HTTPPoolTest, ConcurrentRequestsShareOneHTTP2Connection) {
  Kresd k(dir.Path(), *pki);
  auto o = options(k.Port());
  o.MaxConns = 4;
  auto c = NewPoolClient(io.Ex(), std::move(o));
  expectAnswers(parallel(c, request(k.Port()), 64));
  auto n = c->ConnCounts();
  EXPECT_EQ(n.dials, 1u);
  EXPECT_EQ(n.h2, 1u);
  EXPECT_EQ(n.h1, 0u);
  c->Close();
}

// An HTTP/1.1 connection carries one exchange at a time here, so 12 requests over at most two
// connections have to queue and reuse them.
TEST_F(HTTPPoolTest, HTTP1WhenOnlyItIsOfferedWithAtMostMaxConnsConnections) {
  Dnsdist d(dir.Path(), *pki);
  auto o = options(d.Port(), {"http/1.1"});
  o.MaxConns = 2;
  o.IdleTimeout = 1s;
  auto c = NewPoolClient(io.Ex(), std::move(o));
  expectAnswers(parallel(c, request(d.Port()), 12));
  auto n = c->ConnCounts();
  EXPECT_EQ(n.h2, 0u);
  EXPECT_LE(n.dials, 2u);
  EXPECT_GE(n.h1Idle, 1u);
  // Idle connections close after the idle time; the next request dials again.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return c->ConnCounts().h1 == 0; }, 5s));
  expectAnswers(parallel(c, request(d.Port()), 1));
  // dials is a running total that closing does not lower: if the first batch took 2, this must
  // read 3.
  EXPECT_EQ(c->ConnCounts().dials, n.dials + 1);
  c->Close();
}

// The server speaks both protocols and the client offers both, so this pins the negotiated choice.
TEST_F(HTTPPoolTest, DnsdistPicksHTTP2WhenOffered) {
  Dnsdist d(dir.Path(), *pki);
  auto c = NewPoolClient(io.Ex(), options(d.Port()));
  expectAnswers(parallel(c, request(d.Port()), 8));
  EXPECT_EQ(c->ConnCounts().h2, 1u);
  EXPECT_EQ(c->ConnCounts().h1, 0u);
  c->Close();
}

// The second batch must not fail on the closed connection but open a new one, which brings the
// total to two dials.
TEST_F(HTTPPoolTest, IdleHTTP2ConnectionClosesAndIsReplaced) {
  Kresd k(dir.Path(), *pki);
  auto o = options(k.Port());
  o.IdleTimeout = 1s;
  auto c = NewPoolClient(io.Ex(), std::move(o));
  expectAnswers(parallel(c, request(k.Port()), 2));
  EXPECT_EQ(c->ConnCounts().h2, 1u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return c->ConnCounts().h2 == 0; }, 5s));
  expectAnswers(parallel(c, request(k.Port()), 2));
  EXPECT_EQ(c->ConnCounts().dials, 2u);
  c->Close();
}

TEST_F(HTTPPoolTest, UnansweredHealthCheckPingClosesTheConnection) {
  Kresd k(dir.Path(), *pki);
  FreezableRelay relay(k.Port());
  auto o = options(relay.Port());
  // One idle second before the PING and one waiting for its answer put the failure at about two
  // seconds, well inside the 8 s checked below.
  o.PingAfter = 1s;
  o.PingTimeout = 1s;
  auto c = NewPoolClient(io.Ex(), std::move(o));
  // Opens the connection while the relay still forwards; after the freeze a new handshake could
  // not finish. The request's URL names kresd's port, but Dial goes through the relay.
  expectAnswers(parallel(c, request(k.Port()), 1));
  relay.Freeze();
  // A request stuck on the frozen connection fails when the PING goes unanswered, well before
  // its own 20 s limit.
  const auto start = base::Clock::now();
  auto rs = parallel(c, request(k.Port()), 1, 20s);
  ASSERT_FALSE(rs[0]);
  EXPECT_NE(rs[0].error().Message().find("ping"), std::string::npos) << rs[0].error().Message();
  EXPECT_LT(base::Clock::now() - start, 8s);
  EXPECT_EQ(c->ConnCounts().h2, 0u);
  c->Close();
}

// Two ways of giving up, before sending and while waiting, followed by normal requests. The final
// count of one dial proves that the same connection served them all.
TEST_F(HTTPPoolTest, CallerThatGivesUpResetsItsStreamAndTheConnectionGoesOn) {
  Kresd k(dir.Path(), *pki);
  FreezableRelay relay(k.Port());
  auto c = NewPoolClient(io.Ex(), options(relay.Port()));
  expectAnswers(parallel(c, request(k.Port()), 1));
  // An already-ended context: the request returns the context's error at once, sending nothing.
  auto rs = parallel(c, request(k.Port()), 1, 0s);
  ASSERT_FALSE(rs[0]);
  EXPECT_TRUE(rs[0].error().Is(base::ErrDeadlineExceeded())) << rs[0].error().Message();
  // A caller that gives up while its answer is held back: its stream is reset, and the answer
  // that comes later is dropped without harm to the connection.
  relay.Freeze();
  rs = parallel(c, request(k.Port()), 1, 300ms);
  ASSERT_FALSE(rs[0]);
  EXPECT_TRUE(rs[0].error().Is(base::ErrDeadlineExceeded())) << rs[0].error().Message();
  // Releases the late answer to the abandoned request ahead of the new ones, so the connection has
  // to cope with it first.
  relay.Thaw();
  expectAnswers(parallel(c, request(k.Port()), 4));
  EXPECT_EQ(c->ConnCounts().dials, 1u);
  c->Close();
}

// Through the factory: the server name comes from the URL's host while the dial address stands in
// for it; a wrong CA fails the handshake, as for DNS over TLS.
TEST_F(HTTPPoolTest, FactoryHTTPSUpstreamChecksTheCertificateAgainstTheURLHost) {
  Kresd k(dir.Path(), *pki);
  const std::string url = "https://dns.test:" + std::to_string(k.Port()) + "/dns-query";
  // Same server and URL in both rounds; only the trusted CA differs, so the failure in the second
  // can only come from the certificate check.
  for (auto [ca, ok] : {std::pair{pki->caPem, true}, std::pair{pki->otherCaPem, false}}) {
    Opt opt;
    opt.DialAddr = "127.0.0.1:" + std::to_string(k.Port());
    net::TLSConfig cfg;
    cfg.RootCAs = loadPEM(ca);
    opt.TLSConfig = cfg;
    auto u = NewUpstream(io.Ex(), url, opt);
    // Building the upstream succeeds even with the wrong CA; the error appears with the first
    // exchange.
    ASSERT_TRUE(u) << u.error().Message();
    auto r = io.Run([](UpstreamPtr u) -> asio::awaitable<base::Result<dns::MsgPtr>> {
      auto ctx =
          base::Cancellation::WithTimeout(co_await asio::this_coro::executor, base::Cancellation::Background(), 10s);
      auto r = co_await u->ExchangeContext(ctx, Query("www.example.test", dns::TypeA, 77));
      ctx->Cancel();
      co_return r;
    }(*u));
    if (ok) {
      ASSERT_TRUE(r) << r.error().Message();
      // The reply must carry the id of the caller's own query.
      EXPECT_EQ((*r)->hdr.id, 77);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("http request failed: ")) << r.error().Message();
      EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos) << r.error().Message();
    }
    (*u)->Close();
  }
}

}  // namespace
}  // namespace tarnwick::upstream::http
