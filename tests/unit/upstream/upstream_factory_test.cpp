#include "upstream/upstream_factory.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "support/io_threads.h"
#include "support/peers.h"
#include "support/query.h"
#include "support/scripted_server.h"

namespace tarnwick::upstream {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::Query;

// One exchange with its own 10 s limit; owns everything it uses.
asio::awaitable<base::Result<dns::MsgPtr>> exchange(UpstreamPtr u, dns::Msg q) {
  auto ctx = base::Cancellation::WithTimeout(co_await asio::this_coro::executor, base::Cancellation::Background(), 10s);
  auto r = co_await u->ExchangeContext(ctx, q);
  ctx->Cancel();
  co_return r;
}

// Returns null when the file cannot be loaded. A null pool is also how CertificateChecks asks for
// the system roots, so the two must not be mixed up.
std::shared_ptr<const util::CertPool> loadPEM(const std::filesystem::path& p) {
  const std::string files[] = {p.string()};
  auto pool = util::LoadCertPool(files);
  return pool ? std::make_shared<const util::CertPool>(std::move(*pool)) : nullptr;
}

// Sockets are not default-constructible, which a future's value must be.
template <typename S>
struct Dialed {
  std::optional<S> s;
  base::Error err;
};
template <typename S>
asio::awaitable<Dialed<S>> dialed(asio::awaitable<base::Result<S>> a) {
  auto r = co_await std::move(a);
  if (!r) co_return Dialed<S>{std::nullopt, r.error()};
  co_return Dialed<S>{std::move(*r), {}};
}

// Reads the mark back from the kernel. A failed read gives -1, which differs from the marks the
// tests expect: 0, 7 and 9.
int markOf(int fd) {
  std::uint32_t v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, 36, &v, &len) != 0) return -1;
  return static_cast<int>(v);
}

bool hasA(const dns::Msg& m, std::string_view ip) {
  for (const auto& rr : m.Answer()) {
    if (auto a = dns::AAddr(rr)) {
      if (asio::ip::address_v4(*a).to_string() == ip) return true;
    }
  }
  return false;
}

TEST(GetDialAddrWithPort, Forms) {
  struct {
    const char* host;
    const char* dial;
    int port;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "", 53, "192.0.2.1:53"},
      {"192.0.2.1:5353", "", 53, "192.0.2.1:5353"},
      {"2001:db8::1", "", 53, "[2001:db8::1]:53"},
      {"[2001:db8::1]", "", 53, "[2001:db8::1]:53"},
      {"[2001:db8::1]:5353", "", 53, "[2001:db8::1]:5353"},
      {"dns.test", "", 853, "dns.test:853"},
      {"dns.test:8853", "192.0.2.1", 853, "192.0.2.1:853"},
      {"dns.test", "[2001:db8::2]:8853", 853, "[2001:db8::2]:8853"},
      {"dns.test", "2001:db8::2", 853, "[2001:db8::2]:853"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getDialAddrWithPort(c.host, c.dial, c.port), c.want) << c.host << " / " << c.dial;
  }
}

TEST(NewUpstream, RefusedAddresses) {
  IOThreads io;
  // These must fail when the upstream is created, before any query. The upper-case QUIC row
  // expects the scheme in lower case in the message.
  struct {
    const char* addr;
    const char* wantPrefix;
  } cases[] = {
      {"quic://192.0.2.1", "unsupported protocol [quic]"},
      {"QUIC://192.0.2.1", "unsupported protocol [quic]"},
      {"udp://[2001:db8::1", "invalid server address, "},
      {"tcp://a b", "invalid server address, "},
  };
  for (const auto& c : cases) {
    auto u = NewUpstream(io.Ex(), c.addr);
    ASSERT_FALSE(u) << c.addr;
    EXPECT_TRUE(u.error().Message().starts_with(c.wantPrefix)) << c.addr << ": " << u.error().Message();
  }
  for (const char* ok : {"192.0.2.1", "udp://192.0.2.1", "UDP://192.0.2.1:53", "tcp://[2001:db8::1]", "tls://dns.test",
                         "https://192.0.2.1/dns-query", "HTTPS://[2001:db8::1]:8443/q?x=1"}) {
    EXPECT_TRUE(NewUpstream(io.Ex(), ok)) << ok;
  }
}

TEST(ParseMaxConns, BoundsAndSyntax) {
  EXPECT_EQ(ParseMaxConns("1").value_or(0), 1);
  EXPECT_EQ(ParseMaxConns("1024").value_or(0), 1024);
  for (const char* bad : {"0", "1025", "-1", "", "2x", " 2", "+2", "99999999999999999999"}) {
    auto r = ParseMaxConns(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("invalid max_conns arg, ")) << r.error().Message();
  }
}

TEST(SetMark, ZeroSetsNothingAndNonZeroIsApplied) {
  EXPECT_FALSE(getSetMarkFunc(0));
  {
    // Setting a mark takes CAP_NET_ADMIN; without it the dial fails with the system's reason.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto err = getSetMarkFunc(7)(fd);
    ::close(fd);
    if (err) {
      EXPECT_TRUE(err.Message().starts_with("failed to set so_mark: ")) << err.Message();
      GTEST_SKIP() << err.Message();
    }
  }
  IOThreads io;
  testsupport::TempDir dir;
  testsupport::Knot knot(dir.Path());
  auto bg = base::Cancellation::Background();

  int seenInHook = -1;
  net::SocketSetup probe = [&](int fd) {
    if (auto err = getSetMarkFunc(7)(fd)) return err;
    seenInHook = markOf(fd);
    return base::Error{};
  };
  auto tcp = io.Run(dialed(net::DialTCPDirect(io.Ex(), bg, knot.Addr(), probe)));
  ASSERT_TRUE(tcp.s) << tcp.err.Message();
  EXPECT_EQ(seenInHook, 7);
  EXPECT_EQ(markOf(tcp.s->native_handle()), 7);

  auto udp = io.Run(dialed(net::DialUDP(io.Ex(), bg, knot.Addr(), getSetMarkFunc(9))));
  ASSERT_TRUE(udp.s) << udp.err.Message();
  EXPECT_EQ(markOf(udp.s->native_handle()), 9);

  auto plain = io.Run(dialed(dialTCP(io.Ex(), bg, knot.Addr(), "", 0)));
  ASSERT_TRUE(plain.s);
  EXPECT_EQ(markOf(plain.s->native_handle()), 0);
}

class KnotUpstreamTest : public ::testing::Test {
 protected:
  IOThreads io;
  testsupport::TempDir dir;
  testsupport::Knot knot{dir.Path()};
};

TEST_F(KnotUpstreamTest, PlainUDPAndTCP) {
  const std::string p = std::to_string(knot.Port());
  // The same server is reached through a bare address and through explicit udp and tcp schemes,
  // all of which must give the same record.
  for (const std::string& addr : {"127.0.0.1:" + p, "udp://127.0.0.1:" + p, "tcp://127.0.0.1:" + p}) {
    SCOPED_TRACE(addr);
    auto u = NewUpstream(io.Ex(), addr);
    ASSERT_TRUE(u) << u.error().Message();
    auto r = io.Run(exchange(*u, Query("www.example.test.")));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(hasA(**r, "192.0.2.1"));
    EXPECT_EQ((*r)->hdr.id, 0x1234);
    (*u)->Close();
  }
}

TEST_F(KnotUpstreamTest, TruncatedUDPAnswerIsRetriedOverTCP) {
  // 60 A records do not fit in 512 bytes: knotd sets TC over UDP.
  auto u = NewUpstream(io.Ex(), knot.Addr());
  ASSERT_TRUE(u);
  auto r = io.Run(exchange(*u, Query("big.example.test.")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE((*r)->hdr.truncated);
  EXPECT_EQ((*r)->Answer().size(), 60u);
  (*u)->Close();
}

// Asked from two serving threads, a udp:// upstream keeps a socket per thread but retries its
// truncated answers over one shared TCP pool, which answers either thread.
TEST_F(KnotUpstreamTest, SharedUpstreamServesEveryThread) {
  IOThreads other;
  const asio::any_io_executor exs[] = {io.Ex(), other.Ex()};
  const std::string p = std::to_string(knot.Port());
  for (const std::string& addr : {"udp://127.0.0.1:" + p, "tcp://127.0.0.1:" + p}) {
    SCOPED_TRACE(addr);
    auto u = NewSharedUpstream(exs, 1, addr);
    ASSERT_TRUE(u) << u.error().Message();
    for (IOThreads* t : {&io, &other}) {
      auto r = t->Run(exchange(*u, Query("big.example.test.")));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ((*r)->Answer().size(), 60u);
    }
    (*u)->Close();
  }
  EXPECT_FALSE(NewSharedUpstream(exs, 0, "quic://192.0.2.1"));
}

TEST_F(KnotUpstreamTest, DialAddressStandsInForTheHost) {
  Opt opt;
  // Carries its own port, which is used in place of the default port of the tcp scheme.
  opt.DialAddr = knot.Addr();
  auto u = NewUpstream(io.Ex(), "tcp://192.0.2.1", opt);  // never dialled
  ASSERT_TRUE(u);
  auto r = io.Run(exchange(*u, Query("www.example.test.")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(hasA(**r, "192.0.2.1"));
}

TEST(UDPFallback, TCPRetryResultReplacesTruncatedAnswer) {
  IOThreads io;
  for (const bool tcpFails : {false, true}) {
    SCOPED_TRACE(tcpFails ? "tcp fails" : "tcp answers");
    tarnwick::testsupport::ScriptedServer srv([&](const tarnwick::testsupport::Received& r) {
      if (!r.tcp) {
        return std::vector<tarnwick::testsupport::Step>{
            tarnwick::testsupport::AnswerEdited([](dns::Msg& m) { m.hdr.truncated = true; })};
      }
      if (tcpFails) return std::vector<tarnwick::testsupport::Step>{tarnwick::testsupport::Close()};
      return std::vector<tarnwick::testsupport::Step>{tarnwick::testsupport::Answer()};
    });
    auto u = NewUpstream(io.Ex(), "127.0.0.1:" + std::to_string(srv.Port()));
    ASSERT_TRUE(u);
    auto r = io.Run(exchange(*u, Query("tc.test.")));
    const auto qs = srv.Queries();
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_FALSE(qs[0].tcp);
    EXPECT_TRUE(qs[1].tcp);
    if (tcpFails) {
      EXPECT_FALSE(r);  // the failure, not the truncated answer
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE((*r)->hdr.truncated);
    }
    (*u)->Close();
  }
}

// Over UDP anything that is not the answer (garbage, another question) is dropped and the real
// answer that follows is still taken; alone, they leave the query to its deadline. A datagram cut
// at the read size is a truncated answer: the query is asked again over TCP. Over the TCP retry
// after TC an answer with another id fails the query.
TEST(UDPFallback, WhatIsNotTheAnswerIsDroppedOverUDPAndFailsOverTCP) {
  using tarnwick::testsupport::Step;
  const auto tooBig = tarnwick::testsupport::AnswerEdited([](dns::Msg& m) {
    for (int i = 0; i < 300; ++i) {
      m.Answer().push_back(dns::NewA(m.question.at(0).name, 300, {198, 51, 100, static_cast<std::uint8_t>(i)}));
    }
  });
  const auto garbage = tarnwick::testsupport::Raw({'n', 'o', 't', ' ', 'd', 'n', 's'});
  const auto otherName =
      tarnwick::testsupport::AnswerEdited([](dns::Msg& m) { m.question[0].name = *dns::Name::FromText("evil.test."); });
  IOThreads io;
  tarnwick::testsupport::ScriptedServer srv([&](const tarnwick::testsupport::Received& r) -> std::vector<Step> {
    const auto name = r.query.question.at(0).name.String();
    if (name == "alone.test.") return {garbage};
    if (name == "big.test.") return {tooBig};
    if (name == "tc.test.") {
      if (r.tcp) return {tarnwick::testsupport::AnswerWithId(static_cast<std::uint16_t>(r.query.hdr.id + 1))};
      return {tarnwick::testsupport::AnswerEdited([](dns::Msg& m) { m.hdr.truncated = true; })};
    }
    return {garbage, otherName, tarnwick::testsupport::Answer(50ms)};
  });
  auto u = NewUpstream(io.Ex(), "127.0.0.1:" + std::to_string(srv.Port()));
  ASSERT_TRUE(u);
  const auto before = RejectedAnswers();
  auto r = io.Run(exchange(*u, Query("real.test.")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->question.at(0).name.String(), "real.test.");
  EXPECT_EQ((*r)->Answer().size(), 1u);
  EXPECT_GE(RejectedAnswers() - before, 2u);

  auto big = io.Run(exchange(*u, Query("big.test.")));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_FALSE((*big)->hdr.truncated);
  EXPECT_EQ((*big)->Answer().size(), 301u);  // the usual answer and the 300 added
  const auto qs = srv.Queries();
  ASSERT_GE(qs.size(), 2u);
  EXPECT_FALSE(qs[qs.size() - 2].tcp);
  EXPECT_TRUE(qs.back().tcp);

  auto alone = io.Run([](UpstreamPtr u) -> asio::awaitable<base::Result<dns::MsgPtr>> {
    auto ctx =
        base::Cancellation::WithTimeout(co_await asio::this_coro::executor, base::Cancellation::Background(), 300ms);
    co_return co_await u->ExchangeContext(ctx, Query("alone.test."));
  }(*u));
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().Is(base::ErrDeadlineExceeded())) << alone.error().Message();

  auto tc = io.Run(exchange(*u, Query("tc.test.")));
  ASSERT_FALSE(tc);
  EXPECT_TRUE(tc.error().Is(ErrMismatchedAnswer())) << tc.error().Message();
  (*u)->Close();
}

class DoTTest : public ::testing::Test {
 protected:
  IOThreads io;
  testsupport::TempDir dir;
  testsupport::TestPKI pki{dir.Path()};
  testsupport::UnboundDoT unbound{dir.Path(), pki.certPem, pki.keyPem};
  std::string addr = "127.0.0.1:" + std::to_string(unbound.Port());
};

TEST_F(DoTTest, CertificateChecks) {
  const auto ca = loadPEM(pki.caPem);
  const auto otherCA = loadPEM(pki.otherCaPem);
  ASSERT_NE(ca, nullptr);
  ASSERT_EQ(ca->Len(), 1u);
  struct Case {
    const char* name;
    std::string url;
    std::string dialAddr;
    std::shared_ptr<const util::CertPool> roots;
    bool insecure;
    const char* wantErr;  // null: answered
  } cases[] = {
      {"IP literal with the test CA", "tls://" + addr, "", ca, false, nullptr},
      {"server name from the URL, dial address given", "tls://dns.test", addr, ca, false, nullptr},
      {"system roots", "tls://" + addr, "", nullptr, false, "certificate verify failed"},
      {"another CA", "tls://dns.test", addr, otherCA, false, "certificate verify failed"},
      {"insecure", "tls://" + addr, "", nullptr, true, nullptr},
      {"wrong server name", "tls://wrong.test", addr, ca, false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opt opt;
    opt.DialAddr = c.dialAddr;
    net::TLSConfig tls;
    tls.RootCAs = c.roots;
    tls.InsecureSkipVerify = c.insecure;
    opt.TLSConfig = tls;
    auto u = NewUpstream(io.Ex(), c.url, opt);
    ASSERT_TRUE(u) << u.error().Message();
    auto r = io.Run(exchange(*u, Query("www.example.test.")));
    if (c.wantErr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.wantErr), std::string::npos) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(hasA(**r, "192.0.2.1"));
    }
    (*u)->Close();
  }
}

TEST_F(DoTTest, SessionsAreCachedForResumption) {
  Opt opt;
  net::TLSConfig tls;
  tls.RootCAs = loadPEM(pki.caPem);
  tls.ClientSessionCache = std::make_shared<net::ClientSessionCache>(64);
  opt.TLSConfig = tls;
  opt.IdleTimeout = -1s;  // a connection per query
  auto u = NewUpstream(io.Ex(), "tls://" + addr, opt);
  ASSERT_TRUE(u);
  for (int i = 0; i < 2; ++i) {
    auto r = io.Run(exchange(*u, Query("www.example.test.")));
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(tls.ClientSessionCache->Len(), 1u);  // one server name, one entry
}

class SocksTest : public ::testing::Test {
 protected:
  IOThreads io;
  testsupport::TempDir dir;
  testsupport::Knot knot{dir.Path()};
  testsupport::Microsocks socks{dir.Path()};

  // Counts the proxy's log lines for connections to the given local port. The proxy is a separate
  // process that may write its log late, so callers that expect a connection poll this with
  // WaitUntil.
  std::size_t proxied(std::uint16_t port) const {
    const std::string needle = "connected to 127.0.0.1:" + std::to_string(port);
    const std::string log = socks.Log();
    std::size_t n = 0;
    for (auto pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  }
};

TEST_F(SocksTest, TCPGoesThroughTheProxyEvenWithAMark) {
  for (const int mark : {0, 5}) {
    SCOPED_TRACE(mark);
    const auto before = proxied(knot.Port());
    Opt opt;
    opt.Socks5 = socks.Addr();
    opt.SoMark = mark;
    auto u = NewUpstream(io.Ex(), "tcp://" + knot.Addr(), opt);
    ASSERT_TRUE(u);
    auto r = io.Run(exchange(*u, Query("www.example.test.")));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(hasA(**r, "192.0.2.1"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return proxied(knot.Port()) == before + 1; }, 5s));
    (*u)->Close();
  }
}

TEST_F(SocksTest, NamesAreSentForTheProxyToResolve) {
  // The proxy resolves the name; only "localhost" may be looked up, and knotd listens on IPv4.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &res) != 0) GTEST_SKIP() << "localhost does not resolve";
  const bool v4First = res->ai_family == AF_INET;
  ::freeaddrinfo(res);
  if (!v4First) GTEST_SKIP() << "localhost resolves to IPv6 first";
  Opt opt;
  opt.Socks5 = socks.Addr();
  auto u = NewUpstream(io.Ex(), "tcp://localhost:" + std::to_string(knot.Port()), opt);
  ASSERT_TRUE(u);
  auto r = io.Run(exchange(*u, Query("www.example.test.")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return socks.Log().find("connected to localhost:" + std::to_string(knot.Port())) != std::string::npos; },
      5s));
}

TEST_F(SocksTest, UDPAndItsTCPRetryNeverUseTheProxy) {
  Opt opt;
  opt.Socks5 = socks.Addr();
  auto u = NewUpstream(io.Ex(), knot.Addr(), opt);
  ASSERT_TRUE(u);
  auto r = io.Run(exchange(*u, Query("big.example.test.")));  // truncated over UDP, then TCP
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Answer().size(), 60u);
  EXPECT_EQ(proxied(knot.Port()), 0u);
}

TEST_F(SocksTest, Failures) {
  const auto closed = testsupport::FreePort();
  struct {
    const char* name;
    std::string url;
    std::string proxy;
    const char* want;
  } cases[] = {
      {"proxy refuses the CONNECT", "tcp://127.0.0.1:" + std::to_string(closed), socks.Addr(), "connection refused"},
      {"proxy address without port", "tcp://" + knot.Addr(), "127.0.0.1", "failed to init socks5 dialer: "},
      {"proxy not listening", "tcp://" + knot.Addr(), "127.0.0.1:" + std::to_string(closed), "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opt opt;
    opt.Socks5 = c.proxy;
    opt.IdleTimeout = -1s;  // the dial error comes back unchanged
    auto u = NewUpstream(io.Ex(), c.url, opt);
    ASSERT_TRUE(u);
    auto r = io.Run(exchange(*u, Query("www.example.test.")));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST_F(SocksTest, TLSThroughTheProxy) {
  testsupport::TestPKI pki(dir.Path());
  testsupport::UnboundDoT unbound(dir.Path(), pki.certPem, pki.keyPem);
  Opt opt;
  opt.Socks5 = socks.Addr();
  net::TLSConfig tls;
  tls.RootCAs = loadPEM(pki.caPem);
  opt.TLSConfig = tls;
  auto u = NewUpstream(io.Ex(), "tls://127.0.0.1:" + std::to_string(unbound.Port()), opt);
  ASSERT_TRUE(u);
  auto r = io.Run(exchange(*u, Query("www.example.test.")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return proxied(unbound.Port()) == 1; }, 5s));
}

}  // namespace
}  // namespace tarnwick::upstream
