// Small geo data files written by the tests themselves, and the path of the shared real ones.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "matcher/v2data.h"
#include "support/temp_dir.h"

namespace tarnwick::testsupport {

namespace enc = matcher::v2data::encode;

// A geosite file with two categories:
//   CN:  domain:cn.example, full:exact.cn.example, regexp:^re[0-9]+\.example$, keyword:kw,
//        full:ads.example @ads, domain:cnonly.example @cn, full:both.example @ads @!cn
//   OTHER: domain:other.example
inline std::string SmallGeoSite() {
  using namespace matcher::v2data;
  return enc::GeoSiteList({
      enc::GeoSite("CN",
                   {
                       enc::Domain(Domain_Domain, "cn.example"),
                       enc::Domain(Domain_Full, "exact.cn.example"),
                       enc::Domain(Domain_Regex, "^re[0-9]+\\.example$"),
                       enc::Domain(Domain_Plain, "kw"),
                       enc::Domain(Domain_Full, "ads.example", {"ads"}),
                       enc::Domain(Domain_Domain, "cnonly.example", {"cn"}),
                       enc::Domain(Domain_Full, "both.example", {"ads", "!cn"}),
                   }),
      enc::GeoSite("OTHER", {enc::Domain(Domain_Domain, "other.example")}),
      enc::GeoSite("cn", {enc::Domain(Domain_Domain, "second.example")}),  // a later duplicate
  });
}

inline std::string V4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// The shared real data directory, or empty (the caller skips).
inline std::string SharedGeo() {
  const char* s = std::getenv("TARNWICK_SHARED");
  if (!s || !*s) return {};
  const std::string p = std::string(s) + "/data/geo";
  if (!std::filesystem::exists(p + "/geosite-v2fly-dlc.dat")) return {};
  return p;
}

}  // namespace tarnwick::testsupport
