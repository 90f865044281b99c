/*
 * Runs the HTTP/3 client end to end against local peers: a Caddy server speaking HTTP/3 in front
 * of a DoH backend, with certificates from a test PKI. A query is packed into the URL's `dns`
 * parameter and sent with RoundTrip on a coroutine, and the reply body is unpacked into addresses
 * to compare. The fixture's tests share one set of peers and must leave it running, so the test
 * that restarts the server builds its own. A few tests go below the client interface, to the
 * helper that replaces failed clients, to single QUIC connections and to the token store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "dns/msg.h"
#include "support/io_threads.h"
#include "support/log_capture.h"
#include "support/peers_h3.h"
#include "upstream/http/h3.h"
#include "upstream/http/h3_rt.h"
#include "upstream/upstream_factory.h"
#include "util/util.h"

namespace tarnwick::upstream::http {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::LogCapture;

// Encodes without '=' padding, as a DoH GET parameter needs. Each full group of three bytes gives
// four characters, a rest of one byte gives two and a rest of two gives three: 00 00 01 becomes
// "AAAB", a lone 00 becomes "AA".
std::string base64url(std::span<const std::uint8_t> in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 is unsigned and would wrap around for an input of
  // zero or one byte.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    // Eight bits fill one character and two bits of the next, the rest being zero. For 0xFF, v is
    // 0xFF0000 and the indices are 63 and 48, which gives "_w".
    const unsigned v = in[i] << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

// The results of FromText and Pack are dereferenced unchecked, so `name` must be valid DNS text.
// `base` must not carry a query string yet, since "?dns=" is appended as it stands.
Request dohRequest(const std::string& base, std::string_view name, std::uint16_t qtype = dns::TypeA) {
  auto q = dns::Msg::NewQuery(*dns::Name::FromText(name), qtype, 0);
  Request r;
  r.url = base + "?dns=" + base64url(*q.Pack());
  r.headers.emplace_back("Accept", "application/dns-message");
  return r;
}

// A pool that fails to load becomes null, the same value CertificateChecks sets for the system
// roots. A bad path therefore shows up later as a rejected certificate and not here.
std::shared_ptr<const util::CertPool> loadPEM(const std::filesystem::path& p) {
  const std::string files[] = {p.string()};
  auto pool = util::LoadCertPool(files);
  return pool ? std::make_shared<const util::CertPool>(std::move(*pool)) : nullptr;
}

// The A or AAAA addresses of a DNS response body, as text.
std::vector<std::string> addrs(const Response& r) {
  std::vector<std::string> out;
  auto m = dns::Msg::Unpack(r.body);
  // The failure is returned as the only element, so a comparison with the expected addresses fails
  // and prints the reason.
  if (!m) return {"unpack failed: " + m.error().Message()};
  for (const auto& rr : m->Answer()) {
    // The size tests guard the copies into fixed arrays, 4 bytes for A and 16 for AAAA. Other
    // records, such as a CNAME on the way to the address, are skipped.
    if (rr.type == dns::TypeA && rr.rdata.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::ranges::copy(rr.rdata.span(), b.begin());
      out.push_back(asio::ip::address_v4(b).to_string());
    } else if (rr.type == dns::TypeAAAA && rr.rdata.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::ranges::copy(rr.rdata.span(), b.begin());
      out.push_back(asio::ip::address_v6(b).to_string());
    }
  }
  return out;
}

// Sockets this process holds, for telling that one was closed.
int openSockets() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto t = std::filesystem::read_symlink(e.path(), ec);
    // A descriptor closed between the listing and the reading of its link sets ec and is not
    // counted. The link of a socket reads like "socket:[12345]".
    if (!ec && t.string().starts_with("socket:")) ++n;
  }
  return n;
}

// The member order matters. pki and backend take dir's path, and caddy takes the certificate files
// and the backend's port, so each must be declared after what it uses. Destruction runs the other
// way, caddy first and dir last.
class H3Peers {
 public:
  testsupport::TempDir dir;
  testsupport::TestPKI pki{dir.Path()};
  testsupport::DnsdistDoHBackend backend{dir.Path()};
  testsupport::CaddyH3 caddy{dir.Path(), pki.certPem, pki.keyPem, backend.Port()};

  std::string port() const { return std::to_string(caddy.Port()); }
  std::string url(std::string_view host = "dns.test", std::string_view path = "/dns-query") const {
    return "https://" + std::string(host) + ":" + port() + std::string(path);
  }
  H3Options options(std::string_view host = "dns.test") const {
    H3Options o;
    o.DialAddr = "127.0.0.1:" + port();
    o.ServerHost = std::string(host) + ":" + port();
    o.TLSConfig.RootCAs = loadPEM(pki.caPem);
    return o;
  }
};

// peers_ lives for the whole suite, made before the first test and deleted after the last, while
// io and clients_ are new for each test. No client state passes from one test to the next.
class H3ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new H3Peers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  static H3Peers* peers_;

  IOThreads io;

  // A second reference stays in clients_, so TearDown closes the client even when an ASSERT leaves
  // the test early. Where creation itself may fail, as in SocketMark, the test calls NewH3Client
  // directly.
  std::shared_ptr<Client> client(const H3Options& o) {
    auto c = NewH3Client(io.Ex(), o);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    clients_.push_back(*c);
    return *c;
  }
  // Blocks the test thread until the round trip has ended. The coroutine reads c, req and maxBody
  // through the lambda object, a temporary that lives until the return expression is done; this
  // holds because Run hands back the coroutine's result and so has to wait for it.
  base::Result<Response> get(const std::shared_ptr<Client>& c, const Request& req, std::size_t maxBody = 65535,
                             std::chrono::milliseconds limit = 5s) {
    return io.Run([&]() -> asio::awaitable<base::Result<Response>> {
      auto ex = co_await asio::this_coro::executor;
      auto ctx = base::Cancellation::WithTimeout(ex, base::Cancellation::Background(), limit);
      auto r = co_await c->RoundTrip(ctx, req, maxBody);
      ctx->Cancel();
      co_return r;
    }());
  }
  // Runs before the fixture's members are destroyed, so the clients are closed while io still
  // exists.
  void TearDown() override {
    for (auto& c : clients_) c->Close();
  }
  std::vector<std::shared_ptr<Client>> clients_;
};
H3Peers* H3ClientTest::peers_ = nullptr;

TEST_F(H3ClientTest, AnswersOverHTTP3) {
  auto c = client(peers_->options());
  auto r = get(c, dohRequest(peers_->url(), "www.example.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(addrs(*r), std::vector<std::string>{"192.0.2.1"});
  r = get(c, dohRequest(peers_->url(), "www.example.test", dns::TypeAAAA));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(addrs(*r), std::vector<std::string>{"2001:db8::1"});
  // A name that does not exist is no error of the round trip: the answer arrives as usual and
  // NXDOMAIN is found in the DNS header's rcode.
  r = get(c, dohRequest(peers_->url(), "nope.example.test"));
  ASSERT_TRUE(r) << r.error().Message();
  auto m = dns::Msg::Unpack(r->body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->hdr.rcode, dns::RcodeNameError);
  // Caddy saw HTTP/3.
  EXPECT_NE(peers_->caddy.AccessLog().find("HTTP/3.0"), std::string::npos);
}

TEST_F(H3ClientTest, ManyRequestsAtOnceShareOneConnection) {
  auto c = client(peers_->options());
  constexpr int n = 150;  // more than the server's initial stream limit of 100
  // Atomic because the requests may finish on different io threads.
  std::atomic<int> ok{0};
  io.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> fs;
    auto one = [&]() -> asio::awaitable<void> {
      auto ctx = base::Cancellation::WithTimeout(ex, base::Cancellation::Background(), 10s);
      auto r = co_await c->RoundTrip(ctx, dohRequest(peers_->url(), "www.example.test"), 65535);
      if (r && r->status == 200 && addrs(*r) == std::vector<std::string>{"192.0.2.1"}) ++ok;
      ctx->Cancel();
    };
    for (int i = 0; i < n; ++i) fs.push_back(asio::co_spawn(ex, one(), asio::use_future));
    // Polls with a timer instead of calling get(), which would block the thread this coroutine
    // runs on and could hold up the requests themselves. The loop has to see each future ready
    // before the coroutine ends, since the requests use `one` and `ex` from its frame.
    for (auto& f : fs) {
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ex, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
  }());
  EXPECT_EQ(ok.load(), n);
  auto* h = dynamic_cast<h3::H3RTHelper*>(c.get());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->Current(), nullptr) << "no request failed, so the client was kept";
}

// One client serves these requests in turn, so each also shows that the response before it left
// the client usable. An HTTP error status counts as a successful round trip: the 503 is in the
// response, not in the Result's error.
TEST_F(H3ClientTest, StatusesAndBodies) {
  auto c = client(peers_->options());
  auto r = get(c, Request{"GET", peers_->url("dns.test", "/status503"), {}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(r->body.empty());
  r = get(c, Request{"GET", peers_->url("dns.test", "/garbage"), {}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "not a dns message");
  // A body over the limit is cut there, and the connection goes on serving.
  r = get(c, Request{"GET", peers_->url("dns.test", "/big"), {}}, 65535);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 65535u);
  EXPECT_TRUE(r->bodyTruncated);
  // The body of /big is 100000 bytes. The limit of 65535 cut it above; with 200000 it arrives
  // whole and the truncation flag stays false.
  r = get(c, Request{"GET", peers_->url("dns.test", "/big"), {}}, 200000);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_FALSE(r->bodyTruncated);
  r = get(c, dohRequest(peers_->url(), "www.example.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(addrs(*r), std::vector<std::string>{"192.0.2.1"});
}

TEST_F(H3ClientTest, CertificateChecks) {
  struct Case {
    const char* name;
    std::string host;  // the URL's host: the server name
    bool otherCA;
    bool systemRoots;
    bool insecure;
    bool ok;
  } cases[] = {
      {"name from the URL", "dns.test", false, false, false, true},
      {"IP from the URL", "127.0.0.1", false, false, false, true},
      {"IP the certificate does not name", "127.0.0.2", false, false, false, false},
      {"wrong CA", "dns.test", true, false, false, false},
      {"system roots", "dns.test", false, true, false, false},
      {"insecure with a wrong CA", "dns.test", true, false, true, true},
      {"insecure with a wrong IP", "127.0.0.2", false, false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = peers_->options(tc.host);
    if (tc.otherCA) o.TLSConfig.RootCAs = loadPEM(peers_->pki.otherCaPem);
    if (tc.systemRoots) o.TLSConfig.RootCAs = nullptr;
    o.TLSConfig.InsecureSkipVerify = tc.insecure;
    auto c = client(o);
    auto r = get(c, dohRequest(peers_->url(tc.host), "www.example.test"));
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r);
      // Looking for the word keeps a failure of another kind, such as a timeout, from passing as a
      // rejected certificate.
      EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
    }
  }
}

TEST_F(H3ClientTest, ServerNameFromTLSSettingsWins) {
  auto o = peers_->options("127.0.0.2");
  o.TLSConfig.ServerName = "dns.test";
  auto c = client(o);
  auto r = get(c, dohRequest(peers_->url("127.0.0.2"), "www.example.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(H3ClientTest, SilentServerFailsAndReplacesTheClient) {
  testsupport::SilentUDP silent;
  // A logger name of its own keeps lines from other tests out of the count at the end.
  const auto name = LogCapture::UniqueName("h3silent");
  LogCapture::Get();
  auto o = peers_->options();
  o.DialAddr = "127.0.0.1:" + std::to_string(silent.Port());
  o.Logger = log::L().Named(name);
  auto c = client(o);
  auto* h = dynamic_cast<h3::H3RTHelper*>(c.get());
  ASSERT_NE(h, nullptr);
  // The second round shows that a new client is made after the first was dropped, as it must time
  // out and log by itself. The 300 ms limit lies well past the 50 ms in which a failure is
  // retried, so each round logs one line and the count is 2.
  for (int i = 0; i < 2; ++i) {
    auto r = get(c, dohRequest(peers_->url(), "www.example.test"), 65535, 300ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_EQ(h->Current(), nullptr);
  }
  EXPECT_GT(silent.received.load(), 0);
  EXPECT_EQ(LogCapture::Get().Lines(name, {"quic round trip closed", "context deadline exceeded"}).size(), 2u);
}

TEST_F(H3ClientTest, FailureWithin50msIsRetriedOnceOnANewClient) {
  auto o = peers_->options();
  // This client sends no query itself. It lends its TLS and QUIC settings and its working DialFunc
  // to the helpers built in the loop.
  auto real = NewH3Client(io.Ex(), o);
  ASSERT_TRUE(real);
  clients_.push_back(*real);
  // The variable has the same name as the `base` namespace. `base::` below still finds the
  // namespace, because lookup before `::` ignores variables.
  auto* base = dynamic_cast<h3::H3RTHelper*>(real->get());
  ASSERT_NE(base, nullptr);

  struct Case {
    const char* name;
    // 0 ms falls inside the 50 ms in which a failed request is tried again, 80 ms falls after it,
    // so the slow case fails after one dial although a second would succeed.
    std::chrono::milliseconds failAfter;
    bool thenReal;  // later dials succeed
    int wantDials;
    bool wantOK;
  } cases[] = {
      {"quick failure, retry succeeds", 0ms, true, 2, true},
      {"quick failures", 0ms, false, 2, false},
      {"slow failure", 80ms, true, 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dials = std::make_shared<std::atomic<int>>(0);
    h3::DialFunc dial = [&, dials](base::CancellationPtr ctx, std::string net, std::string addr,
                                   const h3::TLSSettings& t,
                                   const h3::QUICConfig& q) -> asio::awaitable<base::Result<h3::QuicConnPtr>> {
      // The increment stands first so that each dial is counted, refused or not. Dial 1 fails in
      // all cases and later ones only without thenReal, so with "quick failures" a count of 2
      // proves there was one retry and no second.
      if (++*dials == 1 || !tc.thenReal) {
        if (tc.failAfter.count()) {
          asio::steady_timer tm(co_await asio::this_coro::executor, tc.failAfter);
          co_await tm.async_wait(asio::use_awaitable);
        }
        co_return base::Fail(base::Error::New("dial refused"));
      }
      co_return co_await base->DialFunc(ctx, net, addr, t, q);
    };
    auto h = std::make_shared<h3::H3RTHelper>(asio::make_strand(io.Ex()), log::Logger(), base->TLSConfig,
                                              base->QUICConfig, dial);
    std::shared_ptr<Client> hc = h;
    auto r = get(hc, dohRequest(peers_->url(), "www.example.test"));
    EXPECT_EQ(dials->load(), tc.wantDials);
    EXPECT_EQ(r.has_value(), tc.wantOK) << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_NE(r.error().Message().find("dial refused"), std::string::npos);
    }
    // This helper is not in clients_, so TearDown would not close it.
    h->Close();
  }
}

TEST_F(H3ClientTest, CloseClosesTheSocket) {
  // The checks compare with this baseline, since the process may already hold sockets of its own.
  const int before = openSockets();
  auto c = NewH3Client(io.Ex(), peers_->options());
  ASSERT_TRUE(c);
  // The UDP socket is opened on creation, before any request is sent.
  EXPECT_EQ(openSockets(), before + 1);
  auto r = get(*c, dohRequest(peers_->url(), "www.example.test"));
  ASSERT_TRUE(r) << r.error().Message();
  (*c)->Close();
  // Polls for up to 2 s, as the socket need not be gone by the time Close returns.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return openSockets() == before; }, 2s));
  // Close is final. After a failed request the next one gets a new client, but after Close a
  // request must fail.
  r = get(*c, dohRequest(peers_->url(), "www.example.test"));
  EXPECT_FALSE(r);
}

TEST_F(H3ClientTest, SocketMark) {
  auto o = peers_->options();
  o.SocketSetup = getSetMarkFunc(0x2a);
  auto c = NewH3Client(io.Ex(), o);
  // The mark is set while the client is being created, so a missing privilege shows up here and
  // not at the first request.
  if (!c) {
    // Setting a mark needs CAP_NET_ADMIN.
    EXPECT_EQ(c.error().Message(), "failed to init udp socket for quic");
    GTEST_SKIP() << "no privilege to set a socket mark";
  }
  clients_.push_back(*c);
  auto r = get(*c, dohRequest(peers_->url(), "www.example.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(H3ClientTest, SecondConnectionResumesTheSession) {
  auto tls = h3::NewTLSSettings([] {
    net::TLSConfig t;
    t.ServerName = "dns.test";
    t.RootCAs = loadPEM(peers_->pki.caPem);
    return t;
  }());
  ASSERT_TRUE(tls);
  auto pc = h3::PacketConn::Listen(io.Ex(), nullptr);
  ASSERT_TRUE(pc);
  auto quic = h3::DefaultQUICConfig();
  // Both connections use this one `p`, with the same TLS settings, and the same packet socket. The
  // first can leave a session behind there for the second to resume.
  h3::QuicConn::Params p;
  p.Remote = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), peers_->caddy.Port());
  p.TLS = *tls;
  p.QUIC = quic;
  p.TokenKey = "caddy";
  struct Seen {
    bool ok = false, resumed = false, early = false;
  };
  // Dials, sends one query and closes, on the packet connection's strand. A failed dial returns
  // with the three flags false, so the test reports it through `ok`.
  auto once = [&]() -> Seen {
    return io.Run(asio::co_spawn((*pc)->Strand(),
                                 [&]() -> asio::awaitable<Seen> {
                                   auto ex = co_await asio::this_coro::executor;
                                   auto ctx = base::Cancellation::WithTimeout(ex, base::Cancellation::Background(), 5s);
                                   Seen s;
                                   auto c = co_await h3::QuicConn::Dial(*pc, ctx, p);
                                   if (!c) co_return s;
                                   auto r =
                                       co_await (*c)->Do(ctx, dohRequest(peers_->url(), "www.example.test"), 65535);
                                   s.ok = r && r->status == 200;
                                   s.resumed = (*c)->Resumed();
                                   s.early = (*c)->Used0RTT();
                                   // Let the session ticket arrive before closing.
                                   asio::steady_timer t(ex, 50ms);
                                   co_await t.async_wait(asio::use_awaitable);
                                   (*c)->Close();
                                   ctx->Cancel();
                                   co_return s;
                                 },
                                 asio::use_awaitable));
  };
  auto first = once();
  EXPECT_TRUE(first.ok);
  EXPECT_FALSE(first.resumed);
  auto second = once();
  EXPECT_TRUE(second.ok);
  EXPECT_TRUE(second.resumed);
  EXPECT_TRUE(second.early) << "Caddy offers 0-RTT on resumed sessions";
  (*pc)->Close();
}

// An IPv6 server over the dual-stack socket (the other tests reach IPv4 through it).
TEST_F(H3ClientTest, IPv6Server) {
  {
    // Binds a throwaway socket to ::1 to learn whether the host has an IPv6 loopback; port 0 takes
    // any free port. If open fails, bind is skipped and ec keeps the first error. The inner block
    // closes the socket before the server starts.
    boost::system::error_code ec;
    asio::ip::udp::socket probe(io.Ex());
    probe.open(asio::ip::udp::v6(), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no ::1 here";
  }
  testsupport::CaddyH3 v6(peers_->dir.Path(), peers_->pki.certPem, peers_->pki.keyPem, peers_->backend.Port(), "::1");
  const std::string port = std::to_string(v6.Port());
  H3Options o;
  // The brackets separate the colons of the address from the one before the port.
  o.DialAddr = "[::1]:" + port;
  o.ServerHost = "[::1]:" + port;
  o.TLSConfig.ServerName = "dns.test";  // the certificate names no IPv6 address
  o.TLSConfig.RootCAs = loadPEM(peers_->pki.caPem);
  auto c = client(o);
  auto r = get(c, dohRequest("https://[::1]:" + port + "/dns-query", "www.example.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(addrs(*r), std::vector<std::string>{"192.0.2.1"});
}

TEST(H3TokenStore, KeepsFourServersWithEightTokensEach) {
  h3::TokenStore s(4, 8);
  auto tok = [](int i) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}; };
  for (int i = 0; i < 10; ++i) s.Put("a", tok(i));
  // "a" to "d" now fill the four places, with "a" untouched for the longest time, so "e" has to
  // push it out.
  for (const char* k : {"b", "c", "d"}) s.Put(k, tok(100));
  s.Put("e", tok(200));  // "a" is the least recently used
  EXPECT_FALSE(s.Pop("a"));
  // Newest first, each used once, the oldest dropped: "b" keeps the last eight of its eleven.
  for (int i = 0; i < 10; ++i) s.Put("b", tok(i));
  // "b" was given 100 and then 0 to 9, eleven tokens in all. 100, 0 and 1 dropped out, which
  // leaves 2 to 9, popped from the newest down.
  std::vector<int> got;
  while (auto t = s.Pop("b")) got.push_back((*t)[0]);
  EXPECT_EQ(got, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2}));
  // A server without tokens left gives up its place: a new one pushes nobody out.
  s.Put("f", tok(30));
  const std::pair<const char*, int> kept[] = {{"c", 100}, {"d", 100}, {"e", 200}, {"f", 30}};
  for (const auto& [k, want] : kept) {
    auto t = s.Pop(k);
    ASSERT_TRUE(t) << k;
    EXPECT_EQ((*t)[0], want) << k;
  }
}

// Caddy restarted between queries: it sends no close and no reset, so a query on the dead
// connection may run into its time limit. That failure replaces the client; the next query works.
TEST(H3Restart, QueriesWorkAgainAfterTheServerRestarts) {
  // Has its own peers because it stops the server, which the suite's shared peers must not suffer.
  // Declared before io and the client, they are destroyed after both.
  H3Peers p;
  IOThreads io;
  const auto name = LogCapture::UniqueName("h3restart");
  LogCapture::Get();
  auto o = p.options();
  o.Logger = log::L().Named(name);
  auto c = NewH3Client(io.Ex(), o);
  ASSERT_TRUE(c);
  auto get = [&] {
    return io.Run([&]() -> asio::awaitable<base::Result<Response>> {
      auto ex = co_await asio::this_coro::executor;
      auto ctx = base::Cancellation::WithTimeout(ex, base::Cancellation::Background(), 5s);
      auto r = co_await (*c)->RoundTrip(ctx, dohRequest(p.url(), "www.example.test"), 65535);
      ctx->Cancel();
      co_return r;
    }());
  };
  auto r = get();
  ASSERT_TRUE(r) << r.error().Message();
  // The client keeps the address it got from options(), so the server has to come back on the same
  // port.
  p.caddy.Stop();
  p.caddy.Start();
  // Both outcomes are accepted. A failure must have been logged as a closed round trip, and then
  // the query after it has to succeed.
  r = get();
  if (!r) {
    EXPECT_FALSE(LogCapture::Get().Lines(name, {"quic round trip closed"}).empty());
    r = get();
  }
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(addrs(*r), std::vector<std::string>{"192.0.2.1"});
  (*c)->Close();
}

}  // namespace
}  // namespace tarnwick::upstream::http
