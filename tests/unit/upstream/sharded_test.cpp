/*
 * Checks that a sharded upstream picks the shard by the calling thread's shard number and passes
 * closes on to its shards. Stub shards write their index into the reply id, so the id that comes
 * back names the shard that answered. The number belongs to a thread, so the test sets it in
 * short-lived threads and leaves its own unset.
 */
#include "upstream/sharded.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "support/run.h"

namespace tarnwick::upstream {
namespace {

// Answers with its own index in the id, and counts closes.
class indexUpstream final : public Upstream {
 public:
  explicit indexUpstream(std::uint16_t i) : i_(i) {}
  asio::awaitable<base::Result<dns::MsgPtr>> ExchangeContext(const base::CancellationPtr&, const dns::Msg& q) override {
    auto r = std::make_shared<dns::Msg>();
    r->SetReply(q);
    r->hdr.id = i_;
    co_return r;
  }
  void CloseIdleConnections() override { ++idleCloses; }
  base::Error Close() override {
    ++closes;
    return {};
  }
  int idleCloses = 0, closes = 0;

 private:
  std::uint16_t i_;
};

std::uint16_t answerId(ShardedUpstream& u) {
  return testsupport::RunSync([&]() -> asio::awaitable<std::uint16_t> {
    auto r = co_await u.ExchangeContext(base::Cancellation::Background(), dns::Msg());
    co_return (*r)->hdr.id;
  }());
}

TEST(ShardedUpstream, EachServingThreadUsesItsOwnShard) {
  auto a = std::make_shared<indexUpstream>(0), b = std::make_shared<indexUpstream>(1);
  ShardedUpstream u({a, b});
  EXPECT_EQ(answerId(u), 0);  // threads that never set a shard use the first
  // No shard answers with 99, so a value left unchanged fails the check.
  std::uint16_t seen = 99;
  std::thread([&] {
    net::SetThreadShard(1);
    seen = answerId(u);
  }).join();
  EXPECT_EQ(seen, 1);
  std::thread([&] {
    // With two shards, 5 % 2 = 1 picks the second.
    net::SetThreadShard(5);  // more threads than shards wrap around
    seen = answerId(u);
  }).join();
  EXPECT_EQ(seen, 1);

  u.CloseIdleConnections();
  u.Close();
  EXPECT_EQ(a->idleCloses + b->idleCloses, 2);
  EXPECT_EQ(a->closes + b->closes, 2);
}

}  // namespace
}  // namespace tarnwick::upstream
