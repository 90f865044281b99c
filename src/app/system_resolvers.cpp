#include "app/system_resolvers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

#include "base/read_file.h"
#include "log/log.h"
#include "net/dial.h"

namespace tarnwick::app {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxResolvConfBytes = 64 * 1024;

// Counts '\r' as blank so that CRLF files parse. The result points into s and is empty when s is
// all blanks.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The addresses of this machine's interfaces, to recognise a nameserver that is this listener.
std::vector<asio::ip::address> localAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so a wildcard listener is then recognised only by loopback and
  // unspecified addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface may carry no address, and getifaddrs then leaves this pointer null.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The socket structure holds network byte order, while address_v4 takes a host-order
      // integer.
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Whether a nameserver at ns:53 is this listener.
bool isSelf(const asio::ip::address& ns, const std::string& listen) {
  auto hp = net::SplitHostPort(listen);
  if (!hp) {
    // An IPv6 literal without brackets ("::1:53") is taken at its last colon, as the listener does.
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) return false;
    hp = net::HostPort{listen.substr(0, colon), listen.substr(colon + 1)};
  }
  // Upstreams are built with port 53, so a listener on another port cannot be one of them.
  if (hp->port != "53") return false;
  boost::system::error_code ec;
  const auto self =
      hp->host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(hp->host, ec);
  if (ec) return false;
  const auto a = unmapped(ns);
  if (!self.is_unspecified()) return unmapped(self) == a;
  // 0.0.0.0 takes IPv4 only; the IPv6 wildcard is opened dual-stack and takes both.
  if (self.is_v4() && !a.is_v4()) return false;
  if (a.is_loopback() || a.is_unspecified()) return true;
  for (const auto& l : localAddresses()) {
    if (unmapped(l) == a) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ParseResolvConf(std::string_view text, std::vector<std::string>* skipped) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline nl is npos, and npos + 1 wraps to 0: text would never shrink and the
    // loop never end.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (const auto c = line.find_first_of("#;"); c != std::string_view::npos) line = line.substr(0, c);
    line = trim(line);
    constexpr std::string_view kKey = "nameserver";
    // The size test guards the index below it. A bare "nameserver" and a longer word such as
    // "nameservers" are both passed over.
    if (!line.starts_with(kKey) || line.size() == kKey.size() ||
        (line[kKey.size()] != ' ' && line[kKey.size()] != '\t'))
      continue;
    std::string_view addr = trim(line.substr(kKey.size()));
    if (const auto sp = addr.find_first_of(" \t"); sp != std::string_view::npos) addr = addr.substr(0, sp);
    // Only the part before '%' is checked, but the zone stays in the output: "fe80::1%eth0" is
    // kept whole.
    const std::string_view bare = addr.substr(0, addr.find('%'));
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(bare), ec);
    if (ec) {
      if (skipped) skipped->emplace_back(addr);
      continue;
    }
    out.emplace_back(addr);
  }
  return out;
}

base::Result<std::vector<std::string>> SystemUpstreams(const std::string& path, const std::string& listen) {
  auto text = base::ReadRegularFile(path, kMaxResolvConfBytes, "resolver configuration");
  if (!text) return base::Fail(base::Wrapf(text.error(), "upstream system: "));
  std::vector<std::string> bad;
  const auto servers = ParseResolvConf(*text, &bad);
  for (const auto& b : bad) log::L().Warnf("upstream system: skipping nameserver {} in {}: not an IP address", b, path);

  std::vector<std::string> out, used;
  for (const auto& s : servers) {
    if (s.find('%') != std::string::npos) {
      // Upstream URLs carry no IPv6 zone, and a link-local address means nothing without one.
      log::L().Warnf("upstream system: skipping nameserver {} in {}: addresses with a zone are not supported", s, path);
      continue;
    }
    // This overload throws on bad text; ParseResolvConf has already checked s, and zones were
    // skipped above.
    const auto a = asio::ip::make_address(s);
    if (isSelf(a, listen)) {
      log::L().Infof("upstream system: skipping nameserver {} in {}: it is this listener ({})", s, path, listen);
      continue;
    }
    // Brackets keep the port apart from the address's own colons: 2001:db8::1 gives
    // [2001:db8::1]:53.
    const std::string hostPort = a.is_v6() ? "[" + s + "]:53" : s + ":53";
    used.push_back(hostPort);
    out.push_back("udp://" + hostPort);
  }
  if (out.empty()) {
    return base::Fail(base::Errorf("upstream system: no usable nameserver in {}", path));
  }
  log::L().Infof("upstream system: forwarding to {} (from {})", fmt::join(used, ", "), path);
  return out;
}

}  // namespace tarnwick::app
