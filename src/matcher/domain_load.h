// Fills domain matchers from configuration entries: inline rules, text rule files and the
// categories of geosite data files.
//
//   'ext:rules.txt'                 every rule of a text file
//   'ext:geosite.dat:cn'            the rules of category cn without attributes
//   'ext:geosite.dat:cn@ads@!cn'    ... plus those whose attributes are all among ads, !cn
//   anything else                   one inline rule ('domain:example.com', 'example.com')
//
// With a value parser (the hosts table) a rule is a pattern, a space and the text the parser turns
// into the rule's value; without one every rule carries the zero value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "matcher/domain.h"
#include "matcher/v2data.h"

namespace tarnwick::matcher::domain {

using base::Result;

// Turns the attribute part of a rule into its value. An empty function means "no parser".
template <typename T>
using ProcessAttrFunc = std::function<Result<T>(std::string_view)>;

// Longest accepted line of a text rule file, its line end included.
inline constexpr std::size_t kMaxRuleLineLen = 65536;
// Largest rule, hosts or geo data file read; anything bigger is refused before it is read.
inline constexpr std::size_t kMaxListFileBytes = std::size_t{256} << 20;

namespace load_detail {

std::string_view TrimSpace(std::string_view s);
// Reads the whole file; the error names the operation and the path ("open x: No such file ...").
// Only a regular file of at most kMaxListFileBytes is read: a FIFO, a device or a directory is
// refused without blocking on it.
Result<std::string> ReadFile(const std::string& path);
// A rule of the sub-matcher kind word ("full", "domain", "regexp", "keyword") must have a pattern;
// for "full" and "domain" the pattern is a name and must keep to the DNS limits (labels of at most
// 63 bytes, at most 255 bytes in wire form), since a longer one can never match. rule is the text
// named in the error.
Error CheckRule(std::string_view word, std::string_view pattern, std::string_view rule);
// Calls f with every non-empty line (comment cut, then trimmed), numbered from 1 over all lines.
// A failure of f stops the walk as "line %d: %v"; an over-long line fails with "line too long".
Error ForEachRuleLine(std::string_view text, const std::function<Error(std::string_view)>& f);
// The kind of a matcher for messages ("FullMatcher", ...).
std::string KindName(const std::type_info& t);
// 0 Plain, 1 Regex, 2 Domain, 3 Full as sub-matcher words; null for any other number.
const char* SubMatcherWord(std::int32_t type);
// The record's attributes all have keys in attrs (a record without attributes always passes).
bool PassesAttributeFilter(const v2data::Domain& d, const std::unordered_set<std::string_view>& attrs);

}  // namespace load_detail

// The decoded geosite file at path, read and decoded at most once per cache lifetime.
Result<std::shared_ptr<const v2data::GeoSiteList>> LoadGeoSiteList(const std::string& path);

// A category of a decoded file; the list keeps the category's bytes alive.
struct GeoSiteRef {
  std::shared_ptr<const v2data::GeoSiteList> list;
  const v2data::GeoSite* site = nullptr;
};
// The first category whose name equals category without regard to letter case; else
// "can not find category %s in %s".
Result<GeoSiteRef> LoadGeoSiteFromDAT(const std::string& path, std::string_view category);

namespace load_detail {

// CheckRule for a rule about to be added to m, with the kind m would give it. A type word m does
// not know is left to Add, which names it.
template <typename T>
Error CheckRuleFor(Matcher<T>& m, std::string_view rule) {
  if (auto* mix = dynamic_cast<MixMatcher<T>*>(&m)) {
    auto [word, pattern] = splitTypeAndPattern(rule);
    if (word.empty()) word = mix->DefaultMatcher();
    if (word.empty()) word = "full";
    if (!mix->GetSubMatcher(word)) return {};
    return CheckRule(word, pattern, rule);
  }
  const bool name = dynamic_cast<FullMatcher<T>*>(&m) || dynamic_cast<DomainMatcher<T>*>(&m);
  return CheckRule(name ? "full" : "keyword", rule, rule);
}

}  // namespace load_detail

template <typename T>
Error LoadFromText(Matcher<T>& m, std::string_view s, const ProcessAttrFunc<T>& processAttr = nullptr) {
  if (!processAttr) {
    const std::string_view rule = load_detail::TrimSpace(s);
    if (auto err = load_detail::CheckRuleFor(m, rule)) return err;
    return m.Add(rule, T{});
  }
  const auto sp = s.find(' ');
  std::string_view pattern = load_detail::TrimSpace(s.substr(0, sp));
  std::string_view attr = sp == std::string_view::npos ? std::string_view{} : load_detail::TrimSpace(s.substr(sp + 1));
  if (sp == std::string_view::npos) pattern = load_detail::TrimSpace(s);
  if (auto err = load_detail::CheckRuleFor(m, pattern)) return err;
  auto v = processAttr(attr);
  if (!v) return v.error();
  return m.Add(pattern, std::move(*v));
}

// Lines are loaded with LoadFromText, never Load: a file cannot include another file.
template <typename T>
Error LoadFromTextReader(Matcher<T>& m, std::string_view text, const ProcessAttrFunc<T>& processAttr = nullptr) {
  return load_detail::ForEachRuleLine(text, [&](std::string_view line) { return LoadFromText(m, line, processAttr); });
}

template <typename T>
Error LoadFromTextFile(Matcher<T>& m, const std::string& path, const ProcessAttrFunc<T>& processAttr = nullptr) {
  auto data = load_detail::ReadFile(path);
  if (!data) return data.error();
  return LoadFromTextReader(m, std::string_view(*data), processAttr);
}

template <typename T>
Error LoadMixMatcherFromDAT(MixMatcher<T>& m, const std::string& path, std::string_view category,
                            std::span<const std::string_view> attrs) {
  auto ref = LoadGeoSiteFromDAT(path, category);
  if (!ref) return ref.error();
  const std::unordered_set<std::string_view> set(attrs.begin(), attrs.end());
  Error err;
  std::size_t i = 0;
  ref->site->ForEachDomain([&](const v2data::Domain& d) {
    const std::size_t idx = i++;
    if (!load_detail::PassesAttributeFilter(d, set)) return true;
    const char* word = load_detail::SubMatcherWord(d.type);
    if (!word) {
      err = base::Errorf("invalid v2ray Domain_Type {}", d.type);
      return false;
    }
    // The value goes to the sub-matcher as it is: no type prefix is split off.
    if (auto e = m.GetSubMatcher(word)->Add(d.value, T{})) {
      err = base::Wrapf(e, "failed to load value #{}, ", idx);
      return false;
    }
    return true;
  });
  return err;
}

template <typename T>
Error LoadFromFile(Matcher<T>& m, std::string_view file, const ProcessAttrFunc<T>& processAttr = nullptr) {
  const auto colon = file.find(':');
  if (colon == std::string_view::npos) return LoadFromTextFile(m, std::string(file), processAttr);

  auto* mix = dynamic_cast<MixMatcher<T>*>(&m);
  if (!mix) return base::Errorf("only MixMatcher can load v2ray data file, got a {}", load_detail::KindName(typeid(m)));
  const std::string path(file.substr(0, colon));
  std::string_view selector = file.substr(colon + 1);
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = selector.find('@');
    pieces.push_back(selector.substr(0, at));
    if (at == std::string_view::npos) break;
    selector.remove_prefix(at + 1);
  }
  return LoadMixMatcherFromDAT(*mix, path, pieces[0], std::span<const std::string_view>(pieces).subspan(1));
}

template <typename T>
Error Load(Matcher<T>& m, std::string_view entry, const ProcessAttrFunc<T>& processAttr = nullptr) {
  const auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.substr(0, colon) == "ext") {
    return LoadFromFile(m, entry.substr(colon + 1), processAttr);
  }
  return LoadFromText(m, entry, processAttr);
}

// Loads every entry in order; the first failure stops with "failed to load entry %s: %w". Rules of
// the entries before it stay in the matcher.
template <typename T>
Error BatchLoad(Matcher<T>& m, std::span<const std::string> entries, const ProcessAttrFunc<T>& processAttr = nullptr) {
  for (const auto& e : entries) {
    if (auto err = Load(m, e, processAttr)) return base::Wrapf(err, "failed to load entry {}: ", e);
  }
  return {};
}

}  // namespace tarnwick::matcher::domain
