#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Short names live inside the Name and long ones on the heap; copies, moves and assignments across
// that line keep the bytes, and a moved-from name is the root.
TEST(NameTest, CopiesAndMovesKeepTheBytes) {
  // Around the 44 bytes kept inline, and far above.
  constexpr std::size_t kLens[] = {42, 43, 44, 45, 46, 120};
  std::vector<std::string> texts = {".", "a.test."};
  for (std::size_t len : kLens) {
    // Labels of 9 bytes (10 on the wire) and a last one that makes the wire form len bytes.
    std::string t;
    std::size_t left = len - 1;
    for (; left > 12; left -= 10) t += "abcdefghi.";
    texts.push_back(t + std::string(left - 1, 'z') + ".");
  }
  for (std::size_t i = 2; i < texts.size(); ++i) {
    ASSERT_EQ(Name::FromText(texts[i])->WireLen(), kLens[i - 2]);
  }
  for (const auto& ta : texts) {
    for (const auto& tb : texts) {
      const Name a = *Name::FromText(ta);
      const Name b = *Name::FromText(tb);
      Name copy = a;
      EXPECT_EQ(copy, a);
      copy = b;
      EXPECT_EQ(copy.Wire(), b.Wire()) << ta << " <- " << tb;
      Name moved = std::move(copy);
      EXPECT_EQ(moved.Wire(), b.Wire());
      EXPECT_TRUE(copy.IsRoot());  // NOLINT(bugprone-use-after-move): the state is defined
      Name target = a;
      target = std::move(moved);
      EXPECT_EQ(target.Wire(), b.Wire()) << ta << " <- " << tb;
      EXPECT_TRUE(moved.IsRoot());  // NOLINT(bugprone-use-after-move)
      target = target;              // NOLINT(clang-diagnostic-self-assign-overloaded)
      EXPECT_EQ(target.Wire(), b.Wire());
    }
  }
}

}  // namespace
}  // namespace tarnwick::dns
