#include "server/client_rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::server {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

const base::Clock::time_point t0 = base::Clock::time_point{} + 1000h;

// How many of n queries at one moment pass.
int passed(ClientRate& r, const char* addr, Transport t, base::Clock::time_point now, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += r.Take(ip::make_address(addr), t, now) ? 1 : 0;
  return ok;
}

TEST(ClientRate, BurstThenRefill) {
  ClientRate r(10);
  // One second's worth at once, then nothing until the bucket refills.
  EXPECT_EQ(passed(r, "192.0.2.1", Transport::UDP, t0, 50), 10);
  EXPECT_EQ(passed(r, "192.0.2.1", Transport::UDP, t0 + 99ms, 5), 0);
  EXPECT_EQ(passed(r, "192.0.2.1", Transport::UDP, t0 + 100ms, 5), 1);
  EXPECT_EQ(passed(r, "192.0.2.1", Transport::UDP, t0 + 350ms, 5), 2);
  // An idle bucket fills up to its burst and no further.
  EXPECT_EQ(passed(r, "192.0.2.1", Transport::UDP, t0 + 60s, 50), 10);
  // A steady client at the rate is never held back.
  int ok = 0;
  for (int i = 1; i <= 100; ++i) ok += passed(r, "192.0.2.1", Transport::UDP, t0 + 61s + i * 100ms, 1);
  EXPECT_EQ(ok, 100);
}

TEST(ClientRate, OneBucketPerNetworkAndTransport) {
  ClientRate r(5);
  const struct {
    const char* addr;
    Transport t;
    int pass;
  } steps[] = {
      {"198.51.100.1", Transport::UDP, 5},
      // The same /24, also in the mapped form a dual-stack socket reports.
      {"198.51.100.200", Transport::UDP, 0},
      {"::ffff:198.51.100.7", Transport::UDP, 0},
      // TCP has its own bucket.
      {"198.51.100.1", Transport::TCP, 5},
      {"198.51.100.9", Transport::TCP, 0},
      // The next /24 is another client.
      {"198.51.101.1", Transport::UDP, 5},
      // IPv6 by /56: 2001:db8:0:100::/56 holds 2001:db8:0:1ff::.
      {"2001:db8:0:100::1", Transport::UDP, 5},
      {"2001:db8:0:1ff:ffff::1", Transport::UDP, 0},
      {"2001:db8:0:200::1", Transport::UDP, 5},
      // An IPv6 network whose bits look like the IPv4 client's is still another client.
      {"::c633:6401", Transport::UDP, 5},
  };
  for (const auto& s : steps) EXPECT_EQ(passed(r, s.addr, s.t, t0, 20), s.pass) << s.addr;
}

TEST(ClientRate, KeysNeverCollideWithAFreeSlot) {
  EXPECT_NE(ClientRate::Key(ip::make_address("0.0.0.0"), Transport::UDP), 0u);
  EXPECT_NE(ClientRate::Key(ip::make_address("::"), Transport::UDP), 0u);
  EXPECT_NE(ClientRate::Key(ip::make_address("0.0.0.0"), Transport::UDP),
            ClientRate::Key(ip::make_address("::"), Transport::UDP));
}

TEST(ClientRate, ManySourcesStayInTheTableAndDoNotFreeALimitedClient) {
  ClientRate r(100, 1024);
  ASSERT_EQ(r.Slots(), 1024u);
  EXPECT_EQ(passed(r, "203.0.113.1", Transport::UDP, t0, 200), 100);
  // A flood from 200,000 spoofed networks, one query each.
  int spoofed = 0;
  for (std::uint32_t i = 0; i < 200'000; ++i) {
    const ip::address a = ip::address_v4((0x0a000000U + i) << 8);
    spoofed += r.Take(a, Transport::UDP, t0 + 1ms) ? 1 : 0;
  }
  EXPECT_EQ(spoofed, 200'000);
  EXPECT_LE(r.Used(), r.Slots());
  EXPECT_GT(r.Used(), r.Slots() / 2);
  // The client that used up its bucket is remembered: its entry is the last to go.
  EXPECT_EQ(passed(r, "203.0.113.1", Transport::UDP, t0 + 2ms, 10), 0);
}

TEST(ClientRate, HoldsForTheWholeProcess) {
  // Queries of one client arrive on every thread; together they get one burst.
  ClientRate r(1000);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      const std::string addr = "192.0.2." + std::to_string(10 + i);
      ok += passed(r, addr.c_str(), Transport::UDP, t0, 2000);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1000);
}

TEST(ClientRate, CoarseNowIsTheSameClock) {
  const auto before = base::Clock::now();
  const auto coarse = ClientRate::Now();
  const auto after = base::Clock::now();
  // At most one tick (a few milliseconds) behind, never ahead.
  EXPECT_LE(coarse, after);
  EXPECT_GT(coarse, before - 50ms);
}

}  // namespace
}  // namespace tarnwick::server
