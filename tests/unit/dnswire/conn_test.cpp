#include "dns/wire/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <numeric>
#include <random>

#include "base/deadline_wheel.h"
#include "support/loopback.h"
#include "support/run.h"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::testsupport;
using namespace boost::asio::experimental::awaitable_operators;

class ConnTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{4};
  asio::io_context peer_io;  // the peer end is driven synchronously
  ~ConnTest() override { pool.join(); }
};

TEST_F(ConnTest, TCPReadWriteAndEOF) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  EXPECT_FALSE(c->IsDatagram());
  EXPECT_EQ(c->RemoteIP(), asio::ip::make_address("127.0.0.1"));

  const std::string hello = "hello";
  auto w = RunOn(pool, c->Write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, 5u);
  char got[5];
  asio::read(b, asio::buffer(got));
  EXPECT_EQ(std::string(got, 5), hello);

  asio::write(b, asio::buffer("xyz", 3));
  b.close();
  std::string in;
  for (;;) {
    std::uint8_t buf[16];
    auto r = RunOn(pool, c->Read(buf));
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
      break;
    }
    in.append(reinterpret_cast<char*>(buf), *r);
  }
  EXPECT_EQ(in, "xyz");
}

TEST_F(ConnTest, ReadDeadlineFailsPendingAndLaterReadsUntilMoved) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  std::uint8_t buf[8];

  c->SetReadDeadline(Clock::now() + 100ms);
  auto r = RunOn(pool, c->Read(buf));  // nothing arrives
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_EQ(r.error().Message(), "i/o timeout");

  asio::write(b, asio::buffer("q", 1));
  r = RunOn(pool, c->Read(buf));  // data is there, but the deadline still stands
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  c->SetReadDeadline(Clock::time_point::max());
  r = RunOn(pool, c->Read(buf));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1u);

  // A deadline moved later while the timer is armed for an earlier one must not fire early.
  c->SetReadDeadline(Clock::now() + 50ms);
  c->SetReadDeadline(Clock::now() + 30s);
  auto res = RunOn(pool, [](ConnPtr c) -> asio::awaitable<std::pair<bool, bool>> {
    std::uint8_t b2[8];
    auto v = co_await (c->Read(b2) || Sleep(400ms));
    co_return std::pair{v.index() == 1, true};
  }(c));
  EXPECT_TRUE(res.first) << "read ended before the moved deadline";
  // ... and the connection still works after the read was cancelled by the race.
  asio::write(b, asio::buffer("z", 1));
  r = RunOn(pool, c->Read(buf));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(buf[0], 'z');
}

TEST_F(ConnTest, DeadlineInThePastFailsAtOnce) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  c->SetDeadline(Clock::now() - 1s);
  std::uint8_t buf[4] = {1, 2, 3, 4};
  auto w = RunOn(pool, c->Write(buf));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout()));
  auto r = RunOn(pool, c->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
}

// A deadline moved on every exchange, as a reused upstream connection does, keeps one entry per
// direction on the context's deadline wheel; an earlier one still ends a read by its time, and
// closing the connection takes both entries off.
TEST_F(ConnTest, DeadlinesMovedPerExchangeKeepOneWheelEntryEachUntilClosed) {
  auto [a, b] = UDPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewUDPConn(std::move(a));
  auto wheel = base::DeadlineWheel::Of(pool.get_executor());
  const std::size_t before = wheel->Size();
  for (int i = 0; i < 1000; ++i) c->SetDeadline(Clock::now() + 5s + i * 1ms);
  EXPECT_EQ(wheel->Size(), before + 2);
  const auto t0 = Clock::now();
  c->SetReadDeadline(t0 + 30ms);
  EXPECT_EQ(wheel->Size(), before + 2);
  std::uint8_t buf[8];
  auto r = RunOn(pool, c->Read(buf));  // nothing arrives
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_GE(Clock::now() - t0, 30ms);
  c->Close();
  EXPECT_EQ(wheel->Size(), before);
}

// The read deadline cancels the socket; a large write in flight at that moment must carry on and
// deliver every byte in order.
TEST_F(ConnTest, ReadDeadlineDoesNotDisturbPendingWrite) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  std::vector<std::uint8_t> big(32 << 20);
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));

  c->SetReadDeadline(Clock::now() + 100ms);
  auto fw = asio::co_spawn(pool, c->Write(big), asio::use_future);
  std::uint8_t rb[4];
  auto fr = asio::co_spawn(pool, c->Read(rb), asio::use_future);
  auto r = fr.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  std::vector<std::uint8_t> got(big.size());
  asio::read(b, asio::buffer(got));
  auto w = fw.get();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, big.size());
  EXPECT_TRUE(got == big);
}

TEST_F(ConnTest, WriteDeadlineEndsStuckWrite) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  std::vector<std::uint8_t> big(64 << 20);  // far more than the socket buffers hold; nobody reads
  c->SetWriteDeadline(Clock::now() + 200ms);
  auto w = RunOn(pool, c->Write(big));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout()));
}

TEST_F(ConnTest, CloseEndsPendingOperationsAndIsIdempotent) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  std::uint8_t buf[8];
  auto fr = asio::co_spawn(pool, c->Read(buf), asio::use_future);
  std::vector<std::uint8_t> big(64 << 20);
  auto fw = asio::co_spawn(pool, c->Write(big), asio::use_future);
  std::this_thread::sleep_for(100ms);
  // A second writer waits for its turn behind the stuck one.
  auto fw2 = asio::co_spawn(pool, c->Write(std::span(buf, 1)), asio::use_future);
  std::this_thread::sleep_for(100ms);
  std::thread t1([&] { c->Close(); });
  c->Close();
  t1.join();
  for (auto r : {fr.get(), fw.get(), fw2.get()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().Message();
  }
  auto r = RunOn(pool, c->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
}

// Many writers on several threads: every frame arrives whole, none interleaved with another.
TEST_F(ConnTest, ConcurrentWritersNeverInterleave) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  constexpr int kWriters = 8, kFrames = 150;

  // Frame: u32 length of the rest, u16 writer, u16 seq, then bytes derived from writer and seq.
  auto frame = [](int w, int s) {
    const std::size_t body = 1 + (w * 7919 + s * 104729) % 60000;
    std::vector<std::uint8_t> f(8 + body);
    const std::uint32_t len = body + 4;
    std::memcpy(f.data(), &len, 4);
    f[4] = w, f[5] = w >> 8, f[6] = s, f[7] = s >> 8;
    for (std::size_t i = 0; i < body; i++) f[8 + i] = static_cast<std::uint8_t>(w * 31 + s + i);
    return f;
  };
  std::vector<std::future<bool>> done;
  for (int w = 0; w < kWriters; w++) {
    done.push_back(asio::co_spawn(
        pool,
        [](ConnPtr c, int w, decltype(frame) frame) -> asio::awaitable<bool> {
          for (int s = 0; s < kFrames; s++) {
            auto f = frame(w, s);
            auto r = co_await c->Write(f);
            if (!r || *r != f.size()) co_return false;
          }
          co_return true;
        }(c, w, frame),
        asio::use_future));
  }
  std::this_thread::sleep_for(200ms);  // let the socket buffers fill, so writes finish asynchronously
  std::map<int, int> next;             // writer -> next seq expected
  for (int i = 0; i < kWriters * kFrames; i++) {
    std::uint32_t len;
    asio::read(b, asio::buffer(&len, 4));
    ASSERT_LE(len, 60004u);
    std::vector<std::uint8_t> rest(len);
    asio::read(b, asio::buffer(rest));
    const int w = rest[0] | rest[1] << 8, s = rest[2] | rest[3] << 8;
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(s, next[w]++) << "frames of writer " << w << " out of order";
    const auto want = frame(w, s);
    ASSERT_TRUE(std::equal(rest.begin(), rest.end(), want.begin() + 4, want.end())) << "frame " << w << "/" << s;
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
}

// Small gathered frames from writers on several threads, each resumed on its own thread: every
// frame arrives whole and in its writer's order, whatever way the writes split it (head only, body
// only, both, neither) and however the socket cuts the gathered write calls.
TEST_F(ConnTest, GatheredWritesArriveWholeAndResumeOnTheirOwnExecutor) {
  constexpr int kThreads = 3, kWriters = 12, kFrames = 300;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids(kThreads);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (int i = 0; i < kThreads; i++) {
    ios.push_back(std::make_unique<asio::io_context>());
    work.push_back(asio::make_work_guard(*ios.back()));
  }
  for (int i = 0; i < kThreads; i++) threads.emplace_back([&, i] { ios[i]->run(); });
  for (int i = 0; i < kThreads; i++) ids[i] = threads[i].get_id();

  auto [a, b] = TCPPair(ios[0]->get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  // Frame: u16 length of the rest, u8 writer, u16 seq, then bytes derived from writer and seq.
  auto frame = [](int w, int s) {
    const std::size_t body = (w * 7919 + s * 104729) % 9000;
    std::vector<std::uint8_t> f(5 + body);
    const std::size_t len = 3 + body;
    f[0] = len >> 8, f[1] = len, f[2] = w, f[3] = s, f[4] = s >> 8;
    for (std::size_t i = 0; i < body; i++) f[5 + i] = static_cast<std::uint8_t>(w * 31 + s + i);
    return f;
  };
  auto writer = [](ConnPtr c, int w, decltype(frame) frame, std::thread::id home) -> asio::awaitable<std::string> {
    for (int s = 0; s < kFrames; s++) {
      auto f = frame(w, s);
      const std::size_t cut = (w + s) % 4 == 0 ? 0 : (w + s) % 4 == 1 ? f.size() : (s * 13) % f.size();
      const std::span<const std::uint8_t> all(f);
      auto r = co_await c->WriteV(all.first(cut), all.subspan(cut));
      if (!r) co_return "write: " + r.error().Message();
      if (*r != f.size()) co_return "short write";
      if (std::this_thread::get_id() != home) co_return "resumed on another thread";
      if (s % 50 == 0) {  // an empty write goes through the queue too
        auto e = co_await c->WriteV({}, {});
        if (!e || *e != 0) co_return "empty write";
      }
    }
    co_return "";
  };
  std::vector<std::future<std::string>> done;
  for (int w = 0; w < kWriters; w++) {
    done.push_back(asio::co_spawn(*ios[w % kThreads], writer(c, w, frame, ids[w % kThreads]), asio::use_future));
  }
  std::this_thread::sleep_for(100ms);  // let the socket buffers fill, so writes queue and split
  std::vector<int> next(kWriters, 0);
  for (int i = 0; i < kWriters * kFrames; i++) {
    std::uint8_t hdr[2];
    asio::read(b, asio::buffer(hdr));
    std::vector<std::uint8_t> rest(hdr[0] << 8 | hdr[1]);
    ASSERT_GE(rest.size(), 3u);
    asio::read(b, asio::buffer(rest));
    const int w = rest[0], s = rest[1] | rest[2] << 8;
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(s, next[w]++) << "frames of writer " << w << " out of order";
    const auto want = frame(w, s);
    ASSERT_TRUE(std::equal(rest.begin(), rest.end(), want.begin() + 2, want.end())) << "frame " << w << "/" << s;
  }
  for (auto& f : done) EXPECT_EQ(f.get(), "");
  work.clear();
  for (auto& t : threads) t.join();
}

// A writer's frame is queued behind a stuck write while others are already part of the turn
// holder's next write call: a close or a passed deadline fails every unfinished one with its own
// error, and the holder, whose own frame went out, still succeeds.
TEST_F(ConnTest, CloseOrDeadlineFailsQueuedAndGatheredWriters) {
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "close");
    auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
    // Small fixed socket buffers, so that none of the later frames fits in them.
    a.set_option(asio::socket_base::send_buffer_size(64 << 10));
    b.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    auto c = NewTCPConn(std::move(a));
    std::vector<std::uint8_t> first(4 << 20, 1), later(2 << 20, 2);
    auto holder = asio::co_spawn(pool, c->Write(first), asio::use_future);
    std::this_thread::sleep_for(100ms);
    // These queue behind the holder's stuck write and become its next write call.
    std::vector<std::future<Result<std::size_t>>> gathered, queued;
    for (int i = 0; i < 3; i++) gathered.push_back(asio::co_spawn(pool, c->Write(later), asio::use_future));
    std::this_thread::sleep_for(100ms);
    std::vector<std::uint8_t> got(first.size());
    asio::read(b, asio::buffer(got));  // the holder's frame only
    EXPECT_TRUE(got == first);
    std::this_thread::sleep_for(100ms);  // the gathered write is now stuck in its turn
    std::uint8_t small[3] = {7, 7, 7};
    for (int i = 0; i < 3; i++) queued.push_back(asio::co_spawn(pool, c->WriteV(small, small), asio::use_future));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the holder left its turn";
    if (byDeadline) {
      c->SetWriteDeadline(Clock::now() + 50ms);
    } else {
      c->Close();
    }
    auto h = holder.get();
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(*h, first.size());
    const Error& want = byDeadline ? ErrTimeout() : ErrClosed();
    for (auto* fs : {&gathered, &queued}) {
      for (auto& f : *fs) {
        auto r = f.get();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(want)) << r.error().Message();
      }
    }
    auto r = RunOn(pool, c->Write(small));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(want));
  }
}

// A writer cancelled while it waits for its turn leaves the queue: its frame is never written, and
// the connection goes on serving the others.
TEST_F(ConnTest, CancelledQueuedWriterIsNotWritten) {
  auto [a, b] = TCPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewTCPConn(std::move(a));
  std::vector<std::uint8_t> first(32 << 20, 1);
  auto holder = asio::co_spawn(pool, c->Write(first), asio::use_future);
  std::this_thread::sleep_for(100ms);
  auto cancelled = asio::co_spawn(
      pool,
      [](ConnPtr c) -> asio::awaitable<std::string> {
        std::uint8_t x[4] = {'X', 'X', 'X', 'X'};
        auto v = co_await (c->Write(x) || Sleep(100ms));
        co_return v.index() == 1 ? "" : "write finished behind a stuck one";
      }(c),
      asio::use_future);
  // Bounded: a waiter that ignores its cancellation stays stuck until the peer reads below.
  EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready) << "the cancelled writer did not return";
  std::uint8_t y[2] = {'Y', 'Y'};
  auto after = asio::co_spawn(pool, c->Write(y), asio::use_future);
  std::vector<std::uint8_t> got(first.size() + 2);
  asio::read(b, asio::buffer(got));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
  EXPECT_EQ(got[first.size()], 'Y');
  EXPECT_EQ(got[first.size() + 1], 'Y');
  EXPECT_EQ(cancelled.get(), "");
  ASSERT_TRUE(holder.get());
  ASSERT_TRUE(after.get());
  c->Close();
  std::uint8_t rest[8];
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(b, asio::buffer(rest), ec), 0u) << "the cancelled frame went out";
}

// Close racing busy readers and writers on other threads: every one of them ends, with
// ErrClosed once the close has happened, and nothing else goes wrong.
TEST_F(ConnTest, CloseRacesBusyReadersAndWriters) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    ConnPtr c, peer;
    if (udp) {
      auto [a, b] = UDPPair(pool.get_executor(), pool.get_executor());
      c = NewUDPConn(std::move(a));
      peer = NewUDPConn(std::move(b));
    } else {
      auto [a, b] = TCPPair(pool.get_executor(), pool.get_executor());
      c = NewTCPConn(std::move(a));
      peer = NewTCPConn(std::move(b));
    }
    // The peer echoes until its end fails.
    auto echo = asio::co_spawn(
        pool,
        [](ConnPtr p) -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(2048);
          for (;;) {
            auto r = co_await p->Read(buf);
            if (!r || !co_await p->Write(std::span(buf).first(*r))) co_return;
          }
        }(peer),
        asio::use_future);
    auto busy = [](ConnPtr c, bool write) -> asio::awaitable<Error> {
      std::vector<std::uint8_t> buf(1000, 0x42);
      for (;;) {
        // Not a ?: over two co_awaits: g++ 12 mishandles the temporaries of that form.
        Result<std::size_t> r;
        if (write) {
          r = co_await c->Write(buf);
        } else {
          r = co_await c->Read(buf);
        }
        if (!r) co_return r.error();
      }
    };
    std::vector<std::future<Error>> ends;
    ends.push_back(asio::co_spawn(pool, busy(c, false), asio::use_future));
    for (int i = 0; i < 4; i++) ends.push_back(asio::co_spawn(pool, busy(c, true), asio::use_future));
    std::this_thread::sleep_for(100ms);
    c->Close();
    for (auto& f : ends) {
      auto err = f.get();
      EXPECT_TRUE(err.Is(ErrClosed())) << err.Message();
    }
    peer->Close();
    echo.get();
  }
}

TEST_F(ConnTest, UDPDatagrams) {
  auto [a, b] = UDPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewUDPConn(std::move(a));
  EXPECT_TRUE(c->IsDatagram());
  EXPECT_EQ(c->RemoteIP(), asio::ip::make_address("127.0.0.1"));

  std::uint8_t out[3] = {1, 2, 3};
  auto w = RunOn(pool, c->Write(out));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, 3u);
  std::uint8_t pb[16];
  EXPECT_EQ(b.receive(asio::buffer(pb)), 3u);

  // One read takes one datagram; the tail of one that does not fit is lost.
  b.send(asio::buffer("0123456789", 10));
  b.send(asio::buffer("ab", 2));
  std::uint8_t small[4];
  auto r = RunOn(pool, c->Read(small));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(std::memcmp(small, "0123", 4), 0);
  r = RunOn(pool, c->Read(small));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);

  c->SetReadDeadline(Clock::now() + 100ms);
  r = RunOn(pool, c->Read(small));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));

  c->SetReadDeadline(Clock::time_point::max());
  auto fr = asio::co_spawn(pool, c->Read(small), asio::use_future);
  std::this_thread::sleep_for(50ms);
  c->Close();
  r = fr.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
}

// A read that finds two datagrams keeps the second for the next read, and a read that emptied the
// socket still wakes for the next datagram, whether it waits through Read or looks with TryRead.
TEST_F(ConnTest, UDPQueuedDatagramsComeInOrderAndLaterOnesStillWake) {
  auto [a, b] = UDPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewUDPConn(std::move(a));
  c->SetReadDeadline(Clock::now() + 10s);  // a datagram lost fails the test instead of hanging it
  auto readOne = [&](bool tryFirst) -> std::string {
    std::uint8_t buf[32];
    std::optional<Result<std::size_t>> r;
    if (tryFirst) r = c->TryRead(buf);
    if (!r) r = RunOn(pool, c->Read(buf));
    if (!*r) return "error: " + r->error().Message();
    return std::string(reinterpret_cast<char*>(buf), **r);
  };
  for (bool tryFirst : {false, true}) {
    SCOPED_TRACE(tryFirst ? "TryRead first" : "Read");
    // More than one batch read takes; a datagram longer than the buffer is cut to it wherever it
    // lands in a batch.
    const std::vector<std::string> sent = {"one", "two", "three", "four", "five", "six", std::string(40, 'z'), "8"};
    for (const auto& d : sent) b.send(asio::buffer(d));
    for (const auto& d : sent) EXPECT_EQ(readOne(tryFirst), d.substr(0, 32));
    std::uint8_t buf[32];
    EXPECT_FALSE(c->TryRead(buf));  // empty now
    for (int i = 0; i < 3; ++i) {
      auto f = asio::co_spawn(pool, c->Read(buf), asio::use_future);
      std::this_thread::sleep_for(20ms);
      b.send(asio::buffer("late", 4));
      ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "a datagram that came later was not read";
      auto r = f.get();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "late");
    }
  }

  // A datagram held back for the next read fails like the socket once the connection is closed.
  b.send(asio::buffer("x", 1));
  b.send(asio::buffer("y", 1));
  EXPECT_EQ(readOne(false), "x");
  c->Close();
  EXPECT_EQ(readOne(true), "error: use of closed network connection");
}

// A read that loses a race to a timer is cancelled alone: the connection reads on afterwards.
TEST_F(ConnTest, UDPReadCancelledByARaceLeavesTheConnectionReading) {
  auto [a, b] = UDPPair(pool.get_executor(), peer_io.get_executor());
  auto c = NewUDPConn(std::move(a));
  std::uint8_t buf[16];
  for (int i = 0; i < 3; ++i) {
    auto raced = asio::co_spawn(
        pool,
        [](ConnPtr c, std::span<std::uint8_t> buf) -> asio::awaitable<bool> {
          asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
          auto r = co_await (c->Read(buf) || t.async_wait(asio::use_awaitable));
          co_return r.index() == 1;
        }(c, buf),
        asio::use_future);
    if (raced.wait_for(2s) != std::future_status::ready) {
      c->Close();  // ends the read that ignored the cancellation
      FAIL() << "the losing read was not cancelled";
    }
    EXPECT_TRUE(raced.get());
    b.send(asio::buffer("after", 5));
    auto r = RunOn(pool, c->Read(buf));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "after");
  }
}

TEST_F(ConnTest, UDPReadOfRefusedPeerReportsError) {
  auto [a, b] = UDPPair(pool.get_executor(), peer_io.get_executor());
  b.close();  // the port is now closed: the kernel answers with ICMP port unreachable
  auto c = NewUDPConn(std::move(a));
  c->SetReadDeadline(Clock::now() + 5s);
  std::uint8_t q[1] = {0};
  ASSERT_TRUE(RunOn(pool, c->Write(q)));
  std::uint8_t buf[8];
  auto r = RunOn(pool, c->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrTimeout()));
  EXPECT_TRUE(r.error().Code() == std::errc::connection_refused) << r.error().Message();
}

}  // namespace
}  // namespace tarnwick::dns
