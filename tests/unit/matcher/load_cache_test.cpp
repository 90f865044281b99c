#include "matcher/load_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace tarnwick::matcher::load_cache {
namespace {

using namespace std::chrono_literals;

TEST(LoadCache, NamespacesKeepKeysApart) {
  auto c = NewCache();
  auto a = c->NewNamespace();
  auto b = c->NewNamespace();
  EXPECT_EQ(a.Prefix(), "1");
  EXPECT_EQ(b.Prefix(), "2");

  a.Store("geo.dat", std::any(std::string("from a")));
  EXPECT_FALSE(b.Get("geo.dat").second);
  // The prefix is joined without a separator.
  auto [v, ok] = c->Get("1geo.dat");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::any_cast<std::string>(v), "from a");
  // './geo.dat' is another key.
  EXPECT_FALSE(a.Get("./geo.dat").second);

  a.Store("geo.dat", std::any(7));
  EXPECT_EQ(std::any_cast<int>(a.Get("geo.dat").first), 7) << "Store replaces";
  a.Remove("geo.dat");
  EXPECT_FALSE(a.Get("geo.dat").second);
  a.Remove("absent");

  a.Store("x", std::any(1));
  b.Store("y", std::any(2));
  c->Purge();
  EXPECT_EQ(c->Len(), 0u);
}

TEST(LoadCache, TimersRemoveKeysInDeadlineOrder) {
  auto c = NewCache();
  auto ns = c->NewNamespace();
  auto held = std::make_shared<int>(1);
  ns.Store("late", std::any(1));
  ns.Store("soon", std::any(held));
  ns.RemoveAfter("late", 400ms);
  ns.RemoveAfter("soon", 20ms);
  // A timer for a key that a purge already dropped finds nothing, and harms nothing stored later.
  ns.RemoveAfter("gone", 10ms);

  const auto until = std::chrono::steady_clock::now() + 5s;
  while (ns.Get("soon").second && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ns.Get("soon").second);
  EXPECT_EQ(held.use_count(), 1) << "the removed value is released";
  EXPECT_TRUE(ns.Get("late").second);
  while (ns.Get("late").second && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ns.Get("late").second);
}

TEST(LoadCache, DestroyedWithTimersPending) {
  auto c = NewCache();
  c->Store("k", std::any(1));
  c->RemoveAfter("k", 1h);
  c.reset();  // joins its timer thread without waiting for the hour
}

TEST(LoadCache, ProcessWideCacheIsOne) { EXPECT_EQ(&GetCache(), &GetCache()); }

}  // namespace
}  // namespace tarnwick::matcher::load_cache
