// The rate of queries per client network (an IPv4 /24, an IPv6 /56), one bucket for UDP and one
// for TCP, shared by every serving thread: datagrams are spread over the threads at random, so
// only a table of the whole process holds a client to its rate.
//
// The table has a fixed number of slots, made once: a flood from spoofed sources replaces entries
// and never grows it. It is set-associative: a client's key picks a set of a few slots, each set
// under its own lock, so threads contend only when they serve clients of the same set. A slot
// holds the client's key and the time its bucket is full again (a token bucket kept as one time,
// as the generic cell rate algorithm does). A new client replaces the slot whose bucket is fullest;
// a slot whose bucket is full holds no state worth keeping, so replacing it changes no answer.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cancel.h"
#include "base/spin_mutex.h"
#include "log/log.h"
#include "server/client_access.h"

namespace tarnwick::server {

namespace asio = boost::asio;

enum class Transport : std::uint8_t { UDP = 1, TCP = 2 };

class ClientRate {
 public:
  static constexpr std::size_t kDefaultSlots = 65536;
  static constexpr std::size_t kWays = 8;

  // qps above 0: each bucket refills at qps per second and holds qps (one second's worth, at least
  // one). slots is rounded up to a power of two and to at least one set.
  explicit ClientRate(std::uint64_t qps, std::size_t slots = kDefaultSlots);
  ClientRate(const ClientRate&) = delete;
  ClientRate& operator=(const ClientRate&) = delete;

  // Takes one query from the bucket of a's network for the transport; false when it is empty.
  bool Take(const asio::ip::address& a, Transport t, base::Clock::time_point now) { return Take(ToAddr128(a), t, now); }
  bool Take(const Addr128& a, Transport t, base::Clock::time_point now);

  // The time to take with: the monotonic clock of base::Clock read at its tick (a few
  // milliseconds), which costs a fifth of a precise read; a bucket that holds a second's worth
  // does not notice the difference.
  static base::Clock::time_point Now();

  std::uint64_t QPS() const { return qps_; }
  std::size_t Slots() const { return sets_.size() * kWays; }
  // The slots that hold a client; takes every set's lock, for tests and diagnostics.
  std::size_t Used() const;

  // The key of a client's bucket: the network (/24 of IPv4, also in its mapped IPv6 form; /56 of
  // IPv6), the family and the transport. Never 0, which marks a free slot.
  static std::uint64_t Key(const Addr128& a, Transport t);
  static std::uint64_t Key(const asio::ip::address& a, Transport t) { return Key(ToAddr128(a), t); }

 private:
  struct alignas(64) set {
    mutable base::SpinMutex mu;
    std::uint64_t key[kWays] = {};
    std::int64_t full[kWays] = {};  // when the bucket holds its burst again, in clock ticks
  };

  const std::uint64_t qps_;
  std::int64_t interval_;   // clock ticks per query at the rate
  std::int64_t burstDebt_;  // how far past now full may lie and a query still pass
  std::vector<set> sets_;
  std::size_t mask_;  // sets minus one
};

// Counts a query over its client's rate in this thread's counters, and writes a warning with the
// count at most once a minute.
void NoteRateLimited(const log::Logger& logger, Transport t, const asio::ip::address& client);

}  // namespace tarnwick::server
