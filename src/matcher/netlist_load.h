// Fills IP lists from file references: 'path' names a text list, 'path:tag' one group of a geoip
// data file (everything after the first ":" is the tag; there is no "@" filter here).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "matcher/netlist.h"
#include "matcher/v2data.h"

namespace tarnwick::matcher::netlist {

// Loads every reference in order; the first failure stops with "failed to load ip file %s: %w".
// Networks loaded before it stay in the list, which is left unsorted.
Error BatchLoadFromFiles(List& l, std::span<const std::string> files);
Error LoadFromFile(List& l, std::string_view file);
Error LoadFromDAT(List& l, const std::string& path, std::string_view tag);

// The decoded geoip file at path, read and decoded at most once per cache lifetime.
Result<std::shared_ptr<const v2data::GeoIPList>> LoadGeoIPListFromDAT(const std::string& path);

struct GeoIPRef {
  std::shared_ptr<const v2data::GeoIPList> list;
  const v2data::GeoIP* ip = nullptr;
};
// The first group whose tag equals tag without regard to letter case; else
// "can not find tag %s in %s" (the tag as written).
Result<GeoIPRef> LoadGeoIPFromDAT(const std::string& path, std::string_view tag);

// Appends every network of the group. An address that is neither 4 nor 16 bytes long fails with
// "invalid data ip at index #%d, %w". A prefix beyond the address width counts as the full width.
Error LoadFromV2CIDR(List& l, const v2data::GeoIP& g);

}  // namespace tarnwick::matcher::netlist
