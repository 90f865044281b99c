#include "dns/wire/send_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/wire/conn.h"
#include "support/loopback.h"
#include "support/run.h"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::testsupport;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Records what it is asked to send; refuses the datagrams listed in refuse (by content) once each.
class recordingSink : public DatagramSink {
 public:
  std::vector<std::vector<std::string>> calls;  // the datagrams of each SendQueued call
  std::vector<std::pair<int, std::string>> failed;
  std::map<std::string, int> refuse;  // datagram -> errno
  int interrupts = 0;                 // SendQueued calls to fail with EINTR first

  int SendQueued(std::span<mmsghdr> msgs) override {
    if (interrupts > 0) {
      --interrupts;
      return -EINTR;
    }
    std::vector<std::string> got;
    for (const auto& m : msgs) {
      std::string d(static_cast<const char*>(m.msg_hdr.msg_iov->iov_base), m.msg_hdr.msg_iov->iov_len);
      if (auto it = refuse.find(d); it != refuse.end()) {
        if (got.empty()) return -it->second;
        break;  // sendmmsg stops before the refused one
      }
      got.push_back(d);
    }
    calls.push_back(got);
    return static_cast<int>(got.size());
  }
  void SendFailed(int e, std::span<const std::uint8_t> b, const sockaddr*, socklen_t) override {
    std::string d(reinterpret_cast<const char*>(b.data()), b.size());
    refuse.erase(d);
    failed.emplace_back(e, d);
  }
};

TEST(SendBatch, QueuesOnlyInsideAScopeAndSendsPerSinkAtTheOutermostEnd) {
  auto a = std::make_shared<recordingSink>();
  auto b = std::make_shared<recordingSink>();
  EXPECT_FALSE(SendBatchOpen());
  EXPECT_FALSE(QueueDatagram(a, bytes("x"), nullptr, 0));
  {
    SendBatchScope outer;
    EXPECT_TRUE(SendBatchOpen());
    EXPECT_TRUE(QueueDatagram(a, bytes("a1"), nullptr, 0));
    EXPECT_TRUE(QueueDatagram(b, bytes("b1"), nullptr, 0));
    {
      SendBatchScope inner;
      EXPECT_TRUE(QueueDatagram(a, bytes("a2"), nullptr, 0));
    }
    EXPECT_TRUE(a->calls.empty());  // the inner end sends nothing
    // Too large for the batch: the caller sends it itself.
    EXPECT_FALSE(QueueDatagram(a, std::vector<std::uint8_t>(5000), nullptr, 0));
  }
  EXPECT_FALSE(SendBatchOpen());
  ASSERT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(a->calls[0], (std::vector<std::string>{"a1", "a2"}));
  ASSERT_EQ(b->calls.size(), 1u);
  EXPECT_EQ(b->calls[0], (std::vector<std::string>{"b1"}));
}

TEST(SendBatch, FullBatchLeavesTheRestToTheCaller) {
  auto a = std::make_shared<recordingSink>();
  int queued = 0;
  {
    SendBatchScope s;
    while (queued < 1000 && QueueDatagram(a, bytes(std::to_string(queued)), nullptr, 0)) ++queued;
  }
  EXPECT_GT(queued, 1);
  EXPECT_LT(queued, 1000);
  ASSERT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(a->calls[0].size(), static_cast<std::size_t>(queued));
}

TEST(SendBatch, RefusedDatagramIsReportedAndTheOthersStillGo) {
  auto a = std::make_shared<recordingSink>();
  a->interrupts = 1;
  a->refuse = {{"2", ECONNREFUSED}, {"3", EAGAIN}};
  {
    SendBatchScope s;
    for (const char* d : {"1", "2", "3", "4"}) ASSERT_TRUE(QueueDatagram(a, bytes(d), nullptr, 0));
  }
  EXPECT_EQ(a->calls, (std::vector<std::vector<std::string>>{{"1"}, {"4"}}));
  EXPECT_EQ(a->failed, (std::vector<std::pair<int, std::string>>{{ECONNREFUSED, "2"}, {EAGAIN, "3"}}));
}

class SendBatchConnTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::io_context peer_io;
};

TEST_F(SendBatchConnTest, DatagramConnWritesJoinTheBatch) {
  auto [a, b] = UDPPair(io.get_executor(), peer_io.get_executor());
  auto c = NewUDPConn(std::move(a));
  b.non_blocking(true);
  std::uint8_t buf[16];
  boost::system::error_code ec;
  {
    SendBatchScope s;
    for (const char* d : {"one", "two", "three"}) {
      auto w = c->TryWrite(bytes(d));
      ASSERT_TRUE(w && *w);
      EXPECT_EQ(**w, std::strlen(d));
    }
    b.receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, asio::error::would_block);  // nothing is sent before the scope ends
  }
  b.non_blocking(false);
  for (const char* d : {"one", "two", "three"}) {
    const std::size_t n = b.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), d);
  }
}

TEST_F(SendBatchConnTest, RefusedBatchedSendClosesTheConnWithItsError) {
  auto [a, b] = UDPPair(io.get_executor(), peer_io.get_executor());
  b.close();  // the peer's port is closed: ICMP port unreachable comes back
  auto c = NewUDPConn(std::move(a));
  std::uint8_t q[1] = {0};
  auto w = c->TryWrite(q);
  ASSERT_TRUE(w && *w);
  // The refusal is reported on the socket's next operation; wait for the ICMP to arrive.
  std::this_thread::sleep_for(50ms);
  {
    SendBatchScope s;
    w = c->TryWrite(q);
    ASSERT_TRUE(w && *w);  // queued: counted as written
  }
  // The connection is closed now, and its reader learns why.
  std::uint8_t buf[8];
  std::optional<Result<std::size_t>> r;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r = co_await c->Read(buf); }, asio::detached);
  io.run_for(5s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Code() == std::errc::connection_refused) << r->error().Message();
  auto w2 = c->TryWrite(q);
  ASSERT_TRUE(w2 && !*w2);
  EXPECT_TRUE(w2->error().Code() == std::errc::connection_refused) << w2->error().Message();
}

}  // namespace
}  // namespace tarnwick::dns
