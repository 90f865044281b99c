#include "cache/redis_slot.h"

#include <gtest/gtest.h>

namespace tarnwick::cache {
namespace {

TEST(RedisSlot, CRC16KnownValues) {
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  EXPECT_EQ(CRC16(""), 0);
  // Slots that redis-server's CLUSTER KEYSLOT gives.
  EXPECT_EQ(KeySlot("foo"), 12182);
  EXPECT_EQ(KeySlot("somekey"), 11058);
  EXPECT_EQ(KeySlot(std::string_view("\xff\x00\x80", 3)), CRC16(std::string_view("\xff\x00\x80", 3)) % 16384);
}

TEST(RedisSlot, HashTags) {
  struct Case {
    std::string_view key, hashed;
  };
  const Case cases[] = {
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},  // an empty tag: the whole key
      {"foo{{bar}}zap", "{bar"},     // from the first '{' to the first '}' after it
      {"foo{bar}{zap}", "bar"},      // only the first tag counts
      {"{", "{"},
      {"}{", "}{"},
      {"ab{c", "ab{c"},  // no closing brace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeySlot(c.key), CRC16(c.hashed) % 16384);
  }
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
}

}  // namespace
}  // namespace tarnwick::cache
