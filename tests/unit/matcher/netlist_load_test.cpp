/*
 * Builds geoip files and text lists in a temporary directory, loads them by path or path:tag,
 * sorts the list and looks addresses up in it. Loading appends to the list and keeps what was read
 * before a failure, so counts taken before sorting show what a load brought in. The last test does
 * the same with real files and is skipped when they are absent.
 */
#include "matcher/netlist_load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/geo.h"

namespace tarnwick::matcher::netlist {
namespace {

using testsupport::TempDir;
using testsupport::V4;
using testsupport::enc::CIDR;
using testsupport::enc::GeoIP;
using testsupport::enc::GeoIPList;

// A lookup error, such as that of an unsorted list, fails the test and reads as false, so callers
// sort first.
bool in(const List& l, const std::string& text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip) << text;
  auto r = l.Contains(ip->ip);
  EXPECT_TRUE(r) << text;
  return r && *r;
}

// The bytes not given stay zero: {0x24, 0x0e} becomes 240e::. At most 16 may be given, since s is
// written without a bounds check.
std::string v6(std::initializer_list<unsigned char> head) {
  std::string s(16, '\0');
  std::size_t i = 0;
  for (auto b : head) s[i++] = static_cast<char>(b);
  return s;
}

TEST(IPLoad, GeoIPGroups) {
  TempDir dir;
  const std::string path =
      dir.Write("geoip.dat", GeoIPList({
                                 GeoIP("CN", {CIDR(V4(114, 114, 0, 0), 15), CIDR(v6({0x24, 0x0e}), 21)}),
                                 GeoIP("ALL4", {CIDR(V4(9, 9, 9, 9), 0)}),        // prefix 0 covers IPv4
                                 GeoIP("ALL", {CIDR(std::string(16, '\0'), 0)}),  // ::/0 covers everything
                                 GeoIP("WIDE", {CIDR(V4(10, 1, 2, 3), 40)}),      // beyond 32: one address
                                 GeoIP("BAD", {CIDR(V4(1, 2, 3, 4), 32), CIDR("\x01\x02\x03", 24)}),
                                 GeoIP("cn", {CIDR(V4(1, 1, 1, 1), 32)}),  // a later duplicate tag
                             }));
  struct Case {
    std::string tag;
    std::vector<std::string> hit, miss;
  };
  const Case cases[] = {
      {"cn", {"114.114.114.114", "114.115.255.255", "240e::1", "::ffff:114.114.0.1"}, {"114.116.0.0", "1.1.1.1"}},
      {"ALL4", {"0.0.0.0", "255.255.255.255"}, {"2001:db8::1"}},
      {"all", {"8.8.8.8", "2001:db8::1"}, {}},
      {"wide", {"10.1.2.3"}, {"10.1.2.4"}},
  };
  for (const auto& tc : cases) {
    List l;
    ASSERT_TRUE(LoadFromFile(l, path + ":" + tc.tag).Ok()) << tc.tag;
    l.Sort();
    for (const auto& a : tc.hit) EXPECT_TRUE(in(l, a)) << tc.tag << " " << a;
    for (const auto& a : tc.miss) EXPECT_FALSE(in(l, a)) << tc.tag << " " << a;
  }

  List l;
  // cn adds its two networks, bad adds one before its second fails, and all is not reached, since
  // the first failure ends the batch: 2 + 1 = 3, where loading on would give 4.
  const std::vector<std::string> bad = {path + ":cn", path + ":bad", path + ":all"};
  EXPECT_EQ(BatchLoadFromFiles(l, bad).Message(),
            "failed to load ip file " + path + ":bad: invalid data ip at index #1, invalid ip");
  EXPECT_EQ(l.Len(), 3u) << "networks before the failure stay";
  EXPECT_FALSE(l.Sorted());

  List m;
  EXPECT_EQ(LoadFromFile(m, path + ":xx").Message(), "can not find tag xx in " + path);
  // The whole text after the colon is the tag; no part is split off at the @.
  EXPECT_EQ(LoadFromFile(m, path + ":cn@x").Message(), "can not find tag cn@x in " + path);
  auto err = LoadFromDAT(m, dir.Path("missing.dat"), "cn");
  EXPECT_TRUE(err.Message().starts_with("open ")) << err.Message();
  const std::string broken = dir.Write("broken.dat", std::string("\x0a\x7f", 2));
  EXPECT_TRUE(LoadFromFile(m, broken + ":cn").Message().starts_with("geo data: "));
}

TEST(IPLoad, TextListsByPath) {
  TempDir dir;
  const std::string txt = dir.Write("local.txt", "10.0.0.0/8\n192.168.0.0/16 # home\n");
  const std::string bad = dir.Write("bad.txt", "\n\n10.0.0.0/33\n");
  List l;
  const std::vector<std::string> files = {txt};
  ASSERT_TRUE(BatchLoadFromFiles(l, files).Ok());
  l.Sort();
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_TRUE(in(l, "192.168.1.1"));
  const std::vector<std::string> badFiles = {bad};
  EXPECT_EQ(BatchLoadFromFiles(l, badFiles).Message(),
            "failed to load ip file " + bad + ": invalid data at line #3: cidr mask 10.0.0.0/33 overflow");
  // Text lists and geoip files are read like every list file: regular files only.
  for (const std::string ref : {"/dev/zero", "/dev/zero:cn"}) {
    // Reading this device would not come to an end, so the kind of file has to be checked before
    // the read.
    const std::vector<std::string> dev = {ref};
    EXPECT_EQ(BatchLoadFromFiles(l, dev).Message(),
              "failed to load ip file " + ref + ": /dev/zero: a character device, not a regular file");
  }
}

// The real geoip files; their README gives the figures checked here.
TEST(IPLoadRealData, GeoIPFiles) {
  const std::string geo = testsupport::SharedGeo();
  if (geo.empty()) GTEST_SKIP() << "shared geo data not available";
  const std::string v2fly = geo + "/geoip-v2fly-only-cn-private.dat";

  List cn;
  ASSERT_TRUE(LoadFromFile(cn, v2fly + ":cn").Ok());
  EXPECT_EQ(cn.Len(), 14841u);
  EXPECT_EQ(cn.Entries().front().String(), "1.0.1.0/24");
  EXPECT_EQ(cn.Entries().back().String(), "2a14:c380:32f::/48");
  cn.Sort();
  EXPECT_EQ(cn.Len(), 14841u) << "no two networks overlap";
  EXPECT_TRUE(in(cn, "114.114.114.114"));
  EXPECT_TRUE(in(cn, "240e::1"));
  EXPECT_FALSE(in(cn, "8.8.8.8"));

  // The text form holds exactly the same networks in the same order.
  List text;
  ASSERT_TRUE(LoadFromTextFile(text, geo + "/geoip-v2fly-cn.txt").Ok());
  text.Sort();
  // std::equal is given no end for the second range, so the lengths must agree before it runs.
  ASSERT_EQ(text.Len(), cn.Len());
  EXPECT_TRUE(std::equal(text.Entries().begin(), text.Entries().end(), cn.Entries().begin()));

  List priv;
  ASSERT_TRUE(LoadFromFile(priv, geo + "/geoip-v2fly-private.dat:PRIVATE").Ok());
  // The indexes below are places in the file's order, so they are read before Sort, and the length
  // check keeps them in range.
  ASSERT_EQ(priv.Len(), 18u);
  EXPECT_EQ(priv.Entries()[2].String(), "100.64.0.0/10");
  EXPECT_EQ(priv.Entries()[14].String(), "::/127");
  priv.Sort();
  EXPECT_TRUE(in(priv, "192.168.1.1"));
  EXPECT_TRUE(in(priv, "fe80::1"));
  EXPECT_FALSE(in(priv, "8.8.8.8"));

  List test;
  ASSERT_TRUE(LoadFromFile(test, geo + "/geoip-v2fly-test.dat:test").Ok());
  ASSERT_EQ(test.Len(), 1u);
  EXPECT_EQ(test.Entries()[0].String(), "127.0.0.0/8");

  struct Asn {
    std::string tag;
    std::size_t len;
    std::string hit;
  };
  const Asn asns[] = {{"google", 2821 + 4506, "8.8.8.8"},
                      {"CLOUDFLARE", 649 + 161, "1.1.1.1"},
                      {"telegram", 8 + 4, "91.108.56.1"},
                      {"TOR", 810, ""}};
  for (const auto& a : asns) {
    List l;
    ASSERT_TRUE(LoadFromFile(l, geo + "/geoip-loyalsoldier-asn.dat:" + a.tag).Ok()) << a.tag;
    EXPECT_EQ(l.Len(), a.len) << a.tag;
    l.Sort();
    // A tag without a sample address is checked by its count alone.
    if (!a.hit.empty()) {
      EXPECT_TRUE(in(l, a.hit)) << a.tag;
    }
  }

  // Two groups of two files in one list; the loyalsoldier CN set lies inside v2fly's, mostly.
  List both;
  const std::vector<std::string> files = {v2fly + ":cn", geo + "/geoip-loyalsoldier-only-cn-private.dat:CN"};
  ASSERT_TRUE(BatchLoadFromFiles(both, files).Ok());
  // The entries of both groups add up to 20528; networks found in both are not merged, as Sort has
  // not run.
  EXPECT_EQ(both.Len(), 14841u + 4217u + 1470u);
}

}  // namespace
}  // namespace tarnwick::matcher::netlist
