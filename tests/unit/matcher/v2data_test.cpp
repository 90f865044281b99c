/*
 * Checks that geosite and geoip lists are decoded correctly from protobuf bytes. Most inputs come
 * from the encode helpers, which nest strings from the inside out: domains or CIDRs go into an
 * entry, and entries go into a list. The malformed and unusual cases add raw bytes. A test passes
 * such a string to Decode, checks the result before dereferencing it, and reads the records
 * through entry() and then domain() or cidr(). Broken input has to come back as an error with a
 * message, even when the fault sits deep inside a nested record.
 */
#include "matcher/v2data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::matcher::v2data {
namespace {

namespace enc = encode;

TEST(V2Data, DecodesGeoSiteRecordsInFileOrder) {
  const std::string file = enc::GeoSiteList({
      enc::GeoSite("CN", {enc::Domain(Domain_Domain, "baidu.com"), enc::Domain(Domain_Full, "a.qq.com", {"ads"}),
                          enc::Domain(Domain_Regex, "^x$", {"cn", "!cn"})}),
      enc::GeoSite("EMPTY", {}),
  });
  auto list = GeoSiteList::Decode(file);
  ASSERT_TRUE(list) << list.error().Message();
  const auto& e = (*list)->entry();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].country_code(), "CN");
  EXPECT_EQ(e[0].domain_size(), 3u);
  auto d = e[0].domain();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].type, Domain_Domain);
  EXPECT_EQ(d[0].value, "baidu.com");
  EXPECT_TRUE(d[0].attribute.empty());
  EXPECT_EQ(d[1].type, Domain_Full);
  ASSERT_EQ(d[1].attribute.size(), 1u);
  EXPECT_EQ(d[1].attribute[0].key, "ads");
  EXPECT_TRUE(d[1].attribute[0].bool_value);
  ASSERT_EQ(d[2].attribute.size(), 2u);
  EXPECT_EQ(d[2].attribute[1].key, "!cn");
  EXPECT_EQ(e[1].country_code(), "EMPTY");
  EXPECT_TRUE(e[1].domain().empty());
}

TEST(V2Data, Proto3Rules) {
  // No type field: Plain. An out-of-range type stays a number. A repeated singular field takes
  // its last value. Unknown fields of every wire type are skipped, groups included.
  const std::string unknown = enc::Varint(9, 5) + std::string("\x51", 1) + std::string(8, 'x') +  // fixed64 #10
                              std::string("\x5d", 1) + std::string(4, 'y') +                      // fixed32 #11
                              std::string("\x63\x68\x01\x64", 4) +                                // group #12 {13: 1}
                              enc::Bytes(15, "junk");
  // A tag byte is the field number times 8 plus the wire type, so 0x51 above is 10 * 8 + 1. The
  // unknown fields use numbers 9 to 15, clear of the fields 1 to 3 used here, so the same block
  // can be spliced in at every level.
  const std::string dom = enc::Bytes(2, "first") + enc::Bytes(2, "plain.example") + unknown;
  // The type goes 7, 1, 7. A decoder that dropped out-of-range numbers would stay at 1 here.
  const std::string typed = enc::Varint(1, 7) + enc::Bytes(2, "seven") + enc::Varint(1, 1) + enc::Varint(1, 7);
  const std::string attr =
      enc::Bytes(2, "x") + enc::Bytes(3, enc::Bytes(1, "k") + enc::Varint(2, 1) + enc::Varint(3, 42));
  // Field 1 is singular, so NEW replaces OLD although domains lie between them. Field 2 is
  // repeated, so its three domains add up in file order, undisturbed by the unknown fields between
  // them.
  const std::string site = enc::Bytes(1, "OLD") + enc::Bytes(2, dom) + unknown + enc::Bytes(2, typed) +
                           enc::Bytes(2, attr) + enc::Bytes(1, "NEW");
  auto list = GeoSiteList::Decode(enc::Bytes(1, site) + unknown);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ((*list)->entry().size(), 1u);
  const auto& gs = (*list)->entry()[0];
  EXPECT_EQ(gs.country_code(), "NEW");
  auto d = gs.domain();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].type, Domain_Plain);
  EXPECT_EQ(d[0].value, "plain.example");
  EXPECT_EQ(d[1].type, 7);
  ASSERT_EQ(d[2].attribute.size(), 1u);
  EXPECT_EQ(d[2].attribute[0].key, "k");
  EXPECT_TRUE(d[2].attribute[0].has_int_value);
  EXPECT_FALSE(d[2].attribute[0].has_bool_value) << "the later member of the one-of counts";
  EXPECT_EQ(d[2].attribute[0].int_value, 42);

  // A negative enum number (a 10-byte varint) is kept as that number.
  auto neg = GeoSiteList::Decode(enc::GeoSiteList({enc::GeoSite("N", {enc::Domain(-1, "n")})}));
  ASSERT_TRUE(neg);
  EXPECT_EQ((*neg)->entry()[0].domain()[0].type, -1);
}

TEST(V2Data, DecodesGeoIP) {
  // The length is given because the address contains zero bytes; as a plain C string it would end
  // after 0x7f.
  const std::string v4("\x7f\x00\x00\x00", 4);
  const std::string v6(16, '\0');
  // The extra field 3 on the second CIDR must not disturb its ip or prefix.
  auto list = GeoIPList::Decode(enc::GeoIPList({
      enc::GeoIP("TEST", {enc::CIDR(v4, 8), enc::CIDR(v6, 0) + enc::Varint(3, 1)}),
  }));
  ASSERT_TRUE(list) << list.error().Message();
  const auto c = (*list)->entry()[0].cidr();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].ip, v4);
  EXPECT_EQ(c[0].prefix, 8u);
  EXPECT_EQ(c[1].ip.size(), 16u);
  EXPECT_EQ(c[1].prefix, 0u) << "absent prefix is 0";

  // The v2fly test file, byte for byte.
  const unsigned char real[] = {0x0a, 0x10, 0x0a, 0x04, 0x54, 0x45, 0x53, 0x54, 0x12,
                                0x08, 0x0a, 0x04, 0x7f, 0x00, 0x00, 0x00, 0x10, 0x08};
  auto t = GeoIPList::Decode(std::string(reinterpret_cast<const char*>(real), sizeof real));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->entry()[0].country_code(), "TEST");
  EXPECT_EQ((*t)->entry()[0].cidr()[0].prefix, 8u);
}

// A successful result does not promise a record, so code that needs one must also check entry().
TEST(V2Data, EmptyFileIsAnEmptyList) {
  auto s = GeoSiteList::Decode("");
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->entry().empty());
  auto i = GeoIPList::Decode("");
  ASSERT_TRUE(i);
  EXPECT_TRUE((*i)->entry().empty());
}

TEST(V2Data, RejectsMalformedFiles) {
  // A valid file, so that cutting its last byte is the one fault in the first case.
  const std::string good = enc::GeoSiteList({enc::GeoSite("CN", {enc::Domain(Domain_Domain, "a.cn")})});
  struct Case {
    const char* what;
    std::string data;
  };
  // Explicit lengths keep zero bytes in the data. Each raw case breaks one rule: in "length beyond
  // the end" the record claims 5 bytes and 2 follow, and in "mismatched group end" group 1 is
  // opened but group 2 is closed. The malformed nested record has correct outer lengths, so the
  // fault shows only when the domain itself is parsed.
  const Case cases[] = {
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"truncated in a varint", std::string("\x0a\x80", 2)},
      {"length beyond the end", std::string("\x0a\x05\x0a\x01", 4)},
      {"field number 0", std::string("\x02\x00", 2)},
      {"wire type 7", std::string("\x0f", 1)},
      {"stray end of group", std::string("\x0c", 1)},
      {"unterminated group", std::string("\x0b\x08\x01", 3)},
      {"mismatched group end", std::string("\x0b\x14", 2)},
      {"varint of 11 bytes", std::string("\x08") + std::string(10, '\xff') + std::string("\x01", 1)},
      {"invalid UTF-8 in a category", enc::GeoSiteList({enc::GeoSite("C\xff", {})})},
      {"invalid UTF-8 in a value", enc::GeoSiteList({enc::GeoSite("CN", {enc::Domain(2, "a\xc0\xaf")})})},
      {"invalid UTF-8 in an attribute key",
       enc::GeoSiteList({enc::GeoSite("CN", {enc::Domain(2, "a", {"\xed\xa0\x80"})})})},
      {"malformed nested record", enc::GeoSiteList({enc::GeoSite("CN", {std::string("\x12\x09x", 3)})})},
  };
  for (const auto& tc : cases) {
    auto r = GeoSiteList::Decode(tc.data);
    EXPECT_FALSE(r) << tc.what;
    // error() is read only on failure; a case that wrongly decodes is reported above and the loop
    // goes on.
    if (!r) {
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
  // The ip field is bytes, not a string: any content is fine there, but the tag must be UTF-8.
  EXPECT_TRUE(GeoIPList::Decode(enc::GeoIPList({enc::GeoIP("X", {enc::CIDR("\xff\xfe", 1)})})));
  EXPECT_FALSE(GeoIPList::Decode(enc::GeoIPList({enc::GeoIP("\x80", {})})));
  // The ip claims 16 bytes and none follow, though the lengths around it are right.
  EXPECT_FALSE(GeoIPList::Decode(enc::GeoIPList({enc::GeoIP("X", {std::string("\x0a\x10", 2)})})));
}

TEST(V2Data, UTF8) {
  // The valid rows end at the highest code point, and f4 90 80 80 is the first sequence past it.
  // The last four rows are a lone continuation byte, two sequences cut short, and a lead byte
  // followed by a non-continuation byte.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},           // é
      {"\xe4\xb8\xad", true},       // 中
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},
      {"\xc3", false},
      {"\xe4\xb8", false},
      {"\xc3\x28", false},
  };
  // PrintToString escapes the raw bytes, which keeps a failure message readable.
  for (const auto& [s, ok] : cases) EXPECT_EQ(ValidUTF8(s), ok) << testing::PrintToString(s);
}

}  // namespace
}  // namespace tarnwick::matcher::v2data
