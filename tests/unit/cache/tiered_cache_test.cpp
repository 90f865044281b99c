/*
 * Exercises TieredCache over two in-memory caches, so the shared tier needs no server. Get asks
 * the near cache first, falls back to the far one and copies a hit into the near one; Store writes
 * to both. The tests reach into each tier directly, to set up differing contents and to see what
 * was left behind.
 */
#include "cache/tiered_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "cache/mem_cache.h"
#include "support/run.h"

namespace tarnwick::cache {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Tiers {
  // The order of the members matters: they are initialised from top to bottom, the caches use io's
  // executor and tiered is built from both caches.
  asio::io_context io;
  std::shared_ptr<MemCache> near = NewMemCache(io.get_executor(), 16, 0ns);
  std::shared_ptr<MemCache> far = NewMemCache(io.get_executor(), 16, 0ns);
  TieredCache tiered{near, far};

  GetResult get(std::string_view key) {
    return testsupport::RunSync(tiered.Get(base::Cancellation::Background(), key));
  }
};

TEST(TieredCache, FarHitIsKeptNearWithItsTimes) {
  Tiers t;
  const auto now = SysClock::now();
  t.far->Store("k", bytes("far"), now - 10s, now + 50s);
  auto r = t.get("k");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytes("far"));
  auto kept = t.near->Lookup("k");
  ASSERT_TRUE(kept.v) << "a hit in the shared tier is kept in memory";
  EXPECT_EQ(kept.storedTime, now - 10s);
  EXPECT_EQ(kept.expirationTime, now + 50s) << "with the expiration it had there, not a new one";

  // Memory answers first now, even when the shared tier has changed.
  t.far->Store("k", bytes("newer"), now, now + 1h);
  EXPECT_EQ(*t.get("k").v, bytes("far"));
  EXPECT_FALSE(t.get("missing").v);
}

TEST(TieredCache, ExpiredInMemoryAsksTheSharedTier) {
  Tiers t;
  const auto now = SysClock::now();
  t.near->Store("k", bytes("old"), now - 1h, now - 1s);
  t.far->Store("k", bytes("renewed"), now, now + 1h);
  auto r = t.get("k");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytes("renewed"));
  // The far entry has replaced the expired one, so the next Get can be answered from memory.
  EXPECT_EQ(*t.near->Lookup("k").v, bytes("renewed"));

  // Past its end in memory and absent in the shared tier: a miss, as Redis would have it.
  t.near->Store("gone", bytes("stale"), now - 1h, now - 1s);
  EXPECT_FALSE(t.get("gone").v);
}

TEST(TieredCache, StoreWritesBothTiers) {
  Tiers t;
  const auto now = SysClock::now();
  t.tiered.Store("k", bytes("v"), now, now + 1min);
  EXPECT_EQ(*t.near->Lookup("k").v, bytes("v"));
  EXPECT_EQ(*t.far->Lookup("k").v, bytes("v"));
  // Close returns something that tests false when there was no error.
  EXPECT_FALSE(t.tiered.Close());
}

}  // namespace
}  // namespace tarnwick::cache
