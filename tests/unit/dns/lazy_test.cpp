// A message read from the wire keeps its bytes until something changes its records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "dns/msg.h"
#include "dns/ttl.h"

namespace tarnwick::dns {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

void put16(Bytes8& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes8& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
void putName(Bytes8& b, std::initializer_list<const char*> labels) {
  for (const char* l : labels) {
    b.push_back(static_cast<std::uint8_t>(std::strlen(l)));
    b.insert(b.end(), l, l + std::strlen(l));
  }
  b.push_back(0);
}
void putRecordHead(Bytes8& b, std::uint16_t ownerPtr, std::uint16_t type, std::uint32_t ttl, std::uint16_t rdlen) {
  put16(b, static_cast<std::uint16_t>(0xC000 | ownerPtr));
  put16(b, type);
  put16(b, ClassINET);
  put32(b, ttl);
  put16(b, rdlen);
}

// An answer as an upstream writes it: www.Example.test A, two A records whose owners point at
// the question, an SOA in authority with pointers in its RDATA, an OPT, then stray bytes.
Bytes8 upstreamAnswer() {
  Bytes8 b;
  put16(b, 0x1234);
  put16(b, 0x8180);
  put16(b, 1);
  put16(b, 2);
  put16(b, 1);
  put16(b, 1);
  putName(b, {"www", "Example", "test"});
  put16(b, TypeA);
  put16(b, ClassINET);
  for (std::uint8_t last : {1, 2}) {
    putRecordHead(b, 12, TypeA, 300, 4);
    b.insert(b.end(), {192, 0, 2, last});
  }
  // SOA owner Example.test (offset 16), mname ns + pointer, rname pointer, five counters.
  putRecordHead(b, 16, TypeSOA, 900, 5 + 2 + 20);
  b.insert(b.end(), {2, 'n', 's', 0xC0, 16, 0xC0, 16});
  for (std::uint32_t v : {1u, 2u, 3u, 4u, 60u}) put32(b, v);
  // OPT: root owner, payload 1232, DO set.
  b.push_back(0);
  put16(b, TypeOPT);
  put16(b, 1232);
  put32(b, 0x8000);
  put16(b, 0);
  return b;
}

Msg unpacked(const Bytes8& b) {
  auto m = Msg::Unpack(b);
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(*m);
}

TEST(LazyMsg, UntouchedIsWrittenAsItsBytesWithTheHeaderAnew) {
  Bytes8 wire = upstreamAnswer();
  Bytes8 sent = wire;
  sent.insert(sent.end(), {0xde, 0xad});  // stray bytes after the last record are not passed on
  Msg m = unpacked(sent);
  ASSERT_TRUE(m.RecordsOnWire());
  EXPECT_EQ(m.AnswerCount(), 2u);
  EXPECT_EQ(m.NsCount(), 1u);
  EXPECT_EQ(m.ExtraCount(), 1u);
  auto edns = m.Edns0Info();
  ASSERT_TRUE(edns);
  EXPECT_EQ(edns->udp_size, 1232);
  EXPECT_TRUE(edns->dnssec_ok);

  m.hdr.id = 0xBEEF;
  m.hdr.recursion_available = false;
  auto out = m.Pack();
  ASSERT_TRUE(out);
  Bytes8 want = wire;
  want[0] = 0xBE;
  want[1] = 0xEF;
  want[3] &= 0x7F;  // RA
  EXPECT_EQ(*out, want);
  EXPECT_EQ(m.Len(), want.size());

  // Read through the const forms, the records are decoded and the bytes still written.
  const Msg& c = m;
  ASSERT_EQ(c.Answer().size(), 2u);
  EXPECT_EQ(c.Answer()[1].name.String(), "www.Example.test.");
  ASSERT_TRUE(ParseSOA(c.Ns()[0]));
  EXPECT_EQ(ParseSOA(c.Ns()[0])->ns.String(), "ns.Example.test.");
  EXPECT_TRUE(m.RecordsOnWire());
  EXPECT_EQ(*m.Pack(), want);
}

TEST(LazyMsg, ChangedRecordsOrQuestionsAreWrittenAnew) {
  const Bytes8 wire = upstreamAnswer();
  Msg decoded = unpacked(wire);
  (void)decoded.Answer();  // mutable access hands the records over
  ASSERT_FALSE(decoded.RecordsOnWire());

  struct Case {
    const char* what;
    void (*change)(Msg&);
  };
  const Case cases[] = {
      {"a record added",
       [](Msg& m) {
         m.Extra().push_back(NewA(*Name::FromText("x.test."), 5, {192, 0, 2, 9}));
       }},
      {"the question's case", [](Msg& m) { m.question[0].name = *Name::FromText("WWW.EXAMPLE.TEST."); }},
      {"the question's type", [](Msg& m) { m.question[0].qtype = TypeAAAA; }},
  };
  for (const auto& tc : cases) {
    Msg lazy = unpacked(wire);
    Msg plain = decoded;
    tc.change(lazy);
    tc.change(plain);
    auto a = lazy.Pack();
    auto b = plain.Pack();
    ASSERT_TRUE(a && b) << tc.what;
    EXPECT_EQ(*a, *b) << tc.what;
    EXPECT_NE(*a, wire) << tc.what;
    // The records keep their own letter case when only the question's changed.
    EXPECT_EQ(Msg::Unpack(*a)->Answer()[0].name.String(), "www.Example.test.") << tc.what;
  }
}

TEST(LazyMsg, TTLsChangeInPlace) {
  const Bytes8 wire = upstreamAnswer();
  Msg m = unpacked(wire);
  EXPECT_EQ(GetMinimalTTL(m), 300u);
  EXPECT_EQ(GetNegativeTTL(m), 60u);  // min(900, MINIMUM 60)
  const Msg& c = m;
  (void)c.Answer();  // a decoded copy must not outlive the change
  EXPECT_FALSE(SubtractTTL(m, 100));
  ApplyMaximumTTL(m, 500);
  ASSERT_TRUE(m.RecordsOnWire());
  EXPECT_EQ(c.Answer()[0].ttl, 200u);
  EXPECT_EQ(c.Ns()[0].ttl, 500u);
  EXPECT_EQ(c.Extra()[0].ttl, 0x8000u);  // the OPT's flags are no TTL
  // The bytes are the same but for the three TTL fields (records at 34, 50 and 66, TTL 6 bytes in).
  Bytes8 want = wire;
  for (auto [at, ttl] : {std::pair{34u, 200u}, {50u, 200u}, {66u, 500u}}) {
    Bytes8 t;
    put32(t, ttl);
    std::copy(t.begin(), t.end(), want.begin() + at + 6);
  }
  EXPECT_EQ(*m.Pack(), want);
}

TEST(LazyMsg, PointerIntoATTLIsDecodedAtOnce) {
  // The second record's owner points into the first one's TTL, whose bytes read as a label: legal,
  // but a TTL rewritten in place would rename it.
  Bytes8 b;
  put16(b, 1);
  put16(b, 0x8180);
  put16(b, 1);
  put16(b, 2);
  put16(b, 0);
  put16(b, 0);
  putName(b, {"a", "test"});
  put16(b, TypeA);
  put16(b, ClassINET);
  const std::size_t first = b.size();
  // TTL bytes 01 'x' 00 00: the label "x" then the root.
  put16(b, 0xC000 | 12);
  put16(b, TypeA);
  put16(b, ClassINET);
  b.insert(b.end(), {0x01, 'x', 0x00, 0x00});
  put16(b, 4);
  b.insert(b.end(), {192, 0, 2, 1});
  put16(b, static_cast<std::uint16_t>(0xC000 | (first + 6)));
  put16(b, TypeA);
  put16(b, ClassINET);
  put32(b, 60);
  put16(b, 4);
  b.insert(b.end(), {192, 0, 2, 2});

  Msg m = unpacked(b);
  EXPECT_FALSE(m.RecordsOnWire());
  SetTTL(m, 5);
  auto back = Msg::Unpack(*m.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Answer()[1].name.String(), "x.");
  EXPECT_EQ(back->Answer()[0].ttl, 5u);
}

TEST(LazyMsg, TruncateLeavesBytesThatFit) {
  const Bytes8 wire = upstreamAnswer();
  Msg m = unpacked(wire);
  m.Truncate(512);
  EXPECT_TRUE(m.RecordsOnWire());
  EXPECT_EQ(*m.Pack(), wire);

  // Over the size, it is cut as a decoded message is.
  Msg big = Msg::NewQuery(*Name::FromText("big.test."), TypeTXT, 3);
  big.hdr.response = true;
  for (int i = 0; i < 8; ++i) {
    RR txt;
    txt.name = big.question[0].name;
    txt.type = TypeTXT;
    txt.ttl = 60;
    std::vector<std::uint8_t> rd(101, 'x');
    rd[0] = 100;
    txt.rdata.assign(rd);
    big.Answer().push_back(txt);
  }
  Msg lazy = unpacked(*big.Pack());
  Msg plain = big;
  lazy.Truncate(512);
  plain.Truncate(512);
  EXPECT_EQ(lazy, plain);
  EXPECT_TRUE(lazy.hdr.truncated);
  EXPECT_LE(lazy.Len(), 512u);
}

TEST(LazyMsg, MovedFromIsEmpty) {
  Msg m = unpacked(upstreamAnswer());
  Msg to = std::move(m);
  EXPECT_TRUE(to.RecordsOnWire());
  EXPECT_EQ(to.AnswerCount(), 2u);
  EXPECT_FALSE(m.RecordsOnWire());  // NOLINT(bugprone-use-after-move): the state is defined
  EXPECT_EQ(m.AnswerCount(), 0u);
  EXPECT_TRUE(m.question.empty());
  EXPECT_TRUE(m.Pack());
}

}  // namespace
}  // namespace tarnwick::dns

namespace tarnwick::dns {
namespace {

TEST(LazyMsg, TrustedBytesAreWalkedNotChecked) {
  const Bytes8 wire = upstreamAnswer();
  Msg checked = unpacked(wire);
  Msg trusted;
  ASSERT_FALSE(trusted.UnpackTrusted(wire));
  EXPECT_TRUE(trusted.RecordsOnWire());
  EXPECT_EQ(trusted, checked);
  EXPECT_EQ(*trusted.Pack(), *checked.Pack());
  // Bytes that do not even walk are checked whole, with the usual error.
  Bytes8 cut(wire.begin(), wire.end() - 3);
  Msg bad;
  const Error err = bad.UnpackTrusted(cut);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), checked.UnpackFrom(cut).Message());
}

}  // namespace
}  // namespace tarnwick::dns

namespace tarnwick::dns {
namespace {

// Owners that are only a pointer to the question cost the check nothing, however many.
TEST(LazyMsg, ManyRecordsPointingAtTheQuestionKeepTheBytes) {
  Bytes8 b;
  put16(b, 7);
  put16(b, 0x8180);
  put16(b, 1);
  put16(b, 500);
  put16(b, 0);
  put16(b, 0);
  putName(b, {"many", "test"});
  put16(b, TypeA);
  put16(b, ClassINET);
  for (int i = 0; i < 500; ++i) {
    putRecordHead(b, 12, TypeA, 60, 4);
    b.insert(b.end(), {192, 0, 2, static_cast<std::uint8_t>(i)});
  }
  Msg m = unpacked(b);
  EXPECT_TRUE(m.RecordsOnWire());
  EXPECT_EQ(*m.Pack(), b);
}

}  // namespace
}  // namespace tarnwick::dns
