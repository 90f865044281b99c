#include "dns/wire/pack.h"

#include <gtest/gtest.h>

namespace tarnwick::dns {
namespace {

TEST(PackBuffer, SmallInBufferLargeInSpill) {
  auto name = *Name::FromText("www.example.test.");
  Msg m = Msg::NewQuery(name, TypeA, 9);
  m.compress = false;  // 200 records in full outgrow the buffer
  auto p = PackBuffer(m);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->buf->Cap(), 4096u);
  EXPECT_EQ(p->bytes.data(), p->buf->AllBytes().data());
  EXPECT_EQ(*Msg::Unpack(p->bytes), m);

  for (int i = 0; i < 200; i++) m.Answer().push_back(NewA(name, 60, {192, 0, 2, std::uint8_t(i)}));
  ASSERT_GT(m.Len(), 4096u);
  p = PackBuffer(m);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(p->buf);  // still handed back to the caller to release
  EXPECT_EQ(p->bytes.data(), p->spill.data());
  EXPECT_EQ(p->bytes.size(), m.Len());
  EXPECT_EQ(*Msg::Unpack(p->bytes), m);
}

}  // namespace
}  // namespace tarnwick::dns
