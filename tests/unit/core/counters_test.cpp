#include "core/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnwick::core {
namespace {

// Each thread counts into its own block; the totals see every block, also of threads that ended.
TEST(Counters, EachThreadCountsAloneAndTheSumSeesAll) {
  const auto before = SumCounters();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      QueryCounters& c = ThreadCounters();
      EXPECT_EQ(&c, &ThreadCounters());
      for (int i = 0; i < 1000 * (t + 1); ++i) c.queriesUDP.Add();
      c.servfail.Add(7);
    });
  }
  for (auto& th : threads) th.join();
  const auto after = SumCounters();
  EXPECT_EQ(after.queriesUDP - before.queriesUDP, 1000u + 2000u + 3000u + 4000u);
  EXPECT_EQ(after.servfail - before.servfail, 28u);
  EXPECT_EQ(after.queriesTCP, before.queriesTCP);
}

}  // namespace
}  // namespace tarnwick::core
