/*
 * Checks the forwarding step from its settings up to live queries. Decoding, construction, trust
 * flags, warnings and error classification need no peer; the fixture tests send a real question to
 * servers on the local host. Such a query goes through runExec, which gives Exec a fresh context
 * and a recording next node, then copies the outcome into an execResult for the test to assert on
 * once io.Run is back. Tests that read the log find their lines by a unique plugin tag, because
 * the capture is shared between them.
 */
#include "plugin/fast_forward.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "support/io_threads.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/query.h"

namespace tarnwick::plugin {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::LogCapture;
using testsupport::Query;

// The next node of the chain: records that it ran.
class recordNext : public core::Executable {
 public:
  // Succeeds whatever it is given, so an error seen by runExec comes from the step under test and
  // not from the node behind it.
  asio::awaitable<base::Error> Exec(const base::CancellationPtr&, core::Context&, const core::NodePtr&) override {
    ran = true;
    co_return base::Error{};
  }
  std::atomic<bool> ran{false};
};

// Sets the address alone. Other options keep their defaults until a test changes them on the
// finished list.
UpstreamConfig entry(std::string addr) {
  UpstreamConfig c;
  c.Addr = std::move(addr);
  return c;
}

// What one Exec left behind, copied out because the query context ends with the coroutine. nextRan
// is a plain bool since an atomic could not be copied or moved along with the result.
struct execResult {
  base::Error err;
  core::ContextStatus status = core::ContextStatus::WaitingResponse;
  dns::MsgPtr r;
  bool nextRan = false;
};

// Takes the step by value: the copy of the pointer lives in the coroutine frame and keeps the step
// alive while Exec is suspended.
asio::awaitable<execResult> runExec(std::shared_ptr<fastForward> ff) {
  auto next = std::make_shared<recordNext>();
  auto qctx = core::Context::NewContext(std::make_shared<dns::Msg>(Query("www.example.test.")), nullptr);
  // A limit of ten seconds turns a peer that does not answer into a failed query rather than a
  // test that hangs.
  auto ctx = base::Cancellation::WithTimeout(co_await asio::this_coro::executor, base::Cancellation::Background(), 10s);
  execResult out;
  out.err = co_await ff->Exec(ctx, *qctx, core::WrapExecutable(next));
  // Ends the timeout context once Exec is back, not when the ten seconds are up. The results below
  // come from qctx, a separate object, so cancelling first does not disturb them.
  ctx->Cancel();
  out.status = qctx->Status();
  out.r = qctx->R();
  out.nextRan = next->ran;
  co_return out;
}

// Gives the first entry a value other than the usual default for its options, so a key that is not
// read shows up. The second entry only proves that the list goes on.
TEST(FastForwardArgs, DecodeFromYAML) {
  Args a;
  auto err = a.Decode(YAML::Load(R"(
timeout: 5
ca: /etc/ca.pem
upstream:
  - addr: tls://dns.test
    dial_addr: 127.0.0.1
    trusted: true
    socks5: 127.0.0.1:1080
    so_mark: 7
    idle_timeout: 30
    max_conns: 3
    enable_pipeline: true
    enable_http3: "1"
    insecure_skip_verify: true
  - addr: udpme://192.0.2.1
)"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a.Timeout, 5);
  // A single string under ca is accepted and becomes a list of one.
  EXPECT_EQ(a.CA, std::vector<std::string>{"/etc/ca.pem"});
  ASSERT_EQ(a.Upstream.size(), 2u);
  const auto& u = a.Upstream[0];
  EXPECT_EQ(u.Addr, "tls://dns.test");
  EXPECT_EQ(u.DialAddr, "127.0.0.1");
  EXPECT_TRUE(u.Trusted);
  EXPECT_EQ(u.Socks5, "127.0.0.1:1080");
  EXPECT_EQ(u.SoMark, 7);
  EXPECT_EQ(u.IdleTimeout, 30);
  EXPECT_EQ(u.MaxConns, 3);
  EXPECT_TRUE(u.EnablePipeline);
  // The quoted string "1" counts as true here, next to the plain booleans of the other switches.
  EXPECT_TRUE(u.EnableHTTP3);
  EXPECT_TRUE(u.InsecureSkipVerify);
  // With address written for addr, decoding has to fail; otherwise the mistake would surface later
  // as an entry without an address.
  EXPECT_TRUE(a.Decode(YAML::Load("upstream: [{address: x}]")));  // unknown key
}

// Every case is built from settings that are valid except for one thing, so the message can be
// tied to that one cause.
TEST(FastForward, ConstructionErrors) {
  IOThreads io;
  testsupport::TempDir dir;
  // The file exists and can be read but holds no PEM block, which separates this case from the
  // missing file.
  const auto notPEM = dir.Path() / "key-only.pem";
  testsupport::WriteFile(notPEM, "not a certificate\n");
  struct {
    const char* name;
    Args args;
    const char* wantPrefix;
  } cases[] = {
      {"no upstream", Args{}, "no upstream is configured"},
      {"empty addr",
       [] {
         Args a;
         // The valid entry comes first, so the check has to look past the head of the list to find
         // the empty address.
         a.Upstream = {entry("192.0.2.1"), entry("")};
         return a;
       }(),
       "missing server addr"},
      {"bad scheme",
       [] {
         Args a;
         a.Upstream = {entry("quic://192.0.2.1")};
         return a;
       }(),
       "failed to init upstream: unsupported protocol [quic]"},
      {"missing ca file",
       [&] {
         Args a;
         a.Upstream = {entry("192.0.2.1")};
         a.CA = {(dir.Path() / "none.pem").string()};
         return a;
       }(),
       "failed to load ca: "},
      {"ca file without certificates",
       [&] {
         Args a;
         a.Upstream = {entry("192.0.2.1")};
         a.CA = {notPEM.string()};
         return a;
       }(),
       "failed to load ca: "},
  };
  for (const auto& c : cases) {
    auto ff = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), c.args);
    // Has to stop the test on success, since the next line reads an error that exists only on
    // failure.
    ASSERT_FALSE(ff) << c.name;
    // Compared as a prefix because the CA messages go on with details that depend on the file.
    EXPECT_TRUE(ff.error().Message().starts_with(c.wantPrefix)) << c.name << ": " << ff.error().Message();
  }
}

TEST(FastForward, FirstEntryIsTrustedAndAddressesAreKept) {
  IOThreads io;
  Args a;
  a.Upstream = {entry("tcp://192.0.2.1"), entry("udpme://192.0.2.2"), entry("udpme://2001:db8::1")};
  a.Upstream[2].Trusted = true;
  auto ff = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), a);
  ASSERT_TRUE(ff) << ff.error().Message();
  const auto& us = (*ff)->Bundle()->Upstreams();
  ASSERT_EQ(us.size(), 3u);
  EXPECT_TRUE(us[0]->Trusted());
  EXPECT_FALSE(us[1]->Trusted());
  EXPECT_TRUE(us[2]->Trusted());
  EXPECT_EQ(us[0]->Address(), "tcp://192.0.2.1");
  EXPECT_EQ(us[1]->Address(), "192.0.2.2:53");
  EXPECT_EQ(us[2]->Address(), "[2001:db8::1]:53");

  // Replaces the whole list, so the flag set on the old third entry is gone and position alone
  // decides.
  a.Upstream = {entry("udpme://192.0.2.2"), entry("192.0.2.3")};
  ff = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), a);
  ASSERT_TRUE(ff);
  EXPECT_TRUE((*ff)->Bundle()->Upstreams()[0]->Trusted());  // udpme first entries too
  EXPECT_FALSE((*ff)->Bundle()->Upstreams()[1]->Trusted());
}

TEST(FastForward, TimeoutOnlyWarns) {
  IOThreads io;
  // The unique tag separates this step's lines from those of other tests. Get is called before the
  // step is built, so whatever it sets up is in place when the warning is written.
  const auto tag = LogCapture::UniqueName("ff_timeout");
  (void)LogCapture::Get();
  Args a;
  a.Upstream = {entry("192.0.2.1")};
  a.Timeout = 3;
  auto ff = newFastForward(io.Ex(), core::NewBP(tag, kFastForwardType), a);
  ASSERT_TRUE(ff) << ff.error().Message();
  // Both strings must be in the same line, which ties the text to the warn level; a count of one
  // also rules out a repeated warning.
  EXPECT_EQ(LogCapture::Get()
                .Lines(tag, {"\twarn\t",
                             "the timeout argument is deprecated and will not take effect and will be "
                             "removed in future release"})
                .size(),
            1u);
  a.Timeout = 0;
  // Needs a second tag, as the warning logged under the first one is still in the capture.
  const auto quiet = LogCapture::UniqueName("ff_timeout");
  ASSERT_TRUE(newFastForward(io.Ex(), core::NewBP(quiet, kFastForwardType), a));
  EXPECT_TRUE(LogCapture::Get().Lines(quiet, {"deprecated"}).empty());
}

// Some errors are recognised by their code and others by their text, so rewording a message
// elsewhere can change its kind. A shared prefix does not settle it: "http2: health check ping
// timed out" is a Timeout, while "http2: connection closed by the server" is HTTP. Wrapping keeps
// the kind, as the deadline behind "udp: " shows. A cancelled exchange has no kind at all, hence
// the optional.
TEST(FastForward, ClassifiesUpstreamErrors) {
  using core::UpstreamError;
  const struct {
    base::Error err;
    std::optional<UpstreamError> want;
  } cases[] = {
      {base::ErrCanceled(), std::nullopt},
      {base::Error::Wrap("udp: ", base::ErrDeadlineExceeded()), UpstreamError::Timeout},
      {base::Error::FromCode(std::make_error_code(std::errc::timed_out)), UpstreamError::Timeout},
      {base::Error::New("http2: health check ping timed out"), UpstreamError::Timeout},
      {base::Error::New("tls: failed to verify certificate: bad"), UpstreamError::TLS},
      {base::Error::New("bad http status codes 502 with body []"), UpstreamError::HTTP},
      {base::Error::New("http2: connection closed by the server"), UpstreamError::HTTP},
      {base::Error::FromCode(std::make_error_code(std::errc::connection_refused), "dial: refused"),
       UpstreamError::Connection},
      {base::Error::New("transport has been closed"), UpstreamError::Connection},
      {base::Error::New("answer does not match its query"), UpstreamError::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyUpstreamError(c.err), c.want) << c.err.Message();
}

// Gives every test its own threads, directory and DNS server. The order of the members matters:
// knot is built from dir's path, and destruction runs backwards, so the server goes before its
// directory and the threads go last.
class FastForwardPeers : public ::testing::Test {
 protected:
  IOThreads io;
  testsupport::TempDir dir;
  testsupport::Knot knot{dir.Path()};
};

// The good path: the answer is stored in the context first, and the chain then goes on to the next
// node.
TEST_F(FastForwardPeers, ResponseStoredAndNextNodeRuns) {
  Args a;
  a.Upstream = {entry(knot.Addr())};
  auto ff = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), a);
  ASSERT_TRUE(ff);
  auto r = io.Run(runExec(*ff));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, core::ContextStatus::Responded);
  ASSERT_NE(r.r, nullptr);
  EXPECT_EQ(r.r->Answer().size(), 1u);
  EXPECT_TRUE(r.nextRan);
}

TEST_F(FastForwardPeers, AllFailedSetsServerFailedAndStops) {
  // No server listens on this port, so connecting is refused at once and the test need not wait
  // for a timeout.
  const auto closed = std::to_string(testsupport::FreePort());
  Args a;
  a.Upstream = {entry("tcp://127.0.0.1:" + closed), entry("tcp://127.0.0.1:" + closed)};
  a.Upstream[0].IdleTimeout = a.Upstream[1].IdleTimeout = -1;
  auto ff = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), a);
  ASSERT_TRUE(ff);
  auto r = io.Run(runExec(*ff));
  // With a group of upstreams the separate failures are replaced by ErrNoResponse, and the chain
  // stops before the next node.
  EXPECT_TRUE(r.err.Is(base::ErrNoResponse())) << r.err.Message();
  EXPECT_EQ(r.status, core::ContextStatus::ServerFailed);
  EXPECT_EQ(r.r, nullptr);
  EXPECT_FALSE(r.nextRan);
}

TEST_F(FastForwardPeers, ShutdownClosesTheUpstreams) {
  Args a;
  a.Upstream = {entry("tcp://" + knot.Addr())};
  auto ff = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), a);
  ASSERT_TRUE(ff);
  // The server keeps running, so the failure below can only come from the step's own closed
  // transport.
  EXPECT_FALSE((*ff)->Shutdown());
  auto r = io.Run(runExec(*ff));
  // A lone upstream's error comes back as it is, not as ErrNoResponse. ClassifyUpstreamError files
  // this same text under Connection, so the two have to change together.
  EXPECT_EQ(r.err.Message(), "transport has been closed");
  EXPECT_EQ(r.status, core::ContextStatus::ServerFailed);
}

// A TLS peer with a certificate from another CA and a proxy that refuses the CONNECT each fail the
// query on their own upstream; the good upstream still answers it.
TEST_F(FastForwardPeers, BadPeersFailOnlyTheirOwnExchange) {
  testsupport::TestPKI pki(dir.Path());
  // Serves a certificate signed by the other CA, while the step is given only caPem, so
  // verification fails.
  testsupport::UnboundDoT wrongCert(dir.Path(), pki.otherCertPem, pki.otherKeyPem);
  testsupport::Microsocks socks(dir.Path());
  const auto closed = std::to_string(testsupport::FreePort());
  const auto tag = LogCapture::UniqueName("ff_bad_peers");
  (void)LogCapture::Get();

  Args a;
  a.CA = {pki.caPem.string()};
  a.Upstream = {entry("tls://127.0.0.1:" + std::to_string(wrongCert.Port())), entry("tcp://127.0.0.1:" + closed),
                entry(knot.Addr())};
  // The proxy itself is up; what it cannot reach is the closed port behind it, and it reports that
  // as a refused connection.
  a.Upstream[1].Socks5 = socks.Addr();
  a.Upstream[0].IdleTimeout = a.Upstream[1].IdleTimeout = -1;
  auto ff = newFastForward(io.Ex(), core::NewBP(tag, kFastForwardType), a);
  ASSERT_TRUE(ff) << ff.error().Message();
  auto r = io.Run(runExec(*ff));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, core::ContextStatus::Responded);
  EXPECT_TRUE(r.nextRan);
  // The bundle returns at the first good answer; the failures are logged when they come in, which
  // is later than that when the good answer is quick. Ask again with only the bad ones.
  a.Upstream.pop_back();
  // A new tag keeps late failures of the first step out of the exact counts below.
  const auto badOnly = LogCapture::UniqueName("ff_bad_peers");
  ff = newFastForward(io.Ex(), core::NewBP(badOnly, kFastForwardType), a);
  ASSERT_TRUE(ff);
  r = io.Run(runExec(*ff));
  // This error means that both exchanges have ended, so both failures can be looked up in the log
  // now.
  EXPECT_TRUE(r.err.Is(base::ErrNoResponse())) << r.err.Message();
  EXPECT_EQ(LogCapture::Get().Lines(badOnly, {"upstream failed", "certificate verify failed"}).size(), 1u);
  EXPECT_EQ(LogCapture::Get().Lines(badOnly, {"upstream failed", "connection refused"}).size(), 1u);

  // With the right CA the TLS peer is accepted.
  testsupport::UnboundDoT goodCert(dir.Path(), pki.certPem, pki.keyPem);
  // Same CA as before, so the served certificate is what makes the difference.
  Args g;
  g.CA = {pki.caPem.string()};
  g.Upstream = {entry("tls://127.0.0.1:" + std::to_string(goodCert.Port()))};
  ff = newFastForward(io.Ex(), core::NewBP(tag, kFastForwardType), g);
  ASSERT_TRUE(ff) << ff.error().Message();
  r = io.Run(runExec(*ff));
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.status, core::ContextStatus::Responded);
}

// While timed, each exchange counts in its upstream's series: answers in the latency histogram,
// failures by kind; a lone upstream is timed by the step, each of a group by its own wrapper. (After
// the tests that count log lines: its failures spend the log's rate limit.)
TEST_F(FastForwardPeers, CountsEachUpstreamsExchanges) {
  // Switched on before the steps are built and off again after the last query, because the setting
  // is global and would reach other tests.
  core::SetUpstreamTiming(true);
  const std::string closed = "tcp://127.0.0.1:" + std::to_string(testsupport::FreePort());
  // A second port gives the second upstream an address, and so a series, of its own.
  const std::string closed2 = "tcp://127.0.0.1:" + std::to_string(testsupport::FreePort());
  // An address without a series yet yields zero totals, so the first reading needs no special
  // case.
  const auto totals = [](const std::string& addr) {
    for (const auto& u : core::SumUpstreamCounters()) {
      if (u.address == addr) return u.totals;
    }
    return core::UpstreamCounters::Totals{};
  };
  // The counters outlive a single step, so the good server is judged by the difference from this
  // reading.
  const auto goodBefore = totals(knot.Addr());
  Args a;
  a.Upstream = {entry(knot.Addr())};
  auto good = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), a);
  ASSERT_TRUE(good);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(io.Run(runExec(*good)).err);
  a.Upstream = {entry(closed), entry(closed2)};
  a.Upstream[0].IdleTimeout = a.Upstream[1].IdleTimeout = -1;
  auto bad = newFastForward(io.Ex(), core::NewBP("ff", kFastForwardType), a);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(io.Run(runExec(*bad)).err);
  core::SetUpstreamTiming(false);

  const auto g = totals(knot.Addr());
  EXPECT_EQ(g.queries - goodBefore.queries, 2u);
  // Adds up the buckets after the queries, then takes off those from before: with 3 answers
  // earlier and 5 now, 2 remain. Adding first keeps the unsigned sum from dropping below zero.
  std::uint64_t answered = 0;
  for (auto n : g.latency) answered += n;
  for (auto n : goodBefore.latency) answered -= n;
  EXPECT_EQ(answered, 2u);
  EXPECT_GT(g.latencyNanos, goodBefore.latencyNanos);
  for (const auto& addr : {closed, closed2}) {
    const auto b = totals(addr);
    // Absolute counts, without an earlier reading, since the two ports were picked for this test.
    EXPECT_EQ(b.queries, 1u) << addr;
    EXPECT_EQ(b.errors[static_cast<std::size_t>(core::UpstreamError::Connection)], 1u) << addr;
  }
}

}  // namespace
}  // namespace tarnwick::plugin

namespace tarnwick::plugin {
namespace {

TEST(FastForwardRegistry, BuildsFromSettings) {
  IOThreads io;
  // Another test in the same process may have registered the type already, so it is registered
  // only when absent.
  if (!core::GetTypeInfo(kFastForwardType)) RegisterFastForward(io.Ex());
  auto info = core::GetTypeInfo(kFastForwardType);
  ASSERT_TRUE(info);
  auto args = info->NewArgs();
  ASSERT_FALSE(args->Decode(YAML::Load("upstream: [{addr: 192.0.2.1}, {addr: 'udpme://192.0.2.2'}]")));
  auto p = info->NewPlugin(core::NewBP("ff_reg", kFastForwardType), args);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Tag(), "ff_reg");
  EXPECT_EQ((*p)->Type(), "fast_forward");
  // The registry hands back a general plugin pointer; the cast proves that the object can also
  // serve as a step in a chain.
  EXPECT_NE(std::dynamic_pointer_cast<core::Executable>(*p), nullptr);
  EXPECT_FALSE((*p)->Shutdown());
}

}  // namespace
}  // namespace tarnwick::plugin
