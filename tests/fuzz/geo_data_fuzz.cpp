// Geo data decoder: any bytes either fail to decode or give lists whose every record can be read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "matcher/v2data.h"

using namespace tarnwick::matcher::v2data;

// Runs both decoders on the same bytes, independently of each other; a rejected input is a normal
// outcome, and only a broken promise about decoded data traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t sink = 0;
  if (auto site = GeoSiteList::Decode(bytes)) {
    for (const auto& e : (*site)->entry()) {
      sink += e.country_code().size();
      std::size_t n = 0;
      e.ForEachDomain([&](const Domain& d) {
        ++n;
        sink += d.value.size() + d.attribute.size() + static_cast<std::size_t>(d.type);
        if (!ValidUTF8(d.value)) __builtin_trap();
        return true;
      });
      // The callback always returns true, so a walk that skips or repeats a record shows up as a
      // count mismatch.
      if (n != e.domain_size()) __builtin_trap();
    }
  }
  if (auto ip = GeoIPList::Decode(bytes)) {
    for (const auto& e : (*ip)->entry()) {
      if (e.cidr().size() != e.cidr_size()) __builtin_trap();
      for (const auto& c : e.cidr()) sink += c.ip.size() + c.prefix;
    }
  }
  // Making the result depend on sink keeps the reads above from being optimised away.
  return sink == 0xdeadbeef ? 1 : 0;
}
