#include "plugin/hosts.h"

#include <boost/asio/ip/address.hpp>

#include "dns/ttl.h"
#include "matcher/domain_load.h"
#include "util/util.h"

namespace tarnwick::plugin::hosts {

namespace asio = boost::asio;
using core::Error;
using core::Result;

namespace {

constexpr std::uint32_t kHostsTTL = 3600;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<IPsPtr> ParseIPs(std::string_view s) {
  auto ips = std::make_shared<IPs>();
  for (std::string_view word : util::SplitLine(s)) {
    word = trimSpace(word);
    boost::system::error_code ec;
    // Dotted-decimal IPv4 (no leading zeros) or RFC 4291 IPv6 with an optional zone, which is
    // accepted and not used.
    const auto a = asio::ip::make_address(std::string(word), ec);
    if (ec) return core::Fail(core::Errorf("invalid ip addr {}, invalid IP address syntax", word));
    if (a.is_v4()) {
      ips->IPv4.push_back(a.to_v4());
    } else {
      auto v6 = a.to_v6();
      v6.scope_id(0);
      ips->IPv6.push_back(v6);
    }
  }
  if (ips->IPv4.empty() && ips->IPv6.empty()) return core::Fail(Error::New("no valid ip"));
  return IPsPtr(std::move(ips));
}

}  // namespace tarnwick::plugin::hosts
