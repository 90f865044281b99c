// Opening sockets to upstream servers: name resolution, a set-up hook that runs on each new socket
// before it connects, and connects bounded by a cancellation context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace tarnwick::net {

namespace asio = boost::asio;

// Runs on a new socket (its file descriptor) before it connects; an error fails the dial.
using SocketSetup = std::function<base::Error(int fd)>;

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
// The one host:port splitter. Splits "host:port" or "[host]:port" at its last colon. Either part
// may come back empty (":53", "host:"): a caller that needs one checks it. nullopt when there is no
// colon, when an unbracketed host holds one (a bare IPv6 literal, "a:b:53"), or when a bracket is
// out of place ("[::1]", "[::1]:5:3").
std::optional<HostPort> SplitHostPort(std::string_view addr);
// "host:port", with brackets around hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The addresses of host:port. IP literals are taken as they are; names go to the system resolver,
// bounded by ctx.
struct Resolved {
  std::vector<asio::ip::address> addrs;
  std::uint16_t port = 0;
};
asio::awaitable<base::Result<Resolved>> Resolve(asio::any_io_executor ex, base::CancellationPtr ctx, std::string addr);

// A TCP connection to addr (host:port), trying each resolved address in turn, bounded by ctx.
asio::awaitable<base::Result<asio::ip::tcp::socket>> DialTCPDirect(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                                   std::string addr, SocketSetup setup);
// A connected datagram socket to addr (host:port), bounded by ctx.
asio::awaitable<base::Result<asio::ip::udp::socket>> DialUDP(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                             std::string addr, SocketSetup setup);

}  // namespace tarnwick::net
