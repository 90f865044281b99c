/*
 * Checks the IP list from parsing to lookup: addresses and CIDR entries, masks, sorting and
 * merging, matching, and reading text lists. Addresses are held as two 64-bit words, with IPv4
 * mapped into ::ffff:0:0/96, so both families share one order and one mask scale of 0 to 128.
 * Entries go into a List, Sort orders them and drops the nested ones, and Contains or Match may
 * then search; any later change to the entries makes another Sort necessary. A randomized test
 * compares the search with a plain scan of the nets.
 */
#include "matcher/netlist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::matcher::netlist {
namespace {

// A failed parse is recorded and gives the zero address, so the caller can go on to its own
// checks.
IPv6 ip(std::string_view s) {
  auto r = ParseIP(s);
  EXPECT_TRUE(r) << s;
  return r ? r->ip : IPv6{};
}

// Host bits may be set in the text; the resulting Net has them cleared.
Net net(std::string_view s) {
  auto r = ParseCIDR(s);
  EXPECT_TRUE(r) << s << ": " << (r ? "" : r.error().Message());
  return r ? *r : Net{};
}

// Appends in the order given and sorts once, so a case can put its nets in any order.
List sorted(std::initializer_list<std::string_view> nets) {
  List l;
  for (auto n : nets) l.Append(net(n));
  l.Sort();
  return l;
}

// An error from Contains, such as one for an unsorted list, is recorded as a failure and not
// mistaken for a miss.
bool contains(const List& l, std::string_view addr) {
  auto r = l.Contains(ip(addr));
  EXPECT_TRUE(r) << addr;
  return r && *r;
}

TEST(ParseIP, Forms) {
  struct Case {
    std::string_view text;
    bool ok;
    bool v6 = false;
    IPv6 want{};
  };
  const Case cases[] = {
      {"1.2.3.4", true, false, {0, 0x0000ffff01020304}},
      {"::ffff:1.2.3.4", true, false, {0, 0x0000ffff01020304}},  // mapped counts as IPv4
      {"::FFFF:102:304", true, false, {0, 0x0000ffff01020304}},
      {"2001:db8::1", true, true, {0x20010db800000000, 1}},
      {"::", true, true, {0, 0}},
      {"::1.2.3.4", true, true, {0, 0x01020304}},  // the old compatible form is true IPv6
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true, true, {~0ull, ~0ull}},
      {"", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"01.2.3.4", false},
      {"1.2.3.4 ", false},
      {"fe80::1%eth0", false},
      {"2001:db8::1::2", false},
      {"example.com", false},
      {std::string_view("1.2.3.4\0", 8), false},
  };
  for (const auto& c : cases) {
    auto r = ParseIP(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // On a failed parse there is no value to compare, so the loop moves on after checking the
    // error.
    if (!c.ok) {
      EXPECT_EQ(r.error(), ErrInvalidIP()) << c.text;
      continue;
    }
    EXPECT_EQ(r->v6, c.v6) << c.text;
    EXPECT_EQ(r->ip, c.want) << c.text;
  }
}

TEST(ParseCIDR, EntriesAndErrors) {
  struct Case {
    std::string_view text;
    std::string_view want;  // Net::String(), or the error text
    unsigned mask = 0;
  };
  const Case ok[] = {
      {"1.2.3.4", "1.2.3.4/32", 128},
      {"1.2.3.4/24", "1.2.3.0/24", 120},
      {"0.0.0.0/0", "0.0.0.0/0", 96},
      {"::ffff:10.1.2.3/8", "10.0.0.0/8", 104},
      {"2001:db8::1/32", "2001:db8::/32", 32},
      {"2001:db8::1", "2001:db8::1/128", 128},
      {"::/0", "::/0", 0},
      {"1.2.3.4/032", "1.2.3.4/32", 128},  // leading zeros in the prefix are fine
      {"255.255.255.255/31", "255.255.255.254/31", 127},
  };
  for (const auto& c : ok) {
    auto r = ParseCIDR(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.want) << c.text;
    EXPECT_EQ(r->mask, c.mask) << c.text;
  }
  // The prefix limit follows the family: 32 for IPv4, mapped form included, and 128 for IPv6. A
  // number with too many digits is reported as invalid and not as overflow. Errors repeat the
  // entry as written, while a bad address gives the bare "invalid ip".
  const Case bad[] = {
      {"1.2.3.4/33", "cidr mask 1.2.3.4/33 overflow"},
      {"::/129", "cidr mask ::/129 overflow"},
      {"::ffff:1.2.3.4/33", "cidr mask ::ffff:1.2.3.4/33 overflow"},
      {"1.2.3.4/x", "invalid cidr mask 1.2.3.4/x"},
      {"1.2.3.4/", "invalid cidr mask 1.2.3.4/"},
      {"1.2.3.4/-1", "invalid cidr mask 1.2.3.4/-1"},
      {"1.2.3.4/+8", "invalid cidr mask 1.2.3.4/+8"},
      {"1.2.3.4/8/8", "invalid cidr mask 1.2.3.4/8/8"},
      {"1.2.3.4/99999999999999999999999", "invalid cidr mask 1.2.3.4/99999999999999999999999"},
      {"1.2.3.4/8\t", "invalid cidr mask 1.2.3.4/8\t"},
      {"1.2.3/8", "invalid ip"},
      {"/8", "invalid ip"},
  };
  for (const auto& c : bad) {
    auto r = ParseCIDR(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
  EXPECT_EQ(ParseCIDR("x/8").error(), ErrInvalidIP());
}

TEST(IPNet, MaskEdges) {
  EXPECT_EQ(getMask(0), (IPv6{0, 0}));
  EXPECT_EQ(getMask(1), (IPv6{1ull << 63, 0}));
  EXPECT_EQ(getMask(64), (IPv6{~0ull, 0}));
  // Bit 65 is the top bit of the second word, so this is the first mask that crosses the word
  // boundary.
  EXPECT_EQ(getMask(65), (IPv6{~0ull, 1ull << 63}));
  EXPECT_EQ(getMask(128), (IPv6{~0ull, ~0ull}));
  // NewNet clears the bits beyond the mask, which leaves one bit of the second word. An address
  // with that bit unset is therefore outside.
  const Net n = NewNet(IPv6{~0ull, ~0ull}, 65);
  EXPECT_EQ(n.ip, (IPv6{~0ull, 1ull << 63}));
  EXPECT_TRUE(n.Contains(IPv6{~0ull, ~0ull}));
  EXPECT_FALSE(n.Contains(IPv6{~0ull, 0}));
  // A mask above 128 is cut to 128.
  EXPECT_EQ(NewNet(IPv6{1, 1}, 200).mask, 128);
}

TEST(IPList, Lookups) {
  struct Case {
    std::string_view what;
    std::initializer_list<std::string_view> nets;
    std::initializer_list<std::string_view> in, out;
  };
  const Case cases[] = {
      {"single IPv4 address", {"1.2.3.4"}, {"1.2.3.4", "::ffff:1.2.3.4"}, {"1.2.3.5", "1.2.3.3", "::1.2.3.4"}},
      {"IPv4 /24", {"1.2.3.4/24"}, {"1.2.3.0", "1.2.3.255"}, {"1.2.4.0", "1.2.2.255"}},
      {"IPv4 /0", {"0.0.0.0/0"}, {"0.0.0.0", "255.255.255.255", "::ffff:8.8.8.8"}, {"2001:db8::1", "::", "::1"}},
      {"IPv6 /0", {"::/0"}, {"::", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "8.8.8.8"}, {}},
      {"IPv6 /128", {"2001:db8::1/128"}, {"2001:db8::1"}, {"2001:db8::", "2001:db8::2"}},
      {"mixed",
       {"10.0.0.0/8", "2001:db8::/32", "192.168.1.0/24", "fc00::/7"},
       {"10.255.0.1", "2001:db8:ffff::1", "192.168.1.9", "fdff::1"},
       {"11.0.0.0", "2001:db9::", "192.168.2.0", "fe00::", "9.255.255.255"}},
      {"empty", {}, {}, {"1.2.3.4", "::"}},
      {"an IPv6 net holding the IPv4 range, IPv4 nets after it",
       {"::/80", "::fffe:0:0/95", "1.0.0.0/8"},
       {"1.2.3.4", "9.9.9.9", "::1", "::fffe:0:1"},
       {"2001:db8::1", "::1:0:0:0"}},
      {"an IPv6 net holding the IPv4 range, nothing merged into it",
       {"::/64", "2001:db8::/32"},
       {"1.2.3.4", "::1", "2001:db8::9"},
       {"2001:db9::", "0:0:0:1::"}},
      {"IPv4 below, inside and above the listed nets",
       {"0.0.0.0/32", "128.0.0.0/1", "10.0.0.0/8"},
       {"0.0.0.0", "10.9.9.9", "255.255.255.255", "128.0.0.0"},
       {"0.0.0.1", "9.255.255.255", "11.0.0.0", "127.255.255.255", "::ffff:0:0:0", "1::"}},
  };
  for (const auto& c : cases) {
    const List l = sorted(c.nets);
    for (auto a : c.in) EXPECT_TRUE(contains(l, a)) << c.what << ": " << a;
    for (auto a : c.out) EXPECT_FALSE(contains(l, a)) << c.what << ": " << a;
  }
}

TEST(IPList, SortMerges) {
  struct Case {
    std::initializer_list<std::string_view> nets;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      {{"10.1.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8"}},
      {{"10.0.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8"}},  // same address: the wider mask stays
      {{"10.0.0.0/8", "10.0.0.0/16"}, {"10.0.0.0/8"}},
      {{"10.0.0.0/24", "10.0.1.0/24"}, {"10.0.0.0/24", "10.0.1.0/24"}},  // adjacent stay apart
      {{"10.0.0.0/16", "10.0.5.0/24", "10.0.0.0/8", "10.200.0.1"}, {"10.0.0.0/8"}},
      {{"1.1.1.1", "1.1.1.1", "1.1.1.1"}, {"1.1.1.1/32"}},
      {{"::/0", "1.2.3.4", "2001:db8::/32"}, {"::/0"}},
      {{"0.0.0.0/0", "::/1", "9.9.9.9"}, {"::/1"}},  // ::/1 holds the whole mapped range
      {{"2001:db8::/32", "1.0.0.0/8", "::1"}, {"::1/128", "1.0.0.0/8", "2001:db8::/32"}},
  };
  for (const auto& c : cases) {
    const List l = sorted(c.nets);
    std::vector<std::string> got;
    for (const Net& n : l.Entries()) got.push_back(n.String());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(l.Len(), c.want.size());
  }
}

// Against a plain scan of the unmerged nets, over nested, duplicate, adjacent and random nets.
TEST(IPList, AgreesWithLinearScan) {
  // The fixed seed gives the same nets and probes on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    List l;
    std::vector<Net> raw;
    for (int i = 0; i < 300; ++i) {
      // Addresses clustered in a small range so that nets overlap often.
      IPv6 a{0x20010db800000000ull, rng() & 0xffff0000ffffffffull};
      if (i % 3 == 0) a = IPv6{0, 0x0000ffff0a000000ull | (rng() & 0xffff)};  // 10.0.x.x
      // IPv4 nets get a mask of 104 to 128, which is /8 to /32, and IPv6 nets one of 64 to 128.
      // The wide ones swallow many of the others.
      const unsigned mask =
          i % 3 == 0 ? 96 + 8 + static_cast<unsigned>(rng() % 25) : 64 + static_cast<unsigned>(rng() % 65);
      raw.push_back(NewNet(a, mask));
      // The list and raw receive the same net, but raw is never sorted or merged, so it stays a
      // plain reference for the probes.
      l.Append(raw.back());
    }
    l.Sort();
    const auto e = l.Entries();
    // Checking neighbours is enough: with rising start addresses, a net that does not contain the
    // next start ends before it, and so before all later ones.
    for (std::size_t i = 1; i < e.size(); ++i) {
      ASSERT_TRUE(e[i - 1].ip < e[i].ip);
      ASSERT_FALSE(e[i - 1].Contains(e[i].ip)) << "entries overlap";
    }
    for (int probe = 0; probe < 2000; ++probe) {
      const Net& base = raw[rng() % raw.size()];
      IPv6 x = base.ip;
      if (probe % 10 == 0) x = IPv6{0, 0x0000ffff00000000ull | (rng() & 0xffffffffull)};
      // Moves the probe by -2 to +2 around the start of a net, where an off-by-one would show, and
      // for odd probes up to 65535 further. The subtraction relies on unsigned wraparound, so only
      // the low word changes.
      x[1] += (rng() % 5) - 2 + ((probe % 2) ? (rng() & 0xffff) : 0);
      bool want = false;
      for (const Net& n : raw) want = want || n.Contains(x);
      ASSERT_EQ(*l.Contains(x), want);
    }
  }
}

TEST(IPList, SortedState) {
  List l;
  EXPECT_EQ(l.Contains(ip("1.2.3.4")).error(), ErrNotSorted());  // empty but never sorted
  l.Sort();
  EXPECT_FALSE(*l.Contains(ip("1.2.3.4")));
  l.Append(net("1.2.3.0/24"));
  // The address lies in the net just added, yet the answer is an error and not a stale miss.
  EXPECT_EQ(l.Contains(ip("1.2.3.4")).error(), ErrNotSorted());
  l.Sort();
  EXPECT_TRUE(*l.Contains(ip("1.2.3.4")));
  List other = sorted({"5.0.0.0/8"});
  // Merge brings in the entries of the other list, and even though that one was sorted, the result
  // counts as unsorted.
  l.Merge(other);
  EXPECT_EQ(l.Match(std::vector<std::uint8_t>{5, 1, 1, 1}).error(), ErrNotSorted());
  l.Sort();
  EXPECT_TRUE(*l.Match(std::vector<std::uint8_t>{5, 1, 1, 1}));
  EXPECT_EQ(l.Len(), 2u);
  l.Swap(0, 1);  // any change to the entries needs a new Sort
  EXPECT_EQ(l.Contains(ip("1.2.3.4")).error(), ErrNotSorted());
  l.Sort();
  EXPECT_TRUE(l.Less(0, 1));
  EXPECT_TRUE(*l.Contains(ip("1.2.3.4")));
  l.Append(net("6.0.0.0/8"), net("7.0.0.0/8"));
  EXPECT_FALSE(l.Sorted());
  EXPECT_EQ(l.Len(), 4u);
}

TEST(IPList, MatchRawBytes) {
  const List l = sorted({"1.2.3.0/24", "2001:db8::/32"});
  const std::uint8_t v4[4] = {1, 2, 3, 9};
  std::uint8_t mapped[16] = {};
  // Bytes 10 and 11 set to 0xff mark a mapped IPv4 address, so these 16 bytes must match the same
  // net as the 4-byte form.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 9;
  std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_TRUE(*l.Match(v4));
  EXPECT_TRUE(*l.Match(mapped));
  EXPECT_TRUE(*l.Match(v6));
  // This turns 2001:db8:: into 2001:db9::, the first address after the /32.
  v6[3] = 0xb9;
  EXPECT_FALSE(*l.Match(v6));
  // An address has 4 or 16 bytes. Lengths around these, and zero, give an error and not a miss.
  for (std::size_t n : {0, 1, 5, 15, 17}) {
    const std::vector<std::uint8_t> b(n, 1);
    EXPECT_EQ(l.Match(b).error(), ErrInvalidIP()) << n;
  }
}

TEST(IPListReader, LinesAndErrors) {
  struct Case {
    std::string_view what;
    std::string text;
    std::string err;  // empty: success
    std::vector<std::string> nets;
  };
  // An entry ends at a space or "#", and a CR just before the line feed is dropped. A tab ends
  // nothing, so it stays in the entry: after a prefix it spoils the mask, after a bare address the
  // address. Line numbers start at 1 and count blank and comment lines, and nets read before a bad
  // line stay in the list.
  const Case cases[] = {
      {"comments and trailing words",
       "10.0.0.0/8 # office\n20.0.0.0/8 anything\n   # note\n\n2001:db8::/32\n",
       "",
       {"10.0.0.0/8", "20.0.0.0/8", "2001:db8::/32"}},
      {"CRLF and no final line end",
       "1.1.1.1\r\n\r\n  2.2.2.0/24  \r\n3.3.3.3",
       "",
       {"1.1.1.1/32", "2.2.2.0/24", "3.3.3.3/32"}},
      {"a comment directly after the entry", "1.1.1.1#x\n", "", {"1.1.1.1/32"}},
      {"a tab before the comment stays",
       "1.1.1.1\n10.0.0.0/8\t# comment\n",
       "invalid data at line #2: invalid cidr mask 10.0.0.0/8\t",
       {"1.1.1.1/32"}},
      {"blank lines are counted", "\n   \n1.2.3.4/33\n", "invalid data at line #3: cidr mask 1.2.3.4/33 overflow", {}},
      {"comment lines are counted",
       "# a\n# b\n1.1.1.1\n# c\nbogus\n9.9.9.9\n",
       "invalid data at line #5: invalid ip",
       {"1.1.1.1/32"}},
      {"a lone CR is no line end", "1.1.1.1\r2.2.2.2\n", "invalid data at line #1: invalid ip", {}},
      {"tab-separated words", "1.1.1.1\tx\n", "invalid data at line #1: invalid ip", {}},
      {"empty input", "", "", {}},
  };
  for (const auto& c : cases) {
    List l;
    auto err = LoadFromReader(l, std::string_view(c.text));
    EXPECT_EQ(err.Message(), c.err) << c.what;
    std::vector<std::string> got;
    for (const Net& n : l.Entries()) got.push_back(n.String());
    EXPECT_EQ(got, c.nets) << c.what;

    // The stream form reads the same.
    List s;
    std::istringstream in(c.text);
    EXPECT_EQ(LoadFromReader(s, in).Message(), c.err) << c.what;
    EXPECT_EQ(s.Len(), l.Len()) << c.what;
  }
  // The wrapped parse error is kept for identity checks.
  List l;
  // The message gains a line number here, but Is still finds the original error inside.
  EXPECT_TRUE(LoadFromReader(l, std::string_view("\n\nnot-an-ip\n")).Is(ErrInvalidIP()));
}

TEST(IPListReader, LineLength) {
  // Up to kMaxLineLen bytes with the line end are fine, one more is not.
  const std::string pad(kMaxLineLen - 1 - 8, ' ');
  List l;
  EXPECT_FALSE(LoadFromReader(l, std::string_view("1.1.1.1 " + pad + "\n2.2.2.2\n")));
  EXPECT_EQ(l.Len(), 2u);
  List l2;
  EXPECT_EQ(LoadFromReader(l2, std::string_view("1.1.1.1\n3.3.3.3  " + pad + "\n2.2.2.2\n")).Message(),
            "line too long");
  EXPECT_EQ(l2.Len(), 1u);
  List l3;
  // The limit holds for comment lines too, and for a last line without a line end.
  EXPECT_EQ(LoadFromReader(l3, std::string_view(std::string(kMaxLineLen + 1, '#'))).Message(), "line too long");
}

TEST(IPListFile, ReadsFiles) {
  // The process id keeps test processes that run at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("netlist_test_" + std::to_string(::getpid()) + ".txt");
  {
    // The stream closes at the end of this block, so the data is on file before it is loaded.
    std::ofstream f(path);
    f << "# list\n192.0.2.0/24\n2001:db8::/32 # docs\n";
  }
  List l;
  EXPECT_FALSE(LoadFromTextFile(l, path.string()));
  std::filesystem::remove(path);
  l.Sort();
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_TRUE(contains(l, "192.0.2.7"));

  // The file is gone by now, so opening fails, and the error carries the system's code as well as
  // its text.
  auto err = LoadFromTextFile(l, path.string());
  EXPECT_EQ(err.Message(), "open " + path.string() + ": No such file or directory");
  EXPECT_EQ(err.Code(), std::errc::no_such_file_or_directory);
}

TEST(IPListFile, RealGeoipList) {
  const char* shared = std::getenv("TARNWICK_SHARED");
  // An unset variable becomes an empty string here, because std::string must not be built from a
  // null pointer; the next line then skips.
  const std::string path = std::string(shared ? shared : "") + "/data/geo/geoip-v2fly-cn.txt";
  if (!shared || !std::filesystem::exists(path)) GTEST_SKIP() << "no shared geo data";
  List l;
  ASSERT_FALSE(LoadFromTextFile(l, path));
  l.Sort();
  EXPECT_EQ(l.Len(), 14841u);
  // Every line's own network start is found again after the merge.
  std::ifstream f(path);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    ++lines;
    // net parses the whole line, so this pass expects bare entries without comments.
    const Net n = net(line);
    ASSERT_TRUE(*l.Contains(n.ip)) << line;
  }
  // Merging can only remove nets, so there are at least as many lines as entries.
  EXPECT_GE(lines, l.Len());
  EXPECT_FALSE(contains(l, "8.8.8.8"));
  EXPECT_FALSE(contains(l, "2001:db8::1"));
}

}  // namespace
}  // namespace tarnwick::matcher::netlist
