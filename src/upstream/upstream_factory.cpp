#include "upstream/upstream_factory.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/recycle.h"
#include "dns/wire/wire.h"
#include "net/socks5.h"
#include "pool/pool.h"
#include "upstream/addr_check.h"
#include "upstream/doh.h"
#include "upstream/http/pool.h"
#include "upstream/sharded.h"
#include "upstream/shared.h"
#if __has_include("upstream/http/h3.h")
#include "upstream/http/h3.h"
// Defined when the HTTP/3 client header is found at build time; without it, newDoHUpstream answers
// EnableHTTP3 with an error rather than using HTTP over TCP.
#define TARNWICK_HAVE_H3 1
#endif

namespace tarnwick::upstream {

namespace {

constexpr int kSoMark = 36;  // SO_MARK on Linux
constexpr std::size_t kUDPReadSize = 4096;
constexpr auto kUDPIdleTimeout = std::chrono::seconds(60);
constexpr int kUDPRecvBuffer = 1 << 20;
// Datagrams one TryRead call may drop before it leaves the rest to the waiting read.
constexpr int kMaxDroppedPerTryRead = 64;

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The URL's host without its port and without IPv6 brackets, as a TLS server name.
std::string serverNameOf(std::string_view host) {
  std::string name(host);
  if (auto hp = net::SplitHostPort(host)) name = hp->host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

// Dial operations. Each takes its inputs by value: the transport may run them after the values
// they came from are gone.
asio::awaitable<base::Result<dns::ConnPtr>> dialUDPConn(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                        std::string addr, int mark) {
  auto s = co_await net::DialUDP(ex, ctx, std::move(addr), getSetMarkFunc(mark));
  if (!s) co_return base::Fail(s.error());
  // Many queries share one socket: a burst of answers must not overflow the default buffer, since
  // a lost answer costs its query the whole read deadline. Best effort; the kernel may cap it.
  boost::system::error_code ec;
  s->set_option(asio::socket_base::receive_buffer_size(kUDPRecvBuffer), ec);
  co_return dns::NewUDPConn(std::move(*s));
}

asio::awaitable<base::Result<dns::ConnPtr>> dialTCPConn(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                        std::string addr, std::string socks5, int mark) {
  auto s = co_await dialTCP(ex, ctx, std::move(addr), std::move(socks5), mark);
  if (!s) co_return base::Fail(s.error());
  co_return dns::NewTCPConn(std::move(*s));
}

asio::awaitable<base::Result<dns::ConnPtr>> dialTLSConn(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                        std::string addr, std::string socks5, int mark,
                                                        std::shared_ptr<asio::ssl::context> tls, net::TLSConfig cfg) {
  auto s = co_await dialTCP(ex, ctx, std::move(addr), std::move(socks5), mark);
  if (!s) co_return base::Fail(s.error());
  auto c = net::TLSConn::New(std::move(*s), std::move(tls), cfg);
  if (auto err = co_await c->Handshake(ctx)) co_return base::Fail(err);  // Handshake closed it
  co_return c;
}

// A TLS connection for HTTPS: ALPN offers what cfg lists, the server's choice is read afterwards.
asio::awaitable<base::Result<net::TLSConnPtr>> dialHTTPSConn(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                             std::string addr, std::string socks5, int mark,
                                                             std::shared_ptr<asio::ssl::context> tls,
                                                             net::TLSConfig cfg) {
  auto s = co_await dialTCP(ex, ctx, std::move(addr), std::move(socks5), mark);
  if (!s) co_return base::Fail(s.error());
  // HTTP/2 writes small frames (HEADERS, WINDOW_UPDATE, PING) that must not wait for the
  // server's delayed ACK.
  boost::system::error_code ec;
  s->set_option(asio::ip::tcp::no_delay(true), ec);
  auto c = net::TLSConn::New(std::move(*s), std::move(tls), cfg);
  if (auto err = co_await c->Handshake(ctx)) co_return base::Fail(err);
  co_return c;
}

base::Result<UpstreamPtr> newDoHUpstream(asio::any_io_executor ex, const std::string& text, const std::string& host,
                                         const Opt& opt) {
  const std::string dialAddr = getDialAddrWithPort(host, opt.DialAddr, 443);
  if (opt.EnableHTTP3) {
#ifdef TARNWICK_HAVE_H3
    http::H3Options o;
    o.DialAddr = dialAddr;
    o.ServerHost = host;
    o.TLSConfig = opt.TLSConfig.value_or(net::TLSConfig{});
    o.SocketSetup = getSetMarkFunc(opt.SoMark);
    o.Logger = opt.Logger;
    auto c = http::NewH3Client(ex, o);
    if (!c) return base::Fail(c.error());
    std::shared_ptr<http::Client> client = *c;
    return std::make_shared<doh::Upstream>(ex, text, client, [client] { client->Close(); });
#else
    return base::Fail(base::Error::New("unsupported protocol [https]: HTTP/3 is not built in"));
#endif
  }

  net::TLSConfig cfg = opt.TLSConfig.value_or(net::TLSConfig{});
  if (cfg.ServerName.empty()) cfg.ServerName = serverNameOf(host);
  // Settings that fail without ALPN fail as they do for DNS over TLS; ALPN itself is the upgrade.
  if (auto plain = net::NewTLSContext(cfg); !plain) return base::Fail(plain.error());
  if (cfg.NextProtos.empty()) cfg.NextProtos = {"h2", "http/1.1"};
  auto tlsCtx = net::NewTLSContext(cfg);
  if (!tlsCtx) return base::Fail(base::Wrapf(tlsCtx.error(), "failed to upgrade http2 support, "));

  http::PoolOptions po;
  po.IdleTimeout = opt.IdleTimeout;
  po.MaxConns = opt.MaxConns;
  po.Logger = opt.Logger;
  po.Dial = [ex, dialAddr, socks5 = opt.Socks5, mark = opt.SoMark, tls = *tlsCtx, cfg](base::CancellationPtr ctx) {
    return dialHTTPSConn(ex, std::move(ctx), dialAddr, socks5, mark, tls, cfg);
  };
  return std::make_shared<doh::Upstream>(ex, text, http::NewPoolClient(ex, std::move(po)));
}

// Answers over UDP are read into one byte more than kUDPReadSize, so a datagram that fills the
// buffer is known to have been cut. A cut datagram is taken as a truncated answer: its header and
// question, TC set and the cut records left out, so the query is asked again over TCP (after the
// same checks as any answer) instead of waiting out its deadline. A datagram that does not unpack
// is dropped, as a mismatched answer is: anyone who can send to the socket could otherwise end the
// connection and fail every query on it.
constexpr std::size_t kUDPReadBuf = kUDPReadSize + 1;

dns::MsgPtr unpackDatagram(std::span<std::uint8_t> b, const log::Logger& logger) {
  if (b.size() > kUDPReadSize) {
    b[2] |= 0x02;                                               // TC
    std::fill(b.begin() + 6, b.begin() + 12, std::uint8_t{0});  // no answer, authority or additional records
  }
  auto m = std::allocate_shared<dns::Msg>(base::Recycling<dns::Msg>{});
  if (m->UnpackFrom(b)) {
    NoteRejectedAnswer(logger, "does not unpack");
    return nullptr;
  }
  return m;
}

std::optional<dns::MsgRead> tryReadUDP(dns::Conn& c, const log::Logger& logger) {
  auto buf = pool::GetBuf(kUDPReadBuf);
  for (int i = 0; i < kMaxDroppedPerTryRead; ++i) {
    auto r = c.TryRead(buf->Bytes());
    if (!r) return std::nullopt;
    if (!*r) return dns::MsgRead{nullptr, 0, r->error()};
    if (auto m = unpackDatagram(buf->Bytes().first(**r), logger)) return dns::MsgRead{std::move(m), **r, {}};
  }
  return std::nullopt;
}

// logger must outlive the read: it is the one captured by the transport's own ReadFunc.
asio::awaitable<dns::MsgRead> readUDP(dns::Conn& c, const log::Logger& logger) {
  auto buf = pool::GetBuf(kUDPReadBuf);
  for (;;) {
    auto r = co_await c.Read(buf->Bytes());
    if (!r) co_return dns::MsgRead{nullptr, 0, r.error()};
    if (auto m = unpackDatagram(buf->Bytes().first(*r), logger)) co_return dns::MsgRead{std::move(m), *r, {}};
  }
}

asio::awaitable<dns::MsgWrite> writeTCP(dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToTCP(c, m); }
asio::awaitable<dns::MsgRead> readTCP(dns::Conn& c) { return dns::ReadMsgFromTCP(c); }

}  // namespace

std::string getDialAddrWithPort(std::string_view host, std::string_view dialAddr, int defaultPort) {
  std::string_view s = dialAddr.empty() ? host : dialAddr;
  if (net::SplitHostPort(s)) return std::string(s);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return net::JoinHostPort(s, std::to_string(defaultPort));
}

net::SocketSetup getSetMarkFunc(int mark) {
  if (mark == 0) return nullptr;
  return [mark](int fd) -> base::Error {
    const std::uint32_t v = static_cast<std::uint32_t>(mark);
    if (::setsockopt(fd, SOL_SOCKET, kSoMark, &v, sizeof v) != 0) {
      const std::error_code ec(errno, std::system_category());
      return base::Error::FromCode(ec, "failed to set so_mark: " + ec.message());
    }
    return {};
  };
}

asio::awaitable<base::Result<asio::ip::tcp::socket>> dialTCP(asio::any_io_executor ex, base::CancellationPtr ctx,
                                                             std::string addr, std::string socks5, int soMark) {
  if (!socks5.empty()) {
    auto d = net::Socks5Dialer::New(socks5);
    if (!d) co_return base::Fail(base::Wrapf(d.error(), "failed to init socks5 dialer: "));
    co_return co_await d->Dial(ex, ctx, std::move(addr));
  }
  co_return co_await net::DialTCPDirect(ex, ctx, std::move(addr), getSetMarkFunc(soMark));
}

namespace {

// A parsed upstream address: the URL text (udp:// added to a bare address), its lower-case scheme
// and its host with the port.
struct parsedAddr {
  std::string text, scheme, host;
};

base::Result<parsedAddr> parseAddr(std::string_view addr, const Opt& opt) {
  if (auto err = CheckAddr(addr, opt.DialAddr)) return base::Fail(err);
  parsedAddr p;
  p.text = std::string(addr);
  if (p.text.find("://") == std::string::npos) p.text = "udp://" + p.text;
  auto u = boost::urls::parse_uri_reference(p.text);
  if (!u) return base::Fail(base::Wrapf(base::Error::New(u.error().message()), "invalid server address, "));
  p.host = std::string(u->encoded_host());
  if (u->has_port()) {
    p.host += ':';
    p.host += u->port();
  }
  p.scheme = lower(u->scheme());
  if (p.scheme.empty()) p.scheme = "udp";
  return p;
}

// The datagram transport of a udp:// upstream: pipelined over a few connected sockets.
TransportPtr newUDPTransport(asio::any_io_executor ex, const parsedAddr& p, const Opt& opt) {
  const std::string dialAddr = getDialAddrWithPort(p.host, opt.DialAddr, 53);
  const int mark = opt.SoMark;
  TransportOpts uo;
  uo.Logger = opt.Logger;
  uo.Name = p.text;
  uo.DialFunc = [ex, dialAddr, mark](const base::CancellationPtr& ctx) { return dialUDPConn(ex, ctx, dialAddr, mark); };
  uo.WriteFunc = [](dns::Conn& c, const dns::Msg& m) { return dns::WriteMsgToUDP(c, m); };
  uo.WriteRawFunc = [](dns::Conn& c, std::span<const std::uint8_t> b) { return dns::WriteRawMsgToUDP(c, b); };
  // Read after TryReadFunc found nothing, so it goes straight to waiting.
  uo.TryReadFunc = [lg = opt.Logger](dns::Conn& c) { return tryReadUDP(c, lg); };
  uo.ReadFunc = [lg = opt.Logger](dns::Conn& c) { return readUDP(c, lg); };
  uo.EnablePipeline = true;
  // Anyone can send us a datagram: a wrong one is dropped and the real answer still awaited.
  uo.DropMismatchedAnswers = true;
  uo.MaxConns = opt.MaxConns;
  uo.IdleTimeout = kUDPIdleTimeout;
  return Transport::New(ex, std::move(uo));
}

// The TCP transport a udp:// upstream retries a truncated answer over; never through the proxy.
TransportPtr newFallbackTCP(asio::any_io_executor ex, const parsedAddr& p, const Opt& opt) {
  const std::string dialAddr = getDialAddrWithPort(p.host, opt.DialAddr, 53);
  const int mark = opt.SoMark;
  TransportOpts to;
  to.Logger = opt.Logger;
  to.Name = p.text;
  to.DialFunc = [ex, dialAddr, mark](const base::CancellationPtr& ctx) {
    return dialTCPConn(ex, ctx, dialAddr, "", mark);
  };
  to.WriteFunc = writeTCP;
  to.ReadFunc = readTCP;
  return Transport::New(ex, std::move(to));
}

// Every kind but udp://, whose connections all live on ex.
base::Result<UpstreamPtr> newStreamUpstream(asio::any_io_executor ex, const parsedAddr& p, const Opt& opt) {
  const std::string& text = p.text;
  const std::string& host = p.host;
  const std::string& scheme = p.scheme;
  if (scheme == "tcp" || scheme == "tls") {
    const bool tls = scheme == "tls";
    const std::string dialAddr = getDialAddrWithPort(host, opt.DialAddr, tls ? 853 : 53);
    TransportOpts o;
    o.Logger = opt.Logger;
    o.Name = text;
    o.WriteFunc = writeTCP;
    o.WriteRawFunc = [](dns::Conn& c, std::span<const std::uint8_t> b) { return dns::WriteRawMsgToTCP(c, b); };
    o.ReadFunc = readTCP;
    o.FramedStream = true;
    o.IdleTimeout = opt.IdleTimeout;
    o.EnablePipeline = opt.EnablePipeline;
    o.MaxConns = opt.MaxConns;
    const std::string socks5 = opt.Socks5;
    const int mark = opt.SoMark;
    if (!tls) {
      o.DialFunc = [ex, dialAddr, socks5, mark](const base::CancellationPtr& ctx) {
        return dialTCPConn(ex, ctx, dialAddr, socks5, mark);
      };
    } else {
      net::TLSConfig cfg = opt.TLSConfig.value_or(net::TLSConfig{});
      if (cfg.ServerName.empty()) cfg.ServerName = serverNameOf(host);
      auto tlsCtx = net::NewTLSContext(cfg);
      if (!tlsCtx) return base::Fail(tlsCtx.error());
      o.DialFunc = [ex, dialAddr, socks5, mark, tlsCtx = *tlsCtx, cfg](const base::CancellationPtr& ctx) {
        return dialTLSConn(ex, ctx, dialAddr, socks5, mark, tlsCtx, cfg);
      };
    }
    return std::static_pointer_cast<Upstream>(Transport::New(ex, std::move(o)));
  }

  if (scheme == "https") {
    return newDoHUpstream(ex, text, host, opt);
  }
  return base::Fail(base::Errorf("unsupported protocol [{}]", scheme));
}

}  // namespace

base::Result<int> ParseMaxConns(std::string_view s) {
  int v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || first == last || v < kMinMaxConns || v > kMaxMaxConns) {
    return base::Fail(
        base::Errorf("invalid max_conns arg, \"{}\": want an integer from {} to {}", s, kMinMaxConns, kMaxMaxConns));
  }
  return v;
}

base::Result<UpstreamPtr> NewUpstream(asio::any_io_executor ex, std::string_view addr, const Opt& opt) {
  auto p = parseAddr(addr, opt);
  if (!p) return base::Fail(p.error());
  if (p->scheme == "udp") {
    return std::make_shared<udpWithFallback>(newUDPTransport(ex, *p, opt), newFallbackTCP(ex, *p, opt));
  }
  return newStreamUpstream(std::move(ex), *p, opt);
}

base::Result<UpstreamPtr> NewSharedUpstream(std::span<const asio::any_io_executor> exs, std::size_t home,
                                            std::string_view addr, const Opt& opt) {
  if (exs.empty()) log::Fatal("upstream: no executor");
  if (exs.size() == 1) return NewUpstream(exs.front(), addr, opt);
  auto p = parseAddr(addr, opt);
  if (!p) return base::Fail(p.error());
  const asio::any_io_executor& homeEx = exs[home % exs.size()];
  if (p->scheme == "udp") {
    // A datagram socket per thread: a query never waits for another thread. Truncated answers are
    // rare, so their retries share one TCP pool.
    auto tcp = std::make_shared<SharedUpstream>(homeEx, newFallbackTCP(homeEx, *p, opt));
    std::vector<UpstreamPtr> shards;
    shards.reserve(exs.size());
    for (const auto& ex : exs) shards.push_back(std::make_shared<udpWithFallback>(newUDPTransport(ex, *p, opt), tcp));
    return std::static_pointer_cast<Upstream>(std::make_shared<ShardedUpstream>(std::move(shards)));
  }
  auto u = newStreamUpstream(homeEx, *p, opt);
  if (!u) return base::Fail(u.error());
  return std::static_pointer_cast<Upstream>(std::make_shared<SharedUpstream>(homeEx, std::move(*u)));
}

asio::awaitable<base::Result<dns::MsgPtr>> udpWithFallback::ExchangeContext(const base::CancellationPtr& ctx,
                                                                            const dns::Msg& q) {
  auto r = co_await u_->ExchangeContext(ctx, q);
  if (!r || !(*r)->hdr.truncated) co_return r;
  co_return co_await t_->ExchangeContext(ctx, q);
}

void udpWithFallback::CloseIdleConnections() {
  u_->CloseIdleConnections();
  t_->CloseIdleConnections();
}

base::Error udpWithFallback::Close() {
  u_->Close();
  t_->Close();
  return {};
}

}  // namespace tarnwick::upstream
