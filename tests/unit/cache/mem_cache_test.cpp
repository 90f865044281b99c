#include "cache/mem_cache.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "core/metrics.h"
#include "support/run.h"

namespace tarnwick::cache {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Fills the cache with far more keys than it can hold and reports how many it kept.
std::size_t capacity(MemCache& c) {
  auto now = SysClock::now();
  auto v = bytes("x");
  for (int i = 0; i < 20000; ++i) c.Store("k" + std::to_string(i), v, now, now + 1h);
  return c.Len();
}

TEST(MemCache, SizeRoundsToShardsOfAtLeastFour) {
  asio::io_context io;
  const std::pair<long long, std::size_t> cases[] = {{0, 1024}, {1024, 1024}, {2048, 2048}, {1000, 1024}, {2100, 2048}};
  for (auto [size, want] : cases) {
    MemCache c(io.get_executor(), size, 0ns);
    EXPECT_EQ(capacity(c), want) << size;
  }
}

// A scrape reads the entries and evictions of every live cache; a cache gone counts no more.
TEST(MemCache, ReportsEntriesAndEvictions) {
  asio::io_context io;
  const core::CacheReport before = core::ReadCacheReports();
  {
    MemCache c(io.get_executor(), 1024, 0ns);
    const std::size_t kept = capacity(c);
    const core::CacheReport r = core::ReadCacheReports();
    EXPECT_EQ(r.entries - before.entries, kept);
    EXPECT_EQ(r.evictions - before.evictions, 20000u - kept);
  }
  EXPECT_EQ(core::ReadCacheReports().entries, before.entries);
}

TEST(MemCache, StoreGetAndExpiry) {
  asio::io_context io;
  MemCache c(io.get_executor(), 1024, 0ns);
  auto now = SysClock::now();
  auto v = bytes("packed");
  c.Store("a", v, now - 10s, now + 1h);
  v[0] = 'X';  // the cache keeps its own copy
  auto r = c.Lookup("a");
  ASSERT_TRUE(r.v);
  EXPECT_EQ(*r.v, bytes("packed"));
  EXPECT_EQ(r.storedTime, now - 10s);
  EXPECT_EQ(r.expirationTime, now + 1h);

  // A miss has zero times.
  auto miss = c.Lookup("b");
  EXPECT_FALSE(miss.v);
  EXPECT_EQ(miss.storedTime, SysClock::time_point{});
  EXPECT_EQ(miss.expirationTime, SysClock::time_point{});

  // Already expired: nothing stored.
  c.Store("old", v, now - 2h, now - 1s);
  EXPECT_FALSE(c.Lookup("old").v);

  // Expiring soon: still returned after it expires, until a sweep.
  c.Store("soon", v, now, SysClock::now() + 20ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(c.Lookup("soon").v) << "the caller judges freshness";

  // Replacing keeps one entry with the new value.
  c.Store("a", bytes("new"), now, now + 1h);
  EXPECT_EQ(*c.Lookup("a").v, bytes("new"));
  EXPECT_EQ(c.Len(), 2u);

  // The awaitable form gives the same; the in-place form reads without copying.
  auto viaGet = testsupport::RunSync(c.Get(base::Cancellation::Background(), "a"));
  ASSERT_TRUE(viaGet.v);
  EXPECT_EQ(*viaGet.v, bytes("new"));
  EXPECT_EQ(viaGet.storedTime, now);
  std::vector<std::uint8_t> seen;
  EXPECT_TRUE(c.LookupWith("a", [&](std::span<const std::uint8_t> b, SysClock::time_point, SysClock::time_point e) {
    seen.assign(b.begin(), b.end());
    EXPECT_EQ(e, now + 1h);
  }));
  EXPECT_EQ(seen, bytes("new"));
  EXPECT_FALSE(c.LookupWith("zzz", [](auto, auto, auto) {}));
}

TEST(MemCache, CleanerSweepsExpiredEntries) {
  asio::io_context io;
  auto c = NewMemCache(io.get_executor(), 1024, 50ms);
  auto now = SysClock::now();
  auto v = bytes("v");
  c->Store("short", v, now, now + 30ms);
  c->Store("long", v, now, now + 1h);
  io.run_for(200ms);
  EXPECT_FALSE(c->Lookup("short").v);
  EXPECT_TRUE(c->Lookup("long").v);
  EXPECT_EQ(c->Len(), 1u);

  // Close stops the cleaner: the io_context runs out of work.
  EXPECT_TRUE(c->Close().Ok());
  io.restart();
  auto start = std::chrono::steady_clock::now();
  io.run_for(2s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(MemCache, ClosedMissesAndIgnoresStores) {
  asio::io_context io;
  MemCache c(io.get_executor(), 1024, 0ns);
  auto now = SysClock::now();
  c.Store("a", bytes("v"), now, now + 1h);
  EXPECT_TRUE(c.Close().Ok());
  EXPECT_TRUE(c.Close().Ok()) << "a second Close is harmless";
  EXPECT_TRUE(c.isClosed());
  EXPECT_FALSE(c.Lookup("a").v);
  c.Store("b", bytes("v"), now, now + 1h);
  EXPECT_EQ(c.Len(), 1u) << "only the entry from before";
}

}  // namespace
}  // namespace tarnwick::cache
