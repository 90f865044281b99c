/*
 * Tests the sharded LRU, in which a key belongs to one shard and each shard has its own size
 * limit. Capacity, eviction and cleaning are first checked on one thread through callbacks that
 * record or count evictions, then eight threads use one cache together.
 */
#include "cache/concurrent_lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::cache {
namespace {

TEST(ConcurrentLRU, ShardsHoldTheirOwnMaximum) {
  std::atomic<int> evicted{0};
  ConcurrentLRU<int> c(
      256, 4, [&](std::string_view, int&) { ++evicted; }, nullptr);
  EXPECT_EQ(c.shardNum(), 256u);
  // On average about 19 keys fall to each shard, far above its limit of 4, so all 256 shards are
  // expected to fill up: 256 * 4 = 1024 stay and 3976 are evicted.
  for (int i = 0; i < 5000; ++i) c.Add("k" + std::to_string(i), i);
  EXPECT_EQ(c.Len(), 1024u) << "256 shards of 4";
  EXPECT_EQ(evicted.load(), 5000 - 1024);

  // A single shard evicts at its own limit even while others have room.
  ConcurrentLRU<int> one(1, 4, nullptr, nullptr);
  for (int i = 0; i < 5; ++i) one.Add("k" + std::to_string(i), i);
  EXPECT_EQ(one.Len(), 4u);
  EXPECT_FALSE(one.Get("k0"));
}

TEST(ConcurrentLRU, OnlyTheKeysShardEvicts) {
  // Fill until some shard of 4 has seen a fifth key: exactly one entry leaves, from that shard.
  std::vector<std::string> evicted;
  ConcurrentLRU<int> c(
      8, 4, [&](std::string_view k, int&) { evicted.emplace_back(k); }, nullptr);
  int i = 0;
  // Ends by the 33rd key at the latest, as 8 shards of 4 hold at most 32.
  while (evicted.empty()) {
    c.Add("k" + std::to_string(i), i);
    ++i;
  }
  EXPECT_LT(c.Len(), 32u) << "other shards still had room";
  // i counts every Add, including the one that pushed an entry out.
  EXPECT_EQ(c.Len(), static_cast<std::size_t>(i - 1));
  EXPECT_FALSE(c.Get(evicted[0]));
}

TEST(ConcurrentLRU, GetAppliesOnGetAndCleanSpansShards) {
  ConcurrentLRU<int> c(16, 100, nullptr, [](std::string_view, const int& v) { return v * 10; });
  for (int i = 0; i < 100; ++i) c.Add("k" + std::to_string(i), i);
  // Get returns what the hook made of the stored 7, while Clean below tests the stored values
  // themselves, so v < 50 matches the 50 entries 0 to 49.
  EXPECT_EQ(c.Get("k7"), 70);
  EXPECT_FALSE(c.Get("nope"));
  EXPECT_EQ(c.Clean([](std::string_view, const int& v) { return v < 50; }), 50);
  EXPECT_EQ(c.Len(), 50u);
  c.Del("k60");
  EXPECT_FALSE(c.Get("k60"));
  EXPECT_EQ(c.Len(), 49u);
}

TEST(ConcurrentLRU, InvalidShardNumberIsFatal) {
  EXPECT_EXIT((ConcurrentLRU<int>(0, 4, nullptr, nullptr)), ::testing::ExitedWithCode(1),
              "ConcurrentLRU: invalid shard number: 0");
  // The shard count is valid here, so the message comes from the LRU limit instead.
  EXPECT_EXIT((ConcurrentLRU<int>(4, 0, nullptr, nullptr)), ::testing::ExitedWithCode(1), "LRU: invalid max size: 0");
}

// Many threads adding, reading, deleting and cleaning at once (run under TSan/ASan for races).
TEST(ConcurrentLRU, ConcurrentUse) {
  auto c = NewConcurrentLRU<std::shared_ptr<const std::string>>(16, 32);
  std::vector<std::thread> ts;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Draws from 900 keys while the cache holds at most 16 * 32 = 512, so evictions mix with
        // the other operations.
        std::string k = "k" + std::to_string((i * 7 + t) % 900);
        switch (i % 5) {
          case 0:
          case 1:
            c->Add(k, std::make_shared<const std::string>(k));
            break;
          case 2:
          case 3:
            // Each value equals its key, so a mismatch would reveal an entry mixed up with
            // another.
            if (auto v = c->Get(k)) {
              EXPECT_EQ(**v, k);
              ++hits;
            }
            break;
          default:
            // True for i = 4, 1004, 2004 and so on, 20 times per thread; the sweep then removes
            // the two-character keys k0 to k9.
            if (i % 1000 == 4) {
              c->Clean([](std::string_view k, const auto&) { return k.size() == 2; });
            } else {
              c->Del(k);
            }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c->Len(), 16u * 32u);
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace tarnwick::cache
