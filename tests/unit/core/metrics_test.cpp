/*
 * Compares rendered metrics text and the sums of per-thread counters with exact expected values.
 * The exposition tests build a text in memory and compare it whole, so the order of lines, the
 * escaping and the line ends all count. The other tests mostly touch state shared by the whole
 * process, so they use addresses of their own or subtract a reading taken beforehand. Threads are
 * joined before the sums are read, which makes the totals exact.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "core/metrics_text.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;

TEST(Exposition, FamiliesSamplesAndEscapedLabels) {
  Exposition e;
  e.Family("t_requests_total", "Requests.\nSecond line with a \\.", "counter");
  e.Sample("t_requests_total", {}, std::uint64_t{3});
  // The label value holds a quote, a backslash and a newline, each of which must come out escaped.
  // The number is the largest 64-bit unsigned value; a detour through double would round it up to
  // 18446744073709551616.
  e.Sample("t_requests_total", {{"path", "a\"b\\c\nd"}, {"code", "200"}}, std::uint64_t{18446744073709551615u});
  e.Family("t_ratio", "A gauge.", "gauge");
  e.Sample("t_ratio", {}, 0.25);
  e.Sample("t_ratio", {{"k", "inf"}}, 1.0 / 0.0);
  EXPECT_EQ(e.Text(),
            "# HELP t_requests_total Requests.\\nSecond line with a \\\\.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total 3\n"
            "t_requests_total{path=\"a\\\"b\\\\c\\nd\",code=\"200\"} 18446744073709551615\n"
            "# HELP t_ratio A gauge.\n"
            "# TYPE t_ratio gauge\n"
            "t_ratio 0.25\n"
            "t_ratio{k=\"inf\"} +Inf\n");
}

// Buckets add up to the end, +Inf holds every count, and _count equals it.
TEST(Exposition, HistogramBucketsAreCumulative) {
  Exposition e;
  const double bounds[] = {0.001, 0.5, 5};
  // One entry more than there are bounds: the last counts values above 5. The running sums are 2,
  // 2+0=2, 2+3=5 and 5+4=9, so +Inf and _count both show 9.
  const std::uint64_t per[] = {2, 0, 3, 4};
  e.Histogram("t_seconds", {{"upstream", "udp://x"}}, bounds, per, 12.5);
  EXPECT_EQ(e.Text(),
            "t_seconds_bucket{upstream=\"udp://x\",le=\"0.001\"} 2\n"
            "t_seconds_bucket{upstream=\"udp://x\",le=\"0.5\"} 2\n"
            "t_seconds_bucket{upstream=\"udp://x\",le=\"5\"} 5\n"
            "t_seconds_bucket{upstream=\"udp://x\",le=\"+Inf\"} 9\n"
            "t_seconds_sum{upstream=\"udp://x\"} 12.5\n"
            "t_seconds_count{upstream=\"udp://x\"} 9\n");
}

// Bounds are inclusive: 1ms stays in bucket 0 and 1001us moves to 1. Exactly 5s is in bucket 11,
// and whatever is longer shares bucket 12, one past the last bound.
TEST(Metrics, LatencyBucketTakesTheFirstBoundNotPassed) {
  const struct {
    std::chrono::nanoseconds d;
    std::size_t want;
  } cases[] = {
      {0ns, 0}, {1ms, 0}, {1001us, 1}, {30ms, 5}, {5s, 11}, {5001ms, 12}, {1h, 12},
  };
  for (const auto& c : cases) EXPECT_EQ(LatencyBucket(c.d), c.want) << c.d.count();
}

// One series per address, whoever asks; each thread counts alone and the sum sees all of them.
TEST(Metrics, UpstreamSeriesSumOverThreads) {
  // The suffix keeps these series apart from those of other tests in the process, so the totals
  // can be compared with absolute numbers.
  const std::uint32_t a = UpstreamSeries("udp://192.0.2.1:53 (metrics test)");
  EXPECT_EQ(UpstreamSeries("udp://192.0.2.1:53 (metrics test)"), a);
  const std::uint32_t b = UpstreamSeries("tls://192.0.2.2 (metrics test)");
  EXPECT_NE(a, b);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([a, b] {
      UpstreamCounters& c = ThreadUpstreamCounters(a);
      // A thread gets the same block on each call, so the reference can be held through the loop.
      EXPECT_EQ(&c, &ThreadUpstreamCounters(a));
      for (int i = 0; i < 100; ++i) c.queries.Add();
      c.Answered(2ms);
      c.Failed(UpstreamError::Timeout);
      // A failure alone does not count as a query, which is why b ends with one error per thread
      // and zero queries.
      ThreadUpstreamCounters(b).Failed(UpstreamError::TLS);
    });
  }
  for (auto& th : threads) th.join();
  const UpstreamCounters::Totals* ta = nullptr;
  const UpstreamCounters::Totals* tb = nullptr;
  // Kept in a variable because ta and tb point into it; looping over a temporary would leave them
  // dangling.
  const auto all = SumUpstreamCounters();
  for (const auto& u : all) {
    if (u.address == "udp://192.0.2.1:53 (metrics test)") ta = &u.totals;
    if (u.address == "tls://192.0.2.2 (metrics test)") tb = &u.totals;
  }
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->queries, 300u);
  EXPECT_EQ(ta->errors[static_cast<std::size_t>(UpstreamError::Timeout)], 3u);
  EXPECT_EQ(ta->latency[LatencyBucket(2ms)], 3u);
  // Three threads record 2ms each: 3 * 2,000,000 = 6,000,000 nanoseconds.
  EXPECT_EQ(ta->latencyNanos, 3u * 2'000'000u);
  EXPECT_EQ(tb->errors[static_cast<std::size_t>(UpstreamError::TLS)], 3u);
  EXPECT_EQ(tb->queries, 0u);
}

// The kind is part of a series' identity: the same address registered under two kinds gives two
// ids. Only the node is counted, yet the sum lists both, the other with zero.
TEST(Metrics, RedisNodesAreSeriesOfTheirOwn) {
  const auto up = UpstreamSeries("127.0.0.1:6379 (kind test)");
  const auto node = UpstreamSeries("127.0.0.1:6379 (kind test)", SeriesKind::RedisNode);
  EXPECT_NE(up, node);
  EXPECT_EQ(node, UpstreamSeries("127.0.0.1:6379 (kind test)", SeriesKind::RedisNode));
  ThreadUpstreamCounters(node).queries.Add(2);
  int seen = 0;
  for (const auto& u : SumUpstreamCounters()) {
    if (u.address != "127.0.0.1:6379 (kind test)") continue;
    ++seen;
    EXPECT_EQ(u.totals.queries, u.kind == SeriesKind::RedisNode ? 2u : 0u);
  }
  EXPECT_EQ(seen, 2);
}

// The arrays of the query counters are summed element by element too.
TEST(Metrics, QueryCounterArraysSum) {
  const auto before = SumCounters();
  std::thread([] {
    // 65 is the DNS type number of HTTPS, so this lands in the same slot as QType::HTTPS below.
    // Two from the ended thread and one from this thread make 3.
    ThreadCounters().queriesByType[static_cast<std::size_t>(QTypeOf(65))].Add(2);
    ThreadCounters().answersBy[static_cast<std::size_t>(AnsweredBy::Hosts)].Add();
  }).join();
  ThreadCounters().queriesByType[static_cast<std::size_t>(QType::HTTPS)].Add();
  const auto after = SumCounters();
  EXPECT_EQ(after.queriesByType[static_cast<std::size_t>(QType::HTTPS)] -
                before.queriesByType[static_cast<std::size_t>(QType::HTTPS)],
            3u);
  EXPECT_EQ(after.answersBy[static_cast<std::size_t>(AnsweredBy::Hosts)] -
                before.answersBy[static_cast<std::size_t>(AnsweredBy::Hosts)],
            1u);
  EXPECT_EQ(QTypeName(QTypeOf(4242)), "other");
  EXPECT_EQ(RcodeClassName(RcodeClassOf(9)), "other");
  EXPECT_EQ(AnsweredByName(AnsweredBy::Remote), "upstream");
}

// A reporter runs on every read until its handle is dropped, never after.
TEST(Metrics, CacheReportersComeAndGo) {
  // Other reporters may already be registered, so later readings are compared with this one.
  const CacheReport base = ReadCacheReports();
  auto h1 = AddCacheReporter([](CacheReport& r) { r.entries += 5; });
  auto h2 = AddCacheReporter([](CacheReport& r) {
    ++r.redisBackends;
    r.evictions += 2;
  });
  CacheReport r = ReadCacheReports();
  EXPECT_EQ(r.entries - base.entries, 5u);
  EXPECT_EQ(r.evictions - base.evictions, 2u);
  EXPECT_EQ(r.redisBackends - base.redisBackends, 1u);
  // Dropping h1 takes away its 5 entries only; h2 still adds its backend to the next reading.
  h1.reset();
  r = ReadCacheReports();
  EXPECT_EQ(r.entries, base.entries);
  EXPECT_EQ(r.redisBackends - base.redisBackends, 1u);
}

}  // namespace
}  // namespace tarnwick::core
