/*
 * Checks the helpers that read and rewrite record lifetimes in a DNS message, plus OPT removal,
 * type and class text and the synthetic SOA. The TTL-rewriting tests share one path: withTTLs()
 * builds a message with one address record per section and a trailing OPT, a helper changes it in
 * place, and ttls() flattens the result for comparison. Because the OPT is part of that list, each
 * expectation also proves its flags survived the rewrite.
 */
#include "dns/ttl.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace tarnwick::dns {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid names.
Name N(std::string_view s) { return *Name::FromText(s); }

// The last address octet makes records distinguishable beyond their TTL.
RR a(std::uint32_t ttl, std::uint8_t last = 1) { return NewA(N("a.test."), ttl, {192, 0, 2, last}); }

RR opt() {
  RR o = NewOPT(1232, {}, true);  // DO bit set: the TTL field holds 0x8000
  return o;
}

// A message whose answer, authority and additional sections hold the given TTLs, with an OPT
// record at the end of the additional section.
Msg withTTLs(std::uint32_t an, std::uint32_t ns, std::uint32_t ex) {
  Msg m = Msg::NewQuery(N("a.test."), TypeA, 1);
  m.Answer().push_back(a(an));
  m.Ns().push_back(a(ns, 2));
  m.Extra().push_back(a(ex, 3));
  m.Extra().push_back(opt());
  return m;
}

// Lists TTLs in answer, authority, additional order, so for a withTTLs() message the fourth entry
// is the OPT's 0x8000.
std::vector<std::uint32_t> ttls(const Msg& m) {
  std::vector<std::uint32_t> out;
  for (auto* s : {&m.Answer(), &m.Ns(), &m.Extra()}) {
    for (const auto& rr : *s) out.push_back(rr.ttl);
  }
  return out;
}

TEST(TTL, GetMinimalTTL) {
  // With only an OPT, or with no records at all, there is no lifetime to take a minimum of, and
  // the result is 0.
  Msg onlyOpt = Msg::NewQuery(N("a.test."), TypeA, 1);
  onlyOpt.Extra().push_back(opt());
  EXPECT_EQ(GetMinimalTTL(onlyOpt), 0u);
  EXPECT_EQ(GetMinimalTTL(Msg::NewQuery(N("a.test."), TypeA, 1)), 0u);
  // The OPT's 0x8000 is not looked at.
  EXPECT_EQ(GetMinimalTTL(withTTLs(300, 60, 86400)), 60u);
  // Unsigned: 2^31 - 1 is the largest lifetime there is.
  EXPECT_EQ(GetMinimalTTL(withTTLs(0x7fffffffu, 0x7fffffffu, 0x7fffffffu)), 0x7fffffffu);
}

// A TTL with its top bit set means 0 to every helper, and the helpers that write TTLs write 0
// for it; the largest valid TTL, 2^31 - 1, is a TTL like any other.
TEST(TTL, TopBitSetMeansZero) {
  constexpr std::uint32_t top = 0x80000000u, all = 0xffffffffu, big = 0x7fffffffu;
  struct Case {
    const char* what;
    std::function<void(Msg&)> apply;
    std::uint32_t an, ns, ex;  // in
    std::vector<std::uint32_t> want;
  };
  // Subtracting leaves at least 1: top counts as 0 and comes out as 1 even when 0 is subtracted.
  // In the last case top + 20 also ends at 1; merely masking off the top bit would give 20 - 10 =
  // 10.
  const Case cases[] = {
      {"maximum", [](Msg& m) { ApplyMaximumTTL(m, 3600); }, top, all, big, {0, 0, 3600, 0x8000}},
      {"minimum", [](Msg& m) { ApplyMinimalTTL(m, 30); }, top, all, big, {30, 30, big, 0x8000}},
      {"minimum, then maximum below it",
       [](Msg& m) {
         // The cap runs first and turns top, 5, 100 into 0, 5, 10; the floor of 60 then lifts all
         // three to 60.
         ApplyMaximumTTL(m, 10);
         ApplyMinimalTTL(m, 60);
       },
       top,
       5,
       100,
       {60, 60, 60, 0x8000}},
      {"normalize", [](Msg& m) { NormalizeTTL(m); }, top, all, big, {0, 0, big, 0x8000}},
      {"subtract 0", [](Msg& m) { EXPECT_TRUE(SubtractTTL(m, 0)); }, top, 300, big, {1, 300, big, 0x8000}},
      {"subtract 10", [](Msg& m) { EXPECT_TRUE(SubtractTTL(m, 10)); }, 300, all, top + 20, {290, 1, 1, 0x8000}},
  };
  for (const auto& tc : cases) {
    Msg m = withTTLs(tc.an, tc.ns, tc.ex);
    tc.apply(m);
    EXPECT_EQ(ttls(m), tc.want) << tc.what;
  }
  EXPECT_EQ(GetMinimalTTL(withTTLs(300, 60, top)), 0u);
  EXPECT_EQ(GetMinimalTTL(withTTLs(all, all, all)), 0u);
  // Masking off the top bit would yield 600 here instead of 0.
  EXPECT_EQ(GetMinimalTTL(withTTLs(big, big, top + 600)), 0u);
  static_assert(TTLValue(top) == 0 && TTLValue(all) == 0 && TTLValue(big) == big && TTLValue(0) == 0);
}

TEST(TTL, NegativeTTLIsTheSmallerOfTheSOAsTTLAndMinimum) {
  // Starts from a parsed FakeSOA and replaces only the minimum, so record TTL and SOA minimum can
  // be varied independently.
  auto withSOA = [](std::uint32_t ttl, std::uint32_t minimum) {
    RR soa = FakeSOA(N("test."));
    auto parsed = *ParseSOA(soa);
    parsed.minttl = minimum;
    return NewSOA(N("test."), ttl, parsed);
  };
  struct Case {
    const char* what;
    std::vector<RR> ns;
    std::optional<std::uint32_t> want;
  };
  // The result is the smaller value after the top-bit rule: 0x80000005 with minimum 60 gives 0,
  // not 5. An SOA with empty RDATA cannot be parsed and yields no value, rather than falling back
  // to its record TTL of 60.
  const Case cases[] = {
      {"ttl smaller", {withSOA(60, 86400)}, 60},
      {"minimum smaller", {withSOA(3600, 2)}, 2},
      {"equal", {withSOA(5, 5)}, 5},
      {"after other records", {a(1), withSOA(900, 300)}, 300},
      {"the first SOA counts", {withSOA(10, 10), withSOA(1, 1)}, 10},
      {"ttl top bit", {withSOA(0x80000005u, 60)}, 0},
      {"minimum top bit", {withSOA(60, 0xffffffffu)}, 0},
      {"no SOA", {a(60)}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"unreadable SOA", {RR{N("test."), TypeSOA, ClassINET, 60, Bytes()}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    Msg m = Msg::NewQuery(N("a.test."), TypeA, 1);
    m.Ns() = tc.ns;
    EXPECT_EQ(GetNegativeTTL(m), tc.want) << tc.what;
  }
  // Only the authority section carries the SOA of a negative answer.
  Msg inAnswer = Msg::NewQuery(N("test."), TypeSOA, 1);
  inAnswer.Answer().push_back(withSOA(60, 60));
  EXPECT_EQ(GetNegativeTTL(inAnswer), std::nullopt);
}

TEST(TTL, SetAndSubtract) {
  Msg m = withTTLs(300, 60, 10);
  // True reports that some record had to be raised to the floor of 1: here 60 - 60 = 0 and 10 - 60
  // would go below zero, so both become 1.
  EXPECT_TRUE(SubtractTTL(m, 60));
  EXPECT_EQ(ttls(m), (std::vector<std::uint32_t>{240, 1, 1, 0x8000}));

  m = withTTLs(300, 61, 0);
  EXPECT_TRUE(SubtractTTL(m, 0));
  EXPECT_EQ(ttls(m), (std::vector<std::uint32_t>{300, 61, 1, 0x8000}));

  m = withTTLs(300, 61, 100);
  // 61 - 60 is exactly 1, reached without raising anything, so the result is false.
  EXPECT_FALSE(SubtractTTL(m, 60));
  EXPECT_EQ(ttls(m), (std::vector<std::uint32_t>{240, 1, 40, 0x8000}));

  SetTTL(m, 7);
  EXPECT_EQ(ttls(m), (std::vector<std::uint32_t>{7, 7, 7, 0x8000}));
}

TEST(TTL, ApplyMaximumAndMinimum) {
  Msg m = withTTLs(300, 50, 100);
  ApplyMaximumTTL(m, 100);
  EXPECT_EQ(ttls(m), (std::vector<std::uint32_t>{100, 50, 100, 0x8000}));
  m = withTTLs(300, 50, 100);
  ApplyMinimalTTL(m, 100);
  EXPECT_EQ(ttls(m), (std::vector<std::uint32_t>{300, 100, 100, 0x8000}));
  // A minimum above the OPT's flags must leave them alone too.
  m = withTTLs(1, 1, 1);
  // 100000 exceeds 0x8000 (32768), so a floor applied to the OPT as well would overwrite its
  // flags.
  ApplyMinimalTTL(m, 100000);
  EXPECT_EQ(ttls(m), (std::vector<std::uint32_t>{100000, 100000, 100000, 0x8000}));
}

TEST(TTL, RemoveEDNS0RemovesOnlyTheLastOPT) {
  Msg m = Msg::NewQuery(N("a.test."), TypeA, 1);
  RR first = opt();
  first.klass = 512;  // tells the two OPT records apart
  // The OPT with class 512 sits between address records and the 1232 one comes last, so removing
  // the wrong one, or both, fails the checks below.
  m.Extra() = {a(1, 1), first, a(2, 2), opt()};
  RemoveEDNS0(m);
  ASSERT_EQ(m.Extra().size(), 3u);
  EXPECT_EQ(m.Extra()[0], a(1, 1));
  EXPECT_EQ(m.Extra()[1], first);
  EXPECT_EQ(m.Extra()[2], a(2, 2));

  Msg none = Msg::NewQuery(N("a.test."), TypeA, 1);
  // Without an OPT the section must stay as it is, even though its last record is an ordinary one.
  none.Extra() = {a(1)};
  RemoveEDNS0(none);
  EXPECT_EQ(none.Extra().size(), 1u);
}

TEST(TTL, TypeAndClassText) {
  EXPECT_EQ(QtypeToString(TypeA), "A");
  EXPECT_EQ(QtypeToString(TypeAAAA), "AAAA");
  // Values without a known mnemonic fall back to plain decimal.
  EXPECT_EQ(QtypeToString(65280), "65280");
  EXPECT_EQ(QclassToString(ClassINET), "IN");
  EXPECT_EQ(QclassToString(1234), "1234");
}

TEST(TTL, FakeSOA) {
  const RR rr = FakeSOA(N("blocked.test."));
  EXPECT_EQ(rr.name, N("blocked.test."));
  EXPECT_EQ(rr.type, TypeSOA);
  EXPECT_EQ(rr.klass, ClassINET);
  // The record TTL is below the SOA minimum of 86400 checked further down, so GetNegativeTTL would
  // take 300 from such a record in the authority section.
  EXPECT_EQ(rr.ttl, 300u);
  auto soa = ParseSOA(rr);
  // Must be an ASSERT: the lines below dereference the parse result.
  ASSERT_TRUE(soa) << soa.error().Message();
  EXPECT_EQ(soa->ns, N("fake-ns.velkor.fake.root."));
  EXPECT_EQ(soa->mbox, N("fake-mbox.velkor.fake.root."));
  EXPECT_EQ(soa->serial, 2021110400u);
  EXPECT_EQ(soa->refresh, 1800u);
  EXPECT_EQ(soa->retry, 900u);
  EXPECT_EQ(soa->expire, 604800u);
  EXPECT_EQ(soa->minttl, 86400u);
}

}  // namespace
}  // namespace tarnwick::dns
