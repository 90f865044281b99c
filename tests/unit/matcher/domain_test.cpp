/*
 * Covers domain matching from the bottom up: name normalisation, splitting into labels, the four
 * sub-matchers and the mixed matcher that combines them. A rule is split at its first colon into a
 * type word and a pattern, and goes to the sub-matcher of that name. A lookup asks full, domain,
 * regexp and keyword in that order and returns a pointer to the first value found, or null.
 * Expressions are compiled together into one set, built when first needed, so the tests also mix
 * additions with lookups and race the first build.
 */
#include "matcher/domain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::matcher::domain {
namespace {

TEST(DomainNormalise, TrimDotAndUnifyDomain) {
  struct Case {
    std::string_view in, trimmed, unified;
  };
  // TrimDot removes one trailing dot and keeps the letter case; UnifyDomain also lower-cases ASCII
  // letters. Bytes above 0x7f pass through unchanged, so the two-byte capital here stays a
  // capital.
  for (auto [in, trimmed, unified] : {Case{"a.com.", "a.com", "a.com"},
                                      {"a.com..", "a.com.", "a.com."},  // only one dot goes
                                      {"A.Com", "A.Com", "a.com"},
                                      {".", "", ""},
                                      {"", "", ""},
                                      {"\xc3\x84.COM.", "\xc3\x84.COM", "\xc3\x84.com"}}) {  // only ASCII folds
    EXPECT_EQ(TrimDot(in), trimmed) << in;
    EXPECT_EQ(UnifyDomain(in), unified) << in;
    // The view can point into the temporary UnifiedName, so it has to be compared within the same
    // expression.
    EXPECT_EQ(UnifiedName(in).View(), unified) << in;
  }
  // Past the stack buffer the normalised copy lives on the heap; the result is the same.
  const std::string longName = std::string(1100, 'A') + ".COM.";
  EXPECT_EQ(UnifiedName(longName).View(), std::string(1100, 'a') + ".com");
}

TEST(DomainScanner, LabelsRightToLeft) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> labels;
  };
  // The scan cuts at the last dot and ends when nothing is left. For a..com the remainders are
  // a..com, a. and a, which give com, an empty label and a. A leading dot leaves an empty
  // remainder and so adds no label, while a lone dot yields one empty label before the end.
  for (const auto& [name, labels] : {Case{"a.example.com", {"com", "example", "a"}},
                                     {".example.com", {"com", "example"}},
                                     {"a..com", {"com", "", "a"}},
                                     {"com", {"com"}},
                                     {"", {}},
                                     {".", {""}}}) {
    DomainScanner sc(name);
    std::vector<std::string_view> got;
    while (sc.Scan()) got.push_back(sc.PrevLabel());
    EXPECT_EQ(got, labels) << name;
  }
  // The labels come out in lower case, so they cannot point into the literal; the scanner must
  // stay alive as long as they are used.
  auto u = NewUnifiedDomainScanner("WWW.Example.COM.");
  std::vector<std::string_view> got;
  while (u->Scan()) got.push_back(u->PrevLabel());
  EXPECT_EQ(got, (std::vector<std::string_view>{"com", "example", "www"}));
}

struct Rule {
  std::string_view rule;
  int value;
};
struct Lookup {
  std::string_view name;
  // An empty optional means that the name must not match at all.
  std::optional<int> want;
};

std::shared_ptr<MixMatcher<int>> build(std::initializer_list<Rule> rules) {
  auto m = NewMixMatcher<int>();
  for (auto [r, v] : rules) {
    auto err = m->Add(r, v);
    // A rejected rule is reported without stopping, so the matcher comes back with the remaining
    // rules.
    EXPECT_FALSE(err) << r << ": " << err.Message();
  }
  return m;
}

void expectLookups(const Matcher<int>& m, std::initializer_list<Lookup> lookups, std::string_view what) {
  for (auto [name, want] : lookups) {
    const int* got = m.Match(name);
    if (!want) {
      // The message is evaluated if the check fails, and in that case got is not null, so it can
      // be dereferenced.
      EXPECT_EQ(got, nullptr) << what << ": " << name << " matched " << *got;
    } else {
      // A fatal assertion returns from this helper and not from the calling test, so the remaining
      // lookups of this call are skipped and the next case still runs.
      ASSERT_NE(got, nullptr) << what << ": " << name;
      EXPECT_EQ(*got, *want) << what << ": " << name;
    }
  }
}

TEST(MixMatcher, RuleKindsAndNormalisation) {
  // The initializer_list members do not own their elements. Those live as long as the table
  // itself, and copying a Case would not copy them.
  struct Case {
    std::string_view what;
    std::initializer_list<Rule> rules;
    std::initializer_list<Lookup> lookups;
  };
  // Specificity decides among domain rules, not the order of adding: with com = 1 and example.com
  // = 2, x.example.com gives 2 and example.net.com gives 1. Across kinds the order is full,
  // domain, regexp, keyword. The keyword Ads can never match, since names are lower-cased before
  // the keyword search, whereas expressions see the name in its original case.
  const Case cases[] = {
      {"full normalises both sides",
       {{"full:Example.COM.", 1}},
       {{"example.com", 1}, {"EXAMPLE.com.", 1}, {"example.com.", 1}, {"a.example.com", std::nullopt}}},
      {"domain covers itself and below, label by label",
       {{"domain:example.com", 1}},
       {{"example.com", 1},
        {"a.example.com", 1},
        {"a.b.example.com.", 1},
        {"A.EXAMPLE.COM", 1},
        {"badexample.com", std::nullopt},
        {"example.com.cn", std::nullopt},
        {"com", std::nullopt}}},
      {"a leading dot changes nothing", {{"domain:.example.com", 1}}, {{"example.com", 1}, {"x.example.com", 1}}},
      {"most specific domain wins",
       {{"domain:com", 1}, {"domain:example.com", 2}},
       {{"x.example.com", 2}, {"example.net.com", 1}, {"com", 1}, {"example.org", std::nullopt}}},
      {"the deeper rule wins whatever the order",
       {{"domain:a.b.com", 3}, {"domain:com", 1}},
       {{"x.a.b.com", 3}, {"x.b.com", 1}}},
      {"keywords are not normalised, names are",
       {{"keyword:Ads", 1}, {"keyword:ads", 2}},
       {{"ads.example.com", 2}, {"myads.example", 2}, {"MyADS.example", 2}, {"example.com", std::nullopt}}},
      {"an empty keyword matches every name", {{"keyword:", 1}}, {{"anything.test", 1}, {"", 1}}},
      {"regexp: trailing dot removed, letter case kept",
       {{"regexp:^example\\.com$", 1}},
       {{"example.com.", 1}, {"example.com", 1}, {"EXAMPLE.com", std::nullopt}, {"a.example.com", std::nullopt}}},
      {"regexp searches unanchored", {{"regexp:ampl", 1}}, {{"example.com", 1}, {"other.com", std::nullopt}}},
      {"a colon stays in the pattern", {{"regexp:^a:b$", 1}}, {{"a:b", 1}, {"a", std::nullopt}}},
      {"no type word goes to full", {{"example.com", 1}}, {{"example.com", 1}, {"a.example.com", std::nullopt}}},
      {"an empty type word goes to full", {{":example.com", 1}}, {{"example.com", 1}, {"a.example.com", std::nullopt}}},
      {"full beats domain in either order",
       {{"domain:example.com", 2}, {"full:a.example.com", 1}},
       {{"a.example.com", 1}, {"b.example.com", 2}, {"example.com", 2}}},
      {"domain beats regexp and keyword",
       {{"keyword:example", 4}, {"regexp:example", 3}, {"domain:example.com", 2}},
       {{"www.example.com", 2}, {"example.org", 3}}},
      {"regexp beats keyword", {{"keyword:exa", 4}, {"regexp:exa", 3}}, {{"example.org", 3}}},
      {"a later value replaces an earlier one",
       {{"full:a.com", 1},
        {"full:A.com.", 2},
        {"domain:b.com", 1},
        {"domain:b.com", 2},
        {"regexp:c", 1},
        {"regexp:c", 2},
        {"keyword:d", 1},
        {"keyword:d", 2}},
       {{"a.com", 2}, {"x.b.com", 2}, {"c", 2}, {"d", 2}}},
  };
  // The temporary matcher lives until the end of the statement, so the value pointers stay valid
  // during the lookups.
  for (const auto& c : cases) expectLookups(*build(c.rules), c.lookups, c.what);
}

TEST(MixMatcher, DefaultMatcherAndTypeWords) {
  auto m = NewMixMatcher<int>();
  // The default applies to rules without a colon and to rules with nothing before the colon, so
  // both additions below become domain rules.
  m->SetDefaultMatcher("domain");
  ASSERT_FALSE(m->Add("example.com", 1));
  ASSERT_FALSE(m->Add(":example.org", 2));
  expectLookups(*m, {{"a.example.com", 1}, {"a.example.org", 2}}, "default domain");

  // The type word is compared exactly; "regex" is not a type word.
  for (std::string_view rule : {"foo:bar", "regex:a", "Full:a.com", "DOMAIN:a.com", " full:a.com"}) {
    auto err = m->Add(rule, 3);
    // The word is everything before the first colon, a leading space included, so a padded rule
    // from a caller that does not trim is rejected.
    const std::string word(rule.substr(0, rule.find(':')));
    EXPECT_EQ(err.Message(), "unsupported match type [" + word + "]") << rule;
  }
  // None of the five rejected rules left anything behind.
  EXPECT_EQ(m->Len(), 2u);

  // An unknown default word makes prefix-less rules fail; an empty one means "full".
  m->SetDefaultMatcher("bogus");
  EXPECT_EQ(m->Add("x.com", 1).Message(), "unsupported match type [bogus]");
  // An explicit type word does not consult the default, so this rule still loads.
  EXPECT_FALSE(m->Add("full:x.com", 1));
  m->SetDefaultMatcher("");
  ASSERT_FALSE(m->Add("y.com", 1));
  expectLookups(*m, {{"y.com", 1}, {"a.y.com", std::nullopt}}, "empty default");

  ASSERT_NE(m->GetSubMatcher("keyword"), nullptr);
  // GetSubMatcher returns the live sub-matcher and not a copy: the rule added through it is
  // counted by Keyword() below.
  ASSERT_FALSE(m->GetSubMatcher("keyword")->Add("zz", 5));
  EXPECT_EQ(m->Keyword().Len(), 1u);
  ASSERT_NE(m->GetSubMatcher("regexp"), nullptr);
  EXPECT_EQ(m->GetSubMatcher("regexp")->Len(), 0u);
  EXPECT_EQ(m->GetSubMatcher("regex"), nullptr);
  EXPECT_EQ(m->GetSubMatcher("Full"), nullptr);
}

TEST(MixMatcher, InvalidExpressionLeavesTheMatcherUnchanged) {
  auto m = build({{"regexp:^a", 1}, {"domain:b.com", 2}});
  ASSERT_EQ(m->Match("abc"), m->Match("a"));  // the set is built and used before the failing Add
  const std::size_t before = m->Len();
  // Each pattern is rejected for its own reason: an unclosed group, a repeat range whose minimum
  // exceeds its maximum, and two forms of backreference, which RE2 does not support.
  for (std::string_view bad : {"regexp:(", "regexp:a{2,1}", "regexp:\\8", "regexp:(?<n>x)y\\k<n>"}) {
    auto err = m->Add(bad, 9);
    EXPECT_TRUE(err) << bad;
    EXPECT_FALSE(err.Message().empty()) << bad;
  }
  EXPECT_EQ(m->Len(), before);
  EXPECT_EQ(m->Regex().Len(), 1u);
  // The lookups are repeated to show that the expression set built before the failures still
  // answers.
  expectLookups(*m, {{"abc", 1}, {"x.b.com", 2}, {"(", std::nullopt}}, "after failures");
}

TEST(MixMatcher, Len) {
  // Eight additions leave five rules, because adding the same pattern again within one kind
  // replaces the value. The same name under full and domain counts twice.
  auto m = build({{"full:a.com", 1},
                  {"full:a.com", 2},
                  {"domain:a.com", 1},
                  {"domain:b.a.com", 1},
                  {"domain:a.com", 3},
                  {"regexp:x", 1},
                  {"keyword:y", 1},
                  {"keyword:y", 2}});
  EXPECT_EQ(m->Full().Len(), 1u);
  EXPECT_EQ(m->Domain().Len(), 2u);
  EXPECT_EQ(m->Regex().Len(), 1u);
  EXPECT_EQ(m->Keyword().Len(), 1u);
  EXPECT_EQ(m->Len(), 5u);
  // The full rule wins with its second value, 2, over the 3 stored for the domain rule.
  EXPECT_EQ(*m->Match("a.com"), 2);
}

TEST(DomainMatcher, TrieNodes) {
  DomainMatcher<int> m;
  ASSERT_FALSE(m.Add("a.com", 1));
  ASSERT_FALSE(m.Add("b.a.com", 2));
  ASSERT_FALSE(m.Add("c.d.a.com", 3));
  // Names are stored from the right, so com is a child of the root. No rule ends there, which
  // makes it a valid node without a value.
  const auto com = m.Root().GetChild("com");
  ASSERT_TRUE(com.Valid());
  EXPECT_FALSE(com.HasValue());
  EXPECT_EQ(com.GetValue(), nullptr);
  EXPECT_EQ(com.Len(), 3u);
  const auto a = com.GetChild("a");
  ASSERT_TRUE(a.HasValue());
  EXPECT_EQ(*a.GetValue(), 1);
  // Len counts the values below a node and leaves out its own: under a these are b.a.com and
  // c.d.a.com, while a.com itself is not included.
  EXPECT_EQ(a.Len(), 2u);
  EXPECT_FALSE(a.GetChild("d").HasValue());
  EXPECT_EQ(a.GetChild("d").Len(), 1u);
  // A missing child gives an invalid handle, which differs from a node that exists without a
  // value.
  EXPECT_FALSE(m.Root().GetChild("net").Valid());
  EXPECT_EQ(m.Root().Len(), 3u);
  EXPECT_EQ(m.Len(), 3u);
  // x.d.a.com passes through d, which has no value, and falls back to the last value seen on the
  // way down, 1 from a.com.
  expectLookups(m, {{"x.d.a.com", 1}, {"x.c.d.a.com", 3}}, "trie");

  // A rule of no labels sits on the root, which never matches and is not counted.
  ASSERT_FALSE(m.Add(".", 7));
  ASSERT_FALSE(m.Add("", 7));
  EXPECT_EQ(m.Len(), 3u);
  expectLookups(m, {{"", std::nullopt}, {"org", std::nullopt}}, "root rule");
}

// Many rules force the edge table to grow several times; siblings share parents and labels
// repeat under different parents, which is what the (parent, label) key must keep apart.
TEST(DomainMatcher, ManyRules) {
  DomainMatcher<int> m;
  // The rules share the parent com and create 20000 second-level nodes with one child each. Each
  // of the labels s0 to s99 appears under 200 different parents.
  constexpr int kN = 20000;
  for (int i = 0; i < kN; ++i) {
    ASSERT_FALSE(m.Add("s" + std::to_string(i % 100) + ".d" + std::to_string(i) + ".com", i));
  }
  EXPECT_EQ(m.Len(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; i += 7) {
    const std::string d = "d" + std::to_string(i) + ".com";
    const int* v = m.Match("www.s" + std::to_string(i % 100) + "." + d);
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i);
    EXPECT_EQ(m.Match(d), nullptr) << i;
    EXPECT_EQ(m.Match("s" + std::to_string((i + 1) % 100) + "." + d), nullptr) << i;
  }
}

TEST(RegexMatcher, ManyExpressionsAndAddsAfterMatching) {
  RegexMatcher<int> m;
  m.Prepare();  // nothing to build yet
  // The escaped dot ends the number, so the expression for r7 does not also match r70.test.
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(m.Add("^r" + std::to_string(i) + "\\.", i));
  m.Prepare();
  EXPECT_EQ(*m.Match("r7.test"), 7);
  EXPECT_EQ(*m.Match("r199.test."), 199);
  EXPECT_EQ(m.Match("x7.test"), nullptr);
  // An Add after lookups must be seen by later lookups.
  ASSERT_FALSE(m.Add("^x7", 1000));
  EXPECT_EQ(*m.Match("x7.test"), 1000);
  ASSERT_FALSE(m.Add("^r7\\.", 77));  // same expression: value replaced, nothing compiled
  EXPECT_EQ(*m.Match("r7.test"), 77);
  // 200 expressions plus ^x7 make 201; giving ^r7 a new value does not add a rule.
  EXPECT_EQ(m.Len(), 201u);

  RegexMatcher<NoValue> set;
  // The expression is not anchored, so three digits in a row anywhere are enough: a123 matches and
  // a12 does not. Match returns a non-null pointer even though there is no value to read.
  ASSERT_FALSE(set.Add("\\d{3}", {}));
  EXPECT_NE(set.Match("a123.test"), nullptr);
  EXPECT_EQ(set.Match("a12.test"), nullptr);
}

// The shared-reference instance as the hosts table uses it.
TEST(MixMatcher, SharedValues) {
  struct Addrs {
    std::vector<std::string> ips;
  };
  using Ref = std::shared_ptr<const Addrs>;
  auto a = std::make_shared<const Addrs>(Addrs{{"192.0.2.1"}});
  // The same object is stored under two rules of different kinds, which share it through the
  // pointer.
  auto b = std::make_shared<const Addrs>(Addrs{{"192.0.2.2", "2001:db8::2"}});
  MixMatcher<Ref> m;
  ASSERT_FALSE(m.Add("domain:example.com", a));
  ASSERT_FALSE(m.Add("full:www.example.com", b));
  ASSERT_FALSE(m.Add("regexp:^ads\\.", b));
  // Match returns a pointer to the stored shared pointer. Comparing that with a checks for the
  // same object, not for equal addresses inside it.
  EXPECT_EQ(*m.Match("x.example.com"), a);
  EXPECT_EQ(*m.Match("WWW.example.com."), b);
  EXPECT_EQ(*m.Match("ads.other"), b);
  EXPECT_EQ(m.Match("other"), nullptr);
}

// The first lookups of many threads race to build the expression set; all must see it whole.
TEST(MixMatcher, ConcurrentFirstLookups) {
  // The race exists just once per matcher, at its first lookup, so each round starts with a fresh
  // one that has never been prepared.
  for (int round = 0; round < 20; ++round) {
    MixMatcher<NoValue> m;
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(m.Add("regexp:^r" + std::to_string(i) + "x", {}));
    ASSERT_FALSE(m.Add("domain:example.com", {}));
    std::vector<std::thread> ts;
    // Each thread counts in its own element, and the elements are read after join, so no lock is
    // needed.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop variable changes while the threads
      // start.
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const std::string hit = "r" + std::to_string(i % 50) + "x.test";
          // The three lookups cover a hit in the expression set, a name that must miss everywhere,
          // and a domain rule that should answer whatever state the set is in. A thread that saw a
          // half-built set would miss the first.
          if (!m.Match(hit) || m.Match("q.test") || !m.Match("a.example.com")) ++wrong[t];
        }
      });
    }
    for (auto& t : ts) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

}  // namespace
}  // namespace tarnwick::matcher::domain

namespace tarnwick::matcher::domain {
namespace {

// The expression set must answer exactly as trying every expression on its own.
TEST(RegexMatcher, AgreesWithTryingEachExpression) {
  const std::vector<std::string> exprs = {
      "(^|\\.)13mei[5-7]\\.buzz$",
      "(^|\\.)91cg([1-9]|[0-9][1-9])?.com$",
      "(^|\\.)kpkuang\\.(bond|fun|info)$",
      "(^|\\.)youyuapi\\..+$",
      "^[a-z]([a-z0-9-]{0,61}[a-z0-9])?$",
      "(^|\\.)[a-z][1-9][0-9][a-z]\\.com$",
      ".+\\.awsdns-cn-[0-9][0-9]\\.(biz|com|net|top)$",
      "(^|\\.)1[0-9]{2}\\.one$",
      "ads?\\d",
      "(?i)^MiXeD\\.",
      "x|y\\.z",
      "a+b+c+",
  };
  // Two matchers get the same expressions: one just answers yes or no, the other stores the index
  // of the expression, so the value it returns can be checked as well.
  RegexMatcher<NoValue> set;
  RegexMatcher<int> valued;
  std::vector<std::unique_ptr<RE2>> each;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    ASSERT_FALSE(set.Add(exprs[i], {})) << exprs[i];
    ASSERT_FALSE(valued.Add(exprs[i], static_cast<int>(i))) << exprs[i];
    each.push_back(std::make_unique<RE2>(exprs[i]));
  }
  // The pieces are chosen to hit and to narrowly miss the expressions. The empty piece produces
  // empty labels, and the mixed-case pair tells the case-insensitive expression from the others.
  const std::vector<std::string> parts = {"13mei6", "buzz",     "91cg", "91cg1", "xcom",           "com", "kpkuang",
                                          "fun",    "youyuapi", "a",    "q12z",  "x.awsdns-cn-12", "net", "150",
                                          "one",    "ad7",      "ads9", "mixed", "MiXeD",          "x",   "y",
                                          "z",      "aabbc",    "-",    ""};
  // The seed is fixed and the raw generator output is used, so the same 20000 names come up on
  // each run and a failure can be repeated.
  std::mt19937 rng(7);
  int hits = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string name;
    const int labels = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < labels; ++k) {
      if (k) name += '.';
      name += parts[rng() % parts.size()];
    }
    if (rng() % 4 == 0) name += '.';
    // The matcher drops the trailing dot itself; the single expressions do not, so the reference
    // has to be given the trimmed name.
    const std::string_view trimmed = TrimDot(name);
    bool want = false;
    for (const auto& re : each) want = want || RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), *re);
    hits += want;
    ASSERT_EQ(set.Match(name) != nullptr, want) << name;
    const int* v = valued.Match(name);
    ASSERT_EQ(v != nullptr, want) << name;
    // Several expressions may match one name, and the test does not fix which value wins. It
    // requires that the expression behind the returned index really matches.
    if (v) {
      ASSERT_TRUE(RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), *each[*v])) << name;
    }
  }
  // Guards against an empty test: if the pieces stopped producing matches, both sides would agree
  // on nothing but misses.
  EXPECT_GT(hits, 1000);
}

}  // namespace
}  // namespace tarnwick::matcher::domain
