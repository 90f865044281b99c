// A SOCKS5 client (RFC 1928) for TCP CONNECT, without authentication (method 0x00), that reaches
// the proxy over a plain TCP connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace tarnwick::net {

namespace asio = boost::asio;

class Socks5Dialer {
 public:
  // proxy is host:port; anything else is an error.
  static base::Result<Socks5Dialer> New(std::string_view proxy);

  // A TCP connection through the proxy to addr (host:port). A host that is an IP literal is sent
  // as an address, anything else as a domain name for the proxy to resolve. Bounded by ctx.
  asio::awaitable<base::Result<asio::ip::tcp::socket>> Dial(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                            std::string addr) const;

  const std::string& ProxyAddr() const { return proxy_; }

 private:
  explicit Socks5Dialer(std::string proxy) : proxy_(std::move(proxy)) {}
  std::string proxy_;
};

// The text of a SOCKS5 reply code.
std::string_view Socks5ReplyText(unsigned code);

}  // namespace tarnwick::net
