#include "upstream/addr_check.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <string>

#include "net/dial.h"

namespace tarnwick::upstream {

namespace {

constexpr std::string_view kUDPMEPrefix = "udpme://";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

base::Error checkPort(std::string_view port) {
  if (port.empty()) return base::Error::New("missing port after ':'");
  unsigned long v = 0;
  for (char c : port) {
    if (!isDigit(c)) return base::Errorf("invalid port {}", port);
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Stopping here keeps v from overflowing on a long run of digits: "65536" reaches 65536 at its
    // fifth digit and leaves the loop, however many digits follow.
    if (v > 65535) break;
  }
  if (v == 0 || v > 65535) return base::Errorf("port {} is out of range 1..65535", port);
  return {};
}

bool isIP(std::string_view host, bool v6) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(host), ec);
  // ec must be looked at first, since a failed parse also returns an address object, which says
  // nothing about host.
  return !ec && a.is_v6() == v6;
}

base::Error checkHost(std::string_view host) {
  if (host.empty()) return base::Error::New("missing host");
  if (isIP(host, false) || ValidHostName(host)) return {};
  return base::Errorf("host {} is neither an IP address nor a host name", host);
}

}  // namespace

bool ValidHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    const auto dot = name.find('.');
    // With no dot left, dot is npos and substr takes the whole rest, so the last label passes the
    // same checks. "a..b" gives an empty second label and is refused.
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      const bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  for (char c : last) {
    if (!isDigit(c)) return true;
  }
  return false;
}

base::Error CheckHostPort(std::string_view addr) {
  if (auto hp = net::SplitHostPort(addr)) {
    if (auto err = checkPort(hp->port)) return err;
    // ":53" dials this machine, as it always has.
    if (hp->host.empty()) return {};
    // Only the bracketed form leaves a colon in the host.
    if (hp->host.find(':') != std::string::npos) {
      if (isIP(hp->host, true)) return {};
      return base::Errorf("host {} is not an IPv6 address", hp->host);
    }
    return checkHost(hp->host);
  }
  std::string_view host = addr;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (bracketed || host.find(':') != std::string_view::npos) {
    if (isIP(host, true)) return {};
    return base::Errorf("{} is neither host:port nor an IPv6 address", addr);
  }
  return checkHost(host);
}

base::Error CheckAddr(std::string_view addr, std::string_view dialAddr) {
  if (!dialAddr.empty()) {
    if (auto err = CheckHostPort(dialAddr)) return base::Wrapf(err, "dial address {}: ", dialAddr);
  }
  if (addr.starts_with(kUDPMEPrefix)) return CheckHostPort(addr.substr(kUDPMEPrefix.size()));

  std::string text(addr);
  // Without a scheme, "dns.example:53" would not be read as host and port, because the text before
  // the colon would be taken for the scheme.
  if (text.find("://") == std::string::npos) text = "udp://" + text;
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) return base::Wrapf(base::Error::New(u.error().message()), "invalid server address, ");
  // "host:" counts as having a port, an empty one, and is refused by checkPort.
  if (u->has_port()) {
    if (auto err = checkPort(u->port())) return err;
  }
  // A plain UDP or TCP upstream given as ":PORT" dials this machine, as it always has; TLS and HTTPS
  // need the host as the name the certificate is checked against.
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool plain = scheme == "udp" || scheme == "tcp";
  if (u->encoded_host().empty() && u->has_port() && plain) return {};
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return {};
    case boost::urls::host_type::name:
      // Decoded: a percent-encoded host is checked as the name it stands for.
      return checkHost(u->host_name());
    default:
      if (u->encoded_host().empty()) return base::Error::New("missing host");
      return base::Errorf("host {} is neither an IP address nor a host name", std::string_view(u->encoded_host()));
  }
}

}  // namespace tarnwick::upstream
