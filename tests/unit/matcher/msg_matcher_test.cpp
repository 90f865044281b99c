/*
 * Checks three matchers that read DNS messages: by question name, by question type, and by the
 * addresses in a response's answer section. The tables hand messages built by the small helpers
 * straight to MatchMsg; a few checks then go through Match with a query context, run to its end by
 * RunSync. The address matcher can fail as well as say no, so its result is tested for an error
 * before its value is read.
 */
#include "matcher/msg_matcher.h"

#include <gtest/gtest.h>

#include "support/chain.h"

namespace tarnwick::matcher::msg_matcher {
namespace {

using testsupport::RunSync;

dns::Name name(std::string_view s) {
  auto n = dns::Name::FromText(s);
  EXPECT_TRUE(n) << s;
  return n ? *n : dns::Name();
}

dns::Msg query(std::initializer_list<dns::Question> qs) {
  dns::Msg m;
  m.question = qs;
  return m;
}

TEST(NameText, SameAsThePresentationForm) {
  for (std::string_view s : {".", "a.", "Example.COM.", "a\\.b.test.", "\\000\\255x.test.", "a\\\"b\\(\\)\\;\\@\\$.",
                             "sp\\032ace.test.", "back\\\\slash."}) {
    const dns::Name n = name(s);
    char buf[kMaxNameText];
    EXPECT_EQ(NameText(n, buf), n.String()) << s;
  }
  // The longest name with every byte escaped still fits.
  auto n = dns::Name::FromWireUnchecked([&] {
    // Three labels of 63 bytes and one of 61 take 3 * 64 + 62 = 254 bytes with their length bytes,
    // and the closing zero makes 255, the longest a wire name may be. The byte 1 is unprintable,
    // so in text it takes four characters.
    std::string w;
    for (int i = 0; i < 4; ++i) {
      const std::size_t len = i < 3 ? 63 : 61;
      w.push_back(static_cast<char>(len));
      w.append(len, '\x01');
    }
    w.push_back('\0');
    return w;
  }());
  ASSERT_EQ(n.WireLen(), 255u);
  char buf[kMaxNameText];
  EXPECT_EQ(NameText(n, buf), n.String());
}

TEST(QNameMatcher, Questions) {
  auto dm = domain::NewMixMatcher<domain::NoValue>();
  ASSERT_FALSE(dm->Add("full:example.com", {}));
  ASSERT_FALSE(dm->Add("domain:blocked.test", {}));
  ASSERT_FALSE(dm->Add("regexp:^ads[0-9]\\.", {}));
  const auto m = NewQNameMatcher(dm);
  struct Case {
    // An initializer_list only points at its elements. The braces that fill the array below keep
    // them alive as long as the array; a list assigned later would dangle.
    std::initializer_list<dns::Question> qs;
    bool want;
  };
  // A full rule takes the one name and not www below it, a domain rule takes names below it too,
  // and letter case does not count. The regexp is anchored at the start, so ads1.other matches by
  // its first five characters.
  const Case cases[] = {
      {{{name("Example.COM."), dns::TypeA}}, true},
      {{{name("www.example.com."), dns::TypeA}}, false},
      {{{name("x.Blocked.Test."), dns::TypeAAAA}}, true},
      {{{name("ads1.other."), dns::TypeA}}, true},
      {{{name("other.test."), dns::TypeA}, {name("a.blocked.test."), dns::TypeA}}, true},  // any question
      {{{name("other.test."), dns::TypeA}}, false},
      {{{dns::Name(), dns::TypeNS}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const dns::Msg q = query(c.qs);
    EXPECT_EQ(m->MatchMsg(q), c.want) << (q.question.empty() ? "(none)" : q.question.front().name.String());
  }
  auto ctx = testsupport::NewQueryContext("a.blocked.test.", dns::TypeMX);
  EXPECT_TRUE(*RunSync(m->Match(base::Cancellation::Background(), *ctx)));
  ctx = testsupport::NewQueryContext("a.test.", dns::TypeMX);
  EXPECT_FALSE(*RunSync(m->Match(base::Cancellation::Background(), *ctx)));
}

TEST(QTypeMatcher, Questions) {
  const auto m = NewQTypeMatcher(elem::NewIntMatcher({dns::TypeA, dns::TypeAAAA}));
  const dns::Name n = name("a.test.");
  struct Case {
    std::initializer_list<dns::Question> qs;
    bool want;
  };
  const Case cases[] = {
      {{{n, dns::TypeAAAA}}, true},
      {{{n, dns::TypeHTTPS}}, false},
      {{{n, dns::TypeA, dns::ClassCHAOS}}, true},  // the class is not looked at
      {{{n, dns::TypeMX}, {n, dns::TypeA}}, true},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m->MatchMsg(query(c.qs)), c.want);
  auto ctx = testsupport::NewQueryContext("a.test.", dns::TypeAAAA);
  EXPECT_TRUE(*RunSync(m->Match(base::Cancellation::Background(), *ctx)));

  // Negative values are legal members, and 0 gets no special meaning: neither this set nor the
  // empty one below matches it.
  const elem::IntMatcher s{1, 28, -5};
  EXPECT_TRUE(s.Match(-5));
  EXPECT_FALSE(s.Match(0));
  const std::vector<int> none;
  EXPECT_FALSE(elem::NewIntMatcher(none)->Match(0));
}

dns::RR a(std::string_view ip) {
  const auto p = netlist::ParseIP(ip);
  EXPECT_TRUE(p);
  std::array<std::uint8_t, 4> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(p->ip[1] >> (24 - 8 * i));
  return dns::NewA(name("a.test."), 60, b);
}

dns::RR aaaa(std::string_view ip) {
  const auto p = netlist::ParseIP(ip);
  EXPECT_TRUE(p);
  std::array<std::uint8_t, 16> b{};
  // The address is two 64-bit words, i / 8 picking the word: byte 0 of 2001:db8::1 is word 0
  // shifted by 56, 0x20, and byte 15 is word 1 shifted by 0, 1.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(p->ip[i / 8] >> (56 - 8 * (i % 8)));
  return dns::NewAAAA(name("a.test."), 60, b);
}

dns::RR cname() {
  dns::RR rr;
  rr.name = name("a.test.");
  rr.type = dns::TypeCNAME;
  const dns::Name target = name("b.test.");
  const std::string_view w = target.Wire();
  rr.rdata.assign({reinterpret_cast<const std::uint8_t*>(w.data()), w.size()});
  return rr;
}

TEST(AAAAAIPMatcher, AnswerSection) {
  auto list = netlist::NewList();
  ASSERT_FALSE(netlist::LoadFromText(*list, "192.0.2.0/24"));
  ASSERT_FALSE(netlist::LoadFromText(*list, "2001:db8::/32"));
  // Lookups need a sorted list; without this call they end in ErrNotSorted, as the next test
  // shows.
  list->Sort();
  const auto m = NewAAAAAIPMatcher(list);

  struct Case {
    std::string_view what;
    std::vector<dns::RR> answer, extra;
    bool want;
  };
  dns::RR emptyA;
  emptyA.type = dns::TypeA;
  dns::RR shortAAAA = aaaa("2001:db8::1");
  shortAAAA.rdata.assign(std::vector<std::uint8_t>(5, 1));
  const Case cases[] = {
      {"CNAME then A inside", {cname(), a("192.0.2.7")}, {}, true},
      {"only CNAME", {cname()}, {}, false},
      {"outside, inside only in additional", {a("198.51.100.1")}, {a("192.0.2.1")}, false},
      {"first outside, second inside", {a("198.51.100.1"), a("192.0.2.200")}, {}, true},
      {"AAAA inside", {aaaa("2001:db8:1::1")}, {}, true},
      {"AAAA holding a mapped IPv4 address", {aaaa("::ffff:192.0.2.9")}, {}, true},
      {"AAAA outside", {aaaa("2001:db9::1")}, {}, false},
      {"no answer", {}, {}, false},
      {"a hit before a bad record ends the walk", {a("192.0.2.1"), emptyA}, {}, true},
  };
  for (const auto& c : cases) {
    dns::Msg r;
    r.Answer() = c.answer;
    r.Extra() = c.extra;
    auto got = m->MatchMsg(r);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.what;
  }

  // Records whose data is no address are passed on and fail in the list.
  for (const dns::RR& bad : {emptyA, shortAAAA}) {
    dns::Msg r;
    // The bad record stands between a miss and a hit: the walk gets past the first address, and
    // the error wins over the match that would have followed.
    r.Answer() = {a("198.51.100.1"), bad, a("192.0.2.1")};
    auto got = m->MatchMsg(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), netlist::ErrInvalidIP());
  }

  // Through the query context: the response is what counts, and no response is no match.
  auto ctx = testsupport::NewQueryContext("a.test.", dns::TypeA);
  EXPECT_FALSE(*RunSync(m->Match(base::Cancellation::Background(), *ctx)));
  auto resp = std::make_shared<dns::Msg>();
  resp->Answer() = {a("192.0.2.3")};
  ctx->SetResponse(resp, core::ContextStatus::Responded);
  EXPECT_TRUE(*RunSync(m->Match(base::Cancellation::Background(), *ctx)));
}

TEST(AAAAAIPMatcher, UnsortedList) {
  auto list = netlist::NewList();
  ASSERT_FALSE(netlist::LoadFromText(*list, "192.0.2.0/24"));
  const auto m = NewAAAAAIPMatcher(list);
  dns::Msg r;
  r.Answer() = {cname(), a("198.51.100.1")};
  auto got = m->MatchMsg(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), netlist::ErrNotSorted());
  // Without an address record the list is not consulted, so the missing Sort goes unnoticed and
  // the result is a plain no.
  r.Answer() = {cname()};
  got = m->MatchMsg(r);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace tarnwick::matcher::msg_matcher
