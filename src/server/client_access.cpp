#include "server/client_access.h"

#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/counters.h"

namespace tarnwick::server {

namespace {

constexpr std::uint64_t kMappedV4 = 0x0000'ffff'0000'0000ULL;
constexpr auto kSummaryEvery = std::chrono::minutes(1);

Addr128 fromV6Bytes(const std::uint8_t* b) {
  return Addr128{detail::loadBig<std::uint64_t>(b), detail::loadBig<std::uint64_t>(b + 8)};
}

Addr128 fromV4(std::uint32_t hostOrder) { return Addr128{0, kMappedV4 | hostOrder}; }

// The mask word of the bits of one 64-bit half that a prefix of bits covers.
std::uint64_t maskWord(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~0ULL;
  return ~0ULL << (64 - bits);
}

asio::ip::address addressOf(const sockaddr& sa) {
  if (sa.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &sa, sizeof in);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (sa.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &sa, sizeof in6);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    return asio::ip::address_v6(b);
  }
  return {};
}

}  // namespace

Addr128 ToAddr128(const asio::ip::address& a) {
  if (a.is_v4()) return fromV4(a.to_v4().to_uint());
  const auto b = a.to_v6().to_bytes();
  return fromV6Bytes(b.data());
}

base::Result<std::shared_ptr<const ClientAccess>> ClientAccess::Parse(std::span<const std::string> entries) {
  if (entries.empty()) {
    return base::Fail(base::Error::New(
        "is empty: no client would be served; list the client networks, or 0.0.0.0/0 and ::/0 to serve every "
        "client"));
  }
  auto acc = std::make_shared<ClientAccess>();
  bool allV4 = false, allV6 = false;
  for (const std::string& e : entries) {
    const auto bad = [&](std::string_view why) { return base::Fail(base::Errorf("entry \"{}\": {}", e, why)); };
    const std::string_view text(e);
    const std::size_t slash = text.find('/');
    const std::string host(text.substr(0, slash));
    // A zone index names an interface of this host, which a network list cannot use.
    if (host.find('%') != std::string::npos) return bad("an address with a zone index is not a network");
    boost::system::error_code ec;
    const asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec || host.empty()) return bad("not an IPv4 or IPv6 address");
    const int maxBits = a.is_v4() ? 32 : 128;
    int bits = maxBits;
    if (slash != std::string_view::npos) {
      const std::string_view p = text.substr(slash + 1);
      const auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), bits);
      if (p.empty() || perr != std::errc{} || end != p.data() + p.size() || p.front() == '+' || bits < 0 ||
          bits > maxBits) {
        return bad(fmt::format("the prefix length must be a number from 0 to {}", maxBits));
      }
    }
    // An IPv4 network lies in the mapped range of the 128-bit space.
    const int bits128 = a.is_v4() ? bits + 96 : bits;
    const Addr128 x = ToAddr128(a);
    net n{};
    n.maskHi = maskWord(bits128);
    n.maskLo = maskWord(bits128 - 64);
    n.hi = x.hi & n.maskHi;
    n.lo = x.lo & n.maskLo;
    acc->nets_.push_back(n);
    if (bits128 == 0) allV6 = allV4 = true;
    if (a.is_v4() && bits == 0) allV4 = true;
  }
  // IPv4 clients are checked in their mapped form, so ::/0 alone covers them as well; 0.0.0.0/0
  // alone leaves IPv6 clients out.
  acc->all_ = allV6 && allV4;
  return std::shared_ptr<const ClientAccess>(std::move(acc));
}

bool MinuteSummary::Due(base::Clock::time_point now, std::uint64_t total, std::uint64_t& since) {
  const std::int64_t t = now.time_since_epoch().count();
  std::int64_t next = next_.load(std::memory_order_relaxed);
  if (t < next) return false;
  const std::int64_t after = t + std::chrono::duration_cast<base::Clock::duration>(kSummaryEvery).count();
  // One thread wins the minute's line; the others see the new mark and stay quiet.
  if (!next_.compare_exchange_strong(next, after, std::memory_order_relaxed)) return false;
  const std::uint64_t last = last_.exchange(total, std::memory_order_relaxed);
  since = total > last ? total - last : 0;
  return true;
}

void NoteNotAllowed(const log::Logger& logger, bool udp, const sockaddr& client) {
  auto& counters = core::ThreadCounters();
  (udp ? counters.notAllowedUDP : counters.notAllowedTCP).Add();
  static MinuteSummary summary;
  std::uint64_t since = 0;
  if (!logger.Enabled(log::Level::Warn)) return;
  const auto total = [] {
    const auto s = core::SumCounters();
    return s.notAllowedUDP + s.notAllowedTCP;
  };
  if (summary.DueWith(base::Clock::now(), total, since)) {
    logger.Warn("clients outside the allowed networks turned away (allow)",
                {log::Uint("count", since), log::String("last_client", addressOf(client).to_string())});
  }
}

}  // namespace tarnwick::server
