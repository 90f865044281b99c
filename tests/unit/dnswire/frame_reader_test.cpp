#include "dns/wire/frame_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "dns/wire/wire.h"
#include "support/scripted_conn.h"

namespace tarnwick::dns {
namespace {

using testsupport::ScriptedConn;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string frame(const std::string& payload) {
  return std::string{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)} + payload;
}

// What the reader hands out until its first error: the payloads, then the error.
struct Outcome {
  std::vector<std::string> payloads;
  Error err;
};

asio::awaitable<Outcome> readAll(FrameReader& r, std::size_t limit = 100) {
  Outcome out;
  for (std::size_t i = 0; i < limit; ++i) {
    auto f = co_await r.Next();
    if (!f) {
      out.err = f.error();
      break;
    }
    out.payloads.emplace_back(reinterpret_cast<const char*>(f->data()), f->size());
  }
  co_return out;
}

Outcome play(std::vector<ScriptedConn::Step> script, std::size_t bufSize = FrameReader::kInitialBufSize) {
  asio::io_context io;
  ScriptedConn c(std::move(script));
  FrameReader r(c, bufSize);
  auto f = asio::co_spawn(io, readAll(r), asio::use_future);
  io.run_for(5s);
  if (f.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the reader still waits";
    return {};
  }
  return f.get();
}

// Three frames: one that fits a 16-byte buffer, one that leaves the next frame's start at its end,
// and one that outgrows it.
const std::vector<std::string> kPayloads = {"hello", std::string(12, 'b'), std::string(300, 'c')};

std::string stream() {
  std::string s;
  for (const auto& p : kPayloads) s += frame(p);
  return s;
}

// The same frames whatever the reads' split: every cut into two reads, and one byte per read.
TEST(FrameReader, FramesSurviveEverySplit) {
  const std::string s = stream();
  std::vector<std::pair<std::string, std::vector<ScriptedConn::Step>>> cases;
  for (std::size_t k = 1; k < s.size(); ++k) {
    cases.push_back({"cut at " + std::to_string(k),
                     {ScriptedConn::Data(s.substr(0, k)), ScriptedConn::Data(s.substr(k)), ScriptedConn::Eof()}});
  }
  std::vector<ScriptedConn::Step> bytewise;
  for (char ch : s) bytewise.push_back(ScriptedConn::Data(std::string(1, ch)));
  cases.push_back({"one byte per read", std::move(bytewise)});
  for (std::size_t bufSize : {std::size_t{16}, FrameReader::kInitialBufSize}) {
    for (auto& [name, script] : cases) {
      SCOPED_TRACE(name + ", buffer " + std::to_string(bufSize));
      const Outcome o = play(script, bufSize);
      EXPECT_EQ(o.payloads, kPayloads);
      EXPECT_TRUE(o.err.Is(ErrEOF())) << o.err.Message();
      if (::testing::Test::HasFailure()) return;  // one broken split says enough
    }
  }
}

// A pipelining peer's frames cost one read between them.
TEST(FrameReader, ManyFramesInOneRead) {
  asio::io_context io;
  ScriptedConn c({ScriptedConn::Data(stream())});
  FrameReader r(c);
  auto f = asio::co_spawn(io, readAll(r, kPayloads.size()), asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  const Outcome o = f.get();
  EXPECT_EQ(o.payloads, kPayloads);
  EXPECT_EQ(c.Reads(), 1);
}

// TryNext hands out only whole frames the last read brought, and never reads.
TEST(FrameReader, TryNextTakesOnlyWhatIsBuffered) {
  asio::io_context io;
  const std::string s = stream();
  ScriptedConn c({ScriptedConn::Data(s.substr(0, s.size() - 1)), ScriptedConn::Data(s.substr(s.size() - 1))});
  FrameReader r(c);
  EXPECT_FALSE(r.TryNext()) << "nothing read yet";
  auto f = asio::co_spawn(io, r.Next(), asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto first = f.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), kPayloads[0]);
  auto second = r.TryNext();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->begin(), second->end()), kPayloads[1]);
  EXPECT_FALSE(r.TryNext()) << "the third frame lacks its last byte";
  EXPECT_EQ(c.Reads(), 1);
  auto third = asio::co_spawn(io, r.Next(), asio::use_future);
  io.restart();
  io.run_for(5s);
  ASSERT_EQ(third.wait_for(0s), std::future_status::ready);
  auto t = third.get();
  ASSERT_TRUE(t);
  EXPECT_EQ(std::string(t->begin(), t->end()), kPayloads[2]);
}

// The largest frame a 2-byte prefix allows, with a small frame behind it in the same read.
TEST(FrameReader, LargestFrameGrowsTheBuffer) {
  const std::string big(0xffff, 'x');
  const std::string s = frame(big) + frame("tail");
  const Outcome o =
      play({ScriptedConn::Data(s.substr(0, 1000)), ScriptedConn::Data(s.substr(1000)), ScriptedConn::Eof()});
  ASSERT_EQ(o.payloads.size(), 2u);
  EXPECT_EQ(o.payloads[0], big);
  EXPECT_EQ(o.payloads[1], "tail");
  EXPECT_TRUE(o.err.Is(ErrEOF()));
}

// A prefix split in two with the peer going quiet between the halves: the read waits for the rest.
TEST(FrameReader, WaitsForTheRestOfAPrefix) {
  asio::io_context io;
  ScriptedConn c({ScriptedConn::Data(std::string(1, '\0')), ScriptedConn::Block(), ScriptedConn::Data("\x05hello"s)});
  FrameReader r(c);
  auto f = asio::co_spawn(io, readAll(r, 1), asio::use_future);
  io.run_for(50ms);
  ASSERT_EQ(f.wait_for(0s), std::future_status::timeout);
  c.Release();
  io.restart();
  io.run_for(5s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get().payloads, std::vector<std::string>{"hello"});
}

// How the stream ends decides the error: between frames is a clean end, inside one is not, and a
// read error or a zero length is reported as itself.
TEST(FrameReader, EndsAndErrors) {
  const Error reset = Error::New("connection reset by peer");
  struct Case {
    std::string name;
    std::vector<ScriptedConn::Step> script;
    std::vector<std::string> payloads;
    const Error* err;
  };
  const std::vector<Case> cases = {
      {"empty stream", {ScriptedConn::Eof()}, {}, &ErrEOF()},
      {"eof between frames", {ScriptedConn::Data(frame("a")), ScriptedConn::Eof()}, {"a"}, &ErrEOF()},
      {"read of 0 bytes", {ScriptedConn::Data("")}, {}, &ErrEOF()},
      {"eof inside a prefix", {ScriptedConn::Data(frame("a") + '\0'), ScriptedConn::Eof()}, {"a"}, &ErrUnexpectedEOF()},
      {"eof inside a payload", {ScriptedConn::Data("\x00\x05he"s), ScriptedConn::Eof()}, {}, &ErrUnexpectedEOF()},
      {"prefix without payload", {ScriptedConn::Data("\x00\x05"s), ScriptedConn::Eof()}, {}, &ErrUnexpectedEOF()},
      {"read error inside a frame", {ScriptedConn::Data("\x00\x05he"s), ScriptedConn::Fail(reset)}, {}, &reset},
      {"read error between frames", {ScriptedConn::Data(frame("a")), ScriptedConn::Fail(reset)}, {"a"}, &reset},
      {"zero length", {ScriptedConn::Data(frame("a") + std::string(2, '\0') + frame("b"))}, {"a"}, &ErrZeroLengthMsg()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Outcome o = play(tc.script);
    EXPECT_EQ(o.payloads, tc.payloads);
    EXPECT_TRUE(o.err.Is(*tc.err)) << o.err.Message();
  }
}

// A zero length leaves the stream without framing: the reader does not guess where the next frame
// starts.
TEST(FrameReader, ZeroLengthStaysAnError) {
  asio::io_context io;
  ScriptedConn c({ScriptedConn::Data(std::string(2, '\0') + frame("b"))});
  FrameReader r(c);
  auto f = asio::co_spawn(
      io,
      [](FrameReader& r) -> asio::awaitable<std::pair<Error, Error>> {
        auto a = co_await r.Next();
        auto b = co_await r.Next();
        co_return std::pair{a ? Error() : a.error(), b ? Error() : b.error()};
      }(r),
      asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  const auto [first, second] = f.get();
  EXPECT_TRUE(first.Is(ErrZeroLengthMsg()));
  EXPECT_TRUE(second.Is(ErrZeroLengthMsg()));
}

// A peer that goes quiet is cut off at the read deadline.
TEST(FrameReader, QuietPeerMeetsTheDeadline) {
  asio::io_context io;
  ScriptedConn c({ScriptedConn::Data("\x00\x05he"s), ScriptedConn::Block()});
  c.SetReadDeadline(Clock::now() + 30ms);
  FrameReader r(c);
  auto f = asio::co_spawn(io, readAll(r), asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  const Outcome o = f.get();
  EXPECT_TRUE(o.payloads.empty());
  EXPECT_TRUE(o.err.Is(ErrTimeout())) << o.err.Message();
}

// The fake's datagram side, for the callers that try a read before they wait: a Block step is "no
// data yet" until released, and a datagram too large for the buffer loses its tail.
TEST(ScriptedConn, DatagramTryReadWaitsAtABlock) {
  ScriptedConn c({ScriptedConn::Data("abcdef"), ScriptedConn::Block(), ScriptedConn::Data("g")}, true);
  std::array<std::uint8_t, 4> buf{};
  auto r = c.TryRead(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 4u);
  EXPECT_FALSE(c.TryRead(buf));
  c.Release();
  r = c.TryRead(buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 1u);
  EXPECT_EQ(buf[0], 'g');
  r = c.TryRead(buf);
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(r->error().Is(ErrEOF()));
}

}  // namespace
}  // namespace tarnwick::dns
