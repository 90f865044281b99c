/*
 * Feeds rules to matchers as text, single entries, batches and geo data files, then checks the
 * error text, the rule count and which names match. BatchLoad takes a list of entries and puts the
 * failing entry in front of the error, Load takes one inline rule or one ext: reference, and
 * LoadFromFile takes the reference without ext:. A path followed by a colon and a selector picks a
 * category from a geo data file; a bare path is read as rule text. Decoded geo lists stay in a
 * process-wide cache keyed by the path as spelled, so rewriting a file under the same path does
 * not change what the next load sees.
 */
#include "matcher/domain_load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "matcher/load_cache.h"
#include "support/geo.h"

namespace tarnwick::matcher::domain {
namespace {

using testsupport::TempDir;
using Set = MixMatcher<NoValue>;

// A hit is a non-null pointer, even though NoValue rules carry no data to read through it.
bool has(const Matcher<NoValue>& m, std::string_view name) { return m.Match(name) != nullptr; }

// Line numbers in errors count physical lines, so blank and comment-only lines move them on
// although they add no rule. Loading stops at the bad line and keeps what came before it.
TEST(TextRuleReader, LineNumbersAndErrors) {
  struct Case {
    const char* what;
    std::string text;
    std::string err;  // empty: loads
    std::size_t len;  // rules after the load (also after a failure)
  };
  // The length bound is tested from both sides: "keyword:" is 8 bytes, so with 65527 more the line
  // has 65535 and loads, while 65536 bytes before the LF fail. The too-long errors carry no line
  // number, unlike the others.
  const Case cases[] = {
      {"comments, blanks, padding", "# comment\n\n  domain:example.com  # note\nkeyword:ads\n", "", 2},
      {"fourth line bad", "# comment\n\n  domain:example.com  # note\nfoo:bar\n",
       "line 4: unsupported match type [foo]", 1},
      {"no include", "ext:other.txt\n", "line 1: unsupported match type [ext]", 0},
      {"CRLF and last line without LF", "a.example\r\n\r\nb:c", "line 3: unsupported match type [b]", 1},
      {"comment-only lines count", "#\n   # x\n\t\nbad:x", "line 4: unsupported match type [bad]", 0},
      {"hash inside a rule cuts it", "full:a.example#b.example\n", "", 1},
      {"EXT is a type word", "EXT:rules.txt", "line 1: unsupported match type [EXT]", 0},
      {"longest line", "keyword:" + std::string(65527, 'a') + "\nb.example", "", 2},
      {"line too long", std::string(65536, 'a') + "\nb.example", "line too long", 0},
      {"last line too long", "a.example\n" + std::string(65537, 'a'), "line too long", 1},
  };
  // A new Set per case, since Len would otherwise include rules kept from earlier cases.
  for (const auto& tc : cases) {
    Set m;
    // Success gives an empty message, so one comparison covers both the loading and the failing
    // cases.
    Error err = LoadFromTextReader<NoValue>(m, tc.text);
    EXPECT_EQ(err.Message(), tc.err) << tc.what;
    EXPECT_EQ(m.Len(), tc.len) << tc.what;
  }

  Set m;
  ASSERT_TRUE(LoadFromTextReader<NoValue>(m, "  domain:example.com  # note\nkeyword:ads\nfull:x.example").Ok());
  EXPECT_TRUE(has(m, "a.example.com"));
  EXPECT_TRUE(has(m, "myads.test"));
  // Matches full:x.example: upper case and the final dot of the queried name make no difference.
  EXPECT_TRUE(has(m, "X.example."));

  Set bad;
  Error err = LoadFromTextReader<NoValue>(bad, "\nregexp:(\n");
  EXPECT_TRUE(err.Message().starts_with("line 2: ")) << err.Message();
  EXPECT_EQ(bad.Len(), 0u);
}

// An empty rule is refused whatever its kind, while the label and name limits apply to rules that
// hold names.
TEST(TextRuleReader, EmptyRulesAndNamesBeyondTheDNSLimits) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Four labels of 63 bytes: 4 * 64 + 1 = 257 bytes in wire form; three and one of 61 make 255.
  const std::string name257 = label63 + "." + label63 + "." + label63 + "." + label63;
  // In wire form each label costs one length byte: 3 * 64 + 62 + 1 for the root = 255, the longest
  // name that loads.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Errors quote at most 64 bytes of the rule, then "...". That is why the expected texts cut at
  // 62 after "x." (2 + 62) and at 59 after "full:" (5 + 59).
  struct Case {
    std::string text;
    std::string err;  // empty: loads
  } cases[] = {
      {"domain:", "line 1: empty rule \"domain:\""},
      {"ok.example\nfull:", "line 2: empty rule \"full:\""},
      {"keyword:   # every name would match", "line 1: empty rule \"keyword:\""},
      {"regexp:", "line 1: empty rule \"regexp:\""},
      {"x." + label64 + ".example",
       "line 1: label of 64 bytes in \"x." + label64.substr(0, 62) + "...\": the limit is 63"},
      {"domain:" + label63 + ".example", ""},
      {"full:" + name257, "line 1: name of 257 bytes in \"full:" + name257.substr(0, 59) + "...\": the limit is 255"},
      {"full:" + name255, ""},
      {"full:" + name255 + ".", ""},  // the final dot is the root, counted already
      // Expressions and keywords are no names.
      {"regexp:^" + label64 + "$", ""},
      {"keyword:" + label64, ""},
      // A type word the matcher does not know is named as before.
      {"nope:", "line 1: unsupported match type [nope]"},
  };
  for (const auto& tc : cases) {
    Set m;
    // The rule is cut to 80 bytes in the failure output, as some cases are hundreds of bytes long.
    EXPECT_EQ(LoadFromTextReader<NoValue>(m, tc.text).Message(), tc.err) << tc.text.substr(0, 80);
  }

  // The kind of a rule without a type word is the matcher's default.
  Set re;
  // With regexp as the default, the 64-byte run is an expression and loads. The same run given to
  // a FullMatcher below is a name and breaks the label limit.
  re.SetDefaultMatcher("regexp");
  EXPECT_TRUE(LoadFromTextReader<NoValue>(re, "^" + label64 + "$").Ok());
  FullMatcher<NoValue> full;
  // The quoted rule is exactly 64 bytes, so it appears whole and without "...".
  EXPECT_EQ(LoadFromTextReader<NoValue>(full, label64).Message(),
            "line 1: label of 64 bytes in \"" + label64.substr(0, 64) + "\": the limit is 63");
}

TEST(Load, OnlyRegularFilesWithinTheBound) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Write("big.txt", "");
  // One byte over the bound is the smallest size that must fail. The expected message spells the
  // bound out as 268435456, so changing the constant means changing that text too.
  std::filesystem::resize_file(big, kMaxListFileBytes + 1);  // sparse: costs no disk
  const std::string sub = dir.Path("sub");
  std::filesystem::create_directory(sub);
  struct Case {
    std::string path, err;
  } cases[] = {
      {fifo, fifo + ": a FIFO, not a regular file"},  // without a writer: must not wait for one
      {"/dev/zero", "/dev/zero: a character device, not a regular file"},
      {sub, sub + ": a directory, not a regular file"},
      {big, big + ": larger than the 268435456 bytes a list file may hold"},
  };
  for (const auto& c : cases) {
    Set m;
    // The message begins with the bare path; the next check adds a selector and expects the same
    // text, so the selector must not leak into it.
    EXPECT_EQ(Load<NoValue>(m, "ext:" + c.path).Message(), c.err);
    // Geo data files go through the same reader.
    EXPECT_EQ(Load<NoValue>(m, "ext:" + c.path + ":cn").Message(), c.err);
  }
}

// An entry is either a rule written inline or a reference to a file, and both kinds can add to one
// matcher.
TEST(Load, EntryKinds) {
  TempDir dir;
  const std::string rules = dir.Write("rules.txt", "domain:listed.example\n");

  Set m;
  EXPECT_TRUE(Load<NoValue>(m, "full:inline.example").Ok());
  EXPECT_TRUE(Load<NoValue>(m, "ext:" + rules).Ok());
  EXPECT_TRUE(has(m, "inline.example"));
  EXPECT_TRUE(has(m, "a.listed.example"));
  // The ext: prefix is case-sensitive. EXT: is not taken as a file reference but parsed as a rule
  // with an unknown type word.
  EXPECT_EQ(Load<NoValue>(m, "EXT:" + rules).Message(), "unsupported match type [EXT]");

  const std::string missing = dir.Path("missing.txt");
  EXPECT_EQ(Load<NoValue>(m, "ext:" + missing).Message(), "open " + missing + ": No such file or directory");

  // A geo data reference needs a mixed matcher.
  FullMatcher<NoValue> full;
  // No geo.dat is created here, so getting this error rather than an open failure shows that the
  // matcher's kind is checked before the file is opened.
  EXPECT_EQ(Load<NoValue>(full, "ext:geo.dat:cn").Message(),
            "only MixMatcher can load v2ray data file, got a FullMatcher");
}

// A batch is not atomic: entries before the failing one, and the rules its file gave before the
// bad line, remain in the matcher, and later entries are not tried. A caller that needs all or
// nothing has to discard the matcher on error.
TEST(Load, BatchStopsAtTheFirstFailure) {
  TempDir dir;
  const std::string bad = dir.Write("bad.txt", "ok.example\n\nfoo:bar\n");
  const std::vector<std::string> entries = {"first.example", "ext:" + bad, "never.example"};
  Set m;
  EXPECT_EQ(BatchLoad<NoValue>(m, entries).Message(),
            "failed to load entry ext:" + bad + ": line 3: unsupported match type [foo]");
  EXPECT_TRUE(has(m, "first.example"));
  EXPECT_TRUE(has(m, "ok.example")) << "rules before the failure stay";
  EXPECT_FALSE(has(m, "never.example"));
}

// A selector is a category, matched without regard to case, followed by any number of @attributes.
// Records without attributes always load; selecting an attribute adds records and does not narrow
// the result.
TEST(GeoSite, CategoriesAndAttributes) {
  TempDir dir;
  const std::string path = dir.Write("geosite.dat", testsupport::SmallGeoSite());
  struct Case {
    std::string selector;
    std::size_t len;
    std::vector<std::string> hit, miss;
  };
  // The counts follow from four plain cn records, one tagged ads, one tagged cn and one tagged
  // both ads and !cn. So cn@ads gives 4 + 1 = 5, and cn@ads@!cn gives 4 + 1 + 1 = 6, because just
  // there are both tags of both.example selected.
  const Case cases[] = {
      {"cn",
       4,
       {"a.cn.example", "exact.cn.example", "re12.example", "xkwx.test"},
       {"ads.example", "a.cnonly.example", "both.example", "other.example", "exact.example"}},
      {"CN", 4, {"cn.example"}, {"second.example"}},  // the first category of that name wins
      {"Cn@ads", 5, {"ads.example"}, {"cnonly.example", "both.example"}},
      {"cn@cn", 5, {"x.cnonly.example"}, {"ads.example"}},
      {"cn@ads@!cn", 6, {"both.example", "ads.example"}, {"cnonly.example"}},
      {"cn@!cn", 4, {}, {"both.example"}},  // every attribute of a record must be selected
      {"cn@ADS", 4, {}, {"ads.example"}},   // attribute keys are case-sensitive
      {"other", 1, {"a.other.example"}, {"cn.example"}},
  };
  for (const auto& tc : cases) {
    Set m;
    ASSERT_TRUE(LoadFromFile<NoValue>(m, path + ":" + tc.selector).Ok()) << tc.selector;
    EXPECT_EQ(m.Len(), tc.len) << tc.selector;
    for (const auto& n : tc.hit) EXPECT_TRUE(has(m, n)) << tc.selector << " " << n;
    for (const auto& n : tc.miss) EXPECT_FALSE(has(m, n)) << tc.selector << " " << n;
  }
  // Geo values are added to the sub-matcher as they are: no type prefix is split off.
  Set m;
  ASSERT_TRUE(LoadFromFile<NoValue>(m, path + ":cn").Ok());
  // One rule in each of the four sub-matchers accounts for the 4 that Len reports for cn, so a
  // record sent to the wrong kind would show here even with the total unchanged.
  EXPECT_EQ(m.Regex().Len(), 1u);
  EXPECT_EQ(m.Keyword().Len(), 1u);
  EXPECT_EQ(m.Full().Len(), 1u);
  EXPECT_EQ(m.Domain().Len(), 1u);
}

TEST(GeoSite, Errors) {
  TempDir dir;
  const std::string good = dir.Write("geosite.dat", testsupport::SmallGeoSite());
  // The good record comes first so that the end of this test can check that it survives the
  // rejected one.
  const std::string typed = dir.Write(
      "typed.dat", testsupport::enc::GeoSiteList({testsupport::enc::GeoSite(
                       "T", {testsupport::enc::Domain(2, "ok.example"), testsupport::enc::Domain(7, "seven")})}));
  // The unbalanced parenthesis sits in the second record and is reported as value #1: values are
  // numbered from zero, unlike text lines.
  const std::string regex =
      dir.Write("regex.dat", testsupport::enc::GeoSiteList({testsupport::enc::GeoSite(
                                 "R", {testsupport::enc::Domain(2, "ok.example"), testsupport::enc::Domain(1, "(")})}));
  const std::string full = testsupport::SmallGeoSite();
  // Dropping the last three bytes leaves a length in the encoding that runs past the end of the
  // data, so decoding fails before any category is looked up.
  const std::string truncated = dir.Write("truncated.dat", full.substr(0, full.size() - 3));
  // The byte 0xff never occurs in valid UTF-8, and a protobuf string field holding it is refused
  // while decoding.
  const std::string utf8 = dir.Write(
      "utf8.dat",
      testsupport::enc::GeoSiteList({testsupport::enc::GeoSite("U", {testsupport::enc::Domain(2, "\xff.example")})}));
  // Zero bytes decode as a list with no entries, so the expected error is a missing category and
  // not a decoding failure.
  const std::string empty = dir.Write("empty.dat", "");
  const std::string missing = dir.Path("missing.dat");

  struct Case {
    std::string entry;
    std::string prefix;  // of the error text
  };
  // The entry is repeated as the caller wrote it, while the category in the inner message is in
  // lower case: GOOGLE-CN becomes google-cn.
  const Case cases[] = {
      {"ext:" + good + ":GOOGLE-CN",
       "failed to load entry ext:" + good + ":GOOGLE-CN: can not find category google-cn in " + good},
      {"ext:" + typed + ":t", "failed to load entry ext:" + typed + ":t: invalid v2ray Domain_Type 7"},
      {"ext:" + regex + ":r", "failed to load entry ext:" + regex + ":r: failed to load value #1, "},
      {"ext:" + truncated + ":cn", "failed to load entry ext:" + truncated + ":cn: geo data: "},
      {"ext:" + utf8 + ":u", "failed to load entry ext:" + utf8 + ":u: geo data: string field contains invalid UTF-8"},
      {"ext:" + empty + ":cn", "failed to load entry ext:" + empty + ":cn: can not find category cn in " + empty},
      {"ext:" + missing + ":cn", "failed to load entry ext:" + missing + ":cn: open " + missing + ": No such file"},
  };
  for (const auto& tc : cases) {
    Set m;
    const std::vector<std::string> entries = {tc.entry};
    Error err = BatchLoad<NoValue>(m, entries);
    EXPECT_TRUE(err.Message().starts_with(tc.prefix)) << err.Message() << "\nwanted: " << tc.prefix;
  }
  // Records before a rejected one stay.
  Set m;
  EXPECT_FALSE(LoadFromFile<NoValue>(m, typed + ":t").Ok());
  EXPECT_TRUE(has(m, "a.ok.example"));
}

TEST(GeoSite, OneDecodingPerFileWhileCached) {
  TempDir dir;
  const std::string path = dir.Write("geosite.dat", testsupport::SmallGeoSite());
  Set a;
  ASSERT_TRUE(LoadFromFile<NoValue>(a, path + ":cn").Ok());
  // The file changes on disk; a second entry within the cache lifetime still sees the first copy.
  dir.Write("geosite.dat", "not a geo file \xff\xff");
  Set b;
  // The bytes now on disk do not decode, so success here can come only from the cached list. A
  // different category is asked for to show that the whole file is cached, not one selection.
  ASSERT_TRUE(LoadFromFile<NoValue>(b, path + ":other").Ok());
  EXPECT_TRUE(has(b, "other.example"));
  auto first = LoadGeoSiteList(path);
  auto again = LoadGeoSiteList(path);
  ASSERT_TRUE(first && again);
  // Equal pointers prove that both calls share one decoded list, where equal contents would not
  // rule out a second decoding.
  EXPECT_EQ(first->get(), again->get());
  // Another spelling of the path is another key, and so is a purged cache.
  EXPECT_FALSE(LoadGeoSiteList(dir.Path("./geosite.dat")));
  // After the purge the path has to be read again, and the load now fails on the overwritten
  // contents.
  load_cache::GetCache().Purge();
  EXPECT_FALSE(LoadGeoSiteList(path));
}

// The real v2fly geosite file; its README gives the figures checked here.
TEST(GeoSiteRealData, Categories) {
  const std::string geo = testsupport::SharedGeo();
  // The data is optional: without it the test is reported as skipped, not failed.
  if (geo.empty()) GTEST_SKIP() << "shared geo data not available";
  const std::string path = geo + "/geosite-v2fly-dlc.dat";
  auto list = LoadGeoSiteList(path);
  ASSERT_TRUE(list) << list.error().Message();
  // The figures below belong to this one data file; replacing it means updating them together.
  EXPECT_EQ((*list)->entry().size(), 1536u);

  struct Case {
    std::string selector;
    std::size_t len;
    std::vector<std::string> hit, miss;
  };
  // Each length is the record total minus the records whose attributes are not selected. For plain
  // cn that is 6496 - 79 - 451 = 5966, and cn@ads brings the 451 back for 6417. Simple subtraction
  // works because no cn record carries both attributes; otherwise it would be taken off twice.
  const Case cases[] = {
      // CN: 6496 records, 79 with cn and 451 with ads.
      {"cn", 6496 - 79 - 451, {"www.baidu.com", "qq.com", "anything.cn", "xn--fiqs8s"}, {"a-mihayo.akamaized.net"}},
      {"CN@ads", 6496 - 79, {"ads3-normal.zijieapi.com"}, {"a-mihayo.akamaized.net"}},
      {"cn@cn", 6496 - 451, {"a-mihayo.akamaized.net"}, {}},
      {"cn@cn@ads", 6496, {"a-mihayo.akamaized.net", "ads3-normal.zijieapi.com"}, {}},
      // GOOGLE: 963 records; cn 126, ads 54, !cn 7.
      {"google", 963 - 126 - 54 - 7, {"www.google.com", "alt1-mtalk.google.com"}, {"google.cn"}},
      {"google@cn", 963 - 54 - 7, {"google.cn"}, {}},
      {"google@!cn", 963 - 126 - 54, {}, {"google.cn"}},
      {"geolocation-!cn", 24993 - 1118 - 311 - 61, {}, {}},
      {"category-ads-all@ads", 891, {}, {}},
      {"category-ads-all", 891 - 761, {}, {}},
      {"private",
       131,
       {"router", "router.asus.com", "tplogin.cn", "1.10.in-addr.arpa", "x.localhost", "nas.lan"},
       {"example.com"}},
      {"telegram", 21, {"t.me", "core.telegram.org"}, {"telegram.com"}},
      {"0x0", 1, {"0x0.st"}, {}},
  };
  for (const auto& tc : cases) {
    Set m;
    ASSERT_TRUE(LoadFromFile<NoValue>(m, path + ":" + tc.selector).Ok()) << tc.selector;
    EXPECT_EQ(m.Len(), tc.len) << tc.selector;
    for (const auto& n : tc.hit) EXPECT_TRUE(has(m, n)) << tc.selector << " " << n;
    for (const auto& n : tc.miss) EXPECT_FALSE(has(m, n)) << tc.selector << " " << n;
  }
  // full:ads3-normal.zijieapi.com carries @ads (its name is also covered by domain:zijieapi.com).
  Set cn, cnAds;
  ASSERT_TRUE(LoadFromFile<NoValue>(cn, path + ":cn").Ok());
  ASSERT_TRUE(LoadFromFile<NoValue>(cnAds, path + ":cn@ads").Ok());
  // The Full sub-matcher is asked directly, since the whole matcher would find this name through
  // the domain rule with or without @ads.
  EXPECT_EQ(cn.Full().Match("ads3-normal.zijieapi.com"), nullptr);
  EXPECT_NE(cnAds.Full().Match("ads3-normal.zijieapi.com"), nullptr);
  // Keyword rules are left out of the sum, so equality also shows that cn has none.
  EXPECT_EQ(cn.Full().Len() + cn.Domain().Len() + cn.Regex().Len(), cn.Len());

  Set telegram;
  ASSERT_TRUE(LoadFromFile<NoValue>(telegram, path + ":TELEGRAM").Ok());
  EXPECT_EQ(telegram.Domain().Len(), 21u);
  EXPECT_EQ(telegram.Full().Len() + telegram.Regex().Len() + telegram.Keyword().Len(), 0u);

  Set missing;
  // LoadFromFile reports the bare error; the "failed to load entry" prefix comes from BatchLoad.
  EXPECT_EQ(LoadFromFile<NoValue>(missing, path + ":APPLE-CN").Message(), "can not find category apple-cn in " + path);

  // The clean text form of category tld-cn loads the same 49 rules.
  Set fromText, fromDat;
  // With no selector after the path the file is read as rule text, so the two loads reach the same
  // count through different readers.
  ASSERT_TRUE(Load<NoValue>(fromText, "ext:" + geo + "/geosite-v2fly-tld-cn.txt").Ok());
  ASSERT_TRUE(LoadFromFile<NoValue>(fromDat, path + ":tld-cn").Ok());
  EXPECT_EQ(fromText.Len(), 49u);
  EXPECT_EQ(fromDat.Len(), 49u);
}

}  // namespace
}  // namespace tarnwick::matcher::domain
