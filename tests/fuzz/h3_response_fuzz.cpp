// Stream data from a fuzzed HTTP/3 server into the client's HTTP/3 session: the response to one
// request on stream 0, with the server's control and QPACK streams. Whatever arrives, the session
// must not crash, must keep the body within the caller's limit, and must end the request at most once.
//
// Input: records of [selector][length][bytes]. The selector's low two bits pick the stream
// (request 0, server control 3, QPACK encoder 7, QPACK decoder 11); bit 7 ends the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "upstream/http/h3_session.h"

using tarnwick::upstream::http::h3::h3Session;
using tarnwick::upstream::http::h3::streamReq;

namespace {

constexpr std::size_t kMaxBody = 512;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "h3_response_fuzz: %s\n", what);
  std::abort();
}

// Takes what the session wants to send, as QUIC would, so its buffers move on.
void drain(h3Session& s) {
  for (int i = 0; i < 64; ++i) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[8];
    auto n = nghttp3_conn_writev_stream(s.Raw(), &sid, &fin, vec, 8);
    if (n < 0 || sid < 0) return;
    std::size_t total = 0;
    for (nghttp3_ssize k = 0; k < n; ++k) total += vec[k].len;
    if (nghttp3_conn_add_write_offset(s.Raw(), sid, total) != 0) return;
    if (total) nghttp3_conn_add_ack_offset(s.Raw(), sid, total);
    if (total == 0 && !fin) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = h3Session::New();
  if (!s) fail("session");
  if ((*s)->BindStreams(2, 6, 10)) fail("bind");
  auto req = std::make_shared<streamReq>();
  req->maxBody = kMaxBody;
  const std::pair<std::string, std::string> hdrs[] = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "dns.test"}, {":path", "/dns-query?dns=AAAB"}};
  if ((*s)->Submit(0, hdrs, req)) fail("submit");
  drain(**s);

  static const int64_t streams[] = {0, 3, 7, 11};
  std::size_t i = 0;
  bool ended[4] = {};
  std::size_t credit = 0, fed = 0;
  while (i + 2 <= size) {
    const std::uint8_t sel = data[i];
    std::size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    const int which = sel & 3;
    const bool fin = (sel & 0x80) != 0;
    if (ended[which]) break;
    auto n = (*s)->ReadStream(streams[which], std::span<const std::uint8_t>(data + i, len), fin);
    i += len;
    if (!n) break;  // a connection error: the connection would close here
    credit += *n;
    fed += len;
    // Flow-control credit handed back can never exceed what arrived.
    if (credit > fed) fail("credit larger than the data");
    ended[which] = fin;
    for (auto id : (*s)->TakeAborts()) (*s)->StreamClosed(id, 0x10c);
    drain(**s);
    if (req->resp.body.size() > kMaxBody) fail("body over the limit");
  }
  (*s)->StreamClosed(0, 0x100);
  if (!req->done) fail("request not ended after its stream closed");
  if (req->err && req->resp.bodyTruncated) fail("truncated body reported with an error");
  return 0;
}
