#include <gtest/gtest.h>

#include <string>

#include "dns/msg.h"

namespace tarnwick::dns {
namespace {

std::string wireOf(std::string_view text) {
  auto n = Name::FromText(text);
  EXPECT_TRUE(n.has_value()) << text << ": " << (n ? "" : n.error().Message());
  return n ? std::string(n->Wire()) : std::string();
}

TEST(NameTest, TextToWireAndBack) {
  struct Case {
    std::string_view text;
    std::string_view wire;
    std::string_view back;
  };
  const Case cases[] = {
      {".", std::string_view("\0", 1), "."},
      {"a.test", std::string_view("\1a\4test\0", 8), "a.test."},
      {"a.test.", std::string_view("\1a\4test\0", 8), "a.test."},
      {"Mixed.Case.", std::string_view("\5Mixed\4Case\0", 12), "Mixed.Case."},
      {"a\\.b.test", std::string_view("\3a.b\4test\0", 10), "a\\.b.test."},
      {"\\065\\032x.", std::string_view("\3A x\0", 5), "A\\032x."},
      {"a\\\\b.", std::string_view("\3a\\b\0", 5), "a\\\\b."},
      {"semi\\;colon.", std::string_view("\12semi;colon\0", 12), "semi\\;colon."},
  };
  for (const auto& c : cases) {
    auto n = Name::FromText(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().Message();
    EXPECT_EQ(n->Wire(), c.wire) << c.text;
    EXPECT_EQ(n->String(), c.back) << c.text;
    // The presentation form parses back to the same wire form.
    EXPECT_EQ(wireOf(n->String()), c.wire) << c.text;
  }
}

TEST(NameTest, BadTextIsRefused) {
  const std::string long_label(64, 'a');
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'b') + ".";  // 4*64 + 1 = 257 bytes
  const std::string_view cases[] = {"", "a..b", ".a", "..", "a\\", "a\\1", "a\\12x", "a\\256"};
  for (auto text : cases) EXPECT_FALSE(Name::FromText(text)) << text;
  EXPECT_FALSE(Name::FromText(long_label + ".test"));
  EXPECT_FALSE(Name::FromText(long_name));
  // 63-byte labels and a 255-byte name are the limits, and allowed.
  std::string max_name =
      std::string(63, 'c') + "." + std::string(63, 'c') + "." + std::string(63, 'c') + "." + std::string(61, 'c') + ".";
  auto max = Name::FromText(max_name);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->WireLen(), 255u);
}

TEST(NameTest, CountsAndComparisons) {
  auto a = *Name::FromText("WWW.Example.test.");
  auto b = *Name::FromText("www.example.TEST");
  EXPECT_EQ(a.LabelCount(), 3);
  EXPECT_EQ(Name().LabelCount(), 0);
  EXPECT_TRUE(Name().IsRoot());
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.EqualFold(b));
  EXPECT_FALSE(a.EqualFold(*Name::FromText("www.example.tesu.")));
}

}  // namespace
}  // namespace tarnwick::dns
