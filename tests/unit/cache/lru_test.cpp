/*
 * Checks the LRU cache against fixed scenarios and a randomly driven model. Most tests add entries
 * to a small cache, then compare three views of it: what Get returns, which entries reached the
 * eviction callback, and the order from oldest to newest. Add and a successful Get both make a key
 * the newest, so the sequence of calls in a test decides which key goes next. The last tests cover
 * bytes stored beside a value and the release of values the cache holds.
 */
#include "cache/lru.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::cache {
namespace {

using Evicted = std::vector<std::pair<std::string, int>>;

// The callback keeps a reference to ev, so the log has to outlive the cache; callers declare it
// first. Keys arrive as views and are copied into strings, so the log doesn't depend on the
// entry's storage.
LRU<int> withLog(long long max, Evicted& ev) {
  return LRU<int>(max, [&ev](std::string_view k, int& v) { ev.emplace_back(std::string(k), v); });
}

// Reads the order through Clean with a predicate that refuses every removal, so the cache keeps
// all its entries.
std::vector<std::string> keysOldestFirst(LRU<int>& l) {
  std::vector<std::string> ks;
  l.Clean([&](std::string_view k, const int&) {
    ks.emplace_back(k);
    return false;
  });
  return ks;
}

TEST(LRU, ZeroOrNegativeSizeIsFatal) {
  EXPECT_EXIT(LRU<int>(0, nullptr), ::testing::ExitedWithCode(1), "LRU: invalid max size: 0");
  EXPECT_EXIT(LRU<int>(-3, nullptr), ::testing::ExitedWithCode(1), "LRU: invalid max size: -3");
}

TEST(LRU, EvictsLeastRecentlyUsed) {
  Evicted ev;
  auto l = withLog(2, ev);
  l.Add("a", 1);
  l.Add("b", 2);
  l.Add("c", 3);
  EXPECT_EQ(ev, (Evicted{{"a", 1}}));
  // This Get is part of the scenario: it makes b newer than c, so adding d pushes out c.
  ASSERT_NE(l.Get("b"), nullptr);
  l.Add("d", 4);
  EXPECT_EQ(ev, (Evicted{{"a", 1}, {"c", 3}}));
  EXPECT_EQ(l.Get("a"), nullptr);
  EXPECT_EQ(*l.Get("b"), 2);
  EXPECT_EQ(*l.Get("d"), 4);
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_EQ(l.Evictions(), 2u);
}

TEST(LRU, ReplacingAKeyEvictsNothingAndRefreshesIt) {
  Evicted ev;
  auto l = withLog(2, ev);
  l.Add("a", 1);
  l.Add("b", 2);
  l.Add("a", 10);
  EXPECT_TRUE(ev.empty());
  EXPECT_EQ(keysOldestFirst(l), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*l.Get("a"), 10);
  l.Add("c", 3);
  EXPECT_EQ(ev, (Evicted{{"b", 2}}));
}

TEST(LRU, PopOldestAndDel) {
  Evicted ev;
  auto l = withLog(3, ev);
  EXPECT_FALSE(l.PopOldest());
  l.Add("a", 1);
  l.Add("b", 2);
  l.Add("c", 3);
  auto p = l.PopOldest();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "a");
  EXPECT_EQ(p->second, 1);
  EXPECT_TRUE(ev.empty()) << "PopOldest does not call onEvict";
  // Deleting an absent key must not reach the callback: the log below holds only c.
  l.Del("missing");
  l.Del("c");
  EXPECT_EQ(ev, (Evicted{{"c", 3}}));
  EXPECT_EQ(l.Len(), 1u);
  EXPECT_EQ(l.Get("c"), nullptr);
  EXPECT_EQ(l.Evictions(), 0u) << "taking out or deleting is not evicting";
}

TEST(LRU, CleanRemovesEverySecondEntryWithoutSkipping) {
  Evicted ev;
  auto l = withLog(100, ev);
  for (int i = 0; i < 10; ++i) l.Add("k" + std::to_string(i), i);
  int seen = 0;
  int removed = l.Clean([&](std::string_view, const int& v) {
    ++seen;
    // Odd values go, so 1, 3, 5, 7 and 9 are removed; seeing exactly 10 calls shows that a removal
    // neither skips nor repeats a neighbour.
    return v % 2 == 1;
  });
  EXPECT_EQ(removed, 5);
  EXPECT_EQ(seen, 10);
  EXPECT_EQ(ev.size(), 5u);
  EXPECT_EQ(keysOldestFirst(l), (std::vector<std::string>{"k0", "k2", "k4", "k6", "k8"}));
  for (int i = 1; i < 10; i += 2) EXPECT_EQ(l.Get("k" + std::to_string(i)), nullptr);
}

// Random operations against a plain model: the open-addressing index (growth, backward-shift
// deletion, colliding tags) must agree with a map and a recency list at every step.
TEST(LRU, AgreesWithAModelUnderRandomOperations) {
  for (long long max : {1LL, 7LL, 64LL, 500LL}) {
    LRU<int> l(max, nullptr, /*seed=*/42);
    std::map<std::string, int> m;
    std::vector<std::string> order;  // oldest first
    auto touch = [&](const std::string& k) {
      std::erase(order, k);
      order.push_back(k);
    };
    std::mt19937 rng(static_cast<unsigned>(max));
    for (int step = 0; step < 20000; ++step) {
      // Draws from more keys than fit, for example 5 keys for a size of 1 and 17 for 7, so hits,
      // misses and evictions all occur.
      std::string k = "key-" + std::to_string(rng() % (max * 2 + 3));
      switch (rng() % 4) {
        case 0:
        case 1: {
          int v = static_cast<int>(rng());
          l.Add(k, v);
          // Must run before the model stores k: only a new key arriving at a full cache evicts,
          // while replacing a key leaves the size alone.
          if (!m.count(k) && static_cast<long long>(m.size()) >= max) {
            m.erase(order.front());
            order.erase(order.begin());
          }
          m[k] = v;
          touch(k);
          break;
        }
        case 2: {
          int* got = l.Get(k);
          auto it = m.find(k);
          ASSERT_EQ(got != nullptr, it != m.end()) << k;
          if (got) {
            EXPECT_EQ(*got, it->second);
            touch(k);
          }
          break;
        }
        case 3:
          l.Del(k);
          m.erase(k);
          std::erase(order, k);
          break;
      }
      // Order is compared only after the loop, but a wrong eviction can surface earlier as a Get
      // that disagrees with the map.
      ASSERT_EQ(l.Len(), m.size());
    }
    EXPECT_EQ(keysOldestFirst(l), order);
  }
}

TEST(LRU, TailBytesTravelWithTheEntry) {
  LRU<int> l(4, nullptr, 7);
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Gives tail and value as one string, or "-" for a missing key. The lookup also refreshes the
  // key.
  auto tailOf = [&](std::string_view k) {
    std::span<const std::uint8_t> t;
    int* v = l.Get(k, l.Hash(k), &t);
    return v ? std::string(t.begin(), t.end()) + "/" + std::to_string(*v) : std::string("-");
  };
  l.Add("a", 1, bytes("first"), l.Hash("a"));
  l.Add("b", 2, bytes(""), l.Hash("b"));
  EXPECT_EQ(tailOf("a"), "first/1");
  EXPECT_EQ(tailOf("b"), "/2");
  l.Add("a", 3, bytes("other"), l.Hash("a"));  // same size: rewritten in place
  EXPECT_EQ(tailOf("a"), "other/3");
  l.Add("a", 4, bytes("a much longer tail"), l.Hash("a"));  // another size: a new entry
  EXPECT_EQ(tailOf("a"), "a much longer tail/4");
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_EQ(keysOldestFirst(l), (std::vector<std::string>{"b", "a"}));
}

TEST(LRU, OwnsItsValues) {
  auto v = std::make_shared<int>(7);
  {
    LRU<std::shared_ptr<int>> l(2, nullptr);
    l.Add("a", v);
    l.Add("b", v);
    l.Add("c", v);  // evicts a
    // Three owners: the local v and the entries b and c. Evicting a dropped its copy even with no
    // callback set.
    EXPECT_EQ(v.use_count(), 3);
  }
  EXPECT_EQ(v.use_count(), 1) << "destroying the LRU releases every value";
}

}  // namespace
}  // namespace tarnwick::cache
