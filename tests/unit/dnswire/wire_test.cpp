/*
 * Sends DNS messages and raw byte strings over real loopback socket pairs and checks payload,
 * error and byte count of the stream and datagram calls. The coroutines run on the fixture's
 * thread pool, while the test thread blocks in RunOn until each one finishes, so every write is
 * complete before the matching read starts. Stream counts include the 2-byte length prefix;
 * datagram counts are the message alone.
 */
#include "dns/wire/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "support/loopback.h"
#include "support/run.h"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::testsupport;

// Dereferences the parse result unchecked, so pass only names that are known to parse.
Name N(std::string_view s) { return *Name::FromText(s); }

// A response with n A records, without compression: 32 bytes per record.
Msg bigAnswer(int n) {
  Msg m = Msg::NewQuery(N("www.example.test."), TypeA, 77);
  m.hdr.response = true;
  m.compress = false;  // the sizes below are those of names written in full
  // The index becomes the last address octet, which keeps records distinct up to n = 256; after
  // that the cast wraps and addresses repeat.
  for (int i = 0; i < n; i++) m.Answer().push_back(NewA(N("www.example.test."), 300, {192, 0, 2, std::uint8_t(i)}));
  return m;
}

class WireTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  // Never run: sockets on it are used only through blocking calls, which need no running context.
  asio::io_context peer_io;
  // Waits for the pool's outstanding work while the members still exist.
  ~WireTest() override { pool.join(); }
};

// The peer writes these bytes and closes its end; one frame read follows.
TEST_F(WireTest, StreamFramingErrors) {
  struct Case {
    std::string name, bytes;
    const Error* err;
    std::size_t n;
  };
  // The explicit lengths keep the NUL bytes, at which a plain literal would end. In the last row
  // the prefix 00 14 announces 20 bytes and 10 follow, so n is 2 + 10 = 12. An end right after a
  // full prefix counts as ErrEOF here, because the payload read got no byte at all.
  const Case cases[] = {
      {"empty stream", "", &ErrEOF(), 0},
      {"half a prefix", std::string("\x00", 1), &ErrUnexpectedEOF(), 1},
      {"zero length", std::string("\x00\x00", 2), &ErrZeroLengthMsg(), 2},
      {"prefix only", std::string("\x00\x14", 2), &ErrEOF(), 2},
      {"cut payload", std::string("\x00\x14", 2) + std::string(10, 'x'), &ErrUnexpectedEOF(), 12},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
    auto c = NewTCPConn(std::move(a));
    asio::write(b, asio::buffer(tc.bytes));
    // Without the end of stream, the reads of the short cases would wait for more bytes and RunOn
    // would not return.
    b.shutdown(asio::socket_base::shutdown_send);
    auto r = RunOn(pool, [](ConnPtr c) -> asio::awaitable<RawMsgRead> { co_return co_await ReadRawMsgFromTCP(*c); }(c));
    EXPECT_FALSE(r.payload);
    EXPECT_TRUE(r.err.Is(*tc.err)) << r.err.Message();
    EXPECT_EQ(r.n, tc.n);
  }
}

TEST_F(WireTest, StreamRoundTripAndUnpackError) {
  auto [a, b] = TCPPair(pool.get_executor(), pool.get_executor());
  auto c1 = NewTCPConn(std::move(a));
  auto c2 = NewTCPConn(std::move(b));
  const Msg q = Msg::NewQuery(N("www.example.test."), TypeAAAA, 4660);
  const std::size_t len = q.Len();

  auto w = RunOn(pool,
                 [](ConnPtr c, Msg q) -> asio::awaitable<MsgWrite> { co_return co_await WriteMsgToTCP(*c, q); }(c1, q));
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, len + 2);
  auto r = RunOn(pool, [](ConnPtr c) -> asio::awaitable<MsgRead> { co_return co_await ReadMsgFromTCP(*c); }(c2));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, len + 2);
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(*r.msg, q);

  const std::uint8_t junk[] = {0x01, 0xab, 0x03};
  // The span points at the local junk array, which stays valid because RunOn returns only after
  // the coroutine is done.
  w = RunOn(pool, [](ConnPtr c, std::span<const std::uint8_t> p) -> asio::awaitable<MsgWrite> {
    co_return co_await WriteRawMsgToTCP(*c, p);
  }(c1, junk));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 5u);
  r = RunOn(pool, [](ConnPtr c) -> asio::awaitable<MsgRead> { co_return co_await ReadMsgFromTCP(*c); }(c2));
  EXPECT_FALSE(r.msg);
  // A failed unpack still reports the bytes consumed: 2 of prefix and 3 of payload.
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(r.err.Message().starts_with("failed to unpack msg [01ab03], ")) << r.err.Message();
  EXPECT_GT(r.err.Message().size(), std::string("failed to unpack msg [01ab03], ").size());
}

TEST_F(WireTest, StreamPayloadSizeLimit) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  auto write = [&](std::size_t size) {
    std::vector<std::uint8_t> p(size, 0x5a);
    return RunOn(pool, [](ConnPtr c, std::vector<std::uint8_t> p) -> asio::awaitable<MsgWrite> {
      co_return co_await WriteRawMsgToTCP(*c, p);
    }(c, std::move(p)));
  };
  auto w = write(65536);
  EXPECT_EQ(w.err.Message(), "payload length 65536 is greater than dns max msg size");
  EXPECT_EQ(w.n, 0u);
  // 65535 is the largest length two bytes can hold. Nobody reads the peer end until this write has
  // returned, so the socket buffers must take all 65537 bytes.
  w = write(65535);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, 65537u);
  // The refused payload left nothing on the stream: the first bytes are the good frame's prefix.
  std::vector<std::uint8_t> got(65537);
  asio::read(b, asio::buffer(got));
  EXPECT_EQ(got[0], 0xff);
  EXPECT_EQ(got[1], 0xff);
  EXPECT_EQ(got[2], 0x5a);
  EXPECT_EQ(got.back(), 0x5a);
}

TEST_F(WireTest, Datagrams) {
  auto [a, b] = UDPPair(pool.get_executor(), pool.get_executor());
  auto c1 = NewUDPConn(std::move(a));
  auto c2 = NewUDPConn(std::move(b));
  const Msg big = bigAnswer(20);  // packs to more than 512 bytes
  const std::size_t len = big.Len();
  // Twenty records of 32 bytes make 640, leaving less than 60 for the header and question.
  ASSERT_GT(len, 600u);
  ASSERT_LT(len, 700u);
  auto send = [&](const Msg& m) {
    return RunOn(pool,
                 [](ConnPtr c, Msg m) -> asio::awaitable<MsgWrite> { co_return co_await WriteMsgToUDP(*c, m); }(c1, m));
  };
  auto recv = [&](std::size_t size) {
    return RunOn(pool, [](ConnPtr c, std::size_t size) -> asio::awaitable<MsgRead> {
      co_return co_await ReadMsgFromUDP(*c, size);
    }(c2, size));
  };

  auto w = send(bigAnswer(12));  // 402 bytes: a 100-byte request still reads 512
  ASSERT_FALSE(w.err) << w.err.Message();
  auto r = recv(100);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, w.n);
  EXPECT_EQ(*r.msg, bigAnswer(12));

  w = send(big);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, len);
  r = recv(4096);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(*r.msg, big);

  // A datagram longer than the buffer loses its tail and then fails to unpack.
  ASSERT_FALSE(send(big).err);
  // Only the first 512 bytes arrive, so the header still announces 20 answers but the later
  // records are cut off.
  r = recv(512);
  EXPECT_FALSE(r.msg);
  EXPECT_TRUE(r.err.Message().starts_with("failed to unpack msg [")) << r.err.Message();
}

}  // namespace
}  // namespace tarnwick::dns
