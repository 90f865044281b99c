// The HTTP/2 client session against an in-memory nghttp2 server session: bytes are pumped between
// the two until both are quiet, so every case is exact and needs no network.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <string>

#include "upstream/http/h2.h"

namespace tarnwick::upstream::http {
namespace {

// A server that records requests and answers each when the test says so.
class server {
 public:
  // Passes this to nghttp2 as user data, and the callbacks write through it into the members
  // below, so a server must stay at the address it was built at. The SETTINGS frame is only queued
  // here and goes out with the first pump.
  explicit server(std::uint32_t maxStreams = 100) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<server*>(u);
      // A GET without a body carries END_STREAM on its HEADERS frame, so the request is complete
      // at this point. A request with a body would end on a DATA frame and not be recorded.
      if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        self->requests.push_back(f->hd.stream_id);
      }
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
               std::size_t vl, std::uint8_t, void* u) {
          // Runs once per field; a name repeated on the same stream overwrites the earlier value.
          static_cast<server*>(u)->headers[f->hd.stream_id][std::string(reinterpret_cast<const char*>(n), nl)] =
              std::string(reinterpret_cast<const char*>(v), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* u) {
          static_cast<server*>(u)->closeCodes[id] = code;
          return 0;
        });
    nghttp2_session_server_new(&s, cb, this);
    // The session keeps its own copy of the callbacks, so the table can be freed right away.
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry e[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams}};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, e, 1);
  }
  ~server() { nghttp2_session_del(s); }

  // Only queues the response; the bytes leave when pump next drains the server. The request must
  // have been pumped across first, because the server can only answer a stream it has seen open.
  void respond(std::int32_t id, const std::string& status, std::string body) {
    bodies[id] = {std::move(body), 0};
    const std::string st = status;
    // Without the NO_COPY flags nghttp2 copies name and value during the submit call, so st need
    // not outlive this function.
    nghttp2_nv nv[] = {{(std::uint8_t*)":status", (std::uint8_t*)st.data(), 7, st.size(), NGHTTP2_NV_FLAG_NONE}};
    nghttp2_data_provider prd;
    prd.source.ptr = &bodies[id];
    prd.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                           nghttp2_data_source* src, void*) -> ssize_t {
      auto* b = static_cast<std::pair<std::string, std::size_t>*>(src->ptr);
      // Takes the next piece of at most len bytes from the offset kept in second. An empty body
      // gives n = 0 and sets EOF on the first call, which ends the stream without content.
      const std::size_t n = std::min(len, b->first.size() - b->second);
      std::memcpy(buf, b->first.data() + b->second, n);
      b->second += n;
      if (b->second == b->first.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(s, id, nv, 1, &prd);
  }

  nghttp2_session* s = nullptr;
  std::vector<std::int32_t> requests;
  std::map<std::int32_t, std::map<std::string, std::string>> headers;
  std::map<std::int32_t, std::uint32_t> closeCodes;
  // Body and number of bytes already sent, by stream id. A std::map does not move its nodes, so
  // the pointer handed to nghttp2 stays valid while responses for other streams are added.
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies;
};

// Moves bytes both ways until neither side has anything to send.
void pump(H2Session& c, server& srv) {
  // The cap turns two sessions that keep answering each other into a test failure instead of a
  // hang.
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::uint8_t> out;
    ASSERT_FALSE(c.TakeOutput(out));
    if (!out.empty()) {
      ASSERT_GE(nghttp2_session_mem_recv(srv.s, out.data(), out.size()), 0);
    }
    std::vector<std::uint8_t> back;
    for (;;) {
      const std::uint8_t* d;
      // The returned pointer is only good until the next send call on this session, so the bytes
      // are copied at once. Zero means nothing is left to send and a negative value is an error;
      // both end the loop.
      const auto n = nghttp2_session_mem_send(srv.s, &d);
      if (n <= 0) break;
      back.insert(back.end(), d, d + n);
    }
    if (!back.empty()) {
      ASSERT_FALSE(c.Feed(back));
    }
    // Both directions must be empty in the same round: what was just fed to the client may have
    // produced output that only the next TakeOutput shows.
    if (out.empty() && back.empty()) return;
  }
  FAIL() << "sessions never went quiet";
}

// One request's stream and a count of its completions, so a test can tell none from one and one
// from two. The callback captures this, so a call must not be copied or moved once built.
struct call {
  std::shared_ptr<H2Stream> st = std::make_shared<H2Stream>();
  int calls = 0;
  explicit call(std::size_t maxBody) {
    st->maxBody = maxBody;
    st->onDone = [this](H2Stream&) { ++calls; };
  }
};

const Target kTarget{"https", "doh.test:8443", "/dns-query?dns=AAAB"};

Request get() {
  Request r;
  // Capitalised on purpose: the server-side check looks the field up as "accept".
  r.headers.emplace_back("Accept", "application/dns-message");
  return r;
}

// The limit is inclusive: 100 bytes against a limit of 100 arrive unmarked, while 70000 bytes
// leave the first 100 and the truncated flag. Going over still counts as one normal completion.
TEST(H2Session, RequestHeadersAndBodyUpToTheLimit) {
  auto c = *H2Session::New();
  server srv;
  call exact(100), over(100);
  const auto a = *c->Submit(kTarget, get(), exact.st);
  const auto b = *c->Submit(kTarget, get(), over.st);
  pump(*c, srv);
  ASSERT_EQ(srv.requests.size(), 2u);
  auto& h = srv.headers[a];
  EXPECT_EQ(h[":method"], "GET");
  EXPECT_EQ(h[":scheme"], "https");
  EXPECT_EQ(h[":authority"], "doh.test:8443");
  EXPECT_EQ(h[":path"], "/dns-query?dns=AAAB");
  EXPECT_EQ(h["accept"], "application/dns-message");  // field names go out in lower case
  EXPECT_FALSE(h.contains("user-agent"));

  srv.respond(a, "200", std::string(100, 'a'));
  srv.respond(b, "200", std::string(70000, 'b'));  // more than the first flow-control window
  pump(*c, srv);
  EXPECT_EQ(exact.calls, 1);
  EXPECT_EQ(exact.st->resp.status, 200);
  EXPECT_EQ(exact.st->resp.body.size(), 100u);
  EXPECT_FALSE(exact.st->resp.bodyTruncated);
  EXPECT_EQ(over.calls, 1);
  EXPECT_EQ(over.st->resp.body.size(), 100u);
  EXPECT_TRUE(over.st->resp.bodyTruncated);
  // The transfer that went over the limit was cut with RST_STREAM(CANCEL).
  EXPECT_EQ(srv.closeCodes[b], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(c->ActiveStreams(), 0u);
}

// At HTTP/2's default frame size of 16384 this body needs at least four DATA frames (3 * 16384 =
// 49152, then 16383), so it also checks that pieces are joined.
TEST(H2Session, LargeBodyWithinTheLimitArrivesWhole) {
  auto c = *H2Session::New();
  server srv;
  call big(65535);
  const auto id = *c->Submit(kTarget, get(), big.st);
  pump(*c, srv);
  srv.respond(id, "200", std::string(65535, 'x'));
  pump(*c, srv);
  EXPECT_EQ(big.st->resp.body.size(), 65535u);
  EXPECT_FALSE(big.st->resp.bodyTruncated);
}

// Five streams on one connection end in five different ways, which also shows that one stream's
// failure leaves the others alone.
TEST(H2Session, StatusesResetsAndCancels) {
  auto c = *H2Session::New();
  server srv;
  call empty503(10), reset(10), cancelled(10), informational(10), cutBody(10);
  const auto a = *c->Submit(kTarget, get(), empty503.st);
  const auto b = *c->Submit(kTarget, get(), reset.st);
  const auto d = *c->Submit(kTarget, get(), cancelled.st);
  const auto e = *c->Submit(kTarget, get(), informational.st);
  const auto f = *c->Submit(kTarget, get(), cutBody.st);
  pump(*c, srv);
  srv.respond(a, "503", "");
  nghttp2_submit_rst_stream(srv.s, NGHTTP2_FLAG_NONE, b, NGHTTP2_REFUSED_STREAM);
  c->Cancel(d);
  nghttp2_nv cont[] = {{(std::uint8_t*)":status", (std::uint8_t*)"100", 7, 3, NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_headers(srv.s, NGHTTP2_FLAG_NONE, e, nullptr, cont, 1, nullptr);
  srv.respond(e, "200", "ok");
  nghttp2_nv ok[] = {{(std::uint8_t*)":status", (std::uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_headers(srv.s, NGHTTP2_FLAG_NONE, f, nullptr, ok, 1, nullptr);
  // Delivers the 200 header on f before the reset is queued. The body error expected below depends
  // on the client having seen that header.
  pump(*c, srv);
  nghttp2_submit_rst_stream(srv.s, NGHTTP2_FLAG_NONE, f, NGHTTP2_INTERNAL_ERROR);
  pump(*c, srv);

  EXPECT_EQ(empty503.calls, 1);
  EXPECT_FALSE(empty503.st->err);
  // A 503 is a result and not an error: err stays empty and the status is left for the caller to
  // judge.
  EXPECT_EQ(empty503.st->resp.status, 503);
  EXPECT_TRUE(empty503.st->resp.body.empty());
  EXPECT_EQ(reset.calls, 1);
  EXPECT_NE(reset.st->err.Message().find("REFUSED_STREAM"), std::string::npos) << reset.st->err.Message();
  EXPECT_EQ(cancelled.calls, 0);  // a caller that gave up hears nothing more
  EXPECT_EQ(srv.closeCodes[d], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  // A reset before the header fails the request; after it, the body.
  EXPECT_FALSE(reset.st->err.Is(ErrBodyRead()));
  EXPECT_TRUE(cutBody.st->err.Is(ErrBodyRead())) << cutBody.st->err.Message();
  // The interim 100 must not be taken for the response; the status kept is that of the final
  // header.
  EXPECT_EQ(informational.st->resp.status, 200);
  EXPECT_EQ(std::string(informational.st->resp.body.begin(), informational.st->resp.body.end()), "ok");
}

TEST(H2Session, StreamLimitGoawayPingAndFailAll) {
  auto c = *H2Session::New();
  server srv(1);
  // The limit reaches the client only through this pump, so it has to come before the first
  // Submit.
  pump(*c, srv);  // the server's SETTINGS: one stream at a time
  call first(10), pending(10), late(10);
  ASSERT_TRUE(c->Submit(kTarget, get(), first.st));
  EXPECT_FALSE(c->CanTakeRequest());
  // With the one slot taken, Submit fails at once rather than queueing, and the error tells the
  // caller to use another connection.
  auto refused = c->Submit(kTarget, get(), pending.st);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrConnUnusable());

  // The PING stays outstanding until its ACK is fed back; the nghttp2 server session sends that
  // ACK by itself during the pump.
  c->Ping();
  EXPECT_TRUE(c->PingOutstanding());
  pump(*c, srv);
  EXPECT_FALSE(c->PingOutstanding());

  // Last stream id 1 covers the first request, so the GOAWAY leaves it open and only bars new
  // ones. FailAll below is what ends it.
  nghttp2_submit_goaway(srv.s, NGHTTP2_FLAG_NONE, 1, NGHTTP2_NO_ERROR, nullptr, 0);
  pump(*c, srv);
  EXPECT_FALSE(c->CanTakeRequest());
  EXPECT_FALSE(c->Submit(kTarget, get(), late.st));

  c->FailAll(base::Error::New("connection lost"));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.st->err.Message(), "connection lost");
  EXPECT_EQ(c->ActiveStreams(), 0u);
}

TEST(H2Session, GarbageFromTheServerIsAnError) {
  auto c = *H2Session::New();
  // A SETTINGS frame on a stream is a connection error.
  const std::uint8_t junk[] = {0, 0, 0, 4, 0, 0, 0, 0, 1};
  EXPECT_FALSE(c->Feed(junk));
  std::vector<std::uint8_t> out;
  // Feed accepted the bytes, and the failure surfaces here. An error from TakeOutput does not mean
  // that out is empty: the GOAWAY is in it.
  EXPECT_TRUE(c->TakeOutput(out));
  EXPECT_FALSE(out.empty());  // the GOAWAY
  EXPECT_FALSE(c->Alive());
}

TEST(ParseTarget, URLs) {
  struct Case {
    std::string_view url;
    bool ok;
    Target want;
  };
  // The scheme is lowered, an explicit port stays in the authority even when it is the default
  // 443, and a missing path becomes "/", so "?dns=AA" gives "/?dns=AA".
  const Case cases[] = {
      {"https://doh.test/dns-query?dns=AA", true, {"https", "doh.test", "/dns-query?dns=AA"}},
      {"HTTPS://[::1]:8443?dns=AA", true, {"https", "[::1]:8443", "/?dns=AA"}},
      {"https://127.0.0.1:443/a/b", true, {"https", "127.0.0.1:443", "/a/b"}},
      {"ftp://doh.test/x", false, {}},
      {"https:///nohost", false, {}},
      {"not a url", false, {}},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.url);
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    // A rejected URL has no value, so the fields must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(t->scheme, c.want.scheme) << c.url;
    EXPECT_EQ(t->authority, c.want.authority) << c.url;
    EXPECT_EQ(t->path, c.want.path) << c.url;
  }
}

}  // namespace
}  // namespace tarnwick::upstream::http
