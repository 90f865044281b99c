// Per-upstream counters and the values a scrape reads from objects that come and go (caches).
// Like the query counters, an upstream's counters are one block per thread, bumped with plain
// adds and summed when read; a series is keyed by the upstream's address as configured, so a
// chain built again keeps counting in the same series.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/counters.h"

namespace tarnwick::core {

// Kinds of failed exchange with an upstream; a small fixed set, so a label stays bounded.
enum class UpstreamError : std::uint8_t { Timeout, Connection, TLS, HTTP, Other, Count };
inline constexpr std::size_t kUpstreamErrors = static_cast<std::size_t>(UpstreamError::Count);
std::string_view UpstreamErrorName(UpstreamError e);

// Upper bounds of the latency buckets, in seconds; one more bucket takes what is slower.
inline constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1.0,  2.5,   5.0};
inline constexpr std::size_t kLatencyBuckets = kLatencyBounds.size() + 1;
// The bucket of a duration: the first whose bound it does not pass. Most answers take less than
// the first few bounds, so a scan from the start is short.
inline std::size_t LatencyBucket(std::chrono::nanoseconds d) {
  static constexpr auto nanos = [] {
    std::array<std::int64_t, kLatencyBounds.size()> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int64_t>(kLatencyBounds[i] * 1e9 + 0.5);
    return a;
  }();
  std::size_t i = 0;
  while (i < nanos.size() && d.count() > nanos[i]) ++i;
  return i;
}

template <typename T>
struct UpstreamCountersOf {
  T queries{};
  std::array<T, kUpstreamErrors> errors{};
  std::array<T, kLatencyBuckets> latency{};  // per bucket, not cumulative; answered exchanges only
  T latencyNanos{};                          // their sum

  template <typename A, typename B, typename F>
  static void Fields(A& a, B& b, F&& f) {
    f(a.queries, b.queries);
    for (std::size_t i = 0; i < kUpstreamErrors; ++i) f(a.errors[i], b.errors[i]);
    for (std::size_t i = 0; i < kLatencyBuckets; ++i) f(a.latency[i], b.latency[i]);
    f(a.latencyNanos, b.latencyNanos);
  }
};

struct UpstreamCounters : UpstreamCountersOf<Counter> {
  using Totals = UpstreamCountersOf<std::uint64_t>;
  void Answered(std::chrono::nanoseconds took) {
    latency[LatencyBucket(took)].Add();
    latencyNanos.Add(took.count() > 0 ? static_cast<std::uint64_t>(took.count()) : 0);
  }
  void Failed(UpstreamError e) { errors[static_cast<std::size_t>(e)].Add(); }
};

// What a series counts the exchanges of: an upstream, or a Redis node of the cache (its commands).
enum class SeriesKind : std::uint8_t { Upstream, RedisNode };

// The series of an address, made on its first use (taken under a lock: call it when a chain or a
// client is built, not per query). The same kind and address always get the same id.
std::uint32_t UpstreamSeries(std::string_view address, SeriesKind kind = SeriesKind::Upstream);
namespace detail {
// This thread's blocks by series; plain thread-locals, so reading them costs no call.
extern constinit thread_local UpstreamCounters** threadUpstreamBlocks;
extern constinit thread_local std::uint32_t threadUpstreamBlockCount;
UpstreamCounters& makeThreadUpstreamCounters(std::uint32_t series);
}  // namespace detail

// This thread's block of a series (made on the thread's first use of it).
inline UpstreamCounters& ThreadUpstreamCounters(std::uint32_t series) {
  if (series < detail::threadUpstreamBlockCount && detail::threadUpstreamBlocks[series]) [[likely]] {
    return *detail::threadUpstreamBlocks[series];
  }
  return detail::makeThreadUpstreamCounters(series);
}

struct UpstreamTotals {
  std::string address;
  UpstreamCounters::Totals totals;
  SeriesKind kind = SeriesKind::Upstream;
};
// Every series in the order they were made, summed over the threads.
std::vector<UpstreamTotals> SumUpstreamCounters();

// Whether the forward steps time each upstream exchange (a coroutine frame per exchange, so only
// while metrics are served). Set once at start-up, before the serving threads run.
void SetUpstreamTiming(bool on);
namespace detail {
// Read per exchange: a relaxed load is a plain load (and a test may switch it while threads run).
extern std::atomic<bool> upstreamTiming;
}  // namespace detail
inline bool UpstreamTiming() { return detail::upstreamTiming.load(std::memory_order_relaxed); }

// What the caches report when a scrape asks.
struct CacheReport {
  std::uint64_t entries = 0;    // in the memory caches
  std::uint64_t evictions = 0;  // memory entries pushed out for room
  std::uint32_t redisBackends = 0;
  std::uint32_t redisUp = 0;  // of those, in use (not disabled after a failure)
  // Each Redis node ("host:port") and whether it is in use; a cluster's nodes one by one.
  std::vector<std::pair<std::string, bool>> redisNodes;
};
using CacheReporter = std::function<void(CacheReport&)>;
// Adds f to what ReadCacheReports calls, until the handle returned is dropped; f never runs after
// that. f must not call back into these functions.
[[nodiscard]] std::shared_ptr<void> AddCacheReporter(CacheReporter f);
CacheReport ReadCacheReports();

}  // namespace tarnwick::core
