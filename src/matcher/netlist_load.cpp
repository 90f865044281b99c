/*
 * Resolves file references into networks appended to a list. A plain path is read as list text,
 * while a reference with a tag goes through a cached decoded geoip file, a search for the group
 * and a conversion of its networks. Nothing here sorts, so the caller must call Sort before
 * looking anything up.
 */
#include "matcher/netlist_load.h"

#include "matcher/domain_load.h"
#include "matcher/load_cache.h"

namespace tarnwick::matcher::netlist {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

load_cache::NNCache& geoIPCache() {
  // Created on the first call and kept, so later calls use the same key prefix and can find what
  // earlier ones stored.
  static load_cache::NNCache ns = load_cache::GetCache().NewNamespace();
  return ns;
}

}  // namespace

Error BatchLoadFromFiles(List& l, std::span<const std::string> files) {
  for (const auto& f : files) {
    if (auto err = LoadFromFile(l, f)) return base::Wrapf(err, "failed to load ip file {}: ", f);
  }
  return {};
}

Error LoadFromFile(List& l, std::string_view file) {
  const auto colon = file.find(':');
  if (colon == std::string_view::npos) {
    // Read with the same checks as every list file: a regular file within the size bound.
    auto data = domain::load_detail::ReadFile(std::string(file));
    if (!data) return data.error();
    return LoadFromReader(l, std::string_view(*data));
  }
  // Splits at the first colon: "geo.dat:cn" gives path "geo.dat" and tag "cn".
  return LoadFromDAT(l, std::string(file.substr(0, colon)), file.substr(colon + 1));
}

Error LoadFromDAT(List& l, const std::string& path, std::string_view tag) {
  auto ref = LoadGeoIPFromDAT(path, tag);
  if (!ref) return ref.error();
  // ref owns a share of the decoded file, which keeps the group alive during the copy even if the
  // cache drops its entry.
  return LoadFromV2CIDR(l, *ref->ip);
}

Result<std::shared_ptr<const v2data::GeoIPList>> LoadGeoIPListFromDAT(const std::string& path) {
  auto& ns = geoIPCache();
  if (auto [v, ok] = ns.Get(path); ok) {
    // The pointer form of any_cast gives null on another type, in which case the file is simply
    // read again.
    if (auto* p = std::any_cast<std::shared_ptr<const v2data::GeoIPList>>(&v)) return *p;
  }
  auto data = domain::load_detail::ReadFile(path);
  if (!data) return base::Fail(data.error());
  auto list = v2data::GeoIPList::Decode(std::move(*data));
  if (!list) return base::Fail(list.error());
  // Reached after a successful decode, so failures are not cached and the next call tries again.
  ns.Store(path, std::any(*list));
  ns.RemoveAfter(path, load_cache::kEntryLifetime);
  return *list;
}

Result<GeoIPRef> LoadGeoIPFromDAT(const std::string& path, std::string_view tag) {
  auto list = LoadGeoIPListFromDAT(path);
  if (!list) return base::Fail(list.error());
  const std::string want = upper(tag);
  for (const auto& e : (*list)->entry()) {
    if (upper(e.country_code()) == want) return GeoIPRef{*list, &e};
  }
  return base::Fail(base::Errorf("can not find tag {} in {}", tag, path));
}

Error LoadFromV2CIDR(List& l, const v2data::GeoIP& g) {
  Error err;
  std::size_t i = 0;
  l.Reserve(l.Len() + g.cidr_size());
  g.ForEachCIDR([&](const v2data::CIDR& c) {
    // Indexes in the error text count from 0.
    const std::size_t idx = i++;
    const auto* b = reinterpret_cast<const std::uint8_t*>(c.ip.data());
    auto ip = Conv(std::span<const std::uint8_t>(b, c.ip.size()));
    if (!ip) {
      err = base::Wrapf(ip.error(), "invalid data ip at index #{}, ", idx);
      // Ends the walk; networks appended before the bad one stay in the list.
      return false;
    }
    // IPv4 prefixes count from bit 96 of the mapped space; NewNet caps anything beyond 128.
    const std::uint64_t mask = c.ip.size() == 4 ? std::uint64_t{c.prefix} + 96 : c.prefix;
    // The cap is applied in 64 bits, before the narrowing cast could wrap a huge prefix to a small
    // one. An IPv4 prefix of 24 gives 120; 40 gives 136, capped to 128.
    l.Append(NewNet(*ip, static_cast<unsigned>(std::min<std::uint64_t>(mask, 128))));
    return true;
  });
  return err;
}

}  // namespace tarnwick::matcher::netlist
