// The V2Ray geo data files: geosite (domain rules by category) and geoip (networks by tag).
//
// A file is one serialised GeoSiteList or GeoIPList in the Protocol Buffers wire encoding (proto3).
// The decoder here reads the few fields the forwarder needs by hand instead of through generated
// classes: it checks the whole file once (structure, lengths, UTF-8 of every string) and then keeps
// the file's bytes with an index of the categories, so that a 2 MiB geosite file costs its own size
// and not a heap object per rule. The records of one category are decoded only when asked for.
//
// Every view handed out points into the list's bytes and lives as long as the list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::matcher::v2data {

// Domain.Type; a number outside the list stays a plain number.
enum Domain_Type : std::int32_t {
  Domain_Plain = 0,   // keyword
  Domain_Regex = 1,   // regular expression
  Domain_Domain = 2,  // the name and every name below it
  Domain_Full = 3,    // exact name
};

struct Domain_Attribute {
  std::string_view key;
  // At most one of the two is set; the later one on the wire counts.
  bool has_bool_value = false;
  bool bool_value = false;
  bool has_int_value = false;
  std::int64_t int_value = 0;
};

struct Domain {
  std::int32_t type = Domain_Plain;
  std::string_view value;
  std::vector<Domain_Attribute> attribute;
};

struct CIDR {
  std::string_view ip;  // 4 or 16 bytes when well formed; checked by the loader
  std::uint32_t prefix = 0;
};

// One category of a geosite file. Its records are decoded on demand.
class GeoSite {
 public:
  std::string_view country_code() const { return country_code_; }
  // Calls f for every record in file order; stops early when f returns false.
  void ForEachDomain(const std::function<bool(const Domain&)>& f) const;
  std::vector<Domain> domain() const;
  std::size_t domain_size() const { return domain_count_; }

 private:
  friend class Decoder;
  std::string_view country_code_;
  std::string_view body_;  // the GeoSite message bytes
  std::size_t domain_count_ = 0;
};

// One group of a geoip file. Its networks are decoded on demand.
class GeoIP {
 public:
  std::string_view country_code() const { return country_code_; }
  void ForEachCIDR(const std::function<bool(const CIDR&)>& f) const;
  std::vector<CIDR> cidr() const;
  std::size_t cidr_size() const { return cidr_count_; }

 private:
  friend class Decoder;
  std::string_view country_code_;
  std::string_view body_;
  std::size_t cidr_count_ = 0;
};

class GeoSiteList {
 public:
  // Checks and indexes data; fails on any truncated or malformed part or invalid UTF-8 in a
  // string field, in which case nothing of it is used.
  static base::Result<std::shared_ptr<const GeoSiteList>> Decode(std::string data);
  const std::vector<GeoSite>& entry() const { return entry_; }
  // The bytes the list keeps.
  std::size_t ByteSize() const { return data_.size(); }

 private:
  friend class Decoder;
  std::string data_;
  std::vector<GeoSite> entry_;
};

class GeoIPList {
 public:
  static base::Result<std::shared_ptr<const GeoIPList>> Decode(std::string data);
  const std::vector<GeoIP>& entry() const { return entry_; }
  std::size_t ByteSize() const { return data_.size(); }

 private:
  friend class Decoder;
  std::string data_;
  std::vector<GeoIP> entry_;
};

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool ValidUTF8(std::string_view s);

// Encoders for the same schema, used to write small files in tests and benchmarks.
namespace encode {
std::string Domain(std::int32_t type, std::string_view value, const std::vector<std::string>& attribute_keys = {});
std::string GeoSite(std::string_view country_code, const std::vector<std::string>& domains);
std::string GeoSiteList(const std::vector<std::string>& sites);
std::string CIDR(std::string_view ip, std::uint32_t prefix);
std::string GeoIP(std::string_view country_code, const std::vector<std::string>& cidrs);
std::string GeoIPList(const std::vector<std::string>& ips);
// A length-delimited field of any number; building block for odd test files.
std::string Bytes(std::uint32_t field, std::string_view payload);
std::string Varint(std::uint32_t field, std::uint64_t v);
}  // namespace encode

}  // namespace tarnwick::matcher::v2data
