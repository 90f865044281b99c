/*
 * Feeds hand-built HTTP/3 frames to a session, with no network, and checks what becomes of the
 * request. The fixture binds the client's own streams, submits one GET on stream 0 and delivers
 * the server's SETTINGS, so each test starts with a single request waiting. Tests pass bytes to
 * ReadStream and then look at the shared streamReq, which the session fills in. A connection error
 * is only returned, and the caller hands it on with FailAll.
 */
#include "upstream/http/h3_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::upstream::http::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// HTTP/3 frames as a server sends them. Header blocks use QPACK's static table only.
Bytes headers(const Bytes& fieldLines) {
  // The length counts the two prefix bytes as well, hence + 2. As a one-byte varint it holds at
  // most 63, so fieldLines may have up to 61 bytes.
  Bytes f{0x01, static_cast<std::uint8_t>(fieldLines.size() + 2), 0x00, 0x00};  // insert count 0, base 0
  for (auto b : fieldLines) f.push_back(b);
  return f;
}
// 0x40 marks a two-byte varint length, good for up to 16383 bytes. The frame for "hello " starts
// with 00 40 06.
Bytes data(const std::string& s) {
  Bytes f{0x00, static_cast<std::uint8_t>(0x40 | (s.size() >> 8)), static_cast<std::uint8_t>(s.size() & 0xff)};
  for (char c : s) f.push_back(static_cast<std::uint8_t>(c));
  return f;
}
Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) {
    for (auto b : p) out.push_back(b);
  }
  return out;
}
// 0xC0 marks an indexed field line from the static table, and the low six bits hold the index;
// entry 25 is ":status: 200".
const Bytes kStatus200 = headers(Bytes{0xC0 | 25});
// Index 63 fills the six-bit prefix, so a second byte follows with the remainder, here 0.
const Bytes kStatus100 = headers(Bytes{0xFF, 0x00});  // static index 63
// The first byte is the stream type, sent once. Later frames on stream 3, like the GOAWAY below,
// come without it.
const Bytes kControl = {0x00, 0x04, 0x00};            // control stream with empty SETTINGS

struct Fixture {
  std::unique_ptr<h3Session> s;
  streamReqPtr req = std::make_shared<streamReq>();
  Fixture(std::size_t maxBody = 512) {
    auto n = h3Session::New();
    EXPECT_TRUE(n);
    s = std::move(*n);
    // EXPECT_FALSE means success here, as the call returns an error that is empty when all went
    // well. ReadStream returns a Result, which is true on success.
    EXPECT_FALSE(s->BindStreams(2, 6, 10));
    req->maxBody = maxBody;
    const std::pair<std::string, std::string> h[] = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "dns.test"}, {":path", "/dns-query?dns=AA"}};
    EXPECT_FALSE(s->Submit(0, h, req));
    EXPECT_TRUE(s->ReadStream(3, kControl, false));
  }
  base::Result<std::size_t> read(const Bytes& b, bool fin) { return s->ReadStream(0, b, fin); }
};

TEST(H3Session, ResponseWithBodyInPieces) {
  Fixture f;
  const Bytes all = cat({kStatus200, data("hello "), data("world")});
  std::size_t credit = 0;
  // Byte by byte: frames split anywhere still make one response, and all bytes come back as credit.
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto n = f.read(Bytes{all[i]}, i + 1 == all.size());
    ASSERT_TRUE(n) << n.error().Message();
    credit += *n;
  }
  EXPECT_EQ(credit, all.size());
  ASSERT_TRUE(f.req->done);
  EXPECT_FALSE(f.req->err);
  EXPECT_EQ(f.req->resp.status, 200);
  EXPECT_EQ(std::string(f.req->resp.body.begin(), f.req->resp.body.end()), "hello world");
  EXPECT_FALSE(f.req->resp.bodyTruncated);
  EXPECT_EQ(f.s->Active(), 0u);
}

TEST(H3Session, InformationalResponseIsSkipped) {
  Fixture f;
  ASSERT_TRUE(f.read(cat({kStatus100, kStatus200, data("x")}), true));
  ASSERT_TRUE(f.req->done);
  EXPECT_FALSE(f.req->err);
  EXPECT_EQ(f.req->resp.status, 200);
}

TEST(H3Session, BodyOverTheLimitEndsTheRequestAndAbortsTheStream) {
  Fixture f(4);
  ASSERT_TRUE(f.read(cat({kStatus200, data("abcdefgh")}), false));
  ASSERT_TRUE(f.req->done);
  EXPECT_FALSE(f.req->err);
  EXPECT_TRUE(f.req->resp.bodyTruncated);
  EXPECT_EQ(std::string(f.req->resp.body.begin(), f.req->resp.body.end()), "abcd");
  // The stream was not finished, so the server could go on sending. The session names it here for
  // the caller to abort.
  EXPECT_EQ(f.s->TakeAborts(), std::vector<int64_t>{0});
  // More data for the finished request changes nothing.
  ASSERT_TRUE(f.read(data("ijkl"), false));
  EXPECT_EQ(f.req->resp.body.size(), 4u);
}

TEST(H3Session, IncompleteResponsesFail) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool fin;
    bool closeStream;
    bool resetStream;
  } cases[] = {
      {"end of stream before any header", {}, true, false, false},
      {"stream closed after the header", kStatus200, false, true, false},
      {"stream reset by the server", kStatus200, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.bytes.empty() || c.fin) {
      // Either a stream error that fails the request, or a connection error: the connection then
      // fails every request.
      if (auto n = f.read(c.bytes, c.fin); !n) f.s->FailAll(n.error());
    }
    if (c.closeStream) f.s->StreamClosed(0, 0x10c);
    if (c.resetStream) {
      f.s->StreamReset(0);
      f.s->StreamClosed(0, 0x10c);
    }
    // A 200 header is not enough: without a proper end of stream the request must finish with an
    // error.
    ASSERT_TRUE(f.req->done);
    EXPECT_TRUE(f.req->err);
    EXPECT_EQ(f.s->Active(), 0u);
  }
}

TEST(H3Session, FrameOutOfOrderIsAConnectionError) {
  Fixture f;
  auto n = f.read(data("no header first"), false);
  ASSERT_FALSE(n);
  EXPECT_EQ(f.s->AppErrorCode(), 0x105u);  // H3_FRAME_UNEXPECTED
  f.s->FailAll(n.error());
  EXPECT_TRUE(f.req->done);
  EXPECT_TRUE(f.req->err);
}

TEST(H3Session, GoawayStopsNewRequests) {
  Fixture f;
  EXPECT_FALSE(f.s->GoingAway());
  // GOAWAY with id 4 refuses requests from stream 4 up; stream 0 lies below it.
  ASSERT_TRUE(f.s->ReadStream(3, Bytes{0x07, 0x01, 0x04}, false));  // GOAWAY, stream 4
  EXPECT_TRUE(f.s->GoingAway());
  // The request already sent (stream 0) is still answered.
  ASSERT_TRUE(f.read(cat({kStatus200, data("ok")}), true));
  EXPECT_TRUE(f.req->done);
  EXPECT_FALSE(f.req->err);
}

}  // namespace
}  // namespace tarnwick::upstream::http::h3
