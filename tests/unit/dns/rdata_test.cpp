/*
 * Checks the helpers that build and read typed RDATA (SOA, OPT, A and AAAA) and the tables between
 * numbers and mnemonics. Records are built with the New functions or, when they must be malformed,
 * with RawRR or by replacing the RDATA. SOA and OPT records also go through a packed message to
 * show that their values survive the wire.
 */
#include <gtest/gtest.h>

#include "dns/msg.h"
#include "test_util.h"

namespace tarnwick::dns {
namespace {

using testutil::FromHex;
using testutil::MustPack;
using testutil::N;
using testutil::NameRdata;
using testutil::RawRR;

TEST(RdataTest, SoaBuildsParsesAndCompresses) {
  // The two names spell Example differently, so the comparisons also cover letter case.
  SOA soa{N("ns.Example.test"), N("hostmaster.example.test"), 2021110400, 1800, 900, 604800, 86400};
  RR rr = NewSOA(N("example.test"), 300, soa);
  EXPECT_EQ(rr.type, TypeSOA);
  EXPECT_EQ(rr.klass, ClassINET);
  auto back = ParseSOA(rr);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, soa);

  Msg m = Msg::NewQuery(N("x.example.test"), TypeA, 3);
  m.Ns().push_back(rr);
  // The check at the end compares with the size the message would have with its RDATA in full: 16
  // + 12 + 4 for the question and header, 2 + 10 for the record head, 62 of RDATA, 106 in all.
  m.compress = true;
  auto wire = MustPack(m);
  auto un = Msg::Unpack(wire);
  ASSERT_TRUE(un);
  ASSERT_EQ(un->Ns().size(), 1u);
  EXPECT_EQ(ParseSOA(un->Ns()[0]).value(), soa);
  // The rdata names were compressed: the packed SOA is shorter than its stored RDATA + header.
  EXPECT_LT(wire.size(), m.question[0].name.WireLen() + 16 + 2 + 10 + rr.rdata.size());
}

TEST(RdataTest, MalformedSoaIsAnError) {
  // In order: no data, one name and nothing more, a byte left over after the five counters, and a
  // first length byte 0x4e whose top bits 01 are no valid label type. ParseSOA has to use up the
  // RDATA exactly.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      NameRdata("ns.test"),
      FromHex("026e7300 00 0000000100000002000000030000000400000005 ff"),
      FromHex("4e7300 00 0000000100000002000000030000000400000005")};
  for (const auto& rd : bad) EXPECT_FALSE(ParseSOA(RawRR("t", TypeSOA, 0, rd)));
  EXPECT_FALSE(ParseSOA(RawRR("t", TypeTXT, 0, {})));
}

TEST(RdataTest, OptOptionsAndFlags) {
  // The last option has no data and must still come back as an entry of its own.
  std::vector<EdnsOption> opts = {{8, {0, 1, 24, 0, 192, 0, 2}}, {10, std::vector<std::uint8_t>(8, 0xab)}, {12, {}}};
  RR opt = NewOPT(1232, opts, true);
  EXPECT_TRUE(opt.name.IsRoot());
  EXPECT_EQ(OptUDPSize(opt), 1232);
  EXPECT_TRUE(OptDo(opt));
  EXPECT_EQ(OptVersion(opt), 0);
  EXPECT_EQ(OptOptions(opt).value(), opts);

  // Extended rcode and version live in the TTL as sent and are read from it.
  Msg m;
  m.Extra().push_back(opt);
  // Byte by byte: 01 is the extended rcode, 02 the version, and 8000 the flags with DO set.
  m.Extra().back().ttl = 0x01028000;
  auto back = Msg::Unpack(MustPack(m));
  ASSERT_TRUE(back);
  const RR* o = back->IsEdns0();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->ttl, 0x01028000u);
  EXPECT_EQ(OptExtendedRcode(*o), 1);
  EXPECT_EQ(OptVersion(*o), 2);
  EXPECT_EQ(OptOptions(*o).value(), opts);

  RR broken = opt;
  // The option claims 8 bytes of data but only 2 follow.
  broken.rdata = Bytes(FromHex("000a 0008 0102"));
  EXPECT_FALSE(OptOptions(broken));
}

TEST(RdataTest, AddressAccessChecksTypeAndLength) {
  RR a = NewA(N("a.test"), 5, {10, 0, 0, 1});
  RR aaaa = NewAAAA(N("a.test"), 5, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(AAddr(a).value(), (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(AAAAAddr(aaaa).value()[15], 1);
  EXPECT_FALSE(AAddr(aaaa));
  EXPECT_FALSE(AAAAAddr(a));
  // Unpack refuses an A of 3 bytes, but a record built by hand can have one, so AAddr checks the
  // length itself.
  EXPECT_FALSE(AAddr(RawRR("a.test", TypeA, 0, {1, 2, 3})));
}

TEST(TablesTest, Mnemonics) {
  struct Case {
    std::uint16_t num;
    const char* name;
  };
  const Case types[] = {{1, "A"},      {28, "AAAA"},   {41, "OPT"},  {64, "SVCB"},  {65, "HTTPS"},
                        {251, "IXFR"}, {252, "AXFR"},  {255, "ANY"}, {256, "URI"},  {257, "CAA"},
                        {32768, "TA"}, {32769, "DLV"}, {99, "SPF"},  {250, "TSIG"}, {23, "NSAP-PTR"}};
  for (const auto& c : types) {
    ASSERT_NE(TypeToString(c.num), nullptr) << c.num;
    EXPECT_STREQ(TypeToString(c.num), c.name);
    EXPECT_EQ(StringToType(c.name), c.num);
  }
  // Numbers without a mnemonic give a null pointer, which callers must test before printing.
  EXPECT_EQ(TypeToString(0), nullptr);
  EXPECT_EQ(TypeToString(54), nullptr);
  EXPECT_EQ(TypeToString(65280), nullptr);
  EXPECT_EQ(StringToType("aaaa"), TypeAAAA);
  // The numeric form works in one direction only: 65280 is parsed from TYPE65280, yet TypeToString
  // has no name for it.
  EXPECT_EQ(StringToType("TYPE65280"), 65280);
  // 65536 does not fit in 16 bits and must be refused, not wrapped to 0.
  EXPECT_EQ(StringToType("TYPE65536"), std::nullopt);
  EXPECT_EQ(StringToType("BOGUS"), std::nullopt);

  EXPECT_STREQ(ClassToString(1), "IN");
  EXPECT_STREQ(ClassToString(3), "CH");
  EXPECT_STREQ(ClassToString(4), "HS");
  EXPECT_STREQ(ClassToString(254), "NONE");
  EXPECT_STREQ(ClassToString(255), "ANY");
  EXPECT_EQ(ClassToString(2), nullptr);

  EXPECT_STREQ(RcodeToString(0), "NOERROR");
  EXPECT_STREQ(RcodeToString(2), "SERVFAIL");
  EXPECT_STREQ(RcodeToString(3), "NXDOMAIN");
  // The header's rcode field ends at 15, so the table also covers values that need the extended
  // bits from the OPT.
  EXPECT_STREQ(RcodeToString(16), "BADVERS");
  EXPECT_EQ(RcodeToString(12), nullptr);
}

}  // namespace
}  // namespace tarnwick::dns
