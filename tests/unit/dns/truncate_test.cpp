#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dns/msg.h"
#include "test_util.h"

namespace tarnwick::dns {
namespace {

using testutil::MustPack;
using testutil::N;
using testutil::RawRR;

// A response for a long name with n A records, all owned by the question name.
Msg bigResponse(int n, std::string_view qname = "a-rather-long-label-for-padding.subdomain.example.test") {
  Msg m = Msg::NewQuery(N(qname), TypeA, 42);
  m.hdr.response = true;
  for (int i = 0; i < n; ++i) {
    m.Answer().push_back(NewA(N(qname), 60, {192, 0, 2, static_cast<std::uint8_t>(i)}));
  }
  return m;
}

std::size_t compressedLen(Msg m) {
  m.compress = true;
  return m.Len();
}

std::size_t plainLen(Msg m) {
  m.compress = false;
  return m.Len();
}

TEST(TruncateTest, FitsChangesNothing) {
  for (bool compress : {true, false}) {
    Msg m = bigResponse(3);
    m.compress = compress;
    m.hdr.truncated = true;  // a TC the upstream set stays
    Msg before = m;
    m.Truncate(512);
    EXPECT_EQ(m, before) << compress;
  }
}

TEST(TruncateTest, FitsOnlyCompressedGoesOutCompressedWithoutTC) {
  Msg m = bigResponse(12);
  ASSERT_GT(plainLen(m), 512u);
  ASSERT_LE(compressedLen(m), 512u);
  m.Truncate(512);
  EXPECT_TRUE(m.compress);
  EXPECT_FALSE(m.hdr.truncated);
  EXPECT_EQ(m.Answer().size(), 12u);
  EXPECT_LE(MustPack(m).size(), 512u);
}

TEST(TruncateTest, DropsWhatDoesNotFitEvenCompressed) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{512}}) {
    Msg m = bigResponse(60);
    m.Truncate(size);  // below 512 counts as 512
    EXPECT_TRUE(m.hdr.truncated);
    EXPECT_TRUE(m.compress);
    auto wire = MustPack(m);
    EXPECT_LE(wire.size(), 512u);
    ASSERT_LT(m.Answer().size(), 60u);
    // As many records as fit were kept: one more would not have fitted.
    Msg more = m;
    more.Answer().push_back(NewA(more.question[0].name, 60, {192, 0, 2, 255}));
    EXPECT_GT(MustPack(more).size(), 512u);
  }
}

TEST(TruncateTest, KeepsTheOptRecordAndHonoursItsSize) {
  Msg m = bigResponse(200);
  std::vector<EdnsOption> opts = {{10, std::vector<std::uint8_t>(8, 1)}};
  m.Extra().push_back(NewA(N("glue.test"), 60, {192, 0, 2, 7}));
  m.Extra().push_back(NewOPT(1232, opts));
  m.Truncate(1232);
  EXPECT_TRUE(m.hdr.truncated);
  auto wire = MustPack(m);
  EXPECT_LE(wire.size(), 1232u);
  EXPECT_GT(wire.size(), 1232u - 16 - 23);  // within one record of the limit
  ASSERT_FALSE(m.Extra().empty());
  EXPECT_EQ(m.Extra().back().type, TypeOPT);
  EXPECT_EQ(m.Extra().size(), 1u);  // the glue record went with the rest
}

TEST(TruncateTest, SectionsAreFilledInOrder) {
  // The answer fits, one authority record is too large, and the small additional record behind
  // it is dropped as well.
  Msg m = bigResponse(2);
  m.Ns().push_back(RawRR("example.test", TypeTXT, 60, std::vector<std::uint8_t>(600, 'x')));
  m.Extra().push_back(NewA(N("glue.test"), 60, {192, 0, 2, 7}));
  m.Truncate(512);
  EXPECT_EQ(m.Answer().size(), 2u);
  EXPECT_TRUE(m.Ns().empty());
  EXPECT_TRUE(m.Extra().empty());
  EXPECT_TRUE(m.hdr.truncated);
}

// A signature over owner's RRset of the covered type, its RDATA padded to len bytes.
RR rrsig(std::string_view owner, std::uint16_t covered, std::size_t len) {
  std::vector<std::uint8_t> rd(len, 0x5a);
  rd[0] = static_cast<std::uint8_t>(covered >> 8);
  rd[1] = static_cast<std::uint8_t>(covered);
  return RawRR(owner, 46, 60, rd);
}

// TC tells a client that the answer itself is incomplete: it is set when answer or authority
// records are left out, never for additional records alone, of which an RRset that does not fit
// goes whole.
TEST(TruncateTest, TCOnlyForAnswerOrAuthorityRecordsLeftOut) {
  struct Case {
    const char* what;
    std::function<void(Msg&)> fill;  // onto a response with two answer records
    bool tc;
    std::size_t answer, ns;
    std::vector<std::uint16_t> extra;  // the types kept, OPT included
  };
  const Case cases[] = {
      {"additional signatures left out",
       [](Msg& m) {
         m.Extra().push_back(NewA(N("ns.example.test"), 60, {192, 0, 2, 53}));
         for (std::uint16_t covered : {TypeA, TypeAAAA, TypeTXT})
           m.Extra().push_back(rrsig("ns.example.test", covered, 200));
       },
       false,
       2,
       0,
       {TypeA, 46, 46}},
      {"additional signatures left out, with EDNS0",
       [](Msg& m) {
         m.Extra().push_back(NewA(N("ns.example.test"), 60, {192, 0, 2, 53}));
         for (std::uint16_t covered : {TypeA, TypeAAAA, TypeTXT})
           m.Extra().push_back(rrsig("ns.example.test", covered, 180));
         m.Extra().push_back(NewOPT(512));
       },
       false,
       2,
       0,
       {TypeA, 46, 46, TypeOPT}},
      {"a TC the upstream set stays",
       [](Msg& m) {
         m.hdr.truncated = true;
         for (std::uint16_t covered : {TypeA, TypeAAAA, TypeTXT})
           m.Extra().push_back(rrsig("ns.example.test", covered, 200));
       },
       true,
       2,
       0,
       {46, 46}},
      {"an additional RRset cut in two goes whole",
       [](Msg& m) {
         m.Extra().push_back(NewA(N("ns1.example.test"), 60, {192, 0, 2, 53}));
         for (int i = 0; i < 5; ++i)
           m.Extra().push_back(RawRR("NS2.example.test", TypeTXT, 60, std::vector<std::uint8_t>(100, 'a' + i)));
         m.Extra()[3].name = N("ns2.example.test");  // letter case does not split an RRset
       },
       false,
       2,
       0,
       {TypeA}},
      {"signatures over other types are other RRsets",
       [](Msg& m) {
         m.Extra().push_back(rrsig("ns.example.test", TypeA, 100));
         for (int i = 0; i < 3; ++i) m.Extra().push_back(rrsig("ns.example.test", TypeAAAA, 150));
       },
       false,
       2,
       0,
       {46}},
      {"authority record left out",
       [](Msg& m) {
         m.Ns().push_back(RawRR("example.test", TypeTXT, 60, std::vector<std::uint8_t>(600, 'x')));
         m.Extra().push_back(NewA(N("glue.test"), 60, {192, 0, 2, 7}));
       },
       true,
       2,
       0,
       {}},
      {"answer records left out, with additional signatures",
       [](Msg& m) {
         for (int i = 0; i < 40; ++i)
           m.Answer().push_back(NewA(m.question[0].name, 60, {198, 51, 100, static_cast<std::uint8_t>(i)}));
         m.Extra().push_back(rrsig("ns.example.test", TypeA, 100));
       },
       true,
       30,
       0,
       {}},
  };
  for (const auto& tc : cases) {
    Msg m = bigResponse(2, "example.test");
    tc.fill(m);
    ASSERT_GT(plainLen(m), 512u) << tc.what;
    m.Truncate(512);
    EXPECT_EQ(m.hdr.truncated, tc.tc) << tc.what;
    EXPECT_EQ(m.Answer().size(), tc.answer) << tc.what;
    EXPECT_EQ(m.Ns().size(), tc.ns) << tc.what;
    std::vector<std::uint16_t> extra;
    for (const auto& rr : m.Extra()) extra.push_back(rr.type);
    EXPECT_EQ(extra, tc.extra) << tc.what;
    EXPECT_LE(MustPack(m).size(), 512u) << tc.what;
  }
}

TEST(TruncateTest, TsigMessagesAreLeftAlone) {
  Msg m = bigResponse(60);
  m.Extra().push_back(RawRR("key.test", TypeTSIG, 0, std::vector<std::uint8_t>(30, 0)));
  Msg before = m;
  m.Truncate(512);
  EXPECT_EQ(m, before);
}

TEST(TruncateTest, HeaderAndQuestionAreAlwaysKept) {
  Msg m = bigResponse(1);
  m.Extra().push_back(NewOPT(512, std::vector<EdnsOption>{{65001, std::vector<std::uint8_t>(520, 0)}}));
  m.Truncate(512);
  EXPECT_EQ(m.question.size(), 1u);
  EXPECT_TRUE(m.Answer().empty());
  EXPECT_TRUE(m.hdr.truncated);
  ASSERT_EQ(m.Extra().size(), 1u);
  EXPECT_EQ(m.Extra()[0].type, TypeOPT);
}

}  // namespace
}  // namespace tarnwick::dns
