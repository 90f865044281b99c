/*
 * Turns rule text and geosite data files into pieces that the loading templates can feed to a
 * matcher. Text goes through a line walk that cuts comments and blanks and hands each remaining
 * line to a callback, while rules are checked for emptiness and DNS size before they are added.
 * Geosite files are read, decoded and kept in a process-wide cache keyed by path; a category
 * lookup then scans the decoded list. Failures come back as error values that name the rule, line
 * or category.
 */
#include "matcher/domain_load.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/read_file.h"
#include "matcher/load_cache.h"

namespace tarnwick::matcher::domain {

namespace load_detail {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

Result<std::string> ReadFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxListFileBytes, "a list file");
}

Error CheckRule(std::string_view word, std::string_view pattern, std::string_view rule) {
  // Long rules are named by their start only: the error is one log line.
  constexpr std::size_t kShown = 64;
  // A lambda, so the shortened copy is only made when a limit is exceeded.
  const auto shown = [&] {
    return rule.size() <= kShown ? std::string(rule) : std::string(rule.substr(0, kShown)) + "...";
  };
  if (pattern.empty()) return base::Errorf("empty rule \"{}\"", rule);
  // Keywords and expressions are not names, so only the emptiness check applies to them.
  if (word != "full" && word != "domain") return {};
  std::string_view name = pattern;
  if (name.back() == '.') name.remove_suffix(1);
  // Each label costs its length plus one length byte: "example.com" gives 1 + 8 + 4 = 13, with or
  // without a trailing dot.
  std::size_t wire = 1;  // the root label
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.size() > 63) return base::Errorf("label of {} bytes in \"{}\": the limit is 63", label.size(), shown());
    wire += label.size() + 1;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  if (wire > 255) return base::Errorf("name of {} bytes in \"{}\": the limit is 255", wire, shown());
  return {};
}

Error ForEachRuleLine(std::string_view text, const std::function<Error(std::string_view)>& f) {
  int lineNum = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    const std::size_t taken = lf == std::string_view::npos ? text.size() : lf + 1;
    // The last line may lack a line end, and then counts as the rest of the text. The check comes
    // before f sees the line, but rules from earlier lines have already been passed on.
    if (taken > kMaxRuleLineLen) return Error::New("line too long");
    text.remove_prefix(taken);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Counted before blank lines are skipped, so the number matches what an editor shows.
    ++lineNum;
    // The first "#" cuts the line wherever it stands, so a pattern in a text file cannot contain
    // one.
    line = TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (auto err = f(line)) return base::Errorf("line {}: {}", lineNum, err.Message());
  }
  return {};
}

std::string KindName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string s = status == 0 && d ? d : t.name();
  std::free(d);
  // "tarnwick::matcher::domain::FullMatcher<...>" reads as "FullMatcher".
  if (auto lt = s.find('<'); lt != std::string::npos) s.resize(lt);
  // Template arguments are already gone here; otherwise rfind could stop at a "::" inside them.
  if (auto colon = s.rfind("::"); colon != std::string::npos) s.erase(0, colon + 2);
  return s;
}

const char* SubMatcherWord(std::int32_t type) {
  switch (type) {
    case v2data::Domain_Plain:
      return "keyword";
    case v2data::Domain_Regex:
      return "regexp";
    case v2data::Domain_Domain:
      return "domain";
    case v2data::Domain_Full:
      return "full";
    default:
      return nullptr;
  }
}

bool PassesAttributeFilter(const v2data::Domain& d, const std::unordered_set<std::string_view>& attrs) {
  for (const auto& a : d.attribute) {
    if (!attrs.contains(a.key)) return false;
  }
  return true;
}

}  // namespace load_detail

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

load_cache::NNCache& geoSiteCache() {
  static load_cache::NNCache ns = load_cache::GetCache().NewNamespace();
  return ns;
}

}  // namespace

Result<std::shared_ptr<const v2data::GeoSiteList>> LoadGeoSiteList(const std::string& path) {
  auto& ns = geoSiteCache();
  if (auto [v, ok] = ns.Get(path); ok) {
    // The pointer form of any_cast gives null for another stored type instead of throwing, and the
    // file is then read again.
    if (auto* p = std::any_cast<std::shared_ptr<const v2data::GeoSiteList>>(&v)) return *p;
  }
  auto data = load_detail::ReadFile(path);
  if (!data) return base::Fail(data.error());
  auto list = v2data::GeoSiteList::Decode(std::move(*data));
  if (!list) return base::Fail(list.error());
  // Reached only after a successful decode, so a failed load is not cached and the next call tries
  // again.
  ns.Store(path, std::any(*list));
  ns.RemoveAfter(path, load_cache::kEntryLifetime);
  return *list;
}

Result<GeoSiteRef> LoadGeoSiteFromDAT(const std::string& path, std::string_view category) {
  auto list = LoadGeoSiteList(path);
  if (!list) return base::Fail(list.error());
  const std::string want = lower(category);
  for (const auto& e : (*list)->entry()) {
    // The first match wins, and the returned reference shares ownership of the list, so it
    // outlives the cache entry.
    if (lower(e.country_code()) == want) return GeoSiteRef{*list, &e};
  }
  return base::Fail(base::Errorf("can not find category {} in {}", want, path));
}

}  // namespace tarnwick::matcher::domain
