// Which clients are served: a short list of networks, read once at start-up and then only read, so
// any number of threads may check addresses against it at once. A check allocates nothing and
// takes no lock: a scan of masked compares over the list.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <bit>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "log/log.h"

namespace tarnwick::server {

namespace asio = boost::asio;

// An address in one 128-bit space, IPv4 as IPv4-mapped IPv6 (::ffff:a.b.c.d), so an IPv4 network
// also holds the mapped form of its addresses that a dual-stack socket reports.
struct Addr128 {
  std::uint64_t hi = 0, lo = 0;
};
Addr128 ToAddr128(const asio::ip::address& a);

namespace detail {
// A word in network byte order at p, as a number.
template <typename U>
U loadBig(const unsigned char* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
}  // namespace detail

// The address of a socket address; false for a family other than IPv4 and IPv6. sa is the head of a
// whole sockaddr_in or sockaddr_in6 (as in a sockaddr_storage); its bytes are read, not its type.
// Inline: it runs for every datagram while the allowed networks are checked.
inline bool ToAddr128(const sockaddr& sa, Addr128& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(&sa);
  if (sa.sa_family == AF_INET) {
    out = Addr128{0, 0x0000'ffff'0000'0000ULL | detail::loadBig<std::uint32_t>(p + offsetof(sockaddr_in, sin_addr))};
    return true;
  }
  if (sa.sa_family == AF_INET6) {
    const unsigned char* b = p + offsetof(sockaddr_in6, sin6_addr);
    out = Addr128{detail::loadBig<std::uint64_t>(b), detail::loadBig<std::uint64_t>(b + 8)};
    return true;
  }
  return false;
}

class ClientAccess {
 public:
  // The networks of entries: "address/prefix", or a bare address (one host). Bits past the prefix
  // are ignored. An entry that does not parse fails the whole list with `entry "<text>": <why>`;
  // an empty list fails too, as it would serve nobody.
  static base::Result<std::shared_ptr<const ClientAccess>> Parse(std::span<const std::string> entries);

  bool Allowed(const asio::ip::address& a) const { return Allowed(ToAddr128(a)); }
  // A socket address of another family is not allowed.
  bool Allowed(const sockaddr& sa) const {
    Addr128 a;
    return ToAddr128(sa, a) && Allowed(a);
  }
  bool Allowed(const Addr128& a) const {
    for (const auto& n : nets_) {
      if ((a.hi & n.maskHi) == n.hi && (a.lo & n.maskLo) == n.lo) return true;
    }
    return false;
  }
  // Whether every address is allowed (0.0.0.0/0 and ::/0, or ::/0 alone): the servers then skip
  // the check.
  bool AllowsAll() const { return all_; }
  std::size_t Size() const { return nets_.size(); }

 private:
  struct net {
    std::uint64_t hi, lo, maskHi, maskLo;
  };
  std::vector<net> nets_;
  bool all_ = false;
};

// A warning about turned-away clients, written at most once a minute: the first refusal writes one
// at once, later ones only once the minute since the last line is over. Refusals in between cost
// a relaxed load of a word that is written once a minute.
class MinuteSummary {
 public:
  // Whether a line is due now; when it is, since is total minus the total of the last line.
  bool Due(base::Clock::time_point now, std::uint64_t total, std::uint64_t& since);
  // As Due, with the total read only when a line is due.
  template <typename Total>
  bool DueWith(base::Clock::time_point now, Total total, std::uint64_t& since) {
    if (now.time_since_epoch().count() < next_.load(std::memory_order_relaxed)) return false;
    return Due(now, total(), since);
  }

 private:
  std::atomic<std::int64_t> next_{INT64_MIN};
  std::atomic<std::uint64_t> last_{0};
};

// Counts a client outside the allowed networks (a UDP query or a TCP connection) in this thread's
// counters, and writes the once-a-minute warning with the count and this client's address.
void NoteNotAllowed(const log::Logger& logger, bool udp, const sockaddr& client);

}  // namespace tarnwick::server
