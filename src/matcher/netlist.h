// IP lists: IPv4 and IPv6 networks in one 128-bit address space (IPv4 as IPv4-mapped IPv6),
// sorted and merged once, then searched by bisection.
//
//   netlist::List l;
//   if (auto err = netlist::LoadFromTextFile(l, "local.txt")) ...;
//   l.Sort();
//   auto in = l.Match(addr_bytes);  // Result<bool>
//
// A list is built and sorted by one thread; afterwards Contains, Match and Len only read and may
// run on any number of threads at once. Lookups allocate nothing.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::matcher::netlist {

using base::Error;
using base::Result;

// An address as two words: word 0 holds bytes 0..7 in network order, word 1 bytes 8..15.
// Comparing the arrays compares the addresses numerically.
using IPv6 = std::array<std::uint64_t, 2>;

// The fixed errors, compared by identity.
inline const Error& ErrInvalidIP() { return base::Sentinel<"invalid ip">(); }
inline const Error& ErrNotSorted() { return base::Sentinel<"list is not sorted">(); }

// The address of 4 (IPv4, mapped to ::ffff:a.b.c.d) or 16 raw bytes; any other length fails
// with ErrInvalidIP().
Result<IPv6> Conv(std::span<const std::uint8_t> ip);
// The two mask words of a prefix length in the 128-bit space (0..128).
IPv6 getMask(unsigned mask);
// Whether a is numerically at most b.
inline bool smallOrEqual(const IPv6& a, const IPv6& b) { return a <= b; }

// One network. mask counts in the 128-bit space: an IPv4 prefix p is stored as p + 96. The bits
// of ip beyond the prefix are always zero.
struct Net {
  IPv6 ip{};
  std::uint8_t mask = 0;

  bool Contains(const IPv6& x) const {
    const IPv6 m = getMask(mask);
    return (x[0] & m[0]) == ip[0] && (x[1] & m[1]) == ip[1];
  }
  // "1.2.3.0/24", "2001:db8::/32": IPv4 nets in IPv4 notation with their IPv4 prefix.
  std::string String() const;
  friend bool operator==(const Net&, const Net&) = default;
};
// A net with the address bits beyond the prefix cleared; mask above 128 counts as 128.
Net NewNet(const IPv6& ip, unsigned mask);

struct ParsedIP {
  IPv6 ip{};
  bool v6 = false;  // false for dotted-decimal and IPv4-mapped text ("::ffff:1.2.3.4")
};
// Dotted-decimal IPv4 or RFC 4291 IPv6 text (embedded IPv4 allowed, no zone); else ErrInvalidIP().
Result<ParsedIP> ParseIP(std::string_view s);
// "address" (a single address) or "address/prefix". Errors: ParseIP's; "invalid cidr mask %s"
// and "cidr mask %s overflow" with the whole text.
Result<Net> ParseCIDR(std::string_view s);

// The address-matcher interface.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // Whether the address (4 or 16 raw bytes) lies in the set.
  virtual Result<bool> Match(std::span<const std::uint8_t> ip) const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

class List final : public Matcher {
 public:
  List() = default;

  // Appending or merging marks the list unsorted until the next Sort.
  void Append(const Net& n) {
    e_.push_back(n);
    sorted_ = false;
  }
  void Append(std::span<const Net> nets) {
    e_.insert(e_.end(), nets.begin(), nets.end());
    sorted_ = false;
  }
  template <typename... N>
  void Append(const Net& first, const N&... rest) {
    Append(first);
    (Append(rest), ...);
  }
  void Merge(const List& other) {
    e_.insert(e_.end(), other.e_.begin(), other.e_.end());
    sorted_ = false;
  }
  void Reserve(std::size_t n) { e_.reserve(n); }

  // Number of entries; after Sort, of merged entries.
  std::size_t Len() const { return e_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return e_[i].ip < e_[j].ip; }
  void Swap(std::size_t i, std::size_t j) {
    std::swap(e_[i], e_[j]);
    sorted_ = false;
  }
  bool Sorted() const { return sorted_; }
  std::span<const Net> Entries() const { return e_; }

  // Sorts by address and merges: of equal addresses the widest net stays, nets inside a kept net
  // go. Afterwards the entries are disjoint and ascending. Does nothing when already sorted.
  void Sort();

  // Whether x lies in an entry; ErrNotSorted() when the list is not sorted.
  Result<bool> Contains(const IPv6& x) const {
    if (!sorted_) return base::Fail(ErrNotSorted());
    // The number of entries whose address is at most x, by bisection. IPv4 addresses search the
    // low words of the entries in the IPv4-mapped range, which stay in the nearer caches.
    if (x[0] == 0 && (x[1] >> 32) == 0xffff) {
      const auto a = static_cast<std::uint32_t>(x[1]);
      const std::size_t k = countAtMost(v4_.data(), v4_.size(), a);
      if (k != 0) return a <= v4_[k - 1].last;
      // Below every IPv4 entry: only a net that starts before the IPv4-mapped range can hold x.
      return v4Begin_ != 0 && e_[v4Begin_ - 1].Contains(x);
    }
    // Other addresses search the entries' first words (8 bytes each), and the whole addresses
    // only among entries that share x's first word.
    std::size_t lo = countAtMost(hi_.data(), hi_.size(), x[0]);
    if (lo != 0 && e_[lo - 1].ip[0] == x[0] && e_[lo - 1].ip[1] > x[1]) {
      const std::size_t from = countBelow(hi_.data(), lo, x[0]);
      lo = from + countAtMost(e_.data() + from, lo - from, x);
    }
    return lo != 0 && e_[lo - 1].Contains(x);
  }
  Result<bool> Match(std::span<const std::uint8_t> ip) const override {
    auto x = Conv(ip);
    if (!x) return base::Fail(x.error());
    return Contains(*x);
  }

 private:
  struct V4Range {
    std::uint32_t first, last;
  };
  static bool atMost(const V4Range& a, std::uint32_t x) { return a.first <= x; }
  static bool atMost(std::uint64_t a, std::uint64_t x) { return a <= x; }
  static bool atMost(const Net& a, const IPv6& x) {
    // Bitwise on purpose: no branch for the search to mispredict.
    const unsigned lt = a.ip[0] < x[0], eq = a.ip[0] == x[0], le = a.ip[1] <= x[1];
    return (lt | (eq & le)) != 0;
  }
  // How many of the n ascending keys are at most x, without data-dependent branches.
  template <typename K, typename X>
  static std::size_t countAtMost(const K* base, std::size_t n, const X& x) {
    if (n == 0) return 0;
    const K* b = base;
    while (n > 1) {
      const std::size_t half = n / 2;
      b = atMost(b[half], x) ? b + half : b;
      n -= half;
    }
    return static_cast<std::size_t>(b - base) + (atMost(*b, x) ? 1 : 0);
  }

  // How many of the n ascending words are below x.
  static std::size_t countBelow(const std::uint64_t* base, std::size_t n, std::uint64_t x) {
    return x == 0 ? 0 : countAtMost(base, n, x - 1);
  }

  std::vector<Net> e_;
  bool sorted_ = false;
  // After Sort: the first word of every entry's address.
  std::vector<std::uint64_t> hi_;
  // After Sort: the first and last IPv4 address of each entry in the IPv4-mapped range, and
  // the index of the first such entry.
  std::vector<V4Range> v4_;
  std::size_t v4Begin_ = 0;
};
using ListPtr = std::shared_ptr<List>;
inline ListPtr NewList() { return std::make_shared<List>(); }

// Parses one entry with ParseCIDR and appends it; the parse error is returned unchanged.
Error LoadFromText(List& l, std::string_view s);
// The text list format: one entry per line; white space around a line is dropped, "#" starts a
// comment, text after the first space is ignored, blank lines are skipped. A bad entry fails with
// "invalid data at line #%d: %w"; a line over 65,536 bytes with its line end with "line too
// long". Entries of the lines before a failure stay in the list.
Error LoadFromReader(List& l, std::istream& in);
Error LoadFromReader(List& l, std::string_view text);
// Reads the whole file and loads it with LoadFromReader; a read error is returned unchanged.
Error LoadFromTextFile(List& l, const std::string& path);

// Longest accepted line, its line end included.
inline constexpr std::size_t kMaxLineLen = 65536;

}  // namespace tarnwick::matcher::netlist
