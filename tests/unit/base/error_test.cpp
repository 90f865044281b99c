#include "base/error.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace tarnwick::base {

// Defined in sentinel_elsewhere.cpp, another translation unit.
const Error& SentinelFromElsewhere();

namespace {

TEST(Sentinel, OneIdentityAcrossFilesWrapsAndThreads) {
  const Error& e = Sentinel<"sentinel under test">();
  EXPECT_EQ(e.Message(), "sentinel under test");
  EXPECT_EQ(&e, &SentinelFromElsewhere());
  EXPECT_TRUE(SentinelFromElsewhere().Is(e));
  EXPECT_TRUE(Wrapf(Wrapf(e, "inner: "), "outer, ").Is(e));

  // A plain error with the same text, and a sentinel with another text, are other errors.
  EXPECT_FALSE(Error::New("sentinel under test").Is(e));
  EXPECT_FALSE(Sentinel<"sentinel under test.">().Is(e));
  EXPECT_FALSE(ErrCanceled().Is(ErrDeadlineExceeded()));

  // First use from many threads at once still makes one error.
  std::array<const Error*, 8> seen{};
  std::vector<std::thread> ts;
  for (auto& s : seen) ts.emplace_back([&s] { s = &Sentinel<"first used from many threads">(); });
  for (auto& t : ts) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->Message(), "first used from many threads");
}

}  // namespace
}  // namespace tarnwick::base
