// Turns an upstream address (a bare host or IP, or a URL such as tcp://192.0.2.1 or
// tls://192.0.2.1:853) and an option record into a ready Upstream: picks the protocol from the
// scheme, completes the port, decides which address is dialled and builds the dial operations
// (direct or through a SOCKS5 proxy, with an optional Linux socket mark).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/tls_conn.h"
#include "upstream/transport.h"
#include "upstream/upstream.h"

namespace tarnwick::upstream {

// The factory's options; every field may be left at its zero value.
struct Opt {
  std::string DialAddr;                     // host or host:port to connect to instead of the URL's host
  std::string Socks5;                       // host:port of a SOCKS5 proxy for TCP-based connections
  int SoMark = 0;                           // Linux socket mark; 0: none
  std::string Interface;                    // carried, not read here
  std::chrono::nanoseconds IdleTimeout{0};  // TCP and TLS transports: < 0 no reuse, 0 default
  bool EnablePipeline = false;
  bool EnableHTTP3 = false;
  int MaxConns = 0;
  std::optional<net::TLSConfig> TLSConfig;  // TLS settings; absent: defaults
  log::Logger Logger;
};

// Tasks of the upstream (read loops, timers) run on ex.
base::Result<UpstreamPtr> NewUpstream(asio::any_io_executor ex, std::string_view addr, const Opt& opt = {});

// One upstream for the whole process, asked from the serving threads whose executors are exs:
// udp:// keeps its datagram sockets per thread; every other connection (TCP, TLS, HTTPS, HTTP/3,
// and udp://'s retries over TCP) is in one pool that lives on exs[home % exs.size()], so MaxConns,
// idle reuse and keep-alive hold per upstream. Spread several upstreams over the threads by home.
base::Result<UpstreamPtr> NewSharedUpstream(std::span<const asio::any_io_executor> exs, std::size_t home,
                                            std::string_view addr, const Opt& opt = {});

// The bounds of max_conns, the connection limit an upstream URL may set.
inline constexpr int kMinMaxConns = 1;
inline constexpr int kMaxMaxConns = 1024;
// A max_conns value: a decimal integer from kMinMaxConns to kMaxMaxConns.
base::Result<int> ParseMaxConns(std::string_view s);

// The address to dial: dialAddr when set, else host; a port-less address gets defaultPort, with
// brackets around IPv6 literals ("2001:db8::1" and "[2001:db8::1]" give "[2001:db8::1]:53").
std::string getDialAddrWithPort(std::string_view host, std::string_view dialAddr, int defaultPort);

// Sets SO_MARK on a new socket; none for mark 0.
net::SocketSetup getSetMarkFunc(int mark);

// A TCP connection to addr, through the SOCKS5 proxy when one is given (no mark is applied then),
// else direct with the socket mark. Bounded by ctx.
asio::awaitable<base::Result<asio::ip::tcp::socket>> dialTCP(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                             std::string addr, std::string socks5, int soMark);

// A plain UDP server: queries go over the datagram transport u, and an answer with the TC flag is
// replaced by the answer over the TCP transport t.
class udpWithFallback : public Upstream {
 public:
  udpWithFallback(std::shared_ptr<Transport> u, UpstreamPtr t) : u_(std::move(u)), t_(std::move(t)) {}
  asio::awaitable<base::Result<dns::MsgPtr>> ExchangeContext(const base::CancellationPtr& ctx,
                                                             const dns::Msg& q) override;
  void CloseIdleConnections() override;
  base::Error Close() override;

 private:
  std::shared_ptr<Transport> u_;
  UpstreamPtr t_;
};

}  // namespace tarnwick::upstream
