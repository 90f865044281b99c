#include "upstream/query_ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::upstream {
namespace {

// Every count 1..65535 gets its own id, 0 is never one, and the order is not the counting order:
// a counter would give each next id as the last plus one.
TEST(QueryIdOrder, CountsMapOntoEveryNonZeroIdOnceAndOutOfOrder) {
  for (const std::uint64_t key : {0ull, 1ull, 0x0123456789ABCDEFull, ~0ull}) {
    const QueryIdOrder order(key);
    std::vector<bool> seen(65536, false);
    int successors = 0;
    std::uint16_t last = 0;
    for (std::uint32_t n = 1; n <= 65535; ++n) {
      const std::uint16_t id = order.Id(static_cast<std::uint16_t>(n));
      ASSERT_NE(id, 0) << "key " << key << ", n " << n;
      ASSERT_FALSE(seen[id]) << "key " << key << ": id " << id << " handed out twice";
      seen[id] = true;
      if (n > 1 && id == static_cast<std::uint16_t>(last + 1)) ++successors;
      last = id;
    }
    // A random order has about one; counting would have 65534.
    EXPECT_LT(successors, 16) << "key " << key;
  }
}

TEST(QueryIdOrder, KeysGiveDifferentOrders) {
  const QueryIdOrder a(1), b(2);
  int same = 0;
  for (std::uint16_t n = 1; n <= 1000; ++n) same += a.Id(n) == b.Id(n);
  EXPECT_LT(same, 10);
  // Fresh orders draw their own keys.
  const QueryIdOrder c, d;
  int sameFresh = 0;
  for (std::uint16_t n = 1; n <= 1000; ++n) sameFresh += c.Id(n) == d.Id(n);
  EXPECT_LT(sameFresh, 10);
}

}  // namespace
}  // namespace tarnwick::upstream
