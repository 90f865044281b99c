/*
 * Checks how a Msg is read from wire bytes and written back: header bits, name compression,
 * refused input, size limits, copies, replies and EDNS lookup. Most tests build a message, by hand
 * with NewQuery and RawRR or from hex through Msg::Unpack, then pack it and compare bytes or
 * fields. expectRoundTrip is the shared check: it packs with compression off and on, and also
 * holds Len() to the packed size. Since Len() and the packers follow the compress field, tests set
 * that field before they measure or pack.
 */
#include "dns/msg.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "test_util.h"

namespace tarnwick::dns {
namespace {

using testutil::FromHex;
using testutil::MustPack;
using testutil::N;
using testutil::NameRdata;
using testutil::RawRR;
using testutil::ToHex;

// Packs m both ways and checks each unpacks to m again.
void expectRoundTrip(Msg m) {
  // m is taken by value, so switching its compress field here leaves the caller's message as it
  // was.
  for (bool compress : {false, true}) {
    m.compress = compress;
    auto wire = MustPack(m);
    auto back = Msg::Unpack(wire);
    ASSERT_TRUE(back) << back.error().Message();
    // The wire holds no record of this setting, so it is copied over before the two messages are
    // compared.
    back->compress = compress;
    EXPECT_EQ(*back, m) << "compress=" << compress;
    // Len() has to foretell the exact packed size, pointers included, not just an upper bound.
    EXPECT_EQ(m.Len(), wire.size()) << "compress=" << compress;
  }
}

TEST(MsgTest, UnpacksAndRepacksAQuery) {
  // The flags word 0100 sets only RD. The name is 01 'a' 04 'test' 00, followed by type 1 and
  // class 1.
  const auto wire = FromHex("1234 0100 0001 0000 0000 0000  01 61 04 74 65 73 74 00  0001 0001");
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->hdr.id, 0x1234);
  EXPECT_TRUE(m->hdr.recursion_desired);
  EXPECT_FALSE(m->hdr.response);
  ASSERT_EQ(m->question.size(), 1u);
  EXPECT_EQ(m->question[0].name.String(), "a.test.");
  EXPECT_EQ(m->question[0].qtype, TypeA);
  EXPECT_EQ(m->question[0].qclass, ClassINET);
  EXPECT_EQ(ToHex(MustPack(*m)), ToHex(wire));
  // Equality with the decoded message pins down what NewQuery fills in by itself: RD set, class
  // IN, one question and no records.
  EXPECT_EQ(*m, Msg::NewQuery(N("a.test"), TypeA, 0x1234));
}

TEST(MsgTest, EveryHeaderBitSurvives) {
  // Walks one set bit through the 16-bit flags word, the reserved bit included. The shift fills
  // the high byte and the cast keeps the low one: bit 9 gives 0x02 and 0x00, bit 3 gives 0x00 and
  // 0x08.
  for (int bit = 0; bit < 16; ++bit) {
    auto wire = FromHex("0000 0000 0000 0000 0000 0000");
    wire[0] = 0xAB;
    wire[2] = static_cast<std::uint8_t>((1 << bit) >> 8);
    wire[3] = static_cast<std::uint8_t>(1 << bit);
    auto m = Msg::Unpack(wire);
    ASSERT_TRUE(m);
    EXPECT_EQ(ToHex(MustPack(*m)), ToHex(wire)) << "bit " << bit;
  }
  // 7fcf is 0 1111 111 1 1 00 1111 in binary: QR clear, opcode 15, then AA, TC, RD, RA and the
  // reserved bit set, AD and CD clear, rcode 15.
  auto m = Msg::Unpack(FromHex("0001 7fcf 0000 0000 0000 0000"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->hdr.opcode, 15);
  EXPECT_EQ(m->hdr.rcode, 15);
  EXPECT_TRUE(m->hdr.zero);
  EXPECT_TRUE(m->hdr.recursion_available);
}

// A compressed response: owner pointers to the question, a CNAME whose target points into it.
TEST(MsgTest, DecompressesOwnersAndRdataNames) {
  // Pointer c010 means offset 16: the name starts at 12 and the label www takes 4 bytes, so it
  // lands on "test".
  const auto wire = FromHex(
      "0007 8180 0001 0002 0000 0000"
      "03 77 77 77 04 74 65 73 74 00 0001 0001"        // www.test. A IN     (name at 12)
      "c00c 0005 0001 0000003c 0006 03 63 64 6e c010"  // CNAME cdn.test.   (cdn at 43)
      "c026 0001 0001 0000003c 0004 c0000201");        // cdn.test. A 192.0.2.1
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Answer().size(), 2u);
  EXPECT_EQ(m->Answer()[0].name, N("www.test"));
  // Stored RDATA holds the name in full, 10 bytes where the wire had 6, so it can be read without
  // the message it came from.
  EXPECT_EQ(m->Answer()[0].rdata, Bytes(NameRdata("cdn.test")));
  EXPECT_EQ(m->Answer()[1].name, N("cdn.test"));
  auto addr = AAddr(m->Answer()[1]);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  // Our compressor finds the same pointers.
  m->compress = true;
  EXPECT_EQ(ToHex(MustPack(*m)), ToHex(wire));
  m->compress = false;
  auto plain = MustPack(*m);
  EXPECT_EQ(plain.size(), m->Len());
  // Writing the names out adds 8 bytes for each of the two owners and 4 for the CNAME target: 80
  // bytes against 60.
  EXPECT_GT(plain.size(), wire.size());
  expectRoundTrip(*m);
}

TEST(MsgTest, CompressionKeepsLetterCase) {
  Msg m = Msg::NewQuery(N("WWW.Example.Test"), TypeA, 9);
  m.hdr.response = true;
  m.Answer().push_back(NewA(N("www.example.test"), 60, {192, 0, 2, 1}));
  m.Answer().push_back(NewA(N("mail.Example.Test"), 60, {192, 0, 2, 2}));
  m.Answer().push_back(RawRR("Example.test", TypeNS, 60, NameRdata("ns.EXAMPLE.test")));
  m.Answer().push_back(RawRR("x.Example.Test", TypeMX, 60, [] {
    auto v = NameRdata("mail.Example.Test");
    // MX RDATA is a 16-bit preference, here 10, followed by the host name.
    v.insert(v.begin(), {0, 10});
    return v;
  }()));
  expectRoundTrip(m);
  // Suffixes that match byte for byte (Example.Test) are still shared.
  m.compress = false;
  std::size_t plain = m.Len();
  m.compress = true;
  EXPECT_LT(MustPack(m).size(), plain);
}

// Past 16 KiB names can no longer be pointed at, and past 128 remembered names the table is full;
// both must fall back to writing names out in full.
TEST(MsgTest, CompressionBeyondPointerRangeAndFullTable) {
  Msg m = Msg::NewQuery(N("q.example.test"), TypeTXT, 1);
  // Gives 600 different names, far more than the table holds. The TXT records alone need 300 * (2
  // + 10 + 60) = 21,600 bytes even when each owner is a pointer, so the message also outgrows the
  // pointer range.
  for (int i = 0; i < 300; ++i) {
    // Appended piece by piece: g++ 12 -O3 flags "literal" + std::string with a false -Wrestrict.
    std::string owner = "host";
    owner.append(std::to_string(i)).append(".example.test");
    std::string target = "t";
    target.append(std::to_string(i)).append(".example.test");
    m.Answer().push_back(RawRR(owner, TypeTXT, 1, std::vector<std::uint8_t>(60, 'x')));
    m.Answer().push_back(RawRR(owner, TypeCNAME, 1, NameRdata(target)));
  }
  m.compress = true;
  // A pointer has 14 bits for its offset, so 0x4000 is the first position it can't express.
  // Without this check, smaller test data could stop reaching that case unnoticed.
  ASSERT_GT(m.Len(), 0x4000u);
  expectRoundTrip(m);
}

// The target shares example.test with the question, so a compressor that touched SRV RDATA would
// have something to shorten and the size check would catch it.
TEST(MsgTest, DecompressOnlyTypesAreWrittenInFull) {
  Msg m = Msg::NewQuery(N("_sip._udp.example.test"), TypeSRV, 1);
  std::vector<std::uint8_t> srv = {0, 1, 0, 2, 0x13, 0xc4};  // priority, weight, port
  auto target = NameRdata("sip.example.test");
  srv.insert(srv.end(), target.begin(), target.end());
  m.Answer().push_back(RawRR("_sip._udp.example.test", TypeSRV, 60, srv));
  m.compress = true;
  auto wire = MustPack(m);
  // Owner compressed to a pointer (2 bytes), RDATA as it is.
  std::size_t rr_start = 12 + m.question[0].name.WireLen() + 4;
  // With these names the record starts at 12 + 24 + 4 = 40 and the message is 40 + 2 + 10 + 24 =
  // 76 bytes.
  ASSERT_EQ(wire.size(), rr_start + 2 + 10 + srv.size());
  EXPECT_EQ(wire[rr_start], 0xc0);
  EXPECT_EQ(std::vector<std::uint8_t>(wire.end() - static_cast<long>(srv.size()), wire.end()), srv);
  expectRoundTrip(m);
}

TEST(MsgTest, SrvWithCompressedTargetIsExpandedOnUnpack) {
  // Some servers compress SRV targets anyway; the pointer must not survive a repack.
  const auto wire = FromHex(
      "0001 8400 0001 0001 0000 0000"
      "01 73 04 74 65 73 74 00 0021 0001"
      "c00c 0021 0001 00000e10 0008 0000 0000 0035 c00c");
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  // On the wire the RDATA is 8 bytes, three 16-bit fields and a pointer. Stored it is 6 + 8 = 14,
  // because an offset means nothing outside the message it was read from.
  auto expect = std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x35};
  auto name = NameRdata("s.test");
  expect.insert(expect.end(), name.begin(), name.end());
  EXPECT_EQ(m->Answer()[0].rdata, Bytes(expect));
  expectRoundTrip(*m);
}

TEST(MsgTest, BadInputIsRefusedWithAnError) {
  struct Case {
    const char* what;
    const char* hex;
  };
  // Some cases need a bound tighter than the buffer's end. The CNAME with RDLENGTH 2 has a 3-byte
  // name and more bytes after it, so only the RDLENGTH shows the overrun. The looping name reads
  // label 'a' and then jumps back to its own start at 12. The lying counts declare 3 * 65535
  // records over 11 bytes of data.
  const Case cases[] = {
      {"empty", ""},
      {"short header", "0001 0100 0001 0000 0000"},
      {"count larger than the data", "0001 0100 0001 0000 0000 0000"},
      {"record counts that lie", "0001 0100 0000 ffff ffff ffff 00 0001 0001 00000000 0000"},
      {"question cut short", "0001 0100 0001 0000 0000 0000 01 61 00 0001"},
      {"label runs past the end", "0001 0100 0001 0000 0000 0000 05 61 62 00 0001 0001"},
      {"pointer to itself", "0001 0100 0001 0000 0000 0000 c00c 0001 0001"},
      {"pointer forward", "0001 0100 0001 0000 0000 0000 c00e 0001 0001 00"},
      {"pointer loop through labels", "0001 0100 0001 0000 0000 0000 01 61 c00c 0001 0001"},
      {"pointer past the end", "0001 0100 0001 0000 0000 0000 c0ff 0001 0001"},
      {"reserved label type 0x40", "0001 0100 0001 0000 0000 0000 41 61 00 0001 0001"},
      {"reserved label type 0x80", "0001 0100 0001 0000 0000 0000 81 61 00 0001 0001"},
      {"rdlength past the end", "0001 8100 0000 0001 0000 0000 00 0001 0001 00000000 0005 01020304"},
      {"record header cut short", "0001 8100 0000 0001 0000 0000 00 0001 0001 000000 00 00"},
      {"A of 3 bytes", "0001 8100 0000 0001 0000 0000 00 0001 0001 00000000 0003 010203"},
      {"AAAA of 15 bytes", "0001 8100 0000 0001 0000 0000 00 001c 0001 00000000 000f 000102030405060708090a0b0c0d0e"},
      {"CNAME with bytes after its name", "0001 8100 0000 0001 0000 0000 00 0005 0001 00000000 0004 01 61 00 ff"},
      {"CNAME name past its rdlength",
       "0001 8100 0000 0001 0000 0000 00 0005 0001 00000000 0002 01 61 00 0000 0000 0000 00 00"},
      {"SOA without its numbers", "0001 8100 0000 0001 0000 0000 00 0006 0001 00000000 0006 01 61 00 01 62 00"},
      {"MX without preference", "0001 8100 0000 0001 0000 0000 00 000f 0001 00000000 0001 00"},
      {"OPT option past its rdata", "0001 0000 0000 0000 0000 0001 00 0029 1000 00000000 0005 000a 0008 01"},
      {"NAPTR string past its rdata", "0001 8100 0000 0001 0000 0000 00 0023 0001 00000000 0006 0001 0001 05 61"},
  };
  for (const auto& c : cases) {
    auto m = Msg::Unpack(FromHex(c.hex));
    ASSERT_FALSE(m) << c.what;
    EXPECT_TRUE(m.error().Message().starts_with("dns: ")) << c.what << ": " << m.error().Message();
  }
}

// A question name of one 63-byte label, then three answers whose owners each add a label in
// front of the previous name through a pointer: 65, 129, 193 bytes, then 193 + 1 + last_label.
std::vector<std::uint8_t> pointerChain(std::uint8_t last_label) {
  // The counts declare one question and three answers, matching what is appended below.
  auto wire = FromHex("0001 8100 0001 0003 0000 0000");
  std::size_t prev = wire.size();
  wire.push_back(63);
  wire.insert(wire.end(), 63, 'a');
  wire.insert(wire.end(), {0, 0, 1, 0, 1});
  for (int i = 0; i < 3; ++i) {
    std::size_t here = wire.size();
    std::uint8_t len = i == 2 ? last_label : 63;
    wire.push_back(len);
    wire.insert(wire.end(), len, 'b');
    // The top two bits mark a pointer and the other 14 hold the offset, high bits first.
    wire.insert(wire.end(), {static_cast<std::uint8_t>(0xC0 | (prev >> 8)), static_cast<std::uint8_t>(prev)});
    wire.insert(wire.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 1});
    // The next owner must point at this one, not at the question, or the names would not grow from
    // step to step.
    prev = here;
  }
  return wire;
}

TEST(MsgTest, NamesOfUpTo255BytesThroughPointers) {
  // 193 + 1 + 61 = 255, the longest name allowed. The last owner occupies only 64 bytes on the
  // wire, so the limit has to be counted across pointers.
  auto ok = Msg::Unpack(pointerChain(61));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Answer()[2].name.WireLen(), 255u);
  expectRoundTrip(*ok);
  // One more byte in the label makes 256, which must be refused.
  auto bad = Msg::Unpack(pointerChain(62));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "dns: name longer than 255 bytes in record owner");
}

TEST(MsgTest, TrailingBytesAreIgnored) {
  auto wire = FromHex("1234 0100 0001 0000 0000 0000 01 61 00 0001 0001 dead beef");
  auto m = Msg::Unpack(wire);
  ASSERT_TRUE(m) << m.error().Message();
  // The header's counts decide where the message ends, not the buffer's length: 23 bytes in, 19
  // out.
  EXPECT_EQ(MustPack(*m).size(), wire.size() - 4);
}

TEST(MsgTest, EmptyRdataIsKeptForEveryType) {
  // Dynamic updates delete RRsets with class ANY and no RDATA.
  auto m =
      Msg::Unpack(FromHex("0001 2800 0001 0000 0002 0000 01 61 00 0006 0001"
                          "01 62 c00c 0001 00ff 00000000 0000"
                          "c00c 0005 00ff 00000000 0000"));
  // The second record is a CNAME, whose RDATA would otherwise have to hold a name. An RDLENGTH of
  // zero must pass the per-type checks that refuse a 3-byte A.
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Ns().size(), 2u);
  EXPECT_TRUE(m->Ns()[0].rdata.empty());
  // An A record without an address yields no value, so callers have to test the result before
  // using it.
  EXPECT_FALSE(AAddr(m->Ns()[0]));
  expectRoundTrip(*m);
}

TEST(MsgTest, PackUsesCallerBufferWhenItFits) {
  Msg m = Msg::NewQuery(N("a.test"), TypeA, 1);
  std::array<std::uint8_t, 512> big;
  std::array<std::uint8_t, 8> small;
  std::vector<std::uint8_t> spill;
  auto in_buf = m.PackTo(big, spill);
  ASSERT_TRUE(in_buf);
  // The result is a view into the caller's buffer, not a copy, and spill stays untouched.
  EXPECT_EQ(in_buf->data(), big.data());
  EXPECT_TRUE(spill.empty());
  // The query takes 12 + 8 + 4 = 24 bytes, too many for 8, so the bytes go to spill and the view
  // lasts only as long as spill keeps them.
  auto in_spill = m.PackTo(small, spill);
  ASSERT_TRUE(in_spill);
  EXPECT_EQ(in_spill->data(), spill.data());
  EXPECT_EQ(ToHex(*in_spill), ToHex(*in_buf));
}

TEST(MsgTest, PackRefusesMessagesOverTheLimit) {
  Msg m = Msg::NewQuery(N("a.test"), TypeA, 1);
  m.Answer().push_back(RawRR("a.test", TypeTXT, 0, std::vector<std::uint8_t>(65000, 'x')));
  m.Answer().push_back(RawRR("a.test", TypeTXT, 0, std::vector<std::uint8_t>(1000, 'y')));
  // Compression saves just 12 bytes here, 66,048 against 66,060, so both forms exceed the 65,535 a
  // message may have.
  for (bool compress : {false, true}) {
    m.compress = compress;
    auto r = m.Pack();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "dns: message too large to pack");
  }
}

TEST(MsgTest, CopyIsDeep) {
  Msg m = Msg::NewQuery(N("a.test"), TypeTXT, 1);
  m.Answer().push_back(RawRR("a.test", TypeTXT, 5, std::vector<std::uint8_t>(40, 'x')));
  Msg c = m.Copy();
  // Writes through the data pointer, so RDATA storage shared between the copies would show up in
  // m.
  c.Answer()[0].rdata.data()[0] = 'y';
  c.question[0].name = N("b.test");
  EXPECT_EQ(m.Answer()[0].rdata.data()[0], 'x');
  EXPECT_EQ(m.question[0].name, N("a.test"));
}

TEST(MsgTest, SetReplyFromQuery) {
  Msg q = Msg::NewQuery(N("a.test"), TypeAAAA, 77);
  q.hdr.checking_disabled = true;
  // A second question shows that a reply takes over only the first.
  q.question.push_back(Question{N("b.test"), TypeA, ClassINET});
  Msg r;
  // A stale rcode that SetRcode must overwrite.
  r.hdr.rcode = RcodeRefused;
  r.SetRcode(q, RcodeServerFailure);
  EXPECT_EQ(r.hdr.id, 77);
  EXPECT_TRUE(r.hdr.response);
  EXPECT_TRUE(r.hdr.recursion_desired);
  EXPECT_TRUE(r.hdr.checking_disabled);
  EXPECT_EQ(r.hdr.rcode, RcodeServerFailure);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0], q.question[0]);

  // RD and CD are copied for QUERY only.
  q.hdr.opcode = OpcodeNotify;
  Msg n;
  n.SetReply(q);
  // q still has RD and CD set, so the cleared flags below come from the opcode and not from the
  // query.
  EXPECT_EQ(n.hdr.opcode, OpcodeNotify);
  EXPECT_FALSE(n.hdr.recursion_desired);
  EXPECT_FALSE(n.hdr.checking_disabled);
  EXPECT_EQ(n.hdr.rcode, RcodeSuccess);

  Msg empty;
  empty.hdr.id = 5;
  Msg e;
  // With no question to copy, SetReply must not reach for the first one.
  e.SetReply(empty);
  EXPECT_TRUE(e.question.empty());
  EXPECT_EQ(e.hdr.id, 5);
}

TEST(MsgTest, LastOptIsTheEdnsRecord) {
  Msg m = Msg::NewQuery(N("a.test"), TypeA, 1);
  EXPECT_EQ(m.IsEdns0(), nullptr);
  m.Extra().push_back(NewOPT(1232));
  m.Extra().push_back(NewA(N("x.test"), 1, {1, 2, 3, 4}));
  m.Extra().push_back(NewOPT(4096, {}, true));
  m.Extra().push_back(NewA(N("y.test"), 1, {1, 2, 3, 4}));
  // The wanted OPT is at index 2, with another OPT before it and an A record after it, so neither
  // the first OPT nor the last record would do.
  const RR* opt = m.IsEdns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(OptUDPSize(*opt), 4096);
  EXPECT_TRUE(OptDo(*opt));
  // The pointer refers to the element in m's own list, not to a copy.
  EXPECT_EQ(opt, &m.Extra()[2]);
}

}  // namespace
}  // namespace tarnwick::dns
