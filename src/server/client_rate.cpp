#include "server/client_rate.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <mutex>

#include "core/counters.h"
#include "server/client_access.h"

namespace tarnwick::server {

namespace {

// Past this rate the arithmetic of clock ticks would lose its meaning; nothing serves that much.
constexpr std::uint64_t kMaxQPS = 1'000'000'000;

}  // namespace

ClientRate::ClientRate(std::uint64_t qps, std::size_t slots) : qps_(std::clamp<std::uint64_t>(qps, 1, kMaxQPS)) {
  const std::int64_t second = std::chrono::duration_cast<base::Clock::duration>(std::chrono::seconds(1)).count();
  interval_ = std::max<std::int64_t>(1, second / static_cast<std::int64_t>(qps_));
  // A burst of one second's worth: the first query of a full bucket passes at once, and so do the
  // next qps - 1.
  burstDebt_ = interval_ * static_cast<std::int64_t>(qps_ - 1);
  const std::size_t nsets = std::bit_ceil(std::max<std::size_t>(1, (slots + kWays - 1) / kWays));
  sets_ = std::vector<set>(nsets);
  mask_ = nsets - 1;
}

base::Clock::time_point ClientRate::Now() {
  // steady_clock is CLOCK_MONOTONIC; the coarse reading is the same clock at its last tick.
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return base::Clock::now();
  return base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::uint64_t ClientRate::Key(const Addr128& a, Transport t) {
  const auto tr = static_cast<std::uint64_t>(t);
  // The low byte, below the network's bits, tells the family and the transport apart.
  if (a.hi == 0 && (a.lo >> 32) == 0xffff) return (a.lo & 0xffffff00U) | 0x10 | tr;  // IPv4 /24
  return (a.hi & ~std::uint64_t{0xff}) | 0x20 | tr;                                  // IPv6 /56
}

bool ClientRate::Take(const Addr128& a, Transport t, base::Clock::time_point now) {
  const std::uint64_t key = Key(a, t);
  std::uint64_t h = key * 0x9e3779b97f4a7c15ULL;
  h ^= h >> 32;
  set& s = sets_[static_cast<std::size_t>(h) & mask_];
  const std::int64_t n = now.time_since_epoch().count();
  std::lock_guard lk(s.mu);
  std::size_t w = kWays, fullest = 0;
  for (std::size_t i = 0; i < kWays; ++i) {
    if (s.key[i] == key) {
      w = i;
      break;
    }
    if (s.full[i] < s.full[fullest]) fullest = i;
  }
  if (w == kWays) {
    // A new client, or one whose slot was taken since: its bucket starts full.
    w = fullest;
    s.key[w] = key;
    s.full[w] = n;
  }
  const std::int64_t tat = std::max(s.full[w], n);
  if (tat - n > burstDebt_) return false;
  s.full[w] = tat + interval_;
  return true;
}

std::size_t ClientRate::Used() const {
  std::size_t used = 0;
  for (const set& s : sets_) {
    std::lock_guard lk(s.mu);
    used += static_cast<std::size_t>(
        std::count_if(std::begin(s.key), std::end(s.key), [](std::uint64_t k) { return k != 0; }));
  }
  return used;
}

void NoteRateLimited(const log::Logger& logger, Transport t, const asio::ip::address& client) {
  auto& counters = core::ThreadCounters();
  (t == Transport::UDP ? counters.rateLimitedUDP : counters.rateLimitedTCP).Add();
  static MinuteSummary summary;
  if (!logger.Enabled(log::Level::Warn)) return;
  const auto total = [] {
    const auto s = core::SumCounters();
    return s.rateLimitedUDP + s.rateLimitedTCP;
  };
  if (std::uint64_t since = 0; summary.DueWith(base::Clock::now(), total, since)) {
    logger.Warn("queries over a client's rate limited (client_qps)",
                {log::Uint("count", since), log::String("last_client", client.to_string())});
  }
}

}  // namespace tarnwick::server
